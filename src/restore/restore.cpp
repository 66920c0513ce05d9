#include "restore/restore.h"

#include "accounts/accounts.h"
#include "platform/orderedwork.h"
#include "platform/textfile.h"
#include "record/record.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

namespace {} // namespace

// What one reading of records keeps from line to line. The account SID cache
// maps each trustee token resolved so far to its SID string; the DACL cache
// maps each resolved security string converted so far to the DACL inside its
// descriptor. The descriptors stay allocated while the cache points into them
// and are released with the state.
struct RESTORE_STATE {
    std::unordered_map<WString, WString> AccountSidCache;
    std::unordered_map<WString, PACL> DaclCache;
    std::vector<PSECURITY_DESCRIPTOR> CachedDescriptors;

    // Each security string of a record (with its trustee tokens) whose DACL
    // has been made, mapped to that DACL in the DACL cache. A record sets one
    // of a few DACLs on many files: the same line is then neither walked nor
    // resolved again. Only tokens that resolved are in the account cache, and
    // they stay there, so the DACL made for a string stays the one its tokens
    // give.
    std::unordered_map<WString, PACL> NamedDaclCache;

    // The path of the latest Fname line and the latest security string. A
    // file is current only from its Fname line to the line after it.
    WString CurrentFileName;
    WString CurrentSecurity;
    bool FileIsCurrent = false;

    // The record file being read and the number of its line being handled,
    // for messages; empty and 0 when lines come from elsewhere.
    std::string ReaderFile;
    unsigned long ReaderLine = 0;

    // What the reading did, for the line that ends it. A record is an Fname
    // line with the line after it when that is a Security line, or a Security
    // line without an Fname line directly before it; each record either sets
    // a DACL or leaves its file unchanged with a message that names it.
    // RecordOpen: the latest line was an Fname line, whose record ends with
    // the next line.
    unsigned long RecordsRead = 0;
    unsigned long DaclsSet = 0;
    bool RecordOpen = false;

    // The echo of a Fname line read from a record file, held back while the
    // next line is read, so that a record's two echo lines reach standard
    // error in one write. Only the echo of a line on which nothing has been
    // done yet is held, and whatever else restore writes to standard error
    // writes it first: the messages keep their order, and every line that any
    // change or message came from has been shown before that.
    std::string PendingEcho;

    // The DACLs being set on worker threads (null: each is set as it comes,
    // on this thread), and the one handed over last. What the reading says
    // while sets are out waits with the last one, and is written once it and
    // every set before it have been taken back: the output is that of a
    // reading that set each DACL as it came.
    ORDERED_WORK* Work = nullptr;
    struct RESTORE_SET* LastQueued = nullptr;
};

// One file's DACL to set, and what came of it.
struct RESTORE_SET {
    WString path;
    PACL dacl;
    SECURITY_INFORMATION flags;
    DWORD error;
    std::string messages; // what file security said while setting it
    std::string after;    // what the reading said after it, before the next set
};

