// The narrow code page of the native build (UTF-8, with each byte of an
// invalid sequence kept as the lone surrogate U+DC80 + (byte - 0x80)), the
// Windows-1252 code page that legacy records are read in, and their errors.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Converts bytes in two calls: a size query with a null buffer, then the real conversion into a
// buffer of exactly that many units. The EXPECT_EQ checks that both calls agree on the count. A
// zero count returns an empty string and, when error is given, the reason from GetLastError. On
// success error is set to 0, so a reason left by an earlier call cannot carry over.
WString ToWide(UINT codePage, DWORD flags, const std::string& bytes, DWORD* error = nullptr) {
    // Clears the last error first, so a reason read after a zero return comes from this
    // conversion.
    SetLastError(0);
    int n = MultiByteToWideChar(codePage, flags, bytes.data(), static_cast<int>(bytes.size()),
                                nullptr, 0);
    if (n == 0) {
        if (error != nullptr)
            *error = GetLastError();
        return WString();
    }
    // Sized to the queried count, so the second call fills the whole buffer and writes no
    // terminator (the length is explicit, not -1).
    WString out(static_cast<size_t>(n), 0);
    EXPECT_EQ(n, MultiByteToWideChar(codePage, flags, bytes.data(), static_cast<int>(bytes.size()),
                                     &out[0], n));
    if (error != nullptr)
        *error = 0;
    return out;
}

// Mirrors ToWide for the other direction. The default-character arguments stay null because, for
// the narrow code page, a non-null used-default flag is refused (see the end of
// ErrorsAsWindowsGivesThem).
std::string ToBytes(UINT codePage, DWORD flags, const WString& wide, DWORD* error = nullptr) {
    SetLastError(0);
    int n = WideCharToMultiByte(codePage, flags, wide.data(), static_cast<int>(wide.size()),
                                nullptr, 0, nullptr, nullptr);
    if (n == 0) {
        if (error != nullptr)
            *error = GetLastError();
        return std::string();
    }
    std::string out(static_cast<size_t>(n), 0);
    EXPECT_EQ(n, WideCharToMultiByte(codePage, flags, wide.data(), static_cast<int>(wide.size()),
                                     &out[0], n, nullptr, nullptr));
    if (error != nullptr)
        *error = 0;
    return out;
}

// Formats each byte as two upper-case hex digits and a space, so that a failing case in the
// exhaustive loops prints its exact input. For example, bytes C3 BC give "C3 BC ". The four-char
// buffer holds two digits, the space and the terminator.
std::string Hex(const std::string& bytes) {
    std::string out;
    char two[4];
    for (unsigned char b : bytes) {
        snprintf(two, sizeof two, "%02X ", b);
        out += two;
    }
    return out;
}

TEST(CodePage, EverySingleByte) {
    // ASCII is itself; every other byte alone is no UTF-8 and becomes its
    // escape unit, which gives the byte back (strict readers refuse it).
    for (int b = 1; b < 256; ++b) {
        const std::string bytes(1, static_cast<char>(b));
        WString wide = ToWide(CP_ACP, 0, bytes);
        ASSERT_EQ(wide.size(), 1u) << b;
        // The escape unit is 0xDC00 + b, which is the same as U+DC80 + (b - 0x80). For example,
        // byte 0xE9 gives 0xDCE9.
        EXPECT_EQ(static_cast<unsigned>(wide[0]), b < 0x80 ? b : 0xDC00u + b) << b;
        EXPECT_EQ(ToBytes(CP_ACP, 0, wide), bytes) << b;
        // The output and input helpers must agree with the API round trip for the same byte.
        EXPECT_EQ(WideToNarrow(BytesToWide(bytes)), bytes) << b;
        DWORD error = 0;
        // With MB_ERR_INVALID_CHARS the escape is refused, not produced. ASCII still converts with
        // error 0, and every byte from 0x80 reports ERROR_NO_UNICODE_TRANSLATION.
        ToWide(CP_ACP, MB_ERR_INVALID_CHARS, bytes, &error);
        EXPECT_EQ(error, b < 0x80 ? 0u : DWORD(ERROR_NO_UNICODE_TRANSLATION)) << b;
    }
}

