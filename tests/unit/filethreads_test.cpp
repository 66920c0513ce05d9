// File security on several threads: GetNamedSecurityInfoA, GetLongPathNameA,
// the descriptor's text and SetNamedSecurityInfoW called from 8 threads at
// once give what one thread gives, on real files and on the fake store; a
// file reached at two places of a run ends as the later place leaves it,
// whichever thread gets there first; each thread's messages go where it keeps
// them; a signal waits for every file in hand.
#include "platform/platform.h"
#include "platform/posix/winapi/accounts/accounts.h"
#include "platform/posix/winapi/files/files.h"
#include "fake_accounts.h"
#include "fake_store.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const unsigned kThreads = 8;

DWORD SetDacl(const std::string& path, const std::string& sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), 1, &sd, nullptr))
        return GetLastError();
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    WString w(path.begin(), path.end());
    DWORD status = SetNamedSecurityInfoW(&w[0], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, dacl, nullptr);
    LocalFree(sd);
    return status;
}

// What capture does with one path: its descriptor as text, and its long form.
std::string Capture(const std::string& path) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD status = GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT,
                                         OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                             DACL_SECURITY_INFORMATION,
                                         nullptr, nullptr, nullptr, nullptr, &sd);
    if (status != ERROR_SUCCESS)
        return "error " + std::to_string(status);
    std::string result;
    char longPath[4096];
    DWORD length = GetLongPathNameA(path.c_str(), longPath, sizeof longPath);
    result = length == 0 ? "long error " + std::to_string(GetLastError()) : std::string(longPath);
    LPSTR text = nullptr;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorA(
            sd, SDDL_REVISION_1,
            OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
            &text, nullptr)) {
        result += " " + std::string(text);
        LocalFree(text);
    } else {
        result += " text error " + std::to_string(GetLastError());
    }
    LocalFree(sd);
    return result;
}

// One place of a run: a path and the DACL it gets (empty: capture it).
struct Place {
    std::string path;
    std::string sddl;
};

// What a run said for each place: its status (or captured text) and the
// messages the platform kept for it.
struct Said {
    std::vector<std::string> results;
    std::vector<std::string> messages;
};

std::string DoPlace(const Place& p) {
    if (p.sddl.empty())
        return Capture(p.path);
    return std::to_string(SetDacl(p.path, p.sddl));
}

// The places in the run's order on this thread, as calls came before runs
// had several threads (place 0).
Said RunOnOneThread(const std::vector<Place>& places) {
    Said said;
    said.results.resize(places.size());
    said.messages.resize(places.size());
    for (size_t i = 0; i < places.size(); ++i) {
        KeepFileSecurityMessages(&said.messages[i]);
        said.results[i] = DoPlace(places[i]);
    }
    KeepFileSecurityMessages(nullptr);
    return said;
}

// The places on threads workers, each taking the next place in the run's
// order and saying it as it takes it, as capture and restore do.
Said RunOnThreads(const std::vector<Place>& places, unsigned workers,
                  const std::function<void(size_t)>& beforeEach = nullptr) {
    Said said;
    said.results.resize(places.size());
    said.messages.resize(places.size());
    std::mutex taking;
    size_t next = 0;
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < workers; ++t)
        threads.emplace_back([&] {
            for (;;) {
                size_t i;
                {
                    std::lock_guard<std::mutex> hold(taking);
                    if (next == places.size())
                        break;
                    i = next++;
                    SetFileSecurityOrder(i + 1);
                }
                if (beforeEach)
                    beforeEach(i);
                KeepFileSecurityMessages(&said.messages[i]);
                said.results[i] = DoPlace(places[i]);
                KeepFileSecurityMessages(nullptr);
            }
            SetFileSecurityOrder(0);
        });
    for (std::thread& t : threads)
        t.join();
    return said;
}

void ExpectSameAnswers(const Said& one, const Said& several, const std::vector<Place>& places) {
    ASSERT_EQ(one.results.size(), several.results.size());
    for (size_t i = 0; i < places.size(); ++i) {
        EXPECT_EQ(one.results[i], several.results[i])
            << "place " << i + 1 << ": " << places[i].path << " " << places[i].sddl;
        EXPECT_EQ(one.messages[i], several.messages[i])
            << "place " << i + 1 << ": " << places[i].path << " " << places[i].sddl;
    }
}

