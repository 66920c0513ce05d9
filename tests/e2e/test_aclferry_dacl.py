"""aclferry-dacl, the DACL tool that comes with aclferry and that the tests use,
against the security API of the build it runs on: SDDL text through a
descriptor and back, SID text, accounts, and a file's DACL.

Under Wine the real API answers. Where Wine 8.0 answers differently from the
native platform (which follows Windows), the case names the difference and
checks what Wine does, so a change on either side shows up.
"""

import os
import unittest

from harness import IS_ROOT, IS_WINE, TempDirTestCase, aclferry_dacl, missing

# Wine differences, each named once.
WINE_EMPTY_SID = "Wine: ConvertStringSidToSidA accepts empty text as S-1-0-0"
WINE_BLANKS = "Wine: blanks between or after ACEs are skipped"
WINE_NULL_DACL = "Wine: a null DACL (NO_ACCESS_CONTROL) prints as an empty one"
WINE_NO_OBJECT_ACE = "Wine: object ACEs (OA, OD) are not parsed (error 1705)"
WINE_ERRORS = "Wine: other error numbers for malformed text (1705, 87)"
WINE_LAX = "Wine: ignores text after the ACEs, stray ')' and empty fields"
WINE_LAX_RIGHTS = "Wine: ignores letters after a right, rejects a number 0 and a minus"
WINE_TRUSTEE = "Wine: lower-case aliases are accepted, blanks after a SID skipped"
WINE_DOMAIN_ALIAS = "Wine: domain-relative SIDs print as S-1 text, not as aliases"
WINE_BIG_AUTHORITY = "Wine: authorities of 2^32 and above print wrongly"
WINE_LAX_SID = "Wine: SID text is read with strtoul (signs, 0x, overflow, trailing dash)"
WINE_FEW_ALIASES = "Wine: knows fewer two-letter aliases"
WINE_NO_SUBAUTHORITY = "Wine: a SID needs at least one subauthority"

