// ACL and security descriptor helpers shared inside the POSIX platform layer.
#pragma once

#include "platform/platform.h"

#include <cstddef>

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
