// Security descriptors: SDDL text both ways, the binary layout and its checks.
#include "platform/platform.h"
#include "platform/posix/winapi/security/security.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds the machine base SID as S-1 text, so a case can append a RID such as -500 and check that
// the converter prints the result as the alias LA.
std::string Domain() {
    return SidToText((*RelativeBaseSid(kMachineBase)).data());
}

// Text -> descriptor -> text (DACL part), or "error N" from either step.
std::string Convert(const std::string& text,
                    SECURITY_INFORMATION info = DACL_SECURITY_INFORMATION) {
    // Parses, then prints. Failing to parse returns "error N"; parsing but failing to print
    // returns "print error N", which can never equal an expected "error N" case. Only the DACL
    // part prints unless info asks for more.
    PSECURITY_DESCRIPTOR sd = nullptr;
    ULONG size = 0;
    // Clearing the last error first means the reported code can only come from the parser call.
    SetLastError(0);
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(text.c_str(), SDDL_REVISION_1, &sd,
                                                              &size))
        return "error " + std::to_string(GetLastError());
    LPSTR out = nullptr;
    ULONG length = 0;
    std::string result;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorA(sd, SDDL_REVISION_1, info, &out,
                                                             &length)) {
        result = out;
        // The reported length counts the terminating NUL, so it must be exactly one more than the
        // string's size.
        EXPECT_EQ(result.size() + 1, length);
        LocalFree(out);
    } else {
        result = "print error " + std::to_string(GetLastError());
    }
    // The descriptor is freed on both print paths. On a parse failure no descriptor was returned,
    // so there is nothing to free.
    LocalFree(sd);
    return result;
}

// Widens each char to one WCHAR, which keeps ASCII text unchanged. It passes nullptr for both
// length outputs, so every case also checks that those outputs are optional. A print failure
// leaves the result empty.
std::string ConvertW(const std::string& text) {
    WString wide(text.begin(), text.end());
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wide.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr))
        return "error " + std::to_string(GetLastError());
    LPWSTR out = nullptr;
    std::string result;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
            sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &out, nullptr)) {
        result = WideToNarrow(out);
        LocalFree(out);
    }
    LocalFree(sd);
    return result;
}

// One table row: input SDDL and either the exact DACL text expected back or the error string that
// Convert builds.
struct SddlCase {
    std::string text;
    std::string expected; // canonical DACL text, or "error N"
};

