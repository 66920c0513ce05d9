// Account name and SID lookups through the operating system.
//
// Both lookups wrap the system's two-call buffer protocol in one loop: they
// start from 32-unit buffers, call, and when the system answers
// ERROR_INSUFFICIENT_BUFFER grow only the buffer that was too small (saying so
// on the console) and call again. An answer of ERROR_INSUFFICIENT_BUFFER that
// asks for no buffer larger than the ones held would make that loop spin for
// ever, so it fails the lookup like any other error number.
#include "accounts/accounts.h"

#include <cstdio>
#include <map>
#include <new>
#include <string>

namespace {

const DWORD INITIAL_BUFFER_SIZE = 32;

} // namespace

HRESULT GetAccountSid(LPCWSTR accountName, PSID* sid) {
    if (accountName == nullptr || sid == nullptr)
        return LOOKUP_INVALID_ARGUMENT;

    DWORD sidCapacity = INITIAL_BUFFER_SIZE;
    DWORD domainCapacity = INITIAL_BUFFER_SIZE;
    HRESULT status = 0;
    WCHAR* DomainName = nullptr;
    *sid = LocalAlloc(LMEM_ZEROINIT, sidCapacity);
    if (*sid == nullptr)
        status = LOOKUP_NO_MEMORY;
    else {
        DomainName = new (std::nothrow) WCHAR[domainCapacity];
        if (DomainName == nullptr)
            status = LOOKUP_NO_MEMORY;
    }

    while (status == 0) {
        DWORD cbSid = sidCapacity;
        DWORD cchDomainName = domainCapacity;
        SID_NAME_USE eSidType;
        if (LookupAccountNameW(nullptr, accountName, *sid, &cbSid, DomainName, &cchDomainName,
                               &eSidType)) {
            if (!IsValidSid(*sid)) {
                fprintf(stderr, "The SID for %s is invalid.\n", WideToCBytes(accountName).c_str());
                status = LOOKUP_INVALID_SID;
            }
            break;
        }
        DWORD e = GetLastError();
        bool sidGrows = cbSid > sidCapacity;
        bool domainGrows = cchDomainName > domainCapacity;
        if (e != ERROR_INSUFFICIENT_BUFFER || (!sidGrows && !domainGrows)) {
            fprintf(stderr, "LookupAccountNameW failed. GetLastError returned: %d\n",
                    static_cast<int>(e));
            status = HRESULT_FROM_WIN32(e);
            break;
        }
        if (sidGrows) {
            fprintf(stderr, "The SID buffer was too small. It will be reallocated.\n");
            LocalFree(*sid);
            *sid = LocalAlloc(LMEM_ZEROINIT, cbSid);
            if (*sid == nullptr) {
                status = LOOKUP_NO_MEMORY;
                break;
            }
            sidCapacity = cbSid;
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

    if (status != 0 && *sid != nullptr) {
        LocalFree(*sid);
        *sid = nullptr;
    }
    delete[] DomainName;
    return status;
}

HRESULT GetAccountName(PSID sid, WCHAR** name) {
    if (sid == nullptr || name == nullptr)
        return LOOKUP_INVALID_ARGUMENT;

    DWORD nameCapacity = INITIAL_BUFFER_SIZE;
    DWORD domainCapacity = INITIAL_BUFFER_SIZE;
    HRESULT status = 0;
    WCHAR* DomainName = nullptr;
    *name = new (std::nothrow) WCHAR[nameCapacity];
    if (*name == nullptr)
        status = LOOKUP_NO_MEMORY;
    else {
        DomainName = new (std::nothrow) WCHAR[domainCapacity];
        if (DomainName == nullptr)
            status = LOOKUP_NO_MEMORY;
    }

    while (status == 0) {
        DWORD cbUser = nameCapacity;
        DWORD cchDomainName = domainCapacity;
        SID_NAME_USE eSidType;
        if (LookupAccountSidW(nullptr, sid, *name, &cbUser, DomainName, &cchDomainName, &eSidType))
            break;
        DWORD e = GetLastError();
        bool nameGrows = cbUser > nameCapacity;
        bool domainGrows = cchDomainName > domainCapacity;
        if (e != ERROR_INSUFFICIENT_BUFFER || (!nameGrows && !domainGrows)) {
            fprintf(stderr, "LookupAccountSidW failed. GetLastError returned: %d\n",
                    static_cast<int>(e));
            status = HRESULT_FROM_WIN32(e);
            break;
        }
        if (nameGrows) {
            printf("The username buffer was too small. It will be reallocated.\n");
            delete[] * name;
            *name = new (std::nothrow) WCHAR[cbUser];
            if (*name == nullptr) {
                status = LOOKUP_NO_MEMORY;
                break;
            }
            nameCapacity = cbUser;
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
    if (status != 0) {
        delete[] * name;
        *name = nullptr;
    }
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
