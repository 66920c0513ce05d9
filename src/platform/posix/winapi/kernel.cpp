// kernel32 for the POSIX build: the last error, the local allocator, the tick
// count and the code page conversions.
//
// The narrow ("ANSI") code page of this build is UTF-8, as on a Windows machine
// set to use UTF-8 for it: arguments, account names, paths, messages and record
// lines are UTF-8. Linux file names may hold any bytes, so the conversion is
// lossless for bytes that are not UTF-8: each byte of an invalid sequence
// becomes one lone low surrogate, U+DC80 + (byte - 0x80), and that unit turns
// back into the same byte. Bytes -> UTF-16 -> bytes is therefore the identity
// for every byte string (a valid sequence never decodes to a surrogate, so an
// escape unit is never confused with a decoded character).
//
// Which conversions meet lone surrogates, and what each does with them:
//  - MultiByteToWideChar(CP_ACP / CP_UTF8, 0) makes them, one per invalid byte;
//    with MB_ERR_INVALID_CHARS it makes none and fails (1113) instead.
//  - WideCharToMultiByte(CP_ACP / CP_UTF8, 0) turns U+DC80..U+DCFF back into
//    their bytes and fails (1113) on any other unpaired surrogate, which no
//    byte string decodes to; with WC_ERR_INVALID_CHARS it fails on every
//    unpaired surrogate. (Windows itself would write U+FFFD there; this build
//    keeps file names exact instead.) SetNamedSecurityInfoW reaches files
//    through this conversion, so a path read from a record names the same bytes.
//  - WideToNarrowShown, behind the tool's narrow output helper (console,
//    messages, record text), writes U+DC80..U+DCFF as their bytes and '?' for
//    any other unpaired surrogate; NarrowToWide makes them as
//    MultiByteToWideChar does.
//  - Account names go to NSS and winbind only as strict UTF-8 (accounts.cpp,
//    netapi.cpp): a name holding a lone surrogate names no account
//    (LookupAccountNameW 1332, NetUserGetInfo 2221). An NSS name that is not
//    UTF-8 has no name for LookupAccountSidW (capture records the SID), and
//    NetUserGetInfo gives it with escape units.
//  - SDDL and SID text (the W functions of sddl.cpp and sid.cpp): a unit
//    outside ASCII, surrogates included, belongs to no token and is refused.
//  - Code page 1252 (Windows-1252, for records written by the Windows build on
//    such a machine) never makes them and has no byte for them.
#include "platform/posix/winapi/codepage.h"
#include "platform/posix/winapi/trace.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

thread_local DWORD lastError = ERROR_SUCCESS;

// Windows-1252 from 0x80 to 0x9F; every other byte is the code unit of the same
// value. The five bytes that 1252 leaves undefined map to the C1 control of the
// same value, as Windows maps them.
const WCHAR kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

WCHAR Cp1252ByteToUnit(unsigned char b) {
    if (b >= 0x80 && b <= 0x9F)
        return kCp1252High[b - 0x80];
    return static_cast<WCHAR>(b);
}

// Returns -1 when the unit has no byte in 1252.
int Cp1252UnitToByte(WCHAR unit) {
    if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF))
        return unit;
    for (int i = 0; i < 32; ++i)
        if (kCp1252High[i] == unit)
            return 0x80 + i;
    return -1;
}

const WCHAR kEscapeBase = 0xDC00;

bool IsUtf8CodePage(UINT codePage) {
    return codePage == CP_ACP || codePage == CP_UTF8;
}

bool IsKnownCodePage(UINT codePage) {
    return IsUtf8CodePage(codePage) || codePage == CP_WINDOWS_1252;
}

