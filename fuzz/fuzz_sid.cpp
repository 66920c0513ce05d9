// SID strings on arbitrary text: whatever parses prints back to a string that
// parses to the same SID and prints the same again; the narrow and the wide
// parsers agree.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text = fuzz::AsText(data, size);
    PSID sid = nullptr;
    BOOL parsed = ConvertStringSidToSidA(text.c_str(), &sid);

    PSID wideSid = nullptr;
    WString wide = BytesToWide(text);
    BOOL wideParsed = ConvertStringSidToSidW(wide.c_str(), &wideSid);
    // Negating both results turns any nonzero BOOL into the same truth value, so this checks only
    // that the two parsers accept or reject together.
    FUZZ_CHECK(!parsed == !wideParsed, "narrow and wide parsers disagree on '%s'", text.c_str());
    // Text that both parsers reject ends the run here; only accepted text goes on to the round
    // trip.
    if (!parsed)
        return 0;

    FUZZ_CHECK(IsValidSid(sid), "parsed SID is not valid: '%s'", text.c_str());
    // wideSid is set here, since the check above proved the wide parser also succeeded.
    FUZZ_CHECK(EqualSid(sid, wideSid), "narrow and wide SIDs differ for '%s'", text.c_str());
    LPSTR printed = nullptr;
    FUZZ_CHECK(ConvertSidToStringSidA(sid, &printed), "no text for the SID of '%s'", text.c_str());
    PSID again = nullptr;
    FUZZ_CHECK(ConvertStringSidToSidA(printed, &again), "printed text '%s' does not parse",
               printed);
    FUZZ_CHECK(EqualSid(sid, again), "'%s' parses to another SID", printed);
    LPSTR printedAgain = nullptr;
    FUZZ_CHECK(ConvertSidToStringSidA(again, &printedAgain), "no text for '%s'", printed);
    // The second print must equal the first byte for byte, so parse then print reaches a fixed
    // point after one pass.
    FUZZ_CHECK(strcmp(printed, printedAgain) == 0, "'%s' prints as '%s'", printed, printedAgain);

    LPWSTR widePrinted = nullptr;
    FUZZ_CHECK(ConvertSidToStringSidW(sid, &widePrinted), "no wide text for '%s'", printed);
    FUZZ_CHECK(WideToNarrow(widePrinted) == printed, "wide and narrow texts differ for '%s'",
               printed);

    // Every failed check aborts, so these releases run only when all checks pass, freeing the six
    // conversion buffers in reverse order of allocation.
    LocalFree(widePrinted);
    LocalFree(printedAgain);
    LocalFree(again);
    LocalFree(printed);
    LocalFree(wideSid);
    LocalFree(sid);
    return 0;
}
