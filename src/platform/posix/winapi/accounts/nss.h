// The machine's account database through NSS (getpwnam_r and the other
// reentrant lookups), for the NSS account source and for netapi. Every
// lookup grows its buffer on ERANGE and maps the answer to one error number.
// The NSS account source also reads a whole database once (getpwent,
// getgrent) when a process asks for many distinct accounts; see
// nss_source.cpp.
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

// The calls to the system's account database, so that a unit test can put a
// database of its own (with its own duplicates, unlisted accounts and
// failures) behind the NSS source and count what it was asked.
struct NssCalls {
    int (*userByName)(const char* name, passwd* record, char* buffer, size_t size, passwd** result);
    int (*userById)(uid_t uid, passwd* record, char* buffer, size_t size, passwd** result);
    int (*groupByName)(const char* name, group* record, char* buffer, size_t size, group** result);
    int (*groupById)(gid_t gid, group* record, char* buffer, size_t size, group** result);
    int (*groupsOfUser)(const char* user, gid_t group, gid_t* groups, int* count);
    // Listing a database: start, next record (null at the end, or on an error
    // with errno other than 0 and ENOENT), end.
    void (*startUsers)();
    passwd* (*nextUser)();
    void (*endUsers)();
    void (*startGroups)();
    group* (*nextGroup)();
    void (*endGroups)();
    // Whether a listing of the database ("passwd" or "group") gives, for every
    // name and id it holds, what a lookup of that name or id gives.
    bool (*listingMatchesLookups)(const char* database);
    // Records a listing may hold; one that goes on (a service that never ends
    // its list) is given up at this many.
    size_t mostListed;
};

// The system's own calls.
NssCalls SystemNssCalls();

// Installs calls (a unit test's) and makes the NSS source forget what it read
// by listing and how many questions it was asked; returns the calls that were
// in use.
NssCalls SetNssCalls(const NssCalls& calls);

// Whether the text of an nsswitch.conf lets a listing of database stand for
// its lookups: one line for it, without status actions, naming "files" for
// every service but the last, and not winbind (whose accounts are looked up
// one by one). A file without such a line does not.
bool NsswitchListingMatchesLookups(const std::string& conf, const std::string& database);

// Makes the NSS source forget the databases it read whole and how many
// questions it was asked (with the lookup cache's answers).
void ForgetNssListings();
