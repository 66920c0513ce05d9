// Scratch files: binary files for data too large to keep in memory, made in a
// chosen folder and removed by the system itself, so that none is left behind
// whichever way the process ends.
#pragma once

#include <cstdio>
#include <string>

// The folder that holds the file at path, as a message shows it: "." for a
// bare file name.
std::string FolderOfFile(const std::string& path);

// Creates a new, empty file in folder, open for binary reading and writing.
// No other process sees or reuses it, and it is gone once the stream is closed
// or the process ends. Returns null and the runtime's error number (errno) in
// *error when no file can be made there.
FILE* CreateScratchFile(const std::string& folder, int* error);
