// Restore (-a): reads a record file and sets each recorded DACL.
#pragma once

#include "platform/platform.h"

#include <string>

void RestoreRecordFile(std::string infile);
// lineEnded is false for a last line that had no line end.
void RestoreRecordLine(WString line, bool lineEnded = true);
void RestoreFileSecurity(const WCHAR* namedSecurity, const WCHAR* path, SECURITY_INFORMATION flags);
