// SIDs: the binary layout and the string forms.
//
// A SID is a revision byte (1), a subauthority count (at most 15), a 48-bit
// identifier authority stored big-endian, then the subauthorities as
// little-endian 32-bit numbers.
#include "platform/posix/winapi/security/security.h"
#include "platform/posix/winapi/byteorder.h"
#include "platform/posix/winapi/trace.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// A SID's fixed part is the revision byte, the count byte and the six authority bytes, so a SID
// with n subauthorities is 8 + 4n bytes long; S-1-5-32-544, for example, is 16 bytes.
const size_t kSidHeader = 8;

// Reads a decimal number of at most max at text[pos...], at least one digit.
bool ReadDecimal(const std::string& text, size_t& pos, ULONGLONG max, ULONGLONG& value) {
    // The limit is checked after every digit, so value stays at most max before each multiply.
    // Because every caller's max fits in 32 bits, value * 10 cannot overflow 64 bits. Leading
    // zeros are accepted, and "4294967296" fails at its last digit when max is 0xFFFFFFFF.
    size_t start = pos;
    value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        value = value * 10 + static_cast<ULONGLONG>(text[pos] - '0');
        if (value > max)
            return false;
        ++pos;
    }
    return pos > start;
}

// Reads "0x" and 1 to 12 hex digits (leading zeros allowed) into a 48-bit value.
bool ReadHexAuthority(const std::string& text, size_t& pos, ULONGLONG& value) {
    // This skips the "0x" or "0X" that the caller has already seen.
    pos += 2;
    size_t start = pos;
    value = 0;
    while (pos < text.size() && HexDigit(text[pos]) >= 0) {
        value = value << 4 | static_cast<ULONGLONG>(HexDigit(text[pos]));
        // Leading zeros leave value at 0 and so never reach the limit: "0x0000000000005" parses. A
        // thirteenth significant digit fails. Since value is at most 48 bits before the shift, the
        // shift cannot overflow.
        if (value > 0xFFFFFFFFFFFFull)
            return false;
        ++pos;
    }
    return pos > start;
}

bool ParseSidText(const std::string& text, std::vector<BYTE>& sid) {
    // The leading S may be in either case. The revision is read as a decimal up to 255 and must
    // then equal 1, so "S-01-..." is accepted and "S-2-..." is not.
    if (text.size() < 2 || (text[0] != 'S' && text[0] != 's') || text[1] != '-')
        return false;
    size_t pos = 2;
    ULONGLONG revision = 0;
    if (!ReadDecimal(text, pos, 0xFF, revision) || revision != SID_REVISION)
        return false;
    if (pos >= text.size() || text[pos] != '-')
        return false;
    ++pos;
    ULONGLONG authority = 0;
    // The hex form is used only when the authority starts with "0x" or "0X". A decimal authority
    // is limited to 32 bits, the same split that SidToText uses when it prints. So
    // "S-1-4294967296" fails, while "S-1-0x000100000000" parses.
    if (pos + 1 < text.size() && text[pos] == '0' &&
        (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
        if (!ReadHexAuthority(text, pos, authority))
            return false;
    } else if (!ReadDecimal(text, pos, 0xFFFFFFFFull, authority)) {
        return false;
    }
    std::vector<DWORD> subs;
    // Each subauthority needs a '-' before it, and a sixteenth one fails. A trailing '-' also
    // fails, because ReadDecimal needs at least one digit. "S-1-5", with no subauthorities, is
    // accepted.
    while (pos < text.size()) {
        if (text[pos] != '-' || subs.size() == SID_MAX_SUB_AUTHORITIES)
            return false;
        ++pos;
        ULONGLONG sub = 0;
        if (!ReadDecimal(text, pos, 0xFFFFFFFFull, sub))
            return false;
        subs.push_back(static_cast<DWORD>(sub));
    }
    sid = MakeSid(authority, subs);
    return true;
}

// Narrows SID text; units outside ASCII can be part of no SID string.
bool NarrowSidText(LPCWSTR text, std::string& narrow) {
    narrow.clear();
    // The text ends at the first zero unit. Any unit above 0x7F is refused, so the cast to char
    // never loses bits.
    for (const WCHAR* p = text; *p != 0; ++p) {
        if (*p > 0x7F)
            return false;
        narrow.push_back(static_cast<char>(*p));
    }
    return true;
}

bool ToSid(const std::string& text, PSID* sid) {
    std::vector<BYTE> bytes;
    // An alias of a domain that the machine cannot name now fails with the
    // reason the accounts layer gives; any other text with ERROR_INVALID_SID.
    DWORD before = GetLastError();
    // ERROR_INVALID_SID is set first, so a plain parse failure reports it. AliasToSid may replace
    // it with the error from the accounts layer. On success, the caller's earlier last error is
    // put back.
    SetLastError(ERROR_INVALID_SID);
    if (!TextToSid(text, bytes))
        return false;
    SetLastError(before);
    // On failure, LocalCopy has already set ERROR_NOT_ENOUGH_MEMORY, and *sid is left as it was.
    void* copy = LocalCopy(bytes.data(), bytes.size());
    if (copy == nullptr)
        return false;
    *sid = copy;
    return true;
}

} // namespace

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

namespace {

template <typename List> std::vector<BYTE> SidOf(ULONGLONG authority, const List& subAuthorities) {
    std::vector<BYTE> sid;
    sid.reserve(kSidHeader + 4 * subAuthorities.size());
    sid.push_back(SID_REVISION);
    sid.push_back(static_cast<BYTE>(subAuthorities.size()));
    // The authority is written most significant byte first: 5 becomes 00 00 00 00 00 05.
    for (int i = 5; i >= 0; --i)
        sid.push_back(static_cast<BYTE>(authority >> (8 * i)));
    for (DWORD sub : subAuthorities)
        PutLe32(sid, sub);
    return sid;
}

} // namespace

std::vector<BYTE> MakeSid(ULONGLONG authority, std::initializer_list<DWORD> subAuthorities) {
    return SidOf(authority, subAuthorities);
}

std::vector<BYTE> MakeSid(ULONGLONG authority, const std::vector<DWORD>& subAuthorities) {
    return SidOf(authority, subAuthorities);
}

size_t ValidSidLength(const BYTE* sid, size_t avail) {
    // The count is checked against 15 before the length is derived from it. A count of 2 gives 8 +
    // 8 = 16, which must fit within avail.
    if (sid == nullptr || avail < kSidHeader)
        return 0;
    if (sid[0] != SID_REVISION || sid[1] > SID_MAX_SUB_AUTHORITIES)
        return 0;
    size_t length = kSidHeader + 4u * sid[1];
    return length <= avail ? length : 0;
}

// The six big-endian authority bytes are read from offset 2. The caller must supply at least 8
// bytes.
ULONGLONG SidAuthority(const BYTE* sid) {
    ULONGLONG value = 0;
    for (int i = 0; i < 6; ++i)
        value = value << 8 | sid[2 + i];
    return value;
}

std::vector<BYTE> AppendRid(const std::vector<BYTE>& domainSid, DWORD rid) {
    // A domain that already has 15 subauthorities is refused, because the count byte would pass
    // the limit. So is a vector with bytes beyond its valid SID length. For example, a 20-byte
    // S-1-5-21-a-b-c with rid 500 becomes 24 bytes with a count of 4.
    if (domainSid.size() < kSidHeader || domainSid[1] >= SID_MAX_SUB_AUTHORITIES ||
        ValidSidLength(domainSid.data(), domainSid.size()) != domainSid.size())
        return std::vector<BYTE>();
    std::vector<BYTE> sid = domainSid;
    sid[1] = static_cast<BYTE>(sid[1] + 1);
    PutLe32(sid, rid);
    return sid;
}

bool SplitRid(const std::vector<BYTE>& sid, const std::vector<BYTE>& domainSid, DWORD& rid) {
    // AppendRid(domainSid, 0) serves only as a check that domainSid is valid. The memcmp from byte
    // 2 covers the authority and every domain subauthority. The count byte and revision byte are
    // compared separately, so sid must be valid too.
    if (sid.size() != domainSid.size() + 4 || sid.size() < kSidHeader + 4 ||
        sid[1] != domainSid[1] + 1 || AppendRid(domainSid, 0).empty() ||
        memcmp(sid.data() + 2, domainSid.data() + 2, domainSid.size() - 2) != 0 ||
        sid[0] != domainSid[0])
        return false;
    rid = ReadLe32(sid.data() + sid.size() - 4);
    return true;
}

// Appends value in decimal (capture writes a SID text for every trustee, so
// this avoids the formatted-output machinery).
void AppendDecimal(std::string& text, ULONGLONG value) {
    // Twenty digits hold the largest 64-bit value, 18446744073709551615.
    char digits[20];
    int n = 0;
    // Digits come out least significant first and are appended in reverse. The do-while makes 0
    // print as "0".
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0)
        text += digits[--n];
}

std::string SidToText(const BYTE* sid) {
    ULONGLONG authority = SidAuthority(sid);
    std::string text = "S-1-";
    // The 24 bytes cover "S-1-" plus the widest authority, and each subauthority adds at most 11
    // (a '-' and 10 digits).
    text.reserve(24 + 11 * sid[1]);
    // An authority of 2^32 or more prints as zero-padded hex: 2^32 becomes "0x000100000000", which
    // ParseSidText reads back.
    if (authority <= 0xFFFFFFFFull) {
        AppendDecimal(text, authority);
    } else {
        char buf[32];
        snprintf(buf, sizeof buf, "0x%012llX", static_cast<unsigned long long>(authority));
        text += buf;
    }
    // The count comes from sid[1], so sid must already be a valid SID.
    for (BYTE i = 0; i < sid[1]; ++i) {
        text += '-';
        AppendDecimal(text, ReadLe32(sid + kSidHeader + 4 * i));
    }
    return text;
}

bool TextToSid(const std::string& text, std::vector<BYTE>& sid) {
    // Only text of exactly two characters goes to the alias table; no S-1 text is that short.
    if (text.size() == 2)
        return AliasToSid(text, sid);
    return ParseSidText(text, sid);
}

void* LocalCopy(const void* data, size_t size) {
    void* mem = LocalAlloc(LMEM_FIXED, size);
    if (mem == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // A size of 0 still allocates a block; the copy is skipped, so data may then be null.
    if (size != 0)
        memcpy(mem, data, size);
    return mem;
}

BOOL IsValidSid(PSID sid) {
    // With SIZE_MAX as the available size, only the revision and count are checked, not how far
    // the caller's buffer reaches.
    return ValidSidLength(static_cast<const BYTE*>(sid), SIZE_MAX) != 0 ? TRUE : FALSE;
}

DWORD GetLengthSid(PSID sid) {
    return static_cast<DWORD>(ValidSidLength(static_cast<const BYTE*>(sid), SIZE_MAX));
}

BOOL EqualSid(PSID a, PSID b) {
    size_t lenA = ValidSidLength(static_cast<const BYTE*>(a), SIZE_MAX);
    size_t lenB = ValidSidLength(static_cast<const BYTE*>(b), SIZE_MAX);
    if (lenA == 0 || lenB == 0) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    // On success the last error is cleared, so a caller can tell unequal SIDs (FALSE with 0) from
    // invalid ones (FALSE with ERROR_INVALID_SID).
    SetLastError(ERROR_SUCCESS);
    return lenA == lenB && memcmp(a, b, lenA) == 0 ? TRUE : FALSE;
}

BOOL IsWellKnownSid(PSID sid, WELL_KNOWN_SID_TYPE type) {
    return IsWellKnownSidType(static_cast<const BYTE*>(sid), type) ? TRUE : FALSE;
}

namespace {

// The S-1 text of a SID in a LocalAlloc'd string of Char.
template <typename Char> BOOL SidToLocalText(PSID sid, Char** text) {
    if (sid == nullptr || text == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!IsValidSid(sid)) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    const std::string s = SidToText(static_cast<const BYTE*>(sid));
    // Each char widens to one unit because SID text is all ASCII.
    const std::basic_string<Char> units(s.begin(), s.end()); // ASCII
    // The +1 copies the terminating zero.
    void* copy = LocalCopy(units.c_str(), (units.size() + 1) * sizeof(Char));
    if (copy == nullptr)
        return FALSE;
    *text = static_cast<Char*>(copy);
    return TRUE;
}

} // namespace

BOOL ConvertSidToStringSidA(PSID sid, LPSTR* text) {
    return SidToLocalText(sid, text);
}

BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text) {
    return SidToLocalText(sid, text);
}

BOOL ConvertStringSidToSidA(LPCSTR text, PSID* sid) {
    if (text == nullptr || sid == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Calls with a null argument return before the trace, so they are never reported.
    TraceCall("ConvertStringSidToSidA", text);
    return ToSid(text, sid) ? TRUE : FALSE;
}

BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid) {
    if (text == nullptr || sid == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string narrow;
    // Non-ASCII text fails before it is traced and before any parsing.
    if (!NarrowSidText(text, narrow)) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    TraceCall("ConvertStringSidToSidW", narrow);
    return ToSid(narrow, sid) ? TRUE : FALSE;
}
