// Text files as the tool reads and appends them.
//
// Reading uses the runtime's text-mode streams, as the C runtime gives them on
// Windows: CR LF on disk is LF in memory, and a byte 0x1A ends what is read. On
// Windows these are the runtime's own streams; elsewhere src/platform/posix
// provides them.
//
// Appending goes through an append-only file: the system places every write at
// the end of the file, so that writers in other processes can neither overwrite
// nor split what one write stores. Each LF of the text is stored as CR LF, as
// text mode does, and the whole text reaches the file in one system write.
#pragma once

#include <cstdio>
#include <string>

// Opens a file for reading: mode "r" in text mode, "rb" as its bytes (for
// text in UTF-16, which text mode would mangle). Returns null when the file
// cannot be opened (a directory cannot be opened either).
FILE* OpenTextFile(const char* path, const char* mode);

// Reads the next line into line, without its LF. At the end of the data the
// bytes read so far are a line when there is at least one. Returns false when
// nothing more could be read. When ended is given, it tells whether the line
// had its LF: a last line without one may have been cut short. When limit is
// given, line keeps at most limit bytes; the rest of a longer line is read and
// dropped, and tooLong (when given) tells that this happened.
bool ReadTextLine(FILE* file, std::string& line, bool* ended = nullptr,
                  size_t limit = std::string::npos, bool* tooLong = nullptr);

// Once a text-mode read has ended: true when it ended at a byte 0x1A that more
// bytes follow, which text mode never reads. path is the file's path, as opened.
bool TextFollowsCtrlZ(FILE* file, const char* path);

// A file opened for appending.
struct AppendFile;

// Opens a file for appending, creating it when missing. Returns null when the
// file cannot be opened for appending (a directory cannot).
AppendFile* OpenAppendFile(const char* path);

// Processes of this tool appending to one file take turns: each holds this
// lock from its look at how the file ends (ReadyAppendFile) to the end of its
// write, so that none reads the end of a text that another is still writing
// (the system shows a write's bytes while it is under way). Returns false when
// the lock cannot be had; the append then goes ahead alone.
bool LockAppendFile(AppendFile* file);
void UnlockAppendFile(AppendFile* file);

// Before an append: tells whether the file ends inside a line (its last byte
// is something other than an LF: its last line was never finished), after
// removing a byte 0x1A that ends the file (as the runtime's "a+" text mode
// does), so that the appended text is not hidden behind it. The file's end is
// read only when its size is not the one that this process's last append left
// (the first time, or another process appended, or a write failed). Returns
// APPEND_FILE_REMOVED when the file is no longer where its path leads (removed
// or replaced while open): what is appended would be lost, so the caller
// closes it and opens the path again.
#define APPEND_FILE_READY 0
#define APPEND_FILE_REMOVED 1
#define APPEND_FILE_FAILED 2
int ReadyAppendFile(AppendFile* file, bool* endsInsideLine);

// Appends text, each LF stored as CR LF, with one write at the end of the file.
// Returns false when the text could not be stored whole; stored (when given)
// then receives the length of the beginning of text that did reach the file
// (all of it on success).
bool WriteAppendFile(AppendFile* file, const std::string& text, size_t* stored = nullptr);

// Closes the file; false when closing reported an error.
bool CloseAppendFile(AppendFile* file);

// The bytes that text mode stores for text: each LF as CR LF.
std::string TextModeBytes(const std::string& text);

// Of text whose TextModeBytes were written only in part, the length of the
// beginning of text whose bytes all reached the file, given how many bytes did.
size_t TextStoredBefore(const std::string& text, size_t bytesWritten);
