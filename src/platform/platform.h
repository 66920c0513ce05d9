// The one header through which the tool reaches the operating system.
//
// On Windows it brings in the system headers, and the tool calls the real
// advapi32, netapi32 and kernel32. Elsewhere it declares the same operations,
// by their Windows names and signatures, and src/platform/posix implements them
// over the machine's own accounts and files.
#pragma once

#ifdef _WIN32
#include <windows.h>
#include <sddl.h>
#include <aclapi.h>
#include <lm.h>
#define ACLFERRY_WIDE_(x) L##x
#else
#include "platform/posix/winapi.h"
#define ACLFERRY_WIDE_(x) u##x
#endif

#include <cstdio>
#include <string>

// A UTF-16 string literal: WSTR("abc") is const WCHAR[4] in both builds.
#define WSTR(x) ACLFERRY_WIDE_(x)

using WString = std::basic_string<WCHAR>;

// Length of a zero-terminated UTF-16 text (wcslen is no use where wchar_t is 32 bits).
size_t WideLength(const WCHAR* text);

// The narrow output helper: the bytes written for UTF-16 text. On Windows that
// is what the C runtime writes in the "C" locale: each code unit up to 0xFF
// becomes the byte of that value, and a unit above 0xFF, which has no byte in
// that locale, becomes '?' so that the rest of the text still shows. Natively
// it is the narrow code page, UTF-8: a lone surrogate U+DC80..U+DCFF (a byte
// that was not UTF-8) becomes that byte again, any other unpaired surrogate '?'.
std::string WideToCBytes(const WCHAR* text);
std::string WideToCBytes(const WString& text);

// Widens narrow text: on Windows byte by byte (each byte becomes the code unit
// of the same value, as the runtime widens a narrow argument of a wide format);
// natively through the narrow code page, as MultiByteToWideChar(CP_ACP) does,
// so that WideToCBytes(BytesToWide(bytes)) gives the bytes back on both.
WString BytesToWide(const std::string& text);

// The code page of Security lines that are not valid text in the narrow code
// page, as records written by the Windows build on a Windows-1252 machine are
// natively. On Windows it is the ANSI code page itself.
#ifdef _WIN32
#define LEGACY_RECORD_CODE_PAGE CP_ACP
#else
#define LEGACY_RECORD_CODE_PAGE CP_WINDOWS_1252
#endif
