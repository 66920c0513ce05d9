// SID helpers shared inside the POSIX platform layer.
#pragma once

#include "platform/platform.h"

#include <initializer_list>
#include <string>
#include <vector>

// Binary SID of revision 1 with a 48-bit authority and the given subauthorities.
std::vector<BYTE> MakeSid(ULONGLONG authority, std::initializer_list<DWORD> subAuthorities);
std::vector<BYTE> MakeSid(ULONGLONG authority, const std::vector<DWORD>& subAuthorities);

// "S-1-..." text of a valid SID (authority in decimal below 2^32, else 0x%012llX as Windows
// prints it).
std::string SidToText(const BYTE* sid);

// Parses "S-1-..." (decimal or 0x authority) or a two-letter SDDL alias; false when it names no
// SID.
bool TextToSid(const std::string& text, std::vector<BYTE>& sid);

// Length in bytes if the bytes at sid (at most avail) form a valid SID, else 0.
size_t ValidSidLength(const BYTE* sid, size_t avail);

// The machine's stable local domain SID S-1-5-21-a-b-c (from /etc/machine-id).
const std::vector<BYTE>& LocalDomainSid();

// Copies bytes into a LocalAlloc'd block (nullptr and last error 8 on failure).
void* LocalCopy(const void* data, size_t size);

// The two-letter SDDL alias that names a valid SID, or nullptr when it has none.
const char* SidAlias(const BYTE* sid);

// The SID that a two-letter SDDL alias names (upper case only); false for any other text.
bool AliasToSid(const std::string& alias, std::vector<BYTE>& sid);

// The value of a hexadecimal digit in either case, or -1.
int HexDigit(char c);
