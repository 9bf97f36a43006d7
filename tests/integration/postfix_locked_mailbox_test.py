"""A mailbox held locked past quillpost-mda's retries: Postfix defers the
message with a 4.x.x status (quillpost-mda said 75, the reason in its
output), sends no bounce, and once the lock is gone and the queue flushed
the message is delivered exactly once."""

import re
import time
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import postfix_lib  # noqa: E402

BODY = b"Held back by a lock, delivered once: marker 7f3a\r\n"


def test():
    with postfix_lib.instance("postfix_locked") as pf:
        mailbox = pf.write_mailbox("anna")
        with pf.locked(mailbox):
            queue_id = pf.send("anna@localhost", BODY)
            started = time.monotonic()
            # quillpost-mda tries 20 times, 0.5 to 1.5 s apart.
            first = pf.wait_for_status(queue_id, "anna@localhost", timeout=90)[0]
            waited = time.monotonic() - started
        assert "status=deferred" in first, first
        assert re.search(r"dsn=4\.\d+\.\d+,", first), first
        # The mailbox name as quillpost shows it: the user upper-cased (the
        # file "anna" is found in any case).
        assert "quillpost-mda: Cannot open file %s/ANNA: " % pf.maildir in first, first
        assert "The file is in use by another process." in first, first
        assert waited >= 9, "gave up after %.1f s, before its retries" % waited
        assert pf.mailbox("anna") == b"", "written while locked"
        assert not pf.quillpost_records() or all("Stat=Bad" in r for r in pf.quillpost_records()), \
            pf.quillpost_records()

        pf.flush()
        lines = pf.wait_for_status(queue_id, "anna@localhost", count=2, timeout=60)
        assert "status=sent" in lines[1], lines
        assert "status=bounced" not in pf.log_text(), pf.log_text()
        delivered = pf.mailbox("anna")
        assert delivered.count(b"marker 7f3a") == 1, delivered
        assert delivered.count(b"\nFrom ") + delivered.startswith(b"From ") == 1, delivered
        assert pf.queue_is_empty(), "mail left in the queue"


if __name__ == "__main__":
    postfix_lib.main(test)
