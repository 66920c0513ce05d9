"""A tree laid out like a department file share, and the few descriptor helpers
the benchmarks need to build it and to check what the tool recorded.

The share: a root folder, four department folders, project folders under each
department (some inherit the department's DACL, some are restricted to a
project group or to two named users), five subfolders per project, and about
ten files per subfolder. Every folder has a protected or inherited DACL with
inheritable ACEs; every file has a DACL inherited from its folder, some with an
explicit ACE added before the inherited ones, some protected. Where a
department's DACL passes CREATOR OWNER on, a file's DACL names its owner. Owners
and groups vary from file to file (a user of the department, the department's
group or the owner's primary group), so the stored descriptors (owner, group,
DACL) are far more varied than the DACLs alone.

The accounts are the benchmark's Unix users benchuNN (uid FIRST_ID + NN) and
groups benchgNN (gid FIRST_ID + NN): the share's DACLs name 18 of the users,
root and 12 groups, and its files are owned by 20 users.
"""

import random
import re
import struct

FIRST_ID = 61000
USERS = 40   # accounts made for every tree (the old tree names all of them)
GROUPS = 20
SHARE_USERS = 24
DEPARTMENTS = 4
SUBFOLDERS = 5
FILES_PER_FOLDER = 10

STAFF, ADMINS, AUDITORS, CONTRACTORS = 4, 5, 6, 7   # group numbers; 0-3 departments, 8-11 projects

ALIASES = {"SY": "S-1-5-18", "CO": "S-1-3-0", "CG": "S-1-3-1", "WD": "S-1-1-0", "OW": "S-1-3-4",
           "AN": "S-1-5-7", "NU": "S-1-5-2", "IU": "S-1-5-4", "AU": "S-1-5-11", "LS": "S-1-5-19",
           "NS": "S-1-5-20", "BA": "S-1-5-32-544", "BU": "S-1-5-32-545", "BG": "S-1-5-32-546",
           "PU": "S-1-5-32-547", "SO": "S-1-5-32-549", "BO": "S-1-5-32-551", "RD": "S-1-5-32-555"}
MASKS = {"FA": 0x001F01FF, "FR": 0x00120089, "FW": 0x00120116, "FX": 0x001200A0,
         "GA": 0x10000000, "GR": 0x80000000, "GW": 0x40000000, "GX": 0x20000000,
         "RC": 0x00020000, "SD": 0x00010000, "WD": 0x00040000, "WO": 0x00080000,
         "RP": 0x00000010, "WP": 0x00000020, "CC": 0x00000001, "DC": 0x00000002,
         "LC": 0x00000004, "SW": 0x00000008, "LO": 0x00000080, "DT": 0x00000040,
         "CR": 0x00000100}
ACE_FLAGS = {"OI": 0x01, "CI": 0x02, "NP": 0x04, "IO": 0x08, "ID": 0x10}

MODIFY = "0x1301bf"
READ_EXECUTE = "0x1200a9"


def user_sid(n):
    return "S-1-22-1-%d" % (FIRST_ID + n)


def group_sid(n):
    return "S-1-22-2-%d" % (FIRST_ID + n)


def user_name(n):
    return "benchu%02d" % n


def group_name(n):
    return "benchg%02d" % n


def primary_group(n):
    """The primary group of user n in the benchmark's passwd lines."""
    return n % GROUPS


# ---- DACLs as SDDL text with SIDs (S-1-...) or the aliases above ----

def ace(kind, flags, mask, sid):
    return "(%s;%s;%s;;;%s)" % (kind, flags, mask, sid)


def department_dacl(d):
    aces = [ace("A", "OICI", "FA", "SY"), ace("A", "OICI", "FA", group_sid(ADMINS)),
            ace("A", "OICI", MODIFY, group_sid(d)), ace("A", "OICI", READ_EXECUTE, group_sid(AUDITORS))]
    if d < 2:
        # Creators keep full control of what they make in these departments.
        aces.append(ace("A", "OICIIO", "FA", "CO"))
    else:
        aces.append(ace("A", "OICI", READ_EXECUTE, group_sid(STAFF)))
    return "D:PAI" + "".join(aces)


