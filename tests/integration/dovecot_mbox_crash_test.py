"""A quillpost writer killed with SIGKILL in the middle of an MBOX append,
at moments drawn from a fixed seed, then a normal delivery: a private
Dovecot serves, over POP3, both earlier messages whole and the new one
last, in every round; the dead writer's dot-lock does not fail the next
delivery."""

import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dovecot_lib  # noqa: E402

ROUNDS = 8
EARLIER = [
    b"From: joe@host1\r\nTo: anna@host2\r\nSubject: earlier 1\r\n\r\nFirst.\r\n",
    b"From: joe@host1\r\nTo: anna@host2\r\nSubject: earlier 2\r\n\r\nSecond.\r\nFrom here.\r\n",
]
AFTER = b"From: joe@host1\r\nTo: anna@host2\r\nSubject: after\r\n\r\nThe new one.\r\n"


def big_message():
    lines = [b"From: joe@host1\r\nTo: anna@host2\r\nSubject: big\r\n\r\n"]
    size = 0
    n = 0
    while size < 4000000:
        line = b"line %d of a long message\r\n" % n
        lines.append(line)
        size += len(line)
        n += 1
    return b"".join(lines)


def served_as_sent(served, sent):
    """POP3 gives CR LF lines; the mbox quoting of >From lines is undone."""
    return re.sub(rb"(?m)^>(>*From )", rb"\1", served) == sent


def main():
    binary = dovecot_lib.require_peers()
    account = dovecot_lib.ServiceAccount()
    root = dovecot_lib.make_root()
    server = None
    try:
        maildir = os.path.join(root, "mail") + "/"
        for sub in ("etc", "mail", "spool", "in"):
            os.makedirs(os.path.join(root, sub))
        users = ["anna%d" % n for n in range(ROUNDS)]
        cfg = os.path.join(root, "etc", "QUILLPST.CFG")
        with open(cfg, "w") as out:
            out.write("MAILDIR = %s\r\nSPOOLDIR = %s/spool/\r\nUSERS = %s\r\nLOCALS = host2\r\nPOP3TYPE = MBOX\r\n"
                      % (maildir, root, " ".join(users)))
        with open(os.path.join(root, "etc", "QUILLPS2.CFG"), "w") as out:
            out.write("CONFIG = inbound\r\nFROM = *\r\nTO = *\r\nACTION = POP3\r\nTARGET = *\r\n")
        big = os.path.join(root, "in", "big.txt")
        with open(big, "wb") as out:
            out.write(big_message())
        account.own(root)

        def deliver(user, message):
            result = dovecot_lib.run_as(account, [binary, "-c", cfg, "-t", user + "@host2", "inbound"],
                                        stdin=message)
            if result.returncode != 0:
                raise AssertionError("delivery to %s failed: %s" % (user, result.stdout.decode("latin-1")))

        started = time.monotonic()
        subprocess.run(["setpriv", "--reuid=%d" % account.uid, "--regid=%d" % account.gid, "--clear-groups",
                        binary, "-c", cfg, "-t", "anna0@host2", "inbound", big], check=True,
                       stdout=subprocess.DEVNULL)
        whole = time.monotonic() - started
        os.unlink(os.path.join(maildir, "anna0"))

        moments = random.Random(20270103)
        for user in users:
            for message in EARLIER:
                deliver(user, message)
            writer = subprocess.Popen(["setpriv", "--reuid=%d" % account.uid, "--regid=%d" % account.gid,
                                       "--clear-groups", binary, "-c", cfg, "-t", user + "@host2", "inbound", big],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(moments.uniform(0, whole * 1.2))
            writer.send_signal(signal.SIGKILL)
            writer.wait()
            deliver(user, AFTER)

        server = dovecot_lib.PrivateDovecot(root, "MBOX", maildir, account, users)
        for user in users:
            client = dovecot_lib.Pop3(server.port, user)
            served = client.all_messages()
            client.quit()
            ok = (len(served) in (3, 4) and served_as_sent(served[0], EARLIER[0])
                  and served_as_sent(served[1], EARLIER[1]) and served_as_sent(served[-1], AFTER))
            if not ok:
                raise AssertionError("%s: served %d messages: %r\nDovecot log:\n%s"
                                     % (user, len(served), [m[:120] for m in served], server.log_text()))
        print("%d killed appends, each followed by a clean delivery that Dovecot serves whole" % ROUNDS)
    finally:
        if server is not None:
            server.stop()
        shutil.rmtree(root, ignore_errors=True)
        account.remove()
    return 0


if __name__ == "__main__":
    sys.exit(main())
