// Standard error is a terminal when it is a console: the console answers a
// question about its mode, while a file, a pipe or the NUL device do not (the
// runtime's _isatty takes NUL for a terminal).
#include "platform/statusline.h"

#include <windows.h>

bool StatusLineAvailable() {
    static const int available = [] {
        DWORD mode = 0;
        HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
        return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)
                   ? 1
                   : 0;
    }();
    return available != 0;
}
