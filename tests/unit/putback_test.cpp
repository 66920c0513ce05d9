// Setting a DACL that fails half-way puts the file back as it was, judged on a
// store that behaves as the kernel does with POSIX ACLs: writing an access ACL
// sets the mode bits from it and keeps no ACL when the three mode entries say
// it all; removing the access ACL leaves the mode bits as they are; only a
// directory takes a default ACL; and a file system may refuse POSIX ACLs.
#include "platform/platform.h"
#include "platform/posix/winapi/files/posixacl.h"
#include "fake_accounts.h"
#include "fake_store.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

const char kAccess[] = "system.posix_acl_access";
const char kDefault[] = "system.posix_acl_default";

class KernelStore : public ScopedFakeStore {
  public:
    std::string failName; // the attribute whose writes fail with failError
    int failError = 0;
    bool refuseAcls = false; // a file system without POSIX ACLs

    static bool IsAcl(const char* name) {
        return std::string(name) == kAccess || std::string(name) == kDefault;
    }

    int GetAttribute(const std::string& path, const char* name, std::vector<BYTE>& value) override {
        if (refuseAcls && IsAcl(name))
            return ENOTSUP;
        return ScopedFakeStore::GetAttribute(path, name, value);
    }

    int SetAttribute(const std::string& path, const char* name,
                     const std::vector<BYTE>& value) override {
        calls.push_back(std::string("set ") + name + " " + path);
        if (refuseAcls && IsAcl(name))
            return ENOTSUP;
        if (failName == name)
            return failError;
        auto it = files.find(path);
        if (it == files.end())
            return ENOENT;
        if (!IsAcl(name))
            return ScopedFakeStore::SetAttribute(path, name, value);
        std::vector<PosixAclEntry> entries;
        if (!ParsePosixAcl(value, entries))
            return EINVAL;
        Entry& e = it->second;
        if (std::string(name) == kDefault) {
            if (!S_ISDIR(e.facts.mode))
                return EACCES;
            e.other[name].assign(value.begin(), value.end());
            return 0;
        }
        unsigned user = 0, group = 0, other = 0, mask = 8;
        bool named = false;
        for (const PosixAclEntry& entry : entries) {
            if (entry.tag == kPosixUserObj)
                user = entry.perm;
            else if (entry.tag == kPosixGroupObj)
                group = entry.perm;
            else if (entry.tag == kPosixOther)
                other = entry.perm;
            else if (entry.tag == kPosixMask)
                mask = entry.perm;
            else
                named = true;
        }
        unsigned groupBits = mask != 8 ? mask : group;
        e.facts.mode = (e.facts.mode & ~0777u) | (user << 6) | (groupBits << 3) | other;
        if (named || mask != 8)
            e.other[name].assign(value.begin(), value.end());
        else
            e.other.erase(name); // the mode bits say it all
        return 0;
    }

    int RemoveAttribute(const std::string& path, const char* name) override {
        calls.push_back(std::string("remove ") + name + " " + path);
        if (refuseAcls && IsAcl(name))
            return ENOTSUP;
        if (failName == name)
            return failError;
        auto it = files.find(path);
        if (it == files.end())
            return ENOENT;
        if (std::string(name) == "security.NTACL") {
            it->second.hasValue = false;
            it->second.value.clear();
        } else {
            it->second.other.erase(name); // the mode bits stay
        }
        return 0;
    }
};

DWORD SetDacl(const std::string& path, const std::string& sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    EXPECT_TRUE(
        ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), 1, &sd, nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    EXPECT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
    WString w(path.begin(), path.end());
    DWORD status = SetNamedSecurityInfoW(&w[0], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, dacl, nullptr);
    LocalFree(sd);
    return status;
}

struct Before {
    FakeStore::Entry entry;
    explicit Before(const FakeStore::Entry& e) : entry(e) {}
};

void ExpectAsBefore(const Before& before, const FakeStore::Entry& after, const std::string& what) {
    EXPECT_EQ(before.entry.facts.mode, after.facts.mode) << what;
    EXPECT_EQ(before.entry.hasValue, after.hasValue) << what;
    EXPECT_EQ(before.entry.value, after.value) << what;
    EXPECT_EQ(before.entry.other, after.other) << what;
}

