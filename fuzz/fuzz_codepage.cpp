// The narrow code page (UTF-8, with the bytes of invalid sequences kept as lone
// surrogates) and Windows-1252 on arbitrary input. Checked besides the
// sanitizers: any bytes come back exactly through UTF-16; the strict reading
// succeeds exactly when no byte needed an escape; the same input read as
// UTF-16 units converts to bytes that read back as the same units, or fails
// only for an unpaired surrogate that stands for no byte; the output helper
// writes what the conversion writes.
#include "fuzz_support.h"

#include <string>

namespace {

WString Widen(UINT codePage, DWORD flags, const std::string& bytes, bool& ok) {
    WString out;
    ok = true;
    if (bytes.empty())
        return out;
    int n = MultiByteToWideChar(codePage, flags, bytes.data(), static_cast<int>(bytes.size()),
                                nullptr, 0);
    if (n == 0) {
        FUZZ_CHECK(GetLastError() == ERROR_NO_UNICODE_TRANSLATION, "widening failed with %u",
                   static_cast<unsigned>(GetLastError()));
        ok = false;
        return out;
    }
    out.assign(static_cast<size_t>(n), 0);
    FUZZ_CHECK(MultiByteToWideChar(codePage, flags, bytes.data(), static_cast<int>(bytes.size()),
                                   &out[0], n) == n,
               "the size query and the conversion disagree");
    return out;
}

std::string Narrow(UINT codePage, DWORD flags, const WString& wide, bool& ok) {
    std::string out;
    ok = true;
    if (wide.empty())
        return out;
    int n = WideCharToMultiByte(codePage, flags, wide.data(), static_cast<int>(wide.size()),
                                nullptr, 0, nullptr, nullptr);
    if (n == 0) {
        FUZZ_CHECK(GetLastError() == ERROR_NO_UNICODE_TRANSLATION, "narrowing failed with %u",
                   static_cast<unsigned>(GetLastError()));
        ok = false;
        return out;
    }
    out.assign(static_cast<size_t>(n), 0);
    FUZZ_CHECK(WideCharToMultiByte(codePage, flags, wide.data(), static_cast<int>(wide.size()),
                                   &out[0], n, nullptr, nullptr) == n,
               "the size query and the conversion disagree");
    return out;
}

bool IsEscape(WCHAR unit) {
    return unit >= 0xDC80 && unit <= 0xDCFF;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    bool ok = false;

    // Bytes -> UTF-16 -> bytes.
    WString wide = Widen(CP_ACP, 0, bytes, ok);
    FUZZ_CHECK(ok, "lenient widening failed");
    // An escape unit is a low surrogate that no high one comes before (a
    // character above U+FFFF may end in a unit of the same range).
    bool escaped = false;
    for (size_t i = 0; i < wide.size(); ++i)
        escaped = escaped ||
                  (IsEscape(wide[i]) && (i == 0 || wide[i - 1] < 0xD800 || wide[i - 1] > 0xDBFF));
    FUZZ_CHECK(Narrow(CP_ACP, 0, wide, ok) == bytes && ok, "bytes did not come back");
    if (bytes.find('\0') == std::string::npos)
        FUZZ_CHECK(WideToNarrow(BytesToWide(bytes)) == bytes, "the output helper changed bytes");
    WString strict = Widen(CP_UTF8, MB_ERR_INVALID_CHARS, bytes, ok);
    FUZZ_CHECK(ok == !escaped, "strict reading %s though %s byte was escaped",
               ok ? "succeeded" : "failed", escaped ? "a" : "no");
    if (ok)
        FUZZ_CHECK(strict == wide, "strict and lenient readings differ");

    // Windows-1252: one unit per byte, and back.
    WString legacy = Widen(CP_WINDOWS_1252, MB_ERR_INVALID_CHARS, bytes, ok);
    FUZZ_CHECK(ok && legacy.size() == bytes.size(), "1252 is not one unit per byte");
    FUZZ_CHECK(Narrow(CP_WINDOWS_1252, 0, legacy, ok) == bytes && ok, "1252 did not come back");

    // The input as UTF-16 units.
    WString units;
    for (size_t i = 0; i + 1 < size; i += 2)
        units.push_back(static_cast<WCHAR>(data[i] | (data[i + 1] << 8)));
    std::string narrow = Narrow(CP_ACP, 0, units, ok);
    bool unmappable = false;
    for (size_t i = 0; i < units.size(); ++i) {
        WCHAR u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            ++i;
            continue;
        }
        if (u >= 0xD800 && u <= 0xDFFF && !IsEscape(u))
            unmappable = true;
    }
    FUZZ_CHECK(ok == !unmappable, "narrowing %s", ok ? "succeeded" : "failed");
    if (ok) {
        // Escape units next to each other may form a valid sequence and read
        // back as one character; the bytes are the same all the same.
        FUZZ_CHECK(Narrow(CP_ACP, 0, Widen(CP_ACP, 0, narrow, ok), ok) == narrow,
                   "the bytes of UTF-16 text did not come back");
        if (units.find(WCHAR(0)) == WString::npos)
            FUZZ_CHECK(WideToNarrow(units) == narrow, "the output helper differs");
    }
    std::string strictNarrow = Narrow(CP_UTF8, WC_ERR_INVALID_CHARS, units, ok);
    if (ok) {
        FUZZ_CHECK(Widen(CP_UTF8, MB_ERR_INVALID_CHARS, strictNarrow, ok) == units && ok,
                   "strict UTF-8 did not read back as the same units");
    }
    if (units.find(WCHAR(0)) == WString::npos)
        WideToNarrow(units);
    return 0;
}
