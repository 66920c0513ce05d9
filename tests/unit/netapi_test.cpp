// netapi32 over the machine's accounts: user records, the two password flags,
// local group membership. Every case that reads or changes accounts runs in a
// child process with its own mount namespace, whose /etc is a copy made for
// the test, so the machine's own accounts are never touched.
#include "platform/platform.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// The accounts that the setup below makes.
const std::set<std::string> kNames = {"staff47", "crew47", "alice47", "bob47",
                                      "j\xc3\xb6s\xc3\xa9"
                                      "47"};

const uid_t kAliceUid = 47101;
// Must equal the -u that kSetup gives bob47, since the body below drops to this number as its uid
// and gid.
const uid_t kBobUid = 47102;

// Results of one child run: a label and a number for each check made there.
using Results = std::map<std::string, long long>;

// The ids that the machine's own people and services take (login.defs'
// UID_MIN to UID_MAX, the same for groups); outside them are the system's.
bool RegularId(const std::string& field) {
    // An empty or non-numeric id counts as regular, so the callers, which keep only ids that are
    // not regular, drop such lines.
    if (field.empty() || field.find_first_not_of("0123456789") != std::string::npos)
        return true;
    unsigned long id = std::stoul(field);
    // Example: 1000 and 60000 are regular, while 999 and 65534 are not, so those lines stay in the
    // copy.
    return id >= 1000 && id <= 60000;
}

std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    size_t at = 0;
    // Every colon ends a field, empty fields included: "a::b" gives {"a", "", "b"}.
    for (size_t colon; (colon = line.find(':', at)) != std::string::npos; at = colon + 1)
        fields.push_back(line.substr(at, colon - at));
    // The text after the last colon is always added, so n colons give n+1 fields, and a line with
    // no colon gives one field.
    fields.push_back(line.substr(at));
    return fields;
}

// Keeps the lines of an account file for which keep is true; returns the
// names (first fields) kept.
std::set<std::string> KeepLines(const std::string& path,
                                const std::function<bool(std::vector<std::string>&)>& keep) {
    std::set<std::string> names;
    std::ifstream in(path);
    // A file that cannot be opened is left as it is and names nothing, so later filters keyed on
    // its names keep nothing.
    if (!in)
        return names;
    std::string line, out;
    while (std::getline(in, line)) {
        std::vector<std::string> fields = Fields(line);
        // Empty lines and comment lines are dropped from the rewritten file as well, because only
        // kept lines reach out.
        if (line.empty() || line[0] == '#' || !keep(fields))
            continue;
        names.insert(fields[0]);
        // The fields are joined back with colons, so any member lists that keep changed land in
        // the file.
        for (size_t i = 0; i < fields.size(); ++i)
            out += (i == 0 ? "" : ":") + fields[i];
        out += "\n";
    }
    // The input is closed before the same path is truncated and written whole.
    in.close();
    std::ofstream(path, std::ios::trunc) << out;
    return names;
}

std::string Members(const std::string& list, const std::set<std::string>& users) {
    std::string kept;
    size_t at = 0;
    // The condition uses <= so that the piece after the last comma is still visited; an empty list
    // yields one empty member, which no user matches.
    while (at <= list.size()) {
        // With no further comma, find gives npos and min clamps it to the end; at then becomes
        // size+1 and the loop stops. Example: "root,bob,adm" with users {root, adm} gives
        // "root,adm".
        size_t comma = std::min(list.find(',', at), list.size());
        std::string member = list.substr(at, comma - at);
        if (users.count(member) != 0)
            kept += (kept.empty() ? "" : ",") + member;
        at = comma + 1;
    }
    return kept;
}

