// security/: SIDs, the fixed SIDs, security descriptors and their SDDL text,
// as Windows' security API has them ([MS-DTYP]). This folder rests on the base
// (winapi.h, the byte-order helper, tracing) and includes nothing else of the
// POSIX platform: accounts and files build on it, never the reverse. The one
// fact it takes from above is the SIDs of the machine's domains, which the
// accounts layer defines (RelativeBaseSid below).
#pragma once

#include "platform/posix/winapi/winapi.h"

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

// ---- SIDs -------------------------------------------------------------------

// Binary SID of revision 1 with a 48-bit authority and the given subauthorities.
std::vector<BYTE> MakeSid(ULONGLONG authority, std::initializer_list<DWORD> subAuthorities);
std::vector<BYTE> MakeSid(ULONGLONG authority, const std::vector<DWORD>& subAuthorities);

// The domain SID with one more subauthority, rid; empty when the domain SID is
// not valid or cannot take one more.
std::vector<BYTE> AppendRid(const std::vector<BYTE>& domainSid, DWORD rid);

// True, with the last subauthority in rid, when sid is domainSid with one more
// subauthority.
bool SplitRid(const std::vector<BYTE>& sid, const std::vector<BYTE>& domainSid, DWORD& rid);

// The 48-bit identifier authority of a SID of at least 8 bytes.
ULONGLONG SidAuthority(const BYTE* sid);

// "S-1-..." text of a valid SID (authority in decimal below 2^32, else 0x%012llX as Windows
// prints it).
std::string SidToText(const BYTE* sid);

// Parses "S-1-..." (decimal or 0x authority) or a two-letter SDDL alias; false when it names no
// SID.
bool TextToSid(const std::string& text, std::vector<BYTE>& sid);

// Length in bytes if the bytes at sid (at most avail) form a valid SID, else 0.
size_t ValidSidLength(const BYTE* sid, size_t avail);

// What a relative SID (an SDDL alias such as LA or DU, a domain-relative
// well-known type) is relative to: the machine's own account domain (LA, LG),
// the domain the machine is a member of (DA, DU, DG, DC, DD, CA, PA, CN, AP,
// KA, RS and type 40, krbtgt), or the root domain of that domain's forest (SA,
// EA, EK, RO). A machine that is a member of no domain is its own domain and
// forest.
enum RelativeBase { kMachineBase, kDomainBase, kForestRootBase };

// The SID of that domain, S-1-5-21-a-b-c. Defined by the accounts layer,
// which knows the machine (a Samba server's own SID and, on a member, its
// domain's; else one derived from /etc/machine-id). Null, with the last error
// set, when the machine cannot say (a machine set up for winbind whose
// winbindd does not answer). The vector lives as long as the process; its
// value changes only when a test installs another account source.
const std::vector<BYTE>* RelativeBaseSid(RelativeBase base);

// Copies bytes into a LocalAlloc'd block (nullptr and last error 8 on failure).
void* LocalCopy(const void* data, size_t size);

// The value of a hexadecimal digit in either case, or -1.
int HexDigit(char c);

// ---- The fixed SIDs ---------------------------------------------------------
// One table (fixedsids.cpp) holds every SID whose value Windows fixes, with
// whatever Windows gives it: its two-letter SDDL alias, its well-known SID type
// number (0 to 58), and the English account name and domain that the account
// lookups report. SDDL text, IsWellKnownSid and the account lookups all read it.

// The two-letter SDDL alias that names a valid SID, or nullptr when it has none.
const char* SidAlias(const BYTE* sid);

// The SID that a two-letter SDDL alias names (upper case only); false for any
// other text, and for a relative alias whose domain the machine cannot name
// now (then with the last error that RelativeBaseSid set).
bool AliasToSid(const std::string& alias, std::vector<BYTE>& sid);

// Whether sid is the SID of well-known type number type (0 to 58).
bool IsWellKnownSidType(const BYTE* sid, int type);

// A fixed SID that is an account, with the name and domain Windows reports.
struct FixedAccount {
    std::vector<BYTE> sid;
    const char* name;
    const char* domain;
    SID_NAME_USE use;
};

// Every fixed account, in the table's order.
const std::vector<FixedAccount>& FixedAccounts();

// ---- ACLs and security descriptors ------------------------------------------

// Length of a valid ACL (header + ACEs, every ACE well-formed within AclSize) at acl, avail
// bytes, else 0.
size_t ValidAclLength(const BYTE* acl, size_t avail);

// Builds a LocalAlloc'd self-relative descriptor (revision 1, SE_SELF_RELATIVE added to control);
// any of owner/group/dacl may be null; SE_DACL_PRESENT is set when dacl is non-null.
PSECURITY_DESCRIPTOR BuildSelfRelativeSd(WORD control, const BYTE* owner, const BYTE* group,
                                         const BYTE* dacl);

// Checks a self-relative descriptor of len bytes whose offsets count from base (base may lie
// before sd, as in the security.NTACL layout); fills pointers into the buffer; false on any
// malformation.
struct SdParts {
    WORD control;
    const BYTE* owner;
    const BYTE* group;
    const BYTE* dacl;
    const BYTE* sacl;
};
bool ParseSelfRelativeSd(const BYTE* base, size_t baseLen, size_t sdOffset, SdParts& parts);
