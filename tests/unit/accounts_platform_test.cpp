// LookupAccountNameW and LookupAccountSidW of the POSIX platform: users and
// groups of an in-memory account source, the well-known table, qualified
// names, the buffer-size protocol and the cache; one case on the real NSS.
#include "fake_accounts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct NameAnswer {
    DWORD error;
    std::string sid;
    WString domain;
    SID_NAME_USE use;
};

// Calls LookupAccountNameW with buffers big enough for any SID and a 256-unit domain. On failure
// it returns the last error, an empty SID and whatever use the call left. On success it also
// checks the size protocol: cbSid must be rewritten to the SID's real length and cchDomain to the
// domain's length without its terminator, e.g. 16 bytes and 9 units for alice.
NameAnswer LookUpName(const WString& name) {
    BYTE sid[SECURITY_MAX_SID_SIZE] = {};
    WCHAR domain[256] = {};
    DWORD cbSid = sizeof sid;
    DWORD cchDomain = 256;
    SID_NAME_USE use = SidTypeInvalid;
    // Cleared so that an error left by an earlier call cannot be taken for this call's.
    SetLastError(0);
    if (!LookupAccountNameW(nullptr, name.c_str(), sid, &cbSid, domain, &cchDomain, &use))
        return {GetLastError(), "", WString(), use};
    EXPECT_EQ(cbSid, GetLengthSid(sid));
    EXPECT_EQ(cchDomain, WideLength(domain));
    return {0, SidToText(sid), WString(domain), use};
}

// The outcome of one SID lookup: error 0 on success, otherwise empty name and domain.
struct SidAnswer {
    DWORD error;
    WString name;
    WString domain;
    SID_NAME_USE use;
};

// Parses the S-1 text into SID bytes; a parse failure fails the test and names the text. The
// lookup uses 256-unit buffers. On success both counts must come back as the lengths of what was
// written, terminators excluded.
SidAnswer LookUpSid(const std::string& text) {
    std::vector<BYTE> sid;
    EXPECT_TRUE(TextToSid(text, sid)) << text;
    WCHAR name[256] = {};
    WCHAR domain[256] = {};
    DWORD cchName = 256;
    DWORD cchDomain = 256;
    SID_NAME_USE use = SidTypeInvalid;
    if (!LookupAccountSidW(nullptr, sid.data(), name, &cchName, domain, &cchDomain, &use))
        return {GetLastError(), WString(), WString(), use};
    EXPECT_EQ(cchName, WideLength(name));
    EXPECT_EQ(cchDomain, WideLength(domain));
    return {0, WString(name), WString(domain), use};
}

// UTF-16 from UTF-8 test text, for names outside ASCII.
WString U16(const char16_t* text) {
    // The u"" literal is already UTF-16, so its units are taken as they stand, whether or not they
    // form valid UTF-16. This relies on WCHAR having the size and representation of char16_t.
    return WString(reinterpret_cast<const WCHAR*>(text));
}

// Each test gets a fresh FakeAccounts. The lookups in these tests are answered from it, as its
// asked log and failures map show.
class AccountLookups : public testing::Test {
  protected:
    AccountLookups() {
        // The names are chosen to collide or to strain conversion. Guests clashes with
        // BUILTIN\Guests. Uid 1002 and 1003 hold names outside ASCII that resolve. Uids 1004 and
        // 1006 to 1008 hold byte strings that the SID cases show have no UTF-16 name. Uid 1005
        // holds a backslash. Ids such as 4242 are left absent for the not-found cases.
        accounts.users = {{"alice", 1000},
                          {"bob", 1001},
                          {"Guests", 1500},
                          {"jos\xC3\xA9", 1002},
                          {"\xF0\x9D\x94\x98x", 1003},
                          {"bad\xFF", 1004},
                          {"over\xC0\xAFlong", 1006},
                          {"sur\xED\xA0\x80rogate", 1007},
                          {"cut\xE2\x82", 1008},
                          {"back\\slash", 1005}};
        // alice is both a user and a group with id 1000, and users clashes with BUILTIN\Users
        // without regard to case. bob has no group of his name.
        accounts.groups = {{"alice", 1000}, {"staff", 50}, {"users", 100}};
    }
    FakeAccounts accounts;
};

