// Security descriptors and their SDDL text.
//
// Descriptors are always self-relative here: a 20-byte header whose owner,
// group, SACL and DACL fields are byte offsets from the header's first byte
// (0 for none), followed by those parts. An ACL is an 8-byte header and its
// ACEs; every ACE starts with type, flags and a 16-bit size.
#include "platform/posix/winapi/byteorder.h"
#include "platform/posix/winapi/security/security.h"
#include "platform/posix/winapi/trace.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Fixed size of the self-relative header; BuildSd places the first part at this offset, and
// ParseSelfRelativeSd rejects any part offset that would land inside it.
const size_t kSdHeader = 20;
const size_t kAclHeader = 8;
// ACL and ACE sizes are stored in 16-bit fields, so no ACL or single ACE may exceed this many
// bytes.
const size_t kMaxAcl = 0xFFFF;

bool IsObjectAceType(BYTE type) {
    // ParseAce and AceText use this test to decide whether a 4-byte object-flags word and optional
    // GUIDs sit between the access mask and the SID.
    return type >= ACCESS_ALLOWED_OBJECT_ACE_TYPE && type <= 0x08;
}

bool IsSimpleAceType(BYTE type) {
    // These types hold a 4-byte header and a 4-byte mask, with the SID starting at byte 8.
    return type <= 0x03;
}

// Checks one ACE of size bytes at ace (its header already read).
bool ValidAceBody(const BYTE* ace, size_t size) {
    // The caller has already checked that size fits inside the ACL, so the checks below only need
    // to confirm that the body fits inside size.
    BYTE type = ace[0];
    if (IsSimpleAceType(type)) {
        if (size < 8)
            return false;
        return ValidSidLength(ace + 8, size - 8) != 0;
    }
    if (IsObjectAceType(type)) {
        if (size < 12)
            return false;
        // Each flag bit adds one 16-byte GUID before the SID. For example, with both bits set the
        // SID starts at 12 + 16 + 16 = 44, so size must be at least 44 plus the SID's length.
        DWORD flags = ReadLe32(ace + 8);
        size_t pos = 12;
        if (flags & ACE_OBJECT_TYPE_PRESENT)
            pos += 16;
        if (flags & ACE_INHERITED_OBJECT_TYPE_PRESENT)
            pos += 16;
        if (pos > size)
            return false;
        return ValidSidLength(ace + pos, size - pos) != 0;
    }
    // Other types carry data this layer does not interpret; their size is all we check.
    return true;
}

// Builds a descriptor from parts already checked; null parts are left out.
PSECURITY_DESCRIPTOR BuildSd(WORD control, const BYTE* owner, const BYTE* group, const BYTE* sacl,
                             const BYTE* dacl, ULONG* size) {
    // The parts are already checked, so SIZE_MAX lets each SID's own length decide how many bytes
    // it takes. ACLs are capped at kMaxAcl because their size field is 16 bits.
    size_t ownerLen = owner != nullptr ? ValidSidLength(owner, SIZE_MAX) : 0;
    size_t groupLen = group != nullptr ? ValidSidLength(group, SIZE_MAX) : 0;
    size_t saclLen = sacl != nullptr ? ValidAclLength(sacl, kMaxAcl) : 0;
    size_t daclLen = dacl != nullptr ? ValidAclLength(dacl, kMaxAcl) : 0;
    if ((owner != nullptr && ownerLen == 0) || (group != nullptr && groupLen == 0) ||
        (sacl != nullptr && saclLen == 0) || (dacl != nullptr && daclLen == 0)) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return nullptr;
    }
    // A null DACL from TextToSd arrives with SE_DACL_PRESENT already set in control and dacl null.
    // Its offset field therefore stays 0, which is how ParseSelfRelativeSd and
    // GetSecurityDescriptorDacl recognise it.
    if (sacl != nullptr)
        control |= SE_SACL_PRESENT;
    if (dacl != nullptr)
        control |= SE_DACL_PRESENT;
    control |= SE_SELF_RELATIVE;
    // Example: a 12-byte owner and a 28-byte DACL give 20 + 28 + 12 = 60 bytes. The DACL goes at
    // offset 20 and the owner at 48.
    size_t total = kSdHeader + saclLen + daclLen + ownerLen + groupLen;
    // The buffer is zero-filled, so the reserved byte and the offset fields of absent parts stay
    // 0.
    BYTE* sd = static_cast<BYTE*>(LocalAlloc(LMEM_ZEROINIT, total));
    if (sd == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    sd[0] = SECURITY_DESCRIPTOR_REVISION;
    SetLe16(sd + 2, control);
    size_t pos = kSdHeader;
    // Header fields: owner at 4, group at 8, SACL at 12, DACL at 16.
    struct Part {
        const BYTE* data;
        size_t len;
        size_t field;
    } parts[] = {
        {sacl, saclLen, 12}, {dacl, daclLen, 16}, {owner, ownerLen, 4}, {group, groupLen, 8}};
    // Parts are copied in the order SACL, DACL, owner, group. Each header field receives the
    // offset its part was copied to, so the order of the fields and the order of the bytes need
    // not match.
    for (const Part& part : parts) {
        if (part.data == nullptr)
            continue;
        memcpy(sd + pos, part.data, part.len);
        SetLe32(sd + part.field, static_cast<DWORD>(pos));
        pos += part.len;
    }
    if (size != nullptr)
        *size = static_cast<ULONG>(total);
    return sd;
}

