#include "capture/capture.h"

#include "accounts/accounts.h"
#include "capture/listsort.h"
#include "platform/platform.h"
#include "platform/scratchfile.h"
#include "platform/textfile.h"
#include "record/record.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace {

// The long-name buffer tried first; a longer path gets one of its own size.
const DWORD LONG_PATH_FIRST_TRY = 1024;

// Reads the file list and hands each entry to sink, in list order. Entries
// are separated by CR, by LF, by CR LF (text mode has already turned it into
// LF) and by zero bytes (as find -print0 writes them); empty entries are
// skipped, and a UTF-8 byte-order mark at the very start of the list is
// skipped. A list that starts with a UTF-16 byte-order mark (little or big
// endian, as Notepad's "Unicode" and PowerShell 5 save text) is read as UTF-16
// and its entries handed on in the narrow code page. Returns false, after
// saying so, when the list cannot be opened.
//
// An entry longer than a record line may be (RECORD_LINE_MAX_BYTES) could
// never be recorded: it is skipped with a message, so a list without
// separators (a binary file, a damaged copy) costs bounded memory.
typedef void (*ListEntrySink)(const std::string& entry, void* context);

#define LIST_ENTRY_MAX_BYTES RECORD_LINE_MAX_BYTES

// The entries of one list as they are read: their count, and the length of the
// entry being read, kept or not.
struct LIST_READ {
    const std::string* flist;
    ListEntrySink sink;
    void* context;
    unsigned long entries;
    size_t length;
};

// Hands a finished entry on, or reports it when it was too long to keep.
void EndListEntry(LIST_READ& reading, const std::string& entry) {
    if (reading.length > LIST_ENTRY_MAX_BYTES) {
        ++reading.entries;
        fprintf(stderr, "Entry %lu of the file list %s is longer than %u bytes; it is skipped\n",
                reading.entries, reading.flist->c_str(), LIST_ENTRY_MAX_BYTES);
    } else if (!entry.empty()) {
        ++reading.entries;
        reading.sink(entry, reading.context);
    }
    reading.length = 0;
}

void EndWideEntry(LIST_READ& reading, WString& entry) {
    EndListEntry(reading, WideToNarrow(entry));
    entry.clear();
}

// Reads the rest of a UTF-16 list, whose byte-order mark has been read.
void ReadWideFileList(FILE* list, bool bigEndian, LIST_READ& reading) {
    WString entry;
    unsigned char chunk[65536];
    size_t carried = 0; // a first byte of a unit that the previous read ended with
    size_t got;
    while ((got = fread(chunk + carried, 1, sizeof chunk - carried, list)) > 0) {
        size_t end = carried + got;
        size_t i = 0;
        for (; i + 1 < end; i += 2) {
            unsigned unit =
                bigEndian ? (chunk[i] << 8 | chunk[i + 1]) : (chunk[i + 1] << 8 | chunk[i]);
            if (unit == '\r' || unit == '\n' || unit == 0) {
                EndWideEntry(reading, entry);
                continue;
            }
            // The entry's length in UTF-8 (a surrogate pair counts a little more).
            reading.length += unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
            if (reading.length <= LIST_ENTRY_MAX_BYTES)
                entry.push_back(static_cast<WCHAR>(unit));
        }
        carried = end - i;
        if (carried != 0)
            chunk[0] = chunk[i];
    }
    if (carried != 0)
        fprintf(stderr, "The UTF-16 file list ends in half a character; that byte is not read\n");
    EndWideEntry(reading, entry);
}

bool ReadFileList(const std::string& flist, ListEntrySink sink, void* context) {
    // The list is read as its bytes: UTF-16 must not pass through text mode,
    // and a list that is a pipe can be read only once. What text mode does for
    // narrow lists is done here: CR and LF both end an entry, and a byte 0x1A
    // ends the list.
    FILE* list = OpenTextFile(flist.c_str(), "rb");
    if (list == nullptr) {
        fprintf(stderr, "Cannot open the file list %s; nothing is captured\n", flist.c_str());
        return false;
    }
    LIST_READ reading = {&flist, sink, context, 0, 0};
    char chunk[65536];
    size_t got = fread(chunk, 1, 2, list);
    if (got == 2 && ((chunk[0] == '\xFF' && chunk[1] == '\xFE') ||
                     (chunk[0] == '\xFE' && chunk[1] == '\xFF'))) {
        ReadWideFileList(list, chunk[0] == '\xFE', reading);
        fclose(list);
        return true;
    }
    static const char bom[] = "\xEF\xBB\xBF";
    size_t bomMatched = 0; // bytes of the mark seen at the start of the list
    bool atStart = true;
    bool stopped = false; // a byte 0x1A was read
    bool follows = false; // and more bytes follow it
    std::string entry;
    while (got > 0 && !stopped) {
        for (size_t i = 0; i < got; ++i) {
            char c = chunk[i];
            if (c == '\x1A') {
                stopped = true;
                follows = i + 1 < got;
                break;
            }
            if (atStart) {
                if (c == bom[bomMatched]) {
                    if (++bomMatched == 3) {
                        atStart = false;
                        entry.clear();
                        continue;
                    }
                } else {
                    atStart = false;
                }
            }
            if (c == '\r' || c == '\n' || c == '\0') {
                atStart = false;
                EndListEntry(reading, entry);
                entry.clear();
            } else if (++reading.length <= LIST_ENTRY_MAX_BYTES) {
                entry.push_back(c);
            }
        }
        if (!stopped)
            got = fread(chunk, 1, sizeof chunk, list);
    }
    EndListEntry(reading, entry);
    if (stopped && !follows)
        follows = fgetc(list) != EOF;
    if (follows)
        fprintf(stderr, "Text after a byte 0x1A in %s is not read (that byte ends a text file)\n",
                flist.c_str());
    fclose(list);
    return true;
}

