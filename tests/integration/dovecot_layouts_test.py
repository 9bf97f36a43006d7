"""quillpost, running as an unprivileged service account, delivers into
MAILDIR and MBOX mailboxes; a private Dovecot serves them over POP3 and
every message comes back once, byte for byte apart from what the layout
defines (the envelope line is left out, mbox quoting of ">*From " lines,
line ends): bodies with "From " lines, with ">From " lines, without a final
line end, with LF line ends, with an envelope line, from a file and from
standard input, and error mail to the postmaster."""

import os
import re
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dovecot_lib  # noqa: E402

MESSAGES = [
    b"From: joe@host1\r\nTo: anna@host2\r\nSubject: plain\r\n\r\nHello, Anna.\r\n",
    b"From: joe@host1\r\nTo: anna@host2\r\nSubject: from lines\r\n\r\nFrom the start.\r\n\r\n"
    b"From joe@remote.test Tue Dec 22 17:47:23 2026\r\nafter it\r\n",
    b"From: joe@host1\r\nTo: anna@host2\r\nSubject: quoted\r\n\r\n>From quoted\r\n>>From twice\r\n",
    b"From: joe@host1\r\nTo: anna@host2\r\nSubject: no end\r\n\r\nno final line end",
    b"From: joe@host1\nTo: anna@host2\nSubject: lf only\n\nunix lines\nFrom here\n",
    b"From joe@host1 Tue Dec 22 17:47:23 2026\r\nFrom: joe@host1\r\nTo: anna@host2\r\nSubject: envelope\r\n\r\n"
    b"body\r\n",
]
FROM_STDIN = 2   # this message arrives on standard input (and -k for the one after)


def crlf_lines(data):
    """The bytes with every line ending in CR LF, as POP3 sends them."""
    lines = re.split(b"\r?\n", data)
    if lines and lines[-1] == b"":
        lines.pop()
    return b"".join(line + b"\r\n" for line in lines)


def without_envelope(data):
    first, _, rest = data.partition(b"\n")
    if re.match(rb"(?i)from ", first):
        return rest
    return data


def unquote(data):
    """Undoes the mbox quoting: one '>' less on every >+From line."""
    return re.sub(rb"(?m)^>(>*From )", rb"\1", data)


def expected(message):
    return crlf_lines(without_envelope(message))


def normalise_served(layout, data):
    if layout == "MBOX":
        data = unquote(data)
    return data


def check_layout(binary, account, layout):
    root = dovecot_lib.make_root()
    server = None
    try:
        maildir = os.path.join(root, "mail") + "/"
        for sub in ("etc", "mail", "spool", "in"):
            os.makedirs(os.path.join(root, sub))
        cfg = os.path.join(root, "etc", "QUILLPST.CFG")
        with open(cfg, "w") as out:
            out.write("MAILDIR = %s\r\nSPOOLDIR = %s/spool/\r\nUSERS = Anna\r\nLOCALS = host2\r\n"
                      "POSTMASTERS = PostMaster\r\nPOP3TYPE = %s\r\n" % (maildir, root, layout))
        with open(os.path.join(root, "etc", "QUILLPS2.CFG"), "w") as out:
            out.write("CONFIG = inbound\r\nFROM = *\r\nTO = *\r\nACTION = POP3\r\nTARGET = *\r\n")
        for n, message in enumerate(MESSAGES):
            with open(os.path.join(root, "in", "%d.txt" % n), "wb") as out:
                out.write(message)
        with open(os.path.join(root, "in", "jon.txt"), "wb") as out:
            out.write(b"From: joe@host1\r\nTo: jon@host2\r\nSubject: lost\r\n\r\nFor Jon.\r\n")
        account.own(root)

        for n in range(len(MESSAGES)):
            name = os.path.join(root, "in", "%d.txt" % n)
            if n == FROM_STDIN:
                result = dovecot_lib.run_as(account, [binary, "-c", cfg, "inbound"], stdin=MESSAGES[n])
            elif n == FROM_STDIN + 1:
                result = dovecot_lib.run_as(account, [binary, "-c", cfg, "-k", "inbound", name])
            else:
                result = dovecot_lib.run_as(account, [binary, "-c", cfg, "inbound", name])
            if result.returncode != 0:
                raise AssertionError("%s: delivery %d failed: %s" % (layout, n, result.stdout.decode("latin-1")))
        result = dovecot_lib.run_as(account, [binary, "-c", cfg, "inbound", os.path.join(root, "in", "jon.txt")])
        if result.returncode != 0:
            raise AssertionError("%s: unknown user run failed" % layout)

        server = dovecot_lib.PrivateDovecot(root, layout, maildir, account, ["anna", "postmaster"])
        client = dovecot_lib.Pop3(server.port, "anna")
        served = client.all_messages()
        client.quit()
        want = sorted(expected(m) for m in MESSAGES)
        got = sorted(normalise_served(layout, m) for m in served)
        if got != want:
            raise AssertionError("%s: served messages differ\nwant %r\ngot  %r\nDovecot log:\n%s"
                                 % (layout, want, got, server.log_text()))

        client = dovecot_lib.Pop3(server.port, "postmaster")
        errors = client.all_messages()
        client.quit()
        if len(errors) != 1 or b"Unknown user \"jon\"." not in errors[0] or errors[0].startswith(b"From "):
            raise AssertionError("%s: postmaster mailbox: %r" % (layout, errors))
        print("%s: %d messages and one error message served intact" % (layout, len(served)))
    finally:
        if server is not None:
            server.stop()
        shutil.rmtree(root, ignore_errors=True)


def main():
    binary = dovecot_lib.require_peers()
    account = dovecot_lib.ServiceAccount()
    try:
        for layout in ("MAILDIR", "MBOX"):
            check_layout(binary, account, layout)
    finally:
        account.remove()
    return 0


if __name__ == "__main__":
    sys.exit(main())