std::vector<SddlCase> Cases() {
    // Worked examples of canonical printing. 1179817 is 0x1200a9. A leading 0 means octal, so
    // 04400000 is 0x120000, and 08 is rejected. -0xFFE0FE01 is 2^32 minus that value, which is
    // 0x1F01FF and prints as FA. Flags print in a fixed order, so AIP becomes PAI and duplicates
    // fold, as IDIDOI shows.
    return {
        // DACL presence and flags.
        {"", ""},
        {"D:", "D:"},
        {"D:P", "D:P"},
        {"D:AI", "D:AI"},
        {"D:PAI", "D:PAI"},
        {"D:AIP", "D:PAI"},
        {"D:AR", "D:AR"},
        {"D:PARAI", "D:PARAI"},
        {"D:NO_ACCESS_CONTROL", "D:NO_ACCESS_CONTROL"},
        {"D:PNO_ACCESS_CONTROL", "D:PNO_ACCESS_CONTROL"},
        // ACE types, flags and rights.
        {"D:(A;;FA;;;WD)", "D:(A;;FA;;;WD)"},
        {"D:(D;;FA;;;WD)(A;;FA;;;WD)", "D:(D;;FA;;;WD)(A;;FA;;;WD)"},
        {"D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;S-1-5-21-1-2-3-1001)",
         "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;S-1-5-21-1-2-3-1001)"},
        {"D:(A;CIOI;FR;;;BU)", "D:(A;OICI;FR;;;BU)"},
        {"D:(A;OICINPIOID;FW;;;AU)", "D:(A;OICINPIOID;FW;;;AU)"},
        {"D:(A;IDIDOI;FX;;;AU)", "D:(A;OIID;FX;;;AU)"},
        {"D:(A;SAFA;FX;;;AU)", "D:(A;SAFA;FX;;;AU)"},
        {"D:(A;;0x1f01ff;;;WD)", "D:(A;;FA;;;WD)"},
        {"D:(A;;0X001200A9;;;WD)", "D:(A;;0x1200a9;;;WD)"},
        {"D:(A;;1179817;;;WD)", "D:(A;;0x1200a9;;;WD)"},
        {"D:(A;;04400000;;;WD)", "D:(A;;0x120000;;;WD)"},
        {"D:(A;;0x20000;;;WD)", "D:(A;;RC;;;WD)"},
        {"D:(A;;0xF0000;;;WD)", "D:(A;;SDRCWDWO;;;WD)"},
        {"D:(A;;WOWDRCSD;;;WD)", "D:(A;;SDRCWDWO;;;WD)"},
        {"D:(A;;GRGWGXGA;;;WD)", "D:(A;;GAGXGWGR;;;WD)"},
        {"D:(A;;RPWPCCDCLCSWLODTCR;;;WD)", "D:(A;;CCDCLCSWRPWPDTLOCR;;;WD)"},
        {"D:(A;;FRFW;;;WD)", "D:(A;;0x12019f;;;WD)"},
        {"D:(A;;FRSD;;;WD)", "D:(A;;0x130089;;;WD)"},
        {"D:(A;;KA;;;WD)", "D:(A;;KA;;;WD)"},
        {"D:(A;;KX;;;WD)", "D:(A;;KR;;;WD)"},
        {"D:(A;;KW;;;WD)", "D:(A;;KW;;;WD)"},
        {"D:(A;;0;;;WD)", "D:(A;;;;;WD)"},
        {"D:(A;;;;;WD)", "D:(A;;;;;WD)"},
        {"D:(A;;0xffffffff;;;WD)", "D:(A;;0xffffffff;;;WD)"},
        {"D:(A;;4294967295;;;WD)", "D:(A;;0xffffffff;;;WD)"},
        {"D:(A;;0x100000;;;WD)", "D:(A;;0x100000;;;WD)"},
        // Numbers past 32 bits saturate; a minus negates.
        {"D:(A;;0x100000000;;;WD)", "D:(A;;0xffffffff;;;WD)"},
        {"D:(A;;4294967296;;;WD)", "D:(A;;0xffffffff;;;WD)"},
        {"D:(A;;077777777777777777777777;;;WD)", "D:(A;;0xffffffff;;;WD)"},
        {"D:(A;;-1;;;WD)", "D:(A;;0xffffffff;;;WD)"},
        {"D:(A;;-0x1;;;WD)", "D:(A;;0xffffffff;;;WD)"},
        {"D:(A;;-0xFFE0FE01;;;WD)", "D:(A;;FA;;;WD)"},
        // Object ACEs.
        {"D:(OA;;CR;;;WD)", "D:(A;;CR;;;WD)"},
        {"D:(OD;CI;RPWP;;;BA)", "D:(D;CI;RPWP;;;BA)"},
        {"D:(OA;CI;RPWP;bf967aba-0DE6-11d0-a285-00aa003049e2;;PS)",
         "D:(OA;CI;RPWP;bf967aba-0de6-11d0-a285-00aa003049e2;;PS)"},
        {"D:(OD;;CR;00299570-246d-11d0-a768-00aa006e0529;bf967aba-0de6-11d0-a285-00aa003049e2;"
         "S-1-5-32-544)",
         "D:(OD;;CR;00299570-246d-11d0-a768-00aa006e0529;bf967aba-0de6-11d0-a285-00aa003049e2;BA)"},
        {"D:(OA;;CR;;bf967aba-0de6-11d0-a285-00aa003049e2;WD)",
         "D:(OA;;CR;;bf967aba-0de6-11d0-a285-00aa003049e2;WD)"},
        // Trustees: aliases print as aliases, other SIDs as S-1 text.
        {"D:(A;;FA;;;S-1-1-0)", "D:(A;;FA;;;WD)"},
        {"D:(A;;FA;;;S-1-5-32-544)", "D:(A;;FA;;;BA)"},
        {"D:(A;;FA;;;" + Domain() + "-500)", "D:(A;;FA;;;LA)"},
        {"D:(A;;FA;;;DU)", "D:(A;;FA;;;DU)"},
        {"D:(A;;FA;;;S-1-22-1-1000)", "D:(A;;FA;;;S-1-22-1-1000)"},
        {"D:(A;;FA;;;S-1-0x100000000-5)", "D:(A;;FA;;;S-1-0x000100000000-5)"},
        // Owner, group and SACL parts are parsed and left out of the DACL text.
        {"O:BAG:SYD:(A;;FA;;;WD)", "D:(A;;FA;;;WD)"},
        {"D:(A;;FA;;;WD)O:S-1-5-18", "D:(A;;FA;;;WD)"},
        {"O:BA", ""},
        {"S:(AU;SAFA;FA;;;WD)D:P", "D:P"},
        {"D:PS:P", "D:P"},
        // Malformed DACL text.
        {"D", "error 1336"},
        {"X:", "error 1336"},
        {"D:(", "error 1336"},
        {"D:)", "error 1336"},
        {"D:((A;;FA;;;WD)", "error 1336"},
        {"D:(A;;FA;;;WD", "error 1336"},
        {"D:(A;;FA;;;WD))", "error 1336"},
        {"D:(A;;FA;;;WD)x", "error 1336"},
        {"D:(A;;FA;;;WD) ", "error 1336"},
        {"D: (A;;FA;;;WD)", "error 1336"},
        {"D:(X;;FA;;;WD)", "error 1336"},
        {"D:(;;FA;;;WD)", "error 1336"},
        {"D:(a;;FA;;;WD)", "error 1336"},
        {"D:(A;XX;FA;;;WD)", "error 1336"},
        {"D:(A;O;FA;;;WD)", "error 1336"},
        {"D:(A;;ZZ;;;WD)", "error 1336"},
        {"D:(A;;F;;;WD)", "error 1336"},
        {"D:(A;;fa;;;WD)", "error 1336"},
        {"D:(A;;0x;;;WD)", "error 1336"},
        {"D:(A;;0x1FG;;;WD)", "error 1336"},
        {"D:(A;;08;;;WD)", "error 1336"},
        {"D:(A;;-", "error 1336"},
        {"D:(A;;-;;;WD)", "error 1336"},
        {"D:(A;;--1;;;WD)", "error 1336"},
        {"D:(A;;1-;;;WD)", "error 1336"},
        {"D:(A;;FA0x1;;;WD)", "error 1336"},
        {"D:(A;;FA;;WD)", "error 1336"},
        {"D:(A;;FA;;;;WD)", "error 1336"},
        {"D:(A;;FA;bf967aba-0de6-11d0-a285-00aa003049e2;;WD)", "error 1336"},
        {"D:(OA;;CR;bf967aba-0de6-11d0-a285;;WD)", "error 1336"},
        {"D:(OA;;CR;bf967aba+0de6-11d0-a285-00aa003049e2;;WD)", "error 1336"},
        {"D:NO_ACCESS_CONTROL(A;;FA;;;WD)", "error 1336"},
        {"D:Q", "error 1336"},
        {"D:D:", "error 1336"},
        {"D:(A;;FA;;;WD)D:(A;;FA;;;WD)", "error 1336"},
        // Trustees that name no SID make the ACL invalid; owners and groups are invalid SIDs.
        {"D:(A;;FA;;;)", "error 1336"},
        {"D:(A;;FA;;;XX)", "error 1336"},
        {"D:(A;;FA;;;wd)", "error 1336"},
        {"D:(A;;FA;;;S-1-5-)", "error 1336"},
        {"D:(A;;FA;;;alice)", "error 1336"},
        {"D:(A;;FA;;;S-1-1-0 )", "error 1336"},
        {"O:XXD:", "error 1337"},
        {"O:D:", "error 1337"},
    };
}

