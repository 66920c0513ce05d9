// The record format: keywords, path prefix, and the text-mode bytes on disk.
#include "record/record.h"

#include "platform/textfile.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    FILE* file = OpenTextFile(path.c_str(), "r");
    if (file == nullptr)
        return lines;
    std::string line;
    while (ReadTextLine(file, line))
        lines.push_back(line);
    fclose(file);
    return lines;
}

TEST(RecordFile, LinesAreStoredWithCrLf) {
    TempDir dir;
    std::string rec = dir.File("rec.txt");
    ASSERT_EQ(AppendRecordLine(rec, BuildFnameLine("", "/srv/a b")), 0);
    ASSERT_EQ(AppendRecordLine(rec, BuildSecurityLine("D:(A;;FA;;;Well-Known-Sid_SY)")), 0);
    ASSERT_EQ(AppendRecordLine(rec, BuildFnameLine(":12345:", "/srv/c")), 0);
    EXPECT_EQ(ReadBytes(rec), "Fname: /srv/a b\r\nSecurity: D:(A;;FA;;;Well-Known-Sid_SY)\r\n"
                              "Fname: :12345:/srv/c\r\n");
}

// The write calls this thread has made, as the kernel counts them; -1 when
// it does not say.
long long WritesSoFar() {
    std::ifstream io("/proc/thread-self/io");
    std::string key;
    long long value = -1;
    while (io >> key >> value)
        if (key == "syscw:")
            return value;
    return -1;
}

// An append of several lines is one system write, so that no other process
// appending to the file can come between them.
TEST(RecordFile, AppendIsOneSystemWrite) {
    if (WritesSoFar() < 0)
        SKIP_FOR_MISSING("the kernel does not count this thread's writes (/proc/thread-self/io)");
    TempDir dir;
    std::string rec = dir.File("rec.txt");
    AppendFile* file = OpenAppendFile(rec.c_str());
    ASSERT_NE(file, nullptr);
    const std::string text = "Fname: /a\nSecurity: D:P\nFname: /b\nSecurity: D:P\n";
    const long long before = WritesSoFar();
    EXPECT_TRUE(WriteAppendFile(file, text));
    EXPECT_EQ(WritesSoFar() - before, 1);
    EXPECT_TRUE(CloseAppendFile(file));
    EXPECT_EQ(ReadBytes(rec), TextModeBytes(text));
}

// Text mode stores each line feed as CR LF and every other byte as it is.
TEST(RecordFile, TextModeBytesPutACarriageReturnBeforeEachLineFeed) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"a", "a"},
        {"\n", "\r\n"},
        {"a\nb", "a\r\nb"},
        {"\n\nx\n", "\r\n\r\nx\r\n"},
        {"a\r\n", "a\r\r\n"},
        {std::string("z\0\n", 3), std::string("z\0\r\n", 4)}};
    for (const auto& c : cases)
        EXPECT_EQ(TextModeBytes(c.first), c.second) << c.first;
}

TEST(RecordFile, AppendDropsFinalCtrlZButKeepsInnerOnes) {
    TempDir dir;
    std::string rec = dir.File("rec.txt");
    WriteBytes(rec, "Fname: /a\r\n\x1A");
    ASSERT_EQ(AppendRecordLine(rec, "Security: D:\n"), 0);
    EXPECT_EQ(ReadBytes(rec), "Fname: /a\r\nSecurity: D:\r\n");
    WriteBytes(rec, "x\x1Ay\r\n");
    ASSERT_EQ(AppendRecordLine(rec, "z\n"), 0);
    EXPECT_EQ(ReadBytes(rec), "x\x1Ay\r\nz\r\n");
}

TEST(RecordFile, AppendFailsOnMissingDirectoryWithoutCreatingIt) {
    TempDir dir;
    std::string rec = dir.File("missing/rec.txt");
    EXPECT_EQ(AppendRecordLine(rec, "Fname: /a\n"), RECORD_OPEN_FAILED);
    EXPECT_EQ(access(dir.File("missing").c_str(), F_OK), -1);
    EXPECT_EQ(AppendRecordLine(dir.Path(), "Fname: /a\n"), RECORD_OPEN_FAILED);
}

