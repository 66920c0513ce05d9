// File security kept in the security.NTACL extended attribute, where Linux file
// servers keep it; long paths.
#include "platform/posix/winapi/byteorder.h"
#include "platform/posix/winapi/codepage.h"
#include "platform/posix/winapi/files/files.h"
#include "platform/posix/winapi/files/ntacl.h"
#include "platform/posix/winapi/files/posixacl.h"
#include "platform/posix/winapi/accounts/accounts.h"
#include "platform/posix/winapi/security/security.h"
#include "platform/posix/winapi/trace.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <sys/stat.h>
#include <sys/xattr.h>

namespace {

// ---- The real file system ---------------------------------------------------

class RealStore : public FileSecurityStore {
  public:
    int Stat(const std::string& path, FileFacts& facts) override {
        struct stat st;
        if (stat(path.c_str(), &st) != 0)
            return errno;
        facts.uid = st.st_uid;
        facts.gid = st.st_gid;
        facts.mode = st.st_mode;
        return 0;
    }

    int GetAttribute(const std::string& path, const char* name, std::vector<BYTE>& value) override {
        // Most values fit a small buffer and are read with one call; only a
        // larger one is asked for its size first. (The kernel clears a buffer
        // of the size given on every call, so the first one stays small.)
        BYTE first[1024];
        ssize_t size = getxattr(path.c_str(), name, first, sizeof first);
        if (size >= 0) {
            value.assign(first, first + size);
            return 0;
        }
        if (errno != ERANGE)
            return errno;
        // The value may grow between asking its size and reading it.
        for (;;) {
            ssize_t size = getxattr(path.c_str(), name, nullptr, 0);
            if (size < 0)
                return errno;
            value.resize(static_cast<size_t>(size));
            if (size == 0)
                return 0;
            ssize_t got = getxattr(path.c_str(), name, value.data(), value.size());
            if (got >= 0) {
                value.resize(static_cast<size_t>(got));
                return 0;
            }
            if (errno != ERANGE)
                return errno;
        }
    }

    int SetAttribute(const std::string& path, const char* name,
                     const std::vector<BYTE>& value) override {
        if (setxattr(path.c_str(), name, value.data(), value.size(), 0) != 0)
            return errno;
        return 0;
    }

    int RemoveAttribute(const std::string& path, const char* name) override {
        if (removexattr(path.c_str(), name) != 0)
            return errno == ENODATA ? 0 : errno;
        return 0;
    }
};

RealStore realStore;
FileSecurityStore* installedStore = nullptr;

// The path whose descriptor GetNamedSecurityInfoA has just read, kept for the
// one call after it. Capture asks GetLongPathNameA for the long form of each
// path right after reading its descriptor; Linux keeps no short names, so the
// answer is the path itself, and that it exists has just been seen: looking it
// up once more would cost a second walk of the path for every file. Any other
// call of this file's functions forgets it.
std::string justRead;

// ---- Errors -----------------------------------------------------------------

// Windows tells a missing file (2) from a missing directory on its path (3).
// The parent is what remains after the last component.
DWORD MissingPathError(FileSecurityStore& store, const std::string& path) {
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos)
        return ERROR_PATH_NOT_FOUND;
    size_t slash = path.find_last_of('/', end);
    if (slash == std::string::npos)
        return ERROR_FILE_NOT_FOUND; // the current directory exists
    std::string parent = path.substr(0, slash + 1);
    FileFacts facts;
    if (store.Stat(parent, facts) == 0 && S_ISDIR(facts.mode))
        return ERROR_FILE_NOT_FOUND;
    return ERROR_PATH_NOT_FOUND;
}

// Characters that Windows never allows in a file name. Linux allows them, so a
// file that exists is served whatever its name; a missing one is reported as
// Windows reports it, as an invalid name rather than a missing file.
bool HasCharacterInvalidOnWindows(const std::string& path) {
    for (unsigned char c : path)
        if (c < 0x20 || strchr("*?<>|\"", c) != nullptr)
            return true;
    return false;
}

