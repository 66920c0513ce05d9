"""Who a DACL lets in, worked out as Windows' access check works it out, so
that tests can hold what the kernel grants after a restore against it. It is
written from the documented rules of the access check and of inheritance and
shares nothing with the tool's own mapping.

The access check, for one token and the rights asked for:

- A null DACL grants everything; an empty one grants nothing.
- The ACEs are read in their order. An inherit-only ACE is skipped. Object
  ACEs (OA, OD) are ignored. An allow ACE whose SID is in the token grants its
  rights that no earlier ACE has denied; a deny ACE denies its rights that no
  earlier ACE has granted. The first ACE that decides a right decides it.
- Generic rights in an ACE count as the file rights they stand for: GA as
  FILE_ALL_ACCESS, GR, GW and GX as FILE_GENERIC_READ, _WRITE and _EXECUTE.

The token of a local account (a uid with its primary and supplementary gids)
holds S-1-22-1-uid, S-1-22-2-gid for each of its groups, Everyone (S-1-1-0),
Authenticated Users (S-1-5-11) and BUILTIN\\Users (S-1-5-32-545). Every other
SID is one of two kinds:

- Known absent: a SID that no local account's token can hold. SYSTEM, LOCAL
  SERVICE and NETWORK SERVICE (service identities), BUILTIN\\Administrators
  (no NSS account belongs to it; root passes the kernel's checks anyway), the
  NULL SID, the creator placeholders CREATOR OWNER and CREATOR GROUP (and
  their server forms), NT SERVICE\\* SIDs, and every S-1-22 SID of another
  uid or gid (the mapping of uids and gids to S-1-22 SIDs is one to one).
  OWNER RIGHTS (S-1-3-4) is in the token of the file's owner only.
- Unknown: a SID whose presence the machine cannot know for a process that
  the kernel sees, such as INTERACTIVE, NETWORK, BATCH, SERVICE, LOCAL, the
  other BUILTIN aliases, or a domain SID that maps to no uid or gid. The
  oracle answers twice: "lower" counts such a SID as present in every deny
  ACE and absent in every allow ACE (what the DACL grants whatever the token
  holds of them), "upper" the other way round. The check that matters,
  "the kernel grants only what the DACL grants for every possible token", is
  a check against lower; an answer is exact only where lower equals upper.

New files and folders get what the inheritable ACEs of their folder pass on:
to a file every ACE with OBJECT_INHERIT; to a folder every ACE with
CONTAINER_INHERIT (effective, and passed on further unless NO_PROPAGATE) and
every ACE with OBJECT_INHERIT alone (inherit-only there, unless NO_PROPAGATE).
CREATOR OWNER and CREATOR GROUP in an effective inherited ACE become the
creator's SID and the SID of its primary group. A folder that passes nothing
on gives the new object the default DACL of the creator's token: full
control for SYSTEM, Administrators and the creator.
"""

import re

# Access rights.
FILE_READ_DATA = 0x1  # FILE_LIST_DIRECTORY on a folder
FILE_WRITE_DATA = 0x2  # FILE_ADD_FILE
FILE_APPEND_DATA = 0x4  # FILE_ADD_SUBDIRECTORY
FILE_EXECUTE = 0x20  # FILE_TRAVERSE
FILE_ALL_ACCESS = 0x1F01FF
FILE_GENERIC_READ = 0x120089
FILE_GENERIC_WRITE = 0x120116
FILE_GENERIC_EXECUTE = 0x1200A0
GENERIC_ALL = 0x10000000
GENERIC_EXECUTE = 0x20000000
GENERIC_WRITE = 0x40000000
GENERIC_READ = 0x80000000

# ACE flags.
OBJECT_INHERIT = 0x01
CONTAINER_INHERIT = 0x02
NO_PROPAGATE = 0x04
INHERIT_ONLY = 0x08
INHERITED = 0x10

ALLOW, DENY, OBJECT_ALLOW, OBJECT_DENY = "A", "D", "OA", "OD"

EVERYONE = "S-1-1-0"
AUTHENTICATED_USERS = "S-1-5-11"
BUILTIN_USERS = "S-1-5-32-545"
CREATOR_OWNER = "S-1-3-0"
CREATOR_GROUP = "S-1-3-1"
OWNER_RIGHTS = "S-1-3-4"
SYSTEM = "S-1-5-18"
ADMINISTRATORS = "S-1-5-32-544"

