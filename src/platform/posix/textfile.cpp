// Text-mode streams for the POSIX build, made with glibc's fopencookie: the
// stream's own buffering stays glibc's, and the cookie functions below do the
// CR LF and 0x1A translation that the Windows C runtime does in text mode.
// Appending goes to a file descriptor opened with O_APPEND.
#include "platform/textfile.h"
#include "platform/posix/winapi/trace.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class TextCookie {
  public:
    explicit TextCookie(int fd) : fd_(fd) {}
    ~TextCookie() {
        if (fd_ >= 0)
            close(fd_);
    }
    TextCookie(const TextCookie&) = delete;
    TextCookie& operator=(const TextCookie&) = delete;

    // Translated read: CR LF becomes LF, a lone CR stays, 0x1A ends the data.
    ssize_t Read(char* out, size_t size) {
        size_t n = 0;
        while (n < size && !ended_) {
            if (pos_ == len_ && !Fill())
                break;
            // Bytes that need no translation are copied as a run.
            size_t most = std::min(size - n, len_ - pos_);
            size_t run = 0;
            while (run < most && raw_[pos_ + run] != '\r' && raw_[pos_ + run] != 0x1A)
                ++run;
            if (run > 0) {
                memcpy(out + n, raw_ + pos_, run);
                n += run;
                pos_ += run;
                continue;
            }
            char c = raw_[pos_];
            if (c == 0x1A) {
                ended_ = true;
                // Nothing after this byte is read; whether anything follows
                // is remembered, so that the reader can say so.
                textAfterEnd_ = pos_ + 1 < len_ || Fill();
                break;
            }
            if (c == '\r') {
                // Look at the byte after the CR, reading on when the CR ends the buffer.
                if (pos_ + 1 == len_) {
                    raw_[0] = '\r';
                    pos_ = 0;
                    len_ = 1;
                    ssize_t got = ReadRaw(raw_ + 1, sizeof raw_ - 1);
                    if (got < 0)
                        return n > 0 ? static_cast<ssize_t>(n) : -1;
                    len_ += static_cast<size_t>(got);
                }
                if (pos_ + 1 < len_ && raw_[pos_ + 1] == '\n') {
                    out[n++] = '\n';
                    pos_ += 2;
                    continue;
                }
            }
            out[n++] = c;
            ++pos_;
        }
        if (error_ && n == 0)
            return -1;
        return static_cast<ssize_t>(n);
    }

    bool TextAfterEnd() const { return textAfterEnd_; }

    int Close() {
        int r = close(fd_);
        fd_ = -1;
        return r;
    }

  private:
    ssize_t ReadRaw(char* into, size_t size) {
        for (;;) {
            ssize_t got = read(fd_, into, size);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                error_ = true;
            return got;
        }
    }

    bool Fill() {
        ssize_t got = ReadRaw(raw_, sizeof raw_);
        if (got <= 0)
            return false;
        pos_ = 0;
        len_ = static_cast<size_t>(got);
        return true;
    }

    int fd_;
    char raw_[65536];
    size_t pos_ = 0;
    size_t len_ = 0;
    bool ended_ = false;
    bool textAfterEnd_ = false;
    bool error_ = false;
};

// The streams open for reading, with their cookies, so that a reader can ask
// after the end of its data. One thread opens and closes them.
std::map<FILE*, TextCookie*>& OpenStreams() {
    static std::map<FILE*, TextCookie*> streams;
    return streams;
}

ssize_t CookieRead(void* cookie, char* buf, size_t size) {
    return static_cast<TextCookie*>(cookie)->Read(buf, size);
}

int CookieClose(void* cookie) {
    TextCookie* text = static_cast<TextCookie*>(cookie);
    std::map<FILE*, TextCookie*>& streams = OpenStreams();
    for (std::map<FILE*, TextCookie*>::iterator it = streams.begin(); it != streams.end(); ++it) {
        if (it->second == text) {
            streams.erase(it);
            break;
        }
    }
    int r = text->Close();
    delete text;
    return r;
}

