"""Mail sent to a private Postfix over SMTP lands in the POP3D mailbox that
quillpost-mda writes: the body byte for byte, with the body line that starts
with "From " quoted once (by Postfix), and one envelope line. A bounce (the
null sender) is delivered too: Postfix names its sender MAILER-DAEMON, so
-f never gets an empty word."""
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import postfix_lib  # noqa: E402

LONG_LINE = b"x" * 1000
BODY = (b"First line of the body\r\n"
        b"From the start of a line, this is no envelope\r\n"
        b".a line that starts with a dot\r\n"
        b"\ttab first, blanks last   \r\n"
        + LONG_LINE + b"\r\n"
        b"\r\n"
        b"last line\r\n")
# As Postfix hands it to a pipe: LF line ends, ">" before "From ".
DELIVERED_BODY = BODY.replace(b"\r\n", b"\n").replace(b"\nFrom the", b"\n>From the")


def test():
    with postfix_lib.instance("postfix_delivery") as pf:
        queue_id = pf.send("anna@localhost", BODY)
        lines = pf.wait_for_status(queue_id, "anna@localhost")
        assert "status=sent" in lines[0], "not delivered: %s" % lines

        mailbox = pf.mailbox("ANNA")
        assert mailbox.startswith(b"From tester@example.invalid "), mailbox[:200]
        envelopes = [line for line in mailbox.split(b"\n") if line.startswith(b"From ")]
        assert len(envelopes) == 1, "envelope lines: %r" % envelopes
        header, separator, body = mailbox.partition(b"\n\n")
        assert separator, mailbox
        assert b"\nReturn-Path: <tester@example.invalid>\n" in header, header
        assert b"\nSubject: quillpost-mda test\n" in header, header
        assert body == DELIVERED_BODY, "body differs:\n%r\n%r" % (body, DELIVERED_BODY)
        assert body.count(b">From the") == 1 and b">>From" not in body, body

        records = pf.quillpost_records()
        assert len(records) == 1 and records[0].startswith("Cfg=inbound From=tester@example.invalid "
                                                           "To=anna@localhost ") \
            and records[0].endswith(" Stat=Ok"), records

        bounce_id = pf.send("anna@localhost", b"A notice.\r\n", sender="",
                            headers="From: MAILER-DAEMON@localhost\r\nTo: anna@localhost\r\nSubject: notice\r\n")
        lines = pf.wait_for_status(bounce_id, "anna@localhost")
        assert "status=sent" in lines[0], "null sender not delivered: %s" % lines
        records = pf.quillpost_records()
        assert len(records) == 2 and records[1].startswith("Cfg=inbound From=MAILER-DAEMON@localhost To=anna@localhost "), \
            records
        second = pf.mailbox("ANNA")[len(mailbox):]
        assert second.startswith(b"\r\n\r\nFrom MAILER-DAEMON "), second[:100]
        assert pf.queue_is_empty(), "mail left in the queue"


if __name__ == "__main__":
    postfix_lib.main(test)
