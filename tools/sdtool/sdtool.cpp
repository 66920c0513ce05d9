// sdtool: sets and reads a file's DACL as SDDL text with SID strings, for tests.
#include "platform/platform.h"

#include <cstdio>

int main() {
    fprintf(stderr, "sdtool is not available in this build\n");
    return 2;
}