// Each case goes through both the narrow and the wide entry points, and both must give the same
// text or the same error.
TEST(Sddl, ConvertsToCanonicalText) {
    for (const SddlCase& c : Cases()) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.expected, Convert(c.text));
        EXPECT_EQ(c.expected, ConvertW(c.text));
    }
}

// Canonical output must be a fixed point: parsing the expected text again and printing it must
// give it back unchanged. Error rows are skipped through a prefix test on "error".
TEST(Sddl, CanonicalTextIsStable) {
    for (const SddlCase& c : Cases()) {
        if (c.expected.rfind("error", 0) == 0)
            continue;
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.expected, Convert(c.expected));
    }
}

TEST(Sddl, OwnerAndGroupPrintWhenAsked) {
    const SECURITY_INFORMATION all =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    // Parts print as O, G, then D, whatever order the input used, and aliases replace equivalent
    // S-1 text.
    EXPECT_EQ("O:BAG:S-1-22-2-100D:P(A;;FA;;;WD)",
              Convert("D:P(A;;FA;;;WD)G:S-1-22-2-100O:S-1-5-32-544", all));
    EXPECT_EQ("O:SY", Convert("O:SYD:P", OWNER_SECURITY_INFORMATION));
    // Asking for a part that the descriptor lacks gives empty text, not an error.
    EXPECT_EQ("", Convert("D:P", OWNER_SECURITY_INFORMATION));
    EXPECT_EQ("S:(AU;SAFA;FA;;;WD)", Convert("S:(AU;SAFA;FA;;;WD)D:P", SACL_SECURITY_INFORMATION));
}

