// The POSIX side of a DACL: what each DACL maps to (no entry grants more than
// the DACL grants the accounts it stands for), and that SetNamedSecurityInfoW
// writes the POSIX side and the descriptor together or leaves the file as it
// was.
#include "platform/platform.h"
#include "platform/posix/winapi/accounts/accounts.h"
#include "platform/posix/winapi/files/ntacl.h"
#include "platform/posix/winapi/files/posixacl.h"
#include "platform/posix/winapi/security/security.h"
#include "fake_accounts.h"
#include "fake_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// The DACL of an SDDL text "D:..." as bytes; empty for a null DACL.
std::vector<BYTE> DaclOf(const std::string& sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), 1, &sd, nullptr))
        << sddl;
    std::vector<BYTE> dacl;
    if (sd == nullptr)
        return dacl;
    const BYTE* p = static_cast<const BYTE*>(sd);
    DWORD offset = p[16] | (p[17] << 8) | (p[18] << 16) | (static_cast<DWORD>(p[19]) << 24);
    if (offset != 0) {
        size_t size = p[offset + 2] | (p[offset + 3] << 8);
        dacl.assign(p + offset, p + offset + size);
    }
    LocalFree(sd);
    return dacl;
}

// getfacl's short text of entries: "user::rw- user:5:r-- ... other::---".
std::string Text(const std::vector<PosixAclEntry>& entries, const char* prefix = "") {
    std::vector<BYTE> sorted = EncodePosixAcl(entries);
    std::vector<PosixAclEntry> in;
    ParsePosixAcl(sorted, in);
    std::string text;
    for (const PosixAclEntry& e : in) {
        const char* tag = e.tag == kPosixUserObj || e.tag == kPosixUser     ? "user"
                          : e.tag == kPosixGroupObj || e.tag == kPosixGroup ? "group"
                          : e.tag == kPosixMask                             ? "mask"
                                                                            : "other";
        bool named = e.tag == kPosixUser || e.tag == kPosixGroup;
        if (!text.empty())
            text += " ";
        text += std::string(prefix) + tag + ":" + (named ? std::to_string(e.id) : "") + ":";
        text += (e.perm & 4) ? 'r' : '-';
        text += (e.perm & 2) ? 'w' : '-';
        text += (e.perm & 1) ? 'x' : '-';
    }
    return text;
}

// The accounts of the mapping cases: uid 1000 is a member of group 1000 only,
// root of group 0; other uids are not known here; users are listed only when
// a case says so.
class TestAccounts : public PosixAccounts {
  public:
    std::map<uint32_t, std::vector<uint32_t>> memberships = {{1000, {1000}}, {0, {0}}};
    bool listable = false;

    DWORD Principal(const BYTE* sid, PosixPrincipal& p) override {
        p = PosixPrincipal();
        std::string text = SidToText(sid);
        if (text == "S-1-1-0" || text == "S-1-5-11" || text == "S-1-5-32-545")
            p.kind = PosixPrincipal::kEveryone;
        else if (text == "S-1-3-0")
            p.kind = PosixPrincipal::kCreatorOwner;
        else if (text == "S-1-3-1")
            p.kind = PosixPrincipal::kCreatorGroup;
        else if (text == "S-1-3-4")
            p.kind = PosixPrincipal::kOwnerRights;
        else if (text.compare(0, 9, "S-1-22-1-") == 0)
            p = {PosixPrincipal::kUser, static_cast<uint32_t>(std::stoul(text.substr(9)))};
        else if (text.compare(0, 9, "S-1-22-2-") == 0)
            p = {PosixPrincipal::kGroup, static_cast<uint32_t>(std::stoul(text.substr(9)))};
        else if (text == "S-1-5-18" || text == "S-1-5-32-544")
            p.kind = PosixPrincipal::kNone;
        else
            p.kind = PosixPrincipal::kUnknown;
        return ERROR_SUCCESS;
    }
    bool Groups(uint32_t uid, std::vector<uint32_t>& gids, uint32_t& primary) override {
        auto found = memberships.find(uid);
        if (found == memberships.end())
            return false;
        gids = found->second;
        primary = gids.front();
        return true;
    }
    bool Users(std::vector<uint32_t>& uids) override {
        uids.clear();
        for (const auto& m : memberships)
            uids.push_back(m.first);
        return listable;
    }
};

