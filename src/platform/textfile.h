// Text-mode file streams, as the C runtime gives them on Windows: CR LF on disk
// is LF in memory, LF is written as CR LF, a byte 0x1A ends what is read, and
// opening with "a+" first removes a 0x1A that ends the file. On Windows these
// are the runtime's own streams; elsewhere src/platform/posix provides them.
#pragma once

#include <cstdio>
#include <string>

// mode is "r" (read) or "a+" (read and append, created when missing).
// Returns null when the file cannot be opened. With "a+", endsInsideLine (when
// given) tells whether the file's last byte, after a final 0x1A is removed, is
// something other than an LF: the last line was never finished.
FILE* OpenTextFile(const char* path, const char* mode, bool* endsInsideLine = nullptr);

// Reads the next line into line, without its LF. At the end of the data the
// bytes read so far are a line when there is at least one. Returns false when
// nothing more could be read. When ended is given, it tells whether the line
// had its LF: a last line without one may have been cut short.
bool ReadTextLine(FILE* file, std::string& line, bool* ended = nullptr);
