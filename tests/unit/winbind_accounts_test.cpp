// Account lookups through a source that names accounts in Windows terms, as a
// Samba server's winbindd does: an in-memory stand-in for the server SERVER1
// in workgroup WG1, with its own SIDs, next to its Unix users and groups.
#include "fake_accounts.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Base SIDs of the server and of its workgroup; accounts add "-<rid>" to them.
const char kServer[] = "S-1-5-21-7-8-9";
const char kDomain[] = "S-1-5-21-4-5-6";

// Answers lookups from accounts alone; each call first records its question in asked and returns
// any error preset in failures for that exact question, before looking anything up.
class FakeServer : public FakeAccounts {
  public:
    // "DOMAIN\name" -> (SID text, type); SIDs name back the same.
    std::map<std::string, std::pair<std::string, SID_NAME_USE>> accounts;

    // The key is matched exactly and case-sensitively as "DOMAIN\name"; a miss is
    // ERROR_NONE_MAPPED, so "WG1\bob" is unmapped even though a Unix bob exists.
    DWORD LookupName(const std::string& domain, const std::string& name,
                     SourceAccount& account) override {
        std::string key = domain + "\\" + name;
        if (DWORD error = Asked("name " + key))
            return error;
        auto found = accounts.find(key);
        if (found == accounts.end())
            return ERROR_NONE_MAPPED;
        TextToSid(found->second.first, account.sid);
        account.name = name;
        account.domain = domain;
        account.use = found->second.second;
        return ERROR_SUCCESS;
    }
    // Scans the map in key order and returns the first account with that SID text, splitting its
    // key at the backslash into domain and name.
    DWORD LookupSid(const std::vector<BYTE>& sid, SourceAccount& account) override {
        std::string text = SidToText(sid.data());
        if (DWORD error = Asked("sid " + text))
            return error;
        for (const auto& a : accounts) {
            if (a.second.first != text)
                continue;
            size_t slash = a.first.find('\\');
            account.sid = sid;
            account.domain = a.first.substr(0, slash);
            account.name = a.first.substr(slash + 1);
            account.use = a.second.second;
            return ERROR_SUCCESS;
        }
        return ERROR_NONE_MAPPED;
    }
    // The fixed order SERVER1 then WG1 is the order that bare names are tried in, so "alice" lists
    // SERVER1\alice before WG1\alice.
    DWORD SearchDomains(std::vector<std::string>& domains) override {
        domains = {"SERVER1", "WG1"};
        return ERROR_SUCCESS;
    }
    DWORD KnownDomains(std::vector<std::string>& domains) override {
        return SearchDomains(domains);
    }

  private:
    // The question is recorded before the failure check, so failed questions count in asked as
    // well.
    DWORD Asked(const std::string& question) {
        asked.push_back(question);
        auto f = failures.find(question);
        return f == failures.end() ? ERROR_SUCCESS : f->second;
    }
};

struct Named {
    DWORD error;
    std::string sid;
    WString domain;
    SID_NAME_USE use;
};

// Calls LookupAccountNameW for the local machine with buffers big enough for any SID and a
// 256-character domain; on failure the SID text and domain are empty and use keeps whatever the
// call left in it.
Named Name(const char* text) {
    WString name = BytesToWide(text);
    BYTE sid[SECURITY_MAX_SID_SIZE] = {};
    WCHAR domain[256] = {};
    DWORD cbSid = sizeof sid, cchDomain = 256;
    SID_NAME_USE use = SidTypeInvalid;
    if (!LookupAccountNameW(nullptr, name.c_str(), sid, &cbSid, domain, &cchDomain, &use))
        return {GetLastError(), "", WString(), use};
    return {0, SidToText(sid), WString(domain), use};
}

struct Sided {
    DWORD error;
    WString name;
    WString domain;
    SID_NAME_USE use;
};

// The reverse lookup through LookupAccountSidW; the name buffer receives the name that travels,
// which is qualified when the bare name is ambiguous.
Sided Sid(const std::string& text) {
    std::vector<BYTE> sid;
    EXPECT_TRUE(TextToSid(text, sid));
    WCHAR name[256] = {}, domain[256] = {};
    DWORD cchName = 256, cchDomain = 256;
    SID_NAME_USE use = SidTypeInvalid;
    if (!LookupAccountSidW(nullptr, sid.data(), name, &cchName, domain, &cchDomain, &use))
        return {GetLastError(), WString(), WString(), use};
    return {0, WString(name), WString(domain), use};
}

