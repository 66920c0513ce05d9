// POSIX ACLs: the kernel's attribute layout, and the DACL that a file without
// a stored descriptor stands for, from its owner, group, mode and POSIX ACLs,
// as Samba shows it (PosixToDacl, at the end). The other direction, the POSIX
// side that a DACL gives a file, is in dacltoposix.cpp.
#include "platform/posix/winapi/files/posixacl.h"
#include "platform/posix/winapi/accounts/accounts.h"
#include "platform/posix/winapi/byteorder.h"
#include "platform/posix/winapi/security/security.h"

#include <algorithm>
#include <sys/stat.h>

const char kPosixAccessAttribute[] = "system.posix_acl_access";
const char kPosixDefaultAttribute[] = "system.posix_acl_default";

namespace {

const DWORD kPosixAclVersion = 2;

// ---- From the POSIX side to a DACL ----------------------------------------------

// Access rights that make up the DACL of a file without a stored descriptor.
const DWORD kDelete = 0x00010000;
const DWORD kWriteDac = 0x00040000;
const DWORD kWriteOwner = 0x00080000;
const DWORD kFileDeleteChild = 0x00000040;

void AppendAce(std::vector<BYTE>& acl, BYTE flags, DWORD mask, const std::vector<BYTE>& sid) {
    size_t size = 8 + sid.size();
    acl.push_back(ACCESS_ALLOWED_ACE_TYPE);
    acl.push_back(flags);
    PutLe16(acl, static_cast<WORD>(size));
    PutLe32(acl, mask);
    acl.insert(acl.end(), sid.begin(), sid.end());
}

// The rights that one rwx triplet of the mode grants, as Samba shows them.
DWORD ModeRights(unsigned bits, bool directory) {
    if (bits == 7)
        return FILE_ALL_ACCESS;
    DWORD mask = 0;
    if (bits & 4)
        mask |= FILE_GENERIC_READ;
    if (bits & 2) {
        mask |= FILE_GENERIC_WRITE | kDelete | kWriteDac | kWriteOwner;
        if (directory)
            mask |= kFileDeleteChild;
    }
    if (bits & 1)
        mask |= FILE_GENERIC_EXECUTE;
    return mask;
}

struct SimpleAce {
    BYTE flags;
    DWORD mask;
    std::vector<BYTE> sid;
};

// The ACEs of one POSIX ACL in the order Samba shows them: the owning user
// first and everyone else last; between them the named users, the owning group
// and the named groups, those that grant nothing first in the ACL's order, then
// the others in the reverse of it. The mask limits all but the first and last.
// In a default ACL the owning user and group are CREATOR OWNER and CREATOR GROUP.
typedef std::function<std::vector<BYTE>(bool group, uint32_t id)> IdSids;

std::vector<SimpleAce> PosixAces(const std::vector<PosixAclEntry>& entries, const FileFacts& facts,
                                 bool isDefault, const IdSids& sidOf) {
    bool directory = S_ISDIR(facts.mode);
    unsigned mask = 7;
    for (const PosixAclEntry& e : entries)
        if (e.tag == kPosixMask)
            mask = e.perm;
    std::vector<SimpleAce> first, none, some, last;
    for (const PosixAclEntry& e : entries) {
        switch (e.tag) {
        case kPosixUserObj:
            first.push_back({0, ModeRights(e.perm, directory),
                             isDefault ? MakeSid(3, {0}) : sidOf(false, facts.uid)});
            break;
        case kPosixOther:
            last.push_back({0, ModeRights(e.perm, directory), MakeSid(1, {0})});
            break;
        case kPosixUser:
        case kPosixGroupObj:
        case kPosixGroup: {
            std::vector<BYTE> sid = e.tag == kPosixUser    ? sidOf(false, e.id)
                                    : e.tag == kPosixGroup ? sidOf(true, e.id)
                                    : isDefault            ? MakeSid(3, {1})
                                                           : sidOf(true, facts.gid);
            unsigned perm = e.perm & mask;
            (perm == 0 ? none : some).push_back({0, ModeRights(perm, directory), sid});
            break;
        }
        default:
            break;
        }
    }
    std::vector<SimpleAce> aces = first;
    aces.insert(aces.end(), none.begin(), none.end());
    aces.insert(aces.end(), some.rbegin(), some.rend());
    aces.insert(aces.end(), last.begin(), last.end());
    return aces;
}

std::vector<BYTE> BuildAcl(const std::vector<SimpleAce>& aces) {
    std::vector<BYTE> body;
    for (const SimpleAce& ace : aces)
        AppendAce(body, ace.flags, ace.mask, ace.sid);
    size_t size = 8 + body.size();
    std::vector<BYTE> acl = {ACL_REVISION, 0};
    PutLe16(acl, static_cast<WORD>(size));
    PutLe16(acl, static_cast<WORD>(aces.size()));
    PutLe16(acl, 0);
    acl.insert(acl.end(), body.begin(), body.end());
    return acl;
}

} // namespace

