// An in-memory stand-in for the machine's users and groups, installed in place
// of NSS for the life of one object.
#pragma once

#include "platform/platform.h"
#include "platform/posix/winapi/accounts/accounts.h"
#include "platform/posix/winapi/security/security.h"

#include <map>
#include <string>
#include <vector>

class FakeAccounts : public AccountSource {
  public:
    // Installed in place of NSS, unless it stands for the machine's Unix
    // users and groups inside another source.
    explicit FakeAccounts(bool install = true) : installed_(install) {
        if (installed_)
            previous_ = SetAccountSource(this);
    }
    ~FakeAccounts() override {
        if (installed_)
            SetAccountSource(previous_);
    }
    FakeAccounts(const FakeAccounts&) = delete;
    FakeAccounts& operator=(const FakeAccounts&) = delete;

    std::map<std::string, uint32_t> users;
    std::map<std::string, uint32_t> groups;
    AccountDomain userDomain{"Unix User", MakeSid(22, {1})};
    AccountDomain groupDomain{"Unix Group", MakeSid(22, {2})};
    // The gids of the groups each user is a member of (its primary group
    // included), as the POSIX side of a file asks for them.
    std::map<uint32_t, std::vector<uint32_t>> memberships;
    // Injected answers by question ("user alice", "uid 5", "group staff",
    // "gid 5", "groups of 5"): that error number instead of looking.
    std::map<std::string, DWORD> failures;
    // Every question asked, in order.
    std::vector<std::string> asked;

    DWORD FindUserByName(const std::string& name, AccountEntry& entry) override {
        return ByName("user " + name, users, name, entry);
    }
    DWORD FindUserById(uint32_t uid, AccountEntry& entry) override {
        return ById("uid " + std::to_string(uid), users, uid, entry);
    }
    DWORD FindGroupByName(const std::string& name, AccountEntry& entry) override {
        return ByName("group " + name, groups, name, entry);
    }
    DWORD FindGroupById(uint32_t gid, AccountEntry& entry) override {
        return ById("gid " + std::to_string(gid), groups, gid, entry);
    }
    // Injected answers of UnixIdToSid by id ("uid 5", "gid 5").
    std::map<std::string, DWORD> idFailures;
    DWORD UnixIdToSid(const UnixId& id, std::vector<BYTE>& sid) override {
        std::map<std::string, DWORD>::const_iterator f =
            idFailures.find((id.group ? "gid " : "uid ") + std::to_string(id.id));
        if (f != idFailures.end())
            return f->second;
        return AccountSource::UnixIdToSid(id, sid);
    }
    DWORD UserGroupIds(uint32_t uid, std::vector<uint32_t>& gids) override {
        if (DWORD error = Injected("groups of " + std::to_string(uid)))
            return error;
        std::map<uint32_t, std::vector<uint32_t>>::const_iterator found = memberships.find(uid);
        if (found == memberships.end())
            return ERROR_NONE_MAPPED;
        gids = found->second;
        return ERROR_SUCCESS;
    }
    AccountDomain UserDomain() override { return userDomain; }
    AccountDomain GroupDomain() override { return groupDomain; }

  private:
    DWORD Injected(const std::string& question) {
        asked.push_back(question);
        std::map<std::string, DWORD>::const_iterator f = failures.find(question);
        return f == failures.end() ? ERROR_SUCCESS : f->second;
    }
    DWORD ByName(const std::string& question, const std::map<std::string, uint32_t>& table,
                 const std::string& name, AccountEntry& entry) {
        if (DWORD error = Injected(question))
            return error;
        std::map<std::string, uint32_t>::const_iterator found = table.find(name);
        if (found == table.end())
            return ERROR_NONE_MAPPED;
        entry.name = found->first;
        entry.id = found->second;
        return ERROR_SUCCESS;
    }
    DWORD ById(const std::string& question, const std::map<std::string, uint32_t>& table,
               uint32_t id, AccountEntry& entry) {
        if (DWORD error = Injected(question))
            return error;
        for (const auto& account : table) {
            if (account.second == id) {
                entry.name = account.first;
                entry.id = id;
                return ERROR_SUCCESS;
            }
        }
        return ERROR_NONE_MAPPED;
    }

    bool installed_;
    AccountSource* previous_ = nullptr;
};