# (text, native output, Wine output or None when the same, reason for a difference)
CONVERT_CASES = [
    ("", "", None, None),  # no DACL: nothing to print
    ("D:", "D:", None, None),
    ("D:P", "D:P", None, None),
    ("D:AI", "D:AI", None, None),
    ("D:AIP", "D:PAI", None, None),
    ("D:PARAI", "D:PARAI", None, None),
    ("D:NO_ACCESS_CONTROL", "D:NO_ACCESS_CONTROL", "D:", WINE_NULL_DACL),
    ("D:(A;;FA;;;WD)", "D:(A;;FA;;;WD)", None, None),
    ("D:P(D;;FA;;;WD)(A;;FA;;;WD)", "D:P(D;;FA;;;WD)(A;;FA;;;WD)", None, None),
    ("D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;S-1-5-21-1-2-3-1001)",
     "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;S-1-5-21-1-2-3-1001)", None, None),
    ("D:(A;CIOI;FR;;;BU)", "D:(A;OICI;FR;;;BU)", None, None),
    ("D:(A;OICINPIOID;FW;;;AU)", "D:(A;OICINPIOID;FW;;;AU)", None, None),
    ("D:(A;SAFA;FX;;;AU)", "D:(A;SAFA;FX;;;AU)", None, None),
    ("D:(A;;0x1f01ff;;;WD)", "D:(A;;FA;;;WD)", None, None),
    ("D:(A;;0X001200A9;;;WD)", "D:(A;;0x1200a9;;;WD)", None, None),
    ("D:(A;;1179817;;;WD)", "D:(A;;0x1200a9;;;WD)", None, None),
    ("D:(A;;04400000;;;WD)", "D:(A;;0x120000;;;WD)", None, None),
    ("D:(A;;0x20000;;;WD)", "D:(A;;RC;;;WD)", None, None),
    ("D:(A;;WOWDRCSD;;;WD)", "D:(A;;SDRCWDWO;;;WD)", None, None),
    ("D:(A;;GRGWGXGA;;;WD)", "D:(A;;GAGXGWGR;;;WD)", None, None),
    ("D:(A;;RPWPCCDCLCSWLODTCR;;;WD)", "D:(A;;CCDCLCSWRPWPDTLOCR;;;WD)", None, None),
    ("D:(A;;FRFW;;;WD)", "D:(A;;0x12019f;;;WD)", None, None),
    ("D:(A;;KA;;;WD)", "D:(A;;KA;;;WD)", None, None),
    ("D:(A;;KX;;;WD)", "D:(A;;KR;;;WD)", None, None),
    ("D:(A;;;;;WD)", "D:(A;;;;;WD)", None, None),
    ("D:(A;;0;;;WD)", "D:(A;;;;;WD)", "error 1336", WINE_LAX_RIGHTS),
    ("D:(A;;-1;;;WD)", "D:(A;;0xffffffff;;;WD)", "error 1336", WINE_LAX_RIGHTS),
    ("D:(A;;0x100000000;;;WD)", "D:(A;;0xffffffff;;;WD)", None, None),
    ("D:(A;;FA0x1;;;WD)", "error 1336", "D:(A;;FA;;;WD)", WINE_LAX_RIGHTS),
    ("D:(OA;;CR;;;WD)", "D:(A;;CR;;;WD)", "error 1705", WINE_NO_OBJECT_ACE),
    ("D:(OA;CI;RPWP;bf967aba-0DE6-11d0-a285-00aa003049e2;;PS)",
     "D:(OA;CI;RPWP;bf967aba-0de6-11d0-a285-00aa003049e2;;PS)", "error 1705", WINE_NO_OBJECT_ACE),
    ("D:(A;;FA;;;S-1-1-0)", "D:(A;;FA;;;WD)", None, None),
    ("D:(A;;FA;;;S-1-5-32-544)", "D:(A;;FA;;;BA)", None, None),
    ("D:(A;;FA;;;S-1-22-1-1000)", "D:(A;;FA;;;S-1-22-1-1000)", None, None),
    ("D:(A;;FA;;;S-1-5-21-7-8-9-513)", "D:(A;;FA;;;S-1-5-21-7-8-9-513)", None, None),
    ("D:(A;;FA;;;S-1-0x100000000-5)", "D:(A;;FA;;;S-1-0x000100000000-5)",
     "D:(A;;FA;;;S-1--1-5)", WINE_BIG_AUTHORITY),
    ("O:BAG:SYD:(A;;FA;;;WD)", "D:(A;;FA;;;WD)", None, None),
    ("S:(AU;SAFA;FA;;;WD)D:P", "D:P", None, None),
    # Malformed text.
    ("D", "error 1336", "error 87", WINE_ERRORS),
    ("D:(", "error 1336", "error 1705", WINE_ERRORS),
    ("D:(A;;FA;;;WD", "error 1336", None, None),
    ("D:((A;;FA;;;WD)", "error 1336", "error 1705", WINE_ERRORS),
    ("D:(X;;FA;;;WD)", "error 1336", "error 1705", WINE_ERRORS),
    ("D:(A;XX;FA;;;WD)", "error 1336", None, None),
    ("D:(A;;ZZ;;;WD)", "error 1336", None, None),
    ("D:(A;;0x1FG;;;WD)", "error 1336", None, None),
    ("D:(A;;08;;;WD)", "error 1336", None, None),
    ("D:(A;;FA;;WD)", "error 1336", None, None),
    ("D:(A;;FA;;;;WD)", "error 1336", None, None),
    ("D:(A;;FA;;;WD))", "error 1336", "D:(A;;FA;;;WD)", WINE_LAX),
    ("D:(A;;FA;;;WD)x", "error 1336", "D:(A;;FA;;;WD)", WINE_LAX),
    ("D:(;;FA;;;WD)", "error 1336", "D:(A;;FA;;;WD)", WINE_LAX),
    ("D:(A;;FA;;;WD) ", "error 1336", "D:(A;;FA;;;WD)", WINE_BLANKS),
    ("D: (A;;FA;;;WD)", "error 1336", "D:(A;;FA;;;WD)", WINE_BLANKS),
    ("D:(A;;FA;;;WD) (A;;FA;;;BA)", "error 1336", "D:(A;;FA;;;WD)", WINE_BLANKS),
    # Trustees that name no SID.
    ("D:(A;;FA;;;)", "error 1336", None, None),
    ("D:(A;;FA;;;XX)", "error 1336", None, None),
    ("D:(A;;FA;;;alice)", "error 1336", None, None),
    ("D:(A;;FA;;;S-1-5-)", "error 1336", None, None),
    ("D:(A;;FA;;;wd)", "error 1336", "D:(A;;FA;;;WD)", WINE_TRUSTEE),
    ("D:(A;;FA;;;S-1-1-0 )", "error 1336", "D:(A;;FA;;;WD)", WINE_TRUSTEE),
    ("O:XXD:", "error 1337", None, None),
]

