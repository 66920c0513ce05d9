// The machine's users and groups through NSS: the reentrant lookups with a
// buffer that grows until the record fits, and the account source over them.
//
// Every lookup of a name or id makes NSS read its database again (for the
// files service, the whole of /etc/passwd or /etc/group up to the record),
// so a process that names thousands of accounts reads the file thousands of
// times. Once a process has asked one database kLookupsBeforeListing
// questions, the source reads that database whole, once (setpwent, getpwent,
// endpwent), and keeps the first record of each name and of each id, which is
// the record a lookup finds. Later questions are answered from that listing;
// what it does not hold is still looked up (a directory service may list
// nothing or only part of its accounts, or match names without regard to
// case), so "no such account" is always NSS's own answer. The listing is used
// only where it cannot give another answer than a lookup: where
// nsswitch.conf names "files" for every service of the database but the last
// (a directory before the last service could hold, unlisted or in another
// case, a name that the listing has from a later one), with no status
// actions and no winbind (whose accounts are asked for one by one), and where
// the whole database was listed without an error and with no record larger
// than a lookup accepts. Otherwise every account is looked up on its own.
// The groups a user is a member of are always asked of NSS (getgrouplist),
// with the user's name and primary group from the listing where it has them.
#include "platform/posix/winapi/accounts/accounts.h"
#include "platform/posix/winapi/accounts/nss.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <strings.h>
#include <unistd.h>
#include <unordered_map>

namespace {

// Distinct questions to one database before it is read whole: a run that
// names a few accounts reads nothing more than it did.
const size_t kLookupsBeforeListing = 32;

NssCalls& Calls() {
    static NssCalls* calls = new NssCalls(SystemNssCalls()); // lives until the process ends
    return *calls;
}

DWORD NssError(int error) {
    switch (error) {
    case 0:
    case ENOENT:
    case ESRCH:
    case EBADF:
    case EPERM:
        return ERROR_NONE_MAPPED;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_INTERNAL_DB_ERROR;
    }
}

size_t InitialNssBuffer(int which) {
    long size = sysconf(which);
    return size > 0 && size < (1 << 20) ? static_cast<size_t>(size) : 1024;
}

const size_t kMaxNssBuffer = 1 << 24;

// Calls one of the reentrant lookups, growing the buffer on ERANGE. The
// record's strings point into buffer.
template <typename Record, typename Ask>
DWORD AskNss(int sizeName, Ask ask, Record& record, std::vector<char>& buffer) {
    buffer.resize(InitialNssBuffer(sizeName));
    for (;;) {
        Record* result = nullptr;
        int error = ask(&record, buffer.data(), buffer.size(), &result);
        if (error == ERANGE && buffer.size() < kMaxNssBuffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error == 0 && result != nullptr)
            return ERROR_SUCCESS;
        return NssError(error);
    }
}

// The system keeps one listing of each database per process (setpwent,
// getpwent, endpwent), which any thread's walk moves on: whoever walks one
// holds this lock. getgrouplist walks the group database that way wherever
// NSS has no list of a user's groups to give (a module without one, and
// nss_wrapper, which tests stand in for accounts with), so it holds it too.
std::mutex& ListingLock() {
    static std::mutex* lock = new std::mutex; // lives until the process ends
    return *lock;
}

// The gids of the groups a user is a member of, its primary group included.
DWORD GroupIdsOfUser(const std::string& name, uint32_t primaryGroup, std::vector<uint32_t>& gids) {
    std::vector<gid_t> list(32);
    std::lock_guard<std::mutex> walking(ListingLock());
    for (;;) {
        int count = static_cast<int>(list.size());
        if (Calls().groupsOfUser(name.c_str(), static_cast<gid_t>(primaryGroup), list.data(),
                                 &count) >= 0) {
            list.resize(static_cast<size_t>(count));
            break;
        }
        if (count <= static_cast<int>(list.size()) || count > (1 << 20))
            return ERROR_INTERNAL_DB_ERROR;
        list.resize(static_cast<size_t>(count));
    }
    // The primary group first, wherever the lookup put it.
    auto primary = std::find(list.begin(), list.end(), static_cast<gid_t>(primaryGroup));
    if (primary != list.end())
        std::rotate(list.begin(), primary, primary + 1);
    else
        list.insert(list.begin(), static_cast<gid_t>(primaryGroup));
    gids.assign(list.begin(), list.end());
    return ERROR_SUCCESS;
}

// A database read whole: for each name and each id, the first record that
// holds it (a lookup's answer).
struct Listing {
    enum State { kNotRead, kRead, kUnusable };
    State state = kNotRead;
    size_t lookups = 0;
    std::unordered_map<std::string, uint32_t> idOfName;
    // The name of each id and, for a user, the gid of its primary group.
    std::unordered_map<uint32_t, std::pair<std::string, uint32_t>> nameOfId;

