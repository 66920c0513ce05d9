// The machine's account database through NSS (getpwnam_r and the other
// reentrant lookups), for the NSS account source and for netapi. Every
// lookup grows its buffer on ERANGE and maps the answer to one error number.
#pragma once

#include "platform/posix/winapi/winapi.h"

#include <cstdint>
#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <string>
#include <vector>

// A user or group record and the buffer its strings point into.
struct NssUser {
    passwd pw;
    std::vector<char> buffer;
};

struct NssGroup {
    group gr;
    std::vector<char> buffer;
};

struct NssShadow {
    spwd sp;
    std::vector<char> buffer;
};

// Each answers ERROR_SUCCESS with the record, ERROR_NONE_MAPPED when there is
// no such account, ERROR_NOT_ENOUGH_MEMORY, or ERROR_INTERNAL_DB_ERROR when the
// database could not be asked.
DWORD NssUserByName(const std::string& name, NssUser& user);
DWORD NssUserById(uint32_t uid, NssUser& user);
DWORD NssGroupByName(const std::string& name, NssGroup& group);
DWORD NssGroupById(uint32_t gid, NssGroup& group);
DWORD NssShadowByName(const std::string& name, NssShadow& shadow);

// The gids of the groups a user is a member of, its primary group included.
DWORD NssGroupIdsOfUser(uint32_t uid, std::vector<uint32_t>& gids);

// The uids of every user that NSS enumerates (getpwent_r): the local files,
// and a directory service only where it is set up to enumerate.
DWORD NssListUserIds(std::vector<uint32_t>& uids);
