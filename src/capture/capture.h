// Capture (-c): reads a file list and appends one record per listed file.
#pragma once

#include <string>

void CaptureFileList(std::string flist, std::string outfile);
void CaptureFileSecurity(std::string entry, std::string outfile);

// Appends the Security line for the SDDL text of one file's DACL.
void WriteSecurityLine(const char* SecPerms, std::string outfile);
