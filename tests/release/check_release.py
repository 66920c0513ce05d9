#!/usr/bin/env python3
"""Checks what a user receives: the manual pages render without a warning, and
the packages hold what they should and work once unpacked.

    check_release.py man <page.1> ...
    check_release.py messages <aclferry.1> <aclferry-dacl.1>
                                                every message is documented
    check_release.py deb <cpack> <build dir>    makes the Debian package and checks it
    check_release.py zip <cpack> <build dir>    makes the Windows zip and checks it

The package checks run CPack on the build's CPackConfig.cmake into
<build dir>/package-check, read the package back with dpkg-deb or zipfile,
unpack it into a scratch folder and run the programs from there (the Windows
ones under Wine). The programs in the package, and those that `cmake --install`
puts in a scratch prefix, must be stripped; the Debian package's programs must
be hardened and lintian must report no error or warning on the package. Any
difference is printed and the exit status is 1.
"""

import datetime
import glob
import gzip
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
USAGE = b"usage: aclferry {<flist> -c <outfile>|<infile> -a|-p <uname>|<user> -g <sid>}\n"

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what)


def project_version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        return re.search(r"project\(aclferry\s+VERSION\s+([0-9.]+)", f.read()).group(1)


def release_date():
    with open(os.path.join(SOURCE_DIR, "cmake", "Packaging.cmake")) as f:
        text = re.search(r'set\(ACLFERRY_RELEASE_DATE "([0-9-]+)"\)', f.read()).group(1)
    return datetime.date.fromisoformat(text)


def output(cmd):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True).stdout


def source_bytes(name):
    with open(os.path.join(SOURCE_DIR, name), "rb") as f:
        return f.read()


def check_man_page(page):
    """groff in its most warning mode, and man-db's own warning run."""
    cmds = [["man", "--warnings", "-l", page]]
    if not page.endswith(".gz"):
        cmds.insert(0, ["groff", "-ww", "-man", "-Tutf8", "-z", page])
    for cmd in cmds:
        p = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           env=dict(os.environ, MANWIDTH="80"))
        check(p.returncode == 0 and not p.stderr,
              "%s warns or fails: %s" % (" ".join(cmd), p.stderr.decode(errors="replace")))


C_STRING = r'"(?:[^"\\]|\\.)*"'
MESSAGE_CALLS = [
    # fprintf(stderr, "..." ...), printf("..." ...), fputs("..." or NAME, stdout)
    re.compile(r"\bfprintf\(\s*std(?:err|out)\s*,\s*((?:%s\s*)+)" % C_STRING),
    re.compile(r"(?<![\w.])printf\(\s*((?:%s\s*)+)" % C_STRING),
    re.compile(r"\bfputs\(\s*((?:%s\s*)+|[A-Z_]+)\s*,\s*std(?:err|out)\s*\)" % C_STRING),
]
FORMAT = re.compile(r"%[-+ 0-9.]*(?:hh|h|ll|l|z)?[sducx]")


def source_messages(folder):
    """Every message (its format) that the code below folder writes to the
    standard streams, as {file: [formats]}."""
    defines = {}
    sources = sorted(glob.glob(os.path.join(SOURCE_DIR, folder, "**", "*.[ch]*"),
                               recursive=True))
    for path in sources:
        with open(path) as f:
            for name, value in re.findall(r"#define\s+([A-Z_]+)\s+((?:%s\s*)+)" % C_STRING,
                                          f.read()):
                defines[name] = value
    found = {}
    for path in sources:
        with open(path) as f:
            text = f.read()
        for pattern in MESSAGE_CALLS:
            for literal in pattern.findall(text):
                literal = defines.get(literal, literal)
                body = "".join(re.findall(C_STRING, literal))
                body = body.replace('"', "").replace("\\n", "")
                found.setdefault(os.path.relpath(path, SOURCE_DIR), []).append(body.strip())
    return found


