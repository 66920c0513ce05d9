// Restore (-a): reads a record file and sets each recorded DACL.
#pragma once

#include "platform/platform.h"

#include <string>

// The longest trustee name that is looked up, in UTF-16 units. Windows account
// names are at most 256 characters, 512 with their domain, and a user principal
// name (user@dns.domain) at most 1024; a longer name resolves as an unknown
// account without asking the system.
#define ACCOUNT_NAME_MAX_UNITS 1024

// What one reading of records keeps from line to line: the account SID cache
// (each trustee token resolved so far), the DACL cache (each DACL made so far)
// and the record line state. RestoreRecordFile makes its own for the file it
// reads; lines from elsewhere are restored with a state the caller makes.
struct RESTORE_STATE;

// Null when memory is exhausted. Freeing releases every cached DACL.
RESTORE_STATE* CreateRestoreState();
void FreeRestoreState(RESTORE_STATE* state);

// Restores every record of the file and ends with one line on standard error
// that counts the records read, the DACLs set and the records that left their
// file unchanged.
void RestoreRecordFile(std::string infile);
// lineEnded is false for a last line that had no line end.
void RestoreRecordLine(RESTORE_STATE* state, WString line, bool lineEnded = true);
void RestoreFileSecurity(RESTORE_STATE* state, const WCHAR* namedSecurity, const WCHAR* path,
                         SECURITY_INFORMATION flags);