# (text, native output, Wine output or None, reason); "D-<rid>" is relative to
# the machine's own domain, which differs between the builds.
SID_CASES = [
    ("S-1-5-32-544", "S-1-5-32-544", None, None),
    ("s-1-5-18", "S-1-5-18", None, None),
    ("S-1-0x5-18", "S-1-5-18", None, None),
    ("S-1-5-0021-007", "S-1-5-21-7", None, None),
    ("S-1-5-21-1-2-3-4294967295", "S-1-5-21-1-2-3-4294967295", None, None),
    ("S-1-5", "S-1-5", "error 1337", WINE_NO_SUBAUTHORITY),
    ("S-1-0xffffffffffff", "S-1-0xFFFFFFFFFFFF", "error 1337", WINE_BIG_AUTHORITY),
    ("BA", "S-1-5-32-544", None, None),
    ("WD", "S-1-1-0", None, None),
    ("SY", "S-1-5-18", None, None),
    ("AU", "S-1-5-11", None, None),
    ("CO", "S-1-3-0", None, None),
    ("UD", "S-1-5-84-0-0-0-0-0", "error 1337", WINE_FEW_ALIASES),
    ("RM", "S-1-5-32-580", "error 1337", WINE_FEW_ALIASES),
    ("LA", "D-500", None, None),
    ("DU", "D-513", None, None),
    ("", "error 1337", "S-1-0-0", WINE_EMPTY_SID),
    ("S-1-5-", "error 1337", None, None),
    ("S-2-5-18", "error 1337", None, None),
    ("S-1-5-18-", "error 1337", "S-1-5-18", WINE_LAX_SID),
    ("S-1-5-4294967296", "error 1337", "S-1-5-4294967295", WINE_LAX_SID),
    ("S-1-5-0x12", "error 1337", "S-1-5-18", WINE_LAX_SID),
    ("ba", "error 1337", "S-1-5-32-544", WINE_TRUSTEE),
    ("XX", "error 1337", None, None),
    ("alice", "error 1337", None, None),
]


def own_err(result):
    """The tool's standard error without Wine's own diagnostics: Wine 8.0 now
    and then reports a page fault of a helper thread ("wine: Unhandled page
    fault ...") on the stream of whatever process it is running."""
    if not IS_WINE:
        return result.err
    return b"".join(l for l in result.err.splitlines(True) if not l.startswith(b"wine: "))


def outcome(result):
    if result.returncode == 0:
        return result.out.decode("latin-1").rstrip("\n")
    return own_err(result).decode("latin-1").strip()


def expected_for(native, wine):
    return wine if IS_WINE and wine is not None else native


