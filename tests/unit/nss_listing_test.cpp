// The NSS account source reads a database whole once a process has asked it
// many questions. Behind its calls stands a database of the test's own that
// behaves as NSS does (the "files" records first, matched exactly, the first
// record of a name or id winning; then a directory service that may list only
// part of its accounts and match names without regard to case), and counts
// how often the "file" is opened. The answers must be those of the lookups
// one by one, whatever the listing holds; the opens must not grow with the
// number of accounts asked for.
#include "platform/platform.h"
#include "platform/posix/winapi/accounts/accounts.h"
#include "platform/posix/winapi/accounts/nss.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace {

struct FakeRecord {
    std::string name;
    uint32_t id;
    bool listed = true;    // false: reached only by a lookup (a directory without enumeration)
    bool caseless = false; // a lookup matches the name without regard to case
    uint32_t primaryGroup = 0;
};

// One database (users or groups): its records in order, and what it was asked.
struct FakeDatabase {
    std::vector<FakeRecord> records;
    size_t opens = 0;              // each lookup and each listing reads the file from its start
    size_t failAfter = ~size_t(0); // a listing fails (EIO) after this many records
    int errorAtEnd = 0;            // errno a listing ends with
    bool endless = false;          // a listing starts again at its end, never ending
    size_t next = 0;
    size_t failed = 0;

    const FakeRecord* ByName(const char* name) const {
        for (const FakeRecord& r : records)
            if (r.caseless ? strcasecmp(r.name.c_str(), name) == 0 : r.name == name)
                return &r;
        return nullptr;
    }
    const FakeRecord* ById(uint32_t id) const {
        for (const FakeRecord& r : records)
            if (r.id == id)
                return &r;
        return nullptr;
    }
    // The next listed record, or null with errno set.
    const FakeRecord* Next() {
        while (next < records.size() && !records[next].listed)
            ++next;
        if (next >= failAfter) {
            ++failed;
            errno = EIO;
            return nullptr;
        }
        if (next >= records.size() && endless)
            next = 0;
        if (next >= records.size()) {
            errno = errorAtEnd;
            return nullptr;
        }
        return &records[next++];
    }
};

FakeDatabase users;
FakeDatabase groups;
bool listingAllowed = true;
std::vector<std::string> membershipAsked;

// Copies the name into the caller's buffer as NSS does; ERANGE when it does not fit.
int Fill(const FakeRecord* found, char* buffer, size_t size, char*& name) {
    if (found == nullptr)
        return 0;
    if (found->name.size() + 1 > size)
        return ERANGE;
    memcpy(buffer, found->name.c_str(), found->name.size() + 1);
    name = buffer;
    return 0;
}

int UserAnswer(const FakeRecord* found, passwd* record, char* buffer, size_t size,
               passwd** result) {
    *result = nullptr;
    memset(record, 0, sizeof *record);
    int error = Fill(found, buffer, size, record->pw_name);
    if (error == 0 && found != nullptr) {
        record->pw_uid = found->id;
        record->pw_gid = found->primaryGroup;
        *result = record;
    }
    return error;
}

int GroupAnswer(const FakeRecord* found, group* record, char* buffer, size_t size, group** result) {
    *result = nullptr;
    memset(record, 0, sizeof *record);
    int error = Fill(found, buffer, size, record->gr_name);
    if (error == 0 && found != nullptr) {
        record->gr_gid = found->id;
        *result = record;
    }
    return error;
}

passwd listedUser;
group listedGroup;
char* noMembers[] = {nullptr};

