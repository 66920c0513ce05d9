// What file security keeps for each thread of a run on several threads.
#include "platform/posix/winapi/files/files.h"

#include <cstdio>

namespace {

thread_local ULONGLONG fileOrder = 0;
thread_local std::string* fileMessages = nullptr;

} // namespace

void SetThreadFileOrder(ULONGLONG order) {
    fileOrder = order;
}

ULONGLONG ThreadFileOrder() {
    return fileOrder;
}

void KeepThreadFileMessages(std::string* text) {
    fileMessages = text;
}

void SayFileMessage(const std::string& line) {
    if (fileMessages != nullptr) {
        *fileMessages += line;
        return;
    }
    // An unbuffered stream hands the line to the system in one write.
    fwrite(line.data(), 1, line.size(), stderr);
}
