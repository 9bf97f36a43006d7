"""A private Postfix that delivers through quillpost-mda into Maildirs, and
a private Dovecot that serves those Maildirs over POP3.

The Postfix side is postfix_lib's instance with the samples' own layout:
the pipe service of samples/postfix/master.cf.in (flags=Rq: no envelope
line, no ">From" quoting) and POP3TYPE = MAILDIR of samples/etc/. The
Dovecot side is dovecot_lib's instance, configured under the same root and
reading the mail as the same service account.

Tear-down runs in this order whatever happens (a failed check, an exception,
SIGTERM from CTest): Dovecot is stopped first, because its mail processes
run as the service account, then postfix_lib stops Postfix, ends the
account's processes by their ids, removes the account and deletes the root.

Use:
    with smtp_pop3_lib.instance("label") as pf:
        queue_id = pf.send("anna@localhost", body, headers=...)
        pf.wait_for_status(queue_id, "anna@localhost")
        port = pf.start_dovecot(["anna"])
        messages = smtp_pop3_lib.fetch_all(port, "anna")
"""

import contextlib
import os
import shutil

import dovecot_lib
import harness_lib
import postfix_lib

POP3_PROGRAMS = ("/usr/lib/dovecot/pop3", "/usr/lib/dovecot/pop3-login")
PASSWORD = "secret"


def check_dovecot():
    """Skips (fails under CI=true) when Dovecot's POP3 server is missing."""
    for program in ("dovecot", "doveadm"):
        if shutil.which(program) is None:
            harness_lib.skip(program + " is not installed (apt-get install dovecot-pop3d)")
    missing = [p for p in POP3_PROGRAMS if not os.path.exists(p)]
    if missing:
        harness_lib.skip("Dovecot's POP3 server is not installed (apt-get install dovecot-pop3d): missing "
                         + ", ".join(missing))


class ServiceAccount:
    """The Postfix instance's service account in the shape dovecot_lib wants."""

    own = dovecot_lib.ServiceAccount.own

    def __init__(self, uid, gid):
        self.uid = uid
        self.gid = gid


class MaildirPostfix(postfix_lib.Postfix):
    pop3type = "MAILDIR"

    def __init__(self, label, binary):
        super().__init__(label, binary)
        self.dovecot_root = os.path.join(self.root, "dovecot")
        self.dovecot = None

    def user_maildir(self, user):
        return os.path.join(self.maildir, user) + "/"

    def start_dovecot(self, users):
        """Starts Dovecot on a free loopback port for `users` (password
        PASSWORD); returns the port."""
        os.makedirs(self.dovecot_root, mode=0o755)
        os.chmod(self.dovecot_root, 0o755)
        self.dovecot = dovecot_lib.PrivateDovecot(self.dovecot_root, "MAILDIR", self.maildir + "/",
                                                  ServiceAccount(self.uid, self.gid), users, PASSWORD)
        return self.dovecot.port

    def dovecot_log(self):
        if self.dovecot is not None:
            return self.dovecot.log_text()
        with contextlib.suppress(OSError):
            with open(os.path.join(self.dovecot_root, "dovecot.log")) as f:
                return f.read()
        return "(no Dovecot log)"

    def stop_dovecot(self):
        """Stops Dovecot, also one whose start did not finish (the object
        was never made)."""
        if os.path.exists(os.path.join(self.dovecot_root, "dovecot.conf")):
            dovecot_lib.stop(self.dovecot_root)
        self.dovecot = None

    def close(self):
        if self.closed:
            return
        try:
            self.stop_dovecot()
        finally:
            super().close()


@contextlib.contextmanager
def instance(label):
    """A started private Postfix delivering into Maildirs through
    quillpost-mda; Dovecot on demand (start_dovecot). Both stopped and
    everything removed when the block is left, however it is left."""
    binary = postfix_lib.check_prerequisites()
    check_dovecot()
    with postfix_lib.started(MaildirPostfix(label, binary)) as pf:
        yield pf


def fetch_all(port, user, password=PASSWORD):
    """Every message of `user`'s mailbox as a POP3 client gets it
    (dovecot_lib.Pop3: dot-stuffing undone, each line ending in CR LF as on
    the wire); the mailbox is left as it was (no DELE)."""
    client = dovecot_lib.Pop3(port, user, password)
    try:
        return client.all_messages()
    finally:
        client.quit()
