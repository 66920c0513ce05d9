// The record reader, through the real writer and the real reader, against an
// in-memory file-security store and account source.
//
// Round trip: the input makes the DACLs of three files, each with an ACE of
// its own so that no two are alike. Capture writes their records; the record
// is then damaged as the input says, in the ways a reader has to catch (cut
// anywhere, even followed by a later capture; a zero byte or a 0x1A put in; a
// line doubled; a line of no record kind put between two lines; a byte-order
// mark in front of a line; a line end dropped or left as a lone CR). After
// RestoreRecordFile each file holds its own DACL or is unchanged; with no
// damage, every file holds its own DACL.
//
// Line by line: the input's lines go to RestoreRecordLine against a store that
// takes any path as a file. A DACL may be set only while a Security line is
// handled that holds no zero byte, has its line end, and comes directly after
// an Fname line that holds no zero byte, and only on the path that Fname line
// names.
#include "../tests/unit/fake_accounts.h"
#include "../tests/unit/fake_store.h"
#include "capture/capture.h"
#include "fuzz_support.h"
#include "platform/posix/winapi/files/ntacl.h"
#include "platform/posix/winapi/files/posixacl.h"
#include "record/record.h"
#include "restore/restore.h"

#include <map>
#include <vector>

namespace {

// Takes any non-empty path as an existing file, reached whole, and remembers
// where security was set.
class AnyPathStore : public FileSecurityStore {
  public:
    std::vector<std::string> setPaths;

    int OpenStart(bool root, FileHandle& handle) override { return Open(root ? "/" : ".", handle); }
    int OpenAt(FileHandle dir, const std::string& name, FileHandle& handle) override {
        const std::string& folder = open_[dir];
        return Open(folder.back() == '/' ? folder + name : folder + "/" + name, handle);
    }
    int OpenWithoutLinks(const std::string& path, FileHandle& handle) override {
        return path.empty() ? ENOENT : Open(path, handle);
    }
    int ReadLink(FileHandle, std::string&) override { return EINVAL; }
    void Close(FileHandle handle) override { open_.erase(handle); }
    int GetFacts(FileHandle handle, FileFacts& facts) override {
        const std::string& path = open_[handle];
        facts.uid = 0;
        facts.gid = 0;
        facts.mode = path == "/" || path == "." ? S_IFDIR | 0755 : S_IFREG | 0644;
        return 0;
    }
    int ReadAttribute(FileHandle, const char*, std::vector<BYTE>&) override { return ENODATA; }
    int WriteAttribute(FileHandle handle, const char* name,
                       const std::vector<BYTE>& value) override {
        const std::string& path = open_[handle];
        if (strcmp(name, kPosixAccessAttribute) == 0 || strcmp(name, kPosixDefaultAttribute) == 0) {
            std::vector<PosixAclEntry> entries;
            FUZZ_CHECK(ParsePosixAcl(value, entries), "the %s written does not parse", name);
            return 0;
        }
        FUZZ_CHECK(strcmp(name, kNtAclAttribute) == 0, "attribute %s written", name);
        StoredSecurity sd;
        FUZZ_CHECK(DecodeNtAcl(value.data(), value.size(), sd) == 0,
                   "the value stored for %s does not decode", path.c_str());
        setPaths.push_back(path);
        return 0;
    }
    int DeleteAttribute(FileHandle, const char* name) override {
        FUZZ_CHECK(strcmp(name, kPosixDefaultAttribute) == 0, "attribute %s removed", name);
        return 0;
    }
    int SetMode(FileHandle, mode_t) override { return 0; }

  private:
    std::map<FileHandle, std::string> open_;
    FileHandle next_ = 3;

    int Open(const std::string& path, FileHandle& handle) {
        handle = next_++;
        open_[handle] = path;
        return 0;
    }
};

FakeAccounts* accounts = nullptr;
FakeStore* files = nullptr;
AnyPathStore* anyPath = nullptr;

const char* const kFiles[] = {"/f/0", "/f/1", "/f/2"};
const char kSentinel[] = "D:P(A;;FA;;;SY)(A;;FR;;;BA)";

// Reads the input from the front, a byte at a time; zero once it is used up.
struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    unsigned Byte() { return at < size ? data[at++] : 0; }
};

