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
// regard to case; a domain that this machine does not know fails with
// ERROR_NO_SUCH_DOMAIN. A bare name must mean one account: it is looked for in
// the table (whose names, as on Windows, ignore case), in every domain the
// source searches (a Samba server's own accounts, its primary domain, the
// domains it trusts) and among the Unix users and groups (the user first, then
// the group, matched exactly as NSS matches them; a user's own same-named group
// is not another account). When it finds more than one account it fails with
// ERROR_DS_NAME_ERROR_NOT_UNIQUE, and AccountsNamed lists them. A Unix account
// whose uid or gid is that of an account found before it (a Samba server's
// passdb user is also a Unix user) is that account. A domain is no account: a
// domain's own name does not resolve.
//
// Linux gives most users a group of the same name (alice the user, alice the
// group), which Windows never has within one domain. The caller of
// LookupAccountSidW usually keeps only the name buffer, and that name must lead
// back to the same SID, or a group ACE would come back as a user ACE after a
// capture and a restore, or a name would land on another account of the same
// name where it is restored. So LookupAccountSidW puts the bare name in the
// name buffer only when LookupAccountNameW of that bare name gives the same SID
// again, and never for a Unix group, which may meet a same-named user on
// another machine. Otherwise the name buffer holds the qualified text, for
// instance "Unix Group\alice" or "TRIAL\alice", which LookupAccountNameW
// resolves back to the same account. The domain buffer holds the domain in
// both cases ("Unix Group").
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
    std::map<std::pair<bool, uint32_t>, std::vector<BYTE>> idSids;
    std::map<uint32_t, std::vector<uint32_t>> userGroups;
    // The SIDs that relative SIDs are relative to, by RelativeBase, once known.
    struct Base {
        bool known = false;
        std::vector<BYTE> sid;
    } bases[3];

    AccountSource& Source() {
        if (installed != nullptr)
            return *installed;
        // What the machine calls for (a Samba server's winbindd), else NSS;
        // decided once.
        static AccountSource* machine = MachineAccountSource();
        return machine != nullptr ? *machine : NssAccountSourceInstance();
    }
    void Clear() {
        usersByName.clear();
        usersById.clear();
        groupsByName.clear();
        groupsById.clear();
        unixIds.clear();
        idSids.clear();
        userGroups.clear();
        for (Base& base : bases)
            base.known = false;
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

// A table account by name; with a domain given, only in that domain. A
// domain (BUILTIN) is no account.
bool FindInTable(const WString& name, const WString* domain, Account& account) {
    for (const TableAccount& entry : Table()) {
        if (entry.use == SidTypeDomain || !SameIgnoringCase(name, entry.name))
            continue;
        if (domain != nullptr && !SameIgnoringCase(*domain, entry.domain))
            continue;
        FromTable(entry, account);
        return true;
    }
    return false;
}

// ---- Accounts in Windows terms (a source such as winbind) -----------------------

// The domains a bare name is looked for in; none (and no error) for a source
// that names no accounts itself.
DWORD SearchDomains(std::vector<WString>& domains) {
    std::vector<std::string> names;
    DWORD error;
    {
        AccountState& s = State();
        std::lock_guard<std::mutex> hold(s.lock);
        error = s.Source().SearchDomains(names);
    }
    domains.clear();
    if (error == ERROR_NOT_SUPPORTED)
        return ERROR_SUCCESS;
    if (error != ERROR_SUCCESS)
        return error;
    for (const std::string& name : names) {
        WString domain;
        if (Utf8ToUtf16Strict(name, domain))
            domains.push_back(domain);
    }
    return ERROR_SUCCESS;
}

// Whether this machine knows a domain of that name: the table's domains, Unix
// User and Unix Group, and the domains the source knows. An error when the
// source cannot say.
DWORD IsKnownDomain(const WString& domain, bool& known) {
    known = domain.empty();
    for (const TableAccount& entry : Table())
        known = known || (!entry.domain.empty() && SameIgnoringCase(domain, entry.domain));
    Domain users = UserDomain();
    Domain groups = GroupDomain();
    known = known || SameIgnoringCase(domain, users.name) || SameIgnoringCase(domain, groups.name);
    if (known)
        return ERROR_SUCCESS;
    std::vector<std::string> names;
    DWORD error;
    {
        AccountState& s = State();
        std::lock_guard<std::mutex> hold(s.lock);
        error = s.Source().KnownDomains(names);
    }
    if (error == ERROR_NOT_SUPPORTED)
        return ERROR_SUCCESS;
    if (error != ERROR_SUCCESS)
        return error;
    for (const std::string& name : names) {
        WString wide;
        known = known || (Utf8ToUtf16Strict(name, wide) && SameIgnoringCase(domain, wide));
    }
    return ERROR_SUCCESS;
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

// Whether a Unix account (uid or gid id) is an account found before it: the
// same user or group that another domain names (a Samba server's passdb user is
// also a Unix user).
DWORD IsFoundAlready(const UnixId& id, const std::vector<Account>& found, bool& already) {
    already = false;
    for (const Account& other : found) {
        UnixId mapped;
        DWORD error = SidToUnixId(other.sid.data(), mapped);
        if (error == ERROR_NONE_MAPPED)
            continue;
        if (error != ERROR_SUCCESS)
            return error;
        if (mapped.group == id.group && mapped.id == id.id) {
            already = true;
            return ERROR_SUCCESS;
        }
    }
    return ERROR_SUCCESS;
}

// Adds account to the accounts a bare name means, unless one with its SID is
// there already.
void AddCandidate(std::vector<Account>& found, const Account& account) {
    for (const Account& other : found)
        if (other.sid == account.sid)
            return;
    found.push_back(account);
}

// Every account a bare name means, in the order they are looked for.
DWORD FindEveryAccount(const WString& text, std::vector<Account>& found) {
    found.clear();
    Account account;
    if (FindInTable(text, nullptr, account))
        AddCandidate(found, account);
    std::vector<WString> domains;
    DWORD error = SearchDomains(domains);
    if (error != ERROR_SUCCESS)
        return error;
    for (const WString& domain : domains) {
        error = SourceLookupName(domain, text, account);
        if (error == ERROR_SUCCESS)
            AddCandidate(found, account);
        else if (error != ERROR_NONE_MAPPED && error != ERROR_NOT_SUPPORTED)
            return error;
    }
    // The Unix user, else the group: a user's own group is no second account.
    Domain users = UserDomain();
    Domain groups = GroupDomain();
    error = FindUnixUser(text, users, account);
    bool group = false;
    if (error == ERROR_NONE_MAPPED) {
        error = FindUnixGroup(text, groups, account);
        group = true;
    }
    if (error == ERROR_NONE_MAPPED)
        return ERROR_SUCCESS;
    if (error != ERROR_SUCCESS)
        return error;
    DWORD id = 0;
    SplitRid(account.sid, group ? groups.sid : users.sid, id);
    bool already = false;
    error = IsFoundAlready(UnixId{group, id}, found, already);
    if (error != ERROR_SUCCESS)
        return error;
    if (!already)
        AddCandidate(found, account);
    return ERROR_SUCCESS;
}

// Name -> account, as LookupAccountNameW resolves it; for a bare name that
// means several accounts, ERROR_DS_NAME_ERROR_NOT_UNIQUE with them all in
// candidates.
DWORD ResolveName(const WString& text, Account& account, std::vector<Account>& candidates) {
    candidates.clear();
    size_t slash = text.find(WCHAR('\\'));
    if (slash != WString::npos) {
        WString domain = text.substr(0, slash);
        WString name = text.substr(slash + 1);
        Domain users = UserDomain();
        Domain groups = GroupDomain();
        if (!users.name.empty() && SameIgnoringCase(domain, users.name))
            return FindUnixUser(name, users, account);
        if (!groups.name.empty() && SameIgnoringCase(domain, groups.name))
            return FindUnixGroup(name, groups, account);
        if (FindInTable(name, &domain, account))
            return ERROR_SUCCESS;
        DWORD error = SourceLookupName(domain, name, account);
        if (error != ERROR_NONE_MAPPED && error != ERROR_NOT_SUPPORTED)
            return error;
        bool known = false;
        error = IsKnownDomain(domain, known);
        if (error != ERROR_SUCCESS)
            return error;
        return known ? ERROR_NONE_MAPPED : ERROR_NO_SUCH_DOMAIN;
    }
    if (text.empty())
        return ERROR_NONE_MAPPED;
    std::vector<Account> found;
    DWORD error = FindEveryAccount(text, found);
    if (error != ERROR_SUCCESS)
        return error;
    if (found.empty())
        return ERROR_NONE_MAPPED;
    if (found.size() > 1) {
        candidates.swap(found);
        return ERROR_DS_NAME_ERROR_NOT_UNIQUE;
    }
    account = found[0];
    return ERROR_SUCCESS;
}

// Puts the qualified DOMAIN\name in the name unless the bare name leads back to
// the same SID (see the top of this file).
DWORD RememberedName(const WString& text, Account& account);

DWORD ChooseTravellingName(Account& account) {
    if (account.domain.empty() || account.use == SidTypeDomain)
        return ERROR_SUCCESS;
    DWORD rid = 0;
    if (!SplitRid(account.sid, GroupDomain().sid, rid)) {
        Account back;
        DWORD error = RememberedName(account.name, back);
        if (error == ERROR_SUCCESS && back.sid == account.sid)
            return ERROR_SUCCESS;
        if (error != ERROR_SUCCESS && error != ERROR_NONE_MAPPED &&
            error != ERROR_DS_NAME_ERROR_NOT_UNIQUE && error != ERROR_NO_SUCH_DOMAIN)
            return error;
    }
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
    std::vector<Account> candidates; // of a name that means several accounts
};

// The answers that say something of the name itself, not of the source.
bool IsAnswer(DWORD error) {
    return error == ERROR_SUCCESS || error == ERROR_NONE_MAPPED ||
           error == ERROR_DS_NAME_ERROR_NOT_UNIQUE || error == ERROR_NO_SUCH_DOMAIN;
}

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
DWORD Remembered(std::map<Key, Answered>& cache, const Key& key, Resolve resolve, Account& account,
                 std::vector<Account>* candidates = nullptr) {
    ResultCache& r = Results();
    {
        std::lock_guard<std::mutex> hold(r.lock);
        typename std::map<Key, Answered>::const_iterator found = cache.find(key);
        if (found != cache.end()) {
            account = found->second.account;
            if (candidates != nullptr)
                *candidates = found->second.candidates;
            return found->second.error;
        }
    }
    std::vector<Account> several;
    DWORD error = resolve(account, several);
    if (IsAnswer(error)) {
        std::lock_guard<std::mutex> hold(r.lock);
        cache[key] = Answered{error, account, several};
    }
    if (candidates != nullptr)
        candidates->swap(several);
    return error;
}

// ResolveName, answered once per name.
DWORD RememberedName(const WString& text, Account& account, std::vector<Account>* candidates) {
    return Remembered(
        Results().byName, text,
        [&](Account& a, std::vector<Account>& c) { return ResolveName(text, a, c); }, account,
        candidates);
}

DWORD RememberedName(const WString& text, Account& account) {
    return RememberedName(text, account, nullptr);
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

DWORD AccountSource::LookupName(const std::string&, const std::string&, SourceAccount&) {
    return ERROR_NOT_SUPPORTED;
}

DWORD AccountSource::LookupSid(const std::vector<BYTE>&, SourceAccount&) {
    return ERROR_NOT_SUPPORTED;
}

DWORD AccountSource::SearchDomains(std::vector<std::string>& domains) {
    domains.clear();
    return ERROR_NOT_SUPPORTED;
}

DWORD AccountSource::KnownDomains(std::vector<std::string>& domains) {
    domains.clear();
    return ERROR_NOT_SUPPORTED;
}

DWORD AccountSource::MachineDomainSid(std::vector<BYTE>&) {
    return ERROR_NOT_SUPPORTED;
}

DWORD AccountSource::PrimaryDomainSid(std::vector<BYTE>&) {
    return ERROR_NOT_SUPPORTED;
}

DWORD AccountSource::UnixIdToSid(const UnixId& id, std::vector<BYTE>& sid) {
    sid = UnixIdSid(id);
    return ERROR_SUCCESS;
}

AccountSource* SetAccountSource(AccountSource* source) {
    AccountState& s = State();
    std::lock_guard<std::mutex> hold(s.lock);
    AccountSource* old = s.installed;
    s.installed = source;
    s.Clear();
    ClearResults();
    return old;
}

void ClearAccountCache() {
    AccountState& s = State();
    {
        std::lock_guard<std::mutex> hold(s.lock);
        s.Clear();
    }
    ClearResults();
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
        Results().bySid, key, [&](Account& a, std::vector<Account>&) { return ResolveSid(key, a); },
        account);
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

bool UnixUserInGroup(uint32_t uid, uint32_t gid) {
    AccountState& s = State();
    std::lock_guard<std::mutex> hold(s.lock);
    auto found = s.userGroups.find(uid);
    if (found == s.userGroups.end()) {
        std::vector<uint32_t> gids;
        DWORD error = s.Source().UserGroupIds(uid, gids);
        if (error != ERROR_SUCCESS && error != ERROR_NONE_MAPPED)
            return false;
        found = s.userGroups.emplace(uid, gids).first;
    }
    for (uint32_t member : found->second)
        if (member == gid)
            return true;
    return false;
}

DWORD UnixIdToSid(const UnixId& id, std::vector<BYTE>& sid) {
    AccountState& s = State();
    std::lock_guard<std::mutex> hold(s.lock);
    std::pair<bool, uint32_t> key(id.group, id.id);
    auto found = s.idSids.find(key);
    if (found == s.idSids.end()) {
        std::vector<BYTE> answer;
        DWORD error = s.Source().UnixIdToSid(id, answer);
        if (error != ERROR_SUCCESS)
            return error;
        found = s.idSids.emplace(key, answer).first;
    }
    sid = found->second;
    return ERROR_SUCCESS;
}

DWORD AccountsNamed(const WString& name, std::vector<WString>& accounts) {
    accounts.clear();
    Account account;
    std::vector<Account> candidates;
    DWORD error = RememberedName(name, account, &candidates);
    if (error == ERROR_SUCCESS)
        candidates.assign(1, account);
    else if (error != ERROR_DS_NAME_ERROR_NOT_UNIQUE)
        return error;
    for (const Account& a : candidates)
        accounts.push_back(a.domain.empty() ? a.name : a.domain + WCHAR('\\') + a.name);
    return error;
}

std::string AccountSourceProblem(DWORD error) {
    if (error == RPC_S_SERVER_UNAVAILABLE)
        return "winbindd is not answering";
    return std::string();
}

const std::vector<BYTE>* RelativeBaseSid(RelativeBase base) {
    AccountState& s = State();
    std::lock_guard<std::mutex> hold(s.lock);
    AccountState::Base& b = s.bases[base == kMachineBase ? 0 : base == kDomainBase ? 1 : 2];
    if (!b.known) {
        std::vector<BYTE> sid;
        DWORD error = base == kMachineBase ? s.Source().MachineDomainSid(sid)
                                           : s.Source().PrimaryDomainSid(sid);
        if (error != ERROR_SUCCESS && error != ERROR_NOT_SUPPORTED && error != ERROR_NONE_MAPPED) {
            SetLastError(error);
            return nullptr;
        }
        // A machine whose source names no domain of its own is its own domain.
        if (error != ERROR_SUCCESS || sid.size() < 8 ||
            ValidSidLength(sid.data(), sid.size()) != sid.size())
            sid = MachineIdDomainSid();
        b.sid = sid;
        b.known = true;
    }
    return &b.sid;
}
