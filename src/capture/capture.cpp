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

// Reads the whole file list. Entries are separated by CR, by LF and by CR LF
// alike (text mode has already turned CR LF into LF); empty entries are
// skipped. A list that cannot be opened has no entries.
void ReadFileList(const std::string& flist, LIST_SORT* strset) {
    FILE* list = OpenTextFile(flist.c_str(), "r");
    if (list == nullptr)
        return;
    std::string entry;
    char chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, list)) > 0) {
        for (size_t i = 0; i < got; ++i) {
            char c = chunk[i];
            if (c == '\r' || c == '\n') {
                if (!entry.empty())
                    AddListEntry(strset, entry);
                entry.clear();
            } else {
                entry.push_back(c);
            }
        }
    }
    if (!entry.empty())
        AddListEntry(strset, entry);
    fclose(list);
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

// An account name travels in a record only when the reader takes back exactly
// the same name: one byte per code unit (and 0x80 to 0x9F do not come back
// through the ANSI code page), nothing that ends the line or the ACE early, and
// nothing that reads as a SID token.
bool IsTravelableName(const WCHAR* name) {
    size_t length = WideLength(name);
    if (length == 0 || StartsWithWellKnownPrefix(name))
        return false;
    for (size_t i = 0; i < length; ++i) {
        unsigned unit = static_cast<unsigned>(name[i]) & 0xFFFFu;
        if (unit > 0xFF || (unit >= 0x80 && unit <= 0x9F))
            return false;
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
    ReadFileList(flist, &strset);
    if (EnumListEntries(&strset, CaptureListEntry, &outfile) != 0)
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

    DWORD size = GetLongPathNameA(srcpath.c_str(), nullptr, 0);
    if (size == 0) {
        fprintf(stderr, "Failed to convert to long name %s\n", srcpath.c_str());
        LocalFree(pSD);
        return;
    }
    char* longPath = new (std::nothrow) char[size]();
    if (longPath == nullptr) {
        fprintf(stderr, "Failed to new long name buffer\n");
        LocalFree(pSD);
        return;
    }
    // A result as large as the buffer means the path grew between the calls:
    // the buffer then holds no path, and no Fname line is written.
    DWORD length = GetLongPathNameA(srcpath.c_str(), longPath, size);
    if (length == 0 || length >= size) {
        fprintf(stderr, "Failed to convert to long name %s\n", srcpath.c_str());
        delete[] longPath;
        LocalFree(pSD);
        return;
    }
    int appended = AppendRecordLine(outfile, BuildFnameLine(prefix, longPath));
    delete[] longPath;
    if (appended != 0) {
        ReportAppendFailure(appended, outfile);
        LocalFree(pSD);
        return;
    }

    LPSTR SecPerms = nullptr;
    ULONG ssize = 0;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorA(
            pSD, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &SecPerms, &ssize)) {
        fprintf(stderr, "Failed to get SD string\n");
        LocalFree(pSD);
        return;
    }
    WriteSecurityLine(SecPerms, outfile);
    LocalFree(SecPerms);
    LocalFree(pSD);
}

void WriteSecurityLine(const char* SecPerms, std::string outfile) {
    std::string secperms = SecPerms;
    std::string named;
    if (secperms.find(')') == std::string::npos) {
        // No ACE: the text (D:P, D:AI, D:NO_ACCESS_CONTROL ...) has no trustee
        // to replace and is recorded as it stands, so that restore can tell an
        // empty DACL from a missing one.
        named = secperms;
    }
    while (secperms.find(')') != std::string::npos) {
        size_t p = secperms.find(')');
        size_t s = secperms.rfind(';', p);
        size_t start = s == std::string::npos ? 0 : s + 1;
        std::string bstr = secperms.substr(start, p - start);
        std::string resstr = secperms.substr(0, start);
        secperms = secperms.substr(p + 1);
        std::string token;
        if (!MakeTrusteeToken(bstr, token)) {
            // Nothing of this DACL is written: a shortened DACL would drop ACEs
            // on restore. The Fname line stands alone and restore skips it.
            fprintf(stderr, "Failed to convert trustee %s to SID\n", bstr.c_str());
            return;
        }
        named += resstr;
        named += token;
        named += ')';
    }
    ReportAppendFailure(AppendRecordLine(outfile, BuildSecurityLine(named)), outfile);
}