def message_pattern(message):
    """A message as a pattern: each conversion stands for one word, the
    placeholder that the documentation shows (<path> in the README, an italic
    word in the manual)."""
    parts = [re.escape(re.sub(r"\s+", " ", x)) for x in FORMAT.split(message)]
    return re.compile(r"\S+".join(parts))


def manual_messages(page):
    """The MESSAGES section of a manual page as plain text on one line."""
    rendered = subprocess.run(["groff", "-man", "-Tutf8", "-P-cbou", "-rHY=0", "-rLL=400n",
                               page], stdout=subprocess.PIPE, check=True).stdout.decode()
    manual = rendered.split("MESSAGES", 1)[-1].split("EXIT STATUS", 1)[0]
    # Fold the typographic characters groff puts in, and the line breaks.
    for fancy, plain in (("\u2010", "-"), ("\u2212", "-"), ("\u2019", "'"), ("\u2018", "'")):
        manual = manual.replace(fancy, plain)
    return " ".join(manual.split())


def check_messages(aclferry_page, aclferry_dacl_page):
    """Every message of aclferry is in the README's table and in the MESSAGES
    section of aclferry(1), every message of aclferry-dacl in aclferry-dacl(1),
    word for word with a placeholder for each value."""
    with open(os.path.join(SOURCE_DIR, "README.md")) as f:
        readme = f.read()
    table = readme.split("\n## Messages", 1)[-1].split("\n## ", 1)[0].replace("\\|", "|")
    table = " ".join(table.split())
    places = [("src", [("the README's Messages table", table),
                       ("the MESSAGES of aclferry(1)", manual_messages(aclferry_page))]),
              ("tools/aclferry-dacl", [("the MESSAGES of aclferry-dacl(1)",
                                        manual_messages(aclferry_dacl_page))])]
    for folder, documents in places:
        messages = source_messages(folder)
        check(messages, "no messages found in %s/" % folder)
        for path, formats in sorted(messages.items()):
            for message in sorted(set(formats)):
                pattern = message_pattern(message)
                for name, text in documents:
                    check(pattern.search(text), "%s: %r is not in %s" % (path, message, name))