// Unix users map to S-1-22-1-uid in domain "Unix User", and groups to S-1-22-2-gid in "Unix
// Group". The domain prefix is matched without regard to case, the account name exactly.
TEST_F(AccountLookups, NamesResolveToSids) {
    struct Case {
        WString name;
        DWORD error;
        std::string sid;
        WString domain;
        SID_NAME_USE use;
    };
    const WString user = WSTR("Unix User");
    const WString group = WSTR("Unix Group");
    const WString nt = WSTR("NT AUTHORITY");
    const WString builtin = WSTR("BUILTIN");
    // Worked clash: "Users" matches the table (case-insensitive) but no Unix account (the group is
    // "users"), so it is unique. "users" matches both, so it is not unique. In "Unix
    // User\back\slash" only the first backslash splits domain from name.
    const std::vector<Case> cases = {
        // A bare name is the user first, then the group.
        {WSTR("alice"), 0, "S-1-22-1-1000", user, SidTypeUser},
        {WSTR("staff"), 0, "S-1-22-2-50", group, SidTypeGroup},
        {WSTR("Unix Group\\alice"), 0, "S-1-22-2-1000", group, SidTypeGroup},
        {WSTR("unix group\\alice"), 0, "S-1-22-2-1000", group, SidTypeGroup},
        {WSTR("UNIX USER\\alice"), 0, "S-1-22-1-1000", user, SidTypeUser},
        {WSTR("Unix User\\staff"), ERROR_NONE_MAPPED, "", WString(), SidTypeInvalid},
        {WSTR("Unix Group\\bob"), ERROR_NONE_MAPPED, "", WString(), SidTypeInvalid},
        // Unix names are matched exactly, as NSS matches them.
        {WSTR("Alice"), ERROR_NONE_MAPPED, "", WString(), SidTypeInvalid},
        {WSTR("Unix User\\back\\slash"), 0, "S-1-22-1-1005", user, SidTypeUser},
        {U16(u"jos\u00e9"), 0, "S-1-22-1-1002", user, SidTypeUser},
        {U16(u"\U0001D518x"), 0, "S-1-22-1-1003", user, SidTypeUser},
        {U16(u"\xD835x"), ERROR_NONE_MAPPED, "", WString(), SidTypeInvalid},
        // The table, without regard to case.
        {WSTR("Everyone"), 0, "S-1-1-0", WString(), SidTypeWellKnownGroup},
        {WSTR("everyone"), 0, "S-1-1-0", WString(), SidTypeWellKnownGroup},
        {WSTR("CREATOR OWNER"), 0, "S-1-3-0", WString(), SidTypeWellKnownGroup},
        {WSTR("SYSTEM"), 0, "S-1-5-18", nt, SidTypeWellKnownGroup},
        {WSTR("nt authority\\system"), 0, "S-1-5-18", nt, SidTypeWellKnownGroup},
        {WSTR("NT AUTHORITY\\Authenticated Users"), 0, "S-1-5-11", nt, SidTypeWellKnownGroup},
        {WSTR("LOCAL SERVICE"), 0, "S-1-5-19", nt, SidTypeWellKnownGroup},
        {WSTR("NETWORK SERVICE"), 0, "S-1-5-20", nt, SidTypeWellKnownGroup},
        {WSTR("BUILTIN\\Administrators"), 0, "S-1-5-32-544", builtin, SidTypeAlias},
        {WSTR("Users"), 0, "S-1-5-32-545", builtin, SidTypeAlias},
        // A bare name that means a table account and a Unix account is no one
        // account: each is named with its domain.
        {WSTR("users"), ERROR_DS_NAME_ERROR_NOT_UNIQUE, "", WString(), SidTypeInvalid},
        {WSTR("Unix Group\\users"), 0, "S-1-22-2-100", group, SidTypeGroup},
        {WSTR("Guests"), ERROR_DS_NAME_ERROR_NOT_UNIQUE, "", WString(), SidTypeInvalid},
        {WSTR("Unix User\\Guests"), 0, "S-1-22-1-1500", user, SidTypeUser},
        {WSTR("BUILTIN\\Guests"), 0, "S-1-5-32-546", builtin, SidTypeAlias},
        // A domain is no account, neither by its name nor with a backslash.
        {WSTR("BUILTIN"), ERROR_NONE_MAPPED, "", WString(), SidTypeInvalid},
        {WSTR("BUILTIN\\"), ERROR_NONE_MAPPED, "", WString(), SidTypeInvalid},
        {WSTR("Unix User"), ERROR_NONE_MAPPED, "", WString(), SidTypeInvalid},
        {WSTR("BUILTIN\\Everyone"), ERROR_NONE_MAPPED, "", WString(), SidTypeInvalid},
        // A domain this machine does not know.
        {WSTR("Elsewhere\\alice"), ERROR_NO_SUCH_DOMAIN, "", WString(), SidTypeInvalid},
        {WSTR("NT AUTHORITY\\alice"), ERROR_NONE_MAPPED, "", WString(), SidTypeInvalid},
        {WSTR(""), ERROR_NONE_MAPPED, "", WString(), SidTypeInvalid},
        {WSTR("Unix User\\"), ERROR_NONE_MAPPED, "", WString(), SidTypeInvalid},
        {WSTR("nobody"), ERROR_NONE_MAPPED, "", WString(), SidTypeInvalid},
    };
    // Domain and use are compared only on success. On failure LookUpName returns no domain, and
    // the use is whatever the call left.
    for (const Case& c : cases) {
        NameAnswer a = LookUpName(c.name);
        std::string label = WideToNarrow(c.name);
        EXPECT_EQ(c.error, a.error) << label;
        EXPECT_EQ(c.sid, a.sid) << label;
        if (c.error == 0) {
            EXPECT_EQ(c.domain, a.domain) << label;
            EXPECT_EQ(c.use, a.use) << label;
        }
    }
}

