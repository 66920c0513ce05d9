// POSIX ACLs: the kernel's attribute layout, and the POSIX side of a file in
// both directions: the POSIX side that a DACL gives a file (its access ACL, a
// directory's default ACL and, through the access ACL, its mode bits), which
// grants no account more than the DACL does (dacltoposix.cpp); and the DACL
// that a file without a stored descriptor has, from its owner, group, mode and
// POSIX ACLs, as Samba shows it (posixacl.cpp).
#pragma once

#include "platform/posix/winapi/winapi.h"
#include "platform/posix/winapi/files/files.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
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

// What a SID stands for on the POSIX side of a file, for the accounts of the
// restoring machine.
struct PosixPrincipal {
    enum Kind {
        kNone,         // no account's token holds it (SYSTEM, Administrators, ...)
        kUser,         // a uid
        kGroup,        // a gid
        kEveryone,     // in every token: Everyone, Authenticated Users, Users
        kCreatorOwner, // placeholders that inheritance puts the creator in for
        kCreatorGroup, //   (and its primary group)
        kOwnerRights,  // the owner of the object
        kUnknown,      // may or may not be in a token: no Unix account stands
                       //   for it (INTERACTIVE, a foreign domain's SID ...)
    } kind = kNone;
    uint32_t id = 0;
};

// What the POSIX side asks of the machine's accounts.
class PosixAccounts {
  public:
    virtual ~PosixAccounts() = default;
    // What a SID stands for; any error but 0 when the account source could
    // not be asked.
    virtual DWORD Principal(const BYTE* sid, PosixPrincipal& principal) = 0;
    // The gids of user uid's groups (sorted) and its primary gid; false when
    // the user's groups are not known.
    virtual bool Groups(uint32_t uid, std::vector<uint32_t>& gids, uint32_t& primary) = 0;
    // The users the machine lists; false when it can list none.
    virtual bool Users(std::vector<uint32_t>& uids) = 0;
};

// One POSIX ACL by its kinds of entries; the mask is the union of the
// entries of the group class. exactOnly holds the named users that are there
// only so that an account gets exactly its rights rather than less.
struct PosixAclModel {
    unsigned user = 0;
    std::map<uint32_t, unsigned> users;
    unsigned group = 0;
    std::map<uint32_t, unsigned> groups;
    unsigned other = 0;
    std::set<uint32_t> exactOnly;
};

// Why the kernel may grant an account less than the DACL does.
enum PosixShortfall : unsigned {
    kShortUnknownSid = 1,   // an ACE whose SID is no Unix account decides some rights
    kShortInexact = 2,      // POSIX ACLs cannot give some account exactly its rights
    kShortChildren = 4,     // ... on what is created in the folder
    kShortUnlisted = 8,     // accounts could not be listed to make them exact
    kShortMembership = 16,  // an account's groups are not known here
    kShortTooLarge = 32,    // the ACL was made smaller to fit the file system
    kShortOwnerOnly = 64,   // ... down to the owner's entry alone
    kShortNoPosixAcls = 128 // the file system keeps no POSIX ACLs: mode bits only
};

// The POSIX side that a DACL gives one file: its access ACL, a directory's
// default ACL, and why some account may get less than the DACL gives it
// (PosixShortfall bits; unknownSid is the first such SID, as text).
struct PosixSide {
    PosixAclModel access;
    bool hasDefault = false;
    PosixAclModel defaults;
    unsigned shortfall = 0;
    std::string unknownSid;
};

// Works out the POSIX side of dacl (a valid ACL; null for a null DACL) for a
// file with the given owner, group and mode (see dacltoposix.cpp). An error
// when the accounts could not be asked.
DWORD DaclToPosix(const BYTE* dacl, const FileFacts& facts, PosixAccounts& accounts,
                  PosixSide& side);

// The entries of a model: the three of the mode alone when nothing is named,
// else with the named entries and the mask.
std::vector<PosixAclEntry> PosixAclEntries(const PosixAclModel& model);

// A smaller model for a file system whose limit the ACL exceeds, step by
// step: 1 leaves out the named users that are there only for exactness, 2
// also the named users whose own entry grants them no more than the entries
// they would fall under, 3 keeps the owner's entry and grants nothing else.
// isDefault: the model is a default ACL, whose owning group is not known;
// else owningGroup is the file's group.
PosixAclModel SmallerPosixAcl(const PosixAclModel& model, int step, bool isDefault,
                              const uint32_t* owningGroup, PosixAccounts& accounts);

// The permission bits (0777) that grant nobody more than the model where the
// file system keeps no ACL: each named entry's account falls under the owning
// group or under other, so those get no more than any named entry.
mode_t PosixModeOnly(const PosixAclModel& model);

// The rwx bits (4 read, 2 write, 1 execute) that an access mask gives: read
// from FILE_READ_DATA, write from FILE_WRITE_DATA and FILE_APPEND_DATA both
// (POSIX write lets one append and overwrite alike), execute from
// FILE_EXECUTE; generic rights count as what they stand for.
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
