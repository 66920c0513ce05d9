#include "platform/textfile.h"

#include <cstring>
#include <io.h>

namespace {

// The runtime's "a+" text mode removes a final 0x1A (an end-of-file mark), so
// that appended text is not hidden behind it; not every runtime does, so it is
// done here first: only that one byte, and only when it is the last.
void DropFinalCtrlZ(const char* path) {
    FILE* file = fopen(path, "r+b");
    if (file == nullptr)
        return;
    if (fseek(file, -1, SEEK_END) == 0 && fgetc(file) == 0x1A) {
        long size = ftell(file);
        if (size > 0) {
            fflush(file);
            if (_chsize(_fileno(file), size - 1) != 0)
                clearerr(file);
        }
    }
    fclose(file);
}

} // namespace

FILE* OpenTextFile(const char* path, const char* mode) {
    // The explicit 't' keeps text mode whatever the runtime's default mode is.
    if (strcmp(mode, "r") == 0)
        return fopen(path, "rt");
    if (strcmp(mode, "a+") == 0) {
        DropFinalCtrlZ(path);
        return fopen(path, "a+t");
    }
    return nullptr;
}
