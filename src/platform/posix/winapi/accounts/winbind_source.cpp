// Accounts through the winbindd of a Samba server.
//
// On a Samba file server the accounts that Windows clients see are the
// server's own (S-1-5-21-<server SID>-RID: its passdb users, "None", group
// mappings), the domain's and its trusted domains' on a member server,
// BUILTIN, and the Unix users and groups as "Unix User" and "Unix Group"
// (S-1-22-1-uid, S-1-22-2-gid). winbindd names all of them and maps them to
// uids and gids, so where it answers, names and SIDs go through it; users and
// groups by uid and gid, and a user's groups, still come from NSS. Bare names
// are looked for in the server's own domain (its NetBIOS name), then in its
// workgroup or primary domain, then in the domains winbindd lists as trusted.
//
// uids and gids become SIDs as the server shows them for a file without a
// stored descriptor: a domain account's id through winbindd's idmap, every
// other id (a local user, a local group, an id without an account) by the
// S-1-22 rule. winbindd's own answer for a local id is not used: it depends on
// what the server was last asked (measured on Samba 4.17: nothing, the S-1-22
// SID, or the passdb SID of the same user, at different times).
//
// Without an answer from winbindd nothing falls back to NSS: the questions fail
// with RPC_S_SERVER_UNAVAILABLE, as they do on a machine set up for winbind
// whose winbindd does not answer at all (UnansweredWinbindSource).
#include "platform/posix/winapi/accounts/winbind.h"

#include "platform/posix/winapi/security/security.h"

namespace {

// The kinds of answer that name an account: a domain, an unknown or a deleted
// account, or an invalid answer names none.
bool IsAccount(SID_NAME_USE use) {
    return use != SidTypeDomain && use != SidTypeInvalid && use != SidTypeUnknown &&
           use != SidTypeDeletedAccount;
}

// The kinds of account that have a uid rather than a gid.
bool HasUid(SID_NAME_USE use) {
    return use == SidTypeUser || use == SidTypeComputer;
}

bool SameIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 'a' + 'A') : a[i];
        char y = b[i] >= 'a' && b[i] <= 'z' ? static_cast<char>(b[i] - 'a' + 'A') : b[i];
        if (x != y)
            return false;
    }
    return true;
}

void AddOnce(std::vector<std::string>& list, const std::string& name) {
    if (name.empty())
        return;
    for (const std::string& have : list)
        if (SameIgnoringCase(have, name))
            return;
    list.push_back(name);
}

} // namespace

WinbindSource::WinbindSource(WinbindClient& client, AccountSource& unix)
    : client_(client), unix_(unix) {}

DWORD WinbindSource::Learn() {
    if (learned_)
        return ERROR_SUCCESS;
    WinbindDetails details;
    DWORD error = client_.Details(details);
    if (error != ERROR_SUCCESS)
        return error;
    std::vector<WinbindDomain> domains;
    error = client_.ListDomains(domains);
    if (error == RPC_S_SERVER_UNAVAILABLE)
        return error;
    if (error != ERROR_SUCCESS)
        domains.clear(); // no list: the server and its workgroup alone
    details_ = details;
    domains_ = domains;
    learned_ = true;
    return ERROR_SUCCESS;
}

DWORD WinbindSource::FindUserByName(const std::string& name, AccountEntry& entry) {
    return unix_.FindUserByName(name, entry);
}

DWORD WinbindSource::FindUserById(uint32_t uid, AccountEntry& entry) {
    return unix_.FindUserById(uid, entry);
}

DWORD WinbindSource::FindGroupByName(const std::string& name, AccountEntry& entry) {
    return unix_.FindGroupByName(name, entry);
}

DWORD WinbindSource::FindGroupById(uint32_t gid, AccountEntry& entry) {
    return unix_.FindGroupById(gid, entry);
}

DWORD WinbindSource::UserGroupIds(uint32_t uid, std::vector<uint32_t>& gids) {
    return unix_.UserGroupIds(uid, gids);
}

