// The security.NTACL attribute codec: the exact bytes of version 1, reading of
// versions 1 to 4, and rejection of every malformed or truncated value.
#include "platform/posix/winapi/files/ntacl.h"
#include "platform/posix/winapi/security/security.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<BYTE> FromHex(const std::string& hex) {
    std::vector<BYTE> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Values that samba-tool wrote for
// O:S-1-22-1-0G:S-1-22-2-0D:P(A;;0x001f01ff;;;BA)(A;OICI;0x00120089;;;WD):
// version 1 through --use-ntvfs and version 4 through --use-s3fs.
const char kSambaV1[] =
    "0100010000000200010004901c0000002c000000000000003c000000010200000000001601000000000000000102"
    "0000000000160200000000000000040034000200000000001800ff011f0001020000000000052000000020020000"
    "0003140089001200010100000000000100000000";
const char kSambaV4[] =
    "0400040000000200040002000100e7266d5cc0ebd7f31d6a79efc5c24111457ee9d724023035a145ee020126cb17"
    "0000000000000000000000000000000000000000000000000000000000000000706f7369785f61636c0012af6589"
    "3b8add013d81cc6d4cf102e8b3033e8dddab025ef0ff630023ecac04fc8619146c57072400000000000000000000"
    "0000000000000000000000000000000000000000000001001490b4000000c400000000000000d400000001020000"
    "00000016010000000000000001020000000000160200000000000000040034000200000000001800ff011f000102"
    "00000000000520000000200200000003140089001200010100000000000100000000";

// The ACL of the values above.
const char kSambaDacl[] = "040034000200000000001800ff011f0001020000000000052000000020020000000314"
                          "0089001200010100000000000100000000";

StoredSecurity SambaSecurity() {
    StoredSecurity sd;
    sd.control = SE_SELF_RELATIVE | SE_DACL_PROTECTED | SE_DACL_PRESENT;
    sd.owner = MakeSid(22, {1, 0});
    sd.group = MakeSid(22, {2, 0});
    sd.dacl = FromHex(kSambaDacl);
    return sd;
}

void PutDword(std::vector<BYTE>& v, size_t at, DWORD value) {
    for (int i = 0; i < 4; ++i)
        v[at + i] = static_cast<BYTE>(value >> (8 * i));
}

DWORD GetDword(const std::vector<BYTE>& v, size_t at) {
    return v[at] | (v[at + 1] << 8) | (v[at + 2] << 16) | (static_cast<DWORD>(v[at + 3]) << 24);
}

// A value of the given version around the descriptor of sd: the body's fields
// (pointer id, hash type, hashes, description, time) filled with non-zero
// bytes, then the descriptor with its offsets counted from byte 0.
std::vector<BYTE> WrapVersion(WORD version, const StoredSecurity& sd,
                              const std::string& description = "posix_acl") {
    std::vector<BYTE> v1 = EncodeNtAcl(sd);
    std::vector<BYTE> out = {
        static_cast<BYTE>(version), 0, static_cast<BYTE>(version), 0, 0x00, 0x00, 0x02, 0x00};
    if (version >= 2) {
        out.insert(out.end(), {0x04, 0x00, 0x02, 0x00});
        if (version == 2) {
            out.insert(out.end(), 16, 0xAB);
        } else {
            out.insert(out.end(), {0x01, 0x00});
            out.insert(out.end(), 64, 0xCD);
            if (version == 4) {
                out.insert(out.end(), description.begin(), description.end());
                out.push_back(0);
                while (out.size() % 4 != 0)
                    out.push_back(0);
                out.insert(out.end(), 8, 0x11); // time
                out.insert(out.end(), 64, 0xEF);
            }
        }
        while (out.size() % 4 != 0)
            out.push_back(0);
    }
    size_t shift = out.size() - 8;
    out.insert(out.end(), v1.begin() + 8, v1.end());
    for (size_t field = 4; field <= 16; field += 4) {
        size_t at = out.size() - (v1.size() - 8) + field;
        DWORD offset = GetDword(out, at);
        if (offset != 0)
            PutDword(out, at, static_cast<DWORD>(offset + shift));
    }
    return out;
}

