#include "capture/capture.h"

#include "accounts/accounts.h"
#include "capture/listsort.h"
#include "platform/orderedwork.h"
#include "platform/platform.h"
#include "platform/scratchfile.h"
#include "platform/statusline.h"
#include "platform/textfile.h"
#include "record/record.h"

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// The long-name buffer tried first; a longer path gets one of its own size.
const DWORD LONG_PATH_FIRST_TRY = 1024;

// Reads the file list and hands each entry to sink, in list order. Entries
// are separated by CR, by LF, by CR LF (text mode has already turned it into
// LF) and by zero bytes (as find -print0 writes them); empty entries are
// skipped, and a UTF-8 byte-order mark at the very start of the list is
// skipped. A list that starts with a UTF-16 byte-order mark (little or big
// endian, as Notepad's "Unicode" and PowerShell 5 save text), or that is
// UTF-16 without one (as cmd /u writes it), is read as UTF-16 and its entries
// handed on in the narrow code page. Returns false, after saying so, when the
// list cannot be opened.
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
    unsigned long entries; // handed to sink
    unsigned long skipped; // too long to keep
    size_t length;
};

// On Windows an entry that is not valid in the narrow code page (UTF-8 where
// the manifest is honoured) comes from a list saved in the machine's ANSI code
// page (PowerShell 5's Set-Content, dir after a chcp that failed), and is read
// in that code page, as record lines are. Natively an entry is the file
// system's exact bytes, whatever they are.
void ReadLegacyListEntry(std::string& entry) {
    if (!LEGACY_RECORD_PATHS)
        return;
    bool ascii = true;
    for (char c : entry)
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii || entry.size() > LIST_ENTRY_MAX_BYTES)
        return;
    int length = static_cast<int>(entry.size());
    if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, entry.data(), length, nullptr, 0) != 0)
        return;
    WString wide(entry.size(), 0);
    int units =
        MultiByteToWideChar(LegacyRecordCodePage(), 0, entry.data(), length, &wide[0], length);
    if (units <= 0)
        return;
    wide.resize(static_cast<size_t>(units));
    entry = WideToNarrow(wide);
}

// Hands a finished entry on, or reports it when it was too long to keep.
void EndListEntry(LIST_READ& reading, std::string& entry, bool narrow) {
    if (reading.length > LIST_ENTRY_MAX_BYTES) {
        ++reading.skipped;
        fprintf(stderr, "Entry %lu of the file list %s is longer than %u bytes; it is skipped\n",
                reading.entries + reading.skipped, reading.flist->c_str(), LIST_ENTRY_MAX_BYTES);
    } else if (!entry.empty()) {
        ++reading.entries;
        if (narrow)
            ReadLegacyListEntry(entry);
        reading.sink(entry, reading.context);
    }
    reading.length = 0;
}

void EndWideEntry(LIST_READ& reading, WString& entry) {
    std::string narrow = WideToNarrow(entry);
    EndListEntry(reading, narrow, false);
    entry.clear();
}

// Reads a UTF-16 list: first the bytes already read (after its byte-order mark,
// when it has one), then the rest of the list.
void ReadWideFileList(FILE* list, bool bigEndian, const unsigned char* start, size_t size,
                      LIST_READ& reading) {
    WString entry;
    unsigned char chunk[65536];
    size_t carried = 0; // a first byte of a unit that the previous read ended with
    size_t got = size < sizeof chunk ? size : sizeof chunk;
    memcpy(chunk, start, got);
    while (got > 0) {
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
        got = fread(chunk + carried, 1, sizeof chunk - carried, list);
    }
    if (carried != 0)
        fprintf(stderr, "The UTF-16 file list ends in half a character; that byte is not read\n");
    EndWideEntry(reading, entry);
}

