// SIDs: text and binary forms, SDDL aliases, well-known types.
#include "platform/platform.h"
#include "platform/posix/winapi/security/security.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds the text of the base SID that RelativeBaseSid returns for kMachineBase; Expand appends
// "-<rid>" to it for the "D-<rid>" entries, and LocalDomainIsStableAndDomainShaped checks that
// this base exists and has the form S-1-5-21-a-b-c.
std::string DomainText() {
    return SidToText(RelativeBaseSid(kMachineBase)->data());
}

// Converts with the A form; returns the SID text that comes back, or "error N".
std::string RoundTripA(const char* text) {
    // Starts null so a failed conversion leaves nothing to free; the error text is built from
    // GetLastError read straight after the call, which gives strings such as "error 1337" to match
    // kTextCases.
    PSID sid = nullptr;
    if (!ConvertStringSidToSidA(text, &sid))
        return "error " + std::to_string(GetLastError());
    // The validity check runs on the A path only; RoundTripW relies on the same parser having been
    // checked here.
    EXPECT_TRUE(IsValidSid(sid));
    LPSTR back = nullptr;
    EXPECT_TRUE(ConvertSidToStringSidA(sid, &back));
    // The conversion back is only expected, not asserted, so a null buffer gives "" and the
    // mismatch shows in the caller's expectation instead of a crash.
    std::string result = back != nullptr ? back : "";
    LocalFree(back);
    LocalFree(sid);
    return result;
}

std::string RoundTripW(const std::string& text) {
    // Widens byte by byte, so each ASCII character keeps its value; wide text outside ASCII is
    // covered by WideTextOutsideAsciiIsNoSid.
    WString wide(text.begin(), text.end());
    PSID sid = nullptr;
    if (!ConvertStringSidToSidW(wide.c_str(), &sid))
        return "error " + std::to_string(GetLastError());
    LPWSTR back = nullptr;
    EXPECT_TRUE(ConvertSidToStringSidW(sid, &back));
    // Narrowed again so both forms are compared against the same expected strings.
    std::string result = back != nullptr ? WideToNarrow(back) : "";
    LocalFree(back);
    LocalFree(sid);
    return result;
}

struct TextCase {
    const char* text;
    const char* expected; // canonical text, or "error 1337"
};

