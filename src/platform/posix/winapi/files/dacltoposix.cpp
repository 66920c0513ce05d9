// The POSIX side that a DACL gives a file: an access ACL (and through it the
// mode bits) and a directory's default ACL under which the kernel grants no
// account more than the DACL grants it, and exactly what the DACL grants
// wherever POSIX ACLs can say so.
//
// The DACL's answer. For an account of this machine (its uid, and the gids of
// its groups as the account source gives them now), the access check reads
// the ACEs in order: an allow ACE whose SID is in the token grants its rights
// that no earlier ACE denied, a deny ACE denies those that no earlier ACE
// granted; inherit-only and object ACEs do not count. A token holds the
// account's S-1-22 SIDs (or the SIDs the source maps to its uid and gids),
// Everyone, Authenticated Users and Users; OWNER RIGHTS only for the owner.
// SYSTEM, Administrators and the other SIDs no account here can hold count for
// nobody. A SID that no Unix account stands for (INTERACTIVE, a foreign
// domain's account) may or may not be in a process's token: it counts as
// present in a deny ACE and absent in an allow ACE, so the kernel denies what
// such a SID could deny, and restore says so.
//
// Four rights count, each decided on its own: FILE_READ_DATA (read; list a
// folder), FILE_WRITE_DATA and FILE_APPEND_DATA (together POSIX write: writing
// lets one overwrite and append alike, and lets one add files and folders
// alike), FILE_EXECUTE (execute; traverse a folder).
//
// POSIX ACL entries. The kernel checks the owner against the owning user
// entry, then a named user against its entry, then a process in any group
// that has an entry against those entries (one of them must grant the whole
// request), and anybody else against "other". So:
// - the owning user entry is the owner's answer;
// - each user the DACL names gets a named entry with its answer;
// - the owning group and each group the DACL names get an entry that grants
//   only what the DACL grants every possible member of it: one that is in the
//   group and may be in any other group (counted against it where a deny ACE
//   names that group, and not for it where an allow ACE does);
// - other grants what the DACL grants an account in none of those groups;
// - where some account of the machine gets less than its answer from the
//   group entries (a deny for one group that some members of another have, or
//   two groups whose rights add up), it gets a named entry with its answer.
//   That needs the machine's accounts listed, and only the accounts listed
//   get it; the others still get no more than their answer.
//
// Default ACL. A new object gets the default ACL as its access ACL, with its
// creator as the owner and the creator's primary group (or the folder's group
// when the folder is setgid) as the owning group, and a new folder gets it as
// its default ACL too. Windows gives the new object what the folder's
// inheritable ACEs pass on, with CREATOR OWNER and CREATOR GROUP put in for
// the creator and its primary group; a folder that passes nothing on gives
// the creator's default DACL (SYSTEM, Administrators and the creator itself).
// One default ACL must serve every creator, files and folders, and folders
// below folders: each entry grants the least of what the objects that any
// possible creator makes would grant it. The possible creators are those the
// kernel lets create there: the owner, the named users, and any member of a
// group (or, for "other", of none) whose entry lets one create; in the
// folders they make, likewise with the default ACL.
//
// Nothing is worked out from the mode the file had: the DACL decides all.
#include "platform/posix/winapi/files/posixacl.h"
#include "platform/posix/winapi/byteorder.h"
#include "platform/posix/winapi/security/security.h"

#include <algorithm>
#include <iterator>
#include <sys/stat.h>
#include <utility>

