// The one header through which the tool reaches the operating system.
//
// On Windows it brings in the system headers, and the tool calls the real
// advapi32, netapi32 and kernel32. Elsewhere it declares the same operations,
// by their Windows names and signatures, and src/platform/posix implements them
// over the machine's own accounts and files.
#pragma once

#ifdef _WIN32
#include <windows.h>
#include <sddl.h>
#include <aclapi.h>
#include <lm.h>
#define ACLFERRY_WIDE_(x) L##x
#include <string>
using WString = std::basic_string<WCHAR>;
// Length of a zero-terminated UTF-16 text.
size_t WideLength(const WCHAR* text);
#else
// WString and WideLength come with the build's text layer.
#include "platform/posix/winapi/winapi.h"
#include "platform/posix/winapi/codepage.h"
#define ACLFERRY_WIDE_(x) u##x
#endif

#include <cstdio>
#include <string>
#include <vector>

// A UTF-16 string literal: WSTR("abc") is const WCHAR[4] in both builds.
#define WSTR(x) ACLFERRY_WIDE_(x)

// The narrow output helper: the bytes written for UTF-16 text, in the narrow
// code page. On Windows that is the process code page: UTF-8 (the manifest asks
// for it; Windows 10 1903 and later), the machine's ANSI code page on older
// Windows, where a unit it cannot hold becomes a substitute character. Natively
// it is UTF-8 too: a lone surrogate U+DC80..U+DCFF (a byte that was not UTF-8)
// becomes that byte again, any other unpaired surrogate '?'.
std::string WideToNarrow(const WCHAR* text);
std::string WideToNarrow(const WString& text);

// Widens narrow text through the narrow code page, as
// MultiByteToWideChar(CP_ACP) does, so that WideToNarrow(BytesToWide(bytes))
// gives the bytes back for valid text on both builds.
WString BytesToWide(const std::string& text);

// The code page of record lines that are not valid text in the narrow code
// page: records written in a legacy code page (by older versions, or on Windows
// before 1903). On Windows it is the machine's default ANSI code page, and it
// applies to Fname and Security lines alike, since the system took both in that
// code page. Natively it is Windows-1252 and applies to Security lines only:
// a path is the file system's exact bytes, whatever they are.
UINT LegacyRecordCodePage();
#ifdef _WIN32
#define LEGACY_RECORD_PATHS 1
#else
#define LEGACY_RECORD_PATHS 0
#endif

// Account names beyond what the security API says. A bare account name may
// mean several accounts on a machine (a local account and a domain account of
// the same name on a Samba domain member): the native build's
// LookupAccountNameW then refuses it with ERROR_DS_NAME_ERROR_NOT_UNIQUE, and
// this gives every account it means, each as DOMAIN\name, in the order the
// lookup searches. For any other name it gives the one account the lookup
// finds (with ERROR_SUCCESS) or the lookup's error. Windows looks for a bare
// name in its domains in turn and takes the first account it finds, so there
// a name never means several.
DWORD GetAccountsNamed(LPCWSTR accountName, std::vector<WString>& accounts);

// Why account lookups fail with error on this machine as a whole rather than
// for one name (its account service does not answer), as a short phrase for
// messages ("winbindd is not answering" natively, the system's text on
// Windows); empty when error says nothing of the kind.
std::string GetAccountServiceProblem(DWORD error);

// Runs on several threads. Capture and restore hand the reading and setting
// of files' security to worker threads while one thread keeps the run's
// order. How many threads a run may use: natively, the processors this
// process may run on (its affinity), at most 16; on Windows 1, since setting
// a folder's DACL there also passes its inheritable ACEs on to what the folder
// holds, so files must be set in the record's order.
DWORD FileSecurityThreads();

// Natively, the place in the run (1, 2, ...) of the file whose security this
// thread reads or sets next: a file set twice in one run keeps what the later
// place gives, whichever thread gets there first, and a run stopped by a
// signal names the last file set in the run's order. 0 (where a thread
// starts) means calls are in the run's order as they come. Nothing on Windows.
// A worker says each place as it takes it, while no other thread can take
// the next one (under the lock that hands places out), and holds it until it
// says the next (or 0, or ends): what is kept of the files set at earlier
// places is forgotten once every thread holds a later one, and all of it
// once no thread holds a place.
void SetFileSecurityOrder(ULONGLONG order);

// Natively, GetNamedSecurityInfo and SetNamedSecurityInfo say a few things
// about a file on standard error (its POSIX permissions granting less than
// its DACL, /proc missing). While text is given, this thread's such messages
// are appended to it instead, for the run to write them in its order; nullptr
// sends them to standard error again. Windows says nothing of the kind.
void KeepFileSecurityMessages(std::string* text);
