// Placeholder until the account lookups land: every lookup fails.
#include "accounts/accounts.h"

HRESULT GetAccountSid(LPCWSTR, PSID*) { return HRESULT_FROM_WIN32(ERROR_CALL_NOT_IMPLEMENTED); }

HRESULT GetAccountName(PSID, WCHAR** name) {
    if (name != nullptr)
        *name = nullptr;
    return HRESULT_FROM_WIN32(ERROR_CALL_NOT_IMPLEMENTED);
}

int IsWellKnownAccountSid(PSID) { return 0; }
