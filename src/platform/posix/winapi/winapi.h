// winapi/: what Windows itself supplies, for the POSIX build. This header
// declares the Windows operations that aclferry and its DACL tool use, with the
// Windows names, signatures, numbers and layouts, so that the tool's own code
// is the same in both builds; it is written from the public Windows API
// reference and [MS-DTYP]. Beside it lies the base that everything here rests
// on: kernel32's last error, local memory and code pages (kernel.cpp,
// codepage.h), the byte-order helper and the tracing seam. Below it, in
// layers: security/ (SIDs, the fixed SIDs, descriptors, SDDL) on the base
// alone; accounts/ (the account sources, lookups, netapi) on security/; files/
// (file security, the NTACL value, the POSIX side) on accounts/. Nothing here
// includes the tool's headers; scripts/check-layers.sh checks the rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <pthread.h>

// ---- Basic types ----------------------------------------------------------
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint64_t ULONGLONG;
typedef uint32_t UINT;
typedef int BOOL;
typedef char16_t WCHAR;
typedef char CHAR;
typedef BYTE* LPBYTE;
typedef DWORD* LPDWORD;
typedef BOOL* LPBOOL;
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef void* LPVOID;
typedef void* HLOCAL;
typedef int32_t HRESULT;
typedef DWORD NET_API_STATUS;
typedef DWORD SECURITY_INFORMATION;
typedef WORD SECURITY_DESCRIPTOR_CONTROL;
typedef void* PSID;
typedef void* PSECURITY_DESCRIPTOR;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// ---- Error numbers (winerror.h / lmerr.h values) --------------------------
enum : DWORD {
    ERROR_SUCCESS = 0,
    ERROR_FILE_NOT_FOUND = 2,
    ERROR_PATH_NOT_FOUND = 3,
    ERROR_ACCESS_DENIED = 5,
    ERROR_NOT_ENOUGH_MEMORY = 8,
    ERROR_OUTOFMEMORY = 14,
    ERROR_WRITE_PROTECT = 19,
    ERROR_WRITE_FAULT = 29,
    ERROR_GEN_FAILURE = 31,
    ERROR_NOT_SUPPORTED = 50,
    ERROR_INVALID_PARAMETER = 87,
    ERROR_DISK_FULL = 112,
    ERROR_CALL_NOT_IMPLEMENTED = 120,
    ERROR_INSUFFICIENT_BUFFER = 122,
    ERROR_INVALID_NAME = 123,
    ERROR_INVALID_LEVEL = 124,
    ERROR_FILENAME_EXCED_RANGE = 206,
    ERROR_STOPPED_ON_SYMLINK = 681,
    ERROR_INVALID_FLAGS = 1004,
    ERROR_NO_UNICODE_TRANSLATION = 1113,
    ERROR_UNKNOWN_REVISION = 1305,
    ERROR_NONE_MAPPED = 1332,
    ERROR_INVALID_ACL = 1336,
    ERROR_INVALID_SID = 1337,
    ERROR_INVALID_SECURITY_DESCR = 1338,
    ERROR_NO_SUCH_DOMAIN = 1355,
    ERROR_NO_SUCH_ALIAS = 1376,
    ERROR_MEMBER_IN_ALIAS = 1378,
    ERROR_INTERNAL_DB_ERROR = 1383,
    ERROR_NO_SUCH_MEMBER = 1387,
    ERROR_INVALID_MEMBER = 1388,
    ERROR_TIMEOUT = 1460,
    RPC_S_SERVER_UNAVAILABLE = 1722,
    ERROR_CANT_RESOLVE_FILENAME = 1921,
    ERROR_DS_NAME_ERROR_NOT_UNIQUE = 8471,
    NERR_Success = 0,
    NERR_InternalError = 2140,
    NERR_GroupNotFound = 2220,
    NERR_UserNotFound = 2221,
    NERR_InvalidComputer = 2351,
};

inline HRESULT HRESULT_FROM_WIN32(DWORD e) {
    return static_cast<LONG>(e) <= 0 ? static_cast<HRESULT>(e)
                                     : static_cast<HRESULT>((e & 0x0000FFFFu) | 0x80070000u);
}

