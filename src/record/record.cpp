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
    bool endsInsideLine = false;
    FILE* file = OpenTextFile(outfile.c_str(), "a+", &endsInsideLine);
    if (file == nullptr)
        return RECORD_OPEN_FAILED;
    bool written = true;
    if (endsInsideLine) {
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