// A latch that threads wait on until a test opens it.
class Gate {
  public:
    void Open() {
        std::lock_guard<std::mutex> hold(lock_);
        open_ = true;
        opened_.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> hold(lock_);
        opened_.wait(hold, [this] { return open_; });
    }

  private:
    std::mutex lock_;
    std::condition_variable opened_;
    bool open_ = false;
};

// Accounts for the fake store's files: a few users and groups, each user in
// some of the groups.
void AddAccounts(FakeAccounts& accounts) {
    for (uint32_t i = 0; i < 6; ++i) {
        accounts.users["user" + std::to_string(i)] = 1000 + i;
        accounts.groups["group" + std::to_string(i)] = 2000 + i;
        accounts.memberships[1000 + i] = {2000 + i, 2000 + (i + 1) % 6, 2000 + (i + 2) % 6};
    }
}

const std::vector<std::string>& FakeDacls() {
    static const std::vector<std::string> dacls = {
        "D:(A;;FA;;;S-1-22-1-1000)(A;;FR;;;S-1-22-2-2000)(A;;FR;;;WD)",
        // A deny for a group among other groups: the exact pass lists users.
        "D:(D;;FW;;;S-1-22-2-2001)(A;;FA;;;S-1-22-2-2002)(A;;FR;;;S-1-22-2-2003)",
        // An account that nothing here stands for: a message.
        "D:P(A;;FA;;;S-1-22-1-1001)(A;;FR;;;S-1-5-21-1-2-3-1001)",
        "D:(A;;FR;;;S-1-22-2-2000)(A;;FW;;;S-1-22-2-2004)(A;;FX;;;S-1-22-2-2005)",
        "D:(A;;FA;;;WD)",
        "D:",
    };
    return dacls;
}

// A restore on the fake store: every file once, then some of them again
// with other DACLs.
std::vector<Place> FakeRun(size_t files) {
    std::vector<Place> places;
    const std::vector<std::string>& dacls = FakeDacls();
    for (size_t i = 0; i < files; ++i)
        places.push_back({"/share/f" + std::to_string(i), dacls[i % dacls.size()]});
    for (size_t i = 0; i < files; i += 7)
        places.push_back({"/share/f" + std::to_string(i), dacls[(i + 1) % dacls.size()]});
    return places;
}

// A capture of the same files (a run reads, or writes, never both).
std::vector<Place> Captures(const std::vector<Place>& run) {
    std::vector<Place> places;
    for (const Place& p : run)
        places.push_back({p.path, ""});
    return places;
}

void AddFakeFiles(FakeStore& store, size_t files) {
    store.AddFile("/share", S_IFDIR | 0755, 0, 0);
    for (size_t i = 0; i < files; ++i)
        store.AddFile("/share/f" + std::to_string(i), S_IFREG | (i % 2 ? 0640 : 0604),
                      static_cast<uid_t>(1000 + i % 6), static_cast<gid_t>(2000 + i % 5));
}

TEST(FileThreads, EightThreadsOnTheFakeStoreGiveWhatOneGives) {
    const size_t kFiles = 300;
    std::vector<Place> places = FakeRun(kFiles);
    std::vector<Place> captures = Captures(places);
    std::map<std::string, std::string> oneEnd, severalEnd;
    Said one, several, oneBefore, severalBefore, oneAfter, severalAfter;
    {
        FakeAccounts accounts;
        AddAccounts(accounts);
        LockedStore store;
        AddFakeFiles(store, kFiles);
        oneBefore = RunOnOneThread(captures);
        one = RunOnOneThread(places);
        oneAfter = RunOnOneThread(captures);
        for (size_t i = 0; i < kFiles; ++i)
            oneEnd["/share/f" + std::to_string(i)] = store.Stored("/share/f" + std::to_string(i));
    }
    {
        FakeAccounts accounts;
        AddAccounts(accounts);
        LockedStore store;
        AddFakeFiles(store, kFiles);
        severalBefore = RunOnThreads(captures, kThreads);
        several = RunOnThreads(places, kThreads);
        severalAfter = RunOnThreads(captures, kThreads);
        for (size_t i = 0; i < kFiles; ++i)
            severalEnd["/share/f" + std::to_string(i)] =
                store.Stored("/share/f" + std::to_string(i));
        EXPECT_EQ(0, store.overlaps.load());
    }
    ExpectSameAnswers(oneBefore, severalBefore, captures);
    ExpectSameAnswers(one, several, places);
    ExpectSameAnswers(oneAfter, severalAfter, captures);
    EXPECT_EQ(oneEnd, severalEnd);
    // Some places said something, or the messages were not compared at all.
    size_t said = 0;
    for (const std::string& m : one.messages)
        said += m.empty() ? 0 : 1;
    EXPECT_GT(said, 0u);
}

