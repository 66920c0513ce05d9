// Scratch files on POSIX: each is made under a unique name and unlinked at once,
// so it never outlives its stream.
#include "platform/scratchfile.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

std::string FolderOfFile(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    size_t end = path.find_last_not_of('/', slash);
    return end == std::string::npos ? "/" : path.substr(0, end + 1);
}

FILE* CreateScratchFile(const std::string& folder, int* error) {
    static unsigned counter = 0;
    std::string base = folder;
    if (base.empty() || base.back() != '/')
        base += '/';
    base += "aclferry-sort-" + std::to_string(getpid()) + "-";
    int fd = -1;
    std::string path;
    // A name that exists already (left by an unrelated process) is never
    // reused: the next number is tried.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        path = base + std::to_string(counter++) + ".tmp";
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        *error = errno;
        return nullptr;
    }
    if (unlink(path.c_str()) != 0) {
        *error = errno;
        close(fd);
        unlink(path.c_str());
        return nullptr;
    }
    FILE* file = fdopen(fd, "w+b");
    if (file == nullptr) {
        *error = errno;
        close(fd);
    }
    return file;
}
