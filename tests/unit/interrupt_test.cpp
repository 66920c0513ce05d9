// Interrupt, terminate and hang-up while a DACL is being set: the file's
// writes (security.NTACL, the access ACL, a folder's default ACL) all happen,
// or are all put back, before the process ends as the signal ends it, saying
// which file it finished last. Each case runs in a child process, whose
// writes reach the parent through a pipe.
#include "platform/platform.h"
#include "fake_accounts.h"
#include "fake_store.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

DWORD SetDacl(const std::string& path, const char* sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, 1, &sd, nullptr))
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

// Tells the parent of every write, and sends the process a signal at the
// write it is told to.
class SignallingStore : public ScopedFakeStore {
  public:
    int out = -1;
    std::string signalAt; // "<attribute> <path>"
    int sig = 0;
    std::string failName; // an attribute whose writes fail, so that all is put back

    int SetAttribute(const std::string& path, const char* name,
                     const std::vector<BYTE>& value) override {
        std::string what = std::string(name) + " " + path;
        if (what == signalAt)
            raise(sig);
        if (failName == name) {
            Tell("failed " + what);
            return EIO;
        }
        Tell("set " + what);
        return ScopedFakeStore::SetAttribute(path, name, value);
    }
    int RemoveAttribute(const std::string& path, const char* name) override {
        Tell("remove " + std::string(name) + " " + path);
        return ScopedFakeStore::RemoveAttribute(path, name);
    }
    void Tell(const std::string& line) {
        std::string text = line + "\n";
        ssize_t ignored = write(out, text.data(), text.size());
        (void)ignored;
    }
};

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

// Runs body in a child process with its writes and standard error caught.
template <typename Body> Outcome InChild(Body body) {
    int writes[2], err[2];
    if (pipe(writes) != 0 || pipe(err) != 0)
        return Outcome();
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        close(writes[0]);
        close(err[0]);
        dup2(err[1], STDERR_FILENO);
        body(writes[1]);
        _exit(0);
    }
    close(writes[1]);
    close(err[1]);
    Outcome o;
    o.writes = Drain(writes[0]);
    o.err = Drain(err[0]);
    waitpid(pid, &o.status, 0);
    return o;
}

const char kFolderDacl[] = "D:P(A;OICI;FA;;;S-1-22-1-1000)(A;OICI;FR;;;S-1-22-1-7)";

TEST(Interrupt, ASignalDuringTheWritesWaitsForTheLastOne) {
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    const char* at[] = {"security.NTACL /d", "system.posix_acl_access /d",
                        "system.posix_acl_default /d"};
    for (int sig : signals) {
        for (const char* where : at) {
            SCOPED_TRACE(std::string(strsignal(sig)) + " at " + where);
            Outcome o = InChild([&](int out) {
                FakeAccounts accounts;
                SignallingStore store;
                store.out = out;
                store.AddFile("/d", S_IFDIR | 0750, 1000, 1000);
                store.signalAt = where;
                store.sig = sig;
                SetDacl("/d", kFolderDacl);
                store.Tell("returned");
            });
            EXPECT_EQ("set security.NTACL /d\nset system.posix_acl_access /d\n"
                      "set system.posix_acl_default /d\n",
                      o.writes);
            ASSERT_TRUE(WIFSIGNALED(o.status)) << o.status;
            EXPECT_EQ(sig, WTERMSIG(o.status));
            EXPECT_EQ("Stopped by signal " + std::to_string(sig) +
                          " after setting the security of /d; nothing after it was changed: "
                          "run the same command again to finish\n",
                      o.err);
        }
    }
}

TEST(Interrupt, ASignalWhileAFailedWriteIsPutBackWaitsForThePutBack) {
    Outcome o = InChild([](int out) {
        FakeAccounts accounts;
        SignallingStore store;
        store.AddFile("/a", S_IFREG | 0640, 1000, 1000);
        store.AddFile("/f", S_IFREG | 0640, 1000, 1000);
        SetDacl("/a", "D:P(A;;FA;;;S-1-22-1-7)");
        store.out = out;
        store.signalAt = "system.posix_acl_access /f";
        store.sig = SIGTERM;
        store.failName = "system.posix_acl_access";
        SetDacl("/f", "D:P(A;;FA;;;S-1-22-1-7)");
        store.Tell("returned");
    });
    // The file is put back whole, and then the run ends: the last file
    // finished is the one before it.
    EXPECT_EQ("set security.NTACL /f\nfailed system.posix_acl_access /f\n"
              "remove security.NTACL /f\n",
              o.writes);
    ASSERT_TRUE(WIFSIGNALED(o.status)) << o.status;
    EXPECT_EQ(SIGTERM, WTERMSIG(o.status));
    EXPECT_EQ("Stopped by signal 15 after setting the security of /a; nothing after it was "
              "changed: run the same command again to finish\n",
              o.err);
}

TEST(Interrupt, ASignalBetweenFilesEndsTheRunAtOnce) {
    Outcome o = InChild([](int out) {
        FakeAccounts accounts;
        SignallingStore store;
        store.out = out;
        store.AddFile("/a", S_IFREG | 0640, 1000, 1000);
        store.AddFile("/b", S_IFREG | 0640, 1000, 1000);
        SetDacl("/a", "D:P(A;;FA;;;S-1-22-1-7)");
        store.Tell("between");
        raise(SIGHUP);
        SetDacl("/b", "D:P(A;;FA;;;S-1-22-1-7)");
    });
    EXPECT_EQ("set security.NTACL /a\nset system.posix_acl_access /a\nbetween\n", o.writes);
    ASSERT_TRUE(WIFSIGNALED(o.status));
    EXPECT_EQ(SIGHUP, WTERMSIG(o.status));
    EXPECT_EQ("Stopped by signal 1 after setting the security of /a; nothing after it was "
              "changed: run the same command again to finish\n",
              o.err);
}

TEST(Interrupt, AnIgnoredSignalStaysIgnored) {
    Outcome o = InChild([](int out) {
        signal(SIGHUP, SIG_IGN);
        FakeAccounts accounts;
        SignallingStore store;
        store.out = out;
        store.AddFile("/a", S_IFREG | 0640, 1000, 1000);
        store.signalAt = "security.NTACL /a";
        store.sig = SIGHUP;
        SetDacl("/a", "D:P(A;;FA;;;S-1-22-1-7)");
        store.Tell("returned");
    });
    EXPECT_EQ("set security.NTACL /a\nset system.posix_acl_access /a\nreturned\n", o.writes);
    EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0) << o.status;
    EXPECT_EQ("", o.err);
}

} // namespace
