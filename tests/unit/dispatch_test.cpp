// The entry point's four tests, their order and the argument conversions.
#include "cli/dispatch.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Each recorder appends here in the order dispatch calls it; every run clears it first.
std::vector<std::string> calls;

std::string Narrow(const WCHAR* text) {
    return WideToNarrow(text);
}

// Each recorder logs only its name and arguments, so the expected call lists show which modes ran
// and with what.
void RecordCapture(std::string flist, std::string outfile) {
    calls.push_back("capture(" + flist + "," + outfile + ")");
}
void RecordRestore(std::string infile) {
    calls.push_back("restore(" + infile + ")");
}
// Returning 0 reports success, so dispatch goes on to its next test.
NET_API_STATUS RecordPasswordFlags(const WCHAR* uname) {
    calls.push_back("flags(" + Narrow(uname) + ")");
    return 0;
}
NET_API_STATUS RecordAddToGroup(const WCHAR* user, const WCHAR* sid) {
    calls.push_back("group(" + Narrow(user) + "," + Narrow(sid) + ")");
    return 0;
}

// The entries are given by position, in the order ModeEntries declares them.
const ModeEntries kRecorders = {RecordCapture, RecordRestore, RecordPasswordFlags,
                                RecordAddToGroup};

struct DispatchCase {
    std::vector<const char*> args; // after the program name
    std::vector<std::string> calls;
    std::string out;
    std::string err;
};

const std::string kUsage =
    "usage: aclferry {<flist> -c <outfile>|<infile> -a|-p <uname>|<user> -g <sid>}\n";
// The stderr line that dispatch prints when an argument fails to convert.
const std::string k87 = "MultiByteToWideChar failed. GetLastError returned: 87\n";

// A command line can match several tests, and each match runs in the fixed order restore, capture,
// flags, group. For example, "-p -g S-1-5-32-544" runs flags with uname "-g" and then group with
// user "-p". When -g is last, the sid is the null that ends argv: its conversion prints the
// message, and the entry gets an empty string.
TEST(Dispatch, TestsRunInFixedOrderAndCombine) {
    const std::vector<DispatchCase> cases = {
        {{}, {}, kUsage, ""},
        {{"list.txt"}, {}, kUsage, ""},
        {{"-p"}, {}, kUsage, ""},
        // A command line that selects no mode shows the usage, so that a
        // typo does not pass for a finished job.
        {{"a", "b"}, {}, kUsage, ""},
        {{"list.txt", "-C", "out.txt"}, {}, kUsage, ""},
        {{"rec.txt", "-A"}, {}, kUsage, ""},
        {{"-a", "rec.txt"}, {}, kUsage, ""},
        {{"rec.txt", "-a "}, {}, kUsage, ""},
        {{"rec.txt", "--a"}, {}, kUsage, ""},
        {{"list.txt", "-c", "out.txt"}, {"capture(list.txt,out.txt)"}, "", ""},
        {{"list.txt", "-c", "out.txt", "extra"}, {"capture(list.txt,out.txt)"}, "", ""},
        {{"list.txt", "-c"}, {}, kUsage, ""},
        {{"rec.txt", "-a"}, {"restore(rec.txt)"}, "", ""},
        {{"-p", "alice", "extra"}, {"flags(alice)"}, "", ""},
        {{"-p", "-a"}, {"restore(-p)", "flags(-a)"}, "", ""},
        {{"-p", "-c", "out.txt"}, {"capture(-p,out.txt)", "flags(-c)"}, "", ""},
        {{"-p", "-g", "S-1-5-32-544"}, {"flags(-g)", "group(-p,S-1-5-32-544)"}, "", ""},
        {{"alice", "-g", "S-1-5-32-544"}, {"group(alice,S-1-5-32-544)"}, "", ""},
        {{"alice", "-g"}, {"group(alice,)"}, "", k87},
        {{"-p", "-g"}, {"flags(-g)", "group(-p,)"}, "", k87},
        // Help and version words are only requests when they stand alone:
        // anywhere else they are arguments as before.
        {{"--help", "x"}, {}, kUsage, ""},
        {{"x", "--help"}, {}, kUsage, ""},
        {{"--version", "x"}, {}, kUsage, ""},
        {{"-h", "-a"}, {"restore(-h)"}, "", ""},
        {{"/?", "-c", "out.txt"}, {"capture(/?,out.txt)"}, "", ""},
        {{"--version", "-a"}, {"restore(--version)"}, "", ""},
        {{"-p", "--help"}, {"flags(--help)"}, "", ""},
        {{"-h", "-g", "S-1-5-32-544"}, {"group(-h,S-1-5-32-544)"}, "", ""},
        // Near misses of the help and version words are no requests.
        {{"-H"}, {}, kUsage, ""},
        {{"-help"}, {}, kUsage, ""},
        {{"--HELP"}, {}, kUsage, ""},
        {{"/h"}, {}, kUsage, ""},
        {{"-?"}, {}, kUsage, ""},
        {{"-v"}, {}, kUsage, ""},
        {{"-V"}, {}, kUsage, ""},
        {{"--Version"}, {}, kUsage, ""},
        {{"--version "}, {}, kUsage, ""},
        {{"version"}, {}, kUsage, ""},
    };
    // argv ends with a null, as main receives it; argc excludes that null.
    for (const DispatchCase& c : cases) {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>("aclferry"));
        for (const char* a : c.args)
            argv.push_back(const_cast<char*>(a));
        argv.push_back(nullptr);
        calls.clear();
        // Both streams are captured around each run, so usage text and conversion messages are
        // compared exactly.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int status =
            DispatchCommandLine(static_cast<int>(argv.size() - 1), argv.data(), kRecorders);
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        std::string label = c.args.empty() ? "(none)" : c.args[0];
        // Every case, usage included, must return status 0.
        EXPECT_EQ(status, 0) << label;
        EXPECT_EQ(calls, c.calls) << label;
        EXPECT_EQ(out, c.out) << label;
        EXPECT_EQ(err, c.err) << label;
    }
}

