// The security.NTACL codec on arbitrary attribute values: whatever decodes
// encodes as version 1 and decodes again to the same parts, and encoding is
// stable. Nothing else may happen to a malformed value than an error.
#include "fuzz_support.h"
#include "platform/posix/winapi/files/ntacl.h"

namespace {

bool SameParts(const StoredSecurity& a, const StoredSecurity& b) {
    return (a.control | SE_SELF_RELATIVE) == (b.control | SE_SELF_RELATIVE) && a.owner == b.owner &&
           a.group == b.group && a.sacl == b.sacl && a.dacl == b.dacl;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    StoredSecurity sd;
    if (DecodeNtAcl(data, size, sd) != 0)
        return 0;
    std::vector<BYTE> encoded = EncodeNtAcl(sd);
    StoredSecurity again;
    FUZZ_CHECK(DecodeNtAcl(encoded.data(), encoded.size(), again) == 0,
               "a decoded value does not decode after encoding (%zu bytes)", size);
    FUZZ_CHECK(SameParts(sd, again), "encoding changed the descriptor");
    FUZZ_CHECK(EncodeNtAcl(again) == encoded, "encoding is not stable");
    return 0;
}
