// File security kept in the security.NTACL extended attribute, where Linux file
// servers keep it, with the POSIX side that the kernel enforces; long paths.
//
// Reaching a file. A path is reached one component at a time from the root
// folder or the current folder. A symbolic link on the way (or at the end) is
// followed only when root or the user running this owns it: on a share that
// users may write, a link that one of them planted would otherwise lead the
// administrator's restore to set a DACL, a POSIX ACL and a mode on any file of
// the machine. A path with such a link is refused (ERROR_STOPPED_ON_SYMLINK,
// as Windows stops an open at a link it may not follow) and left as it is. Everything that is then
// read and written for the file (its descriptor, both POSIX ACLs, the mode, and the checks made
// first) goes through the one handle that reached it, so a link swapped in between two steps cannot
// redirect a write.
#include "platform/posix/winapi/byteorder.h"
#include "platform/posix/winapi/codepage.h"
#include "platform/posix/winapi/files/files.h"
#include "platform/posix/winapi/files/interrupt.h"
#include "platform/posix/winapi/files/ntacl.h"
#include "platform/posix/winapi/files/posixacl.h"
#include "platform/posix/winapi/accounts/accounts.h"
#include "platform/posix/winapi/security/security.h"
#include "platform/posix/winapi/trace.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <linux/openat2.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

int FileSecurityStore::OpenWithoutLinks(const std::string&, FileHandle&) {
    return ENOSYS;
}

namespace {

// ---- The real file system ---------------------------------------------------

// Handles are O_PATH descriptors: they open nothing for reading or writing, so
// a FIFO or a device is never opened as such, and a file that the caller may
// not read is still reached. Attributes and the mode are read and set through
// /proc/self/fd, which names the object the descriptor holds.
class RealStore : public FileSecurityStore {
  public:
    int OpenStart(bool root, FileHandle& handle) override {
        if (!root) {
            handle = AT_FDCWD;
            return 0;
        }
        std::lock_guard<std::mutex> hold(lock_);
        int fd = root_.load();
        if (fd < 0) {
            fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0)
                return errno;
            root_.store(fd);
        }
        handle = fd;
        return 0;
    }

    int OpenAt(FileHandle dir, const std::string& name, FileHandle& handle) override {
        int fd = openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return errno;
        handle = fd;
        return 0;
    }

    int OpenWithoutLinks(const std::string& path, FileHandle& handle) override {
#ifdef SYS_openat2
        if (!noOpenat2_.load(std::memory_order_relaxed)) {
            open_how how;
            memset(&how, 0, sizeof how);
            // Without O_NOFOLLOW a link at the end is refused too (ELOOP),
            // so what is opened is never a link and needs no look to know it.
            how.flags = O_PATH | O_CLOEXEC;
            how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
            long fd = syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
            if (fd >= 0) {
                handle = static_cast<int>(fd);
                return 0;
            }
            if (errno == ENOSYS)
                noOpenat2_.store(true, std::memory_order_relaxed);
            return errno;
        }
#else
        (void)path;
        (void)handle;
#endif
        return ENOSYS;
    }

    int ReadLink(FileHandle link, std::string& target) override {
        std::vector<char> buffer(256);
        for (;;) {
            ssize_t n = readlinkat(link, "", buffer.data(), buffer.size());
            if (n < 0)
                return errno;
            if (static_cast<size_t>(n) < buffer.size()) {
                target.assign(buffer.data(), static_cast<size_t>(n));
                return 0;
            }
            buffer.resize(buffer.size() * 2);
        }
    }

    void Close(FileHandle handle) override {
        if (handle >= 0 && handle != root_.load())
            close(handle);
    }

    int GetFacts(FileHandle handle, FileFacts& facts) override {
        struct stat st;
        if (fstat(handle, &st) != 0)
            return errno;
        facts.uid = st.st_uid;
        facts.gid = st.st_gid;
        facts.mode = st.st_mode;
        facts.dev = st.st_dev;
        facts.ino = st.st_ino;
        return 0;
    }