// The byte order of a list that is UTF-16 without a byte-order mark, judged by
// its first bytes: 1 little endian, 2 big endian, 0 not UTF-16. Read as bytes,
// such a list would split at every zero byte into one-letter entries. Its line
// ends tell it from a narrow list, whose zero bytes (find -print0) stand
// between whole names: at least one CR or LF stands as a UTF-16 unit (that
// byte and a zero byte, in the order of one byte order), and in that order the
// units of the ASCII range (a byte and a zero byte) make up at least a quarter
// of all units and outnumber those of the other order four to one.
int UnmarkedUtf16Order(const unsigned char* data, size_t size) {
    unsigned long units = 0, little = 0, big = 0, littleEnds = 0, bigEnds = 0;
    for (size_t i = 0; i + 1 < size; i += 2, ++units) {
        unsigned char first = data[i];
        unsigned char second = data[i + 1];
        if (second == 0 && first != 0) {
            ++little;
            littleEnds += first == '\r' || first == '\n';
        } else if (first == 0 && second != 0) {
            ++big;
            bigEnds += second == '\r' || second == '\n';
        }
    }
    if (littleEnds > 0 && little >= 4 * big && 4 * little >= units)
        return 1;
    if (bigEnds > 0 && big >= 4 * little && 4 * big >= units)
        return 2;
    return 0;
}

// What reading the list found besides its entries (see LIST_READ).
struct LIST_READ_COUNTS {
    unsigned long entries;
    unsigned long skipped;
};

bool ReadFileList(const std::string& flist, ListEntrySink sink, void* context,
                  LIST_READ_COUNTS& counts) {
    // The list is read as its bytes: UTF-16 must not pass through text mode,
    // and a list that is a pipe can be read only once. What text mode does for
    // narrow lists is done here: CR and LF both end an entry, and a byte 0x1A
    // ends the list.
    FILE* list = OpenTextFile(flist.c_str(), "rb");
    if (list == nullptr) {
        fprintf(stderr, "Cannot open the file list %s; nothing is captured\n", flist.c_str());
        return false;
    }
    LIST_READ reading = {&flist, sink, context, 0, 0, 0};
    unsigned char first[65536];
    size_t got = fread(first, 1, sizeof first, list);
    if (got >= 2 &&
        ((first[0] == 0xFF && first[1] == 0xFE) || (first[0] == 0xFE && first[1] == 0xFF))) {
        ReadWideFileList(list, first[0] == 0xFE, first + 2, got - 2, reading);
    } else if (int order = got >= 3 && memcmp(first, "\xEF\xBB\xBF", 3) == 0
                               ? 0
                               : UnmarkedUtf16Order(first, got)) {
        fprintf(stderr,
                "File list %s is UTF-16 text without a byte-order mark; it is read as UTF-16, %s "
                "endian\n",
                flist.c_str(), order == 2 ? "big" : "little");
        ReadWideFileList(list, order == 2, first, got, reading);
    } else {
        static const char bom[] = "\xEF\xBB\xBF";
        size_t bomMatched = 0; // bytes of the mark seen at the start of the list
        bool atStart = true;
        bool stopped = false; // a byte 0x1A was read
        bool follows = false; // and more bytes follow it
        std::string entry;
        const char* chunk = reinterpret_cast<const char*>(first);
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
                    EndListEntry(reading, entry, true);
                    entry.clear();
                } else if (++reading.length <= LIST_ENTRY_MAX_BYTES) {
                    entry.push_back(c);
                }
            }
            if (!stopped)
                got = fread(first, 1, sizeof first, list);
        }
        EndListEntry(reading, entry, true);
        if (stopped && !follows)
            follows = fgetc(list) != EOF;
        if (follows)
            fprintf(stderr,
                    "Text after a byte 0x1A in %s is not read (that byte ends a text file)\n",
                    flist.c_str());
    }
    fclose(list);
    counts.entries = reading.entries;
    counts.skipped = reading.skipped;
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

// Reports a failure of the record file; path, when given, is the file whose
// record was to be written.
void ReportAppendFailure(int status, const std::string& outfile, const char* path) {
    if (status == 0)
        return;
    ClearStatusLine();
    if (status == RECORD_OPEN_FAILED)
        fprintf(stderr, "Failed to open file %s for record\n", outfile.c_str());
    else if (path != nullptr)
        fprintf(stderr, "Failed to write record file %s for %s\n", outfile.c_str(), path);
    else
        fprintf(stderr, "Failed to write record file %s\n", outfile.c_str());
}

// The records waiting in a batch of the record file, each with the path of
// its file and whether it is a whole record (its file counts as captured once
// it is stored), so that a write of the batch that fails names each record it
// lost, as when each record was written alone, and the count stays true.
struct PENDING_RECORD {
    std::string path;
    bool captured;
};

