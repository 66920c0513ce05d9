// The fixed SIDs: every SID whose value Windows fixes, once each, with its
// SDDL alias, its well-known SID type number and the account name and domain
// that Windows reports for it — whichever of these it has.
//
// A relative SID is the SID of one of the machine's domains with one RID: the
// machine's own account domain (LA, LG), the domain it is a member of (DU, DA
// ...) or that domain's forest root (EA, SA ...), as RelativeBaseSid names
// them. The logon SIDs of type 21 are S-1-5-5-X-Y for any X and Y.
#include "platform/posix/winapi/byteorder.h"
#include "platform/posix/winapi/security/security.h"

#include <cstdint>
#include <cstring>

namespace {

enum Base {
    kAbsolute,        // the authority and subauthorities given
    kMachineRelative, // the machine's own account domain and the one RID given
    kDomainRelative,  // the domain the machine is a member of and the RID
    kForestRelative,  // that domain's forest root and the RID
    kLogonSession,    // S-1-5-5-X-Y (type 21)
};

const char* const kNtAuthority = "NT AUTHORITY";
const char* const kBuiltin = "BUILTIN";

struct FixedSid {
    const char* alias; // two-letter SDDL alias, or nullptr
    int type;          // well-known SID type number, or -1
    Base base;
    ULONGLONG authority;
    std::initializer_list<DWORD> subs;
    const char* name; // account name as Windows reports it, or nullptr
    const char* domain;
    SID_NAME_USE use;
};

// clang-format off
const FixedSid kFixedSids[] = {
    // alias, type, base, authority, subauthorities, name, domain, account type
    {nullptr, 0, kAbsolute, 0, {0}, "NULL SID", "", SidTypeWellKnownGroup},
    {"WD", 1, kAbsolute, 1, {0}, "Everyone", "", SidTypeWellKnownGroup},
    {nullptr, 2, kAbsolute, 2, {0}, "LOCAL", "", SidTypeWellKnownGroup},
    {nullptr, -1, kAbsolute, 2, {1}, "CONSOLE LOGON", "", SidTypeWellKnownGroup},
    {"CO", 3, kAbsolute, 3, {0}, "CREATOR OWNER", "", SidTypeWellKnownGroup},
    {"CG", 4, kAbsolute, 3, {1}, "CREATOR GROUP", "", SidTypeWellKnownGroup},
    {nullptr, 5, kAbsolute, 3, {2}, "CREATOR OWNER SERVER", "", SidTypeWellKnownGroup},
    {nullptr, 6, kAbsolute, 3, {3}, "CREATOR GROUP SERVER", "", SidTypeWellKnownGroup},
    {"OW", -1, kAbsolute, 3, {4}, "OWNER RIGHTS", "", SidTypeWellKnownGroup},
    {nullptr, 7, kAbsolute, 5, {}, nullptr, nullptr, SidTypeUnknown}, // NT authority
    {nullptr, 8, kAbsolute, 5, {1}, "DIALUP", kNtAuthority, SidTypeWellKnownGroup},
    {"NU", 9, kAbsolute, 5, {2}, "NETWORK", kNtAuthority, SidTypeWellKnownGroup},
    {nullptr, 10, kAbsolute, 5, {3}, "BATCH", kNtAuthority, SidTypeWellKnownGroup},
    {"IU", 11, kAbsolute, 5, {4}, "INTERACTIVE", kNtAuthority, SidTypeWellKnownGroup},
    {nullptr, 21, kLogonSession, 5, {5}, nullptr, nullptr, SidTypeUnknown}, // logon ids S-1-5-5-X-Y
    {"SU", 12, kAbsolute, 5, {6}, "SERVICE", kNtAuthority, SidTypeWellKnownGroup},
    {"AN", 13, kAbsolute, 5, {7}, "ANONYMOUS LOGON", kNtAuthority, SidTypeWellKnownGroup},
    {nullptr, 14, kAbsolute, 5, {8}, "PROXY", kNtAuthority, SidTypeWellKnownGroup},
    {"ED", 15, kAbsolute, 5, {9}, "ENTERPRISE DOMAIN CONTROLLERS", kNtAuthority, SidTypeWellKnownGroup},
    {"PS", 16, kAbsolute, 5, {10}, "SELF", kNtAuthority, SidTypeWellKnownGroup},
    {"AU", 17, kAbsolute, 5, {11}, "Authenticated Users", kNtAuthority, SidTypeWellKnownGroup},
    {"RC", 18, kAbsolute, 5, {12}, "RESTRICTED", kNtAuthority, SidTypeWellKnownGroup},
    {nullptr, 19, kAbsolute, 5, {13}, "TERMINAL SERVER USER", kNtAuthority, SidTypeWellKnownGroup},
    {nullptr, 20, kAbsolute, 5, {14}, "REMOTE INTERACTIVE LOGON", kNtAuthority, SidTypeWellKnownGroup},
    {nullptr, 54, kAbsolute, 5, {15}, "This Organization", kNtAuthority, SidTypeWellKnownGroup},
    {nullptr, -1, kAbsolute, 5, {17}, "IUSR", kNtAuthority, SidTypeWellKnownGroup},
    {"SY", 22, kAbsolute, 5, {18}, "SYSTEM", kNtAuthority, SidTypeWellKnownGroup},
    {"LS", 23, kAbsolute, 5, {19}, "LOCAL SERVICE", kNtAuthority, SidTypeWellKnownGroup},
    {"NS", 24, kAbsolute, 5, {20}, "NETWORK SERVICE", kNtAuthority, SidTypeWellKnownGroup},
    {nullptr, 25, kAbsolute, 5, {32}, "BUILTIN", kBuiltin, SidTypeDomain},
    {"BA", 26, kAbsolute, 5, {32, 544}, "Administrators", kBuiltin, SidTypeAlias},
    {"BU", 27, kAbsolute, 5, {32, 545}, "Users", kBuiltin, SidTypeAlias},
    {"BG", 28, kAbsolute, 5, {32, 546}, "Guests", kBuiltin, SidTypeAlias},
    {"PU", 29, kAbsolute, 5, {32, 547}, "Power Users", kBuiltin, SidTypeAlias},
    {"AO", 30, kAbsolute, 5, {32, 548}, "Account Operators", kBuiltin, SidTypeAlias},
    {"SO", 31, kAbsolute, 5, {32, 549}, "Server Operators", kBuiltin, SidTypeAlias},
    {"PO", 32, kAbsolute, 5, {32, 550}, "Print Operators", kBuiltin, SidTypeAlias},
    {"BO", 33, kAbsolute, 5, {32, 551}, "Backup Operators", kBuiltin, SidTypeAlias},
    {"RE", 34, kAbsolute, 5, {32, 552}, "Replicator", kBuiltin, SidTypeAlias},
    {"RU", 35, kAbsolute, 5, {32, 554}, "Pre-Windows 2000 Compatible Access", kBuiltin, SidTypeAlias},
    {"RD", 36, kAbsolute, 5, {32, 555}, "Remote Desktop Users", kBuiltin, SidTypeAlias},
    {"NO", 37, kAbsolute, 5, {32, 556}, "Network Configuration Operators", kBuiltin, SidTypeAlias},
    {nullptr, 56, kAbsolute, 5, {32, 557}, "Incoming Forest Trust Builders", kBuiltin, SidTypeAlias},
    {"MU", 57, kAbsolute, 5, {32, 558}, "Performance Monitor Users", kBuiltin, SidTypeAlias},
    {"LU", 58, kAbsolute, 5, {32, 559}, "Performance Log Users", kBuiltin, SidTypeAlias},
    {nullptr, -1, kAbsolute, 5, {32, 560}, "Windows Authorization Access Group", kBuiltin, SidTypeAlias},
    {nullptr, -1, kAbsolute, 5, {32, 561}, "Terminal Server License Servers", kBuiltin, SidTypeAlias},
    {nullptr, -1, kAbsolute, 5, {32, 562}, "Distributed COM Users", kBuiltin, SidTypeAlias},
    {"IS", -1, kAbsolute, 5, {32, 568}, "IIS_IUSRS", kBuiltin, SidTypeAlias},
    {"CY", -1, kAbsolute, 5, {32, 569}, "Cryptographic Operators", kBuiltin, SidTypeAlias},
    {"ER", -1, kAbsolute, 5, {32, 573}, "Event Log Readers", kBuiltin, SidTypeAlias},
    {"CD", -1, kAbsolute, 5, {32, 574}, "Certificate Service DCOM Access", kBuiltin, SidTypeAlias},
    {"RA", -1, kAbsolute, 5, {32, 575}, "RDS Remote Access Servers", kBuiltin, SidTypeAlias},
    {"ES", -1, kAbsolute, 5, {32, 576}, "RDS Endpoint Servers", kBuiltin, SidTypeAlias},
    {"MS", -1, kAbsolute, 5, {32, 577}, "RDS Management Servers", kBuiltin, SidTypeAlias},
    {"HA", -1, kAbsolute, 5, {32, 578}, "Hyper-V Administrators", kBuiltin, SidTypeAlias},
    {"AA", -1, kAbsolute, 5, {32, 579}, "Access Control Assistance Operators", kBuiltin, SidTypeAlias},
    {"RM", -1, kAbsolute, 5, {32, 580}, "Remote Management Users", kBuiltin, SidTypeAlias},
    {nullptr, -1, kAbsolute, 5, {32, 583}, "Device Owners", kBuiltin, SidTypeAlias},
    {nullptr, -1, kAbsolute, 5, {32, 584}, "User Mode Hardware Operators", kBuiltin, SidTypeAlias},
    {nullptr, -1, kAbsolute, 5, {32, 585}, "OpenSSH Users", kBuiltin, SidTypeAlias},
    {"WR", -1, kAbsolute, 5, {33}, nullptr, nullptr, SidTypeUnknown},
    {nullptr, 51, kAbsolute, 5, {64, 10}, "NTLM Authentication", kNtAuthority, SidTypeWellKnownGroup},
    {nullptr, 53, kAbsolute, 5, {64, 14}, "SChannel Authentication", kNtAuthority, SidTypeWellKnownGroup},
    {nullptr, 52, kAbsolute, 5, {64, 21}, "Digest Authentication", kNtAuthority, SidTypeWellKnownGroup},
    {nullptr, -1, kAbsolute, 5, {80, 956008885, 3418522649, 1831038044, 1853292631, 2271478464}, "TrustedInstaller", "NT SERVICE", SidTypeWellKnownGroup},
    {"UD", -1, kAbsolute, 5, {84, 0, 0, 0, 0, 0}, nullptr, nullptr, SidTypeUnknown},
    {nullptr, -1, kAbsolute, 5, {113}, "Local account", kNtAuthority, SidTypeWellKnownGroup},
    {nullptr, -1, kAbsolute, 5, {114}, "Local account and member of Administrators group", kNtAuthority, SidTypeWellKnownGroup},
    {nullptr, 55, kAbsolute, 5, {1000}, "Other Organization", kNtAuthority, SidTypeWellKnownGroup},
    {"AC", -1, kAbsolute, 15, {2, 1}, "ALL APPLICATION PACKAGES", "APPLICATION PACKAGE AUTHORITY", SidTypeWellKnownGroup},
    {nullptr, -1, kAbsolute, 15, {2, 2}, "ALL RESTRICTED APPLICATION PACKAGES", "APPLICATION PACKAGE AUTHORITY", SidTypeWellKnownGroup},
    {"LW", -1, kAbsolute, 16, {4096}, "Low Mandatory Level", "Mandatory Label", SidTypeLabel},
    {"ME", -1, kAbsolute, 16, {8192}, "Medium Mandatory Level", "Mandatory Label", SidTypeLabel},
    {"MP", -1, kAbsolute, 16, {8448}, nullptr, nullptr, SidTypeUnknown},
    {"HI", -1, kAbsolute, 16, {12288}, "High Mandatory Level", "Mandatory Label", SidTypeLabel},
    {"SI", -1, kAbsolute, 16, {16384}, "System Mandatory Level", "Mandatory Label", SidTypeLabel},
    {"AS", -1, kAbsolute, 18, {1}, nullptr, nullptr, SidTypeUnknown},
    {"SS", -1, kAbsolute, 18, {2}, nullptr, nullptr, SidTypeUnknown},
    {"RO", -1, kForestRelative, 0, {498}, nullptr, nullptr, SidTypeUnknown},
    {"LA", 38, kMachineRelative, 0, {500}, nullptr, nullptr, SidTypeUnknown}, // administrator
    {"LG", 39, kMachineRelative, 0, {501}, nullptr, nullptr, SidTypeUnknown}, // guest
    {nullptr, 40, kDomainRelative, 0, {502}, nullptr, nullptr, SidTypeUnknown}, // krbtgt
    {"DA", 41, kDomainRelative, 0, {512}, nullptr, nullptr, SidTypeUnknown}, // domain admins
    {"DU", 42, kDomainRelative, 0, {513}, nullptr, nullptr, SidTypeUnknown}, // domain users
    {"DG", 43, kDomainRelative, 0, {514}, nullptr, nullptr, SidTypeUnknown}, // domain guests
    {"DC", 44, kDomainRelative, 0, {515}, nullptr, nullptr, SidTypeUnknown}, // domain computers
    {"DD", 45, kDomainRelative, 0, {516}, nullptr, nullptr, SidTypeUnknown}, // domain controllers
    {"CA", 46, kDomainRelative, 0, {517}, nullptr, nullptr, SidTypeUnknown}, // cert publishers
    {"SA", 47, kForestRelative, 0, {518}, nullptr, nullptr, SidTypeUnknown}, // schema admins
    {"EA", 48, kForestRelative, 0, {519}, nullptr, nullptr, SidTypeUnknown}, // enterprise admins
    {"PA", 49, kDomainRelative, 0, {520}, nullptr, nullptr, SidTypeUnknown}, // group policy creator owners
    {"CN", -1, kDomainRelative, 0, {522}, nullptr, nullptr, SidTypeUnknown},
    {"AP", -1, kDomainRelative, 0, {525}, nullptr, nullptr, SidTypeUnknown},
    {"KA", -1, kDomainRelative, 0, {526}, nullptr, nullptr, SidTypeUnknown},
    {"EK", -1, kForestRelative, 0, {527}, nullptr, nullptr, SidTypeUnknown},
    {"RS", 50, kDomainRelative, 0, {553}, nullptr, nullptr, SidTypeUnknown}, // RAS and IAS servers
};
// clang-format on

const size_t kFixedCount = sizeof kFixedSids / sizeof kFixedSids[0];
const int kWellKnownTypes = 59; // 0 to 58

// The domain SID that a relative row is relative to; null for an absolute row
// and when the machine cannot name the domain now (with the last error set).
const std::vector<BYTE>* BaseOfRow(const FixedSid& row) {
    switch (row.base) {
    case kMachineRelative:
        return RelativeBaseSid(kMachineBase);
    case kDomainRelative:
        return RelativeBaseSid(kDomainBase);
    case kForestRelative:
        return RelativeBaseSid(kForestRootBase);
    default:
        return nullptr;
    }
}

bool IsRelative(const FixedSid& row) {
    return row.base == kMachineRelative || row.base == kDomainRelative ||
           row.base == kForestRelative;
}

// A row's SID; false when it is relative to a domain the machine cannot name.
bool SidOfRow(const FixedSid& row, std::vector<BYTE>& sid) {
    switch (row.base) {
    case kAbsolute:
        sid = MakeSid(row.authority, row.subs);
        return true;
    case kLogonSession:
        sid = MakeSid(5, {5, 0, 0});
        return true;
    default: {
        const std::vector<BYTE>* base = BaseOfRow(row);
        if (base == nullptr)
            return false;
        sid = AppendRid(*base, *row.subs.begin());
        return !sid.empty();
    }
    }
}

// Every absolute row's SID, in the table's order (empty for the relative
// rows), built once: aliases are turned into SIDs and back for every ACE that
// capture and restore handle.
const std::vector<std::vector<BYTE>>& AbsoluteSids() {
    static const std::vector<std::vector<BYTE>> sids = [] {
        std::vector<std::vector<BYTE>> all;
        for (const FixedSid& row : kFixedSids) {
            std::vector<BYTE> sid;
            if (!IsRelative(row))
                SidOfRow(row, sid);
            all.push_back(sid);
        }
        return all;
    }();
    return sids;
}

// The row of each well-known type number.
const std::vector<const FixedSid*>& TypeRows() {
    static const std::vector<const FixedSid*> rows = [] {
        std::vector<const FixedSid*> byType(kWellKnownTypes, nullptr);
        for (const FixedSid& row : kFixedSids)
            if (row.type >= 0 && row.type < kWellKnownTypes)
                byType[static_cast<size_t>(row.type)] = &row;
        return byType;
    }();
    return rows;
}

ULONGLONG Authority(const BYTE* sid) {
    ULONGLONG value = 0;
    for (int i = 0; i < 6; ++i)
        value = value << 8 | sid[2 + i];
    return value;
}

const size_t kSidHeader = 8;

} // namespace