// ---- SDDL text to binary ----------------------------------------------------

struct Letter {
    const char* text;
    DWORD value;
};

// AceText looks types up by value in this table, so a descriptor holding an ACE type missing here
// cannot be turned into text.
const Letter kAceTypes[] = {
    {"A", ACCESS_ALLOWED_ACE_TYPE},        {"D", ACCESS_DENIED_ACE_TYPE},
    {"AU", SYSTEM_AUDIT_ACE_TYPE},         {"OA", ACCESS_ALLOWED_OBJECT_ACE_TYPE},
    {"OD", ACCESS_DENIED_OBJECT_ACE_TYPE}, {"OU", 0x07},
};

// In the order SDDL text lists them.
const Letter kAceFlags[] = {
    {"OI", OBJECT_INHERIT_ACE},
    {"CI", CONTAINER_INHERIT_ACE},
    {"NP", NO_PROPAGATE_INHERIT_ACE},
    {"IO", INHERIT_ONLY_ACE},
    {"ID", INHERITED_ACE},
    {"SA", SUCCESSFUL_ACCESS_ACE_FLAG},
    {"FA", FAILED_ACCESS_ACE_FLAG},
};

// Masks that print as one name when the whole mask equals them.
const Letter kWholeRights[] = {
    {"FA", FILE_ALL_ACCESS},      {"FR", FILE_GENERIC_READ}, {"FW", FILE_GENERIC_WRITE},
    {"FX", FILE_GENERIC_EXECUTE}, {"KA", 0x000F003F},        {"KR", 0x00020019},
    {"KW", 0x00020006},           {"KX", 0x00020019},
};

// Single-bit rights, in the order SDDL text lists them.
const Letter kBitRights[] = {
    {"CC", 0x00000001}, {"DC", 0x00000002}, {"LC", 0x00000004}, {"SW", 0x00000008},
    {"RP", 0x00000010}, {"WP", 0x00000020}, {"DT", 0x00000040}, {"LO", 0x00000080},
    {"CR", 0x00000100}, {"SD", 0x00010000}, {"RC", 0x00020000}, {"WD", 0x00040000},
    {"WO", 0x00080000}, {"GA", 0x10000000}, {"GX", 0x20000000}, {"GW", 0x40000000},
    {"GR", 0x80000000},
};

// A parse failure: the error number the caller gets.
struct Failure {
    DWORD error;
};

// Only an exact, case-sensitive match counts, and the first matching entry wins.
bool LookupLetters(const std::string& text, const Letter* table, size_t count, DWORD& value) {
    for (size_t i = 0; i < count; ++i) {
        if (text == table[i].text) {
            value = table[i].value;
            return true;
        }
    }
    return false;
}

template <size_t N> bool Lookup(const std::string& text, const Letter (&table)[N], DWORD& value) {
    return LookupLetters(text, table, N, value);
}

bool ParseFlags(const std::string& text, BYTE& flags) {
    // Flags are two letters each, so an odd length cannot be a flag list. An empty field yields no
    // flags.
    if (text.size() % 2 != 0)
        return false;
    flags = 0;
    for (size_t i = 0; i < text.size(); i += 2) {
        DWORD bit = 0;
        if (!Lookup(text.substr(i, 2), kAceFlags, bit))
            return false;
        // Repeated letters are accepted; they only set the same bit again.
        flags = static_cast<BYTE>(flags | bit);
    }
    return true;
}