class ServerAccounts : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string server = kServer, domain = kDomain;
        // "alice" exists in SERVER1, in WG1 and as a Unix user, and "Administrators" exists in
        // SERVER1 and BUILTIN; these duplicates are what the refusal tests depend on.
        server_.accounts = {
            {"SERVER1\\alice", {server + "-1000", SidTypeUser}},
            {"SERVER1\\None", {server + "-513", SidTypeGroup}},
            {"SERVER1\\projects", {server + "-1003", SidTypeAlias}},
            {"SERVER1\\Administrators", {server + "-1004", SidTypeAlias}},
            {"WG1\\dave", {domain + "-1105", SidTypeUser}},
            {"WG1\\alice", {domain + "-1106", SidTypeUser}},
        };
        server_.users = {{"alice", 2001}, {"bob", 2002}};
        // bob is both a user and a group with id 2002; a bare "bob" must still resolve to the Unix
        // user alone.
        server_.groups = {{"staff", 3001}, {"bob", 2002}};
    }
    FakeServer server_;
};

TEST_F(ServerAccounts, BareNamesInWindowsOrder) {
    const std::string server = kServer, domain = kDomain;
    struct Case {
        const char* name;
        std::string sid;
        const char* domain;
        SID_NAME_USE use;
    } cases[] = {
        // The well-known and builtin accounts.
        {"Everyone", "S-1-1-0", "", SidTypeWellKnownGroup},
        // The server's own accounts, its primary domain's.
        {"None", server + "-513", "SERVER1", SidTypeGroup},
        {"projects", server + "-1003", "SERVER1", SidTypeAlias},
        {"dave", domain + "-1105", "WG1", SidTypeUser},
        // The Unix users and groups: a user's own group is no second account.
        {"bob", "S-1-22-1-2002", "Unix User", SidTypeUser},
        {"staff", "S-1-22-2-3001", "Unix Group", SidTypeGroup},
        // Qualified names are taken as given.
        {"WG1\\alice", domain + "-1106", "WG1", SidTypeUser},
        {"SERVER1\\alice", server + "-1000", "SERVER1", SidTypeUser},
        {"SERVER1\\Administrators", server + "-1004", "SERVER1", SidTypeAlias},
        {"BUILTIN\\Administrators", "S-1-5-32-544", "BUILTIN", SidTypeAlias},
        {"Unix User\\alice", "S-1-22-1-2001", "Unix User", SidTypeUser},
        {"Unix Group\\bob", "S-1-22-2-2002", "Unix Group", SidTypeGroup},
        {"BUILTIN\\Users", "S-1-5-32-545", "BUILTIN", SidTypeAlias},
        {"NT SERVICE\\TrustedInstaller",
         "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", "NT SERVICE",
         SidTypeWellKnownGroup},
    };
    for (const Case& c : cases) {
        Named n = Name(c.name);
        EXPECT_EQ(0u, n.error) << c.name;
        EXPECT_EQ(c.sid, n.sid) << c.name;
        EXPECT_EQ(BytesToWide(c.domain), n.domain) << c.name;
        EXPECT_EQ(c.use, n.use) << c.name;
    }
    // A known domain without the account gives ERROR_NONE_MAPPED; only an unknown domain, WG2,
    // gives ERROR_NO_SUCH_DOMAIN.
    EXPECT_EQ(static_cast<DWORD>(ERROR_NONE_MAPPED), Name("nobody-here").error);
    EXPECT_EQ(static_cast<DWORD>(ERROR_NONE_MAPPED), Name("WG1\\bob").error);
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_SUCH_DOMAIN), Name("WG2\\bob").error);
}