// The length of the well-formed UTF-8 sequence at s (1 to 4 bytes) and its code
// point, or 0 when the bytes there start no well-formed sequence (a stray
// continuation byte, an overlong form, a surrogate, a code point above
// U+10FFFF, or a sequence cut short).
size_t DecodeSequence(const unsigned char* s, size_t available, uint32_t& cp) {
    unsigned char b = s[0];
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    size_t extra;
    uint32_t least;
    if (b >= 0xC2 && b <= 0xDF) {
        extra = 1;
        least = 0x80;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        extra = 2;
        least = 0x800;
        cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        extra = 3;
        least = 0x10000;
        cp = b & 0x07;
    } else {
        return 0;
    }
    if (available <= extra)
        return 0;
    for (size_t k = 1; k <= extra; ++k) {
        if ((s[k] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (s[k] & 0x3F);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return extra + 1;
}

// Calls put(unit) for each UTF-16 unit of the bytes. Strict: false at the first
// invalid sequence; otherwise each byte of one becomes its escape unit.
template <typename Put> bool DecodeUtf8(const char* bytes, size_t length, bool strict, Put put) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(bytes);
    size_t i = 0;
    while (i < length) {
        if (s[i] < 0x80) {
            put(static_cast<WCHAR>(s[i]));
            ++i;
            continue;
        }
        uint32_t cp = 0;
        size_t n = DecodeSequence(s + i, length - i, cp);
        if (n == 0) {
            if (strict)
                return false;
            put(static_cast<WCHAR>(kEscapeBase + s[i]));
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(static_cast<WCHAR>(0xD800 + (cp >> 10)));
            put(static_cast<WCHAR>(0xDC00 + (cp & 0x3FF)));
        } else {
            put(static_cast<WCHAR>(cp));
        }
        i += n;
    }
    return true;
}

// Calls put(byte) for each byte of the UTF-16 text. An escape unit becomes its
// byte unless strict; any other unpaired surrogate (and, when strict, an escape
// unit too) becomes the byte `unmapped`, or ends the conversion with false when
// unmapped is 0.
template <typename Put>
bool EncodeUtf8(const WCHAR* text, size_t length, bool strict, char unmapped, Put put) {
    for (size_t i = 0; i < length; ++i) {
        uint32_t cp = static_cast<uint32_t>(text[i]) & 0xFFFFu;
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < length) {
            uint32_t low = static_cast<uint32_t>(text[i + 1]) & 0xFFFFu;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            if (!strict && cp >= kEscapeBase + 0x80 && cp <= kEscapeBase + 0xFF) {
                put(static_cast<char>(cp - kEscapeBase));
                continue;
            }
            if (unmapped == 0)
                return false;
            put(unmapped);
        } else if (cp < 0x80) {
            put(static_cast<char>(cp));
        } else if (cp < 0x800) {
            put(static_cast<char>(0xC0 | (cp >> 6)));
            put(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            put(static_cast<char>(0xE0 | (cp >> 12)));
            put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            put(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            put(static_cast<char>(0xF0 | (cp >> 18)));
            put(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            put(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return true;
}

// Decodes in the code page (already checked); false for bytes that strict
// UTF-8 refuses.
template <typename Put>
bool Decode(UINT codePage, const char* bytes, size_t length, bool strict, Put put) {
    if (IsUtf8CodePage(codePage))
        return DecodeUtf8(bytes, length, strict, put);
    for (size_t i = 0; i < length; ++i)
        put(Cp1252ByteToUnit(static_cast<unsigned char>(bytes[i])));
    return true;
}

template <typename Put>
bool Encode(UINT codePage, const WCHAR* text, size_t length, bool strict, Put put) {
    if (IsUtf8CodePage(codePage))
        return EncodeUtf8(text, length, strict, 0, put);
    for (size_t i = 0; i < length; ++i) {
        int b = Cp1252UnitToByte(text[i]);
        if (b < 0)
            return false;
        put(static_cast<char>(b));
    }
    return true;
}

} // namespace

size_t WideLength(const WCHAR* text) {
    size_t n = 0;
    while (text[n] != 0)
        ++n;
    return n;
}

WString NarrowToWide(const char* bytes, size_t length) {
    WString out;
    out.reserve(length);
    DecodeUtf8(bytes, length, false, [&](WCHAR unit) { out.push_back(unit); });
    return out;
}

bool NarrowToWideStrict(const char* bytes, size_t length, WString& out) {
    out.clear();
    return DecodeUtf8(bytes, length, true, [&](WCHAR unit) { out.push_back(unit); });
}

std::string WideToNarrowShown(const WCHAR* text, size_t length) {
    // Paths and record lines are mostly ASCII: that part is copied as it is.
    size_t ascii = 0;
    while (ascii < length && static_cast<uint32_t>(text[ascii]) < 0x80)
        ++ascii;
    std::string out(ascii, '\0');
    for (size_t i = 0; i < ascii; ++i)
        out[i] = static_cast<char>(text[i]);
    if (ascii < length) {
        out.reserve(length + (length - ascii) / 2);
        EncodeUtf8(text + ascii, length - ascii, false, '?', [&](char b) { out.push_back(b); });
    }
    return out;
}

bool WideToNarrowStrict(const WCHAR* text, size_t length, std::string& out) {
    out.clear();
    return EncodeUtf8(text, length, true, 0, [&](char b) { out.push_back(b); });
}

DWORD GetLastError() {
    return lastError;
}

void SetLastError(DWORD error) {
    lastError = error;
}

HLOCAL LocalAlloc(UINT flags, size_t bytes) {
    if (InjectedFault("LocalAlloc")) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (bytes == 0)
        bytes = 1;
    void* mem = (flags & LMEM_ZEROINIT) ? calloc(1, bytes) : malloc(bytes);
    if (mem == nullptr)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return mem;
}

HLOCAL LocalFree(HLOCAL mem) {
    free(mem);
    return nullptr;
}

ULONGLONG GetTickCount64() {
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<ULONGLONG>(now.tv_sec) * 1000u +
           static_cast<ULONGLONG>(now.tv_nsec) / 1000000u;
}

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR source, int sourceLength, LPWSTR target,
                        int targetCapacity) {
    // The argument is the bytes given: with a length, they need not end in a
    // zero byte.
    if (Tracing())
        TraceCall("MultiByteToWideChar",
                  source == nullptr  ? std::string()
                  : sourceLength < 0 ? std::string(source)
                                     : std::string(source, static_cast<size_t>(sourceLength)));
    if (source == nullptr || sourceLength == 0 || sourceLength < -1 || targetCapacity < 0 ||
        (target == nullptr && targetCapacity != 0) || !IsKnownCodePage(codePage)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if ((flags & ~static_cast<DWORD>(MB_ERR_INVALID_CHARS)) != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    bool strict = (flags & MB_ERR_INVALID_CHARS) != 0;
    size_t length = sourceLength == -1 ? strlen(source) + 1 : static_cast<size_t>(sourceLength);
    if (length > static_cast<size_t>(INT32_MAX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // ASCII (most paths and record lines) is the same units in both code
    // pages: one pass finds it, and it is copied as it is.
    size_t ascii = 0;
    while (ascii < length && static_cast<unsigned char>(source[ascii]) < 0x80)
        ++ascii;
    if (ascii == length) {
        if (targetCapacity == 0)
            return static_cast<int>(length);
        if (length > static_cast<size_t>(targetCapacity)) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        for (size_t i = 0; i < length; ++i)
            target[i] = static_cast<WCHAR>(source[i]);
        return static_cast<int>(length);
    }
    // One pass counts (and checks), a second one writes.
    size_t units = 0;
    if (!Decode(codePage, source, length, strict, [&](WCHAR) { ++units; })) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    if (units > static_cast<size_t>(INT32_MAX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (targetCapacity == 0)
        return static_cast<int>(units);
    if (units > static_cast<size_t>(targetCapacity)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    size_t at = 0;
    Decode(codePage, source, length, strict, [&](WCHAR unit) { target[at++] = unit; });
    return static_cast<int>(units);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR source, int sourceLength, LPSTR target,
                        int targetCapacity, LPCSTR defaultChar, LPBOOL usedDefaultChar) {
    if (source == nullptr || sourceLength == 0 || sourceLength < -1 || targetCapacity < 0 ||
        (target == nullptr && targetCapacity != 0) || !IsKnownCodePage(codePage) ||
        defaultChar != nullptr || usedDefaultChar != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // WC_ERR_INVALID_CHARS belongs to UTF-8 alone, as on Windows.
    if ((flags & ~static_cast<DWORD>(WC_ERR_INVALID_CHARS)) != 0 ||
        (flags != 0 && !IsUtf8CodePage(codePage))) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    bool strict = (flags & WC_ERR_INVALID_CHARS) != 0;
    size_t length = sourceLength == -1 ? WideLength(source) + 1 : static_cast<size_t>(sourceLength);
    size_t bytes = 0;
    if (!Encode(codePage, source, length, strict, [&](char) { ++bytes; })) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    if (bytes > static_cast<size_t>(INT32_MAX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (targetCapacity == 0)
        return static_cast<int>(bytes);
    if (bytes > static_cast<size_t>(targetCapacity)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    size_t at = 0;
    Encode(codePage, source, length, strict, [&](char b) { target[at++] = b; });
    return static_cast<int>(bytes);
}
