// The trustee walks of capture and restore, through the real code both ways.
//
// The input's text (up to its first zero byte) is parsed as a security
// descriptor, and the canonical text of its DACL, as capture gets it from the
// platform, goes through the Security line writer into a record after the
// file's Fname line. Restore then reads that record against an in-memory file
// store and account database (names with spaces, parentheses, bytes outside
// ASCII, a user and a group of one name, names that cannot travel). Checked:
//
// - canonical DACL text is always written, as one whole Security line;
// - restored, the file holds the DACL given: names come back as the same SIDs,
//   aliases and SIDs without a name as themselves, protection and every ACE as
//   they were (a DACL text that is empty says nothing and changes nothing);
// - the record cut at one place, cut and then appended to by a later capture,
//   or holding a byte 0x1A at one place, leaves the file as it was or gives it
//   the whole DACL, never part of it; the later capture's record is restored
//   whole;
// - a zero byte put in at one place keeps the record from being applied when
//   it lands inside either line (line ends included), and changes nothing
//   when it comes after the last line end.
//
// The place is chosen by the two bytes after the first zero byte of the input,
// or by a hash of the text when there are none.
#include "capture/capture.h"
#include "fake_accounts.h"
#include "fake_store.h"
#include "fuzz_support.h"
#include "record/record.h"
#include "restore/restore.h"

