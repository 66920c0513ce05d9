#include "restore/restore.h"

#include "accounts/accounts.h"
#include "platform/textfile.h"
#include "record/record.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <vector>

namespace {

// Process-lifetime state of restore. The account SID cache maps each trustee
// token resolved so far to its SID string; the DACL cache maps each resolved
// security string converted so far to the DACL inside its descriptor. The
// descriptors stay allocated while the cache points into them and are released
// at exit.
std::map<WString, WString> AccountSidCache;
std::map<WString, PACL> DaclCache;
std::vector<PSECURITY_DESCRIPTOR> CachedDescriptors;

// The path of the latest Fname line and the latest security string.
WString CurrentFileName;
WString CurrentSecurity;

void ReleaseCachedDescriptors() {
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

// Resolves one trustee token to a SID string, through the account SID cache.
// Returns false, after its message where there is one, when it cannot.
bool ResolveTrustee(const WString& bstr, const std::string& target, WString& uname) {
    std::map<WString, WString>::const_iterator cached = AccountSidCache.find(bstr);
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
    std::map<WString, PACL>::const_iterator cached = DaclCache.find(security);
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

} // namespace

void RestoreRecordFile(std::string infile) {
    FILE* fin2 = OpenTextFile(infile.c_str(), "r");
    if (fin2 == nullptr)
        return;
    std::string s;
    bool ended = false;
    std::vector<WCHAR> buf;
    while (ReadTextLine(fin2, s, &ended)) {
        // The buffer fits the line, so no line is ever cut short: a cut
        // Security line would be a shortened DACL.
        buf.assign(s.size() + 1, 0);
        int capacity = s.size() < static_cast<size_t>(std::numeric_limits<int>::max())
                           ? static_cast<int>(buf.size())
                           : std::numeric_limits<int>::max();
        // A Security line that is not valid in the narrow code page comes from a
        // record written in the legacy one; its names are read in that. Paths
        // keep their exact bytes either way.
        UINT codePage = CP_ACP;
        if (s.compare(0, SECURITY_KEYWORD_LENGTH, SECURITY_KEYWORD) == 0 &&
            MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, s.c_str(), -1, nullptr, 0) == 0)
            codePage = LEGACY_RECORD_CODE_PAGE;
        if (MultiByteToWideChar(codePage, 0, s.c_str(), -1, buf.data(), capacity) == 0) {
            fprintf(stderr, "MultiByteToWideChar failed. GetLastError returned: %d\n",
                    static_cast<int>(GetLastError()));
            buf.assign(1, 0);
        }
        RestoreRecordLine(buf.data(), ended);
    }
    fclose(fin2);
}

void RestoreRecordLine(WString line, bool lineEnded) {
    WString hline = line;
    WString payload;
    RecordLineKind kind = SplitRecordLine(hline, payload);
    if (kind == RECORD_LINE_FNAME) {
        fprintf(stderr, "Line: %s\n", WideToCBytes(hline).c_str());
        CurrentFileName = PathFromFname(payload);
    } else if (kind == RECORD_LINE_SECURITY) {
        fprintf(stderr, "Line: %s\n", WideToCBytes(hline).c_str());
        CurrentSecurity = payload;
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
        RestoreFileSecurity(CurrentSecurity.c_str(), CurrentFileName.c_str(), flags);
    }
}

void RestoreFileSecurity(const WCHAR* namedSecurity, const WCHAR* path,
                         SECURITY_INFORMATION flags) {
    WString secperms = namedSecurity;
    const std::string target = WideToCBytes(path);
    if (secperms.empty()) {
        // Older records hold nothing for every DACL without ACEs, whether it
        // was empty (no access) or missing (full access): too ambiguous to apply.
        fprintf(stderr, "Empty security line for %s; the file is left unchanged\n", target.c_str());
        return;
    }
    size_t lastClose = secperms.rfind(')');
    size_t tailStart = lastClose == WString::npos ? 0 : lastClose + 1;
    if (secperms.find('(', tailStart) != WString::npos) {
        // An ACE without its closing parenthesis: the line was cut off.
        fprintf(stderr, "Incomplete security line for %s; the file is left unchanged\n",
                target.c_str());
        return;
    }

    WString security;
    if (lastClose == WString::npos) {
        // No ACE: the header states the DACL (D:P, D:AI, D:NO_ACCESS_CONTROL ...).
        security = secperms;
    }
    while (secperms.find(')') != WString::npos) {
        size_t p = secperms.find(')');
        while (p + 1 < secperms.size() && secperms[p + 1] == ')')
            ++p;
        size_t s = secperms.rfind(';', p);
        size_t start = s == WString::npos ? 0 : s + 1;
        WString bstr = secperms.substr(start, p - start);
        WString resstr = secperms.substr(0, start);
        secperms = secperms.substr(p + 1);
        WString uname;
        if (!ResolveTrustee(bstr, target, uname))
            return;
        security += resstr;
        security += uname;
        security += ')';
    }

    PACL pdacl = nullptr;
    if (!ObtainDacl(security, pdacl))
        return;
    if (pdacl == nullptr && !Contains(security, "NO_ACCESS_CONTROL")) {
        // A null DACL grants everyone everything; only a record that says so sets one.
        fprintf(stderr, "No DACL in the security line for %s; the file is left unchanged\n",
                target.c_str());
        return;
    }
    WString pathCopy = path;
    DWORD error = SetNamedSecurityInfoW(&pathCopy[0], SE_FILE_OBJECT, flags, nullptr, nullptr,
                                        pdacl, nullptr);
    if (error != ERROR_SUCCESS)
        fprintf(stderr, "SetNamedSecurityInfo Error %u\n", static_cast<unsigned>(error));
}