DWORD ErrnoToError(FileSecurityStore& store, const std::string& path, int err) {
    switch (err) {
    case ENOENT:
        if (HasCharacterInvalidOnWindows(path))
            return ERROR_INVALID_NAME;
        return MissingPathError(store, path);
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case ELOOP:
        return ERROR_CANT_RESOLVE_FILENAME;
    case ENOSPC:
    case EDQUOT:
    case E2BIG:
        return ERROR_DISK_FULL;
    case EROFS:
        return ERROR_WRITE_PROTECT;
    case ENOTSUP:
        return ERROR_NOT_SUPPORTED;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_GEN_FAILURE;
    }
}

// ---- The descriptor of a file without a stored one ------------------------------

// The SIDs of a file's owner and owning group as the server shows them (a
// domain user's through winbind); an error when the accounts cannot be asked.
DWORD OwnerSids(const FileFacts& facts, StoredSecurity& sd) {
    DWORD error = UnixIdToSid(UnixId{false, static_cast<uint32_t>(facts.uid)}, sd.owner);
    if (error == ERROR_SUCCESS)
        error = UnixIdToSid(UnixId{true, static_cast<uint32_t>(facts.gid)}, sd.group);
    return error;
}

// The SIDs of the owner, the owning group and every named entry of a file's
// POSIX ACLs.
DWORD IdSidsOf(const FileFacts& facts, const std::vector<const std::vector<PosixAclEntry>*>& acls,
               std::map<std::pair<bool, uint32_t>, std::vector<BYTE>>& sids) {
    std::vector<std::pair<bool, uint32_t>> ids = {{false, static_cast<uint32_t>(facts.uid)},
                                                  {true, static_cast<uint32_t>(facts.gid)}};
    for (const std::vector<PosixAclEntry>* acl : acls)
        for (const PosixAclEntry& e : *acl)
            if (e.tag == kPosixUser || e.tag == kPosixGroup)
                ids.push_back({e.tag == kPosixGroup, e.id});
    for (const std::pair<bool, uint32_t>& id : ids) {
        if (sids.count(id) != 0)
            continue;
        DWORD error = UnixIdToSid(UnixId{id.first, id.second}, sids[id]);
        if (error != ERROR_SUCCESS)
            return error;
    }
    return ERROR_SUCCESS;
}

// Reads a POSIX ACL attribute: 0 and present=false when the file has none.
DWORD ReadPosixAcl(FileSecurityStore& store, const std::string& path, const char* name,
                   bool& present, std::vector<PosixAclEntry>& entries) {
    present = false;
    std::vector<BYTE> value;
    int err = store.GetAttribute(path, name, value);
    if (err == ENODATA || err == ENOTSUP)
        return ERROR_SUCCESS;
    if (err != 0)
        return ErrnoToError(store, path, err);
    if (!ParsePosixAcl(value, entries))
        return ERROR_INVALID_ACL;
    present = true;
    return ERROR_SUCCESS;
}

// The descriptor of a file that has none stored: the one Samba derives from the
// owner, the owning group, the mode bits and the POSIX ACLs (see PosixToDacl).
DWORD ModeSecurity(FileSecurityStore& store, const std::string& path, const FileFacts& facts,
                   StoredSecurity& sd) {
    bool present = false;
    std::vector<PosixAclEntry> access;
    DWORD status = ReadPosixAcl(store, path, kPosixAccessAttribute, present, access);
    if (status != ERROR_SUCCESS)
        return status;
    if (!present)
        access = ModeEntries(facts.mode);
    bool hasDefault = false;
    std::vector<PosixAclEntry> defaults;
    if (S_ISDIR(facts.mode)) {
        status = ReadPosixAcl(store, path, kPosixDefaultAttribute, hasDefault, defaults);
        if (status != ERROR_SUCCESS)
            return status;
    }
    std::map<std::pair<bool, uint32_t>, std::vector<BYTE>> sids;
    std::vector<const std::vector<PosixAclEntry>*> acls = {&access};
    if (hasDefault)
        acls.push_back(&defaults);
    status = IdSidsOf(facts, acls, sids);
    if (status != ERROR_SUCCESS)
        return status;
    sd = StoredSecurity();
    sd.control = SE_DACL_PRESENT | SE_SELF_RELATIVE;
    sd.owner = sids[{false, static_cast<uint32_t>(facts.uid)}];
    sd.group = sids[{true, static_cast<uint32_t>(facts.gid)}];
    sd.dacl = PosixToDacl(facts, access, hasDefault ? &defaults : nullptr,
                          [&sids](bool group, uint32_t id) {
                              return sids[{group, id}];
                          });
    return ERROR_SUCCESS;
}