NssCalls FakeCalls() {
    NssCalls calls;
    calls.userByName = [](const char* name, passwd* r, char* b, size_t s, passwd** out) {
        ++users.opens;
        return UserAnswer(users.ByName(name), r, b, s, out);
    };
    calls.userById = [](uid_t uid, passwd* r, char* b, size_t s, passwd** out) {
        ++users.opens;
        return UserAnswer(users.ById(uid), r, b, s, out);
    };
    calls.groupByName = [](const char* name, group* r, char* b, size_t s, group** out) {
        ++groups.opens;
        return GroupAnswer(groups.ByName(name), r, b, s, out);
    };
    calls.groupById = [](gid_t gid, group* r, char* b, size_t s, group** out) {
        ++groups.opens;
        return GroupAnswer(groups.ById(gid), r, b, s, out);
    };
    // The user's own name and primary group, as the group database would
    // give them for a user of no other group: what matters is whom it was
    // asked about.
    calls.groupsOfUser = [](const char* user, gid_t primary, gid_t* list, int* count) {
        membershipAsked.push_back(std::string(user) + ":" + std::to_string(primary));
        if (*count < 1) {
            *count = 1;
            return -1;
        }
        list[0] = primary;
        *count = 1;
        return 1;
    };
    calls.startUsers = [] {
        ++users.opens;
        users.next = 0;
    };
    calls.nextUser = []() -> passwd* {
        const FakeRecord* r = users.Next();
        if (r == nullptr)
            return nullptr;
        memset(&listedUser, 0, sizeof listedUser);
        listedUser.pw_name = const_cast<char*>(r->name.c_str());
        listedUser.pw_uid = r->id;
        listedUser.pw_gid = r->primaryGroup;
        return &listedUser;
    };
    calls.endUsers = [] {};
    calls.startGroups = [] {
        ++groups.opens;
        groups.next = 0;
    };
    calls.nextGroup = []() -> group* {
        const FakeRecord* r = groups.Next();
        if (r == nullptr)
            return nullptr;
        memset(&listedGroup, 0, sizeof listedGroup);
        listedGroup.gr_name = const_cast<char*>(r->name.c_str());
        listedGroup.gr_gid = r->id;
        listedGroup.gr_mem = noMembers;
        return &listedGroup;
    };
    calls.endGroups = [] {};
    calls.listingMatchesLookups = [](const char*) { return listingAllowed; };
    calls.mostListed = 100000;
    return calls;
}

// The fake NSS behind the NSS source for the life of one object.
class FakeNss {
  public:
    FakeNss() : previous_(SetNssCalls(FakeCalls())) {
        users = FakeDatabase();
        groups = FakeDatabase();
        listingAllowed = true;
        membershipAsked.clear();
    }
    ~FakeNss() { SetNssCalls(previous_); }
    FakeNss(const FakeNss&) = delete;
    FakeNss& operator=(const FakeNss&) = delete;

  private:
    NssCalls previous_;
};

// Records enough to make the source read a database whole: pad0000... with
// ids from 50000.
void AddPadding(FakeDatabase& db, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        char name[32];
        snprintf(name, sizeof name, "pad%04zu", i);
        db.records.push_back(FakeRecord{name, static_cast<uint32_t>(50000 + i)});
    }
}

// Asks the padding's names, enough questions for a listing.
void AskPadding(bool group, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        char name[32];
        snprintf(name, sizeof name, "pad%04zu", i);
        AccountEntry entry;
        AccountSource& nss = NssAccountSourceInstance();
        DWORD error = group ? nss.FindGroupByName(name, entry) : nss.FindUserByName(name, entry);
        ASSERT_EQ(0u, error) << name;
        ASSERT_EQ(50000 + i, entry.id);
    }
}

struct Question {
    bool group;
    bool byName;
    std::string name;
    uint32_t id;
};

std::string Ask(const Question& q) {
    AccountSource& nss = NssAccountSourceInstance();
    AccountEntry entry;
    DWORD error =
        q.group ? (q.byName ? nss.FindGroupByName(q.name, entry) : nss.FindGroupById(q.id, entry))
                : (q.byName ? nss.FindUserByName(q.name, entry) : nss.FindUserById(q.id, entry));
    if (error != ERROR_SUCCESS)
        return "error " + std::to_string(error);
    return entry.name + ":" + std::to_string(entry.id);
}

