// Encoding and decoding of the security.NTACL attribute value.
#include "platform/posix/winapi/files/ntacl.h"
#include "platform/posix/winapi/byteorder.h"
#include "platform/posix/winapi/security/security.h"

#include <cstring>

const char kNtAclAttribute[] = "security.NTACL";

namespace {

// Sizes of the NDR fields that come before the descriptor in versions 2 to 4.
const size_t kHeaderSize = 8;    // version, level, pointer id of the body
const size_t kPointerSize = 4;   // pointer id of the descriptor inside the body
const size_t kHashV2Size = 16;   // MD5 of the descriptor
const size_t kHashTypeSize = 2;  // uint16 hash type
const size_t kHashSize = 64;     // hash of the descriptor (and of the system ACL)
const size_t kNtTimeSize = 8;    // NTTIME, aligned to 4 as NDR aligns it
const size_t kSdHeaderSize = 20; // self-relative descriptor header

size_t AlignUp4(size_t at) {
    return (at + 3) & ~static_cast<size_t>(3);
}

// Where the descriptor of a body of the given version starts, or 0 when the
// value is too short or a pointer in it is null.
size_t DescriptorOffset(const BYTE* value, size_t size, WORD version) {
    if (version == 1)
        return kHeaderSize;
    // Versions 2 to 4: the body is a structure whose first field is the
    // descriptor's pointer id; the descriptor follows the structure.
    size_t at = kHeaderSize;
    if (size < at + kPointerSize || ReadLe32(value + at) == 0)
        return 0;
    at += kPointerSize;
    if (version == 2) {
        at += kHashV2Size;
    } else {
        at += kHashTypeSize + kHashSize;
        if (version == 4) {
            // A zero-terminated description, then the time and a second hash.
            if (at >= size)
                return 0;
            const void* end = memchr(value + at, 0, size - at);
            if (end == nullptr)
                return 0;
            at = static_cast<size_t>(static_cast<const BYTE*>(end) - value) + 1;
            at = AlignUp4(at) + kNtTimeSize + kHashSize;
        }
    }
    at = AlignUp4(at);
    return at <= size ? at : 0;
}

void CopyPart(const BYTE* part, size_t length, std::vector<BYTE>& out) {
    out.assign(part, part + length);
}

} // namespace

DWORD NtAclDigest(const BYTE* value, size_t size) {
    // FNV-1a over the bytes (the digest's own bytes are zero while it is
    // worked out), then the finalizer of MurmurHash3, which lets every input
    // bit reach every output bit (FNV-1a's lowest bit alone is only the
    // parity of the bytes' lowest bits).
    DWORD h = 2166136261u;
    for (size_t i = 0; i < size; ++i) {
        h ^= value[i];
        h *= 16777619u;
    }
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h;
}

std::vector<BYTE> EncodeNtAcl(const StoredSecurity& sd) {
    const std::vector<BYTE>* parts[] = {&sd.owner, &sd.group, &sd.sacl, &sd.dacl};
    // The digest goes in front of the last part present (the DACL whenever
    // there is one), so that the value still ends with a part of the
    // descriptor: readers that check that every byte was read accept it.
    const std::vector<BYTE>* last = nullptr;
    for (const std::vector<BYTE>* part : parts)
        if (!part->empty())
            last = part;
    const size_t digestSize = last != nullptr ? kNtAclDigestSize : 0;

    std::vector<BYTE> out;
    out.reserve(kHeaderSize + kSdHeaderSize + digestSize + sd.owner.size() + sd.group.size() +
                sd.sacl.size() + sd.dacl.size());
    PutLe16(out, 1);
    PutLe16(out, 1);
    PutLe32(out, 0x00020000);

    WORD control = static_cast<WORD>(sd.control | SE_SELF_RELATIVE);
    if (!sd.dacl.empty())
        control |= SE_DACL_PRESENT;
    if (!sd.sacl.empty())
        control |= SE_SACL_PRESENT;
    size_t at = out.size() + kSdHeaderSize;
    size_t digestAt = 0;
    DWORD offsets[4] = {};
    for (size_t i = 0; i < 4; ++i) {
        if (parts[i]->empty())
            continue;
        if (parts[i] == last) {
            digestAt = at;
            at += digestSize;
        }
        offsets[i] = static_cast<DWORD>(at);
        at += parts[i]->size();
    }

    out.push_back(SECURITY_DESCRIPTOR_REVISION);
    out.push_back(0);
    PutLe16(out, control);
    for (DWORD offset : offsets)
        PutLe32(out, offset);
    for (const std::vector<BYTE>* part : parts) {
        if (part == last)
            out.insert(out.end(), digestSize, 0);
        out.insert(out.end(), part->begin(), part->end());
    }
    if (digestSize != 0)
        SetLe32(out.data() + digestAt, NtAclDigest(out.data(), out.size()));
    return out;
}

DWORD DecodeNtAcl(const BYTE* value, size_t size, StoredSecurity& sd) {
    sd = StoredSecurity();
    if (value == nullptr || size < kHeaderSize)
        return ERROR_INVALID_SECURITY_DESCR;
    WORD version = ReadLe16(value);
    if (version < 1 || version > 4 || ReadLe16(value + 2) != version || ReadLe32(value + 4) == 0)
        return ERROR_INVALID_SECURITY_DESCR;
    size_t sdOffset = DescriptorOffset(value, size, version);
    if (sdOffset == 0)
        return ERROR_INVALID_SECURITY_DESCR;

    SdParts parts = {};
    if (!ParseSelfRelativeSd(value, size, sdOffset, parts))
        return ERROR_INVALID_SECURITY_DESCR;
    const BYTE* end = value + size;
    if (parts.owner != nullptr)
        CopyPart(parts.owner, ValidSidLength(parts.owner, end - parts.owner), sd.owner);
    if (parts.group != nullptr)
        CopyPart(parts.group, ValidSidLength(parts.group, end - parts.group), sd.group);
    if (parts.sacl != nullptr)
        CopyPart(parts.sacl, ValidAclLength(parts.sacl, end - parts.sacl), sd.sacl);
    if (parts.dacl != nullptr)
        CopyPart(parts.dacl, ValidAclLength(parts.dacl, end - parts.dacl), sd.dacl);
    sd.control = parts.control;
    return ERROR_SUCCESS;
}