// A failure to keep an entry is remembered in the sort itself and reported
// once, when the entries are listed.
void AddToSort(const std::string& entry, void* context) {
    AddListEntry(static_cast<LIST_SORT*>(context), entry);
}

void ReportSortFailure(const LIST_SORT& sort) {
    if (sort.status == LIST_SORT_READ_FAILED)
        fprintf(stderr,
                "Failed to read back the sorted file list from a temporary file in %s: %s (error "
                "%d); the rest of the list was not captured\n",
                sort.folder.c_str(), strerror(sort.error), sort.error);
    else if (sort.status == LIST_SORT_NO_MEMORY)
        fprintf(stderr, "Not enough memory to sort the file list; nothing was captured\n");
    else if (sort.status != 0)
        fprintf(stderr,
                "Failed to sort the file list in a temporary file in %s: %s (error %d); nothing "
                "was captured\n",
                sort.folder.c_str(), strerror(sort.error), sort.error);
}

void ReportAppendFailure(int status, const std::string& outfile) {
    if (status == RECORD_OPEN_FAILED)
        fprintf(stderr, "Failed to open file %s for record\n", outfile.c_str());
    else if (status != 0)
        fprintf(stderr, "Failed to write record file %s\n", outfile.c_str());
}

// A write of queued records that failed: one message for each record that
// did not reach the file whole, as when each record was written alone.
void ReportLostRecords(int status, size_t lost, const std::string& outfile) {
    for (size_t i = 0; i < lost; ++i)
        ReportAppendFailure(status, outfile);
}

void FlushRecords(RecordOutput& out, const std::string& outfile) {
    size_t lost = 0;
    int status = FlushRecordOutput(out, outfile, lost);
    ReportLostRecords(status, lost, outfile);
}

// The trustee token for one ACE's trustee text, or false when the text names
// no SID.
bool MakeTrusteeToken(const std::string& bstr, std::string& token) {
    PSID sid = nullptr;
    // An empty trustee names no SID, whatever the platform's parser makes of it.
    if (bstr.empty() || !ConvertStringSidToSidA(bstr.c_str(), &sid))
        return false;
    const std::string sidToken = WELL_KNOWN_SID_PREFIX + bstr;
    if (bstr.size() == 2 || IsWellKnownAccountSid(sid) == 1) {
        token = sidToken;
    } else {
        WCHAR* accountName = nullptr;
        HRESULT status = GetAccountName(sid, &accountName);
        if (status != 0 || accountName == nullptr) {
            // A deleted account or a SID of another domain: keep the SID itself.
            fprintf(stderr, "No account name for SID %s; its SID is recorded\n", bstr.c_str());
            token = sidToken;
        } else if (!IsTravelableName(accountName)) {
            fprintf(stderr, "Account name of SID %s cannot be stored; its SID is recorded\n",
                    bstr.c_str());
            token = sidToken;
        } else {
            token = WideToNarrow(accountName);
        }
        delete[] accountName;
    }
    LocalFree(sid);
    return true;
}

