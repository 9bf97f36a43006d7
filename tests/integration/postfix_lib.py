"""A private Postfix that delivers local mail through quillpost-mda from
the build tree, set up from the source tree's samples.

The instance is harness_lib's PrivatePostfix under a temporary root; it
hands local mail to the pipe service of samples/postfix/master.cf.in (with
its main.cf lines, but not the recipient check, so that unknown users reach
quillpost-mda), which runs the built quillpost-mda as a service account
made for the test. The quillpost configuration is samples/etc/ with its
absolute paths moved under the root and the test's users in USERS. The
layout is POP3D by default (flags=FRq> in the pipe service, which that
layout needs), or the samples' own MAILDIR (flags=Rq), whose mailboxes a
private Dovecot serves on demand (pop3_messages).

Everything is undone by harness_lib's cleanup, also when a test fails or
the run is killed: Dovecot and Postfix are stopped, the account's
processes ended by their ids, the account removed and the root deleted.

Use:
    with postfix_lib.instance("postfix_delivery") as pf:
        queue_id = pf.send("anna@localhost", body)
        pf.wait_for_status(queue_id, "anna@localhost")
"""

import contextlib
import fcntl
import os
import re
import shutil
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import harness_lib  # noqa: E402
from harness_lib import main  # noqa: E402,F401 - the tests' entry point