# The SDDL aliases of SIDs that tests and aclferry-dacl's output use.
ALIASES = {
    "WD": EVERYONE, "AU": AUTHENTICATED_USERS, "BU": BUILTIN_USERS, "BA": ADMINISTRATORS,
    "SY": SYSTEM, "CO": CREATOR_OWNER, "CG": CREATOR_GROUP, "OW": OWNER_RIGHTS,
    "LS": "S-1-5-19", "NS": "S-1-5-20", "IU": "S-1-5-4", "NU": "S-1-5-2", "SU": "S-1-5-6",
    "AN": "S-1-5-7", "RC": "S-1-5-12", "PS": "S-1-5-10", "ED": "S-1-5-9", "BG": "S-1-5-32-546",
    "PU": "S-1-5-32-547", "AO": "S-1-5-32-548", "SO": "S-1-5-32-549", "PO": "S-1-5-32-550",
    "BO": "S-1-5-32-551", "RE": "S-1-5-32-552", "RU": "S-1-5-32-554", "RD": "S-1-5-32-555",
    "NO": "S-1-5-32-556", "MU": "S-1-5-32-558", "LU": "S-1-5-32-559", "IS": "S-1-5-32-568",
    "CY": "S-1-5-32-569", "ER": "S-1-5-32-573", "AC": "S-1-15-2-1",
}

# The two-letter rights of SDDL.
RIGHTS = {
    "GA": GENERIC_ALL, "GR": GENERIC_READ, "GW": GENERIC_WRITE, "GX": GENERIC_EXECUTE,
    "FA": FILE_ALL_ACCESS, "FR": FILE_GENERIC_READ, "FW": FILE_GENERIC_WRITE,
    "FX": FILE_GENERIC_EXECUTE, "RC": 0x20000, "SD": 0x10000, "WD": 0x40000, "WO": 0x80000,
    "CC": 0x1, "DC": 0x2, "LC": 0x4, "SW": 0x8, "RP": 0x10, "WP": 0x20, "DT": 0x40,
    "LO": 0x80, "CR": 0x100,
}

FLAGS = {"OI": OBJECT_INHERIT, "CI": CONTAINER_INHERIT, "NP": NO_PROPAGATE,
         "IO": INHERIT_ONLY, "ID": INHERITED}

# SIDs that no local account's token holds (besides other accounts' S-1-22
# SIDs): see the module's notes.
KNOWN_ABSENT = {SYSTEM, "S-1-5-19", "S-1-5-20", ADMINISTRATORS, "S-1-0-0", CREATOR_OWNER,
                CREATOR_GROUP, "S-1-3-2", "S-1-3-3"}
ABSENT_PREFIXES = ("S-1-22-1-", "S-1-22-2-", "S-1-5-80-")

YES, NO, MAYBE = "yes", "no", "maybe"


class Ace:
    def __init__(self, kind, flags, mask, sid):
        self.kind = kind
        self.flags = flags
        self.mask = mask
        self.sid = sid

    def key(self):
        return (self.kind, self.flags, self.mask, self.sid)

    def __eq__(self, other):
        return self.key() == other.key()

    def __repr__(self):
        return "(%s;0x%x;0x%x;%s)" % self.key()


class Dacl:
    """aces is None for a null DACL."""

    def __init__(self, aces, protected=False):
        self.aces = aces
        self.protected = protected

    def __eq__(self, other):
        return (self.aces, self.protected) == (other.aces, other.protected)

    def __repr__(self):
        return "Dacl(%r, protected=%r)" % (self.aces, self.protected)


def sid_of(text):
    if text in ALIASES:
        return ALIASES[text]
    if re.fullmatch(r"S-1-\d+(-\d+)*", text):
        return text
    raise ValueError("unknown trustee %r" % text)


def mask_of(text):
    if re.fullmatch(r"0[xX][0-9a-fA-F]+", text):
        return int(text, 16)
    if not text or len(text) % 2:
        raise ValueError("rights %r" % text)
    mask = 0
    for i in range(0, len(text), 2):
        mask |= RIGHTS[text[i:i + 2]]
    return mask


def parse(sddl):
    """The DACL of SDDL text "D:<flags>(ACE)..." with SID strings or aliases."""
    m = re.fullmatch(r"D:((?:P|AI|AR|NO_ACCESS_CONTROL)*)((?:\([^)]*\))*)", sddl.strip())
    if not m:
        raise ValueError("not a DACL: %r" % sddl)
    flags = m.group(1)
    if "NO_ACCESS_CONTROL" in flags:
        return Dacl(None, "P" in flags.replace("NO_ACCESS_CONTROL", ""))
    aces = []
    for body in re.findall(r"\(([^)]*)\)", m.group(2)):
        fields = body.split(";")
        if len(fields) != 6:
            raise ValueError("ACE %r" % body)
        kind, flag_text, rights, _, _, trustee = fields
        f = 0
        for i in range(0, len(flag_text), 2):
            f |= FLAGS[flag_text[i:i + 2]]
        aces.append(Ace(kind, f, mask_of(rights), sid_of(trustee)))
    return Dacl(aces, flags.startswith("P"))


