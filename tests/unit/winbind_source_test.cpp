// The winbind source over a stand-in for winbindd (the client seam that
// libwbclient answers in a real run): a member server M2 of the domain TRIAL,
// which trusts the domain FAR, with its own accounts, the domain's, and Unix
// users and groups of its own. Also what a machine set up for winbind does when
// winbindd does not answer, and how the machine's configuration says so.
#include "fake_accounts.h"
#include "test_support.h"

#include "platform/posix/winapi/accounts/winbind.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace {

const char kM2[] = "S-1-5-21-2-2-2";
const char kTrial[] = "S-1-5-21-1-1-1";
const char kFar[] = "S-1-5-21-3-3-3";

std::vector<BYTE> Sid(const std::string& text) {
    std::vector<BYTE> sid;
    EXPECT_TRUE(TextToSid(text, sid)) << text;
    return sid;
}

std::string Upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// winbindd of M2, as libwbclient would answer. Domains are matched by their
// NetBIOS or DNS names in any case, as winbindd matches them.
class FakeWinbind : public WinbindClient {
  public:
    struct Account {
        std::string domain; // NetBIOS name
        std::string name;
        std::string sid;
        SID_NAME_USE use;
    };
    std::vector<WinbindDomain> domains = {
        {"BUILTIN", "", Sid("S-1-5-32")},
        {"M2", "", Sid(kM2)},
        {"TRIAL", "trial.test", Sid(kTrial)},
        {"FAR", "far.test", Sid(kFar)},
    };
    std::vector<Account> accounts;
    // idmap: uid or gid <-> SID. What winbindd answers for a uid or gid (sid
    // text, or "" for no mapping), and for a SID asked as a user or a group.
    std::map<uint32_t, std::string> uidToSid, gidToSid;
    std::map<std::string, uint32_t> sidToUid, sidToGid;
    bool down = false; // winbindd stopped answering
    std::vector<std::string> asked;

    DWORD Ping() override { return Answer("ping"); }
    DWORD Details(WinbindDetails& details) override {
        if (DWORD e = Answer("details"))
            return e;
        details = WinbindDetails{"M2", "TRIAL", "trial.test"};
        return 0;
    }
    DWORD ListDomains(std::vector<WinbindDomain>& list) override {
        if (DWORD e = Answer("domains"))
            return e;
        list = domains;
        return 0;
    }
    DWORD DomainSid(const std::string& domain, std::vector<BYTE>& sid) override {
        if (DWORD e = Answer("domain " + domain))
            return e;
        const WinbindDomain* d = Find(domain);
        if (d == nullptr)
            return ERROR_NONE_MAPPED;
        sid = d->sid;
        return 0;
    }
    DWORD LookupName(const std::string& domain, const std::string& name, std::vector<BYTE>& sid,
                     SID_NAME_USE& use) override {
        if (DWORD e = Answer("name " + domain + "\\" + name))
            return e;
        const WinbindDomain* d = Find(domain);
        if (d == nullptr)
            return ERROR_NONE_MAPPED;
        // A domain's own name, as Windows answers it: the domain itself.
        for (const WinbindDomain& other : domains) {
            if ((name.empty() && &other == d) || Upper(name) == Upper(other.shortName) ||
                (!other.dnsName.empty() && Upper(name) == Upper(other.dnsName))) {
                sid = other.sid;
                use = SidTypeDomain;
                return 0;
            }
        }
        for (const Account& a : accounts) {
            if (a.domain == d->shortName && Upper(a.name) == Upper(name)) {
                sid = Sid(a.sid);
                use = a.use;
                return 0;
            }
        }
        return ERROR_NONE_MAPPED;
    }
    DWORD LookupSid(const std::vector<BYTE>& sid, std::string& domain, std::string& name,
                    SID_NAME_USE& use) override {
        const std::string text = SidToText(sid.data());
        if (DWORD e = Answer("sid " + text))
            return e;
        for (const WinbindDomain& d : domains) {
            if (d.sid == sid) {
                domain = d.shortName;
                name = d.shortName; // as Windows names a domain's SID
                use = SidTypeDomain;
                return 0;
            }
        }
        for (const Account& a : accounts) {
            if (a.sid == text) {
                domain = a.domain;
                name = a.name;
                use = a.use;
                return 0;
            }
        }
        return ERROR_NONE_MAPPED;
    }
    DWORD SidToUid(const std::vector<BYTE>& sid, uint32_t& uid) override {
        return FromSid("sid-to-uid ", sidToUid, sid, uid);
    }
    DWORD SidToGid(const std::vector<BYTE>& sid, uint32_t& gid) override {
        return FromSid("sid-to-gid ", sidToGid, sid, gid);
    }
    DWORD UidToSid(uint32_t uid, std::vector<BYTE>& sid) override {
        return ToSid("uid-to-sid ", uidToSid, uid, sid);
    }
    DWORD GidToSid(uint32_t gid, std::vector<BYTE>& sid) override {
        return ToSid("gid-to-sid ", gidToSid, gid, sid);
    }