// Any wide character above ASCII makes parsing fail. The code depends on where the character sits:
// inside the DACL it is the ACL error 1336, inside the owner it is the SID error 1337.
TEST(Sddl, WideTextOutsideAsciiFails) {
    struct Case {
        std::vector<WCHAR> text;
        DWORD error;
    } cases[] = {
        {{'D', ':', '(', 'A', ';', ';', 'F', 'A', ';', ';', ';', 'W', 0x0100, ')', 0}, 1336},
        {{'D', ':', 0x0150, 0}, 1336},
        {{'O', ':', 'B', 0x0141, 0}, 1337},
    };
    for (const Case& c : cases) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
            c.text.data(), SDDL_REVISION_1, &sd, nullptr));
        EXPECT_EQ(c.error, GetLastError());
        // On failure the output pointer must still be null, so callers never free a partial
        // result.
        EXPECT_EQ(nullptr, sd);
    }
}

TEST(Sddl, BadArguments) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    // A null text, or a null output pointer, gives 87 for both narrow and wide input.
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorA(nullptr, 1, &sd, nullptr));
    EXPECT_EQ(87u, GetLastError());
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorA("D:", 1, nullptr, nullptr));
    EXPECT_EQ(87u, GetLastError());
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(nullptr, 1, &sd, nullptr));
    EXPECT_EQ(87u, GetLastError());
    // Only revision 1 is accepted. Revision 2 fails with 1305 rather than with the argument error.
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorA("D:", 2, &sd, nullptr));
    EXPECT_EQ(1305u, GetLastError());
    LPSTR text = nullptr;
    // The printing side follows the same rules: a null descriptor or a null output pointer gives
    // 87, and revision 0 gives 1305.
    EXPECT_FALSE(
        ConvertSecurityDescriptorToStringSecurityDescriptorA(nullptr, 1, 4, &text, nullptr));
    EXPECT_EQ(87u, GetLastError());
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA("D:", 1, &sd, nullptr));
    EXPECT_FALSE(ConvertSecurityDescriptorToStringSecurityDescriptorA(sd, 1, 4, nullptr, nullptr));
    EXPECT_EQ(87u, GetLastError());
    EXPECT_FALSE(ConvertSecurityDescriptorToStringSecurityDescriptorA(sd, 0, 4, &text, nullptr));
    EXPECT_EQ(1305u, GetLastError());
    LocalFree(sd);
}

// Each "(A;;FA;;;WD)" becomes a 20-byte ACE. 3000 of them plus the 8-byte ACL header is 60008
// bytes, which fits the 16-bit AclSize. 3300 would need 66008 bytes and is rejected.
TEST(Sddl, LongAndHugeTexts) {
    // 3000 ACEs of 20 bytes fit into 64 KiB; 3300 do not.
    std::string fits = "D:";
    for (int i = 0; i < 3000; ++i)
        fits += "(A;;FA;;;WD)";
    EXPECT_TRUE(fits == Convert(fits));
    std::string tooBig = "D:";
    for (int i = 0; i < 3300; ++i)
        tooBig += "(A;;FA;;;WD)";
    EXPECT_EQ("error 1336", Convert(tooBig));
    // Big SIDs reach the limit sooner.
    std::string bigSids = "D:";
    // That SID has 15 subauthorities: 8 + 60 = 68 bytes, so each ACE is 76 bytes. 1000 ACEs then
    // need 76000 bytes, which is over the limit.
    for (int i = 0; i < 1000; ++i)
        bigSids += "(A;;FA;;;S-1-5-21-1-2-3-4-5-6-7-8-9-10-11-12-13-14)";
    EXPECT_EQ("error 1336", Convert(bigSids));
    // These huge inputs must end in the ordinary parse errors, not in a crash or a hang.
    EXPECT_EQ("error 1336", Convert("D:" + std::string(100000, '(')));
    EXPECT_EQ("error 1336", Convert("D:" + std::string(100000, ')')));
    EXPECT_EQ("error 1336", Convert("D:(A;;FA;;;" + std::string(100000, '1') + ")"));
    EXPECT_EQ("error 1337", Convert("O:S-1-5" + std::string(100000, '-')));
    // 50000 repeats of OI fold into one flag, so a flags field of any length leaves the ACE small.
    std::string flags = "D:(A;";
    for (int i = 0; i < 50000; ++i)
        flags += "OI";
    EXPECT_EQ("D:(A;OI;FA;;;WD)", Convert(flags + ";FA;;;WD)"));
}

// ---- binary layout ----------------------------------------------------------

PSECURITY_DESCRIPTOR FromText(const char* text, ULONG* size = nullptr) {
    // Uses EXPECT rather than ASSERT because this helper returns a value. Callers check the result
    // for null themselves.
    PSECURITY_DESCRIPTOR sd = nullptr;
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(text, 1, &sd, size)) << text;
    return sd;
}

