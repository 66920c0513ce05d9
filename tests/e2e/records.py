"""Helpers shared by the capture, restore and cross-machine suites: record
bytes, arranging a file's DACL on either build, reading it back, and writing a
security.NTACL value directly (an arrangement path independent of the tool's
own platform layer)."""

import os
import re
import struct

from harness import IS_ROOT, IS_WINE, aclferry_dacl, missing

WK = "Well-Known-Sid_"

# The DACL that both builds arrange and capture alike, whatever the accounts:
# natively set with aclferry-dacl; under Wine the DACL Wine reports for a file of mode
# 000 (it always lists SYSTEM and adds the owner and Everyone from the mode).
SY_ONLY = "D:(A;;FA;;;SY)"
SY_ONLY_DIR = "D:(A;OICI;FA;;;SY)"
SY_ONLY_LINE = "D:(A;;FA;;;%sSY)" % WK
SY_ONLY_DIR_LINE = "D:(A;OICI;FA;;;%sSY)" % WK

# The SID that Wine gives the user running it, and the other Wine facts the
# suites rely on, measured with Wine 8.0 on Debian 12.
WINE_USER_SID = "S-1-5-21-0-0-0-1000"


def b(text):
    return text if isinstance(text, bytes) else text.encode("latin-1")


def record(*pairs):
    """The bytes of record lines, (name, named security string) pairs, CR LF ended."""
    return b"".join(b"Fname: " + b(n) + b"\r\nSecurity: " + b(s) + b"\r\n" for n, s in pairs)


def echo(*lines):
    """The "Line: %s" echoes restore writes for the given record lines."""
    return b"".join(b"Line: " + b(line) + b"\n" for line in lines)


def need_native_dacls():
    """Natively a DACL is arranged by writing security.NTACL, which needs root."""
    if not IS_ROOT:
        raise missing("setting a DACL natively writes security.NTACL, which needs root")


def as_set(text):
    """A DACL text (SDDL or a named security string) as setting it stores it on
    the build under test: natively, as on Windows, every DACL set is marked
    auto-inherited (AI); Wine keeps no DACL of its own."""
    if isinstance(text, bytes):
        return as_set(text.decode("latin-1")).encode("latin-1")
    if IS_WINE or not text.startswith("D:"):
        return text
    rest = text[2:]
    protected = rest.startswith("P")
    if protected:
        rest = rest[1:]
    if rest.startswith("AI"):
        return text
    return "D:" + ("P" if protected else "") + "AI" + rest


def set_dacl(test, path, sddl, env=None):
    """Sets a file's DACL through aclferry-dacl (SID strings or aliases only)."""
    r = aclferry_dacl("set", path, sddl, env=env)
    test.assertEqual(r.returncode, 0, "aclferry-dacl set %s %s: %r" % (path, sddl, r))


def get_dacl(test, path, env=None):
    r = aclferry_dacl("get", path, env=env)
    test.assertEqual(r.returncode, 0, "aclferry-dacl get %s: %r" % (path, r))
    return r.out.decode("latin-1").rstrip("\n")


def arrange_sy_only(test, path):
    """Gives path the DACL that captures as SY_ONLY_LINE (or the directory form)
    on the build under test."""
    if IS_WINE:
        os.chmod(path, 0)
    else:
        # Written directly: a DACL set through the platform is marked
        # auto-inherited, as on Windows, and would capture as "D:AI(...)".
        need_native_dacls()
        write_ntacl(path, ntacl_v1(0, [(0, 3 if os.path.isdir(path) else 0, 0x1F01FF, "S-1-5-18")]))


def split_dacl(sddl):
    """(protected, auto-inherited, ACE text) of a DACL's SDDL text. The tool
    passes protection on and leaves automatic inheritance to the platform, so
    restore checks compare protection and ACEs."""
    m = re.match(r"D:((?:P|AI|AR)*)(.*)$", sddl)
    if not m:
        raise AssertionError("not the SDDL text of a DACL: %r" % sddl)
    flags = re.findall(r"P|AI|AR", m.group(1))
    return ("P" in flags, "AI" in flags, m.group(2))