struct RECORD_SINK {
    RecordOutput out;
    std::vector<PENDING_RECORD> pending;
    unsigned long lostCaptured; // records counted as captured that were lost
    bool openFailed;            // a write found the file gone and could not open it again
};

// Settles the records of the batch that a write took: the last result.lost of
// them did not reach the file.
void SettleBatch(RECORD_SINK& sink, const RecordBatchWrite& result, const std::string& outfile) {
    size_t taken = result.records < sink.pending.size() ? result.records : sink.pending.size();
    for (size_t i = taken - (result.lost < taken ? result.lost : taken); i < taken; ++i) {
        if (sink.pending[i].captured)
            ++sink.lostCaptured;
        if (result.status == RECORD_OPEN_FAILED)
            sink.openFailed = true;
        else
            ReportAppendFailure(result.status, outfile, sink.pending[i].path.c_str());
    }
    sink.pending.erase(sink.pending.begin(),
                       sink.pending.begin() + static_cast<std::ptrdiff_t>(taken));
}

void FlushRecords(RECORD_SINK& sink, const std::string& outfile) {
    SettleBatch(sink, FlushRecordOutput(sink.out, outfile), outfile);
}

// The trustee token for one ACE's trustee text: 0, or NAMED_SECURITY_NO_SID
// when the text names no SID, or NAMED_SECURITY_UNANSWERED (after its message)
// when the account service does not answer for it. path, when given, is the
// file whose DACL holds the ACE. said becomes true when anything is written
// on the way (a message here, a note of the lookup).
int MakeTrusteeToken(const std::string& bstr, std::string& token, const char* path, bool& said) {
    PSID sid = nullptr;
    // An empty trustee names no SID, whatever the platform's parser makes of it.
    if (bstr.empty() || !ConvertStringSidToSidA(bstr.c_str(), &sid))
        return NAMED_SECURITY_NO_SID;
    const std::string sidToken = WELL_KNOWN_SID_PREFIX + bstr;
    int result = 0;
    if (bstr.size() == 2 || IsWellKnownAccountSid(sid) == 1) {
        token = sidToken;
    } else {
        WCHAR* accountName = nullptr;
        unsigned long notes = AccountLookupNotes();
        HRESULT status = GetAccountName(sid, &accountName, path);
        said = said || AccountLookupNotes() != notes;
        std::string problem = ReportAccountServiceProblem(LookupStatusError(status));
        if (!problem.empty()) {
            // Its SID would stand where its name belongs.
            said = true;
            ClearStatusLine();
            if (path != nullptr)
                fprintf(stderr, "Account of SID %s cannot be looked up for %s: %s\n", bstr.c_str(),
                        path, problem.c_str());
            else
                fprintf(stderr, "Account of SID %s cannot be looked up: %s\n", bstr.c_str(),
                        problem.c_str());
            result = NAMED_SECURITY_UNANSWERED;
        } else if (status != 0 || accountName == nullptr) {
            // A deleted account or a SID of another domain: keep the SID itself.
            said = true;
            ClearStatusLine();
            if (path != nullptr)
                fprintf(stderr, "No account name for SID %s; its SID is recorded for %s\n",
                        bstr.c_str(), path);
            else
                fprintf(stderr, "No account name for SID %s; its SID is recorded\n", bstr.c_str());
            token = sidToken;
        } else if (!IsTravelableName(accountName)) {
            said = true;
            ClearStatusLine();
            if (path != nullptr)
                fprintf(stderr,
                        "Account name of SID %s cannot be stored; its SID is recorded for %s\n",
                        bstr.c_str(), path);
            else
                fprintf(stderr, "Account name of SID %s cannot be stored; its SID is recorded\n",
                        bstr.c_str());
            token = sidToken;
        } else {
            token = WideToNarrow(accountName);
        }
        delete[] accountName;
    }
    LocalFree(sid);
    return result;
}

// What became of one list entry.
enum ENTRY_OUTCOME {
    ENTRY_CAPTURED,      // its record was queued (a write that loses it says so)
    ENTRY_NAMES_NO_FILE, // the file or a folder on its path does not exist
    ENTRY_FAILED,        // not captured, after a message
    ENTRY_NO_RECORD_FILE // the record file cannot be opened; the caller says so
};

