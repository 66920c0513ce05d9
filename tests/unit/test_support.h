// Small helpers shared by the unit tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <fstream>
#include <sstream>
#include <string>
#include <strings.h>
#include <unistd.h>

// A temporary directory that is removed with everything in it.
class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/aclferry-test-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::string cmd = "rm -rf '" + path_ + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", path_.c_str());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

// CI runs as root with every package installed: there a missing prerequisite
// is a broken machine, not a reason to skip.
inline bool InContinuousIntegration() {
    const char* ci = getenv("CI");
    return ci != nullptr && strcasecmp(ci, "true") == 0;
}

// Leaves a test for a missing prerequisite (root, a file system that keeps
// security.* attributes, a private mount namespace): skipped with the reason
// by hand, failed under CI=true. Cases that this machine cannot show at all
// skip with GTEST_SKIP.
#define SKIP_FOR_MISSING(why)                                                                      \
    do {                                                                                           \
        if (InContinuousIntegration())                                                             \
            GTEST_FAIL() << "prerequisite missing in CI: " << why;                                 \
        GTEST_SKIP() << why;                                                                       \
    } while (0)

inline std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Runs the test on one processor (its first allowed one), so that capture and
// restore run on one thread, as the fake stores and the tests of call order
// and timing assume; the processors allowed before come back at the end.
class OneProcessor {
  public:
    OneProcessor() {
        CPU_ZERO(&before_);
        pinned_ = sched_getaffinity(0, sizeof before_, &before_) == 0;
        if (!pinned_)
            return;
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &before_)) {
                CPU_SET(cpu, &one);
                break;
            }
        pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~OneProcessor() {
        if (pinned_)
            sched_setaffinity(0, sizeof before_, &before_);
    }
    OneProcessor(const OneProcessor&) = delete;
    OneProcessor& operator=(const OneProcessor&) = delete;

  private:
    cpu_set_t before_;
    bool pinned_ = false;
};
