"""A full disk under one user's Maildir (a small tmpfs mounted there)
defers that recipient only: the other recipient of the same message is
delivered at once, the full one gets 452 4.3.1 after the data and stays
queued, and after the space is freed and the queue flushed it is
delivered exactly once, while the other user still has one copy. Then a
full spool directory, where quillpost-lmtp keeps the message while it
reads it: every recipient gets 452 4.3.1, nothing is left behind, and the
message is delivered once when there is room again."""

import contextlib
import os
import subprocess
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import lmtp_lib  # noqa: E402
import harness_lib  # noqa: E402

HEADERS = (b"From: tester@example.invalid\r\nTo: anna@localhost, bert@localhost\r\n"
           b"Subject: full disk\r\nDate: Tue, 22 Dec 2026 17:47:23 +0000\r\n"
           b"Message-ID: <lmtp-full@example.invalid>\r\n")
BODY = b"marker 51c2\r\n" + b"y" * 76 + b"\r\n"
BODY *= 400   # about 32 KiB, more than the tmpfs has left


@contextlib.contextmanager
def tmpfs(path, size, uid, gid):
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0700,uid=%d,gid=%d" % (size, uid, gid),
                             "tmpfs", path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        harness_lib.skip("cannot mount a tmpfs here: " + result.stdout.strip())
    with harness_lib.scope():
        harness_lib.on_cleanup(lambda: subprocess.run(["umount", "-l", path], check=False))
        yield


def test():
    with lmtp_lib.instance("lmtp_full_disk", users=("anna", "bert")) as pf:
        bert = os.path.join(pf.maildir, "bert")
        with tmpfs(bert, "64k", pf.uid, pf.gid):
            for sub in ("tmp", "new", "cur"):
                os.mkdir(os.path.join(bert, sub))
                os.chown(os.path.join(bert, sub), pf.uid, pf.gid)
            filler = os.path.join(bert, "filler")
            with open(filler, "wb") as f:
                with contextlib.suppress(OSError):
                    f.write(b"\0" * (1 << 20))
            sent = HEADERS + b"\r\n" + BODY
            queue_id = pf.send_to(["anna@localhost", "bert@localhost"], sent)
            anna = pf.wait_for_status(queue_id, "anna@localhost")[0]
            assert "status=sent" in anna, anna
            first = pf.wait_for_status(queue_id, "bert@localhost")[0]
            assert "status=deferred" in first, first
            assert "452 4.3.1" in first and "in reply to end of DATA command" in first, first
            assert "disk" in first.lower() or "space" in first.lower(), first
            assert pf.maildir_files("bert") == {}, pf.maildir_files("bert")
            assert os.listdir(os.path.join(bert, "tmp")) == [], "a partial message was left in tmp/"
            assert pf.spool_files() == [], pf.spool_files(0)

            os.unlink(filler)
            pf.flush()
            lines = pf.wait_for_status(queue_id, "bert@localhost", count=2, timeout=60)
            assert "status=sent" in lines[1], lines
            files = pf.maildir_files("bert")
            assert len(files) == 1, files
            got = lmtp_lib.without_added_lines(list(files.values())[0])
            assert got == sent, (len(got), len(sent), got[:300])
            assert len(pf.maildir_files("anna")) == 1, "anna got the message again"
            assert len(pf.delivery_lines(queue_id, "anna@localhost")) == 1, pf.log_text()
            assert pf.queue_is_empty(), "mail left in the queue"
            assert pf.pop3_messages("bert") == list(files.values())

        # The spool directory full: the connection of the first part has
        # ended (its files in the spool are gone), so the next one keeps
        # its files on the small file system.
        assert pf.spool_files() == [], pf.spool_files(0)
        with tmpfs(pf.spooldir, "16k", pf.uid, pf.gid):
            # Room for the start of the message, not for all of it: the
            # write fails in the middle of the data.
            filler = os.path.join(pf.spooldir, ".filler")
            with open(filler, "wb") as f:
                f.write(b"\0" * 8192)
            queue_id = pf.send_to(["anna@localhost", "bert@localhost"], sent)
            for recipient in ("anna@localhost", "bert@localhost"):
                line = pf.wait_for_status(queue_id, recipient)[0]
                assert "status=deferred" in line and "452 4.3.1" in line, line
                assert "in reply to end of DATA command" in line, line
            os.unlink(filler)
            assert pf.spool_files() == [], "the message was left in the spool: %r" % pf.spool_files(0)
        pf.flush()
        for recipient in ("anna@localhost", "bert@localhost"):
            assert "status=sent" in pf.wait_for_status(queue_id, recipient, count=2, timeout=60)[1]
        # bert's first copy went with the small file system of the first part.
        assert len(pf.maildir_files("anna")) == 2 and len(pf.maildir_files("bert")) == 1
        assert pf.queue_is_empty(), "mail left in the queue"


if __name__ == "__main__":
    lmtp_lib.main(test)