    void Forget() {
        state = kNotRead;
        lookups = 0;
        idOfName.clear();
        nameOfId.clear();
    }
    void Drop() {
        state = kUnusable;
        idOfName.clear();
        nameOfId.clear();
    }
};

size_t TextSize(const char* text) {
    return text != nullptr ? strlen(text) + 1 : 0;
}

// What a lookup's buffer must hold for a record, near enough to tell one
// that no lookup would accept (see AskNss).
size_t RecordSize(const passwd& pw) {
    return TextSize(pw.pw_name) + TextSize(pw.pw_passwd) + TextSize(pw.pw_gecos) +
           TextSize(pw.pw_dir) + TextSize(pw.pw_shell);
}

size_t RecordSize(const group& gr) {
    size_t size = TextSize(gr.gr_name) + TextSize(gr.gr_passwd) + sizeof(char*);
    for (char** member = gr.gr_mem; member != nullptr && *member != nullptr; ++member)
        size += TextSize(*member) + sizeof(char*);
    return size;
}

const char* NameOf(const passwd& pw) {
    return pw.pw_name;
}
const char* NameOf(const group& gr) {
    return gr.gr_name;
}
uint32_t IdOf(const passwd& pw) {
    return static_cast<uint32_t>(pw.pw_uid);
}
uint32_t IdOf(const group& gr) {
    return static_cast<uint32_t>(gr.gr_gid);
}
uint32_t PrimaryGroupOf(const passwd& pw) {
    return static_cast<uint32_t>(pw.pw_gid);
}
uint32_t PrimaryGroupOf(const group&) {
    return 0;
}

// Reads a database whole into listing; any error, a record without a name,
// one larger than a lookup accepts or a list without an end leaves the
// listing unusable.

template <typename Record>
void ReadWhole(const char* database, void (*start)(), Record* (*next)(), void (*end)(),
               Listing& listing) {
    listing.state = Listing::kUnusable;
    if (!Calls().listingMatchesLookups(database))
        return;
    std::lock_guard<std::mutex> walking(ListingLock());
    start();
    bool failed = false;
    for (size_t listed = 0;; ++listed) {
        if (listed == Calls().mostListed) {
            failed = true;
            break;
        }
        errno = 0;
        Record* record = next();
        if (record == nullptr) {
            failed = errno != 0 && errno != ENOENT;
            break;
        }
        const char* name = NameOf(*record);
        if (name == nullptr || RecordSize(*record) > kMaxNssBuffer / 2) {
            failed = true;
            break;
        }
        // The first record of a name or id is the one a lookup finds.
        listing.idOfName.emplace(name, IdOf(*record));
        listing.nameOfId.emplace(IdOf(*record), std::make_pair(name, PrimaryGroupOf(*record)));
    }
    end();
    if (failed) {
        listing.Drop();
        return;
    }
    listing.state = Listing::kRead;
}

class NssAccountSource : public AccountSource {
  public:
    DWORD FindUserByName(const std::string& name, AccountEntry& entry) override {
        if (Listed(users_) && Found(users_, name, entry))
            return ERROR_SUCCESS;
        NssUser user;
        return Entry(NssUserByName(name, user), user, entry);
    }
    DWORD FindUserById(uint32_t uid, AccountEntry& entry) override {
        if (Listed(users_) && Found(users_, uid, entry))
            return ERROR_SUCCESS;
        NssUser user;
        return Entry(NssUserById(uid, user), user, entry);
    }
    DWORD FindGroupByName(const std::string& name, AccountEntry& entry) override {
        if (Listed(groups_) && Found(groups_, name, entry))
            return ERROR_SUCCESS;
        NssGroup group;
        return Entry(NssGroupByName(name, group), group, entry);
    }
    DWORD FindGroupById(uint32_t gid, AccountEntry& entry) override {
        if (Listed(groups_) && Found(groups_, gid, entry))
            return ERROR_SUCCESS;
        NssGroup group;
        return Entry(NssGroupById(gid, group), group, entry);
    }
    // The user's record from the listing where it has it; the groups it is a
    // member of are asked for as always (getgrouplist).
    DWORD UserGroupIds(uint32_t uid, std::vector<uint32_t>& gids) override {
        AccountEntry entry;
        uint32_t primary = 0;
        if (Listed(users_) && Found(users_, uid, entry, &primary))
            return GroupIdsOfUser(entry.name, primary, gids);
        return NssGroupIdsOfUser(uid, gids);
    }
    DWORD ListUserIds(std::vector<uint32_t>& uids) override { return NssListUserIds(uids); }

