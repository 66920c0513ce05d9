// Accounts through the winbindd of a Samba server (libwbclient).
//
// On a Samba file server the accounts that Windows clients see are the
// server's own (S-1-5-21-<server SID>-RID: its passdb users, "None", group
// mappings), a domain's on a member server, BUILTIN, and the Unix users and
// groups as "Unix User" and "Unix Group" (S-1-22-1-uid, S-1-22-2-gid).
// winbindd names all of them and maps them to uids and gids, so where it
// answers, names and SIDs go through it; users and groups by uid and gid, and a
// user's groups, still come from NSS. Bare names are looked for in the server's
// own domain (its NetBIOS name), then in its workgroup or primary domain.
//
// libwbclient talks to winbindd over a socket; whether one answers is checked
// once per process, with a ping. Without one nothing here is used.
#include "platform/posix/winapi/accounts/accounts.h"

#ifdef ACLFERRY_HAVE_WBCLIENT

#include "platform/posix/winapi/byteorder.h"
#include "platform/posix/winapi/security/security.h"

#include <cstring>
#include <sys/types.h>
// libwbclient's header declares C functions without saying so.
extern "C" {
#include <wbclient.h>
}

namespace {

DWORD WbcError(wbcErr err) {
    switch (err) {
    case WBC_ERR_SUCCESS:
        return ERROR_SUCCESS;
    case WBC_ERR_NO_MEMORY:
        return ERROR_NOT_ENOUGH_MEMORY;
    case WBC_ERR_DOMAIN_NOT_FOUND:
    case WBC_ERR_INVALID_SID:
    case WBC_ERR_INVALID_PARAM:
    case WBC_ERR_UNKNOWN_USER:
    case WBC_ERR_UNKNOWN_GROUP:
        return ERROR_NONE_MAPPED;
    default:
        return ERROR_INTERNAL_DB_ERROR;
    }
}

bool ToWbcSid(const std::vector<BYTE>& sid, wbcDomainSid& out) {
    if (sid.size() < 8 || ValidSidLength(sid.data(), sid.size()) != sid.size() ||
        sid[1] > WBC_MAXSUBAUTHS)
        return false;
    memset(&out, 0, sizeof out);
    out.sid_rev_num = sid[0];
    out.num_auths = sid[1];
    memcpy(out.id_auth, sid.data() + 2, 6);
    for (int i = 0; i < sid[1]; ++i) {
        const BYTE* p = sid.data() + 8 + 4 * i;
        out.sub_auths[i] = ReadLe32(p);
    }
    return true;
}

std::vector<BYTE> FromWbcSid(const wbcDomainSid& sid) {
    std::vector<BYTE> out(8 + 4 * static_cast<size_t>(sid.num_auths));
    out.clear();
    out.push_back(sid.sid_rev_num);
    out.push_back(sid.num_auths);
    for (int i = 0; i < 6; ++i)
        out.push_back(sid.id_auth[i]);
    for (int i = 0; i < sid.num_auths && i < WBC_MAXSUBAUTHS; ++i)
        PutLe32(out, sid.sub_auths[i]);
    return out;
}

class WinbindSource : public AccountSource {
  public:
    WinbindSource(std::string server, std::string workgroup)
        : server_(std::move(server)), workgroup_(std::move(workgroup)) {}

    DWORD FindUserByName(const std::string& name, AccountEntry& entry) override {
        return Nss().FindUserByName(name, entry);
    }
    DWORD FindUserById(uint32_t uid, AccountEntry& entry) override {
        return Nss().FindUserById(uid, entry);
    }
    DWORD FindGroupByName(const std::string& name, AccountEntry& entry) override {
        return Nss().FindGroupByName(name, entry);
    }
    DWORD FindGroupById(uint32_t gid, AccountEntry& entry) override {
        return Nss().FindGroupById(gid, entry);
    }
    DWORD UserGroupIds(uint32_t uid, std::vector<uint32_t>& gids) override {
        return Nss().UserGroupIds(uid, gids);
    }
    DWORD ListUserIds(std::vector<uint32_t>& uids) override { return Nss().ListUserIds(uids); }

