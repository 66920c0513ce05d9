// An in-memory file-security store: files with their uid, gid and mode, their
// security.NTACL value, symbolic links with their owners, every call made,
// and errors to inject per path. Handles stand for objects, not paths: a file
// moved while it is open is still the one read and written through the handle. The
// access ACL and the mode bits behave as the kernel keeps them: setting
// system.posix_acl_access sets the owner, group and other bits from the ACL's
// owner entry, its mask (or, without one, its group entry) and its other
// entry, and an ACL of only those three entries is kept as the mode alone.
#pragma once

#include "platform/platform.h"
#include "platform/posix/winapi/files/files.h"

#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

class FakeStore : public FileSecurityStore {
  public:
    struct Entry {
        FileFacts facts;
        bool hasValue = false;
        std::vector<BYTE> value;                  // security.NTACL
        std::map<std::string, std::string> other; // any other attribute
    };
    // A symbolic link: its text and its owner.
    struct Link {
        std::string target;
        uid_t uid = 0;
    };
    // Files and folders by path ("/a/b", or "a/b" below the current folder);
    // a folder that holds some path is there without an entry of its own.
    std::map<std::string, Entry> files;
    std::map<std::string, Link> links;
    std::map<std::string, int> statErrors, getErrors, setErrors;
    std::vector<std::string> calls;

    void AddFile(const std::string& path, mode_t mode, uid_t uid = 1234, gid_t gid = 5678) {
        Entry e;
        e.facts.mode = mode;
        e.facts.uid = uid;
        e.facts.gid = gid;
        // Each file its own inode, which it keeps when it is moved.
        e.facts.dev = 1;
        e.facts.ino = nextInode_++;
        files[path] = e;
    }
    void AddLink(const std::string& path, const std::string& target, uid_t uid) {
        links[path] = Link{target, uid};
    }
    // Renames a file, as another process may: what is open on it stays with
    // it, as a descriptor stays with its inode.
    void Move(const std::string& from, const std::string& to) {
        files[to] = files[from];
        files.erase(from);
        for (auto& h : open_)
            if (h.second == from)
                h.second = to;
    }
    // The path that a handle stands for now.
    std::string PathOf(FileHandle h) const {
        auto it = open_.find(h);
        return it == open_.end() ? std::string("<closed>") : it->second;
    }
    size_t OpenHandles() const { return open_.size(); }

    // The fake's own operations by path, which tests may override.
    virtual int Stat(const std::string& path, FileFacts& facts) {
        calls.push_back("stat " + path);
        if (statErrors.count(path))
            return statErrors[path];
        auto link = links.find(path);
        if (link != links.end()) {
            facts = FileFacts();
            facts.mode = S_IFLNK | 0777;
            facts.uid = link->second.uid;
            facts.gid = link->second.uid;
            return 0;
        }
        auto it = files.find(path);
        if (it == files.end()) {
            if (!HoldsSomething(path))
                return ENOENT;
            facts = FileFacts();
            facts.mode = S_IFDIR | 0755;
            return 0;
        }
        facts = it->second.facts;
        return 0;
    }
    virtual int GetAttribute(const std::string& path, const char* name, std::vector<BYTE>& value) {
        calls.push_back(std::string("get ") + name + " " + path);
        if (getErrors.count(path))
            return getErrors[path];
        auto it = files.find(path);
        if (it == files.end())
            return ENOENT;
        if (std::string(name) != "security.NTACL") {
            auto attr = it->second.other.find(name);
            if (attr == it->second.other.end())
                return ENODATA;
            value.assign(attr->second.begin(), attr->second.end());
            return 0;
        }
        if (!it->second.hasValue)
            return ENODATA;
        value = it->second.value;
        return 0;
    }
    virtual int SetAttribute(const std::string& path, const char* name,
                             const std::vector<BYTE>& value) {
        calls.push_back(std::string("set ") + name + " " + path);
        if (setErrors.count(path))
            return setErrors[path];
        auto it = files.find(path);
        if (it == files.end())
            return ENOENT;
        if (std::string(name) == "system.posix_acl_access")
            return SetAccessAcl(it->second, value);
        if (std::string(name) != "security.NTACL") {
            it->second.other[name].assign(value.begin(), value.end());
            return 0;
        }
        it->second.hasValue = true;
        it->second.value = value;
        return 0;
    }
    virtual int RemoveAttribute(const std::string& path, const char* name) {
        calls.push_back(std::string("remove ") + name + " " + path);
        if (setErrors.count(path))
            return setErrors[path];
        auto it = files.find(path);
        if (it == files.end())
            return ENOENT;
        if (std::string(name) == "security.NTACL") {
            it->second.hasValue = false;
            it->second.value.clear();
        } else
            it->second.other.erase(name);
        return 0;
    }
    virtual int ChangeMode(const std::string& path, mode_t mode) {
        calls.push_back("mode " + path);
        if (setErrors.count(path))
            return setErrors[path];
        auto it = files.find(path);
        if (it == files.end())
            return ENOENT;
        it->second.facts.mode = (it->second.facts.mode & S_IFMT) | (mode & 07777);
        return 0;
    }

