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

// How many times the two lookups above have written a note or a message
// (a buffer grown, a lookup failed) so far in this run: a caller that keeps
// what a lookup gave can tell whether asking again would say something.
unsigned long AccountLookupNotes();

// 1 when the SID is one of the well-known types 0 to 58, else 0.
int IsWellKnownAccountSid(PSID sid);

// The system error number in a lookup status (0 for success and for the
// lookup's own statuses, which are no system error).
DWORD LookupStatusError(HRESULT status);

// When error (a system error number) says that account lookups fail on this
// machine as a whole (its account service does not answer), says so once per
// run and returns the reason as a short phrase for the caller's message about
// its own file; otherwise says nothing and returns an empty text.
std::string ReportAccountServiceProblem(DWORD error);

// The account of a SID as DOMAIN\name (the name alone for an account without
// a domain); false, with nothing written, when the SID names none here.
bool DescribeAccountSid(PSID sid, WString& account);