def make_package(cpack, build, pattern):
    out = os.path.join(build, "package-check")
    shutil.rmtree(out, ignore_errors=True)
    p = subprocess.run([cpack, "--config", os.path.join(build, "CPackConfig.cmake"), "-B", out],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if p.returncode != 0:
        sys.exit("cpack failed:\n" + p.stdout.decode(errors="replace"))
    found = glob.glob(os.path.join(out, pattern))
    if len(found) != 1:
        sys.exit("cpack made %r, not one %s" % (found, pattern))
    return found[0]


def library_packages(paths):
    """{library path: the installed Debian package that holds it}, trying
    each path as given and with or without /usr (the merged /usr of Debian 12),
    in one dpkg-query run."""
    candidates = {}
    for path in paths:
        for c in (path, os.path.realpath(path)):
            for v in (c, c[4:] if c.startswith("/usr/") else "/usr" + c):
                candidates.setdefault(v, path)
    p = subprocess.run(["dpkg-query", "-S"] + sorted(candidates), stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, text=True)
    owners = {}
    for line in p.stdout.splitlines():
        package, _, found = line.partition(": ")
        if found in candidates:
            owners[candidates[found]] = package.split(":")[0]
    return owners


def check_elf_stripped(binary, where):
    """No symbol table, no debugging information, and no .comment or .note
    section (what Debian's dh_strip removes)."""
    name = os.path.basename(binary)
    described = output(["file", "-b", binary])
    check(re.search(r"\bstripped\b", described) and "not stripped" not in described,
          "%s (%s) is not stripped: %s" % (name, where, described.strip()))
    sections = re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", output(["readelf", "-SW", binary]), re.M)
    extra = [s for s in sections
             if s in (".symtab", ".comment", ".note") or s.startswith(".debug")]
    check(sections and not extra, "%s (%s) keeps the sections %r" % (name, where, extra))


def pe_section_names(path):
    """The section names of a PE file; a name longer than eight characters
    (debugging sections) shows as "/<offset>" into the symbol string table."""
    with open(path, "rb") as f:
        data = f.read()
    (pe,) = struct.unpack_from("<I", data, 0x3C)
    nsections, = struct.unpack_from("<H", data, pe + 6)
    optsize, = struct.unpack_from("<H", data, pe + 20)
    first = pe + 24 + optsize
    return [data[first + 40 * i:first + 40 * i + 8].rstrip(b"\0").decode("ascii", "replace")
            for i in range(nsections)]


def check_pe_stripped(binary, where):
    """No COFF symbol table and no debugging sections."""
    name = os.path.basename(binary)
    described = output(["file", "-b", binary])
    check("stripped" in described, "%s (%s) is not stripped: %s" % (name, where,
                                                                    described.strip()))
    names = pe_section_names(binary)
    extra = [s for s in names if s.startswith("/") or s.startswith(".debug")]
    check(names and not extra, "%s (%s) keeps the sections %r" % (name, where, extra))


def check_cmake_install(cpack, build, programs, check_stripped):
    """`cmake --install` into a scratch prefix installs stripped programs."""
    cmake = os.path.join(os.path.dirname(cpack), "cmake")
    with tempfile.TemporaryDirectory(prefix="aclferry-install-") as prefix:
        p = subprocess.run([cmake, "--install", build, "--prefix", prefix],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        check(p.returncode == 0, "cmake --install failed: %s" % p.stdout.decode(errors="replace"))
        for program in programs:
            found = [f for f in glob.glob(os.path.join(prefix, "**", program), recursive=True)
                     if os.path.isfile(f)]
            check(len(found) == 1, "cmake --install put %r for %s" % (found, program))
            for path in found:
                check_stripped(path, "cmake --install")


def check_hardened(binary):
    """Built as Debian hardens its programs: PIE, full RELRO (relro and
    bindnow), the stack protector and fortified C library calls."""
    name = os.path.basename(binary)
    header = output(["readelf", "-hW", binary])
    dynamic = output(["readelf", "-dW", binary])
    segments = output(["readelf", "-lW", binary])
    imports = output(["nm", "-D", "--undefined-only", binary])
    check(re.search(r"Type:\s+DYN", header) and re.search(r"FLAGS_1.*\bPIE\b", dynamic),
          "%s is not a position-independent executable" % name)
    check("GNU_RELRO" in segments, "%s has no RELRO segment" % name)
    check(re.search(r"\(FLAGS\).*\bBIND_NOW\b", dynamic) or
          re.search(r"FLAGS_1.*\bNOW\b", dynamic), "%s is not linked with -z now" % name)
    check("__stack_chk_fail" in imports, "%s calls no stack protector" % name)
    check(re.search(r"\b__\w+_chk\b", imports.replace("__stack_chk_fail", "")),
          "%s calls no fortified C library function" % name)


def check_changelog(path):
    """A Debian changelog, compressed with gzip -9n, whose newest entry is
    this version, dated the release date."""
    with open(path, "rb") as f:
        raw = f.read()
    # gzip -n stores no name and no time; -9 marks maximum compression.
    check(raw[:3] == b"\x1f\x8b\x08" and raw[3] & 0x08 == 0 and raw[4:8] == b"\0\0\0\0"
          and raw[8] == 2, "changelog.gz is not made with gzip -9n: %r" % raw[:10])
    text = gzip.decompress(raw).decode()
    first = text.split("\n", 1)[0]
    check(re.fullmatch(r"aclferry \(%s\) unstable; urgency=\w+" % re.escape(project_version()),
                       first), "changelog's newest entry: %r" % first)
    date = release_date()
    trailer = re.search(r"^ -- .+ <.+>  (.+)$", text, re.M)
    want = "%s, %02d %s %d 00:00:00 +0000" % (
        date.strftime("%a"), date.day, date.strftime("%b"), date.year)
    check(trailer and trailer.group(1) == want,
          "changelog's newest entry is not dated %s: %r" % (want, trailer and trailer.group(0)))


def check_lintian(deb):
    """lintian reports no error and no warning; what it says at lower levels
    is shown."""
    if shutil.which("lintian") is None:
        check(False, "lintian is not installed (./scripts/install-deps.sh installs it)")
        return
    p = subprocess.run(["lintian", "--fail-on", "error,warning", "--display-info", "--pedantic",
                        deb], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    said = [l for l in p.stdout.splitlines()
            if l and not l.startswith("running with root privileges")]
    for line in said:
        print("lintian: " + line)
    bad = [l for l in said if re.match(r"[EW]: ", l)]
    check(p.returncode == 0 and not bad,
          "lintian (status %d) reports: %r" % (p.returncode, bad or said))


def check_deb(cpack, build):
    deb = make_package(cpack, build, "*.deb")
    version = project_version()
    arch = subprocess.run(["dpkg", "--print-architecture"], stdout=subprocess.PIPE,
                          text=True, check=True).stdout.strip()
    check(os.path.basename(deb) == "aclferry_%s_%s.deb" % (version, arch),
          "package file name %s" % os.path.basename(deb))

    def field(name):
        return subprocess.run(["dpkg-deb", "-f", deb, name], stdout=subprocess.PIPE,
                              text=True, check=True).stdout.strip()

    check(field("Package") == "aclferry", "Package: %s" % field("Package"))
    check(field("Version") == version, "Version: %s" % field("Version"))
    check(field("Architecture") == arch, "Architecture: %s" % field("Architecture"))
    check("MIT" in field("Description"), "the description names no license")
    depends = {re.split(r"[ (]", d.strip())[0] for d in field("Depends").split(",") if d.strip()}

    listing = subprocess.run(["dpkg-deb", "-c", deb], stdout=subprocess.PIPE, text=True,
                             check=True).stdout
    files = sorted(line.split()[-1] for line in listing.splitlines() if line.startswith("-"))
    expected = sorted([
        "./usr/bin/aclferry",
        "./usr/bin/aclferry-dacl",
        "./usr/share/doc/aclferry/README.md",
        "./usr/share/doc/aclferry/changelog.gz",
        "./usr/share/doc/aclferry/copyright",
        "./usr/share/man/man1/aclferry.1.gz",
        "./usr/share/man/man1/aclferry-dacl.1.gz",
    ])
    check(files == expected, "package files %r, expected %r" % (files, expected))

    with tempfile.TemporaryDirectory(prefix="aclferry-deb-") as root:
        subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
        doc = os.path.join(root, "usr/share/doc/aclferry")
        with open(os.path.join(doc, "copyright"), "rb") as f:
            check(f.read() == source_bytes("LICENSE"), "copyright is not the LICENSE")
        for page in ("aclferry.1.gz", "aclferry-dacl.1.gz"):
            check_man_page(os.path.join(root, "usr/share/man/man1", page))
        check_changelog(os.path.join(doc, "changelog.gz"))
        for program in ("aclferry", "aclferry-dacl"):
            binary = os.path.join(root, "usr/bin", program)
            check_elf_stripped(binary, "the .deb")
            check_hardened(binary)

        # Every library the programs link directly comes from a package they
        # depend on (the libraries those load are their own packages' concern).
        loaded = {}
        for program in ("aclferry", "aclferry-dacl"):
            binary = os.path.join(root, "usr/bin", program)
            needed = set(re.findall(r"NEEDED\s+(\S+)", subprocess.run(
                ["objdump", "-p", binary], stdout=subprocess.PIPE, text=True).stdout))
            check(needed, "%s: objdump shows no NEEDED libraries" % program)
            ldd = subprocess.run(["ldd", binary], stdout=subprocess.PIPE, text=True).stdout
            for name, lib in re.findall(r"(\S+) => (/\S+)", ldd):
                if name in needed:
                    loaded.setdefault(lib, program)
        owners = library_packages(loaded)
        for lib, program in sorted(loaded.items()):
            check(owners.get(lib) in depends,
                  "%s loads %s (package %s), not in Depends: %s"
                  % (program, lib, owners.get(lib), field("Depends")))

        p = subprocess.run([os.path.join(root, "usr/bin/aclferry")], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
        check((p.returncode, p.stdout, p.stderr) == (0, USAGE, b""),
              "installed aclferry without arguments: %r" % ((p.returncode, p.stdout, p.stderr),))
        p = subprocess.run([os.path.join(root, "usr/bin/aclferry-dacl")],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        check(p.returncode == 2 and p.stderr.startswith(b"usage: aclferry-dacl "),
              "installed aclferry-dacl without arguments: %r" % ((p.returncode, p.stderr),))
        for ask, want in (("--version", b"aclferry %s\n" % version.encode()),
                          ("--help", USAGE + b"\n")):
            p = subprocess.run([os.path.join(root, "usr/bin/aclferry"), ask],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            check((p.returncode, p.stderr) == (0, b"") and p.stdout.startswith(want),
                  "installed aclferry %s: %r" % (ask, (p.returncode, p.stdout, p.stderr)))

    check_lintian(deb)
    check_cmake_install(cpack, build, ("aclferry", "aclferry-dacl"), check_elf_stripped)


def check_zip(cpack, build):
    package = make_package(cpack, build, "*.zip")
    folder = "aclferry-%s-win64" % project_version()
    check(os.path.basename(package) == folder + ".zip",
          "package file name %s" % os.path.basename(package))
    with zipfile.ZipFile(package) as z:
        names = sorted(n for n in z.namelist() if not n.endswith("/"))
        expected = sorted(folder + "/" + n for n in
                          ("aclferry.exe", "aclferry-dacl.exe", "README.md", "LICENSE.txt"))
        check(names == expected, "zip holds %r, expected %r" % (names, expected))
        if names != expected:
            return
        check(z.read(folder + "/LICENSE.txt") == source_bytes("LICENSE"),
              "LICENSE.txt is not the LICENSE")
        check(z.read(folder + "/README.md") == source_bytes("README.md"),
              "README.md is not the README")
        with tempfile.TemporaryDirectory(prefix="aclferry-zip-") as root:
            z.extractall(root)
            for program in ("aclferry.exe", "aclferry-dacl.exe"):
                check_pe_stripped(os.path.join(root, folder, program), "the .zip")
            exe = os.path.join(root, folder, "aclferry.exe")
            env = dict(os.environ, WINEDEBUG="-all", DISPLAY="")
            p = subprocess.run(["wine", exe], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=env)
            out = p.stdout.replace(b"\r\n", b"\n")
            check((p.returncode, out) == (0, USAGE),
                  "unpacked aclferry.exe under Wine: %r" % ((p.returncode, p.stdout, p.stderr),))
            p = subprocess.run(["wine", exe, "--version"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=env)
            out = p.stdout.replace(b"\r\n", b"\n")
            want = b"aclferry %s\n" % project_version().encode()
            check((p.returncode, out) == (0, want),
                  "unpacked aclferry.exe --version under Wine: %r"
                  % ((p.returncode, p.stdout, p.stderr),))
    check_cmake_install(cpack, build, ("aclferry.exe", "aclferry-dacl.exe"), check_pe_stripped)


def main(argv):
    if len(argv) >= 2 and argv[0] == "man":
        for page in argv[1:]:
            check_man_page(page)
    elif len(argv) == 3 and argv[0] == "messages":
        check_messages(argv[1], argv[2])
    elif len(argv) == 3 and argv[0] == "deb":
        check_deb(argv[1], argv[2])
    elif len(argv) == 3 and argv[0] == "zip":
        check_zip(argv[1], argv[2])
    else:
        sys.exit(__doc__)
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
