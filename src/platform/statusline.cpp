#include "platform/statusline.h"

#include <cstdio>

namespace {

// The length of the status line on the terminal; 0 when none shows.
size_t shownLength = 0;

void WriteToTerminal(const std::string& text) {
    // Standard error is unbuffered: the text reaches the terminal in one write.
    fwrite(text.data(), 1, text.size(), stderr);
}

} // namespace

void ShowStatusLine(const std::string& text) {
    if (!StatusLineAvailable())
        return;
    // A carriage return goes back to the start of the line; blanks cover what
    // a longer line before left behind.
    std::string line = "\r" + text;
    if (text.size() < shownLength)
        line.append(shownLength - text.size(), ' ');
    WriteToTerminal(line);
    shownLength = text.size() < shownLength ? shownLength : text.size();
}

void ClearStatusLine() {
    if (shownLength == 0)
        return;
    std::string line = "\r";
    line.append(shownLength, ' ');
    line += '\r';
    WriteToTerminal(line);
    shownLength = 0;
}
