// LookupAccountNameW and LookupAccountSidW over the machine's own accounts.
//
// Users and groups come from an AccountSource (NSS unless a test installs
// another) and get the SIDs that Linux file servers give them: user uid is
// S-1-22-1-uid in the domain "Unix User" (SidTypeUser), group gid is
// S-1-22-2-gid in "Unix Group" (SidTypeGroup); a source may name other
// domains for them (a unit test's stand-in for another machine does). The
// well-known and builtin accounts (Everyone, SYSTEM, Administrators, ...) come
// from a table with the English names and domains that Windows reports.
//
// Names: a name may be qualified as DOMAIN\name, the domain compared without
// regard to case. A bare name is looked for as a user first, then as a group,
// then in the table (whose names, as on Windows, ignore case; Unix names are
// matched exactly, as NSS matches them).
//
// Linux gives most users a group of the same name (alice the user, alice the
// group), which Windows never has within one domain. The caller of
// LookupAccountSidW usually keeps only the name buffer, and that name must lead
// back to the same SID, or a group ACE would come back as a user ACE after a
// capture and a restore. So LookupAccountSidW puts the bare name in the name
// buffer only when LookupAccountNameW of that bare name gives the same SID
// again: always for a user, for a group that no user shares its name with, and
// for a table account whose name no Unix account takes. Otherwise the name
// buffer holds the qualified text, for instance "Unix Group\alice", which
// LookupAccountNameW resolves back to the group. The domain buffer holds the
// domain in both cases ("Unix Group").
//
// Names travel between NSS and UTF-16 as UTF-8; an NSS name that is not valid
// UTF-8 maps to no UTF-16 name, so its account maps to no name either.
//
// Every answer of the source (found, or definitely not found) is cached for
// the life of the process, as Windows caches lookups in its security service:
// repeated lookups of one name or SID cost one question to NSS. An answer that
// the database could not give (an NSS failure) is not cached.
//
// Buffer sizes follow the two-call protocol of the Windows API: when a buffer
// is too small (or its size is 0) the call fails with ERROR_INSUFFICIENT_BUFFER
// and both size variables receive the sizes needed, the terminating null
// included for the text buffers; on success the SID size receives the SID's
// length and the text sizes the lengths without the terminator.
#include "platform/posix/winapi/accounts/accounts.h"
#include "platform/posix/winapi/byteorder.h"
#include "platform/posix/winapi/codepage.h"
#include "platform/posix/winapi/security/security.h"
#include "platform/posix/winapi/trace.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace {

// ---- The source in use and the cache of its answers ---------------------------

struct Answer {
    DWORD error;
    AccountEntry entry;
};

struct AccountState {
    std::mutex lock;
    AccountSource* installed = nullptr;
    std::map<std::string, Answer> usersByName;
    std::map<uint32_t, Answer> usersById;
    std::map<std::string, Answer> groupsByName;
    std::map<uint32_t, Answer> groupsById;
    std::map<std::vector<BYTE>, std::pair<DWORD, UnixId>> unixIds;
    // Each user's groups: ERROR_SUCCESS or ERROR_NONE_MAPPED, and the gids.
    std::map<uint32_t, std::pair<DWORD, std::vector<uint32_t>>> userGroups;
    // The users the source lists, once read.
    bool listed = false;
    DWORD listError = ERROR_SUCCESS;
    std::vector<uint32_t> listedUids;

    AccountSource& Source() {
        if (installed != nullptr)
            return *installed;
        // A Samba server's winbindd, when one answers, else NSS; decided once.
        static AccountSource* winbind = RunningWinbindSource();
        return winbind != nullptr ? *winbind : NssAccountSourceInstance();
    }
    void Clear() {
        usersByName.clear();
        usersById.clear();
        groupsByName.clear();
        groupsById.clear();
        unixIds.clear();
        userGroups.clear();
        listed = false;
        listError = ERROR_SUCCESS;
        listedUids.clear();
    }
};

AccountState& State() {
    static AccountState* state = new AccountState; // lives until the process ends
    return *state;
}