// A number in C notation as the C library's strtoul reads it, but with every
// character used: an optional minus (the value is then negated modulo 2^32),
// then 0x hex, a leading 0 octal, or decimal; values past 32 bits saturate.
bool ParseNumber(const std::string& text, DWORD& value) {
    size_t pos = 0;
    bool negative = false;
    if (pos < text.size() && text[pos] == '-') {
        negative = true;
        ++pos;
    }
    unsigned base = 10;
    // The length tests keep a lone "0" decimal and send "0x" with no digits to the octal branch,
    // where the 'x' is then rejected.
    if (text.size() - pos > 2 && text[pos] == '0' &&
        (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
        base = 16;
        pos += 2;
    } else if (text.size() - pos > 1 && text[pos] == '0') {
        base = 8;
        pos += 1;
    }
    // A bare "-" or an empty string has no digits and fails.
    if (pos >= text.size())
        return false;
    uint64_t v = 0;
    bool overflow = false;
    for (; pos < text.size(); ++pos) {
        int d = HexDigit(text[pos]);
        // HexDigit accepts up to base 16, so this test also rejects, for example, '8' in octal or
        // 'a' in decimal.
        if (d < 0 || static_cast<unsigned>(d) >= base)
            return false;
        v = v * base + static_cast<unsigned>(d);
        // Clamping on every digit keeps v from wrapping its 64 bits when the digit string is long.
        if (v > 0xFFFFFFFFull) {
            overflow = true;
            v = 0xFFFFFFFFull;
        }
    }
    if (overflow)
        value = 0xFFFFFFFFu;
    else
        value = negative ? static_cast<DWORD>(0u - static_cast<DWORD>(v)) : static_cast<DWORD>(v);
    return true;
}

bool ParseRights(const std::string& text, DWORD& mask) {
    mask = 0;
    // An empty rights field means a mask of 0. RightsText prints a mask of 0 as an empty field, so
    // the two round-trip.
    if (text.empty())
        return true;
    // A leading digit or minus sign picks numeric form; anything else is read as two-letter names.
    if ((text[0] >= '0' && text[0] <= '9') || text[0] == '-')
        return ParseNumber(text, mask);
    if (text.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        std::string pair = text.substr(i, 2);
        DWORD bits = 0;
        // Whole-mask names and single-bit names may be mixed, and their values are ORed together.
        // For example, "RPWP" gives 0x30.
        if (!Lookup(pair, kWholeRights, bits) && !Lookup(pair, kBitRights, bits))
            return false;
        mask |= bits;
    }
    return true;
}

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" into its 16 binary bytes (the first
// three groups little-endian, the rest as written).
bool ParseGuid(const std::string& text, BYTE guid[16]) {
    if (text.size() != 36)
        return false;
    // hex holds each digit's value from 0 to 15, not the character, so 32 nibbles pair up into 16
    // bytes below.
    std::string hex;
    for (size_t i = 0; i < text.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (text[i] == '-'))
            return false;
        if (!dash) {
            int d = HexDigit(text[i]);
            if (d < 0)
                return false;
            hex.push_back(static_cast<char>(d));
        }
    }
    BYTE raw[16];
    for (int i = 0; i < 16; ++i)
        raw[i] = static_cast<BYTE>(hex[2 * i] << 4 | hex[2 * i + 1]);
    // Reverses the first four bytes and swaps each of the next two byte pairs, turning the written
    // groups into their little-endian stored form. GuidText undoes this by reading the same groups
    // with ReadLe32 and ReadLe16.
    const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 16; ++i)
        guid[i] = raw[order[i]];
    return true;
}

std::string GuidText(const BYTE* guid) {
    char buf[40];
    snprintf(buf, sizeof buf, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
             static_cast<unsigned>(ReadLe32(guid)), static_cast<unsigned>(ReadLe16(guid + 4)),
             static_cast<unsigned>(ReadLe16(guid + 6)), guid[8], guid[9], guid[10], guid[11],
             guid[12], guid[13], guid[14], guid[15]);
    return buf;
}

