// The winbind source's own code, without a winbindd: this program defines the
// libwbclient functions that the source calls, answering for a stand-in
// server SERVER1, a member of the domain WG1, and its program's every account
// lookup goes through them (nothing here installs another source). Which of
// the functions answered is recorded, so that a case can tell a uid that came
// from wbcSidToUid from a gid that came from wbcSidToGid.
#include "platform/platform.h"
#include "platform/posix/winapi/accounts/accounts.h"
#include "platform/posix/winapi/files/posixacl.h"
#include "platform/posix/winapi/security/security.h"
#include "fake_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

extern "C" {
#include <wbclient.h>
}

namespace {

struct ServerAccount {
    const char* domain;
    const char* name;
    const char* sid;
    wbcSidType type;
};

// The server's own accounts (S-1-5-21-7-8-9), the domain's (S-1-5-21-4-5-6)
// and a builtin one. alice is a name in both. (The program's Unix users and
// groups are the machine's own, through NSS: the names that mean one account
// here are unlikely ones.)
const ServerAccount kAccounts[] = {
    {"SERVER1", "alice", "S-1-5-21-7-8-9-1000", WBC_SID_NAME_USER},
    {"SERVER1", "None", "S-1-5-21-7-8-9-513", WBC_SID_NAME_DOM_GRP},
    {"SERVER1", "projects", "S-1-5-21-7-8-9-1003", WBC_SID_NAME_ALIAS},
    {"WG1", "alice", "S-1-5-21-4-5-6-1104", WBC_SID_NAME_USER},
    {"WG1", "dave-of-wg1", "S-1-5-21-4-5-6-1105", WBC_SID_NAME_USER},
    {"WG1", "WS1$", "S-1-5-21-4-5-6-1106", WBC_SID_NAME_COMPUTER},
    {"WG1", "Domain Users", "S-1-5-21-4-5-6-513", WBC_SID_NAME_DOM_GRP},
    {"WG1", "WG1", "S-1-5-21-4-5-6", WBC_SID_NAME_DOMAIN},
    {"SERVER1", "SERVER1", "S-1-5-21-7-8-9", WBC_SID_NAME_DOMAIN},
    {"BUILTIN", "Users", "S-1-5-32-545", WBC_SID_NAME_ALIAS},
};

// The calls answered, by name ("wbcSidToUid S-1-...").
std::vector<std::string> answered;

std::string SidText(const wbcDomainSid* sid) {
    std::vector<BYTE> bytes = {sid->sid_rev_num, sid->num_auths};
    bytes.insert(bytes.end(), sid->id_auth, sid->id_auth + 6);
    for (int i = 0; i < sid->num_auths; ++i)
        for (int b = 0; b < 4; ++b)
            bytes.push_back(static_cast<BYTE>(sid->sub_auths[i] >> (8 * b)));
    return SidToText(bytes.data());
}

void ToWbc(const char* text, wbcDomainSid* out) {
    std::vector<BYTE> bytes;
    TextToSid(text, bytes);
    memset(out, 0, sizeof *out);
    out->sid_rev_num = bytes[0];
    out->num_auths = bytes[1];
    memcpy(out->id_auth, bytes.data() + 2, 6);
    for (int i = 0; i < bytes[1]; ++i) {
        const BYTE* p = bytes.data() + 8 + 4 * i;
        out->sub_auths[i] = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
    }
}

const ServerAccount* BySid(const wbcDomainSid* sid) {
    const std::string text = SidText(sid);
    for (const ServerAccount& a : kAccounts)
        if (text == a.sid)
            return &a;
    return nullptr;
}

// The id winbind maps an account to: its last subauthority above a base of
// 100000 for uids and 200000 for gids, so that the two never meet.
uint32_t Rid(const wbcDomainSid* sid) {
    return sid->sub_auths[sid->num_auths - 1];
}

} // namespace

