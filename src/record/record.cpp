#include "record/record.h"

#include "platform/statusline.h"

#include <cstdio>
#include <limits>
#include <new>

bool StartsWithAscii(const WCHAR* text, size_t size, const char* ascii, size_t length) {
    if (size < length)
        return false;
    for (size_t i = 0; i < length; ++i)
        if (text[i] != static_cast<WCHAR>(static_cast<unsigned char>(ascii[i])))
            return false;
    return true;
}

bool StartsWithAscii(const WString& text, const char* ascii, size_t length) {
    return StartsWithAscii(text.c_str(), text.size(), ascii, length);
}

namespace {

// Whether the reader takes back exactly the name from the bytes the writer puts
// out for it: the narrow output helper's bytes read strictly in the narrow code
// page. In UTF-8 (both builds) that holds for any name without an unpaired
// surrogate; on Windows before 1903, in the ANSI code page, only for names that
// code page holds.
bool ComesBackExactly(const WCHAR* name) {
    const std::string narrow = WideToNarrow(name);
    int units = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, narrow.c_str(), -1, nullptr, 0);
    if (units <= 0)
        return false;
    WCHAR* back = new (std::nothrow) WCHAR[static_cast<size_t>(units)];
    if (back == nullptr)
        return false;
    bool same = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, narrow.c_str(), -1, back,
                                    units) == units &&
                WString(back) == name;
    delete[] back;
    return same;
}

} // namespace

bool IsTravelableName(const WCHAR* name) {
    size_t length = WideLength(name);
    if (length == 0 ||
        StartsWithAscii(name, length, WELL_KNOWN_SID_PREFIX, WELL_KNOWN_SID_PREFIX_LENGTH) ||
        !ComesBackExactly(name))
        return false;
    for (size_t i = 0; i < length; ++i) {
        WCHAR unit = name[i];
        if (unit == ';' || unit == '\r' || unit == '\n' || unit == 0x1A)
            return false;
        if (unit == ')' && i + 1 != length)
            return false;
    }
    return true;
}

std::string BuildFnameLine(const std::string& prefix, const std::string& longPath) {
    return FNAME_KEYWORD + prefix + longPath + "\n";
}

std::string BuildSecurityLine(const std::string& namedSecurity) {
    return SECURITY_KEYWORD + namedSecurity + "\n";
}

RecordLineKind SplitRecordLine(const WString& line, WString& payload) {
    RecordLineKind kind = RecordLineKindOf(line);
    if (kind == RECORD_LINE_FNAME)
        payload = line.substr(FNAME_KEYWORD_LENGTH);
    else if (kind == RECORD_LINE_SECURITY)
        payload = line.substr(SECURITY_KEYWORD_LENGTH);
    else
        payload.clear();
    return kind;
}

WString PathFromFname(const WString& name) {
    long pz = FindPathPrefixEnd(name);
    return pz < 0 ? name : name.substr(static_cast<size_t>(pz) + 1);
}

RecordLineKind RecordLineKindOf(const WString& line) {
    if (StartsWithAscii(line, FNAME_KEYWORD, FNAME_KEYWORD_LENGTH))
        return RECORD_LINE_FNAME;
    if (StartsWithAscii(line, SECURITY_KEYWORD, SECURITY_KEYWORD_LENGTH))
        return RECORD_LINE_SECURITY;
    return RECORD_LINE_OTHER;
}

int OpenRecordOutput(const std::string& outfile, RecordOutput& out) {
    out.endsInsideLine = false;
    out.file = OpenAppendFile(outfile.c_str());
    return out.file == nullptr ? RECORD_OPEN_FAILED : 0;
}

int PrepareRecordOutput(const std::string& outfile, RecordOutput& out) {
    return out.file != nullptr ? 0 : OpenRecordOutput(outfile, out);
}

int AppendRecordOutput(RecordOutput& out, const std::string& outfile, const std::string& text,
                       size_t* stored) {
    if (stored != nullptr)
        *stored = 0;
    // Other processes appending to the same file wait from this look at how
    // the file ends to the end of the write.
    bool locked = LockAppendFile(out.file);
    int ready = ReadyAppendFile(out.file, &out.endsInsideLine);
    if (ready == APPEND_FILE_REMOVED) {
        // Removed or replaced while open: the record goes to the file that
        // the path leads to now.
        if (locked)
            UnlockAppendFile(out.file);
        CloseRecordOutput(out);
        if (OpenRecordOutput(outfile, out) != 0)
            return RECORD_OPEN_FAILED;
        locked = LockAppendFile(out.file);
        ready = ReadyAppendFile(out.file, &out.endsInsideLine);
    }
    int result = RECORD_WRITE_FAILED;
    if (ready == APPEND_FILE_READY) {
        std::string data;
        if (out.endsInsideLine) {
            // The last line was never finished (a write that failed half-way,
            // a copy cut off). Ending it alone could turn a Security line cut
            // right after an ACE into a shorter DACL that reads as whole; a "("
            // after its last ")" marks it as cut, and readers leave it
            // unapplied.
            ClearStatusLine();
            fprintf(stderr, "Record file %s ended inside a line; that line is marked incomplete\n",
                    outfile.c_str());
            data = "(\n";
            out.endsInsideLine = false;
        }
        const size_t mark = data.size();
        data += text;
        size_t written = 0;
        if (WriteAppendFile(out.file, data, &written))
            result = 0;
        if (stored != nullptr)
            *stored = written > mark ? written - mark : 0;
    }
    if (locked)
        UnlockAppendFile(out.file);
    return result;
}

RecordBatchWrite FlushRecordOutput(RecordOutput& out, const std::string& outfile) {
    RecordBatchWrite result;
    if (out.batch.empty())
        return result;
    size_t stored = 0;
    result.status = AppendRecordOutput(out, outfile, out.batch, &stored);
    result.records = out.batchEnds.size();
    out.written = true;
    if (result.status != 0) {
        for (size_t end : out.batchEnds)
            if (end > stored)
                ++result.lost;
    }
    out.batch.clear();
    out.batchEnds.clear();
    return result;
}

bool RecordOutputDue(const RecordOutput& out) {
    return !out.batch.empty() && GetTickCount64() - out.batchSince >= RECORD_BATCH_MILLISECONDS;
}

RecordBatchWrite QueueRecordOutput(RecordOutput& out, const std::string& outfile,
                                   const std::string& record) {
    if (out.batch.empty())
        out.batchSince = GetTickCount64();
    out.batch += record;
    out.batchEnds.push_back(out.batch.size());
    if (!out.written || out.batch.size() >= RECORD_BATCH_BYTES || RecordOutputDue(out))
        return FlushRecordOutput(out, outfile);
    return RecordBatchWrite();
}

int CloseRecordOutput(RecordOutput& out) {
    if (out.file == nullptr)
        return 0;
    bool closed = CloseAppendFile(out.file);
    out.file = nullptr;
    out.endsInsideLine = false;
    return closed ? 0 : RECORD_WRITE_FAILED;
}

int AppendRecordLine(const std::string& outfile, const std::string& text) {
    RecordOutput out;
    if (OpenRecordOutput(outfile, out) != 0)
        return RECORD_OPEN_FAILED;
    int written = AppendRecordOutput(out, outfile, text);
    int closed = CloseRecordOutput(out);
    return written != 0 ? written : closed;
}

namespace {

// Whether every byte of the line is ASCII, the same characters in every code
// page (a zero byte included).
bool IsAsciiLine(const std::string& s) {
    unsigned char all = 0;
    for (char c : s)
        all = static_cast<unsigned char>(all | static_cast<unsigned char>(c));
    return all < 0x80;
}

} // namespace

DWORD RecordLineToWide(const std::string& s, WString& line, bool& ascii) {
    line.clear();
    ascii = IsAsciiLine(s);
    if (ascii) {
        line.assign(s.begin(), s.end());
        return 0;
    }
    // No code page gives more UTF-16 units than it has bytes.
    if (s.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
        return ERROR_INSUFFICIENT_BUFFER;
    // A line that is not valid in the narrow code page comes from a record
    // written in a legacy one, and is read in that: a Security line always, a
    // Fname line where the platform took paths in that code page (Windows);
    // natively paths keep their exact bytes.
    int length = static_cast<int>(s.size());
    bool legacyAllowed =
        s.compare(0, SECURITY_KEYWORD_LENGTH, SECURITY_KEYWORD) == 0 ||
        (LEGACY_RECORD_PATHS && s.compare(0, FNAME_KEYWORD_LENGTH, FNAME_KEYWORD) == 0);
    line.resize(s.size());
    int units = 0;
    if (legacyAllowed)
        units =
            MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, s.data(), length, &line[0], length);
    if (units == 0)
        units = MultiByteToWideChar(legacyAllowed ? LegacyRecordCodePage() : CP_ACP, 0, s.data(),
                                    length, &line[0], length);
    if (units == 0) {
        DWORD error = GetLastError();
        line.clear();
        return error != 0 ? error : ERROR_INVALID_PARAMETER;
    }
    line.resize(static_cast<size_t>(units));
    return 0;
}
