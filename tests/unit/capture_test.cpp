// The Security line writer: each trustee of a DACL's text becomes an account
// name or a SID token, and the line is appended whole or not at all.
#include "capture/capture.h"
#include "record/record.h"
#include "fake_accounts.h"
#include "fake_store.h"
#include "platform/platform.h"
#include "platform/posix/winapi/trace.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

class WriterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        accounts.users = {{"alice", 1000},
                          {"bob", 1001},
                          {"semi;colon", 1002},
                          {"a-name-of-exactly-forty-characters-long!", 1003},
                          {"j\xC3\xBCrgen", 1004},
                          {"\xE7\x8E\x8B\xE8\x8A\xB3", 1005},
                          {"smile\xF0\x9F\x98\x80", 1006},
                          {"nel\xC2\x85", 1007},
                          {"in)side", 1008}};
        accounts.groups = {{"alice", 1000}, {"staff", 50}};
    }

    // Runs the writer on an empty record file; returns what it appended.
    std::string Write(const std::string& sddl) {
        const std::string record = dir.File("record.txt");
        WriteBytes(record, "");
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        WriteSecurityLine(sddl.c_str(), record);
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
        return ReadBytes(record);
    }

    FakeAccounts accounts;
    TempDir dir;
    std::string out, err;
};

TEST_F(WriterTest, NamesEachTrusteeOrRecordsItsSid) {
    struct Case {
        const char* sddl;
        const char* line; // without "Security: " and the line end
        const char* err;
    } cases[] = {
        {"D:(A;;FA;;;SY)", "D:(A;;FA;;;Well-Known-Sid_SY)", ""},
        {"D:PAI(A;OICI;FA;;;S-1-22-1-1000)(D;;FW;;;S-1-22-2-50)(A;;0x1200a9;;;BU)",
         "D:PAI(A;OICI;FA;;;alice)(D;;FW;;;Unix Group\\staff)(A;;0x1200a9;;;Well-Known-Sid_BU)",
         ""},
        // A group is named with its domain, so that restore finds the group
        // and not a user of its name (its own user here).
        {"D:(A;;FR;;;S-1-22-2-1000)", "D:(A;;FR;;;Unix Group\\alice)", ""},
        // Well-known SIDs in their S-1 form travel as SIDs too.
        {"D:(A;;FA;;;S-1-5-32-544)(A;;FR;;;S-1-1-0)",
         "D:(A;;FA;;;Well-Known-Sid_S-1-5-32-544)(A;;FR;;;Well-Known-Sid_S-1-1-0)", ""},
        // Object ACEs: the trustee is the last field.
        {"D:(OA;CI;CR;00299570-246d-11d0-a768-00aa006e0529;;S-1-22-1-1001)",
         "D:(OA;CI;CR;00299570-246d-11d0-a768-00aa006e0529;;bob)", ""},
        // No account: the SID itself is recorded and restore sets it as it is.
        {"D:(A;;FA;;;S-1-22-1-4242)(A;;FA;;;S-1-5-21-1-2-3-1001)",
         "D:(A;;FA;;;Well-Known-Sid_S-1-22-1-4242)(A;;FA;;;Well-Known-Sid_S-1-5-21-1-2-3-1001)",
         "LookupAccountSidW failed. GetLastError returned: 1332\n"
         "No account name for SID S-1-22-1-4242; its SID is recorded\n"
         "LookupAccountSidW failed. GetLastError returned: 1332\n"
         "No account name for SID S-1-5-21-1-2-3-1001; its SID is recorded\n"},
        // A name that would end the ACE early cannot travel by name.
        {"D:(A;;FA;;;S-1-22-1-1002)", "D:(A;;FA;;;Well-Known-Sid_S-1-22-1-1002)",
         "Account name of SID S-1-22-1-1002 cannot be stored; its SID is recorded\n"},
        {"D:(A;;FA;;;S-1-22-1-1008)", "D:(A;;FA;;;Well-Known-Sid_S-1-22-1-1008)",
         "Account name of SID S-1-22-1-1008 cannot be stored; its SID is recorded\n"},
        // Names travel as UTF-8, whatever characters they hold: beyond
        // Windows-1252, beyond the 16-bit range, and C1 controls.
        {"D:(A;;FA;;;S-1-22-1-1004)(A;;FR;;;S-1-22-1-1005)(A;;FX;;;S-1-22-1-1006)"
         "(A;;FW;;;S-1-22-1-1007)",
         "D:(A;;FA;;;j\xC3\xBCrgen)(A;;FR;;;\xE7\x8E\x8B\xE8\x8A\xB3)"
         "(A;;FX;;;smile\xF0\x9F\x98\x80)(A;;FW;;;nel\xC2\x85)",
         ""},
        // A name of 40 units travels whole.
        {"D:(A;;FA;;;S-1-22-1-1003)", "D:(A;;FA;;;a-name-of-exactly-forty-characters-long!)", ""},
        // DACLs without ACEs are recorded as their header, so restore can tell
        // an empty DACL from a missing one.
        {"D:P", "D:P", ""},
        {"D:", "D:", ""},
        {"D:NO_ACCESS_CONTROL", "D:NO_ACCESS_CONTROL", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sddl);
        EXPECT_EQ(Write(c.sddl), std::string("Security: ") + c.line + "\r\n");
        EXPECT_EQ(err, c.err);
    }
}

