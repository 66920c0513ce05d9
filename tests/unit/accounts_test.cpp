// GetAccountSid, GetAccountName and IsWellKnownAccountSid over the platform's
// lookups, with an in-memory account source: statuses, console messages, the
// number of system calls, buffer growth and every allocation failing in turn.
#include "accounts/accounts.h"
#include "fake_accounts.h"
#include "platform/posix/winapi/trace.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

namespace {

// Counts of the operations one run made, and the allocation to refuse.
int nameLookups = 0;
// sidLookups counts only calls traced as "LookupAccountSidW", just as nameLookups counts only
// "LookupAccountNameW"; CountLookups ignores every other operation.
int sidLookups = 0;
int localAllocs = 0;
int arrayNews = 0;
// The ordinal of the LocalAlloc to refuse, counted from 1 within one Observe run. InjectFaults
// increments before it compares, so the count is at least 1 and 0 never matches.
int failLocalAllocAt = 0; // 0: none
int failArrayNewAt = 0;   // 0: none
// When set, the fault hook answers true for "LookupAccountNameW.CorruptSid", which the "invalid
// SID" case uses to get LOOKUP_INVALID_SID.
bool corruptSid = false;

// Trace hook installed by Observe. It matches operations by their exact name and ignores the
// argument.
void CountLookups(const char* operation, const std::string&) {
    if (std::string(operation) == "LookupAccountNameW")
        ++nameLookups;
    else if (std::string(operation) == "LookupAccountSidW")
        ++sidLookups;
}

// Fault hook: returning true makes the named operation fail. Each LocalAlloc bumps localAllocs, so
// the hook also counts allocations. For example, with failLocalAllocAt = 2 the first call sees 1
// and succeeds, and the second sees 2 and is refused.
bool InjectFaults(const char* operation) {
    std::string op = operation;
    if (op == "LocalAlloc")
        return ++localAllocs == failLocalAllocAt;
    if (op == "LookupAccountNameW.CorruptSid")
        return corruptSid;
    return false;
}

} // namespace

// The ordinary array allocator of the lookups, counted, and refusing one
// allocation when a test asks.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    // This replaces the global nothrow array new for the whole test binary, so it counts every
    // call and not only those inside Observe. That is why Observe zeroes arrayNews. The refusal
    // works like failLocalAllocAt: 2 refuses the second new[] of the run.
    if (++arrayNews == failArrayNewAt)
        return nullptr;
    // Forwards to the throwing form and turns its exception into nullptr, as the nothrow form
    // must.
    try {
        return ::operator new[](size);
    } catch (...) {
        return nullptr;
    }
}