// One attribute as it was before a change: its value, or that there was none.
struct SavedAttribute {
    bool present = false;
    std::vector<BYTE> value;
};

// Reads what the file's descriptor is: the stored one, or the one its mode
// gives. A stored owner or group that is missing comes from the uid or gid.
// Without needDacl only the owner and group must be right (the caller puts a
// DACL of its own in place), and the DACL that the mode and POSIX ACLs would
// give is not worked out for a file without a stored descriptor. When stored
// is given, it receives the stored descriptor's bytes, or that there is none.
// Without needFacts the caller has no use for facts, and the file is looked
// at (stat) only when the stored descriptor lacks an owner or a group, or
// there is none: a capture of files with whole descriptors reads each with
// one system call.
DWORD ReadSecurity(FileSecurityStore& store, const std::string& path, StoredSecurity& sd,
                   FileFacts& facts, bool needDacl = true, SavedAttribute* stored = nullptr,
                   bool needFacts = true) {
    if (path.empty())
        return ERROR_PATH_NOT_FOUND; // as Windows answers for an empty name
    int err = needFacts ? store.Stat(path, facts) : 0;
    if (err != 0)
        return ErrnoToError(store, path, err);
    SavedAttribute local;
    SavedAttribute& value = stored != nullptr ? *stored : local;
    value.present = false;
    err = store.GetAttribute(path, kNtAclAttribute, value.value);
    const bool none = err == ENODATA || err == ENOTSUP;
    if (err != 0 && !none)
        return ErrnoToError(store, path, err);
    if (!none) {
        value.present = true;
        DWORD status = DecodeNtAcl(value.value.data(), value.value.size(), sd);
        if (status != ERROR_SUCCESS)
            return status;
        if (!sd.owner.empty() && !sd.group.empty())
            return ERROR_SUCCESS;
    }
    if (!needFacts) {
        err = store.Stat(path, facts);
        if (err != 0)
            return ErrnoToError(store, path, err);
    }
    if (!none) {
        StoredSecurity ids;
        DWORD status = OwnerSids(facts, ids);
        if (status != ERROR_SUCCESS)
            return status;
        if (sd.owner.empty())
            sd.owner = ids.owner;
        if (sd.group.empty())
            sd.group = ids.group;
        return ERROR_SUCCESS;
    }
    value.value.clear();
    if (needDacl)
        return ModeSecurity(store, path, facts, sd);
    sd = StoredSecurity();
    sd.control = SE_DACL_PRESENT | SE_SELF_RELATIVE;
    return OwnerSids(facts, sd);
}

const BYTE* PartOrNull(const std::vector<BYTE>& part) {
    return part.empty() ? nullptr : part.data();
}

size_t AclSizeOf(const void* acl) {
    const BYTE* p = static_cast<const BYTE*>(acl);
    return ReadLe16(p + 2);
}

