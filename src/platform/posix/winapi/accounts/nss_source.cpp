// The machine's users and groups through NSS: the reentrant lookups with a
// buffer that grows until the record fits, and the account source over them.
#include "platform/posix/winapi/accounts/accounts.h"
#include "platform/posix/winapi/accounts/nss.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <unistd.h>

namespace {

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

class NssAccountSource : public AccountSource {
  public:
    DWORD FindUserByName(const std::string& name, AccountEntry& entry) override {
        NssUser user;
        return Entry(NssUserByName(name, user), user, entry);
    }
    DWORD FindUserById(uint32_t uid, AccountEntry& entry) override {
        NssUser user;
        return Entry(NssUserById(uid, user), user, entry);
    }
    DWORD FindGroupByName(const std::string& name, AccountEntry& entry) override {
        NssGroup group;
        return Entry(NssGroupByName(name, group), group, entry);
    }
    DWORD FindGroupById(uint32_t gid, AccountEntry& entry) override {
        NssGroup group;
        return Entry(NssGroupById(gid, group), group, entry);
    }
    DWORD UserGroupIds(uint32_t uid, std::vector<uint32_t>& gids) override {
        return NssGroupIdsOfUser(uid, gids);
    }
    DWORD ListUserIds(std::vector<uint32_t>& uids) override { return NssListUserIds(uids); }

  private:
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
};

} // namespace

DWORD NssUserByName(const std::string& name, NssUser& user) {
    return AskNss(
        _SC_GETPW_R_SIZE_MAX,
        [&](passwd* r, char* b, size_t size, passwd** out) {
            return getpwnam_r(name.c_str(), r, b, size, out);
        },
        user.pw, user.buffer);
}

DWORD NssUserById(uint32_t uid, NssUser& user) {
    return AskNss(
        _SC_GETPW_R_SIZE_MAX,
        [&](passwd* r, char* b, size_t size, passwd** out) {
            return getpwuid_r(static_cast<uid_t>(uid), r, b, size, out);
        },
        user.pw, user.buffer);
}

DWORD NssGroupByName(const std::string& name, NssGroup& group) {
    return AskNss(
        _SC_GETGR_R_SIZE_MAX,
        [&](struct group* r, char* b, size_t size, struct group** out) {
            return getgrnam_r(name.c_str(), r, b, size, out);
        },
        group.gr, group.buffer);
}

DWORD NssGroupById(uint32_t gid, NssGroup& group) {
    return AskNss(
        _SC_GETGR_R_SIZE_MAX,
        [&](struct group* r, char* b, size_t size, struct group** out) {
            return getgrgid_r(static_cast<gid_t>(gid), r, b, size, out);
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
    std::vector<gid_t> list(32);
    for (;;) {
        int count = static_cast<int>(list.size());
        if (getgrouplist(user.pw.pw_name, user.pw.pw_gid, list.data(), &count) >= 0) {
            list.resize(static_cast<size_t>(count));
            break;
        }
        if (count <= static_cast<int>(list.size()) || count > (1 << 20))
            return ERROR_INTERNAL_DB_ERROR;
        list.resize(static_cast<size_t>(count));
    }
    // The primary group first, wherever the lookup put it.
    auto primary = std::find(list.begin(), list.end(), user.pw.pw_gid);
    if (primary != list.end())
        std::rotate(list.begin(), primary, primary + 1);
    else
        list.insert(list.begin(), user.pw.pw_gid);
    gids.assign(list.begin(), list.end());
    return ERROR_SUCCESS;
}

DWORD NssListUserIds(std::vector<uint32_t>& uids) {
    // getpwent_r walks one enumeration per process: no other thread may walk
    // it meanwhile, and nothing else here does.
    static std::mutex walking;
    std::lock_guard<std::mutex> hold(walking);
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
    static NssAccountSource* nss = new NssAccountSource; // lives until the process ends
    return *nss;
}
