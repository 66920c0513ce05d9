#include "platform/textfile.h"

#include <cstring>
#include <io.h>

namespace {

// The runtime's "a+" text mode removes a final 0x1A (an end-of-file mark), so
// that appended text is not hidden behind it; not every runtime does, so it is
// done here first: only that one byte, and only when it is the last. Tells
// whether the file then ends inside a line.
void DropFinalCtrlZ(const char* path, bool& endsInsideLine) {
    endsInsideLine = false;
    FILE* file = fopen(path, "r+b");
    if (file == nullptr)
        return;
    int last = EOF;
    if (fseek(file, -1, SEEK_END) == 0)
        last = fgetc(file);
    if (last == 0x1A) {
        long size = ftell(file) - 1;
        fflush(file);
        if (size >= 0 && _chsize(_fileno(file), size) == 0) {
            last = EOF;
            if (size > 0 && fseek(file, size - 1, SEEK_SET) == 0)
                last = fgetc(file);
        }
    }
    endsInsideLine = last != EOF && last != '\n';
    fclose(file);
}

} // namespace

FILE* OpenTextFile(const char* path, const char* mode, bool* endsInsideLine) {
    // The explicit 't' keeps text mode whatever the runtime's default mode is.
    if (strcmp(mode, "r") == 0)
        return fopen(path, "rt");
    if (strcmp(mode, "a+") == 0) {
        bool unfinished = false;
        DropFinalCtrlZ(path, unfinished);
        FILE* file = fopen(path, "a+t");
        if (file != nullptr && endsInsideLine != nullptr)
            *endsInsideLine = unfinished;
        return file;
    }
    return nullptr;
}