class Convert(unittest.TestCase):
    def test_texts_through_a_descriptor(self):
        for text, native, wine, reason in CONVERT_CASES:
            want = expected_for(native, wine)
            with self.subTest(text=text, wine_difference=reason if IS_WINE else None):
                r = aclferry_dacl("convert", text)
                self.assertEqual(outcome(r), want)
                self.assertEqual(r.returncode, 1 if want.startswith("error ") else 0)

    def test_canonical_text_is_stable(self):
        for text, native, wine, _ in CONVERT_CASES:
            want = expected_for(native, wine)
            if want.startswith("error ") or want == text:
                continue  # a text that comes back unchanged was checked above
            with self.subTest(text=want):
                self.assertEqual(outcome(aclferry_dacl("convert", want)), want)

    def test_large_acl_limit(self):
        if IS_WINE:
            # A Windows command line holds at most 32767 characters, fewer than
            # the text of a 64 KiB ACL; check a long text that fits on it.
            text = "D:" + "(A;;FA;;;WD)" * 2000
            self.assertEqual(outcome(aclferry_dacl("convert", text)), text)
            return
        # 3000 ACEs of 20 bytes fit into the 64 KiB an ACL can hold; 3300 do not.
        fits = "D:" + "(A;;FA;;;WD)" * 3000
        r = aclferry_dacl("convert", fits)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(outcome(r), fits)
        r = aclferry_dacl("convert", "D:" + "(A;;FA;;;WD)" * 3300)
        self.assertEqual((r.returncode, outcome(r)), (1, "error 1336"))


class Sid(unittest.TestCase):
    def domain(self):
        r = aclferry_dacl("sid", "DU")
        self.assertEqual(r.returncode, 0, r)
        text = outcome(r)
        self.assertTrue(text.startswith("S-1-5-21-") and text.endswith("-513"), text)
        return text[: -len("-513")]

    def test_sid_texts(self):
        domain = self.domain()
        for text, native, wine, reason in SID_CASES:
            want = expected_for(native, wine)
            if want.startswith("D-"):
                want = domain + want[1:]
            with self.subTest(text=text, wine_difference=reason if IS_WINE else None):
                r = aclferry_dacl("sid", text)
                self.assertEqual(outcome(r), want)
                self.assertEqual(r.returncode, 1 if want.startswith("error ") else 0)


class CommandLine(unittest.TestCase):
    def test_usage(self):
        for args in ([], ["convert"], ["get"], ["set", "x"], ["frob", "x"], ["sid", "a", "b"]):
            with self.subTest(args=args):
                r = aclferry_dacl(*args)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.out, b"")
                self.assertTrue(r.err.startswith(b"usage: aclferry-dacl"))


class Accounts(unittest.TestCase):
    def test_well_known_accounts_both_ways(self):
        cases = [
            ("S-1-5-18", "NT AUTHORITY\\SYSTEM 5"),
            ("S-1-5-32-544", "BUILTIN\\Administrators 4"),
            ("S-1-1-0", "\\Everyone 5"),
        ]
        for sid, line in cases:
            with self.subTest(sid=sid):
                r = aclferry_dacl("sidname", sid)
                self.assertEqual((r.returncode, outcome(r)), (0, line))
                name, use = line.rsplit(" ", 1)
                r = aclferry_dacl("name", name.lstrip("\\"))
                self.assertEqual((r.returncode, outcome(r)), (0, sid + " " + use))

    def test_unknown_account_and_bad_sid(self):
        r = aclferry_dacl("name", "no-such-account-xyz")
        self.assertEqual((r.returncode, outcome(r)), (1, "error 1332"))
        r = aclferry_dacl("sidname", "not-a-sid")
        self.assertEqual((r.returncode, outcome(r)), (1, "error 1337"))