  private:
    DWORD Answer(const std::string& question) {
        asked.push_back(question);
        return down ? static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE) : 0u;
    }
    const WinbindDomain* Find(const std::string& name) {
        for (const WinbindDomain& d : domains)
            if (Upper(name) == Upper(d.shortName) ||
                (!d.dnsName.empty() && Upper(name) == Upper(d.dnsName)))
                return &d;
        return nullptr;
    }
    DWORD FromSid(const std::string& q, const std::map<std::string, uint32_t>& map,
                  const std::vector<BYTE>& sid, uint32_t& id) {
        const std::string text = SidToText(sid.data());
        if (DWORD e = Answer(q + text))
            return e;
        auto found = map.find(text);
        if (found == map.end())
            return ERROR_NONE_MAPPED;
        id = found->second;
        return 0;
    }
    DWORD ToSid(const std::string& q, const std::map<uint32_t, std::string>& map, uint32_t id,
                std::vector<BYTE>& sid) {
        if (DWORD e = Answer(q + std::to_string(id)))
            return e;
        auto found = map.find(id);
        if (found == map.end() || found->second.empty())
            return ERROR_NONE_MAPPED;
        sid = Sid(found->second);
        return 0;
    }
};

struct Named {
    DWORD error;
    std::string sid;
    SID_NAME_USE use;
};

Named Name(const std::string& text) {
    WString name = BytesToWide(text);
    BYTE sid[SECURITY_MAX_SID_SIZE] = {};
    WCHAR domain[256] = {};
    DWORD cbSid = sizeof sid, cchDomain = 256;
    SID_NAME_USE use = SidTypeInvalid;
    SetLastError(0);
    if (!LookupAccountNameW(nullptr, name.c_str(), sid, &cbSid, domain, &cchDomain, &use))
        return {GetLastError(), "", use};
    return {0, SidToText(sid), use};
}

// What LookupAccountSidW puts in the name buffer (the name that travels), or
// "error N".
std::string Travelling(const std::string& text) {
    std::vector<BYTE> sid = Sid(text);
    WCHAR name[256] = {}, domain[256] = {};
    DWORD cchName = 256, cchDomain = 256;
    SID_NAME_USE use = SidTypeInvalid;
    if (!LookupAccountSidW(nullptr, sid.data(), name, &cchName, domain, &cchDomain, &use))
        return "error " + std::to_string(GetLastError());
    return WideToNarrow(name);
}

std::string IdSid(bool group, uint32_t id) {
    std::vector<BYTE> sid;
    DWORD error = UnixIdToSid(UnixId{group, id}, sid);
    return error != 0 ? "error " + std::to_string(error) : SidToText(sid.data());
}