bool ParsePosixAcl(const std::vector<BYTE>& value, std::vector<PosixAclEntry>& entries) {
    entries.clear();
    if (value.size() < 4 || (value.size() - 4) % 8 != 0)
        return false;
    const BYTE* p = value.data();
    if (ReadLe32(p) != kPosixAclVersion)
        return false;
    for (size_t at = 4; at < value.size(); at += 8) {
        const BYTE* e = p + at;
        PosixAclEntry entry;
        entry.tag = ReadLe16(e);
        entry.perm = ReadLe16(e + 2) & 7u;
        entry.id = ReadLe32(e + 4);
        entries.push_back(entry);
    }
    return true;
}

std::vector<BYTE> EncodePosixAcl(std::vector<PosixAclEntry> entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const PosixAclEntry& a, const PosixAclEntry& b) {
                         return a.tag != b.tag ? a.tag < b.tag : a.id < b.id;
                     });
    std::vector<BYTE> value;
    value.reserve(4 + 8 * entries.size());
    PutLe32(value, kPosixAclVersion);
    for (const PosixAclEntry& e : entries) {
        bool named = e.tag == kPosixUser || e.tag == kPosixGroup;
        PutLe16(value, e.tag);
        PutLe16(value, static_cast<WORD>(e.perm & 7u));
        PutLe32(value, named ? e.id : 0xFFFFFFFFu); // the kernel's "no id"
    }
    return value;
}

std::vector<PosixAclEntry> ModeEntries(mode_t mode) {
    return {{kPosixUserObj, (mode >> 6) & 7u, 0},
            {kPosixGroupObj, (mode >> 3) & 7u, 0},
            {kPosixOther, mode & 7u, 0}};
}

std::vector<BYTE> PosixToDacl(const FileFacts& facts, const std::vector<PosixAclEntry>& access,
                              const std::vector<PosixAclEntry>* defaults, const IdSids& sidOf) {
    std::vector<SimpleAce> aces = PosixAces(access, facts, false, sidOf);
    if (!S_ISDIR(facts.mode))
        return BuildAcl(aces);
    const BYTE inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    std::vector<SimpleAce> inherited;
    if (defaults != nullptr) {
        inherited = PosixAces(*defaults, facts, true, sidOf);
        std::vector<SimpleAce> merged, rest;
        for (const SimpleAce& a : aces) {
            auto same = [&a](const SimpleAce& d) { return d.sid == a.sid && d.mask == a.mask; };
            auto it = std::find_if(inherited.begin(), inherited.end(), same);
            if (it == inherited.end()) {
                rest.push_back(a);
                continue;
            }
            merged.push_back({inherit, a.mask, a.sid});
            inherited.erase(it);
        }
        aces = merged;
        aces.insert(aces.end(), rest.begin(), rest.end());
    } else {
        inherited = {{0, FILE_ALL_ACCESS, MakeSid(3, {0})},
                     {0, ModeRights(5, true), MakeSid(3, {1})},
                     {0, ModeRights(5, true), MakeSid(1, {0})}};
    }
    for (SimpleAce& ace : inherited) {
        ace.flags = inherit | INHERIT_ONLY_ACE;
        aces.push_back(ace);
    }
    return BuildAcl(aces);
}