void ExpectSame(const StoredSecurity& want, const StoredSecurity& got) {
    EXPECT_EQ(want.control | SE_SELF_RELATIVE, got.control | SE_SELF_RELATIVE);
    EXPECT_EQ(want.owner, got.owner);
    EXPECT_EQ(want.group, got.group);
    EXPECT_EQ(want.sacl, got.sacl);
    EXPECT_EQ(want.dacl, got.dacl);
}

TEST(NtAclCodec, WritesVersionOneAsSambaDoes) {
    EXPECT_EQ(FromHex(kSambaV1), EncodeNtAcl(SambaSecurity()));
}

TEST(NtAclCodec, VersionOneOffsetsCountFromTheStartOfTheValue) {
    std::vector<BYTE> value = EncodeNtAcl(SambaSecurity());
    ASSERT_GE(value.size(), 28u);
    EXPECT_EQ(std::vector<BYTE>({1, 0, 1, 0, 0, 0, 2, 0}),
              std::vector<BYTE>(value.begin(), value.begin() + 8));
    EXPECT_EQ(28u, GetDword(value, 12)); // owner right after the 8 + 20 header bytes
    EXPECT_EQ(0u, GetDword(value, 20));  // no SACL
    EXPECT_EQ(SambaSecurity().owner, std::vector<BYTE>(value.begin() + 28, value.begin() + 44));
}

TEST(NtAclCodec, ReadsWhatSambaWrote) {
    for (const char* hex : {kSambaV1, kSambaV4}) {
        SCOPED_TRACE(hex);
        std::vector<BYTE> value = FromHex(hex);
        StoredSecurity got;
        ASSERT_EQ(ERROR_SUCCESS, DecodeNtAcl(value.data(), value.size(), got));
        StoredSecurity want = SambaSecurity();
        EXPECT_EQ(want.owner, got.owner);
        EXPECT_EQ(want.group, got.group);
        EXPECT_EQ(want.dacl, got.dacl);
        EXPECT_TRUE(got.sacl.empty());
        EXPECT_TRUE(got.control & SE_DACL_PROTECTED);
        EXPECT_TRUE(got.control & SE_DACL_PRESENT);
    }
}