// ---- One file at two places ------------------------------------------------------------

const char kEarlier[] = "D:(A;;FR;;;S-1-22-1-1000)";
const char kLater[] = "D:(A;;FA;;;S-1-22-1-1001)(A;;FR;;;S-1-22-2-2002)";

// A DACL as it reads back once set: marked as taking part in inheritance.
std::string AsSet(const char* sddl) {
    return "D:AI" + std::string(sddl + 2);
}

// Places 1 and 2 set one file on two threads; the store makes the thread of
// one place wait at a step until the other place is done.
struct TwoPlaces {
    FakeAccounts accounts;
    LockedStore store;
    Gate otherDone;
    std::string results[2];

    TwoPlaces() {
        AddAccounts(accounts);
        store.AddFile("/f", S_IFREG | 0600, 1000, 2000);
        store.AddFile("/g", S_IFREG | 0600, 1000, 2000);
    }
    // Place waiting (1 or 2) waits at its first step named step until the
    // other place has returned.
    void Run(ULONGLONG waiting, const std::string& step, const char* paths[2]) {
        std::atomic<bool> waited{false};
        Gate reached;
        store.before = [&](const std::string& what, const std::string&) {
            if (ThreadFileOrder() == waiting && what == step && !waited.exchange(true)) {
                reached.Open();
                otherDone.Wait();
            }
        };
        const char* dacls[2] = {kEarlier, kLater};
        // Where the waiting place holds the file, the other place cannot
        // finish before it: it is let go after a while.
        std::thread letGo([this] {
            usleep(300 * 1000);
            otherDone.Open();
        });
        // The places are said in the run's order, as workers take them.
        Gate firstSaid;
        std::vector<std::thread> threads;
        for (ULONGLONG place = 1; place <= 2; ++place)
            threads.emplace_back([&, place] {
                if (place == 2)
                    firstSaid.Wait();
                SetFileSecurityOrder(place);
                if (place == 1)
                    firstSaid.Open();
                // The later place starts once the earlier one is held up.
                if (waiting == 1 && place == 2)
                    reached.Wait();
                results[place - 1] = std::to_string(SetDacl(paths[place - 1], dacls[place - 1]));
                SetFileSecurityOrder(0);
                if (place != waiting)
                    otherDone.Open();
            });
        for (std::thread& t : threads)
            t.join();
        letGo.join();
        EXPECT_TRUE(waited.load()) << "the waiting place never reached " << step;
        store.before = nullptr;
    }
};

struct TwoPlacesCase {
    const char* name;
    ULONGLONG waiting; // the place whose thread is held up
    const char* step;  // where
    const char* second;
};

TEST(FileThreads, OneFileAtTwoPlacesEndsAsTheLaterPlaceLeavesIt) {
    const TwoPlacesCase cases[] = {
        // The earlier place is held up before it reaches the file: the later
        // one writes first, and the earlier one must not write over it.
        {"earlier place held before reaching the file", 1, "stat", "/f"},
        // ... or held up after it read the old security: the same.
        {"earlier place held after reading", 1, "get security.NTACL", "/f"},
        // The earlier place is held up in the middle of its writes: the later
        // one waits for the whole write and then writes its own.
        {"earlier place held between its writes", 1, "set system.posix_acl_access", "/f"},
        // The later place is held up: it comes last, as on one thread.
        {"later place held", 2, "stat", "/f"},
    };
    for (const TwoPlacesCase& c : cases) {
        SCOPED_TRACE(c.name);
        TwoPlaces run;
        const char* paths[2] = {"/f", c.second};
        run.Run(c.waiting, c.step, paths);
        EXPECT_EQ("0", run.results[0]);
        EXPECT_EQ("0", run.results[1]);
        EXPECT_EQ(AsSet(kLater), run.store.Dacl("/f"));
        EXPECT_EQ(0, run.store.overlaps.load());
    }
}

