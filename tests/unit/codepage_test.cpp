// The ANSI code page conversion (Windows-1252 in both builds) and its errors.
#include "platform/platform.h"

#include <gtest/gtest.h>

namespace {

TEST(CodePage, EveryByteRoundTripsThroughOneUnit) {
    char bytes[256];
    for (int i = 1; i < 256; ++i)
        bytes[i - 1] = static_cast<char>(i);
    bytes[255] = 0;
    WCHAR wide[256];
    ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, bytes, -1, wide, 256), 256);
    EXPECT_EQ(wide[255], 0);
    // Spot checks against Windows-1252, the undefined bytes included.
    EXPECT_EQ(wide[0x41 - 1], 0x0041);
    EXPECT_EQ(wide[0x80 - 1], 0x20AC);
    EXPECT_EQ(wide[0x81 - 1], 0x0081);
    EXPECT_EQ(wide[0x8D - 1], 0x008D);
    EXPECT_EQ(wide[0x8F - 1], 0x008F);
    EXPECT_EQ(wide[0x90 - 1], 0x0090);
    EXPECT_EQ(wide[0x9D - 1], 0x009D);
    EXPECT_EQ(wide[0x9F - 1], 0x0178);
    EXPECT_EQ(wide[0xFC - 1], 0x00FC);
    char back[256];
    ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, wide, -1, back, 256, nullptr, nullptr), 256);
    EXPECT_EQ(std::string(back), std::string(bytes));
}

TEST(CodePage, ErrorsAsWindowsGivesThem) {
    WCHAR wide[4] = {0x7777, 0x7777, 0x7777, 0x7777};
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, nullptr, -1, wide, 4), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abcd", -1, wide, 4), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, wide, 4), 4);
    EXPECT_EQ(WString(wide), WString(WSTR("abc")));
    // The size query.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abcdef", -1, nullptr, 0), 7);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 1, "abc", -1, wide, 4), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
}

TEST(CodePage, CLocaleBytesOfWideText) {
    const WCHAR text[] = {'a', 0xFC, 0x20AC, 'z', 0};
    EXPECT_EQ(WideToCBytes(text), std::string("a\xFC?z"));
    EXPECT_EQ(BytesToWide("a\xFCz"), WString(WSTR("a\u00FCz")));
}

} // namespace