namespace {

// Writes text on standard error, or keeps it after the last set handed over
// while sets are out.
void Say(RESTORE_STATE& rs, const std::string& text) {
    if (rs.Work != nullptr && OrderedWorkPending(rs.Work)) {
        rs.LastQueued->after += text;
        return;
    }
    // An unbuffered stream hands the text to the system in one write.
    fwrite(text.data(), 1, text.size(), stderr);
}

#ifdef __GNUC__
__attribute__((format(printf, 2, 3)))
#endif
void SayF(RESTORE_STATE& rs, const char* format, ...) {
    char first[512];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(first, sizeof first, format, args);
    va_end(args);
    if (length < 0)
        return;
    if (static_cast<size_t>(length) < sizeof first) {
        Say(rs, std::string(first, static_cast<size_t>(length)));
        return;
    }
    std::string text(static_cast<size_t>(length) + 1, '\0');
    va_start(args, format);
    vsnprintf(&text[0], text.size(), format, args);
    va_end(args);
    text.resize(static_cast<size_t>(length));
    Say(rs, text);
}

void FlushPendingEcho(RESTORE_STATE& rs) {
    if (!rs.PendingEcho.empty()) {
        std::string text;
        text.swap(rs.PendingEcho);
        Say(rs, text);
    }
}

// Sets the DACL of one file, on a worker thread or on this one.
void SetFileDacl(void* item, ULONGLONG) {
    RESTORE_SET* set = static_cast<RESTORE_SET*>(item);
    KeepFileSecurityMessages(&set->messages);
    // The function only reads the name it is given.
    set->error = SetNamedSecurityInfoW(const_cast<WCHAR*>(set->path.c_str()), SE_FILE_OBJECT,
                                       set->flags, nullptr, nullptr, set->dacl, nullptr);
    KeepFileSecurityMessages(nullptr);
}

// Says what came of a set that has been taken back, with everything said
// after it, and releases it. Every set before it has been taken back, and
// nothing said after it has been written yet. The text joins out, which the
// caller writes on standard error, and which is written here first when
// something is said directly.
void FinishSet(RESTORE_STATE& rs, RESTORE_SET* set, std::string& out) {
    out += set->messages;
    if (set->error != ERROR_SUCCESS) {
        char line[64];
        snprintf(line, sizeof line, "SetNamedSecurityInfo Error %u for ",
                 static_cast<unsigned>(set->error));
        out += line;
        out += WideToNarrow(set->path);
        out += '\n';
        fwrite(out.data(), 1, out.size(), stderr);
        out.clear();
        // The POSIX side names accounts that cannot be looked up now: say why, once.
        ReportAccountServiceProblem(set->error);
    } else {
        ++rs.DaclsSet;
    }
    out += set->after;
    delete set;
}

// Writes what the sets taken back said, in one write.
void WriteSaid(std::string& out) {
    if (!out.empty())
        fwrite(out.data(), 1, out.size(), stderr);
    out.clear();
}

// Takes back the sets that are out, in order, into out: those done already,
// or with wait every one.
void TakeBackSets(RESTORE_STATE& rs, bool wait, std::string& out) {
    while (RESTORE_SET* set = static_cast<RESTORE_SET*>(
               TakeOrderedWork(rs.Work, wait ? DWORD(INFINITE) : DWORD(0))))
        FinishSet(rs, set, out);
}

// Takes back every set that is out, in order; with wait, also those not done
// yet.
void SettleSets(RESTORE_STATE& rs, bool wait) {
    if (rs.Work == nullptr)
        return;
    std::string out;
    TakeBackSets(rs, wait, out);
    WriteSaid(out);
}

// Sets pdacl on path: at once, or handed to a worker.
void SetDacl(RESTORE_STATE& rs, const WString& path, PACL pdacl, SECURITY_INFORMATION flags) {
    RESTORE_SET* set = new (std::nothrow) RESTORE_SET;
    if (set == nullptr) {
        SayF(rs, "Not enough memory to set the DACL of %s; the file is left unchanged\n",
             WideToNarrow(path).c_str());
        return;
    }
    set->path = path;
    set->dacl = pdacl;
    set->flags = flags;
    set->error = ERROR_SUCCESS;
    std::string out;
    if (rs.Work == nullptr) {
        SetFileDacl(set, 0);
        FinishSet(rs, set, out);
        WriteSaid(out);
        return;
    }
    // Every slot taken: wait for the oldest. What the sets taken back say is
    // written in one go, once those done already are taken back too.
    if (OrderedWorkFull(rs.Work)) {
        FinishSet(rs, static_cast<RESTORE_SET*>(TakeOrderedWork(rs.Work, INFINITE)), out);
        TakeBackSets(rs, false, out);
        WriteSaid(out);
    }
    QueueOrderedWork(rs.Work, set);
    rs.LastQueued = set;
}

// Shows a record line ("Line: ..."), after any echo held back; holdBack keeps
// it back instead. shown, when given, is the line's narrow form as read (an
// ASCII line is the same text either way).
void EchoLine(RESTORE_STATE& rs, const WString& line, bool holdBack, const std::string* shown) {
    std::string text;
    text.swap(rs.PendingEcho);
    text += "Line: ";
    // The echo shows the line up to a zero byte, where the runtime stops.
    if (shown != nullptr)
        text += shown->c_str();
    else
        text += WideToNarrow(line).c_str();
    text += '\n';
    if (holdBack)
        rs.PendingEcho.swap(text);
    else
        Say(rs, text);
}

bool Contains(const WString& text, const char* word) {
    return text.find(BytesToWide(word)) != WString::npos;
}

// Converts one record line from the narrow code page to UTF-16, whole: a zero
// byte becomes a zero unit, which the line handling then sees. A line that
// cannot be converted becomes an empty line, after the message. Returns true
// when the line is ASCII (its characters are its bytes).
bool ConvertRecordLine(RESTORE_STATE& rs, const std::string& s, WString& line) {
    bool ascii = false;
    DWORD error = RecordLineToWide(s, line, ascii);
    if (error != 0) {
        FlushPendingEcho(rs);
        SayF(rs, "MultiByteToWideChar failed. GetLastError returned: %d for line %lu of %s\n",
             static_cast<int>(error), rs.ReaderLine, rs.ReaderFile.c_str());
    }
    return ascii;
}

// Says why an account name of a record did not resolve (status is what
// GetAccountSid returned, 0 for a name that was not looked up).
void ReportUnresolvedName(RESTORE_STATE& rs, const WString& bstr, HRESULT status,
                          const std::string& target) {
    const std::string name = WideToNarrow(bstr);
    const DWORD error = LookupStatusError(status);
    std::string problem = ReportAccountServiceProblem(error);
    if (!problem.empty()) {
        SayF(rs, "Account name %s for %s cannot be looked up: %s; the file is left unchanged\n",
             name.c_str(), target.c_str(), problem.c_str());
        return;
    }
    if (error == ERROR_DS_NAME_ERROR_NOT_UNIQUE) {
        // Applying one of them could give another account the rights.
        std::vector<WString> accounts;
        GetAccountsNamed(bstr.c_str(), accounts);
        std::string list;
        for (const WString& account : accounts)
            list += (list.empty() ? "" : ", ") + WideToNarrow(account);
        SayF(rs,
             "Account name %s for %s means more than one account here (%s); write the one it "
             "stands for in the record, with its domain; the file is left unchanged\n",
             name.c_str(), target.c_str(), list.c_str());
        return;
    }
    SayF(rs, "SID not found for user %s for %s\n", name.c_str(), target.c_str());
    if (error == ERROR_NO_SUCH_DOMAIN) {
        size_t slash = bstr.find(WCHAR('\\'));
        SayF(rs, "No domain %s is known here (account name %s for %s)\n",
             WideToNarrow(bstr.substr(0, slash)).c_str(), name.c_str(), target.c_str());
    }
}

// Says whom a Unix id SID of a record (S-1-22-1-uid, S-1-22-2-gid: what capture
// writes for a uid or gid without an account) names here: whoever has that id
// on this machine, which may be another person than on the machine it came
// from.
void ReportUnixIdSid(RESTORE_STATE& rs, const WString& bstr, const WString& sidText, PSID pSid,
                     const std::string& target) {
    if (!StartsWithAscii(sidText, "S-1-22-1-", 9) && !StartsWithAscii(sidText, "S-1-22-2-", 9))
        return;
    const char* kind = sidText[7] == '1' ? "uid" : "gid";
    std::string id = WideToNarrow(sidText.substr(9));
    WString account;
    if (DescribeAccountSid(pSid, account))
        SayF(rs, "Trustee %s for %s is %s %s, which names %s here; it is applied as that SID\n",
             WideToNarrow(bstr).c_str(), target.c_str(), kind, id.c_str(),
             WideToNarrow(account).c_str());
    else
        SayF(rs,
             "Trustee %s for %s is %s %s, which names no account here; it is applied as that "
             "SID\n",
             WideToNarrow(bstr).c_str(), target.c_str(), kind, id.c_str());
}

// Resolves one trustee token to a SID string, through the account SID cache.
// Returns false, after its message where there is one, when it cannot.
bool ResolveTrustee(RESTORE_STATE& rs, const WString& bstr, const std::string& target,
                    WString& sidText) {
    std::unordered_map<WString, WString>::const_iterator cached = rs.AccountSidCache.find(bstr);
    if (cached != rs.AccountSidCache.end()) {
        sidText = cached->second;
        return true;
    }
    // Looking up an account may write on standard error itself: what was
    // said before it is written first.
    SettleSets(rs, true);
    PSID pSid = nullptr;
    if (StartsWithAscii(bstr, WELL_KNOWN_SID_PREFIX, WELL_KNOWN_SID_PREFIX_LENGTH)) {
        WString sid = bstr.substr(WELL_KNOWN_SID_PREFIX_LENGTH);
        // An empty SID text names no SID, whatever the platform's parser makes of
        // it. The file is skipped, and said so: a silent skip would look like a
        // restored file.
        if (sid.empty() || !ConvertStringSidToSidW(sid.c_str(), &pSid)) {
            // An alias of a domain that the machine cannot name now, or no SID.
            std::string problem = ReportAccountServiceProblem(GetLastError());
            if (!problem.empty())
                SayF(rs, "Trustee %s for %s cannot be looked up: %s; the file is left unchanged\n",
                     WideToNarrow(bstr).c_str(), target.c_str(), problem.c_str());
            else
                SayF(rs, "Invalid SID in trustee %s for %s; the file is left unchanged\n",
                     WideToNarrow(bstr).c_str(), target.c_str());
            return false;
        }
    } else if (bstr.size() > ACCOUNT_NAME_MAX_UNITS) {
        // No account has such a name; the system's lookup is not asked.
        SayF(rs,
             "Trustee name of %lu characters in the security line for %s is longer than any "
             "account name; the file is left unchanged\n",
             static_cast<unsigned long>(bstr.size()), target.c_str());
        return false;
    } else {
        // An empty name would resolve to the machine's domain on Windows, which
        // is no trustee of any file.
        HRESULT status = bstr.empty() ? 0 : GetAccountSid(bstr.c_str(), &pSid, target.c_str());
        if (bstr.empty() || status != 0) {
            ReportUnresolvedName(rs, bstr, status, target);
            return false;
        }
    }
    LPWSTR sidString = nullptr;
    if (!ConvertSidToStringSidW(pSid, &sidString)) {
        SayF(rs,
             "Failed to convert user %s to SID, possible reason - the user doesn't exist for "
             "%s\n",
             WideToNarrow(bstr).c_str(), target.c_str());
        LocalFree(pSid);
        return false;
    }
    sidText = sidString;
    if (StartsWithAscii(bstr, WELL_KNOWN_SID_PREFIX, WELL_KNOWN_SID_PREFIX_LENGTH))
        ReportUnixIdSid(rs, bstr, sidText, pSid, target);
    LocalFree(pSid);
    LocalFree(sidString);
    rs.AccountSidCache[bstr] = sidText;
    return true;
}

// The DACL of a resolved security string, through the DACL cache. target is
// the file it is for, as messages name it.
bool ObtainDacl(RESTORE_STATE& rs, const WString& security, const std::string& target,
                PACL& pdacl) {
    pdacl = nullptr;
    std::unordered_map<WString, PACL>::const_iterator cached = rs.DaclCache.find(security);
    if (cached != rs.DaclCache.end()) {
        pdacl = cached->second;
        return true;
    }
    PSECURITY_DESCRIPTOR pSD = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(security.c_str(), SDDL_REVISION_1,
                                                              &pSD, nullptr)) {
        SayF(rs, "Dacl creation failed %d for %s\n", static_cast<int>(GetLastError()),
             target.c_str());
        return false;
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    if (!GetSecurityDescriptorDacl(pSD, &present, &pdacl, &defaulted)) {
        // The words before the path are the old message, its blank included.
        SayF(rs, "Cant get dacl for %s\n", target.c_str());
        LocalFree(pSD);
        pdacl = nullptr;
        return false;
    }
    rs.CachedDescriptors.push_back(pSD);
    rs.DaclCache[security] = pdacl;
    return true;
}

// Sets the DACL of a security string (with trustee tokens) on path.
void RestoreSecurity(RESTORE_STATE& rs, const WString& secperms, const WString& path,
                     SECURITY_INFORMATION flags) {
    if (secperms.empty()) {
        // Older records hold nothing for every DACL without ACEs, whether it
        // was empty (no access) or missing (full access): too ambiguous to apply.
        SayF(rs, "Empty security line for %s; the file is left unchanged\n",
             WideToNarrow(path).c_str());
        return;
    }
    size_t lastClose = secperms.rfind(')');
    size_t tailStart = lastClose == WString::npos ? 0 : lastClose + 1;
    if (secperms.find('(', tailStart) != WString::npos) {
        // An ACE without its closing parenthesis: the line was cut off.
        SayF(rs, "Incomplete security line for %s; the file is left unchanged\n",
             WideToNarrow(path).c_str());
        return;
    }

    PACL pdacl = nullptr;
    std::unordered_map<WString, PACL>::const_iterator made = rs.NamedDaclCache.find(secperms);
    if (made != rs.NamedDaclCache.end()) {
        pdacl = made->second;
    } else {
        // The path in the narrow code page, for messages only.
        const std::string target = WideToNarrow(path);
        WString security;
        if (lastClose == WString::npos) {
            // No ACE: the header states the DACL (D:P, D:AI, D:NO_ACCESS_CONTROL ...).
            security = secperms;
        }
        // The text is walked in place: rest is where the part not yet copied
        // begins, and each ACE's text before its trustee is copied as it
        // stands.
        size_t rest = 0;
        size_t start = 0;
        size_t end = 0;
        WString bstr, sidText;
        while (FindNextTrustee(secperms, rest, start, end)) {
            bstr.assign(secperms, start, end - start);
            if (!ResolveTrustee(rs, bstr, target, sidText))
                return;
            security.append(secperms, rest, start - rest);
            security += sidText;
            security += ')';
            rest = end + 1;
        }
        if (!ObtainDacl(rs, security, target, pdacl))
            return;
        if (pdacl == nullptr && !Contains(security, "NO_ACCESS_CONTROL")) {
            // A null DACL grants everyone everything; only a record that says so sets one.
            SayF(rs, "No DACL in the security line for %s; the file is left unchanged\n",
                 target.c_str());
            return;
        }
        rs.NamedDaclCache[secperms] = pdacl;
    }
    SetDacl(rs, path, pdacl, flags);
}

// Ends the record of the Fname line read last, when the line after it is no
// Security line (or cannot be read): that file is left unchanged, and said so
// unless its Fname line was reported already.
void EndOpenRecord(RESTORE_STATE& rs) {
    if (!rs.RecordOpen)
        return;
    rs.RecordOpen = false;
    ++rs.RecordsRead;
    if (rs.FileIsCurrent) {
        FlushPendingEcho(rs);
        SayF(rs, "No security line for %s; the file is left unchanged\n",
             WideToNarrow(rs.CurrentFileName).c_str());
    }
}

// Handles one record line (see RestoreRecordLine); shown, when given, is the
// line as read, for its echo.
void HandleRecordLine(RESTORE_STATE& rs, const WString& hline, bool lineEnded,
                      const std::string* shown) {
    WString payload;
    RecordLineKind kind = SplitRecordLine(hline, payload);
    if (kind != RECORD_LINE_SECURITY)
        EndOpenRecord(rs);
    // A Security line belongs to the Fname line directly before it: whatever
    // line comes in between, no file is current any more.
    bool fileWasCurrent = rs.FileIsCurrent;
    rs.FileIsCurrent = false;
    if (kind == RECORD_LINE_OTHER) {
        FlushPendingEcho(rs);
        return;
    }
    bool zeroByte = shown != nullptr ? memchr(shown->data(), 0, shown->size()) != nullptr
                                     : hline.find(static_cast<WCHAR>(0)) != WString::npos;
    // A Fname line read from a record file that makes no message of its own
    // is shown together with the line after it.
    EchoLine(rs, hline, kind == RECORD_LINE_FNAME && !zeroByte && !rs.ReaderFile.empty(), shown);
    if (kind == RECORD_LINE_FNAME) {
        rs.RecordOpen = true;
        rs.CurrentFileName = PathFromFname(payload);
        if (zeroByte) {
            // The path may be cut at that byte: it names no file.
            SayF(rs, "Fname line for %s holds a zero byte; its record is not applied\n",
                 WideToNarrow(rs.CurrentFileName).c_str());
            return;
        }
        rs.FileIsCurrent = true;
        return;
    }
    rs.CurrentSecurity.swap(payload);
    // This line and the Fname line before it, if any, are one record.
    rs.RecordOpen = false;
    ++rs.RecordsRead;
    if (!fileWasCurrent) {
        if (rs.ReaderFile.empty())
            SayF(rs, "Security line has no Fname line directly before it; it is not "
                     "applied\n");
        else
            SayF(rs,
                 "Security line %lu of %s has no Fname line directly before it; it is not "
                 "applied\n",
                 rs.ReaderLine, rs.ReaderFile.c_str());
        return;
    }
    if (zeroByte) {
        SayF(rs, "Security line for %s holds a zero byte; the file is left unchanged\n",
             WideToNarrow(rs.CurrentFileName).c_str());
        return;
    }
    if (!lineEnded) {
        // Writers end every line; a last line without its end may have been
        // cut anywhere, even right after an ACE.
        SayF(rs, "Incomplete security line for %s; the file is left unchanged\n",
             WideToNarrow(rs.CurrentFileName).c_str());
        return;
    }
    SECURITY_INFORMATION flags =
        StartsWithAscii(rs.CurrentSecurity, "D:P", 3)
            ? DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION
            : DACL_SECURITY_INFORMATION;
    RestoreSecurity(rs, rs.CurrentSecurity, rs.CurrentFileName, flags);
}

} // namespace