// ---- kernel32 ---------------------------------------------------------------
enum : UINT { CP_ACP = 0, CP_WINDOWS_1252 = 1252, CP_UTF8 = 65001 };
enum : DWORD { MB_ERR_INVALID_CHARS = 0x00000008, WC_ERR_INVALID_CHARS = 0x00000080 };
enum : UINT { LMEM_FIXED = 0x0000, LMEM_ZEROINIT = 0x0040, LPTR = 0x0040 };

DWORD GetLastError();
void SetLastError(DWORD error);
HLOCAL LocalAlloc(UINT flags, size_t bytes);
HLOCAL LocalFree(HLOCAL mem);
// Milliseconds since an arbitrary start (the system's boot), never going back.
ULONGLONG GetTickCount64();

// Threads, as kernel32 has them. A thread's handle is waited for and then
// closed; the thread's routine returns its exit code. Only thread handles
// exist in this build. A critical section may be entered again by the thread
// that holds it (as many leaves as enters); a condition variable is slept on
// with one critical section entered once, which it leaves while asleep.
#define WINAPI
typedef void* HANDLE;
typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID parameter);
enum : DWORD { INFINITE = 0xFFFFFFFFu, WAIT_OBJECT_0 = 0, WAIT_FAILED = 0xFFFFFFFFu };
struct CRITICAL_SECTION {
    pthread_mutex_t mutex;
};
struct CONDITION_VARIABLE {
    pthread_cond_t cond;
};
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;
typedef CONDITION_VARIABLE* PCONDITION_VARIABLE;

// attributes must be null; stackSize 0 is the default size; flags must be 0
// (no suspended start).
HANDLE CreateThread(LPVOID attributes, size_t stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD flags, LPDWORD threadId);
// Waits for a thread to end: only INFINITE is taken as the time.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
// A thread's handle is closed only once it has been waited for.
BOOL CloseHandle(HANDLE handle);
void InitializeCriticalSection(LPCRITICAL_SECTION section);
void EnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);
void InitializeConditionVariable(PCONDITION_VARIABLE variable);
// FALSE with ERROR_TIMEOUT when the time passed without a wake.
BOOL SleepConditionVariableCS(PCONDITION_VARIABLE variable, LPCRITICAL_SECTION section,
                              DWORD milliseconds);
void WakeConditionVariable(PCONDITION_VARIABLE variable);
void WakeAllConditionVariable(PCONDITION_VARIABLE variable);

// Code page CP_ACP is UTF-8 in this build (CP_UTF8 is the same); 1252 is
// Windows-1252 (every byte one unit; the five bytes that 1252 leaves undefined
// map to U+0081, U+008D, U+008F, U+0090 and U+009D). With flags 0 each byte of
// a sequence that is not UTF-8 becomes the lone surrogate U+DC80 + (byte -
// 0x80), so bytes -> UTF-16 -> bytes is the identity; MB_ERR_INVALID_CHARS
// fails with ERROR_NO_UNICODE_TRANSLATION instead. kernel.cpp says which
// conversions meet those surrogates.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR source, int sourceLength, LPWSTR target,
                        int targetCapacity);
// The reverse (no default character): an escape surrogate becomes its byte
// again, unless WC_ERR_INVALID_CHARS (UTF-8 only) is given; any other unit that
// has no bytes fails with ERROR_NO_UNICODE_TRANSLATION.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR source, int sourceLength, LPSTR target,
                        int targetCapacity, LPCSTR defaultChar, LPBOOL usedDefaultChar);

// Linux keeps no short names: the path comes back unchanged when it exists.
DWORD GetLongPathNameA(LPCSTR shortPath, LPSTR longPath, DWORD capacity);

// ---- SIDs, ACLs, security descriptors ([MS-DTYP] 2.4) -----------------------
struct SID_IDENTIFIER_AUTHORITY {
    BYTE Value[6];
};

struct SID {
    BYTE Revision;
    BYTE SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    DWORD SubAuthority[1]; // SubAuthorityCount entries
};

enum : BYTE { SID_REVISION = 1, SID_MAX_SUB_AUTHORITIES = 15 };
enum : DWORD { SECURITY_MAX_SID_SIZE = 68 };

