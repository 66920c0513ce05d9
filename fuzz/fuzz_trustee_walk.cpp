// The trustee walk of the Security line writer on arbitrary SDDL text, and on
// the canonical DACL text of whatever of it parses as a descriptor (the form
// capture really hands it).
//
// Checked: the record file receives nothing or exactly one whole Security
// line; read back with the reader's rule (an ACE ends at a run of ")"), that
// line has the same ACEs as the text given, each with the same text in front
// of its trustee, an alias becoming its Well-Known-Sid_ token; and canonical
// DACL text is always written.
#include "capture/capture.h"
#include "fuzz_support.h"

#include <vector>

namespace {

struct Ace {
    std::string front; // through the last ";" before the trustee
    std::string trustee;
};

// Cuts text into ACEs as the reader does: each ends at the last ")" of the
// first run of ")"; the trustee is the text after the last ";" before it.
std::vector<Ace> ReaderWalk(std::string text) {
    std::vector<Ace> aces;
    size_t p;
    while ((p = text.find(')')) != std::string::npos) {
        while (p + 1 < text.size() && text[p + 1] == ')')
            ++p;
        size_t s = text.rfind(';', p);
        size_t start = s == std::string::npos ? 0 : s + 1;
        aces.push_back({text.substr(0, start), text.substr(start, p - start)});
        text = text.substr(p + 1);
    }
    return aces;
}

// Cuts text into ACEs as the writer does: each ends at its first ")".
std::vector<Ace> WriterWalk(std::string text) {
    std::vector<Ace> aces;
    size_t p;
    while ((p = text.find(')')) != std::string::npos) {
        size_t s = text.rfind(';', p);
        size_t start = s == std::string::npos ? 0 : s + 1;
        aces.push_back({text.substr(0, start), text.substr(start, p - start)});
        text = text.substr(p + 1);
    }
    return aces;
}

bool HasLineBreakingByte(const std::string& text) {
    return text.find_first_of("\r\n\x1a") != std::string::npos;
}

void CheckWritten(const std::string& given, bool canonical) {
    const std::string record = fuzz::ScratchFile("record.txt");
    unlink(record.c_str());
    WriteSecurityLine(given.c_str(), record);
    std::string written = fuzz::ReadFileBytes(record);
    if (written.empty()) {
        FUZZ_CHECK(!canonical || given.find(')') == std::string::npos,
                   "canonical DACL text '%s' was not written", given.c_str());
        return;
    }
    if (HasLineBreakingByte(given))
        return; // such text never comes from the platform
    FUZZ_CHECK(written.compare(0, 10, "Security: ") == 0, "not a Security line: '%s'",
               written.c_str());
    FUZZ_CHECK(written.size() >= 12 && written.compare(written.size() - 2, 2, "\r\n") == 0,
               "the line has no line end: '%s'", written.c_str());
    std::string named = written.substr(10, written.size() - 12);
    FUZZ_CHECK(!HasLineBreakingByte(named), "more than one line written for '%s'", given.c_str());

    std::vector<Ace> in = WriterWalk(given);
    std::vector<Ace> out = ReaderWalk(named);
    FUZZ_CHECK(in.size() == out.size(), "'%s' has %zu ACEs, its line '%s' %zu", given.c_str(),
               in.size(), named.c_str(), out.size());
    for (size_t i = 0; i < in.size(); ++i) {
        FUZZ_CHECK(in[i].front == out[i].front, "ACE %zu of '%s' changed in front of its trustee",
                   i, given.c_str());
        if (in[i].trustee.size() == 2)
            FUZZ_CHECK(out[i].trustee == "Well-Known-Sid_" + in[i].trustee,
                       "alias %s written as '%s'", in[i].trustee.c_str(), out[i].trustee.c_str());
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::DropFileSecurityWrites();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text = fuzz::AsText(data, size);
    CheckWritten(text, false);

    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(text.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr))
        return 0;
    LPSTR dacl = nullptr;
    ULONG length = 0;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorA(
            sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &dacl, &length)) {
        CheckWritten(dacl, true);
        LocalFree(dacl);
    }
    LocalFree(sd);
    return 0;
}