// A bare name that several domains hold means no one account: the lookup
// refuses it, and names every account it could mean, in the order it looks.
TEST_F(ServerAccounts, BareNamesOfSeveralAccountsAreRefused) {
    struct Case {
        const char* name;
        std::vector<const char*> accounts;
    } cases[] = {
        {"alice", {"SERVER1\\alice", "WG1\\alice", "Unix User\\alice"}},
        {"Administrators", {"BUILTIN\\Administrators", "SERVER1\\Administrators"}},
    };
    // Both entry points refuse with the same error; GetAccountsNamed also fills in every
    // candidate, BUILTIN first, then the domains in SearchDomains order, then Unix User.
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<DWORD>(ERROR_DS_NAME_ERROR_NOT_UNIQUE), Name(c.name).error) << c.name;
        std::vector<WString> accounts;
        EXPECT_EQ(static_cast<DWORD>(ERROR_DS_NAME_ERROR_NOT_UNIQUE),
                  GetAccountsNamed(BytesToWide(c.name).c_str(), accounts));
        std::vector<WString> expected;
        for (const char* a : c.accounts)
            expected.push_back(BytesToWide(a));
        EXPECT_EQ(expected, accounts) << c.name;
    }
    std::vector<WString> one;
    // A name that means one account returns 0 and a list of just that qualified name.
    EXPECT_EQ(0u, GetAccountsNamed(BytesToWide("dave").c_str(), one));
    EXPECT_EQ(std::vector<WString>{BytesToWide("WG1\\dave")}, one);
}

TEST_F(ServerAccounts, SidsNameBackWhatLeadsToThem) {
    const std::string server = kServer, domain = kDomain;
    struct Case {
        std::string sid;
        const char* name; // what travels: bare when the bare name leads back
        const char* domain;
        SID_NAME_USE use;
    } cases[] = {
        {server + "-513", "None", "SERVER1", SidTypeGroup},
        {domain + "-1105", "dave", "WG1", SidTypeUser},
        {"S-1-22-1-2002", "bob", "Unix User", SidTypeUser},
        // The bare name means other accounts too: qualified.
        {server + "-1000", "SERVER1\\alice", "SERVER1", SidTypeUser},
        {domain + "-1106", "WG1\\alice", "WG1", SidTypeUser},
        {server + "-1004", "SERVER1\\Administrators", "SERVER1", SidTypeAlias},
        {"S-1-22-1-2001", "Unix User\\alice", "Unix User", SidTypeUser},
        {"S-1-5-32-544", "BUILTIN\\Administrators", "BUILTIN", SidTypeAlias},
        // A Unix group always.
        {"S-1-22-2-2002", "Unix Group\\bob", "Unix Group", SidTypeGroup},
        {"S-1-22-2-3001", "Unix Group\\staff", "Unix Group", SidTypeGroup},
    };
    for (const Case& c : cases) {
        Sided s = Sid(c.sid);
        EXPECT_EQ(0u, s.error) << c.sid;
        EXPECT_EQ(BytesToWide(c.name), s.name) << c.sid;
        EXPECT_EQ(BytesToWide(c.domain), s.domain) << c.sid;
        EXPECT_EQ(c.use, s.use) << c.sid;
    }
    // A SID that no domain or table knows is ERROR_NONE_MAPPED.
    EXPECT_EQ(static_cast<DWORD>(ERROR_NONE_MAPPED), Sid("S-1-5-21-1-1-1-1").error);
}

TEST_F(ServerAccounts, OneQuestionPerAccountAndFailuresAreNotRemembered) {
    ASSERT_EQ(0u, Name("dave").error);
    // Counted after the first lookup: a repeated name lookup, and two SID lookups together, may
    // add only one question, which is the SID asked once.
    size_t asked = server_.asked.size();
    ASSERT_EQ(0u, Name("dave").error);
    ASSERT_EQ(0u, Sid(std::string(kDomain) + "-1105").error);
    ASSERT_EQ(0u, Sid(std::string(kDomain) + "-1105").error);
    // The SID was asked once (its travelling name was already known).
    EXPECT_EQ(asked + 1, server_.asked.size());

    // The preset failure matches the question for SERVER1, which bare names try first; the same
    // error on the second call, and success once the account exists, show that a failure is not
    // cached as an answer.
    server_.failures["name SERVER1\\erin"] = 1722; // the server does not answer
    EXPECT_EQ(1722u, Name("erin").error);
    EXPECT_EQ(1722u, Name("erin").error);
    server_.failures.clear();
    server_.accounts["SERVER1\\erin"] = {std::string(kServer) + "-1010", SidTypeUser};
    EXPECT_EQ(0u, Name("erin").error);
}

} // namespace
