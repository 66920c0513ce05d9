// File security kept in the security.NTACL extended attribute; long paths.
#include "platform/platform.h"

// Returns ERROR_CALL_NOT_IMPLEMENTED as the status, the way these security calls report errors,
// and sets none of its output pointers.
DWORD GetNamedSecurityInfoA(LPCSTR, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID*, PSID*, PACL*,
                            PACL*, PSECURITY_DESCRIPTOR*) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}
// Both setters return ERROR_CALL_NOT_IMPLEMENTED and leave the file as it was.
DWORD SetNamedSecurityInfoW(LPWSTR, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID, PSID, PACL, PACL) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}
DWORD SetNamedSecurityInfoA(LPSTR, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID, PSID, PACL, PACL) {
    return ERROR_CALL_NOT_IMPLEMENTED;
}
// Returns 0, the failure value, with the reason in the last error rather than in the result.
DWORD GetLongPathNameA(LPCSTR, LPSTR, DWORD) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return 0;
}