// Parses the inside of one "(...)", text[begin, end), into a binary ACE
// appended to out.
bool ParseAce(const std::string& text, size_t begin, size_t end, std::vector<BYTE>& out,
              bool& objectAce, Failure& fail) {
    // Every early return below reports this error. The caller, ParseAcl, passes it on unchanged.
    fail.error = ERROR_INVALID_ACL;
    // Six fields separated by ';' (each short enough to need no allocation).
    std::string fields[6];
    size_t count = 0;
    size_t start = begin;
    for (;;) {
        // find can return npos or the position of a ';' lying past this ACE, so the result is
        // clamped to end.
        size_t semi = text.find(';', start);
        if (semi >= end)
            semi = end;
        // The check runs before storing, so a seventh field is rejected before it could overflow
        // fields. For example, "A;CI;RPWP;;;" followed by a SID splits into type, flags, rights,
        // two empty GUID fields and the trustee.
        if (count == 6)
            return false;
        fields[count++].assign(text, start, semi - start);
        if (semi == end)
            break;
        start = semi + 1;
    }
    if (count != 6)
        return false;
    DWORD type = 0;
    BYTE flags = 0;
    DWORD mask = 0;
    if (!Lookup(fields[0], kAceTypes, type) || !ParseFlags(fields[1], flags) ||
        !ParseRights(fields[2], mask))
        return false;
    bool isObject = IsObjectAceType(static_cast<BYTE>(type));
    BYTE objectType[16];
    BYTE inheritedType[16];
    DWORD objectFlags = 0;
    if (!fields[3].empty()) {
        // GUID fields are allowed only on object types. A plain ACE that gives one is rejected.
        if (!isObject || !ParseGuid(fields[3], objectType))
            return false;
        objectFlags |= ACE_OBJECT_TYPE_PRESENT;
    }
    if (!fields[4].empty()) {
        if (!isObject || !ParseGuid(fields[4], inheritedType))
            return false;
        objectFlags |= ACE_INHERITED_OBJECT_TYPE_PRESENT;
    }
    // A trustee that names no SID makes the ACL invalid (an owner or group
    // that names none is an invalid SID).
    std::vector<BYTE> sid;
    if (!TextToSid(fields[5], sid))
        return false;
    // An object ACE that names no object type is stored as the plain ACE of
    // the same kind.
    if (isObject && objectFlags == 0 &&
        (type == ACCESS_ALLOWED_OBJECT_ACE_TYPE || type == ACCESS_DENIED_OBJECT_ACE_TYPE)) {
        type = type == ACCESS_ALLOWED_OBJECT_ACE_TYPE ? ACCESS_ALLOWED_ACE_TYPE
                                                      : ACCESS_DENIED_ACE_TYPE;
        isObject = false;
    }
    size_t at = out.size();
    out.push_back(static_cast<BYTE>(type));
    out.push_back(flags);
    // The size is written as 0 for now and filled in by SetLe16 below, once the SID has been
    // appended and the ACE's length is known.
    PutLe16(out, 0);
    PutLe32(out, mask);
    if (isObject) {
        // objectAce is set only for ACEs actually kept in object form. ParseAcl uses it to choose
        // the DS revision for the whole ACL.
        objectAce = true;
        PutLe32(out, objectFlags);
        if (objectFlags & ACE_OBJECT_TYPE_PRESENT)
            out.insert(out.end(), objectType, objectType + 16);
        if (objectFlags & ACE_INHERITED_OBJECT_TYPE_PRESENT)
            out.insert(out.end(), inheritedType, inheritedType + 16);
    }
    out.insert(out.end(), sid.begin(), sid.end());
    // Example: a plain ACE with a 12-byte SID is 4 + 4 + 12 = 20 bytes. An object ACE with one
    // GUID and the same SID is 4 + 4 + 4 + 16 + 12 = 40 bytes.
    size_t size = out.size() - at;
    if (size > kMaxAcl)
        return false;
    SetLe16(out.data() + at + 2, static_cast<WORD>(size));
    return true;
}

bool StartsWith(const std::string& text, size_t pos, const char* prefix) {
    // compare clamps the length at the end of text, so a prefix that would run past the end simply
    // fails to match.
    return text.compare(pos, strlen(prefix), prefix) == 0;
}

bool IsComponentStart(const std::string& text, size_t pos) {
    // This is how every parser finds the end of a component. Any letter from O, G, D or S followed
    // by ':' starts the next one.
    return pos + 1 < text.size() && text[pos + 1] == ':' &&
           (text[pos] == 'O' || text[pos] == 'G' || text[pos] == 'D' || text[pos] == 'S');
}

