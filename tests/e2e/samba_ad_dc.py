"""Changes and questions for a Samba DC's directory, run inside the DC's
namespaces by samba_ad.Domain.accounts with the system's Python (Samba's
modules): one process for a whole list, where samba-tool would start one per
account. Reads a JSON list of operations on standard input and prints a JSON
list with one answer each:

  ["user", name]               a user with the lab's password   -> its SID
  ["group", name]              a global security group          -> its SID
  ["computer", name]           a computer account name$         -> its SID
  ["add", group, [names]]      members added (users, groups, computers)
  ["remove", group, [names]]   members removed
  ["delete", name]             the account deleted
  ["sid", name]                the account's SID, or null

Usage: samba_ad_dc.py <password> < ops.json
"""

import json
import sys

import ldb
from samba import dsdb
from samba.auth import system_session
from samba.dcerpc import security
from samba.ndr import ndr_unpack
from samba.param import LoadParm
from samba.samdb import SamDB


def find(samdb, name):
    res = samdb.search(base=samdb.domain_dn(), scope=ldb.SCOPE_SUBTREE,
                       expression="(sAMAccountName=%s)" % ldb.binary_encode(name),
                       attrs=["objectSid"])
    if len(res) == 0:
        return None
    return res[0]


def sid_of(samdb, name):
    for candidate in (name, name + "$"):
        msg = find(samdb, candidate)
        if msg is not None:
            return str(ndr_unpack(security.dom_sid, msg["objectSid"][0]))
    return None


def main():
    password = sys.argv[1]
    ops = json.load(sys.stdin)
    lp = LoadParm()
    lp.load_default()
    samdb = SamDB(url=lp.samdb_url(), session_info=system_session(), lp=lp)
    answers = []
    for op in ops:
        kind = op[0]
        if kind == "user":
            samdb.newuser(op[1], password)
            answers.append(sid_of(samdb, op[1]))
        elif kind == "group":
            samdb.newgroup(op[1], grouptype=dsdb.GTYPE_SECURITY_GLOBAL_GROUP)
            answers.append(sid_of(samdb, op[1]))
        elif kind == "computer":
            samdb.newcomputer(op[1])
            answers.append(sid_of(samdb, op[1]))
        elif kind in ("add", "remove"):
            samdb.add_remove_group_members(op[1], op[2], add_members_operation=kind == "add")
            answers.append(None)
        elif kind == "delete":
            msg = find(samdb, op[1]) or find(samdb, op[1] + "$")
            if msg is None:
                raise SystemExit("no account %r" % op[1])
            samdb.delete(msg.dn)
            answers.append(None)
        elif kind == "sid":
            answers.append(sid_of(samdb, op[1]))
        else:
            raise SystemExit("unknown operation %r" % kind)
    sys.stdout.write(json.dumps(answers))


if __name__ == "__main__":
    main()