    // The store seam, over the operations above.
    int OpenStart(bool root, FileHandle& handle) override {
        handle = Open(root ? "/" : "");
        return 0;
    }
    int OpenAt(FileHandle dir, const std::string& name, FileHandle& handle) override {
        const std::string folder = PathOf(dir);
        if (files.count(folder) != 0 && !S_ISDIR(files[folder].facts.mode))
            return ENOTDIR;
        if (links.count(folder) != 0)
            return ENOTDIR;
        std::string path = Join(folder, name);
        if (path != "/" && path != "" && files.count(path) == 0 && links.count(path) == 0 &&
            !HoldsSomething(path))
            return ENOENT;
        handle = Open(path);
        return 0;
    }
    int ReadLink(FileHandle link, std::string& target) override {
        auto it = links.find(PathOf(link));
        if (it == links.end())
            return EINVAL;
        target = it->second.target;
        return 0;
    }
    void Close(FileHandle handle) override { open_.erase(handle); }
    int GetFacts(FileHandle handle, FileFacts& facts) override {
        return Stat(PathOf(handle), facts);
    }
    int ReadAttribute(FileHandle handle, const char* name, std::vector<BYTE>& value) override {
        return GetAttribute(PathOf(handle), name, value);
    }
    int WriteAttribute(FileHandle handle, const char* name,
                       const std::vector<BYTE>& value) override {
        return SetAttribute(PathOf(handle), name, value);
    }
    int DeleteAttribute(FileHandle handle, const char* name) override {
        return RemoveAttribute(PathOf(handle), name);
    }
    int SetMode(FileHandle handle, mode_t mode) override {
        return ChangeMode(PathOf(handle), mode);
    }

  private:
    std::map<FileHandle, std::string> open_;
    ino_t nextInode_ = 100;
    FileHandle next_ = 3;

    FileHandle Open(const std::string& path) {
        open_[next_] = path;
        return next_++;
    }
    static std::string Join(const std::string& folder, const std::string& name) {
        if (name == ".")
            return folder;
        if (name == "..") {
            size_t slash = folder.find_last_of('/');
            if (slash == std::string::npos)
                return folder.empty() ? ".." : "";
            return slash == 0 ? "/" : folder.substr(0, slash);
        }
        if (folder.empty())
            return name;
        return folder == "/" ? "/" + name : folder + "/" + name;
    }
    // Whether some file or link lies below path, which is then a folder.
    bool HoldsSomething(const std::string& path) const {
        const std::string prefix = path == "/" ? "/" : path + "/";
        auto below = [&prefix, &path](const std::string& key) {
            return path.empty() ? key.compare(0, 1, "/") != 0
                                : key.compare(0, prefix.size(), prefix) == 0;
        };
        for (const auto& f : files)
            if (below(f.first))
                return true;
        for (const auto& l : links)
            if (below(l.first))
                return true;
        return false;
    }

    // What the kernel does with a new access ACL (entries of tag, perm, id;
    // tags 1 owner, 2 user, 4 group, 8 named group, 16 mask, 32 other).
    static int SetAccessAcl(Entry& file, const std::vector<BYTE>& value) {
        if (value.size() < 4 || (value.size() - 4) % 8 != 0 || value[0] != 2)
            return EINVAL;
        unsigned owner = 0, group = 0, other = 0, mask = 0;
        bool hasMask = false, named = false;
        for (size_t at = 4; at < value.size(); at += 8) {
            unsigned tag = value[at] | (value[at + 1] << 8);
            unsigned perm = value[at + 2] & 7u;
            switch (tag) {
            case 0x01:
                owner = perm;
                break;
            case 0x04:
                group = perm;
                break;
            case 0x10:
                mask = perm;
                hasMask = true;
                break;
            case 0x20:
                other = perm;
                break;
            default:
                named = true;
            }
        }
        file.facts.mode = (file.facts.mode & ~static_cast<mode_t>(0777)) | (owner << 6) |
                          ((hasMask ? mask : group) << 3) | other;
        if (hasMask || named)
            file.other["system.posix_acl_access"].assign(value.begin(), value.end());
        else
            file.other.erase("system.posix_acl_access");
        return 0;
    }
};

// Installs a fake store for the life of one object.
class ScopedFakeStore : public FakeStore {
  public:
    ScopedFakeStore() { previous_ = SetFileSecurityStore(this); }
    ~ScopedFakeStore() override { SetFileSecurityStore(previous_); }
    ScopedFakeStore(const ScopedFakeStore&) = delete;
    ScopedFakeStore& operator=(const ScopedFakeStore&) = delete;

