#!/usr/bin/env python3
"""The security.NTACL value: what Samba writes, what Samba serves, and what
each layout costs ext4. Root; three parts, all by default:

  samba   sets descriptors with `samba-tool ntacl set --use-s3fs` (a throwaway
          smb.conf), dumps the values it writes and takes them apart field by
          field (checked against Samba's own NDR decoder), compares the hash
          fields with SHA-256 of the descriptor, and finds what the hashes
          depend on by setting descriptors that leave the same POSIX ACL.
  serve   writes values of our own (version 4 with a SHA-256 of the
          descriptor, with zero hashes, with hash type 0, with Samba's hashes
          of the same POSIX state; version 1; version 1 with 4 bytes after it
          or between the group SID and the DACL; the tool's own value)
          and asks Samba which DACL it serves: `samba-tool ntacl get` through
          the file server layer (--use-s3fs) and directly (--use-ntvfs), and
          smbcacls against a private smbd (tests/e2e/samba_server.py).
  ext4    writes a few thousand values of each layout to files on a fresh
          ext4 image: version 1 without a digest (what the tool wrote before),
          version 4 as Samba lays it out (the time of each write, as Samba
          stores it; and one fixed time), version 1 with a 4-byte digest
          (CRC-32 of the value) after it or between the group SID and the
          DACL, and the tool's layout (its own digest between the group SID
          and the DACL; the layout of --aclferry's values is checked byte for
          byte against one of these); for
          the owners, groups and DACLs of the share-like tree and for DACLs
          made from mode bits (owner, group, Everyone). It reports the time
          per write, the blocks used, and how the values fall on ext4's keys
          for sharing attribute blocks.

    python3 bench/ntacl_layout.py [samba|serve|ext4 ...] [--files 4000]
        [--aclferry build/native/aclferry] [--dacl-tool build/native/aclferry-dacl]
"""

import argparse
import datetime
import hashlib
import json
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import sharetree  # noqa: E402
from sharetree import FIRST_ID, GROUPS, USERS  # noqa: E402

SAMBA_PYTHON = "/usr/bin/python3"   # Samba's Python modules are built for the system's Python
DOMAIN_SID = "S-1-5-21-1111-2222-3333"
NTTIME_EPOCH = datetime.datetime(1601, 1, 1, tzinfo=datetime.timezone.utc)


def say(*args):
    print(*args, flush=True)


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, **kw)


# ---- taking a value apart ----

def u16(v, at):
    return struct.unpack_from("<H", v, at)[0]


def u32(v, at):
    return struct.unpack_from("<I", v, at)[0]