// SID to name, then that name back to the SID. Where the bare name would be ambiguous or lead
// elsewhere, the returned name carries its domain prefix. The separate domain buffer still holds
// only the domain.
TEST_F(AccountLookups, SidsResolveToNamesThatLeadBack) {
    struct Case {
        std::string sid;
        DWORD error;
        WString name;
        WString domain;
        SID_NAME_USE use;
    };
    const WString user = WSTR("Unix User");
    const WString group = WSTR("Unix Group");
    const WString builtin = WSTR("BUILTIN");
    // The failing SIDs cover absent ids (4242), an unknown kind under 22 (3), one sub-authority
    // too many or too few, and a domain SID no source owns.
    const std::vector<Case> cases = {
        {"S-1-22-1-1000", 0, WSTR("alice"), user, SidTypeUser},
        // A group travels with its domain: another machine may have a user of
        // its name.
        {"S-1-22-2-1000", 0, WSTR("Unix Group\\alice"), group, SidTypeGroup},
        {"S-1-22-2-50", 0, WSTR("Unix Group\\staff"), group, SidTypeGroup},
        {"S-1-22-2-100", 0, WSTR("Unix Group\\users"), group, SidTypeGroup},
        // A user whose name is also a table account's.
        {"S-1-22-1-1500", 0, WSTR("Unix User\\Guests"), user, SidTypeUser},
        {"S-1-22-1-1002", 0, U16(u"jos\u00e9"), user, SidTypeUser},
        {"S-1-22-1-1003", 0, U16(u"\U0001D518x"), user, SidTypeUser},
        // A name with a backslash would read as DOMAIN\name when bare.
        {"S-1-22-1-1005", 0, WSTR("Unix User\\back\\slash"), user, SidTypeUser},
        {"S-1-1-0", 0, WSTR("Everyone"), WString(), SidTypeWellKnownGroup},
        {"S-1-3-1", 0, WSTR("CREATOR GROUP"), WString(), SidTypeWellKnownGroup},
        {"S-1-5-18", 0, WSTR("SYSTEM"), WSTR("NT AUTHORITY"), SidTypeWellKnownGroup},
        {"S-1-5-32-544", 0, WSTR("Administrators"), builtin, SidTypeAlias},
        {"S-1-5-32-545", 0, WSTR("Users"), builtin, SidTypeAlias},
        // A Unix user takes the bare name of a builtin group.
        {"S-1-5-32-546", 0, WSTR("BUILTIN\\Guests"), builtin, SidTypeAlias},
        {"S-1-16-12288", 0, WSTR("High Mandatory Level"), WSTR("Mandatory Label"), SidTypeLabel},
        {"S-1-22-1-4242", ERROR_NONE_MAPPED, WString(), WString(), SidTypeInvalid},
        {"S-1-22-2-4242", ERROR_NONE_MAPPED, WString(), WString(), SidTypeInvalid},
        {"S-1-22-3-1000", ERROR_NONE_MAPPED, WString(), WString(), SidTypeInvalid},
        {"S-1-22-1-1000-1", ERROR_NONE_MAPPED, WString(), WString(), SidTypeInvalid},
        {"S-1-22-1", ERROR_NONE_MAPPED, WString(), WString(), SidTypeInvalid},
        {"S-1-5-21-1-2-3-1000", ERROR_NONE_MAPPED, WString(), WString(), SidTypeInvalid},
        // An NSS name that is not UTF-8 has no UTF-16 name.
        {"S-1-22-1-1004", ERROR_NONE_MAPPED, WString(), WString(), SidTypeInvalid},
        {"S-1-22-1-1006", ERROR_NONE_MAPPED, WString(), WString(), SidTypeInvalid},
        {"S-1-22-1-1007", ERROR_NONE_MAPPED, WString(), WString(), SidTypeInvalid},
        {"S-1-22-1-1008", ERROR_NONE_MAPPED, WString(), WString(), SidTypeInvalid},
    };
    // On failure the name must still come back empty. The round trip is checked only on success.
    for (const Case& c : cases) {
        SidAnswer a = LookUpSid(c.sid);
        EXPECT_EQ(c.error, a.error) << c.sid;
        EXPECT_EQ(c.name, a.name) << c.sid;
        if (c.error != 0)
            continue;
        EXPECT_EQ(c.domain, a.domain) << c.sid;
        EXPECT_EQ(c.use, a.use) << c.sid;
        // What the name buffer holds resolves back to the same SID.
        EXPECT_EQ(c.sid, LookUpName(a.name).sid) << c.sid;
    }
}

