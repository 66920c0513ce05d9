#include "platform/textfile.h"

#ifdef _WIN32
#define ACLFERRY_GETC _getc_nolock
#else
#define ACLFERRY_GETC getc_unlocked
#endif

bool ReadTextLine(FILE* file, std::string& line) {
    line.clear();
    int c;
    while ((c = ACLFERRY_GETC(file)) != EOF) {
        if (c == '\n')
            return true;
        line.push_back(static_cast<char>(c));
    }
    return !line.empty();
}
