// The record file: two kinds of text line, appended by capture, read by restore.
//
//   Fname: <path prefix><long path>
//   Security: <named security string>
//
// Lines end with CR LF on disk; the text-mode streams of the platform turn the
// LF that writers write into CR LF and back.
#pragma once

#include "platform/platform.h"
#include "platform/textfile.h"

#include <cstdio>
#include <string>
#include <vector>

#define FNAME_KEYWORD "Fname: "
#define FNAME_KEYWORD_LENGTH (sizeof FNAME_KEYWORD - 1)
#define SECURITY_KEYWORD "Security: "
#define SECURITY_KEYWORD_LENGTH (sizeof SECURITY_KEYWORD - 1)
#define WELL_KNOWN_SID_PREFIX "Well-Known-Sid_"
#define WELL_KNOWN_SID_PREFIX_LENGTH (sizeof WELL_KNOWN_SID_PREFIX - 1)

// Whether UTF-16 text begins with the first length characters of an ASCII
// text (a keyword, a token prefix), compared exactly.
bool StartsWithAscii(const WCHAR* text, size_t size, const char* ascii, size_t length);
bool StartsWithAscii(const WString& text, const char* ascii, size_t length);

// A path prefix is ":" tag ":" at the start of a file-list entry: it runs from
// the first character through the first ":" at position 2 or later. Returns the
// position of that closing ":", or -1 when the text does not begin with ":" or
// holds no such second ":". Writers and readers both use this rule, so the path
// that restore takes is exactly the path that capture read.
template <typename String> long FindPathPrefixEnd(const String& text) {
    if (text.empty() || text[0] != ':')
        return -1;
    typename String::size_type pz = text.find(static_cast<typename String::value_type>(':'), 2);
    return pz == String::npos ? -1 : static_cast<long>(pz);
}

// The trustee grammar of a Security line, for the writer (which walks the
// platform's SDDL text, whose trustees are SID strings and aliases) and the
// reader (which walks the named security string) alike. From rest, where the
// text not yet walked begins, the next ACE ends at the first ")" there,
// extended over every ")" that directly follows it; its trustee is the text
// between the last ";" before that end (or rest, when the ACE has no ";"
// after rest) and the end. So a trustee holds no ";" and no ")" except at its
// end: a name that ends in ")" is carried whole. Gives the trustee's first
// position and the position of the ACE's last ")", or false when no ")" is
// left.
template <typename String>
bool FindNextTrustee(const String& text, size_t rest, size_t& start, size_t& end) {
    typedef typename String::value_type Unit;
    size_t p = text.find(static_cast<Unit>(')'), rest);
    if (p == String::npos)
        return false;
    while (p + 1 < text.size() && text[p + 1] == static_cast<Unit>(')'))
        ++p;
    size_t s = text.rfind(static_cast<Unit>(';'), p);
    start = s == String::npos || s < rest ? rest : s + 1;
    end = p;
    return true;
}

// Whether an account name can travel in a record: a reader takes back exactly
// this name from the bytes a writer puts out for it, and the trustee grammar
// above gives it whole, not read as a SID token. Other names are recorded as
// their SIDs.
bool IsTravelableName(const WCHAR* name);

// The Fname line (with its LF) for a path prefix (possibly empty) and long path.
std::string BuildFnameLine(const std::string& prefix, const std::string& longPath);

// The Security line (with its LF) for a named security string.
std::string BuildSecurityLine(const std::string& namedSecurity);

enum RecordLineKind { RECORD_LINE_OTHER, RECORD_LINE_FNAME, RECORD_LINE_SECURITY };

// Decides the kind of a line by its keyword and gives the text after it.
RecordLineKind SplitRecordLine(const WString& line, WString& payload);

// The path of an Fname line's name: the text after its path prefix, or the
// whole name when it carries none.
WString PathFromFname(const WString& name);

// The longest record line that a reader takes, in bytes without its line end.
// An ACL holds at most 64 KiB, so at most about 4,000 ACEs of at least 16
// bytes; their SDDL text with account names of a few hundred characters stays
// well within 4 MiB, as does any path. A longer line is no record of this tool:
// it is reported and skipped, and reading it costs no more memory than this.
#define RECORD_LINE_MAX_BYTES (4u * 1024u * 1024u)