extern "C" {

wbcErr wbcPing(void) {
    return WBC_ERR_SUCCESS;
}

wbcErr wbcInterfaceDetails(struct wbcInterfaceDetails** details) {
    auto* d =
        static_cast<struct wbcInterfaceDetails*>(calloc(1, sizeof(struct wbcInterfaceDetails)));
    d->netbios_name = const_cast<char*>("SERVER1");
    d->netbios_domain = const_cast<char*>("WG1");
    *details = d;
    return WBC_ERR_SUCCESS;
}

void wbcFreeMemory(void* p) {
    free(p);
}

wbcErr wbcLookupName(const char* domain, const char* name, struct wbcDomainSid* sid,
                     enum wbcSidType* type) {
    for (const ServerAccount& a : kAccounts) {
        if (strcasecmp(domain, a.domain) == 0 && strcasecmp(name, a.name) == 0) {
            ToWbc(a.sid, sid);
            *type = a.type;
            answered.push_back(std::string("wbcLookupName ") + domain + "\\" + name);
            return WBC_ERR_SUCCESS;
        }
    }
    return WBC_ERR_DOMAIN_NOT_FOUND;
}

wbcErr wbcLookupSid(const struct wbcDomainSid* sid, char** domain, char** name,
                    enum wbcSidType* type) {
    const ServerAccount* a = BySid(sid);
    if (a == nullptr)
        return WBC_ERR_DOMAIN_NOT_FOUND;
    *domain = strdup(a->domain);
    *name = strdup(a->name);
    *type = a->type;
    return WBC_ERR_SUCCESS;
}

wbcErr wbcSidToUid(const struct wbcDomainSid* sid, uid_t* uid) {
    if (BySid(sid) == nullptr)
        return WBC_ERR_DOMAIN_NOT_FOUND;
    answered.push_back("wbcSidToUid " + SidText(sid));
    *uid = 100000 + Rid(sid);
    return WBC_ERR_SUCCESS;
}

wbcErr wbcSidToGid(const struct wbcDomainSid* sid, gid_t* gid) {
    if (BySid(sid) == nullptr)
        return WBC_ERR_DOMAIN_NOT_FOUND;
    answered.push_back("wbcSidToGid " + SidText(sid));
    *gid = 200000 + Rid(sid);
    return WBC_ERR_SUCCESS;
}

// The domains winbindd knows: BUILTIN, the server's own and its domain.
wbcErr wbcListTrusts(struct wbcDomainInfo** domains, size_t* count) {
    static const char* const names[][2] = {
        {"BUILTIN", "S-1-5-32"}, {"SERVER1", "S-1-5-21-7-8-9"}, {"WG1", "S-1-5-21-4-5-6"}};
    auto* list = static_cast<struct wbcDomainInfo*>(calloc(3, sizeof(struct wbcDomainInfo)));
    for (int i = 0; i < 3; ++i) {
        list[i].short_name = const_cast<char*>(names[i][0]);
        ToWbc(names[i][1], &list[i].sid);
    }
    *domains = list;
    *count = 3;
    return WBC_ERR_SUCCESS;
}

// idmap: the domain's accounts by the ids that wbcSidToUid and wbcSidToGid
// give them; no other id has a SID.
wbcErr wbcUidToSid(uid_t uid, struct wbcDomainSid* sid) {
    for (const ServerAccount& a : kAccounts) {
        wbcDomainSid w;
        ToWbc(a.sid, &w);
        if (strcmp(a.domain, "WG1") == 0 && a.type == WBC_SID_NAME_USER &&
            uid == 100000 + Rid(&w)) {
            *sid = w;
            return WBC_ERR_SUCCESS;
        }
    }
    return WBC_ERR_DOMAIN_NOT_FOUND;
}

wbcErr wbcGidToSid(gid_t gid, struct wbcDomainSid* sid) {
    for (const ServerAccount& a : kAccounts) {
        wbcDomainSid w;
        ToWbc(a.sid, &w);
        if (strcmp(a.domain, "WG1") == 0 && a.type == WBC_SID_NAME_DOM_GRP &&
            gid == 200000 + Rid(&w)) {
            *sid = w;
            return WBC_ERR_SUCCESS;
        }
    }
    return WBC_ERR_DOMAIN_NOT_FOUND;
}

wbcErr wbcDomainInfo(const char* domain, struct wbcDomainInfo** info) {
    const char* sid = strcasecmp(domain, "SERVER1") == 0 ? "S-1-5-21-7-8-9"
                      : strcasecmp(domain, "WG1") == 0   ? "S-1-5-21-4-5-6"
                                                         : nullptr;
    if (sid == nullptr)
        return WBC_ERR_DOMAIN_NOT_FOUND;
    auto* d = static_cast<struct wbcDomainInfo*>(calloc(1, sizeof(struct wbcDomainInfo)));
    d->short_name = const_cast<char*>(domain);
    ToWbc(sid, &d->sid);
    *info = d;
    return WBC_ERR_SUCCESS;
}

} // extern "C"

