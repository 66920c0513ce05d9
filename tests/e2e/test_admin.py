"""Account maintenance with the real binary: -p <uname> sets the two password
flags of a local user, <user> -g <sid> adds a user to the local group that a SID
names.

Natively the binary changes real account files through the system's shadow
tools, so each case runs as root inside a private mount namespace
(`unshare -m`) over a copy of /etc bind-mounted onto /etc: the test users and
groups exist only there, and the machine's own accounts are never touched.
Under Wine only the failure paths run (Wine cannot set user info, and it adds
any member to any group without a check)."""

import os
import shlex
import shutil
import subprocess
import tempfile
import unittest

from harness import (ACLFERRY, IS_ROOT, IS_WINE, TempDirTestCase, aclferry, missing,
                     private_accounts)

# Accounts made in the private /etc; ids far from any the machine uses.
ALICE_UID = 47101
BOB_UID = 47102
STAFF_GID = 47201
CREW_GID = 47202
NO_SUCH_GID = 47299

GET_OK = b"NetUserGetInfo OK\n"
SET_OK = b"NetUserSetInfo OK\n"


def unshare_problem():
    """Why a private mount namespace cannot be had here, or None."""
    if not IS_ROOT:
        return "needs root to make a private mount namespace with its own /etc"
    for tool in ("unshare", "mount", "useradd", "groupadd", "chage", "gpasswd", "getent"):
        if shutil.which(tool) is None:
            return "%s is not installed" % tool
    try:
        r = subprocess.run(["unshare", "-m", "true"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=30)
    except (OSError, subprocess.SubprocessError) as e:
        return "unshare -m cannot run: %s" % e
    if r.returncode != 0:
        return "unshare -m is not permitted here"
    return None


class Step:
    def __init__(self, rc, out, err):
        self.rc, self.out, self.err = rc, out, err

    def __repr__(self):
        return "Step(%d, out=%r, err=%r)" % (self.rc, self.out, self.err)


class PrivateEtc:
    """Runs commands as root in a private mount namespace whose /etc is a copy,
    its account files holding the system's accounts alone.

    setup: commands (argument lists) that must all succeed; steps: commands
    whose status and output are returned, in order. Everything happens in one
    namespace, so later steps see what earlier ones changed."""

    def __init__(self, folder):
        self.folder = folder

    def run(self, setup, steps):
        folder = tempfile.mkdtemp(prefix="ns-", dir=self.folder)
        etc = os.path.join(folder, "etc")
        marker = "aclferry-private-etc-%d" % os.getpid()
        # The copy's account files hold the system's accounts alone, so the
        # names and ids that setup gives are free whatever the machine has.
        subprocess.run(["cp", "-a", "/etc", etc], check=True, timeout=300)
        private_accounts(etc, [cmd[-1] for cmd in setup if cmd[0] in ("useradd", "groupadd")])
        with open(os.path.join(etc, marker), "w"):
            pass
        lines = [
            "set -e",
            "mount --make-rprivate /",
            "mount --bind %s /etc" % shlex.quote(etc),
            # Never go on unless /etc really is the copy.
            "test -e /etc/%s" % marker,
        ]
        for cmd in setup:
            lines.append(" ".join(shlex.quote(a) for a in cmd) + " >/dev/null")
        lines.append("set +e")
        for i, cmd in enumerate(steps):
            base = shlex.quote(os.path.join(folder, "step%d" % i))
            lines.append("%s >%s.out 2>%s.err </dev/null; echo $? >%s.rc" % (
                " ".join(shlex.quote(a) for a in cmd), base, base, base))
        script = os.path.join(folder, "script.sh")
        with open(script, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        p = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", script],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        if p.returncode != 0:
            raise AssertionError("private /etc setup failed: %r" % p.stderr)
        results = []
        for i in range(len(steps)):
            base = os.path.join(folder, "step%d" % i)
            with open(base + ".rc") as f:
                rc = int(f.read())
            with open(base + ".out", "rb") as f:
                out = f.read()
            with open(base + ".err", "rb") as f:
                err = f.read()
            results.append(Step(rc, out, err))
        return results


def shadow_fields(getent_output):
    """The nine fields of one `getent shadow` line."""
    return getent_output.rstrip(b"\n").split(b":")


def group_members(getent_output):
    line = getent_output.rstrip(b"\n")
    members = line.split(b":")[3]
    return members.split(b",") if members else []


class NativeAccounts(TempDirTestCase):
    """The native build on real account files in a private /etc."""

    @classmethod
    def setUpClass(cls):
        if IS_WINE:
            raise unittest.SkipTest("changes real accounts only in the native build")
        problem = unshare_problem()
        if problem:
            raise missing(problem)

    def setUp(self):
        super().setUp()
        self.etc = PrivateEtc(self.dir)

    # Users alice and bob with their own groups, and two plain groups.
    BASE_SETUP = [
        ["groupadd", "-g", str(STAFF_GID), "staff47"],
        ["groupadd", "-g", str(CREW_GID), "crew47"],
        ["useradd", "-M", "-d", "/nonexistent", "-s", "/bin/false", "-u", str(ALICE_UID),
         "-U", "alice47"],
        ["useradd", "-M", "-d", "/nonexistent", "-s", "/bin/false", "-u", str(BOB_UID),
         "-U", "bob47"],
        # Ages that differ from every default, to see that only two change.
        ["chage", "-d", "2026-01-02", "-m", "3", "-M", "60", "-W", "9", "-I", "30",
         "-E", "2031-05-06", "alice47"],
    ]

    def run_steps(self, steps, setup=()):
        return self.etc.run(self.BASE_SETUP + list(setup), steps)

    def test_password_flags(self):
        # Each case: extra setup, then -p; the expected min and max fields.
        cases = [
            ("neither flag yet", [], b"99999", b""),
            ("both flags already", [["chage", "-m", "99999", "-M", "-1", "alice47"]],
             b"99999", b""),
            ("never expires already", [["chage", "-M", "-1", "alice47"]], b"99999", b""),
            ("cannot change already", [["chage", "-m", "100000", "alice47"]], b"100000", b""),
        ]
        for name, setup, min_age, max_age in cases:
            with self.subTest(name):
                before, run, after, shadow_before, shadow_after, listing = self.run_steps([
                    ["getent", "shadow", "alice47"],
                    [ACLFERRY, "-p", "alice47"],
                    ["getent", "shadow", "alice47"],
                    ["sh", "-c", "grep -v '^alice47:' /etc/shadow"],
                    ["sh", "-c", "grep -v '^alice47:' /etc/shadow"],
                    ["chage", "-l", "alice47"],
                ], setup)
                self.assertEqual((run.rc, run.out, run.err), (0, b"", GET_OK + SET_OK))
                old, new = shadow_fields(before.out), shadow_fields(after.out)
                self.assertEqual(new[3], min_age)
                self.assertEqual(new[4], max_age)
                # Name, hash, last change, warning, inactivity, expiry unchanged.
                for i in (0, 1, 2, 5, 6, 7, 8):
                    self.assertEqual(new[i], old[i], "shadow field %d" % i)
                self.assertEqual(shadow_before.out, shadow_after.out)
                self.assertIn(b"Password expires\t\t\t\t\t: never", listing.out)
                self.assertRegex(listing.out,
                                 rb"Minimum number of days between password change\t\t: "
                                 rb"(99999|100000)\n")
                self.assertIn(b"Maximum number of days between password change\t\t: -1\n",
                              listing.out)

    def test_password_flags_failures(self):
        shadow_before, unknown, nasty, shadow_after, nobody, alice = self.run_steps([
            ["cat", "/etc/shadow"],
            [ACLFERRY, "-p", "nosuchuser47"],
            # A name that a shell would run as a command is only ever a name.
            [ACLFERRY, "-p", "alice47;touch /tmp/aclferry-injected"],
            ["cat", "/etc/shadow"],
            # Without root the record reads, but the write is refused.
            ["setpriv", "--reuid=%d" % BOB_UID, "--regid=%d" % BOB_UID, "--clear-groups",
             ACLFERRY, "-p", "alice47"],
            ["getent", "shadow", "alice47"],
        ])
        self.assertEqual((unknown.rc, unknown.out, unknown.err),
                         (0, b"", b"Failed to Get user info: 2221\n"))
        self.assertEqual((nasty.rc, nasty.out, nasty.err),
                         (0, b"", b"Failed to Get user info: 2221\n"))
        self.assertFalse(os.path.exists("/tmp/aclferry-injected"))
        self.assertEqual(shadow_before.out, shadow_after.out)
        self.assertEqual((nobody.rc, nobody.out, nobody.err),
                         (0, b"", GET_OK + b"Failed to Set user info: 5\n"))
        self.assertEqual(shadow_fields(alice.out)[3:5], [b"3", b"60"])

    def test_group_membership(self):
        # Each case: the SID text, the group to look at, whether bob47 ends up
        # in it, and what the run says: the group that the SID names here, and
        # the error when it cannot be added to.
        cases = [
            # A Unix group is named with its domain, as it travels.
            ("plain group", "S-1-22-2-%d" % STAFF_GID, "staff47", True,
             b"Added bob47 to the group Unix Group\\staff47\n"),
            # alice47's own group: its name is also a user's name.
            ("user's own group", "S-1-22-2-%d" % ALICE_UID, "alice47", True,
             b"Added bob47 to the group Unix Group\\alice47\n"),
            # A user's SID names a user, not a group: no group changes.
            ("a user's SID", "S-1-22-1-%d" % ALICE_UID, "alice47", False,
             b"Failed to add bob47 to the group alice47: 2220\n"),
            # Builtin groups with no local group of their name on this machine
            # (Administrators: the manual's example for Windows).
            ("builtin Users", "S-1-5-32-545", "crew47", False,
             b"Failed to add bob47 to the group Users: 2220\n"),
            ("builtin Administrators", "S-1-5-32-544", "crew47", False,
             b"Failed to add bob47 to the group Administrators: 2220\n"),
        ]
        for name, sid, group, added, said in cases:
            with self.subTest(name):
                before, run, after = self.run_steps([
                    ["getent", "group", group],
                    [ACLFERRY, "bob47", "-g", sid],
                    ["getent", "group", group],
                ])
                self.assertEqual((run.rc, run.out, run.err), (0, b"", said))
                self.assertNotIn(b"bob47", group_members(before.out))
                expected = group_members(before.out) + ([b"bob47"] if added else [])
                self.assertEqual(group_members(after.out), expected)

    def test_builtin_group_with_a_local_group_of_its_name(self):
        before, run, after = self.run_steps([
            ["getent", "group", "Users"],
            [ACLFERRY, "bob47", "-g", "S-1-5-32-545"],
            ["getent", "group", "Users"],
        ], setup=[["groupadd", "-g", "47203", "Users"]])
        # The bare name Users is that local group's; the builtin one is named
        # with its domain.
        self.assertEqual((run.rc, run.out, run.err),
                         (0, b"", b"Added bob47 to the group BUILTIN\\Users\n"))
        self.assertEqual(group_members(before.out), [])
        self.assertEqual(group_members(after.out), [b"bob47"])

    def test_existing_member_and_repeat(self):
        sid = "S-1-22-2-%d" % STAFF_GID
        first, second, own, listing = self.run_steps([
            [ACLFERRY, "bob47", "-g", sid],
            [ACLFERRY, "bob47", "-g", sid],
            # bob47's primary group already holds him.
            [ACLFERRY, "bob47", "-g", "S-1-22-2-%d" % BOB_UID],
            ["sh", "-c", "getent group staff47 bob47"],
        ])
        # 1378: already a member.
        for step, said in ((first, b"Added bob47 to the group Unix Group\\staff47\n"),
                           (second,
                            b"Failed to add bob47 to the group Unix Group\\staff47: 1378\n"),
                           (own, b"Failed to add bob47 to the group Unix Group\\bob47: 1378\n")):
            self.assertEqual((step.rc, step.out, step.err), (0, b"", said))
        staff, bob = listing.out.splitlines()
        self.assertEqual(group_members(staff), [b"bob47"])
        self.assertEqual(group_members(bob), [])

    def test_group_membership_failures(self):
        sid = "S-1-22-2-%d" % STAFF_GID
        steps = [
            # The user record is read first: an unknown user ends it, whatever the SID.
            ([ACLFERRY, "nosuchuser47", "-g", sid], b"", b"Failed to Get user info: 2221\n"),
            ([ACLFERRY, "nosuchuser47", "-g", "junk"], b"", b"Failed to Get user info: 2221\n"),
            ([ACLFERRY, "bob47", "-g", "S-1-x-2"], b"here",
             b"Failed to convert group S-1-x-2 to SID\n"),
            ([ACLFERRY, "bob47", "-g", ""], b"here", b"Failed to convert group  to SID\n"),
            ([ACLFERRY, "bob47", "-g"], b"here",
             b"MultiByteToWideChar failed. GetLastError returned: 87\n"
             b"Failed to convert group  to SID\n"),
        ]
        results = self.run_steps([s[0] for s in steps] + [["getent", "group", "staff47"]])
        for (cmd, out, err), got in zip(steps, results):
            with self.subTest(cmd[1:]):
                self.assertEqual((got.rc, got.out, got.err), (0, out, err))
        self.assertEqual(group_members(results[-1].out), [])

    def test_sid_that_names_no_account(self):
        sid = "S-1-22-2-%d" % NO_SUCH_GID
        (run,) = self.run_steps([[ACLFERRY, "bob47", "-g", sid]])
        self.assertEqual(run.rc, 0)
        self.assertEqual(run.out, b"here1")
        lines = run.err.splitlines(keepends=True)
        # The lookup's own line (with ERROR_NONE_MAPPED), then the mode's.
        self.assertEqual(len(lines), 2, run.err)
        self.assertIn(b"1332", lines[0])
        self.assertEqual(lines[1], ("Failed to get group name for SID %s\n" % sid).encode())

    def test_group_membership_without_root(self):
        as_alice = ["setpriv", "--reuid=%d" % ALICE_UID, "--regid=%d" % ALICE_UID,
                    "--clear-groups"]
        run, after = self.run_steps([
            as_alice + [ACLFERRY, "bob47", "-g", "S-1-22-2-%d" % STAFF_GID],
            ["getent", "group", "staff47"],
        ])
        self.assertEqual((run.rc, run.out, run.err),
                         (0, b"", b"Failed to add bob47 to the group Unix Group\\staff47: 5\n"))
        self.assertEqual(group_members(after.out), [])


class FailurePathsBothBuilds(TempDirTestCase):
    """Failures that need no account change, so they run under Wine too."""

    def test_unknown_user(self):
        cases = [
            (["-p", "nosuchuser47"], b"", b"Failed to Get user info: 2221\n"),
            (["nosuchuser47", "-g", "S-1-5-32-545"], b"", b"Failed to Get user info: 2221\n"),
            (["nosuchuser47", "-g", "junk"], b"", b"Failed to Get user info: 2221\n"),
        ]
        for args, out, err in cases:
            with self.subTest(args=args):
                r = aclferry(*args, cwd=self.dir)
                self.assertEqual((r.returncode, r.out, r.err), (0, out, err))

    def test_sid_text_that_does_not_convert(self):
        # The user running the tool exists in both builds' account databases.
        user = current_user_name()
        cases = [
            ([user, "-g", "S-1-x-2"], b"here", b"Failed to convert group S-1-x-2 to SID\n"),
            ([user, "-g", "not a sid"], b"here", b"Failed to convert group not a sid to SID\n"),
            ([user, "-g", ""], b"here", b"Failed to convert group  to SID\n"),
            ([user, "-g"], b"here",
             b"MultiByteToWideChar failed. GetLastError returned: 87\n"
             b"Failed to convert group  to SID\n"),
        ]
        for args, out, err in cases:
            with self.subTest(args=args):
                r = aclferry(*args, cwd=self.dir)
                self.assertEqual((r.returncode, r.out, r.err), (0, out, err))


def current_user_name():
    import pwd
    return pwd.getpwuid(os.geteuid()).pw_name


if __name__ == "__main__":
    unittest.main()
