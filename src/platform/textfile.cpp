/*
 * Reads lines from a stream one byte at a time with the runtime's unlocked getc, and turns text
 * into the bytes that text mode stores, with each LF as CR LF. TextStoredBefore then works back
 * from a partial write of those bytes to how many characters of the text reached the file.
 */
#include "platform/textfile.h"

#ifdef _WIN32
#define ACLFERRY_GETC _getc_nolock
#else
#define ACLFERRY_GETC getc_unlocked
#endif

bool ReadTextLine(FILE* file, std::string& line, bool* ended, size_t limit, bool* tooLong) {
    line.clear();
    if (ended != nullptr)
        *ended = false;
    if (tooLong != nullptr)
        *tooLong = false;
    bool any = false;
    bool over = false;
    // Bytes gather in a small buffer and join the line a chunk at a time.
    char chunk[256];
    size_t held = 0;
    int c;
    while ((c = ACLFERRY_GETC(file)) != EOF) {
        if (c == '\n') {
            if (ended != nullptr)
                *ended = true;
            any = true;
            break;
        }
        any = true;
        // Once line plus chunk holds limit bytes, the rest of the line is still read up to its LF,
        // but those bytes are only noted as over.
        if (line.size() + held < limit) {
            chunk[held++] = static_cast<char>(c);
            if (held == sizeof chunk) {
                line.append(chunk, held);
                held = 0;
            }
        } else {
            over = true;
        }
    }
    line.append(chunk, held);
    if (tooLong != nullptr)
        *tooLong = over;
    return any;
}

std::string TextModeBytes(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8 + 1);
    size_t at = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', at)) {
        out.append(text, at, nl - at);
        out += "\r\n";
        at = nl + 1;
    }
    out.append(text, at, std::string::npos);
    return out;
}

size_t TextStoredBefore(const std::string& text, size_t bytesWritten) {
    size_t bytes = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // For example, with text "a\nb" and 3 bytes written, 'a' counts 1 and the LF counts 3,
        // then 'b' counts 4, which is more than 3, so 2 characters are whole.
        bytes += text[i] == '\n' ? 2 : 1;
        if (bytes > bytesWritten)
            return i;
    }
    return text.size();
}
