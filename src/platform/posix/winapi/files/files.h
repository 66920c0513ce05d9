// files/: the security of files. GetNamedSecurityInfoA and
// SetNamedSecurityInfoW (filesec.cpp) keep each file's descriptor where Linux
// file servers keep it, in Samba's security.NTACL attribute (ntacl.h), and
// write the POSIX side that the kernel enforces from it, or read the
// descriptor that a file's owner, group, mode and POSIX ACLs stand for
// (posixacl.h). Every read and write goes through one store, the seam declared
// here: the real file system, or a unit test's fake that sees each call and
// injects any failure. Every path is reached one component at a time, and
// each file is read and written through the one handle that reached it. It
// rests on the base, security/ and accounts/.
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
    // Which object it is: two paths with the same device and inode reach one
    // file (a hard link, a followed link). 0 and 0 when the store cannot tell.
    dev_t dev = 0;
    ino_t ino = 0;
};

// A file, folder or link that a store has opened; the store gives the number
// its meaning. What is read and written through a handle stays with the
// object opened, whatever is renamed or planted at its path meanwhile.
typedef int FileHandle;

// Each operation returns 0 or an errno value. Paths are reached one component
// at a time (see filesec.cpp); a store never follows a symbolic link itself.
class FileSecurityStore {
  public:
    virtual ~FileSecurityStore() = default;
    // The folder that a path starts from: the root folder for an absolute
    // path, else the current folder.
    virtual int OpenStart(bool root, FileHandle& handle) = 0;
    // The object called name (one component, or "." or "..") in the folder
    // dir; a symbolic link is opened as the link.
    virtual int OpenAt(FileHandle dir, const std::string& name, FileHandle& handle) = 0;
    // The whole path at once, only when no component of it, the last one
    // included, is a symbolic link; any error (a link among them) leaves the
    // component walk to find out. The default opens nothing.
    virtual int OpenWithoutLinks(const std::string& path, FileHandle& handle);
    // The text of a link that OpenAt opened.
    virtual int ReadLink(FileHandle link, std::string& target) = 0;
    virtual void Close(FileHandle handle) = 0;

    virtual int GetFacts(FileHandle handle, FileFacts& facts) = 0;
    // ENODATA when the file has no attribute of that name.
    virtual int ReadAttribute(FileHandle handle, const char* name, std::vector<BYTE>& value) = 0;
    // Replaces the whole value or leaves the old one in place.
    virtual int WriteAttribute(FileHandle handle, const char* name,
                               const std::vector<BYTE>& value) = 0;
    // Removes the attribute; 0 also when the file had none.
    virtual int DeleteAttribute(FileHandle handle, const char* name) = 0;
    // Sets the permission bits (07777) of the mode.
    virtual int SetMode(FileHandle handle, mode_t mode) = 0;
};

// The store in use.
FileSecurityStore& CurrentFileSecurityStore();

// Installs store (null puts the real file system back) and returns the one it
// replaces (null when that was the real file system).
FileSecurityStore* SetFileSecurityStore(FileSecurityStore* store);

// A run on several threads (see interrupt.h and filesec.cpp). The place in the
// run of the file this thread reads or sets next, 0 when calls come in the
// run's order; and where this thread's messages about files go: appended to
// text, or standard error when text is nullptr.
//
// A thread holds its place from the call that sets it until it sets another
// (0 holds none) or ends. Workers take places in the run's order and say
// each one as they take it, before any thread can take the next: then every
// place still to come is at least the lowest place held, and what is kept
// about files set at places below it can be forgotten.
void SetThreadFileOrder(ULONGLONG order);
ULONGLONG ThreadFileOrder();
// The lowest place any thread holds; ~0 when none holds one.
ULONGLONG LowestHeldFileOrder();
// How many files set at places of a run are remembered (see filesec.cpp):
// those that a place still to come may reach again.
size_t FilesKeptForOrder();
// Forgets the files that no place still to come can reach again; called
// when no thread holds a place any more.
void ForgetFilesKeptForOrder();
void KeepThreadFileMessages(std::string* text);
// Writes one message line (its text with the line's end) where this thread's
// messages about files go.
void SayFileMessage(const std::string& line);
