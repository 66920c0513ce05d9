// The record reader and its line handling on arbitrary bytes.
//
// Each input is read twice: as a record file through RestoreRecordFile (text
// mode, line splitting, code-page conversion), and line by line through
// RestoreRecordLine. File security goes to an in-memory store that takes any
// path as an existing file, so the whole way down to the stored attribute
// value runs, and no real file is touched (the process cannot write
// security.NTACL in any case). Checked besides the sanitizers: every value
// stored decodes, and a Security line that lacks its line end, or whose last
// ACE lacks its ")", never changes a file's security, since it may be a DACL
// cut short.
#include "fuzz_support.h"
#include "platform/posix/filesec_store.h"
#include "platform/posix/ntacl.h"
#include "platform/posix/posixacl.h"
#include "restore/restore.h"

#include <cerrno>

namespace {

class RecordingStore : public FileSecurityStore {
  public:
    int sets = 0;

    int Stat(const std::string& path, FileFacts& facts) override {
        if (path.empty())
            return ENOENT;
        facts.uid = 0;
        facts.gid = 0;
        facts.mode = S_IFREG | 0644;
        return 0;
    }
    int GetAttribute(const std::string&, const char*, std::vector<BYTE>&) override {
        return ENODATA;
    }
    int SetAttribute(const std::string& path, const char* name,
                     const std::vector<BYTE>& value) override {
        if (strcmp(name, kPosixAccessAttribute) == 0 || strcmp(name, kPosixDefaultAttribute) == 0) {
            std::vector<PosixAclEntry> entries;
            FUZZ_CHECK(ParsePosixAcl(value, entries), "the %s written does not parse", name);
            return 0;
        }
        FUZZ_CHECK(strcmp(name, kNtAclAttribute) == 0, "attribute %s written", name);
        StoredSecurity sd;
        FUZZ_CHECK(DecodeNtAcl(value.data(), value.size(), sd) == 0,
                   "the value stored for %s does not decode", path.c_str());
        ++sets;
        return 0;
    }
    int RemoveAttribute(const std::string&, const char* name) override {
        FUZZ_CHECK(strcmp(name, kPosixDefaultAttribute) == 0, "attribute %s removed", name);
        return 0;
    }
};

RecordingStore store;

// True when a named security string ends inside an ACE.
bool EndsInsideAce(const WString& line) {
    size_t lastClose = line.rfind(u')');
    size_t tail = lastClose == WString::npos ? 0 : lastClose + 1;
    return line.find(u'(', tail) != WString::npos;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::DropFileSecurityWrites();
    SetFileSecurityStore(&store);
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
        WString wide = BytesToWide(line.substr(0, line.find('\0')));
        store.sets = 0;
        RestoreRecordLine(wide, ended);
        bool unsafe =
            wide.compare(0, 10, u"Security: ") == 0 && (!ended || EndsInsideAce(wide.substr(10)));
        FUZZ_CHECK(!(unsafe && store.sets > 0), "a cut-short security line was applied");
        start = ended ? end + 1 : bytes.size();
    }
    return 0;
}