// One entry of the list: its file's security as a worker read it, and what
// file security said meanwhile.
struct ENTRY_READ {
    std::string entry;
    DWORD error;           // of GetNamedSecurityInfo
    bool longPathFailed;   // no long name could be had
    bool longPathNoMemory; // no buffer for a long one
    std::string longPath;
    PSECURITY_DESCRIPTOR descriptor = nullptr; // as read, or null; freed with the read
    std::string dacl; // its control bits and DACL: the key of its named text
    std::string messages;

    ENTRY_READ() = default;
    ~ENTRY_READ() { LocalFree(descriptor); }
    ENTRY_READ(const ENTRY_READ&) = delete;
    ENTRY_READ& operator=(const ENTRY_READ&) = delete;
};

// The path of an entry and its prefix (":...:" before the path, when the
// entry has one); pz is where the prefix ends, as FindPathPrefixEnd says.
void SplitEntry(const std::string& entry, std::string& srcpath, std::string& prefix, long& pz) {
    srcpath = entry;
    prefix.clear();
    pz = -1;
    if (!entry.empty() && entry[0] == ':') {
        pz = FindPathPrefixEnd(entry);
        if (pz >= 0) {
            srcpath = entry.substr(static_cast<size_t>(pz) + 1);
            prefix = entry.substr(0, static_cast<size_t>(pz) + 1);
        }
    }
}

// Reads the security and the long name of an entry's file, on a worker
// thread or on this one. Nothing is said here: what the entry comes to is
// said when it is taken back, in the list's order.
void ReadEntrySecurity(void* item, ULONGLONG) {
    ENTRY_READ* read = static_cast<ENTRY_READ*>(item);
    KeepFileSecurityMessages(&read->messages);
    std::string srcpath, prefix;
    long pz = -1;
    SplitEntry(read->entry, srcpath, prefix, pz);
    const char* path = srcpath.c_str();
    read->longPathFailed = false;
    read->longPathNoMemory = false;
    LocalFree(read->descriptor);
    read->descriptor = nullptr;
    read->dacl.clear();
    PSECURITY_DESCRIPTOR pSD = nullptr;
    read->error = GetNamedSecurityInfoA(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                        nullptr, nullptr, nullptr, &pSD);
    KeepFileSecurityMessages(nullptr);
    if (read->error != ERROR_SUCCESS)
        return;
    // Most paths fit the first buffer, so one call gives the long name; a
    // longer one is asked for again with a buffer of the size returned.
    char firstTry[LONG_PATH_FIRST_TRY];
    DWORD length = GetLongPathNameA(path, firstTry, LONG_PATH_FIRST_TRY);
    if (length == 0) {
        read->longPathFailed = true;
    } else if (length < LONG_PATH_FIRST_TRY) {
        read->longPath.assign(firstTry, length);
    } else {
        DWORD size = length;
        char* longPath = new (std::nothrow) char[size]();
        if (longPath == nullptr) {
            read->longPathNoMemory = true;
        } else {
            // A result as large as the buffer means the path grew between the
            // calls: the buffer then holds no path, and no Fname line is
            // written.
            length = GetLongPathNameA(path, longPath, size);
            if (length == 0 || length >= size)
                read->longPathFailed = true;
            else
                read->longPath.assign(longPath, length);
            delete[] longPath;
        }
    }
    if (read->longPathFailed || read->longPathNoMemory) {
        LocalFree(pSD);
        return;
    }
    // The SDDL text of a DACL depends on its control bits and its bytes
    // alone: these are the key under which the order thread keeps the text
    // it has named, and it converts the descriptor only for a DACL it has not
    // seen.
    read->descriptor = pSD;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (GetSecurityDescriptorControl(pSD, &control, &revision) &&
        GetSecurityDescriptorDacl(pSD, &present, &dacl, &defaulted)) {
        read->dacl.assign(reinterpret_cast<const char*>(&control), sizeof control);
        read->dacl += present ? '+' : '-';
        if (present && dacl != nullptr)
            read->dacl.append(reinterpret_cast<const char*>(dacl), dacl->AclSize);
    }
}

// The SDDL text of an entry's DACL as read; false when it cannot be had.
bool ConvertEntryDacl(const ENTRY_READ& read, std::string& sddl) {
    LPSTR SecPerms = nullptr;
    ULONG ssize = 0;
    if (read.descriptor == nullptr ||
        !ConvertSecurityDescriptorToStringSecurityDescriptorA(
            read.descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &SecPerms, &ssize))
        return false;
    sddl = SecPerms;
    LocalFree(SecPerms);
    return true;
}