class MemberServer : public testing::Test {
  protected:
    MemberServer() : unix_(false), source_(winbind_, unix_) {
        const std::string m2 = kM2, trial = kTrial, far = kFar;
        winbind_.accounts = {
            {"M2", "zed", m2 + "-1000", SidTypeUser},
            {"M2", "alice", m2 + "-1001", SidTypeUser},
            {"M2", "None", m2 + "-513", SidTypeGroup},
            {"TRIAL", "alice", trial + "-1103", SidTypeUser},
            {"TRIAL", "bob", trial + "-1104", SidTypeUser},
            {"TRIAL", "Sales", trial + "-1106", SidTypeGroup},
            {"TRIAL", "ws1$", trial + "-1107", SidTypeComputer},
            {"TRIAL", "Domain Users", trial + "-513", SidTypeGroup},
            {"TRIAL", "tashared", trial + "-1110", SidTypeUser},
            {"FAR", "erin", far + "-1200", SidTypeUser},
            {"FAR", "bob", far + "-1104", SidTypeUser},
        };
        // idmap. A user's SID asked as a group gets another number, so that
        // mapping a user as a group shows.
        winbind_.sidToUid = {{m2 + "-1000", 7001},      {m2 + "-1001", 5001},
                             {trial + "-1103", 201103}, {trial + "-1104", 201104},
                             {trial + "-1107", 201107}, {trial + "-1110", 201110},
                             {far + "-1200", 301200}};
        winbind_.sidToGid = {{trial + "-1103", 901103},
                             {trial + "-1107", 901107},
                             {trial + "-1106", 201106},
                             {trial + "-513", 200513},
                             {m2 + "-513", 5100}};
        // What winbindd answers for local ids depends on what it was asked
        // before; here the passdb SID of the local alice and a Unix id SID.
        winbind_.uidToSid = {{201103, trial + "-1103"},
                             {201107, trial + "-1107"},
                             {5001, m2 + "-1001"},
                             {7001, "S-1-22-1-7001"}};
        winbind_.gidToSid = {{200513, trial + "-513"}, {201106, trial + "-1106"}};
        unix_.users = {{"alice", 5001}, {"zed", 7001}, {"carol", 5003}, {"tashared", 5010}};
        unix_.groups = {{"users", 100}, {"sales", 5020}, {"tashared", 5011}};
        previous_ = SetAccountSource(&source_);
    }
    ~MemberServer() override { SetAccountSource(previous_); }

    FakeWinbind winbind_;
    FakeAccounts unix_;
    WinbindSource source_;
    AccountSource* previous_ = nullptr;
};

// Bare names are looked for in the server's own accounts, then its domain,
// then the domains it trusts, then among the Unix users and groups; a name
// that means several accounts is refused, and the accounts are named in that
// order.
TEST_F(MemberServer, BareNamesMeanOneAccountInTheSearchOrder) {
    const std::string m2 = kM2, trial = kTrial, far = kFar;
    struct Case {
        const char* name;
        DWORD error;
        std::string sid;                   // when it means one account
        std::vector<const char*> accounts; // every account it means
    } cases[] = {
        {"zed", 0, m2 + "-1000", {"M2\\zed"}},           // passdb and Unix: one person
        {"Sales", 0, trial + "-1106", {"TRIAL\\Sales"}}, // Unix names match exactly
        {"sales", ERROR_DS_NAME_ERROR_NOT_UNIQUE, "", {"TRIAL\\sales", "Unix Group\\sales"}},
        {"alice", ERROR_DS_NAME_ERROR_NOT_UNIQUE, "", {"M2\\alice", "TRIAL\\alice"}},
        {"bob", ERROR_DS_NAME_ERROR_NOT_UNIQUE, "", {"TRIAL\\bob", "FAR\\bob"}},
        {"carol", 0, "S-1-22-1-5003", {"Unix User\\carol"}},
        {"erin", 0, far + "-1200", {"FAR\\erin"}},
        {"ws1$", 0, trial + "-1107", {"TRIAL\\ws1$"}},
        {"Domain Users", 0, trial + "-513", {"TRIAL\\Domain Users"}},
        {"None", 0, m2 + "-513", {"M2\\None"}},
        // A user and a group of one name on the member, and a domain user.
        {"tashared",
         ERROR_DS_NAME_ERROR_NOT_UNIQUE,
         "",
         {"TRIAL\\tashared", "Unix User\\tashared"}},
        {"nobody-here", ERROR_NONE_MAPPED, "", {}},
    };
    for (const Case& c : cases) {
        Named n = Name(c.name);
        EXPECT_EQ(c.error, n.error) << c.name;
        EXPECT_EQ(c.sid, n.sid) << c.name;
        std::vector<WString> accounts;
        GetAccountsNamed(BytesToWide(c.name).c_str(), accounts);
        std::vector<WString> expected;
        for (const char* a : c.accounts)
            expected.push_back(BytesToWide(a));
        EXPECT_EQ(expected, accounts) << c.name;
    }
}