DWORD WinbindSource::SidToUnixId(const std::vector<BYTE>& sid, UnixId& id) {
    SourceAccount account;
    DWORD error = LookupSid(sid, account);
    if (error != ERROR_SUCCESS)
        return error;
    uint32_t number = 0;
    if (HasUid(account.use)) {
        error = client_.SidToUid(sid, number);
        if (error == ERROR_SUCCESS)
            id = UnixId{false, number};
        return error;
    }
    error = client_.SidToGid(sid, number);
    if (error == ERROR_SUCCESS)
        id = UnixId{true, number};
    return error;
}

DWORD WinbindSource::LookupName(const std::string& domain, const std::string& name,
                                SourceAccount& account) {
    if (name.empty())
        return ERROR_NONE_MAPPED;
    std::vector<BYTE> sid;
    SID_NAME_USE use = SidTypeInvalid;
    DWORD error = client_.LookupName(domain, name, sid, use);
    if (error != ERROR_SUCCESS)
        return error;
    if (!IsAccount(use) || sid.empty())
        return ERROR_NONE_MAPPED;
    account.sid = sid;
    account.name = name;
    account.domain = domain;
    account.use = use;
    // The domain as the server spells it.
    SourceAccount named;
    error = LookupSid(account.sid, named);
    if (error == ERROR_SUCCESS)
        account.domain = named.domain;
    else if (error != ERROR_NONE_MAPPED)
        return error;
    return ERROR_SUCCESS;
}

DWORD WinbindSource::LookupSid(const std::vector<BYTE>& sid, SourceAccount& account) {
    if (ValidSidLength(sid.data(), sid.size()) != sid.size() || sid.empty())
        return ERROR_NONE_MAPPED;
    std::string domain, name;
    SID_NAME_USE use = SidTypeInvalid;
    DWORD error = client_.LookupSid(sid, domain, name, use);
    if (error != ERROR_SUCCESS)
        return error;
    // A domain's own SID is named by the domain's name alone: no account.
    if (name.empty() || !IsAccount(use))
        return ERROR_NONE_MAPPED;
    account.sid = sid;
    account.name = name;
    account.domain = domain;
    account.use = use;
    return ERROR_SUCCESS;
}

DWORD WinbindSource::SearchDomains(std::vector<std::string>& domains) {
    DWORD error = Learn();
    if (error != ERROR_SUCCESS)
        return error;
    domains.clear();
    AddOnce(domains, details_.netbiosName);
    AddOnce(domains, details_.netbiosDomain);
    for (const WinbindDomain& d : domains_)
        if (!SameIgnoringCase(d.shortName, "BUILTIN"))
            AddOnce(domains, d.shortName);
    return ERROR_SUCCESS;
}

DWORD WinbindSource::KnownDomains(std::vector<std::string>& domains) {
    DWORD error = SearchDomains(domains);
    if (error != ERROR_SUCCESS)
        return error;
    AddOnce(domains, details_.dnsDomain);
    for (const WinbindDomain& d : domains_) {
        AddOnce(domains, d.shortName);
        AddOnce(domains, d.dnsName);
    }
    return ERROR_SUCCESS;
}

DWORD WinbindSource::MachineDomainSid(std::vector<BYTE>& sid) {
    DWORD error = Learn();
    if (error != ERROR_SUCCESS)
        return error;
    return client_.DomainSid(details_.netbiosName, sid);
}

DWORD WinbindSource::PrimaryDomainSid(std::vector<BYTE>& sid) {
    DWORD error = Learn();
    if (error != ERROR_SUCCESS)
        return error;
    // A member's workgroup is its domain, which winbindd lists with its SID;
    // a standalone server's workgroup is no domain, and the server is its own.
    if (!SameIgnoringCase(details_.netbiosDomain, details_.netbiosName)) {
        for (const WinbindDomain& d : domains_) {
            if (SameIgnoringCase(d.shortName, details_.netbiosDomain) && !d.sid.empty()) {
                sid = d.sid;
                return ERROR_SUCCESS;
            }
        }
    }
    return MachineDomainSid(sid);
}

