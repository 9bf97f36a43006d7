"""quillpost, running as an unprivileged service account, delivers into
MAILDIR and MBOX mailboxes; a private Dovecot serves them over POP3 and
every message comes back once, byte for byte apart from what the layout
defines (the envelope line is left out, mbox quoting of ">*From " lines,
line ends): bodies with "From " lines, with ">From " lines, without a final
line end, with LF line ends, with an envelope line, from a file and from
standard input, and error mail to the postmaster."""

import os
import re
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import harness_lib  # noqa: E402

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


def check_layout(binary, layout):
    with harness_lib.scope():
        root = harness_lib.temp_root("dovecot-" + layout.lower())
        account = harness_lib.ServiceAccount.create("qpmail")
        maildir = os.path.join(root, "mail") + "/"
        cfg = harness_lib.quillpost_tree(root, layout, ["Anna"], postmasters="PostMaster")
        for n, message in enumerate(MESSAGES):
            with open(os.path.join(root, "in", "%d.txt" % n), "wb") as out:
                out.write(message)
        with open(os.path.join(root, "in", "jon.txt"), "wb") as out:
            out.write(b"From: joe@host1\r\nTo: jon@host2\r\nSubject: lost\r\n\r\nFor Jon.\r\n")
        account.own_tree(root)

        for n in range(len(MESSAGES)):
            name = os.path.join(root, "in", "%d.txt" % n)
            if n == FROM_STDIN:
                result = harness_lib.run_as(account, [binary, "-c", cfg, "inbound"], stdin=MESSAGES[n])
            elif n == FROM_STDIN + 1:
                result = harness_lib.run_as(account, [binary, "-c", cfg, "-k", "inbound", name])
            else:
                result = harness_lib.run_as(account, [binary, "-c", cfg, "inbound", name])
            assert result.returncode == 0, "%s: delivery %d failed: %s" % (layout, n, result.stdout.decode("latin-1"))
        result = harness_lib.run_as(account, [binary, "-c", cfg, "inbound", os.path.join(root, "in", "jon.txt")])
        assert result.returncode == 0, "%s: unknown user run failed" % layout

        server = harness_lib.PrivateDovecot.standalone(root, layout, maildir, account, ["anna", "postmaster"])
        served = server.pop3_messages("anna")
        want = sorted(expected(m) for m in MESSAGES)
        got = sorted(normalise_served(layout, m) for m in served)
        assert got == want, "%s: served messages differ\nwant %r\ngot  %r\nDovecot log:\n%s" \
            % (layout, want, got, server.log_text())

        errors = server.pop3_messages("postmaster")
        assert len(errors) == 1 and b"Unknown user \"jon\"." in errors[0] and not errors[0].startswith(b"From "), \
            "%s: postmaster mailbox: %r" % (layout, errors)
        print("%s: %d messages and one error message served intact" % (layout, len(served)))


def test():
    binary = harness_lib.require_quillpost_peers()
    for layout in ("MAILDIR", "MBOX"):
        check_layout(binary, layout)


if __name__ == "__main__":
    harness_lib.main(test)