// Sets a DACL given as SDDL text with SID strings; false when the text names none.
bool SetDacl(const char* path, const std::string& sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr))
        return false;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    bool ok = GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) && dacl != nullptr;
    if (ok) {
        WString wide = BytesToWide(path);
        SECURITY_INFORMATION flags =
            sddl.compare(0, 3, "D:P") == 0
                ? DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION
                : DACL_SECURITY_INFORMATION;
        ok = SetNamedSecurityInfoW(&wide[0], SE_FILE_OBJECT, flags, nullptr, nullptr, dacl,
                                   nullptr) == ERROR_SUCCESS;
    }
    LocalFree(sd);
    return ok;
}

// A DACL made from the input, with one ACE that only file k has.
std::string MakeDacl(Input& in, int k) {
    static const char* const types[] = {"A", "D"};
    static const char* const flags[] = {"", "OI", "CI", "OICI", "OICIIO", "NP"};
    static const char* const masks[] = {"FA", "FR", "FW", "FX", "0x1200a9", "0x1301ff"};
    static const char* const trustees[] = {
        "SY",
        "WD",
        "BA",
        "S-1-5-32-545",
        "S-1-22-1-1000", // alice
        "S-1-22-1-1001", // svc (old)
        "S-1-22-2-50",   // staff
        "S-1-22-2-1000", // the group alice
        "S-1-22-1-4242", // no name: its SID is recorded
    };
    std::string sddl = in.Byte() & 1 ? "D:P" : "D:";
    unsigned count = in.Byte() % 6;
    for (unsigned i = 0; i < count; ++i) {
        sddl += std::string("(") + types[in.Byte() % 2] + ";" + flags[in.Byte() % 6] + ";" +
                masks[in.Byte() % 6] + ";;;" + trustees[in.Byte() % 9] + ")";
    }
    char own[64];
    snprintf(own, sizeof own, "(A;;0x%x;;;WD)", 0x100000 + k);
    return sddl + own;
}

std::vector<std::string> SplitCrLfLines(const std::string& bytes) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(bytes.substr(start));
            break;
        }
        lines.push_back(bytes.substr(start, end + 2 - start));
        start = end + 2;
    }
    return lines;
}

std::string Join(const std::vector<std::string>& lines) {
    std::string bytes;
    for (const std::string& line : lines)
        bytes += line;
    return bytes;
}

void Capture(const std::string& list, const std::string& entries, const std::string& record) {
    fuzz::WriteFileBytes(list, reinterpret_cast<const uint8_t*>(entries.data()), entries.size());
    CaptureFileList(list, record);
}