// Files first (every record listed, names matched exactly): duplicates of a
// name and of an id, names that differ in case. Then a directory service, the
// last one: records it does not list, names it matches without regard to
// case, one that differs only in case from a record of the file, one that
// shares an id with a record of the file. The padding follows.
void AddCases(FakeDatabase& db) {
    db.records.push_back(FakeRecord{"dup", 71001});
    db.records.push_back(FakeRecord{"dup", 71002});
    db.records.push_back(FakeRecord{"sameid", 71001});
    db.records.push_back(FakeRecord{"Mixed", 71003});
    db.records.push_back(FakeRecord{"mixed", 71004});
    db.records.push_back(FakeRecord{"dave", 72004});
    db.records.push_back(FakeRecord{"\xc3\xa9l\xc3\xa8ve", 72005});
    db.records.push_back(FakeRecord{"hidden", 72001, false, true});
    db.records.push_back(FakeRecord{"Carol", 72002, true, true});
    db.records.push_back(FakeRecord{"Dave", 72003, false, true});
    db.records.push_back(FakeRecord{"late", 71003, true, true});
}

std::vector<Question> CaseQuestions(bool group) {
    std::vector<Question> questions;
    for (const char* name : {"dup", "sameid", "Mixed", "mixed", "MIXED", "hidden", "HIDDEN",
                             "Carol", "carol", "dave", "DAVE", "late", "LATE", "nobody-here",
                             "\xc3\xa9l\xc3\xa8ve", "\xc3\x89L\xc3\x88VE", "pad0000", "PAD0001"})
        questions.push_back(Question{group, true, name, 0});
    for (uint32_t id :
         {71001u, 71002u, 71003u, 71004u, 72001u, 72002u, 72003u, 72004u, 72005u, 73000u, 50000u})
        questions.push_back(Question{group, false, "", id});
    return questions;
}

// The answers to every question, asked after enough other questions that the
// source has read the database whole where it may.
std::vector<std::string> Answers(bool group, bool allowListing, size_t* opens = nullptr) {
    FakeNss fake;
    listingAllowed = allowListing;
    FakeDatabase& db = group ? groups : users;
    AddCases(db);
    AddPadding(db, 40);
    AskPadding(group, 40);
    size_t before = db.opens;
    std::vector<std::string> answers;
    for (const Question& q : CaseQuestions(group))
        answers.push_back(Ask(q));
    if (opens != nullptr)
        *opens = db.opens - before;
    return answers;
}

TEST(NssListing, AnswersAreThoseOfTheLookupsOneByOne) {
    for (bool group : {false, true}) {
        SCOPED_TRACE(group ? "groups" : "users");
        std::vector<Question> questions = CaseQuestions(group);
        size_t listedOpens = 0;
        size_t lookupOpens = 0;
        std::vector<std::string> listed = Answers(group, true, &listedOpens);
        std::vector<std::string> oneByOne = Answers(group, false, &lookupOpens);
        ASSERT_EQ(questions.size(), listed.size());
        for (size_t i = 0; i < questions.size(); ++i)
            EXPECT_EQ(oneByOne[i], listed[i])
                << (questions[i].byName ? questions[i].name : std::to_string(questions[i].id));
        // The lookups' own answers, so that both cannot be wrong alike.
        const char* none = "error 1332";
        std::vector<std::string> expected = {
            // by name
            "dup:71001", "sameid:71001", "Mixed:71003", "mixed:71004", none, "hidden:72001",
            "hidden:72001", "Carol:72002", "Carol:72002", "dave:72004", "Dave:72003", "late:71003",
            "late:71003", none, "\xc3\xa9l\xc3\xa8ve:72005", none, "pad0000:50000", none,
            // by id
            "dup:71001", "dup:71002", "Mixed:71003", "mixed:71004", "hidden:72001", "Carol:72002",
            "Dave:72003", "dave:72004", "\xc3\xa9l\xc3\xa8ve:72005", none, "pad0000:50000"};
        EXPECT_EQ(expected, oneByOne);
        // With the listing, only what it does not hold is looked up: names it
        // lacks or holds only in another case, and ids of unlisted records.
        EXPECT_LT(listedOpens, lookupOpens);
    }
}

