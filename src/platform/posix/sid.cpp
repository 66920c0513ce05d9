// SIDs: binary layout, string forms, SDDL aliases, well-known types.
#include "platform/platform.h"

// Rejects every SID, setting ERROR_CALL_NOT_IMPLEMENTED as the last error.
BOOL IsValidSid(PSID) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}
// Reports zero for any SID, so a key copied by this length holds no bytes.
DWORD GetLengthSid(PSID) {
    return 0;
}
// Returns FALSE for every pair, even the same pointer twice.
BOOL EqualSid(PSID, PSID) {
    return FALSE;
}
BOOL IsWellKnownSid(PSID, WELL_KNOWN_SID_TYPE) {
    return FALSE;
}
// Fails for any input with ERROR_CALL_NOT_IMPLEMENTED and leaves the output pointer unwritten.
BOOL ConvertSidToStringSidA(PSID, LPSTR*) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}
BOOL ConvertSidToStringSidW(PSID, LPWSTR*) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}
BOOL ConvertStringSidToSidA(LPCSTR, PSID*) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}
BOOL ConvertStringSidToSidW(LPCWSTR, PSID*) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}
