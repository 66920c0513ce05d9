// Symbolic links on the way to a file, over the in-memory store: which links
// are followed (root's and the caller's own), which are refused (anybody
// else's: ERROR_STOPPED_ON_SYMLINK, reading and setting alike), and that everything set for a
// file goes to the object that was reached, even when another link is swapped
// in at its path between the first look and the writes.
#include "platform/platform.h"
#include "platform/posix/winapi/files/files.h"
#include "fake_accounts.h"
#include "fake_store.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char kDacl[] = "D:P(A;;FA;;;WD)";

DWORD SetDacl(const std::string& path) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(kDacl, 1, &sd, nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    EXPECT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
    WString w(path.begin(), path.end());
    DWORD status = SetNamedSecurityInfoW(
        &w[0], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
        nullptr, nullptr, dacl, nullptr);
    LocalFree(sd);
    return status;
}

DWORD ReadDacl(const std::string& path) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD status = GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                         nullptr, nullptr, nullptr, nullptr, &sd);
    if (sd != nullptr)
        LocalFree(sd);
    return status;
}

// Another user than root and the one running the tests.
uid_t Stranger() {
    return geteuid() == 4711 ? 4712 : 4711;
}

struct Tree : ScopedFakeStore {
    Tree() {
        AddFile("/share", S_IFDIR | 0777, 0, 0);
        AddFile("/share/plain", S_IFREG | 0644, 0, 0);
        AddFile("/share/folder", S_IFDIR | 0755, 0, 0);
        AddFile("/share/folder/f", S_IFREG | 0644, 0, 0);
        AddFile("/outside", S_IFDIR | 0755, 0, 0);
        AddFile("/outside/secret", S_IFREG | 0600, 0, 0);
        AddFile("/outside/folder", S_IFDIR | 0755, 0, 0);
        AddFile("/outside/folder/f", S_IFREG | 0600, 0, 0);
    }
};

TEST(Links, OnlyRootsAndTheCallersOwnAreFollowed) {
    FakeAccounts accounts;
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, std::pair<std::string, uid_t>>> links;
        std::string path;
        DWORD want;
        const char* reached; // the file whose descriptor is set, when one is
    } cases[] = {
        {"a stranger's link in place of the file",
         {{"/share/l", {"/outside/secret", Stranger()}}},
         "/share/l",
         ERROR_STOPPED_ON_SYMLINK,
         nullptr},
        {"a stranger's link in place of a folder on the way",
         {{"/share/l", {"/outside/folder", Stranger()}}},
         "/share/l/f",
         ERROR_STOPPED_ON_SYMLINK,
         nullptr},
        {"a stranger's relative link",
         {{"/share/l", {"../outside/secret", Stranger()}}},
         "/share/l",
         ERROR_STOPPED_ON_SYMLINK,
         nullptr},
        {"root's link that leads to a stranger's",
         {{"/share/r", {"/share/l", 0}}, {"/share/l", {"/outside/secret", Stranger()}}},
         "/share/r",
         ERROR_STOPPED_ON_SYMLINK,
         nullptr},
        {"root's link",
         {{"/share/l", {"/outside/secret", 0}}},
         "/share/l",
         ERROR_SUCCESS,
         "/outside/secret"},
        {"root's relative link to a folder",
         {{"/share/l", {"../outside/folder", 0}}},
         "/share/l/f",
         ERROR_SUCCESS,
         "/outside/folder/f"},
        {"the caller's own link",
         {{"/share/l", {"plain", geteuid()}}},
         "/share/l",
         ERROR_SUCCESS,
         "/share/plain"},
        {"a link to nothing",
         {{"/share/l", {"/nowhere", 0}}},
         "/share/l",
         ERROR_FILE_NOT_FOUND,
         nullptr},
        {"a loop of links",
         {{"/share/a", {"/share/b", 0}}, {"/share/b", {"/share/a", 0}}},
         "/share/a",
         ERROR_CANT_RESOLVE_FILENAME,
         nullptr},
        {"a folder on the way that is a file", {}, "/share/plain/f", ERROR_PATH_NOT_FOUND, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Tree store;
        for (const auto& link : c.links)
            store.AddLink(link.first, link.second.first, link.second.second);
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.want, SetDacl(c.path));
        EXPECT_EQ(c.want, ReadDacl(c.path));
        std::string err = testing::internal::GetCapturedStderr();
        for (const auto& file : store.files)
            EXPECT_EQ(c.reached != nullptr && file.first == c.reached, file.second.hasValue)
                << file.first;
        // The error says it all: the caller names the path.
        EXPECT_EQ("", err);
        EXPECT_EQ(0u, store.OpenHandles());
    }
}

// Another process swaps a link in at the file's path right after it was
// reached (renaming the file away): every write still goes to the file that
// was reached, and nothing reaches the link's target.
class SwappingStore : public Tree {
  public:
    bool swapped = false;
    int ReadAttribute(FileHandle handle, const char* name, std::vector<BYTE>& value) override {
        if (!swapped && PathOf(handle) == "/share/plain") {
            swapped = true;
            Move("/share/plain", "/share/plain.moved");
            AddLink("/share/plain", "/outside/secret", Stranger());
        }
        return Tree::ReadAttribute(handle, name, value);
    }
};

TEST(Links, ALinkSwappedInAfterTheFileWasReachedChangesNothingElsewhere) {
    FakeAccounts accounts;
    for (bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "folder" : "file");
        SwappingStore store;
        if (folder) {
            store.files.erase("/share/plain");
            store.AddFile("/share/plain", S_IFDIR | 0755, 0, 0);
            store.AddFile("/outside/secret", S_IFDIR | 0700, 0, 0);
        }
        const FakeStore::Entry secret = store.files["/outside/secret"];
        ASSERT_EQ(ERROR_SUCCESS, SetDacl("/share/plain"));
        ASSERT_TRUE(store.swapped);
        const FakeStore::Entry& moved = store.files["/share/plain.moved"];
        EXPECT_TRUE(moved.hasValue);
        EXPECT_EQ(S_IFMT & moved.facts.mode, folder ? S_IFDIR : S_IFREG);
        EXPECT_EQ(0777u, moved.facts.mode & 0777) << "the POSIX side went to the file reached";
        EXPECT_EQ(secret.hasValue, store.files["/outside/secret"].hasValue);
        EXPECT_EQ(secret.facts.mode, store.files["/outside/secret"].facts.mode);
        EXPECT_EQ(secret.other, store.files["/outside/secret"].other);
        for (const std::string& call : store.calls)
            EXPECT_EQ(std::string::npos, call.find("/outside")) << call;
    }
}

} // namespace