// Descriptors whose parts come and go: each survives a write and a read in
// every version.
std::vector<StoredSecurity> SampleDescriptors() {
    std::vector<StoredSecurity> all;
    all.push_back(SambaSecurity());
    StoredSecurity nullDacl; // present but null: no access control
    nullDacl.control = SE_DACL_PRESENT;
    nullDacl.owner = MakeSid(22, {1, 1000});
    nullDacl.group = MakeSid(22, {2, 1000});
    all.push_back(nullDacl);
    StoredSecurity emptyDacl; // present and empty: no access at all
    emptyDacl.control = SE_DACL_PRESENT | SE_DACL_AUTO_INHERITED;
    emptyDacl.dacl = {ACL_REVISION, 0, 8, 0, 0, 0, 0, 0};
    all.push_back(emptyDacl);
    StoredSecurity withSacl = SambaSecurity();
    withSacl.sacl = {ACL_REVISION, 0, 8, 0, 0, 0, 0, 0};
    withSacl.control |= SE_SACL_PRESENT;
    all.push_back(withSacl);
    StoredSecurity longSid = SambaSecurity(); // 15 subauthorities, 68 bytes
    longSid.owner = MakeSid(5, {21, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
    all.push_back(longSid);
    return all;
}

TEST(NtAclCodec, RoundTripsEveryVersion) {
    for (const StoredSecurity& sd : SampleDescriptors()) {
        for (WORD version = 1; version <= 4; ++version) {
            SCOPED_TRACE(version);
            std::vector<BYTE> value = WrapVersion(version, sd);
            if (version == 1) {
                EXPECT_EQ(EncodeNtAcl(sd), value);
            }
            StoredSecurity got;
            ASSERT_EQ(ERROR_SUCCESS, DecodeNtAcl(value.data(), value.size(), got));
            ExpectSame(sd, got);
        }
    }
}

TEST(NtAclCodec, VersionFourFindsTheDescriptorAfterAnyDescription) {
    std::string description;
    for (int length = 0; length <= 9; ++length) {
        SCOPED_TRACE(length);
        std::vector<BYTE> value = WrapVersion(4, SambaSecurity(), description);
        StoredSecurity got;
        ASSERT_EQ(ERROR_SUCCESS, DecodeNtAcl(value.data(), value.size(), got));
        ExpectSame(SambaSecurity(), got);
        description += static_cast<char>('a' + length);
    }
}

TEST(NtAclCodec, TruncationAtEveryLengthIsAnError) {
    for (WORD version = 1; version <= 4; ++version) {
        std::vector<BYTE> value = WrapVersion(version, SambaSecurity());
        for (size_t length = 0; length < value.size(); ++length) {
            SCOPED_TRACE(std::to_string(version) + " cut at " + std::to_string(length));
            // A copy of exactly length bytes, so that a read past it is caught.
            std::vector<BYTE> cut(value.begin(), value.begin() + length);
            StoredSecurity got;
            EXPECT_EQ(ERROR_INVALID_SECURITY_DESCR, DecodeNtAcl(cut.data(), cut.size(), got));
        }
    }
}

TEST(NtAclCodec, RejectsUnknownVersionsAndNullPointers) {
    std::vector<BYTE> good = WrapVersion(4, SambaSecurity());
    struct Case {
        const char* name;
        size_t at;
        std::vector<BYTE> bytes;
    };
    const Case cases[] = {
        {"version 0", 0, {0, 0, 0, 0}},
        {"version 5", 0, {5, 0, 5, 0}},
        {"version 0xffff", 0, {0xff, 0xff, 0xff, 0xff}},
        {"level differs from version", 2, {3, 0}},
        {"null body pointer", 4, {0, 0, 0, 0}},
        {"null descriptor pointer", 8, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<BYTE> value = good;
        std::copy(c.bytes.begin(), c.bytes.end(), value.begin() + c.at);
        StoredSecurity got;
        EXPECT_EQ(ERROR_INVALID_SECURITY_DESCR, DecodeNtAcl(value.data(), value.size(), got));
    }
    StoredSecurity got;
    EXPECT_EQ(ERROR_INVALID_SECURITY_DESCR, DecodeNtAcl(nullptr, 0, got));
}

TEST(NtAclCodec, RejectsMalformedDescriptors) {
    std::vector<BYTE> good = EncodeNtAcl(SambaSecurity());
    // Byte 8 starts the descriptor; the owner SID is at 28, the DACL at 60.
    struct Case {
        const char* name;
        size_t at;
        std::vector<BYTE> bytes;
    };
    const Case cases[] = {
        {"descriptor revision 2", 8, {2}},
        {"owner offset past the end", 12, {0xff, 0xff, 0, 0}},
        {"owner offset huge", 12, {0xff, 0xff, 0xff, 0xff}},
        {"owner SID revision 2", 28, {2}},
        {"owner SID with 16 subauthorities", 29, {16}},
        {"group SID running past the end", 16, {104, 0, 0, 0}},
        {"DACL offset past the end", 24, {0xf0, 0, 0, 0}},
        {"DACL revision 9", 60, {9}},
        {"DACL size beyond the value", 62, {0xff, 0x00}},
        {"DACL size below its header", 62, {4, 0}},
        {"more ACEs than the DACL holds", 64, {3, 0}},
        {"ACE size beyond the DACL", 70, {0xff, 0}},
        {"ACE size zero", 70, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<BYTE> value = good;
        std::copy(c.bytes.begin(), c.bytes.end(), value.begin() + c.at);
        StoredSecurity got;
        EXPECT_EQ(ERROR_INVALID_SECURITY_DESCR, DecodeNtAcl(value.data(), value.size(), got));
    }
}

TEST(NtAclCodec, VersionFourWithoutTheEndOfItsDescriptionIsAnError) {
    std::vector<BYTE> value = WrapVersion(4, SambaSecurity());
    // Only the description, no zero after it and nothing else.
    std::vector<BYTE> head(value.begin(), value.begin() + 78);
    head.insert(head.end(), 40, 'x');
    StoredSecurity got;
    EXPECT_EQ(ERROR_INVALID_SECURITY_DESCR, DecodeNtAcl(head.data(), head.size(), got));
}

} // namespace