TEST(FileThreads, TwoFilesAtTwoPlacesAreEachSet) {
    TwoPlaces run;
    const char* paths[2] = {"/f", "/g"};
    run.Run(1, "stat", paths);
    EXPECT_EQ(AsSet(kEarlier), run.store.Dacl("/f"));
    EXPECT_EQ(AsSet(kLater), run.store.Dacl("/g"));
}

TEST(FileThreads, AnEarlierPlaceThatDoesNotWriteStillSaysWhatItWouldHave) {
    // The earlier DACL names an account that nothing here stands for; on one
    // thread its place says so, even though the later place's DACL stands.
    FakeAccounts accounts;
    AddAccounts(accounts);
    LockedStore store;
    store.AddFile("/f", S_IFREG | 0600, 1000, 2000);
    const std::string earlier = "D:(A;;FR;;;S-1-5-21-1-2-3-1001)";
    std::string said;
    SetFileSecurityOrder(2);
    ASSERT_EQ(ERROR_SUCCESS, SetDacl("/f", kLater));
    SetFileSecurityOrder(1);
    KeepFileSecurityMessages(&said);
    EXPECT_EQ(ERROR_SUCCESS, SetDacl("/f", earlier));
    KeepFileSecurityMessages(nullptr);
    SetFileSecurityOrder(0);
    EXPECT_EQ(AsSet(kLater), store.Dacl("/f"));
    EXPECT_EQ("POSIX permissions of /f grant less than its DACL: no account here stands for "
              "S-1-5-21-1-2-3-1001, so its deny ACEs count for everyone and its allow ACEs for "
              "nobody\n",
              said);
}

TEST(FileThreads, InTheRunsOrderNothingIsKeptAndTheLastCallStands) {
    FakeAccounts accounts;
    AddAccounts(accounts);
    LockedStore store;
    store.AddFile("/f", S_IFREG | 0600, 1000, 2000);
    ASSERT_EQ(ERROR_SUCCESS, SetDacl("/f", kLater));
    ASSERT_EQ(ERROR_SUCCESS, SetDacl("/f", kEarlier));
    EXPECT_EQ(AsSet(kEarlier), store.Dacl("/f"));
    EXPECT_EQ(0u, FilesKeptForOrder());
}

TEST(FileThreads, FilesAreForgottenOnceEveryThreadHoldsALaterPlace) {
    const size_t kFiles = 20000;
    FakeAccounts accounts;
    AddAccounts(accounts);
    LockedStore store;
    store.AddFile("/share", S_IFDIR | 0755, 0, 0);
    std::vector<Place> places;
    for (size_t i = 0; i < kFiles; ++i) {
        store.AddFile("/share/f" + std::to_string(i), S_IFREG | 0600, 1000, 2000);
        places.push_back({"/share/f" + std::to_string(i), "D:(A;;FA;;;WD)"});
    }
    // The most files kept, and the widest span of places in flight (from the
    // lowest place held to the one taken), which a thread that falls behind
    // widens.
    size_t most = 0, widest = 0;
    std::mutex mostLock;
    RunOnThreads(places, 4, [&](size_t i) {
        size_t kept = FilesKeptForOrder();
        ULONGLONG lowest = LowestHeldFileOrder();
        size_t span = lowest <= i + 1 ? static_cast<size_t>(i + 1 - lowest) + 1 : 1;
        std::lock_guard<std::mutex> hold(mostLock);
        most = std::max(most, kept);
        widest = std::max(widest, span);
    });
    // Bounded by the batch that is forgotten at once and the places in
    // flight, not by the run.
    const size_t kSlack = 64;
    EXPECT_LE(most, std::max<size_t>(4096, 2 * (widest + kSlack)) + kSlack)
        << "widest span of places in flight " << widest;
    EXPECT_GT(most, 0u);
    // Once no thread holds a place, nothing is kept.
    EXPECT_EQ(0u, FilesKeptForOrder());
}

// ---- Messages ------------------------------------------------------------------------------

