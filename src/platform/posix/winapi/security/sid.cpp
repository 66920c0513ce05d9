// SIDs: binary layout, string forms, SDDL aliases, well-known types.
//
// A SID is a revision byte (1), a subauthority count (at most 15), a 48-bit
// identifier authority stored big-endian, then the subauthorities as
// little-endian 32-bit numbers.
#include "platform/posix/winapi/security/security.h"
#include "platform/posix/winapi/byteorder.h"
#include "platform/posix/winapi/accounts/accounts.h"
#include "platform/posix/winapi/trace.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

const size_t kSidHeader = 8;

ULONGLONG Authority(const BYTE* sid) {
    ULONGLONG value = 0;
    for (int i = 0; i < 6; ++i)
        value = value << 8 | sid[2 + i];
    return value;
}

// Where an alias's SID comes from.
enum class Base { Fixed, Domain };

struct AliasEntry {
    const char* alias;
    Base base;
    ULONGLONG authority; // Fixed only
    std::initializer_list<DWORD> subs;
};

// The two-letter SID strings of SDDL. Domain-, machine- and forest-relative
// aliases all name accounts of the machine's own domain, since this machine is
// its own domain and forest.
const AliasEntry kAliases[] = {
    {"AA", Base::Fixed, 5, {32, 579}}, {"AC", Base::Fixed, 15, {2, 1}},
    {"AN", Base::Fixed, 5, {7}},       {"AO", Base::Fixed, 5, {32, 548}},
    {"AP", Base::Domain, 0, {525}},    {"AS", Base::Fixed, 18, {1}},
    {"AU", Base::Fixed, 5, {11}},      {"BA", Base::Fixed, 5, {32, 544}},
    {"BG", Base::Fixed, 5, {32, 546}}, {"BO", Base::Fixed, 5, {32, 551}},
    {"BU", Base::Fixed, 5, {32, 545}}, {"CA", Base::Domain, 0, {517}},
    {"CD", Base::Fixed, 5, {32, 574}}, {"CG", Base::Fixed, 3, {1}},
    {"CN", Base::Domain, 0, {522}},    {"CO", Base::Fixed, 3, {0}},
    {"CY", Base::Fixed, 5, {32, 569}}, {"DA", Base::Domain, 0, {512}},
    {"DC", Base::Domain, 0, {515}},    {"DD", Base::Domain, 0, {516}},
    {"DG", Base::Domain, 0, {514}},    {"DU", Base::Domain, 0, {513}},
    {"EA", Base::Domain, 0, {519}},    {"ED", Base::Fixed, 5, {9}},
    {"EK", Base::Domain, 0, {527}},    {"ER", Base::Fixed, 5, {32, 573}},
    {"ES", Base::Fixed, 5, {32, 576}}, {"HA", Base::Fixed, 5, {32, 578}},
    {"HI", Base::Fixed, 16, {12288}},  {"IS", Base::Fixed, 5, {32, 568}},
    {"IU", Base::Fixed, 5, {4}},       {"KA", Base::Domain, 0, {526}},
    {"LA", Base::Domain, 0, {500}},    {"LG", Base::Domain, 0, {501}},
    {"LS", Base::Fixed, 5, {19}},      {"LU", Base::Fixed, 5, {32, 559}},
    {"LW", Base::Fixed, 16, {4096}},   {"ME", Base::Fixed, 16, {8192}},
    {"MP", Base::Fixed, 16, {8448}},   {"MS", Base::Fixed, 5, {32, 577}},
    {"MU", Base::Fixed, 5, {32, 558}}, {"NO", Base::Fixed, 5, {32, 556}},
    {"NS", Base::Fixed, 5, {20}},      {"NU", Base::Fixed, 5, {2}},
    {"OW", Base::Fixed, 3, {4}},       {"PA", Base::Domain, 0, {520}},
    {"PO", Base::Fixed, 5, {32, 550}}, {"PS", Base::Fixed, 5, {10}},
    {"PU", Base::Fixed, 5, {32, 547}}, {"RA", Base::Fixed, 5, {32, 575}},
    {"RC", Base::Fixed, 5, {12}},      {"RD", Base::Fixed, 5, {32, 555}},
    {"RE", Base::Fixed, 5, {32, 552}}, {"RM", Base::Fixed, 5, {32, 580}},
    {"RO", Base::Domain, 0, {498}},    {"RS", Base::Domain, 0, {553}},
    {"RU", Base::Fixed, 5, {32, 554}}, {"SA", Base::Domain, 0, {518}},
    {"SI", Base::Fixed, 16, {16384}},  {"SO", Base::Fixed, 5, {32, 549}},
    {"SS", Base::Fixed, 18, {2}},      {"SU", Base::Fixed, 5, {6}},
    {"SY", Base::Fixed, 5, {18}},      {"UD", Base::Fixed, 5, {84, 0, 0, 0, 0, 0}},
    {"WD", Base::Fixed, 1, {0}},       {"WR", Base::Fixed, 5, {33}},
};

std::vector<BYTE> AliasSid(const AliasEntry& entry) {
    if (entry.base == Base::Fixed)
        return MakeSid(entry.authority, entry.subs);
    std::vector<BYTE> sid = LocalDomainSid();
    for (DWORD rid : entry.subs) {
        PutLe32(sid, rid);
        ++sid[1];
    }
    return sid;
}

// The well-known SID types 0 to 58, in their numeric order.
enum class Kind { Fixed, Domain, LogonId };

struct WellKnownEntry {
    Kind kind;
    ULONGLONG authority;
    std::initializer_list<DWORD> subs; // for Domain: the one RID
};

const WellKnownEntry kWellKnown[] = {
    {Kind::Fixed, 0, {0}},       // 0 null
    {Kind::Fixed, 1, {0}},       // 1 world
    {Kind::Fixed, 2, {0}},       // 2 local
    {Kind::Fixed, 3, {0}},       // 3 creator owner
    {Kind::Fixed, 3, {1}},       // 4 creator group
    {Kind::Fixed, 3, {2}},       // 5 creator owner server
    {Kind::Fixed, 3, {3}},       // 6 creator group server
    {Kind::Fixed, 5, {}},        // 7 NT authority
    {Kind::Fixed, 5, {1}},       // 8 dialup
    {Kind::Fixed, 5, {2}},       // 9 network
    {Kind::Fixed, 5, {3}},       // 10 batch
    {Kind::Fixed, 5, {4}},       // 11 interactive
    {Kind::Fixed, 5, {6}},       // 12 service
    {Kind::Fixed, 5, {7}},       // 13 anonymous
    {Kind::Fixed, 5, {8}},       // 14 proxy
    {Kind::Fixed, 5, {9}},       // 15 enterprise controllers
    {Kind::Fixed, 5, {10}},      // 16 self
    {Kind::Fixed, 5, {11}},      // 17 authenticated users
    {Kind::Fixed, 5, {12}},      // 18 restricted code
    {Kind::Fixed, 5, {13}},      // 19 terminal server
    {Kind::Fixed, 5, {14}},      // 20 remote logon
    {Kind::LogonId, 5, {5}},     // 21 logon ids S-1-5-5-X-Y
    {Kind::Fixed, 5, {18}},      // 22 local system
    {Kind::Fixed, 5, {19}},      // 23 local service
    {Kind::Fixed, 5, {20}},      // 24 network service
    {Kind::Fixed, 5, {32}},      // 25 builtin domain
    {Kind::Fixed, 5, {32, 544}}, // 26 administrators
    {Kind::Fixed, 5, {32, 545}}, // 27 users
    {Kind::Fixed, 5, {32, 546}}, // 28 guests
    {Kind::Fixed, 5, {32, 547}}, // 29 power users
    {Kind::Fixed, 5, {32, 548}}, // 30 account operators
    {Kind::Fixed, 5, {32, 549}}, // 31 server operators
    {Kind::Fixed, 5, {32, 550}}, // 32 print operators
    {Kind::Fixed, 5, {32, 551}}, // 33 backup operators
    {Kind::Fixed, 5, {32, 552}}, // 34 replicator
    {Kind::Fixed, 5, {32, 554}}, // 35 pre-Windows 2000 compatible access
    {Kind::Fixed, 5, {32, 555}}, // 36 remote desktop users
    {Kind::Fixed, 5, {32, 556}}, // 37 network configuration operators
    {Kind::Domain, 0, {500}},    // 38 administrator
    {Kind::Domain, 0, {501}},    // 39 guest
    {Kind::Domain, 0, {502}},    // 40 krbtgt
    {Kind::Domain, 0, {512}},    // 41 domain admins
    {Kind::Domain, 0, {513}},    // 42 domain users
    {Kind::Domain, 0, {514}},    // 43 domain guests
    {Kind::Domain, 0, {515}},    // 44 domain computers
    {Kind::Domain, 0, {516}},    // 45 domain controllers
    {Kind::Domain, 0, {517}},    // 46 cert publishers
    {Kind::Domain, 0, {518}},    // 47 schema admins
    {Kind::Domain, 0, {519}},    // 48 enterprise admins
    {Kind::Domain, 0, {520}},    // 49 group policy creator owners
    {Kind::Domain, 0, {553}},    // 50 RAS and IAS servers
    {Kind::Fixed, 5, {64, 10}},  // 51 NTLM authentication
    {Kind::Fixed, 5, {64, 21}},  // 52 digest authentication
    {Kind::Fixed, 5, {64, 14}},  // 53 SChannel authentication
    {Kind::Fixed, 5, {15}},      // 54 this organization
    {Kind::Fixed, 5, {1000}},    // 55 other organization
    {Kind::Fixed, 5, {32, 557}}, // 56 incoming forest trust builders
    {Kind::Fixed, 5, {32, 558}}, // 57 performance monitor users
    {Kind::Fixed, 5, {32, 559}}, // 58 performance log users
};

// Reads a decimal number of at most max at text[pos...], at least one digit.
bool ReadDecimal(const std::string& text, size_t& pos, ULONGLONG max, ULONGLONG& value) {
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
    pos += 2;
    size_t start = pos;
    value = 0;
    while (pos < text.size() && HexDigit(text[pos]) >= 0) {
        value = value << 4 | static_cast<ULONGLONG>(HexDigit(text[pos]));
        if (value > 0xFFFFFFFFFFFFull)
            return false;
        ++pos;
    }
    return pos > start;
}

bool ParseSidText(const std::string& text, std::vector<BYTE>& sid) {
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
    if (pos + 1 < text.size() && text[pos] == '0' &&
        (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
        if (!ReadHexAuthority(text, pos, authority))
            return false;
    } else if (!ReadDecimal(text, pos, 0xFFFFFFFFull, authority)) {
        return false;
    }
    std::vector<DWORD> subs;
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
    for (const WCHAR* p = text; *p != 0; ++p) {
        if (*p > 0x7F)
            return false;
        narrow.push_back(static_cast<char>(*p));
    }
    return true;
}

bool ToSid(const std::string& text, PSID* sid) {
    std::vector<BYTE> bytes;
    if (!TextToSid(text, bytes)) {
        SetLastError(ERROR_INVALID_SID);
        return false;
    }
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
    if (sid == nullptr || avail < kSidHeader)
        return 0;
    if (sid[0] != SID_REVISION || sid[1] > SID_MAX_SUB_AUTHORITIES)
        return 0;
    size_t length = kSidHeader + 4u * sid[1];
    return length <= avail ? length : 0;
}

// Appends value in decimal (capture writes a SID text for every trustee, so
// this avoids the formatted-output machinery).
void AppendDecimal(std::string& text, ULONGLONG value) {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0)
        text += digits[--n];
}