TEST(RecordFile, ReaderSeesTextMode) {
    struct Case {
        std::string bytes;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\nb", {"a", "b"}},                // last line without line end
        {"a\rb\r\n", {"a\rb"}},              // a lone CR stays
        {"a\r\r\nb", {"a\r", "b"}},          // CR CR LF: the first CR stays
        {"a\r\nb\x1A\r\nc\r\n", {"a", "b"}}, // 0x1A ends the data
        {"\x1A"
         "a\r\n",
         {}},
        {std::string("a\0b\r\n", 5), {std::string("a\0b", 3)}},
        {"\r\n\r\nx\r\n", {"", "", "x"}},
        {"", {}},
        {"tail\r", {"tail\r"}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        std::string path = dir.File("in.txt");
        WriteBytes(path, c.bytes);
        EXPECT_EQ(ReadLines(path), c.lines) << c.bytes;
    }
}

TEST(RecordFile, CrLfSplitAcrossReadBuffersIsStillOneLineEnd) {
    TempDir dir;
    std::string path = dir.File("big.txt");
    std::string bytes;
    std::vector<std::string> expected;
    // Line lengths chosen so that CR LF pairs fall on every offset around the
    // stream's internal buffer sizes.
    for (int i = 0; bytes.size() < 300000; ++i) {
        std::string line(static_cast<size_t>(4093 + i % 7), static_cast<char>('a' + i % 26));
        bytes += line + "\r\n";
        expected.push_back(line);
    }
    WriteBytes(path, bytes);
    EXPECT_EQ(ReadLines(path), expected);
}

// The text-mode reader takes the file in blocks of 64 KiB: a line end, a CR
// or a byte 0x1A on either side of a block's edge reads as it does anywhere
// else, and a line runs on across the edge.
TEST(RecordFile, ReaderAcrossItsBufferEdge) {
    const size_t kBlock = 65536;
    const std::string a(kBlock - 2, 'a'); // with CR LF, exactly one block
    struct Case {
        const char* label;
        std::string bytes;
        std::vector<std::string> lines;
        bool textAfterCtrlZ;
    } cases[] = {
        {"0x1A first in the second block, text after it", a + "\r\n\x1A" + "more\r\n", {a}, true},
        {"0x1A first in the second block, nothing after it", a + "\r\n\x1A", {a}, false},
        {"0x1A last in the first block, text after it",
         a.substr(1) + "\r\n\x1A" + "more",
         {a.substr(1)},
         true},
        {"0x1A last in the first block, nothing after it",
         a.substr(1) + "\r\n\x1A",
         {a.substr(1)},
         false},
        {"0x1A ends the second line, first in the block",
         a.substr(2) + "\r\nb\x1A" + "c",
         {a.substr(2), "b"},
         true},
        {"a line across the edge",
         a.substr(10) + "\r\n" + std::string(20, 'b') + "\r\nc\r\n",
         {a.substr(10), std::string(20, 'b'), "c"},
         false},
        {"a line of two blocks and more",
         std::string(2 * kBlock + 5, 'x') + "\r\ny",
         {std::string(2 * kBlock + 5, 'x'), "y"},
         false},
        {"CR last in the block, LF first in the next",
         a + "x\r\nnext\r\n",
         {a + "x", "next"},
         false},
        {"CR last in the block, no LF after it", a + "x\rnext\r\n", {a + "x\rnext"}, false},
        {"CR last in the block and in the file", a + "x\r", {a + "x\r"}, false},
        {"CR LF on the edge of the second block",
         a + "\r\n" + a + "x\r\nz",
         {a, a + "x", "z"},
         false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = dir.File("edge.txt");
        WriteBytes(path, c.bytes);
        FILE* file = OpenTextFile(path.c_str(), "r");
        ASSERT_NE(file, nullptr);
        std::vector<std::string> lines;
        std::string line;
        while (ReadTextLine(file, line))
            lines.push_back(line);
        EXPECT_TRUE(lines == c.lines) << lines.size() << " lines, the first of "
                                      << (lines.empty() ? 0 : lines[0].size()) << " bytes";
        EXPECT_EQ(TextFollowsCtrlZ(file, path.c_str()), c.textAfterCtrlZ);
        fclose(file);
    }
}

TEST(RecordFile, MissingFileReadsAsNothing) {
    EXPECT_EQ(OpenTextFile("/nonexistent/dir/rec.txt", "r"), nullptr);
}

TEST(RecordLine, KindAndPayload) {
    struct Case {
        const char* line;
        RecordLineKind kind;
        const char* payload;
    };
    const Case cases[] = {
        {"Fname: C:\\Projects\\Quarterly Reports", RECORD_LINE_FNAME,
         "C:\\Projects\\Quarterly Reports"},
        {"Fname: ", RECORD_LINE_FNAME, ""},
        {"Security: D:PAI(A;OICI;FA;;;alice)", RECORD_LINE_SECURITY, "D:PAI(A;OICI;FA;;;alice)"},
        {"Security: ", RECORD_LINE_SECURITY, ""},
        {"fname: /a", RECORD_LINE_OTHER, ""},
        {"Fname:/a", RECORD_LINE_OTHER, ""},
        {"Security:D:", RECORD_LINE_OTHER, ""},
        {" Fname: /a", RECORD_LINE_OTHER, ""},
        {"", RECORD_LINE_OTHER, ""},
    };
    for (const Case& c : cases) {
        WString payload = WSTR("junk");
        EXPECT_EQ(SplitRecordLine(BytesToWide(c.line), payload), c.kind) << c.line;
        EXPECT_EQ(WideToNarrow(payload), c.payload) << c.line;
    }
}

// The one trustee grammar of writer and reader: each ACE's trustee, and the
// text before it that is copied as it stands.
TEST(RecordLine, TrusteeGrammar) {
    struct Case {
        const char* text;
        std::vector<std::string> pieces; // text before the trustee, then the trustee, per ACE
    };
    const Case cases[] = {
        {"D:PAI(A;OICI;FA;;;alice)", {"D:PAI(A;OICI;FA;;;", "alice"}},
        {"D:(A;;FA;;;a)(D;;FW;;;b)", {"D:(A;;FA;;;", "a", "(D;;FW;;;", "b"}},
        // A name that ends in ")" is carried whole, however many it has.
        {"D:(A;;FA;;;svc(old))(A;;FR;;;x))))", {"D:(A;;FA;;;", "svc(old)", "(A;;FR;;;", "x)))"}},
        // A ")" inside a name ends the ACE there.
        {"D:(A;;FA;;;a)b)", {"D:(A;;FA;;;", "a", "", "b"}},
        {"D:(A;;FA;;;)", {"D:(A;;FA;;;", ""}},
        {"(A;;FA;;;a;b)", {"(A;;FA;;;a;", "b"}},
        // With no ";" after the last ACE, the trustee is all the text since it.
        {"D:(A;;FA;;;a)(b)", {"D:(A;;FA;;;", "a", "", "(b"}},
        {"D:()", {"", "D:("}},
        // Text after the last ")" belongs to no ACE.
        {"D:(A;;FA;;;a)S:(AU;SA;FA;;;WD", {"D:(A;;FA;;;", "a"}},
        {"D:P", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        const std::string text = c.text;
        const WString wide = BytesToWide(text);
        std::vector<std::string> narrowPieces, widePieces;
        size_t rest = 0, start = 0, end = 0;
        while (FindNextTrustee(text, rest, start, end)) {
            narrowPieces.push_back(text.substr(rest, start - rest));
            narrowPieces.push_back(text.substr(start, end - start));
            rest = end + 1;
        }
        rest = 0;
        while (FindNextTrustee(wide, rest, start, end)) {
            widePieces.push_back(WideToNarrow(wide.substr(rest, start - rest)));
            widePieces.push_back(WideToNarrow(wide.substr(start, end - start)));
            rest = end + 1;
        }
        EXPECT_EQ(narrowPieces, c.pieces) << c.text;
        EXPECT_EQ(widePieces, c.pieces) << c.text;
    }
}

TEST(RecordLine, PathPrefixIsReadAsItWasWritten) {
    struct Case {
        const char* entry;
        long pz;
        const char* path;
    };
    const Case cases[] = {
        {":12345:C:\\Data", 6, "C:\\Data"},    // five-character tag
        {":ab:C:\\Data\\x", 3, "C:\\Data\\x"}, // two-character tag
        {"::C:\\x", 3, "\\x"},                 // empty tag: the search starts at 2
        {":x", -1, ":x"},                      // no second colon
        {":", -1, ":"},
        {":ab:", 3, ""}, // shorter than seven characters
        {":1234567890:/srv/a", 11, "/srv/a"},
        {"C:\\a", -1, "C:\\a"},
        {"/srv/a:b", -1, "/srv/a:b"},
        {"", -1, ""},
    };
    for (const Case& c : cases) {
        std::string entry = c.entry;
        EXPECT_EQ(FindPathPrefixEnd(entry), c.pz) << c.entry;
        EXPECT_EQ(WideToNarrow(PathFromFname(BytesToWide(entry))), c.path) << c.entry;
    }
}

} // namespace

namespace {

TEST(RecordFile, UnfinishedLastLineIsMarkedCutBeforeTheNextLine) {
    TempDir dir;
    std::string rec = dir.File("rec.txt");
    struct Case {
        std::string before, after;
    } cases[] = {
        {"Fname: /a\r\nSecurity: D:(A;;FA;;;ali",
         "Fname: /a\r\nSecurity: D:(A;;FA;;;ali(\r\nFname: /b\r\n"},
        // Cut right after an ACE: ended alone, it would read as a whole, shorter DACL.
        {"Fname: /a\r\nSecurity: D:P(A;;FA;;;alice)",
         "Fname: /a\r\nSecurity: D:P(A;;FA;;;alice)(\r\nFname: /b\r\n"},
        {"Fname: /a\r\nSecurity: D:P(A;;FA;;;alice)\r",
         "Fname: /a\r\nSecurity: D:P(A;;FA;;;alice)\r(\r\nFname: /b\r\n"},
        // Only a final 0x1A is dropped; the line before it is then unfinished.
        {"Fname: /a\x1A", "Fname: /a(\r\nFname: /b\r\n"},
        {"Fname: /a\r\n", "Fname: /a\r\nFname: /b\r\n"},
    };
    for (const Case& c : cases) {
        WriteBytes(rec, c.before);
        testing::internal::CaptureStderr();
        ASSERT_EQ(AppendRecordLine(rec, "Fname: /b\n"), 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ReadBytes(rec), c.after);
        bool marked = c.after.find("(\r\nFname") != std::string::npos;
        EXPECT_EQ(err, marked ? "Record file " + rec +
                                    " ended inside a line; that line is marked incomplete\n"
                              : "");
    }
}

TEST(RecordFile, ReaderTellsWhetherTheLastLineWasEnded) {
    TempDir dir;
    std::string path = dir.File("in.txt");
    WriteBytes(path, "a\r\nb");
    FILE* file = OpenTextFile(path.c_str(), "r");
    ASSERT_NE(file, nullptr);
    std::string line;
    bool ended = false;
    ASSERT_TRUE(ReadTextLine(file, line, &ended));
    EXPECT_TRUE(ended);
    ASSERT_TRUE(ReadTextLine(file, line, &ended));
    EXPECT_EQ(line, "b");
    EXPECT_FALSE(ended);
    EXPECT_FALSE(ReadTextLine(file, line, &ended));
    fclose(file);
}

} // namespace

namespace {

// A device seeks but has no last byte: nothing is marked, nothing is said.
TEST(RecordFile, AppendToTheNullDeviceMarksNothing) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(AppendRecordLine("/dev/null", "Fname: /a\n"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace
