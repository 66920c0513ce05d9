// TEMPORARY stand-in for the shared SID and descriptor helpers until they land on main.
#include "platform/posix/shared_shim.h"

#include <cstring>

namespace {
// Reads 16 bits little-endian, so the bytes 0x34, 0x12 give 0x1234, the order in which the ACL and
// descriptor fields below are read.
WORD Word(const BYTE* p) {
    return static_cast<WORD>(p[0] | (p[1] << 8));
}
DWORD Dword(const BYTE* p) {
    return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) |
           (static_cast<DWORD>(p[2]) << 16) | (static_cast<DWORD>(p[3]) << 24);
}
// Writes v little-endian: 0x00000014 becomes 14 00 00 00.
void PutDword(BYTE* p, DWORD v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<BYTE>(v >> (8 * i));
}
} // namespace

// Lays out revision 1, then the sub-authority count, then the 48-bit authority big-endian in bytes
// 2..7, then each sub-authority as a little-endian DWORD. MakeSid(5, {18}) is 12 bytes ending 12
// 00 00 00.
std::vector<BYTE> MakeSid(unsigned long long authority, std::initializer_list<DWORD> subs) {
    std::vector<BYTE> sid(8 + 4 * subs.size());
    sid[0] = 1;
    sid[1] = static_cast<BYTE>(subs.size());
    for (int i = 0; i < 6; ++i)
        sid[2 + i] = static_cast<BYTE>(authority >> (8 * (5 - i)));
    size_t at = 8;
    for (DWORD s : subs) {
        PutDword(&sid[at], s);
        at += 4;
    }
    return sid;
}

// Reads the authority back big-endian and prints each sub-authority in decimal, so MakeSid(5,
// {18}) gives S-1-5-18. The count byte must match the SID's real length, as ValidSidLength checks.
std::string SidToText(const BYTE* sid) {
    unsigned long long auth = 0;
    for (int i = 0; i < 6; ++i)
        auth = (auth << 8) | sid[2 + i];
    std::string text = "S-1-" + std::to_string(auth);
    for (int i = 0; i < sid[1]; ++i)
        text += "-" + std::to_string(Dword(sid + 8 + 4 * i));
    return text;
}

// The length is 8 plus 4 per sub-authority, so 3 sub-authorities need 20 bytes. It is 0 when the
// revision is not 1, there are more than 15 sub-authorities, or avail is too short.
size_t ValidSidLength(const BYTE* sid, size_t avail) {
    if (sid == nullptr || avail < 8 || sid[0] != 1 || sid[1] > 15)
        return 0;
    size_t len = 8 + 4 * static_cast<size_t>(sid[1]);
    return len <= avail ? len : 0;
}

// Copies into a LocalAlloc block, to be freed with LocalFree; null when allocation fails. Size 0
// gives a one-byte block with nothing copied.
void* LocalCopy(const void* data, size_t size) {
    void* mem = LocalAlloc(LMEM_FIXED, size);
    if (mem != nullptr && size > 0)
        memcpy(mem, data, size);
    return mem;
}

// Accepts ACL revision 2 or 4 whose declared size (bytes 2..3) is at least 8 and at most avail,
// and whose AceCount entries each fit inside that size. Returns the declared size, or 0.
size_t ValidAclLength(const BYTE* acl, size_t avail) {
    if (acl == nullptr || avail < 8 || (acl[0] != 2 && acl[0] != 4))
        return 0;
    size_t size = Word(acl + 2);
    if (size < 8 || size > avail)
        return 0;
    size_t at = 8;
    for (WORD i = 0, n = Word(acl + 4); i < n; ++i) {
        if (at + 4 > size)
            return 0;
        size_t aceSize = Word(acl + at + 2);
        if (aceSize < 8 || at + aceSize > size)
            return 0;
        // ACE types 0 and 1 carry a SID after their 4-byte header and 4-byte mask, and that SID
        // must be valid within the ACE.
        if ((acl[at] == 0 || acl[at] == 1) && ValidSidLength(acl + at + 8, aceSize - 8) == 0)
            return 0;
        at += aceSize;
    }
    return size;
}

PSECURITY_DESCRIPTOR BuildSelfRelativeSd(WORD control, const BYTE* owner, const BYTE* group,
                                         const BYTE* dacl) {
    // Owner and group are measured with room for at most 15 sub-authorities (68 bytes). The DACL
    // is copied by the size its own header gives.
    size_t ol = owner ? ValidSidLength(owner, 68) : 0, gl = group ? ValidSidLength(group, 68) : 0;
    size_t dl = dacl ? Word(dacl + 2) : 0;
    // The layout is a 20-byte header, then owner, group and DACL back to back. With a 12-byte
    // owner and no group or DACL, the block is 32 bytes and the owner offset is 20.
    BYTE* sd = static_cast<BYTE*>(LocalAlloc(LMEM_ZEROINIT, 20 + ol + gl + dl));
    if (sd == nullptr)
        return nullptr;
    // The descriptor is always marked self-relative, and SE_DACL_PRESENT is added only when a DACL
    // is given. No SACL is written, so its offset at bytes 12..15 stays zero from LMEM_ZEROINIT.
    control |= SE_SELF_RELATIVE;
    if (dacl)
        control |= SE_DACL_PRESENT;
    sd[0] = 1;
    sd[2] = static_cast<BYTE>(control);
    sd[3] = static_cast<BYTE>(control >> 8);
    size_t at = 20;
    if (owner) {
        PutDword(sd + 4, static_cast<DWORD>(at));
        memcpy(sd + at, owner, ol);
        at += ol;
    }
    if (group) {
        PutDword(sd + 8, static_cast<DWORD>(at));
        memcpy(sd + at, group, gl);
        at += gl;
    }
    if (dacl) {
        PutDword(sd + 16, static_cast<DWORD>(at));
        memcpy(sd + at, dacl, dl);
    }
    return sd;
}

// Fills parts with pointers into base, not copies, so base must outlive them. The part offsets
// count from base, not from sdOffset.
bool ParseSelfRelativeSd(const BYTE* base, size_t baseLen, size_t sdOffset, SdParts& parts) {
    if (sdOffset > baseLen || baseLen - sdOffset < 20)
        return false;
    const BYTE* sd = base + sdOffset;
    if (sd[0] != 1)
        return false;
    parts.control = Word(sd + 2);
    DWORD offs[4] = {Dword(sd + 4), Dword(sd + 8), Dword(sd + 12), Dword(sd + 16)};
    const BYTE** outs[4] = {&parts.owner, &parts.group, &parts.sacl, &parts.dacl};
    for (int i = 0; i < 4; ++i) {
        *outs[i] = nullptr;
        // Offset 0 means the part is absent and leaves it null. The first two parts are checked as
        // SIDs and the last two as ACLs, each against the bytes of base that remain past its
        // offset.
        if (offs[i] == 0)
            continue;
        if (offs[i] >= baseLen)
            return false;
        const BYTE* p = base + offs[i];
        size_t ok =
            i < 2 ? ValidSidLength(p, baseLen - offs[i]) : ValidAclLength(p, baseLen - offs[i]);
        if (ok == 0)
            return false;
        *outs[i] = p;
    }
    return true;
}