template <typename Key, typename Ask>
DWORD Cached(std::map<Key, Answer>& cache, const Key& key, Ask ask, AccountEntry& entry) {
    typename std::map<Key, Answer>::const_iterator found = cache.find(key);
    if (found == cache.end()) {
        Answer answer;
        answer.error = ask(answer.entry);
        if (answer.error != ERROR_SUCCESS && answer.error != ERROR_NONE_MAPPED)
            return answer.error;
        found = cache.emplace(key, answer).first;
    }
    if (found->second.error == ERROR_SUCCESS)
        entry = found->second.entry;
    return found->second.error;
}

DWORD FindUser(const std::string& name, AccountEntry& entry) {
    AccountState& s = State();
    std::lock_guard<std::mutex> hold(s.lock);
    return Cached(
        s.usersByName, name, [&](AccountEntry& e) { return s.Source().FindUserByName(name, e); },
        entry);
}

DWORD FindUser(uint32_t uid, AccountEntry& entry) {
    AccountState& s = State();
    std::lock_guard<std::mutex> hold(s.lock);
    return Cached(
        s.usersById, uid, [&](AccountEntry& e) { return s.Source().FindUserById(uid, e); }, entry);
}

DWORD FindGroup(const std::string& name, AccountEntry& entry) {
    AccountState& s = State();
    std::lock_guard<std::mutex> hold(s.lock);
    return Cached(
        s.groupsByName, name, [&](AccountEntry& e) { return s.Source().FindGroupByName(name, e); },
        entry);
}

DWORD FindGroup(uint32_t gid, AccountEntry& entry) {
    AccountState& s = State();
    std::lock_guard<std::mutex> hold(s.lock);
    return Cached(
        s.groupsById, gid, [&](AccountEntry& e) { return s.Source().FindGroupById(gid, e); },
        entry);
}

// ---- UTF-8 and UTF-16 ---------------------------------------------------------

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool Utf8ToUtf16Strict(const std::string& text, WString& out) {
    return NarrowToWideStrict(text.data(), text.size(), out);
}

// False for an unpaired surrogate, a byte kept from a name that was not UTF-8
// among them: no NSS name is looked up by such a name.
bool Utf16ToUtf8Strict(const WString& text, std::string& out) {
    return WideToNarrowStrict(text.data(), text.size(), out);
}

// Equal when they differ at most in the case of ASCII letters (the names and
// domains that this layer compares without regard to case are English).
bool SameIgnoringCase(const WString& a, const WString& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        WCHAR x = a[i];
        WCHAR y = b[i];
        if (x >= 'a' && x <= 'z')
            x = static_cast<WCHAR>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z')
            y = static_cast<WCHAR>(y - 'a' + 'A');
        if (x != y)
            return false;
    }
    return true;
}

// ---- The well-known and builtin accounts --------------------------------------

// The table with its SIDs built and its texts widened, once.
struct TableAccount {
    std::vector<BYTE> sid;
    WString name;
    WString domain;
    SID_NAME_USE use;
};

const std::vector<TableAccount>& Table() {
    static const std::vector<TableAccount>* table = [] {
        std::vector<TableAccount>* built = new std::vector<TableAccount>;
        for (const FixedAccount& entry : FixedAccounts())
            built->push_back(TableAccount{entry.sid, NarrowToWide(entry.name, strlen(entry.name)),
                                          NarrowToWide(entry.domain, strlen(entry.domain)),
                                          entry.use});
        return built;
    }();
    return *table;
}

// ---- Resolution ------------------------------------------------------------------

struct Account {
    std::vector<BYTE> sid;
    WString name; // what goes into the name buffer of LookupAccountSidW
    WString domain;
    SID_NAME_USE use = SidTypeUnknown;
};

// The domain of the source's users or groups, in the form resolution uses.
struct Domain {
    WString name;
    std::vector<BYTE> sid;
};

Domain Convert(const AccountDomain& given) {
    Domain domain;
    if (!Utf8ToUtf16Strict(given.name, domain.name))
        domain.name.clear();
    domain.sid = given.sid;
    return domain;
}

Domain UserDomain() {
    AccountState& s = State();
    std::lock_guard<std::mutex> hold(s.lock);
    return Convert(s.Source().UserDomain());
}

Domain GroupDomain() {
    AccountState& s = State();
    std::lock_guard<std::mutex> hold(s.lock);
    return Convert(s.Source().GroupDomain());
}

