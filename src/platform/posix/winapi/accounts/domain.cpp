// The machine's own account domain when no account source names one: a SID
// derived from /etc/machine-id. (RelativeBaseSid in accounts.cpp gives the
// domains that relative SIDs are relative to, from the source in use.)
#include "platform/posix/winapi/accounts/accounts.h"
#include "platform/posix/winapi/security/security.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

std::vector<BYTE> MachineIdDomainSid() {
    // The three subauthorities come from the machine's 128-bit id, so that
    // every run on one machine agrees, and machines differ. Without a usable
    // id a hash of whatever the file holds (or of nothing) is used.
    static const std::vector<BYTE> sid = [] {
        std::string id;
        std::ifstream in("/etc/machine-id");
        if (in)
            id.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        while (!id.empty() && (id.back() == '\n' || id.back() == '\r' || id.back() == ' '))
            id.pop_back();
        DWORD parts[3] = {0, 0, 0};
        bool hex = id.size() == 32;
        for (char c : id)
            hex = hex && HexDigit(c) >= 0;
        if (hex) {
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 8; ++j)
                    parts[i] = parts[i] << 4 | static_cast<DWORD>(HexDigit(id[8 * i + j]));
        } else {
            uint64_t h = 1469598103934665603ull;
            for (int i = 0; i < 3; ++i) {
                for (char c : id)
                    h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
                h = (h ^ static_cast<uint64_t>(i)) * 1099511628211ull;
                parts[i] = static_cast<DWORD>(h >> 32);
            }
        }
        return MakeSid(5, {21, parts[0], parts[1], parts[2]});
    }();
    return sid;
}
