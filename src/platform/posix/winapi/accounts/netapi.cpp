// netapi32 over the system's account database: users and groups come from NSS,
// the password ages from the shadow entry, and changes are made by the
// system's own shadow tools (chage, gpasswd), so that every lock, backup file
// and audit record the system keeps for account changes is kept as usual.
#include "platform/posix/winapi/accounts/accounts.h"
#include "platform/posix/winapi/accounts/nss.h"
#include "platform/posix/winapi/codepage.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Account-type bits of usri1_flags; a local user is always a normal account.
const DWORD kAccountTypeMask = 0x0100 | 0x0200 | 0x0800 | 0x1000 | 0x2000;
// Index of usri1_flags that NetUserSetInfo reports through its parm_err.
const DWORD kUserFlagsParmNum = 8;
// A minimum password age this large (days) means the user cannot change it.
const long kCantChangeDays = 99999;

bool IsLocalServer(LPCWSTR server) {
    return server == nullptr || server[0] == 0;
}

// UTF-16 to UTF-8, the encoding of names in NSS. Fails on an unpaired
// surrogate, which no account name can hold.
bool Utf16ToUtf8Strict(LPCWSTR text, std::string& out) {
    return WideToNarrowStrict(text, WideLength(text), out);
}

// UTF-8 to UTF-16 through the narrow code page: a byte that is not part of a
// valid sequence is kept as its escape unit, so that no name comes back empty
// and the name shows as the bytes it is.
WString Utf8ToUtf16Escaped(const std::string& text) {
    return NarrowToWide(text.data(), text.size());
}

// A user or group named by its UTF-8 name: found, not found, or the database
// could not be read.
enum class Found { Yes, No, Error };

Found Outcome(DWORD error) {
    return error == ERROR_SUCCESS       ? Found::Yes
           : error == ERROR_NONE_MAPPED ? Found::No
                                        : Found::Error;
}

Found FindUser(const std::string& name, NssUser& user) {
    return Outcome(NssUserByName(name, user));
}

Found FindGroup(const std::string& name, NssGroup& group) {
    return Outcome(NssGroupByName(name, group));
}

// The user of a UTF-16 name: NERR_Success, NERR_UserNotFound, or
// ERROR_NOT_ENOUGH_MEMORY when the account database could not be read.
NET_API_STATUS FindNamedUser(LPCWSTR userName, NssUser& user) {
    std::string name;
    if (!Utf16ToUtf8Strict(userName, name) || name.empty())
        return NERR_UserNotFound;
    Found found = FindUser(name, user);
    if (found == Found::Error)
        return ERROR_NOT_ENOUGH_MEMORY;
    return found == Found::No ? NERR_UserNotFound : NERR_Success;
}

// The password ages of the user's shadow entry, when it can be read (only
// root can read it on most systems).
struct ShadowAges {
    bool known = false;
    long lastChange = -1; // days since 1970-01-01, -1 when not set
    long minAge = -1;     // days, -1 when not set
    long maxAge = -1;     // days, -1 when not set
};

ShadowAges ReadShadowAges(const std::string& name) {
    ShadowAges ages;
    NssShadow shadow;
    if (NssShadowByName(name, shadow) == ERROR_SUCCESS) {
        ages.known = true;
        ages.lastChange = shadow.sp.sp_lstchg;
        ages.minAge = shadow.sp.sp_min;
        ages.maxAge = shadow.sp.sp_max;
    }
    return ages;
}

DWORD FlagsFromShadow(const ShadowAges& ages) {
    DWORD flags = 0;
    if (!ages.known)
        return flags;
    if (ages.maxAge == -1)
        flags |= UF_DONT_EXPIRE_PASSWD;
    if (ages.minAge >= kCantChangeDays)
        flags |= UF_PASSWD_CANT_CHANGE;
    return flags;
}

