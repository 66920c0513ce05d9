// The file-list reader and per-entry capture on arbitrary bytes.
//
// The list is written to a scratch file and captured into a scratch record
// file. Entries are taken relative to a scratch folder that holds the files a,
// b and c; most entries name nothing, and absolute ones may name real files,
// which are only read. Checked:
// - whatever the list holds, the record file is made of whole lines, each an
//   Fname line or a Security line, none with a zero byte, and every Security
//   line directly after an Fname line;
// - a list made from the input out of the entries a, b, c and missing, joined
//   by CR, LF, CR LF and zero bytes in any mix, perhaps behind a UTF-8
//   byte-order mark, gives one record for each existing file it names, in
//   byte order.
#include "capture/capture.h"
#include "fuzz_support.h"

#include <set>
#include <vector>

namespace {

void CheckWholeRecords(const std::string& written) {
    size_t start = 0;
    bool afterFname = false;
    while (start < written.size()) {
        size_t end = written.find("\r\n", start);
        FUZZ_CHECK(end != std::string::npos, "a record line without its line end");
        std::string line = written.substr(start, end - start);
        FUZZ_CHECK(line.find('\0') == std::string::npos, "a record line with a zero byte");
        bool fname = line.compare(0, 7, "Fname: ") == 0;
        bool security = line.compare(0, 10, "Security: ") == 0;
        FUZZ_CHECK(fname || security, "a line of no record kind");
        FUZZ_CHECK(!security || afterFname, "a Security line without its own Fname line");
        afterFname = fname;
        start = end + 2;
    }
}

// The Fname lines of a record, in order.
std::vector<std::string> Names(const std::string& written) {
    std::vector<std::string> names;
    for (size_t at = 0; (at = written.find("Fname: ", at)) != std::string::npos; at += 7)
        names.push_back(written.substr(at + 7, written.find("\r\n", at) - at - 7));
    return names;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::DropFileSecurityWrites();
    const std::string folder = fuzz::ScratchFile("files");
    mkdir(folder.c_str(), 0700);
    if (chdir(folder.c_str()) != 0)
        abort();
    for (const char* name : {"a", "b", "c"})
        fuzz::WriteFileBytes(name, nullptr, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string list = fuzz::ScratchFile("list.txt");
    const std::string record = fuzz::ScratchFile("record.txt");
    fuzz::WriteFileBytes(list, data, size);
    unlink(record.c_str());
    CaptureFileList(list, record);
    CheckWholeRecords(fuzz::ReadFileBytes(record));

    // A list made of known entries and every kind of separator.
    static const char* const entries[] = {"a", "b", "c", "missing"};
    static const char* const separators[] = {"\r", "\n", "\r\n"}; // and a zero byte
    const bool marked = size > 0 && data[0] & 1;
    std::string made = marked ? "\xEF\xBB\xBF" : "";
    std::set<std::string> named;
    for (size_t i = 1; i < size && i < 64; ++i) {
        const char* entry = entries[data[i] % 4];
        if (entry[0] != 'm')
            named.insert(entry);
        made += entry;
        unsigned s = (data[i] >> 2) % 4;
        made += s == 3 ? std::string(1, '\0') : std::string(separators[s]);
        // An empty entry, skipped. Not after a zero byte in a list without
        // the UTF-8 mark: a zero byte and a CR or LF make a UTF-16 line end,
        // and a list of little else is rightly taken for UTF-16 without its
        // byte-order mark. With the mark the list is UTF-8 whatever follows.
        if (data[i] & 0x40 && (s != 3 || marked))
            made += separators[(data[i] >> 4) % 3];
    }
    fuzz::WriteFileBytes(list, reinterpret_cast<const uint8_t*>(made.data()), made.size());
    unlink(record.c_str());
    CaptureFileList(list, record);
    std::string written = fuzz::ReadFileBytes(record);
    CheckWholeRecords(written);
    std::vector<std::string> names = Names(written);
    FUZZ_CHECK(names == std::vector<std::string>(named.begin(), named.end()),
               "a list of %zu existing entries gave %zu records", named.size(), names.size());
    return 0;
}
