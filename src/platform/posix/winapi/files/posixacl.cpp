// POSIX ACLs, and the POSIX side of a file in both directions: the DACL that a
// file's owner, group, mode and POSIX ACLs stand for (PosixToDacl, at the end),
// and the POSIX side that a DACL gives a file, as Samba writes it when a client
// sets a DACL with Samba's default settings. What Samba does was measured with
// `samba-tool ntacl set --use-s3fs` (Samba 4.17) and reads as follows.
//
// Which ACEs count: allow and deny ACEs whose SID maps to a uid or a gid (or is
// Everyone); others (unmapped SIDs, object ACEs) are left out. The access ACL
// takes the ACEs that apply to the file itself (not INHERIT_ONLY; on a file
// every non-inherit-only ACE); CREATOR OWNER and CREATOR GROUP mean nothing
// there. A directory's default ACL takes the ACEs that both OBJECT_INHERIT and
// CONTAINER_INHERIT (NO_PROPAGATE is not expressible and ignored); in it
// CREATOR OWNER is the owning user entry and CREATOR GROUP the owning group
// entry, and the file's own owner and group are named entries.
//
// Rights: read from FILE_READ_DATA, write from FILE_WRITE_DATA or
// FILE_APPEND_DATA, execute from FILE_EXECUTE; GENERIC_ALL gives all three,
// GENERIC_READ, GENERIC_WRITE and GENERIC_EXECUTE one each. Several allow ACEs
// for one SID add up.
//
// Deny ACEs: a deny takes its rights away from the allow ACEs that follow for
// the same SID; a deny for Everyone from every allow that follows. A SID with a
// deny ACE gets what Everyone is allowed, less what it is denied, on top of its
// own allows. A SID with allows only gets exactly those.
//
// Access ACL entries: the owner's ACE is the owning user entry, the owning
// group's ACE the owning group entry, Everyone is "other". Without an ACE for
// the owner, a directory's owner gets rwx; a file's owner keeps its mode bits,
// with the rights of the groups it is a member of that have ACEs added, then
// Everyone's rights when that is still nothing, and at least read. Without an
// ACE for the owning group, the owning group gets Everyone's rights. The owner
// and the owning group are also named entries with the same rights (so that the
// rights stay with the account after a change of owner), and the mask is rwx;
// the kernel derives the mode bits from the ACL (the group bits are the mask).
//
// Default ACL entries: without CREATOR OWNER the owning user entry gets rwx;
// without CREATOR GROUP the owning group entry gets Everyone's inheritable
// rights; the directory's owner and group are named entries with those rights
// unless an ACE names them; the mask is rwx.
//
// A DACL none of whose ACEs for the file itself map leaves the POSIX side as it
// is (also the default ACL); a directory whose DACL has no mapped inheritable
// ACE loses its default ACL.
#include "platform/posix/winapi/files/posixacl.h"
#include "platform/posix/winapi/accounts/accounts.h"
#include "platform/posix/winapi/byteorder.h"
#include "platform/posix/winapi/security/security.h"

#include <algorithm>
#include <map>
#include <sys/stat.h>
#include <utility>

const char kPosixAccessAttribute[] = "system.posix_acl_access";
const char kPosixDefaultAttribute[] = "system.posix_acl_default";

namespace {

const DWORD kPosixAclVersion = 2;

const DWORD kFileReadData = 0x0001;
const DWORD kFileWriteData = 0x0002;
const DWORD kFileAppendData = 0x0004;
const DWORD kFileExecute = 0x0020;
const DWORD kGenericAll = 0x10000000;
const DWORD kGenericExecute = 0x20000000;
const DWORD kGenericWrite = 0x40000000;
const DWORD kGenericRead = 0x80000000;

// What one principal gets from the ACEs, in the ACEs' order.
struct Rights {
    unsigned allowed = 0;
    unsigned denied = 0;
    bool hasAllow = false;
    bool hasDeny = false;
};

// The ACEs of one side (the file itself, or what children inherit).
struct Side {
    bool mapped = false;
    std::map<std::pair<int, uint32_t>, Rights> principals;
    unsigned everyoneDenied = 0;

