// Restore against an in-memory store and account source: each distinct trustee
// and each distinct DACL text costs one lookup and one conversion per run,
// failures are not remembered, and no line is ever cut.
#include "fake_accounts.h"
#include "fake_store.h"
#include "platform/platform.h"
#include "platform/posix/winapi/trace.h"
#include "record/record.h"
#include "restore/restore.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

std::vector<std::string>* Calls = nullptr;
void RecordCall(const char* operation, const std::string& argument) {
    if (Calls != nullptr)
        Calls->push_back(std::string(operation) + " " + argument);
}

// The line that ends the restore of a record file.
std::string RestoreEnded(unsigned read, unsigned set) {
    return "Restore ended. Records read: " + std::to_string(read) +
           ", DACLs set: " + std::to_string(set) +
           ", left unchanged: " + std::to_string(read - set) + "\n";
}

class RestoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        previous = SetTraceHook(RecordCall);
        Calls = &calls;
        state = CreateRestoreState();
    }
    void TearDown() override {
        FreeRestoreState(state);
        SetTraceHook(previous);
        Calls = nullptr;
    }

    // Restores the lines given (each ended) and returns standard error.
    std::string Restore(const std::vector<std::string>& lines) {
        testing::internal::CaptureStderr();
        for (const std::string& line : lines)
            RestoreRecordLine(state, BytesToWide(line.c_str()));
        return testing::internal::GetCapturedStderr();
    }

    size_t Count(const std::string& prefix) const {
        return static_cast<size_t>(
            std::count_if(calls.begin(), calls.end(),
                          [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
    }

    // Whole record files are restored on one thread: the fake store serves
    // one, and the calls are counted in their order.
    OneProcessor one;
    FakeAccounts accounts;
    ScopedFakeStore store;
    std::vector<std::string> calls;
    TraceHook previous = nullptr;
    RESTORE_STATE* state = nullptr;
};

TEST_F(RestoreTest, OneLookupPerAccountAndOneConversionPerDacl) {
    accounts.users = {{"carol", 2001}};
    accounts.groups = {{"crew", 300}};
    for (const char* f : {"/r/1", "/r/2", "/r/3"})
        store.AddFile(f, S_IFREG | 0644);
    std::string err = Restore({
        "Fname: /r/1",
        "Security: D:P(A;;FA;;;carol)(D;;FW;;;crew)(A;;FR;;;Well-Known-Sid_WD)",
        "Fname: /r/2",
        "Security: D:P(A;;FA;;;carol)(D;;FW;;;crew)(A;;FR;;;Well-Known-Sid_WD)",
        "Fname: /r/3",
        "Security: D:(A;;FA;;;crew)(A;;FA;;;carol)",
    });
    EXPECT_EQ(err.find("SetNamedSecurityInfo Error"), std::string::npos) << err;
    for (const char* f : {"/r/1", "/r/2"})
        EXPECT_EQ(StoredDacl(f), "D:PAI(A;;FA;;;S-1-22-1-2001)(D;;FW;;;S-1-22-2-300)(A;;FR;;;WD)");
    EXPECT_EQ(StoredDacl("/r/3"), "D:AI(A;;FA;;;S-1-22-2-300)(A;;FA;;;S-1-22-1-2001)");

    EXPECT_EQ(std::count(accounts.asked.begin(), accounts.asked.end(), "user carol"), 1);
    EXPECT_EQ(std::count(accounts.asked.begin(), accounts.asked.end(), "group crew"), 1);
    EXPECT_EQ(Count("LookupAccountNameW carol"), 1u);
    EXPECT_EQ(Count("LookupAccountNameW crew"), 1u);
    EXPECT_EQ(Count("ConvertStringSecurityDescriptorToSecurityDescriptorW "), 2u);
    EXPECT_EQ(Count("SetNamedSecurityInfoW "), 3u);
}

TEST_F(RestoreTest, FailedLookupsAreNotRemembered) {
    accounts.users = {{"dora", 2002}};
    accounts.failures["user dora"] = 1383; // the database could not be asked
    store.AddFile("/r/d", S_IFREG | 0644);
    const std::vector<std::string> record = {"Fname: /r/d", "Security: D:P(A;;FA;;;dora)"};
    std::string err = Restore(record);
    EXPECT_NE(err.find("SID not found for user dora for /r/d\n"), std::string::npos) << err;
    EXPECT_EQ(Count("SetNamedSecurityInfoW "), 0u);

    accounts.failures.clear();
    err = Restore(record);
    EXPECT_EQ(err, "Line: Fname: /r/d\nLine: Security: D:P(A;;FA;;;dora)\n");
    EXPECT_EQ(StoredDacl("/r/d"), "D:PAI(A;;FA;;;S-1-22-1-2002)");
}

TEST_F(RestoreTest, FileIsTouchedOnlyWhenEveryTrusteeResolves) {
    accounts.users = {{"erin", 2003}};
    accounts.groups = {{"users", 100}};
    store.AddFile("/r/e", S_IFREG | 0644);
    // With nothing stored, the file's DACL is the one its mode gives.
    const std::string before = StoredDacl("/r/e");
    ASSERT_EQ(before, "D:(A;;0x1f019f;;;S-1-22-1-1234)(A;;FR;;;S-1-22-2-5678)(A;;FR;;;WD)");
    struct Case {
        const char* security;
        const char* err; // after the two echoes
    } cases[] = {
        // Every message names the file, the lookup's own message included.
        {"D:P(A;;FA;;;erin)(D;;FA;;;nobody-here)",
         "LookupAccountNameW failed. GetLastError returned: 1332 for /r/e\n"
         "SID not found for user nobody-here for /r/e\n"},
        // An empty name is refused before any lookup.
        {"D:P(A;;FA;;;erin)(D;;FA;;;)", "SID not found for user  for /r/e\n"},
        {"D:P(A;;FA;;;erin)(D;;FA;;;Well-Known-Sid_)",
         "Invalid SID in trustee Well-Known-Sid_ for /r/e; the file is left unchanged\n"},
        {"D:P(A;;FA;;;erin)(D;;FA;;;Well-Known-Sid_S-1-x)",
         "Invalid SID in trustee Well-Known-Sid_S-1-x for /r/e; the file is left unchanged\n"},
        {"D:P(A;;FA;;;erin)(D;;FA;;;Well-Known-Sid_SY", // torn: no closing parenthesis
         "Incomplete security line for /r/e; the file is left unchanged\n"},
        {"", "Empty security line for /r/e; the file is left unchanged\n"},
        // A name that means two accounts here: neither gets the rights.
        {"D:P(A;;FA;;;erin)(D;;FA;;;users)",
         "LookupAccountNameW failed. GetLastError returned: 8471 for /r/e\n"
         "Account name users for /r/e means more than one account here (BUILTIN\\Users, "
         "Unix Group\\users); write the one it stands for in the record, with its domain; the "
         "file is left unchanged\n"},
        // A domain this machine does not know, and a domain that is no account.
        {"D:P(A;;FA;;;erin)(D;;FA;;;TRIAL\\erin)",
         "LookupAccountNameW failed. GetLastError returned: 1355 for /r/e\n"
         "SID not found for user TRIAL\\erin for /r/e\n"
         "No domain TRIAL is known here (account name TRIAL\\erin for /r/e)\n"},
        {"D:P(A;;FA;;;erin)(D;;FA;;;BUILTIN)",
         "LookupAccountNameW failed. GetLastError returned: 1332 for /r/e\n"
         "SID not found for user BUILTIN for /r/e\n"},
        // A whole name ending in ")" is looked up as it stands.
        {"D:P(A;;FA;;;erin)(D;;FA;;;svc(gone))",
         "LookupAccountNameW failed. GetLastError returned: 1332 for /r/e\n"
         "SID not found for user svc(gone) for /r/e\n"},
        // Lines that hold no DACL part: applying them would set a null DACL,
        // which grants everyone everything.
        {"O:BA", "No DACL in the security line for /r/e; the file is left unchanged\n"},
        {"G:BA", "No DACL in the security line for /r/e; the file is left unchanged\n"},
        {"S:", "No DACL in the security line for /r/e; the file is left unchanged\n"},
        {"O:BAG:SY", "No DACL in the security line for /r/e; the file is left unchanged\n"},
        {"O:BAG:SYS:P", "No DACL in the security line for /r/e; the file is left unchanged\n"},
        {"S:(AU;SA;FA;;;Well-Known-Sid_WD)",
         "No DACL in the security line for /r/e; the file is left unchanged\n"},
        {"O:BAG:SYS:(AU;SA;FA;;;erin)",
         "No DACL in the security line for /r/e; the file is left unchanged\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.security);
        calls.clear();
        const std::string line = std::string("Security: ") + c.security;
        std::string err = Restore({"Fname: /r/e", line});
        EXPECT_EQ(err, "Line: Fname: /r/e\nLine: " + line + "\n" + c.err);
        EXPECT_EQ(Count("SetNamedSecurityInfoW "), 0u);
    }
    EXPECT_EQ(StoredDacl("/r/e"), before);
    EXPECT_TRUE(store.files["/r/e"].value.empty());
}

// When the account service does not answer, no name is looked up another
// way: each file that names an account is left unchanged and says why, and
// the cause is said once per run.
TEST_F(RestoreTest, UnansweredLookupsLeaveEachFileUnchanged) {
    accounts.users = {{"dora", 2002}, {"fay", 2004}};
    accounts.failures["user dora"] = 1722;
    accounts.failures["user fay"] = 1722;
    store.AddFile("/r/1", S_IFREG | 0644);
    store.AddFile("/r/2", S_IFREG | 0644);
    const std::string before = StoredDacl("/r/1");
    std::string err = Restore({"Fname: /r/1", "Security: D:P(A;;FA;;;dora)", "Fname: /r/2",
                               "Security: D:P(A;;FA;;;fay)(A;;FA;;;Well-Known-Sid_SY)"});
    for (const char* line :
         {"Account name dora for /r/1 cannot be looked up: winbindd is not answering; the file "
          "is left unchanged\n",
          "Account name fay for /r/2 cannot be looked up: winbindd is not answering; the file is "
          "left unchanged\n"})
        EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find("SID not found"), std::string::npos) << err;
    size_t said = 0;
    for (size_t at = err.find("Accounts cannot be looked up"); at != std::string::npos;
         at = err.find("Accounts cannot be looked up", at + 1))
        ++said;
    EXPECT_LE(said, 1u) << err;
    EXPECT_EQ(Count("SetNamedSecurityInfoW "), 0u);
    EXPECT_EQ(StoredDacl("/r/1"), before);
    EXPECT_EQ(StoredDacl("/r/2"), before);
}

// A Unix id SID (what capture writes for a uid or gid without an account) is
// whoever has that id here: it is applied, saying whom it names, once per run.
TEST_F(RestoreTest, UnixIdSidsSayWhomTheyNameHere) {
    accounts.users = {{"zed", 7001}};
    // The groups of zed and of the files' owner are known, so the POSIX side
    // can be exact and says nothing.
    accounts.memberships = {{7001, {7001}}, {1234, {5678}}};
    store.AddFile("/r/u", S_IFREG | 0644);
    store.AddFile("/r/v", S_IFREG | 0644);
    const std::string security =
        "Security: D:P(A;;FA;;;Well-Known-Sid_S-1-22-1-7001)(A;;FR;;;Well-Known-Sid_S-1-22-2-4242)";
    std::string err = Restore({"Fname: /r/u", security, "Fname: /r/v", security});
    EXPECT_EQ(err,
              "Line: Fname: /r/u\nLine: " + security +
                  "\n"
                  "Trustee Well-Known-Sid_S-1-22-1-7001 for /r/u is uid 7001, which names Unix "
                  "User\\zed here; it is applied as that SID\n"
                  "Trustee Well-Known-Sid_S-1-22-2-4242 for /r/u is gid 4242, which names no "
                  "account here; it is applied as that SID\n"
                  "Line: Fname: /r/v\nLine: " +
                  security + "\n");
    for (const char* f : {"/r/u", "/r/v"})
        EXPECT_EQ(StoredDacl(f), "D:PAI(A;;FA;;;S-1-22-1-7001)(A;;FR;;;S-1-22-2-4242)");
}

// A name may end in ")": an ACE ends at the last ")" of its first run of ")",
// so the whole name is looked up and the next ACE still stands apart.
TEST_F(RestoreTest, NamesEndingInParenthesisResolveWhole) {
    accounts.users = {{"svc(old)", 2010}};
    accounts.groups = {{"team(a)", 310}};
    store.AddFile("/r/s", S_IFREG | 0644);
    struct Case {
        const char* security;
        const char* stored;
    } cases[] = {
        {"D:P(A;;FA;;;svc(old))", "D:PAI(A;;FA;;;S-1-22-1-2010)"},
        {"D:(A;;FR;;;svc(old))(D;;FW;;;team(a))(A;;FA;;;Well-Known-Sid_SY)",
         "D:AI(A;;FR;;;S-1-22-1-2010)(D;;FW;;;S-1-22-2-310)(A;;FA;;;SY)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.security);
        const std::string line = std::string("Security: ") + c.security;
        EXPECT_EQ(Restore({"Fname: /r/s", line}), "Line: Fname: /r/s\nLine: " + line + "\n");
        EXPECT_EQ(StoredDacl("/r/s"), c.stored);
    }
}

// "D:P" sets the protected bit and anything else clears it; every DACL set is
// marked auto-inherited, as Windows marks it, whether the line had AI or not.
TEST_F(RestoreTest, ProtectionFollowsEachLine) {
    store.AddFile("/r/p", S_IFREG | 0644);
    Restore({"Fname: /r/p", "Security: D:PAI(A;OICI;FA;;;Well-Known-Sid_SY)"});
    EXPECT_EQ(StoredDacl("/r/p"), "D:PAI(A;OICI;FA;;;SY)");
    Restore({"Fname: /r/p", "Security: D:AI(A;OICI;FA;;;Well-Known-Sid_SY)"});
    EXPECT_EQ(StoredDacl("/r/p"), "D:AI(A;OICI;FA;;;SY)");
    Restore({"Fname: /r/p", "Security: D:NO_ACCESS_CONTROL"});
    EXPECT_EQ(StoredDacl("/r/p"), "D:AINO_ACCESS_CONTROL");
    Restore({"Fname: /r/p", "Security: D:P"});
    EXPECT_EQ(StoredDacl("/r/p"), "D:PAI");
}

// A DACL line far beyond any fixed buffer is applied whole, read from a file.
TEST_F(RestoreTest, LongLineFromFileIsAppliedWhole) {
    store.AddFile("/r/long", S_IFREG | 0644);
    std::string security = "D:P";
    std::string expected = "D:PAI";
    for (int i = 0; i < 900; ++i) {
        const std::string sid = "S-1-5-21-1-2-3-" + std::to_string(100000 + i);
        security += "(A;;FR;;;Well-Known-Sid_" + sid + ")";
        expected += "(A;;FR;;;" + sid + ")";
    }
    ASSERT_GT(security.size(), 30000u);
    TempDir dir;
    const std::string record = dir.File("record.txt");
    WriteBytes(record, "Fname: /r/long\r\nSecurity: " + security + "\r\n");
    testing::internal::CaptureStderr();
    RestoreRecordFile(record);
    std::string err = testing::internal::GetCapturedStderr();
    // No account here stands for those SIDs: the kernel lets none of them read.
    EXPECT_EQ(err, "Line: Fname: /r/long\nLine: Security: " + security +
                       "\nPOSIX permissions of /r/long grant less than its DACL: no account here "
                       "stands for S-1-5-21-1-2-3-100000, so its deny ACEs count for everyone and "
                       "its allow ACEs for nobody\n" +
                       RestoreEnded(1, 1));
    EXPECT_EQ(StoredDacl("/r/long"), expected);
}

// The last line of a record without its line end may have been cut anywhere.
TEST_F(RestoreTest, UnendedLastSecurityLineIsNotApplied) {
    store.AddFile("/r/u", S_IFREG | 0644);
    TempDir dir;
    const std::string record = dir.File("record.txt");
    WriteBytes(record, "Fname: /r/u\r\nSecurity: D:P(A;;FA;;;Well-Known-Sid_SY)");
    testing::internal::CaptureStderr();
    RestoreRecordFile(record);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Line: Fname: /r/u\nLine: Security: D:P(A;;FA;;;Well-Known-Sid_SY)\n"
                   "Incomplete security line for /r/u; the file is left unchanged\n" +
                       RestoreEnded(1, 0));
    EXPECT_EQ(Count("SetNamedSecurityInfoW "), 0u);
}

// Lines are UTF-8; a Security line that is not is read as Windows-1252 (as the
// Windows build writes names on such a machine), while paths keep their bytes.
TEST_F(RestoreTest, SecurityLinesThatAreNotUtf8AreReadAsWindows1252) {
    accounts.users = {{"j\xC3\xBCrgen", 3001}, {"\xE7\x8E\x8B\xE8\x8A\xB3", 3002}};
    store.AddFile("/r/caf\xE9", S_IFREG | 0644);
    store.AddFile("/r/\xE2\x82\xACuro", S_IFREG | 0644);
    TempDir dir;
    const std::string record = dir.File("record.txt");
    WriteBytes(record, "Fname: /r/caf\xE9\r\n"
                       "Security: D:(A;;FA;;;j\xFCrgen)\r\n"
                       "Fname: /r/\xE2\x82\xACuro\r\n"
                       "Security: D:(A;;FA;;;j\xC3\xBCrgen)(A;;FR;;;\xE7\x8E\x8B\xE8\x8A\xB3)\r\n");
    testing::internal::CaptureStderr();
    RestoreRecordFile(record);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Line: Fname: /r/caf\xE9\n"
                   "Line: Security: D:(A;;FA;;;j\xC3\xBCrgen)\n"
                   "Line: Fname: /r/\xE2\x82\xACuro\n"
                   "Line: Security: D:(A;;FA;;;j\xC3\xBCrgen)(A;;FR;;;\xE7\x8E\x8B\xE8\x8A\xB3)\n" +
                       RestoreEnded(2, 2));
    EXPECT_EQ(StoredDacl("/r/caf\xE9"), "D:AI(A;;FA;;;S-1-22-1-3001)");
    EXPECT_EQ(StoredDacl("/r/\xE2\x82\xACuro"),
              "D:AI(A;;FA;;;S-1-22-1-3001)(A;;FR;;;S-1-22-1-3002)");
}

} // namespace