// Makes the account files of a copy of /etc the test's own: only the
// system's accounts stay, none named in names, and NSS reads these files
// alone, so the accounts the setup makes may take any name and id whatever
// the machine has. False when a file cannot be rewritten.
bool MakeAccountsPrivate(const std::string& etc, const std::set<std::string>& names) {
    // A passwd line stays only with at least a uid field, a name not among the test's names, and a
    // system uid.
    std::set<std::string> users = KeepLines(etc + "/passwd", [&](std::vector<std::string>& f) {
        return f.size() > 2 && names.count(f[0]) == 0 && !RegularId(f[2]);
    });
    std::set<std::string> groups = KeepLines(etc + "/group", [&](std::vector<std::string>& f) {
        // A group stays only when it has a member field and a system gid; its members are cut to
        // the users that stayed in passwd.
        if (f.size() < 4 || names.count(f[0]) != 0 || RegularId(f[2]))
            return false;
        f[3] = Members(f[3], users);
        return true;
    });
    // Shadow lines follow passwd: only the users kept there stay.
    KeepLines(etc + "/shadow", [&](std::vector<std::string>& f) { return users.count(f[0]) != 0; });
    KeepLines(etc + "/gshadow", [&](std::vector<std::string>& f) {
        // In gshadow the third and fourth fields are the admin and member lists, and both are cut
        // to the kept users.
        if (f.size() < 4 || groups.count(f[0]) == 0)
            return false;
        f[2] = Members(f[2], users);
        f[3] = Members(f[3], users);
        return true;
    });
    const std::string nsswitch = etc + "/nsswitch.conf";
    std::ifstream in(nsswitch);
    std::string line, out;
    while (std::getline(in, line)) {
        // A line without a colon yields the whole line here, and it is kept unless it names one of
        // the four databases.
        std::string db = line.substr(0, line.find(':'));
        // Trailing blanks are trimmed so that "passwd :" matches; an all-blank name becomes empty.
        db.erase(db.find_last_not_of(" \t") + 1);
        if (db != "passwd" && db != "group" && db != "shadow" && db != "gshadow")
            out += line + "\n";
    }
    in.close();
    // The four databases are then named once each, reading the files alone.
    out += "passwd: files\ngroup: files\nshadow: files\ngshadow: files\n";
    // Removing the file first means that, if the copy's nsswitch.conf is a symbolic link (cp -a
    // keeps links), the new text goes into a file of the copy and not through the link.
    unlink(nsswitch.c_str());
    std::ofstream write(nsswitch, std::ios::trunc);
    write << out;
    // The result reflects only the nsswitch.conf write; the account rewrites above are not
    // checked.
    return static_cast<bool>(write);
}