// A Unix user or group by name: its SID is the domain's SID with the uid or
// gid appended.
DWORD FindUnixAccount(const WString& name, const Domain& domain,
                      DWORD (*find)(const std::string&, AccountEntry&), SID_NAME_USE use,
                      Account& account) {
    std::string utf8;
    if (name.empty() || !Utf16ToUtf8Strict(name, utf8))
        return ERROR_NONE_MAPPED;
    AccountEntry entry;
    DWORD error = find(utf8, entry);
    if (error != ERROR_SUCCESS)
        return error;
    account.sid = AppendRid(domain.sid, entry.id);
    if (account.sid.empty())
        return ERROR_NONE_MAPPED;
    account.name = name;
    account.domain = domain.name;
    account.use = use;
    return ERROR_SUCCESS;
}

DWORD FindUnixUser(const WString& name, const Domain& domain, Account& account) {
    return FindUnixAccount(name, domain, FindUser, SidTypeUser, account);
}

DWORD FindUnixGroup(const WString& name, const Domain& domain, Account& account) {
    return FindUnixAccount(name, domain, FindGroup, SidTypeGroup, account);
}

void FromTable(const TableAccount& entry, Account& account) {
    account.sid = entry.sid;
    account.name = entry.name;
    account.domain = entry.domain;
    account.use = entry.use;
}

// A table account by name; with a domain given, only in that domain.
bool FindInTable(const WString& name, const WString* domain, Account& account) {
    for (const TableAccount& entry : Table()) {
        if (!SameIgnoringCase(name, entry.name))
            continue;
        if (domain != nullptr && !SameIgnoringCase(*domain, entry.domain))
            continue;
        FromTable(entry, account);
        return true;
    }
    return false;
}

// ---- Accounts in Windows terms (a source such as winbind) -----------------------

std::vector<std::string> SearchDomains() {
    AccountState& s = State();
    std::lock_guard<std::mutex> hold(s.lock);
    return s.Source().SearchDomains();
}

bool FromSource(const SourceAccount& found, Account& account) {
    WString name, domain;
    if (found.sid.empty() || !Utf8ToUtf16Strict(found.name, name) ||
        !Utf8ToUtf16Strict(found.domain, domain))
        return false;
    account.sid = found.sid;
    account.name = name;
    account.domain = domain;
    account.use = found.use;
    return true;
}

// A name in one domain, as the source finds it; ERROR_NOT_SUPPORTED when the
// source names no accounts itself.
DWORD SourceLookupName(const WString& domain, const WString& name, Account& account) {
    std::string domain8, name8;
    if (name.empty() || !Utf16ToUtf8Strict(domain, domain8) || !Utf16ToUtf8Strict(name, name8))
        return ERROR_NONE_MAPPED;
    SourceAccount found;
    DWORD error;
    {
        AccountState& s = State();
        std::lock_guard<std::mutex> hold(s.lock);
        error = s.Source().LookupName(domain8, name8, found);
    }
    if (error != ERROR_SUCCESS)
        return error;
    // The name as asked for, in the domain the source reports.
    found.name = name8;
    return FromSource(found, account) ? ERROR_SUCCESS : ERROR_NONE_MAPPED;
}

DWORD SourceLookupSid(const std::vector<BYTE>& sid, Account& account) {
    SourceAccount found;
    DWORD error;
    {
        AccountState& s = State();
        std::lock_guard<std::mutex> hold(s.lock);
        error = s.Source().LookupSid(sid, found);
    }
    if (error != ERROR_SUCCESS)
        return error;
    found.sid = sid;
    return FromSource(found, account) ? ERROR_SUCCESS : ERROR_NONE_MAPPED;
}