# ---------------------------------------------------------------------------
# security.NTACL written by hand: version 1, as Samba's vfs_acl_xattr stores it
# (01 00 01 00, pointer id 00 00 02 00, then the descriptor in self-relative
# form with offsets counted from byte 0 of the attribute value).

SE_DACL_PRESENT = 0x0004
SE_DACL_AUTO_INHERITED = 0x0400
SE_DACL_PROTECTED = 0x1000
SE_SELF_RELATIVE = 0x8000


def sid_bytes(text):
    parts = text.split("-")
    assert parts[0] == "S" and parts[1] == "1"
    authority = int(parts[2])
    subs = [int(x) for x in parts[3:]]
    return struct.pack("<BB", 1, len(subs)) + authority.to_bytes(6, "big") + b"".join(
        struct.pack("<I", s) for s in subs)


def ace_bytes(ace_type, flags, mask, sid):
    body = struct.pack("<I", mask) + sid_bytes(sid)
    return struct.pack("<BBH", ace_type, flags, 4 + len(body)) + body


def acl_bytes(aces):
    body = b"".join(ace_bytes(*a) for a in aces)
    return struct.pack("<BBHHH", 2, 0, 8 + len(body), len(aces), 0) + body


def ntacl_v1(control, aces, owner="S-1-22-1-0", group="S-1-22-2-0"):
    """A version 1 security.NTACL value holding a descriptor with the given
    control bits, owner, group and DACL (aces: (type, flags, mask, SID string))."""
    header = b"\x01\x00\x01\x00\x00\x00\x02\x00"
    o, g, d = sid_bytes(owner), sid_bytes(group), acl_bytes(aces)
    base = len(header) + 20
    off_o, off_g, off_d = base, base + len(o), base + len(o) + len(g)
    sd = struct.pack("<BBHIIII", 1, 0, control | SE_DACL_PRESENT | SE_SELF_RELATIVE,
                     off_o, off_g, 0, off_d)
    return header + sd + o + g + d


def write_ntacl(path, value):
    os.setxattr(path, "security.NTACL", value)


def ntacl_digest(value):
    """The digest that the tool puts into a version 1 value (its four bytes
    zero here): FNV-1a of the bytes, then MurmurHash3's finalizer."""
    h = 2166136261
    for b in value:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    h ^= h >> 16
    h = (h * 0x85EBCA6B) & 0xFFFFFFFF
    h ^= h >> 13
    h = (h * 0xC2B2AE35) & 0xFFFFFFFF
    return h ^ (h >> 16)


def has_tool_layout(value):
    """Whether a security.NTACL value is laid out as the tool writes it:
    version 1, the descriptor's parts in order, the digest of the value in
    the four bytes before the last part, and the value ending with that part.
    (A value that Samba writes as version 1 has no such bytes.)"""
    if len(value) < 28 or value[:8] != b"\x01\x00\x01\x00\x00\x00\x02\x00":
        return False
    fields = struct.unpack_from("<IIII", value, 12)  # owner, group, SACL, DACL
    present = [(o, i) for i, o in enumerate(fields) if o]
    if not present or [o for o, _ in present] != sorted(o for o, _ in present):
        return False
    last, kind = present[-1]
    if last + 4 > len(value) or last - 4 < (present[-2][0] if len(present) > 1 else 28):
        return False
    # The last part ends the value: a SID (owner, group) or an ACL (its size).
    if kind < 2:
        end = last + 8 + 4 * value[last + 1]
    else:
        end = last + struct.unpack_from("<H", value, last + 2)[0]
    if end != len(value):
        return False
    zeroed = value[:last - 4] + b"\0\0\0\0" + value[last:]
    return struct.unpack_from("<I", value, last - 4)[0] == ntacl_digest(zeroed)