TEST(FileThreads, EachThreadsMessagesGoToItsTextInOrder) {
    FakeAccounts accounts;
    AddAccounts(accounts);
    LockedStore store;
    store.AddFile("/share", S_IFDIR | 0755, 0, 0);
    for (unsigned t = 0; t < kThreads; ++t)
        for (int i = 0; i < 20; ++i)
            store.AddFile("/share/t" + std::to_string(t) + "-" + std::to_string(i), S_IFREG | 0600,
                          1000, 2000);
    std::vector<std::string> texts(kThreads);
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t)
        threads.emplace_back([&texts, t] {
            KeepFileSecurityMessages(&texts[t]);
            for (int i = 0; i < 20; ++i)
                SetDacl("/share/t" + std::to_string(t) + "-" + std::to_string(i),
                        i % 2 ? "D:(A;;FA;;;WD)" : "D:(A;;FR;;;S-1-5-21-1-2-3-1001)");
            KeepFileSecurityMessages(nullptr);
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    for (unsigned t = 0; t < kThreads; ++t) {
        std::string expected;
        for (int i = 0; i < 20; i += 2)
            expected += "POSIX permissions of /share/t" + std::to_string(t) + "-" +
                        std::to_string(i) +
                        " grant less than its DACL: no account here stands for "
                        "S-1-5-21-1-2-3-1001, so its deny ACEs count for everyone and its allow "
                        "ACEs for nobody\n";
        EXPECT_EQ(expected, texts[t]);
    }
    // Without a text, standard error again.
    testing::internal::CaptureStderr();
    SetDacl("/share/t0-0", "D:(A;;FR;;;S-1-5-21-1-2-3-1001)");
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStderr().find("POSIX permissions of /share/t0-0"));
}

// ---- Real files ----------------------------------------------------------------------------

bool CanWriteSecurityAttributes(const std::string& file) {
    if (setxattr(file.c_str(), "security.aclferry-probe", "x", 1, 0) != 0)
        return false;
    removexattr(file.c_str(), "security.aclferry-probe");
    return true;
}

std::string Attribute(const std::string& path, const char* name) {
    char value[65536];
    ssize_t size = lgetxattr(path.c_str(), name, value, sizeof value);
    if (size < 0)
        return "errno " + std::to_string(errno);
    return std::string(value, static_cast<size_t>(size));
}

// Everything about a file's security as the kernel keeps it.
std::string KernelState(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return "missing";
    return std::to_string(st.st_mode) + "|" + std::to_string(st.st_uid) + "|" +
           std::to_string(st.st_gid) + "|" + Attribute(path, "security.NTACL") + "|" +
           Attribute(path, "system.posix_acl_access") + "|" +
           Attribute(path, "system.posix_acl_default");
}

// A tree like a share's: folders of files with varied owners and modes, and
// hard links that reach some files by a second path.
void MakeTree(const std::string& root, size_t folders, size_t perFolder) {
    ASSERT_EQ(0, mkdir(root.c_str(), 0755));
    for (size_t d = 0; d < folders; ++d) {
        std::string folder = root + "/d" + std::to_string(d);
        ASSERT_EQ(0, mkdir(folder.c_str(), 0770));
        ASSERT_EQ(0, chown(folder.c_str(), static_cast<uid_t>(d % 3), static_cast<gid_t>(d % 4)));
        for (size_t f = 0; f < perFolder; ++f) {
            std::string file = folder + "/f" + std::to_string(f);
            WriteBytes(file, "x");
            ASSERT_EQ(0, chmod(file.c_str(), f % 3 == 0 ? 0600 : f % 3 == 1 ? 0644 : 0750));
            ASSERT_EQ(0, chown(file.c_str(), static_cast<uid_t>(f % 3), static_cast<gid_t>(f % 5)));
        }
        ASSERT_EQ(0, link((folder + "/f0").c_str(), (folder + "/hard").c_str()));
    }
}

// DACLs that ask the accounts for everything the POSIX side needs: owners,
// groups and their members, the exact pass that lists the users, an account
// that nothing stands for, and one with more distinct users than the account
// source looks up before it reads the whole database.
std::vector<std::string> RealDacls() {
    std::vector<std::string> dacls = {
        "D:(A;;FA;;;S-1-22-1-0)(A;;FR;;;S-1-22-2-0)(A;;FR;;;WD)",
        "D:(D;;FW;;;S-1-22-2-1)(A;;FA;;;S-1-22-2-2)(A;;FR;;;S-1-22-2-3)",
        "D:P(A;;FA;;;S-1-22-1-1)(A;;0x1200a9;;;S-1-22-2-4)(A;;FR;;;S-1-5-21-1-2-3-1001)",
        "D:(A;;FR;;;S-1-22-2-1)(A;;FW;;;S-1-22-2-2)(A;;FX;;;S-1-22-2-3)",
        "D:(A;;FA;;;WD)",
        "D:",
    };
    std::string many = "D:";
    for (int u = 0; u < 40; ++u)
        many += "(A;;FR;;;S-1-22-1-" + std::to_string(60000 + u) + ")";
    dacls.push_back(many);
    return dacls;
}

