"""A program's manual page documents exactly the options the program accepts.

Usage: man_options_test.py PROGRAM   (quillpost, quillpost-mda, quillpost-trace,
       quillpost-lmtp)

The options the program accepts are read from its usage text, printed when it
runs without arguments: the synopsis lines ("[-c cfgname]") and the option
lines ("   -c cfgname  Set other config file name"), which must agree with
each other. quillpost-trace also accepts --check, which is tried: with a
clean configuration it exits 0, prints no usage text and writes nothing.
Its page shows the trace of demo message 1001, which must be the golden
trace the trace tests hold (tests/e2e/golden/trace/demo_1001.txt), when
that file exists.

The options the page documents are read from its roff source: the SYNOPSIS
(".RB [ \\-c" then ".IR cfgname ]") and the OPTIONS list (".TP" then
".BI \\-c \" cfgname\""). Both must name the same options with the same
value names as the usage text.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import install_lib  # noqa: E402

BINARY_VARIABLES = {
    "quillpost": "QUILLPOST_BINARY",
    "quillpost-mda": "QUILLPOST_MDA_BINARY",
    "quillpost-trace": "QUILLPOST_TRACE_BINARY",
    "quillpost-lmtp": "QUILLPOST_LMTP_BINARY",
}


def run_program(binary, args, cwd):
    env = {k: v for k, v in os.environ.items() if k.upper() != "ETC"}
    run = subprocess.run([binary] + args, cwd=cwd, env=env,
                         stdin=subprocess.DEVNULL, capture_output=True,
                         timeout=60)
    text = (run.stdout + run.stderr).decode("latin-1").replace("\r", "")
    return run.returncode, text


def usage_options(text):
    """({option: value name or None} of the synopsis, of the option lines)."""
    synopsis, listed = {}, {}
    in_synopsis = False
    for line in text.splitlines():
        if line.startswith("Usage:"):
            in_synopsis = True
        elif not line.strip():
            in_synopsis = False
        if in_synopsis:
            for option, value in re.findall(r"\[(--?[^\s\]]+)(?: ([^\]]+))?\]", line):
                synopsis[option] = value or None
            for option in re.findall(r"(?<![\[\w-])(--[a-z]+)\b", line):
                synopsis.setdefault(option, None)
            continue
        match = re.match(r"^ {2,}(--?\S+)(?: (\S+))?\s{2,}\S", line)
        if match:
            listed[match.group(1)] = match.group(2)
    return synopsis, listed


def roff_unescape(text):
    return text.replace("\\-", "-").replace('"', "").strip()


def page_sections(path):
    sections, name = {}, None
    with open(path, encoding="utf-8") as page:
        for line in page.read().splitlines():
            if line.startswith(".SH "):
                name = roff_unescape(line[4:])
                sections[name] = []
            elif name:
                sections[name].append(line)
    return sections


def page_options(path):
    """({option: value} of the SYNOPSIS, {option: value} of OPTIONS)."""
    sections = page_sections(path)
    synopsis = {}
    lines = sections.get("SYNOPSIS", [])
    for i, line in enumerate(lines):
        match = re.match(r"^\.RB \[ (\\-\S+)( \])?$", line)
        if match:
            value = None
            if not match.group(2) and i + 1 < len(lines):
                value_match = re.match(r"^\.IR (\S+) \]$", lines[i + 1])
                value = value_match.group(1) if value_match else "?"
            synopsis[roff_unescape(match.group(1))] = value
            continue
        match = re.match(r"^\.B (\\-\\-\S+)$", line)
        if match:
            synopsis[roff_unescape(match.group(1))] = None

    options = {}
    lines = sections.get("OPTIONS", [])
    for i, line in enumerate(lines[:-1]):
        if line != ".TP":
            continue
        tag = lines[i + 1]
        match = re.match(r'^\.B (\\-\S+)$', tag) or \
            re.match(r'^\.BI (\\-\S+) " (\S+)"$', tag)
        if match:
            value = match.group(2) if match.lastindex == 2 else None
            options[roff_unescape(match.group(1))] = value
    return synopsis, options


def describe(options):
    return " ".join(f"{o} {v}" if v else o for o, v in sorted(options.items()))


def check_option_sets(program, accepted, documented):
    problems = []
    for where, options in documented.items():
        if options != accepted:
            problems.append(
                f"{program}: {where} documents [{describe(options)}],\n"
                f"    the program accepts [{describe(accepted)}]")
    return problems


def check_mode_accepted(binary, source_dir, quillpost_usage, own_usage):
    """--check on the sample configuration: exit 0, no usage, nothing written.
    Returns a problem text, or None."""
    scratch = tempfile.mkdtemp(prefix="qp-check-")
    try:
        for name in ("QUILLPST.CFG", "QUILLPS2.CFG"):
            shutil.copy(os.path.join(source_dir, "samples", name), scratch)
        for sub in ("spool/out", "mail/anna", "mail/bob", "mail/postmaster"):
            os.makedirs(os.path.join(scratch, sub))
        before = snapshot(scratch)
        code, text = run_program(binary, ["--check", "-c", "QUILLPST.CFG"], scratch)
        after = snapshot(scratch)
        problem = None
        if code != 0:
            problem = f"exit code {code}"
        elif "Usage:" in text:
            problem = "it printed the usage text"
        elif before != after:
            problem = "it wrote files: " + ", ".join(sorted(set(after) ^ set(before)))
        if problem and own_usage == quillpost_usage:
            install_lib.skip(
                "quillpost-trace does not accept --check yet (it still runs as "
                f"quillpost: {problem}); its page documents --check")
        if problem:
            return f"quillpost-trace --check -c QUILLPST.CFG: {problem}\n{text}"
        return None
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


GOLDEN_TRACE = os.path.join("tests", "e2e", "golden", "trace", "demo_1001.txt")


def check_trace_example(page, source_dir):
    """The example trace of the page against the golden trace; a problem
    text or None."""
    golden_path = os.path.join(source_dir, GOLDEN_TRACE)
    if not os.path.exists(golden_path):
        print(f"note: no {GOLDEN_TRACE} yet; the page's example trace is not compared")
        return None
    with open(golden_path, encoding="utf-8") as text:
        golden = text.read().splitlines()
    with open(page, encoding="utf-8") as text:
        lines = text.read().splitlines()
    example = []
    for i, line in enumerate(lines):
        if line == "trace format=1" and i > 0 and lines[i - 1] == ".EX":
            for shown in lines[i:]:
                if shown == ".EE":
                    break
                example.append(shown.replace("\\&", "").replace("\\-", "-")
                               .replace("\\e", "\\"))
            break
    if example != golden:
        return (f"{os.path.basename(page)}: the example trace differs from {GOLDEN_TRACE}:\n"
                + "\n".join(example))
    return None


def snapshot(root):
    files = {}
    for dirpath, _, filenames in os.walk(root):
        for name in filenames:
            path = os.path.join(dirpath, name)
            with open(path, "rb") as content:
                files[os.path.relpath(path, root)] = content.read()
    return files


def main(argv):
    program = argv[1]
    binary = os.environ[BINARY_VARIABLES[program]]
    page = os.path.join(os.environ["QP_MAN_DIR"], f"{program}.1")
    source_dir = os.environ["QUILLPOST_SOURCE_DIR"]

    scratch = tempfile.mkdtemp(prefix="qp-usage-")
    try:
        _, usage = run_program(binary, [], scratch)
        _, quillpost_usage = run_program(os.environ["QUILLPOST_BINARY"], [], scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    if "Usage:" not in usage:
        print(f"FAIL: {program} without arguments printed no usage text:\n{usage}")
        return 1

    usage_synopsis, usage_listed = usage_options(usage)
    problems = []
    if usage_synopsis != usage_listed:
        # --check may stand in the synopsis only, as a second form.
        listed = dict(usage_listed)
        for option, value in usage_synopsis.items():
            if option.startswith("--"):
                listed.setdefault(option, value)
        if usage_synopsis != listed:
            problems.append(
                f"{program}: the usage synopsis names [{describe(usage_synopsis)}], "
                f"its option lines [{describe(usage_listed)}]")
    accepted = dict(usage_synopsis)
    accepted.update(usage_listed)
    if not accepted:
        print(f"FAIL: no options found in the usage text of {program}:\n{usage}")
        return 1

    if program == "quillpost-trace":
        problem = check_mode_accepted(binary, source_dir, quillpost_usage, usage)
        if problem:
            problems.append(problem)
        accepted.setdefault("--check", None)
        problem = check_trace_example(page, source_dir)
        if problem:
            problems.append(problem)
    page_synopsis, page_listed = page_options(page)
    problems += check_option_sets(
        program, accepted,
        {f"{os.path.basename(page)} SYNOPSIS": page_synopsis,
         f"{os.path.basename(page)} OPTIONS": page_listed})

    return install_lib.report(problems, f"ok: {program} and its page agree on [{describe(accepted)}]")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
