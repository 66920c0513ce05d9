#include "platform/platform.h"

#ifndef _WIN32
#include "platform/posix/codepage.h"
#endif

size_t WideLength(const WCHAR* text) {
    size_t n = 0;
    while (text[n] != 0)
        ++n;
    return n;
}

#ifdef _WIN32

// The C runtime in the "C" locale: a unit up to 0xFF is the byte of that value.
std::string WideToCBytes(const WCHAR* text) {
    std::string out;
    for (; *text != 0; ++text) {
        unsigned unit = static_cast<unsigned>(*text) & 0xFFFFu;
        out.push_back(unit <= 0xFF ? static_cast<char>(unit) : '?');
    }
    return out;
}

WString BytesToWide(const std::string& text) {
    WString out;
    out.reserve(text.size());
    for (unsigned char c : text)
        out.push_back(static_cast<WCHAR>(c));
    return out;
}

#else

// The narrow code page, UTF-8: a unit that stands for a byte that was not UTF-8
// (U+DC80..U+DCFF) is that byte again; any other unpaired surrogate is '?'.
std::string WideToCBytes(const WCHAR* text) {
    return WideToNarrowShown(text, WideLength(text));
}

WString BytesToWide(const std::string& text) {
    return NarrowToWide(text.data(), text.size());
}

#endif

std::string WideToCBytes(const WString& text) {
    return WideToCBytes(text.c_str());
}
