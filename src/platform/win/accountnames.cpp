// The account-name helpers of platform.h over the Windows security API.
#include "platform/platform.h"

// Looks the name up on the local system and fills accounts with at most one entry, the name
// qualified by the domain the lookup reports, and returns a Windows error code.
DWORD GetAccountsNamed(LPCWSTR accountName, std::vector<WString>& accounts) {
    accounts.clear();
    if (accountName == nullptr)
        return ERROR_INVALID_PARAMETER;
    // Windows takes the first account it finds: that one account, with the
    // domain the lookup names.
    std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
    std::vector<WCHAR> domain(256);
    // Each failed call reports the sizes it needs, so the buffers grow to those sizes and the call
    // is tried again.
    for (;;) {
        DWORD cbSid = static_cast<DWORD>(sid.size());
        DWORD cchDomain = static_cast<DWORD>(domain.size());
        SID_NAME_USE use;
        if (LookupAccountNameW(nullptr, accountName, sid.data(), &cbSid, domain.data(), &cchDomain,
                               &use))
            break;
        DWORD error = GetLastError();
        // Any other error, or a shortage that the reported sizes do not explain, is returned, so
        // the loop cannot go on forever.
        if (error != ERROR_INSUFFICIENT_BUFFER ||
            (cbSid <= sid.size() && cchDomain <= domain.size()))
            return error;
        if (cbSid > sid.size())
            sid.resize(cbSid);
        if (cchDomain > domain.size())
            domain.resize(cchDomain);
    }
    WString name(accountName);
    size_t slash = name.find(WCHAR('\\'));
    if (slash != WString::npos)
        name.erase(0, slash + 1);
    WString qualified(domain.data());
    accounts.push_back(qualified.empty() ? name : qualified + WCHAR('\\') + name);
    return ERROR_SUCCESS;
}

std::string GetAccountServiceProblem(DWORD error) {
    // The failures of the lookup service and of the domain behind it.
    if (error != RPC_S_SERVER_UNAVAILABLE && error != RPC_S_CALL_FAILED &&
        error != ERROR_TRUSTED_RELATIONSHIP_FAILURE && error != ERROR_NO_LOGON_SERVERS &&
        error != ERROR_DOMAIN_CONTROLLER_NOT_FOUND)
        return std::string();
    // FormatMessageA allocates the text itself, and LocalFree releases it below.
    char* text = nullptr;
    DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string problem = length > 0 && text != nullptr ? std::string(text, length) : "";
    LocalFree(text);
    // Trailing line ends, blanks and dots are dropped and a leading capital is lowered, so that
    // the text can sit inside a longer message.
    while (!problem.empty() && (problem.back() == '\r' || problem.back() == '\n' ||
                                problem.back() == ' ' || problem.back() == '.'))
        problem.pop_back();
    if (problem.empty())
        problem = "the account service does not answer (error " + std::to_string(error) + ")";
    else if (problem[0] >= 'A' && problem[0] <= 'Z')
        problem[0] = static_cast<char>(problem[0] - 'A' + 'a');
    return problem;
}
