"""The Debian package: cpack -G DEB in the build tree gives a .deb with the
three programs, the manual pages and every sample file, its dependencies
from dpkg-shlibdeps, nothing outside /usr but its conffiles, the Debian
version (0.5.0~a), and no lintian error or warning.

The package is built into a scratch directory, so the build tree's own
_CPack_Packages and .deb files are left alone.
"""

import glob
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import install_lib  # noqa: E402


def main():
    build_dir = os.environ["QP_BUILD_DIR"]
    source_dir = os.environ["QUILLPOST_SOURCE_DIR"]
    cpack = os.environ.get("QP_CPACK") or shutil.which("cpack")
    for tool, path in (("cpack", cpack), ("dpkg-deb", shutil.which("dpkg-deb")),
                       ("dpkg-shlibdeps (package dpkg-dev)",
                        shutil.which("dpkg-shlibdeps"))):
        if not path:
            install_lib.skip(f"{tool} is not installed")

    scratch = tempfile.mkdtemp(prefix="qp-package-")
    try:
        run = subprocess.run(
            [cpack, "-G", "DEB", "-B", scratch,
             "--config", os.path.join(build_dir, "CPackConfig.cmake")],
            cwd=build_dir, capture_output=True, text=True)
        if run.returncode != 0:
            print(run.stdout + run.stderr)
            print("FAIL: cpack -G DEB failed")
            return 1
        debs = glob.glob(os.path.join(scratch, "*.deb"))
        if len(debs) != 1:
            print(f"FAIL: expected one .deb, cpack made {debs}")
            return 1
        problems = install_lib.check_package(debs[0], source_dir,
                                             os.environ.get("QP_PACKAGE_VERSION"))
        lintian = shutil.which("lintian")
        if lintian:
            checked = subprocess.run([lintian, "--fail-on", "error,warning", debs[0]],
                                     capture_output=True, text=True)
            print("lintian:", (checked.stdout + checked.stderr).strip() or "clean")
            if checked.returncode != 0:
                problems.append("lintian reports errors or warnings")
        elif os.environ.get("CI") == "true":
            problems.append("lintian is not installed (CI installs it)")
        return install_lib.report(problems, f"ok: {os.path.basename(debs[0])}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
