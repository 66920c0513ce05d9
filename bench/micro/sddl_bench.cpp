// SDDL text to security descriptor and back, and the code-page conversions
// that every record line goes through.
#include "platform/platform.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

const char* const kDacl = "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;FA;;;S-1-22-1-61001)"
                          "(A;;0x1301bf;;;S-1-22-1-61002)(A;;0x1200a9;;;S-1-22-2-61003)"
                          "(A;;0x1200a9;;;WD)";

void SddlToDescriptor(benchmark::State& state) {
    WString wide = BytesToWide(kDacl);
    for (auto _ : state) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        // The DACL text is widened once, outside the loop, so only the parse and LocalFree are
        // timed; a failing parse stops the loop at once instead of timing errors.
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wide.c_str(), SDDL_REVISION_1,
                                                                  &sd, nullptr)) {
            state.SkipWithError("the SDDL text does not convert");
            break;
        }
        LocalFree(sd);
    }
}
BENCHMARK(SddlToDescriptor);

void DescriptorToSddl(benchmark::State& state) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    // The descriptor is built once, before timing, from the narrow text; only the reverse
    // conversion is measured.
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(kDacl, SDDL_REVISION_1, &sd,
                                                              nullptr)) {
        state.SkipWithError("the SDDL text does not convert");
        return;
    }
    for (auto _ : state) {
        LPSTR text = nullptr;
        ULONG size = 0;
        // Only DACL_SECURITY_INFORMATION is asked for, so the text produced holds just the D:
        // part.
        if (!ConvertSecurityDescriptorToStringSecurityDescriptorA(
                sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, &size)) {
            state.SkipWithError("the descriptor does not convert");
            break;
        }
        // Each string the call allocates is freed inside the loop, so memory stays flat and the
        // free counts in the time.
        LocalFree(text);
    }
    LocalFree(sd);
}
BENCHMARK(DescriptorToSddl);

// One record line of typical length, both ways through the ANSI code page.
const std::string kLine = std::string("Security: ") + kDacl;

void LineToUtf16(benchmark::State& state) {
    WCHAR buffer[16384];
    for (auto _ : state) {
        // A length of -1 converts through the terminating zero, so n includes it; the 16384-unit
        // buffer leaves ample room for this line.
        int n = MultiByteToWideChar(CP_ACP, 0, kLine.c_str(), -1, buffer, 16384);
        benchmark::DoNotOptimize(n);
    }
    // Bytes per iteration are the line's size without its terminator, so both directions report
    // the same figure.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLine.size()));
}
BENCHMARK(LineToUtf16);

void Utf16ToLine(benchmark::State& state) {
    WString wide = BytesToWide(kLine);
    char buffer[16384];
    for (auto _ : state) {
        // Here the buffer size is in bytes, as the narrow side of the conversion takes it.
        int n = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, buffer, sizeof buffer, nullptr,
                                    nullptr);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLine.size()));
}
BENCHMARK(Utf16ToLine);

} // namespace
