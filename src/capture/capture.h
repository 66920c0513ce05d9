// Capture (-c): reads a file list and appends one record per listed file.
#pragma once

#include <string>

void CaptureFileList(std::string flist, std::string outfile);
void CaptureFileSecurity(std::string entry, std::string outfile);

// The named security string for the SDDL text of one file's DACL: each
// trustee replaced by its account name or a Well-Known-Sid_ token. False, after
// a message, when a trustee names no SID; then nothing of the DACL may be
// recorded.
bool BuildNamedSecurity(const char* SecPerms, std::string& named);

// Appends the Security line for the SDDL text of one file's DACL, alone.
void WriteSecurityLine(const char* SecPerms, std::string outfile);