const char kFolderDacl[] = "D:(A;OICI;FA;;;S-1-22-1-0)(A;OICI;FR;;;S-1-22-2-2)"
                           "(D;OICI;FW;;;S-1-22-2-3)(A;OICI;FR;;;WD)(A;OICIIO;FA;;;CO)";

std::vector<Place> RealRun(const std::string& root, size_t folders, size_t perFolder) {
    std::vector<Place> places;
    std::vector<std::string> dacls = RealDacls();
    size_t n = 0;
    for (size_t d = 0; d < folders; ++d) {
        std::string folder = root + "/d" + std::to_string(d);
        places.push_back({folder, kFolderDacl});
        for (size_t f = 0; f < perFolder; ++f)
            places.push_back({folder + "/f" + std::to_string(f), dacls[n++ % dacls.size()]});
        // The hard link of f0, and f0 again, later in the run.
        places.push_back({folder + "/hard", dacls[(d + 2) % dacls.size()]});
        if (d % 2 == 0)
            places.push_back({folder + "/f0", dacls[(d + 3) % dacls.size()]});
    }
    // A path twice, far apart.
    places.push_back({root + "/d0/f1", dacls[4]});
    places.push_back({root + "/d0/missing", dacls[0]});
    return places;
}

std::map<std::string, std::string> TreeState(const std::string& root, size_t folders,
                                             size_t perFolder) {
    std::map<std::string, std::string> state;
    for (size_t d = 0; d < folders; ++d) {
        std::string folder = root + "/d" + std::to_string(d);
        state[folder] = KernelState(folder);
        for (size_t f = 0; f < perFolder; ++f)
            state[folder + "/f" + std::to_string(f)] =
                KernelState(folder + "/f" + std::to_string(f));
    }
    return state;
}

TEST(FileThreads, EightThreadsOnRealFilesGiveWhatOneGives) {
    TempDir dir;
    const std::string probe = dir.File("probe");
    WriteBytes(probe, "x");
    if (!CanWriteSecurityAttributes(probe))
        SKIP_FOR_MISSING("cannot write security.* attributes here (needs root and xattr support)");
    const size_t kFolders = 16, kPerFolder = 20; // 320 files, 16 folders, 16 hard links
    const std::string root = dir.File("share");
    std::vector<Place> restore = RealRun(root, kFolders, kPerFolder);
    std::vector<Place> capture = Captures(restore);

    // The same tree, made afresh for each run, with every account cache cold.
    MakeTree(root, kFolders, kPerFolder);
    ClearAccountCache();
    Said oneCaptureBefore = RunOnOneThread(capture);
    Said oneRestore = RunOnOneThread(restore);
    Said oneCaptureAfter = RunOnOneThread(capture);
    std::map<std::string, std::string> oneEnd = TreeState(root, kFolders, kPerFolder);

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(0, system(("rm -rf '" + root + "'").c_str()));
        MakeTree(root, kFolders, kPerFolder);
        ClearAccountCache();
        ExpectSameAnswers(oneCaptureBefore, RunOnThreads(capture, kThreads), capture);
        ClearAccountCache();
        ExpectSameAnswers(oneRestore, RunOnThreads(restore, kThreads), restore);
        EXPECT_EQ(oneEnd, TreeState(root, kFolders, kPerFolder));
        ClearAccountCache();
        ExpectSameAnswers(oneCaptureAfter, RunOnThreads(capture, kThreads), capture);
    }
}

// ---- Signals with several files in hand ----------------------------------------------------

struct Outcome {
    std::string writes; // as the child told them
    std::string err;    // the child's standard error
    int status = 0;
};

std::string Drain(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(fd);
    return text;
}

// Runs body in a child process that may die of a signal; it tells its writes
// on the pipe it is given.
Outcome InChild(const std::function<void(int out)>& body) {
    int tell[2], err[2];
    if (pipe(tell) != 0 || pipe(err) != 0)
        return Outcome();
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(tell[0]);
        close(err[0]);
        dup2(err[1], STDERR_FILENO);
        body(tell[1]);
        _exit(0);
    }
    close(tell[1]);
    close(err[1]);
    Outcome o;
    std::thread errors([&o, &err] { o.err = Drain(err[0]); });
    o.writes = Drain(tell[0]);
    errors.join();
    waitpid(pid, &o.status, 0);
    return o;
}

