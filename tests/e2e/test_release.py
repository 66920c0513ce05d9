"""What the released programs carry and where they reach: the Windows
executables' manifest and version resource, read back from the built files by
a small PE reader, and capture and restore of a path longer than 260
characters."""

import os
import re
import stat
import struct
import unittest
import xml.etree.ElementTree as ET

from harness import (ACLFERRY, ACLFERRY_DACL, IS_WINE, SOURCE_DIR, TempDirTestCase, aclferry,
                     capture_ended, restore_ended)
from records import SY_ONLY_LINE, WK, arrange_sy_only, b, echo, get_dacl, record, split_dacl

RT_VERSION = 16
RT_MANIFEST = 24


def project_version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        m = re.search(r"project\(aclferry\s+VERSION\s+(\d+)\.(\d+)\.(\d+)", f.read())
    return tuple(int(x) for x in m.groups())


def pe_resources(path):
    """{(type, id): bytes} of the resources of a PE file (numeric IDs only;
    the first language of each)."""
    with open(path, "rb") as f:
        data = f.read()
    (pe,) = struct.unpack_from("<I", data, 0x3C)
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    nsections, = struct.unpack_from("<H", data, pe + 6)
    optsize, = struct.unpack_from("<H", data, pe + 20)
    opt = pe + 24
    magic, = struct.unpack_from("<H", data, opt)
    directories = opt + (112 if magic == 0x20B else 96)
    rsrc_rva, rsrc_size = struct.unpack_from("<II", data, directories + 2 * 8)
    if rsrc_rva == 0:
        return {}
    sections = []
    for i in range(nsections):
        s = opt + optsize + 40 * i
        vsize, vaddr, rawsize, rawptr = struct.unpack_from("<IIII", data, s + 8)
        sections.append((vaddr, max(vsize, rawsize), rawptr))

    def offset(rva):
        for vaddr, size, rawptr in sections:
            if vaddr <= rva < vaddr + size:
                return rawptr + rva - vaddr
        raise ValueError("RVA %#x is in no section" % rva)

    base = offset(rsrc_rva)

    def entries(dir_offset):
        named, ids = struct.unpack_from("<HH", data, base + dir_offset + 12)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", data, base + dir_offset + 16 + 8 * i)
            yield name, target

    found = {}
    for rtype, types in entries(0):
        for rid, langs in entries(types & 0x7FFFFFFF):
            if not (rtype & 0x80000000 or rid & 0x80000000):
                _, leaf = next(entries(langs & 0x7FFFFFFF))
                rva, size = struct.unpack_from("<II", data, base + leaf)
                found[(rtype, rid)] = data[offset(rva):offset(rva) + size]
    return found