namespace {

const DWORD kGenericAll = 0x10000000;
const DWORD kGenericExecute = 0x20000000;
const DWORD kGenericWrite = 0x40000000;
const DWORD kGenericRead = 0x80000000;

// The four rights that the POSIX side follows.
enum : unsigned {
    kRead = 1,       // FILE_READ_DATA, FILE_LIST_DIRECTORY
    kWriteData = 2,  // FILE_WRITE_DATA, FILE_ADD_FILE
    kAppendData = 4, // FILE_APPEND_DATA, FILE_ADD_SUBDIRECTORY
    kExecute = 8,    // FILE_EXECUTE, FILE_TRAVERSE
    kAllRights = 15,
};

// The rights that are asked of a file (append is never asked alone), of a
// folder, and of a new file (made without execute permission).
const unsigned kFileRights = kRead | kWriteData | kExecute;
const unsigned kFolderRights = kAllRights;
const unsigned kNewFileRights = kRead | kWriteData;

unsigned RightsOfMask(DWORD mask) {
    if (mask & kGenericAll)
        mask |= FILE_ALL_ACCESS;
    if (mask & kGenericRead)
        mask |= FILE_GENERIC_READ;
    if (mask & kGenericWrite)
        mask |= FILE_GENERIC_WRITE;
    if (mask & kGenericExecute)
        mask |= FILE_GENERIC_EXECUTE;
    unsigned rights = 0;
    if (mask & 0x1)
        rights |= kRead;
    if (mask & 0x2)
        rights |= kWriteData;
    if (mask & 0x4)
        rights |= kAppendData;
    if (mask & 0x20)
        rights |= kExecute;
    return rights;
}

unsigned RwxOfRights(unsigned rights) {
    return ((rights & kRead) ? 4u : 0u) |
           ((rights & (kWriteData | kAppendData)) == (kWriteData | kAppendData) ? 2u : 0u) |
           ((rights & kExecute) ? 1u : 0u);
}

unsigned RightsOfRwx(unsigned rwx) {
    return ((rwx & 4) ? kRead : 0u) | ((rwx & 2) ? kWriteData | kAppendData : 0u) |
           ((rwx & 1) ? kExecute : 0u);
}

// Whether the rights that matter can be an entry's answer exactly.
bool Expressible(unsigned rights, unsigned relevant) {
    return (RightsOfRwx(RwxOfRights(rights)) & relevant) == (rights & relevant);
}

// Whom an ACE names, for the POSIX side.
enum Who : unsigned char {
    kNobody,         // in no token here
    kEveryone,       // in every token
    kUser,           // uid id
    kGroup,          // gid id
    kOwnerRights,    // the object's owner
    kUnknown,        // may be in any token (unknownSids[id])
    kCreatorOwner,   // CREATOR OWNER, in an ACE that is passed on
    kCreatorGroup,   // CREATOR GROUP, likewise
    kCreator,        // the creator, in an ACE that a new object got
    kCreatorPrimary, // the creator's primary group, likewise
};

struct Ace {
    bool allow;
    bool object; // an object ACE: passed on, but never decides a right here
    BYTE flags;
    unsigned rights;
    Who who;
    uint32_t id;
};

typedef std::vector<Ace> Aces;

// Whether a SID is in a token: no, yes, maybe (a group whose members are not
// listed), or unknown (a SID that no Unix account stands for).
enum Presence : unsigned char { kNo, kYes, kMaybe, kUnknownSid };

// The token of an account, or of any one of a kind of accounts.
struct Token {
    bool owner = false; // OWNER RIGHTS; and the creator, in what a new object got
    bool hasUid = false;
    uint32_t uid = 0;                           // other users' SIDs are not in it
    const std::vector<uint32_t>* yes = nullptr; // gids in it, sorted
    const std::vector<uint32_t>* no = nullptr;  // gids not in it, sorted
    Presence otherGroups = kMaybe;              // any other gid
    Presence creatorPrimary = kNo;              // the creator's primary group
};

bool Holds(const std::vector<uint32_t>* gids, uint32_t gid) {
    return gids != nullptr && std::binary_search(gids->begin(), gids->end(), gid);
}

Presence PresenceOf(const Ace& ace, const Token& t) {
    switch (ace.who) {
    case kEveryone:
        return kYes;
    case kUser:
        return t.hasUid && ace.id == t.uid ? kYes : kNo;
    case kGroup:
        if (Holds(t.yes, ace.id))
            return kYes;
        if (Holds(t.no, ace.id))
            return kNo;
        return t.otherGroups;
    case kOwnerRights:
    case kCreator:
        return t.owner ? kYes : kNo;
    case kCreatorPrimary:
        return t.creatorPrimary;
    case kUnknown:
        return kUnknownSid;
    default:
        return kNo;
    }
}

// The rights a token gets: lower counts every SID whose presence is not
// known against the token; withUnknown counts the SIDs that no Unix account
// stands for in its favour; upper counts every one in its favour.
struct Outcome {
    unsigned lower = 0;
    unsigned withUnknown = 0;
    unsigned upper = 0;
};

Outcome Evaluate(const Aces& aces, const Token& t) {
    unsigned allowed[3] = {0, 0, 0};
    unsigned denied[3] = {0, 0, 0};
    for (const Ace& ace : aces) {
        if (ace.object || (ace.flags & INHERIT_ONLY_ACE) || ace.who == kNobody)
            continue;
        Presence p = PresenceOf(ace, t);
        if (p == kNo)
            continue;
        bool counts[3];
        if (ace.allow) {
            counts[0] = p == kYes;
            counts[1] = p == kYes || p == kUnknownSid;
            counts[2] = true;
        } else {
            counts[0] = true;
            counts[1] = p == kYes || p == kMaybe;
            counts[2] = p == kYes;
        }
        for (int i = 0; i < 3; ++i) {
            if (!counts[i])
                continue;
            if (ace.allow)
                allowed[i] |= ace.rights & ~denied[i];
            else
                denied[i] |= ace.rights & ~allowed[i];
        }
    }
    Outcome o;
    o.lower = allowed[0];
    o.withUnknown = allowed[1];
    o.upper = allowed[2];
    return o;
}

// What a new object gets from the ACEs of its folder: a file the ACEs that
// objects inherit; a folder the ACEs that containers inherit (effective, and
// passed on unless they do not propagate) and the ACEs that only objects
// inherit (passed on to its files). CREATOR OWNER and CREATOR GROUP become the
// creator and its primary group in the ACEs that apply to the new object.
Aces Inherit(const Aces& parent, bool folder) {
    Aces out;
    for (const Ace& ace : parent) {
        const BYTE f = ace.flags;
        const bool placeholder = ace.who == kCreatorOwner || ace.who == kCreatorGroup;
        const Who placed = ace.who == kCreatorOwner   ? kCreator
                           : ace.who == kCreatorGroup ? kCreatorPrimary
                                                      : ace.who;
        auto put = [&out, &ace](BYTE flags, Who who) {
            Ace a = ace;
            a.flags = static_cast<BYTE>(flags | INHERITED_ACE);
            a.who = who;
            out.push_back(a);
        };
        const BYTE inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
        if (!folder) {
            if (f & OBJECT_INHERIT_ACE)
                put(0, placed);
        } else if (f & CONTAINER_INHERIT_ACE) {
            if (f & NO_PROPAGATE_INHERIT_ACE) {
                put(0, placed);
            } else if (placeholder) {
                put(0, placed);
                put(static_cast<BYTE>(INHERIT_ONLY_ACE | (f & inherit)), ace.who);
            } else {
                put(static_cast<BYTE>(f & inherit), ace.who);
            }
        } else if ((f & OBJECT_INHERIT_ACE) && !(f & NO_PROPAGATE_INHERIT_ACE)) {
            put(INHERIT_ONLY_ACE | OBJECT_INHERIT_ACE, ace.who);
        }
    }
    if (out.empty()) // the creator's default DACL; SYSTEM and Administrators are nobody here
        out.push_back({true, false, INHERITED_ACE, kAllRights, kCreator, 0});
    return out;
}

Aces Effective(const Aces& aces) {
    Aces out;
    for (const Ace& ace : aces)
        if (!(ace.flags & INHERIT_ONLY_ACE) && !ace.object && ace.who != kNobody)
            out.push_back(ace);
    return out;
}

// ---- The machine's accounts, asked once each ----------------------------------

struct UserGroups {
    bool known = false;
    uint32_t primary = 0;
    std::vector<uint32_t> gids; // sorted
};

class Machine {
  public:
    explicit Machine(PosixAccounts& accounts) : accounts_(accounts) {}