// Name -> account, as LookupAccountNameW resolves it.
DWORD ResolveName(const WString& text, Account& account) {
    Domain users = UserDomain();
    Domain groups = GroupDomain();
    size_t slash = text.find(WCHAR('\\'));
    if (slash != WString::npos) {
        WString domain = text.substr(0, slash);
        WString name = text.substr(slash + 1);
        if (!users.name.empty() && SameIgnoringCase(domain, users.name))
            return FindUnixUser(name, users, account);
        if (!groups.name.empty() && SameIgnoringCase(domain, groups.name))
            return FindUnixGroup(name, groups, account);
        if (FindInTable(name, &domain, account))
            return ERROR_SUCCESS;
        DWORD error = SourceLookupName(domain, name, account);
        return error == ERROR_NOT_SUPPORTED ? ERROR_NONE_MAPPED : error;
    }
    if (text.empty())
        return ERROR_NONE_MAPPED;
    // A source that names accounts itself: Windows' order, the well-known and
    // builtin accounts first, then its domains, then the Unix users and groups.
    std::vector<std::string> domains = SearchDomains();
    if (!domains.empty()) {
        if (FindInTable(text, nullptr, account))
            return ERROR_SUCCESS;
        for (const std::string& d : domains) {
            WString domain;
            if (!Utf8ToUtf16Strict(d, domain))
                continue;
            DWORD error = SourceLookupName(domain, text, account);
            if (error != ERROR_NONE_MAPPED && error != ERROR_NOT_SUPPORTED)
                return error;
        }
    }
    DWORD error = FindUnixUser(text, users, account);
    if (error != ERROR_NONE_MAPPED)
        return error;
    error = FindUnixGroup(text, groups, account);
    if (error != ERROR_NONE_MAPPED)
        return error;
    return FindInTable(text, nullptr, account) ? ERROR_SUCCESS : ERROR_NONE_MAPPED;
}

// Puts the qualified DOMAIN\name in the name unless the bare name leads back to
// the same SID (see the top of this file).
DWORD RememberedName(const WString& text, Account& account);

DWORD ChooseTravellingName(Account& account) {
    if (account.domain.empty())
        return ERROR_SUCCESS;
    Account back;
    DWORD error = RememberedName(account.name, back);
    if (error == ERROR_SUCCESS && back.sid == account.sid)
        return ERROR_SUCCESS;
    if (error != ERROR_SUCCESS && error != ERROR_NONE_MAPPED)
        return error;
    account.name = account.domain + WCHAR('\\') + account.name;
    return ERROR_SUCCESS;
}

// SID -> account, as LookupAccountSidW names it.
DWORD ResolveSid(const std::vector<BYTE>& bytes, Account& account) {
    for (const TableAccount& entry : Table()) {
        if (entry.sid == bytes) {
            FromTable(entry, account);
            return ChooseTravellingName(account);
        }
    }
    DWORD named = SourceLookupSid(bytes, account);
    if (named == ERROR_SUCCESS)
        return ChooseTravellingName(account);
    if (named != ERROR_NONE_MAPPED && named != ERROR_NOT_SUPPORTED)
        return named;
    Domain users = UserDomain();
    Domain groups = GroupDomain();
    uint32_t id;
    AccountEntry entry;
    DWORD error;
    if (SplitRid(bytes, users.sid, id)) {
        error = FindUser(id, entry);
        account.domain = users.name;
        account.use = SidTypeUser;
    } else if (SplitRid(bytes, groups.sid, id)) {
        error = FindGroup(id, entry);
        account.domain = groups.name;
        account.use = SidTypeGroup;
    } else {
        return ERROR_NONE_MAPPED;
    }
    if (error != ERROR_SUCCESS)
        return error;
    if (entry.name.empty() || !Utf8ToUtf16Strict(entry.name, account.name))
        return ERROR_NONE_MAPPED;
    account.sid = bytes;
    return ChooseTravellingName(account);
}

// The answers of the two lookups, kept with the answers of the source (a found
// account or ERROR_NONE_MAPPED), so that a repeated lookup does no work.
struct Answered {
    DWORD error;
    Account account;
};

struct ResultCache {
    std::mutex lock;
    std::map<WString, Answered> byName;
    std::map<std::vector<BYTE>, Answered> bySid;
};

ResultCache& Results() {
    static ResultCache* results = new ResultCache; // lives until the process ends
    return *results;
}

void ClearResults() {
    ResultCache& r = Results();
    std::lock_guard<std::mutex> hold(r.lock);
    r.byName.clear();
    r.bySid.clear();
}

template <typename Key, typename Resolve>
DWORD Remembered(std::map<Key, Answered>& cache, const Key& key, Resolve resolve,
                 Account& account) {
    ResultCache& r = Results();
    {
        std::lock_guard<std::mutex> hold(r.lock);
        typename std::map<Key, Answered>::const_iterator found = cache.find(key);
        if (found != cache.end()) {
            account = found->second.account;
            return found->second.error;
        }
    }
    DWORD error = resolve(account);
    if (error == ERROR_SUCCESS || error == ERROR_NONE_MAPPED) {
        std::lock_guard<std::mutex> hold(r.lock);
        cache[key] = Answered{error, account};
    }
    return error;
}