namespace {

TEST(WinbindSource, AnswersWhereWinbindAnswers) {
    ASSERT_NE(nullptr, MachineAccountSource());
    // The server's own domain for LA and LG, its domain for DU, DA ...
    ASSERT_NE(nullptr, RelativeBaseSid(kMachineBase));
    EXPECT_EQ("S-1-5-21-7-8-9", SidToText(RelativeBaseSid(kMachineBase)->data()));
    ASSERT_NE(nullptr, RelativeBaseSid(kDomainBase));
    EXPECT_EQ("S-1-5-21-4-5-6", SidToText(RelativeBaseSid(kDomainBase)->data()));
}

// A uid or gid becomes the domain account's SID where winbindd maps it, else
// the Unix id SID.
TEST(WinbindSource, IdsBecomeTheServersSids) {
    struct Case {
        bool group;
        uint32_t id;
        const char* sid;
    } cases[] = {
        {false, 101105, "S-1-5-21-4-5-6-1105"},
        {true, 200513, "S-1-5-21-4-5-6-513"},
        {false, 4242, "S-1-22-1-4242"},
        {true, 4242, "S-1-22-2-4242"},
    };
    for (const Case& c : cases) {
        std::vector<BYTE> sid;
        ASSERT_EQ(ERROR_SUCCESS, UnixIdToSid(UnixId{c.group, c.id}, sid));
        EXPECT_EQ(c.sid, SidToText(sid.data()));
    }
}

// Users and computers map to uids through wbcSidToUid, groups and aliases to
// gids through wbcSidToGid; the POSIX side of a file names them so.
TEST(WinbindSource, AccountsMapToUidsAndGidsByTheirKind) {
    struct Case {
        const char* label;
        const char* sid;
        bool group;
        uint32_t id;
    } cases[] = {
        {"the server's user", "S-1-5-21-7-8-9-1000", false, 101000},
        {"a domain user", "S-1-5-21-4-5-6-1105", false, 101105},
        {"a computer account", "S-1-5-21-4-5-6-1106", false, 101106},
        {"the server's group", "S-1-5-21-7-8-9-513", true, 200513},
        {"a domain group", "S-1-5-21-4-5-6-513", true, 200513},
        {"the server's alias", "S-1-5-21-7-8-9-1003", true, 201003},
        {"a builtin alias", "S-1-5-32-545", true, 200545},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ClearAccountCache();
        answered.clear();
        std::vector<BYTE> sid;
        ASSERT_TRUE(TextToSid(c.sid, sid));
        UnixId id;
        ASSERT_EQ(ERROR_SUCCESS, SidToUnixId(sid.data(), id));
        EXPECT_EQ(c.group, id.group);
        EXPECT_EQ(c.id, id.id);
        const std::string call = std::string(c.group ? "wbcSidToGid " : "wbcSidToUid ") + c.sid;
        EXPECT_EQ(std::vector<std::string>{call}, answered);

        // Set as a DACL: a named user or group entry of the access ACL.
        ScopedFakeStore store;
        store.AddFile("/f", S_IFREG | 0640, 0, 0);
        std::string sddl = std::string("D:(A;;FR;;;") + c.sid + ")";
        PSECURITY_DESCRIPTOR sd = nullptr;
        ASSERT_TRUE(
            ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), 1, &sd, nullptr));
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
        char path[] = "/f";
        EXPECT_EQ(ERROR_SUCCESS,
                  SetNamedSecurityInfoA(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                        nullptr, dacl, nullptr));
        LocalFree(sd);
        const std::string& value = store.files["/f"].other["system.posix_acl_access"];
        std::vector<PosixAclEntry> entries;
        ASSERT_TRUE(ParsePosixAcl(std::vector<BYTE>(value.begin(), value.end()), entries));
        bool named = false;
        for (const PosixAclEntry& e : entries)
            if (e.tag == (c.group ? kPosixGroup : kPosixUser) && e.id == c.id)
                named = e.perm == 4;
        EXPECT_TRUE(named) << "no " << (c.group ? "group" : "user") << " entry " << c.id;
    }
}