    void Forget() {
        std::lock_guard<std::mutex> hold(lock_);
        users_.Forget();
        groups_.Forget();
    }

  private:
    // Counts a question to the database and reads it whole when it has had
    // enough; whether its listing may answer.
    bool Listed(Listing& listing) {
        std::lock_guard<std::mutex> hold(lock_);
        if (listing.state == Listing::kNotRead && ++listing.lookups >= kLookupsBeforeListing) {
            if (&listing == &users_)
                ReadWhole("passwd", Calls().startUsers, Calls().nextUser, Calls().endUsers,
                          listing);
            else
                ReadWhole("group", Calls().startGroups, Calls().nextGroup, Calls().endGroups,
                          listing);
        }
        return listing.state == Listing::kRead;
    }
    bool Found(Listing& listing, const std::string& name, AccountEntry& entry) {
        std::lock_guard<std::mutex> hold(lock_);
        auto found = listing.idOfName.find(name);
        if (found == listing.idOfName.end())
            return false;
        entry.name = found->first;
        entry.id = found->second;
        return true;
    }
    bool Found(Listing& listing, uint32_t id, AccountEntry& entry,
               uint32_t* primaryGroup = nullptr) {
        std::lock_guard<std::mutex> hold(lock_);
        auto found = listing.nameOfId.find(id);
        if (found == listing.nameOfId.end())
            return false;
        entry.name = found->second.first;
        entry.id = found->first;
        if (primaryGroup != nullptr)
            *primaryGroup = found->second.second;
        return true;
    }

    static DWORD Entry(DWORD error, const NssUser& user, AccountEntry& entry) {
        if (error == ERROR_SUCCESS) {
            entry.name = user.pw.pw_name != nullptr ? user.pw.pw_name : "";
            entry.id = static_cast<uint32_t>(user.pw.pw_uid);
        }
        return error;
    }
    static DWORD Entry(DWORD error, const NssGroup& group, AccountEntry& entry) {
        if (error == ERROR_SUCCESS) {
            entry.name = group.gr.gr_name != nullptr ? group.gr.gr_name : "";
            entry.id = static_cast<uint32_t>(group.gr.gr_gid);
        }
        return error;
    }

    std::mutex lock_;
    Listing users_;
    Listing groups_;
};

NssAccountSource& Nss() {
    static NssAccountSource* nss = new NssAccountSource; // lives until the process ends
    return *nss;
}

bool SystemListingMatchesLookups(const char* database) {
    std::ifstream in("/etc/nsswitch.conf");
    if (!in)
        return false;
    std::ostringstream text;
    text << in.rdbuf();
    return !in.bad() && NsswitchListingMatchesLookups(text.str(), database);
}

} // namespace

DWORD NssUserByName(const std::string& name, NssUser& user) {
    return AskNss(
        _SC_GETPW_R_SIZE_MAX,
        [&](passwd* r, char* b, size_t size, passwd** out) {
            return Calls().userByName(name.c_str(), r, b, size, out);
        },
        user.pw, user.buffer);
}

DWORD NssUserById(uint32_t uid, NssUser& user) {
    return AskNss(
        _SC_GETPW_R_SIZE_MAX,
        [&](passwd* r, char* b, size_t size, passwd** out) {
            return Calls().userById(static_cast<uid_t>(uid), r, b, size, out);
        },
        user.pw, user.buffer);
}