// What a SID stands for on the POSIX side of a file; an error when the
// account source could not be asked.
DWORD PrincipalOf(const BYTE* sid, PosixPrincipal& principal) {
    principal = PosixPrincipal();
    // Compared in place: restore asks this for every ACE of every DACL.
    static const std::vector<BYTE> everyone = MakeSid(1, {0});
    static const std::vector<BYTE> creatorOwner = MakeSid(3, {0});
    static const std::vector<BYTE> creatorGroup = MakeSid(3, {1});
    const size_t length = ValidSidLength(sid, SECURITY_MAX_SID_SIZE);
    auto is = [sid, length](const std::vector<BYTE>& known) {
        return length == known.size() && memcmp(sid, known.data(), length) == 0;
    };
    if (is(everyone)) {
        principal.kind = PosixPrincipal::kEveryone;
    } else if (is(creatorOwner)) {
        principal.kind = PosixPrincipal::kCreatorOwner;
    } else if (is(creatorGroup)) {
        principal.kind = PosixPrincipal::kCreatorGroup;
    } else {
        UnixId id;
        DWORD error = SidToUnixId(sid, id);
        if (error == ERROR_NONE_MAPPED)
            return ERROR_SUCCESS;
        if (error != ERROR_SUCCESS)
            return error;
        principal.kind = id.group ? PosixPrincipal::kGroup : PosixPrincipal::kUser;
        principal.id = id.id;
    }
    return ERROR_SUCCESS;
}

// The POSIX side of a DACL (see posixacl.cpp for how it is mapped).
DWORD PosixSideOf(const BYTE* dacl, const FileFacts& facts, PosixSide& side) {
    DWORD failure = ERROR_SUCCESS;
    side = DaclToPosix(
        dacl, facts,
        [&failure](const BYTE* sid) {
            PosixPrincipal p;
            DWORD error = PrincipalOf(sid, p);
            if (error != ERROR_SUCCESS && failure == ERROR_SUCCESS)
                failure = error;
            return p;
        },
        [&facts](uint32_t gid) { return UnixUserInGroup(facts.uid, gid); });
    return failure;
}

int SaveAttribute(FileSecurityStore& store, const std::string& path, const char* name,
                  SavedAttribute& saved) {
    int err = store.GetAttribute(path, name, saved.value);
    saved.present = err == 0;
    return err == ENODATA ? 0 : err;
}

// Puts an attribute back as it was. An access ACL that was not there is put
// back as the three entries of the old mode, which the kernel takes as the mode
// bits alone (it sets them and keeps no ACL).
void PutBack(FileSecurityStore& store, const std::string& path, const char* name,
             const SavedAttribute& saved, const FileFacts& facts) {
    if (saved.present)
        store.SetAttribute(path, name, saved.value);
    else if (strcmp(name, kPosixAccessAttribute) == 0)
        store.SetAttribute(path, name, EncodePosixAcl(ModeEntries(facts.mode)));
    else
        store.RemoveAttribute(path, name);
}

// Writes the descriptor and then the POSIX side (the access ACL, which also
// sets the mode bits, then a directory's default ACL). A failed write puts back
// what was already written (oldNtAcl is the descriptor as it was), so the file
// keeps its old security. A file system that keeps no POSIX ACLs gets the
// descriptor alone.
//
// The descriptor goes first because its old bytes are already at hand: a file
// needs no further read to be put back when its access ACL cannot be written.
// Only a directory, whose default ACL is written after its access ACL, has its
// access ACL read first.
DWORD WriteSecurity(FileSecurityStore& store, const std::string& path, const FileFacts& facts,
                    const StoredSecurity& sd, const PosixSide& posix,
                    const SavedAttribute& oldNtAcl) {
    const bool directory = S_ISDIR(facts.mode);
    SavedAttribute oldAccess;
    bool posixAcls = posix.change;
    if (posixAcls && directory) {
        int err = SaveAttribute(store, path, kPosixAccessAttribute, oldAccess);
        if (err == ENOTSUP)
            posixAcls = false; // no POSIX ACLs here
        else if (err != 0)
            return ErrnoToError(store, path, err);
    }
    int err = store.SetAttribute(path, kNtAclAttribute, EncodeNtAcl(sd));
    if (err != 0)
        return ErrnoToError(store, path, err);
    if (!posixAcls)
        return ERROR_SUCCESS;
    err = store.SetAttribute(path, kPosixAccessAttribute, EncodePosixAcl(posix.access));
    if (err == ENOTSUP)
        return ERROR_SUCCESS; // no POSIX ACLs here
    if (err == 0 && directory) {
        err = posix.hasDefault
                  ? store.SetAttribute(path, kPosixDefaultAttribute, EncodePosixAcl(posix.defaults))
                  : store.RemoveAttribute(path, kPosixDefaultAttribute);
        if (err != 0)
            PutBack(store, path, kPosixAccessAttribute, oldAccess, facts);
    }
    if (err != 0) {
        PutBack(store, path, kNtAclAttribute, oldNtAcl, facts);
        return ErrnoToError(store, path, err);
    }
    return ERROR_SUCCESS;
}

