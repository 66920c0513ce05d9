// Account name and SID lookups through the operating system.
#pragma once

#include "platform/platform.h"

// Lookup statuses besides 0 and HRESULT_FROM_WIN32 of a system error number.
#define LOOKUP_INVALID_SID ((HRESULT)0xC00E0001)
#define LOOKUP_INVALID_ARGUMENT ((HRESULT)0xC00E0006)
#define LOOKUP_NO_MEMORY ((HRESULT)0xC00E0027)

// Both lookups write their own messages. forPath, when given, is the file that
// the lookup is made for: a message about a failed lookup then ends with
// " for <path>", so that every failure in a log names its file.

// Account name -> SID. On success *sid is released by the caller with LocalFree.
HRESULT GetAccountSid(LPCWSTR accountName, PSID* sid, const char* forPath = nullptr);

// SID -> bare account name (no domain). On success the caller releases *name
// with delete[]; after any failure but LOOKUP_INVALID_ARGUMENT *name is null.
HRESULT GetAccountName(PSID sid, WCHAR** name, const char* forPath = nullptr);

// 1 when the SID is one of the well-known types 0 to 58, else 0.
int IsWellKnownAccountSid(PSID sid);
