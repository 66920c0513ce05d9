// The security.NTACL extended attribute: where Linux file servers keep a file's
// Windows security descriptor, in the NDR encoding of the xattr_NTACL structure
// (little-endian): uint16 version, uint16 union level (equal to the version),
// then the version's body. We write version 1 (with a digest of the value
// inside it, below) and read versions 1 to 4.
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
// order) whose offsets count from byte 0 of the value, with a 4-byte digest of
// the value in front of the last part present (between the group SID and the
// DACL, for every descriptor that has a DACL and no SACL). No offset points
// at the digest, so every reader of version 1 reads the descriptor as if it
// were not there.
//
// Why the digest: ext4 keeps a value of more than about 64 bytes in an
// attribute block that inodes with identical attributes share, and finds a
// block to share by a 32-bit key made from the value one 32-bit word at a
// time, rotating 16 bits before each word. Equal words an even number of words
// apart cancel in that key; without the digest the uid of a Unix User owner
// and the gid of a Unix Group group cancel against the same SIDs in the DACL,
// descriptors that differ only in owner and group all get one key, and every
// write compares its block with each of theirs. The digest is a function of
// the whole value, so identical values still share a block and distinct ones
// get keys as unrelated as distinct digests.
std::vector<BYTE> EncodeNtAcl(const StoredSecurity& sd);

// Size of the digest that EncodeNtAcl puts into a value.
const size_t kNtAclDigestSize = 4;

// The digest of a value (its digest bytes zero): FNV-1a of the bytes, mixed
// by MurmurHash3's finalizer.
DWORD NtAclDigest(const BYTE* value, size_t size);

// Reads a value of version 1 to 4 (the hashes of versions 2 to 4 are skipped,
// not checked; so is a digest of version 1, or any other bytes between the
// parts of the descriptor). Returns 0, or ERROR_INVALID_SECURITY_DESCR for any other
// version, a null descriptor pointer, a truncated or malformed value.
DWORD DecodeNtAcl(const BYTE* value, size_t size, StoredSecurity& sd);
