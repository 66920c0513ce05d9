// File security of the POSIX build: GetNamedSecurityInfoA, SetNamedSecurityInfoW/A
// and GetLongPathNameA over real files and over a fake store.
#include "platform/platform.h"
#include "platform/posix/winapi/files/files.h"
#include "platform/posix/winapi/files/ntacl.h"
#include "platform/posix/winapi/files/posixacl.h"
#include "platform/posix/winapi/security/security.h"
#include "platform/posix/winapi/trace.h"
#include "fake_store.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <vector>

namespace {

// ---- Helpers ------------------------------------------------------------------

struct Ace {
    // ACE type byte as stored; the tests use 0 for allow and 1 for deny.
    BYTE type;
    BYTE flags;
    DWORD mask;
    // SID in S-1-... text form, so expectations can be written and compared as strings.
    std::string sid;
    // All four fields take part, so EXPECT_EQ on vectors of Ace checks both the order and the
    // content of the ACEs.
    bool operator==(const Ace& o) const {
        return type == o.type && flags == o.flags && mask == o.mask && sid == o.sid;
    }
};

// Lets gtest print a mismatching Ace as (type;flags;mask;sid), with the mask as eight hex digits.
std::ostream& operator<<(std::ostream& out, const Ace& ace) {
    char mask[16];
    snprintf(mask, sizeof mask, "0x%08x", ace.mask);
    return out << "(" << int(ace.type) << ";" << int(ace.flags) << ";" << mask << ";" << ace.sid
               << ")";
}

// Walks a binary ACL: an 8-byte header with the ACE count little-endian at bytes 4 and 5, then
// ACEs laid end to end, each with type, flags, a 16-bit size at bytes 2 and 3, the mask at bytes 4
// to 7 and the SID from byte 8. A null ACL gives an empty vector, so callers that must tell a null
// DACL from an empty one use DaclResult::daclNull instead.
std::vector<Ace> AcesOf(const BYTE* acl) {
    std::vector<Ace> aces;
    if (acl == nullptr)
        return aces;
    // Count bytes 2 and 0 give 2; the loop trusts this count and each ACE's own size field.
    WORD count = static_cast<WORD>(acl[4] | (acl[5] << 8));
    const BYTE* ace = acl + 8;
    for (WORD i = 0; i < count; ++i) {
        WORD size = static_cast<WORD>(ace[2] | (ace[3] << 8));
        DWORD mask = ace[4] | (ace[5] << 8) | (ace[6] << 16) | (static_cast<DWORD>(ace[7]) << 24);
        aces.push_back({ace[0], ace[1], mask, SidToText(ace + 8)});
        // Steps by the size the ACE declares, not by its SID length, so padding after a SID is
        // skipped.
        ace += size;
    }
    return aces;
}

// An ACL built from ACEs given with SIDs in text form (S-1-...).
std::vector<BYTE> MakeAcl(const std::vector<Ace>& aces) {
    // Zeroed 8-byte header; the size and count are filled in only after every ACE is appended,
    // because both depend on the final contents.
    std::vector<BYTE> acl(8, 0);
    acl[0] = ACL_REVISION;
    for (const Ace& a : aces) {
        std::vector<DWORD> subs;
        unsigned long long authority = 0;
        // The identifier authority is the decimal number right after "S-1-"; a string of any other
        // shape leaves it 0.
        sscanf(a.sid.c_str(), "S-1-%llu", &authority);
        // Searching from index 4 skips the dash inside "S-1-". For "S-1-22-1-1234" the dash at
        // index 6 yields subauthority 1 and the one at index 8 yields 1234, with authority 22.
        size_t at = a.sid.find('-', 4);
        while (at != std::string::npos) {
            subs.push_back(static_cast<DWORD>(std::stoul(a.sid.substr(at + 1))));
            at = a.sid.find('-', at + 1);
        }
        // Binary SID: revision 1, subauthority count, a 6-byte big-endian authority, then each
        // subauthority as 4 little-endian bytes; the example above takes 8 + 2 * 4 = 16 bytes.
        std::vector<BYTE> sid(8 + 4 * subs.size());
        sid[0] = 1;
        sid[1] = static_cast<BYTE>(subs.size());
        for (int i = 0; i < 6; ++i)
            sid[2 + i] = static_cast<BYTE>(authority >> (8 * (5 - i)));
        for (size_t i = 0; i < subs.size(); ++i)
            for (int b = 0; b < 4; ++b)
                sid[8 + 4 * i + b] = static_cast<BYTE>(subs[i] >> (8 * b));
        // ACE size is the 8-byte type, flags, size and mask part plus the SID, 24 bytes for the
        // example. Only the low byte is written and the high byte is 0, so each ACE built here
        // must stay under 256 bytes.
        size_t size = 8 + sid.size();
        acl.insert(acl.end(), {a.type, a.flags, static_cast<BYTE>(size), 0});
        for (int b = 0; b < 4; ++b)
            acl.push_back(static_cast<BYTE>(a.mask >> (8 * b)));
        acl.insert(acl.end(), sid.begin(), sid.end());
    }
    // Total ACL size goes little-endian into bytes 2 and 3, the ACE count into bytes 4 and 5.
    acl[2] = static_cast<BYTE>(acl.size());
    acl[3] = static_cast<BYTE>(acl.size() >> 8);
    acl[4] = static_cast<BYTE>(aces.size());
    acl[5] = static_cast<BYTE>(aces.size() >> 8);
    return acl;
}

// A view of the vector's storage; it is valid only while that vector lives and is not resized.
PACL AsAcl(std::vector<BYTE>& bytes) {
    return reinterpret_cast<PACL>(bytes.data());
}

// Reads the 16-bit control word, little-endian at bytes 2 and 3 of a self-relative descriptor.
WORD ControlOf(PSECURITY_DESCRIPTOR sd) {
    const BYTE* p = static_cast<const BYTE*>(sd);
    return static_cast<WORD>(p[2] | (p[3] << 8));
}

// The DACL of a file as GetNamedSecurityInfoA gives it.
struct DaclResult {
    // Stays 0 only when the call was never made; ReadDacl overwrites it with the call's result.
    DWORD status = 0;
    WORD control = 0;
    // Starts true, and on a failed read it is left that way along with an empty ACE list.
    bool daclNull = true;
    std::vector<Ace> aces;
};

// Asks only for the DACL. The control word and ACEs are copied out before LocalFree because the
// returned DACL pointer points into the descriptor that is freed.
DaclResult ReadDacl(const std::string& path) {
    DaclResult r;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    r.status = GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, &dacl, nullptr, &sd);
    if (r.status == ERROR_SUCCESS) {
        r.control = ControlOf(sd);
        r.daclNull = dacl == nullptr;
        r.aces = AcesOf(reinterpret_cast<const BYTE*>(dacl));
        LocalFree(sd);
    }
    return r;
}

// Widens each byte to one WCHAR without decoding it, so the wide name stands for the same bytes
// only for ASCII paths.
WString Wide(const std::string& bytes) {
    WString w;
    for (unsigned char c : bytes)
        w += static_cast<WCHAR>(c);
    return w;
}

DWORD SetDaclW(const std::string& path, SECURITY_INFORMATION info, PACL dacl) {
    // Owner, group and SACL are passed as null; only the bits in info decide what is changed.
    WString w = Wide(path); // plain ASCII paths in these tests
    return SetNamedSecurityInfoW(&w[0], SE_FILE_OBJECT, info, nullptr, nullptr, dacl, nullptr);
}

// A file system in memory. Every operation can be made to fail for one path.
// Installs a fake store for the test's duration.
class FakeStoreTest : public ::testing::Test {
  protected:
    // The store in use before the test is kept and put back in TearDown, so the real file system
    // is used again by later tests; gtest builds a fresh fixture, and so an empty store_, for each
    // test.
    void SetUp() override { previous_ = SetFileSecurityStore(&store_); }
    void TearDown() override { SetFileSecurityStore(previous_); }
    // Decodes the value stored for path and records a test failure if it does not decode,
    // returning whatever DecodeNtAcl left in sd.
    StoredSecurity Stored(const std::string& path) {
        StoredSecurity sd;
        const std::vector<BYTE>& v = store_.files[path].value;
        EXPECT_EQ(ERROR_SUCCESS, DecodeNtAcl(v.data(), v.size(), sd));
        return sd;
    }
    // Protected so tests can add files, inject errors per path and inspect the recorded calls.
    FakeStore store_;

