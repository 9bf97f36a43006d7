"""The manual pages are clean under "groff -man -ww -z" and "mandoc -Tlint":
no warning, no style message. Checks the pages configured in the build tree
(QP_MAN_DIR); .ci/install_check checks the installed ones as well.
"""

import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import install_lib  # noqa: E402

LINTERS = (
    ("groff", ["groff", "-man", "-ww", "-z"]),
    ("mandoc", ["mandoc", "-Tlint"]),
)


def main():
    pages = install_lib.built_pages()
    if len(pages) != len(install_lib.MAN_PAGES):
        print(f"FAIL: expected {len(install_lib.MAN_PAGES)} pages, found {pages}")
        return 1
    missing = [name for name, command in LINTERS if not shutil.which(command[0])]
    if missing:
        install_lib.skip(f"{' and '.join(missing)} not installed "
                         "(Debian: groff-base, mandoc)")
    problems = []
    for page in pages:
        for name, command in LINTERS:
            run = subprocess.run(command + [page], capture_output=True, text=True)
            output = (run.stdout + run.stderr).strip()
            if run.returncode != 0 or output:
                problems.append(f"{' '.join(command)} {os.path.basename(page)} "
                                f"(exit {run.returncode}):\n{output}")
    return install_lib.report(problems, f"ok: {len(pages)} pages clean under groff -ww and mandoc -Tlint")


if __name__ == "__main__":
    sys.exit(main())