// A 0x1A that ends the file is removed before anything is appended, so that
// the new text is not hidden behind it. Tells whether the file then ends
// inside a line, and its size then.
bool DropFinalCtrlZ(int fd, const struct stat& st, bool& endsInsideLine, off_t& size) {
    endsInsideLine = false;
    size = st.st_size;
    if (!S_ISREG(st.st_mode) || size == 0)
        return true;
    char last = 0;
    if (pread(fd, &last, 1, size - 1) != 1)
        return false;
    if (last == 0x1A) {
        if (ftruncate(fd, --size) != 0)
            return false;
        if (size > 0 && pread(fd, &last, 1, size - 1) != 1)
            return false;
    }
    endsInsideLine = size > 0 && last != '\n';
    return true;
}

} // namespace

struct AppendFile {
    int fd;
    bool regular;
    // The size of the file as last seen: after the check before an append,
    // then after that append; -1 when not known (a write that failed).
    off_t size;
};

FILE* OpenTextFile(const char* path, const char* mode) {
    bool binary = strcmp(mode, "rb") == 0;
    if (!binary && strcmp(mode, "r") != 0) {
        errno = EINVAL;
        return nullptr;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        // The Windows runtime cannot open a directory as a file either.
        close(fd);
        errno = EISDIR;
        return nullptr;
    }
    if (binary) {
        FILE* file = fdopen(fd, "rb");
        if (file == nullptr)
            close(fd);
        return file;
    }
    TextCookie* cookie = new TextCookie(fd);
    cookie_io_functions_t io = {CookieRead, nullptr, nullptr, CookieClose};
    FILE* file = fopencookie(cookie, "r", io);
    if (file == nullptr)
        delete cookie;
    else
        OpenStreams()[file] = cookie;
    return file;
}

bool TextFollowsCtrlZ(FILE* file, const char*) {
    std::map<FILE*, TextCookie*>::const_iterator it = OpenStreams().find(file);
    return it != OpenStreams().end() && it->second->TextAfterEnd();
}

AppendFile* OpenAppendFile(const char* path) {
    // O_APPEND: the kernel places every write at the end of the file, so two
    // processes appending at once never write over each other.
    int fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    return new AppendFile{fd, S_ISREG(st.st_mode) != 0, -1};
}

bool LockAppendFile(AppendFile* file) {
    // A lock of the open file, not of the process: the same process may open
    // the file again (one-shot appends) without losing it.
    int r;
    while ((r = flock(file->fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    return r == 0;
}

void UnlockAppendFile(AppendFile* file) {
    flock(file->fd, LOCK_UN);
}

int ReadyAppendFile(AppendFile* file, bool* endsInsideLine) {
    if (endsInsideLine != nullptr)
        *endsInsideLine = false;
    if (!file->regular)
        return APPEND_FILE_READY;
    struct stat st;
    if (fstat(file->fd, &st) != 0)
        return APPEND_FILE_FAILED;
    if (st.st_nlink == 0)
        return APPEND_FILE_REMOVED;
    // The size this process's last append left: the file still ends with the
    // line end of that text. Otherwise another writer (or a write that
    // failed) has changed it, and its last byte tells.
    if (file->size >= 0 && st.st_size == file->size)
        return APPEND_FILE_READY;
    bool unfinished = false;
    off_t size = -1;
    if (!DropFinalCtrlZ(file->fd, st, unfinished, size))
        return APPEND_FILE_FAILED;
    file->size = size;
    if (endsInsideLine != nullptr)
        *endsInsideLine = unfinished;
    return APPEND_FILE_READY;
}

bool WriteAppendFile(AppendFile* file, const std::string& text, size_t* stored) {
    const std::string out = TextModeBytes(text);
    // As the Windows build's one WriteFile per append.
    if (Tracing())
        TraceCall("WriteFile", out);
    // One write for the whole text; a regular file takes it whole or reports
    // why not (a full disk), and only then is the rest tried.
    size_t done = 0;
    while (done < out.size()) {
        ssize_t w = write(file->fd, out.data() + done, out.size() - done);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            file->size = -1;
            if (stored != nullptr)
                *stored = TextStoredBefore(text, done);
            return false;
        }
        done += static_cast<size_t>(w);
    }
    if (file->size >= 0)
        file->size += static_cast<off_t>(out.size());
    if (stored != nullptr)
        *stored = text.size();
    return true;
}

bool CloseAppendFile(AppendFile* file) {
    int r = close(file->fd);
    delete file;
    return r == 0;
}