// What capture writes for each account: the bare name only when it leads back
// to the same account; a Unix group always with its domain.
TEST_F(MemberServer, SidsTravelByNamesThatLeadBack) {
    const std::string m2 = kM2, trial = kTrial, far = kFar;
    struct Case {
        std::string sid;
        const char* name;
    } cases[] = {
        {m2 + "-1000", "zed"},
        {m2 + "-1001", "M2\\alice"},
        {trial + "-1103", "TRIAL\\alice"},
        {trial + "-1104", "TRIAL\\bob"},
        {far + "-1104", "FAR\\bob"},
        {far + "-1200", "erin"},
        {trial + "-1106", "Sales"}, // the Unix group is "sales": Unix names match exactly
        {trial + "-1107", "ws1$"},
        {"S-1-22-1-5003", "carol"},
        {"S-1-22-1-5001", "Unix User\\alice"},
        {"S-1-22-2-5020", "Unix Group\\sales"},
        {"S-1-22-2-100", "Unix Group\\users"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.name, Travelling(c.sid)) << c.sid;
}

// A domain is no account: neither its NetBIOS nor its DNS name, bare or with a
// backslash, nor its SID (which capture records as the SID).
TEST_F(MemberServer, DomainsAreNoAccounts) {
    for (const char* name : {"TRIAL", "M2", "FAR", "BUILTIN", "trial.test", "TRIAL\\", "M2\\",
                             "far.test\\", "TRIAL\\TRIAL", "M2\\TRIAL"}) {
        Named n = Name(name);
        EXPECT_EQ(static_cast<DWORD>(ERROR_NONE_MAPPED), n.error) << name;
        EXPECT_EQ("", n.sid) << name;
    }
    for (const char* sid : {kTrial, kM2, kFar})
        EXPECT_EQ("error 1332", Travelling(sid)) << sid;
}

// A qualified name: any name of a domain the member knows, its DNS name too;
// a domain it does not know says so.
TEST_F(MemberServer, QualifiedNames) {
    const std::string m2 = kM2, trial = kTrial;
    struct Case {
        const char* name;
        DWORD error;
        std::string sid;
    } cases[] = {
        {"TRIAL\\alice", 0, trial + "-1103"},
        {"trial.test\\alice", 0, trial + "-1103"},
        {"M2\\alice", 0, m2 + "-1001"},
        {"Unix User\\alice", 0, "S-1-22-1-5001"},
        {"Unix Group\\sales", 0, "S-1-22-2-5020"},
        {"TRIAL\\carol", ERROR_NONE_MAPPED, ""},
        {"FAR\\alice", ERROR_NONE_MAPPED, ""},
        {"OTHER\\alice", ERROR_NO_SUCH_DOMAIN, ""},
        {"other.test\\alice", ERROR_NO_SUCH_DOMAIN, ""},
    };
    for (const Case& c : cases) {
        Named n = Name(c.name);
        EXPECT_EQ(c.error, n.error) << c.name;
        EXPECT_EQ(c.sid, n.sid) << c.name;
    }
}

// The POSIX side of a DACL: users (computer accounts among them) get their
// uid, groups their gid, as the server maps them.
TEST_F(MemberServer, UsersAndComputersMapToUidsGroupsToGids) {
    const std::string trial = kTrial, m2 = kM2;
    struct Case {
        std::string sid;
        DWORD error;
        bool group;
        uint32_t id;
    } cases[] = {
        {trial + "-1103", 0, false, 201103}, {trial + "-1107", 0, false, 201107}, // ws1$
        {trial + "-1106", 0, true, 201106},  {trial + "-513", 0, true, 200513},
        {m2 + "-1000", 0, false, 7001},      {"S-1-22-1-5003", 0, false, 5003},
        {"S-1-22-2-5020", 0, true, 5020},    {kTrial, ERROR_NONE_MAPPED, false, 0},
    };
    for (const Case& c : cases) {
        std::vector<BYTE> sid = Sid(c.sid);
        UnixId id;
        EXPECT_EQ(c.error, SidToUnixId(sid.data(), id)) << c.sid;
        if (c.error == 0) {
            EXPECT_EQ(c.group, id.group) << c.sid;
            EXPECT_EQ(c.id, id.id) << c.sid;
        }
    }
}

// A uid or gid becomes the SID the server shows for it: a domain account's
// through winbindd, any other (a local account, an id without one) S-1-22,
// whatever winbindd answers for it.
TEST_F(MemberServer, IdsBecomeTheSidsTheServerShows) {
    const std::string trial = kTrial;
    EXPECT_EQ(trial + "-1103", IdSid(false, 201103));
    EXPECT_EQ(trial + "-1107", IdSid(false, 201107));
    EXPECT_EQ(trial + "-513", IdSid(true, 200513));
    EXPECT_EQ("S-1-22-1-5001", IdSid(false, 5001)); // winbindd said M2\alice
    EXPECT_EQ("S-1-22-1-7001", IdSid(false, 7001));
    EXPECT_EQ("S-1-22-1-6666", IdSid(false, 6666)); // no account
    EXPECT_EQ("S-1-22-2-100", IdSid(true, 100));
}

// The domain-relative aliases name the joined domain's accounts, the
// machine-relative ones the member's own, the forest root's the joined domain
// (a forest of one domain), both ways.
TEST_F(MemberServer, RelativeAliasesNameTheirDomains) {
    const std::string m2 = kM2, trial = kTrial;
    struct Case {
        const char* alias;
        std::string sid;
    } cases[] = {
        {"DU", trial + "-513"}, {"DA", trial + "-512"}, {"DG", trial + "-514"},
        {"DC", trial + "-515"}, {"DD", trial + "-516"}, {"CA", trial + "-517"},
        {"PA", trial + "-520"}, {"RS", trial + "-553"}, {"CN", trial + "-522"},
        {"SA", trial + "-518"}, {"EA", trial + "-519"}, {"LA", m2 + "-500"},
        {"LG", m2 + "-501"},    {"ED", "S-1-5-9"},
    };
    for (const Case& c : cases) {
        PSID sid = nullptr;
        ASSERT_TRUE(ConvertStringSidToSidA(c.alias, &sid)) << c.alias;
        LPSTR text = nullptr;
        ASSERT_TRUE(ConvertSidToStringSidA(sid, &text));
        EXPECT_EQ(c.sid, text) << c.alias;
        LocalFree(text);
        LocalFree(sid);
        // And back: SDDL names the SID by its alias.
        std::string sddl = "D:(A;;FA;;;" + c.sid + ")";
        PSECURITY_DESCRIPTOR sd = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
            sddl.c_str(), SDDL_REVISION_1, &sd, nullptr));
        LPSTR back = nullptr;
        ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorA(
            sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &back, nullptr));
        EXPECT_EQ("D:(A;;FA;;;" + std::string(c.alias) + ")", back) << c.alias;
        LocalFree(back);
        LocalFree(sd);
    }
    // The member's own None is no domain alias.
    EXPECT_EQ(nullptr, SidAlias(Sid(m2 + "-513").data()));
}