struct ACL {
    BYTE AclRevision;
    BYTE Sbz1;
    WORD AclSize;
    WORD AceCount;
    WORD Sbz2;
};
typedef ACL* PACL;

enum : BYTE { ACL_REVISION = 2, ACL_REVISION_DS = 4 };

struct ACE_HEADER {
    BYTE AceType;
    BYTE AceFlags;
    WORD AceSize;
};

enum : BYTE {
    ACCESS_ALLOWED_ACE_TYPE = 0x0,
    ACCESS_DENIED_ACE_TYPE = 0x1,
    SYSTEM_AUDIT_ACE_TYPE = 0x2,
    ACCESS_ALLOWED_OBJECT_ACE_TYPE = 0x5,
    ACCESS_DENIED_OBJECT_ACE_TYPE = 0x6,
};

enum : BYTE {
    OBJECT_INHERIT_ACE = 0x01,
    CONTAINER_INHERIT_ACE = 0x02,
    NO_PROPAGATE_INHERIT_ACE = 0x04,
    INHERIT_ONLY_ACE = 0x08,
    INHERITED_ACE = 0x10,
    SUCCESSFUL_ACCESS_ACE_FLAG = 0x40,
    FAILED_ACCESS_ACE_FLAG = 0x80,
};

enum : DWORD { ACE_OBJECT_TYPE_PRESENT = 0x1, ACE_INHERITED_OBJECT_TYPE_PRESENT = 0x2 };

// Self-relative security descriptor header; offsets count from its first byte.
struct SECURITY_DESCRIPTOR_RELATIVE {
    BYTE Revision;
    BYTE Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    DWORD Owner;
    DWORD Group;
    DWORD Sacl;
    DWORD Dacl;
};

enum : BYTE { SECURITY_DESCRIPTOR_REVISION = 1 };

enum : SECURITY_DESCRIPTOR_CONTROL {
    SE_OWNER_DEFAULTED = 0x0001,
    SE_GROUP_DEFAULTED = 0x0002,
    SE_DACL_PRESENT = 0x0004,
    SE_DACL_DEFAULTED = 0x0008,
    SE_SACL_PRESENT = 0x0010,
    SE_SACL_DEFAULTED = 0x0020,
    SE_DACL_AUTO_INHERIT_REQ = 0x0100,
    SE_SACL_AUTO_INHERIT_REQ = 0x0200,
    SE_DACL_AUTO_INHERITED = 0x0400,
    SE_SACL_AUTO_INHERITED = 0x0800,
    SE_DACL_PROTECTED = 0x1000,
    SE_SACL_PROTECTED = 0x2000,
    SE_SELF_RELATIVE = 0x8000,
};

enum : SECURITY_INFORMATION {
    OWNER_SECURITY_INFORMATION = 0x00000001,
    GROUP_SECURITY_INFORMATION = 0x00000002,
    DACL_SECURITY_INFORMATION = 0x00000004,
    SACL_SECURITY_INFORMATION = 0x00000008,
    UNPROTECTED_SACL_SECURITY_INFORMATION = 0x10000000,
    UNPROTECTED_DACL_SECURITY_INFORMATION = 0x20000000,
    PROTECTED_SACL_SECURITY_INFORMATION = 0x40000000,
    PROTECTED_DACL_SECURITY_INFORMATION = 0x80000000,
};

enum : DWORD { SDDL_REVISION_1 = 1 };

enum SE_OBJECT_TYPE { SE_UNKNOWN_OBJECT_TYPE = 0, SE_FILE_OBJECT = 1 };

enum SID_NAME_USE {
    SidTypeUser = 1,
    SidTypeGroup,
    SidTypeDomain,
    SidTypeAlias,
    SidTypeWellKnownGroup,
    SidTypeDeletedAccount,
    SidTypeInvalid,
    SidTypeUnknown,
    SidTypeComputer,
    SidTypeLabel,
};
typedef SID_NAME_USE* PSID_NAME_USE;

// WELL_KNOWN_SID_TYPE numbers 0 to 58; IsWellKnownSid takes the number.
typedef int WELL_KNOWN_SID_TYPE;

