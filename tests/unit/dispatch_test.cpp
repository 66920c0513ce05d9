// The entry point's four tests, their order and the argument conversions.
#include "cli/dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> calls;

std::string Narrow(const WCHAR* text) {
    return WideToNarrow(text);
}

void RecordCapture(std::string flist, std::string outfile) {
    calls.push_back("capture(" + flist + "," + outfile + ")");
}
void RecordRestore(std::string infile) {
    calls.push_back("restore(" + infile + ")");
}
NET_API_STATUS RecordPasswordFlags(const WCHAR* uname) {
    calls.push_back("flags(" + Narrow(uname) + ")");
    return 0;
}
NET_API_STATUS RecordAddToGroup(const WCHAR* user, const WCHAR* sid) {
    calls.push_back("group(" + Narrow(user) + "," + Narrow(sid) + ")");
    return 0;
}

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
const std::string k87 = "MultiByteToWideChar failed. GetLastError returned: 87\n";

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
    };
    for (const DispatchCase& c : cases) {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>("aclferry"));
        for (const char* a : c.args)
            argv.push_back(const_cast<char*>(a));
        argv.push_back(nullptr);
        calls.clear();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int status =
            DispatchCommandLine(static_cast<int>(argv.size() - 1), argv.data(), kRecorders);
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        std::string label = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(status, 0) << label;
        EXPECT_EQ(calls, c.calls) << label;
        EXPECT_EQ(out, c.out) << label;
        EXPECT_EQ(err, c.err) << label;
    }
}

TEST(Dispatch, ArgumentsAreConvertedFromTheAnsiCodePage) {
    // The narrow code page is UTF-8: u-umlaut, the euro sign, a CJK character
    // and an emoji; a byte that is not UTF-8 (0xFC) stays as U+DCFC.
    char user[] = "j\xC3\xBCrgen\xE2\x82\xAC\xE7\x8E\x8B\xF0\x9F\x98\x80\xFC";
    char* argv[] = {const_cast<char*>("aclferry"), const_cast<char*>("-p"), user, nullptr};
    static WString seen;
    ModeEntries modes = kRecorders;
    modes.setPasswordFlags = [](const WCHAR* uname) -> NET_API_STATUS {
        seen = uname;
        return 0;
    };
    DispatchCommandLine(3, argv, modes);
    const WCHAR want[] = {u'j',   0x00FC, u'r',   u'g',   u'e',   u'n',
                          0x20AC, 0x738B, 0xD83D, 0xDE00, 0xDCFC, 0};
    EXPECT_EQ(seen, WString(want));
}

TEST(Dispatch, OverlongArgumentGivesMessageAndEmptyString) {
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
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "MultiByteToWideChar failed. GetLastError returned: 122\n");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].size(), 1023u);
    EXPECT_TRUE(seen[1].empty());
}

} // namespace
