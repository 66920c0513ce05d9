// Account name and SID lookups through the operating system.
//
// Both lookups wrap the system's two-call buffer protocol in one loop: they
// start from 32-unit buffers, call, and when the system answers
// ERROR_INSUFFICIENT_BUFFER grow only the buffer that was too small (saying so
// on the console) and call again. An answer of ERROR_INSUFFICIENT_BUFFER that
// asks for no buffer larger than the ones held would make that loop spin for
// ever, so it fails the lookup like any other error number.
#include "accounts/accounts.h"

#include "platform/statusline.h"

#include <cstdio>
#include <map>
#include <new>
#include <string>

namespace {

const DWORD INITIAL_BUFFER_SIZE = 32;

// Notes and messages written by the lookups (see AccountLookupNotes).
unsigned long lookupNotes = 0;

// The buffer that a lookup hands to its caller: the SID (bytes, from
// LocalAlloc, released with LocalFree) or the account name (UTF-16 units, from
// new[], released with delete[]).
struct RESULT_BUFFER {
    bool isSid;
    void* data;
    DWORD capacity;
};

bool AllocateResult(RESULT_BUFFER& result, DWORD size) {
    if (result.isSid)
        result.data = LocalAlloc(LMEM_ZEROINIT, size);
    else
        result.data = new (std::nothrow) WCHAR[size];
    result.capacity = result.data != nullptr ? size : 0;
    return result.data != nullptr;
}

void ReleaseResult(RESULT_BUFFER& result) {
    if (result.isSid)
        LocalFree(result.data);
    else
        delete[] static_cast<WCHAR*>(result.data);
    result.data = nullptr;
}

// The loop of both lookups. call(result, &size, domain, &cchDomainName) makes
// the system call once with the result buffer and the domain buffer. On
// success result holds the answer; after any failure it holds nothing.
template <typename Call>
HRESULT LookupWithGrowingBuffers(RESULT_BUFFER& result, const char* forPath, Call call) {
    DWORD domainCapacity = INITIAL_BUFFER_SIZE;
    HRESULT status = 0;
    WCHAR* DomainName = nullptr;
    if (!AllocateResult(result, INITIAL_BUFFER_SIZE))
        status = LOOKUP_NO_MEMORY;
    else {
        DomainName = new (std::nothrow) WCHAR[domainCapacity];
        if (DomainName == nullptr)
            status = LOOKUP_NO_MEMORY;
    }

    while (status == 0) {
        // Both sizes are reset before every call, so a size the system
        // reported on an earlier pass never stands in for the capacity.
        DWORD resultSize = result.capacity;
        DWORD cchDomainName = domainCapacity;
        if (call(result.data, &resultSize, DomainName, &cchDomainName))
            break;
        DWORD e = GetLastError();
        bool resultGrows = resultSize > result.capacity;
        bool domainGrows = cchDomainName > domainCapacity;
        // A capture may show its progress on the terminal: every message
        // takes it away first.
        ClearStatusLine();
        ++lookupNotes;
        if (e != ERROR_INSUFFICIENT_BUFFER || (!resultGrows && !domainGrows)) {
            if (result.isSid && forPath != nullptr)
                fprintf(stderr, "LookupAccountNameW failed. GetLastError returned: %d for %s\n",
                        static_cast<int>(e), forPath);
            else if (result.isSid)
                fprintf(stderr, "LookupAccountNameW failed. GetLastError returned: %d\n",
                        static_cast<int>(e));
            else if (forPath != nullptr)
                fprintf(stderr, "LookupAccountSidW failed. GetLastError returned: %d for %s\n",
                        static_cast<int>(e), forPath);
            else
                fprintf(stderr, "LookupAccountSidW failed. GetLastError returned: %d\n",
                        static_cast<int>(e));
            status = HRESULT_FROM_WIN32(e);
            break;
        }
        if (resultGrows) {
            // The name buffer's note goes to standard output, the others' to
            // standard error, as they always have.
            if (result.isSid)
                fprintf(stderr, "The SID buffer was too small. It will be reallocated.\n");
            else
                printf("The username buffer was too small. It will be reallocated.\n");
            ReleaseResult(result);
            if (!AllocateResult(result, resultSize)) {
                status = LOOKUP_NO_MEMORY;
                break;
            }
        }
        if (domainGrows) {
            fprintf(stderr, "The domain name buffer was too small. It will be reallocated.\n");
            delete[] DomainName;
            DomainName = new (std::nothrow) WCHAR[cchDomainName];
            if (DomainName == nullptr) {
                status = LOOKUP_NO_MEMORY;
                break;
            }
            domainCapacity = cchDomainName;
        }
    }

    delete[] DomainName;
    if (status != 0 && result.data != nullptr)
        ReleaseResult(result);
    return status;
}

} // namespace