struct Output {
    int status;
    std::string out;
    std::string err;
};

// Runs dispatch with one argument after the program name, clearing calls so that a later check of
// calls sees only this run.
Output RunAlone(const char* argument) {
    char* argv[] = {const_cast<char*>("aclferry"), const_cast<char*>(argument), nullptr};
    calls.clear();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = DispatchCommandLine(2, argv, kRecorders);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    return {status, out, err};
}

// The version in project() of CMakeLists.txt, read from the source tree.
std::string ProjectVersion() {
    // Returns an empty string when the variable is unset or the regex finds nothing. Otherwise it
    // returns the digits-and-dots group after "project(aclferry VERSION" in CMakeLists.txt.
    const char* source = getenv("ACLFERRY_SOURCE_DIR");
    if (source == nullptr)
        return "";
    std::string text = ReadBytes(std::string(source) + "/CMakeLists.txt");
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(R"(project\(aclferry\s+VERSION\s+([0-9.]+))")))
        return "";
    return m[1];
}

TEST(Dispatch, HelpAloneShowsUsageAndModes) {
    // The first run of "-h" is the reference output that all three help spellings must match.
    const Output first = RunAlone("-h");
    for (const char* ask : {"-h", "--help", "/?"}) {
        const Output o = RunAlone(ask);
        EXPECT_EQ(o.status, 0) << ask;
        EXPECT_EQ(o.err, "") << ask;
        EXPECT_TRUE(calls.empty()) << ask;
        EXPECT_EQ(o.out, first.out) << ask;
    }
    const std::string& out = first.out;
    ASSERT_EQ(out.compare(0, kUsage.size(), kUsage), 0) << out;
    ASSERT_GT(out.size(), kUsage.size());
    EXPECT_EQ(out.back(), '\n');
    // One line for each mode and for each request, in the usage line's order,
    // each starting with what is typed.
    size_t at = kUsage.size();
    for (const char* form : {"\n  <flist> -c <outfile>  ", "\n  <infile> -a  ", "\n  -p <uname>  ",
                             "\n  <user> -g <sid>  ", "\n  -h, --help, /?  ", "\n  --version  "}) {
        size_t found = out.find(form, at);
        EXPECT_NE(found, std::string::npos) << form << " after byte " << at << " of\n" << out;
        if (found != std::string::npos)
            at = found;
    }
    // It fits a terminal of 80 columns.
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
        EXPECT_LE(line.size(), 80u) << line;
}

TEST(Dispatch, VersionAloneShowsTheProjectVersion) {
    const std::string version = ProjectVersion();
    // Stops the test when the source tree cannot be read, so that an empty version never passes
    // the comparison below.
    ASSERT_FALSE(version.empty()) << "no project() version under ACLFERRY_SOURCE_DIR";
    const Output o = RunAlone("--version");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "aclferry " + version + "\n");
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(calls.empty());
}

TEST(Dispatch, ArgumentsAreConvertedFromTheAnsiCodePage) {
    // The narrow code page is UTF-8: u-umlaut, the euro sign, a CJK character
    // and an emoji; a byte that is not UTF-8 (0xFC) stays as U+DCFC.
    char user[] = "j\xC3\xBCrgen\xE2\x82\xAC\xE7\x8E\x8B\xF0\x9F\x98\x80\xFC";
    char* argv[] = {const_cast<char*>("aclferry"), const_cast<char*>("-p"), user, nullptr};
    // The lambda captures nothing, so the value it records must be static for it to be reachable
    // inside the lambda.
    static WString seen;
    ModeEntries modes = kRecorders;
    modes.setPasswordFlags = [](const WCHAR* uname) -> NET_API_STATUS {
        seen = uname;
        return 0;
    };
    DispatchCommandLine(3, argv, modes);
    // The byte 0xFC that ends the argument arrives as the escape unit U+DCFC.
    const WCHAR want[] = {u'j',   0x00FC, u'r',   u'g',   u'e',   u'n',
                          0x20AC, 0x738B, 0xD83D, 0xDE00, 0xDCFC, 0};
    EXPECT_EQ(seen, WString(want));
}

TEST(Dispatch, OverlongArgumentGivesMessageAndEmptyString) {
    // The two lengths bracket the conversion limit: 1023 bytes arrive whole, while 1024 fail with
    // the message and an empty string.
    std::string fits(1023, 'u');
    std::string tooLong(1024, 'u');
    static std::vector<WString> seen;
    ModeEntries modes = kRecorders;
    modes.addUserToGroupBySid = [](const WCHAR* user, const WCHAR* sid) -> NET_API_STATUS {
        seen = {user, sid};
        return 0;
    };
    char* argv[] = {const_cast<char*>("aclferry"), &fits[0], const_cast<char*>("-g"), &tooLong[0],
                    nullptr};
    testing::internal::CaptureStderr();
    DispatchCommandLine(4, argv, modes);
    // Only the overlong sid reports an error; the user argument before it converts normally.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "MultiByteToWideChar failed. GetLastError returned: 122\n");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].size(), 1023u);
    EXPECT_TRUE(seen[1].empty());
}

} // namespace