def project_dacl(d, kind):
    """A project folder of kind 0 inherits; 1 is restricted to the department's
    project group; 2 to two users of the department."""
    if kind == 0:
        return None
    if kind == 1:
        aces = [ace("A", "OICI", "FA", "SY"), ace("A", "OICI", "FA", group_sid(ADMINS)),
                ace("A", "OICI", MODIFY, group_sid(8 + d)), ace("A", "OICI", READ_EXECUTE, group_sid(d))]
    else:
        a, b = department_users(d)[:2]
        aces = [ace("A", "OICI", "FA", "SY"), ace("A", "OICI", "FA", group_sid(ADMINS)),
                ace("A", "OICI", MODIFY, user_sid(a)), ace("A", "OICI", MODIFY, user_sid(b)),
                ace("A", "OICI", READ_EXECUTE, group_sid(AUDITORS))]
    return "D:PAI" + "".join(aces)


ACE_RE = re.compile(r"\(([AD]);([A-Z]*);([^;()]*);;;([^;()]*)\)")


def parse_sddl(text):
    """'D:<flags>(ace)...' -> (flags, [(type, flags, mask, trustee)]) as text."""
    m = re.match(r"D:([A-Z]*)(.*)$", text)
    if not m:
        raise ValueError("not a DACL: %r" % text)
    aces = ACE_RE.findall(m.group(2))
    if "".join("(%s;%s;%s;;;%s)" % a for a in aces) != m.group(2):
        raise ValueError("unparsed ACEs in %r" % text)
    return m.group(1), aces


def inherited(parent, container, owner_sid):
    """The DACL a new child gets from its parent's inheritable ACEs, as
    Windows makes it: auto-inherited, every ACE marked ID; CREATOR OWNER
    becomes the child's owner (and stays, inherit-only, on a container)."""
    _, aces = parse_sddl(parent)
    out = []
    for kind, flags, mask, sid in aces:
        f = [flags[i:i + 2] for i in range(0, len(flags), 2)]
        if container and "CI" not in f:
            continue
        if not container and "OI" not in f:
            continue
        if sid == "CO":
            out.append(ace(kind, "ID", mask, owner_sid))
            if container:
                out.append(ace(kind, "OICIIOID", mask, sid))
            continue
        out.append(ace(kind, ("OICIID" if container else "ID"), mask, sid))
    return "D:AI" + "".join(out)


def department_users(d):
    return [u for u in range(SHARE_USERS - 4) if u % DEPARTMENTS == d]


CONTRACTOR_USERS = list(range(SHARE_USERS - 4, SHARE_USERS))

STEMS = ["Budget", "Minutes", "Report", "Contract", "Plan", "Invoice", "Notes", "Drawing",
         "Summary", "Schedule"]
EXTENSIONS = ["docx", "xlsx", "pdf", "txt", "pptx", "dwg", "csv"]


