// The trustee walks: the Security line writer of capture (SDDL text with SIDs
// to a record line with names) and the trustee resolution of restore (a
// record line back to a DACL set on a file). Both run against the machine's
// own accounts (root and its group) and well-known SIDs, on files in a
// scratch folder. Beside them: one whole entry of capture (descriptor, long
// name, record append) and the well-known test that every trustee of capture
// goes through.
#include "accounts/accounts.h"
#include "capture/capture.h"
#include "restore/restore.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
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
    // Writing the DACL needs root; without it the walk still runs and the set fails.
    FILE* devnull = freopen("/dev/null", "w", stderr);
    (void)devnull;
    for (auto _ : state)
        RestoreFileSecurity(named.c_str(), path.c_str(),
                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION);
    unlink(target.c_str());
}
BENCHMARK(RestoreWalk);

} // namespace
