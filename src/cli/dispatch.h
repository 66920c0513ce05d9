// The entry point's command tests and the calls of the mode entry operations.
#pragma once

#include "platform/platform.h"

#include <string>

// The four mode entry operations; the program passes the real ones, tests
// pass recorders.
struct ModeEntries {
    void (*captureFileList)(std::string flist, std::string outfile);
    void (*restoreRecordFile)(std::string infile);
    NET_API_STATUS (*setPasswordFlags)(const WCHAR* uname);
    NET_API_STATUS (*addUserToGroupBySid)(const WCHAR* user, const WCHAR* sid);
};

extern const ModeEntries kToolModes;

// Units of one wide argument buffer, its terminating zero included.
#define ARGUMENT_BUFFER_UNITS 1024

#define USAGE_LINE "usage: aclferry {<flist> -c <outfile>|<infile> -a|-p <uname>|<user> -g <sid>}\n"

// With one argument that asks for help (-h, --help, /?) or the version
// (--version), prints that on standard output. Otherwise makes the four tests
// in their fixed order and runs every mode whose test matches. Returns the
// process exit status, which is always 0.
int DispatchCommandLine(int argc, char** argv, const ModeEntries& modes);