TEST_F(WriterTest, LongNameGrowsTheNameBufferOnceAndIsWrittenWhole) {
    Write("D:(A;;FA;;;S-1-22-1-1003)(A;;FR;;;S-1-22-1-1003)");
    EXPECT_EQ(out, "The username buffer was too small. It will be reallocated.\n"
                   "The username buffer was too small. It will be reallocated.\n");
}

TEST_F(WriterTest, RejectedTrusteeWritesNothing) {
    struct Case {
        const char* sddl;
        const char* err;
    } cases[] = {
        // The deny ACE after a bad trustee must not be lost silently: the whole
        // line is dropped instead of a shortened DACL.
        {"D:(A;;FA;;;SY)(A;;FA;;;ZZ)(D;;FA;;;S-1-22-1-1000)",
         "Failed to convert trustee ZZ to SID\n"},
        {"D:(A;;FA;;;)", "Failed to convert trustee  to SID\n"},
        {"D:(A;;FA;;;S-1-22-1-1000)(A;;FA;;;S-1-x)", "Failed to convert trustee S-1-x to SID\n"},
        // An ACE without a ';' has all its text since the ACE before as its
        // trustee; a ';' of an earlier ACE never starts it.
        {"D:(SY)", "Failed to convert trustee D:(SY to SID\n"},
        {"D:(A;;FA;;;SY)(SY)", "Failed to convert trustee (SY to SID\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sddl);
        EXPECT_EQ(Write(c.sddl), "");
        EXPECT_EQ(err, c.err);
    }
}

TEST_F(WriterTest, AppendsToWhatTheRecordHolds) {
    const std::string record = dir.File("kept.txt");
    WriteBytes(record, "Fname: /a\r\nSecurity: D:P\r\nFname: /b\r\n");
    WriteSecurityLine("D:(A;;FA;;;S-1-22-1-1001)", record);
    EXPECT_EQ(ReadBytes(record),
              "Fname: /a\r\nSecurity: D:P\r\nFname: /b\r\nSecurity: D:(A;;FA;;;bob)\r\n");
}

// The line that ends a capture of a list.
std::string CaptureEnded(unsigned listed, unsigned written, unsigned noFile, unsigned notCaptured) {
    return "Capture ended. Entries listed: " + std::to_string(listed) +
           ", records written: " + std::to_string(written) +
           ", naming no file: " + std::to_string(noFile) +
           ", not captured: " + std::to_string(notCaptured) + "\n";
}

std::vector<std::string>* Calls = nullptr;
void RecordCall(const char* operation, const std::string& argument) {
    if (Calls != nullptr)
        Calls->push_back(std::string(operation) + " " + argument);
}

// Lists captured on one thread: the fake store serves one, and the tests
// follow the calls and the record file from entry to entry (the tests of
// capture on several threads are further below).
class CaptureList : public ::testing::Test {
    OneProcessor one_;
};

// Capture of a whole list against an in-memory store: the files are captured
// in ascending byte order, each read once, missing ones skipped silently.
TEST_F(CaptureList, EachListedFileOnceInByteOrder) {
    FakeAccounts accounts;
    accounts.users = {{"alice", 1000}};
    accounts.groups = {{"staff", 50}};
    ScopedFakeStore store;
    store.AddFile("/srv/b", S_IFREG | 0600, 1000, 50);
    store.AddFile("/srv/a", S_IFREG | 0600, 1000, 50);
    TempDir dir;
    const std::string list = dir.File("list.txt");
    WriteBytes(list, "/srv/b\r\n/srv/missing\n/srv/a\r/srv/b\n\n");
    const std::string record = dir.File("record.txt");

    std::vector<std::string> calls;
    Calls = &calls;
    TraceHook previous = SetTraceHook(RecordCall);
    testing::internal::CaptureStderr();
    CaptureFileList(list, record);
    std::string err = testing::internal::GetCapturedStderr();
    SetTraceHook(previous);
    Calls = nullptr;

    // The missing file is counted, not reported.
    EXPECT_EQ(err, CaptureEnded(3, 2, 1, 0));
    std::vector<std::string> reads;
    for (const std::string& call : calls)
        if (call.rfind("GetNamedSecurityInfoA ", 0) == 0)
            reads.push_back(call);
    EXPECT_EQ(reads, (std::vector<std::string>{"GetNamedSecurityInfoA /srv/a",
                                               "GetNamedSecurityInfoA /srv/b",
                                               "GetNamedSecurityInfoA /srv/missing"}));
    std::string text = ReadBytes(record);
    EXPECT_EQ(text.find("Fname: /srv/a\r\nSecurity: D:"), 0u) << text;
    EXPECT_NE(text.find("\r\nFname: /srv/b\r\nSecurity: D:"), std::string::npos) << text;
    EXPECT_EQ(text.find("missing"), std::string::npos);
    EXPECT_NE(text.find(";alice)"), std::string::npos) << text;
}

} // namespace