// Checks the control word, the revision and the DACL that the getter reports for each way of
// writing, or leaving out, the D: part.
TEST(SecurityDescriptor, DaclPresenceAndControl) {
    struct Case {
        const char* text;
        BOOL present;
        bool nullDacl;
        WORD control;
        WORD aces;
    } cases[] = {
        {"", FALSE, false, SE_SELF_RELATIVE, 0},
        {"O:BA", FALSE, false, SE_SELF_RELATIVE, 0},
        {"D:", TRUE, false, SE_SELF_RELATIVE | SE_DACL_PRESENT, 0},
        {"D:P", TRUE, false, SE_SELF_RELATIVE | SE_DACL_PRESENT | SE_DACL_PROTECTED, 0},
        {"D:PAIAR(A;;FA;;;WD)", TRUE, false,
         SE_SELF_RELATIVE | SE_DACL_PRESENT | SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED |
             SE_DACL_AUTO_INHERIT_REQ,
         1},
        {"D:NO_ACCESS_CONTROL", TRUE, true, SE_SELF_RELATIVE | SE_DACL_PRESENT, 0},
        {"D:(A;;FA;;;WD)(D;;FA;;;BA)", TRUE, false, SE_SELF_RELATIVE | SE_DACL_PRESENT, 2},
        {"S:P(AU;SA;FA;;;WD)", FALSE, false, SE_SELF_RELATIVE | SE_SACL_PRESENT | SE_SACL_PROTECTED,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        PSECURITY_DESCRIPTOR sd = FromText(c.text);
        ASSERT_NE(nullptr, sd);
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
        EXPECT_EQ(c.control, control);
        EXPECT_EQ(1u, revision);
        BOOL present = 7, defaulted = 7;
        // Seeds dacl with a non-null local address so the test can tell whether the getter wrote
        // it when there is no DACL.
        PACL dacl = reinterpret_cast<PACL>(&present); // must stay untouched without a DACL
        PACL before = dacl;
        ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
        EXPECT_EQ(c.present, present);
        if (!c.present) {
            EXPECT_EQ(before, dacl);
        } else if (c.nullDacl) {
            EXPECT_EQ(nullptr, dacl);
        } else {
            ASSERT_NE(nullptr, dacl);
            EXPECT_EQ(c.aces, dacl->AceCount);
            // A valid ACL's checked length must equal its own AclSize. 0xFFFF is the largest
            // buffer bound a 16-bit size can need.
            EXPECT_EQ(dacl->AclSize, ValidAclLength(reinterpret_cast<BYTE*>(dacl), 0xFFFF));
        }
        LocalFree(sd);
    }
}

// Pins the exact bytes of the smallest protected DACL: a 20-byte header followed by the 28-byte
// ACL noted in the table, 48 bytes in all.
TEST(SecurityDescriptor, BinaryLayoutOfOneAce) {
    ULONG size = 0;
    PSECURITY_DESCRIPTOR sd = FromText("D:P(A;OICI;FA;;;WD)", &size);
    ASSERT_NE(nullptr, sd);
    const BYTE expected[] = {
        1,
        0,
        0x04,
        0x90,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        20,
        0,
        0,
        0,
        // ACL: revision 2, size 28, one ACE
        2,
        0,
        28,
        0,
        1,
        0,
        0,
        0,
        // ACE: allowed, OI|CI, size 20, mask 0x1F01FF, S-1-1-0
        0,
        3,
        20,
        0,
        0xFF,
        0x01,
        0x1F,
        0,
        1,
        1,
        0,
        0,
        0,
        0,
        0,
        1,
        0,
        0,
        0,
        0,
    };
    // Checking the size first means memcmp only reads bytes the converter returned.
    ASSERT_EQ(sizeof expected, size);
    EXPECT_EQ(0, memcmp(expected, sd, size));
    LocalFree(sd);
}

TEST(SecurityDescriptor, ObjectAcesUseTheDsRevision) {
    PSECURITY_DESCRIPTOR sd = FromText("D:(OA;;CR;bf967aba-0de6-11d0-a285-00aa003049e2;;WD)");
    ASSERT_NE(nullptr, sd);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
    ASSERT_NE(nullptr, dacl);
    // An object ACE lifts the whole ACL to the DS revision.
    EXPECT_EQ(ACL_REVISION_DS, dacl->AclRevision);
    // Skips the 8-byte ACL header to reach the first ACE.
    const BYTE* ace = reinterpret_cast<const BYTE*>(dacl) + 8;
    EXPECT_EQ(ACCESS_ALLOWED_OBJECT_ACE_TYPE, ace[0]);
    // 8 for the ACE header and mask, 4 for the object flags, 16 for the one GUID given, and 12 for
    // the one-subauthority SID.
    EXPECT_EQ(8 + 4 + 16 + 12, ace[2]);
    const BYTE guid[] = {0xba, 0x7a, 0x96, 0xbf, 0xe6, 0x0d, 0xd0, 0x11,
                         0xa2, 0x85, 0x00, 0xaa, 0x00, 0x30, 0x49, 0xe2};
    EXPECT_EQ(0, memcmp(guid, ace + 12, 16));
    LocalFree(sd);
}

// Builds a descriptor from separate SIDs and an ACL taken from another descriptor, prints it, then
// parses the same bytes placed at a non-zero start inside a larger buffer.
TEST(SecurityDescriptor, BuildAndParseRoundTrip) {
    // MakeSid(22, {1, 1000}) prints below as S-1-22-1-1000.
    std::vector<BYTE> owner = MakeSid(22, {1, 1000});
    std::vector<BYTE> group = MakeSid(22, {2, 1000});
    PSECURITY_DESCRIPTOR src = FromText("D:(A;;FA;;;WD)");
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(src, &present, &dacl, &defaulted));
    PSECURITY_DESCRIPTOR sd = BuildSelfRelativeSd(SE_DACL_PROTECTED, owner.data(), group.data(),
                                                  reinterpret_cast<const BYTE*>(dacl));
    ASSERT_NE(nullptr, sd);
    const SECURITY_INFORMATION all =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    LPSTR text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorA(sd, 1, all, &text, nullptr));
    EXPECT_STREQ("O:S-1-22-1-1000G:S-1-22-2-1000D:P(A;;FA;;;WD)", text);
    LocalFree(text);

    // The same descriptor behind an 8-byte prefix, offsets counted from the prefix.
    size_t len = 20 + 8 + 20 + 16 + 16;
    // The 0xEE filler before the descriptor makes any read that ignores the start offset see
    // garbage.
    std::vector<BYTE> stored(8 + len, 0xEE);
    memcpy(stored.data() + 8, sd, len);
    // Rebases the owner, group, SACL and DACL offsets at header bytes 4 to 16 so they count from
    // the buffer start. For example, a DACL offset of 20 becomes 28. Zero means the part is absent
    // and must stay zero. Only the low two bytes are rewritten, which is enough for offsets this
    // small.
    for (size_t field = 4; field <= 16; field += 4) {
        BYTE* p = stored.data() + 8 + field;
        DWORD off = p[0] | p[1] << 8;
        if (off != 0)
            off += 8;
        p[0] = static_cast<BYTE>(off);
        p[1] = static_cast<BYTE>(off >> 8);
    }
    SdParts parts{};
    ASSERT_TRUE(ParseSelfRelativeSd(stored.data(), stored.size(), 8, parts));
    EXPECT_EQ(SE_SELF_RELATIVE | SE_DACL_PRESENT | SE_DACL_PROTECTED, parts.control);
    ASSERT_NE(nullptr, parts.owner);
    EXPECT_EQ("S-1-22-1-1000", SidToText(parts.owner));
    EXPECT_EQ("S-1-22-2-1000", SidToText(parts.group));
    ASSERT_NE(nullptr, parts.dacl);
    EXPECT_EQ(nullptr, parts.sacl);
    // Byte 4 of an ACL is the low byte of its ACE count, which is 1 here.
    EXPECT_EQ(1, parts.dacl[4]);
    // Cut short anywhere, it is rejected.
    for (size_t cut = 8; cut < stored.size(); ++cut)
        EXPECT_FALSE(ParseSelfRelativeSd(stored.data(), cut, 8, parts)) << cut;
    LocalFree(sd);
    LocalFree(src);
}