// Each table entry must resolve in both directions. The bare name must lead back to its SID, and
// so must the DOMAIN\name form when the entry has a domain.
TEST_F(AccountLookups, WellKnownTableLeadsBothWays) {
    struct Case {
        std::string sid;
        WString name;
        WString domain;
        SID_NAME_USE use;
    };
    const WString nt = WSTR("NT AUTHORITY");
    const WString builtin = WSTR("BUILTIN");
    const std::vector<Case> cases = {
        {"S-1-0-0", WSTR("NULL SID"), WString(), SidTypeWellKnownGroup},
        {"S-1-1-0", WSTR("Everyone"), WString(), SidTypeWellKnownGroup},
        {"S-1-2-0", WSTR("LOCAL"), WString(), SidTypeWellKnownGroup},
        {"S-1-3-0", WSTR("CREATOR OWNER"), WString(), SidTypeWellKnownGroup},
        {"S-1-3-4", WSTR("OWNER RIGHTS"), WString(), SidTypeWellKnownGroup},
        {"S-1-5-2", WSTR("NETWORK"), nt, SidTypeWellKnownGroup},
        {"S-1-5-4", WSTR("INTERACTIVE"), nt, SidTypeWellKnownGroup},
        {"S-1-5-7", WSTR("ANONYMOUS LOGON"), nt, SidTypeWellKnownGroup},
        {"S-1-5-10", WSTR("SELF"), nt, SidTypeWellKnownGroup},
        {"S-1-5-11", WSTR("Authenticated Users"), nt, SidTypeWellKnownGroup},
        {"S-1-5-18", WSTR("SYSTEM"), nt, SidTypeWellKnownGroup},
        {"S-1-5-19", WSTR("LOCAL SERVICE"), nt, SidTypeWellKnownGroup},
        {"S-1-5-20", WSTR("NETWORK SERVICE"), nt, SidTypeWellKnownGroup},
        {"S-1-5-64-10", WSTR("NTLM Authentication"), nt, SidTypeWellKnownGroup},
        {"S-1-5-32-544", WSTR("Administrators"), builtin, SidTypeAlias},
        {"S-1-5-32-545", WSTR("Users"), builtin, SidTypeAlias},
        {"S-1-5-32-547", WSTR("Power Users"), builtin, SidTypeAlias},
        {"S-1-5-32-551", WSTR("Backup Operators"), builtin, SidTypeAlias},
        {"S-1-5-32-555", WSTR("Remote Desktop Users"), builtin, SidTypeAlias},
        {"S-1-5-32-583", WSTR("Device Owners"), builtin, SidTypeAlias},
        {"S-1-5-32-585", WSTR("OpenSSH Users"), builtin, SidTypeAlias},
        {"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", WSTR("TrustedInstaller"),
         WSTR("NT SERVICE"), SidTypeWellKnownGroup},
        {"S-1-15-2-1", WSTR("ALL APPLICATION PACKAGES"), WSTR("APPLICATION PACKAGE AUTHORITY"),
         SidTypeWellKnownGroup},
    };
    for (const Case& c : cases) {
        SidAnswer bySid = LookUpSid(c.sid);
        EXPECT_EQ(0u, bySid.error) << c.sid;
        EXPECT_EQ(c.name, bySid.name) << c.sid;
        EXPECT_EQ(c.domain, bySid.domain) << c.sid;
        EXPECT_EQ(c.use, bySid.use) << c.sid;
        NameAnswer byName = LookUpName(c.name);
        EXPECT_EQ(c.sid, byName.sid) << c.sid;
        EXPECT_EQ(c.use, byName.use) << c.sid;
        // Entries such as Everyone have an empty domain, so there is no prefixed form to try.
        if (!c.domain.empty()) {
            // e.g. "NT AUTHORITY" + '\' + "SYSTEM".
            EXPECT_EQ(c.sid, LookUpName(c.domain + WCHAR('\\') + c.name).sid) << c.sid;
        }
    }
}

