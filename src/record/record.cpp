#include "record/record.h"

#include "platform/textfile.h"

namespace {

bool StartsWith(const WString& text, const char* keyword, size_t length) {
    if (text.size() < length)
        return false;
    for (size_t i = 0; i < length; ++i)
        if (text[i] != static_cast<WCHAR>(static_cast<unsigned char>(keyword[i])))
            return false;
    return true;
}

// True when the file is empty or missing, or its last byte is an LF. A record
// file that ends inside a line (a write that failed half-way, a copy cut off)
// must not have the next record's text continue that line.
bool EndsWithLineEnd(const std::string& path) {
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr)
        return true;
    bool ends = true;
    if (fseek(file, -1, SEEK_END) == 0) {
        // A device such as the null device seeks but has no last byte.
        int last = fgetc(file);
        ends = last == EOF || last == '\n';
    }
    fclose(file);
    return ends;
}

} // namespace

std::string BuildFnameLine(const std::string& prefix, const std::string& longPath) {
    return FNAME_KEYWORD + prefix + longPath + "\n";
}

std::string BuildSecurityLine(const std::string& namedSecurity) {
    return SECURITY_KEYWORD + namedSecurity + "\n";
}

RecordLineKind SplitRecordLine(const WString& line, WString& payload) {
    if (StartsWith(line, FNAME_KEYWORD, FNAME_KEYWORD_LENGTH)) {
        payload = line.substr(FNAME_KEYWORD_LENGTH);
        return RECORD_LINE_FNAME;
    }
    if (StartsWith(line, SECURITY_KEYWORD, SECURITY_KEYWORD_LENGTH)) {
        payload = line.substr(SECURITY_KEYWORD_LENGTH);
        return RECORD_LINE_SECURITY;
    }
    payload.clear();
    return RECORD_LINE_OTHER;
}

WString PathFromFname(const WString& name) {
    long pz = FindPathPrefixEnd(name);
    return pz < 0 ? name : name.substr(static_cast<size_t>(pz) + 1);
}

int AppendRecordLine(const std::string& outfile, const std::string& line) {
    FILE* file = OpenTextFile(outfile.c_str(), "a+");
    if (file == nullptr)
        return RECORD_OPEN_FAILED;
    bool written = true;
    if (!EndsWithLineEnd(outfile)) {
        // The last line was never finished (a write that failed half-way, a
        // copy cut off). Ending it alone could turn a Security line cut right
        // after an ACE into a shorter DACL that reads as whole; a "(" after its
        // last ")" marks it as cut, and readers leave it unapplied.
        fprintf(stderr, "Record file %s ended inside a line; that line is marked incomplete\n",
                outfile.c_str());
        written = fputs("(\n", file) != EOF;
    }
    written = written && fwrite(line.data(), 1, line.size(), file) == line.size();
    bool closed = fclose(file) == 0;
    return written && closed ? 0 : RECORD_WRITE_FAILED;
}