TEST(SecurityDescriptor, BuildWithNothingAndWithNullDacl) {
    PSECURITY_DESCRIPTOR sd = BuildSelfRelativeSd(0, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, sd);
    SdParts parts{};
    // With no parts, the built descriptor is just the 20-byte header, and its control word holds
    // only SE_SELF_RELATIVE.
    ASSERT_TRUE(ParseSelfRelativeSd(static_cast<BYTE*>(sd), 20, 0, parts));
    EXPECT_EQ(SE_SELF_RELATIVE, parts.control);
    LocalFree(sd);
    // A present flag with no ACL is a null DACL, which prints as NO_ACCESS_CONTROL.
    sd = BuildSelfRelativeSd(SE_DACL_PRESENT, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, sd);
    LPSTR text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorA(sd, 1, 4, &text, nullptr));
    EXPECT_STREQ("D:NO_ACCESS_CONTROL", text);
    LocalFree(text);
    LocalFree(sd);
    std::vector<BYTE> bad = MakeSid(5, {18});
    // Changing the SID's first byte from 1 to 3 makes the builder refuse it: it returns null and
    // sets 1338.
    bad[0] = 3;
    SetLastError(0);
    EXPECT_EQ(nullptr, BuildSelfRelativeSd(0, bad.data(), nullptr, nullptr));
    EXPECT_EQ(1338u, GetLastError());
}