// Full path of one of the shadow tools, from the system's own folders only
// (never from the caller's PATH).
std::string FindTool(const char* name) {
    static const char* const kFolders[] = {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"};
    for (const char* folder : kFolders) {
        std::string path = std::string(folder) + name;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return std::string();
}

// Exit status of a tool that could not be run, or that did not end normally.
const int kToolNotRun = -1;

// Runs a tool directly (no shell), every argument passed as it is, with the
// standard streams on /dev/null so that nothing of the tool's own reaches the
// caller's console. Returns the tool's exit status or kToolNotRun.
int RunTool(const char* tool, const std::vector<std::string>& args) {
    std::string path = FindTool(tool);
    if (path.empty())
        return kToolNotRun;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    static char kPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    static char kLocale[] = "LC_ALL=C";
    char* envp[] = {kPath, kLocale, nullptr};

    fflush(stdout);
    fflush(stderr);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return kToolNotRun;
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return kToolNotRun;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return kToolNotRun;
    }
    if (!WIFEXITED(status))
        return kToolNotRun;
    return WEXITSTATUS(status);
}

// Both chage and gpasswd end with status 1 when the caller may not change
// the account files.
NET_API_STATUS ToolStatus(int exitStatus) {
    if (exitStatus == 0)
        return NERR_Success;
    if (exitStatus == 1)
        return ERROR_ACCESS_DENIED;
    return NERR_InternalError;
}

bool EqualsIgnoringAsciiCase(const std::string& a, const char* b) {
    size_t n = strlen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// Splits "DOMAIN\name" at the first backslash; domain is empty for a bare name.
void SplitQualifiedName(const std::string& text, std::string& domain, std::string& name) {
    size_t slash = text.find('\\');
    if (slash == std::string::npos) {
        domain.clear();
        name = text;
    } else {
        domain = text.substr(0, slash);
        name = text.substr(slash + 1);
    }
}

// The Linux group that a local group name means. "Unix Group\name" is that
// group; "BUILTIN\name" has no counterpart here unless the machine has a group
// of exactly that name; a bare name that is also a user's name names the user
// (accounts name such a group "Unix Group\name"), so it is no group.
NET_API_STATUS ResolveLocalGroup(LPCWSTR groupName, NssGroup& group) {
    std::string text;
    if (!Utf16ToUtf8Strict(groupName, text))
        return NERR_GroupNotFound;
    std::string domain, name;
    SplitQualifiedName(text, domain, name);
    if (name.empty() || name.find('\\') != std::string::npos)
        return NERR_GroupNotFound;
    if (domain.empty()) {
        NssUser user;
        Found u = FindUser(name, user);
        if (u == Found::Error)
            return ERROR_NOT_ENOUGH_MEMORY;
        if (u == Found::Yes)
            return NERR_GroupNotFound;
    } else if (!EqualsIgnoringAsciiCase(domain, kUnixGroupDomain) &&
               !EqualsIgnoringAsciiCase(domain, "BUILTIN")) {
        return NERR_GroupNotFound;
    }
    Found g = FindGroup(name, group);
    if (g == Found::Error)
        return ERROR_NOT_ENOUGH_MEMORY;
    return g == Found::Yes ? NERR_Success : NERR_GroupNotFound;
}

// The local user that a member name means: "name" or "Unix User\name".
NET_API_STATUS ResolveMember(LPCWSTR memberName, NssUser& user) {
    if (memberName == nullptr)
        return ERROR_INVALID_PARAMETER;
    std::string text;
    if (!Utf16ToUtf8Strict(memberName, text))
        return ERROR_NO_SUCH_MEMBER;
    std::string domain, name;
    SplitQualifiedName(text, domain, name);
    if (name.empty() || name.find('\\') != std::string::npos)
        return ERROR_NO_SUCH_MEMBER;
    if (!domain.empty() && !EqualsIgnoringAsciiCase(domain, kUnixUserDomain))
        return ERROR_NO_SUCH_MEMBER;
    Found u = FindUser(name, user);
    if (u == Found::Error)
        return ERROR_NOT_ENOUGH_MEMORY;
    return u == Found::Yes ? NERR_Success : ERROR_NO_SUCH_MEMBER;
}

// A user belongs to a group when the group lists the user or is the user's
// primary group.
bool IsMember(const struct passwd& pw, const struct group& gr) {
    if (pw.pw_gid == gr.gr_gid)
        return true;
    for (char** m = gr.gr_mem; m != nullptr && *m != nullptr; ++m)
        if (strcmp(*m, pw.pw_name) == 0)
            return true;
    return false;
}

bool MayChangeAccounts() {
    return geteuid() == 0;
}

// Appends a UTF-16 string to the record's block and returns its offset.
size_t AppendString(std::vector<WCHAR>& strings, const WString& text) {
    size_t offset = strings.size();
    strings.insert(strings.end(), text.begin(), text.end());
    strings.push_back(0);
    return offset;
}

} // namespace

NET_API_STATUS NetUserGetInfo(LPCWSTR serverName, LPCWSTR userName, DWORD level, LPBYTE* buffer) {
    if (buffer == nullptr)
        return ERROR_INVALID_PARAMETER;
    *buffer = nullptr;
    if (!IsLocalServer(serverName))
        return NERR_InvalidComputer;
    if (level != 1)
        return ERROR_INVALID_LEVEL;
    if (userName == nullptr)
        return ERROR_INVALID_PARAMETER;
    NssUser user;
    if (NET_API_STATUS status = FindNamedUser(userName, user))
        return status;

    ShadowAges ages = ReadShadowAges(user.pw.pw_name);

    // One block holds the record and its strings, so that NetApiBufferFree
    // releases everything at once.
    std::vector<WCHAR> strings;
    size_t nameAt = AppendString(strings, Utf8ToUtf16Escaped(user.pw.pw_name));
    size_t homeAt = AppendString(strings, Utf8ToUtf16Escaped(user.pw.pw_dir ? user.pw.pw_dir : ""));
    size_t emptyAt = AppendString(strings, WString());
    size_t bytes = sizeof(USER_INFO_1) + strings.size() * sizeof(WCHAR);
    BYTE* block = static_cast<BYTE*>(calloc(1, bytes));
    if (block == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;
    WCHAR* text = reinterpret_cast<WCHAR*>(block + sizeof(USER_INFO_1));
    memcpy(text, strings.data(), strings.size() * sizeof(WCHAR));

    USER_INFO_1* info = reinterpret_cast<USER_INFO_1*>(block);
    info->usri1_name = text + nameAt;
    info->usri1_password = nullptr;
    info->usri1_password_age = 0;
    if (ages.known && ages.lastChange > 0) {
        long today = static_cast<long>(time(nullptr) / 86400);
        if (today > ages.lastChange)
            info->usri1_password_age = static_cast<DWORD>((today - ages.lastChange) * 86400L);
    }
    info->usri1_priv = user.pw.pw_uid == 0 ? USER_PRIV_ADMIN : USER_PRIV_USER;
    info->usri1_home_dir = text + homeAt;
    info->usri1_comment = text + emptyAt;
    info->usri1_flags = UF_SCRIPT | UF_NORMAL_ACCOUNT | FlagsFromShadow(ages);
    info->usri1_script_path = text + emptyAt;
    *buffer = block;
    return NERR_Success;
}

// Of the record, only the two password flags are carried out here: a flag
// that is set and not yet in the shadow entry is set with chage; a flag that
// is clear is left as it is. The other fields are accepted and not applied.
NET_API_STATUS NetUserSetInfo(LPCWSTR serverName, LPCWSTR userName, DWORD level, LPBYTE buffer,
                              LPDWORD parmError) {
    if (!IsLocalServer(serverName))
        return NERR_InvalidComputer;
    if (level != 1)
        return ERROR_INVALID_LEVEL;
    if (userName == nullptr || buffer == nullptr)
        return ERROR_INVALID_PARAMETER;
    const USER_INFO_1* info = reinterpret_cast<const USER_INFO_1*>(buffer);
    DWORD type = info->usri1_flags & kAccountTypeMask;
    if (type != 0 && type != UF_NORMAL_ACCOUNT) {
        if (parmError != nullptr)
            *parmError = kUserFlagsParmNum;
        return ERROR_INVALID_PARAMETER;
    }
    NssUser user;
    if (NET_API_STATUS status = FindNamedUser(userName, user))
        return status;
    if (!MayChangeAccounts())
        return ERROR_ACCESS_DENIED;

    DWORD current = FlagsFromShadow(ReadShadowAges(user.pw.pw_name));
    std::vector<std::string> args;
    if ((info->usri1_flags & UF_DONT_EXPIRE_PASSWD) && !(current & UF_DONT_EXPIRE_PASSWD)) {
        args.push_back("-M");
        args.push_back("-1");
    }
    if ((info->usri1_flags & UF_PASSWD_CANT_CHANGE) && !(current & UF_PASSWD_CANT_CHANGE)) {
        args.push_back("-m");
        args.push_back(std::to_string(kCantChangeDays));
    }
    if (args.empty())
        return NERR_Success;
    args.push_back("--");
    args.push_back(user.pw.pw_name);
    return ToolStatus(RunTool("chage", args));
}

// Adds every named member or none: all names are checked before the first is
// added, and a user who already belongs to the group fails the whole call.
NET_API_STATUS NetLocalGroupAddMembers(LPCWSTR serverName, LPCWSTR groupName, DWORD level,
                                       LPBYTE buffer, DWORD totalEntries) {
    if (!IsLocalServer(serverName))
        return NERR_InvalidComputer;
    if (level != 3)
        return ERROR_INVALID_LEVEL;
    if (groupName == nullptr || (buffer == nullptr && totalEntries != 0))
        return ERROR_INVALID_PARAMETER;
    NssGroup group;
    NET_API_STATUS status = ResolveLocalGroup(groupName, group);
    if (status != NERR_Success)
        return status;
    if (!MayChangeAccounts())
        return ERROR_ACCESS_DENIED;

    const LOCALGROUP_MEMBERS_INFO_3* entries =
        reinterpret_cast<const LOCALGROUP_MEMBERS_INFO_3*>(buffer);
    std::vector<std::string> names;
    for (DWORD i = 0; i < totalEntries; ++i) {
        NssUser user;
        status = ResolveMember(entries[i].lgrmi3_domainandname, user);
        if (status != NERR_Success)
            return status;
        if (IsMember(user.pw, group.gr))
            return ERROR_MEMBER_IN_ALIAS;
        for (const std::string& earlier : names)
            if (earlier == user.pw.pw_name)
                return ERROR_MEMBER_IN_ALIAS;
        names.push_back(user.pw.pw_name);
    }
    const std::string groupText = group.gr.gr_name;
    for (const std::string& member : names) {
        status = ToolStatus(RunTool("gpasswd", {"-a", member, "--", groupText}));
        if (status != NERR_Success)
            return status;
    }
    return NERR_Success;
}

NET_API_STATUS NetApiBufferFree(LPVOID buffer) {
    free(buffer);
    return NERR_Success;
}