// ResolveName, answered once per name.
DWORD RememberedName(const WString& text, Account& account) {
    return Remembered(
        Results().byName, text, [&](Account& a) { return ResolveName(text, a); }, account);
}

bool IsLocalSystem(LPCWSTR systemName) {
    return systemName == nullptr || systemName[0] == 0;
}

// Copies text and its terminator into a buffer known to be large enough.
void CopyText(const WString& text, LPWSTR buffer) {
    memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));
    buffer[text.size()] = 0;
}

} // namespace

AccountDomain AccountSource::UserDomain() {
    return AccountDomain{kUnixUserDomain, UnixDomainSid(false)};
}

AccountDomain AccountSource::GroupDomain() {
    return AccountDomain{kUnixGroupDomain, UnixDomainSid(true)};
}

DWORD AccountSource::SidToUnixId(const std::vector<BYTE>&, UnixId&) {
    return ERROR_NONE_MAPPED;
}

DWORD AccountSource::UserGroupIds(uint32_t, std::vector<uint32_t>&) {
    return ERROR_NONE_MAPPED;
}

DWORD AccountSource::ListUserIds(std::vector<uint32_t>&) {
    return ERROR_NOT_SUPPORTED;
}

DWORD AccountSource::LookupName(const std::string&, const std::string&, SourceAccount&) {
    return ERROR_NOT_SUPPORTED;
}

DWORD AccountSource::LookupSid(const std::vector<BYTE>&, SourceAccount&) {
    return ERROR_NOT_SUPPORTED;
}

std::vector<std::string> AccountSource::SearchDomains() {
    return std::vector<std::string>();
}

DWORD AccountSource::MachineDomainSid(std::vector<BYTE>&) {
    return ERROR_NOT_SUPPORTED;
}

namespace {
std::atomic<unsigned> generation{0};
} // namespace

unsigned AccountCacheGeneration() {
    return generation.load();
}

AccountSource* SetAccountSource(AccountSource* source) {
    AccountState& s = State();
    std::lock_guard<std::mutex> hold(s.lock);
    AccountSource* old = s.installed;
    s.installed = source;
    s.Clear();
    ClearResults();
    ++generation;
    return old;
}

void ClearAccountCache() {
    AccountState& s = State();
    {
        std::lock_guard<std::mutex> hold(s.lock);
        s.Clear();
    }
    ClearResults();
    ++generation;
}