// The POSIX side as text, with the shortfall bits after "!" when there are any.
std::string SideText(const PosixSide& side) {
    std::string text = Text(PosixAclEntries(side.access));
    if (side.hasDefault)
        text += " " + Text(PosixAclEntries(side.defaults), "default:");
    if (side.shortfall != 0)
        text += " !" + std::to_string(side.shortfall);
    return text;
}

// The file is owned by uid 1000; its group is gid.
std::string Map(const std::string& sddl, mode_t mode, gid_t gid = 1000,
                TestAccounts* accounts = nullptr) {
    std::vector<BYTE> dacl = DaclOf(sddl);
    FileFacts facts;
    facts.uid = 1000;
    facts.gid = gid;
    facts.mode = mode;
    TestAccounts local;
    PosixSide side;
    EXPECT_EQ(ERROR_SUCCESS, DaclToPosix(dacl.empty() ? nullptr : dacl.data(), facts,
                                         accounts != nullptr ? *accounts : local, side));
    return SideText(side);
}

const unsigned kUnlisted = kShortUnlisted, kMembership = kShortMembership,
               kChildren = kShortChildren;

std::string Short(unsigned bits) {
    return " !" + std::to_string(bits);
}

// Each case: the owner (1000, in group 1000) gets its answer in the owning
// user entry, the users the DACL names theirs in named entries, the groups
// what the DACL gives each of their members, whatever other groups they are
// in, and other what it gives someone in none of them. A folder's default
// ACL grants what every object that a possible creator makes there grants.
// (These cases were once taken from what Samba writes; Samba lets a group or
// the owner in where the DACL keeps them out, see test_samba_posix.)
TEST(DaclToPosix, EachEntryGrantsNoMoreThanTheDacl) {
    const std::string u = "S-1-22-1-", g = "S-1-22-2-";
    const std::string none = "user::--- group::--- other::---";
    struct Case {
        mode_t mode;
        std::string dacl;
        std::string want;
        gid_t gid = 1000; // the file's group
    } cases[] = {
        {S_IFREG | 0640, "D:(A;;FA;;;WD)", "user::rwx group::rwx other::rwx"},
        {S_IFREG | 0000, "D:(A;;FA;;;WD)", "user::rwx group::rwx other::rwx"},
        {S_IFREG | 0640, "D:(A;;0x1200a9;;;" + u + "1000)", "user::r-x group::--- other::---"},
        {S_IFREG | 0640, "D:(A;;0x1200a9;;;" + g + "1000)", "user::r-x group::r-x other::---"},
        {S_IFREG | 0000, "D:(A;;0x1200a9;;;" + u + "2003)",
         "user::--- user:2003:r-x group::--- mask::r-x other::---"},
        // Whether uid 2003 is in group 3002 is not known here: it may lack execute.
        {S_IFREG | 0640, "D:(A;;FW;;;" + u + "2003)(A;;FX;;;" + g + "3002)(A;;FR;;;WD)",
         "user::r-- user:2003:rw- group::r-- group:3002:r-x mask::rwx other::r--" +
             Short(kMembership)},
        {S_IFREG | 0640, "D:(D;;FW;;;" + u + "2003)(A;;FA;;;WD)",
         "user::rwx user:2003:r-x group::rwx mask::rwx other::rwx"},
        {S_IFREG | 0640, "D:(D;;FR;;;WD)(A;;FA;;;" + u + "2003)",
         "user::--- user:2003:-wx group::--- mask::-wx other::---"},
        {S_IFREG | 0640, "D:(A;;GA;;;" + u + "2003)(A;;GR;;;" + g + "3002)(A;;GX;;;WD)",
         "user::--x user:2003:rwx group::--x group:3002:r-x mask::rwx other::--x"},
        // Append alone, and deleting children, are no POSIX right.
        {S_IFREG | 0640, "D:(A;;0x4;;;" + u + "2003)(A;;0x40;;;" + u + "2004)",
         "user::--- user:2003:--- user:2004:--- group::--- mask::--- other::---"},
        {S_IFREG | 0640, "D:(A;;FR;;;S-1-5-21-1-2-3-1000)(A;;FR;;;AU)",
         "user::r-- group::r-- other::r--"},
        {S_IFREG | 0640, "D:", none},
        {S_IFREG | 0640, "D:NO_ACCESS_CONTROL", "user::rwx group::rwx other::rwx"},
        {S_IFREG | 0640, "D:(A;OICIIO;FA;;;" + u + "2003)(A;;FR;;;" + u + "2004)",
         "user::--- user:2004:r-- group::--- mask::r-- other::---"},
        {S_IFREG | 0640, "D:(D;;FR;;;" + u + "1000)(A;;FA;;;" + u + "1000)",
         "user::-wx group::--- other::---"},
        {S_IFDIR | 0750, "D:(A;OICI;FA;;;" + u + "1000)(A;OICI;0x1200a9;;;" + u + "2003)",
         "user::rwx user:2003:r-x group::--- mask::r-x other::--- "
         "default:user::rwx default:user:1000:rwx default:user:2003:r-x default:group::--- "
         "default:mask::rwx default:other::---" +
             Short(kUnlisted)},
        {S_IFDIR | 0750, "D:(A;;FA;;;" + u + "1000)(A;OICIIO;FA;;;CO)(A;OICIIO;0x1200a9;;;CG)",
         "user::rwx group::--- other::--- "
         "default:user::rwx default:group::r-x default:other::---" +
             Short(kUnlisted)},
        {S_IFDIR | 0750, "D:(A;OICI;FA;;;CO)",
         none + " default:user::rwx default:group::--- default:other::---" + Short(kUnlisted)},
        {S_IFDIR | 0550, "D:(A;OICIIO;0x1200a9;;;" + u + "2003)",
         none +
             " default:user::--- default:user:2003:r-x default:group::--- "
             "default:mask::r-x default:other::---" +
             Short(kUnlisted)},
        // What only files inherit, or what does not propagate, cannot be told
        // apart in a default ACL, which serves files and folders alike.
        {S_IFDIR | 0750, "D:(A;OI;0x1200a9;;;" + u + "2003)",
         "user::--- user:2003:r-x group::--- mask::r-x other::--- "
         "default:user::--- default:user:2003:--- default:group::--- default:mask::--- "
         "default:other::---" +
             Short(kChildren | kUnlisted)},
        {S_IFDIR | 0750, "D:(A;OICINP;0x1200a9;;;" + u + "2003)",
         "user::--- user:2003:r-x group::--- mask::r-x other::--- "
         "default:user::--- default:user:2003:--- default:group::--- default:mask::--- "
         "default:other::---" +
             Short(kChildren | kUnlisted)},
        // Root's new objects go to root's group, where group 1000 has no say.
        {S_IFDIR | 0750, "D:(A;OICI;0x1200a9;;;" + g + "1000)",
         "user::r-x group::r-x other::--- default:user::r-x default:group::--- "
         "default:group:1000:r-x default:mask::r-x default:other::---" +
             Short(kUnlisted)},
        {S_IFDIR | 0550, "D:(A;OICIIO;FR;;;WD)(A;;FA;;;" + u + "1000)",
         "user::rwx group::--- other::--- "
         "default:user::r-- default:group::r-- default:other::r--" +
             Short(kUnlisted)},
        // Someone in both groups would get read and execute; without the
        // accounts listed, nobody can be given that.
        {S_IFREG | 0600, "D:(A;;FX;;;" + g + "2000)(A;;FR;;;" + g + "1000)",
         "user::r-- group::--x group:1000:r-- mask::r-x other::---" + Short(kUnlisted), 2000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.want, Map(c.dacl, c.mode, c.gid))
            << c.dacl << " mode " << std::oct << c.mode << std::dec << " group " << c.gid;
}

TEST(DaclToPosix, AccessMaskBits) {
    EXPECT_EQ(7u, AccessMaskToPosix(FILE_ALL_ACCESS));
    EXPECT_EQ(4u, AccessMaskToPosix(FILE_GENERIC_READ));
    EXPECT_EQ(2u, AccessMaskToPosix(FILE_GENERIC_WRITE));
    EXPECT_EQ(1u, AccessMaskToPosix(FILE_GENERIC_EXECUTE));
    EXPECT_EQ(0u, AccessMaskToPosix(0x000F0000 | 0x40 | 0x80 | 0x100)); // no data rights
    EXPECT_EQ(7u, AccessMaskToPosix(0x10000000));
}

// ---- Writing both sides ----------------------------------------------------------------

DWORD SetDacl(const std::string& path, const std::string& sddl) {
    std::vector<BYTE> dacl = DaclOf(sddl);
    WString w(path.begin(), path.end());
    return SetNamedSecurityInfoW(&w[0], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                 reinterpret_cast<PACL>(dacl.data()), nullptr);
}

// The store fails writing one attribute for one path.
class FailingStore : public ScopedFakeStore {
  public:
    std::string failName;
    int failError = 0;
    int SetAttribute(const std::string& path, const char* name,
                     const std::vector<BYTE>& value) override {
        if (failName == name)
            return failError;
        return ScopedFakeStore::SetAttribute(path, name, value);
    }
    int RemoveAttribute(const std::string& path, const char* name) override {
        if (failName == name)
            return failError;
        return ScopedFakeStore::RemoveAttribute(path, name);
    }
};

// A write that fails leaves the file as it was: its descriptor, its ACLs and
// its mode bits (which the access ACL sets), whether it had ACLs before or
// only its mode, and whether the new DACL gives a folder a default ACL or
// takes it away.
TEST(PosixSideWrites, BothSidesOrNeither) {
    FakeAccounts accounts;
    const char* access = "system.posix_acl_access";
    const char* inherit = "system.posix_acl_default";
    const char* ntacl = "security.NTACL";
    struct Case {
        const char* label;
        mode_t mode;
        const char* before; // the DACL set first; null: the mode alone, nothing stored
        const char* failing;
    } cases[] = {
        {"folder with ACLs", S_IFDIR | 0750, "D:(A;OICI;FR;;;S-1-22-1-7)", access},
        {"folder with ACLs", S_IFDIR | 0750, "D:(A;OICI;FR;;;S-1-22-1-7)", inherit},
        {"folder with ACLs", S_IFDIR | 0750, "D:(A;OICI;FR;;;S-1-22-1-7)", ntacl},
        {"folder with its mode alone", S_IFDIR | 0750, nullptr, access},
        {"folder with its mode alone", S_IFDIR | 0750, nullptr, inherit},
        {"folder with its mode alone", S_IFDIR | 0750, nullptr, ntacl},
        {"file with ACLs", S_IFREG | 0640, "D:(A;;FR;;;S-1-22-1-7)", access},
        {"file with ACLs", S_IFREG | 0640, "D:(A;;FR;;;S-1-22-1-7)", ntacl},
        {"file with its mode alone", S_IFREG | 0640, nullptr, access},
        {"file with its mode alone", S_IFREG | 0640, nullptr, ntacl},
    };
    // Without inheritable ACEs the default ACL is removed; with them, written.
    const char* dacls[] = {"D:(A;;FA;;;S-1-22-1-8)(A;;FR;;;WD)",
                           "D:(A;OICI;FA;;;S-1-22-1-8)(A;OICI;FR;;;WD)"};
    for (const Case& c : cases) {
        for (const char* dacl : dacls) {
            SCOPED_TRACE(std::string(c.label) + ", failing " + c.failing + ", setting " + dacl);
            FailingStore store;
            const char* path = S_ISDIR(c.mode) ? "/d" : "/f";
            store.AddFile(path, c.mode, 1000, 1000);
            if (c.before != nullptr) {
                ASSERT_EQ(ERROR_SUCCESS, SetDacl(path, c.before));
                ASSERT_TRUE(store.files[path].hasValue);
                ASSERT_EQ(1u, store.files[path].other.count(access));
                ASSERT_EQ(S_ISDIR(c.mode) ? 1u : 0u, store.files[path].other.count(inherit));
            }
            const FakeStore::Entry before = store.files[path];
            store.failName = c.failing;
            store.failError = ENOSPC;
            EXPECT_EQ(static_cast<DWORD>(ERROR_DISK_FULL), SetDacl(path, dacl));
            const FakeStore::Entry& after = store.files[path];
            EXPECT_EQ(before.hasValue, after.hasValue);
            EXPECT_EQ(before.value, after.value);
            EXPECT_EQ(before.other, after.other);
            EXPECT_EQ(before.facts.mode, after.facts.mode)
                << std::oct << before.facts.mode << " became " << after.facts.mode;
        }
    }
}

// A file system that keeps no POSIX ACLs refuses their attributes with
// ENOTSUP (EOPNOTSUPP, the same number on Linux): when writing them, and on
// some file systems when reading them too.
class NoPosixAclStore : public ScopedFakeStore {
  public:
    bool refuseReading = false;
    int GetAttribute(const std::string& path, const char* name, std::vector<BYTE>& value) override {
        if (refuseReading && IsPosixAcl(name))
            return ENOTSUP;
        return ScopedFakeStore::GetAttribute(path, name, value);
    }
    int SetAttribute(const std::string& path, const char* name,
                     const std::vector<BYTE>& value) override {
        if (IsPosixAcl(name))
            return ENOTSUP;
        return ScopedFakeStore::SetAttribute(path, name, value);
    }
    int RemoveAttribute(const std::string& path, const char* name) override {
        if (IsPosixAcl(name))
            return ENOTSUP;
        return ScopedFakeStore::RemoveAttribute(path, name);
    }

  private:
    static bool IsPosixAcl(const char* name) {
        return std::string(name).compare(0, 16, "system.posix_acl") == 0;
    }
};

// There the DACL is read from the mode bits, and set as the descriptor and
// mode bits that grant nobody more than the DACL: the named entry of uid 7
// cannot be kept, so the owning group and other get no more than Everyone's
// read, which uid 7 also has.
TEST(PosixSideWrites, AFileSystemWithoutPosixAclsGetsTheDescriptorAndSafeModeBits) {
    FakeAccounts accounts;
    struct Case {
        const char* label;
        mode_t mode;
        bool refuseReading;
        const char* modeDacl; // what the mode gives before anything is stored
    } cases[] = {
        {"file, writing refused", S_IFREG | 0640, false,
         "D:(A;;0x1f019f;;;S-1-22-1-1000)(A;;FR;;;S-1-22-2-1000)(A;;;;;WD)"},
        {"file, reading and writing refused", S_IFREG | 0640, true,
         "D:(A;;0x1f019f;;;S-1-22-1-1000)(A;;FR;;;S-1-22-2-1000)(A;;;;;WD)"},
        {"folder, writing refused", S_IFDIR | 0750, false,
         "D:(A;;FA;;;S-1-22-1-1000)(A;;0x1200a9;;;S-1-22-2-1000)(A;;;;;WD)"
         "(A;OICIIO;FA;;;CO)(A;OICIIO;0x1200a9;;;CG)(A;OICIIO;0x1200a9;;;WD)"},
        {"folder, reading and writing refused", S_IFDIR | 0750, true,
         "D:(A;;FA;;;S-1-22-1-1000)(A;;0x1200a9;;;S-1-22-2-1000)(A;;;;;WD)"
         "(A;OICIIO;FA;;;CO)(A;OICIIO;0x1200a9;;;CG)(A;OICIIO;0x1200a9;;;WD)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        NoPosixAclStore store;
        store.refuseReading = c.refuseReading;
        store.AddFile("/p", c.mode, 1000, 1000);
        EXPECT_EQ(c.modeDacl, StoredDacl("/p"));
        EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
                  SetDacl("/p", "D:(A;OICI;FA;;;S-1-22-1-7)(A;;FR;;;WD)"));
        EXPECT_TRUE(store.files["/p"].hasValue);
        EXPECT_TRUE(store.files["/p"].other.empty());
        EXPECT_EQ((c.mode & S_IFMT) | 0444, store.files["/p"].facts.mode);
        EXPECT_EQ("D:AI(A;OICI;FA;;;S-1-22-1-7)(A;;FR;;;WD)", StoredDacl("/p"));
    }
}

TEST(PosixSideWrites, AFileKeepsItsSecurityWhenEitherWriteFails) {
    FakeAccounts accounts;
    const char* names[] = {"security.NTACL", "system.posix_acl_access"};
    for (bool stored : {false, true}) {
        for (const char* failing : names) {
            FailingStore store;
            store.AddFile("/f", S_IFREG | 0640, 1000, 1000);
            if (stored) {
                ASSERT_EQ(ERROR_SUCCESS, SetDacl("/f", "D:(A;;FR;;;S-1-22-1-7)"));
            }
            const FakeStore::Entry before = store.files["/f"];
            store.failName = failing;
            store.failError = EIO;
            EXPECT_EQ(static_cast<DWORD>(ERROR_GEN_FAILURE),
                      SetDacl("/f", "D:(A;;FA;;;WD)(A;;FR;;;S-1-22-1-8)"))
                << failing << " stored " << stored;
            const FakeStore::Entry& after = store.files["/f"];
            EXPECT_EQ(before.hasValue, after.hasValue) << failing << " stored " << stored;
            EXPECT_EQ(before.value, after.value) << failing << " stored " << stored;
            EXPECT_EQ(before.other, after.other) << failing << " stored " << stored;
        }
    }
}

// A folder always gets a default ACL, so that no umask decides what new
// objects grant: without inheritable ACEs, the one that stands for the
// creator's default DACL (the creator alone); and a DACL that names nobody a
// Unix account stands for lets nobody in.
TEST(PosixSideWrites, FolderWithoutInheritableAcesGetsTheCreatorsDefault) {
    FakeAccounts accounts;
    ScopedFakeStore store;
    store.AddFile("/d", S_IFDIR | 0750, 1000, 1000);
    ASSERT_EQ(ERROR_SUCCESS, SetDacl("/d", "D:(A;OICI;FR;;;S-1-22-1-7)"));
    EXPECT_EQ(1u, store.files["/d"].other.count("system.posix_acl_default"));
    ASSERT_EQ(ERROR_SUCCESS, SetDacl("/d", "D:(A;;FR;;;S-1-22-1-7)"));
    std::vector<PosixAclEntry> entries;
    const std::string& value = store.files["/d"].other["system.posix_acl_default"];
    ASSERT_TRUE(ParsePosixAcl(std::vector<BYTE>(value.begin(), value.end()), entries));
    EXPECT_EQ("user::rwx group::--- other::---", Text(entries));
    ASSERT_EQ(ERROR_SUCCESS, SetDacl("/d", "D:(A;OICI;FA;;;BA)"));
    EXPECT_EQ(0u, store.files["/d"].other.count("system.posix_acl_access"));
    EXPECT_EQ(S_IFDIR | 0000u, store.files["/d"].facts.mode);
    const std::string& none = store.files["/d"].other["system.posix_acl_default"];
    ASSERT_TRUE(ParsePosixAcl(std::vector<BYTE>(none.begin(), none.end()), entries));
    EXPECT_EQ("user::--- group::--- other::---", Text(entries));
}

TEST(PosixSideWrites, SidsMapThroughTheAccountSource) {
    struct Mapping : FakeAccounts {
        DWORD SidToUnixId(const std::vector<BYTE>& sid, UnixId& id) override {
            asked.push_back("sid " + SidToText(sid.data()));
            if (SidToText(sid.data()) == "S-1-5-21-1-2-3-1001") {
                id = {false, 2001};
                return ERROR_SUCCESS;
            }
            if (SidToText(sid.data()) == "S-1-5-21-1-2-3-1002")
                return 1722; // the server did not answer
            return ERROR_NONE_MAPPED;
        }
    } accounts;
    ScopedFakeStore store;
    store.AddFile("/f", S_IFREG | 0640, 1000, 1000);
    ASSERT_EQ(ERROR_SUCCESS, SetDacl("/f", "D:(A;;FR;;;S-1-5-21-1-2-3-1001)(A;;FR;;;BA)"));
    ASSERT_EQ(ERROR_SUCCESS, SetDacl("/f", "D:(A;;FR;;;S-1-5-21-1-2-3-1001)(A;;FR;;;BA)"));
    std::vector<PosixAclEntry> entries;
    const std::string& value = store.files["/f"].other["system.posix_acl_access"];
    ASSERT_TRUE(ParsePosixAcl(std::vector<BYTE>(value.begin(), value.end()), entries));
    EXPECT_EQ("user::--- user:2001:r-- group::--- mask::r-- other::---", Text(entries));
    // Each SID was asked once; a failed question fails the set and changes nothing.
    auto sidQuestions = [&accounts] {
        return std::count_if(accounts.asked.begin(), accounts.asked.end(),
                             [](const std::string& q) { return q.compare(0, 4, "sid ") == 0; });
    };
    EXPECT_EQ(2, sidQuestions());
    FakeStore::Entry before = store.files["/f"];
    EXPECT_EQ(1722u, SetDacl("/f", "D:(A;;FR;;;S-1-5-21-1-2-3-1002)"));
    EXPECT_EQ(before.value, store.files["/f"].value);
    EXPECT_EQ(before.other, store.files["/f"].other);
    EXPECT_EQ(1722u, SetDacl("/f", "D:(A;;FR;;;S-1-5-21-1-2-3-1002)"));
    EXPECT_EQ(4, sidQuestions()); // the failure was not remembered
}

// A file's owner without an ACE of its own gets the rights of the groups it is
// a member of, as the account source answers on the machine, and nothing from
// its old mode bits: not those of a group it is not in, the file's own group
// included. A membership question that fails is asked again at the next set.
TEST(PosixSideWrites, OwnerGetsTheRightsOfTheGroupsItIsIn) {
    struct Case {
        const char* label;
        gid_t gid;                    // the file's group; the owner is uid 1000
        std::vector<uint32_t> groups; // the owner's groups
        bool failsOnce;               // the first membership question fails
        const char* dacl;
        unsigned owner; // the owner's rwx bits after the set (the second one when failsOnce)
    } cases[] = {
        {"a group the owner is in", 1000, {1000, 3002}, false, "D:(A;;FX;;;S-1-22-2-3002)", 1},
        {"a group the owner is not in", 1000, {1000}, false, "D:(A;;FX;;;S-1-22-2-3002)", 0},
        {"the file's group, the owner not in it",
         2000,
         {1000},
         false,
         "D:(A;;FR;;;S-1-22-2-2000)",
         0},
        {"the file's group, the owner in it",
         2000,
         {1000, 2000},
         false,
         "D:(A;;FR;;;S-1-22-2-2000)",
         4},
        {"the membership question fails once",
         1000,
         {1000, 3002},
         true,
         "D:(A;;FX;;;S-1-22-2-3002)",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakeAccounts accounts;
        accounts.memberships[1000] = c.groups;
        ScopedFakeStore store;
        store.AddFile("/f", S_IFREG | 0200, 1000, c.gid);
        if (c.failsOnce) {
            accounts.failures["groups of 1000"] = 1383; // the database could not be asked
            SetDacl("/f", c.dacl);
            accounts.failures.clear();
            store.files["/f"].facts.mode = S_IFREG | 0200;
        }
        ASSERT_EQ(ERROR_SUCCESS, SetDacl("/f", c.dacl));
        EXPECT_EQ(c.owner, (store.files["/f"].facts.mode >> 6) & 7u);
    }
}

} // namespace

namespace {

// A file system whose POSIX ACLs hold at most limit entries (ext4 refuses a
// larger one with ENOSPC, tmpfs with E2BIG).
class LimitedStore : public ScopedFakeStore {
  public:
    size_t limit = 1000;
    int error = ENOSPC;
    int SetAttribute(const std::string& path, const char* name,
                     const std::vector<BYTE>& value) override {
        if (std::string(name).compare(0, 16, "system.posix_acl") == 0 &&
            (value.size() - 4) / 8 > limit) {
            calls.push_back(std::string("refused ") + name + " " + path);
            return error;
        }
        return ScopedFakeStore::SetAttribute(path, name, value);
    }
};

std::string AccessText(FakeStore& store, const std::string& path) {
    const std::string& value = store.files[path].other["system.posix_acl_access"];
    if (value.empty())
        return "mode " + std::to_string(store.files[path].facts.mode & 0777);
    std::vector<PosixAclEntry> entries;
    EXPECT_TRUE(ParsePosixAcl(std::vector<BYTE>(value.begin(), value.end()), entries));
    return Text(entries);
}

} // namespace

// An ACL that the file system cannot hold is made smaller step by step: first
// without the entries that only made accounts exact, at last the owner's
// entry alone; nobody ever gets more than the DACL grants, and restore says
// what was lost. Other errors still put the file back.
TEST(PosixSideWrites, AnAclTooLargeForTheFileSystemIsMadeSmaller) {
    FakeAccounts accounts;
    // Group 3000 (a team) and 3001 (blocked from writing); users 2001-2004 in
    // the team, 2003 and 2004 also blocked.
    accounts.memberships = {{1000, {1000}},
                            {2001, {2001, 3000}},
                            {2002, {2002, 3000}},
                            {2003, {2003, 3000, 3001}},
                            {2004, {2004, 3000, 3001}}};
    const std::string dacl =
        "D:P(D;;FW;;;S-1-22-2-3001)(A;;FA;;;S-1-22-2-3000)(A;;FA;;;S-1-22-1-1000)";
    struct Case {
        size_t limit;
        int error;
        DWORD status;
        std::string access;
        std::string said;
    } cases[] = {
        {100, ENOSPC, ERROR_SUCCESS,
         "user::rwx user:2001:rwx user:2002:rwx group::--- group:3000:r-x group:3001:--- "
         "mask::rwx other::---",
         ""},
        {6, ENOSPC, ERROR_SUCCESS,
         "user::rwx group::--- group:3000:r-x group:3001:--- mask::r-x other::---",
         "the POSIX ACL was too large for the file system and lost its named entries"},
        {4, E2BIG, ERROR_SUCCESS, "mode 448",
         "the POSIX ACL was too large for the file system, so only the owner keeps its rights"},
        {2, ENOSPC, ERROR_DISK_FULL, "mode 416", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit));
        LimitedStore store;
        store.limit = c.limit;
        store.error = c.error;
        store.AddFile("/f", S_IFREG | 0640, 1000, 1000);
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.status, SetDacl("/f", dacl));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.access, AccessText(store, "/f"));
        if (c.said.empty())
            EXPECT_EQ("", err);
        else
            EXPECT_EQ("POSIX permissions of /f grant less than its DACL: " + c.said + "\n", err);
        EXPECT_EQ(c.status == ERROR_SUCCESS, store.files["/f"].hasValue);
    }
}

// Without POSIX ACLs only the mode bits say who gets in: each named entry's
// account then falls under the owning group or other, so those grant no more
// than any named entry.
TEST(PosixSideWrites, ModeBitsAloneGrantNoMoreThanAnyNamedEntry) {
    PosixAclModel m;
    m.user = 7;
    m.group = 5;
    m.other = 5;
    EXPECT_EQ(0755u, PosixModeOnly(m));
    m.users[2001] = 4;
    EXPECT_EQ(0744u, PosixModeOnly(m));
    m.users.clear();
    m.groups[3001] = 0;
    EXPECT_EQ(0750u, PosixModeOnly(m));
}
