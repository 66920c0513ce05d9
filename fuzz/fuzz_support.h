// Shared pieces of the fuzz targets: a private scratch folder, a guard that
// keeps the targets from changing the security of any real file, and small
// byte helpers.
#pragma once

#include "platform/platform.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fuzz {

// Keeps the process on one processor (its first allowed one), so that
// captures and restores run on one thread: the in-memory file stores of the
// targets serve one.
inline void RunOnOneProcessor() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        abort();
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) {
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            break;
        }
    if (sched_setaffinity(0, sizeof set, &set) != 0)
        abort();
}

// File security is kept in the security.NTACL extended attribute, which only a
// process with CAP_SYS_ADMIN may write. Removing that capability for good makes
// every write of file security fail with access denied, whatever path the
// input names: a fuzz run can read the machine's files but never change one.
inline void DropFileSecurityWrites() {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return; // no capabilities to drop
    const int bit = CAP_SYS_ADMIN;
    data[bit / 32].effective &= ~(1u << (bit % 32));
    data[bit / 32].permitted &= ~(1u << (bit % 32));
    data[bit / 32].inheritable &= ~(1u << (bit % 32));
    if (syscall(SYS_capset, &header, data) != 0) {
        perror("capset");
        abort();
    }
}

// A scratch folder made once per process and removed at its exit. Its name is
// kept in a plain array, which outlives every exit handler.
inline const char* ScratchDir() {
    // Memory-backed when the machine has /dev/shm: every run rewrites files.
    static char dir[] = "/dev/shm/aclferry-fuzz-XXXXXX";
    static bool made = false;
    if (!made) {
        if (mkdtemp(dir) == nullptr)
            memcpy(dir, "/tmp/aclferry-fuzz-XXXXXX", sizeof "/tmp/aclferry-fuzz-XXXXXX");
        if (dir[1] == 't' && mkdtemp(dir) == nullptr) {
            perror("mkdtemp");
            abort();
        }
        made = true;
        atexit([] {
            std::string cmd = std::string("rm -rf '") + dir + "'";
            if (system(cmd.c_str()) != 0)
                fprintf(stderr, "could not remove %s\n", dir);
        });
    }
    return dir;
}

inline std::string ScratchFile(const char* name) {
    return std::string(ScratchDir()) + "/" + name;
}

inline void WriteFileBytes(const std::string& path, const uint8_t* data, size_t size) {
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) {
        perror(path.c_str());
        abort();
    }
    if (size > 0 && fwrite(data, 1, size, file) != size)
        abort();
    fclose(file);
}

inline std::string ReadFileBytes(const std::string& path) {
    std::string bytes;
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr)
        return bytes;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.append(chunk, got);
    fclose(file);
    return bytes;
}

// The input as a zero-terminated narrow text, cut at its first zero byte.
inline std::string AsText(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t zero = text.find('\0');
    return zero == std::string::npos ? text : text.substr(0, zero);
}

// A failed invariant: a message and a crash that libFuzzer records.
#define FUZZ_CHECK(condition, ...)                                                                 \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            fprintf(stderr, "check failed: %s: ", #condition);                                     \
            fprintf(stderr, __VA_ARGS__);                                                          \
            fprintf(stderr, "\n");                                                                 \
            abort();                                                                               \
        }                                                                                          \
    } while (0)

} // namespace fuzz