// Runs body as root in a private mount namespace over a copy of /etc whose
// account files hold the system's accounts alone, after the setup commands; the child sends back
// its results through a pipe. Returns false (with why) when no such namespace can be had here.
bool RunInPrivateEtc(const std::vector<std::string>& setup,
                     const std::function<void(Results&)>& body, Results& results,
                     std::string& why) {
    // unshare and mount need root, so without it the test is skipped and not failed.
    if (geteuid() != 0) {
        why = "needs root to make a private mount namespace with its own /etc";
        return false;
    }
    // The parent owns the temporary folder; the child leaves by _exit and so never runs its
    // destructor.
    TempDir dir;
    int fds[2];
    if (pipe(fds) != 0) {
        why = "pipe failed";
        return false;
    }
    // Flushing before fork keeps output buffered in the parent from being written a second time by
    // the child.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        FILE* out = fdopen(fds[1], "w");
        // A failed step is sent as a line starting with '!', and _exit keeps the child from
        // running the parent's destructors and test teardown.
        auto fail = [out](const char* step) {
            fprintf(out, "!%s\n", step);
            fclose(out);
            _exit(1);
        };
        if (unshare(CLONE_NEWNS) != 0)
            fail("unshare");
        // Making every mount private keeps the bind mount below from spreading to the machine's
        // own namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            fail("private mounts");
        std::string etc = dir.File("etc");
        std::string marker = "aclferry-private-etc";
        // The marker file lets the check after the bind mount tell that /etc now shows this copy.
        std::string copy = "cp -a /etc '" + etc + "' && touch '" + etc + "/" + marker + "'";
        if (system(copy.c_str()) != 0)
            fail("copy /etc");
        if (!MakeAccountsPrivate(etc, kNames))
            fail("private account files");
        if (mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0)
            fail("bind mount");
        if (access(("/etc/" + marker).c_str(), F_OK) != 0)
            fail("/etc is not the copy");
        // Output is silenced, and a failing command is reported by its own text.
        for (const std::string& cmd : setup) {
            std::string quiet = cmd + " >/dev/null 2>&1";
            if (system(quiet.c_str()) != 0)
                fail(cmd.c_str());
        }
        Results mine;
        body(mine);
        // Each result goes as a "label=value" line, with labels that may contain spaces.
        for (const auto& r : mine)
            fprintf(out, "%s=%lld\n", r.first.c_str(), r.second);
        fclose(out);
        _exit(0);
    }
    // The parent closes its write end so that fgets sees end of file once the child closes its
    // own.
    close(fds[1]);
    FILE* in = fdopen(fds[0], "r");
    char line[512];
    std::string failed;
    while (fgets(line, sizeof line, in) != nullptr) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        // The last '!' line names the failed step; reading goes on so that any results sent before
        // it are still taken.
        if (!text.empty() && text[0] == '!') {
            failed = text.substr(1);
            continue;
        }
        // rfind splits at the last '=', so a label containing '=' still parses, since a value
        // never contains one.
        size_t eq = text.rfind('=');
        if (eq != std::string::npos)
            results[text.substr(0, eq)] = std::stoll(text.substr(eq + 1));
    }
    fclose(in);
    int status = 0;
    waitpid(pid, &status, 0);
    // These three steps fail only when the host refuses a private namespace, which is reported as
    // a reason to skip; any other failed step fails the test.
    if (failed == "unshare" || failed == "private mounts" || failed == "bind mount") {
        why = "no private mount namespace here (" + failed + " refused)";
        return false;
    }
    EXPECT_EQ(failed, "") << "setup step failed in the child";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return true;
}

// The ids lie in the regular range, which MakeAccountsPrivate emptied, so they are free. -U gives
// each user its own group, --badname permits the non-ASCII name, alice47 starts in staff47, and
// her chage minimum age is what the expected flags show as UF_PASSWD_CANT_CHANGE.
const std::vector<std::string> kSetup = {
    "groupadd -g 47201 staff47",
    "groupadd -g 47202 crew47",
    "useradd -M -d /nonexistent -s /bin/false -u 47101 -U alice47",
    "useradd -M -d /nonexistent -s /bin/false -u 47102 -U bob47",
    "useradd -M -d /nonexistent -s /bin/false -u 47103 -U --badname 'j\xc3\xb6s\xc3\xa9"
    "47'",
    "gpasswd -a alice47 staff47",
    "chage -m 99999 alice47",
};

// Flags and name of a user as NetUserGetInfo gives them; -status on failure.
long long UserFlags(const WCHAR* name, std::string* gotName = nullptr) {
    LPBYTE buffer = nullptr;
    NET_API_STATUS status = NetUserGetInfo(nullptr, name, 1, &buffer);
    // The status is negated so that one long long holds either the non-negative flags or a
    // failure.
    if (status != NERR_Success)
        return -static_cast<long long>(status);
    USER_INFO_1* info = reinterpret_cast<USER_INFO_1*>(buffer);
    long long flags = info->usri1_flags;
    if (gotName != nullptr)
        *gotName = WideToNarrow(info->usri1_name);
    // The name is copied out before the buffer is freed, because usri1_name points into it.
    NetApiBufferFree(buffer);
    return flags;
}

NET_API_STATUS SetFlags(const WCHAR* name, DWORD flags, DWORD* parmError = nullptr) {
    USER_INFO_1 info;
    // Every field other than the flags and the privilege is zero, so only the flags are being set.
    memset(&info, 0, sizeof info);
    info.usri1_flags = flags;
    info.usri1_priv = USER_PRIV_USER;
    return NetUserSetInfo(nullptr, name, 1, reinterpret_cast<LPBYTE>(&info), parmError);
}

