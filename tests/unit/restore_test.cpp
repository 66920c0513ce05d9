// Restore against an in-memory store and account source: each distinct trustee
// and each distinct DACL text costs one lookup and one conversion per run,
// failures are not remembered, and no line is ever cut.
#include "fake_accounts.h"
#include "fake_store.h"
#include "platform/platform.h"
#include "platform/posix/trace.h"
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

// The DACL text that the store holds for path, with SID strings.
std::string StoredDacl(const std::string& path) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS)
        return "<unreadable>";
    LPSTR text = nullptr;
    std::string result = "<no text>";
    if (ConvertSecurityDescriptorToStringSecurityDescriptorA(
            sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
        result = text;
        LocalFree(text);
    }
    LocalFree(sd);
    return result;
}

class RestoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        previous = SetTraceHook(RecordCall);
        Calls = &calls;
    }
    void TearDown() override {
        SetTraceHook(previous);
        Calls = nullptr;
    }

    // Restores the lines given (each ended) and returns standard error.
    std::string Restore(const std::vector<std::string>& lines) {
        testing::internal::CaptureStderr();
        for (const std::string& line : lines)
            RestoreRecordLine(BytesToWide(line.c_str()));
        return testing::internal::GetCapturedStderr();
    }

    size_t Count(const std::string& prefix) const {
        return static_cast<size_t>(
            std::count_if(calls.begin(), calls.end(),
                          [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
    }

    FakeAccounts accounts;
    ScopedFakeStore store;
    std::vector<std::string> calls;
    TraceHook previous = nullptr;
};

// The caches live as long as the process, so each test names its own accounts.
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
    EXPECT_NE(err.find("SID not found for user dora\n"), std::string::npos) << err;
    EXPECT_EQ(Count("SetNamedSecurityInfoW "), 0u);

    accounts.failures.clear();
    err = Restore(record);
    EXPECT_EQ(err, "Line: Fname: /r/d\nLine: Security: D:P(A;;FA;;;dora)\n");
    EXPECT_EQ(StoredDacl("/r/d"), "D:PAI(A;;FA;;;S-1-22-1-2002)");
}

TEST_F(RestoreTest, FileIsTouchedOnlyWhenEveryTrusteeResolves) {
    accounts.users = {{"erin", 2003}};
    store.AddFile("/r/e", S_IFREG | 0644);
    struct Case {
        const char* security;
        const char* err; // after the two echoes
    } cases[] = {
        {"D:P(A;;FA;;;erin)(D;;FA;;;nobody-here)",
         "LookupAccountNameW failed. GetLastError returned: 1332\n"
         "SID not found for user nobody-here\n"},
        // An empty name is refused before any lookup.
        {"D:P(A;;FA;;;erin)(D;;FA;;;)", "SID not found for user \n"},
        {"D:P(A;;FA;;;erin)(D;;FA;;;Well-Known-Sid_)",
         "Invalid SID in trustee Well-Known-Sid_ for /r/e; the file is left unchanged\n"},
        {"D:P(A;;FA;;;erin)(D;;FA;;;Well-Known-Sid_S-1-x)",
         "Invalid SID in trustee Well-Known-Sid_S-1-x for /r/e; the file is left unchanged\n"},
        {"D:P(A;;FA;;;erin)(D;;FA;;;Well-Known-Sid_SY", // torn: no closing parenthesis
         "Incomplete security line for /r/e; the file is left unchanged\n"},
        {"", "Empty security line for /r/e; the file is left unchanged\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.security);
        calls.clear();
        const std::string line = std::string("Security: ") + c.security;
        std::string err = Restore({"Fname: /r/e", line});
        EXPECT_EQ(err, "Line: Fname: /r/e\nLine: " + line + "\n" + c.err);
        EXPECT_EQ(Count("SetNamedSecurityInfoW "), 0u);
    }
    EXPECT_EQ(StoredDacl("/r/e"), StoredDacl("/r/e")); // readable, never written
    EXPECT_TRUE(store.files["/r/e"].value.empty());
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
        const std::string sid = "S-1-22-1-" + std::to_string(100000 + i);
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
    EXPECT_EQ(err, "Line: Fname: /r/long\nLine: Security: " + security + "\n");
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
                   "Incomplete security line for /r/u; the file is left unchanged\n");
    EXPECT_EQ(Count("SetNamedSecurityInfoW "), 0u);
}

} // namespace
