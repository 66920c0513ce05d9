// The file-list reader and per-entry capture on arbitrary bytes.
//
// The list is written to a scratch file and captured into a scratch record
// file. Entries are taken relative to an empty scratch folder, so most name
// nothing; absolute ones may name real files, which are only read. Checked:
// whatever the list holds, the record file is made of whole lines, each an
// Fname line or a Security line.
#include "capture/capture.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::DropFileSecurityWrites();
    const std::string empty = fuzz::ScratchFile("empty");
    mkdir(empty.c_str(), 0700);
    if (chdir(empty.c_str()) != 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string list = fuzz::ScratchFile("list.txt");
    const std::string record = fuzz::ScratchFile("record.txt");
    fuzz::WriteFileBytes(list, data, size);
    unlink(record.c_str());
    CaptureFileList(list, record);

    std::string written = fuzz::ReadFileBytes(record);
    size_t start = 0;
    while (start < written.size()) {
        size_t end = written.find("\r\n", start);
        FUZZ_CHECK(end != std::string::npos, "a record line without its line end");
        std::string line = written.substr(start, end - start);
        FUZZ_CHECK(line.compare(0, 7, "Fname: ") == 0 || line.compare(0, 10, "Security: ") == 0,
                   "a line of no record kind");
        start = end + 2;
    }
    return 0;
}
