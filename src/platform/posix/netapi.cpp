// netapi32 over the system's account database.
#include "platform/platform.h"

// Like the next two entries, returns ERROR_CALL_NOT_IMPLEMENTED as its status and writes no output
// buffer.
NET_API_STATUS NetUserGetInfo(LPCWSTR, LPCWSTR, DWORD, LPBYTE*) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}
NET_API_STATUS NetUserSetInfo(LPCWSTR, LPCWSTR, DWORD, LPBYTE, LPDWORD) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}
NET_API_STATUS NetLocalGroupAddMembers(LPCWSTR, LPCWSTR, DWORD, LPBYTE, DWORD) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}
// Frees nothing and reports success, whatever the pointer.
NET_API_STATUS NetApiBufferFree(LPVOID) {
    return NERR_Success;
}
