// accounts/: the machine's users and groups in Windows terms. It holds
// LookupAccountNameW and LookupAccountSidW (accounts.cpp) over an account
// source, the seam declared here: NSS by default (nss_source.cpp, over the
// reentrant lookups of nss.h), a Samba server's winbindd where one answers
// (winbind_source.cpp over the client seam of winbind.h, libwbclient behind it
// in wbclient.cpp), no source at all on a machine set up for winbind whose
// winbindd does not answer (winbind_setup.cpp says which machine that is), or a
// unit test's stand-in for any set of accounts and failures. Beside them: the
// rule that names Unix users and groups by SID (unixids.cpp), the machine's own
// domain (domain.cpp) and netapi32's account maintenance (netapi.cpp). It rests
// on the base and security/, and on nothing above them.
#pragma once

#include "platform/posix/winapi/codepage.h"
#include "platform/posix/winapi/winapi.h"

#include <cstdint>
#include <string>
#include <vector>

// One user or group: its name as NSS gives it (UTF-8 bytes) and its uid or gid.
struct AccountEntry {
    std::string name;
    uint32_t id = 0;
};

// A uid or a gid, as the POSIX side of a file names an account.
struct UnixId {
    bool group = false;
    uint32_t id = 0;
};

// The rule by which Linux file servers name the Unix users and groups: uid u
// is S-1-22-1-u in the domain "Unix User", gid g is S-1-22-2-g in "Unix Group".
extern const char kUnixUserDomain[];
extern const char kUnixGroupDomain[];

// S-1-22-1 for the users, S-1-22-2 for the groups.
std::vector<BYTE> UnixDomainSid(bool group);

// S-1-22-1-uid or S-1-22-2-gid.
std::vector<BYTE> UnixIdSid(const UnixId& id);

// The uid or gid of a SID of that form, read in place; false for any other SID.
bool UnixIdOfSid(const BYTE* sid, size_t length, UnixId& id);

// An account in Windows terms: its SID, name, domain (UTF-8) and type.
struct SourceAccount {
    std::vector<BYTE> sid;
    std::string name;
    std::string domain;
    SID_NAME_USE use = SidTypeUnknown;
};

// The domain that a source's users (or groups) belong to: its name and its
// SID; an account's SID is the domain SID with the uid or gid appended.
struct AccountDomain {
    std::string name;
    std::vector<BYTE> sid;
};

class AccountSource {
  public:
    virtual ~AccountSource() = default;
    // "Unix User" with S-1-22-1 and "Unix Group" with S-1-22-2, as Linux file
    // servers name them, unless a source says otherwise.
    virtual AccountDomain UserDomain();
    virtual AccountDomain GroupDomain();
    // Each answers ERROR_SUCCESS and fills entry when the account exists,
    // ERROR_NONE_MAPPED when it does not, and any other error number when the
    // database could not be asked (that answer is passed on and not cached).
    virtual DWORD FindUserByName(const std::string& name, AccountEntry& entry) = 0;
    virtual DWORD FindUserById(uint32_t uid, AccountEntry& entry) = 0;
    virtual DWORD FindGroupByName(const std::string& name, AccountEntry& entry) = 0;
    virtual DWORD FindGroupById(uint32_t gid, AccountEntry& entry) = 0;

    // For the POSIX side of a file: the uid or gid of a SID other than the
    // S-1-22 ones (which map directly), and the gids of the groups a user is a
    // member of. Same answers as above; by default nothing maps and a user is
    // in no group.
    virtual DWORD SidToUnixId(const std::vector<BYTE>& sid, UnixId& id);
    virtual DWORD UserGroupIds(uint32_t uid, std::vector<uint32_t>& gids);

    // Accounts in Windows terms, for a source that names accounts itself (a
    // Samba server's winbindd): a name in a domain to a SID, and a SID to its
    // name, domain and type. By default ERROR_NOT_SUPPORTED, and accounts
    // resolve through the Unix users and groups above. Other answers as above.
    virtual DWORD LookupName(const std::string& domain, const std::string& name,
                             SourceAccount& account);
    virtual DWORD LookupSid(const std::vector<BYTE>& sid, SourceAccount& account);
    // The domains a bare name is looked for in after the well-known and
    // builtin accounts, in order (the machine's own accounts, then the primary
    // domain, then the domains it trusts); the Unix users and groups come
    // last. None by default.
    virtual DWORD SearchDomains(std::vector<std::string>& domains);
    // Every name (NetBIOS or DNS) of a domain that the source can look names
    // up in, the search domains among them; a name qualified with any other
    // domain (and none of the well-known domains or Unix User and Unix Group)
    // names a domain this machine does not know. None by default.
    virtual DWORD KnownDomains(std::vector<std::string>& domains);
    // The SID of the machine's own account domain, and of the domain the
    // machine is a member of (the machine's own on a machine that is a member
    // of none), where the source knows them. ERROR_NOT_SUPPORTED by default:
    // the machine's domain SID then comes from /etc/machine-id.
    virtual DWORD MachineDomainSid(std::vector<BYTE>& sid);
    virtual DWORD PrimaryDomainSid(std::vector<BYTE>& sid);

    // The SID that the server shows for a uid or gid (the owner and group of
    // a file, a named entry of its POSIX ACL). By default the S-1-22 rule.
    virtual DWORD UnixIdToSid(const UnixId& id, std::vector<BYTE>& sid);
};

// The machine's users and groups through NSS, as the default source reads them.
AccountSource& NssAccountSourceInstance();

// The source that the machine's own configuration calls for, decided once
// per process: a source over the winbindd of a Samba server when one answers;
// on a machine set up to take its accounts from winbind (see
// WinbindSetupOfMachine) whose winbindd does not answer, a source that answers
// every question with RPC_S_SERVER_UNAVAILABLE, so that no name falls back to
// NSS and no id to an S-1-22 SID; null otherwise, and then NSS is used.
AccountSource* MachineAccountSource();

// The domain SID that /etc/machine-id gives this machine, S-1-5-21-a-b-c, for
// a machine whose source names no domain of its own.
std::vector<BYTE> MachineIdDomainSid();

// Installs source (null puts NSS back) and forgets every cached answer;
// returns the source that was in use. The caller keeps ownership.
AccountSource* SetAccountSource(AccountSource* source);

// Forgets every cached answer, so the next lookups ask the source again.
void ClearAccountCache();

// The SID of a uid or gid as the source maps it (cached); an error when the
// source cannot be asked.
DWORD UnixIdToSid(const UnixId& id, std::vector<BYTE>& sid);

// For a name that LookupAccountNameW refused with
// ERROR_DS_NAME_ERROR_NOT_UNIQUE: every account the name means, as
// DOMAIN\name in the order a lookup searches. Otherwise the error the lookup
// gives, or the one account it finds.
DWORD AccountsNamed(const WString& name, std::vector<WString>& accounts);

// Why account lookups fail with error on this machine as a whole rather than
// for one name, as a short phrase ("winbindd is not answering"); empty when
// error says nothing of the kind.
std::string AccountSourceProblem(DWORD error);

// The uid or gid that a SID stands for: S-1-22-1-uid and S-1-22-2-gid directly,
// others as the source maps them. ERROR_NONE_MAPPED when it stands for none.
// Answers are cached as lookups are.
DWORD SidToUnixId(const BYTE* sid, UnixId& id);

// Whether user uid is a member of group gid (its primary group included), as
// the source says; false when the source cannot say. Cached per user.
bool UnixUserInGroup(uint32_t uid, uint32_t gid);