// Worked sizes for alice: the SID has one authority and two sub-authorities, 8 + 2*4 = 16 bytes.
// The domain "Unix User" is 9 units plus a terminator, 10. A call short on either buffer fails,
// and both counts are set to the needed sizes, even when the other buffer was big enough ({16,
// 0}). A successful call reports 9, the length without the terminator.
TEST_F(AccountLookups, NameLookupReportsSizesNeededWithTheTerminator) {
    // S-1-22-1-1000 is 16 bytes; "Unix User" needs 10 units with its terminator.
    struct Case {
        DWORD cbSid;
        DWORD cchDomain;
        bool fits;
    };
    // A zero size is paired with a null buffer (see the call below), the form of a pure size
    // query. {68, 64} shows larger buffers are accepted and the counts shrink to what was used.
    const std::vector<Case> cases = {
        {0, 0, false},  {15, 10, false}, {16, 9, false}, {0, 10, false},
        {16, 0, false}, {16, 10, true},  {68, 64, true},
    };
    for (const Case& c : cases) {
        // Filled with 0xEE so that a write made before failing shows: the first SID byte must
        // still be 0xEE afterwards.
        std::vector<BYTE> sid(68, 0xEE);
        std::vector<WCHAR> domain(64, 0xEE);
        DWORD cbSid = c.cbSid;
        DWORD cchDomain = c.cchDomain;
        SID_NAME_USE use = SidTypeInvalid;
        SetLastError(0);
        // A buffer pointer is passed only when its size is nonzero.
        BOOL ok = LookupAccountNameW(nullptr, WSTR("alice"), c.cbSid ? sid.data() : nullptr, &cbSid,
                                     c.cchDomain ? domain.data() : nullptr, &cchDomain, &use);
        std::string label = std::to_string(c.cbSid) + "/" + std::to_string(c.cchDomain);
        if (c.fits) {
            EXPECT_TRUE(ok) << label;
            EXPECT_EQ(16u, cbSid) << label;
            EXPECT_EQ(9u, cchDomain) << label;
            EXPECT_EQ("S-1-22-1-1000", SidToText(sid.data())) << label;
            EXPECT_EQ(WString(WSTR("Unix User")), WString(domain.data())) << label;
            EXPECT_EQ(SidTypeUser, use) << label;
        } else {
            EXPECT_FALSE(ok) << label;
            EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError()) << label;
            EXPECT_EQ(16u, cbSid) << label;
            EXPECT_EQ(10u, cchDomain) << label;
            // Only the SID buffer is checked for being left untouched.
            EXPECT_EQ(0xEE, sid[0]) << label;
        }
    }
}

TEST_F(AccountLookups, SidLookupReportsSizesNeededWithTheTerminator) {
    // "Unix Group\alice" needs 17 units and "Unix Group" 11, terminators included.
    std::vector<BYTE> sid = MakeSid(22, {2, 1000});
    struct Case {
        DWORD cchName;
        DWORD cchDomain;
        bool fits;
    };
    // Worked: "Unix Group\alice" is 16 units + 1 = 17, and "Unix Group" 10 + 1 = 11. So {16, 11}
    // and {17, 10} each fall one unit short.
    const std::vector<Case> cases = {
        {0, 0, false}, {16, 11, false}, {17, 10, false}, {17, 11, true}, {100, 100, true},
    };
    for (const Case& c : cases) {
        std::vector<WCHAR> name(100, 0xEE);
        std::vector<WCHAR> domain(100, 0xEE);
        DWORD cchName = c.cchName;
        DWORD cchDomain = c.cchDomain;
        SID_NAME_USE use = SidTypeInvalid;
        BOOL ok =
            LookupAccountSidW(nullptr, sid.data(), c.cchName ? name.data() : nullptr, &cchName,
                              c.cchDomain ? domain.data() : nullptr, &cchDomain, &use);
        std::string label = std::to_string(c.cchName) + "/" + std::to_string(c.cchDomain);
        if (c.fits) {
            EXPECT_TRUE(ok) << label;
            EXPECT_EQ(16u, cchName) << label;
            EXPECT_EQ(10u, cchDomain) << label;
            EXPECT_EQ(WString(WSTR("Unix Group\\alice")), WString(name.data())) << label;
            EXPECT_EQ(SidTypeGroup, use) << label;
        } else {
            EXPECT_FALSE(ok) << label;
            EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError()) << label;
            EXPECT_EQ(17u, cchName) << label;
            EXPECT_EQ(11u, cchDomain) << label;
            EXPECT_EQ(0xEE, name[0]) << label;
        }
    }
}