HRESULT GetAccountSid(LPCWSTR accountName, PSID* sid, const char* forPath) {
    if (accountName == nullptr || sid == nullptr)
        return LOOKUP_INVALID_ARGUMENT;
    RESULT_BUFFER result = {true, nullptr, 0};
    HRESULT status = LookupWithGrowingBuffers(
        result, forPath,
        [accountName](void* data, LPDWORD cbSid, LPWSTR domain, LPDWORD cchDomainName) {
            SID_NAME_USE eSidType;
            return LookupAccountNameW(nullptr, accountName, data, cbSid, domain, cchDomainName,
                                      &eSidType);
        });
    if (status == 0 && !IsValidSid(result.data)) {
        ClearStatusLine();
        ++lookupNotes;
        if (forPath != nullptr)
            fprintf(stderr, "The SID for %s is invalid. for %s\n",
                    WideToNarrow(accountName).c_str(), forPath);
        else
            fprintf(stderr, "The SID for %s is invalid.\n", WideToNarrow(accountName).c_str());
        ReleaseResult(result);
        status = LOOKUP_INVALID_SID;
    }
    *sid = result.data;
    return status;
}

unsigned long AccountLookupNotes() {
    return lookupNotes;
}

HRESULT GetAccountName(PSID sid, WCHAR** name, const char* forPath) {
    if (sid == nullptr || name == nullptr)
        return LOOKUP_INVALID_ARGUMENT;
    RESULT_BUFFER result = {false, nullptr, 0};
    HRESULT status = LookupWithGrowingBuffers(
        result, forPath, [sid](void* data, LPDWORD cchName, LPWSTR domain, LPDWORD cchDomainName) {
            SID_NAME_USE eSidType;
            return LookupAccountSidW(nullptr, sid, static_cast<WCHAR*>(data), cchName, domain,
                                     cchDomainName, &eSidType);
        });
    *name = static_cast<WCHAR*>(result.data);
    return status;
}

// Capture asks this for every trustee of every DACL, and a tree names few
// distinct SIDs: the answer for each SID is found once, by asking the system
// about the 59 types, and then kept. The SIDs kept are bounded, so a tree of
// countless accounts only asks the system again.
int IsWellKnownAccountSid(PSID sid) {
    if (sid == nullptr || !IsValidSid(sid))
        return 0;
    const size_t KEPT_SIDS_MAX = 4096;
    static std::map<std::string, int> kept;
    std::string key(static_cast<const char*>(sid), GetLengthSid(sid));
    std::map<std::string, int>::const_iterator found = kept.find(key);
    if (found != kept.end())
        return found->second;
    int known = 0;
    for (int t = 0; t <= 58 && known == 0; ++t) {
        if (IsWellKnownSid(sid, static_cast<WELL_KNOWN_SID_TYPE>(t)) == TRUE)
            known = 1;
    }
    if (kept.size() < KEPT_SIDS_MAX)
        kept.emplace(key, known);
    return known;
}

DWORD LookupStatusError(HRESULT status) {
    DWORD value = static_cast<DWORD>(status);
    return (value & 0xFFFF0000u) == 0x80070000u ? value & 0xFFFFu : 0;
}

std::string ReportAccountServiceProblem(DWORD error) {
    std::string problem = GetAccountServiceProblem(error);
    static bool reported = false;
    if (!problem.empty() && !reported) {
        // Once per run: every lookup after it fails for the same reason, and
        // the message about each file says so in short.
        reported = true;
        ClearStatusLine();
        fprintf(stderr,
                "Accounts cannot be looked up on this machine now: %s (error %u); no name or SID "
                "is looked up any other way, and each file that needs one is skipped\n",
                problem.c_str(), static_cast<unsigned>(error));
    }
    return problem;
}

bool DescribeAccountSid(PSID sid, WString& account) {
    WCHAR name[256];
    WCHAR domain[256];
    DWORD cchName = 256;
    DWORD cchDomain = 256;
    SID_NAME_USE use;
    if (sid == nullptr ||
        !LookupAccountSidW(nullptr, sid, name, &cchName, domain, &cchDomain, &use))
        return false;
    // The name buffer may hold DOMAIN\name already (the native build's name
    // that leads back to the account).
    WString bare(name);
    WString qualified(domain);
    account = qualified.empty() || bare.find(WCHAR('\\')) != WString::npos
                  ? bare
                  : qualified + WCHAR('\\') + bare;
    return true;
}