// winbindd stops answering during a run: nothing falls back to the Unix users
// and groups, no id becomes an S-1-22 SID, no alias a SID of another domain.
TEST_F(MemberServer, NoFallbackWhenWinbinddStopsAnswering) {
    winbind_.down = true;
    for (const char* name : {"carol", "alice", "TRIAL\\alice", "M2\\zed"})
        EXPECT_EQ(static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE), Name(name).error) << name;
    EXPECT_EQ("error 1722", Travelling(std::string(kTrial) + "-1103"));
    EXPECT_EQ("error 1722", IdSid(false, 201103));
    EXPECT_EQ("error 1722", IdSid(false, 5003));
    PSID sid = nullptr;
    SetLastError(0);
    EXPECT_FALSE(ConvertStringSidToSidA("DU", &sid));
    EXPECT_EQ(static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE), GetLastError());
    EXPECT_EQ("winbindd is not answering", GetAccountServiceProblem(RPC_S_SERVER_UNAVAILABLE));
    EXPECT_EQ("", GetAccountServiceProblem(ERROR_NONE_MAPPED));
    // Once it answers again, so do the lookups.
    winbind_.down = false;
    EXPECT_EQ(0u, Name("carol").error);
    EXPECT_EQ(std::string(kTrial) + "-513", [] {
        PSID du = nullptr;
        EXPECT_TRUE(ConvertStringSidToSidA("DU", &du));
        std::string text = SidToText(static_cast<const BYTE*>(du));
        LocalFree(du);
        return text;
    }());
}