    void Add(const PosixPrincipal& p, bool allow, unsigned bits) {
        mapped = true;
        Rights& r = principals[std::make_pair(static_cast<int>(p.kind), p.id)];
        if (allow) {
            r.allowed |= bits & ~(r.denied | everyoneDenied);
            r.hasAllow = true;
        } else {
            r.denied |= bits;
            r.hasDeny = true;
            if (p.kind == PosixPrincipal::kEveryone)
                everyoneDenied |= bits;
        }
    }
    const Rights* Find(PosixPrincipal::Kind kind, uint32_t id = 0) const {
        auto it = principals.find(std::make_pair(static_cast<int>(kind), id));
        return it == principals.end() ? nullptr : &it->second;
    }
    unsigned Everyone() const {
        const Rights* r = Find(PosixPrincipal::kEveryone);
        return r != nullptr ? r->allowed : 0;
    }
    // The rwx bits of a user or group entry.
    unsigned Of(const Rights& r) const {
        if (r.hasDeny)
            return r.allowed | (Everyone() & ~r.denied);
        return r.allowed;
    }
};

// The named entries of one side. On the access side (ownerIsObj) the owner's
// and the group's ACEs are the owning entries, and the named entries for them
// copy those; on the default side an ACE naming them is a named entry like any
// other, and they get the owning entries' rights where no ACE names them.
void NamedEntries(const Side& side, uint32_t ownerId, unsigned ownerPerm, uint32_t groupId,
                  unsigned groupPerm, bool ownerIsObj, std::vector<PosixAclEntry>& out) {
    bool ownerNamed = false, groupNamed = false;
    for (const auto& p : side.principals) {
        PosixPrincipal::Kind kind = static_cast<PosixPrincipal::Kind>(p.first.first);
        uint32_t id = p.first.second;
        if (kind == PosixPrincipal::kUser) {
            if (id == ownerId) {
                ownerNamed = true;
                if (ownerIsObj)
                    continue;
            }
            out.push_back({kPosixUser, side.Of(p.second), id});
        } else if (kind == PosixPrincipal::kGroup) {
            if (id == groupId) {
                groupNamed = true;
                if (ownerIsObj)
                    continue;
            }
            out.push_back({kPosixGroup, side.Of(p.second), id});
        }
    }
    if (!ownerNamed || ownerIsObj)
        out.push_back({kPosixUser, ownerPerm, ownerId});
    if (!groupNamed || ownerIsObj)
        out.push_back({kPosixGroup, groupPerm, groupId});
}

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

unsigned AccessMaskToPosix(DWORD mask) {
    unsigned bits = 0;
    if (mask & (kFileReadData | kGenericRead | kGenericAll))
        bits |= 4;
    if (mask & (kFileWriteData | kFileAppendData | kGenericWrite | kGenericAll))
        bits |= 2;
    if (mask & (kFileExecute | kGenericExecute | kGenericAll))
        bits |= 1;
    return bits;
}

PosixSide DaclToPosix(const BYTE* dacl, const FileFacts& facts,
                      const std::function<PosixPrincipal(const BYTE* sid)>& principalOf,
                      const std::function<bool(uint32_t gid)>& ownerInGroup) {
    PosixSide result;
    if (dacl == nullptr)
        return result;
    const bool directory = S_ISDIR(facts.mode);
    const uint32_t uid = facts.uid;
    const uint32_t gid = facts.gid;
    Side access, inherit;
    size_t count = ReadLe16(dacl + 4);
    const BYTE* ace = dacl + 8;
    for (size_t i = 0; i < count; ++i) {
        BYTE type = ace[0];
        BYTE flags = ace[1];
        size_t size = ReadLe16(ace + 2);
        DWORD mask = ReadLe32(ace + 4);
        const BYTE* sid = ace + 8;
        ace += size;
        if (type != ACCESS_ALLOWED_ACE_TYPE && type != ACCESS_DENIED_ACE_TYPE)
            continue;
        bool allow = type == ACCESS_ALLOWED_ACE_TYPE;
        PosixPrincipal p = principalOf(sid);
        if (p.kind == PosixPrincipal::kNone)
            continue;
        unsigned bits = AccessMaskToPosix(mask);
        if (!(flags & INHERIT_ONLY_ACE) && p.kind != PosixPrincipal::kCreatorOwner &&
            p.kind != PosixPrincipal::kCreatorGroup)
            access.Add(p, allow, bits);
        if (directory && (flags & OBJECT_INHERIT_ACE) && (flags & CONTAINER_INHERIT_ACE))
            inherit.Add(p, allow, bits);
    }
    if (!access.mapped)
        return result;
    result.change = true;

    // The access ACL.
    unsigned everyone = access.Everyone();
    const Rights* ownerAce = access.Find(PosixPrincipal::kUser, uid);
    unsigned owner;
    if (ownerAce != nullptr) {
        owner = access.Of(*ownerAce);
    } else if (directory) {
        owner = 7;
    } else {
        owner = (facts.mode >> 6) & 7u;
        for (const auto& p : access.principals)
            if (p.first.first == PosixPrincipal::kGroup && ownerInGroup(p.first.second))
                owner |= access.Of(p.second);
        if (owner == 0)
            owner = everyone;
        if (owner == 0)
            owner = 4;
    }
    const Rights* groupAce = access.Find(PosixPrincipal::kGroup, gid);
    unsigned group = groupAce != nullptr ? access.Of(*groupAce) : everyone;
    result.access = {{kPosixUserObj, owner, 0},
                     {kPosixGroupObj, group, 0},
                     {kPosixMask, 7, 0},
                     {kPosixOther, everyone, 0}};
    NamedEntries(access, uid, owner, gid, group, true, result.access);

    // The default ACL of a directory.
    if (!directory || !inherit.mapped)
        return result;
    result.hasDefault = true;
    unsigned inheritEveryone = inherit.Everyone();
    const Rights* co = inherit.Find(PosixPrincipal::kCreatorOwner);
    const Rights* cg = inherit.Find(PosixPrincipal::kCreatorGroup);
    unsigned defOwner = co != nullptr ? inherit.Of(*co) : 7;
    unsigned defGroup = cg != nullptr ? inherit.Of(*cg) : inheritEveryone;
    result.defaults = {{kPosixUserObj, defOwner, 0},
                       {kPosixGroupObj, defGroup, 0},
                       {kPosixMask, 7, 0},
                       {kPosixOther, inheritEveryone, 0}};
    NamedEntries(inherit, uid, defOwner, gid, defGroup, false, result.defaults);
    return result;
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
