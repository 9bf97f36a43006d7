"""A private Postfix instance that delivers local mail through quillpost-mda.

The instance has its own configuration directory (a copy of /etc/postfix
with a main.cf and master.cf of its own), its queue and data directories
under a temporary root, listens on 127.0.0.1 and a free port only, logs to a
file, and hands local mail to the pipe service of samples/postfix/master.cf.in
(with its main.cf lines, but not the recipient check, so that unknown users
reach quillpost-mda), which runs the built quillpost-mda as an unprivileged
service account that the harness creates. The quillpost configuration is
samples/etc/ with its absolute paths moved under the root, the user anna
added, and the POP3D layout (flags=FRq> in the pipe service, which that
layout needs); smtp_pop3_lib keeps the samples' MAILDIR layout.

Everything is undone afterwards, also when a test fails or the run is
killed: the instance is stopped, processes of the service account are ended
by their ids, the account is removed and the root deleted.

Use:
    with postfix_lib.instance("postfix_delivery") as pf:
        queue_id = pf.send("anna@localhost", body)
        pf.wait_for_status(queue_id, "anna@localhost")
"""

import atexit
import contextlib
import fcntl
import os
import pwd
import re
import secrets
import shutil
import signal
import smtplib
import socket
import subprocess
import sys
import tempfile
import time

from harness_lib import fail, free_port, skip

POSTFIX = "/usr/sbin/postfix"
POSTCONF = "/usr/sbin/postconf"
PIPE_DAEMON = "/usr/lib/postfix/sbin/pipe"

SOURCE_DIR = os.environ.get("QUILLPOST_SOURCE_DIR",
                            os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
SAMPLES = os.path.join(SOURCE_DIR, "samples")

# The words of the sample templates (samples/**/*.in) that name installed
# paths; the harness puts each under its root.
SAMPLE_BINARY = "@QP_BINDIR@quillpost-mda"
SAMPLE_ETC = "@QP_CONFIG_DIR@"
SAMPLE_DATA = "@QP_STATE_DIR@"
SAMPLE_LOG = "@QP_LOG_DIR@"
SAMPLE_ACCOUNT = "@QP_ACCOUNT@"
# main.cf lines of the recipient check, which needs the policy service.
RECIPIENT_CHECK = ("smtpd_recipient_restrictions", "quillpost-policy_")

# The Postfix services the instance runs besides the sample's pipe service:
# no chroot (nothing is copied into the queue directory), no system ones
# that need accounts of their own.
MASTER_SERVICES = """\
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
"""


def check_prerequisites():
    if os.geteuid() != 0:
        skip("needs root: the harness creates a service account and starts Postfix")
    missing = [p for p in (POSTFIX, POSTCONF, PIPE_DAEMON, "/etc/postfix/master.cf") if not os.path.exists(p)]
    if missing:
        skip("Postfix is not installed (apt-get install postfix): missing " + ", ".join(missing))
    for tool in ("useradd", "userdel"):
        if shutil.which(tool) is None:
            skip(tool + " is missing (package passwd)")
    try:
        pwd.getpwnam("postfix")
    except KeyError:
        skip("the postfix account is missing (the postfix package creates it)")
    binary = os.environ.get("QUILLPOST_MDA_BINARY", "")
    if not binary or not os.access(binary, os.X_OK):
        fail("QUILLPOST_MDA_BINARY does not name the built quillpost-mda: " + repr(binary))
    return binary


def run(args, check=True, **kwargs):
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)
    if check and result.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(args), result.returncode, result.stdout))
    return result


def sample(relative):
    with open(os.path.join(SAMPLES, relative), encoding="utf-8") as f:
        return f.read()


def service_lines(master_cf, name):
    """The lines of service `name` in a master.cf text (its line and the
    indented ones after it), without comments."""
    lines = []
    taking = False
    for line in master_cf.splitlines():
        if line.startswith("#") or not line.strip():
            continue
        if not line[0].isspace():
            taking = line.split()[0] == name
        if taking:
            lines.append(line)
    if not lines:
        raise RuntimeError("no service %s in the sample master.cf" % name)
    return "\n".join(lines) + "\n"


