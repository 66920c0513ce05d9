// Standard error is a terminal when the system says so of its descriptor.
#include "platform/statusline.h"

#include <unistd.h>

bool StatusLineAvailable() {
    static const int available = isatty(STDERR_FILENO) ? 1 : 0;
    return available != 0;
}