TEST(CodePage, EveryTwoAndThreeByteStringComesBackExactly) {
    // Bytes -> UTF-16 -> bytes is the identity, whatever mix of valid and
    // invalid sequences the bytes hold. Three bytes run over the bytes that
    // lead, continue or cut sequences.
    std::string bytes(2, 0);
    // Covers all 65536 two-byte strings, embedded NULs included, since the sizes are explicit
    // rather than NUL-terminated.
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            bytes[0] = static_cast<char>(a);
            bytes[1] = static_cast<char>(b);
            ASSERT_EQ(ToBytes(CP_ACP, 0, ToWide(CP_ACP, 0, bytes)), bytes) << Hex(bytes);
        }
    }
    // The first two bytes come from these 21 values and the third runs over all 256, so 21 × 21 ×
    // 256 = 112,896 three-byte strings are checked.
    const int interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1,
                               0xC2, 0xDF, 0xE0, 0xE2, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
    // Growing to three keeps the two-byte buffer; all three bytes are rewritten in the loop
    // anyway.
    bytes.resize(3);
    for (int a : interesting)
        for (int b : interesting)
            for (int c = 0; c < 256; ++c) {
                bytes[0] = static_cast<char>(a);
                bytes[1] = static_cast<char>(b);
                bytes[2] = static_cast<char>(c);
                ASSERT_EQ(ToBytes(CP_ACP, 0, ToWide(CP_ACP, 0, bytes)), bytes) << Hex(bytes);
            }
}