namespace {

void ReleaseCachedDescriptors(RESTORE_STATE& rs) {
    rs.NamedDaclCache.clear();
    rs.DaclCache.clear();
    for (PSECURITY_DESCRIPTOR pSD : rs.CachedDescriptors)
        LocalFree(pSD);
    rs.CachedDescriptors.clear();
}

} // namespace

RESTORE_STATE* CreateRestoreState() {
    return new (std::nothrow) RESTORE_STATE;
}

void FreeRestoreState(RESTORE_STATE* state) {
    if (state == nullptr)
        return;
    FlushPendingEcho(*state);
    ReleaseCachedDescriptors(*state);
    delete state;
}

void RestoreRecordFile(std::string infile) {
    FILE* fin2 = OpenTextFile(infile.c_str(), "r");
    if (fin2 == nullptr) {
        fprintf(stderr, "Cannot open the record file %s; nothing is restored\n", infile.c_str());
        return;
    }
    RESTORE_STATE rs;
    rs.ReaderFile = infile;
    // Files are set on as many threads as the machine gives the run; a few
    // sets for each wait their turn, so that no worker waits for the next.
    DWORD threads = FileSecurityThreads();
    if (threads > 1)
        rs.Work = StartOrderedWork(threads, 64 * threads, SetFileDacl);
    unsigned long recordLines = 0;
    unsigned long long bytes = 0;
    unsigned long long zeros = 0;
    bool utf16Mark = false;
    std::string s;
    WString line;
    bool ended = false;
    bool tooLong = false;
    while (ReadTextLine(fin2, s, &ended, RECORD_LINE_MAX_BYTES, &tooLong)) {
        ++rs.ReaderLine;
        if (rs.ReaderLine == 1) {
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
        bool ascii = ConvertRecordLine(rs, s, line);
        if (RecordLineKindOf(line) != RECORD_LINE_OTHER)
            ++recordLines;
        if (tooLong) {
            // Longer than any record line can be: nothing of it is used, and
            // the Security line after it has no Fname line directly before it.
            FlushPendingEcho(rs);
            SayF(rs, "Line %lu of %s is longer than %u bytes; it is skipped\n", rs.ReaderLine,
                 infile.c_str(), RECORD_LINE_MAX_BYTES);
            // The record of an Fname line before it is not applied; a Security
            // line on its own is a record that is not applied.
            if (rs.RecordOpen)
                EndOpenRecord(rs);
            else if (RecordLineKindOf(line) == RECORD_LINE_SECURITY)
                ++rs.RecordsRead;
            rs.FileIsCurrent = false;
            continue;
        }
        HandleRecordLine(rs, line, ended, ascii ? &s : nullptr);
    }
    EndOpenRecord(rs);
    FlushPendingEcho(rs);
    SettleSets(rs, true);
    StopOrderedWork(rs.Work);
    rs.Work = nullptr;
    if (TextFollowsCtrlZ(fin2, infile.c_str()))
        SayF(rs, "Text after a byte 0x1A in %s is not read (that byte ends a text file)\n",
             infile.c_str());
    fclose(fin2);
    if (rs.ReaderLine > 0 && recordLines == 0) {
        // Text, but not one Fname or Security line: the wrong file, or a record
        // saved in another encoding.
        if (utf16Mark || (bytes > 0 && zeros * 4 >= bytes))
            SayF(rs,
                 "Record file %s holds no record line; it looks like UTF-16 text, and record "
                 "files are 8-bit text\n",
                 infile.c_str());
        else
            SayF(rs, "Record file %s holds no record line (Fname: or Security:)\n", infile.c_str());
    }
    ReleaseCachedDescriptors(rs);
    // The last line says what the reading did: records read = DACLs set +
    // records that left their file unchanged (each named by a message above).
    SayF(rs, "Restore ended. Records read: %lu, DACLs set: %lu, left unchanged: %lu\n",
         rs.RecordsRead, rs.DaclsSet, rs.RecordsRead - rs.DaclsSet);
}

void RestoreRecordLine(RESTORE_STATE* state, WString line, bool lineEnded) {
    HandleRecordLine(*state, line, lineEnded, nullptr);
}

void RestoreFileSecurity(RESTORE_STATE* state, const WCHAR* namedSecurity, const WCHAR* path,
                         SECURITY_INFORMATION flags) {
    RestoreSecurity(*state, namedSecurity, path, flags);
}