SOURCE_DIR = os.environ.get("QUILLPOST_SOURCE_DIR",
                            os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
SAMPLES = os.path.join(SOURCE_DIR, "samples")
PIPE_DAEMON = "/usr/lib/postfix/sbin/pipe"

# The words of the sample templates (samples/**/*.in) that name installed
# paths; the harness puts each under its root.
SAMPLE_BINDIR = "@QP_BINDIR@"
SAMPLE_ETC = "@QP_CONFIG_DIR@"
SAMPLE_DATA = "@QP_STATE_DIR@"
SAMPLE_LOG = "@QP_LOG_DIR@"
SAMPLE_ACCOUNT = "@QP_ACCOUNT@"
# main.cf lines of the recipient check, which needs the policy service.
RECIPIENT_CHECK = ("smtpd_recipient_restrictions", "quillpost-policy_")


def sample(relative):
    return harness_lib.read_text(os.path.join(SAMPLES, relative))


class Postfix(harness_lib.PrivatePostfix):
    """The private Postfix with quillpost (`program`, built) behind it."""

    pop3type = "POP3D"
    premade_maildirs = False   # a Maildir for each user before the first delivery
    program = "quillpost-mda"
    environment = "QUILLPOST_MDA_BINARY"

    def __init__(self, label, users=("anna",)):
        harness_lib.require_postfix()
        harness_lib.require_programs({PIPE_DAEMON: "apt-get install postfix", "setpriv": "package util-linux"})
        self.binary_source = harness_lib.built_program(self.environment)
        root = harness_lib.temp_root("mda-" + label)
        super().__init__(root)
        self.users = tuple(users)
        self.qp = os.path.join(root, "quillpost")
        self.etc = os.path.join(self.qp, "etc")
        self.maildir = os.path.join(self.qp, "mail")
        self.spooldir = os.path.join(self.qp, "spool")
        self.logdir = os.path.join(self.qp, "log")
        self.qp_log = os.path.join(self.logdir, "quillpost.log")
        self.bindir = os.path.join(root, "bin")
        self.binary = os.path.join(self.bindir, self.program)
        self.account = harness_lib.ServiceAccount.create("qpmda", home=self.qp)
        self.uid, self.gid = self.account.uid, self.account.gid
        self.dovecot = None

    # -- set-up ---------------------------------------------------------

    def paths(self, text):
        """A sample text with its absolute paths moved under the root."""
        return (text.replace(SAMPLE_BINDIR, self.bindir + "/")
                    .replace(SAMPLE_ETC, self.etc + "/")
                    .replace(SAMPLE_DATA, self.qp + "/")
                    .replace(SAMPLE_LOG, self.logdir + "/")
                    .replace(SAMPLE_ACCOUNT, self.account.name))

    def own(self, path, mode):
        self.account.own(path, mode)

    def install_quillpost(self):
        os.makedirs(self.bindir)
        shutil.copy2(self.binary_source, self.binary)
        os.chmod(self.binary, 0o755)
        self.account.make_dirs(self.qp, self.etc, self.maildir, self.spooldir, self.logdir)
        if self.premade_maildirs:
            self.account.make_dirs(*(os.path.join(self.maildir, user) for user in self.users))
        for name in ("QUILLPST.CFG", "QUILLPS2.CFG"):
            self.write_config(name, self.quillpost_config(name, self.paths(sample("etc/%s.in" % name))))

    def quillpost_config(self, name, text):
        """The sample configuration with the test's users (and the
        postmaster) in USERS, and the harness's layout."""
        if name != "QUILLPST.CFG":
            return text
        users = " ".join(dict.fromkeys(self.users + ("postmaster",)))
        text, found_users = re.subn(r"(?m)^USERS\s*=.*$", "USERS       = " + users, text)
        text, found_types = re.subn(r"(?m)^POP3TYPE\s*=.*$", "POP3TYPE    = " + self.pop3type, text)
        if found_users != 1 or found_types != 1:
            raise RuntimeError("no single USERS and POP3TYPE line in samples/etc/QUILLPST.CFG.in")
        return text

    def services(self):
        """The sample's pipe service for the harness's layout: POP3D needs
        the envelope line and "From " quoting (flags=FRq>)."""
        text = self.paths(harness_lib.service_lines(sample("postfix/master.cf.in"), "quillpost"))
        if "flags=Rq " not in text:
            raise RuntimeError("the sample's pipe service is not flags=Rq: " + text)
        return text if self.pop3type == "MAILDIR" else text.replace("flags=Rq ", "flags=FRq> ")

    def main_lines(self):
        return harness_lib.setting_lines(sample("postfix/main.cf.in"), leave_out=RECIPIENT_CHECK)

    def start(self):
        self.install_quillpost()
        super().start()

    def write_config(self, name, text):
        path = os.path.join(self.etc, name)
        harness_lib.write_text(path, text, mode=0o600, owner=self.account)
        return path

    def write_mailbox(self, user, data=b""):
        path = os.path.join(self.maildir, user)
        with open(path, "wb") as f:
            f.write(data)
        self.own(path, 0o600)
        return path

    # -- use --------------------------------------------------------------

    def send(self, recipient, body, sender="tester@example.invalid", headers=None):
        """Sends one message over SMTP and returns its queue id."""
        if headers is None:
            headers = "From: %s\r\nTo: %s\r\nSubject: quillpost-mda test\r\n" % (sender, recipient)
        return self.send_to([recipient], headers.encode() + b"\r\n" + body, sender)

    def quillpost_records(self):
        """The quillpost log's records without their date and time."""
        try:
            with open(self.qp_log, "rb") as f:
                text = f.read().decode("latin-1")
        except FileNotFoundError:
            return []
        return [line[20:] for line in text.split("\r\n") if line]

    def mailbox(self, user):
        with open(os.path.join(self.maildir, user), "rb") as f:
            return f.read()

    def user_maildir(self, user):
        return os.path.join(self.maildir, user) + "/"

    def maildir_files(self, user):
        """The files of a user's Maildir: new/ and cur/, by name."""
        return harness_lib.maildir_files(self.user_maildir(user))

    def start_dovecot(self, users=None):
        """Starts a Dovecot that serves the Maildirs to `users` (the
        harness's users by default) over POP3; returns its port."""
        harness_lib.require_dovecot()
        root = os.path.join(self.root, "dovecot")
        os.makedirs(root, mode=0o755)
        self.dovecot = harness_lib.PrivateDovecot.standalone(root, "MAILDIR", self.maildir + "/", self.account,
                                                             users or self.users)
        return self.dovecot.pop3

    def pop3_messages(self, user):
        if self.dovecot is None:
            self.start_dovecot()
        return self.dovecot.pop3_messages(user)

    @contextlib.contextmanager
    def locked(self, path):
        """Holds a write lock on `path`, the way another mail program would."""
        fd = os.open(path, os.O_RDWR)
        try:
            fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            yield
        finally:
            with contextlib.suppress(OSError):
                fcntl.lockf(fd, fcntl.LOCK_UN)
            os.close(fd)


class MaildirPostfix(Postfix):
    """The samples' own layout: MAILDIR, flags=Rq (no envelope line, no
    ">From" quoting)."""

    pop3type = "MAILDIR"


@contextlib.contextmanager
def instance(label, cls=Postfix, **kwargs):
    """A started private Postfix with quillpost behind it; stopped and
    removed when the block is left, however it is left."""
    with harness_lib.scope():
        pf = cls(label, **kwargs)
        pf.start()
        yield pf