// A machine set up for winbind whose winbindd does not answer at all.
TEST(UnansweredWinbind, EveryLookupFailsWithoutFallingBack) {
    UnansweredWinbindSource source;
    AccountSource* previous = SetAccountSource(&source);
    for (const char* name : {"root", "Unix User\\root", "Everyone", "alice"})
        EXPECT_EQ(static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE), Name(name).error) << name;
    // A qualified table account needs no lookup.
    EXPECT_EQ("S-1-5-32-544", Name("BUILTIN\\Administrators").sid);
    EXPECT_EQ("error 1722", Travelling("S-1-22-1-0"));
    EXPECT_EQ("error 1722", Travelling("S-1-5-21-1-1-1-1103"));
    EXPECT_EQ("error 1722", IdSid(false, 0));
    EXPECT_EQ("error 1722", IdSid(true, 0));
    for (const char* alias : {"DU", "DA", "LA", "EA"}) {
        PSID sid = nullptr;
        SetLastError(0);
        EXPECT_FALSE(ConvertStringSidToSidA(alias, &sid)) << alias;
        EXPECT_EQ(static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE), GetLastError()) << alias;
    }
    // The fixed SIDs need no source.
    PSID world = nullptr;
    EXPECT_TRUE(ConvertStringSidToSidA("WD", &world));
    LocalFree(world);
    SetAccountSource(previous);
}

// Whether the machine takes its accounts from winbind, from its own files.
TEST(WinbindSetup, ReadFromTheMachinesConfiguration) {
    TempDir dir;
    const std::string nsswitch = dir.File("nsswitch.conf");
    const std::string smb = dir.File("smb.conf");
    const std::string socket = dir.File("pipe");
    struct Case {
        const char* nsswitch;
        const char* smb;
        bool byNsswitch;
        bool bySamba;
    } cases[] = {
        {"passwd: files systemd\ngroup: files systemd\n",
         "[global]\n  server role = standalone server\n", false, false},
        {"passwd:         files winbind\ngroup: files winbind\n", "", true, false},
        {"passwd: files\ngroup: files [NOTFOUND=return] winbind\n", "", true, false},
        {"# passwd: files winbind\npasswd: files\nhosts: files winbind\n", "", false, false},
        {"", "[global]\n\tSecurity = ADS\n", false, true},
        {"", "[global]\nsecurity=domain\n", false, true},
        {"", "security = ads\n[share]\npath = /srv\n", false, true},
        {"", "[global]\n  server role = member server\n", false, true},
        {"", "[global]\n  serverrole = active directory domain controller\n", false, true},
        {"", "[global]\n  security = user\n[share]\n  security = ads\n", false, false},
        {"", "[global]\n; security = ads\n# security = ads\n", false, false},
    };
    for (const Case& c : cases) {
        WriteBytes(nsswitch, c.nsswitch);
        WriteBytes(smb, c.smb);
        WinbindSetup setup = WinbindSetupOf(nsswitch, smb, socket);
        EXPECT_EQ(c.byNsswitch, setup.nsswitch) << c.nsswitch;
        EXPECT_EQ(c.bySamba, setup.sambaMember) << c.smb;
        EXPECT_FALSE(setup.socket);
        EXPECT_EQ(c.byNsswitch || c.bySamba, setup.Any());
    }
    // Missing files say nothing; a plain file is no socket.
    EXPECT_FALSE(WinbindSetupOf(dir.File("none"), dir.File("none"), dir.File("none")).Any());
    WriteBytes(socket, "");
    EXPECT_FALSE(WinbindSetupOf(nsswitch, dir.File("none"), socket).socket);
}

} // namespace