TEST(CodePage, EveryCodePointBothWays) {
    for (uint32_t cp = 1; cp <= 0x10FFFF; ++cp) {
        // Surrogate code points are no characters; lone ones are escapes or unmappable and are
        // tested separately.
        if (cp >= 0xD800 && cp <= 0xDFFF)
            continue;
        WString wide;
        std::string utf8;
        if (cp < 0x10000) {
            wide.push_back(static_cast<WCHAR>(cp));
        } else {
            // Worked example for U+1F600: cp - 0x10000 = 0xF600, so the high unit is 0xD800 + 0x3D
            // = 0xD83D and the low unit is 0xDC00 + 0x200 = 0xDE00. That is the same pair used
            // elsewhere in this file.
            wide.push_back(static_cast<WCHAR>(0xD800 + ((cp - 0x10000) >> 10)));
            wide.push_back(static_cast<WCHAR>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        }
        if (cp < 0x80) {
            utf8 = {static_cast<char>(cp)};
        } else if (cp < 0x800) {
            // For U+00FC: 0xC0 | (0xFC >> 6) = 0xC3 and 0x80 | (0xFC & 0x3F) = 0xBC, giving C3 BC.
            utf8 = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
        } else if (cp < 0x10000) {
            // For U+20AC: 0xE0 | 2 = 0xE2, 0x80 | (0x82 & 0x3F) = 0x82 and 0x80 | 0x2C = 0xAC,
            // giving E2 82 AC.
            utf8 = {static_cast<char>(0xE0 | (cp >> 12)),
                    static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                    static_cast<char>(0x80 | (cp & 0x3F))};
        } else {
            utf8 = {static_cast<char>(0xF0 | (cp >> 18)),
                    static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                    static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                    static_cast<char>(0x80 | (cp & 0x3F))};
        }
        // Both directions use the strict flags, so a valid character must never pass through the
        // escape path.
        ASSERT_EQ(ToBytes(CP_ACP, WC_ERR_INVALID_CHARS, wide), utf8) << cp;
        ASSERT_EQ(ToWide(CP_ACP, MB_ERR_INVALID_CHARS, utf8), wide) << cp;
    }
}

TEST(CodePage, InvalidSequencesBecomeOneUnitPerByte) {
    struct Case {
        const char* label;
        std::string bytes;
        std::vector<WCHAR> wide;
    };
    // Each byte of a malformed sequence becomes its own escape unit. The bad byte alone is
    // consumed, so a valid sequence right after it still decodes, as in the last two cases.
    // "encoded escape unit" is the three-byte form of U+DC80, which must stay three escapes rather
    // than turn into the unit itself.
    const Case cases[] = {
        {"overlong NUL", "\xC0\x80", {0xDCC0, 0xDC80}},
        {"overlong slash in three", "\xE0\x80\xAF", {0xDCE0, 0xDC80, 0xDCAF}},
        {"overlong in four", "\xF0\x8F\xBF\xBF", {0xDCF0, 0xDC8F, 0xDCBF, 0xDCBF}},
        {"encoded surrogate", "\xED\xA0\x80", {0xDCED, 0xDCA0, 0xDC80}},
        {"encoded escape unit", "\xED\xB2\x80", {0xDCED, 0xDCB2, 0xDC80}},
        {"above U+10FFFF", "\xF4\x90\x80\x80", {0xDCF4, 0xDC90, 0xDC80, 0xDC80}},
        {"lead bytes F5 to FF", "\xF5\xFE\xFF", {0xDCF5, 0xDCFE, 0xDCFF}},
        {"stray continuation",
         "a\x80"
         "b",
         {u'a', 0xDC80, u'b'}},
        {"cut short before ASCII",
         "\xE2\x82"
         "z",
         {0xDCE2, 0xDC82, u'z'}},
        {"cut short at the end", "\xF0\x9F\x98", {0xDCF0, 0xDC9F, 0xDC98}},
        {"Windows-1252 text",
         "caf\xE9 \x80uro",
         {u'c', u'a', u'f', 0xDCE9, u' ', 0xDC80, u'u', u'r', u'o'}},
        {"valid after invalid", "\xFF\xC3\xBC", {0xDCFF, 0x00FC}},
        {"lead then a valid sequence", "\xC3\xC3\xBC", {0xDCC3, 0x00FC}},
    };
    for (const Case& c : cases) {
        WString want(c.wide.begin(), c.wide.end());
        EXPECT_EQ(ToWide(CP_ACP, 0, c.bytes), want) << c.label;
        // The escape units must give back exactly the original bytes, through both the API and the
        // output helper.
        EXPECT_EQ(ToBytes(CP_ACP, 0, want), c.bytes) << c.label;
        EXPECT_EQ(WideToNarrow(want), c.bytes) << c.label;
        DWORD error = 0;
        ToWide(CP_UTF8, MB_ERR_INVALID_CHARS, c.bytes, &error);
        EXPECT_EQ(error, DWORD(ERROR_NO_UNICODE_TRANSLATION)) << c.label;
        ToBytes(CP_UTF8, WC_ERR_INVALID_CHARS, want, &error);
        EXPECT_EQ(error, DWORD(ERROR_NO_UNICODE_TRANSLATION)) << c.label;
    }
}

TEST(CodePage, UnpairedSurrogatesThatStandForNoByte) {
    // Only U+DC80..U+DCFF stand for bytes; other unpaired surrogates have no
    // bytes: the conversion fails, and the output helper shows '?'.
    struct Case {
        // shown holds the output helper's text, with '?' for each unit that has no byte.
        std::vector<WCHAR> wide;
        const char* shown;
    };
    const Case cases[] = {
        {{u'a', 0xD800}, "a?"},      {{0xD83D, u'x'}, "?x"},
        {{0xDBFF, 0xD800}, "??"},    {{0xDC00}, "?"},
        {{0xDC7F, u'z'}, "?z"},      {{0xDD00}, "?"},
        {{0xDFFF, 0xDCFF}, "?\xFF"}, {{0xDE00, 0xD83D}, "??"},
    };
    for (const Case& c : cases) {
        WString wide(c.wide.begin(), c.wide.end());
        DWORD error = 0;
        // Even without the strict flag, CP_ACP fails on a surrogate outside U+DC80..U+DCFF, and on
        // a high surrogate with no low one after it.
        ToBytes(CP_ACP, 0, wide, &error);
        EXPECT_EQ(error, DWORD(ERROR_NO_UNICODE_TRANSLATION)) << c.shown;
        // The helper does not fail. It writes '?' per unmappable unit and keeps the byte of an
        // escape unit, as in {0xDFFF, 0xDCFF} giving "?\xFF".
        EXPECT_EQ(WideToNarrow(wide), c.shown);
    }
    // A pair is a character, not two escapes.
    const WCHAR pair[] = {0xD83D, 0xDE00, 0};
    EXPECT_EQ(WideToNarrow(pair), "\xF0\x9F\x98\x80");
}

TEST(CodePage, Windows1252EveryByteRoundTripsThroughOneUnit) {
    std::string bytes;
    for (int i = 1; i < 256; ++i)
        bytes.push_back(static_cast<char>(i));
    WString wide = ToWide(CP_WINDOWS_1252, 0, bytes);
    // One unit per byte: all 255 bytes from 0x01 map, the undefined ones included.
    ASSERT_EQ(wide.size(), 255u);
    // Spot checks against Windows-1252, the undefined bytes included.
    EXPECT_EQ(wide[0x41 - 1], 0x0041);
    EXPECT_EQ(wide[0x80 - 1], 0x20AC);
    // Undefined bytes such as 0x81 map to the C1 control of the same value, not to a replacement.
    EXPECT_EQ(wide[0x81 - 1], 0x0081);
    EXPECT_EQ(wide[0x8D - 1], 0x008D);
    EXPECT_EQ(wide[0x8F - 1], 0x008F);
    EXPECT_EQ(wide[0x90 - 1], 0x0090);
    EXPECT_EQ(wide[0x9D - 1], 0x009D);
    EXPECT_EQ(wide[0x9F - 1], 0x0178);
    EXPECT_EQ(wide[0xFC - 1], 0x00FC);
    // The strict flag changes nothing here, since no single byte is invalid in this code page.
    EXPECT_EQ(ToWide(CP_WINDOWS_1252, MB_ERR_INVALID_CHARS, bytes), wide);
    EXPECT_EQ(ToBytes(CP_WINDOWS_1252, 0, wide), bytes);
    // Units that 1252 has no byte for, escape units among them.
    for (WCHAR unit : {WCHAR(0x0080), WCHAR(0x0100), WCHAR(0x4E2D), WCHAR(0xDCFC)}) {
        DWORD error = 0;
        ToBytes(CP_WINDOWS_1252, 0, WString(1, unit), &error);
        EXPECT_EQ(error, DWORD(ERROR_NO_UNICODE_TRANSLATION)) << unit;
    }
}

// Windows-1252 from 0x80 to 0x9F, where it differs from Latin-1. The table
// was made once with Python 3's own cp1252 codec, the five bytes it leaves
// undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) taken as the C1 controls of the
// same value, as Windows maps them:
//   for b in range(0x80, 0xA0):
//       try: u = ord(bytes([b]).decode("cp1252"))
//       except UnicodeDecodeError: u = b
const WCHAR kPythonCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

TEST(CodePage, Windows1252From0x80To0x9FBothWays) {
    for (int b = 0x80; b <= 0x9F; ++b) {
        // Tags every failure in this iteration with the byte value.
        SCOPED_TRACE(b);
        const std::string byte(1, static_cast<char>(b));
        const WString unit(1, kPythonCp1252High[b - 0x80]);
        EXPECT_EQ(ToWide(CP_WINDOWS_1252, 0, byte), unit);
        EXPECT_EQ(ToBytes(CP_WINDOWS_1252, 0, unit), byte);
    }
}

TEST(CodePage, ErrorsAsWindowsGivesThem) {
    // Prefilled with a marker, so any unit the call writes is visible.
    WCHAR wide[4] = {0x7777, 0x7777, 0x7777, 0x7777};
    SetLastError(0);
    // A null source is rejected with ERROR_INVALID_PARAMETER, even with a valid output buffer.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, nullptr, -1, wide, 4), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // With -1 the terminator counts: "abcd" needs five units, one more than the buffer holds.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abcd", -1, wide, 4), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // "abc" plus its terminator is exactly four units, so the whole result, terminator included,
    // fits.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, wide, 4), 4);
    EXPECT_EQ(WString(wide), WString(WSTR("abc")));
    // The size query counts units, not bytes: four bytes of an emoji are two.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abcdef", -1, nullptr, 0), 7);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "\xF0\x9F\x98\x80", -1, nullptr, 0), 3);
    // An explicit length of 2 converts no terminator, so the two bytes fit in one unit.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "\xC3\xBC", 2, wide, 1), 1);
    EXPECT_EQ(wide[0], 0x00FC);
    // The emoji needs two units; with room for one the call fails rather than writing half of the
    // pair.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "\xF0\x9F\x98\x80", 4, wide, 1), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // A flag value this code page does not accept fails with ERROR_INVALID_FLAGS, not by being
    // ignored.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 1, "abc", -1, wide, 4), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
    // A code page outside the supported set fails with ERROR_INVALID_PARAMETER.
    EXPECT_EQ(MultiByteToWideChar(437, 0, "abc", -1, wide, 4), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    const WCHAR euro[] = {0x20AC, 0};
    char narrow[4];
    // The euro sign's three UTF-8 bytes plus the terminator make four.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, euro, -1, nullptr, 0, nullptr, nullptr), 4);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, euro, -1, narrow, 3, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, euro, -1, narrow, 4, nullptr, nullptr), 4);
    EXPECT_EQ(std::string(narrow), "\xE2\x82\xAC");
    // WC_ERR_INVALID_CHARS is for UTF-8 only.
    EXPECT_EQ(WideCharToMultiByte(CP_WINDOWS_1252, WC_ERR_INVALID_CHARS, euro, -1, narrow, 4,
                                  nullptr, nullptr),
              0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
    BOOL used = FALSE;
    // Asking whether a default character was used is refused for the narrow code page, even when
    // the buffer is large enough.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, euro, -1, narrow, 4, nullptr, &used), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(CodePage, NarrowOutputHelperIsTheNarrowCodePage) {
    // This mixes ASCII, a two-, three- and four-byte character, and the escape unit U+DCE9, which
    // the output helper turns back into the single byte E9.
    const WCHAR text[] = {'a', 0xFC, 0x20AC, 0x738B, 0xD83D, 0xDE00, 0xDCE9, 'z', 0};
    EXPECT_EQ(WideToNarrow(text), std::string("a\xC3\xBC\xE2\x82\xAC\xE7\x8E\x8B\xF0\x9F\x98\x80"
                                              "\xE9z"));
    // The reverse helper keeps the lone E9 as U+DCE9, matching the API's escape rule.
    EXPECT_EQ(BytesToWide("a\xC3\xBC\xE9z"), WString({u'a', 0x00FC, 0xDCE9, u'z'}));
}

} // namespace