def fields(v):
    """The fields of a version 1 or 4 value, with their byte offsets."""
    out = [("version", 0, 2, u16(v, 0)), ("level", 2, 2, u16(v, 2)),
           ("pointer id of the body", 4, 4, "0x%08x" % u32(v, 4))]
    version = u16(v, 0)
    at = 8
    if version == 4:
        out.append(("pointer id of the descriptor", 8, 4, "0x%08x" % u32(v, 8)))
        out.append(("hash type", 12, 2, u16(v, 12)))
        h = v[14:78]
        out.append(("hash (64 bytes)", 14, 64, h[:32].hex() + (" + 32 zero bytes" if h[32:] == bytes(32)
                                                           else " " + h[32:].hex())))
        end = v.index(b"\0", 78)
        out.append(("description (UTF-8, zero-terminated)", 78, end + 1 - 78,
                    repr(v[78:end].decode())))
        at = end + 1
        pad = -at % 4
        if pad:
            out.append(("padding to 4", at, pad, v[at:at + pad].hex()))
            at += pad
        nttime = struct.unpack_from("<Q", v, at)[0]
        when = NTTIME_EPOCH + datetime.timedelta(microseconds=nttime // 10)
        out.append(("NTTIME (100 ns since 1601)", at, 8, "%d = %s" % (nttime, when.isoformat())))
        at += 8
        h2 = v[at:at + 64]
        out.append(("second hash (64 bytes)", at, 64,
                    h2[:32].hex() + (" + 32 zero bytes" if h2[32:] == bytes(32) else " " + h2[32:].hex())))
        at += 64
        pad = -at % 4
        if pad:
            out.append(("padding to 4", at, pad, v[at:at + pad].hex()))
            at += pad
    sd = at
    control = u16(v, sd + 2)
    out.append(("descriptor: revision, Sbz1", sd, 2, "%d, %d" % (v[sd], v[sd + 1])))
    out.append(("descriptor: control", sd + 2, 2, "0x%04x" % control))
    for i, name in enumerate(("owner", "group", "SACL", "DACL")):
        off = u32(v, sd + 4 + 4 * i)
        note = "absent" if off == 0 else "byte %d of the value = byte %d of the descriptor" % (off, off - sd)
        out.append(("descriptor: %s offset" % name, sd + 4 + 4 * i, 4, "%d (%s)" % (off, note)))
    return out, sd


def v4_parts(v):
    """(hash field, description, NTTIME, second hash field) of a version 4 value."""
    end = v.index(b"\0", 78)
    at = end + 1 + (-(end + 1) % 4)
    return v[14:78], v[78:end], struct.unpack_from("<Q", v, at)[0], v[at + 8:at + 72]


def relative_descriptor(v, sd):
    """The descriptor of a value as a plain self-relative descriptor: its
    bytes with the offsets counted from its own start."""
    d = bytearray(v[sd:])
    for i in range(4):
        off = u32(v, sd + 4 + 4 * i)
        struct.pack_into("<I", d, 4 + 4 * i, off - sd if off else 0)
    return bytes(d)


def v1_with_gap(owner_sid, group_sid_text, sddl):
    """Version 1 with 4 bytes between the group SID and the DACL (the DACL's
    offset 4 larger) holding a CRC-32 of the value with those bytes zero:
    the digest inside the descriptor's span, the value ending with its DACL."""
    v = sharetree.ntacl_v1(owner_sid, group_sid_text, sddl)
    dacl_at = u32(v, 8 + 16)
    out = bytearray(v[:dacl_at] + bytes(4) + v[dacl_at:])
    struct.pack_into("<I", out, 8 + 16, dacl_at + 4)
    struct.pack_into("<I", out, dacl_at, zlib.crc32(bytes(out)))
    return bytes(out)


def samba_decode(path):
    """What Samba's own NDR decoder makes of the attribute of path."""
    code = r"""
import json, os, sys
from samba.dcerpc import xattr, security
from samba.ndr import ndr_unpack
v = os.getxattr(sys.argv[1], "security.NTACL")
try:
    x = ndr_unpack(xattr.NTACL, v)
except Exception as e:
    print(json.dumps({"error": str(e)})); sys.exit(0)
i = x.info
out = {"version": x.version}
sd = i if x.version == 1 else i.sd
out["sddl"] = sd.as_sddl(security.dom_sid(sys.argv[2]))
if x.version >= 3:
    out["hash_type"] = i.hash_type
    out["hash"] = bytes(i.hash).hex()
if x.version == 4:
    out["description"] = i.description
    out["time"] = i.time
    out["sys_acl_hash"] = bytes(i.sys_acl_hash).hex()
print(json.dumps(out))
"""
    r = run([SAMBA_PYTHON, "-c", code, path, DOMAIN_SID])
    if r.returncode != 0:
        return {"error": r.stderr.strip().splitlines()[-1] if r.stderr else "failed"}
    return json.loads(r.stdout)


# ---- Samba's tools ----

class Samba:
    def __init__(self, work):
        from harness import samba_tool_config
        self.dir, self.conf = samba_tool_config("aclferry-layout-samba-", DOMAIN_SID)

    def set(self, path, sddl):
        r = run(["samba-tool", "ntacl", "set", "--use-s3fs", sddl, path, "-s", self.conf])
        if r.returncode != 0:
            raise SystemExit("samba-tool ntacl set %s: %s" % (path, r.stderr))

    def get(self, path, backend):
        r = run(["samba-tool", "ntacl", "get", "--as-sddl", backend, path, "-s", self.conf])
        if r.returncode != 0:
            lines = r.stderr.strip().splitlines() or ["?"]
            errors = [l.strip() for l in lines if "Error" in l or "ERROR" in l] or lines[-1:]
            return "error: " + errors[-1][:160]
        return r.stdout.strip().splitlines()[-1]


def dacl_part(sddl):
    m = re.search(r"D:[^(]*(\(.*)?$", sddl)
    return m.group(0) if m else sddl


def aces_of(sddl):
    """The ACEs of an SDDL text as (type, flags, mask, SID) with numbers, for
    comparing texts that write masks and SIDs differently."""
    return sharetree.canonical(dacl_part(sddl))[1]


def make_file(path, uid, gid, mode, folder=False):
    if folder:
        os.mkdir(path)
    else:
        with open(path, "wb"):
            pass
    os.chown(path, uid, gid)
    os.chmod(path, mode)


U1, U2, U3 = (sharetree.user_sid(n) for n in (1, 2, 3))
G1, G2, G3 = (sharetree.group_sid(n) for n in (1, 2, 3))
SAMBA_CASES = [
    ("a file: protected DACL, a user, a group, SYSTEM", False, 0o640,
     "O:%sG:%sD:PAI(A;;0x001f01ff;;;SY)(A;;0x001301bf;;;%s)(A;;0x001200a9;;;%s)" % (U1, G1, U2, G2)),
    ("a folder: inheritable ACEs, CREATOR OWNER", True, 0o770,
     "O:S-1-22-1-0G:%sD:PAI(A;OICI;0x001f01ff;;;SY)(A;OICI;0x001301bf;;;%s)"
     "(A;OICI;0x001200a9;;;%s)(A;OICIIO;0x001f01ff;;;CO)" % (G1, G1, G3)),
    ("a file: inherited ACEs after an explicit deny", False, 0o660,
     "O:%sG:%sD:AI(D;;0x00000116;;;%s)(A;ID;0x001f01ff;;;SY)(A;ID;0x001301bf;;;%s)"
     "(A;ID;0x001f01ff;;;%s)" % (U1, G1, U3, G1, U1)),
]


def samba_part(work):
    say("## What Samba writes (samba-tool ntacl set --use-s3fs)\n")
    say(run(["samba-tool", "--version"]).stdout.strip())
    samba = Samba(work)
    d = os.path.join(work, "written")
    os.mkdir(d)
    for i, (what, folder, mode, sddl) in enumerate(SAMBA_CASES):
        p = os.path.join(d, "case%d" % i)
        make_file(p, FIRST_ID + 1, FIRST_ID + 1, mode, folder)
        before = time.time()
        samba.set(p, sddl)
        v = os.getxattr(p, "security.NTACL")
        say("\n### %s\n" % what)
        say("set: `%s`\n" % sddl)
        say("getfattr -d -e hex: `security.NTACL=0x%s` (%d bytes)\n" % (v.hex(), len(v)))
        out, sd = fields(v)
        say("| bytes | field | value |\n|---|---|---|")
        for name, at, size, value in out:
            say("| %d–%d | %s | %s |" % (at, at + size - 1, name, value))
        desc = relative_descriptor(v, sd)
        sha = hashlib.sha256(desc).digest()
        say("")
        say("- descriptor: bytes %d–%d (%d bytes); SHA-256 of it (offsets from its own start): %s"
            % (sd, len(v) - 1, len(v) - sd, sha.hex()))
        say("- SHA-256 of the descriptor as stored (offsets from the value's start): %s"
            % hashlib.sha256(v[sd:]).hexdigest())
        hash1, _, _, hash2 = v4_parts(v)
        say("- either SHA-256 equal to the hash field: %s; to the second hash field: %s"
            % (hash1[:32] in (sha, hashlib.sha256(v[sd:]).digest()),
               hash2[:32] in (sha, hashlib.sha256(v[sd:]).digest())))
        nttime = v4_parts(v)[2]
        say("- NTTIME − time of the set: %.3f s" % ((NTTIME_EPOCH + datetime.timedelta(
            microseconds=nttime // 10)).timestamp() - before))
        dec = samba_decode(p)
        say("- Samba's NDR decoder: version %s, hash type %s, description %r, time %s, descriptor %s"
            % (dec.get("version"), dec.get("hash_type"), dec.get("description"), dec.get("time"),
               dec.get("sddl")))
        if dec.get("time") != nttime or dec.get("hash", "") != hash1.hex():
            raise SystemExit("our reading of the fields differs from Samba's decoder")
        say("- POSIX ACL Samba wrote: %s, mode %o" % (
            run(["getfacl", "-c", "-n", "-p", p]).stdout.strip().replace("\n", ", "),
            os.stat(p).st_mode & 0o7777))

    say("\n### What the two hashes depend on\n")
    say("| files | first hash equal | second hash equal | NTTIME equal |\n|---|---|---|---|")
    base = SAMBA_CASES[0][3]
    experiments = [
        ("the same descriptor on two files of the same owner, group and mode", base, base, 0o640, 0o640),
        ("the same descriptor on two files of different modes before the set", base, base, 0o640, 0o604),
        ("SYSTEM or Backup Operators (neither maps to a uid or gid) as the first ACE: "
         "two descriptors, one POSIX ACL", base, base.replace(";;;SY)", ";;;S-1-5-32-551)"), 0o640, 0o640),
        ("one more ACE for Everyone (the POSIX ACL changes)", base, base + "(A;;0x001200a9;;;WD)",
         0o640, 0o640),
        ("another owner in the descriptor", base, base.replace("O:" + U1, "O:" + U3), 0o640, 0o640),
    ]
    for i, (what, s1, s2, m1, m2) in enumerate(experiments):
        a, b = os.path.join(d, "e%da" % i), os.path.join(d, "e%db" % i)
        make_file(a, FIRST_ID + 1, FIRST_ID + 1, m1)
        make_file(b, FIRST_ID + 1, FIRST_ID + 1, m2)
        samba.set(a, s1)
        samba.set(b, s2)
        va, vb = os.getxattr(a, "security.NTACL"), os.getxattr(b, "security.NTACL")
        posix_same = run(["getfacl", "-c", "-n", a]).stdout == run(["getfacl", "-c", "-n", b]).stdout
        ha, _, ta, sa = v4_parts(va)
        hb, _, tb, sb = v4_parts(vb)
        say("| %s (POSIX ACLs after the sets %s) | %s | %s | %s |" % (
            what, "equal" if posix_same else "differ", ha == hb, sa == sb, ta == tb))
    # The stored value is the same after a chmod; what does Samba serve then?
    p = os.path.join(d, "case0")
    os.chmod(p, 0o600)
    say("\nAfter `chmod 600` of the first file (value unchanged), Samba serves: `%s` "
        "(stored: `%s`)\n" % (samba.get(p, "--use-s3fs"), dacl_part(SAMBA_CASES[0][3])))
    shutil.rmtree(samba.dir, True)


# ---- what Samba serves ----

def serve_part(work, tools):
    say("## What Samba serves for values it did not write\n")
    samba = Samba(work)
    share = os.path.join(work, "share")
    os.mkdir(share)
    os.chmod(share, 0o777)
    base = SAMBA_CASES[0][3]
    owner, group = U1, G1
    ours = dacl_part(base).replace(";;;SY)", ";;;S-1-5-32-551)")   # same POSIX ACL as base

    def v4_of(dacl_sddl, hash1, hash2, hash_type=1, description=b"aclferry"):
        nt = int((time.time() - NTTIME_EPOCH.timestamp()) * 1e7)
        return sharetree.ntacl_v4(owner, group, dacl_sddl, hash1, description, nt, hash2, hash_type)

    def sha_of(dacl_sddl):
        v = sharetree.ntacl_v1(owner, group, dacl_sddl)
        return hashlib.sha256(relative_descriptor(v, 8)).digest()

    cases = []   # (name, path, the DACL stored)

    def case(name, posix_by, value_of):
        p = os.path.join(share, "c%02d" % len(cases))
        make_file(p, FIRST_ID + 1, FIRST_ID + 1, 0o640)
        if posix_by == "samba":
            samba.set(p, base)
        else:
            r = run([tools["aclferry-dacl"], "set", p, dacl_part(base).replace("0x001f01ff", "FA")])
            if r.returncode != 0:
                raise SystemExit("aclferry-dacl set: %s" % r.stderr)
        samba_value = os.getxattr(p, "security.NTACL")
        value, stored = value_of(samba_value)
        os.setxattr(p, "security.NTACL", value)
        cases.append((name, p, stored))

    case("Samba's own version 4 value", "samba", lambda s: (s, base))
    case("version 4, Samba's layout and the hashes Samba stored for this POSIX ACL, another "
         "DACL of the same POSIX ACL", "samba",
         lambda s: (sharetree.ntacl_v4(owner, group, ours, v4_parts(s)[0], v4_parts(s)[1],
                                       v4_parts(s)[2], v4_parts(s)[3]), ours))
    case("version 4, hash = SHA-256 of the descriptor, second hash zero", "samba",
         lambda s: (v4_of(ours, sha_of(ours), b""), ours))
    case("version 4, both hashes zero (hash type 1)", "samba",
         lambda s: (v4_of(ours, b"", b""), ours))
    case("version 4, hash type 0, both hashes zero, empty description", "samba",
         lambda s: (v4_of(ours, b"", b"", 0, b""), ours))
    case("version 4, SHA-256 of the descriptor, POSIX side written by aclferry-dacl", "aclferry-dacl",
         lambda s: (v4_of(ours, sha_of(ours), b""), ours))
    case("version 1 without a digest (what the tool wrote before)", "samba",
         lambda s: (sharetree.ntacl_v1(owner, group, ours), ours))
    case("version 1 with 4 bytes after it (a CRC-32 of the value)", "samba",
         lambda s: (sharetree.ntacl_v1(owner, group, ours)
                    + struct.pack("<I", zlib.crc32(sharetree.ntacl_v1(owner, group, ours))), ours))
    case("version 1 with a CRC-32 in 4 bytes between the group SID and the DACL", "samba",
         lambda s: (v1_with_gap(owner, group, ours), ours))
    case("version 1 with 4 bytes after it, POSIX side written by aclferry-dacl", "aclferry-dacl",
         lambda s: (sharetree.ntacl_v1(owner, group, ours)
                    + struct.pack("<I", zlib.crc32(sharetree.ntacl_v1(owner, group, ours))), ours))
    case("version 1, the tool's digest between the group SID and the DACL", "samba",
         lambda s: (sharetree.ntacl_tool(owner, group, ours), ours))
    # The tool's own value and POSIX side: aclferry-dacl sets the stored DACL.
    p = os.path.join(share, "c%02d" % len(cases))
    make_file(p, FIRST_ID + 1, FIRST_ID + 1, 0o640)
    r = run([tools["aclferry-dacl"], "set", p, ours])
    if r.returncode != 0:
        raise SystemExit("aclferry-dacl set: %s" % r.stderr)
    cases.append(("the value aclferry-dacl set writes (%s)" % layout_name(
        os.getxattr(p, "security.NTACL")), p, ours))

    smb = smbcacls_all([p for _, p, _ in cases], share, work)
    s3fs = [samba.get(p, "--use-s3fs") for _, p, _ in cases]
    ntvfs = [samba.get(p, "--use-ntvfs") for _, p, _ in cases]
    ours_read = []
    for _, p, _ in cases:
        r = run([tools["aclferry-dacl"], "get", p])
        ours_read.append(r.stdout.strip() if r.returncode == 0 else "error: aclferry-dacl get %d %s"
                         % (r.returncode, r.stderr.strip()[:80]))
    # What Samba makes of each file's POSIX ACL alone (the value removed).
    derived = []
    for _, p, _ in cases:
        os.removexattr(p, "security.NTACL")
        derived.append(samba.get(p, "--use-s3fs"))

    def verdict(text, stored, posix):
        if text.startswith("error"):
            return text
        try:
            got = aces_of(text)
        except ValueError:
            return "unreadable: " + text[:80]
        if got == aces_of(stored):
            return "the stored DACL"
        if got == aces_of(posix):
            return "not the stored DACL: the one Samba makes from the POSIX ACL"
        return "another DACL: `%s`" % dacl_part(text)

    say("Each file: owner %s, group %s, mode 640; its POSIX ACL written by `samba-tool ntacl set "
        "--use-s3fs` of `%s` (or by `aclferry-dacl set` of the same DACL where the row says so); then "
        "security.NTACL replaced by the value of the row. The stored DACL is `%s` (Backup "
        "Operators where Samba's has SYSTEM: neither maps to a uid or gid, so both leave the "
        "same POSIX ACL).\n" % (owner, group, base, ours))
    say("| value | samba-tool --use-s3fs | samba-tool --use-ntvfs | smbcacls (smbd) | aclferry-dacl get |")
    say("|---|---|---|---|---|")
    for (name, p, stored), a, b, c, d, posix in zip(cases, s3fs, ntvfs, smb, ours_read, derived):
        say("| %s | %s | %s | %s | %s |" % (name, verdict(a, stored, posix),
                                            verdict(b, stored, posix), verdict(c, stored, posix),
                                            verdict(d, stored, posix)))
    say("")
    shutil.rmtree(samba.dir, True)


def smbcacls_all(paths, share, work):
    """smbcacls --numeric of each path through a private smbd; each result as
    SDDL-like text '(A;flags;mask;;;SID)...' or 'error: ...'."""
    server = os.path.join(HERE, "..", "tests", "e2e", "samba_server.py")
    plan = {"dir": os.path.join(work, "srv"), "share": share, "name": "LAYOUT1",
            "workgroup": "WGL", "users": [], "groups": [], "winbindd": True,
            "steps": [["smbcacls", os.path.basename(p), ["--numeric"]] for p in paths]}
    with open(os.path.join(work, "plan.json"), "w") as f:
        json.dump(plan, f)
    r = subprocess.run(["unshare", "-m", "-n", "-p", "-f", "--mount-proc", sys.executable, server,
                        os.path.join(work, "plan.json")], capture_output=True, text=True)
    if r.returncode != 0:
        return ["error: the private server did not run: %s" % r.stderr.strip()[-200:]] * len(paths)
    results = json.loads(r.stdout.strip().splitlines()[-1])
    out = []
    for rc, text in results:
        if rc != 0:
            out.append("error: smbcacls %d %s" % (rc, text.strip()[-100:]))
            continue
        aces = []
        for line in text.splitlines():
            m = re.match(r"ACL:(S-[\d-]+):(ALLOWED|DENIED|0|1)/0x([0-9a-f]+)/0x([0-9a-f]+)", line)
            if m:
                flags = int(m.group(3), 16)
                fl = "".join(k for k, bit in sharetree.ACE_FLAGS.items() if flags & bit)
                aces.append("(%s;%s;0x%s;;;%s)" % ("A" if m.group(2) in ("ALLOWED", "0") else "D", fl,
                                                   m.group(4), m.group(1)))
        if not aces:
            out.append("error: no ACL in %r" % text[-200:])
            continue
        out.append("D:" + "".join(aces))
    return out


# ---- what each layout costs ext4 ----

class Ext4:
    def __init__(self, work, size=2 << 30):
        self.dir = os.path.join(work, "ext4")
        self.image = os.path.join(work, "ext4.img")
        os.mkdir(self.dir)
        with open(self.image, "wb") as f:
            f.truncate(size)
        subprocess.run(["mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0",
                        self.image], check=True)
        subprocess.run(["mount", "-t", "ext4", "-o", "loop", self.image, self.dir], check=True)

    def free_blocks(self):
        st = os.statvfs(self.dir)
        return st.f_bfree

    def close(self):
        subprocess.run(["umount", self.dir], check=True)
        os.rmdir(self.dir)
        os.unlink(self.image)


def descriptor_sets(n):
    """(name, [(owner SID, group SID, DACL)] for n files)."""
    rng = random.Random(n)
    share_dacls = sorted(set(e[5] for e in sharetree.share_entries(10000) if not e[1]))
    share = []
    for _ in range(n):
        u, g = rng.randrange(USERS), rng.randrange(GROUPS)
        share.append((sharetree.user_sid(u), sharetree.group_sid(g), rng.choice(share_dacls)))
    built = [(sharetree.user_sid(e[2] - FIRST_ID), sharetree.group_sid(e[3] - FIRST_ID), e[5])
             for e in sharetree.share_entries(n) if not e[1]]
    perms = {0: "0x0", 4: "0x120089", 5: "0x1200a9", 6: "0x1f019f", 7: "0x1f01ff"}
    mode = []
    for _ in range(n):
        u, g = rng.randrange(USERS), rng.randrange(GROUPS)
        m = rng.choice([0o644, 0o640, 0o600, 0o664])
        mode.append((sharetree.user_sid(u), sharetree.group_sid(g),
                     "D:(A;;%s;;;%s)(A;;%s;;;%s)(A;;%s;;;WD)" % (
                         perms[m >> 6], sharetree.user_sid(u), perms[(m >> 3) & 7],
                         sharetree.group_sid(g), perms[m & 7])))
    return [("share-like DACLs, owner and group drawn from 40 users and 20 groups", share),
            ("the share-like tree as built (owners and groups of their department)", built),
            ("DACLs from mode bits (owner, group, Everyone)", mode)]


def layouts():
    def v1(o, g, d, i):
        return sharetree.ntacl_v1(o, g, d)

    def v4(o, g, d, i, fixed=None):
        value = sharetree.ntacl_v1(o, g, d)
        sha = hashlib.sha256(value[8:]).digest()
        nt = fixed if fixed is not None else int((time.time() - NTTIME_EPOCH.timestamp()) * 1e7) + i
        return sharetree.ntacl_v4(o, g, d, sha, b"posix_acl", nt, hashlib.sha256(sha).digest())

    def v4_fixed(o, g, d, i):
        return v4(o, g, d, i, fixed=134415950081577230)

    def digest(o, g, d, i):
        value = sharetree.ntacl_v1(o, g, d)
        return value + struct.pack("<I", zlib.crc32(value))

    def gap(o, g, d, i):
        return v1_with_gap(o, g, d)

    def tool(o, g, d, i):
        return sharetree.ntacl_tool(o, g, d)

    return [("(a) version 1 without a digest, as the tool wrote it before", v1),
            ("(b) version 4 as Samba lays it out, the time of each write", v4),
            ("(b') version 4, one fixed time", v4_fixed),
            ("(c) version 1 + CRC-32 of the value (4 bytes)", digest),
            ("(d) version 1, CRC-32 between group and DACL", gap),
            ("(e) version 1, the tool's digest between group and DACL", tool)]


def layout_name(value):
    """Which version 1 layout a value has: (a), (e) or neither."""
    if len(value) < 28 or value[:4] != b"\x01\x00\x01\x00":
        return "version %d" % u16(value, 0) if len(value) >= 2 else "empty"
    dacl_at = u32(value, 8 + 16)
    group_at = u32(value, 8 + 8)
    if dacl_at and group_at and dacl_at == group_at + 8 + 4 * value[group_at + 1]:
        return "layout (a)"
    if dacl_at >= 4 and u32(value, dacl_at - 4) == sharetree.ntacl_digest(
            value[:dacl_at - 4] + bytes(4) + value[dacl_at:]):
        return "layout (e)"
    return "another layout"


def key_stats(values):
    distinct = set(values)
    keys = {}
    for v in distinct:
        k = sharetree.ext4_block_key([sharetree.ext4_entry_hash(b"NTACL", v)])
        keys[k] = keys.get(k, 0) + 1
    return len(distinct), len(keys), max(keys.values())


def check_v1_against_tool(work, tools):
    """The tool's values are the bytes of layout (a) or (e) made here for the
    same owner, group and DACL: returns how many distinct descriptors were
    checked and which layout it was."""
    d = os.path.join(work, "v1check")
    os.mkdir(d)
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", d], check=True)
    try:
        entries = [e for e in sharetree.share_entries(300)]
        seen = {}
        for e in entries:
            seen.setdefault(e[5], e)
        rec = os.path.join(d, "rec")
        wanted = {}
        with open(rec, "w") as f:
            for k, (rel, is_dir, uid, gid, mode, dacl) in enumerate(seen.values()):
                p = os.path.join(d, "f%03d" % k)
                make_file(p, uid, gid, mode, is_dir)
                f.write("Fname: %s\r\nSecurity: %s\r\n" % (p, sharetree.record_trustees(dacl)))
                wanted[p] = (sharetree.user_sid(uid - FIRST_ID) if uid else "S-1-22-1-0",
                             "S-1-22-2-%d" % gid, dacl)
        r = run([tools["aclferry"], rec, "-a"])
        if r.returncode != 0:
            raise SystemExit("aclferry -a: %s" % r.stderr[-300:])
        layouts_seen = set()
        for p, (o, g, dacl) in wanted.items():
            got = os.getxattr(p, "security.NTACL")
            if got == sharetree.ntacl_v1(o, g, dacl):
                layouts_seen.add("(a)")
            elif got == sharetree.ntacl_tool(o, g, dacl):
                layouts_seen.add("(e)")
            else:
                raise SystemExit("%s: the tool wrote %s, neither (a) %s nor (e) %s" % (
                    p, got.hex(), sharetree.ntacl_v1(o, g, dacl).hex(),
                    sharetree.ntacl_tool(o, g, dacl).hex()))
        if len(layouts_seen) != 1:
            raise SystemExit("the tool wrote layouts %s" % sorted(layouts_seen))
        return len(wanted), layouts_seen.pop()
    finally:
        subprocess.run(["umount", d], check=False)


def ext4_part(work, tools, n):
    say("## What each layout costs ext4 (%d files, security.NTACL only)\n" % n)
    if tools.get("aclferry"):
        say("The tool (%s) writes layout %s (checked byte for byte on %d distinct "
            "descriptors).\n" % ((tools["aclferry"],) + check_v1_against_tool(work, tools)[::-1]))
    say("Each row: a fresh 2 GiB ext4 image (mkfs.ext4 defaults: 4 KiB blocks, 256-byte inodes), "
        "%d empty files, one setxattr each (first write), then every value removed and written "
        "again (second write).\n" % n)
    say("| descriptors | layout | bytes | distinct values | ext4 keys | most values on one key "
        "| µs/file, first write | µs/file, second write | blocks per file |")
    say("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    for set_name, descs in descriptor_sets(n):
        for layout_name, make in layouts():
            fs = Ext4(work)
            try:
                paths = []
                for i in range(len(descs)):
                    p = os.path.join(fs.dir, "f%05d" % i)
                    with open(p, "wb"):
                        pass
                    paths.append(p)
                values = [make(o, g, d, i) for i, (o, g, d) in enumerate(descs)]
                distinct, keys, longest = key_stats(values)
                os.sync()
                free = fs.free_blocks()
                t = time.perf_counter()
                for p, v in zip(paths, values):
                    os.setxattr(p, "security.NTACL", v)
                first = time.perf_counter() - t
                os.sync()
                used = free - fs.free_blocks()
                for p in paths:
                    os.removexattr(p, "security.NTACL")
                values = [make(o, g, d, i) for i, (o, g, d) in enumerate(descs)]
                t = time.perf_counter()
                for p, v in zip(paths, values):
                    os.setxattr(p, "security.NTACL", v)
                second = time.perf_counter() - t
            finally:
                fs.close()
            sizes = sorted(set(len(v) for v in values))
            say("| %s | %s | %s | %d | %d | %d | %.1f | %.1f | %.2f |" % (
                set_name, layout_name, "%d–%d" % (sizes[0], sizes[-1]), distinct, keys, longest,
                first / len(paths) * 1e6, second / len(paths) * 1e6, used / len(paths)))
    say("")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("parts", nargs="*", default=["samba", "serve", "ext4"])
    ap.add_argument("--files", type=int, default=4000)
    ap.add_argument("--aclferry", default="")
    ap.add_argument("--dacl-tool", default="")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("ntacl_layout: run as root")
    tools = {"aclferry": os.path.abspath(args.aclferry) if args.aclferry else "",
             "aclferry-dacl": os.path.abspath(args.dacl_tool) if args.dacl_tool else ""}
    work = tempfile.mkdtemp(prefix="aclferry-layout-")
    os.chmod(work, 0o755)
    try:
        say("kernel %s\n" % os.uname().release)
        for part in args.parts:
            if part == "samba":
                samba_part(work)
            elif part == "serve":
                if not tools["aclferry-dacl"]:
                    sys.exit("ntacl_layout: serve needs --dacl-tool")
                serve_part(work, tools)
            elif part == "ext4":
                ext4_part(work, tools, args.files)
            else:
                sys.exit("ntacl_layout: unknown part %s" % part)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
