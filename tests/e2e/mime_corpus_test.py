#!/usr/bin/env python3
"""Every message of the shared MIME corpus (test messages of public MIME
libraries, broken ones included; read where it lies, never copied) through
the real binary under a forced table and under single pages (UTF-8 among
them). The copy of
each must be delivered, keep its structure as Python's email package reads
it, keep every byte of its non-text entities, and give each text entity a
true label: translated with the target's name, or - where the entity's
structure is malformed and the copy leaves it alone - its own bytes and
its own label.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mime_lib import Install, Plan, check_copy, skip_or_fail  # noqa: E402

PLANS = (
    Plan("forced KOI-WIN", "KOI-WIN", forced=("KOI", "WIN")),
    Plan("single page ALT", "ALT", target="ALT"),
    Plan("single page UTF", "UTF", target="UTF"),
)


def corpus_dir():
    candidates = [os.environ.get("QP_MIME_CORPUS", "")]
    source = os.environ.get("QUILLPOST_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
    for up in ("..", "../.."):
        candidates.append(os.path.join(source, up, "shared", "mime-corpus"))
    for c in candidates:
        if c and os.path.isdir(c):
            return os.path.abspath(c)
    return None


def messages(root):
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d != "licenses")
        for name in sorted(files):
            if name.endswith(".md"):
                continue
            yield os.path.join(folder, name)


def main():
    root = corpus_dir()
    if root is None:
        skip_or_fail("the MIME corpus (../shared/mime-corpus beside the repository, or QP_MIME_CORPUS) is absent")
    inst = Install()
    failures = []
    count = 0
    for path in messages(root):
        with open(path, "rb") as f:
            message = f.read()
        count += 1
        for plan in PLANS:
            try:
                copy = inst.run(message, plan)
            except AssertionError as e:
                failures.append(f"[{plan.label}] {os.path.relpath(path, root)}: {e}")
                continue
            for problem in check_copy(message, copy, plan, lenient=True):
                failures.append(f"[{plan.label}] {os.path.relpath(path, root)}: {problem}")
    for f in failures:
        print("FAIL", f)
    print(f"{count} messages, {len(failures)} failures")
    if count == 0:
        skip_or_fail(f"no messages under {root}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