NET_API_STATUS AddMembers(const WCHAR* group, std::vector<const WCHAR*> members) {
    std::vector<LOCALGROUP_MEMBERS_INFO_3> entries;
    for (const WCHAR* m : members)
        entries.push_back({const_cast<LPWSTR>(m)});
    return NetLocalGroupAddMembers(nullptr, group, 3, reinterpret_cast<LPBYTE>(entries.data()),
                                   static_cast<DWORD>(entries.size()));
}

// 1 when the group lists the user, 0 when not, -1 when the group is missing.
long long Lists(const char* group, const char* user) {
    // Only the group's member list is searched, so a user whose primary group this is does not
    // count unless listed there.
    struct group* gr = getgrnam(group);
    if (gr == nullptr)
        return -1;
    for (char** m = gr->gr_mem; *m != nullptr; ++m)
        if (strcmp(*m, user) == 0)
            return 1;
    return 0;
}

// The flags every ordinary record is expected to carry.
const long long kPlain = UF_SCRIPT | UF_NORMAL_ACCOUNT;

TEST(NetApi, ArgumentsThatNeedNoAccount) {
    // The buffer starts non-null (its own address) so that the test can see the failing call reset
    // it to nullptr.
    LPBYTE buffer = reinterpret_cast<LPBYTE>(&buffer);
    EXPECT_EQ(NetUserGetInfo(nullptr, WSTR("root"), 0, &buffer), ERROR_INVALID_LEVEL);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(NetUserGetInfo(nullptr, WSTR("root"), 1, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(NetUserGetInfo(WSTR("\\\\elsewhere"), WSTR("root"), 1, &buffer),
              NERR_InvalidComputer);
    EXPECT_EQ(NetUserGetInfo(nullptr, WSTR(""), 1, &buffer), NERR_UserNotFound);
    EXPECT_EQ(NetUserGetInfo(nullptr, WSTR("no-such-user-47"), 1, &buffer), NERR_UserNotFound);
    EXPECT_EQ(buffer, nullptr);
    // An unpaired surrogate can be no account's name.
    const WCHAR broken[] = {u'r', 0xD800, u'x', 0};
    EXPECT_EQ(NetUserGetInfo(nullptr, broken, 1, &buffer), NERR_UserNotFound);
    EXPECT_EQ(NetUserSetInfo(nullptr, WSTR("root"), 2, nullptr, nullptr), ERROR_INVALID_LEVEL);
    EXPECT_EQ(NetUserSetInfo(nullptr, WSTR("root"), 1, nullptr, nullptr), ERROR_INVALID_PARAMETER);
    LOCALGROUP_MEMBERS_INFO_3 member = {const_cast<LPWSTR>(WSTR("root"))};
    EXPECT_EQ(
        NetLocalGroupAddMembers(nullptr, WSTR("root"), 0, reinterpret_cast<LPBYTE>(&member), 1),
        ERROR_INVALID_LEVEL);
    // Freeing a null buffer is expected to succeed.
    EXPECT_EQ(NetApiBufferFree(nullptr), NERR_Success);
}

TEST(NetApi, UserRecordOfRoot) {
    LPBYTE buffer = nullptr;
    ASSERT_EQ(NetUserGetInfo(nullptr, WSTR("root"), 1, &buffer), NERR_Success);
    USER_INFO_1* info = reinterpret_cast<USER_INFO_1*>(buffer);
    EXPECT_EQ(WideToNarrow(info->usri1_name), "root");
    // No password is given back in the record.
    EXPECT_EQ(info->usri1_password, nullptr);
    EXPECT_EQ(info->usri1_priv, USER_PRIV_ADMIN);
    EXPECT_EQ(info->usri1_flags & kPlain, kPlain);
    EXPECT_EQ(WideToNarrow(info->usri1_comment), "");
    EXPECT_EQ(WideToNarrow(info->usri1_script_path), "");
    NetApiBufferFree(buffer);
}

TEST(NetApi, AccountsInPrivateEtc) {
    Results got;
    std::string why;
    // The body runs in the child; only its numbers come back to be compared below.
    bool ran = RunInPrivateEtc(
        kSetup,
        [](Results& r) {
            // Reading: the flags come from the shadow ages.
            r["get alice"] = UserFlags(WSTR("alice47"));
            r["get bob"] = UserFlags(WSTR("bob47"));
            std::string name;
            const WCHAR jose[] = {u'j', 0x00F6, u's', 0x00E9, u'4', u'7', 0};
            r["get jose"] = UserFlags(jose, &name);
            r["jose name is UTF-8 back"] = name == "j\xc3\xb6s\xc3\xa9"
                                                   "47";
            // A "Unix User\" prefix is refused when reading a user, although adding members
            // accepts it.
            r["get qualified"] = UserFlags(WSTR("Unix User\\bob47"));

            // Setting: a flag that is clear in the record is left as it is.
            r["set alice none"] = SetFlags(WSTR("alice47"), UF_NORMAL_ACCOUNT);
            r["alice after none"] = UserFlags(WSTR("alice47"));
            r["set bob dont-expire"] =
                SetFlags(WSTR("bob47"), UF_NORMAL_ACCOUNT | UF_DONT_EXPIRE_PASSWD);
            r["bob after dont-expire"] = UserFlags(WSTR("bob47"));
            r["set bob both"] = SetFlags(WSTR("bob47"), UF_NORMAL_ACCOUNT | UF_DONT_EXPIRE_PASSWD |
                                                            UF_PASSWD_CANT_CHANGE);
            r["bob after both"] = UserFlags(WSTR("bob47"));
            DWORD parm = 0;
            // A flag outside the two password flags is refused, and parm reports the field at
            // fault.
            r["set trust account"] = SetFlags(WSTR("bob47"), 0x1000, &parm);
            r["set trust account parm"] = parm;
            r["set unknown"] = SetFlags(WSTR("no-such-user-47"), UF_NORMAL_ACCOUNT);

            // Group membership.
            r["add bob staff"] = AddMembers(WSTR("staff47"), {WSTR("bob47")});
            r["bob in staff"] = Lists("staff47", "bob47");
            r["add alice staff again"] = AddMembers(WSTR("staff47"), {WSTR("alice47")});
            r["add qualified"] = AddMembers(WSTR("Unix Group\\crew47"), {WSTR("Unix User\\bob47")});
            r["bob in crew"] = Lists("crew47", "bob47");
            // A bare user name does not name its private group, but the "Unix Group\" prefix does.
            r["add to user's name"] = AddMembers(WSTR("alice47"), {WSTR("bob47")});
            r["add to user's group"] = AddMembers(WSTR("Unix Group\\alice47"), {WSTR("bob47")});
            r["bob in alice47"] = Lists("alice47", "bob47");
            // Bob's primary group already counts as holding him, so the add is refused and his
            // name is still not listed.
            r["add to primary group"] = AddMembers(WSTR("Unix Group\\bob47"), {WSTR("bob47")});
            r["bob lists in bob47"] = Lists("bob47", "bob47");
            r["add builtin"] = AddMembers(WSTR("BUILTIN\\Users"), {WSTR("bob47")});
            r["add Users"] = AddMembers(WSTR("Users"), {WSTR("bob47")});
            r["add other domain"] = AddMembers(WSTR("ELSEWHERE\\crew47"), {WSTR("alice47")});
            r["add unknown group"] = AddMembers(WSTR("no-such-group-47"), {WSTR("bob47")});
            r["add unknown member"] = AddMembers(WSTR("crew47"), {WSTR("no-such-user-47")});
            r["add member of other domain"] =
                AddMembers(WSTR("crew47"), {WSTR("ELSEWHERE\\alice47")});
            // One unknown member fails the whole call: "alice in crew" is expected to be 0 after
            // this and the duplicate add.
            r["add one good one unknown"] =
                AddMembers(WSTR("crew47"), {WSTR("alice47"), WSTR("no-such-user-47")});
            r["add same twice"] = AddMembers(WSTR("crew47"), {WSTR("alice47"), WSTR("alice47")});
            r["alice in crew"] = Lists("crew47", "alice47");
            // Once a local group named Users exists, BUILTIN\Users resolves to it; -1 stands for a
            // failed groupadd.
            r["add builtin that exists"] = (system("groupadd -g 47204 Users") == 0)
                                               ? AddMembers(WSTR("BUILTIN\\Users"), {WSTR("bob47")})
                                               : -1;
            r["bob in Users"] = Lists("Users", "bob47");

            // Without root: the record reads without the shadow ages, and
            // no change is permitted.
            if (setgroups(0, nullptr) != 0 || setresgid(kBobUid, kBobUid, kBobUid) != 0 ||
                setresuid(kBobUid, kBobUid, kBobUid) != 0)
                return;
            // Without the shadow ages alice reads as plain, lacking UF_PASSWD_CANT_CHANGE.
            r["nonroot get alice"] = UserFlags(WSTR("alice47"));
            r["nonroot set"] = SetFlags(WSTR("alice47"), UF_NORMAL_ACCOUNT | UF_DONT_EXPIRE_PASSWD);
            r["nonroot add"] = AddMembers(WSTR("crew47"), {WSTR("alice47")});
            // An unknown group is reported as not found before access is refused.
            r["nonroot add unknown group"] =
                AddMembers(WSTR("no-such-group-47"), {WSTR("alice47")});
        },
        got, why);
    // The test is skipped only for the missing-namespace reasons above, never for a failed setup
    // command.
    if (!ran)
        SKIP_FOR_MISSING(why);

    const Results expected = {
        {"get alice", kPlain | UF_PASSWD_CANT_CHANGE},
        {"get bob", kPlain},
        {"get jose", kPlain},
        {"jose name is UTF-8 back", 1},
        {"get qualified", -static_cast<long long>(NERR_UserNotFound)},
        {"set alice none", NERR_Success},
        {"alice after none", kPlain | UF_PASSWD_CANT_CHANGE},
        {"set bob dont-expire", NERR_Success},
        {"bob after dont-expire", kPlain | UF_DONT_EXPIRE_PASSWD},
        {"set bob both", NERR_Success},
        {"bob after both", kPlain | UF_DONT_EXPIRE_PASSWD | UF_PASSWD_CANT_CHANGE},
        {"set trust account", ERROR_INVALID_PARAMETER},
        {"set trust account parm", 8},
        {"set unknown", NERR_UserNotFound},
        {"add bob staff", NERR_Success},
        {"bob in staff", 1},
        {"add alice staff again", ERROR_MEMBER_IN_ALIAS},
        {"add qualified", NERR_Success},
        {"bob in crew", 1},
        {"add to user's name", NERR_GroupNotFound},
        {"add to user's group", NERR_Success},
        {"bob in alice47", 1},
        {"add to primary group", ERROR_MEMBER_IN_ALIAS},
        {"bob lists in bob47", 0},
        {"add builtin", NERR_GroupNotFound},
        {"add Users", NERR_GroupNotFound},
        {"add other domain", NERR_GroupNotFound},
        {"add unknown group", NERR_GroupNotFound},
        {"add unknown member", ERROR_NO_SUCH_MEMBER},
        {"add member of other domain", ERROR_NO_SUCH_MEMBER},
        {"add one good one unknown", ERROR_NO_SUCH_MEMBER},
        {"add same twice", ERROR_MEMBER_IN_ALIAS},
        {"alice in crew", 0},
        {"add builtin that exists", NERR_Success},
        {"bob in Users", 1},
        {"nonroot get alice", kPlain},
        {"nonroot set", ERROR_ACCESS_DENIED},
        {"nonroot add", ERROR_ACCESS_DENIED},
        {"nonroot add unknown group", NERR_GroupNotFound},
    };
    // Each expected label must have come back: a missing one fails instead of passing silently,
    // while extra labels in got are ignored.
    for (const auto& e : expected) {
        auto it = got.find(e.first);
        if (it == got.end()) {
            ADD_FAILURE() << "no result for " << e.first;
            continue;
        }
        EXPECT_EQ(it->second, e.second) << e.first;
    }
}

} // namespace
