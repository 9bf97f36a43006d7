"""Shared pieces of the install tests and of .ci/install_check.

- skip(reason): exit 77 with the reason (CTest shows the test as skipped),
  or exit 1 under CI=true, where every test must run.
- report(problems, success): each problem on a "FAIL: " line and 1, or the
  success line and 0 when there are none: a test's exit code.
- built_pages(): the manual pages configured in the build tree (QP_MAN_DIR).
- check_package(deb, source_dir, version): the problems found in a built
  Debian package: programs, manual pages and every sample file present
  (scripts executable, templates filled in), nothing outside /usr but the
  default configuration and the logrotate file, those as conffiles, the
  LMTP socket and service units under /usr/lib/systemd/system (filled in,
  naming the installed program, enabled nowhere), control fields filled
  in. Empty list = good.

Run as a script, "install_lib.py check-package DEB SOURCE_DIR [VERSION]"
prints the problems and exits 1 when there are any.
"""

import fnmatch
import glob
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile

PROGRAMS = ("quillpost", "quillpost-mda", "quillpost-trace", "quillpost-lmtp")
MAN_PAGES = (
    "usr/share/man/man1/quillpost.1",
    "usr/share/man/man1/quillpost-mda.1",
    "usr/share/man/man1/quillpost-trace.1",
    "usr/share/man/man1/quillpost-lmtp.1",
    "usr/share/man/man5/quillpst.cfg.5",
    "usr/share/man/man5/quillps2.cfg.5",
)
EXAMPLES_DIR = "usr/share/doc/quillpost/examples"
# The systemd units of quillpost-lmtp: shipped, not enabled (an enabled
# unit would be a link under /etc/systemd, which the package has not).
UNIT_DIR = "usr/lib/systemd/system"
UNITS = ("quillpost-lmtp.socket", "quillpost-lmtp@.service")
# What the package places outside /usr, each a conffile.
CONFFILES = ("etc/quillpost/QUILLPST.CFG", "etc/quillpost/QUILLPS2.CFG", "etc/logrotate.d/quillpost")
OUTSIDE_USR = ("etc", "etc/quillpost", "etc/logrotate.d") + CONFFILES
# Sample files that are not shipped (editor and patch leftovers, dot files),
# the same patterns as the install rule of the examples.
NOT_SHIPPED = (".*", "*~", "*.orig", "*.rej")


def skip(reason):
    if os.environ.get("CI") == "true":
        print(f"FAIL (a skip is a failure under CI=true): {reason}")
        sys.exit(1)
    print(f"SKIP: {reason}")
    sys.exit(77)


def report(problems, success, prefix="FAIL: "):
    for problem in problems:
        print(prefix + problem)
    if problems:
        return 1
    print(success)
    return 0


def built_pages():
    return sorted(glob.glob(os.path.join(os.environ["QP_MAN_DIR"], "*.[1-9]")))


def sample_files(source_dir):
    """Paths of the files under samples/, relative to it, that are shipped."""
    root = os.path.join(source_dir, "samples")
    found = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames if not _excluded(d)]
        for name in filenames:
            if not _excluded(name):
                found.append(os.path.relpath(os.path.join(dirpath, name), root))
    return sorted(found)


def _is_script(path):
    with open(path, "rb") as content:
        return content.read(2) == b"#!"


def _excluded(name):
    return any(fnmatch.fnmatch(name, pattern) for pattern in NOT_SHIPPED)


def package_entries(deb):
    """{path without "./": (mode text, type char)} from dpkg-deb -c."""
    listing = subprocess.run(["dpkg-deb", "-c", deb], check=True,
                             capture_output=True, text=True).stdout
    entries = {}
    for line in listing.splitlines():
        fields = line.split(None, 5)
        if len(fields) < 6:
            continue
        path = fields[5].split(" -> ")[0]
        path = path[2:] if path.startswith("./") else path
        entries[path.rstrip("/")] = fields[0]
    return entries


def control_fields(deb):
    text = subprocess.run(["dpkg-deb", "-f", deb], check=True,
                          capture_output=True, text=True).stdout
    fields = {}
    key = None
    for line in text.splitlines():
        if line[:1] in (" ", "\t") and key:
            fields[key] += "\n" + line.strip()
            continue
        key, _, value = line.partition(":")
        fields[key] = value.strip()
    return fields


