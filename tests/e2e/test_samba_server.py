"""Two real Samba servers, each started privately in its own mount and network
namespace (samba_server.py): on SERVER1, smbcacls sets DACLs naming the
server's users, a group-mapped group, a Unix group, Everyone and CREATOR OWNER,
and a user creates a file over SMB so that the server writes its default ACEs;
aclferry captures there. The tree is copied to SERVER2 (other SIDs, other uids)
without extended attributes and restored; smbcacls on SERVER2 shows the same
names in SERVER2's domain, and smbclient as each user reads and writes exactly
what the DACL grants, on both servers. The same restore on a machine without
winbindd maps the names to Unix User and Unix Group SIDs, and the kernel
enforces the DACL through the POSIX side."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from harness import (ACLFERRY, ACLFERRY_DACL, before_ended, capture_ended, missing,
                     require_native, require_root)
from records import has_tool_layout

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = ("smbd", "winbindd", "wbinfo", "smbclient", "smbcacls", "smbpasswd", "net", "unshare",
         "ip", "useradd", "groupadd", "setpriv", "getfacl")

FILES = ["a.txt", "b.txt", "d"]
B_ACL = ("ACL:{S}\\alice:ALLOWED/0x0/FULL,ACL:{S}\\bob:DENIED/0x0/READ,"
         "ACL:{S}\\projects:ALLOWED/0x0/READ,ACL:Unix Group\\staff2:ALLOWED/0x0/CHANGE,"
         "ACL:Everyone:ALLOWED/0x0/READ")
D_ACL = ("ACL:{S}\\alice:ALLOWED/0x3/FULL,ACL:CREATOR OWNER:ALLOWED/0xb/FULL,"
         "ACL:Everyone:ALLOWED/0x0/READ")

# (file, user, read allowed, write allowed): what the DACLs grant.
ACCESS = [
    ("a.txt", "alice", True, True),    # the server's default: the creator has full control
    ("a.txt", "bob", True, False),     # Everyone reads
    ("b.txt", "alice", True, True),
    ("b.txt", "bob", False, False),    # denied read ahead of Everyone's read
    ("b.txt", "carol", True, True),    # through the Unix group staff2 (CHANGE)
    ("b.txt", "dave", True, False),    # Everyone reads
]


def machine(name, workgroup, base, users, groups, winbindd=True):
    return {"dir": os.path.join(base, name.lower()), "share": os.path.join(base, name.lower() + "-share"),
            "name": name, "workgroup": workgroup, "winbindd": winbindd,
            "users": users, "groups": groups, "groupmaps": ["projects"]}


def copy_without_attributes(source, target):
    """Copies a tree as plain cp does: contents only, owned by the copier."""
    subprocess.run(["cp", "-r", source, target], check=True)
    os.chmod(target, 0o777)


def acl_lines(text):
    """The ACL: lines of smbcacls output, sorted."""
    return sorted(line for line in text.splitlines() if line.startswith("ACL:"))


class TwoSambaServers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_native("runs the native build on Samba servers")
        require_root("starting Samba servers in private namespaces needs root")
        for tool in TOOLS:
            if shutil.which(tool) is None:
                raise missing("%s is not installed (samba, winbind, smbclient, acl, util-linux)"
                              % tool)
        cls.base = tempfile.mkdtemp(prefix="aclferry-smb-")
        os.chmod(cls.base, 0o755)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.base, True)

    def serve(self, plan, steps):
        plan = dict(plan, steps=steps)
        path = os.path.join(self.base, plan["name"] + "-plan.json")
        with open(path, "w") as f:
            json.dump(plan, f)
        p = subprocess.run(["unshare", "-m", "-n", "-p", "-f", "--mount-proc", sys.executable,
                            os.path.join(HERE, "samba_server.py"), path],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
        return json.loads(p.stdout.decode().splitlines()[-1])

    def access_steps(self):
        steps = []
        for f, user, _, _ in ACCESS:
            steps += [["get", user, f], ["put", user, f]]
        return steps

    def check_access(self, results, where):
        for (f, user, can_read, can_write), i in zip(ACCESS, range(0, 2 * len(ACCESS), 2)):
            with self.subTest(server=where, file=f, user=user):
                self.assertEqual(results[i][0] == 0, can_read, results[i][1])
                self.assertEqual(results[i + 1][0] == 0, can_write, results[i + 1][1])

    def test_capture_on_one_server_restore_on_another(self):
        aclferry = os.path.abspath(ACLFERRY)
        record = os.path.join(self.base, "record.txt")
        listing = os.path.join(self.base, "list.txt")
        with open(listing, "w") as f:
            f.write("\n".join(FILES) + "\n")
        s1 = machine("SERVER1", "WG1", self.base,
                     [["alice", 2001, ["projects"]], ["bob", 2002, []],
                      ["carol", 2003, ["staff2"]], ["dave", 2004, []]],
                     [["projects", 3003], ["staff2", 3002]])
        r1 = self.serve(s1, [
            ["put", "alice", "a.txt"],
            ["put", "alice", "b.txt"],
            ["sh", ["smbclient", "-s", os.path.join(s1["dir"], "smb.conf"), "//127.0.0.1/share",
                    "-U", "alice%Secret-1", "-c", "mkdir d"]],
            ["smbcacls", "b.txt", ["--set", B_ACL.format(S="SERVER1")]],
            ["smbcacls", "d", ["--set", D_ACL.format(S="SERVER1")]],
            ["sh", ["sh", "-c", "cd '%s' && '%s' '%s' -c '%s'"
                    % (s1["share"], aclferry, listing, record)]],
        ] + [["smbcacls", f, []] for f in FILES] + self.access_steps())
        for i, r in enumerate(r1[:6]):
            self.assertEqual(r[0], 0, "step %d: %s" % (i, r[1]))
        # Every account had a name, and every file was captured.
        self.assertEqual(before_ended(r1[5][1].encode()), b"")
        self.assertEqual(r1[5][1].encode(), capture_ended(len(FILES), len(FILES)))
        with open(record, "rb") as f:
            captured = f.read().decode()
        self.assertNotIn("Well-Known-Sid_S-1-5-21", captured)
        self.assertIn("(A;;FA;;;alice)", captured)
        self.assertIn(";;;projects)", captured)
        self.assertIn(";;;Unix Group\\staff2)", captured)
        names1 = [acl_lines(r[1]) for r in r1[6:6 + len(FILES)]]
        self.check_access(r1[6 + len(FILES):], "SERVER1")

        # The tree moves without its extended attributes, to a server whose
        # accounts have other SIDs and other uids.
        s2 = machine("SERVER2", "WG2", self.base,
                     [["alice", 5001, ["projects"]], ["bob", 5002, []],
                      ["carol", 5003, ["staff2"]], ["dave", 5004, []]],
                     [["projects", 6003], ["staff2", 6002]])
        copy_without_attributes(s1["share"], s2["share"])
        for f in FILES:
            self.assertEqual(os.listxattr(os.path.join(s2["share"], f)), [])
        r2 = self.serve(s2, [
            ["sh", ["sh", "-c", "cd '%s' && '%s' '%s' -a" % (s2["share"], aclferry, record)]],
        ] + [["smbcacls", f, []] for f in FILES] + self.access_steps())
        self.assertEqual(r2[0][0], 0, r2[0][1])
        self.assertNotIn("SID not found", r2[0][1])
        self.assertTrue(r2[0][1].endswith(", left unchanged: 0\n"), r2[0][1])
        names2 = [acl_lines(r[1]) for r in r2[1:1 + len(FILES)]]
        self.assertEqual(names2, [[l.replace("SERVER1\\", "SERVER2\\") for l in n]
                                  for n in names1])
        # What smbd served there is the value restore wrote, as the tool lays
        # it out (version 1 with its digest).
        for f in FILES:
            with self.subTest(stored=f):
                self.assertTrue(has_tool_layout(
                    os.getxattr(os.path.join(s2["share"], f), "security.NTACL")))
        self.check_access(r2[1 + len(FILES):], "SERVER2")

        # No winbindd: the same names are the Unix users and groups, and the
        # kernel enforces the DACL. (The server's group None, -513 of its
        # domain, travelled as the alias DU: the local domain's Domain Users.)
        s3 = machine("PLAIN", "WG3", self.base,
                     [["alice", 7001, ["projects"]], ["bob", 7002, []],
                      ["carol", 7003, ["staff2"]], ["dave", 7004, []]],
                     [["projects", 8003], ["staff2", 8002]], winbindd=False)
        copy_without_attributes(s1["share"], s3["share"])
        b = os.path.join(s3["share"], "b.txt")
        r3 = self.serve(s3, [
            ["sh", ["sh", "-c", "cd '%s' && '%s' '%s' -a" % (s3["share"], aclferry, record)]],
            ["sh", [os.path.abspath(ACLFERRY_DACL), "get", b]],
            ["as", "alice", ["sh", "-c", "cat '%s' && echo x >> '%s'" % (b, b)]],
            ["as", "bob", ["cat", b]],
            ["as", "carol", ["sh", "-c", "echo x >> '%s'" % b]],
            ["as", "dave", ["cat", b]],
            ["as", "dave", ["sh", "-c", "echo x >> '%s'" % b]],
        ])
        self.assertNotIn("SID not found", r3[0][1])
        self.assertIn("Well-Known-Sid_DU", r3[0][1])
        self.assertEqual(r3[1][0], 0, r3[1][1])
        sids = set(re.findall(r";;;(S-1-[0-9-]+)\)", r3[1][1]))
        self.assertEqual(sids, {"S-1-22-1-7001", "S-1-22-1-7002", "S-1-22-2-8003",
                                "S-1-22-2-8002"})
        self.assertEqual([r[0] == 0 for r in r3[2:]], [True, False, True, True, False])


if __name__ == "__main__":
    unittest.main()