namespace {

// The reader on whole record files: which file each Security line reaches,
// and what is said when a line is not used.
class RecordReaderTest : public RestoreTest {
  protected:
    void SetUp() override {
        RestoreTest::SetUp();
        for (const char* f : {"/t/a", "/t/b"})
            store.AddFile(f, S_IFREG | 0644);
        before = StoredDacl("/t/a");
        record = dir.File("rec.txt");
    }

    // Restores a record file of these bytes and returns standard error.
    std::string RestoreBytes(const std::string& bytes) {
        WriteBytes(record, bytes);
        testing::internal::CaptureStderr();
        RestoreRecordFile(record);
        return testing::internal::GetCapturedStderr();
    }

    TempDir dir;
    std::string record;
    std::string before;
};

const char kSy[] = "D:P(A;;FA;;;Well-Known-Sid_SY)";
const char kSyStored[] = "D:PAI(A;;FA;;;SY)";
const char kDenyWd[] = "D:P(D;;FA;;;Well-Known-Sid_WD)";
const char kDenyWdStored[] = "D:PAI(D;;FA;;;WD)";

// A string literal with every byte, zero bytes included.
#define BYTES(literal) std::string(literal, sizeof(literal) - 1)

std::string Echo(const std::string& line) {
    return "Line: " + line + "\n";
}

TEST_F(RecordReaderTest, SecurityLineAppliesOnlyToTheFnameLineDirectlyBeforeIt) {
    const std::string sy = kSy, deny = kDenyWd;
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        const char* label;
        std::string bytes;
        std::string a, b; // DACLs afterwards; empty: unchanged
        std::string err;  // with REC for the record file's path
        std::string ended;
    } cases[] = {
        {"a byte-order mark at the very start is skipped",
         bom + "Fname: /t/a\r\nSecurity: " + sy + "\r\n", kSyStored, "",
         Echo("Fname: /t/a") + Echo("Security: " + sy), RestoreEnded(1, 1)},
        {"a byte-order mark inside: that Fname line is no Fname line",
         "Fname: /t/a\r\nSecurity: " + sy + "\r\n" + bom + "Fname: /t/b\r\nSecurity: " + deny +
             "\r\n",
         kSyStored, "",
         Echo("Fname: /t/a") + Echo("Security: " + sy) + Echo("Security: " + deny) +
             "Security line 4 of REC has no Fname line directly before it; it is not applied\n",
         RestoreEnded(2, 1)},
        {"a second Security line after one Fname line",
         "Fname: /t/a\r\nSecurity: " + sy + "\r\nSecurity: " + deny + "\r\n", kSyStored, "",
         Echo("Fname: /t/a") + Echo("Security: " + sy) + Echo("Security: " + deny) +
             "Security line 3 of REC has no Fname line directly before it; it is not applied\n",
         RestoreEnded(2, 1)},
        {"a Security line before any Fname line",
         "Security: " + deny + "\r\nFname: /t/a\r\nSecurity: " + sy + "\r\n", kSyStored, "",
         Echo("Security: " + deny) +
             "Security line 1 of REC has no Fname line directly before it; it is not applied\n" +
             Echo("Fname: /t/a") + Echo("Security: " + sy),
         RestoreEnded(2, 1)},
        {"a line of no record kind between Fname and Security",
         "Fname: /t/a\r\n\r\nSecurity: " + deny +
             "\r\nFname: /t/b\r\ngarbled\r\nSecurity: " + deny + "\r\n",
         "", "",
         Echo("Fname: /t/a") + "No security line for /t/a; the file is left unchanged\n" +
             Echo("Security: " + deny) +
             "Security line 3 of REC has no Fname line directly before it; it is not applied\n" +
             Echo("Fname: /t/b") + "No security line for /t/b; the file is left unchanged\n" +
             Echo("Security: " + deny) +
             "Security line 6 of REC has no Fname line directly before it; it is not applied\n",
         RestoreEnded(4, 0)},
        {"a cut Security line, marked by the next writer, then a whole record",
         "Fname: /t/a\r\nSecurity: D:P(A;;FA;;;Well-Known-Sid_SY)(D;;F(\r\nFname: /t/b\r\n"
         "Security: " +
             deny + "\r\n",
         "", kDenyWdStored,
         Echo("Fname: /t/a") + Echo("Security: D:P(A;;FA;;;Well-Known-Sid_SY)(D;;F(") +
             "Incomplete security line for /t/a; the file is left unchanged\n" +
             Echo("Fname: /t/b") + Echo("Security: " + deny),
         RestoreEnded(2, 1)},
        {"a cut Fname line, marked, then a whole record",
         "Fname: /t/a(\r\nFname: /t/b\r\nSecurity: " + deny + "\r\n", "", kDenyWdStored,
         Echo("Fname: /t/a(") + "No security line for /t/a(; the file is left unchanged\n" +
             Echo("Fname: /t/b") + Echo("Security: " + deny),
         RestoreEnded(2, 1)},
        {"a zero byte in a Security line",
         BYTES("Fname: /t/a\r\nSecurity: D:P(A;;FA;;;Well-Known-Sid_SY)\0(D;;FA;;;x)"
               "(A;;FR;;;Well-Known-Sid_WD)\r\nFname: /t/b\r\nSecurity: ") +
             deny + "\r\n",
         "", kDenyWdStored,
         Echo("Fname: /t/a") + Echo("Security: D:P(A;;FA;;;Well-Known-Sid_SY)") +
             "Security line for /t/a holds a zero byte; the file is left unchanged\n" +
             Echo("Fname: /t/b") + Echo("Security: " + deny),
         RestoreEnded(2, 1)},
        {"a zero byte in an Fname line", BYTES("Fname: /t/a\0/t/b\r\nSecurity: ") + deny + "\r\n",
         "", "",
         Echo("Fname: /t/a") +
             "Fname line for /t/a holds a zero byte; its record is not applied\n" +
             Echo("Security: " + deny) +
             "Security line 2 of REC has no Fname line directly before it; it is not applied\n",
         RestoreEnded(1, 0)},
        {"a zero byte at the end of a Security line",
         std::string("Fname: /t/a\r\nSecurity: ") + sy + BYTES("\0\r\n"), "", "",
         Echo("Fname: /t/a") + Echo("Security: " + sy) +
             "Security line for /t/a holds a zero byte; the file is left unchanged\n",
         RestoreEnded(1, 0)},
        {"text after a byte 0x1A is not read, and said so",
         "Fname: /t/a\r\nSecurity: " + sy + "\r\n\x1A" + "Fname: /t/b\r\nSecurity: " + deny +
             "\r\n",
         kSyStored, "",
         Echo("Fname: /t/a") + Echo("Security: " + sy) +
             "Text after a byte 0x1A in REC is not read (that byte ends a text file)\n",
         RestoreEnded(1, 1)},
        {"a last Fname line without its Security line is shown, and said so",
         "Fname: /t/a\r\nSecurity: " + sy + "\r\nFname: /t/b\r\n", kSyStored, "",
         Echo("Fname: /t/a") + Echo("Security: " + sy) + Echo("Fname: /t/b") +
             "No security line for /t/b; the file is left unchanged\n",
         RestoreEnded(2, 1)},
        {"a final byte 0x1A alone says nothing", "Fname: /t/b\r\nSecurity: " + deny + "\r\n\x1A",
         "", kDenyWdStored, Echo("Fname: /t/b") + Echo("Security: " + deny), RestoreEnded(1, 1)},
    };
    // Setting a DACL also writes the file's mode and POSIX ACL: each case
    // starts from the files as they were.
    const std::map<std::string, FakeStore::Entry> pristine = store.files;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        store.files = pristine;
        std::string err = RestoreBytes(c.bytes);
        std::string expected = c.err;
        for (size_t at; (at = expected.find("REC")) != std::string::npos;)
            expected.replace(at, 3, record);
        EXPECT_EQ(err, expected + c.ended);
        EXPECT_EQ(StoredDacl("/t/a"), c.a.empty() ? before : c.a);
        EXPECT_EQ(StoredDacl("/t/b"), c.b.empty() ? before : c.b);
    }
}

