"""A recipient that quillpost does not know: quillpost-mda says 67, Postfix
bounces the message with 5.1.1 and never reports it as sent, quillpost's log
shows the run, and no error mail goes to the postmaster (the bounce is the
report)."""

import os
import re
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import postfix_lib  # noqa: E402


def test():
    with postfix_lib.instance("postfix_unknown") as pf:
        queue_id = pf.send("bob@localhost", b"For nobody here.\r\n")
        lines = pf.wait_for_status(queue_id, "bob@localhost")
        assert len(lines) == 1, lines
        line = lines[0]
        assert re.search(r"dsn=5\.1\.1, status=bounced", line), line
        assert 'quillpost-mda: Unknown user "bob".' in line, line
        assert not [l for l in pf.log_text().splitlines() if "to=<bob@localhost>" in l and "status=sent" in l], \
            pf.log_text()

        records = pf.quillpost_records()
        assert len(records) == 1, records
        assert records[0].startswith("Cfg=inbound From=tester@example.invalid To=bob@localhost "), records
        assert records[0].endswith(" Stat=Bad"), records
        assert not os.path.exists(os.path.join(pf.maildir, "postmaster")), "error mail was written"
        assert os.listdir(pf.spooldir) == [], os.listdir(pf.spooldir)


if __name__ == "__main__":
    postfix_lib.main(test)