int BuildNamedText(const char* SecPerms, std::string& named, const char* path, bool& said);

// The named text of each DACL (by its control bits and bytes, see
// ReadEntrySecurity) that named its trustees without a word, so that the many
// files that share a DACL are converted and named once: a tree holds few
// distinct DACLs. At most NAMED_TEXTS_KEPT are kept; then they start afresh.
typedef std::unordered_map<std::string, std::string> NAMED_TEXTS;
const size_t NAMED_TEXTS_KEPT = 4096;

// Captures one entry, read as above, into the record file of sink, which
// stays open; its record joins the batch that sink holds (see
// QueueRecordOutput). names, when given, keeps the named texts.
ENTRY_OUTCOME FinishEntry(ENTRY_READ& read, const std::string& outfile, RECORD_SINK& sink,
                          NAMED_TEXTS* names) {
    RecordOutput& out = sink.out;
    std::string srcpath, prefix;
    long pz = -1;
    SplitEntry(read.entry, srcpath, prefix, pz);
    if (!read.entry.empty() && read.entry[0] == ':') {
        // Documented output for every prefixed entry (scripts read it), not
        // leftover debugging.
        ClearStatusLine();
        printf("path: %s, pz %ld\n", srcpath.c_str(), pz);
    }
    if (!read.messages.empty()) {
        ClearStatusLine();
        fwrite(read.messages.data(), 1, read.messages.size(), stderr);
    }
    // Every message about this entry ends with " for <path>" (or names the
    // path in its words).
    const char* path = srcpath.c_str();
    DWORD error = read.error;
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
        return ENTRY_NAMES_NO_FILE;
    if (error != ERROR_SUCCESS) {
        ClearStatusLine();
        fprintf(stderr, "GetNamedSecurityInfo Error %u for %s\n", static_cast<unsigned>(error),
                path);
        // The owner of a file without a stored DACL may be an account that
        // cannot be looked up now: say why, once.
        ReportAccountServiceProblem(error);
        return ENTRY_FAILED;
    }
    if (read.longPathNoMemory) {
        ClearStatusLine();
        fprintf(stderr, "Failed to new long name buffer for %s\n", path);
        return ENTRY_FAILED;
    }
    if (read.longPathFailed) {
        ClearStatusLine();
        fprintf(stderr, "Failed to convert to long name %s\n", path);
        return ENTRY_FAILED;
    }
    if (PrepareRecordOutput(outfile, out) != 0)
        return ENTRY_NO_RECORD_FILE;
    // The record is built whole and then appended, with others, in one write:
    // another capture appending to the same file can never come between its
    // lines.
    std::string record = BuildFnameLine(prefix, read.longPath);

    ENTRY_OUTCOME outcome = ENTRY_FAILED;
    std::string named, sddl;
    const bool keyed = names != nullptr && !read.dacl.empty();
    NAMED_TEXTS::const_iterator kept;
    const bool known = keyed && (kept = names->find(read.dacl)) != names->end();
    if (known)
        named = kept->second;
    if (!known && !ConvertEntryDacl(read, sddl)) {
        // The Fname line stands alone; restore leaves it unapplied.
        ClearStatusLine();
        fprintf(stderr, "Failed to get SD string for %s\n", path);
    } else {
        int built = 0;
        if (!known) {
            bool said = false;
            built = BuildNamedText(sddl.c_str(), named, path, said);
            if (keyed && built == 0 && !said) {
                if (names->size() >= NAMED_TEXTS_KEPT)
                    names->clear();
                (*names)[read.dacl] = named;
            }
        }
        if (built == NAMED_SECURITY_UNANSWERED) {
            ClearStatusLine();
            fprintf(stderr, "No record is written for %s\n", path);
            return ENTRY_FAILED;
        }
        if (built == 0) {
            record += BuildSecurityLine(named);
            outcome = ENTRY_CAPTURED;
        }
    }
    PENDING_RECORD pending = {srcpath, outcome == ENTRY_CAPTURED};
    sink.pending.push_back(pending);
    SettleBatch(sink, QueueRecordOutput(out, outfile, record), outfile);
    return outcome;
}