DWORD WinbindSource::UnixIdToSid(const UnixId& id, std::vector<BYTE>& sid) {
    std::vector<BYTE> mapped;
    DWORD error = id.group ? client_.GidToSid(id.id, mapped) : client_.UidToSid(id.id, mapped);
    if (error != ERROR_SUCCESS && error != ERROR_NONE_MAPPED)
        return error;
    if (error == ERROR_SUCCESS && ValidSidLength(mapped.data(), mapped.size()) == mapped.size() &&
        !mapped.empty()) {
        // Only a domain account's mapping is the server's own view; a Unix id
        // SID or one of the server's own accounts stands for a local id.
        UnixId unix;
        std::vector<BYTE> machine;
        DWORD known = MachineDomainSid(machine);
        if (known != ERROR_SUCCESS && known != ERROR_NONE_MAPPED)
            return known;
        DWORD rid = 0;
        if (!UnixIdOfSid(mapped.data(), mapped.size(), unix) && SidAuthority(mapped.data()) != 22 &&
            (known != ERROR_SUCCESS || !SplitRid(mapped, machine, rid))) {
            sid = mapped;
            return ERROR_SUCCESS;
        }
    }
    sid = UnixIdSid(id);
    return ERROR_SUCCESS;
}

// ---- A machine whose winbindd does not answer ------------------------------------

AccountDomain UnansweredWinbindSource::UserDomain() {
    return AccountSource::UserDomain();
}

AccountDomain UnansweredWinbindSource::GroupDomain() {
    return AccountSource::GroupDomain();
}

DWORD UnansweredWinbindSource::FindUserByName(const std::string&, AccountEntry&) {
    return RPC_S_SERVER_UNAVAILABLE;
}

DWORD UnansweredWinbindSource::FindUserById(uint32_t, AccountEntry&) {
    return RPC_S_SERVER_UNAVAILABLE;
}

DWORD UnansweredWinbindSource::FindGroupByName(const std::string&, AccountEntry&) {
    return RPC_S_SERVER_UNAVAILABLE;
}

DWORD UnansweredWinbindSource::FindGroupById(uint32_t, AccountEntry&) {
    return RPC_S_SERVER_UNAVAILABLE;
}

DWORD UnansweredWinbindSource::UserGroupIds(uint32_t, std::vector<uint32_t>&) {
    return RPC_S_SERVER_UNAVAILABLE;
}

DWORD UnansweredWinbindSource::SidToUnixId(const std::vector<BYTE>&, UnixId&) {
    return RPC_S_SERVER_UNAVAILABLE;
}

DWORD UnansweredWinbindSource::LookupName(const std::string&, const std::string&, SourceAccount&) {
    return RPC_S_SERVER_UNAVAILABLE;
}

DWORD UnansweredWinbindSource::LookupSid(const std::vector<BYTE>&, SourceAccount&) {
    return RPC_S_SERVER_UNAVAILABLE;
}

DWORD UnansweredWinbindSource::SearchDomains(std::vector<std::string>&) {
    return RPC_S_SERVER_UNAVAILABLE;
}

DWORD UnansweredWinbindSource::KnownDomains(std::vector<std::string>&) {
    return RPC_S_SERVER_UNAVAILABLE;
}

DWORD UnansweredWinbindSource::MachineDomainSid(std::vector<BYTE>&) {
    return RPC_S_SERVER_UNAVAILABLE;
}

DWORD UnansweredWinbindSource::PrimaryDomainSid(std::vector<BYTE>&) {
    return RPC_S_SERVER_UNAVAILABLE;
}

DWORD UnansweredWinbindSource::UnixIdToSid(const UnixId&, std::vector<BYTE>&) {
    return RPC_S_SERVER_UNAVAILABLE;
}
