"""Mail sent over SMTP to a private Postfix is delivered by quillpost-mda
(POP3TYPE = MAILDIR, the sample's flags=Rq pipe service, run as a service
account) into the user's Maildir, and a private Dovecot serves it over POP3.

Every message sent lands once in new/ (nothing left in tmp/) and comes back
once over POP3. On disk a message is Postfix's Return-Path and Received
lines, then the headers and body exactly as sent with LF line ends: no
envelope line and no quoting, so body lines "From ...", ">From ..." and
">>From ..." are kept as they are, and so are lines of dots and 8-bit bytes.
A body sent without a final line end gets the one CR LF that SMTP's DATA
needs and nothing more. Over POP3 a message is its file on disk with CR LF
line ends, byte for byte. A recipient quillpost does not know is bounced
with 5.1.1 and leaves nothing anywhere: no mailbox, no error mail, no spool
file, nothing more in the known user's Maildir."""

import os
import re
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import harness_lib  # noqa: E402
import postfix_lib  # noqa: E402

SENDER = "tester@example.invalid"
RECIPIENT = "anna@localhost"
UNKNOWN = "bob@localhost"

# Bodies as sent. Each message gets its own Subject and Message-ID; with
# Date and Message-ID given, Postfix adds no header of its own below them.
BODIES = {
    "plain": b"Hello, Anna.\r\n",
    "from lines": b"From the first body line.\r\n\r\nFrom joe@remote.test Tue Dec 22 17:47:23 2026\r\n"
                  b"after it\r\nFrom \r\n",
    "quoted from lines": b">From quoted once\r\n>>From quoted twice\r\n\r\n>From after an empty line\r\n",
    "no final line end": b"first line\r\n\r\nFrom here, and no final line end",
    "dots and bytes": b".one dot first\r\n..two dots first\r\n.\r\n\xc3\xa4\xc3\xb6\xc3\xbc\xff\r\n"
                      + b"x" * 990 + b"\r\n\r\n\r\n",
}

# Lines Postfix puts above the headers sent: the Return-Path of flags=R and
# its Received line (with continuation lines).
ADDED_LINE = re.compile(rb"(Return-Path|Received): |[ \t]")


def headers_for(subject, number):
    return ("From: Tester <%s>\r\nTo: Anna <%s>\r\nSubject: %s\r\n"
            "Date: Tue, 22 Dec 2026 17:47:23 +0000\r\nMessage-ID: <maildir-%d@example.invalid>\r\n"
            % (SENDER, RECIPIENT, subject, number))


def as_delivered(headers, body):
    """What quillpost-mda gets from Postfix below its added lines: the
    message as sent, ended by the CR LF that DATA adds when the body lacks
    one, with LF line ends."""
    sent = headers.encode() + b"\r\n" + body
    if not sent.endswith(b"\r\n"):
        sent += b"\r\n"
    return sent.replace(b"\r\n", b"\n")


def check_added_lines(added, name):
    assert added.startswith(b"Return-Path: <%s>\n" % SENDER.encode()), "%s: added lines %r" % (name, added)
    for line in added.splitlines():
        assert ADDED_LINE.match(line), "%s: unexpected line %r above the sent headers" % (name, line)


def maildir_files(pf, user, sub):
    directory = os.path.join(pf.user_maildir(user), sub)
    result = {}
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name), "rb") as f:
            result[name] = f.read()
    return result


def test():
    harness_lib.require_dovecot()
    with postfix_lib.instance("maildir_pop3", cls=postfix_lib.MaildirPostfix) as pf:
        sent = {}
        queue_ids = []
        for number, (subject, body) in enumerate(BODIES.items()):
            headers = headers_for(subject, number)
            queue_ids.append((pf.send(RECIPIENT, body, sender=SENDER, headers=headers), RECIPIENT))
            sent[subject] = as_delivered(headers, body)
        queue_ids.append((pf.send(UNKNOWN, b"For nobody here.\r\n", sender=SENDER), UNKNOWN))
        for queue_id, recipient in queue_ids:
            lines = pf.wait_for_status(queue_id, recipient)
            assert len(lines) == 1, lines
            if recipient == RECIPIENT:
                assert "status=sent" in lines[0], "not delivered: %s" % lines[0]
            else:
                assert re.search(r"dsn=5\.1\.1, status=bounced", lines[0]), lines[0]
                assert 'quillpost-mda: Unknown user "bob".' in lines[0], lines[0]
        assert pf.queue_is_empty(), "mail left in the queue"

        # On disk, before any reader has touched the Maildir.
        assert maildir_files(pf, "anna", "tmp") == {}, "left in tmp/"
        assert maildir_files(pf, "anna", "cur") == {}, "in cur/ before any reader"
        on_disk = maildir_files(pf, "anna", "new")
        assert len(on_disk) == len(BODIES), "new/ holds %d files for %d messages: %s" \
            % (len(on_disk), len(BODIES), sorted(on_disk))
        unmatched = dict(on_disk)
        for subject, tail in sent.items():
            found = [name for name, data in unmatched.items() if data.endswith(tail)]
            assert len(found) == 1, "%s: %d files end with the message as sent\nwant tail %r\nfiles %r" \
                % (subject, len(found), tail, on_disk)
            data = unmatched.pop(found[0])
            check_added_lines(data[:-len(tail)], subject)
        assert sorted(os.listdir(pf.maildir)) == ["anna"], \
            "mailboxes besides anna's (the unknown user, error mail): %s" % os.listdir(pf.maildir)
        assert os.listdir(pf.spooldir) == [], os.listdir(pf.spooldir)

        records = pf.quillpost_records()
        assert len(records) == len(BODIES) + 1, records
        delivered = [r for r in records if r.startswith("Cfg=inbound From=%s To=%s " % (SENDER, RECIPIENT))
                     and r.endswith(" Stat=Ok")]
        refused = [r for r in records if " To=%s " % UNKNOWN in r and r.endswith(" Stat=Bad")]
        assert len(delivered) == len(BODIES) and len(refused) == 1, records

        # Over POP3: every file once, as on disk with CR LF line ends.
        pf.start_dovecot(["anna", "bob"])
        served = pf.pop3_messages("anna")
        want = sorted(data.replace(b"\n", b"\r\n") for data in on_disk.values())
        assert sorted(served) == want, "served messages differ\nwant %r\ngot  %r\nDovecot log:\n%s" \
            % (want, sorted(served), pf.dovecot.log_text())
        assert pf.pop3_messages("bob") == [], "the unknown user has mail"
        print("%d messages delivered over SMTP into a Maildir and served once, byte for byte; "
              "the unknown user bounced with 5.1.1" % len(served), flush=True)


if __name__ == "__main__":
    postfix_lib.main(test)