// Captures one entry into the record file out, which stays open; its record
// joins the batch that out holds (see QueueRecordOutput).
void CaptureEntry(const std::string& entry, const std::string& outfile, RecordOutput& out) {
    std::string srcpath = entry;
    std::string prefix;
    if (!entry.empty() && entry[0] == ':') {
        long pz = FindPathPrefixEnd(entry);
        if (pz >= 0) {
            srcpath = entry.substr(static_cast<size_t>(pz) + 1);
            prefix = entry.substr(0, static_cast<size_t>(pz) + 1);
        }
        // Documented output for every prefixed entry (scripts read it), not
        // leftover debugging.
        printf("path: %s, pz %ld\n", srcpath.c_str(), pz);
    }

    PSECURITY_DESCRIPTOR pSD = nullptr;
    DWORD error = GetNamedSecurityInfoA(srcpath.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, nullptr, nullptr, &pSD);
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
        return;
    if (error != ERROR_SUCCESS) {
        fprintf(stderr, "GetNamedSecurityInfo Error %u\n", static_cast<unsigned>(error));
        return;
    }

    // Most paths fit the first buffer, so one call gives the long name; a
    // longer one is asked for again with a buffer of the size returned.
    char firstTry[LONG_PATH_FIRST_TRY];
    DWORD length = GetLongPathNameA(srcpath.c_str(), firstTry, LONG_PATH_FIRST_TRY);
    if (length == 0) {
        fprintf(stderr, "Failed to convert to long name %s\n", srcpath.c_str());
        LocalFree(pSD);
        return;
    }
    char* longPath = firstTry;
    if (length >= LONG_PATH_FIRST_TRY) {
        DWORD size = length;
        longPath = new (std::nothrow) char[size]();
        if (longPath == nullptr) {
            fprintf(stderr, "Failed to new long name buffer\n");
            LocalFree(pSD);
            return;
        }
        // A result as large as the buffer means the path grew between the
        // calls: the buffer then holds no path, and no Fname line is written.
        length = GetLongPathNameA(srcpath.c_str(), longPath, size);
        if (length == 0 || length >= size) {
            fprintf(stderr, "Failed to convert to long name %s\n", srcpath.c_str());
            delete[] longPath;
            LocalFree(pSD);
            return;
        }
    }
    if (PrepareRecordOutput(outfile, out) != 0) {
        ReportAppendFailure(RECORD_OPEN_FAILED, outfile);
        if (longPath != firstTry)
            delete[] longPath;
        LocalFree(pSD);
        return;
    }
    // The record is built whole and then appended, with others, in one write:
    // another capture appending to the same file can never come between its
    // lines.
    std::string record = BuildFnameLine(prefix, longPath);
    if (longPath != firstTry)
        delete[] longPath;

    LPSTR SecPerms = nullptr;
    ULONG ssize = 0;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorA(
            pSD, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &SecPerms, &ssize)) {
        // The Fname line stands alone; restore leaves it unapplied.
        fprintf(stderr, "Failed to get SD string\n");
    } else {
        std::string named;
        if (BuildNamedSecurity(SecPerms, named))
            record += BuildSecurityLine(named);
        LocalFree(SecPerms);
    }
    size_t lost = 0;
    int status = QueueRecordOutput(out, outfile, record, lost);
    ReportLostRecords(status, lost, outfile);
    LocalFree(pSD);
}

// One capture of a list: the record file, opened at its first record and
// kept open for the rest.
struct LIST_CAPTURE {
    const std::string* outfile;
    RecordOutput out;
};

void CaptureListEntry(const std::string& entry, void* context) {
    LIST_CAPTURE* capture = static_cast<LIST_CAPTURE*>(context);
    // Records do not wait in memory while entries that add none (missing
    // files) or take long to read go by.
    if (RecordOutputDue(capture->out))
        FlushRecords(capture->out, *capture->outfile);
    CaptureEntry(entry, *capture->outfile, capture->out);
}

} // namespace

// The entries are sorted in bounded memory: a list too large for it is sorted
// in runs written next to the record file, where the records too must find
// room, rather than in a temporary folder that may be memory itself.
void CaptureFileList(std::string flist, std::string outfile) {
    LIST_SORT sortedList;
    InitListSort(&sortedList, FolderOfFile(outfile), LIST_SORT_MEMORY);
    LIST_CAPTURE capture;
    capture.outfile = &outfile;
    if (ReadFileList(flist, AddToSort, &sortedList) &&
        EnumListEntries(&sortedList, CaptureListEntry, &capture) != 0)
        ReportSortFailure(sortedList);
    FlushRecords(capture.out, outfile);
    ReportAppendFailure(CloseRecordOutput(capture.out), outfile);
    FreeListSort(&sortedList);
}

void CaptureFileSecurity(std::string entry, std::string outfile) {
    RecordOutput out;
    CaptureEntry(entry, outfile, out);
    FlushRecords(out, outfile);
    ReportAppendFailure(CloseRecordOutput(out), outfile);
}

bool BuildNamedSecurity(const char* SecPerms, std::string& named) {
    const std::string secperms = SecPerms;
    named.clear();
    if (secperms.find(')') == std::string::npos) {
        // No ACE: the text (D:P, D:AI, D:NO_ACCESS_CONTROL ...) has no trustee
        // to replace and is recorded as it stands, so that restore can tell an
        // empty DACL from a missing one.
        named = secperms;
    }
    named.reserve(secperms.size() + 64);
    // The text is walked in place: rest is where the part not yet copied
    // begins, and each ACE's text before its trustee is copied as it stands.
    size_t rest = 0;
    size_t start = 0;
    size_t end = 0;
    std::string bstr, token;
    while (FindNextTrustee(secperms, rest, start, end)) {
        bstr.assign(secperms, start, end - start);
        if (!MakeTrusteeToken(bstr, token)) {
            // Nothing of this DACL is written: a shortened DACL would drop ACEs
            // on restore.
            fprintf(stderr, "Failed to convert trustee %s to SID\n", bstr.c_str());
            return false;
        }
        named.append(secperms, rest, start - rest);
        named += token;
        named += ')';
        rest = end + 1;
    }
    return true;
}

void WriteSecurityLine(const char* SecPerms, std::string outfile) {
    std::string named;
    if (BuildNamedSecurity(SecPerms, named))
        ReportAppendFailure(AppendRecordLine(outfile, BuildSecurityLine(named)), outfile);
}