bool AliasToSid(const std::string& alias, std::vector<BYTE>& sid) {
    if (alias.size() != 2)
        return false;
    for (size_t i = 0; i < kFixedCount; ++i) {
        const char* a = kFixedSids[i].alias;
        if (a != nullptr && alias[0] == a[0] && alias[1] == a[1]) {
            if (IsRelative(kFixedSids[i]))
                return SidOfRow(kFixedSids[i], sid);
            sid = AbsoluteSids()[i];
            return true;
        }
    }
    return false;
}

namespace {

// Whether sid (length bytes, valid) is base (a domain's SID, or null when the
// machine cannot name that domain) with one more subauthority, rid. Compared
// in place.
bool IsRelativeSid(const std::vector<BYTE>* base, DWORD rid, const BYTE* sid, size_t length) {
    return base != nullptr && length == base->size() + 4 && sid[1] == (*base)[1] + 1 &&
           memcmp(sid + 2, base->data() + 2, base->size() - 2) == 0 &&
           ReadLe32(sid + base->size()) == rid;
}

bool IsRowSid(const FixedSid& row, const BYTE* sid, size_t length) {
    return IsRelativeSid(BaseOfRow(row), *row.subs.begin(), sid, length);
}

} // namespace

const char* SidAlias(const BYTE* sid) {
    // The absolute rows with an alias, and the first 8 bytes (revision,
    // count, authority) of each one's SID as one number: most SIDs differ
    // from most aliases there already. The relative rows are compared with
    // their domain's SID as it is now.
    struct Aliased {
        uint64_t head;
        size_t row;
    };
    static const std::vector<Aliased> aliased = [] {
        std::vector<Aliased> all;
        for (size_t i = 0; i < kFixedCount; ++i) {
            if (kFixedSids[i].alias == nullptr || IsRelative(kFixedSids[i]))
                continue;
            uint64_t head;
            memcpy(&head, AbsoluteSids()[i].data(), sizeof head);
            all.push_back(Aliased{head, i});
        }
        return all;
    }();
    size_t length = ValidSidLength(sid, SIZE_MAX);
    if (length == 0)
        return nullptr;
    uint64_t head;
    memcpy(&head, sid, sizeof head);
    for (const Aliased& a : aliased) {
        const std::vector<BYTE>& rowSid = AbsoluteSids()[a.row];
        if (a.head == head && rowSid.size() == length &&
            memcmp(sid + kSidHeader, rowSid.data() + kSidHeader, length - kSidHeader) == 0)
            return kFixedSids[a.row].alias;
    }
    // Only a SID of the NT authority with 5 subauthorities (S-1-5-21-a-b-c-RID)
    // can be relative to one of the machine's domains.
    if (sid[1] < 2 || Authority(sid) != 5)
        return nullptr;
    // Each domain's SID asked once for all its rows.
    const std::vector<BYTE>* bases[3] = {nullptr, nullptr, nullptr};
    bool asked[3] = {false, false, false};
    for (size_t i = 0; i < kFixedCount; ++i) {
        const FixedSid& row = kFixedSids[i];
        if (row.alias == nullptr || !IsRelative(row))
            continue;
        int which = row.base == kMachineRelative ? 0 : row.base == kDomainRelative ? 1 : 2;
        if (!asked[which]) {
            bases[which] = BaseOfRow(row);
            asked[which] = true;
        }
        if (IsRelativeSid(bases[which], *row.subs.begin(), sid, length))
            return row.alias;
    }
    return nullptr;
}

