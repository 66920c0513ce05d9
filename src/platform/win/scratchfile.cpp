// Scratch files on Windows: opened with the runtime's temporary flag, so the
// system deletes each file when its last handle closes, also when the process
// is ended from outside.
#include "platform/scratchfile.h"

#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>

std::string FolderOfFile(const std::string& path) {
    size_t sep = path.find_last_of("\\/:");
    if (sep == std::string::npos)
        return ".";
    if (path[sep] == ':')
        return path.substr(0, sep + 1); // "C:name": the drive's current folder
    size_t end = path.find_last_not_of("\\/", sep);
    if (end == std::string::npos)
        return path.substr(0, sep + 1); // the root of the current drive
    if (path[end] == ':')
        return path.substr(0, end + 2); // "C:\"
    return path.substr(0, end + 1);
}

FILE* CreateScratchFile(const std::string& folder, int* error) {
    static unsigned counter = 0;
    std::string base = folder;
    if (!base.empty() && base.back() != '\\' && base.back() != '/' && base.back() != ':')
        base += '\\';
    base += "aclferry-sort-" + std::to_string(_getpid()) + "-";
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        std::string path = base + std::to_string(counter++) + ".tmp";
        fd = _open(path.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_TEMPORARY,
                   _S_IREAD | _S_IWRITE);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        *error = errno;
        return nullptr;
    }
    FILE* file = _fdopen(fd, "w+b");
    if (file == nullptr) {
        *error = errno;
        _close(fd);
    }
    return file;
}