// One ACL component after "D:" or "S:": its flags, then its ACEs. Leaves pos
// at the next component or the end. A null DACL sets nullAcl.
bool ParseAcl(const std::string& text, size_t& pos, bool sacl, WORD& control,
              std::vector<BYTE>& acl, bool& nullAcl, Failure& fail) {
    fail.error = ERROR_INVALID_ACL;
    nullAcl = false;
    for (;;) {
        // ACL flags may come in any order and may repeat. Each matched flag ORs a control bit that
        // belongs to this ACL's kind.
        if (StartsWith(text, pos, "NO_ACCESS_CONTROL")) {
            nullAcl = true;
            pos += 17;
        } else if (StartsWith(text, pos, "P")) {
            control |= sacl ? SE_SACL_PROTECTED : SE_DACL_PROTECTED;
            pos += 1;
        } else if (StartsWith(text, pos, "AI")) {
            control |= sacl ? SE_SACL_AUTO_INHERITED : SE_DACL_AUTO_INHERITED;
            pos += 2;
        } else if (StartsWith(text, pos, "AR")) {
            control |= sacl ? SE_SACL_AUTO_INHERIT_REQ : SE_DACL_AUTO_INHERIT_REQ;
            pos += 2;
        } else {
            break;
        }
    }
    // The header restarts as 8 zero bytes. The revision, size and count are written only after the
    // last ACE has been parsed.
    acl.assign(kAclHeader, 0);
    // Room for the ACEs of the rest of the text (a SID alias of two letters
    // takes 12 bytes, so twice the text's length is mostly enough).
    acl.reserve(kAclHeader + 2 * (text.size() - pos));
    size_t count = 0;
    bool objectAce = false;
    while (pos < text.size() && text[pos] == '(') {
        // Searching for either parenthesis makes a '(' nested before the closing ')' fail, instead
        // of being taken as ACE text.
        size_t close = text.find_first_of("()", pos + 1);
        if (close == std::string::npos || text[close] != ')')
            return false;
        if (!ParseAce(text, pos + 1, close, acl, objectAce, fail))
            return false;
        // ParseAce sets its own error on entry, so this reset keeps the checks after it reporting
        // ERROR_INVALID_ACL.
        fail.error = ERROR_INVALID_ACL;
        ++count;
        // The ACL's size and ACE count are written into 16-bit fields, so either one going past
        // 0xFFFF is rejected.
        if (acl.size() > kMaxAcl || count > 0xFFFF)
            return false;
        pos = close + 1;
    }
    // Anything after the ACEs that does not begin a new component, such as stray text, makes the
    // ACL invalid.
    if (pos < text.size() && !IsComponentStart(text, pos))
        return false;
    // "NO_ACCESS_CONTROL" together with ACEs is contradictory and is rejected.
    if (nullAcl && count != 0)
        return false;
    acl[0] = objectAce ? ACL_REVISION_DS : ACL_REVISION;
    SetLe16(acl.data() + 2, static_cast<WORD>(acl.size()));
    SetLe16(acl.data() + 4, static_cast<WORD>(count));
    return true;
}

bool ParseOwnerSid(const std::string& text, size_t& pos, std::vector<BYTE>& sid, Failure& fail) {
    size_t end = pos;
    // The SID text runs up to the next component start or the end of text. TextToSid then decides
    // whether that text, which may be empty, names a SID.
    while (end < text.size() && !IsComponentStart(text, end))
        ++end;
    if (!TextToSid(text.substr(pos, end - pos), sid)) {
        fail.error = ERROR_INVALID_SID;
        return false;
    }
    pos = end;
    return true;
}

PSECURITY_DESCRIPTOR TextToSd(const std::string& text, ULONG* size) {
    // This default is overwritten by each parser before it fails, so it is reported only if a
    // parser fails without setting an error.
    Failure fail{ERROR_INVALID_PARAMETER};
    std::vector<BYTE> owner, group, dacl, sacl;
    bool hasOwner = false, hasGroup = false, hasDacl = false, hasSacl = false;
    bool nullDacl = false, nullSacl = false;
    WORD control = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        // The text must be made entirely of components, so a leading space or other stray text
        // fails at once.
        if (!IsComponentStart(text, pos)) {
            SetLastError(ERROR_INVALID_ACL);
            return nullptr;
        }
        char which = text[pos];
        pos += 2;
        bool ok = false;
        bool* seen = nullptr;
        switch (which) {
        case 'O':
            seen = &hasOwner;
            ok = !hasOwner && ParseOwnerSid(text, pos, owner, fail);
            break;
        case 'G':
            seen = &hasGroup;
            ok = !hasGroup && ParseOwnerSid(text, pos, group, fail);
            break;
        case 'D':
            seen = &hasDacl;
            ok = !hasDacl && ParseAcl(text, pos, false, control, dacl, nullDacl, fail);
            break;
        // IsComponentStart admits only O, G, D and S, so the default case handles 'S'.
        default:
            seen = &hasSacl;
            ok = !hasSacl && ParseAcl(text, pos, true, control, sacl, nullSacl, fail);
            break;
        }
        if (!ok) {
            // When a component repeats, the short-circuit skips its parser, and *seen being true
            // selects ERROR_INVALID_ACL. For example, "D:D:" fails this way.
            SetLastError(*seen ? ERROR_INVALID_ACL : fail.error);
            return nullptr;
        }
        *seen = true;
    }
    // A null ACL is marked only by its present bit, with no ACL data passed to BuildSd. An empty
    // text gives a bare 20-byte header whose only control bit is SE_SELF_RELATIVE.
    if (hasDacl && nullDacl)
        control |= SE_DACL_PRESENT;
    if (hasSacl && nullSacl)
        control |= SE_SACL_PRESENT;
    return BuildSd(control, hasOwner ? owner.data() : nullptr, hasGroup ? group.data() : nullptr,
                   hasSacl && !nullSacl ? sacl.data() : nullptr,
                   hasDacl && !nullDacl ? dacl.data() : nullptr, size);
}

