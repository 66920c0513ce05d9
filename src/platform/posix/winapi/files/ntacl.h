// The security.NTACL extended attribute: where Linux file servers keep a file's
// Windows security descriptor, in the NDR encoding of the xattr_NTACL structure
// (little-endian): uint16 version, uint16 union level (equal to the version),
// then the version's body. We write version 1 and read versions 1 to 4.
#pragma once

#include "platform/posix/winapi/winapi.h"

#include <string>
#include <vector>

// Name of the extended attribute.
extern const char kNtAclAttribute[];

// One security descriptor taken apart. An empty part is absent; a DACL that is
// present but null (no access control) is SE_DACL_PRESENT in control with an
// empty dacl, and likewise for the SACL.
struct StoredSecurity {
    WORD control = 0;
    std::vector<BYTE> owner;
    std::vector<BYTE> group;
    std::vector<BYTE> sacl;
    std::vector<BYTE> dacl;
};

// The attribute value of version 1: 01 00 01 00, the pointer id 00 00 02 00,
// then the descriptor in self-relative form (owner, group, SACL, DACL in that
// order) whose offsets count from byte 0 of the value.
std::vector<BYTE> EncodeNtAcl(const StoredSecurity& sd);

// Reads a value of version 1 to 4 (the hashes of versions 2 to 4 are skipped,
// not checked). Returns 0, or ERROR_INVALID_SECURITY_DESCR for any other
// version, a null descriptor pointer, a truncated or malformed value.
DWORD DecodeNtAcl(const BYTE* value, size_t size, StoredSecurity& sd);
