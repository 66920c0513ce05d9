// kernel32 for the POSIX build: the last error, the local allocator and the
// ANSI code page (Windows-1252).
#include "platform/platform.h"
#include "platform/posix/trace.h"

#include <cstdlib>
#include <cstring>

namespace {

// Kept per thread, as the system's last error is, so one worker's failure never shows up in
// another thread's GetLastError.
thread_local DWORD lastError = ERROR_SUCCESS;

// Windows-1252 from 0x80 to 0x9F; every other byte is the code unit of the same
// value. The five bytes that 1252 leaves undefined map to the C1 control of the
// same value, as Windows maps them.
const WCHAR kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Bytes 0x80..0x9F go through the table; any other byte becomes the unit of the same value, so
// 0xE9 gives U+00E9.
WCHAR ByteToUnit(unsigned char b) {
    if (b >= 0x80 && b <= 0x9F)
        return kCp1252High[b - 0x80];
    return static_cast<WCHAR>(b);
}

// Returns -1 when the unit has no byte in 1252.
int UnitToByte(WCHAR unit) {
    // Units below 0x80 and from 0xA0 to 0xFF are their own byte. Any other unit is searched for in
    // the table, where index i stands for byte 0x80 + i, so each C1 control the table holds maps
    // back to its same byte.
    if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF))
        return unit;
    for (int i = 0; i < 32; ++i)
        if (kCp1252High[i] == unit)
            return 0x80 + i;
    return -1;
}

// CP_ACP and 1252 are the same code page here; both conversions refuse any other.
bool IsAnsiCodePage(UINT codePage) {
    return codePage == CP_ACP || codePage == 1252;
}

} // namespace

DWORD GetLastError() {
    return lastError;
}

void SetLastError(DWORD error) {
    lastError = error;
}

HLOCAL LocalAlloc(UINT flags, size_t bytes) {
    // When InjectedFault answers for "LocalAlloc", the call fails as lack of memory would, before
    // anything is allocated.
    if (InjectedFault("LocalAlloc")) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // A request for zero bytes still gets a real block, so a success is never null.
    if (bytes == 0)
        bytes = 1;
    // LMEM_ZEROINIT gives zeroed memory through calloc; every other flag is ignored.
    void* mem = (flags & LMEM_ZEROINIT) ? calloc(1, bytes) : malloc(bytes);
    if (mem == nullptr)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return mem;
}

// Always returns null, which is what Windows returns on success. The block must come from
// LocalAlloc, since free takes it.
HLOCAL LocalFree(HLOCAL mem) {
    free(mem);
    return nullptr;
}

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR source, int sourceLength, LPWSTR target,
                        int targetCapacity) {
    TraceCall("MultiByteToWideChar", source != nullptr ? source : "");
    // Refuses a null source, a length of 0 or below -1, a negative capacity, a capacity without a
    // buffer, and any code page but 1252.
    if (source == nullptr || sourceLength == 0 || sourceLength < -1 || targetCapacity < 0 ||
        (target == nullptr && targetCapacity != 0) || !IsAnsiCodePage(codePage)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (flags != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    // With -1 the terminating zero is counted too, so "ab" gives 3 units, as on Windows.
    size_t length = sourceLength == -1 ? strlen(source) + 1 : static_cast<size_t>(sourceLength);
    if (length > static_cast<size_t>(INT32_MAX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Capacity 0 only measures: it returns one unit per byte and writes nothing.
    if (targetCapacity == 0)
        return static_cast<int>(length);
    // A target that is too small gets nothing written, not a partial result.
    if (length > static_cast<size_t>(targetCapacity)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    for (size_t i = 0; i < length; ++i)
        target[i] = ByteToUnit(static_cast<unsigned char>(source[i]));
    return static_cast<int>(length);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR source, int sourceLength, LPSTR target,
                        int targetCapacity, LPCSTR defaultChar, LPBOOL usedDefaultChar) {
    // A default character or its flag is refused as well, so a unit that cannot be mapped fails
    // the whole call instead of being replaced.
    if (source == nullptr || sourceLength == 0 || sourceLength < -1 || targetCapacity < 0 ||
        (target == nullptr && targetCapacity != 0) || !IsAnsiCodePage(codePage) ||
        defaultChar != nullptr || usedDefaultChar != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (flags != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    // Every unit is checked before measuring or writing, so a unit outside 1252, such as U+4E00,
    // fails with ERROR_NO_UNICODE_TRANSLATION even when the call only measures.
    size_t length = sourceLength == -1 ? WideLength(source) + 1 : static_cast<size_t>(sourceLength);
    for (size_t i = 0; i < length; ++i) {
        if (UnitToByte(source[i]) < 0) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
    }
    if (targetCapacity == 0)
        return static_cast<int>(length);
    if (length > static_cast<size_t>(targetCapacity)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    for (size_t i = 0; i < length; ++i)
        target[i] = static_cast<char>(UnitToByte(source[i]));
    return static_cast<int>(length);
}