BOOL LookupAccountNameW(LPCWSTR systemName, LPCWSTR accountName, PSID sid, LPDWORD cbSid,
                        LPWSTR domainName, LPDWORD cchDomainName, PSID_NAME_USE use) {
    if (Tracing())
        TraceCall("LookupAccountNameW",
                  accountName != nullptr ? WideToNarrowShown(accountName, WideLength(accountName))
                                         : "");
    if (accountName == nullptr || cbSid == nullptr || cchDomainName == nullptr || use == nullptr ||
        (sid == nullptr && *cbSid != 0) || (domainName == nullptr && *cchDomainName != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!IsLocalSystem(systemName)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    Account account;
    WString text(accountName);
    DWORD error = RememberedName(text, account);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    DWORD sidNeeded = static_cast<DWORD>(account.sid.size());
    DWORD domainNeeded = static_cast<DWORD>(account.domain.size() + 1);
    if (*cbSid < sidNeeded || *cchDomainName < domainNeeded) {
        *cbSid = sidNeeded;
        *cchDomainName = domainNeeded;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    memcpy(sid, account.sid.data(), account.sid.size());
    // A test can make the lookup hand back a malformed SID, as a faulty system might.
    if (InjectedFault("LookupAccountNameW.CorruptSid"))
        static_cast<BYTE*>(sid)[0] = 0;
    CopyText(account.domain, domainName);
    *cbSid = sidNeeded;
    *cchDomainName = domainNeeded - 1;
    *use = account.use;
    return TRUE;
}

BOOL LookupAccountSidW(LPCWSTR systemName, PSID sid, LPWSTR name, LPDWORD cchName,
                       LPWSTR domainName, LPDWORD cchDomainName, PSID_NAME_USE use) {
    if (sid == nullptr || cchName == nullptr || cchDomainName == nullptr || use == nullptr ||
        !IsValidSid(sid) || (name == nullptr && *cchName != 0) ||
        (domainName == nullptr && *cchDomainName != 0)) {
        TraceCall("LookupAccountSidW", "");
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const BYTE* bytes = static_cast<const BYTE*>(sid);
    if (Tracing())
        TraceCall("LookupAccountSidW", SidToText(bytes));
    if (!IsLocalSystem(systemName)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    Account account;
    std::vector<BYTE> key(bytes, bytes + GetLengthSid(sid));
    DWORD error = Remembered(
        Results().bySid, key, [&](Account& a) { return ResolveSid(key, a); }, account);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    DWORD nameNeeded = static_cast<DWORD>(account.name.size() + 1);
    DWORD domainNeeded = static_cast<DWORD>(account.domain.size() + 1);
    if (*cchName < nameNeeded || *cchDomainName < domainNeeded) {
        *cchName = nameNeeded;
        *cchDomainName = domainNeeded;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    CopyText(account.name, name);
    CopyText(account.domain, domainName);
    *cchName = nameNeeded - 1;
    *cchDomainName = domainNeeded - 1;
    *use = account.use;
    return TRUE;
}

DWORD SidToUnixId(const BYTE* sid, UnixId& id) {
    const DWORD length = GetLengthSid(const_cast<BYTE*>(sid));
    if (UnixIdOfSid(sid, length, id))
        return ERROR_SUCCESS;
    std::vector<BYTE> key(sid, sid + length);
    AccountState& s = State();
    std::lock_guard<std::mutex> hold(s.lock);
    auto found = s.unixIds.find(key);
    if (found == s.unixIds.end()) {
        UnixId answer;
        DWORD error = s.Source().SidToUnixId(key, answer);
        if (error != ERROR_SUCCESS && error != ERROR_NONE_MAPPED)
            return error;
        found = s.unixIds.emplace(key, std::make_pair(error, answer)).first;
    }
    if (found->second.first == ERROR_SUCCESS)
        id = found->second.second;
    return found->second.first;
}

namespace {

// The groups of uid through the cache; the caller holds the lock.
DWORD GroupsOf(AccountState& s, uint32_t uid, const std::vector<uint32_t>*& gids) {
    auto found = s.userGroups.find(uid);
    if (found == s.userGroups.end()) {
        std::vector<uint32_t> list;
        DWORD error = s.Source().UserGroupIds(uid, list);
        if (error != ERROR_SUCCESS && error != ERROR_NONE_MAPPED)
            return error;
        if (error != ERROR_SUCCESS)
            list.clear();
        found = s.userGroups.emplace(uid, std::make_pair(error, std::move(list))).first;
    }
    gids = &found->second.second;
    return found->second.first;
}

} // namespace

bool UnixUserInGroup(uint32_t uid, uint32_t gid) {
    AccountState& s = State();
    std::lock_guard<std::mutex> hold(s.lock);
    const std::vector<uint32_t>* gids = nullptr;
    DWORD error = GroupsOf(s, uid, gids);
    if (error != ERROR_SUCCESS)
        return false;
    for (uint32_t member : *gids)
        if (member == gid)
            return true;
    return false;
}

DWORD UnixUserGroups(uint32_t uid, std::vector<uint32_t>& gids) {
    AccountState& s = State();
    std::lock_guard<std::mutex> hold(s.lock);
    const std::vector<uint32_t>* found = nullptr;
    DWORD error = GroupsOf(s, uid, found);
    if (error == ERROR_SUCCESS)
        gids = *found;
    return error;
}

DWORD ListUnixUsers(std::vector<uint32_t>& uids) {
    AccountState& s = State();
    std::lock_guard<std::mutex> hold(s.lock);
    if (!s.listed) {
        std::vector<uint32_t> list;
        DWORD error = s.Source().ListUserIds(list);
        if (error == ERROR_SUCCESS) {
            std::sort(list.begin(), list.end());
            list.erase(std::unique(list.begin(), list.end()), list.end());
        }
        s.listed = true;
        s.listError = error;
        s.listedUids.swap(list);
    }
    if (s.listError == ERROR_SUCCESS)
        uids = s.listedUids;
    return s.listError;
}
