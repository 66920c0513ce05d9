#include "platform/platform.h"

#ifndef _WIN32
#include "platform/posix/winapi/codepage.h"
#endif

#ifdef _WIN32

size_t WideLength(const WCHAR* text) {
    size_t n = 0;
    while (text[n] != 0)
        ++n;
    return n;
}

// The process code page: UTF-8 where the manifest's activeCodePage is honoured,
// the machine's ANSI code page on older Windows (a unit it cannot hold becomes
// a substitute character there).
std::string WideToNarrow(const WCHAR* text) {
    std::string out;
    int length = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1)
        return out;
    out.resize(static_cast<size_t>(length));
    length = WideCharToMultiByte(CP_ACP, 0, text, -1, &out[0], length, nullptr, nullptr);
    out.resize(length > 0 ? static_cast<size_t>(length) - 1 : 0);
    return out;
}

WString BytesToWide(const std::string& text) {
    WString out;
    if (text.empty() || text.size() > 0x7FFFFFFFu)
        return out;
    int size = static_cast<int>(text.size());
    int length = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
    if (length <= 0)
        return out;
    out.resize(static_cast<size_t>(length));
    length = MultiByteToWideChar(CP_ACP, 0, text.data(), size, &out[0], length);
    out.resize(length > 0 ? static_cast<size_t>(length) : 0);
    return out;
}

UINT LegacyRecordCodePage() {
    // The system's default ANSI code page, not the process's: what the machine
    // used before its programs read and wrote UTF-8. A locale without one (0)
    // or a machine set to UTF-8 throughout gives Windows-1252, the code page
    // of most older records.
    WCHAR digits[8] = {};
    if (GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_IDEFAULTANSICODEPAGE, digits, 8) == 0)
        return 1252;
    UINT codePage = 0;
    for (int i = 0; digits[i] >= '0' && digits[i] <= '9'; ++i)
        codePage = codePage * 10 + static_cast<UINT>(digits[i] - '0');
    if (codePage == 0 || codePage == CP_UTF8 || !IsValidCodePage(codePage))
        return 1252;
    return codePage;
}

#else

// The narrow code page, UTF-8: a unit that stands for a byte that was not UTF-8
// (U+DC80..U+DCFF) is that byte again; any other unpaired surrogate is '?'.
std::string WideToNarrow(const WCHAR* text) {
    return WideToNarrowShown(text, WideLength(text));
}

WString BytesToWide(const std::string& text) {
    return NarrowToWide(text.data(), text.size());
}

UINT LegacyRecordCodePage() {
    return CP_WINDOWS_1252;
}

#endif

std::string WideToNarrow(const WString& text) {
    return WideToNarrow(text.c_str());
}
