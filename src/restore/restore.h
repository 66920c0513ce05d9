// Restore (-a): reads a record file and sets each recorded DACL.
#pragma once

#include "platform/platform.h"

#include <string>

// The longest trustee name that is looked up, in UTF-16 units. Windows account
// names are at most 256 characters, 512 with their domain, and a user principal
// name (user@dns.domain) at most 1024; a longer name resolves as an unknown
// account without asking the system.
#define ACCOUNT_NAME_MAX_UNITS 1024

void RestoreRecordFile(std::string infile);
// lineEnded is false for a last line that had no line end.
void RestoreRecordLine(WString line, bool lineEnded = true);
void RestoreFileSecurity(const WCHAR* namedSecurity, const WCHAR* path, SECURITY_INFORMATION flags);