// ---- binary to SDDL text ----------------------------------------------------

std::string SidField(const BYTE* sid) {
    // A SID that has an alias prints as the alias; otherwise it prints in its full text form.
    const char* alias = SidAlias(sid);
    return alias != nullptr ? alias : SidToText(sid);
}

std::string RightsText(DWORD mask) {
    // An exact whole-mask match takes precedence over spelling the mask out bit by bit.
    for (const Letter& whole : kWholeRights)
        if (mask == whole.value)
            return whole.text;
    std::string letters;
    DWORD left = mask;
    for (const Letter& bit : kBitRights) {
        if (mask & bit.value) {
            letters += bit.text;
            left &= ~bit.value;
        }
    }
    // Letters are used only when every set bit has a name. For example, 0x30 prints as "RPWP",
    // while 0x230 has an unnamed bit and prints as "0x230" in its entirety.
    if (left == 0)
        return letters;
    char buf[16];
    snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(mask));
    return buf;
}

bool AceText(const BYTE* ace, std::string& out) {
    BYTE type = ace[0];
    const char* typeText = nullptr;
    // Types missing from kAceTypes fail here, including ones ValidAceBody accepts on size alone,
    // so such a descriptor has no text.
    for (const Letter& t : kAceTypes)
        if (t.value == type)
            typeText = t.text;
    if (typeText == nullptr)
        return false;
    // Appended piece by piece: this runs for every ACE that capture records.
    out += '(';
    out += typeText;
    out += ';';
    // Flags are printed in table order, whatever order the text they came from used.
    for (const Letter& f : kAceFlags)
        if (ace[1] & f.value)
            out += f.text;
    out += ';';
    out += RightsText(ReadLe32(ace + 4));
    out += ';';
    size_t sidAt = 8;
    if (IsObjectAceType(type)) {
        DWORD objectFlags = ReadLe32(ace + 8);
        sidAt = 12;
        if (objectFlags & ACE_OBJECT_TYPE_PRESENT) {
            out += GuidText(ace + sidAt);
            sidAt += 16;
        }
        out += ';';
        if (objectFlags & ACE_INHERITED_OBJECT_TYPE_PRESENT) {
            out += GuidText(ace + sidAt);
            sidAt += 16;
        }
    } else {
        // A plain ACE still prints its two empty GUID fields, so every ACE comes out with six
        // fields.
        out += ';';
    }
    out += ';';
    const char* alias = SidAlias(ace + sidAt);
    if (alias != nullptr)
        out += alias;
    else
        out += SidToText(ace + sidAt);
    out += ')';
    return true;
}

bool AclText(const char* prefix, WORD control, bool sacl, const BYTE* acl, std::string& out) {
    out += prefix;
    // The flags are printed in the order P, AR, AI. ParseAcl accepts them in any order.
    if (control & (sacl ? SE_SACL_PROTECTED : SE_DACL_PROTECTED))
        out += "P";
    if (control & (sacl ? SE_SACL_AUTO_INHERIT_REQ : SE_DACL_AUTO_INHERIT_REQ))
        out += "AR";
    if (control & (sacl ? SE_SACL_AUTO_INHERITED : SE_DACL_AUTO_INHERITED))
        out += "AI";
    // A present ACL with no data is the null ACL that TextToSd builds from "NO_ACCESS_CONTROL".
    if (acl == nullptr) {
        out += "NO_ACCESS_CONTROL";
        return true;
    }
    WORD count = ReadLe16(acl + 4);
    size_t pos = kAclHeader;
    for (WORD i = 0; i < count; ++i) {
        const BYTE* ace = acl + pos;
        if (!AceText(ace, out))
            return false;
        // Each step trusts the ACE size fields, which ValidAclLength already walked when
        // ParseSelfRelativeSd located this ACL.
        pos += ReadLe16(ace + 2);
    }
    return true;
}