// Sizes past the first guess a caller might make, from a source with its own domain. The domain
// text is 41 characters, so 42 units with the terminator. The user's SID has seven
// sub-authorities, 8 + 7*4 = 36 bytes. With 32-byte and 32-unit buffers both are short.
TEST_F(AccountLookups, LongNamesDomainsAndSidsOfAnotherSource) {
    const std::string longName(40, 'n');
    const std::string longDomain = "A Domain Name Of Thirty-Two Units Or More";
    // users acts as a map from name to id, so this adds uid 7.
    accounts.users[longName] = 7;
    // With a user domain set, a user's SID is the domain SID with the uid appended,
    // S-1-5-21-1-2-3-4-5 plus 7.
    accounts.userDomain = {longDomain, MakeSid(5, {21, 1, 2, 3, 4, 5})};
    std::vector<BYTE> sid(68);
    std::vector<WCHAR> domain(64);
    DWORD cbSid = 32;
    DWORD cchDomain = 32;
    SID_NAME_USE use;
    WString wide = BytesToWide(longName);
    EXPECT_FALSE(LookupAccountNameW(nullptr, wide.c_str(), sid.data(), &cbSid, domain.data(),
                                    &cchDomain, &use));
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
    EXPECT_EQ(36u, cbSid);
    EXPECT_EQ(longDomain.size() + 1, cchDomain);
    NameAnswer a = LookUpName(wide);
    EXPECT_EQ("S-1-5-21-1-2-3-4-5-7", a.sid);
    EXPECT_EQ(BytesToWide(longDomain), a.domain);
    EXPECT_EQ(0u, LookUpName(BytesToWide(longDomain + "\\" + longName)).error);

    // The reverse lookup gives the bare name, since nothing else claims it.
    SidAnswer b = LookUpSid("S-1-5-21-1-2-3-4-5-7");
    EXPECT_EQ(0u, b.error);
    EXPECT_EQ(wide, b.name);
    // The default domains no longer hold this source's users.
    EXPECT_EQ(ERROR_NONE_MAPPED, LookUpSid("S-1-22-1-7").error);
}

// Every case must fail before the source is consulted, which the empty asked log at the end
// checks.
TEST_F(AccountLookups, BadArgumentsFailWith87) {
    std::vector<BYTE> sid = MakeSid(22, {1, 1000});
    BYTE buffer[68];
    WCHAR text[64];
    DWORD cb = 68;
    DWORD cch = 64;
    DWORD zero = 0;
    SID_NAME_USE use;
    struct Case {
        const char* label;
        BOOL result;
    };
    // Bytes the case label calls malformed; the call must reject them as an argument error, not as
    // an unknown account.
    BYTE badSid[16] = {2, 2, 0, 0, 0, 0, 0, 22};
    // Each call runs while the vector is built, so only the last one's error would survive in
    // GetLastError.
    const std::vector<Case> cases = {
        {"null name", LookupAccountNameW(nullptr, nullptr, buffer, &cb, text, &cch, &use)},
        {"null cbSid",
         LookupAccountNameW(nullptr, WSTR("alice"), buffer, nullptr, text, &cch, &use)},
        {"null cchDomain",
         LookupAccountNameW(nullptr, WSTR("alice"), buffer, &cb, text, nullptr, &use)},
        {"null use", LookupAccountNameW(nullptr, WSTR("alice"), buffer, &cb, text, &cch, nullptr)},
        {"null SID buffer with a size",
         LookupAccountNameW(nullptr, WSTR("alice"), nullptr, &cb, text, &cch, &use)},
        {"null domain buffer with a size",
         LookupAccountNameW(nullptr, WSTR("alice"), buffer, &cb, nullptr, &cch, &use)},
        {"null SID", LookupAccountSidW(nullptr, nullptr, text, &cch, text, &cch, &use)},
        {"malformed SID", LookupAccountSidW(nullptr, badSid, text, &cch, text, &cch, &use)},
        {"null cchName", LookupAccountSidW(nullptr, sid.data(), text, nullptr, text, &cch, &use)},
        {"null name buffer with a size",
         LookupAccountSidW(nullptr, sid.data(), nullptr, &cch, text, &zero, &use)},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(c.result) << c.label;
    }
    // Each call above set the last error; check them one at a time.
    EXPECT_FALSE(LookupAccountNameW(nullptr, nullptr, buffer, &cb, text, &cch, &use));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_FALSE(LookupAccountSidW(nullptr, badSid, text, &cch, text, &cch, &use));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_FALSE(LookupAccountSidW(nullptr, sid.data(), nullptr, &cch, text, &zero, &use));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_TRUE(accounts.asked.empty());
}