struct Named {
    DWORD error;
    std::string sid;
    SID_NAME_USE use;
};

Named Name(const char* text) {
    WString name = BytesToWide(text);
    BYTE sid[SECURITY_MAX_SID_SIZE] = {};
    WCHAR domain[256] = {};
    DWORD cbSid = sizeof sid, cchDomain = 256;
    SID_NAME_USE use = SidTypeInvalid;
    if (!LookupAccountNameW(nullptr, name.c_str(), sid, &cbSid, domain, &cchDomain, &use))
        return {GetLastError(), "", use};
    return {0, SidToText(sid), use};
}

// Bare names are looked for in the server's own accounts first, then in its
// domain; a name in both means no one account, and the two are named in that
// order; the name of a domain is no account; a computer account is one.
TEST(WinbindSource, BareNamesInTheServersOrder) {
    struct Case {
        const char* name;
        DWORD error;
        const char* sid;
        SID_NAME_USE use;
    } cases[] = {
        {"alice", ERROR_DS_NAME_ERROR_NOT_UNIQUE, "", SidTypeInvalid},
        {"SERVER1\\alice", 0, "S-1-5-21-7-8-9-1000", SidTypeUser},
        {"WG1\\alice", 0, "S-1-5-21-4-5-6-1104", SidTypeUser},
        {"dave-of-wg1", 0, "S-1-5-21-4-5-6-1105", SidTypeUser},
        {"ws1$", 0, "S-1-5-21-4-5-6-1106", SidTypeComputer},
        {"WG1", ERROR_NONE_MAPPED, "", SidTypeInvalid},
        {"SERVER1", ERROR_NONE_MAPPED, "", SidTypeInvalid},
        {"WG1\\WG1", ERROR_NONE_MAPPED, "", SidTypeInvalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearAccountCache();
        Named n = Name(c.name);
        EXPECT_EQ(c.error, n.error);
        EXPECT_EQ(c.sid, n.sid);
        if (c.error == 0) {
            EXPECT_EQ(c.use, n.use);
        }
    }
    std::vector<WString> accounts;
    EXPECT_EQ(static_cast<DWORD>(ERROR_DS_NAME_ERROR_NOT_UNIQUE),
              GetAccountsNamed(BytesToWide("alice").c_str(), accounts));
    ASSERT_LE(2u, accounts.size());
    EXPECT_EQ(BytesToWide("SERVER1\\alice"), accounts[0]);
    EXPECT_EQ(BytesToWide("WG1\\alice"), accounts[1]);
}

} // namespace