namespace {

// What one Observe run printed and how many operations of each kind it made.
struct Observed {
    std::string out;
    std::string err;
    int nameLookups;
    int sidLookups;
    int localAllocs;
    int arrayNews;
};

// The counters are zeroed, the hooks installed and both streams captured before body runs. Output
// is read before the previous hooks come back, and the counters are copied only after that, so
// later tests see the hooks they had.
Observed Observe(const std::function<void()>& body) {
    nameLookups = sidLookups = localAllocs = arrayNews = 0;
    TraceHook oldTrace = SetTraceHook(CountLookups);
    FaultHook oldFault = SetFaultHook(InjectFaults);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    body();
    Observed run;
    run.out = testing::internal::GetCapturedStdout();
    run.err = testing::internal::GetCapturedStderr();
    SetFaultHook(oldFault);
    SetTraceHook(oldTrace);
    run.nameLookups = nameLookups;
    run.sidLookups = sidLookups;
    run.localAllocs = localAllocs;
    run.arrayNews = arrayNews;
    return run;
}

// The cases expect the SID and domain growth notes on standard error and the username note on
// standard output.
const std::string kSidGrows = "The SID buffer was too small. It will be reallocated.\n";
const std::string kDomainGrows = "The domain name buffer was too small. It will be reallocated.\n";
const std::string kNameGrows = "The username buffer was too small. It will be reallocated.\n";
// The "domain of 31/32 units" cases show that 31 units fit the first domain buffer and 32 force
// one growth, so 41 always grows it.
const std::string kLongDomain = "A Domain Name Of Thirty-Two Units Or More"; // 41 units
// A user name past the same boundary: names of 31 units fit the first buffer and 32 do not.
const std::string kName40(40, 'n');

// Renders SID bytes in S-1-... text so a case can compare them with a string.
std::string SidText(PSID sid) {
    return SidToText(static_cast<const BYTE*>(sid));
}

// Shares one FakeAccounts per test. The fault globals are reset both on construction and on
// destruction, so a failing test leaves none armed for the next.
class AccountLookupLoop : public testing::Test {
  protected:
    AccountLookupLoop() {
        // The 31- and 32-unit names bracket the name-buffer boundary. A group "alice" with id 1000
        // shares the user's name and number.
        accounts.users = {{"alice", 1000},
                          {kName40, 1040},
                          {std::string(31, 'a'), 1031},
                          {std::string(32, 'b'), 1032}};
        accounts.groups = {{"alice", 1000}};
        failLocalAllocAt = 0;
        failArrayNewAt = 0;
        corruptSid = false;
    }
    ~AccountLookupLoop() override {
        failLocalAllocAt = 0;
        failArrayNewAt = 0;
        corruptSid = false;
    }
    // Sets the user domain's name and SID. More than one RID uses authority 5, otherwise 22. For
    // example, {21,1,2,3,4,5} gives S-1-5-21-1-2-3-4-5, whose users are S-1-5-21-1-2-3-4-5-1000,
    // while {1} gives S-1-22-1. The cache is cleared so a previous case's answer is not reused.
    void UseDomain(const std::string& name, std::vector<DWORD> rids) {
        accounts.userDomain = {name, MakeSid(rids.size() > 1 ? 5 : 22, rids)};
        ClearAccountCache();
    }
    FakeAccounts accounts;
};

struct SidCase {
    const char* label;
    std::string name;
    std::string domain; // "" keeps "Unix User"
    std::vector<DWORD> domainRids;
    // Keys such as "user alice" map to the error code the fake lookup reports for that account.
    std::map<std::string, DWORD> failures;
    bool corrupt;
    HRESULT status;
    std::string sid;
    std::string err;
    // The expected LookupAccountNameW calls: 2 when any buffer grew, even when both the SID and
    // domain buffers did, and 1 otherwise, including on failure.
    int lookups;
};

TEST_F(AccountLookupLoop, GetAccountSidGrowsAndFails) {
    // User SIDs here are S-1-22-1-<uid>: 8 header bytes plus 2 sub-authorities of 4 bytes, which
    // is 16 bytes.
    const std::vector<DWORD> unix = {1};
    const std::vector<DWORD> wide = {21, 1, 2, 3, 4, 5}; // user SIDs of 36 bytes
    const std::vector<SidCase> cases = {
        {"short", "alice", "", unix, {}, false, 0, "S-1-22-1-1000", "", 1},
        {"long name", kName40, "", unix, {}, false, 0, "S-1-22-1-1040", "", 1},
        {"long domain", "alice", kLongDomain, unix, {}, false, 0, "S-1-22-1-1000", kDomainGrows, 2},
        {"domain of 31 units",
         "alice",
         std::string(31, 'd'),
         unix,
         {},
         false,
         0,
         "S-1-22-1-1000",
         "",
         1},
        {"domain of 32 units",
         "alice",
         std::string(32, 'd'),
         unix,
         {},
         false,
         0,
         "S-1-22-1-1000",
         kDomainGrows,
         2},
        {"long SID",
         "alice",
         "Unix User",
         wide,
         {},
         false,
         0,
         "S-1-5-21-1-2-3-4-5-1000",
         kSidGrows,
         2},
        {"long SID and long domain",
         "alice",
         kLongDomain,
         wide,
         {},
         false,
         0,
         "S-1-5-21-1-2-3-4-5-1000",
         kSidGrows + kDomainGrows,
         2},
        {"unknown name",
         "nobody",
         "",
         unix,
         {},
         false,
         HRESULT_FROM_WIN32(1332),
         "",
         "LookupAccountNameW failed. GetLastError returned: 1332\n",
         1},
        {"system failure",
         "alice",
         "",
         unix,
         {{"user alice", 1383}},
         false,
         static_cast<HRESULT>(0x80070567),
         "",
         "LookupAccountNameW failed. GetLastError returned: 1383\n",
         1},
        // 122 that asks for no larger buffer fails instead of calling for ever.
        {"122 without sizes",
         "alice",
         "",
         unix,
         {{"user alice", 122}},
         false,
         static_cast<HRESULT>(0x8007007A),
         "",
         "LookupAccountNameW failed. GetLastError returned: 122\n",
         1},
        {"invalid SID",
         "alice",
         "",
         unix,
         {},
         true,
         LOOKUP_INVALID_SID,
         "",
         "The SID for alice is invalid.\n",
         1},
    };
    // Each case sets the domain, the failures and the SID fault afresh. The fixture's users stay
    // as the constructor left them.
    for (const SidCase& c : cases) {
        UseDomain(c.domain.empty() ? "Unix User" : c.domain, c.domainRids);
        accounts.failures = c.failures;
        corruptSid = c.corrupt;
        WString name = BytesToWide(c.name);
        PSID sid = nullptr;
        // Starting at 1 means an expected status of 0 passes only if the call assigned it.
        HRESULT status = 1;
        Observed run = Observe([&] { status = GetAccountSid(name.c_str(), &sid); });
        EXPECT_EQ(c.status, status) << c.label;
        EXPECT_EQ(c.err, run.err) << c.label;
        EXPECT_EQ("", run.out) << c.label;
        EXPECT_EQ(c.lookups, run.nameLookups) << c.label;
        // A success returns a LocalAlloc'ed SID, freed with LocalFree. A failure must leave the
        // out pointer null.
        if (status == 0) {
            ASSERT_NE(nullptr, sid) << c.label;
            EXPECT_EQ(c.sid, SidText(sid)) << c.label;
            LocalFree(sid);
        } else {
            EXPECT_EQ(nullptr, sid) << c.label;
        }
    }
}

// sid holds the sub-authorities under authority 22: {1, uid} is a user and {2, gid} is a group.
// out expects the username growth note and err the domain one.
struct NameCase {
    const char* label;
    std::vector<DWORD> sid;
    std::string domain;
    std::map<std::string, DWORD> failures;
    HRESULT status;
    std::string name;
    std::string out;
    std::string err;
    int lookups;
};

TEST_F(AccountLookupLoop, GetAccountNameGrowsAndFails) {
    const std::vector<NameCase> cases = {
        {"short", {1, 1000}, "", {}, 0, "alice", "", "", 1},
        {"group sharing a user's name", {2, 1000}, "", {}, 0, "Unix Group\\alice", "", "", 1},
        {"name of 31 units", {1, 1031}, "", {}, 0, std::string(31, 'a'), "", "", 1},
        {"name of 32 units", {1, 1032}, "", {}, 0, std::string(32, 'b'), kNameGrows, "", 2},
        {"long name", {1, 1040}, "", {}, 0, kName40, kNameGrows, "", 2},
        {"long domain", {1, 1000}, kLongDomain, {}, 0, "alice", "", kDomainGrows, 2},
        {"long name and long domain",
         {1, 1040},
         kLongDomain,
         {},
         0,
         kName40,
         kNameGrows,
         kDomainGrows,
         2},
        {"unknown SID",
         {1, 4242},
         "",
         {},
         HRESULT_FROM_WIN32(1332),
         "",
         "",
         "LookupAccountSidW failed. GetLastError returned: 1332\n",
         1},
        {"system failure",
         {1, 1000},
         "",
         {{"uid 1000", 8}},
         HRESULT_FROM_WIN32(8),
         "",
         "",
         "LookupAccountSidW failed. GetLastError returned: 8\n",
         1},
        {"122 without sizes",
         {1, 1000},
         "",
         {{"uid 1000", 122}},
         static_cast<HRESULT>(0x8007007A),
         "",
         "",
         "LookupAccountSidW failed. GetLastError returned: 122\n",
         1},
    };
    for (const NameCase& c : cases) {
        // The domain SID is always S-1-22-1 here. Only its name varies, to exercise the domain
        // buffer.
        UseDomain(c.domain.empty() ? "Unix User" : c.domain, {1});
        accounts.failures = c.failures;
        std::vector<BYTE> sid = MakeSid(22, c.sid);
        // A non-null sentinel shows that failures write nullptr rather than leaving the pointer as
        // it was.
        WCHAR* name = reinterpret_cast<WCHAR*>(1);
        HRESULT status = 1;
        Observed run = Observe([&] { status = GetAccountName(sid.data(), &name); });
        EXPECT_EQ(c.status, status) << c.label;
        EXPECT_EQ(c.out, run.out) << c.label;
        EXPECT_EQ(c.err, run.err) << c.label;
        EXPECT_EQ(c.lookups, run.sidLookups) << c.label;
        if (status == 0) {
            ASSERT_NE(nullptr, name) << c.label;
            EXPECT_EQ(BytesToWide(c.name), WString(name)) << c.label;
        } else {
            EXPECT_EQ(nullptr, name) << c.label;
        }
        // Runs for every case: the name comes from new[], and delete[] of nullptr after a failure
        // does nothing.
        delete[] name;
    }
}

TEST_F(AccountLookupLoop, NullArgumentsTouchNothing) {
    std::vector<BYTE> sid = MakeSid(22, {1, 1000});
    // The sentinels must survive: a null argument is rejected before any out pointer is written.
    PSID untouchedSid = reinterpret_cast<PSID>(1);
    WCHAR* untouchedName = reinterpret_cast<WCHAR*>(1);
    std::vector<HRESULT> statuses;
    Observed run = Observe([&] {
        statuses.push_back(GetAccountSid(nullptr, &untouchedSid));
        statuses.push_back(GetAccountSid(WSTR("alice"), nullptr));
        statuses.push_back(GetAccountName(nullptr, &untouchedName));
        statuses.push_back(GetAccountName(sid.data(), nullptr));
    });
    EXPECT_EQ(std::vector<HRESULT>(4, LOOKUP_INVALID_ARGUMENT), statuses);
    EXPECT_EQ(reinterpret_cast<PSID>(1), untouchedSid);
    EXPECT_EQ(reinterpret_cast<WCHAR*>(1), untouchedName);
    EXPECT_EQ("", run.out);
    EXPECT_EQ("", run.err);
    // All four counters at zero show the arguments are checked before any lookup or allocation.
    EXPECT_EQ(0, run.nameLookups + run.sidLookups + run.localAllocs + run.arrayNews);
    EXPECT_TRUE(accounts.asked.empty());
}

TEST_F(AccountLookupLoop, EveryAllocationOfGetAccountSidMayFail) {
    // A long SID in a long domain: LocalAlloc 1, new 1, the call, LocalAlloc 2, new 2.
    UseDomain(kLongDomain, {21, 1, 2, 3, 4, 5});
    // In these cases, refusing the first LocalAlloc or new[] fails before the lookup runs.
    // Refusing the second LocalAlloc (the grown SID) fails before the domain note, so only
    // kSidGrows is printed. Refusing the second new[] fails after both notes.
    struct Case {
        int localAlloc;
        int arrayNew;
        std::string err;
        int lookups;
    };
    const std::vector<Case> cases = {
        {1, 0, "", 0},
        {0, 1, "", 0},
        {2, 0, kSidGrows, 1},
        {0, 2, kSidGrows + kDomainGrows, 1},
    };
    for (const Case& c : cases) {
        std::string label = std::to_string(c.localAlloc) + "/" + std::to_string(c.arrayNew);
        failLocalAllocAt = c.localAlloc;
        failArrayNewAt = c.arrayNew;
        PSID sid = reinterpret_cast<PSID>(1);
        HRESULT status = 1;
        Observed run = Observe([&] { status = GetAccountSid(WSTR("alice"), &sid); });
        EXPECT_EQ(LOOKUP_NO_MEMORY, status) << label;
        EXPECT_EQ(nullptr, sid) << label;
        EXPECT_EQ(c.err, run.err) << label;
        EXPECT_EQ("", run.out) << label;
        EXPECT_EQ(c.lookups, run.nameLookups) << label;
    }
    // A clean run makes exactly 2 LocalAllocs and 2 new[], so the four cases above refuse each
    // allocation of the growth path once.
    failLocalAllocAt = 0;
    failArrayNewAt = 0;
    PSID sid = nullptr;
    Observed run = Observe([&] { EXPECT_EQ(0, GetAccountSid(WSTR("alice"), &sid)); });
    EXPECT_EQ(2, run.localAllocs);
    EXPECT_EQ(2, run.arrayNews);
    LocalFree(sid);
}

TEST_F(AccountLookupLoop, EveryAllocationOfGetAccountNameMayFail) {
    // A long name in a long domain: new 1 (name), new 2 (domain), the call,
    // new 3 (name), new 4 (domain).
    UseDomain(kLongDomain, {1});
    std::vector<BYTE> sid = MakeSid(22, {1, 1040});
    struct Case {
        int arrayNew;
        std::string out;
        std::string err;
        int lookups;
    };
    // The name path prints the username note on stdout before new 3. The domain note reaches
    // stderr only before new 4, so it is absent when new 3 fails.
    const std::vector<Case> cases = {
        {1, "", "", 0},
        {2, "", "", 0},
        {3, kNameGrows, "", 1},
        {4, kNameGrows, kDomainGrows, 1},
    };
    for (const Case& c : cases) {
        failArrayNewAt = c.arrayNew;
        WCHAR* name = reinterpret_cast<WCHAR*>(1);
        HRESULT status = 1;
        Observed run = Observe([&] { status = GetAccountName(sid.data(), &name); });
        EXPECT_EQ(LOOKUP_NO_MEMORY, status) << c.arrayNew;
        EXPECT_EQ(nullptr, name) << c.arrayNew;
        EXPECT_EQ(c.out, run.out) << c.arrayNew;
        EXPECT_EQ(c.err, run.err) << c.arrayNew;
        EXPECT_EQ(c.lookups, run.sidLookups) << c.arrayNew;
    }
    failArrayNewAt = 0;
    WCHAR* name = nullptr;
    Observed run = Observe([&] { EXPECT_EQ(0, GetAccountName(sid.data(), &name)); });
    // Four new[] and no LocalAlloc: the name is allocated with new[] only, which is why callers
    // free it with delete[].
    EXPECT_EQ(4, run.arrayNews);
    EXPECT_EQ(0, run.localAllocs);
    delete[] name;
}

TEST(IsWellKnownAccountSid, TellsWellKnownSidsApart) {
    struct Case {
        std::string sid;
        int expected;
    };
    // Copies the machine base SID and increments byte 1, the sub-authority count in the SID
    // layout. It then appends the RID 500 as a little-endian 32-bit value (0x01F4).
    std::vector<BYTE> localAdmin = (*RelativeBaseSid(kMachineBase));
    localAdmin[1] = static_cast<BYTE>(localAdmin[1] + 1);
    localAdmin.insert(localAdmin.end(), {0xF4, 0x01, 0, 0}); // RID 500
    const std::vector<Case> cases = {
        {"S-1-0-0", 1},
        {"S-1-1-0", 1},
        {"S-1-3-0", 1},
        {"S-1-5-18", 1},
        {"S-1-5-32-544", 1},
        {"S-1-5-32-545", 1},
        {SidToText(localAdmin.data()), 1},
        {"S-1-22-1-1000", 0},
        {"S-1-22-2-0", 0},
        {"S-1-5-21-1-2-3-1000", 0},
        {"S-1-5-21-1-2-3-4-5-6-7", 0},
    };
    for (const Case& c : cases) {
        std::vector<BYTE> sid;
        ASSERT_TRUE(TextToSid(c.sid, sid)) << c.sid;
        // The answer is kept per SID: asked again, it stays the same.
        EXPECT_EQ(c.expected, IsWellKnownAccountSid(sid.data())) << c.sid;
        EXPECT_EQ(c.expected, IsWellKnownAccountSid(sid.data())) << c.sid;
    }
    // A null SID answers 0 rather than failing.
    EXPECT_EQ(0, IsWellKnownAccountSid(nullptr));
}

// Runs against the host's real account database with no FakeAccounts installed. The cache is
// cleared so answers kept from fake-backed tests cannot satisfy it.
TEST(AccountLookupsOnNss, RootResolvesBothWays) {
    ClearAccountCache();
    PSID sid = nullptr;
    ASSERT_EQ(0, GetAccountSid(WSTR("root"), &sid)) << "this machine's NSS has no user root";
    // uid 0 maps to S-1-22-1-0 by the same Unix-user scheme the fake accounts use.
    EXPECT_EQ("S-1-22-1-0", SidText(sid));
    WCHAR* name = nullptr;
    EXPECT_EQ(0, GetAccountName(sid, &name));
    ASSERT_NE(nullptr, name);
    EXPECT_EQ(WString(WSTR("root")), WString(name));
    delete[] name;
    LocalFree(sid);
}

} // namespace
