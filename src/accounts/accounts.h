// Account name and SID lookups through the operating system.
#pragma once

#include "platform/platform.h"

// Lookup statuses besides 0 and HRESULT_FROM_WIN32 of a system error number.
#define LOOKUP_INVALID_SID ((HRESULT)0xC00E0001)
#define LOOKUP_INVALID_ARGUMENT ((HRESULT)0xC00E0006)
#define LOOKUP_NO_MEMORY ((HRESULT)0xC00E0027)

// Account name -> SID. On success *sid is released by the caller with LocalFree.
HRESULT GetAccountSid(LPCWSTR accountName, PSID* sid);

// SID -> bare account name (no domain). On success the caller releases *name
// with delete[]; after any failure but LOOKUP_INVALID_ARGUMENT *name is null.
HRESULT GetAccountName(PSID sid, WCHAR** name);

// 1 when the SID is one of the well-known types 0 to 58, else 0.
int IsWellKnownAccountSid(PSID sid);
