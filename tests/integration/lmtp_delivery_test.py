"""One message to three local users over a private Postfix, handed over
LMTP to quillpost-lmtp behind systemd-socket-activate: the two known users
get it byte for byte (read back through a private Dovecot), the unknown one
is refused at RCPT time with quillpost's 550 5.1.1, and quillpost writes no
error mail and leaves nothing in its spool directory."""

import os
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import lmtp_lib  # noqa: E402

SENDER = "tester@example.invalid"
HEADERS = (b"From: Tester <tester@example.invalid>\r\nTo: anna@localhost, bert@localhost, bob@localhost\r\n"
           b"Subject: three recipients\r\nDate: Tue, 22 Dec 2026 17:47:23 +0000\r\n"
           b"Message-ID: <lmtp-three@example.invalid>\r\n")
BODY = (b"From the first line.\r\n.one dot\r\n..two dots\r\n.\r\n\xc3\xa4\xc3\xb6\xff 8-bit\r\n"
        + b"x" * 990 + b"\r\n\r\nlast\r\n")


def test():
    with lmtp_lib.instance("lmtp_delivery", users=("anna", "bert", "postmaster"), options=("-d", "+")) as pf:
        sent = HEADERS + b"\r\n" + BODY
        queue_id = pf.send_to(["anna@localhost", "bert+lists@localhost", "bob@localhost"], sent, SENDER)
        for recipient in ("anna@localhost", "bert+lists@localhost"):
            line = pf.wait_for_status(queue_id, recipient)[0]
            assert "status=sent" in line and "250 2.0.0" in line, line
        bob = pf.wait_for_status(queue_id, "bob@localhost")[0]
        assert "status=bounced" in bob, bob
        assert '550 5.1.1 Unknown user "bob"' in bob and "in reply to RCPT TO command" in bob, bob

        for user in ("anna", "bert"):
            files = pf.maildir_files(user)
            assert len(files) == 1, (user, files)
            on_disk = list(files.values())[0]
            assert on_disk.startswith(b"Return-Path: <%s>\r\n" % SENDER.encode()), on_disk[:200]
            assert lmtp_lib.without_added_lines(on_disk) == sent, on_disk
            messages = pf.pop3_messages(user)
            assert messages == [on_disk], (user, messages)
        assert not os.path.exists(os.path.join(pf.maildir, "bob")), "a mailbox for the unknown user"
        assert pf.maildir_files("postmaster") == {}, "error mail was written"
        assert pf.spool_files() == [], pf.spool_files(0)
        records = pf.quillpost_records()
        assert sorted(r for r in records if "Stat=Ok" in r) == sorted(
            "Cfg=inbound From=%s To=%s@localhost Size=%d Stat=Ok" % (SENDER, user, len(on_disk))
            for user in ("anna", "bert")), records
        assert pf.connections() == 1, pf.activator_text()


if __name__ == "__main__":
    lmtp_lib.main(test)
