// The run-on-several-threads helpers of platform.h over the POSIX platform's
// file security.
#include "platform/platform.h"
#include "platform/posix/winapi/files/files.h"

#include <sched.h>

namespace {

// More threads than this only wait on one another for the file system and
// the run's one ordering thread.
const DWORD kMaxFileSecurityThreads = 16;

} // namespace

DWORD FileSecurityThreads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    int count = CPU_COUNT(&set);
    if (count < 1)
        return 1;
    return static_cast<DWORD>(count) < kMaxFileSecurityThreads ? static_cast<DWORD>(count)
                                                               : kMaxFileSecurityThreads;
}

void SetFileSecurityOrder(ULONGLONG order) {
    SetThreadFileOrder(order);
}

void KeepFileSecurityMessages(std::string* text) {
    KeepThreadFileMessages(text);
}