bool SdToText(PSECURITY_DESCRIPTOR sd, SECURITY_INFORMATION info, std::string& out) {
    SdParts parts;
    // No buffer length is passed in, so the part checks rest on the sizes recorded inside the
    // descriptor itself.
    if (!ParseSelfRelativeSd(static_cast<const BYTE*>(sd), SIZE_MAX / 2, 0, parts)) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return false;
    }
    out.clear();
    // Components are written in the order O, G, D, S, with no separators; IsComponentStart finds
    // their boundaries when the text is parsed back. A component not requested in info, or not
    // present in the descriptor, is left out.
    if ((info & OWNER_SECURITY_INFORMATION) && parts.owner != nullptr)
        out += "O:" + SidField(parts.owner);
    if ((info & GROUP_SECURITY_INFORMATION) && parts.group != nullptr)
        out += "G:" + SidField(parts.group);
    if ((info & DACL_SECURITY_INFORMATION) && (parts.control & SE_DACL_PRESENT) &&
        !AclText("D:", parts.control, false, parts.dacl, out)) {
        SetLastError(ERROR_INVALID_ACL);
        return false;
    }
    if ((info & SACL_SECURITY_INFORMATION) && (parts.control & SE_SACL_PRESENT) &&
        !AclText("S:", parts.control, true, parts.sacl, out)) {
        SetLastError(ERROR_INVALID_ACL);
        return false;
    }
    return true;
}

// Narrows SDDL text; a unit outside ASCII can be part of no SDDL token, so it
// becomes a byte that every token rejects.
std::string NarrowSddl(LPCWSTR text) {
    std::string narrow;
    for (const WCHAR* p = text; *p != 0; ++p)
        narrow.push_back(*p > 0x7F ? '\x01' : static_cast<char>(*p));
    return narrow;
}

// Reads the self-relative header of a descriptor the caller handed in.
const BYTE* Header(PSECURITY_DESCRIPTOR sd) {
    const BYTE* bytes = static_cast<const BYTE*>(sd);
    if (bytes == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Only the revision byte is checked here. Each caller then reads control and offsets straight
    // from the header.
    if (bytes[0] != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_UNKNOWN_REVISION);
        return nullptr;
    }
    return bytes;
}

} // namespace

size_t ValidAclLength(const BYTE* acl, size_t avail) {
    if (acl == nullptr || avail < kAclHeader)
        return 0;
    // Only revisions from ACL_REVISION up to ACL_REVISION_DS are accepted. ParseAcl writes one of
    // these two values.
    if (acl[0] < ACL_REVISION || acl[0] > ACL_REVISION_DS)
        return 0;
    size_t size = ReadLe16(acl + 2);
    if (size < kAclHeader || size > avail)
        return 0;
    size_t count = ReadLe16(acl + 4);
    size_t pos = kAclHeader;
    for (size_t i = 0; i < count; ++i) {
        // Each ACE needs at least its 4-byte header inside the declared size before its own size
        // can be read.
        if (size - pos < 4)
            return 0;
        size_t aceSize = ReadLe16(acl + pos + 2);
        if (aceSize < 4 || aceSize > size - pos || !ValidAceBody(acl + pos, aceSize))
            return 0;
        pos += aceSize;
    }
    // The declared size is returned even if the ACEs fill less of it. For example, size 28 with
    // one 20-byte ACE returns 28.
    return size;
}

PSECURITY_DESCRIPTOR BuildSelfRelativeSd(WORD control, const BYTE* owner, const BYTE* group,
                                         const BYTE* dacl) {
    // A descriptor built this way never has a SACL, and its length is not reported to the caller.
    return BuildSd(control, owner, group, nullptr, dacl, nullptr);
}