class Look(TempDirTestCase):
    """The look before a move, on the build's own accounts: well-known
    accounts resolve on both; a name nobody has, a token that is no SID and a
    line that restore would not apply are told apart."""

    def test_each_trustee_and_the_exit_status(self):
        record = self.write("record.txt", (
            "Fname: a\r\nSecurity: D:(A;;FA;;;Well-Known-Sid_SY)(A;;FR;;;Well-Known-Sid_WD)\r\n"
            "Fname: b\r\nSecurity: D:(A;;FR;;;Well-Known-Sid_WD)(A;;FA;;;no-such-account-xyz)"
            "(A;;FA;;;Well-Known-Sid_S-1-x)\r\n"
            "Security: D:(A;;FA;;;not-after-an-fname)\r\n"))
        r = aclferry_dacl("look", record)
        self.assertEqual(r.returncode, 1)
        # Wine's standard streams are in text mode: CR LF read as LF.
        rows = [line.split("\t") for line in r.out.decode("utf-8").replace("\r\n", "\n").splitlines()]
        self.assertEqual(rows[0], ["trustee", "files", "account", "SID", "kind"])
        self.assertEqual(rows[-1], ["2 records, 4 trustees, 2 not resolved"])
        found = {row[0]: row[1:] for row in rows[1:-1]}
        self.assertEqual(sorted(found), ["Well-Known-Sid_S-1-x", "Well-Known-Sid_SY",
                                         "Well-Known-Sid_WD", "no-such-account-xyz"])
        self.assertEqual(found["Well-Known-Sid_SY"][0], "1")
        self.assertEqual(found["Well-Known-Sid_SY"][2:], ["S-1-5-18", "well-known group"])
        self.assertEqual(found["Well-Known-Sid_WD"][0], "2")
        self.assertEqual(found["Well-Known-Sid_WD"][2], "S-1-1-0")
        self.assertEqual(found["no-such-account-xyz"],
                         ["1", "-", "-", "NOT RESOLVED: no account of that name here"])
        self.assertEqual(found["Well-Known-Sid_S-1-x"], ["1", "-", "-", "NOT RESOLVED: not a SID"])

        ok = self.write("ok.txt", "Fname: a\r\nSecurity: D:(A;;FA;;;Well-Known-Sid_BA)\r\n")
        r = aclferry_dacl("look", ok)
        self.assertEqual(r.returncode, 0, r)
        self.assertIn("\tS-1-5-32-544\talias\n", r.out.decode().replace("\r\n", "\n"))

    def test_record_that_cannot_be_read(self):
        r = aclferry_dacl("look", self.path("missing.txt"))
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"Cannot open the record file", r.err)


class FileDacl(TempDirTestCase):
    def test_missing_file(self):
        r = aclferry_dacl("get", self.path("missing"))
        self.assertEqual((r.returncode, outcome(r)), (1, "error 2"))
        r = aclferry_dacl("get", self.path("no-dir", "missing"))
        self.assertEqual((r.returncode, outcome(r)), (1, "error 3"))

    def test_bad_sddl_is_refused_before_the_file_is_touched(self):
        p = self.write("f.txt", "x", mode=0o640)
        r = aclferry_dacl("set", p, "D:(A;;FA;;;nobody-here)")
        self.assertEqual((r.returncode, outcome(r)), (1, "error 1336"))
        self.assertEqual(os.stat(p).st_mode & 0o777, 0o640)

    def test_set_then_get(self):
        p = self.write("f.txt", "x", mode=0o644)
        if IS_WINE:
            # Wine keeps no descriptor and maps the DACL onto the mode bits: a
            # deny for Everyone ahead of an allow leaves no permission at all.
            r = aclferry_dacl("set", p, "D:P(D;;FA;;;WD)(A;;FA;;;WD)")
            self.assertEqual((r.returncode, own_err(r)), (0, b""))
            self.assertEqual(os.stat(p).st_mode & 0o777, 0)
            return
        if not IS_ROOT:
            raise missing("storing a file's security descriptor needs root")
        cases = [
            "D:P(A;;FA;;;SY)(A;;0x1200a9;;;WD)",
            "D:(D;;FW;;;S-1-22-1-4000)(A;OICI;FA;;;BA)(A;ID;FR;;;BU)",
            "D:P",
        ]
        for sddl in cases:
            with self.subTest(sddl=sddl):
                r = aclferry_dacl("set", p, sddl)
                self.assertEqual((r.returncode, r.err), (0, b""))
                r = aclferry_dacl("get", p)
                # Every DACL set is marked auto-inherited, as Windows marks it.
                want = sddl[:3] + "AI" + sddl[3:] if sddl.startswith("D:P") else "D:AI" + sddl[2:]
                self.assertEqual((r.returncode, outcome(r)), (0, want))


if __name__ == "__main__":
    unittest.main()