class Postfix:
    def __init__(self, label, binary):
        self.label = label
        self.binary_source = binary
        self.root = tempfile.mkdtemp(prefix="qp-mda-%s-" % label)
        os.chmod(self.root, 0o755)   # the service account walks through it
        self.account = "qpmda" + secrets.token_hex(4)
        self.account_made = False
        self.started = False
        self.master_pid = None
        self.confdir = os.path.join(self.root, "postfix")
        self.queue = os.path.join(self.root, "queue")
        self.maillog = os.path.join(self.root, "maillog")
        self.qp = os.path.join(self.root, "quillpost")
        self.etc = os.path.join(self.qp, "etc")
        self.maildir = os.path.join(self.qp, "mail")
        self.spooldir = os.path.join(self.qp, "spool")
        self.logdir = os.path.join(self.qp, "log")
        self.qp_log = os.path.join(self.logdir, "quillpost.log")
        self.binary = os.path.join(self.root, "bin", "quillpost-mda")
        self.port = None
        self.closed = False

    # -- set-up ---------------------------------------------------------

    def paths(self, text):
        """A sample text with its absolute paths moved under the root."""
        return (text.replace(SAMPLE_BINARY, self.binary)
                    .replace(SAMPLE_ETC, self.etc + "/")
                    .replace(SAMPLE_DATA, self.qp + "/")
                    .replace(SAMPLE_LOG, self.logdir + "/")
                    .replace(SAMPLE_ACCOUNT, self.account))

    def create_account(self):
        run(["useradd", "--system", "--user-group", "--no-create-home", "--home-dir", self.qp,
             "--shell", "/usr/sbin/nologin", self.account])
        self.account_made = True
        entry = pwd.getpwnam(self.account)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid

    def own(self, path, mode):
        os.chown(path, self.uid, self.gid)
        os.chmod(path, mode)

    def install_quillpost(self):
        os.makedirs(os.path.dirname(self.binary))
        shutil.copy2(self.binary_source, self.binary)
        os.chmod(self.binary, 0o755)
        for d in (self.qp, self.etc, self.maildir, self.spooldir, self.logdir):
            os.makedirs(d, exist_ok=True)
            self.own(d, 0o700)
        for name in ("QUILLPST.CFG", "QUILLPS2.CFG"):
            self.write_config(name, self.quillpost_config(name, self.paths(sample("etc/%s.in" % name))))

    def quillpost_config(self, name, text):
        """The sample configuration as this harness uses it: the user anna,
        and the POP3D layout."""
        if name != "QUILLPST.CFG":
            return text
        text, users = re.subn(r"(?m)^USERS\s*=.*$", "USERS       = anna postmaster", text)
        text, types = re.subn(r"(?m)^POP3TYPE\s*=.*$", "POP3TYPE    = " + self.pop3type, text)
        if users != 1 or types != 1:
            raise RuntimeError("no single USERS and POP3TYPE line in samples/etc/QUILLPST.CFG.in")
        return text

    pop3type = "POP3D"

    def pipe_service(self, text):
        """The sample's pipe service for the harness's layout: POP3D needs
        the envelope line and "From " quoting (flags=FRq>)."""
        if "flags=Rq " not in text:
            raise RuntimeError("the sample's pipe service is not flags=Rq: " + text)
        return text if self.pop3type == "MAILDIR" else text.replace("flags=Rq ", "flags=FRq> ")

    def write_config(self, name, text):
        path = os.path.join(self.etc, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        self.own(path, 0o600)
        return path

    def write_mailbox(self, user, data=b""):
        path = os.path.join(self.maildir, user)
        with open(path, "wb") as f:
            f.write(data)
        self.own(path, 0o600)
        return path

    def install_postfix(self):
        shutil.copytree("/etc/postfix", self.confdir, symlinks=True)
        for leftover in ("main.cf", "master.cf"):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(os.path.join(self.confdir, leftover))
        self.port = free_port()
        pipe = self.pipe_service(self.paths(service_lines(sample("postfix/master.cf.in"), "quillpost")))
        with open(os.path.join(self.confdir, "master.cf"), "w", encoding="utf-8") as f:
            f.write("127.0.0.1:%d inet n - n - - smtpd\n" % self.port)
            f.write(MASTER_SERVICES)
            f.write(pipe)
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
            # Bounces go to senders outside; nothing here should leave.
            "default_transport = discard",
            "relay_transport = discard",
            "notify_classes =",
            "biff = no",
            "append_dot_mydomain = no",
            "smtputf8_enable = no",
            "maillog_file = " + self.maillog,
            "maillog_file_prefixes = " + self.root,
            # Deferred mail waits for the test's flush, never for a timer.
            "queue_run_delay = 3600s",
            "minimal_backoff_time = 3600s",
            "maximal_backoff_time = 3600s",
        ]
        main += [line.strip() for line in sample("postfix/main.cf.in").splitlines()
                 if line.strip() and not line.lstrip().startswith("#") and not line.startswith(RECIPIENT_CHECK)]
        with open(os.path.join(self.confdir, "main.cf"), "w", encoding="utf-8") as f:
            f.write("\n".join(main) + "\n")
        os.makedirs(self.queue)
        os.makedirs(os.path.join(self.root, "data"))
        postfix_user = pwd.getpwnam("postfix")
        os.chown(os.path.join(self.root, "data"), postfix_user.pw_uid, postfix_user.pw_gid)

    def start(self):
        run([POSTFIX, "-c", self.confdir, "start"])
        self.started = True
        pid_file = os.path.join(self.queue, "pid", "master.pid")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with contextlib.suppress(OSError, ValueError):
                with open(pid_file) as f:
                    self.master_pid = int(f.read().strip())
                with socket.create_connection(("127.0.0.1", self.port), timeout=2):
                    return
            time.sleep(0.2)
        raise RuntimeError("Postfix did not start listening on port %d:\n%s" % (self.port, self.log_text()))

    # -- use --------------------------------------------------------------

    def send(self, recipient, body, sender="tester@example.invalid", headers=None):
        """Sends one message over SMTP and returns its queue id."""
        if headers is None:
            headers = "From: %s\r\nTo: %s\r\nSubject: quillpost-mda test\r\n" % (sender, recipient)
        data = headers.encode() + b"\r\n" + body
        with smtplib.SMTP("127.0.0.1", self.port, timeout=30) as smtp:
            smtp.ehlo("test.localdomain")
            code, reply = smtp.mail(sender)
            if code != 250:
                raise RuntimeError("MAIL FROM refused: %d %r" % (code, reply))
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

    def log_text(self):
        try:
            with open(self.maillog, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def delivery_lines(self, queue_id, recipient):
        """Postfix's log lines with the outcome of a delivery attempt."""
        mark = "%s: to=<%s>" % (queue_id, recipient)
        return [line for line in self.log_text().splitlines() if mark in line and "status=" in line]

    def wait_for_status(self, queue_id, recipient, count=1, timeout=120):
        """Waits until `count` delivery attempts are logged; returns them."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            lines = self.delivery_lines(queue_id, recipient)
            if len(lines) >= count:
                return lines
            time.sleep(0.2)
        raise RuntimeError("no outcome for %s to %s in %d s. Log:\n%s" % (queue_id, recipient, timeout,
                                                                         self.log_text()))

    def flush(self):
        run([POSTFIX, "-c", self.confdir, "flush"])

    def queue_is_empty(self):
        result = run(["/usr/sbin/postqueue", "-c", self.confdir, "-p"], check=False)
        return "Mail queue is empty" in result.stdout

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

    # -- tear-down -------------------------------------------------------

    def account_pids(self):
        pids = []
        if not self.account_made:
            return pids
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            with contextlib.suppress(OSError):
                with open("/proc/%s/status" % entry) as f:
                    for line in f:
                        if line.startswith("Uid:"):
                            if int(line.split()[1]) == self.uid:
                                pids.append(int(entry))
                            break
        return pids

    def stop_postfix(self):
        if not self.started:
            return
        run([POSTFIX, "-c", self.confdir, "stop"], check=False)
        deadline = time.monotonic() + 20
        while self.master_pid and time.monotonic() < deadline and os.path.exists("/proc/%d" % self.master_pid):
            time.sleep(0.2)
        if self.master_pid and os.path.exists("/proc/%d" % self.master_pid):
            run([POSTFIX, "-c", self.confdir, "abort"], check=False)
            time.sleep(1)
            with contextlib.suppress(ProcessLookupError):
                os.kill(self.master_pid, signal.SIGKILL)
        self.started = False

    def close(self):
        if self.closed:
            return
        self.closed = True
        try:
            self.stop_postfix()
        finally:
            # A quillpost-mda still waiting for a mailbox lock would keep the
            # account busy; those are the only processes it can have.
            for pid in self.account_pids():
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
            if self.account_made:
                for _ in range(50):
                    if not self.account_pids():
                        break
                    time.sleep(0.1)
                run(["userdel", self.account], check=False)
                # userdel leaves the group when another account shares it.
                run(["groupdel", self.account], check=False)
            shutil.rmtree(self.root, ignore_errors=True)


_open_instances = []


def _close_all():
    while _open_instances:
        _open_instances.pop().close()


def _on_signal(signum, _frame):
    _close_all()
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


atexit.register(_close_all)
for _sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
    signal.signal(_sig, _on_signal)


@contextlib.contextmanager
def started(pf):
    """`pf` (a Postfix) set up and started; closed when the block is left,
    however it is left, and by the exit and signal handlers above."""
    _open_instances.append(pf)
    try:
        pf.create_account()
        pf.install_quillpost()
        pf.install_postfix()
        pf.start()
        yield pf
    finally:
        if pf in _open_instances:
            _open_instances.remove(pf)
        pf.close()


@contextlib.contextmanager
def instance(label):
    """A started private Postfix with quillpost-mda behind it; stopped and
    removed when the block is left, however it is left."""
    with started(Postfix(label, check_prerequisites())) as pf:
        yield pf


def main(test):
    """Runs test() and turns failed checks into exit code 1 with a message."""
    try:
        test()
    except AssertionError as error:
        fail(str(error))
    print("PASS", flush=True)
    sys.exit(0)