namespace {

// File lists: the separators, the byte-order mark, and the lists that name

TEST_F(CaptureList, EntriesAreSplitAtLineEndsAndZeroBytes) {
    ScopedFakeStore store;
    for (const char* f : {"/l/a", "/l/b", "/l/c", "/l/d",
                          "/l/\xEF\xBB\xBF"
                          "e"})
        store.AddFile(f, S_IFREG | 0600, 0, 0);
    store.AddFile("/", S_IFDIR | 0755, 0, 0);
    store.AddFile("l", S_IFDIR | 0755, 0, 0);
    TempDir dir;
    const std::string list = dir.File("list.txt");
    const std::string record = dir.File("record.txt");
    struct Case {
        const char* label;
        std::string bytes;
        std::vector<std::string> captured;
        std::string err; // LIST for the list's path; the capture's last line follows
        std::string ended;
    } cases[] = {
        {"find -print0",
         std::string("/l/b\0/l/a\0/l/c\0", 15),
         {"/l/a", "/l/b", "/l/c"},
         "",
         CaptureEnded(3, 3, 0, 0)},
        {"zero bytes mixed with line ends",
         std::string("/l/a\r\n\0/l/b\r\0\0/l/c\n/l/d", 23),
         {"/l/a", "/l/b", "/l/c", "/l/d"},
         "",
         CaptureEnded(4, 4, 0, 0)},
        // Names of one character after find -print0's "./" put the zero bytes
        // where UTF-16 would have them; without a line end in UTF-16 the list
        // stays narrow.
        {"find -print0 of one-letter names",
         std::string("/l/a\0/l/b\0/l/c\0", 15),
         {"/l/a", "/l/b", "/l/c"},
         "",
         CaptureEnded(3, 3, 0, 0)},
        {"a byte-order mark at the very start",
         "\xEF\xBB\xBF/l/a\r\n/l/b\r\n",
         {"/l/a", "/l/b"},
         "",
         CaptureEnded(2, 2, 0, 0)},
        // A UTF-8 mark says what the list is: its zero bytes and line ends
        // are never taken for UTF-16 units.
        {"a UTF-8 byte-order mark, then zero bytes and line ends that pair like UTF-16",
         std::string("\xEF\xBB\xBF/l/b\n\0\r\0\r\0\r", 14),
         {"/l/b"},
         "",
         CaptureEnded(1, 1, 0, 0)},
        {"a byte-order mark further on is part of its entry",
         "/l/a\n\xEF\xBB\xBF/l/b\n/l/\xEF\xBB\xBF"
         "e\n",
         {"/l/a", "/l/\xEF\xBB\xBF"
                  "e"},
         "",
         CaptureEnded(3, 2, 1, 0)},
        {"text after a byte 0x1A",
         "/l/a\r\n\x1A/l/b\r\n",
         {"/l/a"},
         "Text after a byte 0x1A in LIST is not read (that byte ends a text file)\n",
         CaptureEnded(1, 1, 0, 0)},
        {"a final byte 0x1A", "/l/a\r\n\x1A", {"/l/a"}, "", CaptureEnded(1, 1, 0, 0)},
        // Read as UTF-16, not split at its zero bytes into "/" and "l".
        {"UTF-16 with its byte-order mark",
         std::string("\xFF\xFE/\0l\0/\0a\0\r\0\n\0/\0\r\0\n\0", 20),
         {"/", "/l/a"},
         "",
         CaptureEnded(2, 2, 0, 0)},
        // Without its mark (cmd /u writes none) it is recognised by its line
        // ends, and said so.
        {"UTF-16 without a byte-order mark",
         std::string("/\0l\0/\0a\0\r\0\n\0/\0l\0/\0b\0\r\0\n\0", 24),
         {"/l/a", "/l/b"},
         "File list LIST is UTF-16 text without a byte-order mark; it is read as UTF-16, little "
         "endian\n",
         CaptureEnded(2, 2, 0, 0)},
        {"big-endian UTF-16 without a byte-order mark, its last line unended",
         std::string("\0/\0l\0/\0b\0\n\0/\0l\0/\0c", 18),
         {"/l/b", "/l/c"},
         "File list LIST is UTF-16 text without a byte-order mark; it is read as UTF-16, big "
         "endian\n",
         CaptureEnded(2, 2, 0, 0)},
        // An entry beyond any path is skipped, at any position, and said so;
        // one byte shorter is still an entry (it names no file here).
        {"an entry longer than any path",
         "/l/a\n" + std::string(RECORD_LINE_MAX_BYTES + 1, 'x') + "\n" +
             std::string(RECORD_LINE_MAX_BYTES, 'y') + "\n/l/b\n" +
             std::string(5 * 1024 * 1024, 'z'),
         {"/l/a", "/l/b"},
         "Entry 2 of the file list LIST is longer than 4194304 bytes; it is skipped\n"
         "Entry 5 of the file list LIST is longer than 4194304 bytes; it is skipped\n",
         CaptureEnded(5, 2, 1, 2)},
        {"big-endian UTF-16 with its byte-order mark",
         std::string("\xFE\xFF\0/\0l\0/\0a\0\n\0/\0\n", 16),
         {"/", "/l/a"},
         "",
         CaptureEnded(2, 2, 0, 0)},
        {"an entry of UTF-16 longer than any path",
         std::string("\xFF\xFE", 2) + Utf16le(std::string(RECORD_LINE_MAX_BYTES + 1, 'x')) +
             Utf16le("\n/l/b"),
         {"/l/b"},
         "Entry 1 of the file list LIST is longer than 4194304 bytes; it is skipped\n",
         CaptureEnded(2, 1, 0, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        WriteBytes(list, c.bytes);
        unlink(record.c_str());
        testing::internal::CaptureStderr();
        CaptureFileList(list, record);
        std::string err = testing::internal::GetCapturedStderr();
        std::string expected = c.err;
        for (size_t at; (at = expected.find("LIST")) != std::string::npos;)
            expected.replace(at, 4, list);
        EXPECT_EQ(err, expected + c.ended);
        std::vector<std::string> names;
        std::string text = ReadBytes(record);
        for (size_t at = 0; (at = text.find("Fname: ", at)) != std::string::npos; at += 7)
            names.push_back(text.substr(at + 7, text.find("\r\n", at) - at - 7));
        EXPECT_EQ(names, c.captured);
    }
}

// A record file that cannot be opened is said once, at the first file to
// record; the rest of the list is not tried, and the count says so.
TEST_F(CaptureList, RecordFileThatCannotBeOpenedIsSaidOnce) {
    ScopedFakeStore store;
    for (const char* f : {"/o/a", "/o/b", "/o/c"})
        store.AddFile(f, S_IFREG | 0600, 0, 0);
    TempDir dir;
    const std::string list = dir.File("list.txt");
    const std::string record = dir.File("no-such-folder/record.txt");
    WriteBytes(list, "/o/missing\n/o/c\n/o/b\n/o/a\n");
    std::vector<std::string> calls;
    Calls = &calls;
    TraceHook previous = SetTraceHook(RecordCall);
    testing::internal::CaptureStderr();
    CaptureFileList(list, record);
    std::string err = testing::internal::GetCapturedStderr();
    SetTraceHook(previous);
    Calls = nullptr;
    EXPECT_EQ(err, "Failed to open file " + record + " for record; nothing was captured\n" +
                       CaptureEnded(4, 0, 0, 4));
    size_t reads = 0;
    for (const std::string& call : calls)
        reads += call.rfind("GetNamedSecurityInfoA ", 0) == 0;
    EXPECT_EQ(reads, 1u);
}

TEST_F(CaptureList, ListThatCannotBeOpenedIsReported) {
    TempDir dir;
    const std::string record = dir.File("record.txt");
    for (const std::string& list : {dir.File("missing.txt"), dir.Path()}) {
        testing::internal::CaptureStderr();
        CaptureFileList(list, record);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Cannot open the file list " + list + "; nothing is captured\n");
        EXPECT_EQ(access(record.c_str(), F_OK), -1);
    }
}

// Each record reaches the file in one append, its two lines together; a file
// whose DACL cannot be written whole leaves its Fname line alone.
TEST_F(CaptureList, RecordsAreAppendedWhole) {
    FakeAccounts accounts;
    accounts.users = {{"alice", 1000}};
    accounts.groups = {{"wheel", 0}};
    ScopedFakeStore store;
    store.AddFile("/w/a", S_IFREG | 0600, 1000, 0);
    store.AddFile("/w/b", S_IFREG | 0600, 4242, 0); // an owner without a name
    TempDir dir;
    const std::string list = dir.File("list.txt");
    const std::string record = dir.File("record.txt");
    WriteBytes(list, "/w/a\n/w/b\n");
    WriteBytes(record, "Fname: /old\r\nSecurity: D:P(A;;FA;;;Well-Known-Sid_S");
    testing::internal::CaptureStderr();
    CaptureFileList(list, record);
    std::string err = testing::internal::GetCapturedStderr();
    std::string text = ReadBytes(record);
    EXPECT_EQ(text.find("Fname: /old\r\nSecurity: D:P(A;;FA;;;Well-Known-Sid_S(\r\n"
                        "Fname: /w/a\r\nSecurity: D:"),
              0u)
        << text;
    EXPECT_NE(text.find(";alice)"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\nFname: /w/b\r\nSecurity: D:"), std::string::npos) << text;
    // Each message about one file names it.
    EXPECT_EQ(err, "Record file " + record +
                       " ended inside a line; that line is marked incomplete\n"
                       "LookupAccountSidW failed. GetLastError returned: 1332 for /w/b\n"
                       "No account name for SID S-1-22-1-4242; its SID is recorded for /w/b\n" +
                       CaptureEnded(2, 2, 0, 0));
}

// When the account service does not answer, no file whose DACL names an
// account is recorded (not even its Fname line): its SID would stand where
// its name belongs. The others are recorded.
TEST_F(CaptureList, FilesWhoseAccountsCannotBeLookedUpAreNotRecorded) {
    FakeAccounts accounts;
    accounts.users = {{"alice", 1000}, {"bob", 1001}};
    accounts.groups = {{"wheel", 0}};
    accounts.failures["uid 1000"] = 1722;
    accounts.idFailures["uid 1002"] = 1722;
    ScopedFakeStore store;
    store.AddFile("/w/a", S_IFREG | 0600, 1000, 0);
    store.AddFile("/w/b", S_IFREG | 0600, 1001, 0);
    store.AddFile("/w/c", S_IFREG | 0600, 1002, 0); // its owner's SID cannot be had
    TempDir dir;
    const std::string list = dir.File("list.txt");
    const std::string record = dir.File("record.txt");
    WriteBytes(list, "/w/a\n/w/b\n/w/c\n");
    testing::internal::CaptureStderr();
    CaptureFileList(list, record);
    std::string err = testing::internal::GetCapturedStderr();
    std::string text = ReadBytes(record);
    EXPECT_EQ(text.find("/w/a"), std::string::npos) << text;
    EXPECT_EQ(text.find("/w/c"), std::string::npos) << text;
    EXPECT_EQ(text.find("Fname: /w/b\r\nSecurity: D:"), 0u) << text;
    EXPECT_EQ(text.find("S-1-22-1-1000"), std::string::npos) << text;
    for (const char* line : {"LookupAccountSidW failed. GetLastError returned: 1722 for /w/a\n",
                             "Account of SID S-1-22-1-1000 cannot be looked up for /w/a: winbindd "
                             "is not answering\nNo record is written for /w/a\n",
                             "GetNamedSecurityInfo Error 1722 for /w/c\n"})
        EXPECT_NE(err.find(line), std::string::npos) << err;
}

} // namespace

namespace {

// Capture keeps the record file open from its first record to the end. What
// happens to the file meanwhile (another process appends, cuts a line, adds
// an end-of-file mark, removes or replaces it) is seen before each append, as
// when the file was opened for every record.
class ChangingStore : public ScopedFakeStore {
  public:
    std::string when; // the path whose first look starts the change
    std::function<void()> change;
    int Stat(const std::string& path, FileFacts& facts) override {
        if (path == when && change) {
            std::function<void()> once;
            once.swap(change);
            once();
        }
        return ScopedFakeStore::Stat(path, facts);
    }
};

void AppendBytes(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

TEST_F(CaptureList, ChangesToTheRecordFileDuringACaptureAreSeen) {
    TempDir dir;
    const std::string list = dir.File("list.txt");
    const std::string record = dir.File("record.txt");
    WriteBytes(list, "/k/a\n/k/b\n/k/c\n");
    const std::string marked =
        "Record file " + record + " ended inside a line; that line is marked incomplete\n";
    std::string a, b, c; // each file's record as a capture alone writes it
    {
        ScopedFakeStore store;
        for (const char* f : {"/k/a", "/k/b", "/k/c"})
            store.AddFile(f, S_IFREG | 0600, 0, 0);
        for (auto [path, text] :
             {std::make_pair("/k/a", &a), std::make_pair("/k/b", &b), std::make_pair("/k/c", &c)}) {
            const std::string alone = dir.File("alone.txt");
            CaptureFileSecurity(path, alone);
            *text = ReadBytes(alone);
            unlink(alone.c_str());
        }
        ASSERT_EQ(b.find("Fname: /k/b\r\nSecurity: D:"), 0u) << b;
    }
    const std::string other = "Fname: /other\r\nSecurity: D:P\r\n";
    const std::string cut = "Fname: /other\r\nSecurity: D:P(A;;FA";
    struct Case {
        const char* label;
        std::function<void()> change;
        std::string text, err;
    } cases[] = {
        {"another capture appends a whole record", [&] { AppendBytes(record, other); },
         a + other + b + c, ""},
        {"another writer leaves a line unfinished", [&] { AppendBytes(record, cut); },
         a + cut + "(\r\n" + b + c, marked},
        {"an end-of-file mark is appended", [&] { AppendBytes(record, "\x1A"); }, a + b + c, ""},
        {"the file is emptied", [&] { WriteBytes(record, ""); }, b + c, ""},
        {"the file is removed", [&] { unlink(record.c_str()); }, b + c, ""},
        {"the file is replaced",
         [&] {
             const std::string fresh = dir.File("fresh.txt");
             WriteBytes(fresh, other);
             rename(fresh.c_str(), record.c_str());
         },
         other + b + c, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        ChangingStore store;
        for (const char* f : {"/k/a", "/k/b", "/k/c"})
            store.AddFile(f, S_IFREG | 0600, 0, 0);
        store.when = "/k/b";
        store.change = k.change;
        unlink(record.c_str());
        testing::internal::CaptureStderr();
        CaptureFileList(list, record);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), k.err + CaptureEnded(3, 3, 0, 0));
        EXPECT_EQ(ReadBytes(record), k.text);
    }
}

} // namespace

namespace {

std::vector<std::string>* Appends = nullptr;
void RecordAppend(const char* operation, const std::string& argument) {
    if (Appends != nullptr && std::string(operation) == "WriteFile")
        Appends->push_back(argument);
}

// Records reach the file whole and in order, several to a write: the first
// record of a run alone (with the mark that ends a line left unfinished, when
// there is one, so that this is said before anything else of the run), the
// rest together at the end. No other writer can come between a record's lines.
TEST_F(CaptureList, RecordsAreWholeAndInOrderInFewWrites) {
    FakeAccounts accounts;
    accounts.users = {{"alice", 1000}};
    accounts.groups = {{"staff", 50}};
    ScopedFakeStore store;
    for (const char* f : {"/o/a", "/o/b", "/o/c"})
        store.AddFile(f, S_IFREG | 0640, 1000, 50);
    TempDir dir;
    const std::string list = dir.File("list.txt");
    const std::string record = dir.File("record.txt");
    WriteBytes(list, "/o/a\n/o/b\n/o/c\n");
    const std::string whole =
        "Security: D:(A;;0x1f019f;;;alice)(A;;FR;;;Unix Group\\staff)(A;;;;;" WELL_KNOWN_SID_PREFIX
        "WD)\r\n";
    struct Case {
        const char* label;
        std::string before; // the record file's bytes before the capture
        std::string mark;   // what the first write puts before its record
    } cases[] = {
        {"a new record file", "", ""},
        {"a record file that ends inside a line", "Fname: /old\r\nSecurity: D:P(A;;FA", "(\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        WriteBytes(record, c.before);
        std::vector<std::string> appends;
        Appends = &appends;
        TraceHook previous = SetTraceHook(RecordAppend);
        testing::internal::CaptureStderr();
        CaptureFileList(list, record);
        testing::internal::GetCapturedStderr();
        SetTraceHook(previous);
        Appends = nullptr;
        const std::vector<std::string> want = {c.mark + "Fname: /o/a\r\n" + whole,
                                               "Fname: /o/b\r\n" + whole + "Fname: /o/c\r\n" +
                                                   whole};
        EXPECT_EQ(appends, want);
        EXPECT_EQ(ReadBytes(record), c.before + want[0] + want[1]);
    }
}

// The records of one write, split where each "Fname: " line starts; fails
// unless the write is a run of whole records (an Fname line and a Security
// line each).
std::vector<std::string> WholeRecords(const std::string& write) {
    std::vector<std::string> records;
    size_t at = 0;
    while (at < write.size()) {
        EXPECT_EQ(write.compare(at, 7, "Fname: "), 0) << write.substr(at, 80);
        size_t fnameEnd = write.find("\r\n", at);
        size_t securityEnd = write.find("\r\n", fnameEnd + 2);
        if (fnameEnd == std::string::npos || securityEnd == std::string::npos) {
            ADD_FAILURE() << "a record cut short: " << write.substr(at, 80);
            break;
        }
        EXPECT_EQ(write.compare(fnameEnd + 2, 10, "Security: "), 0) << write.substr(at, 80);
        records.push_back(write.substr(at, securityEnd + 2 - at));
        at = securityEnd + 2;
    }
    return records;
}

// A long capture: every write is a run of whole records, the records in list
// order, and a write stops at the first record that takes it to 64 KiB.
TEST_F(CaptureList, BatchesEndAtTheirByteBound) {
    ScopedFakeStore store;
    std::string listing;
    std::vector<std::string> paths;
    for (int i = 0; i < 1000; ++i) {
        char name[32];
        snprintf(name, sizeof name, "/b/%04d-", i);
        paths.push_back(name + std::string(200, 'x'));
        store.AddFile(paths.back(), S_IFREG | 0600, 0, 0);
        listing += paths.back() + "\n";
    }
    TempDir dir;
    const std::string list = dir.File("list.txt");
    const std::string record = dir.File("record.txt");
    WriteBytes(list, listing);
    std::vector<std::string> appends;
    Appends = &appends;
    TraceHook previous = SetTraceHook(RecordAppend);
    CaptureFileList(list, record);
    SetTraceHook(previous);
    Appends = nullptr;

    std::string all;
    std::vector<std::string> records;
    ASSERT_GE(appends.size(), 3u);
    for (size_t w = 0; w < appends.size(); ++w) {
        SCOPED_TRACE(w);
        all += appends[w];
        std::vector<std::string> these = WholeRecords(appends[w]);
        ASSERT_FALSE(these.empty());
        records.insert(records.end(), these.begin(), these.end());
        // In text-mode bytes the batch's bound is a little further on (each
        // line end is two bytes here): what matters is that a write ends at
        // the first record past the bound, and only the last one falls short.
        const size_t lfBytes = appends[w].size() - 2 * these.size();
        const size_t lastLf = these.back().size() - 2;
        if (w == 0) {
            EXPECT_EQ(these.size(), 1u); // the run's first record goes alone
        } else if (w + 1 < appends.size()) {
            EXPECT_GE(lfBytes, RECORD_BATCH_BYTES);
            EXPECT_LT(lfBytes - lastLf, RECORD_BATCH_BYTES);
        }
    }
    EXPECT_EQ(ReadBytes(record), all);
    ASSERT_EQ(records.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i)
        EXPECT_EQ(records[i].compare(0, 7 + paths[i].size() + 2, "Fname: " + paths[i] + "\r\n"), 0)
            << i;
}

// A store whose first look at one path takes a while, as a slow file
// system's may.
class SlowStore : public ScopedFakeStore {
  public:
    std::string slow;         // the path that takes its time
    std::string then;         // the path whose first look takes a copy of the record
    std::string record, seen; // the record file, and what it held then
    // Reaching a path is looking at it, whether or not it names a file.
    int OpenAt(FileHandle dir, const std::string& name, FileHandle& handle) override {
        const std::string folder = PathOf(dir);
        Look(folder.empty() || folder.back() != '/' ? folder + "/" + name : folder + name);
        return ScopedFakeStore::OpenAt(dir, name, handle);
    }
    int Stat(const std::string& path, FileFacts& facts) override {
        Look(path);
        return ScopedFakeStore::Stat(path, facts);
    }
    int GetAttribute(const std::string& path, const char* name, std::vector<BYTE>& value) override {
        Look(path);
        return ScopedFakeStore::GetAttribute(path, name, value);
    }

  private:
    void Look(const std::string& path) {
        if (path == slow) {
            slow.clear();
            std::this_thread::sleep_for(std::chrono::milliseconds(RECORD_BATCH_MILLISECONDS + 200));
        }
        if (path == then) {
            then.clear();
            seen = ReadBytes(record);
        }
    }
};

// Records do not wait in memory for longer than a batch may: once the first
// record waiting is a second old, the batch is written before the next entry
// is read, whether the slow entry added a record or named no file.
TEST_F(CaptureList, RecordsWaitNoLongerThanASecond) {
    TempDir dir;
    const std::string list = dir.File("list.txt");
    const std::string record = dir.File("record.txt");
    WriteBytes(list, "/t/1\n/t/2\n/t/3\n/t/4\n");
    std::string alone[5];
    {
        ScopedFakeStore store;
        for (const char* f : {"/t/1", "/t/2", "/t/3", "/t/4"})
            store.AddFile(f, S_IFREG | 0600, 0, 0);
        for (int i = 1; i <= 4; ++i) {
            const std::string one = dir.File("one.txt");
            CaptureFileSecurity("/t/" + std::to_string(i), one);
            alone[i] = ReadBytes(one);
            unlink(one.c_str());
        }
    }
    struct Case {
        const char* label;
        bool slowOneExists;
        std::string seen; // the record file when the fourth entry is looked at
    } cases[] = {
        {"the slow entry adds a record", true, alone[1] + alone[2] + alone[3]},
        {"the slow entry names no file", false, alone[1] + alone[2]},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SlowStore store;
        for (const char* f : {"/t/1", "/t/2", "/t/4"})
            store.AddFile(f, S_IFREG | 0600, 0, 0);
        if (c.slowOneExists)
            store.AddFile("/t/3", S_IFREG | 0600, 0, 0);
        store.slow = "/t/3";
        store.then = "/t/4";
        store.record = record;
        unlink(record.c_str());
        CaptureFileList(list, record);
        EXPECT_EQ(store.seen, c.seen);
        EXPECT_EQ(ReadBytes(record),
                  alone[1] + alone[2] + (c.slowOneExists ? alone[3] : "") + alone[4]);
    }
}

// Captures append to a record file in turns (natively an flock of the file):
// while another holds the turn, a capture writes nothing, and once the turn
// is given back it appends its whole record.
TEST_F(CaptureList, ACaptureWaitsWhileAnotherHoldsTheRecordFile) {
    ScopedFakeStore store;
    store.AddFile("/k/a", S_IFREG | 0600, 0, 0);
    TempDir dir;
    const std::string record = dir.File("record.txt");
    const std::string alone = dir.File("alone.txt");
    CaptureFileSecurity("/k/a", alone);
    const std::string mine = ReadBytes(alone);
    ASSERT_EQ(mine.find("Fname: /k/a\r\nSecurity: D:"), 0u) << mine;

    const std::string before = "Fname: /old\r\nSecurity: D:P\r\n";
    WriteBytes(record, before);
    int held = open(record.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(0, flock(held, LOCK_EX));
    struct stat st;
    ASSERT_EQ(0, fstat(held, &st));
    // A waiter for this file's lock, as /proc/locks lists it ("->").
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    auto waiting = [&inode]() {
        std::ifstream locks("/proc/locks");
        std::string line;
        while (std::getline(locks, line))
            if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos)
                return true;
        return false;
    };

    std::thread capture([&record]() { CaptureFileSecurity("/k/a", record); });
    // Until the capture waits for the turn, or has written without it.
    bool waited = false;
    for (int i = 0; i < 60000 && !waited && ReadBytes(record) == before; ++i) {
        waited = waiting();
        if (!waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(waited) << "the capture did not wait for the record file";
    EXPECT_EQ(ReadBytes(record), before);
    flock(held, LOCK_UN);
    capture.join();
    close(held);
    EXPECT_EQ(ReadBytes(record), before + mine);
}

// Files that share a DACL have its trustees named once, and a capture of a
// list says and writes what capturing each file alone would: a DACL whose
// naming wrote a note or a message (a long name's grown buffer, a SID without
// an account) is named again for every file, with its words.
TEST_F(CaptureList, FilesThatShareADaclAreNamedOnceAndSayAsEachAlone) {
    FakeAccounts accounts;
    accounts.users = {{"alice", 1000}, {"a-name-of-exactly-forty-characters-long!", 1003}};
    accounts.groups = {{"staff", 50}};
    ScopedFakeStore store;
    std::vector<std::string> paths;
    for (uid_t owner : {1000u, 1003u, 4242u})
        for (int i = 0; i < 3; ++i) {
            paths.push_back("/s/" + std::to_string(owner) + "-" + std::to_string(i));
            store.AddFile(paths.back(), S_IFREG | 0640, owner, 50);
        }
    TempDir dir;
    const std::string record = dir.File("record.txt");
    auto lookups = [](const std::vector<std::string>& calls) {
        size_t n = 0;
        for (const std::string& call : calls)
            n += call.rfind("LookupAccountSidW ", 0) == 0;
        return n;
    };
    struct Said {
        std::string record, out, err;
        size_t lookups;
    };
    auto capture = [&](const std::vector<std::string>& list) {
        unlink(record.c_str());
        std::vector<std::string> calls;
        Calls = &calls;
        TraceHook previous = SetTraceHook(RecordCall);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        if (list.size() == 1) {
            CaptureFileSecurity(list[0], record);
        } else {
            std::string text;
            for (const std::string& p : list)
                text += p + "\n";
            WriteBytes(dir.File("list.txt"), text);
            CaptureFileList(dir.File("list.txt"), record);
        }
        Said said;
        said.out = testing::internal::GetCapturedStdout();
        said.err = testing::internal::GetCapturedStderr();
        SetTraceHook(previous);
        Calls = nullptr;
        said.record = ReadBytes(record);
        said.lookups = lookups(calls);
        return said;
    };

    Said alone;
    size_t aliceAlone = 0;
    for (const std::string& p : paths) {
        Said one = capture({p});
        alone.record += one.record;
        alone.out += one.out;
        alone.err += one.err;
        if (p.rfind("/s/1000-", 0) == 0)
            aliceAlone = one.lookups;
    }
    Said all = capture(paths);
    EXPECT_EQ(all.record, alone.record);
    EXPECT_EQ(all.out, alone.out);
    EXPECT_EQ(all.err, alone.err + CaptureEnded(9, 9, 0, 0));
    // Each file of the others names its trustees again: 3 notes, 3 messages.
    EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 3);

    Said shared = capture({paths[0], paths[1], paths[2]});
    EXPECT_EQ(shared.lookups, aliceAlone) << "three files of one DACL named once";
}

// The named text is kept by what the DACL is, its control bits included: a
// protected DACL and an inherited one with the same entries are different
// texts, whatever order the files come in.
TEST_F(CaptureList, DaclsThatDifferOnlyInControlBitsAreNamedApart) {
    FakeAccounts accounts;
    accounts.users = {{"alice", 1000}};
    accounts.groups = {{"staff", 50}};
    ScopedFakeStore store;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
        "D:(A;;FA;;;S-1-5-18)(A;;0x1200a9;;;S-1-22-2-50)", SDDL_REVISION_1, &sd, nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
    const std::vector<std::pair<std::string, SECURITY_INFORMATION>> files = {
        {"/s/a-protected", PROTECTED_DACL_SECURITY_INFORMATION},
        {"/s/b-inherited", UNPROTECTED_DACL_SECURITY_INFORMATION},
        {"/s/c-protected", PROTECTED_DACL_SECURITY_INFORMATION},
        {"/s/d-inherited", UNPROTECTED_DACL_SECURITY_INFORMATION}};
    for (const auto& file : files) {
        store.AddFile(file.first, S_IFREG | 0640, 1000, 50);
        std::string path = file.first;
        ASSERT_EQ(SetNamedSecurityInfoA(&path[0], SE_FILE_OBJECT,
                                        DACL_SECURITY_INFORMATION | file.second, nullptr, nullptr,
                                        dacl, nullptr),
                  static_cast<DWORD>(ERROR_SUCCESS));
    }
    LocalFree(sd);
    TempDir dir;
    const std::string record = dir.File("record.txt");
    std::string alone;
    for (const auto& file : files) {
        unlink(record.c_str());
        testing::internal::CaptureStderr();
        CaptureFileSecurity(file.first, record);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        alone += ReadBytes(record);
    }
    unlink(record.c_str());
    std::string text;
    for (const auto& file : files)
        text += file.first + "\n";
    WriteBytes(dir.File("list.txt"), text);
    testing::internal::CaptureStderr();
    CaptureFileList(dir.File("list.txt"), record);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), CaptureEnded(4, 4, 0, 0));
    EXPECT_EQ(ReadBytes(record), alone);
    auto count = [&alone](const std::string& part) {
        size_t n = 0;
        for (size_t at = alone.find(part); at != std::string::npos; at = alone.find(part, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("Security: D:PAI("), 2u) << alone;
    EXPECT_EQ(count("Security: D:AI("), 2u) << alone;
}

// ---- Capture on several threads ---------------------------------------------

// While the order thread waits for a slow file, records that wait in the
// batch are written once they are a second old, as when the files are read
// one after the other; the entries after the slow one are read meanwhile and
// recorded after it, in order.
TEST(CaptureOnThreads, RecordsWaitNoLongerThanASecondWhileAFileIsSlow) {
    if (FileSecurityThreads() < 2)
        GTEST_SKIP() << "one processor: captures run on one thread";
    TempDir dir;
    const std::string list = dir.File("list.txt");
    const std::string record = dir.File("record.txt");
    WriteBytes(list, "/t/1\n/t/2\n/t/3\n/t/4\n/t/5\n");
    std::string alone[6];
    {
        ScopedFakeStore store;
        for (const char* f : {"/t/1", "/t/2", "/t/3", "/t/4", "/t/5"})
            store.AddFile(f, S_IFREG | 0600, 0, 0);
        for (int i = 1; i <= 5; ++i) {
            const std::string one = dir.File("one.txt");
            CaptureFileSecurity("/t/" + std::to_string(i), one);
            alone[i] = ReadBytes(one);
            unlink(one.c_str());
        }
    }
    LockedStore store;
    for (const char* f : {"/t/1", "/t/2", "/t/3", "/t/4", "/t/5"})
        store.AddFile(f, S_IFREG | 0600, 0, 0);
    // A look at the third file waits, and then takes a copy of the record file.
    std::string seen;
    store.before = [&record, &seen](const std::string& what, const std::string& path) {
        if (what == "stat" && path == "/t/3") {
            std::this_thread::sleep_for(std::chrono::milliseconds(RECORD_BATCH_MILLISECONDS + 400));
            seen = ReadBytes(record);
        }
    };
    testing::internal::CaptureStderr();
    CaptureFileList(list, record);
    std::string err = testing::internal::GetCapturedStderr();
    // The first record alone at once, the second a second later, while the
    // third was still being read.
    EXPECT_EQ(seen, alone[1] + alone[2]);
    EXPECT_EQ(ReadBytes(record), alone[1] + alone[2] + alone[3] + alone[4] + alone[5]);
    EXPECT_EQ(err, CaptureEnded(5, 5, 0, 0));
}

} // namespace
