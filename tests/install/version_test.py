"""One version everywhere: the banner each program prints, the generated
qp_version.hpp and the footer of every manual page name the version of
project() with its letter (QP_VERSION_TEXT).
"""

import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import install_lib  # noqa: E402


def main():
    version = os.environ["QP_VERSION_TEXT"]
    problems = []

    header = os.path.join(os.environ["QP_BUILD_DIR"], "include", "qp_version.hpp")
    with open(header, encoding="utf-8") as text:
        defined = re.search(r'^#define QP_VERSION_TEXT "([^"]*)"$', text.read(), re.M)
    if not defined or defined.group(1) != version:
        problems.append(f"{header} defines {defined and defined.group(1)!r}, "
                        f"expected {version!r}")

    banner = f"Quillpost Version {version}"
    for variable in ("QUILLPOST_BINARY", "QUILLPOST_MDA_BINARY", "QUILLPOST_TRACE_BINARY"):
        binary = os.environ[variable]
        # The usage text opens with the banner (quillpost-mda writes it to
        # standard error: its standard output is the transport's), and
        # --version is the banner alone.
        for args, stream in (([], "stderr" if variable == "QUILLPOST_MDA_BINARY" else "stdout"),
                             (["--version"], "stdout")):
            with tempfile.TemporaryDirectory() as scratch:
                run = subprocess.run([binary] + args, cwd=scratch, stdin=subprocess.DEVNULL,
                                     capture_output=True, timeout=60)
            text = getattr(run, stream).decode("latin-1")
            first = text.split("\n", 1)[0].rstrip("\r")
            if first != banner:
                problems.append(f"{os.path.basename(binary)} {' '.join(args)} prints {first!r} first "
                                f"on {stream}, expected {banner!r}")
        if run.stdout.decode("latin-1") != banner + "\n" or run.returncode != 0:
            problems.append(f"{os.path.basename(binary)} --version: {run.returncode} {run.stdout!r}")

    pages = install_lib.built_pages()
    for page in pages:
        with open(page, encoding="utf-8") as text:
            title = next((line for line in text if line.startswith(".TH ")), "")
        if f'"Quillpost {version}"' not in title:
            problems.append(f"{os.path.basename(page)}: {title.strip()!r} does not "
                            f"name Quillpost {version}")
    if not pages:
        problems.append("no manual pages in QP_MAN_DIR")

    return install_lib.report(problems, f"ok: {banner} in the header, the three programs and {len(pages)} pages")


if __name__ == "__main__":
    sys.exit(main())