// failures is keyed by the same question text that asked records. The 1383 code must come back
// unchanged, like the memory error.
TEST_F(AccountLookups, SourceFailuresPassThroughAndAreNotCached) {
    accounts.failures["user alice"] = ERROR_NOT_ENOUGH_MEMORY;
    accounts.failures["gid 50"] = 1383;
    EXPECT_EQ(ERROR_NOT_ENOUGH_MEMORY, LookUpName(WSTR("alice")).error);
    // The user lookup failed, so the bare name does not fall through to the group.
    EXPECT_EQ(std::vector<std::string>{"user alice"}, accounts.asked);
    EXPECT_EQ(1383u, LookUpSid("S-1-22-2-50").error);
    // After clearing the failures the same questions succeed, so the failed answers were not
    // cached.
    accounts.failures.clear();
    EXPECT_EQ("S-1-22-1-1000", LookUpName(WSTR("alice")).sid);
    EXPECT_EQ(WString(WSTR("Unix Group\\staff")), LookUpSid("S-1-22-2-50").name);
}

// The first round asks the source seven questions, and later rounds ask none. That includes the
// misses: "nobody" asks user then group, and uid 4242 once, and each miss is remembered.
TEST_F(AccountLookups, RepeatedLookupsAskTheSourceOnce) {
    const auto lookUpAll = [] {
        EXPECT_EQ("S-1-22-1-1000", LookUpName(WSTR("alice")).sid);
        EXPECT_EQ("S-1-22-2-1000", LookUpName(WSTR("Unix Group\\alice")).sid);
        EXPECT_EQ(WString(WSTR("alice")), LookUpSid("S-1-22-1-1000").name);
        EXPECT_EQ(WString(WSTR("Unix Group\\alice")), LookUpSid("S-1-22-2-1000").name);
        EXPECT_EQ(ERROR_NONE_MAPPED, LookUpName(WSTR("nobody")).error);
        EXPECT_EQ(ERROR_NONE_MAPPED, LookUpSid("S-1-22-1-4242").error);
    };
    lookUpAll();
    const std::vector<std::string> first = {"user alice",  "group alice",  "uid 1000", "gid 1000",
                                            "user nobody", "group nobody", "uid 4242"};
    EXPECT_EQ(first, accounts.asked);
    lookUpAll();
    lookUpAll();
    EXPECT_EQ(first, accounts.asked);

    // Empties the lookup cache so the source is asked afresh. The fake's own log is cleared
    // separately.
    ClearAccountCache();
    accounts.asked.clear();
    EXPECT_EQ("S-1-22-1-1000", LookUpName(WSTR("alice")).sid);
    EXPECT_EQ(std::vector<std::string>{"user alice"}, accounts.asked);
}