TEST_F(RecordReaderTest, FilesThatHoldNoRecordAreReported) {
    struct Case {
        const char* label;
        std::string bytes;
        std::string err;
    } cases[] = {
        {"empty", "", ""},
        {"text of no record kind", "Fname:/t/a\r\nsecurity: D:\r\n",
         "Record file REC holds no record line (Fname: or Security:)\n"},
        {"UTF-16 with its byte-order mark", "\xFF\xFE" + Utf16le("Fname: /t/a\r\nSecurity: D:\r\n"),
         "Record file REC holds no record line; it looks like UTF-16 text, and record files are "
         "8-bit text\n"},
        {"UTF-16 without one", Utf16le("Fname: /t/a\r\nSecurity: D:\r\n"),
         "Record file REC holds no record line; it looks like UTF-16 text, and record files are "
         "8-bit text\n"},
        {"nothing before a byte 0x1A",
         "\x1A"
         "Fname: /t/a\r\n",
         "Text after a byte 0x1A in REC is not read (that byte ends a text file)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string err = RestoreBytes(c.bytes);
        std::string expected = c.err;
        for (size_t at; (at = expected.find("REC")) != std::string::npos;)
            expected.replace(at, 3, record);
        // A file that could be read ends with the count, nothing done.
        EXPECT_EQ(err, expected + RestoreEnded(0, 0));
    }
    EXPECT_EQ(Count("SetNamedSecurityInfoW "), 0u);

    for (const std::string& path : {dir.File("missing.txt"), dir.Path()}) {
        testing::internal::CaptureStderr();
        RestoreRecordFile(path);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Cannot open the record file " + path + "; nothing is restored\n");
    }
}

// A line longer than any record line is skipped, with memory bounded by the
// limit, and the records after it are read.
TEST_F(RecordReaderTest, OverlongLineIsSkippedAndTheNextRecordApplied) {
    std::string huge = "Security: D:P(A;;FA;;;Well-Known-Sid_SY)";
    huge.append(RECORD_LINE_MAX_BYTES, 'x');
    std::string err = RestoreBytes("Fname: /t/a\r\n" + huge + "\r\nSecurity: " + kDenyWd +
                                   "\r\nFname: /t/b\r\nSecurity: " + kDenyWd + "\r\n");
    EXPECT_EQ(err, Echo("Fname: /t/a") + "Line 2 of " + record + " is longer than " +
                       std::to_string(RECORD_LINE_MAX_BYTES) + " bytes; it is skipped\n" +
                       "No security line for /t/a; the file is left unchanged\n" +
                       Echo(std::string("Security: ") + kDenyWd) + "Security line 3 of " + record +
                       " has no Fname line directly before it; it is not applied\n" +
                       Echo("Fname: /t/b") + Echo(std::string("Security: ") + kDenyWd) +
                       RestoreEnded(3, 1));
    EXPECT_EQ(StoredDacl("/t/a"), before);
    EXPECT_EQ(StoredDacl("/t/b"), kDenyWdStored);

    // At the bound: a Security line of exactly the limit (its line end not
    // counted) is still read, one byte longer is not.
    const std::map<std::string, FakeStore::Entry> pristine = store.files;
    for (size_t length :
         {RECORD_LINE_MAX_BYTES - 1, RECORD_LINE_MAX_BYTES, RECORD_LINE_MAX_BYTES + 1}) {
        SCOPED_TRACE(length);
        store.files = pristine;
        std::string line = std::string("Security: ") + kDenyWd;
        line.append(length - line.size(), ' ');
        err = RestoreBytes("Fname: /t/a\r\n" + line + "\r\n");
        const std::string want =
            length <= RECORD_LINE_MAX_BYTES
                ? Echo("Fname: /t/a") + Echo(line) + RestoreEnded(1, 1)
                : Echo("Fname: /t/a") + "Line 2 of " + record + " is longer than " +
                      std::to_string(RECORD_LINE_MAX_BYTES) + " bytes; it is skipped\n" +
                      "No security line for /t/a; the file is left unchanged\n" +
                      RestoreEnded(1, 0);
        // Megabytes of text: on a mismatch only where it starts is shown.
        auto differ = std::mismatch(err.begin(), err.end(), want.begin(), want.end());
        EXPECT_TRUE(err == want) << "standard error differs at byte "
                                 << (differ.first - err.begin()) << " of " << err.size()
                                 << " (expected " << want.size()
                                 << "): " << err.substr(differ.first - err.begin(), 120);
        EXPECT_EQ(StoredDacl("/t/a"), length <= RECORD_LINE_MAX_BYTES ? kDenyWdStored : before);
    }
}

// A trustee name longer than any account name never reaches the system's
// lookup; one of the longest length still does.
TEST_F(RecordReaderTest, OverlongAccountNameIsUnknownWithoutALookup) {
    const std::string longest(ACCOUNT_NAME_MAX_UNITS, 'n');
    const std::string longer(ACCOUNT_NAME_MAX_UNITS + 1, 'n');
    accounts.users = {{longest, 2100}};
    std::string line = "Security: D:P(A;;FA;;;Well-Known-Sid_SY)(D;;FA;;;" + longer + ")";
    std::string err = Restore({"Fname: /t/a", line});
    EXPECT_EQ(err, Echo("Fname: /t/a") + Echo(line) + "Trustee name of " +
                       std::to_string(longer.size()) +
                       " characters in the security line for /t/a is longer than any account "
                       "name; the file is left unchanged\n");
    EXPECT_EQ(std::count(accounts.asked.begin(), accounts.asked.end(), "user " + longer), 0);
    EXPECT_EQ(StoredDacl("/t/a"), before);

    Restore({"Fname: /t/a", "Security: D:P(A;;FA;;;" + longest + ")"});
    EXPECT_EQ(StoredDacl("/t/a"), "D:PAI(A;;FA;;;S-1-22-1-2100)");
}

} // namespace
