#include "platform/textfile.h"

#include <cstring>

FILE* OpenTextFile(const char* path, const char* mode) {
    // The explicit 't' keeps text mode whatever the runtime's default mode is.
    if (strcmp(mode, "r") == 0)
        return fopen(path, "rt");
    if (strcmp(mode, "a+") == 0)
        return fopen(path, "a+t");
    return nullptr;
}