// Each question to the source is asked once, whichever spelling reaches the
// account first: its bare name, its name in its domain (in any case), its SID.
// That the source does not know a name is remembered as well as what it knows.
TEST_F(AccountLookups, EverySpellingOfAnAccountAsksTheSourceOnce) {
    struct Spelling {
        WString text;    // a name, or a SID as S-1-...
        std::string sid; // what a name leads to, or that a SID has a name; empty: nothing
    };
    struct Case {
        const char* label;
        std::vector<Spelling> spellings;
    };
    const std::string alice = "S-1-22-1-1000", staff = "S-1-22-2-50";
    const std::string aliceGroup = "S-1-22-2-1000", bob = "S-1-22-1-1001";
    // In each case every SID spelling has a name, so SIDs are only checked for success.
    const std::vector<Case> cases = {
        {"a user",
         {{WSTR("alice"), alice},
          {WSTR("Unix User\\alice"), alice},
          {WSTR("UNIX USER\\alice"), alice},
          {WSTR("S-1-22-1-1000"), alice}}},
        {"a group no user shares its name with",
         {{WSTR("staff"), staff},
          {WSTR("Unix Group\\staff"), staff},
          {WSTR("unix group\\staff"), staff},
          {WSTR("S-1-22-2-50"), staff},
          {WSTR("Unix User\\staff"), ""}}},
        {"a group that shares its name with a user",
         {{WSTR("Unix Group\\alice"), aliceGroup},
          {WSTR("UNIX GROUP\\alice"), aliceGroup},
          {WSTR("S-1-22-2-1000"), aliceGroup}}},
        {"a user without a group of its name",
         {{WSTR("bob"), bob},
          {WSTR("Unix User\\bob"), bob},
          {WSTR("S-1-22-1-1001"), bob},
          {WSTR("Unix Group\\bob"), ""},
          {WSTR("unix group\\bob"), ""}}},
        {"a name no account has",
         {{WSTR("nobody"), ""},
          {WSTR("Unix User\\nobody"), ""},
          {WSTR("Unix Group\\nobody"), ""},
          {WSTR("unix user\\nobody"), ""}}},
    };
    // For every case, each spelling leads in turn from a cleared cache. Every spelling thus gets
    // to be the one that fills the cache.
    for (const Case& c : cases) {
        // Each spelling first in turn, then the others.
        for (size_t first = 0; first < c.spellings.size(); ++first) {
            SCOPED_TRACE(std::string(c.label) + ", first " + WideToNarrow(c.spellings[first].text));
            ClearAccountCache();
            accounts.asked.clear();
            for (size_t i = 0; i < c.spellings.size(); ++i) {
                // Rotation: with four spellings and first = 2, the order is 2, 3, 0, 1.
                const Spelling& s = c.spellings[(first + i) % c.spellings.size()];
                const std::string text = WideToNarrow(s.text);
                // A spelling is treated as a SID when it starts with "S-1-".
                if (text.compare(0, 4, "S-1-") == 0) {
                    EXPECT_EQ(0u, LookUpSid(text).error) << text;
                    continue;
                }
                NameAnswer a = LookUpName(s.text);
                // An empty expected SID means the name must not be found.
                EXPECT_EQ(s.sid.empty() ? DWORD(ERROR_NONE_MAPPED) : 0u, a.error) << text;
                EXPECT_EQ(s.sid, a.sid) << text;
            }
            // Sorted so that any question asked twice sits next to its twin, where adjacent_find
            // finds it.
            std::vector<std::string> asked = accounts.asked;
            std::sort(asked.begin(), asked.end());
            auto twice = std::adjacent_find(asked.begin(), asked.end());
            EXPECT_TRUE(twice == asked.end()) << "asked twice: " << *twice;
        }
    }
}

// No fixture here, so no FakeAccounts exists in this test. It needs a user and a group named root
// with id 0, and stops at once if the user lookup fails.
TEST(AccountLookupsOnNss, RootUserAndGroupBothWays) {
    // Cleared so that answers cached by earlier tests cannot be returned in place of fresh ones.
    ClearAccountCache();
    NameAnswer user = LookUpName(WSTR("root"));
    ASSERT_EQ(0u, user.error) << "this machine's NSS has no user root";
    EXPECT_EQ("S-1-22-1-0", user.sid);
    EXPECT_EQ(WString(WSTR("Unix User")), user.domain);
    EXPECT_EQ(SidTypeUser, user.use);
    SidAnswer name = LookUpSid("S-1-22-1-0");
    EXPECT_EQ(0u, name.error);
    EXPECT_EQ(WString(WSTR("root")), name.name);
    // Group root shares its name with user root.
    SidAnswer group = LookUpSid("S-1-22-2-0");
    EXPECT_EQ(0u, group.error);
    EXPECT_EQ(WString(WSTR("Unix Group\\root")), group.name);
    // The qualified group name must lead back to the group, not to user root.
    EXPECT_EQ("S-1-22-2-0", LookUpName(group.name).sid);
}

} // namespace
