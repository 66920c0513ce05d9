// winbindd's answers through libwbclient, and the account source that the
// machine's own configuration calls for.
//
// libwbclient talks to winbindd over a socket (/run/samba/winbindd/pipe); a
// ping says whether one answers, checked once per process.
#include "platform/posix/winapi/accounts/winbind.h"

#include "platform/posix/winapi/byteorder.h"
#include "platform/posix/winapi/security/security.h"

#ifdef ACLFERRY_HAVE_WBCLIENT

#include <cstring>
#include <sys/types.h>
// libwbclient's header declares C functions without saying so.
extern "C" {
#include <wbclient.h>
}

namespace {

// Maps a libwbclient status to one error number: unknown users, groups, domains and SIDs, and a
// bad parameter, all read as ERROR_NONE_MAPPED; a winbindd that does not answer reads as
// RPC_S_SERVER_UNAVAILABLE; any other status reads as ERROR_INTERNAL_DB_ERROR.
DWORD WbcError(wbcErr err) {
    switch (err) {
    case WBC_ERR_SUCCESS:
        return ERROR_SUCCESS;
    case WBC_ERR_NO_MEMORY:
        return ERROR_NOT_ENOUGH_MEMORY;
    case WBC_ERR_WINBIND_NOT_AVAILABLE:
        return RPC_S_SERVER_UNAVAILABLE;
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

// Reads a SID in its byte form: byte 0 is the revision, byte 1 the subauthority count, bytes 2 to
// 7 the authority, then each subauthority as 32 bits little-endian. For example, a 16-byte SID
// with count 2 fills sub_auths[0] from bytes 8 to 11 and sub_auths[1] from bytes 12 to 15. The
// vector must be exactly the length ValidSidLength finds, and the count must fit WBC_MAXSUBAUTHS.
bool ToWbcSid(const std::vector<BYTE>& sid, wbcDomainSid& out) {
    if (sid.size() < 8 || ValidSidLength(sid.data(), sid.size()) != sid.size() ||
        sid[1] > WBC_MAXSUBAUTHS)
        return false;
    // Zeroing leaves every subauthority past the count at 0.
    memset(&out, 0, sizeof out);
    out.sid_rev_num = sid[0];
    out.num_auths = sid[1];
    memcpy(out.id_auth, sid.data() + 2, 6);
    for (int i = 0; i < sid[1]; ++i)
        out.sub_auths[i] = ReadLe32(sid.data() + 8 + 4 * i);
    return true;
}

// Writes the same byte layout that ToWbcSid reads, so a SID from winbindd compares byte for byte
// with SIDs built elsewhere.
std::vector<BYTE> FromWbcSid(const wbcDomainSid& sid) {
    std::vector<BYTE> out;
    out.reserve(8 + 4 * static_cast<size_t>(sid.num_auths));
    out.push_back(sid.sid_rev_num);
    out.push_back(sid.num_auths);
    for (int i = 0; i < 6; ++i)
        out.push_back(sid.id_auth[i]);
    for (int i = 0; i < sid.num_auths && i < WBC_MAXSUBAUTHS; ++i)
        PutLe32(out, sid.sub_auths[i]);
    return out;
}

// Fields that libwbclient leaves null become empty strings.
std::string Text(const char* text) {
    return text != nullptr ? text : "";
}

class Libwbclient : public WinbindClient {
  public:
    DWORD Ping() override { return WbcError(wbcPing()); }

    DWORD Details(WinbindDetails& details) override {
        struct wbcInterfaceDetails* info = nullptr;
        DWORD error = WbcError(wbcInterfaceDetails(&info));
        // A success without any details is taken as a database error, so the fields below are
        // never read through a null pointer.
        if (error == ERROR_SUCCESS && info == nullptr)
            error = ERROR_INTERNAL_DB_ERROR;
        if (error == ERROR_SUCCESS) {
            details.netbiosName = Text(info->netbios_name);
            details.netbiosDomain = Text(info->netbios_domain);
            details.dnsDomain = Text(info->dns_domain);
        }
        // The details are freed on every path, whether the call succeeded or failed.
        wbcFreeMemory(info);
        return error;
    }

    DWORD ListDomains(std::vector<WinbindDomain>& domains) override {
        struct wbcDomainInfo* list = nullptr;
        size_t count = 0;
        DWORD error = WbcError(wbcListTrusts(&list, &count));
        if (error == ERROR_SUCCESS) {
            // The caller's list is cleared only on success; after a failure it keeps what it held
            // before.
            domains.clear();
            // The null check keeps a nonzero count with no list from being read.
            for (size_t i = 0; i < count && list != nullptr; ++i)
                domains.push_back(WinbindDomain{Text(list[i].short_name), Text(list[i].dns_name),
                                                FromWbcSid(list[i].sid)});
        }
        wbcFreeMemory(list);
        return error;
    }

    DWORD DomainSid(const std::string& domain, std::vector<BYTE>& sid) override {
        struct wbcDomainInfo* info = nullptr;
        DWORD error = WbcError(wbcDomainInfo(domain.c_str(), &info));
        if (error == ERROR_SUCCESS && info == nullptr)
            error = ERROR_INTERNAL_DB_ERROR;
        if (error == ERROR_SUCCESS)
            sid = FromWbcSid(info->sid);
        wbcFreeMemory(info);
        return error;
    }

    DWORD LookupName(const std::string& domain, const std::string& name, std::vector<BYTE>& sid,
                     SID_NAME_USE& use) override {
        wbcDomainSid found;
        wbcSidType type = WBC_SID_NAME_USE_NONE;
        DWORD error = WbcError(wbcLookupName(domain.c_str(), name.c_str(), &found, &type));
        if (error == ERROR_SUCCESS) {
            sid = FromWbcSid(found);
            use = static_cast<SID_NAME_USE>(type);
        }
        return error;
    }

    DWORD LookupSid(const std::vector<BYTE>& sid, std::string& domain, std::string& name,
                    SID_NAME_USE& use) override {
        wbcDomainSid w;
        // A SID that does not convert is answered as unmapped without asking winbindd.
        if (!ToWbcSid(sid, w))
            return ERROR_NONE_MAPPED;
        char* domainText = nullptr;
        char* nameText = nullptr;
        wbcSidType type = WBC_SID_NAME_USE_NONE;
        DWORD error = WbcError(wbcLookupSid(&w, &domainText, &nameText, &type));
        if (error == ERROR_SUCCESS) {
            domain = Text(domainText);
            name = Text(nameText);
            use = static_cast<SID_NAME_USE>(type);
        }
        // Both strings are freed whether or not the lookup succeeded.
        wbcFreeMemory(domainText);
        wbcFreeMemory(nameText);
        return error;
    }

    DWORD SidToUid(const std::vector<BYTE>& sid, uint32_t& uid) override {
        wbcDomainSid w;
        if (!ToWbcSid(sid, w))
            return ERROR_NONE_MAPPED;
        uid_t id = 0;
        DWORD error = WbcError(wbcSidToUid(&w, &id));
        // On failure the caller's uid is left as it was; the other conversions below do the same.
        if (error == ERROR_SUCCESS)
            uid = static_cast<uint32_t>(id);
        return error;
    }

    DWORD SidToGid(const std::vector<BYTE>& sid, uint32_t& gid) override {
        wbcDomainSid w;
        if (!ToWbcSid(sid, w))
            return ERROR_NONE_MAPPED;
        gid_t id = 0;
        DWORD error = WbcError(wbcSidToGid(&w, &id));
        if (error == ERROR_SUCCESS)
            gid = static_cast<uint32_t>(id);
        return error;
    }

    DWORD UidToSid(uint32_t uid, std::vector<BYTE>& sid) override {
        wbcDomainSid w;
        DWORD error = WbcError(wbcUidToSid(static_cast<uid_t>(uid), &w));
        if (error == ERROR_SUCCESS)
            sid = FromWbcSid(w);
        return error;
    }

    DWORD GidToSid(uint32_t gid, std::vector<BYTE>& sid) override {
        wbcDomainSid w;
        DWORD error = WbcError(wbcGidToSid(static_cast<gid_t>(gid), &w));
        if (error == ERROR_SUCCESS)
            sid = FromWbcSid(w);
        return error;
    }
};

} // namespace

#endif

// Chooses the machine's account source once per process, on the first call. If winbindd answers a
// ping, the source asks winbind, with the NSS source built over it. If it does not answer but the
// machine is set up for winbind, the source answers nothing. With neither, the result is nullptr.
AccountSource* MachineAccountSource() {
    static AccountSource* source = []() -> AccountSource* {
#ifdef ACLFERRY_HAVE_WBCLIENT
        // Created once and never freed, like the source built over it.
        static Libwbclient* client = new Libwbclient; // lives until the process ends
        // The ping runs only while the static is first set. A winbindd that starts later in the
        // process is not used.
        if (client->Ping() == ERROR_SUCCESS)
            return new WinbindSource(*client, NssAccountSourceInstance());
#endif
        // Set up for winbind, and winbindd does not answer (or this build
        // cannot ask it): no account is taken from anywhere else.
        if (WinbindSetupOfMachine().Any())
            return new UnansweredWinbindSource;
        return nullptr;
    }();
    return source;
}