// File access rights as SDDL names them (FA, FR, FW, FX) and their parts.
enum : DWORD {
    FILE_ALL_ACCESS = 0x001F01FF,
    FILE_GENERIC_READ = 0x00120089,
    FILE_GENERIC_WRITE = 0x00120116,
    FILE_GENERIC_EXECUTE = 0x001200A0,
};

BOOL IsValidSid(PSID sid);
DWORD GetLengthSid(PSID sid);
BOOL EqualSid(PSID a, PSID b);
BOOL IsWellKnownSid(PSID sid, WELL_KNOWN_SID_TYPE type);
BOOL ConvertSidToStringSidA(PSID sid, LPSTR* text);
BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text);
BOOL ConvertStringSidToSidA(LPCSTR text, PSID* sid);
BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid);

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor,
                                                          ULONG* size);
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor,
                                                          ULONG* size);
BOOL ConvertSecurityDescriptorToStringSecurityDescriptorA(PSECURITY_DESCRIPTOR descriptor,
                                                          DWORD revision, SECURITY_INFORMATION info,
                                                          LPSTR* text, ULONG* length);
BOOL ConvertSecurityDescriptorToStringSecurityDescriptorW(PSECURITY_DESCRIPTOR descriptor,
                                                          DWORD revision, SECURITY_INFORMATION info,
                                                          LPWSTR* text, ULONG* length);
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, LPBOOL present, PACL* dacl,
                               LPBOOL defaulted);
BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor,
                                  SECURITY_DESCRIPTOR_CONTROL* control, LPDWORD revision);

BOOL LookupAccountNameW(LPCWSTR systemName, LPCWSTR accountName, PSID sid, LPDWORD cbSid,
                        LPWSTR domainName, LPDWORD cchDomainName, PSID_NAME_USE use);
BOOL LookupAccountSidW(LPCWSTR systemName, PSID sid, LPWSTR name, LPDWORD cchName,
                       LPWSTR domainName, LPDWORD cchDomainName, PSID_NAME_USE use);

DWORD GetNamedSecurityInfoA(LPCSTR objectName, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION info,
                            PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                            PSECURITY_DESCRIPTOR* descriptor);
DWORD SetNamedSecurityInfoW(LPWSTR objectName, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION info,
                            PSID owner, PSID group, PACL dacl, PACL sacl);
DWORD SetNamedSecurityInfoA(LPSTR objectName, SE_OBJECT_TYPE objectType, SECURITY_INFORMATION info,
                            PSID owner, PSID group, PACL dacl, PACL sacl);

// ---- netapi32 ---------------------------------------------------------------
struct USER_INFO_1 {
    LPWSTR usri1_name;
    LPWSTR usri1_password;
    DWORD usri1_password_age;
    DWORD usri1_priv;
    LPWSTR usri1_home_dir;
    LPWSTR usri1_comment;
    DWORD usri1_flags;
    LPWSTR usri1_script_path;
};
typedef USER_INFO_1* LPUSER_INFO_1;

struct LOCALGROUP_MEMBERS_INFO_3 {
    LPWSTR lgrmi3_domainandname;
};

enum : DWORD { USER_PRIV_GUEST = 0, USER_PRIV_USER = 1, USER_PRIV_ADMIN = 2 };

enum : DWORD {
    UF_SCRIPT = 0x0001,
    UF_ACCOUNTDISABLE = 0x0002,
    UF_LOCKOUT = 0x0010,
    UF_PASSWD_NOTREQD = 0x0020,
    UF_PASSWD_CANT_CHANGE = 0x0040,
    UF_NORMAL_ACCOUNT = 0x0200,
    UF_DONT_EXPIRE_PASSWD = 0x10000,
};

NET_API_STATUS NetUserGetInfo(LPCWSTR serverName, LPCWSTR userName, DWORD level, LPBYTE* buffer);
NET_API_STATUS NetUserSetInfo(LPCWSTR serverName, LPCWSTR userName, DWORD level, LPBYTE buffer,
                              LPDWORD parmError);
NET_API_STATUS NetLocalGroupAddMembers(LPCWSTR serverName, LPCWSTR groupName, DWORD level,
                                       LPBYTE buffer, DWORD totalEntries);
NET_API_STATUS NetApiBufferFree(LPVOID buffer);
