#include "platform/platform.h"

size_t WideLength(const WCHAR* text) {
    size_t n = 0;
    while (text[n] != 0)
        ++n;
    return n;
}

std::string WideToCBytes(const WCHAR* text) {
    std::string out;
    for (; *text != 0; ++text) {
        unsigned unit = static_cast<unsigned>(*text) & 0xFFFFu;
        out.push_back(unit <= 0xFF ? static_cast<char>(unit) : '?');
    }
    return out;
}

std::string WideToCBytes(const WString& text) {
    return WideToCBytes(text.c_str());
}

WString BytesToWide(const std::string& text) {
    WString out;
    out.reserve(text.size());
    for (unsigned char c : text)
        out.push_back(static_cast<WCHAR>(c));
    return out;
}
