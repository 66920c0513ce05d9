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
// skipped. Returns false, after saying so, when the list cannot be opened.
typedef void (*ListEntrySink)(const std::string& entry, void* context);

bool ReadFileList(const std::string& flist, ListEntrySink sink, void* context) {
    FILE* list = OpenTextFile(flist.c_str(), "r");
    if (list == nullptr) {
        fprintf(stderr, "Cannot open the file list %s; nothing is captured\n", flist.c_str());
        return false;
    }
    static const char bom[] = "\xEF\xBB\xBF";
    size_t bomMatched = 0; // bytes of the mark seen at the start of the list
    bool atStart = true;
    std::string entry;
    char chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, list)) > 0) {
        for (size_t i = 0; i < got; ++i) {
            char c = chunk[i];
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
                if (!entry.empty())
                    sink(entry, context);
                entry.clear();
            } else {
                entry.push_back(c);
            }
        }
    }
    if (!entry.empty())
        sink(entry, context);
    if (TextFollowsCtrlZ(list, flist.c_str()))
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

void CaptureListEntry(const std::string& entry, void* outfile) {
    CaptureFileSecurity(entry, *static_cast<const std::string*>(outfile));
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

bool StartsWithWellKnownPrefix(const WCHAR* name) {
    const char* prefix = WELL_KNOWN_SID_PREFIX;
    for (int i = 0; i < WELL_KNOWN_SID_PREFIX_LENGTH; ++i)
        if (name[i] != static_cast<WCHAR>(prefix[i]))
            return false;
    return true;
}

// Whether the reader takes back exactly the name from the bytes the writer puts
// out for it: the narrow output helper's bytes read strictly in the narrow code
// page. Natively (UTF-8) that holds for any name without an unpaired surrogate;
// on a Windows-1252 machine for names of single-byte units that 1252 maps back.
bool ComesBackExactly(const WCHAR* name) {
    const std::string narrow = WideToCBytes(name);
    int units = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, narrow.c_str(), -1, nullptr, 0);
    if (units <= 0)
        return false;
    WCHAR* back = new (std::nothrow) WCHAR[static_cast<size_t>(units)];
    if (back == nullptr)
        return false;
    bool same = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, narrow.c_str(), -1, back,
                                    units) == units &&
                WString(back) == name;
    delete[] back;
    return same;
}

// An account name travels in a record only when the reader takes back exactly
// the same name, with nothing that ends the line or the ACE early and nothing
// that reads as a SID token.
bool IsTravelableName(const WCHAR* name) {
    size_t length = WideLength(name);
    if (length == 0 || StartsWithWellKnownPrefix(name) || !ComesBackExactly(name))
        return false;
    for (size_t i = 0; i < length; ++i) {
        WCHAR unit = name[i];
        if (unit == ';' || unit == '\r' || unit == '\n' || unit == 0x1A)
            return false;
        if (unit == ')' && i + 1 != length)
            return false;
    }
    return true;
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
        WCHAR* User = nullptr;
        HRESULT status = GetAccountName(sid, &User);
        if (status != 0 || User == nullptr) {
            // A deleted account or a SID of another domain: keep the SID itself.
            fprintf(stderr, "No account name for SID %s; its SID is recorded\n", bstr.c_str());
            token = sidToken;
        } else if (!IsTravelableName(User)) {
            fprintf(stderr, "Account name of SID %s cannot be stored; its SID is recorded\n",
                    bstr.c_str());
            token = sidToken;
        } else {
            token = WideToCBytes(User);
        }
        delete[] User;
    }
    LocalFree(sid);
    return true;
}

} // namespace

// The entries are sorted in bounded memory: a list too large for it is sorted
// in runs written next to the record file, where the records too must find
// room, rather than in a temporary folder that may be memory itself.
void CaptureFileList(std::string flist, std::string outfile) {
    LIST_SORT strset;
    InitListSort(&strset, FolderOfFile(outfile), LIST_SORT_MEMORY);
    if (ReadFileList(flist, AddToSort, &strset) &&
        EnumListEntries(&strset, CaptureListEntry, &outfile) != 0)
        ReportSortFailure(strset);
    FreeListSort(&strset);
}

void CaptureFileSecurity(std::string entry, std::string outfile) {
    std::string srcpath = entry;
    std::string prefix;
    if (!entry.empty() && entry[0] == ':') {
        long pz = FindPathPrefixEnd(entry);
        if (pz >= 0) {
            srcpath = entry.substr(static_cast<size_t>(pz) + 1);
            prefix = entry.substr(0, static_cast<size_t>(pz) + 1);
        }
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
    RecordOutput out;
    if (OpenRecordOutput(outfile, out) != 0) {
        ReportAppendFailure(RECORD_OPEN_FAILED, outfile);
        if (longPath != firstTry)
            delete[] longPath;
        LocalFree(pSD);
        return;
    }
    // The record is built whole and then appended with one write: another
    // capture appending to the same file can never come between its lines.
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
    ReportAppendFailure(AppendAndCloseRecord(out, outfile, record), outfile);
    LocalFree(pSD);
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
    // begins. Each ')' ends an ACE whose trustee follows its last ';' (or,
    // with none, is all the text since rest).
    size_t rest = 0;
    std::string bstr, token;
    for (size_t p = secperms.find(')'); p != std::string::npos; p = secperms.find(')', rest)) {
        size_t s = p == rest ? std::string::npos : secperms.rfind(';', p);
        size_t start = s == std::string::npos || s < rest ? rest : s + 1;
        bstr.assign(secperms, start, p - start);
        if (!MakeTrusteeToken(bstr, token)) {
            // Nothing of this DACL is written: a shortened DACL would drop ACEs
            // on restore.
            fprintf(stderr, "Failed to convert trustee %s to SID\n", bstr.c_str());
            return false;
        }
        named.append(secperms, rest, start - rest);
        named += token;
        named += ')';
        rest = p + 1;
    }
    return true;
}

void WriteSecurityLine(const char* SecPerms, std::string outfile) {
    std::string named;
    if (BuildNamedSecurity(SecPerms, named))
        ReportAppendFailure(AppendRecordLine(outfile, BuildSecurityLine(named)), outfile);
}