// Captures one entry on this thread.
ENTRY_OUTCOME CaptureEntry(const std::string& entry, const std::string& outfile,
                           RECORD_SINK& sink) {
    ENTRY_READ read;
    read.entry = entry;
    ReadEntrySecurity(&read, 0);
    return FinishEntry(read, outfile, sink, nullptr);
}

// One capture of a list: the record file, opened at its first record and
// kept open for the rest, what became of the entries, and the progress shown
// on a terminal.
struct LIST_CAPTURE {
    const std::string* outfile;
    // The entries being read on worker threads (null: each is read as it
    // comes out of the sort).
    ORDERED_WORK* work;
    NAMED_TEXTS names;
    RECORD_SINK sink;
    // The record file could not be opened: the rest of the list is passed over.
    bool stopped;
    unsigned long done;    // entries that came out of the sort
    unsigned long written; // records queued (those a write lost are in sink.lostCaptured)
    unsigned long noFile;  // entries that name no file
    // Progress: the entries read from the list (duplicates included), when
    // the capture began, when the walk of the entries began, and when the
    // status line is drawn next.
    unsigned long listed;
    std::chrono::steady_clock::time_point began;
    std::chrono::steady_clock::time_point walkBegan;
    std::chrono::steady_clock::time_point nextDraw;
};

// A capture shows its progress once it has run for this long...
const std::chrono::milliseconds PROGRESS_AFTER(2000);
// ...and draws it again at most this often.
const std::chrono::milliseconds PROGRESS_EVERY(250);

// "1:05" or "2:03:05".
std::string FormatDuration(unsigned long long seconds) {
    char text[32];
    if (seconds >= 3600)
        snprintf(text, sizeof text, "%llu:%02llu:%02llu", seconds / 3600, seconds / 60 % 60,
                 seconds % 60);
    else
        snprintf(text, sizeof text, "%llu:%02llu", seconds / 60, seconds % 60);
    return text;
}

// Draws the status line of a capture at a terminal: the entries done of the
// entries listed, and once the walk has gone on for a second, its rate and the
// time left at that rate.
void ShowCaptureProgress(LIST_CAPTURE& capture) {
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    if (now < capture.nextDraw || now - capture.began < PROGRESS_AFTER)
        return;
    capture.nextDraw = now + PROGRESS_EVERY;
    unsigned long total = capture.listed > capture.done ? capture.listed : capture.done;
    char text[128];
    int n = snprintf(text, sizeof text, "Capture: %lu of %lu entries", capture.done, total);
    double seconds = std::chrono::duration<double>(now - capture.walkBegan).count();
    if (seconds >= 1.0 && capture.done > 0 && n > 0 && static_cast<size_t>(n) < sizeof text) {
        double rate = capture.done / seconds;
        unsigned long long left = static_cast<unsigned long long>((total - capture.done) / rate);
        snprintf(text + n, sizeof text - static_cast<size_t>(n), ", %.0f a second, %s left", rate,
                 FormatDuration(left).c_str());
    }
    ShowStatusLine(text);
}

// The record file cannot be opened (or was removed and cannot be opened
// again): every later entry would fail the same way, so this is said once and
// the rest of the list is not tried. Records still waiting are lost with it.
void StopCapture(LIST_CAPTURE& capture) {
    capture.stopped = true;
    RecordBatchWrite none;
    none.status = RECORD_OPEN_FAILED;
    none.records = capture.sink.pending.size();
    none.lost = none.records;
    SettleBatch(capture.sink, none, *capture.outfile);
    capture.sink.out.batch.clear();
    capture.sink.out.batchEnds.clear();
    ClearStatusLine();
    if (capture.written == capture.sink.lostCaptured)
        fprintf(stderr, "Failed to open file %s for record; nothing was captured\n",
                capture.outfile->c_str());
    else
        fprintf(stderr,
                "Failed to open file %s for record; the rest of the list was not captured\n",
                capture.outfile->c_str());
}

// What comes before an entry, in the list's order: records do not wait in
// memory while entries that add none (missing files) or take long to read go
// by, and a record file found gone stops the capture.
void BeginEntryTurn(LIST_CAPTURE& capture) {
    ++capture.done;
    if (!capture.stopped && RecordOutputDue(capture.sink.out))
        FlushRecords(capture.sink, *capture.outfile);
    if (!capture.stopped && capture.sink.openFailed)
        StopCapture(capture);
}