TEST(NssListing, ManyAccountsReadTheFileABoundedNumberOfTimes) {
    for (bool group : {false, true}) {
        SCOPED_TRACE(group ? "groups" : "users");
        FakeNss fake;
        FakeDatabase& db = group ? groups : users;
        AddPadding(db, 5000);
        AccountSource& nss = NssAccountSourceInstance();
        for (uint32_t i = 0; i < 4000; ++i) {
            char name[32];
            snprintf(name, sizeof name, "pad%04u", (i * 7919) % 5000);
            AccountEntry byName, byId;
            ASSERT_EQ(0u,
                      group ? nss.FindGroupByName(name, byName) : nss.FindUserByName(name, byName));
            ASSERT_EQ(0u, group ? nss.FindGroupById(byName.id, byId)
                                : nss.FindUserById(byName.id, byId));
            ASSERT_EQ(std::string(name), byId.name);
        }
        // 8,000 questions: a few lookups, one listing, nothing more.
        EXPECT_LE(db.opens, 40u);
        EXPECT_GE(db.opens, 2u);
        // The other database was not touched.
        EXPECT_EQ(0u, (group ? users : groups).opens);
    }
}

TEST(NssListing, GroupsOfAUserAreAskedForTheUserALookupFinds) {
    // The record of a uid gives getgrouplist the name and primary group:
    // with duplicates, the first record's, as getpwuid gives them.
    std::vector<std::string> asked[2];
    size_t opens[2];
    for (bool allowListing : {false, true}) {
        FakeNss fake;
        listingAllowed = allowListing;
        users.records.push_back(FakeRecord{"dup", 71001, true, false, 900});
        users.records.push_back(FakeRecord{"dup", 71002, true, false, 901});
        users.records.push_back(FakeRecord{"sameid", 71001, true, false, 902});
        users.records.push_back(FakeRecord{"hidden", 72001, false, true, 903});
        AddPadding(users, 100);
        for (size_t i = 0; i < 100; ++i)
            users.records[4 + i].primaryGroup = 1000 + static_cast<uint32_t>(i);
        AccountSource& nss = NssAccountSourceInstance();
        for (uint32_t uid : {71001u, 71002u, 72001u, 73000u})
            for (int pass = 0; pass < 2; ++pass) { // before the listing and after
                std::vector<uint32_t> gids;
                DWORD error = nss.UserGroupIds(uid, gids);
                if (uid == 73000) {
                    EXPECT_EQ(DWORD(ERROR_NONE_MAPPED), error);
                } else {
                    EXPECT_EQ(0u, error);
                    ASSERT_EQ(1u, gids.size());
                }
                if (pass == 0)
                    for (uint32_t i = 0; i < 40; ++i) // enough questions for a listing
                        nss.UserGroupIds(50000 + i, gids);
            }
        asked[allowListing].swap(membershipAsked);
        opens[allowListing] = users.opens;
    }
    EXPECT_EQ(asked[0], asked[1]);
    EXPECT_EQ("dup:900", asked[1][0]);
    EXPECT_LT(opens[1], opens[0]);
}

TEST(NssListing, FewAccountsAreLookedUpOneByOne) {
    FakeNss fake;
    AddPadding(users, 100);
    AskPadding(false, 10);
    EXPECT_EQ(10u, users.opens); // no listing for a run that names a few accounts
}

TEST(NssListing, AFailedListingLeavesTheLookups) {
    struct Failure {
        const char* what;
        size_t failAfter;
        int errorAtEnd;
    } failures[] = {
        {"an error after 20 records", 20, 0},
        {"an error at the first record", 0, 0},
        {"an error instead of the end", ~size_t(0), EIO},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.what);
        for (bool group : {false, true}) {
            SCOPED_TRACE(group ? "groups" : "users");
            std::vector<std::string> oneByOne = Answers(group, false);
            FakeNss fake;
            FakeDatabase& db = group ? groups : users;
            db.failAfter = f.failAfter;
            db.errorAtEnd = f.errorAtEnd;
            AddCases(db);
            AddPadding(db, 40);
            AskPadding(group, 40);
            std::vector<std::string> answers;
            for (const Question& q : CaseQuestions(group))
                answers.push_back(Ask(q));
            EXPECT_EQ(oneByOne, answers);
            // Read whole once, and not again after the failure.
            size_t listings = db.opens - (40 + CaseQuestions(group).size());
            EXPECT_EQ(1u, listings);
        }
    }
}

TEST(NssListing, AListingWithoutAnEndIsGivenUp) {
    std::vector<std::string> oneByOne = Answers(false, false);
    FakeNss fake;
    users.endless = true;
    AddCases(users);
    AddPadding(users, 40);
    AskPadding(false, 40);
    std::vector<std::string> answers;
    for (const Question& q : CaseQuestions(false))
        answers.push_back(Ask(q));
    EXPECT_EQ(oneByOne, answers);
}

