"""A quillpost writer killed with SIGKILL in the middle of an MBOX append,
at moments drawn from a fixed seed, then a normal delivery: a private
Dovecot serves, over POP3, both earlier messages whole and the new one
last, in every round; the dead writer's dot-lock does not fail the next
delivery."""

import os
import random
import re
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import harness_lib  # noqa: E402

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


def test():
    binary = harness_lib.require_quillpost_peers()
    account = harness_lib.ServiceAccount.create("qpmail")
    root = harness_lib.temp_root("dovecot-crash")
    maildir = os.path.join(root, "mail") + "/"
    users = ["anna%d" % n for n in range(ROUNDS)]
    cfg = harness_lib.quillpost_tree(root, "MBOX", users)
    big = os.path.join(root, "in", "big.txt")
    with open(big, "wb") as out:
        out.write(big_message())
    account.own_tree(root)

    def deliver(user, message):
        result = harness_lib.run_as(account, [binary, "-c", cfg, "-t", user + "@host2", "inbound"], stdin=message)
        assert result.returncode == 0, "delivery to %s failed: %s" % (user, result.stdout.decode("latin-1"))

    writer_command = harness_lib.as_account(account) + [binary, "-c", cfg, "-t", "anna0@host2", "inbound", big]
    started = time.monotonic()
    subprocess.run(writer_command, check=True, stdout=subprocess.DEVNULL)
    whole = time.monotonic() - started
    os.unlink(os.path.join(maildir, "anna0"))

    moments = random.Random(20270103)
    for user in users:
        for message in EARLIER:
            deliver(user, message)
        writer = subprocess.Popen([word.replace("anna0@", user + "@") for word in writer_command],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(moments.uniform(0, whole * 1.2))
        writer.send_signal(signal.SIGKILL)
        writer.wait()
        deliver(user, AFTER)

    server = harness_lib.PrivateDovecot.standalone(root, "MBOX", maildir, account, users)
    for user in users:
        served = server.pop3_messages(user)
        ok = (len(served) in (3, 4) and served_as_sent(served[0], EARLIER[0])
              and served_as_sent(served[1], EARLIER[1]) and served_as_sent(served[-1], AFTER))
        assert ok, "%s: served %d messages: %r\nDovecot log:\n%s" \
            % (user, len(served), [m[:120] for m in served], server.log_text())
    print("%d killed appends, each followed by a clean delivery that Dovecot serves whole" % ROUNDS)


if __name__ == "__main__":
    harness_lib.main(test)
