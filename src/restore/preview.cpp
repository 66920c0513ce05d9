// The look before a move: what each trustee of a record file resolves to here.
//
// The records are read as restore reads them (a Security line counts only
// directly after its Fname line, and only when restore would apply it: ended,
// without a zero byte, within the line bound, with whole ACEs), and each
// trustee is resolved as restore resolves it, but quietly: nothing is set and
// no lookup message is written. A trustee resolves when restore would put a SID
// in its place.
#include "restore/preview.h"

#include "accounts/accounts.h"
#include "platform/platform.h"
#include "platform/textfile.h"
#include "record/record.h"
#include "restore/restore.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <vector>

namespace {

// One distinct trustee token and the files that name it.
struct PREVIEW_TOKEN {
    WString token;
    unsigned long files;
};

// What a token resolves to, or why it does not.
struct PREVIEW_RESULT {
    bool resolves = false;
    std::string account; // DOMAIN\name, or "-"
    std::string sid;     // S-1-..., or "-"
    std::string what;    // the kind of account, or why it does not resolve
};

const char* KindOf(SID_NAME_USE use) {
    switch (use) {
    case SidTypeUser:
        return "user";
    case SidTypeGroup:
        return "group";
    case SidTypeDomain:
        return "domain";
    case SidTypeAlias:
        return "alias";
    case SidTypeWellKnownGroup:
        return "well-known group";
    case SidTypeDeletedAccount:
        return "deleted account";
    case SidTypeComputer:
        return "computer";
    case SidTypeLabel:
        return "label";
    default:
        return "account";
    }
}

std::string SidString(PSID sid) {
    LPSTR text = nullptr;
    if (!ConvertSidToStringSidA(sid, &text))
        return "-";
    std::string result = text;
    LocalFree(text);
    return result;
}

// The SID and kind of a SID's account, without a message: false when it names
// no account here.
bool AccountOfSid(PSID sid, PREVIEW_RESULT& result) {
    WCHAR name[512];
    WCHAR domain[512];
    DWORD cchName = 512;
    DWORD cchDomain = 512;
    SID_NAME_USE use;
    if (!LookupAccountSidW(nullptr, sid, name, &cchName, domain, &cchDomain, &use))
        return false;
    WString account;
    DescribeAccountSid(sid, account);
    result.account = WideToNarrow(account);
    result.what = KindOf(use);
    return true;
}

// Why a lookup failed with error, as the last column says it.
std::string WhyNot(const WString& token, DWORD error) {
    std::string problem = GetAccountServiceProblem(error);
    if (!problem.empty())
        return "cannot be looked up: " + problem;
    if (error == ERROR_NONE_MAPPED)
        return "no account of that name here";
    if (error == ERROR_NO_SUCH_DOMAIN) {
        size_t slash = token.find(WCHAR('\\'));
        return "no domain " + WideToNarrow(token.substr(0, slash)) + " is known here";
    }
    if (error == ERROR_DS_NAME_ERROR_NOT_UNIQUE) {
        std::vector<WString> accounts;
        GetAccountsNamed(token.c_str(), accounts);
        std::string list;
        for (const WString& account : accounts)
            list += (list.empty() ? "" : ", ") + WideToNarrow(account);
        return "means more than one account here (" + list +
               "); write the one it stands for with its domain";
    }
    return "lookup failed with error " + std::to_string(error);
}

// An account name to its SID, account and kind, as GetAccountSid finds it but
// without its messages.
void ResolveName(const WString& token, PREVIEW_RESULT& result) {
    std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
    std::vector<WCHAR> domain(256);
    SID_NAME_USE use = SidTypeUnknown;
    for (;;) {
        DWORD cbSid = static_cast<DWORD>(sid.size());
        DWORD cchDomain = static_cast<DWORD>(domain.size());
        if (LookupAccountNameW(nullptr, token.c_str(), sid.data(), &cbSid, domain.data(),
                               &cchDomain, &use))
            break;
        DWORD error = GetLastError();
        if (error != ERROR_INSUFFICIENT_BUFFER ||
            (cbSid <= sid.size() && cchDomain <= domain.size())) {
            result.what = WhyNot(token, error);
            return;
        }
        if (cbSid > sid.size())
            sid.resize(cbSid);
        if (cchDomain > domain.size())
            domain.resize(cchDomain);
    }
    result.resolves = true;
    result.sid = SidString(sid.data());
    result.what = KindOf(use);
    std::vector<WString> accounts;
    if (GetAccountsNamed(token.c_str(), accounts) == ERROR_SUCCESS && accounts.size() == 1)
        result.account = WideToNarrow(accounts[0]);
}

// What one trustee token resolves to here.
PREVIEW_RESULT ResolveToken(const WString& token) {
    PREVIEW_RESULT result;
    result.account = "-";
    result.sid = "-";
    if (StartsWithAscii(token, WELL_KNOWN_SID_PREFIX, WELL_KNOWN_SID_PREFIX_LENGTH)) {
        WString text = token.substr(WELL_KNOWN_SID_PREFIX_LENGTH);
        PSID sid = nullptr;
        if (text.empty() || !ConvertStringSidToSidW(text.c_str(), &sid)) {
            std::string problem = GetAccountServiceProblem(GetLastError());
            result.what = problem.empty() ? "not a SID" : "cannot be looked up: " + problem;
            return result;
        }
        result.resolves = true;
        result.sid = SidString(sid);
        if (!AccountOfSid(sid, result))
            result.what = "no account here; applied as this SID";
        else if (result.sid.compare(0, 7, "S-1-22-") == 0)
            // A uid or gid that names whoever has it on this machine.
            result.what += ", by its Unix id";
        LocalFree(sid);
        return result;
    }
    if (token.empty()) {
        result.what = "an empty trustee names no account";
        return result;
    }
    if (token.size() > ACCOUNT_NAME_MAX_UNITS) {
        result.what = "longer than any account name";
        return result;
    }
    ResolveName(token, result);
    return result;
}

// The trustees of one Security line that restore would apply, once each.
void CollectTrustees(const WString& secperms, std::map<WString, size_t>& index,
                     std::vector<PREVIEW_TOKEN>& tokens) {
    size_t lastClose = secperms.rfind(')');
    size_t tailStart = lastClose == WString::npos ? 0 : lastClose + 1;
    if (secperms.empty() || secperms.find('(', tailStart) != WString::npos)
        return; // restore leaves the file unchanged: an empty or cut line
    std::set<WString> seen;
    size_t rest = 0;
    size_t start = 0;
    size_t end = 0;
    while (FindNextTrustee(secperms, rest, start, end)) {
        WString token = secperms.substr(start, end - start);
        rest = end + 1;
        if (!seen.insert(token).second)
            continue;
        std::map<WString, size_t>::const_iterator found = index.find(token);
        if (found == index.end()) {
            index[token] = tokens.size();
            tokens.push_back(PREVIEW_TOKEN{token, 1});
        } else {
            ++tokens[found->second].files;
        }
    }
}

} // namespace

