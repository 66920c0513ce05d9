// Little-endian fields, as SIDs (their subauthorities), ACLs, ACEs, security
// descriptors, Samba's security.NTACL value and the kernel's POSIX ACL
// attributes all store them: the one place that reads and writes them.
#pragma once

#include "platform/posix/winapi/winapi.h"

#include <vector>

inline WORD ReadLe16(const BYTE* p) {
    return static_cast<WORD>(p[0] | p[1] << 8);
}

inline DWORD ReadLe32(const BYTE* p) {
    return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 |
           static_cast<DWORD>(p[2]) << 16 | static_cast<DWORD>(p[3]) << 24;
}

// Appends the value.
inline void PutLe16(std::vector<BYTE>& out, WORD v) {
    out.push_back(static_cast<BYTE>(v));
    out.push_back(static_cast<BYTE>(v >> 8));
}

inline void PutLe32(std::vector<BYTE>& out, DWORD v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<BYTE>(v >> (8 * i)));
}

// Writes the value in place.
inline void SetLe16(BYTE* p, WORD v) {
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
}

inline void SetLe32(BYTE* p, DWORD v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<BYTE>(v >> (8 * i));
}