void Tell(int out, const std::string& line) {
    std::string text = line + "\n";
    ssize_t ignored = write(out, text.data(), text.size());
    (void)ignored;
}

TEST(FileThreads, AHoldBegunAfterASignalWaitsForTheFileInHand) {
    Outcome o = InChild([](int out) {
        FakeAccounts accounts;
        AddAccounts(accounts);
        LockedStore store;
        store.AddFile("/a", S_IFREG | 0600, 1000, 2000);
        store.AddFile("/b", S_IFREG | 0600, 1000, 2000);
        Gate aWriting, bReading, letAGo;
        store.after = [out](const std::string& what, const std::string& path) {
            Tell(out, what + " " + path);
        };
        store.before = [&](const std::string& what, const std::string& path) {
            if (path == "/a" && what == "set system.posix_acl_access") {
                aWriting.Open();
                letAGo.Wait();
            }
            if (path == "/b" && what == "get security.NTACL")
                bReading.Open();
        };
        std::thread a([] {
            SetFileSecurityOrder(1);
            SetDacl("/a", kEarlier);
        });
        aWriting.Wait();
        raise(SIGTERM); // held: /a is in hand
        std::thread b([] {
            SetFileSecurityOrder(2);
            SetDacl("/b", kLater); // begins after the signal: must never write
        });
        bReading.Wait();
        usleep(200 * 1000); // b goes on to its hold meanwhile
        letAGo.Open();
        a.join(); // the process ends when /a is whole
        b.join();
        Tell(out, "not ended");
    });
    ASSERT_TRUE(WIFSIGNALED(o.status)) << o.writes << o.err;
    EXPECT_EQ(SIGTERM, WTERMSIG(o.status));
    EXPECT_EQ("set security.NTACL /a\nset system.posix_acl_access /a\n", o.writes);
    EXPECT_EQ("Stopped by signal 15 after setting the security of /a; nothing after it was "
              "changed: run the same command again to finish\n",
              o.err);
}

TEST(FileThreads, TheClosingLineNamesTheHighestPlaceFinished) {
    Outcome o = InChild([](int) {
        FakeAccounts accounts;
        AddAccounts(accounts);
        LockedStore store;
        store.AddFile("/two", S_IFREG | 0600, 1000, 2000);
        store.AddFile("/three", S_IFREG | 0600, 1000, 2000);
        // Place 3 finishes first, on its own thread; place 2 after it, while
        // the first thread still holds place 3 (as a worker does until it
        // takes the next).
        Gate threeDone, twoDone;
        std::thread three([&] {
            SetFileSecurityOrder(3);
            SetDacl("/three", kLater);
            threeDone.Open();
            twoDone.Wait();
        });
        std::thread two([&] {
            SetFileSecurityOrder(2);
            threeDone.Wait();
            SetDacl("/two", kLater);
            raise(SIGINT);
        });
        two.join();
        three.join();
    });
    ASSERT_TRUE(WIFSIGNALED(o.status));
    EXPECT_EQ(SIGINT, WTERMSIG(o.status));
    EXPECT_EQ("Stopped by signal 2 after setting the security of /three; nothing after it was "
              "changed: run the same command again to finish\n",
              o.err);
}

TEST(FileThreads, TheClosingLineIsTheLastLineOnStandardError) {
    // Another thread writes lines on standard error all the time; none
    // follows the closing line.
    Outcome o = InChild([](int) {
        FakeAccounts accounts;
        AddAccounts(accounts);
        LockedStore store;
        store.AddFile("/a", S_IFREG | 0600, 1000, 2000);
        std::thread chatter([] {
            static const char line[] = "a line of the run\n";
            for (;;)
                fwrite(line, 1, sizeof line - 1, stderr);
        });
        chatter.detach();
        SetFileSecurityOrder(1);
        SetDacl("/a", kEarlier);
        usleep(20 * 1000);
        raise(SIGTERM);
        for (;;)
            pause();
    });
    ASSERT_TRUE(WIFSIGNALED(o.status));
    const std::string last = "Stopped by signal 15 after setting the security of /a; nothing "
                             "after it was changed: run the same command again to finish\n";
    ASSERT_GE(o.err.size(), last.size());
    EXPECT_EQ(last, o.err.substr(o.err.size() - last.size()));
}

} // namespace