DWORD SetSecurity(const std::string& path, SECURITY_INFORMATION info, PSID owner, PSID group,
                  PACL dacl) {
    if (path.empty())
        return ERROR_PATH_NOT_FOUND;
    if (info & (SACL_SECURITY_INFORMATION | PROTECTED_SACL_SECURITY_INFORMATION |
                UNPROTECTED_SACL_SECURITY_INFORMATION))
        return ERROR_NOT_SUPPORTED;
    const BYTE* ownerBytes = static_cast<const BYTE*>(owner);
    const BYTE* groupBytes = static_cast<const BYTE*>(group);
    const BYTE* daclBytes = reinterpret_cast<const BYTE*>(dacl);
    size_t ownerLength = 0, groupLength = 0, daclLength = 0;
    if (info & OWNER_SECURITY_INFORMATION) {
        ownerLength = ValidSidLength(ownerBytes, SECURITY_MAX_SID_SIZE);
        if (ownerLength == 0)
            return ownerBytes == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_SID;
    }
    if (info & GROUP_SECURITY_INFORMATION) {
        groupLength = ValidSidLength(groupBytes, SECURITY_MAX_SID_SIZE);
        if (groupLength == 0)
            return groupBytes == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_SID;
    }
    if ((info & DACL_SECURITY_INFORMATION) && dacl != nullptr) {
        daclLength = ValidAclLength(daclBytes, AclSizeOf(dacl));
        if (daclLength == 0)
            return ERROR_INVALID_ACL;
    }

    FileSecurityStore& store = CurrentFileSecurityStore();
    StoredSecurity sd;
    FileFacts facts;
    SavedAttribute oldNtAcl;
    // A DACL that is set replaces the old one whole: of a file without a
    // stored descriptor only the owner and group are needed.
    DWORD status =
        ReadSecurity(store, path, sd, facts, (info & DACL_SECURITY_INFORMATION) == 0, &oldNtAcl);
    if (status != ERROR_SUCCESS)
        return status;
    if (info & OWNER_SECURITY_INFORMATION) {
        sd.owner.assign(ownerBytes, ownerBytes + ownerLength);
        sd.control &= static_cast<WORD>(~SE_OWNER_DEFAULTED);
    }
    if (info & GROUP_SECURITY_INFORMATION) {
        sd.group.assign(groupBytes, groupBytes + groupLength);
        sd.control &= static_cast<WORD>(~SE_GROUP_DEFAULTED);
    }
    PosixSide posix;
    if (info & DACL_SECURITY_INFORMATION) {
        // A null DACL stays present with no ACL: no access control at all.
        if (dacl != nullptr)
            sd.dacl.assign(daclBytes, daclBytes + daclLength);
        else
            sd.dacl.clear();
        // As Windows does, every DACL set is marked as taking part in automatic
        // inheritance; the protected bit comes from the caller's flags.
        sd.control |= SE_DACL_PRESENT | SE_DACL_AUTO_INHERITED;
        sd.control &= static_cast<WORD>(~(SE_DACL_DEFAULTED | SE_DACL_PROTECTED));
        if (info & PROTECTED_DACL_SECURITY_INFORMATION)
            sd.control |= SE_DACL_PROTECTED;
        status = PosixSideOf(PartOrNull(sd.dacl), facts, posix);
        if (status != ERROR_SUCCESS)
            return status;
    }
    return WriteSecurity(store, path, facts, sd, posix, oldNtAcl);
}

