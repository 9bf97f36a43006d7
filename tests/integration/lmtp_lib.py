"""A private Postfix that hands local mail over LMTP, through
systemd-socket-activate (--accept --inetd, as a socket unit with
Accept=yes does), to the built quillpost-lmtp, and a private Dovecot that
reads the Maildirs back over POP3.

The Postfix instance is postfix_lib's (its own configuration directory,
queue and log under a temporary root, a service account made for the test,
everything undone afterwards), with the lmtp service in place of the pipe
service and the main.cf lines of samples/lmtp/. The quillpost files are
the package's configuration, samples/etc/QUILLPST.CFG.in and QUILLPS2.CFG.in
(the one set every front door uses), with their paths moved under the root
and the test's users in USERS. systemd-socket-activate runs the command
line of the sample service unit (samples/lmtp/quillpost-lmtp@.service.in)
as the service account; its socket is made 0666 (it has no option for the
mode) so that Postfix's lmtp client, which runs as postfix, can connect.

Use:
    with lmtp_lib.instance("lmtp_delivery", users=("anna", "bert")) as pf:
        queue_id = pf.send_to(["anna@localhost"], body)
        pf.wait_for_status(queue_id, "anna@localhost")
        pf.pop3_messages("anna")
"""

import contextlib
import os
import re
import shutil
import signal
import smtplib
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import dovecot_lib  # noqa: E402
import postfix_lib  # noqa: E402
from harness_lib import fail, skip  # noqa: E402

ACTIVATE = "/usr/bin/systemd-socket-activate"
LMTP_DAEMON = "/usr/lib/postfix/sbin/lmtp"
SAMPLE_LMTP_BINARY = "@QP_BINDIR@quillpost-lmtp"


def check_prerequisites():
    postfix_lib.check_prerequisites()
    if not os.path.exists(ACTIVATE):
        skip("systemd-socket-activate is missing (apt-get install systemd)")
    if not os.path.exists(LMTP_DAEMON):
        skip("Postfix's lmtp client is missing: " + LMTP_DAEMON)
    for program in ("dovecot", "doveadm", "setpriv"):
        if shutil.which(program) is None:
            skip(program + " is not installed (apt-get install dovecot-pop3d)")
    binary = os.environ.get("QUILLPOST_LMTP_BINARY", "")
    if not binary or not os.access(binary, os.X_OK):
        fail("QUILLPOST_LMTP_BINARY does not name the built quillpost-lmtp: " + repr(binary))
    return binary


class Account:
    """The postfix_lib service account, as dovecot_lib wants it."""

    def __init__(self, uid, gid):
        self.uid, self.gid = uid, gid

    def own(self, path):
        for top, dirs, files in os.walk(path):
            os.chown(top, self.uid, self.gid)
            for name in dirs + files:
                os.lchown(os.path.join(top, name), self.uid, self.gid)