bool IsWellKnownSidType(const BYTE* bytes, int type) {
    size_t len = ValidSidLength(bytes, SIZE_MAX);
    if (len == 0 || type < 0 || type >= kWellKnownTypes)
        return false;
    const FixedSid& row = *TypeRows()[static_cast<size_t>(type)];
    if (IsRelative(row))
        return IsRowSid(row, bytes, len);
    // Compared in place: capture asks this for every type of every trustee.
    // The first 8 bytes (revision, count, authority) that each type's SIDs
    // have, as one number, turn most types away at once.
    static const std::vector<uint64_t> heads = [] {
        std::vector<uint64_t> all;
        for (const FixedSid* r : TypeRows()) {
            std::vector<BYTE> sid;
            uint64_t head = 0;
            if (!IsRelative(*r) && SidOfRow(*r, sid))
                memcpy(&head, sid.data(), sizeof head);
            all.push_back(head);
        }
        return all;
    }();
    uint64_t head;
    memcpy(&head, bytes, sizeof head);
    if (head != heads[static_cast<size_t>(type)])
        return false;
    switch (row.base) {
    case kAbsolute: {
        if (bytes[1] != row.subs.size() || Authority(bytes) != row.authority)
            return false;
        const BYTE* sub = bytes + kSidHeader;
        for (DWORD want : row.subs) {
            if (ReadLe32(sub) != want)
                return false;
            sub += 4;
        }
        return true;
    }
    case kLogonSession:
        return bytes[1] == 3 && Authority(bytes) == 5 && ReadLe32(bytes + kSidHeader) == 5;
    default:
        return false;
    }
}

const std::vector<FixedAccount>& FixedAccounts() {
    static const std::vector<FixedAccount>* accounts = [] {
        std::vector<FixedAccount>* built = new std::vector<FixedAccount>; // lives until exit
        for (size_t i = 0; i < kFixedCount; ++i) {
            const FixedSid& row = kFixedSids[i];
            if (row.name != nullptr)
                built->push_back(FixedAccount{AbsoluteSids()[i], row.name, row.domain, row.use});
        }
        return built;
    }();
    return *accounts;
}
