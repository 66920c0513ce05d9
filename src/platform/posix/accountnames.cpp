// The account-name helpers of platform.h over the POSIX platform's accounts.
#include "platform/platform.h"
#include "platform/posix/winapi/accounts/accounts.h"

DWORD GetAccountsNamed(LPCWSTR accountName, std::vector<WString>& accounts) {
    accounts.clear();
    if (accountName == nullptr)
        return ERROR_INVALID_PARAMETER;
    return AccountsNamed(WString(accountName), accounts);
}

std::string GetAccountServiceProblem(DWORD error) {
    return AccountSourceProblem(error);
}
