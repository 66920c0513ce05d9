// The look before a move: each distinct trustee of the records that a restore
// would apply, what it resolves to here or why not, and how many files name
// it; nothing is changed and no lookup message is written.
#include "fake_accounts.h"
#include "fake_store.h"
#include "restore/preview.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Look {
    int status;
    std::string out;
    std::string err;
};

// Runs one preview of the given record text. It writes the text to a file in a temporary
// directory, sends the table to a second file and captures stderr around the call, so each test
// sees status, table and messages apart.
Look LookAt(const std::string& record) {
    TempDir dir;
    const std::string path = dir.File("record.txt");
    WriteBytes(path, record);
    const std::string output = dir.File("out.txt");
    FILE* out = fopen(output.c_str(), "w");
    testing::internal::CaptureStderr();
    int status = PreviewRecordFile(path, out);
    std::string err = testing::internal::GetCapturedStderr();
    // The output file is closed before it is read back, so everything PreviewRecordFile wrote
    // through the stream is on disk when ReadBytes reads it.
    fclose(out);
    return Look{status, ReadBytes(output), err};
}

TEST(Preview, EachTrusteeOnceWithItsFiles) {
    FakeAccounts accounts;
    // With a user called Guests, that name matches two accounts in the expected row, so it stays
    // unresolved. Uid 7001 is how Well-Known-Sid_S-1-22-1-7001 comes back as Unix User\zed.
    accounts.users = {{"alice", 1000}, {"zed", 7001}, {"Guests", 1500}};
    accounts.groups = {{"staff", 50}};
    ScopedFakeStore store;
    // Only /r/a is in the store; the last check reads its value to prove the preview set nothing.
    store.AddFile("/r/a", S_IFREG | 0644);
    // alice appears twice in /r/a and once in /r/b, yet her row counts 2 files. OTHER\alice is a
    // trustee of its own. The stray Security line and the cut line add no trustee, which leaves 9
    // in all.
    Look look = LookAt(
        "Fname: /r/a\r\n"
        "Security: D:P(A;;FA;;;alice)(A;;FR;;;Unix Group\\staff)(A;;FR;;;alice)\r\n"
        "Fname: /r/b\r\n"
        "Security: D:(A;;FA;;;alice)(D;;FA;;;Guests)(A;;FR;;;Well-Known-Sid_WD)\r\n"
        "Fname: /r/c\r\n"
        "Security: D:(A;;FA;;;OTHER\\alice)(A;;FA;;;nobody-here)(A;;FA;;;Well-Known-Sid_S-1-x)"
        "(A;;FR;;;Well-Known-Sid_S-1-22-1-7001)(A;;FR;;;Well-Known-Sid_S-1-5-21-1-2-3-1107)\r\n"
        // Lines that restore does not apply name no file.
        "Security: D:(A;;FA;;;not-after-a-fname)\r\n"
        "Fname: /r/d\r\n"
        "Security: D:(A;;FA;;;cut-line)(A;;FA\r\n");
    // The status is 1 because four trustees are not resolved: Guests, OTHER\alice, nobody-here and
    // S-1-x. A SID with no account here is still applied, so it does not count against the total.
    EXPECT_EQ(look.status, 1);
    EXPECT_EQ(look.err, "");
    // Rows follow the order in which each trustee first appears in the records.
    EXPECT_EQ(look.out,
              "trustee\tfiles\taccount\tSID\tkind\n"
              "alice\t2\tUnix User\\alice\tS-1-22-1-1000\tuser\n"
              "Unix Group\\staff\t1\tUnix Group\\staff\tS-1-22-2-50\tgroup\n"
              "Guests\t1\t-\t-\tNOT RESOLVED: means more than one account here "
              "(BUILTIN\\Guests, Unix User\\Guests); write the one it stands for with its domain\n"
              "Well-Known-Sid_WD\t1\tEveryone\tS-1-1-0\twell-known group\n"
              "OTHER\\alice\t1\t-\t-\tNOT RESOLVED: no domain OTHER is known here\n"
              "nobody-here\t1\t-\t-\tNOT RESOLVED: no account of that name here\n"
              "Well-Known-Sid_S-1-x\t1\t-\t-\tNOT RESOLVED: not a SID\n"
              "Well-Known-Sid_S-1-22-1-7001\t1\tUnix User\\zed\tS-1-22-1-7001\tuser, by its "
              "Unix id\n"
              "Well-Known-Sid_S-1-5-21-1-2-3-1107\t1\t-\tS-1-5-21-1-2-3-1107\tno account here; "
              "applied as this SID\n"
              "4 records, 9 trustees, 4 not resolved\n");
    // Nothing was set.
    EXPECT_TRUE(store.files["/r/a"].value.empty());
}

TEST(Preview, ExitsZeroWhenEveryTrusteeResolves) {
    FakeAccounts accounts;
    accounts.users = {{"alice", 1000}};
    Look look = LookAt("Fname: a\r\nSecurity: D:(A;;FA;;;alice)(A;;FR;;;Well-Known-Sid_BU)\r\n");
    EXPECT_EQ(look.status, 0);
    EXPECT_EQ(look.out, "trustee\tfiles\taccount\tSID\tkind\n"
                        "alice\t1\tUnix User\\alice\tS-1-22-1-1000\tuser\n"
                        "Well-Known-Sid_BU\t1\tBUILTIN\\Users\tS-1-5-32-545\talias\n"
                        "1 records, 2 trustees, 0 not resolved\n");
}

TEST(Preview, UnansweredLookupsAndUnreadableRecords) {
    FakeAccounts accounts;
    // Makes the lookup of user alice fail with this code; the row gives that failure as its reason
    // instead of a missing account.
    accounts.failures["user alice"] = 1722;
    Look look = LookAt("Fname: a\r\nSecurity: D:(A;;FA;;;alice)\r\n");
    EXPECT_EQ(look.status, 1);
    EXPECT_EQ(look.out, "trustee\tfiles\taccount\tSID\tkind\n"
                        "alice\t1\t-\t-\tNOT RESOLVED: cannot be looked up: winbindd is not "
                        "answering\n"
                        "1 records, 1 trustees, 1 not resolved\n");
    testing::internal::CaptureStderr();
    // A record file that cannot be opened gives status 1 and one line on stderr.
    EXPECT_EQ(PreviewRecordFile("/nonexistent/record.txt", stdout), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Cannot open the record file /nonexistent/record.txt\n");
}

} // namespace
