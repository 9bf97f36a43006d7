"""Errors in quillpost's configuration: quillpost-mda exits 75 and Postfix
defers the message with a 4.x.x status, never bouncing it, so the mail waits
until the administrator repairs the file; after the repair and a flush it
is delivered once."""

import re
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import postfix_lib  # noqa: E402

# (file, broken text, the reason quillpost-mda gives)
BREAKAGES = [
    ("QUILLPS2.CFG", "CONFIG = inbound\nNOSUCHKEY = 1\n", "quillpost-mda: configuration error: Config file %(etc)s/QUILLPS2.CFG - error in line 2"),
    ("QUILLPST.CFG", "MAILDIR = %(maildir)s/\nNOSUCHKEY = 1\n", "quillpost-mda: configuration error: Config file %(etc)s/QUILLPST.CFG - error in line 2"),
]


def test():
    with postfix_lib.instance("postfix_config") as pf:
        names = {"etc": pf.etc, "maildir": pf.maildir}
        for name, broken, reason in BREAKAGES:
            with open("%s/%s" % (pf.etc, name), encoding="utf-8") as f:
                good = f.read()
            pf.write_config(name, broken % names)
            marker = "marker-" + name
            queue_id = pf.send("anna@localhost", marker.encode() + b"\r\n")
            line = pf.wait_for_status(queue_id, "anna@localhost")[0]
            assert re.search(r"dsn=4\.\d+\.\d+, status=deferred", line), line
            assert reason % names in line, line
            pf.write_config(name, good)

            pf.flush()
            lines = pf.wait_for_status(queue_id, "anna@localhost", count=2)
            assert "status=sent" in lines[1], lines
            assert pf.mailbox("ANNA").count(marker.encode()) == 1, pf.mailbox("ANNA")
        assert "status=bounced" not in pf.log_text(), pf.log_text()
        assert pf.queue_is_empty(), "mail left in the queue"


if __name__ == "__main__":
    postfix_lib.main(test)