std::string SidToText(const BYTE* sid) {
    ULONGLONG authority = Authority(sid);
    std::string text = "S-1-";
    text.reserve(24 + 11 * sid[1]);
    if (authority <= 0xFFFFFFFFull) {
        AppendDecimal(text, authority);
    } else {
        char buf[32];
        snprintf(buf, sizeof buf, "0x%012llX", static_cast<unsigned long long>(authority));
        text += buf;
    }
    for (BYTE i = 0; i < sid[1]; ++i) {
        text += '-';
        AppendDecimal(text, ReadLe32(sid + kSidHeader + 4 * i));
    }
    return text;
}

namespace {

// Every alias's SID, in the order of kAliases, built once: aliases are turned
// into SIDs and back for every ACE that capture and restore handle.
const std::vector<std::vector<BYTE>>& AliasSids() {
    static const std::vector<std::vector<BYTE>> sids = [] {
        std::vector<std::vector<BYTE>> all;
        for (const AliasEntry& entry : kAliases)
            all.push_back(AliasSid(entry));
        return all;
    }();
    return sids;
}

} // namespace

bool AliasToSid(const std::string& alias, std::vector<BYTE>& sid) {
    if (alias.size() != 2)
        return false;
    for (size_t i = 0; i < sizeof kAliases / sizeof kAliases[0]; ++i) {
        if (alias[0] == kAliases[i].alias[0] && alias[1] == kAliases[i].alias[1]) {
            sid = AliasSids()[i];
            return true;
        }
    }
    return false;
}

const char* SidAlias(const BYTE* sid) {
    const std::vector<std::vector<BYTE>>& sids = AliasSids();
    // The first 8 bytes (revision, count, authority) of each alias's SID as
    // one number: most SIDs differ from most aliases there already.
    static const std::vector<uint64_t> heads = [&sids] {
        std::vector<uint64_t> all;
        for (const std::vector<BYTE>& aliasSid : sids) {
            uint64_t head;
            memcpy(&head, aliasSid.data(), sizeof head);
            all.push_back(head);
        }
        return all;
    }();
    size_t length = ValidSidLength(sid, SIZE_MAX);
    if (length == 0)
        return nullptr;
    uint64_t head;
    memcpy(&head, sid, sizeof head);
    for (size_t i = 0; i < sids.size(); ++i)
        if (heads[i] == head && sids[i].size() == length &&
            memcmp(sid + kSidHeader, sids[i].data() + kSidHeader, length - kSidHeader) == 0)
            return kAliases[i].alias;
    return nullptr;
}

bool TextToSid(const std::string& text, std::vector<BYTE>& sid) {
    if (text.size() == 2)
        return AliasToSid(text, sid);
    return ParseSidText(text, sid);
}

const std::vector<BYTE>& LocalDomainSid() {
    // The three subauthorities come from the machine's 128-bit id, so that
    // every run on one machine agrees, and machines differ. Without a usable
    // id a hash of whatever the file holds (or of nothing) is used.
    static const std::vector<BYTE> sid = [] {
        // On a Samba server, the server's own SID, as its Windows clients see it.
        std::vector<BYTE> server;
        if (ServerDomainSid(server))
            return server;
        std::string id;
        std::ifstream in("/etc/machine-id");
        if (in)
            id.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        while (!id.empty() && (id.back() == '\n' || id.back() == '\r' || id.back() == ' '))
            id.pop_back();
        DWORD parts[3] = {0, 0, 0};
        bool hex = id.size() == 32;
        for (char c : id)
            hex = hex && HexDigit(c) >= 0;
        if (hex) {
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 8; ++j)
                    parts[i] = parts[i] << 4 | static_cast<DWORD>(HexDigit(id[8 * i + j]));
        } else {
            uint64_t h = 1469598103934665603ull;
            for (int i = 0; i < 3; ++i) {
                for (char c : id)
                    h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
                h = (h ^ static_cast<uint64_t>(i)) * 1099511628211ull;
                parts[i] = static_cast<DWORD>(h >> 32);
            }
        }
        return MakeSid(5, {21, parts[0], parts[1], parts[2]});
    }();
    return sid;
}