// A DACL whose POSIX side needs every write: named entries in the access ACL,
// and a default ACL for a directory.
const char kNewDacl[] = "D:(A;OICI;FA;;;S-1-22-1-1000)(A;OICI;FR;;;S-1-22-1-7)";

TEST(PutBack, FileWithoutAclsWhoseAccessAclFails) {
    FakeAccounts accounts;
    KernelStore store;
    store.AddFile("/f", S_IFREG | 0640, 1000, 1000);
    Before before(store.files["/f"]);
    store.failName = kAccess;
    store.failError = EIO;
    EXPECT_EQ(static_cast<DWORD>(ERROR_GEN_FAILURE), SetDacl("/f", kNewDacl));
    ExpectAsBefore(before, store.files["/f"], "file 0640");
}

TEST(PutBack, DirectoryWithoutAclsWhoseDefaultAclFails) {
    // The access ACL was written (and with it the mode) when the default ACL
    // fails: the mode must come back, not the group bits of the new mask.
    FakeAccounts accounts;
    for (mode_t mode : {0750u, 0700u, 0755u, 02770u}) {
        KernelStore store;
        store.AddFile("/d", S_IFDIR | mode, 1000, 1000);
        Before before(store.files["/d"]);
        store.failName = kDefault;
        store.failError = ENOSPC;
        EXPECT_EQ(static_cast<DWORD>(ERROR_DISK_FULL), SetDacl("/d", kNewDacl));
        ExpectAsBefore(before, store.files["/d"], "directory " + std::to_string(mode));
    }
}

TEST(PutBack, DirectoryWithAclsWhoseDefaultAclFails) {
    FakeAccounts accounts;
    KernelStore store;
    store.AddFile("/d", S_IFDIR | 0750, 1000, 1000);
    ASSERT_EQ(ERROR_SUCCESS,
              SetDacl("/d", "D:(A;OICI;FA;;;S-1-22-1-1000)(A;OICI;FX;;;S-1-22-1-9)"));
    ASSERT_EQ(1u, store.files["/d"].other.count(kAccess));
    ASSERT_EQ(1u, store.files["/d"].other.count(kDefault));
    Before before(store.files["/d"]);
    store.failName = kDefault;
    store.failError = ENOSPC;
    EXPECT_EQ(static_cast<DWORD>(ERROR_DISK_FULL), SetDacl("/d", kNewDacl));
    ExpectAsBefore(before, store.files["/d"], "directory with ACLs");
}

TEST(PutBack, DirectoryWhoseDefaultAclCannotBeRemoved) {
    // The new DACL passes nothing on, so the default ACL goes; that fails.
    FakeAccounts accounts;
    KernelStore store;
    store.AddFile("/d", S_IFDIR | 0750, 1000, 1000);
    ASSERT_EQ(ERROR_SUCCESS, SetDacl("/d", kNewDacl));
    Before before(store.files["/d"]);
    store.failName = kDefault;
    store.failError = EIO;
    EXPECT_EQ(static_cast<DWORD>(ERROR_GEN_FAILURE),
              SetDacl("/d", "D:(A;;FA;;;S-1-22-1-1000)(A;;FR;;;S-1-22-1-8)"));
    ExpectAsBefore(before, store.files["/d"], "directory, default ACL kept");
}

// On a file system without POSIX ACLs the kernel enforces the mode bits alone:
// a DACL that lets only the owner in must leave nothing to the owning group
// and to others, whether the refusal comes on reading or on writing an ACL.
TEST(PutBack, FileSystemWithoutPosixAclsStillKeepsOthersOut) {
    FakeAccounts accounts;
    for (bool directory : {false, true}) {
        KernelStore store;
        store.AddFile("/x", (directory ? S_IFDIR : S_IFREG) | 0755, 1000, 1000);
        store.refuseAcls = true;
        EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
                  SetDacl("/x", "D:P(A;OICI;FA;;;S-1-22-1-1000)"))
            << directory;
        EXPECT_TRUE(store.files["/x"].hasValue) << directory;
        EXPECT_EQ(0u, store.files["/x"].facts.mode & 077) << "directory " << directory;
    }
}

} // namespace
