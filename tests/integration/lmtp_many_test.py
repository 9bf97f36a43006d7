"""100 messages over one LMTP connection. First Postfix: it holds 100
messages until all are queued, then its lmtp client (one delivery at a
time, reusing its cached connection) hands them to quillpost-lmtp; Postfix
caches the connection only once it has seen the backlog, so the first
message goes over a connection of its own and the other 99 over one. Then a
client of the test's own sends 100 more over a single connection to the
same socket. Every message arrives once, whole, in the Maildir and over
POP3, and quillpost leaves nothing in its spool directory."""

import smtplib
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import lmtp_lib  # noqa: E402

COUNT = 100


class HeldPostfix(lmtp_lib.LmtpPostfix):
    def extra_main(self):
        # Mail waits until the test lets the lmtp transport go; then one
        # delivery agent at a time, so one cached connection carries it.
        return ["defer_transports = lmtp", "lmtp_destination_concurrency_limit = 1"]


def message(number):
    return (b"From: tester@example.invalid\r\nTo: anna@localhost\r\nSubject: message %d\r\n"
            b"Date: Tue, 22 Dec 2026 17:47:23 +0000\r\nMessage-ID: <lmtp-many-%d@example.invalid>\r\n\r\n"
            b"body of message %d\r\n.\r\n..\r\n" % (number, number, number))


def test():
    with lmtp_lib.instance("lmtp_many", users=("anna",), cls=HeldPostfix) as pf:
        ids = [pf.send_to(["anna@localhost"], message(n)) for n in range(COUNT)]
        assert pf.connections() == 0, "delivered while held"
        pf.set("defer_transports =")
        pf.flush()
        for queue_id in ids:
            line = pf.wait_for_status(queue_id, "anna@localhost", count=2, timeout=180)[-1]
            assert "status=sent" in line, line
        uses = [line for line in pf.log_text().splitlines() if "postfix/lmtp" in line and "conn_use=%d," % COUNT in line]
        assert pf.connections() <= 2 and len(uses) <= 1, pf.connections()
        assert pf.queue_is_empty(), "mail left in the queue"
        by_postfix = pf.connections()

        # Our own client: 100 transactions, one connection.
        client = smtplib.LMTP(pf.socket)
        try:
            code, _ = client.docmd("LHLO", "client.test")
            assert code == 250, code
            for n in range(COUNT, 2 * COUNT):
                refused = client.sendmail("tester@example.invalid", ["anna@localhost"], message(n))
                assert refused == {}, refused
        finally:
            client.quit()
        assert pf.connections() == by_postfix + 1, pf.activator_text()

        files = pf.maildir_files("anna")
        bodies = sorted(lmtp_lib.without_added_lines(data) for data in files.values())
        assert bodies == sorted(message(n) for n in range(2 * COUNT)), len(bodies)
        assert sorted(pf.pop3_messages("anna")) == sorted(files.values())
        assert pf.spool_files() == [], pf.spool_files(0)


if __name__ == "__main__":
    lmtp_lib.main(test)