def share_entries(files):
    """The tree of a share with about `files` files, as a list of
    (relative path, is_folder, uid, gid, mode, sddl); folders come before
    their contents. The same `files` always gives the same tree."""
    rng = random.Random(files)
    leaves = max(1, (files + FILES_PER_FOLDER - 1) // FILES_PER_FOLDER)
    projects = max(1, (leaves + SUBFOLDERS - 1) // SUBFOLDERS)
    root_dacl = ("D:PAI" + ace("A", "OICI", "FA", "SY") + ace("A", "OICI", "FA", group_sid(ADMINS))
                 + ace("A", "", READ_EXECUTE, group_sid(STAFF)))
    out = [("", True, 0, FIRST_ID + ADMINS, 0o755, root_dacl)]
    dept = []
    for d in range(DEPARTMENTS):
        rel = "Dept-%d" % d
        dacl = department_dacl(d)
        out.append((rel, True, 0, FIRST_ID + d, 0o770, dacl))
        dept.append((rel, dacl))
    made = 0
    for p in range(projects):
        d = p % DEPARTMENTS
        kind = (0, 0, 0, 1, 2)[(p // DEPARTMENTS) % 5]
        prel = "%s/Project %04d" % (dept[d][0], p)
        pdacl = project_dacl(d, kind) or inherited(dept[d][1], True, user_sid_root())
        out.append((prel, True, 0, FIRST_ID + d, 0o770, pdacl))
        for s in range(SUBFOLDERS):
            if made >= files:
                break
            srel = "%s/sub-%d" % (prel, s)
            sdacl = inherited(pdacl, True, user_sid_root())
            out.append((srel, True, 0, FIRST_ID + d, rng.choice([0o770, 0o750, 0o775]), sdacl))
            for _ in range(FILES_PER_FOLDER):
                if made >= files:
                    break
                owner = rng.choice(department_users(d))
                gid = FIRST_ID + (d if rng.random() < 0.7 else primary_group(owner))
                name = "%s %06d.%s" % (rng.choice(STEMS), made, rng.choice(EXTENSIONS))
                dacl = inherited(sdacl, False, user_sid(owner))
                r = rng.random()
                if r < 0.03:
                    # A private file: protected, only its department may read it.
                    dacl = ("D:PAI" + ace("A", "", "FA", "SY") + ace("A", "", "FA", group_sid(ADMINS))
                            + ace("A", "", READ_EXECUTE, group_sid(d)))
                elif r < 0.09 and d == 2:
                    dacl = "D:AI" + ace("A", "", READ_EXECUTE, group_sid(CONTRACTORS)) + dacl[4:]
                elif r < 0.09 and d == 3:
                    dacl = "D:AI" + ace("D", "", "0x116", user_sid(rng.choice(CONTRACTOR_USERS))) + dacl[4:]
                mode = rng.choice([0o644, 0o640, 0o660, 0o600, 0o664])
                out.append(("%s/%s" % (srel, name), False, FIRST_ID + owner, gid, mode, dacl))
                made += 1
    return out


def user_sid_root():
    return "S-1-22-1-0"


def record_trustees(sddl):
    """The DACL with every trustee written as Well-Known-Sid_<SID or alias>,
    which restore takes without looking a name up."""
    return ACE_RE.sub(lambda m: "(%s;%s;%s;;;Well-Known-Sid_%s)" % m.groups(), sddl)


# ---- DACLs compared by meaning ----

def mask_value(text):
    if text.lower().startswith("0x"):
        return int(text, 16)
    if len(text) % 2 or not all(text[i:i + 2] in MASKS for i in range(0, len(text), 2)):
        raise ValueError("mask %r" % text)
    value = 0
    for i in range(0, len(text), 2):
        value |= MASKS[text[i:i + 2]]
    return value


def canonical(sddl, names=None):
    """(protected, ((type, flags, mask, SID), ...)) for a DACL in SDDL with SIDs
    and aliases, or, with `names` (record trustee -> SID), for a record's
    Security line text after 'Security: '."""
    flags, aces = parse_sddl(sddl)
    out = []
    for kind, f, mask, trustee in aces:
        if names is not None:
            if trustee.startswith("Well-Known-Sid_"):
                trustee = trustee[len("Well-Known-Sid_"):]
            elif trustee in names:
                trustee = names[trustee]
            else:
                raise ValueError("unknown trustee %r" % trustee)
        sid = ALIASES.get(trustee, trustee)
        fl = sum(ACE_FLAGS[f[i:i + 2]] for i in range(0, len(f), 2))
        out.append((kind, fl, mask_value(mask), sid))
    return ("P" in flags, tuple(out))


def record_names():
    """Names the tool may record for the benchmark's accounts."""
    names = {"root": "S-1-22-1-0", "Unix Group\\root": "S-1-22-2-0"}
    for n in range(USERS):
        names[user_name(n)] = user_sid(n)
        names["Unix User\\" + user_name(n)] = user_sid(n)
    for n in range(GROUPS):
        names[group_name(n)] = group_sid(n)
        names["Unix Group\\" + group_name(n)] = group_sid(n)
    return names


# ---- security.NTACL values ----

def sid_bytes(text):
    text = ALIASES.get(text, text)
    parts = text.split("-")
    subs = [int(x) for x in parts[3:]]
    return bytes([1, len(subs)]) + int(parts[2]).to_bytes(6, "big") + b"".join(
        struct.pack("<I", x) for x in subs)


def acl_bytes(sddl):
    _, aces = parse_sddl(sddl)
    body = b""
    for kind, f, mask, trustee in aces:
        sid = sid_bytes(trustee)
        fl = sum(ACE_FLAGS[f[i:i + 2]] for i in range(0, len(f), 2))
        body += struct.pack("<BBHI", {"A": 0, "D": 1}[kind], fl, 8 + len(sid), mask_value(mask)) + sid
    return struct.pack("<BBHHH", 2, 0, 8 + len(body), len(aces), 0) + body


def descriptor(owner_sid, group_sid_text, sddl, base):
    """A self-relative descriptor (owner, group, DACL) whose offsets count from
    `base` bytes before its start (as they do in the attribute value), with the
    control bits set as a DACL set stores them: self-relative, DACL present,
    auto-inherited, protected when the DACL says P."""
    flags, _ = parse_sddl(sddl)
    control = 0x8000 | 0x0004 | 0x0400 | (0x1000 if "P" in flags else 0)
    owner, group, dacl = sid_bytes(owner_sid), sid_bytes(group_sid_text), acl_bytes(sddl)
    o = base + 20
    g = o + len(owner)
    d = g + len(group)
    return struct.pack("<BBHIIII", 1, 0, control, o, g, 0, d) + owner + group + dacl


def ntacl_v1(owner_sid, group_sid_text, sddl):
    """Version 1: 01 00 01 00, pointer id 00 00 02 00, the descriptor."""
    return struct.pack("<HHI", 1, 1, 0x00020000) + descriptor(owner_sid, group_sid_text, sddl, 8)


def ntacl_digest(value):
    """The tool's digest of a version 1 value (its four bytes zero here):
    FNV-1a of the bytes, then MurmurHash3's finalizer."""
    h = 2166136261
    for b in value:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    h ^= h >> 16
    h = (h * 0x85EBCA6B) & 0xFFFFFFFF
    h ^= h >> 13
    h = (h * 0xC2B2AE35) & 0xFFFFFFFF
    return h ^ (h >> 16)


def ntacl_tool(owner_sid, group_sid_text, sddl):
    """Version 1 as the tool writes it: the DACL 4 bytes further on, and in
    those 4 bytes, between the group SID and the DACL, the digest of the
    value."""
    v = ntacl_v1(owner_sid, group_sid_text, sddl)
    dacl_at = struct.unpack_from("<I", v, 8 + 16)[0]
    out = bytearray(v[:dacl_at] + bytes(4) + v[dacl_at:])
    struct.pack_into("<I", out, 8 + 16, dacl_at + 4)
    struct.pack_into("<I", out, dacl_at, ntacl_digest(bytes(out)))
    return bytes(out)


def ntacl_v4(owner_sid, group_sid_text, sddl, hash1, description, nttime, hash2, hash_type=1):
    """Version 4 laid out as Samba writes it: version and level 4, the body's
    pointer id, the descriptor's pointer id 00 00 02 00 + 4, the hash type,
    a 64-byte hash field, the description (UTF-8, zero-terminated), padding
    to 4, the NTTIME, a second 64-byte hash field, padding to 4, then the
    descriptor with offsets from byte 0 of the value."""
    out = struct.pack("<HHIIH", 4, 4, 0x00020000, 0x00020004, hash_type)
    out += hash1.ljust(64, b"\0") + description + b"\0"
    out += b"\0" * (-len(out) % 4)
    out += struct.pack("<Q", nttime) + hash2.ljust(64, b"\0")
    out += b"\0" * (-len(out) % 4)
    return out + descriptor(owner_sid, group_sid_text, sddl, len(out))


# ---- ext4's extended-attribute hashes ----

def _rotl(h, n):
    return ((h << n) | (h >> (32 - n))) & 0xFFFFFFFF


def ext4_entry_hash(name, value):
    """ext4's hash of one attribute entry: the name (without its prefix) a
    character at a time, rotating 5 bits, then the value a little-endian
    32-bit word at a time (zero-padded), rotating 16 bits. Checked against
    the e_hash and h_hash fields that debugfs shows."""
    h = 0
    for c in name:
        h = _rotl(h, 5) ^ c
    padded = value + b"\0" * (-len(value) % 4)
    for (w,) in struct.iter_unpack("<I", padded):
        h = _rotl(h, 16) ^ w
    return h


def ext4_block_key(entry_hashes):
    """The key under which ext4 looks for an identical attribute block: the
    entries' hashes combined, rotating 16 bits."""
    h = 0
    for e in entry_hashes:
        h = _rotl(h, 16) ^ e
    return h
