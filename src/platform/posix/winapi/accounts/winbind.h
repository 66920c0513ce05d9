// The accounts of a Samba server through its winbindd.
//
// The winbind source (winbind_source.cpp) asks winbindd a few questions
// through WinbindClient, a seam of its own: libwbclient answers them in a real
// run (wbclient.cpp), a unit test's stand-in in a test. The questions and
// answers are in Windows terms (SIDs as bytes, account types as SID_NAME_USE,
// error numbers), so nothing here needs libwbclient's header.
#pragma once

#include "platform/posix/winapi/accounts/accounts.h"

#include <cstdint>
#include <string>
#include <vector>

// What winbindd says about itself: the server's NetBIOS name (its own account
// domain), its workgroup (on a member, the primary domain) and, on a member of
// an Active Directory domain, that domain's DNS name.
struct WinbindDetails {
    std::string netbiosName;
    std::string netbiosDomain;
    std::string dnsDomain;
};

// A domain that winbindd knows (the server's own, BUILTIN, the primary
// domain, trusted domains): its names and SID.
struct WinbindDomain {
    std::string shortName;
    std::string dnsName;
    std::vector<BYTE> sid;
};

// Each call answers ERROR_SUCCESS, ERROR_NONE_MAPPED when winbindd knows no
// such account, domain or id, RPC_S_SERVER_UNAVAILABLE when winbindd does not
// answer, or another error number when the question could not be answered.
class WinbindClient {
  public:
    virtual ~WinbindClient() = default;
    virtual DWORD Ping() = 0;
    virtual DWORD Details(WinbindDetails& details) = 0;
    virtual DWORD ListDomains(std::vector<WinbindDomain>& domains) = 0;
    virtual DWORD DomainSid(const std::string& domain, std::vector<BYTE>& sid) = 0;
    // A name in a domain (an empty domain: the server's own and BUILTIN).
    virtual DWORD LookupName(const std::string& domain, const std::string& name,
                             std::vector<BYTE>& sid, SID_NAME_USE& use) = 0;
    virtual DWORD LookupSid(const std::vector<BYTE>& sid, std::string& domain, std::string& name,
                            SID_NAME_USE& use) = 0;
    virtual DWORD SidToUid(const std::vector<BYTE>& sid, uint32_t& uid) = 0;
    virtual DWORD SidToGid(const std::vector<BYTE>& sid, uint32_t& gid) = 0;
    virtual DWORD UidToSid(uint32_t uid, std::vector<BYTE>& sid) = 0;
    virtual DWORD GidToSid(uint32_t gid, std::vector<BYTE>& sid) = 0;
};

// The account source over a winbindd that answered client's ping: names and
// SIDs through winbindd; users and groups by name and id, and a user's groups,
// through unix (NSS, as the machine's processes see them). Both outlive the
// source.
class WinbindSource : public AccountSource {
  public:
    WinbindSource(WinbindClient& client, AccountSource& unix);

    DWORD FindUserByName(const std::string& name, AccountEntry& entry) override;
    DWORD FindUserById(uint32_t uid, AccountEntry& entry) override;
    DWORD FindGroupByName(const std::string& name, AccountEntry& entry) override;
    DWORD FindGroupById(uint32_t gid, AccountEntry& entry) override;
    DWORD UserGroupIds(uint32_t uid, std::vector<uint32_t>& gids) override;
    DWORD SidToUnixId(const std::vector<BYTE>& sid, UnixId& id) override;
    DWORD LookupName(const std::string& domain, const std::string& name,
                     SourceAccount& account) override;
    DWORD LookupSid(const std::vector<BYTE>& sid, SourceAccount& account) override;
    DWORD SearchDomains(std::vector<std::string>& domains) override;
    DWORD KnownDomains(std::vector<std::string>& domains) override;
    DWORD MachineDomainSid(std::vector<BYTE>& sid) override;
    DWORD PrimaryDomainSid(std::vector<BYTE>& sid) override;
    DWORD UnixIdToSid(const UnixId& id, std::vector<BYTE>& sid) override;

  private:
    // What winbindd says of itself and its domains, asked once.
    DWORD Learn();

    WinbindClient& client_;
    AccountSource& unix_;
    bool learned_ = false;
    WinbindDetails details_;
    std::vector<WinbindDomain> domains_;
};

// The source of a machine set up for winbind whose winbindd does not answer:
// every question is answered with RPC_S_SERVER_UNAVAILABLE.
class UnansweredWinbindSource : public AccountSource {
  public:
    AccountDomain UserDomain() override;
    AccountDomain GroupDomain() override;
    DWORD FindUserByName(const std::string& name, AccountEntry& entry) override;
    DWORD FindUserById(uint32_t uid, AccountEntry& entry) override;
    DWORD FindGroupByName(const std::string& name, AccountEntry& entry) override;
    DWORD FindGroupById(uint32_t gid, AccountEntry& entry) override;
    DWORD UserGroupIds(uint32_t uid, std::vector<uint32_t>& gids) override;
    DWORD SidToUnixId(const std::vector<BYTE>& sid, UnixId& id) override;
    DWORD LookupName(const std::string& domain, const std::string& name,
                     SourceAccount& account) override;
    DWORD LookupSid(const std::vector<BYTE>& sid, SourceAccount& account) override;
    DWORD SearchDomains(std::vector<std::string>& domains) override;
    DWORD KnownDomains(std::vector<std::string>& domains) override;
    DWORD MachineDomainSid(std::vector<BYTE>& sid) override;
    DWORD PrimaryDomainSid(std::vector<BYTE>& sid) override;
    DWORD UnixIdToSid(const UnixId& id, std::vector<BYTE>& sid) override;
};

// What the machine says about taking its accounts from winbind: whether its
// name service configuration names winbind for users or groups, whether
// Samba's configuration makes it a member of a domain (security = ads or
// domain, or a server role of member or domain controller), and whether
// winbindd's socket is there (a winbindd that was killed leaves it behind).
struct WinbindSetup {
    bool nsswitch = false;
    bool sambaMember = false;
    bool socket = false;
    bool Any() const { return nsswitch || sambaMember || socket; }
};

// Reads the three from the given files (the machine's own by default).
WinbindSetup WinbindSetupOf(const std::string& nsswitchConf, const std::string& smbConf,
                            const std::string& socketPath);
WinbindSetup WinbindSetupOfMachine();