def check_package(deb, source_dir, version=None):
    problems = []
    entries = package_entries(deb)

    for path in entries:
        if path not in ("", ".") and path != "usr" and not path.startswith("usr/") and path not in OUTSIDE_USR:
            problems.append(f"file outside /usr: /{path}")
    conffiles = _control_file(deb, "conffiles").split()
    if sorted(conffiles) != sorted("/" + path for path in CONFFILES):
        problems.append(f"conffiles are {conffiles}, expected {['/' + p for p in CONFFILES]}")

    programs = sorted(p[len("usr/bin/"):] for p in entries
                      if p.startswith("usr/bin/"))
    if programs != sorted(PROGRAMS):
        problems.append(f"usr/bin holds {programs}, expected {sorted(PROGRAMS)}")
    for name in PROGRAMS:
        mode = entries.get(f"usr/bin/{name}")
        if mode and not (mode.startswith("-") and mode[3] == "x"):
            problems.append(f"usr/bin/{name} is not an executable file ({mode})")

    for page in MAN_PAGES:
        if page not in entries and page + ".gz" not in entries:
            problems.append(f"manual page missing: /{page}")

    units = sorted(p[len(UNIT_DIR) + 1:] for p in entries if p.startswith(UNIT_DIR + "/"))
    if units != sorted(UNITS):
        problems.append(f"{UNIT_DIR} holds {units}, expected {sorted(UNITS)}")
    for name in UNITS:
        mode = entries.get(f"{UNIT_DIR}/{name}")
        if mode and not (mode.startswith("-") and "x" not in mode):
            problems.append(f"/{UNIT_DIR}/{name} is not a plain 0644 file ({mode})")

    for sample in sample_files(source_dir):
        path = f"{EXAMPLES_DIR}/{sample[:-3] if sample.endswith('.in') else sample}"
        mode = entries.get(path)
        if mode is None:
            problems.append(f"example missing: /{path}")
        elif _is_script(os.path.join(source_dir, "samples", sample)) != (mode[3] == "x"):
            problems.append(f"example /{path} has mode {mode}: scripts (#!) "
                            "are executable, other files not")

    for path in entries:
        if path.startswith(EXAMPLES_DIR + "/"):
            continue
        if re.search(r"(^|/)(tests?|bench|fuzz)(/|$)|_tests$|_fuzz$", path):
            problems.append(f"test, benchmark or fuzz file in the package: /{path}")

    fields = control_fields(deb)
    for key in ("Package", "Version", "Architecture", "Maintainer",
                "Description"):
        if not fields.get(key):
            problems.append(f"control field {key} is missing or empty")
    # A dynamically linked program needs the libraries it loads; a static
    # one (the default link) needs nothing.
    dynamic = _dynamic_programs(deb)
    if dynamic and "libc6" not in fields.get("Depends", ""):
        problems.append(f"{', '.join(dynamic)} load shared libraries but Depends has "
                        f"no libc6 (shlibdeps not run?): {fields.get('Depends', '')!r}")
    if version and fields.get("Version") != version:
        problems.append(f"Version is {fields.get('Version')!r}, expected {version!r}")

    problems += _check_installed_pages(deb)
    return problems


def _control_file(deb, name):
    """The text of one file of the package's control archive ("" if none)."""
    scratch = tempfile.mkdtemp(prefix="qp-deb-")
    try:
        subprocess.run(["dpkg-deb", "-e", deb, scratch], check=True)
        path = os.path.join(scratch, name)
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8") as text:
            return text.read()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def _has_interpreter(path):
    """Whether the ELF file at path names a program interpreter (PT_INTERP):
    the dynamic loader, present in every dynamically linked program."""
    with open(path, "rb") as f:
        ident = f.read(64)
        if len(ident) < 64 or ident[:4] != b"\x7fELF" or ident[4] != 2:
            return False
        order = "little" if ident[5] == 1 else "big"
        phoff = int.from_bytes(ident[32:40], order)
        phentsize = int.from_bytes(ident[54:56], order)
        phnum = int.from_bytes(ident[56:58], order)
        for i in range(phnum):
            f.seek(phoff + i * phentsize)
            if int.from_bytes(f.read(4), order) == 3:
                return True
    return False


def _dynamic_programs(deb):
    """The packaged programs that are dynamically linked."""
    scratch = tempfile.mkdtemp(prefix="qp-deb-")
    try:
        subprocess.run(["dpkg-deb", "-x", deb, scratch], check=True)
        return [name for name in PROGRAMS
                if os.path.exists(os.path.join(scratch, "usr/bin", name))
                and _has_interpreter(os.path.join(scratch, "usr/bin", name))]
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def _check_installed_pages(deb):
    """The installed pages name the installed paths, not the build's."""
    problems = []
    scratch = tempfile.mkdtemp(prefix="qp-deb-")
    try:
        subprocess.run(["dpkg-deb", "-x", deb, scratch], check=True)
        page = os.path.join(scratch, "usr/share/man/man1/quillpost.1.gz")
        if os.path.exists(page):
            with gzip.open(page, "rt", encoding="utf-8") as text:
                content = text.read()
            if f"/{EXAMPLES_DIR}/" not in content:
                problems.append("quillpost.1 in the package does not name "
                                f"/{EXAMPLES_DIR}/")
            if "@" + "CMAKE_" in content or "@QP_" in content:
                problems.append("quillpost.1 in the package has unreplaced @...@ words")
        else:
            problems.append("no usr/share/man/man1/quillpost.1.gz in the package")
        for page in MAN_PAGES:
            path = os.path.join(scratch, page + ".gz")
            if os.path.exists(path):
                with gzip.open(path, "rt", encoding="utf-8") as text:
                    if re.search(r"@(CMAKE|QP)_[A-Z_]*@", text.read()):
                        problems.append(f"{os.path.basename(page)} in the package has unreplaced @...@ words")
        service = os.path.join(scratch, UNIT_DIR, "quillpost-lmtp@.service")
        if os.path.exists(service):
            with open(service, encoding="utf-8") as text:
                content = text.read()
            if "@QP_" in content:
                problems.append("quillpost-lmtp@.service has unreplaced @QP_...@ words")
            if not re.search(r"(?m)^ExecStart=/usr/bin/quillpost-lmtp ", content):
                problems.append("quillpost-lmtp@.service does not start /usr/bin/quillpost-lmtp")
        for root, _, names in os.walk(os.path.join(scratch, EXAMPLES_DIR)):
            for name in names:
                with open(os.path.join(root, name), encoding="latin-1") as text:
                    if "@QP_" in text.read():
                        problems.append(f"example {name} has unreplaced @QP_...@ words")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return problems


def main(argv):
    if len(argv) < 4 or argv[1] != "check-package":
        print("usage: install_lib.py check-package DEB SOURCE_DIR [VERSION]")
        return 2
    problems = check_package(argv[2], argv[3], argv[4] if len(argv) > 4 else None)
    return report(problems, f"package: {argv[2]} has the programs, manual pages and examples, "
                  "and nothing outside /usr", prefix="package: ")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