DWORD NssGroupByName(const std::string& name, NssGroup& group) {
    return AskNss(
        _SC_GETGR_R_SIZE_MAX,
        [&](struct group* r, char* b, size_t size, struct group** out) {
            return Calls().groupByName(name.c_str(), r, b, size, out);
        },
        group.gr, group.buffer);
}

DWORD NssGroupById(uint32_t gid, NssGroup& group) {
    return AskNss(
        _SC_GETGR_R_SIZE_MAX,
        [&](struct group* r, char* b, size_t size, struct group** out) {
            return Calls().groupById(static_cast<gid_t>(gid), r, b, size, out);
        },
        group.gr, group.buffer);
}

DWORD NssShadowByName(const std::string& name, NssShadow& shadow) {
    return AskNss(
        _SC_GETPW_R_SIZE_MAX,
        [&](spwd* r, char* b, size_t size, spwd** out) {
            return getspnam_r(name.c_str(), r, b, size, out);
        },
        shadow.sp, shadow.buffer);
}

DWORD NssGroupIdsOfUser(uint32_t uid, std::vector<uint32_t>& gids) {
    NssUser user;
    DWORD error = NssUserById(uid, user);
    if (error != ERROR_SUCCESS)
        return error;
    return GroupIdsOfUser(user.pw.pw_name != nullptr ? user.pw.pw_name : "",
                          static_cast<uint32_t>(user.pw.pw_gid), gids);
}

DWORD NssListUserIds(std::vector<uint32_t>& uids) {
    std::lock_guard<std::mutex> hold(ListingLock());
    uids.clear();
    std::vector<char> buffer(InitialNssBuffer(_SC_GETPW_R_SIZE_MAX));
    setpwent();
    DWORD status = ERROR_SUCCESS;
    for (;;) {
        passwd record;
        passwd* result = nullptr;
        int error = getpwent_r(&record, buffer.data(), buffer.size(), &result);
        if (error == ERANGE && buffer.size() < kMaxNssBuffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error == 0 && result != nullptr) {
            uids.push_back(static_cast<uint32_t>(result->pw_uid));
            continue;
        }
        if (error != 0 && error != ENOENT)
            status = NssError(error) == ERROR_NONE_MAPPED ? ERROR_SUCCESS : NssError(error);
        break;
    }
    endpwent();
    return status;
}

AccountSource& NssAccountSourceInstance() {
    return Nss();
}

NssCalls SystemNssCalls() {
    NssCalls calls;
    calls.userByName = getpwnam_r;
    calls.userById = getpwuid_r;
    calls.groupByName = getgrnam_r;
    calls.groupById = getgrgid_r;
    calls.groupsOfUser = getgrouplist;
    calls.startUsers = setpwent;
    calls.nextUser = getpwent;
    calls.endUsers = endpwent;
    calls.startGroups = setgrent;
    calls.nextGroup = getgrent;
    calls.endGroups = endgrent;
    calls.listingMatchesLookups = SystemListingMatchesLookups;
    // Far more accounts than any machine has; past that a listing is taken
    // for one that does not end, and the accounts are looked up on their own.
    calls.mostListed = size_t(1) << 22;
    return calls;
}

NssCalls SetNssCalls(const NssCalls& calls) {
    NssCalls old = Calls();
    Calls() = calls;
    Nss().Forget();
    return old;
}

void ForgetNssListings() {
    Nss().Forget();
}

bool NsswitchListingMatchesLookups(const std::string& conf, const std::string& database) {
    std::istringstream lines(conf);
    std::string line;
    std::vector<std::string> services;
    int linesForDatabase = 0;
    while (std::getline(lines, line)) {
        line = line.substr(0, line.find('#'));
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::istringstream key(line.substr(0, colon));
        std::string name, more;
        if (!(key >> name) || (key >> more) || name.size() != database.size() ||
            strncasecmp(name.c_str(), database.c_str(), name.size()) != 0)
            continue;
        ++linesForDatabase;
        std::string rest = line.substr(colon + 1);
        if (rest.find('[') != std::string::npos)
            return false;
        std::istringstream words(rest);
        services.clear();
        for (std::string word; words >> word;)
            services.push_back(word);
    }
    if (linesForDatabase != 1 || services.empty())
        return false;
    for (size_t i = 0; i < services.size(); ++i)
        if (services[i] == "winbind" || (i + 1 < services.size() && services[i] != "files"))
            return false;
    return true;
}