    int ReadAttribute(FileHandle handle, const char* name, std::vector<BYTE>& value) override {
        char path[64];
        if (!ProcPath(handle, path))
            return ENOSYS;
        // Most values fit a small buffer and are read with one call; only a
        // larger one is asked for its size first. (The kernel clears a buffer
        // of the size given on every call, so the first one stays small.)
        BYTE first[1024];
        ssize_t size = getxattr(path, name, first, sizeof first);
        if (size >= 0) {
            value.assign(first, first + size);
            return 0;
        }
        if (errno != ERANGE)
            return errno;
        // The value may grow between asking its size and reading it.
        for (;;) {
            ssize_t size = getxattr(path, name, nullptr, 0);
            if (size < 0)
                return errno;
            value.resize(static_cast<size_t>(size));
            if (size == 0)
                return 0;
            ssize_t got = getxattr(path, name, value.data(), value.size());
            if (got >= 0) {
                value.resize(static_cast<size_t>(got));
                return 0;
            }
            if (errno != ERANGE)
                return errno;
        }
    }

    int WriteAttribute(FileHandle handle, const char* name,
                       const std::vector<BYTE>& value) override {
        char path[64];
        if (!ProcPath(handle, path))
            return ENOSYS;
        if (setxattr(path, name, value.data(), value.size(), 0) != 0)
            return errno;
        return 0;
    }

    int DeleteAttribute(FileHandle handle, const char* name) override {
        char path[64];
        if (!ProcPath(handle, path))
            return ENOSYS;
        if (removexattr(path, name) != 0)
            return errno == ENODATA ? 0 : errno;
        return 0;
    }

    int SetMode(FileHandle handle, mode_t mode) override {
        char path[64];
        if (!ProcPath(handle, path))
            return ENOSYS;
        if (chmod(path, mode) != 0)
            return errno;
        return 0;
    }

  private:
    // /proc/self/fd/N for a handle; false when /proc is not there, which is
    // said once: going by the file's path instead would undo the handle.
    bool ProcPath(FileHandle handle, char (&path)[64]) {
        static bool proc = [] {
            bool there = access("/proc/self/fd", X_OK) == 0;
            if (!there)
                SayFileMessage("/proc is not mounted; file security is read and set through "
                               "/proc/self/fd, so none is\n");
            return there;
        }();
        if (!proc)
            return false;
        snprintf(path, sizeof path, "/proc/self/fd/%d", handle);
        return true;
    }

    // The root folder, opened once and kept; Close leaves it open.
    std::mutex lock_;
    std::atomic<int> root_{-1};
    std::atomic<bool> noOpenat2_{false};
};

RealStore realStore;
std::atomic<FileSecurityStore*> installedStore{nullptr};

// The path whose descriptor GetNamedSecurityInfoA has just read on this thread,
// kept for its next call. Capture asks GetLongPathNameA for the long form of each
// path right after reading its descriptor; Linux keeps no short names, so the
// answer is the path itself, and that it exists has just been seen: looking it
// up once more would cost a second walk of the path for every file. Any other
// call of this file's functions on the thread forgets it.
thread_local std::string justRead;

// ---- Reaching a file --------------------------------------------------------

// A path reached, or why not.
struct Reached {
    FileHandle handle = -1;
    FileFacts facts;
    bool factsRead = false; // facts holds the file's facts (see ReadFacts)
    int err = 0;            // errno, when not reached
    bool onTheWay = false;  // the error came before the last component
    bool refused = false;   // a link on the way is not followed
};

// The components of a path, "." and ".." kept as they are.
void SplitPath(const std::string& path, std::deque<std::string>& parts) {
    size_t at = 0;
    while (at < path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        if (end > at)
            parts.push_back(path.substr(at, end - at));
        at = end + 1;
    }
}

const int kMaxLinks = 40; // as the kernel follows at most

