// The security.NTACL attribute codec: the exact bytes of version 1 with its
// digest, reading of versions 1 to 4 (version 1 with and without a digest),
// rejection of every malformed or truncated value, and keys of ext4's
// attribute-block cache that differ for distinct descriptors.
#include "platform/posix/winapi/files/ntacl.h"
#include "platform/posix/winapi/security/security.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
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

std::string ToHex(const std::vector<BYTE>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (BYTE b : bytes) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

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

// The offsets of the descriptor's parts in a version 1 value: owner, group,
// SACL, DACL.
std::vector<DWORD> PartOffsets(const std::vector<BYTE>& value) {
    return {GetDword(value, 12), GetDword(value, 16), GetDword(value, 20), GetDword(value, 24)};
}

// A version 1 value without its digest: the four bytes before the last part
// taken out, and the offsets after them moved back.
std::vector<BYTE> WithoutDigest(const std::vector<BYTE>& value) {
    std::vector<DWORD> offsets = PartOffsets(value);
    DWORD last = 0;
    for (DWORD offset : offsets)
        last = std::max(last, offset);
    std::vector<BYTE> out = value;
    out.erase(out.begin() + last - kNtAclDigestSize, out.begin() + last);
    for (size_t field = 12; field <= 24; field += 4)
        if (offsets[(field - 12) / 4] == last)
            PutDword(out, field, last - static_cast<DWORD>(kNtAclDigestSize));
    return out;
}

// The value Samba writes for a descriptor (version 1, through --use-ntvfs),
// with the DACL moved 4 bytes on and the digest of the whole in front of it.
TEST(NtAclCodec, WritesSambasVersionOneWithADigestBeforeTheDacl) {
    const std::vector<BYTE> samba = FromHex(kSambaV1);
    const std::vector<BYTE> value = EncodeNtAcl(SambaSecurity());
    ASSERT_EQ(samba.size() + 4, value.size());
    // Up to the DACL offset and from the owner to the end of the group: Samba's bytes.
    EXPECT_EQ(std::vector<BYTE>(samba.begin(), samba.begin() + 24),
              std::vector<BYTE>(value.begin(), value.begin() + 24));
    EXPECT_EQ(GetDword(samba, 24) + 4, GetDword(value, 24));
    EXPECT_EQ(std::vector<BYTE>(samba.begin() + 28, samba.begin() + 60),
              std::vector<BYTE>(value.begin() + 28, value.begin() + 60));
    // Then the digest, then Samba's DACL, which ends the value.
    std::vector<BYTE> zeroed = value;
    PutDword(zeroed, 60, 0);
    EXPECT_EQ(NtAclDigest(zeroed.data(), zeroed.size()), GetDword(value, 60));
    EXPECT_EQ(std::vector<BYTE>(samba.begin() + 60, samba.end()),
              std::vector<BYTE>(value.begin() + 64, value.end()));
    EXPECT_EQ(samba, WithoutDigest(value));
    // The exact bytes, so that a change of the layout or the digest is seen:
    // equal descriptors must keep giving equal values, on every version of
    // the tool, for ext4 to share their blocks.
    EXPECT_EQ("0100010000000200010004901c0000002c00000000000000400000000102000000000016010000000000"
              "000001020000000000160200000000000000" +
                  std::string("8760ab3b") +
                  "040034000200000000001800ff011f000102000000000005200000002002000000031400890012"
                  "00010100000000000100000000",
              ToHex(value));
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

// Whatever parts a descriptor has, the digest stands in front of the last one,
// no offset points into it, and the value ends with that part: a reader that
// checks that the whole value was read finds nothing left over.
TEST(NtAclCodec, DigestStandsBeforeTheLastPart) {
    const std::vector<BYTE> owner = MakeSid(22, {1, 1000});
    const std::vector<BYTE> group = MakeSid(22, {2, 100});
    const std::vector<BYTE> acl = {ACL_REVISION, 0, 8, 0, 0, 0, 0, 0};
    struct Case {
        const char* name;
        bool hasOwner, hasGroup, hasSacl, hasDacl;
        int last; // the part the digest precedes: 0 owner ... 3 DACL; -1 none
    } cases[] = {
        {"owner, group, DACL", true, true, false, true, 3},
        {"owner, group, SACL, DACL", true, true, true, true, 3},
        {"owner, group, null DACL", true, true, false, false, 1},
        {"owner, group, SACL", true, true, true, false, 2},
        {"owner alone", true, false, false, false, 0},
        {"DACL alone", false, false, false, true, 3},
        {"nothing", false, false, false, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoredSecurity sd;
        sd.control = SE_DACL_PRESENT;
        if (c.hasOwner)
            sd.owner = owner;
        if (c.hasGroup)
            sd.group = group;
        if (c.hasSacl) {
            sd.sacl = acl;
            sd.control |= SE_SACL_PRESENT;
        }
        if (c.hasDacl)
            sd.dacl = acl;
        const std::vector<BYTE> value = EncodeNtAcl(sd);
        const std::vector<DWORD> offsets = PartOffsets(value);
        const std::vector<BYTE>* parts[] = {&sd.owner, &sd.group, &sd.sacl, &sd.dacl};
        size_t expectedSize = 28 + (c.last >= 0 ? kNtAclDigestSize : 0);
        size_t at = 28;
        for (int i = 0; i < 4; ++i) {
            if (parts[i]->empty()) {
                EXPECT_EQ(0u, offsets[i]) << i;
                continue;
            }
            if (i == c.last) {
                std::vector<BYTE> zeroed = value;
                PutDword(zeroed, at, 0);
                EXPECT_EQ(NtAclDigest(zeroed.data(), zeroed.size()), GetDword(value, at));
                at += kNtAclDigestSize;
            }
            EXPECT_EQ(at, offsets[i]) << i;
            at += parts[i]->size();
            expectedSize += parts[i]->size();
        }
        EXPECT_EQ(expectedSize, value.size());
        if (c.last >= 0) {
            EXPECT_EQ(value.size(), offsets[c.last] + parts[c.last]->size());
        }
        StoredSecurity got;
        ASSERT_EQ(ERROR_SUCCESS, DecodeNtAcl(value.data(), value.size(), got));
        ExpectSame(sd, got);
        EXPECT_EQ(value, EncodeNtAcl(got));
    }
}

// Version 1 values with and without the digest read as the same descriptor.
TEST(NtAclCodec, ReadsVersionOneWithAndWithoutTheDigest) {
    for (const StoredSecurity& sd : SampleDescriptors()) {
        const std::vector<BYTE> value = EncodeNtAcl(sd);
        for (const std::vector<BYTE>& v : {value, WithoutDigest(value)}) {
            SCOPED_TRACE(v.size());
            StoredSecurity got;
            ASSERT_EQ(ERROR_SUCCESS, DecodeNtAcl(v.data(), v.size(), got));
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
    // Byte 8 starts the descriptor; the owner SID is at 28, the group SID at
    // 44, the digest at 60, the DACL at 64.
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
        {"group SID running past the end", 16, {108, 0, 0, 0}},
        {"DACL offset past the end", 24, {0xf0, 0, 0, 0}},
        {"DACL revision 9", 64, {9}},
        {"DACL size beyond the value", 66, {0xff, 0x00}},
        {"DACL size below its header", 66, {4, 0}},
        {"more ACEs than the DACL holds", 68, {3, 0}},
        {"ACE size beyond the DACL", 74, {0xff, 0}},
        {"ACE size zero", 74, {0, 0}},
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

// ---- ext4's attribute-block keys ----

// The hash ext4 gives one extended attribute (the kernel's e_hash, documented
// with ext4's on-disk format): over the name without its namespace prefix, a
// byte at a time, the hash is rotated left 5 bits and the byte XORed in; then
// over the value, one little-endian 32-bit word at a time (the last one padded
// with zeros), rotated left 16 bits and the word XORed in. A block holding one
// attribute is kept in ext4's cache of shareable blocks under the entry's hash
// rotated 16 bits into a zero start, which is the entry's hash itself; a new
// block is compared byte for byte with every cached block of the same key.
DWORD Ext4AttributeHash(const char* name, const std::vector<BYTE>& value) {
    DWORD hash = 0;
    for (const char* c = name; *c != 0; ++c)
        hash = (hash << 5) ^ (hash >> 27) ^ static_cast<unsigned char>(*c);
    for (size_t at = 0; at < value.size(); at += 4) {
        DWORD word = 0;
        for (size_t i = 0; i < 4 && at + i < value.size(); ++i)
            word |= static_cast<DWORD>(value[at + i]) << (8 * i);
        hash = (hash << 16) ^ (hash >> 16) ^ word;
    }
    return hash;
}

DWORD Ext4BlockKey(const std::vector<BYTE>& value) {
    return Ext4AttributeHash("NTACL", value);
}

// A descriptor from SDDL with owner and group.
StoredSecurity FromSddl(const std::string& sddl) {
    PSECURITY_DESCRIPTOR psd = nullptr;
    StoredSecurity sd;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &psd,
                                                              nullptr)) {
        ADD_FAILURE() << sddl;
        return sd;
    }
    SdParts parts = {};
    const BYTE* base = static_cast<const BYTE*>(psd);
    EXPECT_TRUE(ParseSelfRelativeSd(base, 65536, 0, parts)) << sddl;
    sd.control = parts.control;
    sd.owner.assign(parts.owner, parts.owner + ValidSidLength(parts.owner, 68));
    sd.group.assign(parts.group, parts.group + ValidSidLength(parts.group, 68));
    sd.dacl.assign(parts.dacl, parts.dacl + ValidAclLength(parts.dacl, 65536));
    LocalFree(psd);
    return sd;
}

// Descriptors as a file server holds them: 40 owners and 20 groups (Unix User
// and Unix Group SIDs, as an unmapped server stores them), each pair with the
// DACLs that mode bits give (naming the owner, then the group, then Everyone),
// with inherited share DACLs that name the owner (CREATOR OWNER made concrete)
// and fixed groups, and with one DACL that names neither.
std::vector<StoredSecurity> ServerDescriptors() {
    const char* modes[][3] = {{"0x1f019f", "0x120089", "0x120089"},
                              {"0x1f019f", "0x120089", "0x0"},
                              {"0x1f019f", "0x0", "0x0"},
                              {"0x1f019f", "0x1f019f", "0x120089"}};
    std::vector<StoredSecurity> all;
    for (int u = 0; u < 40; ++u) {
        for (int g = 0; g < 20; ++g) {
            const std::string owner = "S-1-22-1-" + std::to_string(61000 + u);
            const std::string group = "S-1-22-2-" + std::to_string(62000 + g);
            const std::string og = "O:" + owner + "G:" + group;
            for (const auto& m : modes)
                all.push_back(FromSddl(og + "D:(A;;" + m[0] + ";;;" + owner + ")(A;;" + m[1] +
                                       ";;;" + group + ")(A;;" + m[2] + ";;;WD)"));
            all.push_back(FromSddl(og + "D:AI(A;ID;FA;;;" + owner + ")(A;ID;FA;;;SY)(A;ID;FA;;;" +
                                   "S-1-22-2-500)(A;ID;0x1301bf;;;S-1-22-2-501)(A;ID;FR;;;" +
                                   "S-1-22-2-502)"));
            all.push_back(
                FromSddl(og + "D:PAI(A;;FA;;;" + owner + ")(A;;FA;;;SY)(A;;FR;;;" + group + ")"));
            all.push_back(FromSddl(og + "D:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;AU)"));
        }
    }
    return all;
}

// Distinct descriptors give distinct values and distinct keys: no write has
// to compare its block with blocks of other descriptors. Without the digest
// (version 1 as Samba writes it) the owner's and group's words cancel and the
// same descriptors crowd onto a handful of keys.
TEST(NtAclExt4, DistinctDescriptorsGetDistinctKeys) {
    const std::vector<StoredSecurity> all = ServerDescriptors();
    std::set<std::vector<BYTE>> values, plain;
    std::set<DWORD> keys;
    std::map<DWORD, size_t> plainKeys;
    for (const StoredSecurity& sd : all) {
        const std::vector<BYTE> value = EncodeNtAcl(sd);
        if (values.insert(value).second)
            keys.insert(Ext4BlockKey(value));
        const std::vector<BYTE> without = WithoutDigest(value);
        if (plain.insert(without).second)
            ++plainKeys[Ext4BlockKey(without)];
    }
    ASSERT_EQ(all.size(), values.size()) << "the descriptors are not distinct";
    EXPECT_EQ(values.size(), keys.size());
    size_t crowded = 0;
    for (const auto& k : plainKeys)
        crowded = std::max(crowded, k.second);
    EXPECT_LT(plainKeys.size() * 10, plain.size()) << "the layout without the digest spreads";
    EXPECT_GE(crowded, 800u) << "the layout without the digest spreads";
}

// Pairs of descriptors that differ in one thing only. Without the digest each
// pair's two values fall on one key: the words that differ stand an even
// number of words apart and change alike (the owner's or group's id where the
// descriptor names it and where the DACL does again; an ACE's mask and its
// trustee's last id, four words apart, changed by the same bits), so their
// rotations cancel. With the digest every pair gets two keys.
TEST(NtAclExt4, DescriptorsThatDifferInOneThingGetDistinctKeys) {
    struct Case {
        const char* name;
        const char* first;
        const char* second;
    } cases[] = {
        {"only the owner",
         "O:S-1-22-1-61000G:S-1-22-2-62000D:(A;;0x1f019f;;;S-1-22-1-61000)"
         "(A;;0x120089;;;S-1-22-2-62000)(A;;0x120089;;;WD)",
         "O:S-1-22-1-61007G:S-1-22-2-62000D:(A;;0x1f019f;;;S-1-22-1-61007)"
         "(A;;0x120089;;;S-1-22-2-62000)(A;;0x120089;;;WD)"},
        {"only the group",
         "O:S-1-22-1-61000G:S-1-22-2-62000D:(A;;0x1f019f;;;S-1-22-1-61000)"
         "(A;;0x120089;;;S-1-22-2-62000)(A;;0x120089;;;WD)",
         "O:S-1-22-1-61000G:S-1-22-2-62013D:(A;;0x1f019f;;;S-1-22-1-61000)"
         "(A;;0x120089;;;S-1-22-2-62013)(A;;0x120089;;;WD)"},
        {"only the owner, inherited share DACL",
         "O:S-1-22-1-61000G:S-1-22-2-62000D:AI(A;ID;FA;;;S-1-22-1-61000)(A;ID;FA;;;SY)"
         "(A;ID;0x1301bf;;;S-1-22-2-501)",
         "O:S-1-22-1-61100G:S-1-22-2-62000D:AI(A;ID;FA;;;S-1-22-1-61100)(A;ID;FA;;;SY)"
         "(A;ID;0x1301bf;;;S-1-22-2-501)"},
        {"only one ACE",
         "O:S-1-22-1-61000G:S-1-22-2-62000D:(A;;FA;;;SY)(A;;0x1200a9;;;S-1-22-1-1000)",
         "O:S-1-22-1-61000G:S-1-22-2-62000D:(A;;FA;;;SY)(A;;0x1200ab;;;S-1-22-1-1002)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<BYTE> first = EncodeNtAcl(FromSddl(c.first));
        const std::vector<BYTE> second = EncodeNtAcl(FromSddl(c.second));
        ASSERT_NE(first, second);
        ASSERT_NE(WithoutDigest(first), WithoutDigest(second));
        EXPECT_EQ(Ext4BlockKey(WithoutDigest(first)), Ext4BlockKey(WithoutDigest(second)))
            << "the pair does not show the collision of the layout without the digest";
        EXPECT_NE(Ext4BlockKey(first), Ext4BlockKey(second));
    }
}

// Equal descriptors give equal values, so that ext4 still shares one block
// among the files that have them.
TEST(NtAclExt4, EqualDescriptorsGiveEqualValues) {
    const std::vector<StoredSecurity> a = ServerDescriptors();
    const std::vector<StoredSecurity> b = ServerDescriptors();
    for (size_t i = 0; i < a.size(); i += 97)
        EXPECT_EQ(EncodeNtAcl(a[i]), EncodeNtAcl(b[i])) << i;
}

// The hash above is ext4's: the keys read from an ext4 image (h_hash of the
// block and e_hash of its one entry, equal) after each value was written to a
// file there (Linux 6.18).
TEST(NtAclExt4, HashIsTheOneExt4Stores) {
    EXPECT_EQ(0x07b5981fu, Ext4BlockKey(FromHex(kSambaV1)));
    EXPECT_EQ(0xffdd3b27u, Ext4BlockKey(EncodeNtAcl(SambaSecurity())));
}
} // namespace
