// The run-on-several-threads helpers of platform.h on Windows, where a run
// stays on one thread (see platform.h).
#include "platform/platform.h"

DWORD FileSecurityThreads() {
    return 1;
}

void SetFileSecurityOrder(ULONGLONG) {}

void KeepFileSecurityMessages(std::string*) {}