Reached Reach(FileSecurityStore& store, const std::string& path) {
    Reached r;
    if (path.empty()) {
        r.err = ENOENT;
        r.onTheWay = true;
        return r;
    }
    // Most paths hold no link: one call opens them, and what it opens is
    // known to be no link without reading its facts; a reader of a stored
    // descriptor needs none. Any link, at the end too, is left to the walk.
    FileHandle fast;
    if (store.OpenWithoutLinks(path, fast) == 0) {
        r.handle = fast;
        return r;
    }
    std::deque<std::string> parts;
    SplitPath(path, parts);
    if (parts.empty())
        parts.push_back(".");
    bool mustBeFolder = path.back() == '/';
    FileHandle dir;
    if ((r.err = store.OpenStart(path[0] == '/', dir)) != 0)
        return r;
    FileFacts facts;
    int links = 0;
    while (!parts.empty()) {
        const std::string name = parts.front();
        parts.pop_front();
        const bool last = parts.empty();
        FileHandle next;
        int err = store.OpenAt(dir, name, next);
        if (err == 0) {
            err = store.GetFacts(next, facts);
            if (err != 0)
                store.Close(next);
        }
        if (err != 0) {
            store.Close(dir);
            r.err = err;
            r.onTheWay = !last;
            return r;
        }
        if (S_ISLNK(facts.mode)) {
            if (facts.uid != 0 && facts.uid != geteuid()) {
                store.Close(next);
                store.Close(dir);
                r.refused = true;
                return r;
            }
            std::string target;
            err = ++links > kMaxLinks ? ELOOP : store.ReadLink(next, target);
            store.Close(next);
            if (err == 0 && target.empty())
                err = ENOENT;
            if (err != 0) {
                store.Close(dir);
                r.err = err;
                r.onTheWay = !last;
                return r;
            }
            if (last && target.back() == '/')
                mustBeFolder = true;
            std::deque<std::string> more;
            SplitPath(target, more);
            if (more.empty())
                more.push_back(".");
            parts.insert(parts.begin(), more.begin(), more.end());
            if (target[0] == '/') {
                store.Close(dir);
                if ((r.err = store.OpenStart(true, dir)) != 0)
                    return r;
            }
            continue;
        }
        if (!last && !S_ISDIR(facts.mode)) {
            store.Close(next);
            store.Close(dir);
            r.err = ENOTDIR;
            r.onTheWay = true;
            return r;
        }
        store.Close(dir);
        dir = next;
    }
    if (mustBeFolder && !S_ISDIR(facts.mode)) {
        store.Close(dir);
        r.err = ENOTDIR;
        r.onTheWay = true;
        return r;
    }
    r.handle = dir;
    r.facts = facts;
    r.factsRead = true;
    return r;
}

// The facts of a reached file, read once, when first needed.
int ReadFacts(FileSecurityStore& store, Reached& r) {
    if (r.factsRead)
        return 0;
    int err = store.GetFacts(r.handle, r.facts);
    r.factsRead = err == 0;
    return err;
}

// Closes the handle of a reached path when it goes out of scope.
class Held {
  public:
    Held(FileSecurityStore& store, FileHandle handle) : store_(store), handle_(handle) {}
    ~Held() {
        if (handle_ >= 0)
            store_.Close(handle_);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

  private:
    FileSecurityStore& store_;
    FileHandle handle_;
};

// ---- Errors -----------------------------------------------------------------

// Characters that Windows never allows in a file name. Linux allows them, so a
// file that exists is served whatever its name; a missing one is reported as
// Windows reports it, as an invalid name rather than a missing file.
bool HasCharacterInvalidOnWindows(const std::string& path) {
    for (unsigned char c : path)
        if (c < 0x20 || strchr("*?<>|\"", c) != nullptr)
            return true;
    return false;
}

DWORD ErrnoToError(int err) {
    switch (err) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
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
    case ENOSYS:
        return ERROR_NOT_SUPPORTED;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_GEN_FAILURE;
    }
}

