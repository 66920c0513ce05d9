/*
 * Reads one line per call, one byte at a time and without its LF; at the end of the data, a last
 * line without an LF counts only when it is not empty.
 */
#include "platform/textfile.h"

#ifdef _WIN32
#define ACLFERRY_GETC _getc_nolock
#else
#define ACLFERRY_GETC getc_unlocked
#endif

bool ReadTextLine(FILE* file, std::string& line, bool* ended) {
    line.clear();
    if (ended != nullptr)
        *ended = false;
    int c;
    while ((c = ACLFERRY_GETC(file)) != EOF) {
        if (c == '\n') {
            if (ended != nullptr)
                *ended = true;
            return true;
        }
        line.push_back(static_cast<char>(c));
    }
    return !line.empty();
}