class LmtpPostfix(postfix_lib.Postfix):
    def __init__(self, label, binary, users, options=()):
        super().__init__(label, binary)
        self.binary = os.path.join(self.root, "bin", "quillpost-lmtp")
        self.users = users
        self.options = list(options)
        self.socket_dir = os.path.join(self.root, "lmtp")
        self.socket = os.path.join(self.socket_dir, "quillpost-lmtp")
        self.activator = None
        self.activator_log = os.path.join(self.root, "activator.log")
        self.dovecot = None
        self.dovecot_root = None

    pop3type = "MAILDIR"

    def paths(self, text):
        return super().paths(text.replace(SAMPLE_LMTP_BINARY, self.binary))

    def quillpost_config(self, name, text):
        """The sample configuration with the test's users (and the
        postmaster) in USERS; the layout stays the sample's MAILDIR."""
        if name != "QUILLPST.CFG":
            return text
        users = " ".join(dict.fromkeys(tuple(self.users) + ("postmaster",)))
        text, count = re.subn(r"(?m)^USERS\s*=.*$", "USERS       = " + users, text)
        if count != 1 or not re.search(r"(?m)^POP3TYPE\s*=\s*MAILDIR\s*$", text):
            raise RuntimeError("no single USERS line and POP3TYPE = MAILDIR in samples/etc/QUILLPST.CFG.in")
        return text

    def install_quillpost(self):
        os.makedirs(os.path.dirname(self.binary))
        shutil.copy2(self.binary_source, self.binary)
        os.chmod(self.binary, 0o755)
        for d in (self.qp, self.etc, self.maildir, self.spooldir, self.logdir):
            os.makedirs(d, exist_ok=True)
            self.own(d, 0o700)
        for user in self.users:
            path = os.path.join(self.maildir, user)
            os.makedirs(path)
            self.own(path, 0o700)
        for name in ("QUILLPST.CFG", "QUILLPS2.CFG"):
            self.write_config(name, self.quillpost_config(name, self.paths(postfix_lib.sample("etc/%s.in" % name))))

    def install_postfix(self):
        shutil.copytree("/etc/postfix", self.confdir, symlinks=True)
        for leftover in ("main.cf", "master.cf"):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(os.path.join(self.confdir, leftover))
        self.port = postfix_lib.free_port()
        # The sample's lmtp service, but not chrooted: the socket lies under
        # the test's root and is named in full.
        lmtp = postfix_lib.service_lines(postfix_lib.sample("lmtp/master.cf"), "lmtp").split()
        lmtp[4] = "n"
        with open(os.path.join(self.confdir, "master.cf"), "w", encoding="utf-8") as f:
            f.write("127.0.0.1:%d inet n - n - - smtpd\n" % self.port)
            f.write(postfix_lib.MASTER_SERVICES)
            f.write("  ".join(lmtp) + "\n")
        main = [
            "compatibility_level = 3.6",
            "queue_directory = " + self.queue,
            "data_directory = " + os.path.join(self.root, "data"),
            "myhostname = quillpost-test.localdomain",
            "mydomain = localdomain",
            "mydestination = localhost, $myhostname",
            "inet_interfaces = 127.0.0.1",
            "inet_protocols = ipv4",
            "mynetworks = 127.0.0.0/8",
            "smtpd_relay_restrictions = permit_mynetworks, reject_unauth_destination",
            "alias_maps =",
            "alias_database =",
            "default_transport = discard",
            "relay_transport = discard",
            "notify_classes =",
            "biff = no",
            "append_dot_mydomain = no",
            "smtputf8_enable = no",
            "maillog_file = " + self.maillog,
            "maillog_file_prefixes = " + self.root,
            "queue_run_delay = 3600s",
            "minimal_backoff_time = 3600s",
            "maximal_backoff_time = 3600s",
        ]
        for line in postfix_lib.sample("lmtp/main.cf").splitlines():
            line = line.strip()
            if line and not line.startswith("#"):
                main.append(line.replace("lmtp:unix:private/quillpost-lmtp", "lmtp:unix:" + self.socket))
        main += self.extra_main()
        with open(os.path.join(self.confdir, "main.cf"), "w", encoding="utf-8") as f:
            f.write("\n".join(main) + "\n")
        os.makedirs(self.queue)
        os.makedirs(os.path.join(self.root, "data"))
        postfix_user = postfix_lib.pwd.getpwnam("postfix")
        os.chown(os.path.join(self.root, "data"), postfix_user.pw_uid, postfix_user.pw_gid)

    def extra_main(self):
        return []

    def service_command(self):
        """The ExecStart line of the sample service unit, its paths under the
        root, with the test's options before the section."""
        text = self.paths(postfix_lib.sample("lmtp/quillpost-lmtp@.service.in"))
        match = re.search(r"(?m)^ExecStart=(.+)$", text)
        words = match.group(1).split() if match else []
        if len(words) < 2 or words[0] != self.binary or "@" in match.group(1):
            raise RuntimeError("the sample service unit does not start quillpost-lmtp as expected: %r" % words)
        return words[:-1] + self.options + words[-1:]

    def start_activator(self):
        os.makedirs(self.socket_dir)
        self.own(self.socket_dir, 0o755)
        command = self.service_command()
        log = open(self.activator_log, "wb")
        self.activator = subprocess.Popen(
            ["setpriv", "--reuid=%d" % self.uid, "--regid=%d" % self.gid, "--clear-groups",
             ACTIVATE, "--accept", "--inetd", "-l", self.socket] + command,
            stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        deadline = time.monotonic() + 15
        while not os.path.exists(self.socket):
            if time.monotonic() > deadline or self.activator.poll() is not None:
                raise RuntimeError("systemd-socket-activate did not listen:\n" + self.activator_text())
            time.sleep(0.05)
        os.chmod(self.socket, 0o666)

    def activator_text(self):
        with contextlib.suppress(OSError):
            with open(self.activator_log, encoding="utf-8", errors="replace") as f:
                return f.read()
        return ""

    def connections(self):
        """How many connections the activator has handed to quillpost-lmtp."""
        return len(re.findall(r"^Execing ", self.activator_text(), re.M))

    def start(self):
        self.start_activator()
        super().start()

    def start_dovecot(self):
        self.dovecot_root = dovecot_lib.make_root()
        self.dovecot = dovecot_lib.PrivateDovecot(self.dovecot_root, "MAILDIR", self.maildir + "/",
                                                  Account(self.uid, self.gid), self.users)

    def pop3_messages(self, user):
        if self.dovecot is None:
            self.start_dovecot()
        pop = dovecot_lib.Pop3(self.dovecot.port, user)
        try:
            return pop.all_messages()
        finally:
            pop.quit()

    def maildir_files(self, user):
        """The files of a user's Maildir: new/ and cur/, by name."""
        found = {}
        for sub in ("new", "cur"):
            folder = os.path.join(self.maildir, user, sub)
            if os.path.isdir(folder):
                for name in sorted(os.listdir(folder)):
                    with open(os.path.join(folder, name), "rb") as f:
                        found[sub + "/" + name] = f.read()
        return found

    def spool_files(self, timeout=10):
        """What is left in quillpost's spool directory once every
        quillpost-lmtp has ended (each keeps one empty file there while its
        connection lasts)."""
        deadline = time.monotonic() + timeout
        while os.listdir(self.spooldir) and time.monotonic() < deadline:
            time.sleep(0.1)
        return os.listdir(self.spooldir)

    def send_to(self, recipients, data, sender="tester@example.invalid"):
        """Sends one message to every recipient in one SMTP transaction;
        returns its queue id."""
        with smtplib.SMTP("127.0.0.1", self.port, timeout=30) as smtp:
            smtp.ehlo("test.localdomain")
            code, reply = smtp.mail(sender)
            if code != 250:
                raise RuntimeError("MAIL FROM refused: %d %r" % (code, reply))
            for recipient in recipients:
                code, reply = smtp.rcpt(recipient)
                if code != 250:
                    raise RuntimeError("RCPT TO refused: %d %r" % (code, reply))
            code, reply = smtp.data(data)
            if code != 250:
                raise RuntimeError("DATA refused: %d %r" % (code, reply))
        match = re.search(rb"queued as ([0-9A-Za-z]+)", reply)
        if not match:
            raise RuntimeError("no queue id in %r" % reply)
        return match.group(1).decode()

    def close(self):
        try:
            if self.dovecot_root:
                dovecot_lib.stop(self.dovecot_root)
                shutil.rmtree(self.dovecot_root, ignore_errors=True)
            if self.activator is not None and self.activator.poll() is None:
                self.activator.send_signal(signal.SIGTERM)
                try:
                    self.activator.wait(10)
                except subprocess.TimeoutExpired:
                    self.activator.kill()
                    self.activator.wait()
        finally:
            super().close()


@contextlib.contextmanager
def instance(label, users, options=(), cls=LmtpPostfix):
    """A started private Postfix with quillpost-lmtp behind it; stopped and
    removed when the block is left, however it is left."""
    with postfix_lib.started(cls(label, check_prerequisites(), users, options)) as pf:
        yield pf


def without_added_lines(message):
    """The message below the lines added on the way: quillpost-lmtp's
    Return-Path and Postfix's Received line with its continuation lines."""
    lines = message.split(b"\r\n")
    at = 0
    added = re.compile(rb"(Return-Path|Received): |[ \t]")
    while at < len(lines) and added.match(lines[at]):
        at += 1
    return b"\r\n".join(lines[at:])


def main(test):
    """Runs test() and turns failed checks into exit code 1 with the check that failed."""
    try:
        test()
    except AssertionError as error:
        import traceback
        fail(str(error) or traceback.format_exc())
    print("PASS", flush=True)
    sys.exit(0)