TEST(NssListing, EndingWithEnoentIsTheEnd) {
    FakeNss fake;
    users.errorAtEnd = ENOENT;
    AddPadding(users, 100);
    AskPadding(false, 100);
    // 31 lookups, the listing, then every answer from it.
    EXPECT_LE(users.opens, 33u);
}

TEST(NssListing, ClearingTheCacheForgetsTheListing) {
    FakeNss fake;
    AddPadding(users, 100);
    AskPadding(false, 100);
    size_t opens = users.opens;
    users.records[5].id = 60005; // the database changed
    ClearAccountCache();
    AccountEntry entry;
    ASSERT_EQ(0u, NssAccountSourceInstance().FindUserByName("pad0005", entry));
    EXPECT_EQ(60005u, entry.id);
    EXPECT_EQ(opens + 1, users.opens);
}

TEST(NssListing, NsswitchLinesThatLetAListingStandForLookups) {
    struct Case {
        const char* conf;
        bool passwd;
        bool group;
    } cases[] = {
        {"passwd: files\ngroup: files\n", true, true},
        {"passwd:         files systemd\ngroup:          files systemd\n", true, true},
        {"passwd: files sss\ngroup: files ldap\n", true, true},
        {"passwd:files\ngroup:\tfiles  # local only\n", true, true},
        {"passwd: compat\ngroup: compat\n", true, true},
        // A directory before the file could answer a name the file holds too.
        {"passwd: sss files\ngroup: ldap files\n", false, false},
        {"passwd: files sss systemd\ngroup: files\n", false, true},
        // Status actions change which service answers.
        {"passwd: files [NOTFOUND=return] ldap\ngroup: files [SUCCESS=merge] sss\n", false, false},
        {"passwd: files[NOTFOUND=return] ldap\n", false, false},
        // winbind's accounts are looked up one by one.
        {"passwd: files winbind\ngroup: files winbind\n", false, false},
        {"passwd: winbind\n", false, false},
        // No line, an empty line, two lines: the default is not ours to guess.
        {"", false, false},
        {"hosts: files dns\n", false, false},
        {"passwd:\ngroup: # none\n", false, false},
        {"passwd: files\npasswd: files\n", false, false},
        {"# passwd: files\n", false, false},
        {"PASSWD: files\nGroup: files\n", true, true},
        {"passwd: Files ldap\n", false, false},
        {"passwd files\n", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.passwd, NsswitchListingMatchesLookups(c.conf, "passwd")) << c.conf;
        EXPECT_EQ(c.group, NsswitchListingMatchesLookups(c.conf, "group")) << c.conf;
    }
}

TEST(NssListing, LookupsThroughTheCacheKeepTheirAnswers) {
    // The whole path: LookupAccountSidW of many Unix users' SIDs, with
    // duplicates in the file, answers the first record's name.
    FakeNss fake;
    AccountSource* previous = SetAccountSource(&NssAccountSourceInstance());
    AddCases(users);
    AddPadding(users, 100);
    for (uint32_t i = 0; i < 100; ++i) {
        std::vector<BYTE> sid = UnixIdSid(UnixId{false, 50000 + i});
        WCHAR name[64];
        WCHAR domain[64];
        DWORD cchName = 64;
        DWORD cchDomain = 64;
        SID_NAME_USE use;
        ASSERT_TRUE(
            LookupAccountSidW(nullptr, sid.data(), name, &cchName, domain, &cchDomain, &use));
    }
    std::vector<BYTE> sid = UnixIdSid(UnixId{false, 71001});
    WCHAR name[64];
    WCHAR domain[64];
    DWORD cchName = 64;
    DWORD cchDomain = 64;
    SID_NAME_USE use;
    ASSERT_TRUE(LookupAccountSidW(nullptr, sid.data(), name, &cchName, domain, &cchDomain, &use));
    EXPECT_EQ(WString(WSTR("dup")), WString(name));
    EXPECT_LE(users.opens, 40u);
    SetAccountSource(previous);
}

} // namespace