    const UserGroups& Of(uint32_t uid) {
        auto found = groups_.find(uid);
        if (found == groups_.end()) {
            UserGroups g;
            g.known = accounts_.Groups(uid, g.gids, g.primary);
            if (!g.known)
                g.gids.clear();
            std::sort(g.gids.begin(), g.gids.end());
            found = groups_.emplace(uid, std::move(g)).first;
        }
        return found->second;
    }

    // The users the machine lists; null when it cannot list them.
    const std::vector<uint32_t>* Listed() {
        if (!listTried) {
            listTried = true;
            listed_ = accounts_.Users(users_);
        }
        return listed_ ? &users_ : nullptr;
    }

    // The token of one account: its uid and its groups, or, when they are
    // not known, any groups.
    Token TokenOf(uint32_t uid, bool owner) {
        const UserGroups& g = Of(uid);
        Token t;
        t.owner = owner;
        t.hasUid = true;
        t.uid = uid;
        t.yes = &g.gids;
        t.otherGroups = g.known ? kNo : kMaybe;
        t.creatorPrimary = owner ? kYes : kMaybe;
        return t;
    }

  private:
    PosixAccounts& accounts_;
    std::map<uint32_t, UserGroups> groups_;
    bool listTried = false;
    bool listed_ = false;
    std::vector<uint32_t> users_;
};

// What the side found that makes the kernel grant less than the DACL.
struct Findings {
    unsigned bits = 0;
    int unknownSid = -1; // index of the first SID that no Unix account stands for
};

// Records what one evaluation shows. concrete: the token is one account, so
// groups that are not known are a shortfall (for a kind of accounts they are
// what the entry must allow for).
unsigned Note(const Outcome& o, unsigned relevant, bool concrete, Findings& found) {
    if ((o.lower ^ o.withUnknown) & relevant)
        found.bits |= kShortUnknownSid;
    if (concrete && ((o.withUnknown ^ o.upper) & relevant))
        found.bits |= kShortMembership;
    if (!Expressible(o.lower, relevant))
        found.bits |= kShortInexact;
    return RwxOfRights(o.lower);
}

void NoteUnknownSid(const Aces& aces, Findings& found) {
    if (found.unknownSid >= 0 || !(found.bits & kShortUnknownSid))
        return;
    for (const Ace& ace : aces)
        if (ace.who == kUnknown) {
            found.unknownSid = static_cast<int>(ace.id);
            return;
        }
}

std::vector<uint32_t> Sorted(std::vector<uint32_t> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// ---- The access ACL --------------------------------------------------------------

// Which entry of a model an account falls under, and what it grants.
// owningGroup null: the owning group is not known, and the group entry is
// counted for everyone it could be (it grants no more than any of them).
struct Match {
    bool any = false;
    std::vector<unsigned> values;
};

Match GroupEntriesOf(const PosixAclModel& m, const UserGroups& g, const uint32_t* owningGroup) {
    Match match;
    if (owningGroup != nullptr && std::binary_search(g.gids.begin(), g.gids.end(), *owningGroup)) {
        match.any = true;
        match.values.push_back(m.group);
    }
    for (const auto& entry : m.groups)
        if (std::binary_search(g.gids.begin(), g.gids.end(), entry.first)) {
            match.any = true;
            match.values.push_back(entry.second);
        }
    return match;
}

// What the kernel grants a listed account (not the owner) under a model, as
// the entries it may use: its named entry, else its group entries, else other.
std::vector<unsigned> KernelEntries(const PosixAclModel& m, uint32_t uid, const UserGroups& g,
                                    const uint32_t* owningGroup) {
    auto named = m.users.find(uid);
    if (named != m.users.end())
        return {named->second};
    Match match = GroupEntriesOf(m, g, owningGroup);
    if (match.any)
        return match.values;
    return {m.other};
}

// Whether the entries give exactly the answer's relevant rights (one entry
// must hold a whole request).
bool GivesExactly(const std::vector<unsigned>& entries, unsigned answer, unsigned relevant) {
    for (unsigned v : entries)
        if ((RightsOfRwx(v) & relevant) == (answer & relevant))
            return true;
    return false;
}

bool CanCreate(const std::vector<unsigned>& entries) {
    for (unsigned v : entries)
        if ((v & 3) == 3)
            return true;
    return false;
}

void AccessModel(const Aces& aces, const FileFacts& facts, Machine& machine, PosixAclModel& model,
                 Findings& found) {
    const bool folder = S_ISDIR(facts.mode);
    const unsigned relevant = folder ? kFolderRights : kFileRights;
    const uint32_t owner = facts.uid;
    const uint32_t owningGroup = facts.gid;
    std::vector<uint32_t> users, groups;
    bool groupDeny = false;
    for (const Ace& ace : aces) {
        if (ace.who == kUser && ace.id != owner)
            users.push_back(ace.id);
        if (ace.who == kGroup) {
            groups.push_back(ace.id);
            groupDeny = groupDeny || !ace.allow;
        }
    }
    groups.push_back(owningGroup);
    const std::vector<uint32_t> entryGroups = Sorted(groups);
    users = Sorted(users);

    model = PosixAclModel();
    // Root passes the kernel's checks whatever its entry says: what it lacks
    // is nobody's shortfall.
    Findings rootFound;
    model.user = Note(Evaluate(aces, machine.TokenOf(owner, true)), relevant, true,
                      owner == 0 ? rootFound : found);
    for (uint32_t uid : users)
        model.users[uid] = Note(Evaluate(aces, machine.TokenOf(uid, false)), relevant, true,
                                uid == 0 ? rootFound : found);
    // A member of one group, who may be in any other.
    std::vector<unsigned> groupRights;
    for (uint32_t gid : entryGroups) {
        std::vector<uint32_t> one = {gid};
        Token t;
        t.yes = &one;
        Outcome o = Evaluate(aces, t);
        unsigned rwx = Note(o, relevant, false, found);
        groupRights.push_back(o.lower);
        if (gid == owningGroup)
            model.group = rwx;
        else
            model.groups[gid] = rwx;
    }
    {
        Token t;
        t.no = &entryGroups;
        model.other = Note(Evaluate(aces, t), relevant, false, found);
    }

    // Members of several groups get no more than one group's entry grants;
    // where that is less than their answer, they get an entry of their own.
    // Only a deny for a group, or rights that differ from group to group
    // without one group's holding another's, can make it so.
    bool chain = true;
    for (unsigned a : groupRights)
        for (unsigned b : groupRights)
            if ((a & b) != a && (a & b) != b)
                chain = false;
    if (entryGroups.size() < 2 || (!groupDeny && chain))
        return;
    const std::vector<uint32_t>* listed = machine.Listed();
    if (listed == nullptr) {
        found.bits |= kShortUnlisted;
        return;
    }
    // Accounts in the same groups of the ACL get the same answer from the
    // DACL (it names no other group, and no user that falls under these
    // entries): one evaluation serves each such set of groups.
    struct Answer {
        bool exact;
        unsigned rwx;
    };
    std::map<std::vector<uint32_t>, Answer> answers;
    for (uint32_t uid : *listed) {
        if (uid == owner || uid == 0 || model.users.count(uid) != 0)
            continue;
        const UserGroups& g = machine.Of(uid);
        if (!g.known)
            continue;
        std::vector<uint32_t> in;
        std::set_intersection(g.gids.begin(), g.gids.end(), entryGroups.begin(), entryGroups.end(),
                              std::back_inserter(in));
        if (in.empty())
            continue; // other: exact
        auto found_ = answers.find(in);
        if (found_ == answers.end()) {
            Token t;
            t.yes = &in;
            t.otherGroups = kNo;
            Outcome o = Evaluate(aces, t);
            if (!Expressible(o.lower, relevant))
                found.bits |= kShortInexact;
            Match match = GroupEntriesOf(model, g, &owningGroup);
            found_ = answers
                         .emplace(in, Answer{GivesExactly(match.values, o.lower, relevant),
                                             RwxOfRights(o.lower)})
                         .first;
        }
        if (found_->second.exact)
            continue;
        model.users[uid] = found_->second.rwx;
        model.exactOnly.insert(uid);
    }
}

// ---- The default ACL ---------------------------------------------------------------

// Someone who may create objects in the folder, or in folders below it: one
// account, or any member of a group, or anybody in none of some groups, or
// anybody at all.
struct Creator {
    enum Kind { kAccount, kMemberOf, kOutside, kAnybody } kind = kAccount;
    uint32_t id = 0;              // the uid of an account, the gid of a group
    std::vector<uint32_t> groups; // kOutside: the gids it is in none of
    bool deeper = false;          // creates in folders below the folder only

    bool operator<(const Creator& o) const {
        if (kind != o.kind)
            return kind < o.kind;
        if (id != o.id)
            return id < o.id;
        if (groups != o.groups)
            return groups < o.groups;
        return deeper < o.deeper;
    }
    bool operator==(const Creator& o) const {
        return kind == o.kind && id == o.id && groups == o.groups && deeper == o.deeper;
    }
};

// The new objects that inheritance gives: a file and a folder in the folder,
// and a file and a folder in such a folder (deeper ones get the same).
struct Shapes {
    Aces shape[4]; // file, folder, deeper file, deeper folder: effective ACEs
    bool folderOf[4] = {false, true, false, true};
    std::vector<uint32_t> users, groups; // the uids and gids they name
};

Shapes ShapesOf(const Aces& folderAces) {
    Shapes s;
    Aces subfolder = Inherit(folderAces, true);
    s.shape[0] = Effective(Inherit(folderAces, false));
    s.shape[1] = Effective(subfolder);
    s.shape[2] = Effective(Inherit(subfolder, false));
    s.shape[3] = Effective(Inherit(subfolder, true));
    for (const Aces& aces : s.shape)
        for (const Ace& ace : aces) {
            if (ace.who == kUser)
                s.users.push_back(ace.id);
            if (ace.who == kGroup)
                s.groups.push_back(ace.id);
        }
    s.users = Sorted(s.users);
    s.groups = Sorted(s.groups);
    return s;
}

// The ACEs of a shape for an account as creator: the creator put in as that
// uid, its primary group as that gid when known.
Aces Placed(const Aces& aces, uint32_t uid, const UserGroups& g) {
    Aces out = aces;
    for (Ace& ace : out) {
        if (ace.who == kCreator) {
            ace.who = kUser;
            ace.id = uid;
        } else if (ace.who == kCreatorPrimary && g.known) {
            ace.who = kGroup;
            ace.id = g.primary;
        }
    }
    return out;
}

struct DefaultInput {
    const Shapes* shapes;
    uint32_t folderOwner;
    uint32_t folderGroup;
    bool setgid;
};

// Lowers each entry of model to what one new object would grant it: the
// object of the given shape that creator makes (an account when uid is
// given, else any of a kind of accounts).
void LowerForCreator(const Aces& aces, bool folderShape, const Creator& c, Machine& machine,
                     const DefaultInput& in, PosixAclModel& model, Findings& found) {
    const unsigned relevant = folderShape ? kFolderRights : kNewFileRights;
    const Shapes& s = *in.shapes;
    const bool account = c.kind == Creator::kAccount;
    const UserGroups* cg = account ? &machine.Of(c.id) : nullptr;
    const Aces placed = account ? Placed(aces, c.id, *cg) : Aces();
    const Aces& use = account ? placed : aces;
    // The new object's group, where it is known: the folder's when it is
    // setgid, else the creator's primary group.
    const bool groupKnown = in.setgid || (account && cg->known);
    const uint32_t objectGroup = in.setgid ? in.folderGroup : account ? cg->primary : 0;

    auto lower = [&](const Token& t, bool concrete) {
        return Note(Evaluate(use, t), relevant, concrete, found);
    };

    // The owning user entry: the creator itself (root's own entry matters to nobody).
    if (!(account && c.id == 0)) {
        Token t;
        std::vector<uint32_t> one;
        if (account) {
            t = machine.TokenOf(c.id, true);
        } else {
            t.owner = true;
            t.creatorPrimary = kYes;
            if (c.kind == Creator::kMemberOf) {
                one = {c.id};
                t.yes = &one;
            } else if (c.kind == Creator::kOutside) {
                t.no = &c.groups;
            }
        }
        model.user &= lower(t, account);
    }
    // The owning group entry: a member of the object's group. Where that is
    // the creator's primary group but not known as a gid, the primary group's
    // SID (still in the ACEs) is in the member's token.
    {
        Token t;
        std::vector<uint32_t> one = {objectGroup};
        if (groupKnown)
            t.yes = &one;
        t.creatorPrimary = in.setgid ? kMaybe : kYes;
        model.group &= lower(t, false);
    }
    // Named groups: a member, who may be in the creator's primary group.
    for (uint32_t gid : s.groups) {
        Token t;
        std::vector<uint32_t> one = {gid};
        t.yes = &one;
        t.creatorPrimary = kMaybe;
        model.groups[gid] &= lower(t, false);
    }
    // Named users other than the creator.
    for (uint32_t uid : s.users) {
        if (account && uid == c.id)
            continue;
        Token t = machine.TokenOf(uid, false);
        model.users[uid] &= uid == 0 ? RwxOfRights(Evaluate(use, t).lower) : lower(t, true);
    }
    // Other: in none of the named groups, nor in the object's group (which is
    // the creator's primary group unless the folder is setgid).
    {
        Token t;
        std::vector<uint32_t> none = s.groups;
        if (groupKnown)
            none.push_back(objectGroup);
        none = Sorted(none);
        t.no = &none;
        t.creatorPrimary = in.setgid ? kMaybe : kNo;
        model.other &= lower(t, false);
    }
}

// The default ACL that grants nobody more than what any of the creators makes
// would grant it.
PosixAclModel DefaultEntries(const DefaultInput& in, const std::set<Creator>& creators,
                             Machine& machine, Findings& found) {
    const Shapes& s = *in.shapes;
    PosixAclModel model;
    model.user = model.group = model.other = 7;
    for (uint32_t uid : s.users)
        model.users[uid] = 7;
    for (uint32_t gid : s.groups)
        model.groups[gid] = 7;
    for (const Creator& c : creators)
        for (int i = c.deeper ? 2 : 0; i < 4; ++i)
            LowerForCreator(s.shape[i], s.folderOf[i], c, machine, in, model, found);
    // The accounts among the creators, and the named users, on every object:
    // one entry each serves all of them, so where their answers differ from
    // object to object some get less.
    for (const Creator& c : creators) {
        if (c.kind != Creator::kAccount)
            continue;
        const UserGroups& cg = machine.Of(c.id);
        for (int i = c.deeper ? 2 : 0; i < 4; ++i) {
            const unsigned relevant = s.folderOf[i] ? kFolderRights : kNewFileRights;
            const Aces placed = Placed(s.shape[i], c.id, cg);
            if (c.id != 0) {
                unsigned answer = Evaluate(placed, machine.TokenOf(c.id, true)).lower;
                if ((RightsOfRwx(model.user) & relevant) != (answer & relevant))
                    found.bits |= kShortChildren;
            }
            for (uint32_t uid : s.users) {
                if (uid == c.id || uid == 0)
                    continue;
                unsigned answer = Evaluate(placed, machine.TokenOf(uid, false)).lower;
                if ((RightsOfRwx(model.users[uid]) & relevant) != (answer & relevant))
                    found.bits |= kShortChildren;
            }
        }
    }
    return model;
}

// The creators that a model lets create: the named users, and the members of
// groups, or of none, whose entries let them. objectGroup: the object's group,
// null when it is not known (then its entry may be anybody's).
void CreatorsUnder(const PosixAclModel& m, const uint32_t* objectGroup, bool deeper,
                   std::set<Creator>& out) {
    for (const auto& e : m.users)
        if ((e.second & 3) == 3)
            out.insert({Creator::kAccount, e.first, {}, deeper});
    std::vector<uint32_t> entryGroups;
    for (const auto& e : m.groups) {
        entryGroups.push_back(e.first);
        if ((e.second & 3) == 3)
            out.insert({Creator::kMemberOf, e.first, {}, deeper});
    }
    if ((m.group & 3) == 3) {
        if (objectGroup != nullptr)
            out.insert({Creator::kMemberOf, *objectGroup, {}, deeper});
        else
            out.insert({Creator::kAnybody, 0, {}, deeper});
    }
    if ((m.other & 3) == 3) {
        if (objectGroup != nullptr) {
            entryGroups.push_back(*objectGroup);
            out.insert({Creator::kOutside, 0, Sorted(entryGroups), deeper});
        } else {
            out.insert({Creator::kAnybody, 0, {}, deeper});
        }
    }
}

// The group of the objects a creator makes, where it is known.
const uint32_t* ObjectGroupOf(const Creator& c, const DefaultInput& in, Machine& machine,
                              uint32_t& storage) {
    if (in.setgid)
        return &in.folderGroup;
    if (c.kind != Creator::kAccount)
        return nullptr;
    const UserGroups& g = machine.Of(c.id);
    if (!g.known)
        return nullptr;
    storage = g.primary;
    return &storage;
}

// Whether creator set a holds every creator of b.
bool Covers(const std::set<Creator>& a, const std::set<Creator>& b) {
    for (const Creator& c : b) {
        if (a.count(c) != 0)
            continue;
        Creator shallow = c;
        shallow.deeper = false;
        if (c.deeper && a.count(shallow) != 0)
            continue;
        return false;
    }
    return true;
}

// Listed accounts that the kernel lets create in the folder (under its access
// model) and in the folders that they make there (under the default model),
// and root, who always can. A folder's group is its creator's primary group
// (or the folder's own, when it is setgid): an account can create in some
// creator's folder when it can under the default ACL's entries for accounts
// outside that folder's group, or inside it, for the creators' groups it is in.
void ListedCreators(const PosixAclModel& access, const PosixAclModel& defaults,
                    const DefaultInput& in, const std::vector<uint32_t>& listed, Machine& machine,
                    std::vector<uint32_t>& first, std::vector<uint32_t>& deeper) {
    first = {0};
    for (uint32_t uid : listed) {
        if (uid == 0)
            continue;
        bool can = uid == in.folderOwner
                       ? (access.user & 3) == 3
                       : CanCreate(KernelEntries(access, uid, machine.Of(uid), &in.folderGroup));
        if (can)
            first.push_back(uid);
    }
    // The groups of the folders made so far, with up to two of their owners.
    std::map<uint32_t, std::vector<uint32_t>> owners;
    size_t ownerCount = 0;
    auto addOwner = [&](uint32_t uid) {
        const UserGroups& g = machine.Of(uid);
        ++ownerCount;
        if (!in.setgid && !g.known)
            return;
        std::vector<uint32_t>& some = owners[in.setgid ? in.folderGroup : g.primary];
        if (some.size() < 2)
            some.push_back(uid);
    };
    std::set<uint32_t> below = {0};
    for (uint32_t uid : first)
        addOwner(uid);
    const bool ownerCreates = (defaults.user & 3) == 3;
    std::set<uint32_t> owning(first.begin(), first.end());
    for (bool changed = true; changed;) {
        changed = false;
        for (uint32_t uid : listed) {
            if (below.count(uid) != 0)
                continue;
            const UserGroups& g = machine.Of(uid);
            // In its own folder; in anybody else's, outside its group; inside
            // the groups of others' folders that it is in.
            bool can = ownerCreates && owning.count(uid) != 0;
            if (!can && ownerCount > 1)
                can = CanCreate(KernelEntries(defaults, uid, g, nullptr));
            for (uint32_t gid : g.gids) {
                if (can)
                    break;
                auto o = owners.find(gid);
                if (o == owners.end() || (o->second.size() == 1 && o->second[0] == uid))
                    continue;
                can = CanCreate(KernelEntries(defaults, uid, g, &gid));
            }
            if (!can)
                continue;
            below.insert(uid);
            if (owning.insert(uid).second)
                addOwner(uid);
            changed = true;
        }
    }
    deeper.assign(below.begin(), below.end());
}

// Named entries for listed accounts that get less than their answer on what
// the listed creators make, where one entry can serve every such object;
// records a shortfall where some account still does not get its answer.
// Creators that the DACL and the ACL cannot tell apart make objects that
// differ only in their owner: one or two of each kind stand for all of them.
// (A creator's primary group tells it apart only where the inherited ACEs
// name it (CREATOR GROUP, or a group they name anyway), or where a listed
// account other than the creator is in it: every user in a group of its
// own is otherwise one kind.)
void ExactDefaults(const DefaultInput& in, const std::vector<uint32_t>& first,
                   const std::vector<uint32_t>& deeper, const std::vector<uint32_t>& listed,
                   Machine& machine, PosixAclModel& model, Findings& found) {
    const Shapes& s = *in.shapes;
    bool namesPrimary = false;
    for (const Aces& aces : s.shape)
        for (const Ace& ace : aces)
            if (ace.who == kCreatorPrimary)
                namesPrimary = true;
    std::map<uint32_t, unsigned> members; // gid -> listed accounts in it (up to 2)
    for (uint32_t uid : listed) {
        const UserGroups& g = machine.Of(uid);
        for (uint32_t gid : g.gids)
            if (members[gid] < 2)
                ++members[gid];
    }
    struct Object {
        uint32_t creator;
        int shape;
        Aces aces;
        uint32_t group;
        bool groupKnown;
    };
    std::map<std::vector<uint32_t>, std::vector<uint32_t>> kinds;
    for (int level = 0; level < 2; ++level)
        for (uint32_t c : level == 0 ? first : deeper) {
            const UserGroups& g = machine.Of(c);
            const bool primaryCounts =
                g.known && (in.setgid || namesPrimary ||
                            std::binary_search(s.groups.begin(), s.groups.end(), g.primary) ||
                            members[g.primary] > 1);
            std::vector<uint32_t> key = {
                static_cast<uint32_t>(level),
                std::binary_search(s.users.begin(), s.users.end(), c) ? c : 0xFFFFFFFFu,
                g.known ? 1u : 0u, primaryCounts ? g.primary : 0u, c == 0 ? 1u : 0u};
            for (uint32_t gid : g.gids)
                if (std::binary_search(s.groups.begin(), s.groups.end(), gid))
                    key.push_back(gid);
            std::vector<uint32_t>& reps = kinds[key];
            if (reps.size() < 2)
                reps.push_back(c);
        }
    std::vector<Object> objects;
    std::vector<size_t> kindOf; // the kind and shape each object stands for
    size_t kind = 0;
    for (const auto& k : kinds) {
        for (uint32_t c : k.second) {
            const UserGroups& g = machine.Of(c);
            for (int i = k.first[0] == 0 ? 0 : 2, end = i + 2; i < end; ++i) {
                objects.push_back({c, i, Placed(s.shape[i], c, g),
                                   in.setgid ? in.folderGroup : g.primary, in.setgid || g.known});
                kindOf.push_back(kind * 4 + static_cast<size_t>(i));
            }
        }
        ++kind;
    }
    auto relevantOf = [&s](int shape) {
        return s.folderOf[shape] ? kFolderRights : kNewFileRights;
    };
    // Each creator's own entry.
    for (const Object& o : objects) {
        if (o.creator == 0)
            continue;
        unsigned answer = Evaluate(o.aces, machine.TokenOf(o.creator, true)).lower;
        unsigned relevant = relevantOf(o.shape);
        if ((RightsOfRwx(model.user) & relevant) != (answer & relevant))
            found.bits |= kShortChildren;
    }
    // Every other listed account, on one object of each kind that another
    // creator made.
    for (uint32_t uid : listed) {
        if (uid == 0)
            continue;
        const UserGroups& g = machine.Of(uid);
        if (!g.known)
            continue;
        Token t = machine.TokenOf(uid, false);
        struct Seen {
            const Object* object;
            unsigned answer;
            std::vector<unsigned> got;
        };
        std::vector<Seen> seen;
        std::set<size_t> done;
        unsigned want = 7;
        bool mismatch = false;
        for (size_t i = 0; i < objects.size(); ++i) {
            const Object& o = objects[i];
            if (o.creator == uid || done.count(kindOf[i]) != 0)
                continue;
            done.insert(kindOf[i]);
            Seen v{&o, Evaluate(o.aces, t).lower,
                   KernelEntries(model, uid, g, o.groupKnown ? &o.group : nullptr)};
            want &= RwxOfRights(v.answer);
            if (!GivesExactly(v.got, v.answer, relevantOf(o.shape)))
                mismatch = true;
            seen.push_back(std::move(v));
        }
        if (!mismatch)
            continue;
        if (model.users.count(uid) != 0) {
            found.bits |= kShortChildren; // its named entry cannot serve every object
            continue;
        }
        // An entry of its own helps where it gives some object exactly its
        // answer and takes from no object what a group entry gave it there.
        bool improves = false, harms = false, exact = true;
        for (const Seen& v : seen) {
            unsigned relevant = relevantOf(v.object->shape);
            bool wantExact = (RightsOfRwx(want) & relevant) == (v.answer & relevant);
            exact = exact && wantExact;
            if (wantExact && !GivesExactly(v.got, v.answer, relevant))
                improves = true;
            for (unsigned got : v.got)
                if (RightsOfRwx(got) & ~RightsOfRwx(want) & relevant)
                    harms = true;
        }
        if (improves && !harms) {
            model.users[uid] = want;
            model.exactOnly.insert(uid);
        }
        if (!(improves && !harms && exact))
            found.bits |= kShortChildren;
    }
}

void DefaultModel(const Aces& folderAces, const FileFacts& facts, const PosixAclModel& access,
                  Machine& machine, PosixAclModel& model, Findings& found) {
    const Shapes shapes = ShapesOf(folderAces);
    const DefaultInput in{&shapes, facts.uid, facts.gid, (facts.mode & S_ISGID) != 0};
    // Who may create here: the owner (who may always change the ACL first),
    // root, and whoever the access ACL lets.
    std::set<Creator> creators;
    creators.insert({Creator::kAccount, facts.uid, {}, false});
    creators.insert({Creator::kAccount, 0, {}, false});
    CreatorsUnder(access, &facts.gid, false, creators);
    bool passesOn = false;
    for (const Ace& ace : folderAces)
        if (ace.flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE))
            passesOn = true;
    const std::vector<uint32_t>* listed = passesOn ? machine.Listed() : nullptr;
    for (int round = 0; round < 8; ++round) {
        Findings f;
        model = DefaultEntries(in, creators, machine, f);
        if (listed != nullptr) {
            std::vector<uint32_t> first, deeper;
            ListedCreators(access, model, in, *listed, machine, first, deeper);
            ExactDefaults(in, first, deeper, *listed, machine, model, f);
        }
        // Those who may create in the folders that the creators make there.
        std::set<Creator> more = creators;
        for (const Creator& c : creators) {
            uint32_t storage = 0;
            CreatorsUnder(model, ObjectGroupOf(c, in, machine, storage), true, more);
        }
        if (Covers(creators, more)) {
            found.bits |= f.bits;
            if (passesOn && listed == nullptr)
                found.bits |= kShortUnlisted;
            NoteUnknownSid(folderAces, found);
            return;
        }
        creators = more;
    }
    // Creators kept coming: grant what they all may have, with no entries
    // made for exactness, and say so.
    Findings f;
    model = DefaultEntries(in, creators, machine, f);
    found.bits |= f.bits | kShortChildren;
    NoteUnknownSid(folderAces, found);
}

PosixAclModel Everything() {
    PosixAclModel m;
    m.user = m.group = m.other = 7;
    return m;
}

} // namespace

