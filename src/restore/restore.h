// Restore (-a): reads a record file and sets each recorded DACL.
#pragma once

#include "platform/platform.h"

#include <string>

void RestoreRecordFile(std::string infile);
void RestoreRecordLine(WString line);
void RestoreFileSecurity(const WCHAR* namedSecurity, const WCHAR* path, SECURITY_INFORMATION flags);
