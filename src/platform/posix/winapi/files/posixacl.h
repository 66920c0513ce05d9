// POSIX ACLs: the kernel's attribute layout, and the POSIX side of a file in
// both directions: the POSIX side that a DACL gives a file (its access ACL, a
// directory's default ACL and, through the access ACL, its mode bits), mapped
// as Samba maps a DACL that a client sets; and the DACL that a file without a
// stored descriptor has, from its owner, group, mode and POSIX ACLs.
#pragma once

#include "platform/posix/winapi/winapi.h"
#include "platform/posix/winapi/files/files.h"

#include <cstdint>
#include <functional>
#include <vector>

extern const char kPosixAccessAttribute[];  // system.posix_acl_access
extern const char kPosixDefaultAttribute[]; // system.posix_acl_default

enum : WORD {
    kPosixUserObj = 0x01,
    kPosixUser = 0x02,
    kPosixGroupObj = 0x04,
    kPosixGroup = 0x08,
    kPosixMask = 0x10,
    kPosixOther = 0x20,
};

struct PosixAclEntry {
    WORD tag;
    unsigned perm; // rwx bits: 4 read, 2 write, 1 execute
    DWORD id;      // uid or gid of a named entry, else 0
};

// Parses an attribute value; false when it is not a POSIX ACL.
bool ParsePosixAcl(const std::vector<BYTE>& value, std::vector<PosixAclEntry>& entries);

// The attribute value of entries, put in the order the kernel requires (by tag,
// then by id).
std::vector<BYTE> EncodePosixAcl(std::vector<PosixAclEntry> entries);

// The three entries that the permission bits of mode stand for.
std::vector<PosixAclEntry> ModeEntries(mode_t mode);

// What a SID stands for on the POSIX side of a file.
struct PosixPrincipal {
    enum Kind { kNone, kUser, kGroup, kEveryone, kCreatorOwner, kCreatorGroup } kind = kNone;
    uint32_t id = 0;
};

// The POSIX side that a DACL gives one file. change is false when no ACE of the
// DACL names anything POSIX can express; the file's ACLs and mode then stay as
// they are. hasDefault is false for a directory whose DACL passes nothing to
// new children through POSIX: its default ACL is removed.
struct PosixSide {
    bool change = false;
    std::vector<PosixAclEntry> access;
    bool hasDefault = false;
    std::vector<PosixAclEntry> defaults;
};

// Maps dacl (a valid ACL; null for a null DACL, which changes nothing) for a
// file with the given owner, group and mode. principalOf names what each SID
// stands for; ownerInGroup says whether the file's owner is a member of a group.
PosixSide DaclToPosix(const BYTE* dacl, const FileFacts& facts,
                      const std::function<PosixPrincipal(const BYTE* sid)>& principalOf,
                      const std::function<bool(uint32_t gid)>& ownerInGroup);

// The rwx bits that Samba gives for an access mask: read from FILE_READ_DATA,
// write from FILE_WRITE_DATA or FILE_APPEND_DATA, execute from FILE_EXECUTE,
// and the generic rights.
unsigned AccessMaskToPosix(DWORD mask);

// The DACL of a file that has no stored descriptor, as Samba derives it from
// the owner, the owning group, the mode bits and the POSIX ACLs: access is the
// access ACL (or the three entries of the mode), defaults a directory's default
// ACL (null when it has none). Every entry gets its ACE, even one that grants
// nothing. A directory adds what its new children inherit: its default ACL as
// inherit-only ACEs, where an ACE that the access ACL also has (same SID, same
// rights) becomes one ACE that applies to the directory and is inherited, put
// first; without a default ACL, a fixed set.
// sidOf gives the SID of the owner, the owning group and each named entry (a
// uid, or a gid when group is true), as the server shows it.
std::vector<BYTE>
PosixToDacl(const FileFacts& facts, const std::vector<PosixAclEntry>& access,
            const std::vector<PosixAclEntry>* defaults,
            const std::function<std::vector<BYTE>(bool group, uint32_t id)>& sidOf);