void RoundTrip(Input& in) {
    SetFileSecurityStore(files);
    std::string own[3];
    for (int k = 0; k < 3; ++k) {
        FUZZ_CHECK(SetDacl(kFiles[k], MakeDacl(in, k)), "a made DACL does not parse");
        own[k] = StoredDacl(kFiles[k]);
    }
    const std::string list = fuzz::ScratchFile("list.txt");
    const std::string record = fuzz::ScratchFile("record.txt");
    unlink(record.c_str());
    Capture(list, "/f/0\n/f/1\n/f/2\n", record);

    // Damage, as the input says.
    std::string bytes = fuzz::ReadFileBytes(record);
    unsigned damages = in.Byte() % 4;
    bool recaptured = false;
    for (unsigned d = 0; d < damages; ++d) {
        unsigned kind = in.Byte() % 9;
        size_t pos = (in.Byte() << 8 | in.Byte()) % (bytes.size() + 1);
        std::vector<std::string> lines = SplitCrLfLines(bytes);
        size_t j = lines.empty() ? 0 : pos % lines.size();
        switch (kind) {
        case 0: // cut anywhere
            bytes.resize(pos);
            break;
        case 1: // cut, then a later capture appends to the cut file
            bytes.resize(pos);
            fuzz::WriteFileBytes(record, reinterpret_cast<const uint8_t*>(bytes.data()),
                                 bytes.size());
            Capture(list, "/f/1\n", record);
            bytes = fuzz::ReadFileBytes(record);
            recaptured = true;
            break;
        case 2:
            bytes.insert(pos, 1, '\0');
            break;
        case 3:
            bytes.insert(pos, 1, '\x1A');
            break;
        case 4: // a line doubled
            if (!lines.empty())
                lines.insert(lines.begin() + j, lines[j]);
            bytes = Join(lines);
            break;
        case 5: { // a line of no record kind
            static const char* const junk[] = {"\r\n", "(\r\n", "Fname:/f/0\r\n",
                                               "security: D:P\r\n", " Fname: /f/1\r\n"};
            lines.insert(lines.begin() + j, junk[in.Byte() % 5]);
            bytes = Join(lines);
            break;
        }
        case 6: // a byte-order mark in front of a line
            if (!lines.empty())
                lines[j].insert(0, "\xEF\xBB\xBF");
            bytes = Join(lines);
            break;
        case 7: // a line end dropped
            if (!lines.empty() && lines[j].size() >= 2 &&
                lines[j].compare(lines[j].size() - 2, 2, "\r\n") == 0)
                lines[j].resize(lines[j].size() - 2);
            bytes = Join(lines);
            break;
        case 8: // a line end left as a lone CR
            if (!lines.empty() && lines[j].size() >= 2 &&
                lines[j].compare(lines[j].size() - 2, 2, "\r\n") == 0)
                lines[j].resize(lines[j].size() - 1);
            bytes = Join(lines);
            break;
        }
    }
    fuzz::WriteFileBytes(record, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());

    for (int k = 0; k < 3; ++k)
        FUZZ_CHECK(SetDacl(kFiles[k], kSentinel), "the sentinel DACL does not parse");
    const std::string sentinel = StoredDacl(kFiles[0]);
    RestoreRecordFile(record);
    for (int k = 0; k < 3; ++k) {
        std::string now = StoredDacl(kFiles[k]);
        FUZZ_CHECK(now == own[k] || now == sentinel, "%s holds %s, recorded %s", kFiles[k],
                   now.c_str(), own[k].c_str());
        FUZZ_CHECK(damages > 0 || recaptured || now == own[k],
                   "%s did not get its DACL %s back from an undamaged record", kFiles[k],
                   own[k].c_str());
    }
}

bool StartsWith(const WString& line, const char* keyword) {
    return line.compare(0, strlen(keyword), BytesToWide(keyword)) == 0;
}

void LineByLine(const uint8_t* data, size_t size) {
    SetFileSecurityStore(anyPath);
    // A reading of its own: nothing of an earlier input is current or cached.
    RESTORE_STATE* state = CreateRestoreState();
    std::string bytes(reinterpret_cast<const char*>(data), size);
    WString previous;
    bool previousIsLine = false;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        bool ended = end != std::string::npos;
        std::string line = bytes.substr(start, ended ? end - start : std::string::npos);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        WString wide = BytesToWide(line); // zero bytes stay, as zero units
        anyPath->setPaths.clear();
        RestoreRecordLine(state, wide, ended);
        if (!anyPath->setPaths.empty()) {
            const WString zero(1, 0);
            FUZZ_CHECK(StartsWith(wide, SECURITY_KEYWORD), "a line of another kind was applied");
            FUZZ_CHECK(wide.find(zero) == WString::npos, "a line with a zero byte was applied");
            FUZZ_CHECK(ended, "a Security line without its line end was applied");
            FUZZ_CHECK(previousIsLine && StartsWith(previous, FNAME_KEYWORD) &&
                           previous.find(zero) == WString::npos,
                       "a Security line was applied without its own Fname line");
            std::string named = WideToNarrow(PathFromFname(previous.substr(FNAME_KEYWORD_LENGTH)));
            FUZZ_CHECK(anyPath->setPaths.size() == 1 && anyPath->setPaths[0] == named,
                       "a DACL was set on %s, not on %s", anyPath->setPaths[0].c_str(),
                       named.c_str());
        }
        previous = wide;
        previousIsLine = true;
        start = ended ? end + 1 : bytes.size();
    }
    FreeRestoreState(state);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::DropFileSecurityWrites();
    fuzz::RunOnOneProcessor();
    accounts = new FakeAccounts;
    accounts->users = {{"alice", 1000}, {"svc (old)", 1001}};
    accounts->groups = {{"alice", 1000}, {"staff", 50}};
    files = new FakeStore;
    for (const char* f : kFiles)
        files->AddFile(f, S_IFREG | 0644, 1000, 50);
    anyPath = new AnyPathStore;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    RoundTrip(in);
    LineByLine(data, size);
    return 0;
}
