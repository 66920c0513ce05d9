// Text-mode streams for the POSIX build, made with glibc's fopencookie: the
// stream's own buffering stays glibc's, and the cookie functions below do the
// CR LF and 0x1A translation that the Windows C runtime does in text mode.
#include "platform/textfile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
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
            char c = raw_[pos_];
            if (c == 0x1A) {
                ended_ = true;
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

    // Translated write: each LF is stored as CR LF. All or nothing for the caller:
    // a short write reports an error so that glibc marks the stream.
    ssize_t Write(const char* data, size_t size) {
        std::string out;
        out.reserve(size + size / 8 + 1);
        for (size_t i = 0; i < size; ++i) {
            if (data[i] == '\n')
                out.push_back('\r');
            out.push_back(data[i]);
        }
        size_t done = 0;
        while (done < out.size()) {
            ssize_t w = write(fd_, out.data() + done, out.size() - done);
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                return -1;
            }
            done += static_cast<size_t>(w);
        }
        return static_cast<ssize_t>(size);
    }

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
    bool error_ = false;
};

ssize_t CookieRead(void* cookie, char* buf, size_t size) {
    return static_cast<TextCookie*>(cookie)->Read(buf, size);
}

ssize_t CookieWrite(void* cookie, const char* buf, size_t size) {
    return static_cast<TextCookie*>(cookie)->Write(buf, size);
}

int CookieClose(void* cookie) {
    TextCookie* text = static_cast<TextCookie*>(cookie);
    int r = text->Close();
    delete text;
    return r;
}

// "a+" in text mode: a 0x1A that ends the file is removed before anything is
// appended, so that the new text is not hidden behind it. Tells whether the
// file then ends inside a line.
bool DropFinalCtrlZ(int fd, const struct stat& st, bool& endsInsideLine) {
    endsInsideLine = false;
    if (!S_ISREG(st.st_mode) || st.st_size == 0)
        return true;
    char last = 0;
    if (pread(fd, &last, 1, st.st_size - 1) != 1)
        return false;
    off_t size = st.st_size;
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

FILE* OpenTextFile(const char* path, const char* mode, bool* endsInsideLine) {
    bool append;
    if (strcmp(mode, "r") == 0)
        append = false;
    else if (strcmp(mode, "a+") == 0)
        append = true;
    else {
        errno = EINVAL;
        return nullptr;
    }
    int fd = append ? open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666)
                    : open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        // The Windows runtime cannot open a directory as a file either.
        close(fd);
        errno = EISDIR;
        return nullptr;
    }
    bool unfinished = false;
    if (append && !DropFinalCtrlZ(fd, st, unfinished)) {
        close(fd);
        return nullptr;
    }
    TextCookie* cookie = new TextCookie(fd);
    cookie_io_functions_t io = {CookieRead, CookieWrite, nullptr, CookieClose};
    FILE* file = fopencookie(cookie, append ? "a+" : "r", io);
    if (file == nullptr)
        delete cookie;
    else if (endsInsideLine != nullptr)
        *endsInsideLine = unfinished;
    return file;
}