// Converts UTF-16 to the file system's bytes through the ANSI code page.
bool WideToPath(LPCWSTR wide, std::string& path) {
    path.clear();
    // An ASCII path is its own bytes.
    size_t ascii = 0;
    while (wide[ascii] != 0 && static_cast<uint32_t>(wide[ascii]) < 0x80)
        ++ascii;
    if (wide[ascii] == 0) {
        path.resize(ascii);
        for (size_t i = 0; i < ascii; ++i)
            path[i] = static_cast<char>(wide[i]);
        return true;
    }
    int length = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 0)
        return false;
    path.resize(static_cast<size_t>(length));
    if (WideCharToMultiByte(CP_ACP, 0, wide, -1, &path[0], length, nullptr, nullptr) != length)
        return false;
    path.resize(static_cast<size_t>(length) - 1);
    return true;
}

// A UTF-16 name with a unit that the code page has no byte for names no file
// here: the file is missing (2) when the unit is in the last component and the
// directory before it exists, else a directory on the path is missing (3).
DWORD UnmappablePathError(LPCWSTR wide) {
    size_t length = WideLength(wide);
    size_t slash = length;
    while (slash > 0 && wide[slash - 1] != u'/')
        --slash;
    if (slash == 0)
        return ERROR_FILE_NOT_FOUND;
    WString parent(wide, slash);
    std::string bytes;
    if (!WideToPath(parent.c_str(), bytes))
        return ERROR_PATH_NOT_FOUND;
    FileFacts facts;
    if (CurrentFileSecurityStore().Stat(bytes, facts) == 0 && S_ISDIR(facts.mode))
        return ERROR_FILE_NOT_FOUND;
    return ERROR_PATH_NOT_FOUND;
}

} // namespace

FileSecurityStore& CurrentFileSecurityStore() {
    return installedStore != nullptr ? *installedStore : realStore;
}

FileSecurityStore* SetFileSecurityStore(FileSecurityStore* store) {
    justRead.clear();
    FileSecurityStore* old = installedStore;
    installedStore = store;
    return old;
}

