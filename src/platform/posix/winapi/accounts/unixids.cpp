// The Unix users and groups as Linux file servers name them.
#include "platform/posix/winapi/accounts/accounts.h"
#include "platform/posix/winapi/byteorder.h"
#include "platform/posix/winapi/security/security.h"

#include <cstring>

const char kUnixUserDomain[] = "Unix User";
const char kUnixGroupDomain[] = "Unix Group";

namespace {

const ULONGLONG kUnixAuthority = 22;
const DWORD kUnixUsers = 1;
const DWORD kUnixGroups = 2;

} // namespace

std::vector<BYTE> UnixDomainSid(bool group) {
    return MakeSid(kUnixAuthority, {group ? kUnixGroups : kUnixUsers});
}

std::vector<BYTE> UnixIdSid(const UnixId& id) {
    return MakeSid(kUnixAuthority, {id.group ? kUnixGroups : kUnixUsers, id.id});
}

bool UnixIdOfSid(const BYTE* sid, size_t length, UnixId& id) {
    // Read in place (revision 1, two subauthorities, the authority, the first
    // subauthority 1 or 2): restore asks this for every ACE.
    static const BYTE head[8] = {SID_REVISION, 2, 0, 0, 0, 0, 0, kUnixAuthority};
    if (length != 16 || memcmp(sid, head, sizeof head) != 0)
        return false;
    DWORD kind = ReadLe32(sid + 8);
    if (kind != kUnixUsers && kind != kUnixGroups)
        return false;
    id.group = kind == kUnixGroups;
    id.id = ReadLe32(sid + 12);
    return true;
}