namespace {

const char kTarget[] = "/srv/share/f";
const char kLater[] = "/srv/share/later";
const char kLaterSecurity[] = "D:P(A;;FA;;;Well-Known-Sid_SY)";
// Setting a DACL marks it auto-inherited, as Windows does.
const char kLaterDacl[] = "D:PAI(A;;FA;;;SY)";

FakeAccounts* accounts = nullptr;
ScopedFakeStore* store = nullptr;

void MakeMachine() {
    accounts = new FakeAccounts;
    // Small ids, so that the fuzzer soon names them in SIDs.
    accounts->users = {{"root", 0},        {"svc(old)", 1}, {"b b", 2},
                       {"jos\xc3\xa9", 3}, {"x;y", 4},      {"Well-Known-Sid_WD", 5},
                       {"(", 6},           {"alice", 7},    {"a)b", 8}};
    accounts->groups = {{"root", 0}, {"team(a)", 1}, {"staff", 2}, {"))", 3}, {"alice", 7}};
    store = new ScopedFakeStore;
    store->AddFile(kTarget, S_IFREG | 0640, 1000, 50);
    store->AddFile(kLater, S_IFREG | 0644, 0, 0);
}

void ForgetStoredSecurity() {
    for (auto& file : store->files) {
        file.second.hasValue = false;
        file.second.value.clear();
    }
    store->calls.clear();
    accounts->asked.clear();
}

// What a restore must keep of a DACL: whether it is protected, whether it is
// null, and its ACEs. Automatic inheritance is the platform's to set.
std::string Essence(const std::string& dacl) {
    FUZZ_CHECK(dacl.compare(0, 2, "D:") == 0, "not DACL text: '%s'", dacl.c_str());
    size_t aces = dacl.find('(');
    std::string header = dacl.substr(2, aces == std::string::npos ? std::string::npos : aces - 2);
    bool isProtected = false;
    bool isNull = false;
    size_t i = 0;
    while (i < header.size()) {
        if (header.compare(i, 17, "NO_ACCESS_CONTROL") == 0) {
            isNull = true;
            i += 17;
        } else if (header.compare(i, 2, "AI") == 0 || header.compare(i, 2, "AR") == 0) {
            i += 2;
        } else if (header[i] == 'P') {
            isProtected = true;
            ++i;
        } else {
            FUZZ_CHECK(false, "unknown DACL flags in '%s'", dacl.c_str());
        }
    }
    return std::string(isProtected ? "P" : "-") + (isNull ? "N" : "-") +
           (aces == std::string::npos ? "" : dacl.substr(aces));
}

// Restores the record bytes given and checks that the target file holds its
// old security or the whole DACL; returns true when it holds the DACL.
bool RestoreAndCheck(const std::string& recordPath, const std::string& bytes,
                     const std::string& expected, const char* fault, size_t at) {
    ForgetStoredSecurity();
    fuzz::WriteFileBytes(recordPath, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    RestoreRecordFile(recordPath);
    if (!store->files[kTarget].hasValue)
        return false;
    std::string got = StoredDacl(kTarget);
    FUZZ_CHECK(Essence(got) == expected, "%s at byte %zu of the record: %s holds '%s'", fault, at,
               kTarget, got.c_str());
    return true;
}

void RoundTrip(const std::string& dacl, size_t place) {
    const std::string recordPath = fuzz::ScratchFile("record.txt");
    unlink(recordPath.c_str());
    FUZZ_CHECK(AppendRecordLine(recordPath, BuildFnameLine("", kTarget)) == 0,
               "the Fname line was not written");
    const std::string fname = fuzz::ReadFileBytes(recordPath);
    WriteSecurityLine(dacl.c_str(), recordPath);
    const std::string record = fuzz::ReadFileBytes(recordPath);

    // One whole Security line after the Fname line.
    FUZZ_CHECK(record.size() >= fname.size() + 12 &&
                   record.compare(fname.size(), 10, "Security: ") == 0 &&
                   record.compare(record.size() - 2, 2, "\r\n") == 0,
               "no whole Security line written for '%s': '%s'", dacl.c_str(), record.c_str());
    const std::string named = record.substr(fname.size() + 10, record.size() - fname.size() - 12);
    FUZZ_CHECK(named.find_first_of(std::string("\r\n\x1a\0", 4)) == std::string::npos,
               "the named security string of '%s' breaks the line: '%s'", dacl.c_str(),
               named.c_str());

    // The whole record gives the whole DACL; an empty DACL text changes nothing.
    const std::string expected = dacl.empty() ? std::string() : Essence(dacl);
    bool applied = RestoreAndCheck(recordPath, record, expected, "no fault", record.size());
    FUZZ_CHECK(applied == !dacl.empty(), "the record of '%s' (line '%s') was %s", dacl.c_str(),
               named.c_str(), applied ? "applied" : "not applied");

    size_t at = place % (record.size() + 1);
    RestoreAndCheck(recordPath, record.substr(0, at), expected, "cut", at);
    std::string marked = record;
    marked.insert(at, 1, '\x1a');
    RestoreAndCheck(recordPath, marked, expected, "0x1A", at);
    // A zero byte inside either line makes its record unusable; one after the
    // last line end is a line of its own and leaves the record whole.
    std::string zeroed = record;
    zeroed.insert(at, 1, '\0');
    bool zeroApplied = RestoreAndCheck(recordPath, zeroed, expected, "zero byte", at);
    FUZZ_CHECK(zeroApplied == (!dacl.empty() && at == record.size()),
               "the record with a zero byte at byte %zu was %s", at,
               zeroApplied ? "applied" : "not applied");

    // A later capture appends to the cut record: that record is whole, and
    // the cut one is still never applied in part.
    fuzz::WriteFileBytes(recordPath, reinterpret_cast<const uint8_t*>(record.data()), at);
    FUZZ_CHECK(AppendRecordLine(recordPath, BuildFnameLine("", kLater)) == 0 &&
                   AppendRecordLine(recordPath, BuildSecurityLine(kLaterSecurity)) == 0,
               "the later capture could not append");
    const std::string appended = fuzz::ReadFileBytes(recordPath);
    RestoreAndCheck(recordPath, appended, expected, "cut, then appended to,", at);
    FUZZ_CHECK(store->files[kLater].hasValue && StoredDacl(kLater) == kLaterDacl,
               "the record appended after a cut at byte %zu was not restored whole", at);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::DropFileSecurityWrites();
    fuzz::RunOnOneProcessor();
    MakeMachine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text = fuzz::AsText(data, size);
    size_t place = 0;
    if (text.size() + 2 < size) {
        place = data[text.size() + 1] | static_cast<size_t>(data[text.size() + 2]) << 8;
    } else {
        for (unsigned char c : text)
            place = place * 31 + c;
    }

    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(text.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr))
        return 0;
    LPSTR dacl = nullptr;
    ULONG length = 0;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorA(
            sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &dacl, &length)) {
        RoundTrip(dacl, place);
        LocalFree(dacl);
    }
    LocalFree(sd);
    return 0;
}
