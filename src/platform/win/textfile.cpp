#include "platform/textfile.h"

#include <cstring>
#include <io.h>
#include <windows.h>

struct AppendFile {
    HANDLE handle;
    std::string path;
    bool disk;
    // The size of the file as last seen: after the check before an append,
    // then after that append; -1 when not known (a write that failed).
    LONGLONG size;
};

namespace {

// Reads the byte at offset into last; false when it cannot be read.
bool ReadByteAt(HANDLE handle, LONGLONG offset, char& last) {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    return ReadFile(handle, &last, 1, &got, &at) && got == 1;
}

// The runtime's "a+" text mode removes a final 0x1A (an end-of-file mark), so
// that appended text is not hidden behind it; not every runtime does, so it is
// done here. An append-only handle cannot shorten the file: only in that rare
// case a second handle with write access cuts that one byte. Tells whether the
// file then ends inside a line.
bool DropFinalCtrlZ(const char* path, HANDLE handle, bool& endsInsideLine, LONGLONG& fileSize) {
    endsInsideLine = false;
    fileSize = -1;
    if (GetFileType(handle) != FILE_TYPE_DISK)
        return true;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle, &size))
        return false;
    fileSize = size.QuadPart;
    if (size.QuadPart == 0)
        return true;
    char last = 0;
    if (!ReadByteAt(handle, size.QuadPart - 1, last))
        return false;
    if (last == 0x1A) {
        HANDLE writer =
            CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (writer == INVALID_HANDLE_VALUE)
            return false;
        LARGE_INTEGER end;
        end.QuadPart = size.QuadPart - 1;
        bool cut = SetFilePointerEx(writer, end, nullptr, FILE_BEGIN) && SetEndOfFile(writer);
        CloseHandle(writer);
        if (!cut)
            return false;
        size.QuadPart -= 1;
        if (size.QuadPart > 0 && !ReadByteAt(handle, size.QuadPart - 1, last))
            return false;
    }
    endsInsideLine = size.QuadPart > 0 && last != '\n';
    fileSize = size.QuadPart;
    return true;
}

} // namespace

FILE* OpenTextFile(const char* path, const char* mode) {
    if (strcmp(mode, "rb") == 0)
        return fopen(path, "rb");
    // The explicit 't' keeps text mode whatever the runtime's default mode is.
    if (strcmp(mode, "r") != 0)
        return nullptr;
    return fopen(path, "rt");
}

bool TextFollowsCtrlZ(FILE* file, const char* path) {
    // The runtime's text mode stops at the first 0x1A and keeps no note of it;
    // the raw bytes of the file show whether anything follows that byte. Only
    // a disk file can be read a second time.
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK)
        return false;
    FILE* raw = fopen(path, "rb");
    if (raw == nullptr)
        return false;
    bool seen = false;
    bool follows = false;
    char chunk[65536];
    size_t got;
    while (!follows && (got = fread(chunk, 1, sizeof chunk, raw)) > 0) {
        if (seen) {
            follows = true;
            break;
        }
        const void* mark = memchr(chunk, 0x1A, got);
        if (mark != nullptr) {
            seen = true;
            follows = static_cast<const char*>(mark) + 1 < chunk + got;
        }
    }
    fclose(raw);
    return follows;
}

AppendFile* OpenAppendFile(const char* path) {
    // FILE_APPEND_DATA without FILE_WRITE_DATA: the system places each write at
    // the end of the file, so two processes appending at once never write
    // over each other. Reading is asked for too, to see the file's last byte.
    HANDLE handle = CreateFileA(path, FILE_APPEND_DATA | FILE_READ_DATA | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return nullptr;
    AppendFile* file = new AppendFile;
    file->handle = handle;
    file->path = path;
    file->disk = GetFileType(handle) == FILE_TYPE_DISK;
    file->size = -1;
    return file;
}

// The lock is on one byte far past any end of file, which no read or write
// touches. Wine also places an append-only write at the end it last saw, so
// without it two processes appending at once could write over each other
// (measured: 4 captures of 300 files at once lost about 10 records).
bool LockAppendFile(AppendFile* file) {
    OVERLAPPED turn = {};
    turn.OffsetHigh = 0x40000000;
    return LockFileEx(file->handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &turn) != 0;
}

void UnlockAppendFile(AppendFile* file) {
    OVERLAPPED turn = {};
    turn.OffsetHigh = 0x40000000;
    UnlockFileEx(file->handle, 0, 1, 0, &turn);
}

int ReadyAppendFile(AppendFile* file, bool* endsInsideLine) {
    if (endsInsideLine != nullptr)
        *endsInsideLine = false;
    if (!file->disk)
        return APPEND_FILE_READY;
    // A file deleted while open (it was shared for deleting) goes away when
    // the last handle closes, with whatever was appended to it.
    FILE_STANDARD_INFO info = {};
    if (!GetFileInformationByHandleEx(file->handle, FileStandardInfo, &info, sizeof info))
        return APPEND_FILE_FAILED;
    if (info.DeletePending || info.NumberOfLinks == 0)
        return APPEND_FILE_REMOVED;
    // The size this process's last append left: the file still ends with the
    // line end of that text. Otherwise another writer (or a write that
    // failed) has changed it, and its last byte tells.
    if (file->size >= 0 && info.EndOfFile.QuadPart == file->size)
        return APPEND_FILE_READY;
    bool unfinished = false;
    LONGLONG size = -1;
    if (!DropFinalCtrlZ(file->path.c_str(), file->handle, unfinished, size))
        return APPEND_FILE_FAILED;
    file->size = size;
    if (endsInsideLine != nullptr)
        *endsInsideLine = unfinished;
    return APPEND_FILE_READY;
}

bool WriteAppendFile(AppendFile* file, const std::string& text, size_t* stored) {
    // The runtime's text mode would store LF as CR LF too, but it hands a long
    // text to the system in pieces of a few KiB, each its own write; another
    // process's record could then land between two pieces. The text is
    // translated here and written with one WriteFile.
    const std::string out = TextModeBytes(text);
    if (stored != nullptr)
        *stored = 0;
    if (out.empty()) {
        if (stored != nullptr)
            *stored = text.size();
        return true;
    }
    if (out.size() > 0xFFFFFFFFu)
        return false;
    // Writers take turns through LockAppendFile, which the caller holds.
    DWORD written = 0;
    bool whole =
        WriteFile(file->handle, out.data(), static_cast<DWORD>(out.size()), &written, nullptr) &&
        written == out.size();
    if (!whole)
        file->size = -1;
    else if (file->size >= 0)
        file->size += static_cast<LONGLONG>(out.size());
    if (stored != nullptr)
        *stored = whole ? text.size() : TextStoredBefore(text, written);
    return whole;
}

bool CloseAppendFile(AppendFile* file) {
    bool closed = CloseHandle(file->handle) != 0;
    delete file;
    return closed;
}
