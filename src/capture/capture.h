// Capture (-c): reads a file list and appends one record per listed file.
#pragma once

#include <string>

// Captures every file that the list names and ends with one line on standard
// error that counts the entries listed, the records written, the entries that
// name no file and the entries not captured.
void CaptureFileList(std::string flist, std::string outfile);
void CaptureFileSecurity(std::string entry, std::string outfile);

// The named security string for the SDDL text of one file's DACL: each
// trustee replaced by its account name or a Well-Known-Sid_ token. Returns 0,
// or after a message NAMED_SECURITY_NO_SID when a trustee names no SID (then
// nothing of the DACL may be recorded) or NAMED_SECURITY_UNANSWERED when a
// trustee's account cannot be looked up because the machine's account service
// does not answer (then nothing of the file may be recorded: its SID might be
// recorded where its name belongs). path, when given, is the file whose DACL
// it is: each message then names it.
#define NAMED_SECURITY_NO_SID 1
#define NAMED_SECURITY_UNANSWERED 2
int BuildNamedSecurity(const char* SecPerms, std::string& named, const char* path = nullptr);

// Appends the Security line for the SDDL text of one file's DACL, alone.
void WriteSecurityLine(const char* SecPerms, std::string outfile);
