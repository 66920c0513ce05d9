// files/: the security of files. GetNamedSecurityInfoA and
// SetNamedSecurityInfoW (filesec.cpp) keep each file's descriptor where Linux
// file servers keep it, in Samba's security.NTACL attribute (ntacl.h), and
// write the POSIX side that the kernel enforces from it, or read the
// descriptor that a file's owner, group, mode and POSIX ACLs stand for
// (posixacl.h). Every read and write goes through one store, the seam declared
// here: the real file system, or a unit test's fake that sees each call and
// injects any failure. It rests on the base, security/ and accounts/.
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