def version_blocks(data, pos=0, end=None):
    """The nodes of a version resource as (key, value bytes, children)."""
    end = len(data) if end is None else end
    nodes = []
    while pos + 6 <= end:
        length, value_length, kind = struct.unpack_from("<HHH", data, pos)
        if length == 0:
            break
        key_end = pos + 6
        while data[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = data[pos + 6:key_end].decode("utf-16-le")
        value_at = (key_end + 2 + 3) & ~3
        value_size = value_length * 2 if kind == 1 else value_length
        value = data[value_at:value_at + value_size]
        children_at = (value_at + value_size + 3) & ~3
        nodes.append((key, value, version_blocks(data, children_at, pos + length)))
        pos = (pos + length + 3) & ~3
    return nodes


class WindowsResources(unittest.TestCase):
    PROGRAMS = [(ACLFERRY, "aclferry"), (ACLFERRY_DACL, "aclferry-dacl")]

    def setUp(self):
        if not IS_WINE:
            self.skipTest("only the Windows build carries a manifest and a version resource")

    def test_manifest(self):
        ns = {
            "asm": "urn:schemas-microsoft-com:asm.v1",
            "v3": "urn:schemas-microsoft-com:asm.v3",
            "compat": "urn:schemas-microsoft-com:compatibility.v1",
            "ws2016": "http://schemas.microsoft.com/SMI/2016/WindowsSettings",
            "ws2019": "http://schemas.microsoft.com/SMI/2019/WindowsSettings",
        }
        supported = {
            "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # Windows 7
            "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # Windows 8
            "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # Windows 8.1
            "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # Windows 10 and 11
        }
        for path, name in self.PROGRAMS:
            with self.subTest(name):
                resources = pe_resources(path)
                manifests = [k for k in resources if k[0] == RT_MANIFEST]
                self.assertEqual(manifests, [(RT_MANIFEST, 1)])
                root = ET.fromstring(resources[(RT_MANIFEST, 1)])
                level = root.find("v3:trustInfo/v3:security/v3:requestedPrivileges/"
                                  "v3:requestedExecutionLevel", ns)
                self.assertEqual(level.get("level"), "asInvoker")
                self.assertEqual(level.get("uiAccess"), "false")
                ids = {e.get("Id") for e in root.findall(
                    "compat:compatibility/compat:application/compat:supportedOS", ns)}
                self.assertEqual(ids, supported)
                aware = root.find("v3:application/v3:windowsSettings/ws2016:longPathAware", ns)
                self.assertEqual(aware.text, "true")
                # The process code page is UTF-8 (test_unicode checks what it does).
                page = root.find("v3:application/v3:windowsSettings/ws2019:activeCodePage", ns)
                self.assertEqual(page.text, "UTF-8")

    def test_version_resource(self):
        major, minor, patch = project_version()
        text = "%d.%d.%d" % (major, minor, patch)
        for path, name in self.PROGRAMS:
            with self.subTest(name):
                data = pe_resources(path)[(RT_VERSION, 1)]
                [(key, fixed, children)] = version_blocks(data)
                self.assertEqual(key, "VS_VERSION_INFO")
                sig, _, fv_ms, fv_ls, pv_ms, pv_ls = struct.unpack_from("<IIIIII", fixed)
                self.assertEqual(sig, 0xFEEF04BD)
                quad = (major << 16 | minor, patch << 16)
                self.assertEqual((fv_ms, fv_ls), quad)
                self.assertEqual((pv_ms, pv_ls), quad)
                file_type, = struct.unpack_from("<I", fixed, 36)
                self.assertEqual(file_type, 1)  # an application
                blocks = {k: c for k, _, c in children}
                [(lang, _, strings)] = blocks["StringFileInfo"]
                self.assertEqual(lang.upper(), "040904B0")
                values = {k: v.decode("utf-16-le").rstrip("\0") for k, v, _ in strings}
                self.assertEqual(values["ProductName"], "aclferry")
                self.assertEqual(values["FileVersion"], text)
                self.assertEqual(values["ProductVersion"], text)
                self.assertEqual(values["OriginalFilename"], name + ".exe")
                self.assertTrue(values["FileDescription"])
                self.assertIn("MIT License", values["LegalCopyright"])
                [(_, translation, _)] = blocks["VarFileInfo"]
                self.assertEqual(struct.unpack("<HH", translation), (0x409, 1200))


class LongPaths(TempDirTestCase):
    """A path beyond 260 characters (MAX_PATH). Natively nothing limits it.
    Wine 8.0 takes it in GetNamedSecurityInfoA and SetNamedSecurityInfoW but
    fails GetLongPathNameA with 206 (ERROR_FILENAME_EXCED_RANGE), with or
    without the \\\\?\\ prefix and whatever the manifest says, so there capture
    says it cannot record the file; it must never leave half a record."""

    def long_file(self):
        folder = self.dir
        for i in range(6):
            folder = os.path.join(folder, "folder%d_%s" % (i, "x" * 40))
        os.makedirs(folder)
        p = self.write(os.path.join(folder, "file with a long path.txt"), b"x")
        self.assertGreater(len(p), 300)
        return p

    def test_capture(self):
        p = self.long_file()
        arrange_sy_only(self, p)
        lst = self.write("list.txt", b(p) + b"\r\n")
        out = self.path("record.txt")
        r = aclferry(lst, "-c", out)
        self.assertEqual((r.returncode, r.out), (0, b""))
        if IS_WINE and r.err != capture_ended(1, 1):
            self.assertEqual(r.err, b"Failed to convert to long name " + b(p) + b"\n"
                             + capture_ended(1, 0, 0, 1))
            self.assertFalse(os.path.exists(out))
        else:
            self.assertEqual(r.err, capture_ended(1, 1))
            self.assertEqual(self.read("record.txt"), record((p, SY_ONLY_LINE)))

    def test_restore(self):
        p = self.long_file()
        line = "D:P(D;;FA;;;{0}WD)(A;;FA;;;{0}WD)".format(WK)
        if IS_WINE:
            os.chmod(p, 0o644)
        else:
            arrange_sy_only(self, p)
        rec = self.write("record.txt", record((p, line)))
        r = aclferry(rec, "-a")
        self.assertEqual((r.returncode, r.out), (0, b""))
        self.assertEqual(r.err, echo("Fname: " + p, "Security: " + line) + restore_ended(1, 1))
        if IS_WINE:
            # Wine maps a DACL that denies everyone everything onto mode 000.
            self.assertEqual(stat.S_IMODE(os.stat(p).st_mode), 0)
        else:
            self.assertEqual(split_dacl(get_dacl(self, p))[::2],
                             (True, "(D;;FA;;;WD)(A;;FA;;;WD)"))


if __name__ == "__main__":
    unittest.main()
