// The trustee walks: the Security line writer of capture (SDDL text with SIDs
// to a record line with names) and the trustee resolution of restore (a
// record line back to a DACL set on a file). Both run against the machine's
// own accounts (root and its group) and well-known SIDs, on files in a
// scratch folder. Beside them: one whole entry of capture (descriptor, long
// name, record append) and the well-known test that every trustee of capture
// goes through. Last, a whole list of files captured and a whole record file
// restored, per file.
#include "accounts/accounts.h"
#include "capture/capture.h"
#include "restore/restore.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const kDacl = "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;FA;;;S-1-22-1-0)"
                          "(A;;0x1200a9;;;S-1-22-2-0)(A;;0x1200a9;;;WD)";

// A scratch folder for the files the walks write, removed at exit.
char scratch[] = "/tmp/aclferry-micro-XXXXXX";

std::string ScratchFolder() {
    static bool made = [] {
        if (mkdtemp(scratch) == nullptr)
            return false;
        atexit([] { rmdir(scratch); });
        return true;
    }();
    return made ? scratch : "/tmp";
}

void CaptureWalk(benchmark::State& state) {
    // The line is appended to a scratch record file, as capture does.
    std::string record = ScratchFolder() + "/record.txt";
    unlink(record.c_str());
    for (auto _ : state)
        WriteSecurityLine(kDacl, record);
    unlink(record.c_str());
}
BENCHMARK(CaptureWalk);

void CaptureEntry(benchmark::State& state) {
    // One file's record appended to a scratch record file, which is started
    // again (untimed) every 10,000 records to keep it small.
    std::string target = ScratchFolder() + "/entry";
    std::string record = ScratchFolder() + "/entries.txt";
    FILE* f = fopen(target.c_str(), "w");
    if (f != nullptr)
        fclose(f);
    unlink(record.c_str());
    long appended = 0;
    for (auto _ : state) {
        CaptureFileSecurity(target, record);
        if (++appended % 10000 == 0) {
            state.PauseTiming();
            unlink(record.c_str());
            state.ResumeTiming();
        }
    }
    unlink(record.c_str());
    unlink(target.c_str());
}
BENCHMARK(CaptureEntry);

void WellKnownTest(benchmark::State& state) {
    // A Unix user's SID (the usual trustee, not well-known) and SYSTEM.
    const BYTE user[] = {1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0, 0xE8, 3, 0, 0};
    const BYTE system[] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
    for (auto _ : state) {
        benchmark::DoNotOptimize(IsWellKnownAccountSid(const_cast<BYTE*>(user)));
        benchmark::DoNotOptimize(IsWellKnownAccountSid(const_cast<BYTE*>(system)));
    }
}
BENCHMARK(WellKnownTest);

void RestoreWalk(benchmark::State& state) {
    std::string target = ScratchFolder() + "/target";
    FILE* f = fopen(target.c_str(), "w");
    if (f != nullptr)
        fclose(f);
    WString path = BytesToWide(target);
    WString named =
        BytesToWide("D:PAI(A;OICI;FA;;;Well-Known-Sid_SY)(A;OICI;FA;;;Well-Known-Sid_BA)"
                    "(A;;FA;;;root)(A;;0x1200a9;;;Unix Group\\root)"
                    "(A;;0x1200a9;;;Well-Known-Sid_WD)");
    // The same line each time: after the first call the DACL made for it is
    // used again, so this is what a record costs whose line came before (the
    // set itself, both sides written). Writing the DACL needs root; without it
    // the set fails.
    FILE* devnull = freopen("/dev/null", "w", stderr);
    (void)devnull;
    RESTORE_STATE* restore = CreateRestoreState();
    for (auto _ : state)
        RestoreFileSecurity(restore, named.c_str(), path.c_str(),
                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION);
    FreeRestoreState(restore);
    unlink(target.c_str());
}
BENCHMARK(RestoreWalk);

// 1,000 empty files in a folder of the scratch folder, and their list.
const int kListFiles = 1000;

std::string MakeListFolder(std::string& list) {
    std::string folder = ScratchFolder() + "/list";
    mkdir(folder.c_str(), 0755);
    list = ScratchFolder() + "/list.txt";
    FILE* names = fopen(list.c_str(), "w");
    for (int i = 0; i < kListFiles; ++i) {
        char name[32];
        snprintf(name, sizeof name, "/f%04d", i);
        std::string path = folder + name;
        FILE* f = fopen(path.c_str(), "w");
        if (f != nullptr)
            fclose(f);
        if (names != nullptr)
            fprintf(names, "%s\n", path.c_str());
    }
    if (names != nullptr)
        fclose(names);
    return folder;
}

void RemoveListFolder(const std::string& folder, const std::string& list) {
    for (int i = 0; i < kListFiles; ++i) {
        char name[32];
        snprintf(name, sizeof name, "/f%04d", i);
        unlink((folder + name).c_str());
    }
    rmdir(folder.c_str());
    unlink(list.c_str());
}

void CaptureList(benchmark::State& state) {
    // The whole list into a new record file each time: sorted, each file's
    // descriptor and long name read, its record appended to the record file,
    // which stays open from the first record to the last.
    std::string list;
    std::string folder = MakeListFolder(list);
    std::string record = ScratchFolder() + "/list-record.txt";
    for (auto _ : state) {
        state.PauseTiming();
        unlink(record.c_str());
        state.ResumeTiming();
        CaptureFileList(list, record);
    }
    state.SetItemsProcessed(state.iterations() * kListFiles);
    unlink(record.c_str());
    RemoveListFolder(folder, list);
}
BENCHMARK(CaptureList)->Unit(benchmark::kMillisecond);

void RestoreRecord(benchmark::State& state) {
    // A record of the 1,000 files, their DACLs alternating between two: each
    // line read and converted, each record echoed (to /dev/null) and its DACL
    // set (one conversion per distinct line).
    std::string list;
    std::string folder = MakeListFolder(list);
    std::string record = ScratchFolder() + "/restore-record.txt";
    FILE* out = fopen(record.c_str(), "wb");
    for (int i = 0; out != nullptr && i < kListFiles; ++i)
        fprintf(out, "Fname: %s/f%04d\r\nSecurity: %s\r\n", folder.c_str(), i,
                i % 2 == 0 ? "D:PAI(A;OICI;FA;;;Well-Known-Sid_SY)(A;;FA;;;root)"
                             "(A;;0x1200a9;;;Well-Known-Sid_WD)"
                           : "D:AI(A;;FA;;;root)(A;;0x1200a9;;;Unix Group\\root)");
    if (out != nullptr)
        fclose(out);
    FILE* devnull = freopen("/dev/null", "w", stderr);
    (void)devnull;
    for (auto _ : state)
        RestoreRecordFile(record);
    state.SetItemsProcessed(state.iterations() * kListFiles);
    unlink(record.c_str());
    RemoveListFolder(folder, list);
}
BENCHMARK(RestoreRecord)->Unit(benchmark::kMillisecond);

} // namespace
