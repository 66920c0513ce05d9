// The record reader and its line handling on arbitrary bytes.
//
// Each input is read twice: as a record file through RestoreRecordFile (text
// mode, line splitting, code-page conversion), and line by line through
// RestoreRecordLine. Writes of file security are observed through the trace
// seam and, since the process may not write security.NTACL at all, never reach
// a real file. Besides the sanitizers, one rule is checked: a Security line
// that lacks its line end, or whose last ACE lacks its ")", never reaches
// SetNamedSecurityInfoW, since it may be a DACL cut short.
#include "fuzz_support.h"
#include "platform/posix/trace.h"
#include "restore/restore.h"

namespace {

int setCalls = 0;

void CountSets(const char* operation, const std::string&) {
    if (strcmp(operation, "SetNamedSecurityInfoW") == 0 ||
        strcmp(operation, "SetNamedSecurityInfoA") == 0)
        ++setCalls;
}

// True when a named security string ends inside an ACE.
bool EndsInsideAce(const WString& line) {
    size_t lastClose = line.rfind(u')');
    size_t tail = lastClose == WString::npos ? 0 : lastClose + 1;
    return line.find(u'(', tail) != WString::npos;
}

WString Widen(const std::string& bytes) {
    std::string text = bytes.substr(0, bytes.find('\0'));
    return BytesToWide(text);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::DropFileSecurityWrites();
    SetTraceHook(CountSets);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string record = fuzz::ScratchFile("record.txt");
    fuzz::WriteFileBytes(record, data, size);
    RestoreRecordFile(record);

    std::string bytes(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        bool ended = end != std::string::npos;
        std::string line = bytes.substr(start, ended ? end - start : std::string::npos);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        WString wide = Widen(line);
        setCalls = 0;
        RestoreRecordLine(wide, ended);
        bool unsafe =
            wide.compare(0, 10, u"Security: ") == 0 && (!ended || EndsInsideAce(wide.substr(10)));
        FUZZ_CHECK(!(unsafe && setCalls > 0), "a cut-short security line was applied");
        start = ended ? end + 1 : bytes.size();
    }
    return 0;
}