int PreviewRecordFile(const std::string& infile, FILE* out) {
    FILE* fin = OpenTextFile(infile.c_str(), "r");
    if (fin == nullptr) {
        fprintf(stderr, "Cannot open the record file %s\n", infile.c_str());
        return 1;
    }
    std::map<WString, size_t> index;
    std::vector<PREVIEW_TOKEN> tokens;
    unsigned long records = 0;
    bool fileIsCurrent = false;
    unsigned long lineNumber = 0;
    std::string s;
    WString line;
    WString payload;
    bool ended = false;
    bool tooLong = false;
    while (ReadTextLine(fin, s, &ended, RECORD_LINE_MAX_BYTES, &tooLong)) {
        if (++lineNumber == 1 && s.compare(0, 3, "\xEF\xBB\xBF") == 0)
            s.erase(0, 3);
        bool ascii = false;
        bool wasCurrent = fileIsCurrent;
        fileIsCurrent = false;
        if (tooLong || RecordLineToWide(s, line, ascii) != 0)
            continue;
        RecordLineKind kind = SplitRecordLine(line, payload);
        bool zeroByte = memchr(s.data(), 0, s.size()) != nullptr;
        if (kind == RECORD_LINE_FNAME) {
            fileIsCurrent = !zeroByte;
        } else if (kind == RECORD_LINE_SECURITY && wasCurrent && !zeroByte && ended) {
            ++records;
            CollectTrustees(payload, index, tokens);
        }
    }
    fclose(fin);
    fprintf(out, "trustee\tfiles\taccount\tSID\tkind\n");
    unsigned long unresolved = 0;
    for (const PREVIEW_TOKEN& t : tokens) {
        PREVIEW_RESULT r = ResolveToken(t.token);
        if (!r.resolves)
            ++unresolved;
        fprintf(out, "%s\t%lu\t%s\t%s\t%s%s\n", WideToNarrow(t.token).c_str(), t.files,
                r.account.c_str(), r.sid.c_str(),
                r.resolves ? "" : "NOT RESOLVED: ", r.what.c_str());
    }
    fprintf(out, "%lu records, %lu trustees, %lu not resolved\n", records,
            static_cast<unsigned long>(tokens.size()), unresolved);
    return unresolved == 0 ? 0 : 1;
}
