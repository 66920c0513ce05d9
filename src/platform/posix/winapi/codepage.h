// The narrow code page of the POSIX build (UTF-8, with each byte of an invalid
// sequence kept as the lone surrogate U+DC80 + (byte - 0x80)), for the platform
// code that converts without the Windows calls' buffer protocol. kernel.cpp
// holds the conversions and says which of them meet those surrogates.
#pragma once

#include "platform/posix/winapi/winapi.h"

#include <cstddef>
#include <string>

// UTF-16 text, as the Windows operations of this build take and give it.
using WString = std::basic_string<WCHAR>;

// Length of a zero-terminated UTF-16 text (wcslen is no use where wchar_t is 32 bits).
size_t WideLength(const WCHAR* text);

// Bytes to UTF-16; never fails (invalid bytes become escape units).
WString NarrowToWide(const char* bytes, size_t length);
// Strict UTF-8 to UTF-16: false for any byte that is not part of a well-formed
// sequence.
bool NarrowToWideStrict(const char* bytes, size_t length, WString& out);
// UTF-16 to bytes for showing: escape units become their bytes again, any other
// unpaired surrogate '?'.
std::string WideToNarrowShown(const WCHAR* text, size_t length);
// UTF-16 to strict UTF-8: false for any unpaired surrogate, escape units too.
bool WideToNarrowStrict(const WCHAR* text, size_t length, std::string& out);