unsigned AccessMaskToPosix(DWORD mask) {
    return RwxOfRights(RightsOfMask(mask));
}

DWORD DaclToPosix(const BYTE* dacl, const FileFacts& facts, PosixAccounts& accounts,
                  PosixSide& side) {
    side = PosixSide();
    const bool folder = S_ISDIR(facts.mode);
    if (dacl == nullptr) {
        // No access control: everybody may do everything, here and below.
        side.access = Everything();
        side.hasDefault = folder;
        if (folder)
            side.defaults = Everything();
        return ERROR_SUCCESS;
    }
    Aces aces;
    std::vector<std::string> unknownSids;
    size_t count = ReadLe16(dacl + 4);
    const BYTE* p = dacl + 8;
    for (size_t i = 0; i < count; ++i) {
        const BYTE type = p[0];
        const BYTE flags = p[1];
        const size_t size = ReadLe16(p + 2);
        const DWORD mask = ReadLe32(p + 4);
        const BYTE* sid = p + 8;
        p += size;
        Ace a{true, false, flags, RightsOfMask(mask), kNobody, 0};
        if (type == ACCESS_ALLOWED_OBJECT_ACE_TYPE || type == ACCESS_DENIED_OBJECT_ACE_TYPE) {
            a.object = true;
            a.allow = type == ACCESS_ALLOWED_OBJECT_ACE_TYPE;
            aces.push_back(a);
            continue;
        }
        if (type != ACCESS_ALLOWED_ACE_TYPE && type != ACCESS_DENIED_ACE_TYPE)
            continue;
        a.allow = type == ACCESS_ALLOWED_ACE_TYPE;
        PosixPrincipal who;
        DWORD error = accounts.Principal(sid, who);
        if (error != ERROR_SUCCESS)
            return error;
        switch (who.kind) {
        case PosixPrincipal::kUser:
            a.who = kUser;
            break;
        case PosixPrincipal::kGroup:
            a.who = kGroup;
            break;
        case PosixPrincipal::kEveryone:
            a.who = kEveryone;
            break;
        case PosixPrincipal::kCreatorOwner:
            a.who = kCreatorOwner;
            break;
        case PosixPrincipal::kCreatorGroup:
            a.who = kCreatorGroup;
            break;
        case PosixPrincipal::kOwnerRights:
            a.who = kOwnerRights;
            break;
        case PosixPrincipal::kUnknown:
            a.who = kUnknown;
            break;
        default:
            a.who = kNobody;
            break;
        }
        a.id = who.id;
        if (a.who == kUnknown) {
            a.id = static_cast<uint32_t>(unknownSids.size());
            unknownSids.push_back(SidToText(sid));
        }
        aces.push_back(a);
    }

    Machine machine(accounts);
    Findings found;
    Aces effective = Effective(aces);
    // CREATOR OWNER and CREATOR GROUP stand for nobody in the ACEs that apply
    // to the object itself.
    for (Ace& ace : effective)
        if (ace.who == kCreatorOwner || ace.who == kCreatorGroup)
            ace.who = kNobody;
    AccessModel(effective, facts, machine, side.access, found);
    NoteUnknownSid(effective, found);
    if (folder) {
        side.hasDefault = true;
        DefaultModel(aces, facts, side.access, machine, side.defaults, found);
    }
    side.shortfall = found.bits;
    if (found.unknownSid >= 0)
        side.unknownSid = unknownSids[static_cast<size_t>(found.unknownSid)];
    return ERROR_SUCCESS;
}