// Decides the kind of a line by its keyword alone.
RecordLineKind RecordLineKindOf(const WString& line);

// One record line as read (narrow text) in UTF-16, whole: a zero byte becomes a
// zero unit. A line that is not valid in the narrow code page comes from a
// record written in a legacy code page and is read in that (a Security line
// always, an Fname line where the system took paths in that code page). ascii
// tells whether the line is ASCII (its characters are its bytes). Returns 0,
// or the error number of the conversion, and then line is empty.
DWORD RecordLineToWide(const std::string& s, WString& line, bool& ascii);

// Record text reaches the record file in one append: a record's Fname and
// Security lines are written together, so that another process appending to
// the same file at the same time can never come between them. When the file
// does not end with a line end, a "(" and a line end go first, so a line left
// unfinished stays apart from the new text and reads as cut.
#define RECORD_OPEN_FAILED 1
#define RECORD_WRITE_FAILED 2

// Capture gathers whole records and appends them several at a time: a batch
// is written once it holds this many bytes, once its first record has waited
// this long, and at the end; so a capture of a huge tree holds at most a
// second's worth of records (or 64 KiB) that the file does not yet have.
#define RECORD_BATCH_BYTES (64u * 1024u)
#define RECORD_BATCH_MILLISECONDS 1000u

// A record file opened for appending, and the records waiting to be written.
struct RecordOutput {
    AppendFile* file = nullptr;
    bool endsInsideLine = false;
    // Whole records in order, where each of them ends in batch, and when
    // (GetTickCount64) the first of them was queued.
    std::string batch;
    std::vector<size_t> batchEnds;
    ULONGLONG batchSince = 0;
    // Whether a batch has been written (or tried): the first record of a run
    // is written at once, so that a record file which ended inside a line is
    // reported before anything else of the run.
    bool written = false;
};

// Opens the record file for appending (created when missing). Returns 0 or
// RECORD_OPEN_FAILED.
int OpenRecordOutput(const std::string& outfile, RecordOutput& out);

// Opens the record file unless it is open already: it stays open from the
// first record to the last. Returns 0 or RECORD_OPEN_FAILED.
int PrepareRecordOutput(const std::string& outfile, RecordOutput& out);

// Appends text (whole LF-ended lines) with one write; the file stays open.
// Before each write, and taking turns with other processes appending to the
// same file, it looks at how the file ends (another process may have left a
// line it never finished); a file removed or replaced meanwhile is opened again
// by its path, so no record goes to a file that is gone. Returns 0,
// RECORD_OPEN_FAILED, or RECORD_WRITE_FAILED when the text could not be stored
// whole; stored (when given) receives the length of the beginning of text that
// reached the file.
int AppendRecordOutput(RecordOutput& out, const std::string& outfile, const std::string& text,
                       size_t* stored = nullptr);

// What one write of the batch did: its status (0, RECORD_OPEN_FAILED or
// RECORD_WRITE_FAILED), how many records the batch held (0 when nothing was
// written), and how many of them, the last ones, did not reach the file whole.
struct RecordBatchWrite {
    int status = 0;
    size_t records = 0;
    size_t lost = 0;
};

// Adds one whole record (its LF-ended lines) to the batch, and writes the
// batch with AppendRecordOutput when it is due (above).
RecordBatchWrite QueueRecordOutput(RecordOutput& out, const std::string& outfile,
                                   const std::string& record);

// Whether the batch holds a record that has waited its longest.
bool RecordOutputDue(const RecordOutput& out);

// Writes the batch, when it holds any record, with one AppendRecordOutput.
RecordBatchWrite FlushRecordOutput(RecordOutput& out, const std::string& outfile);

// Closes the record file when it is open (the batch stays as it is: flush it
// first); RECORD_WRITE_FAILED when closing reported an error.
int CloseRecordOutput(RecordOutput& out);

// Opens, appends text with one write, closes. Returns 0, RECORD_OPEN_FAILED
// or RECORD_WRITE_FAILED.
int AppendRecordLine(const std::string& outfile, const std::string& text);