DWORD GetNamedSecurityInfoA(LPCSTR objectName, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION info,
                            PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                            PSECURITY_DESCRIPTOR* descriptor) {
    if (Tracing())
        TraceCall("GetNamedSecurityInfoA", objectName != nullptr ? objectName : "");
    justRead.clear();
    if (objectName == nullptr || objectType != SE_FILE_OBJECT || descriptor == nullptr)
        return ERROR_INVALID_PARAMETER;
    *descriptor = nullptr;
    StoredSecurity sd;
    FileFacts facts;
    // Nothing below needs the file's uid, gid or mode beyond what the
    // descriptor read takes from them.
    DWORD status =
        ReadSecurity(CurrentFileSecurityStore(), objectName, sd, facts, true, nullptr, false);
    if (status != ERROR_SUCCESS)
        return status;

    // Only the parts asked for, with the control bits that belong to them.
    WORD control = 0;
    const BYTE* ownerPart = nullptr;
    const BYTE* groupPart = nullptr;
    const BYTE* daclPart = nullptr;
    if (info & OWNER_SECURITY_INFORMATION) {
        ownerPart = PartOrNull(sd.owner);
        control |= sd.control & SE_OWNER_DEFAULTED;
    }
    if (info & GROUP_SECURITY_INFORMATION) {
        groupPart = PartOrNull(sd.group);
        control |= sd.control & SE_GROUP_DEFAULTED;
    }
    if (info & DACL_SECURITY_INFORMATION) {
        // A descriptor without a DACL grants everything, like a null DACL.
        daclPart = PartOrNull(sd.dacl);
        control |= SE_DACL_PRESENT | (sd.control & (SE_DACL_DEFAULTED | SE_DACL_AUTO_INHERIT_REQ |
                                                    SE_DACL_AUTO_INHERITED | SE_DACL_PROTECTED));
    }
    PSECURITY_DESCRIPTOR result = BuildSelfRelativeSd(control, ownerPart, groupPart, daclPart);
    if (result == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;

    // The parts' places point into the descriptor, which holds them at the
    // offsets of its header.
    const BYTE* bytes = static_cast<const BYTE*>(result);
    auto partAt = [bytes](size_t field) -> BYTE* {
        DWORD offset = ReadLe32(bytes + field);
        return offset == 0 ? nullptr : const_cast<BYTE*>(bytes + offset);
    };
    if (owner != nullptr)
        *owner = partAt(4);
    if (group != nullptr)
        *group = partAt(8);
    if (dacl != nullptr)
        *dacl = reinterpret_cast<PACL>(partAt(16));
    if (sacl != nullptr)
        *sacl = nullptr;
    *descriptor = result;
    justRead = objectName;
    return ERROR_SUCCESS;
}

DWORD SetNamedSecurityInfoW(LPWSTR objectName, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION info,
                            PSID owner, PSID group, PACL dacl, PACL) {
    justRead.clear();
    if (objectName == nullptr) {
        TraceCall("SetNamedSecurityInfoW", "");
        return ERROR_INVALID_PARAMETER;
    }
    std::string path;
    bool converted = WideToPath(objectName, path);
    if (Tracing())
        TraceCall("SetNamedSecurityInfoW",
                  converted ? path : WideToNarrowShown(objectName, WideLength(objectName)));
    if (objectType != SE_FILE_OBJECT)
        return ERROR_INVALID_PARAMETER;
    if (!converted)
        return UnmappablePathError(objectName);
    return SetSecurity(path, info, owner, group, dacl);
}

DWORD SetNamedSecurityInfoA(LPSTR objectName, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION info,
                            PSID owner, PSID group, PACL dacl, PACL) {
    if (Tracing())
        TraceCall("SetNamedSecurityInfoA", objectName != nullptr ? objectName : "");
    justRead.clear();
    if (objectName == nullptr || objectType != SE_FILE_OBJECT)
        return ERROR_INVALID_PARAMETER;
    return SetSecurity(objectName, info, owner, group, dacl);
}

DWORD GetLongPathNameA(LPCSTR shortPath, LPSTR longPath, DWORD capacity) {
    if (Tracing())
        TraceCall("GetLongPathNameA", shortPath != nullptr ? shortPath : "");
    std::string seen;
    seen.swap(justRead);
    if (shortPath == nullptr || (longPath == nullptr && capacity != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string path = shortPath;
    if (path.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return 0;
    }
    FileSecurityStore& store = CurrentFileSecurityStore();
    FileFacts facts;
    int err = seen == path ? 0 : store.Stat(path, facts);
    if (err != 0) {
        // Only the wildcards make the long form of a missing name invalid.
        bool wildcard = path.find_first_of("*?") != std::string::npos;
        SetLastError(err == ENOENT && wildcard ? ERROR_INVALID_NAME
                     : err == ENOENT           ? MissingPathError(store, path)
                                               : ErrnoToError(store, path, err));
        return 0;
    }
    // Linux keeps no short names: the long form is the path as given.
    if (path.size() >= 0xFFFFFFFFu) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    DWORD length = static_cast<DWORD>(path.size());
    if (capacity <= length)
        return length + 1;
    memmove(longPath, path.c_str(), path.size() + 1);
    return length;
}