// Windows tells a missing file (2) from a missing directory on its path (3).
DWORD ReachError(const std::string& path, const Reached& r) {
    if (r.refused)
        return ERROR_STOPPED_ON_SYMLINK;
    if (r.err == ENOENT) {
        if (HasCharacterInvalidOnWindows(path))
            return ERROR_INVALID_NAME;
        return r.onTheWay ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
    }
    return ErrnoToError(r.err);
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
DWORD ReadPosixAcl(FileSecurityStore& store, FileHandle h, const char* name, bool& present,
                   std::vector<PosixAclEntry>& entries) {
    present = false;
    std::vector<BYTE> value;
    int err = store.ReadAttribute(h, name, value);
    if (err == ENODATA || err == ENOTSUP)
        return ERROR_SUCCESS;
    if (err != 0)
        return ErrnoToError(err);
    if (!ParsePosixAcl(value, entries))
        return ERROR_INVALID_ACL;
    present = true;
    return ERROR_SUCCESS;
}

// The descriptor of a file that has none stored: the one Samba derives from the
// owner, the owning group, the mode bits and the POSIX ACLs (see PosixToDacl).
DWORD ModeSecurity(FileSecurityStore& store, FileHandle h, const FileFacts& facts,
                   StoredSecurity& sd) {
    bool present = false;
    std::vector<PosixAclEntry> access;
    DWORD status = ReadPosixAcl(store, h, kPosixAccessAttribute, present, access);
    if (status != ERROR_SUCCESS)
        return status;
    if (!present)
        access = ModeEntries(facts.mode);
    bool hasDefault = false;
    std::vector<PosixAclEntry> defaults;
    if (S_ISDIR(facts.mode)) {
        status = ReadPosixAcl(store, h, kPosixDefaultAttribute, hasDefault, defaults);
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
// The file's facts are read only when the stored descriptor does not say all.
DWORD ReadSecurity(FileSecurityStore& store, Reached& reached, StoredSecurity& sd,
                   bool needDacl = true, SavedAttribute* stored = nullptr) {
    SavedAttribute local;
    SavedAttribute& value = stored != nullptr ? *stored : local;
    value.present = false;
    const FileHandle h = reached.handle;
    const FileFacts& facts = reached.facts;
    int err = store.ReadAttribute(h, kNtAclAttribute, value.value);
    if (err == ENODATA || err == ENOTSUP) {
        value.value.clear();
        if ((err = ReadFacts(store, reached)) != 0)
            return ErrnoToError(err);
        if (needDacl)
            return ModeSecurity(store, h, facts, sd);
        sd = StoredSecurity();
        sd.control = SE_DACL_PRESENT | SE_SELF_RELATIVE;
        return OwnerSids(facts, sd);
    }
    if (err != 0)
        return ErrnoToError(err);
    value.present = true;
    DWORD status = DecodeNtAcl(value.value.data(), value.value.size(), sd);
    if (status != ERROR_SUCCESS)
        return status;
    if (sd.owner.empty() || sd.group.empty()) {
        if ((err = ReadFacts(store, reached)) != 0)
            return ErrnoToError(err);
        StoredSecurity ids;
        status = OwnerSids(facts, ids);
        if (status != ERROR_SUCCESS)
            return status;
        if (sd.owner.empty())
            sd.owner = ids.owner;
        if (sd.group.empty())
            sd.group = ids.group;
    }
    return ERROR_SUCCESS;
}

const BYTE* PartOrNull(const std::vector<BYTE>& part) {
    return part.empty() ? nullptr : part.data();
}

size_t AclSizeOf(const void* acl) {
    const BYTE* p = static_cast<const BYTE*>(acl);
    return ReadLe16(p + 2);
}

// ---- The POSIX side -------------------------------------------------------------

// SIDs that no account's token holds here: service identities, the
// administrators (root passes the kernel's checks anyway), the null SID and
// the server forms of the creator placeholders.
bool HeldByNobody(const BYTE* sid, size_t length) {
    static const std::vector<std::vector<BYTE>> nobody = {
        MakeSid(5, {18}), MakeSid(5, {19}), MakeSid(5, {20}), MakeSid(5, {32, 544}),
        MakeSid(0, {0}),  MakeSid(3, {2}),  MakeSid(3, {3}),
    };
    for (const std::vector<BYTE>& known : nobody)
        if (length == known.size() && memcmp(sid, known.data(), length) == 0)
            return true;
    // NT SERVICE\...: S-1-5-80-...
    return length >= 12 && sid[1] >= 1 && SidAuthority(sid) == 5 && ReadLe32(sid + 8) == 80;
}

// What a SID stands for on the POSIX side of a file; an error when the
// account source could not be asked.
DWORD PrincipalOf(const BYTE* sid, PosixPrincipal& principal) {
    principal = PosixPrincipal();
    // Compared in place: restore asks this for every ACE of every new DACL.
    static const std::vector<BYTE> everyone = MakeSid(1, {0});
    static const std::vector<BYTE> authenticated = MakeSid(5, {11});
    static const std::vector<BYTE> users = MakeSid(5, {32, 545});
    static const std::vector<BYTE> creatorOwner = MakeSid(3, {0});
    static const std::vector<BYTE> creatorGroup = MakeSid(3, {1});
    static const std::vector<BYTE> ownerRights = MakeSid(3, {4});
    const size_t length = ValidSidLength(sid, SECURITY_MAX_SID_SIZE);
    auto is = [sid, length](const std::vector<BYTE>& known) {
        return length == known.size() && memcmp(sid, known.data(), length) == 0;
    };
    if (is(everyone) || is(authenticated) || is(users)) {
        principal.kind = PosixPrincipal::kEveryone;
        return ERROR_SUCCESS;
    }
    if (is(creatorOwner)) {
        principal.kind = PosixPrincipal::kCreatorOwner;
        return ERROR_SUCCESS;
    }
    if (is(creatorGroup)) {
        principal.kind = PosixPrincipal::kCreatorGroup;
        return ERROR_SUCCESS;
    }
    if (is(ownerRights)) {
        principal.kind = PosixPrincipal::kOwnerRights;
        return ERROR_SUCCESS;
    }
    UnixId id;
    DWORD error = SidToUnixId(sid, id);
    if (error == ERROR_SUCCESS) {
        principal.kind = id.group ? PosixPrincipal::kGroup : PosixPrincipal::kUser;
        principal.id = id.id;
        return ERROR_SUCCESS;
    }
    if (error != ERROR_NONE_MAPPED)
        return error;
    principal.kind = HeldByNobody(sid, length) ? PosixPrincipal::kNone : PosixPrincipal::kUnknown;
    return ERROR_SUCCESS;
}

// The machine's accounts for the POSIX side, through the account source.
// failed tells that the source could not be asked for something, so that
// what was worked out is not kept.
class MachineAccounts : public PosixAccounts {
  public:
    bool failed = false;

    DWORD Principal(const BYTE* sid, PosixPrincipal& principal) override {
        return PrincipalOf(sid, principal);
    }
    bool Groups(uint32_t uid, std::vector<uint32_t>& gids, uint32_t& primary) override {
        DWORD error = UnixUserGroups(uid, gids);
        if (error != ERROR_SUCCESS && error != ERROR_NONE_MAPPED)
            failed = true;
        if (error != ERROR_SUCCESS || gids.empty())
            return false;
        primary = gids[0];
        return true;
    }
    bool Users(std::vector<uint32_t>& uids) override {
        DWORD error = ListUnixUsers(uids);
        if (error != ERROR_SUCCESS && error != ERROR_NOT_SUPPORTED)
            failed = true;
        return error == ERROR_SUCCESS;
    }
};

// The POSIX sides worked out so far, by DACL, owner, group and kind of file:
// a restore sets a few DACLs on many files of few owners.
struct SideCache {
    std::mutex lock;
    unsigned generation = 0;
    std::map<std::string, PosixSide> sides;
};

SideCache& Sides() {
    static SideCache* cache = new SideCache; // lives until the process ends
    return *cache;
}

// Up to this many sides are kept, of DACLs up to this size (a few large
// DACLs must not hold much memory).
const size_t kMaxCachedSides = 4096;
const size_t kMaxCachedDacl = 8192;

DWORD PosixSideOf(const BYTE* dacl, size_t daclLength, const FileFacts& facts,
                  MachineAccounts& accounts, PosixSide& side) {
    std::string key(reinterpret_cast<const char*>(dacl), dacl != nullptr ? daclLength : 0);
    key += dacl != nullptr ? 'D' : 'N';
    const mode_t kind = facts.mode & (S_IFMT | S_ISGID);
    for (uint32_t v : {static_cast<uint32_t>(facts.uid), static_cast<uint32_t>(facts.gid),
                       static_cast<uint32_t>(kind)})
        key.append(reinterpret_cast<const char*>(&v), sizeof v);
    SideCache& cache = Sides();
    unsigned generation = AccountCacheGeneration();
    {
        std::lock_guard<std::mutex> hold(cache.lock);
        if (cache.generation != generation) {
            cache.sides.clear();
            cache.generation = generation;
        }
        auto found = cache.sides.find(key);
        if (found != cache.sides.end()) {
            side = found->second;
            return ERROR_SUCCESS;
        }
    }
    DWORD error = DaclToPosix(dacl, facts, accounts, side);
    if (error != ERROR_SUCCESS || accounts.failed || key.size() > kMaxCachedDacl + 16)
        return error;
    std::lock_guard<std::mutex> hold(cache.lock);
    if (cache.generation == generation) {
        if (cache.sides.size() >= kMaxCachedSides)
            cache.sides.clear();
        cache.sides[key] = side;
    }
    return ERROR_SUCCESS;
}

// Says once, naming the file, why its POSIX side grants less than its DACL.
void SayShortfall(const std::string& path, const PosixSide& side, unsigned shortfall) {
    std::string why;
    auto add = [&why](const std::string& text) {
        if (!why.empty())
            why += "; ";
        why += text;
    };
    if (shortfall & kShortUnknownSid)
        add("no account here stands for " + side.unknownSid +
            ", so its deny ACEs count for everyone and its allow ACEs for nobody");
    if (shortfall & kShortInexact)
        add("POSIX ACLs cannot state some account's rights exactly");
    if (shortfall & kShortMembership)
        add("the groups of an account it names are not known here");
    if (shortfall & kShortUnlisted)
        add("the accounts could not be listed to give each its own rights");
    if (shortfall & kShortChildren)
        add("its default ACL cannot give every account its rights on what is created in it");
    if (shortfall & kShortOwnerOnly)
        add("the POSIX ACL was too large for the file system, so only the owner keeps its "
            "rights");
    else if (shortfall & kShortTooLarge)
        add("the POSIX ACL was too large for the file system and lost its named entries");
    if (shortfall & kShortNoPosixAcls)
        add("the file system keeps no POSIX ACLs, so the mode bits alone grant access");
    SayFileMessage("POSIX permissions of " + path + " grant less than its DACL: " + why + "\n");
}

int SaveAttribute(FileSecurityStore& store, FileHandle h, const char* name, SavedAttribute& saved) {
    int err = store.ReadAttribute(h, name, saved.value);
    saved.present = err == 0;
    return err == ENODATA ? 0 : err;
}

// Puts an attribute back as it was. An access ACL that was not there is put
// back as the three entries of the old mode, which the kernel takes as the mode
// bits alone (it sets them and keeps no ACL).
void PutBack(FileSecurityStore& store, FileHandle h, const char* name, const SavedAttribute& saved,
             const FileFacts& facts) {
    if (saved.present)
        store.WriteAttribute(h, name, saved.value);
    else if (strcmp(name, kPosixAccessAttribute) == 0)
        store.WriteAttribute(h, name, EncodePosixAcl(ModeEntries(facts.mode)));
    else
        store.DeleteAttribute(h, name);
}

// The mode bits alone, for a file system without POSIX ACLs: no more than
// the model grants anyone (see PosixModeOnly); a folder's new files then get
// what the umask gives, which nothing here can hold back.
unsigned NoPosixAclShortfall(const PosixSide& posix, bool directory) {
    if (directory || !posix.access.users.empty() || !posix.access.groups.empty())
        return kShortNoPosixAcls;
    return 0;
}

// Writes the descriptor and then the POSIX side (the access ACL, which also
// sets the mode bits, then a directory's default ACL). An ACL too large for
// the file system is made smaller step by step (see SmallerPosixAcl). A
// failed write puts back what was already written (oldNtAcl is the descriptor
// as it was), so the file keeps its old security. A file system that keeps no
// POSIX ACLs gets the descriptor and the mode bits (and modeOnly is set).
//
// The descriptor goes first because its old bytes are already at hand: a file
// needs no further read to be put back when its access ACL cannot be written.
// Only a directory, whose default ACL is written after its access ACL, has its
// access ACL read first.
DWORD WriteSecurity(FileSecurityStore& store, FileHandle h, const FileFacts& facts,
                    const StoredSecurity& sd, const PosixSide* posix,
                    const SavedAttribute& oldNtAcl, MachineAccounts& accounts, unsigned& shortfall,
                    bool& modeOnly) {
    const bool directory = S_ISDIR(facts.mode);
    SavedAttribute oldAccess;
    bool posixAcls = true;
    if (posix != nullptr && directory) {
        int err = SaveAttribute(store, h, kPosixAccessAttribute, oldAccess);
        if (err == ENOTSUP)
            posixAcls = false;
        else if (err != 0)
            return ErrnoToError(err);
    }
    int err = store.WriteAttribute(h, kNtAclAttribute, EncodeNtAcl(sd));
    if (err != 0)
        return ErrnoToError(err);
    if (posix == nullptr)
        return ERROR_SUCCESS;
    const mode_t special = facts.mode & 07000;
    if (posixAcls) {
        const uint32_t group = static_cast<uint32_t>(facts.gid);
        for (int step = 0; step <= 3; ++step) {
            PosixAclModel access =
                step == 0 ? posix->access
                          : SmallerPosixAcl(posix->access, step, false, &group, accounts);
            err = store.WriteAttribute(h, kPosixAccessAttribute,
                                       EncodePosixAcl(PosixAclEntries(access)));
            if (err == ENOTSUP) {
                posixAcls = false;
                break;
            }
            if (err == 0 && directory && posix->hasDefault) {
                PosixAclModel defaults =
                    step == 0 ? posix->defaults
                              : SmallerPosixAcl(posix->defaults, step, true, nullptr, accounts);
                err = store.WriteAttribute(h, kPosixDefaultAttribute,
                                           EncodePosixAcl(PosixAclEntries(defaults)));
                if (err != 0)
                    PutBack(store, h, kPosixAccessAttribute, oldAccess, facts);
            }
            if (err == 0) {
                if (step > 0)
                    shortfall |= step == 3 ? kShortTooLarge | kShortOwnerOnly : kShortTooLarge;
                return ERROR_SUCCESS;
            }
            if ((err != ENOSPC && err != E2BIG) || step == 3)
                break;
        }
        if (posixAcls) {
            PutBack(store, h, kNtAclAttribute, oldNtAcl, facts);
            return ErrnoToError(err);
        }
    }
    // No POSIX ACLs here: the mode bits alone, no more than anybody's entry.
    err = store.SetMode(h, special | PosixModeOnly(posix->access));
    if (err != 0) {
        PutBack(store, h, kNtAclAttribute, oldNtAcl, facts);
        return ErrnoToError(err);
    }
    shortfall |= NoPosixAclShortfall(*posix, directory);
    modeOnly = true;
    return ERROR_SUCCESS;
}

// ---- One file at several places of a run ------------------------------------------
//
// On several threads two places of a run may reach one file: the same path
// twice, or two paths to one inode (a hard link, a followed link). The file
// must end as the later place leaves it, as a run on one thread leaves it,
// whichever thread gets there first. So a file reached at a place (known by
// its device and inode) is set by one place at a time, from the read of its
// old security to the last write or put-back; and a place lower than one that
// has already written the file writes nothing: the later place's security
// stands, and the earlier place answers as it would have on one thread. A file
// is forgotten once every thread holds a later place than the one that wrote
// it (see SetThreadFileOrder). Calls made in the run's order (place 0) take
// no turns and behave as they always have.

// What is kept of one file.
struct FileTurn {
    bool busy = false;     // a place is setting it
    unsigned waiting = 0;  // places waiting to
    ULONGLONG written = 0; // the highest place that wrote it
    bool modeOnly = false; // that write found no POSIX ACLs on its file system
};

// Files are forgotten in batches, when the table has grown to this many.
const size_t kForgetFilesAt = 4096;

struct FileTurns {
    std::mutex lock;
    std::condition_variable free;
    std::map<std::pair<dev_t, ino_t>, FileTurn> files;
    size_t forgetAt = kForgetFilesAt;

    // Forgets the files that no place still to come can reach before the
    // place that wrote them; the caller holds the lock.
    void Forget() {
        const ULONGLONG lowest = LowestHeldFileOrder();
        for (auto at = files.begin(); at != files.end();) {
            const FileTurn& turn = at->second;
            if (!turn.busy && turn.waiting == 0 && turn.written < lowest)
                at = files.erase(at);
            else
                ++at;
        }
        forgetAt = std::max(kForgetFilesAt, 2 * files.size());
    }
};

FileTurns& Turns() {
    static FileTurns* turns = new FileTurns; // lives until the process ends
    return *turns;
}

// A file's turn, taken for one place from construction to destruction.
class FileTurnHeld {
  public:
    FileTurnHeld(const FileFacts& facts, ULONGLONG place) : place_(place) {
        if (place == 0 || (facts.dev == 0 && facts.ino == 0))
            return; // the run's order, or a store that cannot tell files apart
        key_ = std::make_pair(facts.dev, facts.ino);
        FileTurns& turns = Turns();
        std::unique_lock<std::mutex> hold(turns.lock);
        auto found = turns.files.find(key_);
        shared_ = found != turns.files.end();
        FileTurn& turn = shared_ ? found->second : turns.files[key_];
        ++turn.waiting;
        turns.free.wait(hold, [&turn] { return !turn.busy; });
        --turn.waiting;
        turn.busy = true;
        superseded_ = place < turn.written;
        modeOnly_ = turn.modeOnly;
        turn_ = &turn;
    }
    ~FileTurnHeld() {
        if (turn_ == nullptr)
            return;
        FileTurns& turns = Turns();
        std::lock_guard<std::mutex> hold(turns.lock);
        turn_->busy = false;
        if (turn_->waiting > 0)
            turns.free.notify_all();
        else if (turn_->written == 0)
            turns.files.erase(key_);
        else if (turns.files.size() >= turns.forgetAt)
            turns.Forget();
    }
    FileTurnHeld(const FileTurnHeld&) = delete;
    FileTurnHeld& operator=(const FileTurnHeld&) = delete;

    // A later place has written the file: this place writes nothing.
    bool Superseded() const { return superseded_; }
    // Another place of the run had the file: what was known of it before the
    // turn came may have changed.
    bool Shared() const { return shared_; }
    // The place that wrote the file found no POSIX ACLs on its file system.
    bool ModeOnly() const { return modeOnly_; }
    // This place has written the file.
    void Written(bool modeOnly) {
        if (turn_ == nullptr)
            return;
        std::lock_guard<std::mutex> hold(Turns().lock);
        if (place_ > turn_->written) {
            turn_->written = place_;
            turn_->modeOnly = modeOnly;
        }
    }

  private:
    ULONGLONG place_;
    std::pair<dev_t, ino_t> key_;
    FileTurn* turn_ = nullptr;
    bool shared_ = false;
    bool superseded_ = false;
    bool modeOnly_ = false;
};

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
    Reached reached = Reach(store, path);
    if (reached.handle < 0)
        return ReachError(path, reached);
    Held holding(store, reached.handle);
    const FileHandle h = reached.handle;
    int err = ReadFacts(store, reached);
    if (err != 0)
        return ErrnoToError(err);
    const FileFacts& facts = reached.facts;
    FileTurnHeld turn(facts, ThreadFileOrder());
    if (turn.Shared()) {
        err = store.GetFacts(h, reached.facts);
        if (err != 0)
            return ErrnoToError(err);
    }
    StoredSecurity sd;
    SavedAttribute oldNtAcl;
    // A DACL that is set replaces the old one whole: of a file without a
    // stored descriptor only the owner and group are needed.
    DWORD status =
        ReadSecurity(store, reached, sd, (info & DACL_SECURITY_INFORMATION) == 0, &oldNtAcl);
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
    MachineAccounts accounts;
    const bool setsDacl = (info & DACL_SECURITY_INFORMATION) != 0;
    if (setsDacl) {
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
        status = PosixSideOf(PartOrNull(sd.dacl), sd.dacl.size(), facts, accounts, posix);
        if (status != ERROR_SUCCESS)
            return status;
    }
    unsigned shortfall = posix.shortfall;
    if (turn.Superseded()) {
        // A later place of the run has set this file, and its security
        // stands. What this place would have said of its own is still said:
        // all that its DACL and the accounts tell, and a file system without
        // POSIX ACLs as the later write found it. Only whether its own POSIX
        // ACL would have been too large for the file system cannot be known
        // without writing it, and is not said.
        if (setsDacl && turn.ModeOnly())
            shortfall |= NoPosixAclShortfall(posix, S_ISDIR(facts.mode));
    } else {
        SignalsHeld held;
        bool modeOnly = false;
        status = WriteSecurity(store, h, facts, sd, setsDacl ? &posix : nullptr, oldNtAcl, accounts,
                               shortfall, modeOnly);
        if (status == ERROR_SUCCESS) {
            turn.Written(modeOnly);
            held.Finished(path);
        }
    }
    if (status == ERROR_SUCCESS && shortfall != 0)
        SayShortfall(path, posix, shortfall);
    return status;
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
    FileSecurityStore& store = CurrentFileSecurityStore();
    Reached r = Reach(store, bytes);
    if (r.handle < 0)
        return ERROR_PATH_NOT_FOUND;
    const bool folder = ReadFacts(store, r) == 0 && S_ISDIR(r.facts.mode);
    store.Close(r.handle);
    return folder ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

} // namespace

size_t FilesKeptForOrder() {
    FileTurns& turns = Turns();
    std::lock_guard<std::mutex> hold(turns.lock);
    return turns.files.size();
}

void ForgetFilesKeptForOrder() {
    FileTurns& turns = Turns();
    std::lock_guard<std::mutex> hold(turns.lock);
    turns.Forget();
}

FileSecurityStore& CurrentFileSecurityStore() {
    FileSecurityStore* installed = installedStore.load();
    return installed != nullptr ? *installed : realStore;
}

FileSecurityStore* SetFileSecurityStore(FileSecurityStore* store) {
    justRead.clear();
    return installedStore.exchange(store);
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
    const std::string path = objectName;
    if (path.empty())
        return ERROR_PATH_NOT_FOUND; // as Windows answers for an empty name
    FileSecurityStore& store = CurrentFileSecurityStore();
    Reached reached = Reach(store, path);
    if (reached.handle < 0)
        return ReachError(path, reached);
    StoredSecurity sd;
    DWORD status;
    {
        Held holding(store, reached.handle);
        status = ReadSecurity(store, reached, sd);
    }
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
    if (seen != path) {
        FileSecurityStore& store = CurrentFileSecurityStore();
        Reached r = Reach(store, path);
        if (r.handle < 0) {
            // Only the wildcards make the long form of a missing name invalid.
            bool wildcard = path.find_first_of("*?") != std::string::npos;
            SetLastError(r.err == ENOENT && wildcard ? ERROR_INVALID_NAME
                         : r.err == ENOENT
                             ? (r.onTheWay ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND)
                             : ReachError(path, r));
            return 0;
        }
        store.Close(r.handle);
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
