// aclferry-dacl: sets and reads a file's DACL as SDDL text with SID strings,
// and turns SDDL text, SID text and account names through the security API:
// an administrator reads and sets one file's DACL with it by hand, and tests
// arrange and check files with it without aclferry checking itself.
//
//   aclferry-dacl get <path>         the file's DACL as SDDL
//   aclferry-dacl set <path> <sddl>  sets the DACL of the SDDL text (protected when it says P)
//   aclferry-dacl convert <sddl>     SDDL text -> descriptor -> SDDL text (DACL part)
//   aclferry-dacl sid <text>         SID text or alias -> SID -> S-1-... text
//   aclferry-dacl name <account>     account name -> "S-1-... <use>"
//   aclferry-dacl sidname <sid>      SID text -> "DOMAIN\name <use>"
//   aclferry-dacl look <record>      what each trustee of a record file resolves to here
//
// On failure it writes "error <number>" to stderr and exits 1; a bad command
// line exits 2. look exits 0 when every trustee resolves, else 1.
#include "platform/platform.h"
#include "restore/preview.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int Usage() {
    fprintf(stderr,
            "usage: aclferry-dacl get <path> | set <path> <sddl> | convert <sddl> | sid <text> | "
            "name <account> | sidname <sid> | look <record>\n");
    return 2;
}

int Fail(DWORD error) {
    fprintf(stderr, "error %lu\n", static_cast<unsigned long>(error));
    return 1;
}

// The DACL part of a descriptor as SDDL text on stdout.
int PrintDacl(PSECURITY_DESCRIPTOR sd) {
    LPSTR text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorA(
            sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr))
        return Fail(GetLastError());
    printf("%s\n", text);
    LocalFree(text);
    return 0;
}

int Get(const char* path) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD status = GetNamedSecurityInfoA(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, nullptr, nullptr, &sd);
    if (status != ERROR_SUCCESS)
        return Fail(status);
    int rc = PrintDacl(sd);
    LocalFree(sd);
    return rc;
}

int Set(char* path, const char* sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &sd, nullptr))
        return Fail(GetLastError());
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) ||
        !GetSecurityDescriptorControl(sd, &control, &revision)) {
        DWORD error = GetLastError();
        LocalFree(sd);
        return Fail(error);
    }
    SECURITY_INFORMATION info =
        DACL_SECURITY_INFORMATION |
        ((control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION
                                       : UNPROTECTED_DACL_SECURITY_INFORMATION);
    DWORD status =
        SetNamedSecurityInfoA(path, SE_FILE_OBJECT, info, nullptr, nullptr, dacl, nullptr);
    LocalFree(sd);
    if (status != ERROR_SUCCESS)
        return Fail(status);
    return 0;
}

int Convert(const char* sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &sd, nullptr))
        return Fail(GetLastError());
    int rc = PrintDacl(sd);
    LocalFree(sd);
    return rc;
}

int Sid(const char* text) {
    PSID sid = nullptr;
    if (!ConvertStringSidToSidA(text, &sid))
        return Fail(GetLastError());
    LPSTR back = nullptr;
    if (!ConvertSidToStringSidA(sid, &back)) {
        DWORD error = GetLastError();
        LocalFree(sid);
        return Fail(error);
    }
    printf("%s\n", back);
    LocalFree(back);
    LocalFree(sid);
    return 0;
}

// The argument in UTF-16 as the ANSI code page reads it (empty text stays empty).
WString Widen(const char* text) {
    if (*text == '\0')
        return WString();
    int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (n <= 0)
        return WString();
    std::vector<WCHAR> buf(static_cast<size_t>(n));
    MultiByteToWideChar(CP_ACP, 0, text, -1, buf.data(), n);
    return WString(buf.data());
}

int Name(const char* account) {
    WString name = Widen(account);
    DWORD cbSid = 0;
    DWORD cchDomain = 0;
    SID_NAME_USE use = SidTypeUnknown;
    std::vector<BYTE> sid;
    std::vector<WCHAR> domain;
    // Grow the buffers to the sizes the first call asks for.
    for (int attempt = 0; attempt < 2; ++attempt) {
        sid.resize(cbSid > 0 ? cbSid : 1);
        domain.resize(cchDomain > 0 ? cchDomain : 1);
        if (LookupAccountNameW(nullptr, name.c_str(), cbSid > 0 ? sid.data() : nullptr, &cbSid,
                               cchDomain > 0 ? domain.data() : nullptr, &cchDomain, &use)) {
            LPSTR text = nullptr;
            if (!ConvertSidToStringSidA(sid.data(), &text))
                return Fail(GetLastError());
            printf("%s %d\n", text, static_cast<int>(use));
            LocalFree(text);
            return 0;
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            break;
    }
    return Fail(GetLastError());
}

int SidName(const char* text) {
    PSID sid = nullptr;
    if (!ConvertStringSidToSidA(text, &sid))
        return Fail(GetLastError());
    DWORD cchName = 0;
    DWORD cchDomain = 0;
    SID_NAME_USE use = SidTypeUnknown;
    std::vector<WCHAR> name;
    std::vector<WCHAR> domain;
    for (int attempt = 0; attempt < 2; ++attempt) {
        name.resize(cchName > 0 ? cchName : 1);
        domain.resize(cchDomain > 0 ? cchDomain : 1);
        if (LookupAccountSidW(nullptr, sid, cchName > 0 ? name.data() : nullptr, &cchName,
                              cchDomain > 0 ? domain.data() : nullptr, &cchDomain, &use)) {
            LocalFree(sid);
            // The native build's name buffer may hold DOMAIN\name already (a
            // name that leads back to this account only with its domain).
            WString shown(name.data());
            if (shown.find(WCHAR('\\')) == WString::npos)
                shown = WString(domain.data()) + WCHAR('\\') + shown;
            std::string line = WideToNarrow(shown);
            printf("%s %d\n", line.c_str(), static_cast<int>(use));
            return 0;
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER)
            break;
    }
    DWORD error = GetLastError();
    LocalFree(sid);
    return Fail(error);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return Usage();
    std::string command = argv[1];
    if (command == "get" && argc == 3)
        return Get(argv[2]);
    if (command == "set" && argc == 4)
        return Set(argv[2], argv[3]);
    if (command == "convert" && argc == 3)
        return Convert(argv[2]);
    if (command == "sid" && argc == 3)
        return Sid(argv[2]);
    if (command == "name" && argc == 3)
        return Name(argv[2]);
    if (command == "sidname" && argc == 3)
        return SidName(argv[2]);
    if (command == "look" && argc == 3)
        return PreviewRecordFile(argv[2], stdout);
    return Usage();
}