    DWORD SidToUnixId(const std::vector<BYTE>& sid, UnixId& id) override {
        wbcDomainSid w;
        if (!ToWbcSid(sid, w))
            return ERROR_NONE_MAPPED;
        SourceAccount account;
        DWORD error = LookupSid(sid, account);
        if (error != ERROR_SUCCESS)
            return error;
        if (account.use == SidTypeUser || account.use == SidTypeComputer) {
            uid_t uid;
            error = WbcError(wbcSidToUid(&w, &uid));
            if (error == ERROR_SUCCESS)
                id = {false, static_cast<uint32_t>(uid)};
            return error;
        }
        gid_t gid;
        error = WbcError(wbcSidToGid(&w, &gid));
        if (error == ERROR_SUCCESS)
            id = {true, static_cast<uint32_t>(gid)};
        return error;
    }

    DWORD LookupName(const std::string& domain, const std::string& name,
                     SourceAccount& account) override {
        wbcDomainSid sid;
        wbcSidType type = WBC_SID_NAME_USE_NONE;
        DWORD error = WbcError(wbcLookupName(domain.c_str(), name.c_str(), &sid, &type));
        if (error != ERROR_SUCCESS)
            return error;
        if (type == WBC_SID_NAME_DOMAIN || type == WBC_SID_NAME_INVALID ||
            type == WBC_SID_NAME_UNKNOWN || type == WBC_SID_NAME_DELETED)
            return ERROR_NONE_MAPPED;
        account.sid = FromWbcSid(sid);
        account.name = name;
        account.domain = domain;
        account.use = static_cast<SID_NAME_USE>(type);
        // The domain as the server spells it.
        SourceAccount named;
        if (LookupSid(account.sid, named) == ERROR_SUCCESS)
            account.domain = named.domain;
        return ERROR_SUCCESS;
    }

    DWORD LookupSid(const std::vector<BYTE>& sid, SourceAccount& account) override {
        wbcDomainSid w;
        if (!ToWbcSid(sid, w))
            return ERROR_NONE_MAPPED;
        char* domain = nullptr;
        char* name = nullptr;
        wbcSidType type = WBC_SID_NAME_USE_NONE;
        DWORD error = WbcError(wbcLookupSid(&w, &domain, &name, &type));
        if (error == ERROR_SUCCESS) {
            if (name == nullptr || name[0] == 0 || type == WBC_SID_NAME_DOMAIN ||
                type == WBC_SID_NAME_INVALID || type == WBC_SID_NAME_UNKNOWN ||
                type == WBC_SID_NAME_DELETED) {
                error = ERROR_NONE_MAPPED;
            } else {
                account.sid = sid;
                account.name = name;
                account.domain = domain != nullptr ? domain : "";
                account.use = static_cast<SID_NAME_USE>(type);
            }
        }
        wbcFreeMemory(domain);
        wbcFreeMemory(name);
        return error;
    }

    std::vector<std::string> SearchDomains() override {
        std::vector<std::string> domains;
        if (!server_.empty())
            domains.push_back(server_);
        if (!workgroup_.empty() && workgroup_ != server_)
            domains.push_back(workgroup_);
        return domains;
    }

    DWORD MachineDomainSid(std::vector<BYTE>& sid) override {
        struct wbcDomainInfo* info = nullptr;
        DWORD error = WbcError(wbcDomainInfo(server_.c_str(), &info));
        if (error == ERROR_SUCCESS)
            sid = FromWbcSid(info->sid);
        wbcFreeMemory(info);
        return error;
    }

  private:
    static AccountSource& Nss() { return NssAccountSourceInstance(); }
    std::string server_;
    std::string workgroup_;
};

} // namespace

AccountSource* RunningWinbindSource() {
    static AccountSource* source = []() -> AccountSource* {
        if (!WBC_ERROR_IS_OK(wbcPing()))
            return nullptr;
        struct wbcInterfaceDetails* details = nullptr;
        if (!WBC_ERROR_IS_OK(wbcInterfaceDetails(&details)) || details == nullptr)
            return nullptr;
        std::string server = details->netbios_name != nullptr ? details->netbios_name : "";
        std::string workgroup = details->netbios_domain != nullptr ? details->netbios_domain : "";
        wbcFreeMemory(details);
        return new WinbindSource(server, workgroup); // lives until the process ends
    }();
    return source;
}

#else

AccountSource* RunningWinbindSource() {
    return nullptr; // built without libwbclient
}

#endif