// Turns a brace list of bytes into a buffer whose size is the list length, which the cases pass as
// the buffer bound.
std::vector<BYTE> Acl(std::initializer_list<BYTE> bytes) {
    return std::vector<BYTE>(bytes);
}

// ValidAclLength returns the ACL's own AclSize when every check passes, and 0 otherwise. Each case
// breaks one rule.
TEST(SecurityDescriptor, AclChecks) {
    struct Case {
        const char* what;
        std::vector<BYTE> acl;
        size_t expected;
    } cases[] = {
        {"empty", Acl({2, 0, 8, 0, 0, 0, 0, 0}), 8},
        {"revision 4", Acl({4, 0, 8, 0, 0, 0, 0, 0}), 8},
        {"revision 1", Acl({1, 0, 8, 0, 0, 0, 0, 0}), 0},
        {"revision 5", Acl({5, 0, 8, 0, 0, 0, 0, 0}), 0},
        {"size below header", Acl({2, 0, 7, 0, 0, 0, 0, 0}), 0},
        {"size beyond buffer", Acl({2, 0, 9, 0, 0, 0, 0, 0}), 0},
        {"slack after the ACEs", Acl({2, 0, 12, 0, 0, 0, 0, 0, 9, 9, 9, 9}), 12},
        {"count without ACE", Acl({2, 0, 8, 0, 1, 0, 0, 0}), 0},
        {"one ACE", Acl({2,    0, 28, 0, 1, 0, 0, 0, 0, 0, 20, 0, 0xFF, 1,
                         0x1F, 0, 1,  1, 0, 0, 0, 0, 0, 1, 0,  0, 0,    0}),
         28},
        {"ACE size past ACL", Acl({2,    0, 28, 0, 1, 0, 0, 0, 0, 0, 24, 0, 0xFF, 1,
                                   0x1F, 0, 1,  1, 0, 0, 0, 0, 0, 1, 0,  0, 0,    0}),
         0},
        {"ACE size below header", Acl({2, 0, 12, 0, 1, 0, 0, 0, 0, 0, 3, 0}), 0},
        {"SID past ACE", Acl({2,    0, 28, 0, 1, 0, 0, 0, 0, 0, 16, 0, 0xFF, 1,
                              0x1F, 0, 1,  1, 0, 0, 0, 0, 0, 1, 0,  0, 0,    0}),
         0},
        {"bad SID revision", Acl({2,    0, 28, 0, 1, 0, 0, 0, 0, 0, 20, 0, 0xFF, 1,
                                  0x1F, 0, 2,  1, 0, 0, 0, 0, 0, 1, 0,  0, 0,    0}),
         0},
        {"object ACE too short for its GUID",
         Acl({4, 0, 32, 0, 1, 0, 0, 0, 5, 0, 24, 0, 0, 1, 0, 0,
              1, 0, 0,  0, 1, 0, 0, 0, 0, 0, 0,  1, 0, 0, 0, 0}),
         0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, ValidAclLength(c.acl.data(), c.acl.size())) << c.what;
    // A null buffer gives 0 whatever bound is passed.
    EXPECT_EQ(0u, ValidAclLength(nullptr, 100));
}

// Starts from a descriptor that parses, changes one byte at a time, and expects every mutation to
// be refused.
TEST(SecurityDescriptor, MalformedDescriptorsAreRejected) {
    ULONG size = 0;
    PSECURITY_DESCRIPTOR sd = FromText("O:BAD:(A;;FA;;;WD)", &size);
    ASSERT_NE(nullptr, sd);
    std::vector<BYTE> good(static_cast<BYTE*>(sd), static_cast<BYTE*>(sd) + size);
    LocalFree(sd);
    SdParts parts{};
    ASSERT_TRUE(ParseSelfRelativeSd(good.data(), good.size(), 0, parts));
    struct Mutation {
        const char* what;
        size_t at;
        BYTE value;
    } mutations[] = {
        {"revision", 0, 2},
        {"owner offset into header", 4, 4},
        {"owner offset past end", 4, 0xF0},
        {"DACL offset into header", 16, 8},
        {"DACL offset past end", 16, 0xFF},
        {"ACL revision", 20, 9},
        {"ACE count", 24, 5},
    };
    for (const Mutation& m : mutations) {
        std::vector<BYTE> bad = good;
        bad[m.at] = m.value;
        EXPECT_FALSE(ParseSelfRelativeSd(bad.data(), bad.size(), 0, parts)) << m.what;
    }
    // A start offset at or past the end of the buffer, or a null buffer, must be refused before
    // any byte is read.
    EXPECT_FALSE(ParseSelfRelativeSd(good.data(), good.size(), good.size(), parts));
    EXPECT_FALSE(ParseSelfRelativeSd(good.data(), good.size(), good.size() + 1, parts));
    EXPECT_FALSE(ParseSelfRelativeSd(nullptr, 100, 0, parts));
}

} // namespace