  private:
    FileSecurityStore* previous_ = nullptr;
};

// The SIDs that files added without explicit ids are expected to report for their owner and group.
const std::string kOwner = "S-1-22-1-1234";
const std::string kGroup = "S-1-22-2-5678";
const std::string kEveryone = "S-1-1-0";

// ---- Errors ---------------------------------------------------------------------

TEST(FileSecurityErrors, MissingFileAndMissingDirectory) {
    TempDir dir;
    WriteBytes(dir.File("file"), "x");
    // Each path is tried against reading, setting and GetLongPathNameA; the long form has its own
    // expected error.
    struct Case {
        std::string path;
        DWORD want;     // reading and setting the DACL
        DWORD wantLong; // the long form
    };
    const Case cases[] = {
        {dir.File("missing"), ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {dir.File("missing/"), ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {dir.File("nodir/file"), ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
        {dir.File("nodir/deeper/file"), ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
        {dir.File("file/below"), ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND}, // file as directory
        {"aclferry-no-such-file-in-the-current-directory", ERROR_FILE_NOT_FOUND,
         ERROR_FILE_NOT_FOUND},
        // Windows answers an empty name as a missing path.
        {"", ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
        // A missing name that Windows could never hold is an invalid name; for
        // the long form only the wildcards make it so.
        {dir.File("a\nb"), ERROR_INVALID_NAME, ERROR_FILE_NOT_FOUND},
        {dir.File("a|b"), ERROR_INVALID_NAME, ERROR_FILE_NOT_FOUND},
        {dir.File("a*b"), ERROR_INVALID_NAME, ERROR_INVALID_NAME},
        {dir.File("a?b"), ERROR_INVALID_NAME, ERROR_INVALID_NAME},
        {"C:\\a\nC:\\b\n", ERROR_INVALID_NAME, ERROR_FILE_NOT_FOUND},
    };
    // Every case is checked through all three functions so their path handling stays in step.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.want, ReadDacl(c.path).status);
        // An empty ACL, so the outcome can only come from the path.
        std::vector<BYTE> acl = MakeAcl({});
        EXPECT_EQ(c.want, SetDaclW(c.path, DACL_SECURITY_INFORMATION, AsAcl(acl)));
        // A preset buffer and a cleared last error, so the checks below see only what this call
        // did.
        char buffer[512] = "untouched";
        SetLastError(0);
        // GetLongPathNameA reports failure as 0 and leaves the reason in GetLastError.
        EXPECT_EQ(0u, GetLongPathNameA(c.path.c_str(), buffer, sizeof buffer));
        EXPECT_EQ(c.wantLong, GetLastError());
    }
}

// Existence is checked before name validity: these names are refused only when nothing by that
// name exists.
TEST(FileSecurityErrors, NamesWindowsForbidsWorkWhenTheFileExists) {
    TempDir dir;
    for (const char* name : {"a\nb", "a|b", "a*b", "tab\there", "q\"uote"}) {
        SCOPED_TRACE(name);
        std::string path = dir.File(name);
        WriteBytes(path, "x");
        EXPECT_EQ(ERROR_SUCCESS, ReadDacl(path).status);
        // With a null buffer and size 0 the result is the size needed including the terminator,
        // hence the minus one.
        EXPECT_EQ(path.size(), GetLongPathNameA(path.c_str(), nullptr, 0) - 1);
    }
}

// Null paths and an object type other than SE_FILE_OBJECT are rejected before any file is looked
// at.
TEST(FileSecurityErrors, BadArguments) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              GetNamedSecurityInfoA(nullptr, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, nullptr, nullptr, &sd));
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              GetNamedSecurityInfoA("/", SE_UNKNOWN_OBJECT_TYPE, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, nullptr, nullptr, &sd));
    // A rejected call leaves the descriptor pointer null, so the caller has nothing to free.
    EXPECT_EQ(nullptr, sd);
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              SetNamedSecurityInfoW(nullptr, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, nullptr, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              SetNamedSecurityInfoA(nullptr, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, nullptr, nullptr));
    SetLastError(0);
    EXPECT_EQ(0u, GetLongPathNameA(nullptr, nullptr, 0));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

TEST_F(FakeStoreTest, ErrnoBecomesTheWindowsError) {
    struct Case {
        const char* name;
        // Pointer to the fake's error map that the case fills: stat, getxattr or setxattr
        // failures.
        std::map<std::string, int> FakeStore::*where;
        int err;
        // Injected setxattr errors do not touch reading, so those cases expect reading to succeed.
        DWORD wantGet;
        DWORD wantSet;
    };
    const Case cases[] = {
        {"stat EACCES", &FakeStore::statErrors, EACCES, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {"stat ENOTDIR", &FakeStore::statErrors, ENOTDIR, ERROR_PATH_NOT_FOUND,
         ERROR_PATH_NOT_FOUND},
        {"stat ENAMETOOLONG", &FakeStore::statErrors, ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE,
         ERROR_FILENAME_EXCED_RANGE},
        {"getxattr EACCES", &FakeStore::getErrors, EACCES, ERROR_ACCESS_DENIED,
         ERROR_ACCESS_DENIED},
        {"getxattr EIO", &FakeStore::getErrors, EIO, ERROR_GEN_FAILURE, ERROR_GEN_FAILURE},
        {"setxattr EPERM", &FakeStore::setErrors, EPERM, ERROR_SUCCESS, ERROR_ACCESS_DENIED},
        {"setxattr EACCES", &FakeStore::setErrors, EACCES, ERROR_SUCCESS, ERROR_ACCESS_DENIED},
        {"setxattr ENOSPC", &FakeStore::setErrors, ENOSPC, ERROR_SUCCESS, ERROR_DISK_FULL},
        {"setxattr EDQUOT", &FakeStore::setErrors, EDQUOT, ERROR_SUCCESS, ERROR_DISK_FULL},
        {"setxattr E2BIG", &FakeStore::setErrors, E2BIG, ERROR_SUCCESS, ERROR_DISK_FULL},
        {"setxattr EROFS", &FakeStore::setErrors, EROFS, ERROR_SUCCESS, ERROR_WRITE_PROTECT},
        {"setxattr ENOTSUP", &FakeStore::setErrors, ENOTSUP, ERROR_SUCCESS, ERROR_NOT_SUPPORTED},
    };
    std::vector<BYTE> acl = MakeAcl({{0, 0, FILE_ALL_ACCESS, kEveryone}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's store is shared by all iterations, so every file and injected error is
        // cleared before each case.
        store_.files.clear();
        store_.statErrors.clear();
        store_.getErrors.clear();
        store_.setErrors.clear();
        store_.AddFile("/f", S_IFREG | 0640);
        (store_.*c.where)["/f"] = c.err;
        EXPECT_EQ(c.wantGet, ReadDacl("/f").status);
        EXPECT_EQ(c.wantSet, SetDaclW("/f", DACL_SECURITY_INFORMATION, AsAcl(acl)));
        // A failed write leaves nothing behind.
        if (c.wantSet != ERROR_SUCCESS) {
            // The file starts with no stored value, so any value present after a failed set would
            // come from a partial write.
            EXPECT_FALSE(store_.files["/f"].hasValue);
        }
    }
}

// Reading a descriptor looks at the file once, as it reaches it (the handle's
// stat, whose owner and group fill in what the stored descriptor leaves out),
// reads the stored descriptor once, and reads the POSIX ACL only when there
// is no stored descriptor to give the DACL.
TEST_F(FakeStoreTest, ReadingLooksAtTheFileOnlyForWhatTheDescriptorLeavesOut) {
    // MakeSid(5, {32, 544}) and MakeSid(5, {18}) print as S-1-5-32-544 and S-1-5-18, the texts the
    // cases expect.
    const std::vector<BYTE> admins = MakeSid(5, {32, 544});
    const std::vector<BYTE> system = MakeSid(5, {18});
    struct Case {
        const char* label;
        bool stored, withOwner, withGroup;
        // The operations the fake records during the read, in order.
        std::vector<std::string> calls;
        std::string owner, group;
    } cases[] = {
        {"owner and group stored",
         true,
         true,
         true,
         {"stat /f", "get security.NTACL /f"},
         "S-1-5-32-544",
         "S-1-5-18"},
        {"no owner stored",
         true,
         false,
         true,
         {"stat /f", "get security.NTACL /f"},
         kOwner,
         "S-1-5-18"},
        {"no group stored",
         true,
         true,
         false,
         {"stat /f", "get security.NTACL /f"},
         "S-1-5-32-544",
         kGroup},
        {"nothing stored",
         false,
         false,
         false,
         {"stat /f", "get security.NTACL /f", "get system.posix_acl_access /f"},
         kOwner,
         kGroup},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        store_.files.clear();
        store_.AddFile("/f", S_IFREG | 0640);
        // Only the "stored" cases get an encoded descriptor; owner and group are left out of it as
        // the case says.
        if (c.stored) {
            StoredSecurity sd;
            sd.control = SE_DACL_PRESENT;
            if (c.withOwner)
                sd.owner = admins;
            if (c.withGroup)
                sd.group = system;
            sd.dacl = MakeAcl({{0, 0, FILE_ALL_ACCESS, kEveryone}});
            store_.files["/f"].hasValue = true;
            store_.files["/f"].value = EncodeNtAcl(sd);
        }
        // Calls made while setting up are dropped, so only the read below is compared.
        store_.calls.clear();
        PSID owner = nullptr, group = nullptr;
        PSECURITY_DESCRIPTOR psd = nullptr;
        ASSERT_EQ(ERROR_SUCCESS,
                  GetNamedSecurityInfoA("/f", SE_FILE_OBJECT,
                                        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                            DACL_SECURITY_INFORMATION,
                                        &owner, &group, nullptr, nullptr, &psd));
        EXPECT_EQ(c.calls, store_.calls);
        LPSTR text = nullptr;
        // ConvertSidToStringSidA allocates the text, which is given back with LocalFree.
        ASSERT_TRUE(ConvertSidToStringSidA(owner, &text));
        EXPECT_EQ(c.owner, text);
        LocalFree(text);
        ASSERT_TRUE(ConvertSidToStringSidA(group, &text));
        EXPECT_EQ(c.group, text);
        LocalFree(text);
        // Freed only after both SIDs are converted, because they point into this descriptor.
        LocalFree(psd);
        // The long name right after it asks nothing more of the file system.
        store_.calls.clear();
        char buffer[16];
        // "/f" has two characters, so success returns 2, the length without the terminator.
        EXPECT_EQ(2u, GetLongPathNameA("/f", buffer, sizeof buffer));
        // No store call at all: the answer comes from what the read just before it saw.
        EXPECT_TRUE(store_.calls.empty());
    }
}

// ENOTSUP on reading the stored descriptor still gives a DACL, the one built from the mode.
TEST_F(FakeStoreTest, NoAttributeSupportReadsTheModeAndRefusesToWrite) {
    store_.AddFile("/f", S_IFREG | 0644);
    store_.getErrors["/f"] = ENOTSUP;
    EXPECT_EQ(ERROR_SUCCESS, ReadDacl("/f").status);
    store_.setErrors["/f"] = ENOTSUP;
    std::vector<BYTE> acl = MakeAcl({});
    // The same errno on writing is passed on as ERROR_NOT_SUPPORTED, not hidden.
    EXPECT_EQ(ERROR_NOT_SUPPORTED, SetDaclW("/f", DACL_SECURITY_INFORMATION, AsAcl(acl)));
}

TEST_F(FakeStoreTest, MalformedStoredValueIsAnErrorForReadingAndWriting) {
    store_.AddFile("/f", S_IFREG | 0644);
    const std::vector<std::vector<BYTE>> values = {
        {},
        {1, 0, 1, 0},
        {9, 0, 9, 0, 0, 0, 2, 0},
        {1,    0,    1, 0, 0, 0, 2, 0, 1, 0, 4, 0x80, 0xff, 0xff,
         0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    0,    0},
    };
    std::vector<BYTE> acl = MakeAcl({});
    // Each malformed value is refused both when reading and when setting, and setting does not
    // overwrite it.
    for (const std::vector<BYTE>& value : values) {
        store_.files["/f"].hasValue = true;
        store_.files["/f"].value = value;
        EXPECT_EQ(ERROR_INVALID_SECURITY_DESCR, ReadDacl("/f").status);
        EXPECT_EQ(ERROR_INVALID_SECURITY_DESCR,
                  SetDaclW("/f", DACL_SECURITY_INFORMATION, AsAcl(acl)));
        // The stored value is byte for byte what it was, so the existing value is checked before
        // anything is written.
        EXPECT_EQ(value, store_.files["/f"].value);
    }
}

TEST_F(FakeStoreTest, InvalidDaclIsRefusedBeforeAnythingIsWritten) {
    store_.AddFile("/f", S_IFREG | 0644);
    // For S-1-1-0 the SID takes 12 bytes, the ACE 20 and the ACL 28; the first ACE starts at byte
    // 8, its size at byte 10 and its SID at byte 16, so byte 17 is the SID's subauthority count.
    std::vector<BYTE> good = MakeAcl({{0, 0, FILE_ALL_ACCESS, kEveryone}});
    std::vector<std::vector<BYTE>> bad;
    // Each bad copy differs from the good ACL in one byte only.
    bad.push_back(good);
    bad.back()[0] = 7; // revision
    bad.push_back(good);
    bad.back()[4] = 2; // two ACEs, one there
    bad.push_back(good);
    bad.back()[10] = 0xff; // ACE longer than the ACL
    bad.push_back(good);
    bad.back()[17] = 16; // SID with 16 subauthorities
    for (std::vector<BYTE>& acl : bad) {
        EXPECT_EQ(ERROR_INVALID_ACL, SetDaclW("/f", DACL_SECURITY_INFORMATION, AsAcl(acl)));
        // The file had no stored value and still has none, so the ACL is checked before the write.
        EXPECT_FALSE(store_.files["/f"].hasValue);
    }
}

// ---- The DACL of a file without a stored descriptor --------------------------------

// What samba-tool ntacl get --as-sddl --use-s3fs shows for files and
// directories of these modes (owner S-1-22-1-uid, group S-1-22-2-gid).
TEST_F(FakeStoreTest, ModeBitsGiveTheDaclSambaShows) {
    struct Case {
        mode_t mode;
        DWORD owner, group, everyone;
    };
    const Case files[] = {
        {0600, 0x001f019f, 0, 0},
        {0644, 0x001f019f, 0x00120089, 0x00120089},
        {0640, 0x001f019f, 0x00120089, 0},
        {0755, 0x001f01ff, 0x001200a9, 0x001200a9},
        {0750, 0x001f01ff, 0x001200a9, 0},
        {0700, 0x001f01ff, 0, 0},
        {0000, 0, 0, 0},
        {0777, 0x001f01ff, 0x001f01ff, 0x001f01ff},
        {0666, 0x001f019f, 0x001f019f, 0x001f019f},
        {0400, 0x00120089, 0, 0},
        {0200, 0x001f0116, 0, 0},
        {0100, 0x001200a0, 0, 0},
        {0300, 0x001f01b6, 0, 0},
        {0040, 0, 0x00120089, 0},
        {0020, 0, 0x001f0116, 0},
        {0010, 0, 0x001200a0, 0},
        {0004, 0, 0, 0x00120089},
        {0002, 0, 0, 0x001f0116},
        {0001, 0, 0, 0x001200a0},
        {0003, 0, 0, 0x001f01b6},
        {04755, 0x001f01ff, 0x001200a9, 0x001200a9},
        {01777, 0x001f01ff, 0x001f01ff, 0x001f01ff},
    };
    for (const Case& c : files) {
        SCOPED_TRACE("file mode " + std::to_string(c.mode));
        // Regular files of each mode; the expected ACEs list the masks in owner, group, everyone
        // order.
        store_.AddFile("/f", S_IFREG | c.mode);
        DaclResult r = ReadDacl("/f");
        ASSERT_EQ(ERROR_SUCCESS, r.status);
        // Present and self-relative, without the protected bit.
        EXPECT_EQ(SE_DACL_PRESENT | SE_SELF_RELATIVE, r.control);
        std::vector<Ace> want = {
            {0, 0, c.owner, kOwner}, {0, 0, c.group, kGroup}, {0, 0, c.everyone, kEveryone}};
        EXPECT_EQ(want, r.aces);
    }
    // Writing on a directory also lets one delete its children; new children
    // inherit the same three entries whatever the mode.
    const Case directories[] = {
        {0755, 0x001f01ff, 0x001200a9, 0x001200a9},
        {0700, 0x001f01ff, 0, 0},
        {0750, 0x001f01ff, 0x001200a9, 0},
        {0777, 0x001f01ff, 0x001f01ff, 0x001f01ff},
        {0000, 0, 0, 0},
        {0555, 0x001200a9, 0x001200a9, 0x001200a9},
        {0311, 0x001f01f6, 0x001200a0, 0x001200a0},
        {0200, 0x001f0156, 0, 0},
        {0600, 0x001f01df, 0, 0},
        {01777, 0x001f01ff, 0x001f01ff, 0x001f01ff},
    };
    // Inherit-only ACEs that apply to new files and subdirectories but not to the directory
    // itself.
    const BYTE inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE;
    for (const Case& c : directories) {
        SCOPED_TRACE("directory mode " + std::to_string(c.mode));
        store_.AddFile("/d", S_IFDIR | c.mode);
        DaclResult r = ReadDacl("/d");
        ASSERT_EQ(ERROR_SUCCESS, r.status);
        // S-1-3-0 and S-1-3-1 are the well-known creator owner and creator group SIDs.
        std::vector<Ace> want = {{0, 0, c.owner, kOwner},
                                 {0, 0, c.group, kGroup},
                                 {0, 0, c.everyone, kEveryone},
                                 {0, inherit, 0x001f01ff, "S-1-3-0"},
                                 {0, inherit, 0x001200a9, "S-1-3-1"},
                                 {0, inherit, 0x001200a9, kEveryone}};
        EXPECT_EQ(want, r.aces);
    }
}

// A POSIX ACL attribute value from text such as "u::rw,u:5:r,g::r,m::rwx,o::"
// (entries in the kernel's order: owner, users, group, groups, mask, other).
std::string PosixAcl(const std::string& text) {
    // Four-byte header holding version 2, little-endian; each entry then takes 8 bytes: a 16-bit
    // tag, 16-bit permissions and a 32-bit id, all little-endian.
    std::string value = {2, 0, 0, 0};
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(',', at);
        if (end == std::string::npos)
            end = text.size();
        std::string entry = text.substr(at, end - at);
        // Each entry is kind:id:perms; an empty id means the owner, owning group, mask or other
        // entry.
        size_t colon1 = entry.find(':'), colon2 = entry.find(':', colon1 + 1);
        std::string id = entry.substr(colon1 + 1, colon2 - colon1 - 1);
        std::string perms = entry.substr(colon2 + 1);
        WORD tag = 0;
        // Tag values are those of Linux ACL attributes; any first letter other than u, g or m is
        // taken as the other entry.
        switch (entry[0]) {
        case 'u':
            tag = id.empty() ? 0x01 : 0x02;
            break;
        case 'g':
            tag = id.empty() ? 0x04 : 0x08;
            break;
        case 'm':
            tag = 0x10;
            break;
        default:
            tag = 0x20;
        }
        // rwx letters in any order become the bits 4, 2 and 1; "rw" gives 6 and an empty field
        // gives 0.
        WORD perm = (perms.find('r') != std::string::npos ? 4 : 0) |
                    (perms.find('w') != std::string::npos ? 2 : 0) |
                    (perms.find('x') != std::string::npos ? 1 : 0);
        // Entries without an id get 0xFFFFFFFF. For "u:5:r" the bytes are 02 00 04 00 05 00 00 00.
        DWORD number = id.empty() ? 0xFFFFFFFFu : static_cast<DWORD>(std::stoul(id));
        for (DWORD v : {DWORD(tag), DWORD(perm)}) {
            value += static_cast<char>(v);
            value += static_cast<char>(v >> 8);
        }
        for (int i = 0; i < 4; ++i)
            value += static_cast<char>(number >> (8 * i));
        // Entries are written in the order given and never sorted, so callers must list them in
        // kernel order; an empty text gives the header alone.
        at = end + 1;
    }
    return value;
}

// What samba-tool ntacl get --as-sddl --use-s3fs shows for files and directories
// with POSIX ACLs (set with setfacl): the mask limits named entries and the
// owning group; entries that grant nothing come first, the others in reverse
// order; a default ACL gives inherit-only ACEs, and an ACE in both becomes one.
TEST_F(FakeStoreTest, PosixAclsGiveTheDaclSambaShows) {
    const BYTE OICI = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    const BYTE IO = OICI | INHERIT_ONLY_ACE;
    // Owner and group SIDs for uid 0 and gid 0, which most cases use.
    const std::string O = "S-1-22-1-0", G = "S-1-22-2-0", CO = "S-1-3-0", CG = "S-1-3-1";
    struct Case {
        const char* name;
        mode_t mode;
        uid_t uid;
        // A null text means the attribute is not set on the file at all.
        const char* access;      // system.posix_acl_access, or null
        const char* inheritable; // system.posix_acl_default, or null
        std::vector<Ace> want;
    };
    const Case cases[] = {
        {"named user and group",
         S_IFREG | 0670,
         0,
         "u::rw,u:1234:rw,g::r,g:99:rx,m::rwx,o::",
         nullptr,
         {{0, 0, 0x1f019f, O},
          {0, 0, 0x1200a9, "S-1-22-2-99"},
          {0, 0, 0x120089, G},
          {0, 0, 0x1f019f, "S-1-22-1-1234"},
          {0, 0, 0, kEveryone}}},
        {"mask limits named entries",
         S_IFREG | 0640,
         0,
         "u::rw,u:1234:rwx,g::r,g:99:rwx,m::r,o::",
         nullptr,
         {{0, 0, 0x1f019f, O},
          {0, 0, 0x120089, "S-1-22-2-99"},
          {0, 0, 0x120089, G},
          {0, 0, 0x120089, "S-1-22-1-1234"},
          {0, 0, 0, kEveryone}}},
        {"named users in reverse order",
         S_IFREG | 0670,
         0,
         "u::rw,u:5:r,u:6:w,u:7:x,g::r,m::rwx,o::",
         nullptr,
         {{0, 0, 0x1f019f, O},
          {0, 0, 0x120089, G},
          {0, 0, 0x1200a0, "S-1-22-1-7"},
          {0, 0, 0x1f0116, "S-1-22-1-6"},
          {0, 0, 0x120089, "S-1-22-1-5"},
          {0, 0, 0, kEveryone}}},
        {"entries granting nothing first",
         S_IFREG | 0640,
         0,
         "u::rw,u:5:,u:6:,g::r,g:7:,m::r,o::",
         nullptr,
         {{0, 0, 0x1f019f, O},
          {0, 0, 0, "S-1-22-1-5"},
          {0, 0, 0, "S-1-22-1-6"},
          {0, 0, 0, "S-1-22-2-7"},
          {0, 0, 0x120089, G},
          {0, 0, 0, kEveryone}}},
        {"masked to nothing",
         S_IFREG | 0640,
         0,
         "u::rw,u:5:r,u:6:w,g::,m::r,o::",
         nullptr,
         {{0, 0, 0x1f019f, O},
          {0, 0, 0, "S-1-22-1-6"},
          {0, 0, 0, G},
          {0, 0, 0x120089, "S-1-22-1-5"},
          {0, 0, 0, kEveryone}}},
        {"other owner",
         S_IFREG | 0660,
         50,
         "u::rw,u:3:r,u:60:w,g::r,m::rw,o::",
         nullptr,
         {{0, 0, 0x1f019f, "S-1-22-1-50"},
          {0, 0, 0x120089, "S-1-22-2-5678"},
          {0, 0, 0x1f0116, "S-1-22-1-60"},
          {0, 0, 0x120089, "S-1-22-1-3"},
          {0, 0, 0, kEveryone}}},
        {"directory with an access ACL only",
         S_IFDIR | 0755,
         0,
         "u::rwx,u:5:rx,g::rx,m::rx,o::rx",
         nullptr,
         {{0, 0, 0x1f01ff, O},
          {0, 0, 0x1200a9, G},
          {0, 0, 0x1200a9, "S-1-22-1-5"},
          {0, 0, 0x1200a9, kEveryone},
          {0, IO, 0x1f01ff, CO},
          {0, IO, 0x1200a9, CG},
          {0, IO, 0x1200a9, kEveryone}}},
        {"default ACL with named entries",
         S_IFDIR | 0755,
         0,
         nullptr,
         "u::rwx,u:1234:rx,g::rx,g:99:r,m::rx,o::rx",
         {{0, OICI, 0x1200a9, kEveryone},
          {0, 0, 0x1f01ff, O},
          {0, 0, 0x1200a9, G},
          {0, IO, 0x1f01ff, CO},
          {0, IO, 0x120089, "S-1-22-2-99"},
          {0, IO, 0x1200a9, CG},
          {0, IO, 0x1200a9, "S-1-22-1-1234"}}},
        {"default ACL granting others nothing",
         S_IFDIR | 0750,
         0,
         nullptr,
         "u::rwx,g::rx,o::",
         {{0, OICI, 0, kEveryone},
          {0, 0, 0x1f01ff, O},
          {0, 0, 0x1200a9, G},
          {0, IO, 0x1f01ff, CO},
          {0, IO, 0x1200a9, CG}}},
        {"writing on a directory, both ACLs",
         S_IFDIR | 0770,
         0,
         "u::rwx,u:5:w,u:6:rw,g::rx,m::rwx,o::",
         "u::rwx,u:5:w,u:6:rw,u:7:wx,g::rx,m::rwx,o::r",
         {{0, OICI, 0x1f01df, "S-1-22-1-6"},
          {0, OICI, 0x1f0156, "S-1-22-1-5"},
          {0, 0, 0x1f01ff, O},
          {0, 0, 0x1200a9, G},
          {0, 0, 0, kEveryone},
          {0, IO, 0x1f01ff, CO},
          {0, IO, 0x1200a9, CG},
          {0, IO, 0x1f01f6, "S-1-22-1-7"},
          {0, IO, 0x120089, kEveryone}}},
        {"default entries granting nothing first",
         S_IFDIR | 0750,
         0,
         nullptr,
         "u::rwx,u:5:,u:6:r,g::rx,m::rx,o::r",
         {{0, 0, 0x1f01ff, O},
          {0, 0, 0x1200a9, G},
          {0, 0, 0, kEveryone},
          {0, IO, 0x1f01ff, CO},
          {0, IO, 0, "S-1-22-1-5"},
          {0, IO, 0x1200a9, CG},
          {0, IO, 0x120089, "S-1-22-1-6"},
          {0, IO, 0x120089, kEveryone}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Root-owned cases get gid 0; the other-owner case gets gid 5678, which appears as
        // S-1-22-2-5678 in its expected ACEs.
        store_.AddFile("/p", c.mode, c.uid, c.uid == 0 ? 0 : 5678);
        // POSIX ACLs are kept in the fake as plain extended attributes under their kernel names.
        if (c.access != nullptr)
            store_.files["/p"].other["system.posix_acl_access"] = PosixAcl(c.access);
        if (c.inheritable != nullptr)
            store_.files["/p"].other["system.posix_acl_default"] = PosixAcl(c.inheritable);
        DaclResult r = ReadDacl("/p");
        ASSERT_EQ(ERROR_SUCCESS, r.status);
        EXPECT_EQ(c.want, r.aces);
    }
}

TEST_F(FakeStoreTest, UnreadablePosixAclIsAnError) {
    store_.AddFile("/p", S_IFREG | 0640);
    // A header with version 3 instead of the 2 that PosixAcl writes.
    store_.files["/p"].other["system.posix_acl_access"] = std::string("\x03\0\0\0", 4);
    EXPECT_EQ(ERROR_INVALID_ACL, ReadDacl("/p").status);
    // A well-formed ACL plus one stray byte: 4 + 3 * 8 + 1 = 29 bytes, not a whole number of
    // entries.
    store_.files["/p"].other["system.posix_acl_access"] = PosixAcl("u::rw,g::r,o::r") + "x";
    EXPECT_EQ(ERROR_INVALID_ACL, ReadDacl("/p").status);
}

TEST_F(FakeStoreTest, OwnerAndGroupComeFromUidAndGidWhenNothingIsStored) {
    // uid 0 and a gid near the top of the 32-bit range, which must print as unsigned decimal in
    // the SID.
    store_.AddFile("/f", S_IFREG | 0640, 0, 4294967294u);
    PSID owner = nullptr, group = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              GetNamedSecurityInfoA("/f", SE_FILE_OBJECT,
                                    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                        DACL_SECURITY_INFORMATION,
                                    &owner, &group, &dacl, nullptr, &sd));
    EXPECT_EQ("S-1-22-1-0", SidToText(static_cast<const BYTE*>(owner)));
    EXPECT_EQ("S-1-22-2-4294967294", SidToText(static_cast<const BYTE*>(group)));
    // The places point into the one descriptor that the caller frees.
    const BYTE* begin = static_cast<const BYTE*>(sd);
    // The SIDs and the DACL lie after the start of the descriptor, so the single LocalFree below
    // releases them all.
    EXPECT_GT(static_cast<const BYTE*>(owner), begin);
    EXPECT_GT(static_cast<const BYTE*>(group), begin);
    EXPECT_GT(reinterpret_cast<const BYTE*>(dacl), begin);
    LocalFree(sd);
}

TEST_F(FakeStoreTest, OnlyThePartsAskedForAreReturned) {
    store_.AddFile("/f", S_IFREG | 0640);
    // Preset to non-null so the test can see the call clear the parts it was not asked for.
    PSID owner = reinterpret_cast<PSID>(1), group = reinterpret_cast<PSID>(1);
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, GetNamedSecurityInfoA("/f", SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                                   &owner, &group, nullptr, nullptr, &sd));
    EXPECT_EQ(nullptr, owner);
    EXPECT_EQ(nullptr, group);
    const BYTE* p = static_cast<const BYTE*>(sd);
    // Bytes 4 to 11 of a self-relative descriptor hold the owner and group offsets; both are zero
    // when only the DACL is asked for.
    for (int field = 4; field < 12; ++field)
        EXPECT_EQ(0, p[field]) << "owner and group offsets are zero";
    LocalFree(sd);
}

// ---- Setting a DACL -------------------------------------------------------------

TEST_F(FakeStoreTest, SettingKeepsTheStoredOwnerAndGroup) {
    store_.AddFile("/f", S_IFREG | 0640);
    StoredSecurity before;
    before.control = SE_DACL_PRESENT | SE_DACL_AUTO_INHERITED;
    before.owner = MakeSid(5, {32, 544});
    before.group = MakeSid(5, {18});
    before.dacl = MakeAcl({{0, 0, FILE_ALL_ACCESS, kEveryone}});
    store_.files["/f"].hasValue = true;
    store_.files["/f"].value = EncodeNtAcl(before);

    // A deny ACE for the owner and an object-inheriting allow ACE for S-1-5-32-545, so the type
    // and flags bytes are checked to survive the round trip.
    std::vector<BYTE> acl = MakeAcl({{1, 0, FILE_GENERIC_WRITE, kOwner},
                                     {0, OBJECT_INHERIT_ACE, FILE_GENERIC_READ, "S-1-5-32-545"}});
    ASSERT_EQ(ERROR_SUCCESS, SetDaclW("/f", DACL_SECURITY_INFORMATION, AsAcl(acl)));
    StoredSecurity after = Stored("/f");
    EXPECT_EQ(before.owner, after.owner);
    EXPECT_EQ(before.group, after.group);
    // The stored DACL is byte for byte the ACL passed in.
    EXPECT_EQ(acl, after.dacl);
    // The automatic-inheritance bit stays as it was; nothing is inherited here.
    EXPECT_EQ(SE_SELF_RELATIVE | SE_DACL_PRESENT | SE_DACL_AUTO_INHERITED, after.control);
}

TEST_F(FakeStoreTest, SettingWithoutAStoredDescriptorTakesOwnerAndGroupFromTheFile) {
    store_.AddFile("/f", S_IFREG | 0640, 1000, 100);
    std::vector<BYTE> acl = MakeAcl({{0, 0, FILE_ALL_ACCESS, kEveryone}});
    ASSERT_EQ(ERROR_SUCCESS, SetDaclW("/f", DACL_SECURITY_INFORMATION, AsAcl(acl)));
    StoredSecurity after = Stored("/f");
    // Owner and group SIDs follow uid 1000 and gid 100 as S-1-22-1-1000 and S-1-22-2-100.
    EXPECT_EQ(MakeSid(22, {1, 1000}), after.owner);
    EXPECT_EQ(MakeSid(22, {2, 100}), after.group);
    EXPECT_EQ(acl, after.dacl);
    // The value starts with the same eight bytes that the real-file test checks in the attribute
    // it writes.
    EXPECT_EQ(
        std::vector<BYTE>({1, 0, 1, 0, 0, 0, 2, 0}),
        std::vector<BYTE>(store_.files["/f"].value.begin(), store_.files["/f"].value.begin() + 8));
}

TEST_F(FakeStoreTest, ProtectedBitFollowsTheFlags) {
    store_.AddFile("/f", S_IFREG | 0640);
    std::vector<BYTE> acl = MakeAcl({{0, 0, FILE_ALL_ACCESS, kEveryone}});
    struct Step {
        SECURITY_INFORMATION info;
        bool wantProtected;
    };
    // Protection is set again by every call: a plain DACL clears it, and UNPROTECTED given twice
    // keeps it cleared.
    const Step steps[] = {
        {DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, true},
        {DACL_SECURITY_INFORMATION, false},
        {DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, true},
        {DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, false},
        {DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, false},
    };
    for (const Step& s : steps) {
        ASSERT_EQ(ERROR_SUCCESS, SetDaclW("/f", s.info, AsAcl(acl)));
        // Checked both in the stored value and in the control word a read returns.
        EXPECT_EQ(s.wantProtected, (Stored("/f").control & SE_DACL_PROTECTED) != 0);
        DaclResult r = ReadDacl("/f");
        EXPECT_EQ(s.wantProtected, (r.control & SE_DACL_PROTECTED) != 0);
    }
}

TEST_F(FakeStoreTest, NullDaclMeansNoAccessControlAndEmptyDaclMeansNoAccess) {
    store_.AddFile("/f", S_IFREG | 0640);
    // A null DACL is taken as the DACL to set, not as leaving the DACL alone.
    ASSERT_EQ(
        ERROR_SUCCESS,
        SetDaclW("/f", DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr));
    StoredSecurity stored = Stored("/f");
    // Stored as present with no ACL bytes, and read back as a null pointer.
    EXPECT_TRUE(stored.dacl.empty());
    EXPECT_EQ(SE_SELF_RELATIVE | SE_DACL_PRESENT | SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED,
              stored.control);
    DaclResult r = ReadDacl("/f");
    EXPECT_TRUE(r.daclNull);
    EXPECT_EQ(SE_SELF_RELATIVE | SE_DACL_PRESENT | SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED,
              r.control);

    std::vector<BYTE> empty = MakeAcl({});
    // An ACL with no ACEs is stored as such and read back as a real, empty ACL.
    ASSERT_EQ(ERROR_SUCCESS, SetDaclW("/f", DACL_SECURITY_INFORMATION, AsAcl(empty)));
    r = ReadDacl("/f");
    EXPECT_FALSE(r.daclNull);
    EXPECT_TRUE(r.aces.empty());
}

TEST_F(FakeStoreTest, OwnerAndGroupAreSetOnlyWhenAskedFor) {
    store_.AddFile("/f", S_IFREG | 0640);
    std::vector<BYTE> admins = MakeSid(5, {32, 544});
    std::vector<BYTE> system = MakeSid(5, {18});
    // A writable array because SetNamedSecurityInfoA takes a non-const path.
    char path[] = "/f";
    ASSERT_EQ(ERROR_SUCCESS,
              SetNamedSecurityInfoA(path, SE_FILE_OBJECT,
                                    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION,
                                    admins.data(), system.data(), nullptr, nullptr));
    StoredSecurity sd = Stored("/f");
    EXPECT_EQ(admins, sd.owner);
    EXPECT_EQ(system, sd.group);
    // The DACL was not asked for: it stays the one the mode gave.
    EXPECT_EQ(3u, AcesOf(sd.dacl.data()).size());
    // Owner and group given without their flags are ignored.
    std::vector<BYTE> acl = MakeAcl({});
    // Owner and group are passed swapped but without their flags, so the owner stays admins.
    ASSERT_EQ(ERROR_SUCCESS,
              SetNamedSecurityInfoA(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, system.data(),
                                    admins.data(), AsAcl(acl), nullptr));
    EXPECT_EQ(admins, Stored("/f").owner);
    std::vector<BYTE> bad = admins;
    // A SID revision other than 1 is refused with ERROR_INVALID_SID.
    bad[0] = 2;
    EXPECT_EQ(ERROR_INVALID_SID,
              SetNamedSecurityInfoA(path, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, bad.data(),
                                    nullptr, nullptr, nullptr));
    // Asking to set the group while passing none is a parameter error.
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              SetNamedSecurityInfoA(path, SE_FILE_OBJECT, GROUP_SECURITY_INFORMATION, nullptr,
                                    nullptr, nullptr, nullptr));
    // Neither refused call changed the stored owner.
    EXPECT_EQ(admins, Stored("/f").owner);
}

TEST_F(FakeStoreTest, OnlyTheNamedFileIsTouched) {
    store_.AddFile("/d", S_IFDIR | 0755);
    store_.AddFile("/d/child", S_IFREG | 0644);
    // Inheritable ACE on a directory: it is stored on the directory only and not pushed down to
    // the child.
    std::vector<BYTE> acl =
        MakeAcl({{0, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS, kEveryone}});
    store_.calls.clear();
    ASSERT_EQ(ERROR_SUCCESS, SetDaclW("/d", DACL_SECURITY_INFORMATION, AsAcl(acl)));
    EXPECT_FALSE(store_.files["/d/child"].hasValue);
    // Nothing below the directory is even looked at; one value is written.
    for (const std::string& call : store_.calls)
        EXPECT_EQ(std::string::npos, call.find("/d/")) << call;
    // Exactly one write, of the directory's own attribute.
    EXPECT_EQ(1, std::count(store_.calls.begin(), store_.calls.end(), "set security.NTACL /d"));
}

TEST_F(FakeStoreTest, WidePathsBecomeBytesThroughTheAnsiCodePage) {
    // "café €" and a byte that is not UTF-8 (0xFF, kept as U+DCFF) in UTF-16
    // name the UTF-8 bytes and that byte.
    const std::string bytes = "/caf\xC3\xA9 \xE2\x82\xAC\xFF";
    // The stored name is the raw byte string, including the byte 0xFF.
    store_.AddFile(bytes, S_IFREG | 0600);
    std::vector<BYTE> acl = MakeAcl({});
    // The same name in UTF-16: é and € as single units and 0xDCFF for the raw byte.
    WString path = {u'/', u'c', u'a', u'f', 0x00E9, u' ', 0x20AC, 0xDCFF};
    ASSERT_EQ(ERROR_SUCCESS,
              SetNamedSecurityInfoW(&path[0], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, AsAcl(acl), nullptr));
    EXPECT_TRUE(store_.files[bytes].hasValue);
    // A unit that the code page has no bytes for (an unpaired surrogate that
    // stands for no byte) names no file: missing file or missing directory, as
    // for any other name that does not exist.
    store_.AddFile("/", S_IFDIR | 0755);
    struct Case {
        WString path;
        DWORD want;
    };
    // Unmappable units in the last component give file not found; in a directory component, or
    // below a missing directory, they give path not found.
    const Case cases[] = {
        {{u'/', 0xD800}, ERROR_FILE_NOT_FOUND},
        {{0xDC41, u'.', u't'}, ERROR_FILE_NOT_FOUND},
        {{u'/', 0xDFFF, u'/', u'f'}, ERROR_PATH_NOT_FOUND},
        {{u'/', u'n', u'o', u'/', 0xD83D}, ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        WString path = c.path;
        // Terminated by hand because the wide API reads up to a zero unit.
        path.push_back(0);
        EXPECT_EQ(c.want, SetNamedSecurityInfoW(&path[0], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                                nullptr, nullptr, AsAcl(acl), nullptr));
    }
    WString empty;
    empty.push_back(0);
    // An empty wide path gives the same error as the empty narrow path in the errors test.
    EXPECT_EQ(ERROR_PATH_NOT_FOUND,
              SetNamedSecurityInfoW(&empty[0], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, AsAcl(acl), nullptr));
}

// ---- The trace seam -------------------------------------------------------------

std::vector<std::string> traced;
// One entry per traced call: the operation name, a space and its argument.
void Record(const char* operation, const std::string& argument) {
    traced.push_back(std::string(operation) + " " + argument);
}

TEST_F(FakeStoreTest, EveryOperationIsTraced) {
    store_.AddFile("/f", S_IFREG | 0644);
    traced.clear();
    // SetTraceHook returns the hook in place before, which is put back once the calls are done.
    TraceHook old = SetTraceHook(Record);
    ReadDacl("/f");
    std::vector<BYTE> acl = MakeAcl({});
    SetDaclW("/f", DACL_SECURITY_INFORMATION, AsAcl(acl));
    char name[] = "/f";
    SetNamedSecurityInfoA(name, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                          AsAcl(acl), nullptr);
    GetLongPathNameA("/f", nullptr, 0);
    SetTraceHook(old);
    // MultiByteToWideChar is not called; the W path is converted directly.
    std::vector<std::string> want = {"GetNamedSecurityInfoA /f", "SetNamedSecurityInfoW /f",
                                     "SetNamedSecurityInfoA /f", "GetLongPathNameA /f"};
    // One entry for each public call and no entry for the narrow read that ReadDacl wraps; the
    // wide call is reported with the converted path.
    EXPECT_EQ(want, traced);
}

// GetLongPathNameA right after GetNamedSecurityInfoA of the same path answers
// from what that call saw (the file existed a moment ago, as it would if it
// were removed right after this call); any other call in between, or a
// failed read, leaves the path to be looked up again.
TEST_F(FakeStoreTest, LongNameRightAfterReadingTheDescriptor) {
    struct Case {
        const char* label;
        const char* read;    // GetNamedSecurityInfoA of this path
        const char* between; // then GetLongPathNameA of this one, when given
        // 2 when the cached answer is used, 0 when "/f" has to be looked up and is missing.
        DWORD length;        // the length that GetLongPathNameA("/f") gives then
    } cases[] = {
        {"right after reading it", "/f", nullptr, 2},
        {"after another call", "/f", "/g", 0},
        {"after reading another path", "/g", nullptr, 0},
        {"after a read that failed", "/missing", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        store_.AddFile("/f", S_IFREG | 0644);
        store_.AddFile("/g", S_IFREG | 0644);
        PSECURITY_DESCRIPTOR sd = nullptr;
        if (GetNamedSecurityInfoA(c.read, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, nullptr, nullptr, &sd) == ERROR_SUCCESS)
            LocalFree(sd);
        // Removed from the fake, so only an answer from the earlier read can succeed.
        store_.files.erase("/f"); // removed meanwhile
        char buffer[16];
        if (c.between != nullptr)
            GetLongPathNameA(c.between, buffer, sizeof buffer);
        EXPECT_EQ(c.length, GetLongPathNameA("/f", buffer, sizeof buffer));
        // Once only.
        EXPECT_EQ(0u, GetLongPathNameA("/f", buffer, sizeof buffer));
    }
}

// Fault hook: returning true makes the named operation fail, here only LocalAlloc.
bool FailLocalAlloc(const char* operation) {
    return std::string(operation) == "LocalAlloc";
}

TEST_F(FakeStoreTest, NoMemoryForTheDescriptor) {
    store_.AddFile("/f", S_IFREG | 0644);
    // Preset to non-null so the test sees the call reset it.
    PSECURITY_DESCRIPTOR sd = reinterpret_cast<PSECURITY_DESCRIPTOR>(1);
    PACL dacl = nullptr;
    FaultHook old = SetFaultHook(FailLocalAlloc);
    DWORD status = GetNamedSecurityInfoA("/f", SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, &dacl, nullptr, &sd);
    // Restored before the checks so a failing assertion cannot leave allocations failing for later
    // tests.
    SetFaultHook(old);
    EXPECT_EQ(ERROR_NOT_ENOUGH_MEMORY, status);
    EXPECT_EQ(nullptr, sd);
    EXPECT_EQ(nullptr, dacl);
}

// ---- Long paths ------------------------------------------------------------------

TEST(LongPathName, TwoCallSizeProtocol) {
    TempDir dir;
    std::string path = dir.File("some file");
    WriteBytes(path, "x");
    DWORD length = static_cast<DWORD>(path.size());

    SetLastError(0);
    // With no buffer the needed size counts the terminator.
    EXPECT_EQ(length + 1, GetLongPathNameA(path.c_str(), nullptr, 0));
    std::vector<char> buffer(length + 1, 'z');
    // One byte short: the size needed again, the buffer untouched.
    EXPECT_EQ(length + 1, GetLongPathNameA(path.c_str(), buffer.data(), length));
    EXPECT_EQ(std::string(length + 1, 'z'), std::string(buffer.begin(), buffer.end()));
    // With enough room the result is the length without the terminator.
    EXPECT_EQ(length, GetLongPathNameA(path.c_str(), buffer.data(), length + 1));
    EXPECT_EQ(path, std::string(buffer.data()));
    // Directories and relative paths come back as given, too.
    char small[8] = {};
    // "." needs two bytes and fits in eight, so it is copied and 1 is returned.
    EXPECT_EQ(1u, GetLongPathNameA(".", small, sizeof small));
    EXPECT_STREQ(".", small);
    std::string dirSlash = dir.Path() + "/";
    std::vector<char> big(dirSlash.size() + 1);
    // The trailing slash is kept as given.
    EXPECT_EQ(dirSlash.size(), GetLongPathNameA(dirSlash.c_str(), big.data(), big.size()));
    EXPECT_EQ(dirSlash, std::string(big.data()));
}

TEST(LongPathName, InPlaceConversion) {
    TempDir dir;
    std::string path = dir.File("f");
    WriteBytes(path, "x");
    std::vector<char> buffer(path.begin(), path.end());
    buffer.push_back(0);
    // Input and output share one buffer; the path is its own long form, so it stays as it was.
    EXPECT_EQ(path.size(), GetLongPathNameA(buffer.data(), buffer.data(), buffer.size()));
    EXPECT_EQ(path, std::string(buffer.data()));
}

// ---- Real files ----------------------------------------------------------------------

// Writing the security namespace needs CAP_SYS_ADMIN and a file system that
// keeps such attributes; without them these tests have nothing to check.
bool CanWriteSecurityAttributes(const std::string& file) {
    // Writing a probe attribute in the security namespace tells whether the tests below can run
    // here.
    if (setxattr(file.c_str(), "security.aclferry-probe", "x", 1, 0) != 0)
        return false;
    // The probe is removed again so it does not sit beside the attribute under test; the result is
    // not checked.
    removexattr(file.c_str(), "security.aclferry-probe");
    return true;
}

TEST(RealFiles, SetThenGetWritesVersionOneAndThePosixSide) {
    TempDir dir;
    std::string path = dir.File("f");
    WriteBytes(path, "data");
    // Mode 0640 gives the three-ACE DACL checked just below.
    ASSERT_EQ(0, chmod(path.c_str(), 0640));
    if (!CanWriteSecurityAttributes(path))
        SKIP_FOR_MISSING("cannot write security.* attributes here (needs root and xattr support)");

    DaclResult before = ReadDacl(path);
    ASSERT_EQ(ERROR_SUCCESS, before.status);
    EXPECT_EQ(3u, before.aces.size());

    std::vector<Ace> aces = {
        {1, 0, 0x001f01ff, "S-1-22-1-4242"},
        {0, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_GENERIC_READ, "S-1-5-21-1-2-3-1001"}};
    std::vector<BYTE> acl = MakeAcl(aces);
    // Stderr is captured to check the warning that the POSIX permissions grant less than the DACL.
    testing::internal::CaptureStderr();
    ASSERT_EQ(ERROR_SUCCESS,
              SetDaclW(path, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                       AsAcl(acl)));
    EXPECT_EQ("POSIX permissions of " + path +
                  " grant less than its DACL: no account here stands for S-1-5-21-1-2-3-1001, "
                  "so its deny ACEs count for everyone and its allow ACEs for nobody\n",
              testing::internal::GetCapturedStderr());
    DaclResult after = ReadDacl(path);
    ASSERT_EQ(ERROR_SUCCESS, after.status);
    EXPECT_EQ(aces, after.aces);
    EXPECT_TRUE(after.control & SE_DACL_PROTECTED);

    // The POSIX side: uid 4242 denied everything; the owner, whom the DACL
    // does not name, gets nothing either, and nor does anybody else: the
    // unmapped SID may be in nobody's token (restore says so).
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    // The DACL gives the owner nothing either, so all permission bits end up cleared.
    EXPECT_EQ(0000u, st.st_mode & 07777);
    std::vector<BYTE> posix(256);
    ssize_t posixSize =
        getxattr(path.c_str(), "system.posix_acl_access", posix.data(), posix.size());
    ASSERT_GT(posixSize, 0);
    posix.resize(static_cast<size_t>(posixSize));
    std::vector<PosixAclEntry> entries;
    ASSERT_TRUE(ParsePosixAcl(posix, entries));
    // Five entries; the first two are the owner entry and the named entry for uid 4242, both with
    // no permissions.
    ASSERT_EQ(5u, entries.size());
    EXPECT_EQ(kPosixUserObj, entries[0].tag);
    EXPECT_EQ(0u, entries[0].perm);
    EXPECT_EQ(kPosixUser, entries[1].tag);
    EXPECT_EQ(4242u, entries[1].id);
    EXPECT_EQ(0u, entries[1].perm);

    char value[512];
    ssize_t size = getxattr(path.c_str(), "security.NTACL", value, sizeof value);
    ASSERT_GT(size, 8);
    // The attribute starts with the same eight bytes the fake-store test expects.
    EXPECT_EQ(0, memcmp(value, "\x01\x00\x01\x00\x00\x00\x02\x00", 8));
    StoredSecurity stored;
    ASSERT_EQ(ERROR_SUCCESS,
              DecodeNtAcl(reinterpret_cast<const BYTE*>(value), static_cast<size_t>(size), stored));
    // No owner or group was set, so the stored ones follow the process's uid and gid.
    EXPECT_EQ(MakeSid(22, {1, getuid()}), stored.owner);
    EXPECT_EQ(MakeSid(22, {2, getgid()}), stored.group);
}

TEST(RealFiles, DaclTooLargeForTheFileSystemIsDiskFullAndKeepsTheOldOne) {
    TempDir dir;
    std::string path = dir.File("f");
    WriteBytes(path, "data");
    if (!CanWriteSecurityAttributes(path))
        SKIP_FOR_MISSING("cannot write security.* attributes here (needs root and xattr support)");
    std::vector<BYTE> small = MakeAcl({{0, 0, FILE_ALL_ACCESS, kEveryone}});
    // A small DACL is stored first, so there is an older value that must survive the failed write.
    ASSERT_EQ(ERROR_SUCCESS, SetDaclW(path, DACL_SECURITY_INFORMATION, AsAcl(small)));
    // 1800 ACEs of 36 bytes: an ACL of almost 64 KiB, beyond what ext4 keeps
    // for one file.
    std::vector<Ace> many;
    for (DWORD i = 0; i < 1800; ++i)
        many.push_back({0, 0, FILE_GENERIC_READ, "S-1-5-21-1-2-3-" + std::to_string(1000 + i)});
    std::vector<BYTE> big = MakeAcl(many);
    // Each SID S-1-5-21-1-2-3-N has five subauthorities, 8 + 5 * 4 = 28 bytes, so each ACE is 36
    // bytes and the ACL 8 + 1800 * 36 = 64808 bytes.
    ASSERT_EQ(8u + 1800u * 36u, big.size());
    DWORD status = SetDaclW(path, DACL_SECURITY_INFORMATION, AsAcl(big));
    // A file system that takes a value this large leaves nothing to check.
    if (status == ERROR_SUCCESS)
        GTEST_SKIP() << "this file system keeps attribute values of 64 KiB";
    EXPECT_EQ(ERROR_DISK_FULL, status);
    // The failed write left the small DACL in place.
    EXPECT_EQ(AcesOf(small.data()), ReadDacl(path).aces);
}

TEST(RealFiles, MalformedAttributeIsAnError) {
    TempDir dir;
    std::string path = dir.File("f");
    WriteBytes(path, "data");
    if (!CanWriteSecurityAttributes(path))
        SKIP_FOR_MISSING("cannot write security.* attributes here (needs root and xattr support)");
    // A value cut short; sizeof counts the string's terminator, which is not written.
    const char truncated[] = "\x01\x00\x01\x00\x00\x00\x02\x00\x01\x00\x04\x80";
    ASSERT_EQ(0, setxattr(path.c_str(), "security.NTACL", truncated, sizeof truncated - 1, 0));
    EXPECT_EQ(ERROR_INVALID_SECURITY_DESCR, ReadDacl(path).status);
}

// Setting a DACL by a link's name stores it on the file the link points to;
// the link holds none of its own.
TEST(RealFiles, DaclSetThroughASymbolicLinkIsTheTargetsDacl) {
    TempDir dir;
    std::string path = dir.File("f");
    WriteBytes(path, "data");
    if (!CanWriteSecurityAttributes(path))
        SKIP_FOR_MISSING("cannot write security.* attributes here (needs root and xattr support)");
    // The link's target "f" is relative, so it resolves inside the same directory.
    ASSERT_EQ(0, symlink("f", dir.File("link").c_str()));
    std::vector<Ace> aces = {{0, 0, FILE_ALL_ACCESS, kEveryone}};
    std::vector<BYTE> acl = MakeAcl(aces);
    ASSERT_EQ(ERROR_SUCCESS, SetDaclW(dir.File("link"), DACL_SECURITY_INFORMATION, AsAcl(acl)));
    EXPECT_EQ(aces, ReadDacl(path).aces);
    EXPECT_GT(getxattr(path.c_str(), "security.NTACL", nullptr, 0), 0);
    // lgetxattr reads the link itself, which has no such attribute.
    EXPECT_EQ(-1, lgetxattr(dir.File("link").c_str(), "security.NTACL", nullptr, 0));
    struct stat st;
    ASSERT_EQ(0, lstat(dir.File("link").c_str(), &st));
    // The link is still a link, not replaced by a file.
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(RealFiles, DirectoryThroughASymbolicLink) {
    TempDir dir;
    ASSERT_EQ(0, mkdir(dir.File("d").c_str(), 0750));
    ASSERT_EQ(0, symlink("d", dir.File("link").c_str()));
    DaclResult viaLink = ReadDacl(dir.File("link"));
    ASSERT_EQ(ERROR_SUCCESS, viaLink.status);
    EXPECT_EQ(ReadDacl(dir.File("d")).aces, viaLink.aces);
    // A directory's DACL has six ACEs, three for the mode and three inherit-only ones.
    EXPECT_EQ(6u, viaLink.aces.size());
    ASSERT_EQ(0, symlink("nowhere", dir.File("dangling").c_str()));
    // A link to nothing reads as a missing file, not a missing path.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, ReadDacl(dir.File("dangling")).status);
}

} // namespace