// What an entry, read, comes to, in the list's order.
void FinishEntryTurn(LIST_CAPTURE& capture, ENTRY_READ& read) {
    if (!capture.stopped) {
        ENTRY_OUTCOME outcome = FinishEntry(read, *capture.outfile, capture.sink, &capture.names);
        if (outcome == ENTRY_CAPTURED) {
            ++capture.written;
        } else if (outcome == ENTRY_NAMES_NO_FILE) {
            ++capture.noFile;
        }
        if (outcome == ENTRY_NO_RECORD_FILE || capture.sink.openFailed)
            StopCapture(capture);
    }
    if (StatusLineAvailable())
        ShowCaptureProgress(capture);
}

void TakeListEntry(LIST_CAPTURE& capture, ENTRY_READ& read) {
    BeginEntryTurn(capture);
    FinishEntryTurn(capture, read);
}

// Takes back the oldest entry out, waiting for it as long as it takes. While
// it is read, the records waiting in the batch are written once they fall due,
// as they would be were the entries read one after the other: a slow file
// does not keep them in memory.
ENTRY_READ* WaitForOldestEntry(LIST_CAPTURE& capture) {
    for (;;) {
        if (!capture.stopped && RecordOutputDue(capture.sink.out)) {
            FlushRecords(capture.sink, *capture.outfile);
            if (capture.sink.openFailed)
                StopCapture(capture);
        }
        DWORD wait = INFINITE;
        const RecordOutput& out = capture.sink.out;
        if (!capture.stopped && !out.batch.empty()) {
            ULONGLONG due = out.batchSince + RECORD_BATCH_MILLISECONDS;
            ULONGLONG now = GetTickCount64();
            wait = now < due ? static_cast<DWORD>(due - now) : 1;
        }
        void* read = TakeOrderedWork(capture.work, wait);
        if (read != nullptr || !OrderedWorkPending(capture.work))
            return static_cast<ENTRY_READ*>(read);
    }
}

// Takes back the entries read so far, in order; with wait, every entry out.
void TakeReadEntries(LIST_CAPTURE& capture, bool wait) {
    if (capture.work == nullptr)
        return;
    for (;;) {
        ENTRY_READ* read = wait ? WaitForOldestEntry(capture)
                                : static_cast<ENTRY_READ*>(TakeOrderedWork(capture.work, 0));
        if (read == nullptr)
            return;
        TakeListEntry(capture, *read);
        delete read;
    }
}

void CaptureListEntry(const std::string& entry, void* context) {
    LIST_CAPTURE* capture = static_cast<LIST_CAPTURE*>(context);
    ENTRY_READ* read = capture->stopped ? nullptr : new (std::nothrow) ENTRY_READ;
    if (read == nullptr || capture->work == nullptr) {
        // Here and now, after every entry before it. Once the record file
        // cannot be opened, entries are no longer read, only counted.
        TakeReadEntries(*capture, true);
        ENTRY_READ local;
        ENTRY_READ& now = read != nullptr ? *read : local;
        now.entry = entry;
        BeginEntryTurn(*capture);
        if (!capture->stopped)
            ReadEntrySecurity(&now, 0);
        FinishEntryTurn(*capture, now);
        delete read;
        return;
    }
    read->entry = entry;
    while (OrderedWorkFull(capture->work)) {
        ENTRY_READ* oldest = WaitForOldestEntry(*capture);
        TakeListEntry(*capture, *oldest);
        delete oldest;
    }
    QueueOrderedWork(capture->work, read);
    TakeReadEntries(*capture, false);
}

} // namespace