namespace {

// Every text one edit away from a valid one either fails with an ACL or SID
// error, or gives a descriptor whose canonical text converts to itself.
TEST(Sddl, NearMissTextsFailCleanlyOrStayStable) {
    const std::string seeds[] = {
        "D:PAI(A;OICI;FA;;;SY)(D;;0x1200a9;;;S-1-5-21-1-2-3-1001)",
        "O:BAG:SYD:(OA;CI;RPWP;bf967aba-0de6-11d0-a285-00aa003049e2;;PS)S:(AU;SA;FA;;;WD)",
        "D:NO_ACCESS_CONTROL",
    };
    const char inserts[] = {'(', ')', ';', ':', '-', '0', 'x', 'A', 'D', 'S', 'P', ' ', '\x01'};
    size_t tried = 0;
    for (const std::string& seed : seeds) {
        std::vector<std::string> texts;
        for (size_t i = 0; i <= seed.size(); ++i) {
            if (i < seed.size())
                texts.push_back(seed.substr(0, i) + seed.substr(i + 1));
            for (char c : inserts) {
                texts.push_back(seed.substr(0, i) + c + seed.substr(i));
                if (i < seed.size())
                    texts.push_back(seed.substr(0, i) + c + seed.substr(i + 1));
            }
        }
        for (const std::string& text : texts) {
            ++tried;
            std::string once = Convert(text, 0x0F);
            // Only the ACL and SID errors are allowed. A "print error" result does not match this
            // prefix, so it falls through and fails the fixed-point check below.
            if (once.rfind("error ", 0) == 0) {
                EXPECT_TRUE(once == "error 1336" || once == "error 1337") << text << " " << once;
                continue;
            }
            EXPECT_EQ(once, Convert(once, 0x0F)) << text;
        }
    }
    // Guards against the generator quietly producing too few texts.
    EXPECT_GT(tried, 1000u);
}

// Writes each of nine byte values into every position of a descriptor that has both ACE kinds. Any
// damaged copy the parser accepts must either print or fail with one of the two named errors.
TEST(SecurityDescriptor, DamagedBytesAreRejectedOrPrintable) {
    ULONG size = 0;
    PSECURITY_DESCRIPTOR sd = FromText(
        "O:BAG:SYD:P(A;OICI;FA;;;SY)(OD;;CR;bf967aba-0de6-11d0-a285-00aa003049e2;;WD)", &size);
    ASSERT_NE(nullptr, sd);
    std::vector<BYTE> good(static_cast<BYTE*>(sd), static_cast<BYTE*>(sd) + size);
    LocalFree(sd);
    const BYTE values[] = {0x00, 0x01, 0x02, 0x05, 0x09, 0x10, 0x7F, 0x80, 0xFF};
    for (size_t at = 0; at < good.size(); ++at) {
        for (BYTE value : values) {
            std::vector<BYTE> bad = good;
            bad[at] = value;
            SdParts parts{};
            if (!ParseSelfRelativeSd(bad.data(), bad.size(), 0, parts))
                continue;
            // Accepted bytes stay within the buffer, so printing them is safe;
            // it may still refuse an ACE type that has no SDDL form.
            LPSTR text = nullptr;
            // The raw buffer is passed as the descriptor, so the printer reads exactly the bytes
            // the parser accepted.
            if (ConvertSecurityDescriptorToStringSecurityDescriptorA(bad.data(), 1, 0x0F, &text,
                                                                     nullptr)) {
                LocalFree(text);
            } else {
                EXPECT_TRUE(GetLastError() == ERROR_INVALID_ACL ||
                            GetLastError() == ERROR_INVALID_SECURITY_DESCR)
                    << at << " " << static_cast<int>(value);
            }
        }
    }
}

TEST(SecurityDescriptor, AceTypeWithoutSddlFormDoesNotPrint) {
    ULONG size = 0;
    PSECURITY_DESCRIPTOR sd = FromText("D:(A;;FA;;;WD)", &size);
    ASSERT_NE(nullptr, sd);
    BYTE* bytes = static_cast<BYTE*>(sd);
    // The DACL starts at 20 and its first ACE at 20 + 8, so this byte is that ACE's type.
    bytes[20 + 8] = 0x09; // a callback ACE
    LPSTR text = nullptr;
    SetLastError(0);
    EXPECT_FALSE(ConvertSecurityDescriptorToStringSecurityDescriptorA(sd, 1, 4, &text, nullptr));
    // An ACE type that has no SDDL form gives the ACL error 1336.
    EXPECT_EQ(1336u, GetLastError());
    LocalFree(sd);
}

} // namespace
