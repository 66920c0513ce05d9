// Security descriptors and their SDDL text.
#include "platform/platform.h"

// Both parsers return FALSE with ERROR_CALL_NOT_IMPLEMENTED as the last error and leave the output
// descriptor as it was.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR, DWORD, PSECURITY_DESCRIPTOR*,
                                                          ULONG*) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR, DWORD, PSECURITY_DESCRIPTOR*,
                                                          ULONG*) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}
// Both formatters fail the same way and write no string, so the caller has nothing to LocalFree.
BOOL ConvertSecurityDescriptorToStringSecurityDescriptorA(PSECURITY_DESCRIPTOR, DWORD,
                                                          SECURITY_INFORMATION, LPSTR*, ULONG*) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}
BOOL ConvertSecurityDescriptorToStringSecurityDescriptorW(PSECURITY_DESCRIPTOR, DWORD,
                                                          SECURITY_INFORMATION, LPWSTR*, ULONG*) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}
// Reads nothing from the descriptor: returns FALSE with ERROR_CALL_NOT_IMPLEMENTED and leaves the
// present flag, DACL and defaulted flag unset.
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR, LPBOOL, PACL*, LPBOOL) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}
// Fails the same way and sets neither the control nor the revision.
BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR, SECURITY_DESCRIPTOR_CONTROL*, LPDWORD) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}
