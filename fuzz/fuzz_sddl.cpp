// SDDL text on arbitrary input: whatever parses into a security descriptor
// prints as text that parses again and prints identically (parse, print,
// parse is stable), and the DACL-only text of a descriptor does too.
#include "fuzz_support.h"

namespace {

// Parses text and prints the descriptor for info; empty when it does not parse.
bool Reprint(const std::string& text, SECURITY_INFORMATION info, std::string& printed) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(text.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr))
        return false;
    LPSTR out = nullptr;
    ULONG length = 0;
    BOOL ok = ConvertSecurityDescriptorToStringSecurityDescriptorA(sd, SDDL_REVISION_1, info, &out,
                                                                   &length);
    FUZZ_CHECK(ok, "a parsed descriptor of '%s' does not print", text.c_str());
    printed = out;
    LocalFree(out);
    LocalFree(sd);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text = fuzz::AsText(data, size);
    const SECURITY_INFORMATION infos[] = {DACL_SECURITY_INFORMATION,
                                          OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                              DACL_SECURITY_INFORMATION};
    for (SECURITY_INFORMATION info : infos) {
        std::string first;
        if (!Reprint(text, info, first))
            return 0;
        std::string second;
        FUZZ_CHECK(Reprint(first, info, second), "printed text '%s' of '%s' does not parse",
                   first.c_str(), text.c_str());
        FUZZ_CHECK(first == second, "'%s' prints as '%s', then as '%s'", text.c_str(),
                   first.c_str(), second.c_str());
    }

    // The wide parser takes what the narrow one takes.
    PSECURITY_DESCRIPTOR sd = nullptr;
    WString wide = BytesToWide(text);
    FUZZ_CHECK(ConvertStringSecurityDescriptorToSecurityDescriptorW(wide.c_str(), SDDL_REVISION_1,
                                                                    &sd, nullptr),
               "the wide parser rejects '%s'", text.c_str());
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    FUZZ_CHECK(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted), "no DACL answer");
    LocalFree(sd);
    return 0;
}