std::vector<PosixAclEntry> PosixAclEntries(const PosixAclModel& m) {
    std::vector<PosixAclEntry> entries = {{kPosixUserObj, m.user & 7, 0},
                                          {kPosixGroupObj, m.group & 7, 0},
                                          {kPosixOther, m.other & 7, 0}};
    if (m.users.empty() && m.groups.empty())
        return entries;
    unsigned mask = m.group;
    for (const auto& e : m.users) {
        entries.push_back({kPosixUser, e.second & 7, e.first});
        mask |= e.second;
    }
    for (const auto& e : m.groups) {
        entries.push_back({kPosixGroup, e.second & 7, e.first});
        mask |= e.second;
    }
    entries.push_back({kPosixMask, mask & 7, 0});
    return entries;
}

PosixAclModel SmallerPosixAcl(const PosixAclModel& model, int step, bool isDefault,
                              const uint32_t* owningGroup, PosixAccounts& accounts) {
    PosixAclModel m = model;
    if (step >= 3) {
        PosixAclModel owner;
        owner.user = model.user;
        return owner;
    }
    for (uint32_t uid : model.exactOnly)
        m.users.erase(uid);
    m.exactOnly.clear();
    if (step < 2)
        return m;
    Machine machine(accounts);
    for (auto it = m.users.begin(); it != m.users.end();) {
        const UserGroups& g = machine.Of(it->first);
        bool dropped = false;
        if (g.known) {
            // The entries the account falls under without its own: the
            // groups it is in; in a default ACL the owning group too (the
            // new object's group may be any) and other besides, unless a
            // named group holds it.
            const bool groupUnknown = isDefault || owningGroup == nullptr;
            Match match = GroupEntriesOf(m, g, groupUnknown ? nullptr : owningGroup);
            std::vector<unsigned> under = match.values;
            if (groupUnknown)
                under.push_back(m.group);
            if (!match.any)
                under.push_back(m.other);
            dropped = true;
            for (unsigned v : under)
                if ((v & it->second) != v)
                    dropped = false;
        }
        it = dropped ? m.users.erase(it) : std::next(it);
    }
    return m;
}

mode_t PosixModeOnly(const PosixAclModel& m) {
    unsigned group = m.group, other = m.other;
    for (const auto& e : m.users) {
        group &= e.second;
        other &= e.second;
    }
    for (const auto& e : m.groups)
        other &= e.second;
    return static_cast<mode_t>(((m.user & 7) << 6) | ((group & 7) << 3) | (other & 7));
}