bool ParseSelfRelativeSd(const BYTE* base, size_t baseLen, size_t sdOffset, SdParts& parts) {
    if (base == nullptr || sdOffset > baseLen || baseLen - sdOffset < kSdHeader)
        return false;
    const BYTE* sd = base + sdOffset;
    if (sd[0] != SECURITY_DESCRIPTOR_REVISION)
        return false;
    parts.control = ReadLe16(sd + 2);
    parts.owner = parts.group = parts.dacl = parts.sacl = nullptr;
    // Each part must lie after the header and wholly inside the buffer.
    auto locate = [&](size_t field, bool isAcl, const BYTE*& where) {
        DWORD offset = ReadLe32(sd + field);
        if (offset == 0)
            return true;
        if (offset < sdOffset + kSdHeader || offset >= baseLen)
            return false;
        size_t avail = baseLen - offset;
        // An ACL may claim at most kMaxAcl bytes or the bytes remaining in the buffer, whichever
        // is smaller.
        size_t len = isAcl ? ValidAclLength(base + offset, avail < kMaxAcl ? avail : kMaxAcl)
                           : ValidSidLength(base + offset, avail);
        if (len == 0)
            return false;
        where = base + offset;
        return true;
    };
    // Owner and group are located whenever their offset is nonzero. An ACL whose present bit is
    // clear is skipped even if its offset field is set.
    if (!locate(4, false, parts.owner) || !locate(8, false, parts.group))
        return false;
    if ((parts.control & SE_SACL_PRESENT) && !locate(12, true, parts.sacl))
        return false;
    if ((parts.control & SE_DACL_PRESENT) && !locate(16, true, parts.dacl))
        return false;
    return true;
}

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor,
                                                          ULONG* size) {
    if (text == nullptr || descriptor == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (revision != SDDL_REVISION_1) {
        SetLastError(ERROR_UNKNOWN_REVISION);
        return FALSE;
    }
    // size may be null; BuildSd then simply skips reporting the length.
    PSECURITY_DESCRIPTOR sd = TextToSd(text, size);
    if (sd == nullptr)
        return FALSE;
    *descriptor = sd;
    return TRUE;
}

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor,
                                                          ULONG* size) {
    if (text == nullptr || descriptor == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The wide text is narrowed first, so the narrow entry point does all the validation and
    // parsing.
    const std::string narrow = NarrowSddl(text);
    TraceCall("ConvertStringSecurityDescriptorToSecurityDescriptorW", narrow);
    return ConvertStringSecurityDescriptorToSecurityDescriptorA(narrow.c_str(), revision,
                                                                descriptor, size);
}

namespace {

// The SDDL text of a descriptor in a LocalAlloc'd string of Char (the text is
// ASCII, so each byte is one unit).
template <typename Char>
BOOL DescriptorToLocalText(PSECURITY_DESCRIPTOR descriptor, DWORD revision,
                           SECURITY_INFORMATION info, Char** text, ULONG* length) {
    if (descriptor == nullptr || text == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (revision != SDDL_REVISION_1) {
        SetLastError(ERROR_UNKNOWN_REVISION);
        return FALSE;
    }
    std::string out;
    if (!SdToText(descriptor, info, out))
        return FALSE;
    std::basic_string<Char> units;
    units.reserve(out.size());
    for (char c : out)
        units.push_back(static_cast<Char>(static_cast<unsigned char>(c)));
    // The copy includes the terminating null.
    void* copy = LocalCopy(units.c_str(), (units.size() + 1) * sizeof(Char));
    if (copy == nullptr)
        return FALSE;
    *text = static_cast<Char*>(copy);
    if (length != nullptr)
        *length = static_cast<ULONG>(units.size() + 1);
    return TRUE;
}

} // namespace

BOOL ConvertSecurityDescriptorToStringSecurityDescriptorA(PSECURITY_DESCRIPTOR descriptor,
                                                          DWORD revision, SECURITY_INFORMATION info,
                                                          LPSTR* text, ULONG* length) {
    return DescriptorToLocalText(descriptor, revision, info, text, length);
}

BOOL ConvertSecurityDescriptorToStringSecurityDescriptorW(PSECURITY_DESCRIPTOR descriptor,
                                                          DWORD revision, SECURITY_INFORMATION info,
                                                          LPWSTR* text, ULONG* length) {
    return DescriptorToLocalText(descriptor, revision, info, text, length);
}

BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, LPBOOL present, PACL* dacl,
                               LPBOOL defaulted) {
    if (present == nullptr || dacl == nullptr || defaulted == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const BYTE* sd = Header(descriptor);
    if (sd == nullptr)
        return FALSE;
    WORD control = ReadLe16(sd + 2);
    if (!(control & SE_SELF_RELATIVE)) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return FALSE;
    }
    // When no DACL is present, *dacl and *defaulted are left as the caller passed them.
    if (!(control & SE_DACL_PRESENT)) {
        *present = FALSE;
        return TRUE;
    }
    *present = TRUE;
    DWORD offset = ReadLe32(sd + 16);
    *dacl = offset != 0 ? reinterpret_cast<PACL>(const_cast<BYTE*>(sd) + offset) : nullptr;
    *defaulted = (control & SE_DACL_DEFAULTED) ? TRUE : FALSE;
    return TRUE;
}

BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor,
                                  SECURITY_DESCRIPTOR_CONTROL* control, LPDWORD revision) {
    if (control == nullptr || revision == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const BYTE* sd = Header(descriptor);
    if (sd == nullptr)
        return FALSE;
    *control = ReadLe16(sd + 2);
    *revision = sd[0];
    return TRUE;
}
