// TEMPORARY stand-in for the shared SID and descriptor helpers until they land on main.
#pragma once

#include "platform/platform.h"

#include <initializer_list>
#include <string>
#include <vector>

std::vector<BYTE> MakeSid(unsigned long long authority,
                          std::initializer_list<DWORD> subAuthorities);
// Gives the text that LookupAccountSidW hands to the trace hook as its argument for a SID.
std::string SidToText(const BYTE* sid);
// RelativeBaseSid counts a SID buffer as well-formed only when this returns exactly that buffer's
// size, given as avail.
size_t ValidSidLength(const BYTE* sid, size_t avail);
void* LocalCopy(const void* data, size_t size);
size_t ValidAclLength(const BYTE* acl, size_t avail);
PSECURITY_DESCRIPTOR BuildSelfRelativeSd(WORD control, const BYTE* owner, const BYTE* group,
                                         const BYTE* dacl);
struct SdParts {
    WORD control;
    const BYTE* owner;
    const BYTE* group;
    const BYTE* dacl;
    const BYTE* sacl;
};
bool ParseSelfRelativeSd(const BYTE* base, size_t baseLen, size_t sdOffset, SdParts& parts);