void* LocalCopy(const void* data, size_t size) {
    void* mem = LocalAlloc(LMEM_FIXED, size);
    if (mem == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (size != 0)
        memcpy(mem, data, size);
    return mem;
}

BOOL IsValidSid(PSID sid) {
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
    SetLastError(ERROR_SUCCESS);
    return lenA == lenB && memcmp(a, b, lenA) == 0 ? TRUE : FALSE;
}

BOOL IsWellKnownSid(PSID sid, WELL_KNOWN_SID_TYPE type) {
    const BYTE* bytes = static_cast<const BYTE*>(sid);
    size_t len = ValidSidLength(bytes, SIZE_MAX);
    if (len == 0 || type < 0 ||
        static_cast<size_t>(type) >= sizeof kWellKnown / sizeof kWellKnown[0])
        return FALSE;
    // Compared in place: capture asks this for every type of every trustee.
    // The first 8 bytes (revision, count, authority) that each type's SIDs
    // have, as one number, turn most types away at once.
    static const std::vector<uint64_t> heads = [] {
        std::vector<uint64_t> all;
        for (const WellKnownEntry& entry : kWellKnown) {
            std::vector<BYTE> sid;
            if (entry.kind == Kind::Fixed)
                sid = MakeSid(entry.authority, entry.subs);
            else if (entry.kind == Kind::LogonId)
                sid = MakeSid(5, {5, 0, 0});
            else {
                sid = LocalDomainSid(); // and one RID
                sid.resize(sid.size() + 4);
                ++sid[1];
            }
            uint64_t head;
            memcpy(&head, sid.data(), sizeof head);
            all.push_back(head);
        }
        return all;
    }();
    uint64_t head;
    memcpy(&head, bytes, sizeof head);
    if (head != heads[static_cast<size_t>(type)])
        return FALSE;
    const WellKnownEntry& entry = kWellKnown[type];
    switch (entry.kind) {
    case Kind::Fixed: {
        if (bytes[1] != entry.subs.size() || Authority(bytes) != entry.authority)
            return FALSE;
        const BYTE* sub = bytes + kSidHeader;
        for (DWORD want : entry.subs) {
            if (ReadLe32(sub) != want)
                return FALSE;
            sub += 4;
        }
        return TRUE;
    }
    case Kind::Domain: {
        // The machine's domain SID followed by the one RID.
        const std::vector<BYTE>& domain = LocalDomainSid();
        return len == domain.size() + 4 && bytes[1] == domain[1] + 1 &&
                       memcmp(bytes + 2, domain.data() + 2, domain.size() - 2) == 0 &&
                       ReadLe32(bytes + domain.size()) == *entry.subs.begin()
                   ? TRUE
                   : FALSE;
    }
    case Kind::LogonId:
        return bytes[1] == 3 && Authority(bytes) == 5 && ReadLe32(bytes + kSidHeader) == 5 ? TRUE
                                                                                           : FALSE;
    }
    return FALSE;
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
    const std::basic_string<Char> units(s.begin(), s.end()); // ASCII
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
    TraceCall("ConvertStringSidToSidA", text);
    return ToSid(text, sid) ? TRUE : FALSE;
}

BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid) {
    if (text == nullptr || sid == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string narrow;
    if (!NarrowSidText(text, narrow)) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    TraceCall("ConvertStringSidToSidW", narrow);
    return ToSid(narrow, sid) ? TRUE : FALSE;
}
