#include "restore/restore.h"

#include "accounts/accounts.h"
#include "platform/textfile.h"
#include "record/record.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

namespace {

// Process-lifetime state of restore. The account SID cache maps each trustee
// token resolved so far to its SID string; the DACL cache maps each resolved
// security string converted so far to the DACL inside its descriptor. The
// descriptors stay allocated while the cache points into them and are released
// at exit.
std::unordered_map<WString, WString> AccountSidCache;
std::unordered_map<WString, PACL> DaclCache;
std::vector<PSECURITY_DESCRIPTOR> CachedDescriptors;

// Each security string of a record (with its trustee tokens) whose DACL has
// been made, mapped to that DACL in the DACL cache. A record sets one of a few
// DACLs on many files: the same line is then neither walked nor resolved
// again. Only tokens that resolved are in the account cache, and they stay
// there, so the DACL made for a string stays the one its tokens give.
std::unordered_map<WString, PACL> NamedDaclCache;

// The path of the latest Fname line and the latest security string. A file
// is current only from its Fname line to the line after it.
WString CurrentFileName;
WString CurrentSecurity;
bool FileIsCurrent = false;

// The record file being read and the number of its line being handled, for
// messages; empty and 0 when lines come from elsewhere.
std::string ReaderFile;
unsigned long ReaderLine = 0;

// The echo of a Fname line read from a record file, held back while the next
// line is read, so that a record's two echo lines reach standard error in one
// write. Only the echo of a line on which nothing has been done yet is held,
// and whatever else restore writes to standard error writes it first: the
// messages keep their order, and every line that any change or message came
// from has been shown before that.
std::string PendingEcho;

void FlushPendingEcho() {
    if (!PendingEcho.empty()) {
        // An unbuffered stream hands the text to the system in one write.
        fwrite(PendingEcho.data(), 1, PendingEcho.size(), stderr);
        PendingEcho.clear();
    }
}

// Shows a record line ("Line: ..."), after any echo held back; holdBack keeps
// it back instead. shown, when given, is the line's narrow form as read (an
// ASCII line is the same text either way).
void EchoLine(const WString& line, bool holdBack, const std::string* shown) {
    std::string text;
    text.swap(PendingEcho);
    text += "Line: ";
    // The echo shows the line up to a zero byte, where the runtime stops.
    if (shown != nullptr)
        text += shown->c_str();
    else
        text += WideToCBytes(line).c_str();
    text += '\n';
    if (holdBack)
        PendingEcho.swap(text);
    else
        fwrite(text.data(), 1, text.size(), stderr);
}

void ReleaseCachedDescriptors() {
    NamedDaclCache.clear();
    DaclCache.clear();
    for (PSECURITY_DESCRIPTOR pSD : CachedDescriptors)
        LocalFree(pSD);
    CachedDescriptors.clear();
}

bool StartsWith(const WString& text, const char* prefix, size_t length) {
    if (text.size() < length)
        return false;
    for (size_t i = 0; i < length; ++i)
        if (text[i] != static_cast<WCHAR>(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

bool Contains(const WString& text, const char* word) {
    return text.find(BytesToWide(word)) != WString::npos;
}

// Whether every byte of the line is ASCII, the same characters in every code
// page (a zero byte included).
bool IsAsciiLine(const std::string& s) {
    unsigned char all = 0;
    for (char c : s)
        all = static_cast<unsigned char>(all | static_cast<unsigned char>(c));
    return all < 0x80;
}

// Converts one record line from the narrow code page to UTF-16, whole: a zero
// byte becomes a zero unit, which the line handling then sees. A line that
// cannot be converted becomes an empty line, after the message. Returns true
// when the line is ASCII (its characters are its bytes).
bool ConvertRecordLine(const std::string& s, WString& line) {
    line.clear();
    if (IsAsciiLine(s)) {
        line.assign(s.begin(), s.end());
        return true;
    }
    // No code page gives more UTF-16 units than it has bytes.
    if (s.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
        FlushPendingEcho();
        fprintf(stderr, "MultiByteToWideChar failed. GetLastError returned: %d\n",
                static_cast<int>(ERROR_INSUFFICIENT_BUFFER));
        return false;
    }
    // A line that is not valid in the narrow code page comes from a record
    // written in a legacy one, and is read in that: a Security line always, a
    // Fname line where the platform took paths in that code page (Windows);
    // natively paths keep their exact bytes.
    int length = static_cast<int>(s.size());
    bool legacyAllowed =
        s.compare(0, SECURITY_KEYWORD_LENGTH, SECURITY_KEYWORD) == 0 ||
        (LEGACY_RECORD_PATHS && s.compare(0, FNAME_KEYWORD_LENGTH, FNAME_KEYWORD) == 0);
    line.resize(s.size());
    int units = 0;
    if (legacyAllowed)
        units =
            MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, s.data(), length, &line[0], length);
    if (units == 0)
        units = MultiByteToWideChar(legacyAllowed ? LegacyRecordCodePage() : CP_ACP, 0, s.data(),
                                    length, &line[0], length);
    if (units == 0) {
        line.clear();
        FlushPendingEcho();
        fprintf(stderr, "MultiByteToWideChar failed. GetLastError returned: %d\n",
                static_cast<int>(GetLastError()));
        return false;
    }
    line.resize(static_cast<size_t>(units));
    return false;
}

// Resolves one trustee token to a SID string, through the account SID cache.
// Returns false, after its message where there is one, when it cannot.
bool ResolveTrustee(const WString& bstr, const std::string& target, WString& uname) {
    std::unordered_map<WString, WString>::const_iterator cached = AccountSidCache.find(bstr);
    if (cached != AccountSidCache.end()) {
        uname = cached->second;
        return true;
    }
    PSID pSD = nullptr;
    if (StartsWith(bstr, WELL_KNOWN_SID_PREFIX, WELL_KNOWN_SID_PREFIX_LENGTH)) {
        WString sid = bstr.substr(WELL_KNOWN_SID_PREFIX_LENGTH);
        // An empty SID text names no SID, whatever the platform's parser makes of
        // it. The file is skipped, and said so: a silent skip would look like a
        // restored file.
        if (sid.empty() || !ConvertStringSidToSidW(sid.c_str(), &pSD)) {
            fprintf(stderr, "Invalid SID in trustee %s for %s; the file is left unchanged\n",
                    WideToCBytes(bstr).c_str(), target.c_str());
            return false;
        }
    } else if (bstr.size() > ACCOUNT_NAME_MAX_UNITS) {
        // No account has such a name; the system's lookup is not asked.
        fprintf(stderr,
                "Trustee name of %lu characters in the security line for %s is longer than any "
                "account name; the file is left unchanged\n",
                static_cast<unsigned long>(bstr.size()), target.c_str());
        return false;
    } else if (bstr.empty() || GetAccountSid(bstr.c_str(), &pSD) != 0) {
        // An empty name would resolve to the machine's domain on Windows, which
        // is no trustee of any file.
        fprintf(stderr, "SID not found for user %s\n", WideToCBytes(bstr).c_str());
        return false;
    }
    LPWSTR User = nullptr;
    if (!ConvertSidToStringSidW(pSD, &User)) {
        fprintf(stderr,
                "Failed to convert user %s to SID, possible reason - the user doesn't exist\n",
                WideToCBytes(bstr).c_str());
        LocalFree(pSD);
        return false;
    }
    uname = User;
    LocalFree(pSD);
    LocalFree(User);
    AccountSidCache[bstr] = uname;
    return true;
}

// The DACL of a resolved security string, through the DACL cache.
bool ObtainDacl(const WString& security, PACL& pdacl) {
    pdacl = nullptr;
    std::unordered_map<WString, PACL>::const_iterator cached = DaclCache.find(security);
    if (cached != DaclCache.end()) {
        pdacl = cached->second;
        return true;
    }
    PSECURITY_DESCRIPTOR pSD = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(security.c_str(), SDDL_REVISION_1,
                                                              &pSD, nullptr)) {
        fprintf(stderr, "Dacl creation failed %d\n", static_cast<int>(GetLastError()));
        return false;
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    if (!GetSecurityDescriptorDacl(pSD, &present, &pdacl, &defaulted)) {
        fprintf(stderr, "Cant get dacl \n");
        LocalFree(pSD);
        pdacl = nullptr;
        return false;
    }
    if (CachedDescriptors.empty())
        atexit(ReleaseCachedDescriptors);
    CachedDescriptors.push_back(pSD);
    DaclCache[security] = pdacl;
    return true;
}

// Sets the DACL of a security string (with trustee tokens) on path.
void RestoreSecurity(const WString& secperms, const WString& path, SECURITY_INFORMATION flags) {
    if (secperms.empty()) {
        // Older records hold nothing for every DACL without ACEs, whether it
        // was empty (no access) or missing (full access): too ambiguous to apply.
        fprintf(stderr, "Empty security line for %s; the file is left unchanged\n",
                WideToCBytes(path).c_str());
        return;
    }
    size_t lastClose = secperms.rfind(')');
    size_t tailStart = lastClose == WString::npos ? 0 : lastClose + 1;
    if (secperms.find('(', tailStart) != WString::npos) {
        // An ACE without its closing parenthesis: the line was cut off.
        fprintf(stderr, "Incomplete security line for %s; the file is left unchanged\n",
                WideToCBytes(path).c_str());
        return;
    }

    PACL pdacl = nullptr;
    std::unordered_map<WString, PACL>::const_iterator made = NamedDaclCache.find(secperms);
    if (made != NamedDaclCache.end()) {
        pdacl = made->second;
    } else {
        // The path in the narrow code page, for messages only.
        const std::string target = WideToCBytes(path);
        WString security;
        if (lastClose == WString::npos) {
            // No ACE: the header states the DACL (D:P, D:AI, D:NO_ACCESS_CONTROL ...).
            security = secperms;
        }
        // The text is walked in place: rest is where the part not yet copied
        // begins. Each ')' (with any that directly follow it) ends an ACE whose
        // trustee follows its last ';' since rest (with none, all the text
        // since rest).
        size_t rest = 0;
        WString bstr, uname;
        for (size_t p = secperms.find(')'); p != WString::npos; p = secperms.find(')', rest)) {
            while (p + 1 < secperms.size() && secperms[p + 1] == ')')
                ++p;
            size_t s = secperms.rfind(';', p);
            size_t start = s == WString::npos || s < rest ? rest : s + 1;
            bstr.assign(secperms, start, p - start);
            if (!ResolveTrustee(bstr, target, uname))
                return;
            security.append(secperms, rest, start - rest);
            security += uname;
            security += ')';
            rest = p + 1;
        }
        if (!ObtainDacl(security, pdacl))
            return;
        if (pdacl == nullptr && !Contains(security, "NO_ACCESS_CONTROL")) {
            // A null DACL grants everyone everything; only a record that says so sets one.
            fprintf(stderr, "No DACL in the security line for %s; the file is left unchanged\n",
                    target.c_str());
            return;
        }
        NamedDaclCache[secperms] = pdacl;
    }
    // The function only reads the name it is given.
    DWORD error = SetNamedSecurityInfoW(const_cast<WCHAR*>(path.c_str()), SE_FILE_OBJECT, flags,
                                        nullptr, nullptr, pdacl, nullptr);
    if (error != ERROR_SUCCESS)
        fprintf(stderr, "SetNamedSecurityInfo Error %u\n", static_cast<unsigned>(error));
}

// Handles one record line (see RestoreRecordLine); shown, when given, is the
// line as read, for its echo.
void HandleRecordLine(const WString& hline, bool lineEnded, const std::string* shown) {
    WString payload;
    RecordLineKind kind = SplitRecordLine(hline, payload);
    // A Security line belongs to the Fname line directly before it: whatever
    // line comes in between, no file is current any more.
    bool fileWasCurrent = FileIsCurrent;
    FileIsCurrent = false;
    if (kind == RECORD_LINE_OTHER) {
        FlushPendingEcho();
        return;
    }
    bool zeroByte = shown != nullptr ? memchr(shown->data(), 0, shown->size()) != nullptr
                                     : hline.find(static_cast<WCHAR>(0)) != WString::npos;
    // A Fname line read from a record file that makes no message of its own
    // is shown together with the line after it.
    EchoLine(hline, kind == RECORD_LINE_FNAME && !zeroByte && !ReaderFile.empty(), shown);
    if (kind == RECORD_LINE_FNAME) {
        CurrentFileName = PathFromFname(payload);
        if (zeroByte) {
            // The path may be cut at that byte: it names no file.
            fprintf(stderr, "Fname line for %s holds a zero byte; its record is not applied\n",
                    WideToCBytes(CurrentFileName).c_str());
            return;
        }
        FileIsCurrent = true;
        return;
    }
    CurrentSecurity.swap(payload);
    if (!fileWasCurrent) {
        if (ReaderFile.empty())
            fprintf(stderr, "Security line has no Fname line directly before it; it is not "
                            "applied\n");
        else
            fprintf(stderr,
                    "Security line %lu of %s has no Fname line directly before it; it is not "
                    "applied\n",
                    ReaderLine, ReaderFile.c_str());
        return;
    }
    if (zeroByte) {
        fprintf(stderr, "Security line for %s holds a zero byte; the file is left unchanged\n",
                WideToCBytes(CurrentFileName).c_str());
        return;
    }
    if (!lineEnded) {
        // Writers end every line; a last line without its end may have been
        // cut anywhere, even right after an ACE.
        fprintf(stderr, "Incomplete security line for %s; the file is left unchanged\n",
                WideToCBytes(CurrentFileName).c_str());
        return;
    }
    SECURITY_INFORMATION flags =
        StartsWith(CurrentSecurity, "D:P", 3)
            ? DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION
            : DACL_SECURITY_INFORMATION;
    RestoreSecurity(CurrentSecurity, CurrentFileName, flags);
}

} // namespace

void RestoreRecordFile(std::string infile) {
    FILE* fin2 = OpenTextFile(infile.c_str(), "r");
    if (fin2 == nullptr) {
        fprintf(stderr, "Cannot open the record file %s; nothing is restored\n", infile.c_str());
        return;
    }
    ReaderFile = infile;
    ReaderLine = 0;
    FileIsCurrent = false;
    unsigned long recordLines = 0;
    unsigned long long bytes = 0;
    unsigned long long zeros = 0;
    bool utf16Mark = false;
    std::string s;
    WString line;
    bool ended = false;
    bool tooLong = false;
    while (ReadTextLine(fin2, s, &ended, RECORD_LINE_MAX_BYTES, &tooLong)) {
        ++ReaderLine;
        if (ReaderLine == 1) {
            utf16Mark = s.compare(0, 2, "\xFF\xFE") == 0 || s.compare(0, 2, "\xFE\xFF") == 0;
            // A byte-order mark that some editors put at the start of UTF-8 text.
            if (s.compare(0, 3, "\xEF\xBB\xBF") == 0)
                s.erase(0, 3);
        }
        // Until a record line is found, its bytes tell whether the file looks
        // like UTF-16 (below); after that they are not needed.
        if (recordLines == 0) {
            bytes += s.size();
            for (char c : s)
                zeros += c == '\0';
        }
        bool ascii = ConvertRecordLine(s, line);
        if (RecordLineKindOf(line) != RECORD_LINE_OTHER)
            ++recordLines;
        if (tooLong) {
            // Longer than any record line can be: nothing of it is used, and
            // the Security line after it has no Fname line directly before it.
            FlushPendingEcho();
            fprintf(stderr, "Line %lu of %s is longer than %u bytes; it is skipped\n", ReaderLine,
                    infile.c_str(), RECORD_LINE_MAX_BYTES);
            FileIsCurrent = false;
            continue;
        }
        HandleRecordLine(line, ended, ascii ? &s : nullptr);
    }
    FlushPendingEcho();
    if (TextFollowsCtrlZ(fin2, infile.c_str()))
        fprintf(stderr, "Text after a byte 0x1A in %s is not read (that byte ends a text file)\n",
                infile.c_str());
    fclose(fin2);
    if (ReaderLine > 0 && recordLines == 0) {
        // Text, but not one Fname or Security line: the wrong file, or a record
        // saved in another encoding.
        if (utf16Mark || (bytes > 0 && zeros * 4 >= bytes))
            fprintf(stderr,
                    "Record file %s holds no record line; it looks like UTF-16 text, and record "
                    "files are 8-bit text\n",
                    infile.c_str());
        else
            fprintf(stderr, "Record file %s holds no record line (Fname: or Security:)\n",
                    infile.c_str());
    }
    ReaderFile.clear();
    ReaderLine = 0;
}

void RestoreRecordLine(WString line, bool lineEnded) {
    HandleRecordLine(line, lineEnded, nullptr);
}

void RestoreFileSecurity(const WCHAR* namedSecurity, const WCHAR* path,
                         SECURITY_INFORMATION flags) {
    RestoreSecurity(namedSecurity, path, flags);
}
