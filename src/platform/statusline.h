// A status line for long runs at a terminal: one line on standard error that
// overwrites itself while the work goes on and is taken away at its end.
//
// It is drawn only when standard error is a terminal (a console on Windows),
// so a log file or a pipe never receives any of it. Whatever else reaches the
// terminal while it shows must take it away first: every message that a run
// with a status line may write calls ClearStatusLine() before it writes.
#pragma once

#include <string>

// Whether standard error is a terminal on which a status line can be drawn.
bool StatusLineAvailable();

// Draws text (one short line without a line end) in place of the status line
// shown before, when standard error is a terminal; does nothing otherwise.
void ShowStatusLine(const std::string& text);

// Takes the status line away when one shows; does nothing otherwise.
void ClearStatusLine();