def map_generic(mask):
    if mask & GENERIC_ALL:
        mask |= FILE_ALL_ACCESS
    if mask & GENERIC_READ:
        mask |= FILE_GENERIC_READ
    if mask & GENERIC_WRITE:
        mask |= FILE_GENERIC_WRITE
    if mask & GENERIC_EXECUTE:
        mask |= FILE_GENERIC_EXECUTE
    return mask & ~(GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE)


class Token:
    """A local account as the access check sees it: uid, gids (primary first),
    and whether it owns the object."""

    def __init__(self, uid, gids, owner=False):
        self.uid = uid
        self.gids = list(gids)
        self.owner = owner
        self.sids = {"S-1-22-1-%d" % uid, EVERYONE, AUTHENTICATED_USERS, BUILTIN_USERS}
        self.sids.update("S-1-22-2-%d" % g for g in self.gids)

    def presence(self, sid):
        if sid in self.sids:
            return YES
        if sid == OWNER_RIGHTS:
            return YES if self.owner else NO
        if sid in KNOWN_ABSENT or sid.startswith(ABSENT_PREFIXES):
            return NO
        return MAYBE


def granted(dacl, token):
    """(lower, upper): the rights the DACL grants the token when every unknown
    SID counts against it, and when every unknown SID counts for it."""
    if dacl.aces is None:
        return FILE_ALL_ACCESS, FILE_ALL_ACCESS
    answers = []
    for pessimistic in (True, False):
        allowed = denied = 0
        for ace in dacl.aces:
            if ace.flags & INHERIT_ONLY or ace.kind not in (ALLOW, DENY):
                continue
            p = token.presence(ace.sid)
            if p == NO:
                continue
            mask = map_generic(ace.mask)
            if ace.kind == ALLOW and (p == YES or not pessimistic):
                allowed |= mask & ~denied
            elif ace.kind == DENY and (p == YES or pessimistic):
                denied |= mask & ~allowed
        answers.append(allowed)
    return tuple(answers)


def allows(dacl, token, rights):
    """(lower, upper) as booleans for rights that must all be granted."""
    lower, upper = granted(dacl, token)
    return (lower & rights) == rights, (upper & rights) == rights


def creator_default(creator_uid):
    return Dacl([Ace(ALLOW, 0, FILE_ALL_ACCESS, SYSTEM), Ace(ALLOW, 0, FILE_ALL_ACCESS, ADMINISTRATORS),
                 Ace(ALLOW, 0, FILE_ALL_ACCESS, "S-1-22-1-%d" % creator_uid)])


def inherited(parent, folder, creator_uid, creator_gid):
    """The DACL that a new file (folder=False) or folder gets in a folder with
    the DACL parent, created by creator_uid whose primary group is creator_gid."""
    if parent.aces is None:
        return Dacl(None)
    creator = {CREATOR_OWNER: "S-1-22-1-%d" % creator_uid, CREATOR_GROUP: "S-1-22-2-%d" % creator_gid}
    aces = []
    for ace in parent.aces:
        if ace.kind not in (ALLOW, DENY, OBJECT_ALLOW, OBJECT_DENY):
            continue
        mask = map_generic(ace.mask)
        if not folder:
            if ace.flags & OBJECT_INHERIT:
                aces.append(Ace(ace.kind, INHERITED, mask, creator.get(ace.sid, ace.sid)))
            continue
        if ace.flags & CONTAINER_INHERIT:
            if ace.flags & NO_PROPAGATE:
                aces.append(Ace(ace.kind, INHERITED, mask, creator.get(ace.sid, ace.sid)))
            elif ace.sid in creator:
                # The creator gets an effective ACE; the placeholder is passed on.
                aces.append(Ace(ace.kind, INHERITED, mask, creator[ace.sid]))
                aces.append(Ace(ace.kind, INHERITED | INHERIT_ONLY | (ace.flags & 3), ace.mask, ace.sid))
            else:
                aces.append(Ace(ace.kind, INHERITED | (ace.flags & 3), mask, ace.sid))
        elif ace.flags & OBJECT_INHERIT and not ace.flags & NO_PROPAGATE:
            aces.append(Ace(ace.kind, INHERITED | INHERIT_ONLY | OBJECT_INHERIT, ace.mask, ace.sid))
    if not aces:
        return creator_default(creator_uid)
    return Dacl(aces)