// The entries are sorted in bounded memory: a list too large for it is sorted
// in runs written next to the record file, where the records too must find
// room, rather than in a temporary folder that may be memory itself.
//
// The capture ends with one line that counts what became of the entries, so
// that a run where nothing failed, or where everything did, shows as such:
// entries listed (each distinct entry once) = records written + entries that
// name no file + entries not captured (each reported above that line, or
// passed over once the record file could not be opened).
void CaptureFileList(std::string flist, std::string outfile) {
    LIST_CAPTURE capture;
    capture.outfile = &outfile;
    capture.work = nullptr;
    capture.stopped = false;
    capture.done = 0;
    capture.written = 0;
    capture.sink.lostCaptured = 0;
    capture.sink.openFailed = false;
    capture.noFile = 0;
    capture.listed = 0;
    capture.began = std::chrono::steady_clock::now();
    capture.walkBegan = capture.began;
    capture.nextDraw = capture.began;

    LIST_SORT sortedList;
    InitListSort(&sortedList, FolderOfFile(outfile), LIST_SORT_MEMORY);
    LIST_READ_COUNTS read = {0, 0};
    if (!ReadFileList(flist, AddToSort, &sortedList, read)) {
        FreeListSort(&sortedList);
        return;
    }
    capture.listed = read.entries;
    capture.walkBegan = std::chrono::steady_clock::now();
    // Files are read on as many threads as the machine gives the run; a few
    // entries for each wait their turn, so that no worker waits for the next.
    DWORD threads = FileSecurityThreads();
    if (threads > 1)
        capture.work = StartOrderedWork(threads, 64 * threads, ReadEntrySecurity);
    int sorted = EnumListEntries(&sortedList, CaptureListEntry, &capture);
    TakeReadEntries(capture, true);
    StopOrderedWork(capture.work);
    capture.work = nullptr;
    ClearStatusLine();
    if (sorted != 0)
        ReportSortFailure(sortedList);
    if (!capture.stopped) {
        FlushRecords(capture.sink, outfile);
        if (capture.sink.openFailed)
            StopCapture(capture);
    }
    ReportAppendFailure(CloseRecordOutput(capture.sink.out), outfile, nullptr);
    FreeListSort(&sortedList);

    // When the sort failed, the entries that never came out are counted as
    // read (a duplicate among them then counts twice).
    unsigned long listed = capture.done;
    if (sorted != 0 && read.entries > listed)
        listed = read.entries;
    listed += read.skipped;
    // Records counted when they were queued, less those a write lost.
    const unsigned long written = capture.written - capture.sink.lostCaptured;
    fprintf(stderr,
            "Capture ended. Entries listed: %lu, records written: %lu, naming no file: %lu, not "
            "captured: %lu\n",
            listed, written, capture.noFile, listed - written - capture.noFile);
}

void CaptureFileSecurity(std::string entry, std::string outfile) {
    RECORD_SINK sink;
    sink.lostCaptured = 0;
    sink.openFailed = false;
    if (CaptureEntry(entry, outfile, sink) == ENTRY_NO_RECORD_FILE)
        ReportAppendFailure(RECORD_OPEN_FAILED, outfile, nullptr);
    FlushRecords(sink, outfile);
    if (sink.openFailed)
        ReportAppendFailure(RECORD_OPEN_FAILED, outfile, nullptr);
    ReportAppendFailure(CloseRecordOutput(sink.out), outfile, nullptr);
}

namespace {

// BuildNamedSecurity, which also tells whether it said anything (a message, a
// note of a lookup): a text that said nothing gives the same named text again
// without a word.
int BuildNamedText(const char* SecPerms, std::string& named, const char* path, bool& said) {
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
        int made = MakeTrusteeToken(bstr, token, path, said);
        if (made == NAMED_SECURITY_NO_SID) {
            // Nothing of this DACL is written: a shortened DACL would drop ACEs
            // on restore.
            said = true;
            ClearStatusLine();
            if (path != nullptr)
                fprintf(stderr, "Failed to convert trustee %s to SID for %s\n", bstr.c_str(), path);
            else
                fprintf(stderr, "Failed to convert trustee %s to SID\n", bstr.c_str());
            return made;
        }
        if (made != 0)
            return made;
        named.append(secperms, rest, start - rest);
        named += token;
        named += ')';
        rest = end + 1;
    }
    return 0;
}

} // namespace

int BuildNamedSecurity(const char* SecPerms, std::string& named, const char* path) {
    bool said = false;
    return BuildNamedText(SecPerms, named, path, said);
}

void WriteSecurityLine(const char* SecPerms, std::string outfile) {
    std::string named;
    if (BuildNamedSecurity(SecPerms, named) == 0)
        ReportAppendFailure(AppendRecordLine(outfile, BuildSecurityLine(named)), outfile, nullptr);
}