  private:
    FileSecurityStore* previous_;
};

// The DACL text that the file-security store holds for path, with SID strings,
// read back through the platform as the tool reads it.
inline std::string StoredDacl(const std::string& path) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS)
        return "<unreadable>";
    LPSTR text = nullptr;
    std::string result = "<no text>";
    if (ConvertSecurityDescriptorToStringSecurityDescriptorA(
            sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
        result = text;
        LocalFree(text);
    }
    LocalFree(sd);
    return result;
}

// ASCII text as UTF-16LE bytes, as an editor saves it.
inline std::string Utf16le(const std::string& text) {
    std::string out;
    for (char c : text) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

// The fake store behind one lock, safe for several threads, with a hook that
// a test may make wait (or record) before each operation, outside the lock.
// It counts the writes in progress on each path, to see two writes to one
// file overlap.
class LockedStore : public ScopedFakeStore {
  public:
    std::function<void(const std::string& what, const std::string& path)> before;
    // Told of each write once it is made.
    std::function<void(const std::string& what, const std::string& path)> after;
    std::atomic<int> overlaps{0};

    int OpenStart(bool root, FileHandle& handle) override {
        std::lock_guard<std::mutex> hold(lock_);
        return ScopedFakeStore::OpenStart(root, handle);
    }
    int OpenAt(FileHandle dir, const std::string& name, FileHandle& handle) override {
        std::lock_guard<std::mutex> hold(lock_);
        return ScopedFakeStore::OpenAt(dir, name, handle);
    }
    int ReadLink(FileHandle link, std::string& target) override {
        std::lock_guard<std::mutex> hold(lock_);
        return ScopedFakeStore::ReadLink(link, target);
    }
    void Close(FileHandle handle) override {
        std::lock_guard<std::mutex> hold(lock_);
        ScopedFakeStore::Close(handle);
    }
    int GetFacts(FileHandle handle, FileFacts& facts) override {
        Before("stat", handle);
        std::lock_guard<std::mutex> hold(lock_);
        return ScopedFakeStore::GetFacts(handle, facts);
    }
    int ReadAttribute(FileHandle handle, const char* name, std::vector<BYTE>& value) override {
        Before(std::string("get ") + name, handle);
        std::lock_guard<std::mutex> hold(lock_);
        return ScopedFakeStore::ReadAttribute(handle, name, value);
    }
    int WriteAttribute(FileHandle handle, const char* name,
                       const std::vector<BYTE>& value) override {
        Writing(handle, true);
        Before(std::string("set ") + name, handle);
        int err;
        {
            std::lock_guard<std::mutex> hold(lock_);
            err = ScopedFakeStore::WriteAttribute(handle, name, value);
        }
        Writing(handle, false);
        if (after) {
            std::string path;
            {
                std::lock_guard<std::mutex> hold(lock_);
                path = PathOf(handle);
            }
            after(std::string("set ") + name, path);
        }
        return err;
    }
    int DeleteAttribute(FileHandle handle, const char* name) override {
        Before(std::string("remove ") + name, handle);
        std::lock_guard<std::mutex> hold(lock_);
        return ScopedFakeStore::DeleteAttribute(handle, name);
    }
    int SetMode(FileHandle handle, mode_t mode) override {
        Before("mode", handle);
        std::lock_guard<std::mutex> hold(lock_);
        return ScopedFakeStore::SetMode(handle, mode);
    }

    // The DACL of path as text, with the store's lock.
    std::string Dacl(const std::string& path) {
        return StoredDacl(path); // through the seam above
    }
    // The security.NTACL value and access ACL of path.
    std::string Stored(const std::string& path) {
        std::lock_guard<std::mutex> hold(lock_);
        const Entry& e = files.at(path);
        std::string access;
        auto acl = e.other.find("system.posix_acl_access");
        if (acl != e.other.end())
            access = acl->second;
        return std::string(e.value.begin(), e.value.end()) + "|" + access + "|" +
               std::to_string(e.facts.mode);
    }

  private:
    void Before(const std::string& what, FileHandle handle) {
        if (!before)
            return;
        std::string path;
        {
            std::lock_guard<std::mutex> hold(lock_);
            path = PathOf(handle);
        }
        before(what, path);
    }
    // A write on a path while another thread is in a write on it: one
    // file's writes overlap. (Between the writes of one SetNamedSecurityInfo
    // call the count drops to 0, so the count sees overlapping writes, which
    // are what can mix two files' security.)
    void Writing(FileHandle handle, bool starts) {
        std::lock_guard<std::mutex> hold(lock_);
        const std::string path = PathOf(handle);
        if (starts) {
            if (writers_[path]++ > 0)
                ++overlaps;
        } else {
            --writers_[path];
        }
    }

    std::mutex lock_;
    std::map<std::string, int> writers_;
};
