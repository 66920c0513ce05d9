// Where file security is read and written. The Windows file-security operations
// of this build go through one store: the real file system normally, or a fake
// that a unit test installs to see each call and to inject any failure.
#pragma once

#include "platform/posix/winapi/winapi.h"

#include <string>
#include <sys/types.h>
#include <vector>

// What the file system says about a file that its security depends on.
struct FileFacts {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0; // type and permission bits, as stat gives them
};

// Each operation returns 0 or an errno value; symbolic links are followed.
class FileSecurityStore {
  public:
    virtual ~FileSecurityStore() = default;
    virtual int Stat(const std::string& path, FileFacts& facts) = 0;
    // ENODATA when the file has no attribute of that name.
    virtual int GetAttribute(const std::string& path, const char* name,
                             std::vector<BYTE>& value) = 0;
    // Replaces the whole value or leaves the old one in place.
    virtual int SetAttribute(const std::string& path, const char* name,
                             const std::vector<BYTE>& value) = 0;
    // Removes the attribute; 0 also when the file had none.
    virtual int RemoveAttribute(const std::string& path, const char* name) = 0;
};

// The store in use.
FileSecurityStore& CurrentFileSecurityStore();

// Installs store (null puts the real file system back) and returns the one it
// replaces (null when that was the real file system).
FileSecurityStore* SetFileSecurityStore(FileSecurityStore* store);
