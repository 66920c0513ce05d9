// A look at what a restore of a record file would make of its trustees,
// without changing anything.
#pragma once

#include <cstdio>
#include <string>

// For each distinct trustee token of the records that a restore would apply,
// in the order they first appear, writes one line to out: the token, the
// number of files whose DACL names it, and what it resolves to on this machine
// (DOMAIN\name, SID and kind), or why it does not, separated by tabs after a
// header line. Returns 0 when every trustee resolves, 1 when one does not or
// the record file cannot be read (after a message on standard error).
int PreviewRecordFile(const std::string& infile, FILE* out);