// Output is canonical, not an echo: "s-1-5-18" gets an upper-case S, "S-1-5-0021-007" loses its
// leading zeros to "S-1-5-21-7", and an authority written in hex comes back in decimal while it
// fits 32 bits ("S-1-0x5-18" to "S-1-5-18"), otherwise as twelve upper-case hex digits
// ("S-1-0x100000000-1" to "S-1-0x000100000000-1"). Hex is accepted for the authority only, at most
// 15 subauthorities are allowed, and aliases must be two upper-case letters.
const TextCase kTextCases[] = {
    {"S-1-5-32-544", "S-1-5-32-544"},
    {"S-1-1-0", "S-1-1-0"},
    {"S-1-0-0", "S-1-0-0"},
    {"S-1-5", "S-1-5"},
    {"s-1-5-18", "S-1-5-18"},
    {"S-1-5-21-1-2-3-4294967295", "S-1-5-21-1-2-3-4294967295"},
    {"S-1-5-0021-007", "S-1-5-21-7"},
    {"S-1-4294967295-1", "S-1-4294967295-1"},
    {"S-1-0x5-18", "S-1-5-18"},
    {"S-1-0X00000000000F-1", "S-1-15-1"},
    {"S-1-0x100000000-1", "S-1-0x000100000000-1"},
    {"S-1-0xffffffffffff", "S-1-0xFFFFFFFFFFFF"},
    {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15"},
    {"S-1-5-84-0-0-0-0-0", "S-1-5-84-0-0-0-0-0"},
    // Malformed texts.
    {"", "error 1337"},
    {"S", "error 1337"},
    {"S-", "error 1337"},
    {"S-1", "error 1337"},
    {"S-1-", "error 1337"},
    {"S-2-5-18", "error 1337"},
    {"S-0-5-18", "error 1337"},
    {"S-1-5-", "error 1337"},
    {"S-1-5--18", "error 1337"},
    {"S-1-5-18-", "error 1337"},
    {"S-1-5-18 ", "error 1337"},
    {" S-1-5-18", "error 1337"},
    {"S-1-5-+18", "error 1337"},
    {"S-1-5--1", "error 1337"},
    {"S-1-5-4294967296", "error 1337"},
    {"S-1-4294967296-1", "error 1337"},
    {"S-1-0x1000000000000", "error 1337"},
    {"S-1-0x", "error 1337"},
    {"S-1-0xG", "error 1337"},
    {"S-1-5-0x12", "error 1337"},
    {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", "error 1337"},
    {"S-1-5-18x", "error 1337"},
    {"X-1-5-18", "error 1337"},
    {"S_1_5_18", "error 1337"},
    {"ba", "error 1337"},
    {"XX", "error 1337"},
    {"B", "error 1337"},
    {"BAA", "error 1337"},
};

// Each text goes through both the A and the W entry points, so the two must agree case by case.
TEST(SidText, ConvertsBothWays) {
    for (const TextCase& c : kTextCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.expected, RoundTripA(c.text));
        EXPECT_EQ(c.expected, RoundTripW(c.text));
    }
}

struct AliasCase {
    const char* alias;
    const char* sid; // "D-<rid>" for the local domain
};

// Entries written "D-<rid>" depend on the machine's base SID, so they are expanded at run time;
// for example "LA" with "D-500" becomes DomainText() followed by "-500".
const AliasCase kAliasCases[] = {
    {"AA", "S-1-5-32-579"}, {"AC", "S-1-15-2-1"},
    {"AN", "S-1-5-7"},      {"AO", "S-1-5-32-548"},
    {"AP", "D-525"},        {"AS", "S-1-18-1"},
    {"AU", "S-1-5-11"},     {"BA", "S-1-5-32-544"},
    {"BG", "S-1-5-32-546"}, {"BO", "S-1-5-32-551"},
    {"BU", "S-1-5-32-545"}, {"CA", "D-517"},
    {"CD", "S-1-5-32-574"}, {"CG", "S-1-3-1"},
    {"CN", "D-522"},        {"CO", "S-1-3-0"},
    {"CY", "S-1-5-32-569"}, {"DA", "D-512"},
    {"DC", "D-515"},        {"DD", "D-516"},
    {"DG", "D-514"},        {"DU", "D-513"},
    {"EA", "D-519"},        {"ED", "S-1-5-9"},
    {"EK", "D-527"},        {"ER", "S-1-5-32-573"},
    {"ES", "S-1-5-32-576"}, {"HA", "S-1-5-32-578"},
    {"HI", "S-1-16-12288"}, {"IS", "S-1-5-32-568"},
    {"IU", "S-1-5-4"},      {"KA", "D-526"},
    {"LA", "D-500"},        {"LG", "D-501"},
    {"LS", "S-1-5-19"},     {"LU", "S-1-5-32-559"},
    {"LW", "S-1-16-4096"},  {"ME", "S-1-16-8192"},
    {"MP", "S-1-16-8448"},  {"MS", "S-1-5-32-577"},
    {"MU", "S-1-5-32-558"}, {"NO", "S-1-5-32-556"},
    {"NS", "S-1-5-20"},     {"NU", "S-1-5-2"},
    {"OW", "S-1-3-4"},      {"PA", "D-520"},
    {"PO", "S-1-5-32-550"}, {"PS", "S-1-5-10"},
    {"PU", "S-1-5-32-547"}, {"RA", "S-1-5-32-575"},
    {"RC", "S-1-5-12"},     {"RD", "S-1-5-32-555"},
    {"RE", "S-1-5-32-552"}, {"RM", "S-1-5-32-580"},
    {"RO", "D-498"},        {"RS", "D-553"},
    {"RU", "S-1-5-32-554"}, {"SA", "D-518"},
    {"SI", "S-1-16-16384"}, {"SO", "S-1-5-32-549"},
    {"SS", "S-1-18-2"},     {"SU", "S-1-5-6"},
    {"SY", "S-1-5-18"},     {"UD", "S-1-5-84-0-0-0-0-0"},
    {"WD", "S-1-1-0"},      {"WR", "S-1-5-33"},
};

// Only the first character is checked: "D-500" yields DomainText() + "-500", and anything starting
// with 'S' is returned unchanged.
std::string Expand(const char* sid) {
    if (sid[0] == 'D')
        return DomainText() + (sid + 1);
    return sid;
}

TEST(SidText, EveryAliasNamesItsSidAndBack) {
    for (const AliasCase& c : kAliasCases) {
        SCOPED_TRACE(c.alias);
        EXPECT_EQ(Expand(c.sid), RoundTripA(c.alias));
        EXPECT_EQ(Expand(c.sid), RoundTripW(c.alias));
        // Asserted because the SidAlias call that follows reads sid.data(), which would be empty
        // if parsing failed.
        std::vector<BYTE> sid;
        ASSERT_TRUE(TextToSid(Expand(c.sid), sid));
        const char* alias = SidAlias(sid.data());
        ASSERT_NE(nullptr, alias);
        EXPECT_STREQ(c.alias, alias);
    }
    // Control cases: a builtin RID with no alias, and a local-domain RID outside the table, must
    // both give null rather than a near match.
    std::vector<BYTE> other;
    ASSERT_TRUE(TextToSid("S-1-5-32-999", other));
    EXPECT_EQ(nullptr, SidAlias(other.data()));
    ASSERT_TRUE(TextToSid(DomainText() + "-1000", other));
    EXPECT_EQ(nullptr, SidAlias(other.data()));
}

TEST(SidText, LocalDomainIsStableAndDomainShaped) {
    const std::vector<BYTE>* sid = RelativeBaseSid(kMachineBase);
    ASSERT_NE(nullptr, sid);
    // 24 bytes: an 8-byte header (revision, count, six-byte authority, as MakeSidLayout shows)
    // plus four 32-bit subauthorities, namely 21 and three machine numbers.
    ASSERT_EQ(static_cast<size_t>(8 + 4 * 4), sid->size());
    EXPECT_EQ(0, DomainText().rfind("S-1-5-21-", 0));
    // Compares pointers, so every call must return the same stored vector rather than building a
    // new one.
    EXPECT_EQ(sid, RelativeBaseSid(kMachineBase));
    // A machine that is a member of no domain is its own domain and forest.
    EXPECT_EQ(*sid, *RelativeBaseSid(kDomainBase));
    EXPECT_EQ(*sid, *RelativeBaseSid(kForestRootBase));
}

TEST(SidText, NullArgumentsFailWith87) {
    PSID sid = nullptr;
    // Cleared first so that each 87 that follows can only have been set by the failing call.
    SetLastError(0);
    EXPECT_FALSE(ConvertStringSidToSidA(nullptr, &sid));
    EXPECT_EQ(87u, GetLastError());
    EXPECT_FALSE(ConvertStringSidToSidA("S-1-5-18", nullptr));
    EXPECT_EQ(87u, GetLastError());
    EXPECT_FALSE(ConvertStringSidToSidW(nullptr, &sid));
    EXPECT_EQ(87u, GetLastError());
    EXPECT_FALSE(ConvertStringSidToSidW(WSTR("S-1-5-18"), nullptr));
    EXPECT_EQ(87u, GetLastError());
    LPSTR text = nullptr;
    LPWSTR wtext = nullptr;
    EXPECT_FALSE(ConvertSidToStringSidA(nullptr, &text));
    EXPECT_EQ(87u, GetLastError());
    EXPECT_FALSE(ConvertSidToStringSidW(nullptr, &wtext));
    EXPECT_EQ(87u, GetLastError());
    std::vector<BYTE> good = MakeSid(5, {18});
    EXPECT_FALSE(ConvertSidToStringSidA(good.data(), nullptr));
    EXPECT_EQ(87u, GetLastError());
    // None of the failed calls may write the output SID.
    EXPECT_EQ(nullptr, sid);
}

TEST(SidText, WideTextOutsideAsciiIsNoSid) {
    // A character above 0x7F in a digit position must not be taken as a digit.
    const WCHAR text[] = {'S', '-', '1', '-', '5', '-', 0x0661, 0};
    PSID sid = nullptr;
    EXPECT_FALSE(ConvertStringSidToSidW(text, &sid));
    EXPECT_EQ(1337u, GetLastError());
    // An alias whose second character is above 0x7F must not be folded onto an ASCII alias.
    const WCHAR alias[] = {'B', 0x0141, 0};
    EXPECT_FALSE(ConvertStringSidToSidW(alias, &sid));
    EXPECT_EQ(1337u, GetLastError());
}

TEST(SidBinary, MakeSidLayout) {
    // Layout: revision 1, count 2, then the authority as six big-endian bytes, then each
    // subauthority little-endian, so 0x11223344 is stored as 44 33 22 11 and printed as 287454020;
    // the authority is above 32 bits, so its text is hex.
    std::vector<BYTE> sid = MakeSid(0x010203040506ull, {0x11223344u, 7});
    const BYTE expected[] = {1, 2, 1, 2, 3, 4, 5, 6, 0x44, 0x33, 0x22, 0x11, 7, 0, 0, 0};
    ASSERT_EQ(sizeof expected, sid.size());
    EXPECT_EQ(0, memcmp(expected, sid.data(), sizeof expected));
    EXPECT_EQ(16u, GetLengthSid(sid.data()));
    EXPECT_EQ("S-1-0x010203040506-287454020-7", SidToText(sid.data()));
}

TEST(SidBinary, ValidityAndLength) {
    std::vector<BYTE> sid = MakeSid(5, {32, 544});
    // 8 + 4 * 2 = 16: the result is the SID's own length whenever the buffer holds at least that
    // many bytes (100 is fine), and 0 when it is shorter (15) or too short even for the header
    // (7).
    EXPECT_EQ(16u, ValidSidLength(sid.data(), sid.size()));
    EXPECT_EQ(16u, ValidSidLength(sid.data(), 100));
    EXPECT_EQ(0u, ValidSidLength(sid.data(), 15));
    EXPECT_EQ(0u, ValidSidLength(sid.data(), 7));
    EXPECT_EQ(0u, ValidSidLength(nullptr, 100));
    EXPECT_TRUE(IsValidSid(sid.data()));
    EXPECT_FALSE(IsValidSid(nullptr));

    std::vector<BYTE> bad = sid;
    // A revision other than 1 makes the SID invalid for every call below, including text
    // conversion.
    bad[0] = 2;
    EXPECT_EQ(0u, ValidSidLength(bad.data(), bad.size()));
    EXPECT_FALSE(IsValidSid(bad.data()));
    LPSTR text = nullptr;
    EXPECT_FALSE(ConvertSidToStringSidA(bad.data(), &text));
    EXPECT_EQ(1337u, GetLastError());

    std::vector<BYTE> many(8 + 4 * 16, 0);
    many[0] = 1;
    // A count of 16 is rejected even though the buffer holds it; 15 gives 8 + 4 * 15 = 68.
    many[1] = 16;
    EXPECT_EQ(0u, ValidSidLength(many.data(), many.size()));
    many[1] = 15;
    EXPECT_EQ(68u, ValidSidLength(many.data(), many.size()));

    // A SID with no subauthorities is valid and is just the 8-byte header, printed as "S-1-5".
    std::vector<BYTE> bare = MakeSid(5, {});
    EXPECT_EQ(8u, ValidSidLength(bare.data(), bare.size()));
    EXPECT_EQ("S-1-5", SidToText(bare.data()));
}

TEST(SidBinary, EqualSid) {
    std::vector<BYTE> a = MakeSid(5, {32, 544});
    std::vector<BYTE> b = MakeSid(5, {32, 544});
    std::vector<BYTE> c = MakeSid(5, {32, 545});
    std::vector<BYTE> d = MakeSid(5, {32});
    // 0x105 differs from 5 only in the authority, so equality must compare the whole authority and
    // not just the subauthorities.
    std::vector<BYTE> e = MakeSid(0x105, {32, 544});
    EXPECT_TRUE(EqualSid(a.data(), b.data()));
    EXPECT_FALSE(EqualSid(a.data(), c.data()));
    EXPECT_FALSE(EqualSid(a.data(), d.data()));
    EXPECT_FALSE(EqualSid(a.data(), e.data()));
    std::vector<BYTE> bad = a;
    bad[0] = 0;
    // An invalid SID is unequal even to itself.
    EXPECT_FALSE(EqualSid(bad.data(), bad.data()));
}

TEST(SidBinary, LocalCopy) {
    const char data[] = "abc";
    // sizeof data is 4 and includes the terminator, so the whole string including its null byte
    // must be copied.
    void* copy = LocalCopy(data, sizeof data);
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(0, memcmp(data, copy, sizeof data));
    LocalFree(copy);
}

// Each type 0 to 58 with its SID ("D-<rid>" relative to the local domain).
const char* const kWellKnownSids[59] = {
    "S-1-0-0",      "S-1-1-0",      "S-1-2-0",      "S-1-3-0",       "S-1-3-1",      "S-1-3-2",
    "S-1-3-3",      "S-1-5",        "S-1-5-1",      "S-1-5-2",       "S-1-5-3",      "S-1-5-4",
    "S-1-5-6",      "S-1-5-7",      "S-1-5-8",      "S-1-5-9",       "S-1-5-10",     "S-1-5-11",
    "S-1-5-12",     "S-1-5-13",     "S-1-5-14",     "S-1-5-5-0-999", "S-1-5-18",     "S-1-5-19",
    "S-1-5-20",     "S-1-5-32",     "S-1-5-32-544", "S-1-5-32-545",  "S-1-5-32-546", "S-1-5-32-547",
    "S-1-5-32-548", "S-1-5-32-549", "S-1-5-32-550", "S-1-5-32-551",  "S-1-5-32-552", "S-1-5-32-554",
    "S-1-5-32-555", "S-1-5-32-556", "D-500",        "D-501",         "D-502",        "D-512",
    "D-513",        "D-514",        "D-515",        "D-516",         "D-517",        "D-518",
    "D-519",        "D-520",        "D-553",        "S-1-5-64-10",   "S-1-5-64-21",  "S-1-5-64-14",
    "S-1-5-15",     "S-1-5-1000",   "S-1-5-32-557", "S-1-5-32-558",  "S-1-5-32-559",
};

TEST(WellKnown, EveryTypeMatchesItsOwnSidOnly) {
    // 59 must match the length of kWellKnownSids; each SID must match exactly its own index, and
    // the indexes just outside the range (-1 and 59) never match.
    for (int type = 0; type < 59; ++type) {
        std::vector<BYTE> sid;
        ASSERT_TRUE(TextToSid(Expand(kWellKnownSids[type]), sid)) << type;
        for (int other = 0; other < 59; ++other)
            EXPECT_EQ(other == type, IsWellKnownSid(sid.data(), other) == TRUE)
                << "sid of type " << type << " against type " << other;
        EXPECT_FALSE(IsWellKnownSid(sid.data(), -1));
        EXPECT_FALSE(IsWellKnownSid(sid.data(), 59));
    }
}

// Each text differs from some well-known SID by a length, a value or a domain;
// "S-1-0x100000005-18" has 5 in its low 32 authority bits, so matching must use all six authority
// bytes, and "S-1-5-1001" is one past the listed "S-1-5-1000".
TEST(WellKnown, NearMissesAndForeignDomains) {
    const char* const misses[] = {
        "S-1-5-5-1",          // logon id needs two numbers after 5
        "S-1-5-5-1-2-3",      //
        "S-1-5-32-553",       // no type
        "S-1-5-21-1-2-3-500", // another domain's administrator
        "S-1-5-18-0",         // longer than local system
        "S-1-0x100000005-18", //
        "S-1-5-1001",         //
    };
    for (const char* text : misses) {
        std::vector<BYTE> sid;
        ASSERT_TRUE(TextToSid(text, sid)) << text;
        for (int type = 0; type < 59; ++type)
            EXPECT_FALSE(IsWellKnownSid(sid.data(), type)) << text << " type " << type;
    }
    // A null SID matches no type.
    EXPECT_FALSE(IsWellKnownSid(nullptr, 0));
}

} // namespace
