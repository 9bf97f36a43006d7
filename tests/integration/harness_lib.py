"""The base every integration harness here stands on.

- How a test ends: `main(test)` runs it and prints PASS, `fail` ends it
  failed, `skip` ends it skipped (exit 77), which under CI=true is a failure.
- Undo steps: every resource registers its own the moment it exists
  (`on_cleanup`). They run last in, first out when `main` is left, when a
  `scope()` block is left (the steps registered inside it) and when the
  process exits; SIGTERM, SIGINT and SIGHUP (CTest's time-out) end the
  test as an exception does, so they run then too, and nothing is left
  running, installed or on disk, pass or fail. (SIGKILL cannot be caught.)
- The pieces: free loopback ports, temporary trees, unprivileged service
  accounts (removed with their processes), waiting for a port or a file,
  commands run as an account, a private Postfix (its own configuration
  directory, queue and log, smtpd on a free port), a private Dovecot, a
  raw POP3 client and an IMAP reader that give messages byte for byte,
  systemd-socket-activate in front of a per-connection program.
"""

import atexit
import contextlib
import imaplib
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
import traceback

SKIP = 77

# ---------------------------------------------------------------------------
# How a test ends


def skip(reason):
    """Skips the test with `reason`; under CI=true a skip is a failure."""
    if os.environ.get("CI") == "true":
        print("FAIL (CI=true, a skip is a failure): " + reason, flush=True)
        sys.exit(1)
    print("SKIP: " + reason, flush=True)
    sys.exit(SKIP)


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def main(test):
    """Runs test(); a failed check ends the test failed with its place,
    its line and its message; every undo step runs before the
    process ends, whatever happened, and a test whose undoing failed (it
    may have left something behind) has failed too."""
    try:
        test()
    except AssertionError as error:
        where = traceback.extract_tb(error.__traceback__)[-1]
        fail("%s:%d: %s\n%s" % (os.path.basename(where.filename), where.lineno, where.line, error))
    finally:
        run_cleanups()
    if _failed_steps:
        fail("%d cleanup step(s) failed (see above)" % _failed_steps)
    print("PASS", flush=True)
    sys.exit(0)


def require_root(why):
    if os.geteuid() != 0:
        skip("needs root: " + why)


def require_programs(programs):
    """Skips unless every program is there: `programs` maps a name (looked
    up on PATH) or an absolute path to what installs it."""
    for program, package in programs.items():
        found = os.path.exists(program) if os.path.isabs(program) else shutil.which(program)
        if not found:
            skip("%s is missing (%s)" % (program, package))


def require_dovecot():
    require_programs({"dovecot": "apt-get install dovecot-pop3d", "doveadm": "apt-get install dovecot-core",
                      "/usr/lib/dovecot/pop3": "apt-get install dovecot-pop3d",
                      "/usr/lib/dovecot/pop3-login": "apt-get install dovecot-pop3d"})


def built_program(variable):
    """The path of a built program that CTest passes in `variable`."""
    path = os.environ.get(variable, "")
    if not path or not os.access(path, os.X_OK):
        fail("%s does not name a built program: %r" % (variable, path))
    return path


# ---------------------------------------------------------------------------
# Undo steps

_steps = []
_cleaning = False
_pending_signal = None
_failed_steps = 0


def on_cleanup(step):
    """Registers `step` (no arguments) to undo something just made."""
    _steps.append(step)
    return step


def run_cleanups(down_to=0):
    """Runs the undo steps registered after the first `down_to`, newest
    first; one that fails is reported and the others still run. A signal
    that comes meanwhile waits until they are done."""
    global _cleaning, _pending_signal, _failed_steps
    outer = not _cleaning
    _cleaning = True
    try:
        while len(_steps) > down_to:
            step = _steps.pop()
            try:
                step()
            except Exception:  # noqa: BLE001 - every step must get its turn
                _failed_steps += 1
                print("cleanup step failed:\n" + traceback.format_exc(), file=sys.stderr, flush=True)
    finally:
        if outer:
            _cleaning = False
    if outer and _pending_signal is not None:
        signum, _pending_signal = _pending_signal, None
        raise SystemExit(128 + signum)


@contextlib.contextmanager
def scope():
    """Undoes, when the block is left however it is left, what was
    registered inside it."""
    mark = len(_steps)
    try:
        yield
    finally:
        run_cleanups(mark)


def _on_signal(signum, _frame):
    """SIGTERM and its kind end the test as an exception would, so every
    finally block and then the undo steps run; the exit status is the
    shell's 128 + the signal."""
    global _pending_signal
    if _cleaning:
        _pending_signal = signum
        return
    raise SystemExit(128 + signum)


def _at_exit():
    with contextlib.suppress(SystemExit):
        run_cleanups()


atexit.register(_at_exit)
for _signal in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
    signal.signal(_signal, _on_signal)


# ---------------------------------------------------------------------------
# Commands, ports, trees, waiting


def run(args, check=True, **kwargs):
    """Runs a command, its output (both streams) as text in .stdout."""
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)
    if check and result.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(args), result.returncode, result.stdout))
    return result


def as_account(account):
    """The words that run a command as `account`, without its groups."""
    return ["setpriv", "--reuid=%d" % account.uid, "--regid=%d" % account.gid, "--clear-groups"]


def run_as(account, args, stdin=None):
    """Runs a command as `account`; its output (both streams) as bytes."""
    return subprocess.run(as_account(account) + args, input=stdin, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def temp_root(label):
    """A new temporary folder (0755: service accounts walk through it),
    removed by the cleanup."""
    root = tempfile.mkdtemp(prefix="qp-%s-" % label)
    os.chmod(root, 0o755)
    on_cleanup(lambda: shutil.rmtree(root, ignore_errors=True))
    return root


def read_text(path, default=None):
    """A file's text (undecodable bytes replaced); `default` when it
    cannot be read and a default is given."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        if default is None:
            raise
        return default


def write_text(path, text, mode=0o644, owner=None):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(path, mode)
    if owner is not None:
        os.chown(path, owner.uid, owner.gid)
    return path


def wait_until(probe, what, timeout=30, detail=None, alive=None, interval=0.1):
    """Calls probe() until it returns something true, and returns that.
    After `timeout` seconds, or as soon as alive() says the process it
    waits on is gone, the test fails naming `what` with detail()."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        gone = alive is not None and not alive()
        if gone or time.monotonic() > deadline:
            raise AssertionError("%s: %s%s" % (what, "the process ended" if gone else "not within %d s" % timeout,
                                               "\n" + detail() if detail else ""))
        time.sleep(interval)


def port_answers(port, greeting=None):
    """True once something on 127.0.0.1:port accepts a connection (and,
    with `greeting`, its first bytes start so)."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as conn:
            return greeting is None or conn.recv(100).startswith(greeting)
    except OSError:
        return False


def wait_for_port(port, what, greeting=None, timeout=30, detail=None):
    wait_until(lambda: port_answers(port, greeting), "%s on port %d" % (what, port), timeout, detail)


def wait_for_path(path, what, timeout=30, detail=None, alive=None):
    wait_until(lambda: os.path.exists(path), "%s (%s)" % (what, path), timeout, detail, alive, interval=0.05)


def pids_of(uid=None, parent=None):
    """The processes of a uid, or the children of a parent pid."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        with contextlib.suppress(OSError, ValueError, IndexError):
            if uid is not None:
                with open("/proc/%s/status" % entry) as f:
                    line = next(line for line in f if line.startswith("Uid:"))
                if int(line.split()[1]) == uid:
                    found.append(int(entry))
            else:
                with open("/proc/%s/stat" % entry) as f:
                    # The command name in parentheses may hold blanks.
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == parent:
                        found.append(int(entry))
    return found


def kill_all(pids):
    for pid in pids:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)


def maildir_files(folder):
    """The messages of a Maildir (new/ and cur/), {"new/<name>": bytes}."""
    found = {}
    for sub in ("new", "cur"):
        path = os.path.join(folder, sub)
        if os.path.isdir(path):
            for name in sorted(os.listdir(path)):
                with open(os.path.join(path, name), "rb") as f:
                    found[sub + "/" + name] = f.read()
    return found


# ---------------------------------------------------------------------------
# Service accounts


class ServiceAccount:
    """An unprivileged account that mail is read and written as (Dovecot
    refuses root, Postfix's pipe refuses to run as root)."""

    def __init__(self, name, made=False):
        entry = pwd.getpwnam(name)
        self.name = name
        self.uid, self.gid = entry.pw_uid, entry.pw_gid
        self.home = entry.pw_dir
        self.made = made

    @classmethod
    def create(cls, prefix, home="/nonexistent"):
        """A system account with a name of its own; the cleanup ends its
        processes (a delivery agent still waiting for a lock) by their ids
        and removes it."""
        require_programs({"useradd": "package passwd", "userdel": "package passwd"})
        name = prefix + secrets.token_hex(4)
        run(["useradd", "--system", "--user-group", "--no-create-home", "--home-dir", home,
             "--shell", "/usr/sbin/nologin", name])
        account = cls(name, made=True)
        on_cleanup(account.remove)
        return account

    def own(self, path, mode=None):
        os.chown(path, self.uid, self.gid)
        if mode is not None:
            os.chmod(path, mode)

    def own_tree(self, path):
        for top, dirs, files in os.walk(path):
            os.chown(top, self.uid, self.gid)
            for name in dirs + files:
                os.lchown(os.path.join(top, name), self.uid, self.gid)

    def make_dirs(self, *paths, mode=0o700):
        for path in paths:
            os.makedirs(path, exist_ok=True)
            self.own(path, mode)

    def pids(self):
        return pids_of(uid=self.uid)

    def end_processes(self):
        kill_all(self.pids())
        with contextlib.suppress(AssertionError):
            wait_until(lambda: not self.pids(), "the processes of " + self.name, timeout=5)

    def remove(self):
        if not self.made:
            return
        self.end_processes()
        run(["userdel", self.name], check=False)
        # userdel leaves the group when another account shares it.
        run(["groupdel", self.name], check=False)
        self.made = False


# ---------------------------------------------------------------------------
# A private Postfix

POSTFIX = "/usr/sbin/postfix"
POSTCONF = "/usr/sbin/postconf"
POSTQUEUE = "/usr/sbin/postqueue"

# The services every private instance runs besides smtpd and the delivery
# side: no chroot (nothing is copied into the queue directory), none of the
# system ones that need accounts of their own.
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


def require_postfix():
    require_root("a private Postfix and a service account")
    require_programs({POSTFIX: "apt-get install postfix", POSTCONF: "apt-get install postfix",
                      "/etc/postfix/master.cf": "apt-get install postfix"})
    try:
        pwd.getpwnam("postfix")
    except KeyError:
        skip("the postfix account is missing (the postfix package creates it)")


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
        raise RuntimeError("no service %s in the master.cf text" % name)
    return "\n".join(lines) + "\n"


def setting_lines(text, leave_out=()):
    """The setting lines of a main.cf text: no comments, no empty lines,
    none that starts with one of `leave_out`."""
    return [line.strip() for line in text.splitlines()
            if line.strip() and not line.lstrip().startswith("#") and not line.startswith(tuple(leave_out))]


class PrivatePostfix:
    """A Postfix beside the system's: a copy of /etc/postfix with a
    main.cf and master.cf of its own under `root`, queue and data there
    too, smtpd on 127.0.0.1 and a free port, a log file, nothing sent out
    (outside mail is discarded) and no timer-driven retry (the test's
    flush does that). `services` are the master.cf lines of the delivery
    side, `main_lines` its main.cf lines; subclasses may give them by
    overriding services() and main_lines() instead."""

    def __init__(self, root, services="", main_lines=()):
        self.root = root
        self.confdir = os.path.join(root, "postfix")
        self.queue = os.path.join(root, "queue")
        self.data = os.path.join(root, "data")
        self.maillog = os.path.join(root, "maillog")
        self.port = free_port()
        self.master_pid = None
        self.started = False
        self._services = services
        self._main_lines = list(main_lines)

    def services(self):
        return self._services

    def main_lines(self):
        return self._main_lines

    def base_main_lines(self):
        return [
            "compatibility_level = 3.6",
            "queue_directory = " + self.queue,
            "data_directory = " + self.data,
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

    def write_configuration(self):
        shutil.copytree("/etc/postfix", self.confdir, symlinks=True)
        for leftover in ("main.cf", "master.cf"):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(os.path.join(self.confdir, leftover))
        write_text(os.path.join(self.confdir, "master.cf"),
                   "127.0.0.1:%d inet n - n - - smtpd\n" % self.port + MASTER_SERVICES + self.services())
        write_text(os.path.join(self.confdir, "main.cf"), "\n".join(self.base_main_lines() + self.main_lines()) + "\n")
        os.makedirs(self.queue)
        os.makedirs(self.data)
        postfix_user = pwd.getpwnam("postfix")
        os.chown(self.data, postfix_user.pw_uid, postfix_user.pw_gid)

    def start(self):
        self.write_configuration()
        # Stopped whatever happens next, also after a start that failed half-way.
        self.started = True
        on_cleanup(self.stop)
        run([POSTFIX, "-c", self.confdir, "start"])
        pid_file = os.path.join(self.queue, "pid", "master.pid")

        def master():
            with contextlib.suppress(OSError, ValueError):
                with open(pid_file) as f:
                    return int(f.read().strip())
            return None
        self.master_pid = wait_until(master, "Postfix's master pid", detail=self.log_text)
        wait_for_port(self.port, "Postfix's smtpd", detail=self.log_text)

    def stop(self):
        if not self.started:
            return
        self.started = False
        run([POSTFIX, "-c", self.confdir, "stop"], check=False)
        running = lambda: self.master_pid and os.path.exists("/proc/%d" % self.master_pid)  # noqa: E731
        with contextlib.suppress(AssertionError):
            wait_until(lambda: not running(), "Postfix's master to stop", timeout=20)
        if running():
            run([POSTFIX, "-c", self.confdir, "abort"], check=False)
            time.sleep(1)
            kill_all([self.master_pid])

    # -- use -------------------------------------------------------------

    def send_to(self, recipients, message, sender="tester@example.invalid"):
        """Sends `message` (bytes, headers and body) to every recipient in
        one SMTP transaction; returns the queue id."""
        if isinstance(recipients, str):
            recipients = [recipients]
        with smtplib.SMTP("127.0.0.1", self.port, timeout=30) as smtp:
            smtp.ehlo("test.localdomain")
            code, reply = smtp.mail(sender)
            if code != 250:
                raise RuntimeError("MAIL FROM refused: %d %r" % (code, reply))
            for recipient in recipients:
                code, reply = smtp.rcpt(recipient)
                if code != 250:
                    raise RuntimeError("RCPT TO:<%s> refused: %d %r" % (recipient, code, reply))
            code, reply = smtp.data(message)
            if code != 250:
                raise RuntimeError("DATA refused: %d %r" % (code, reply))
        match = re.search(rb"queued as ([0-9A-Za-z]+)", reply)
        if not match:
            raise RuntimeError("no queue id in %r" % reply)
        return match.group(1).decode()

    def rcpt(self, recipient, sender="postmaster@localhost"):
        """smtpd's answer to RCPT TO (the transaction is then reset)."""
        with smtplib.SMTP("127.0.0.1", self.port, timeout=60) as smtp:
            smtp.ehlo("test.localdomain")
            smtp.mail(sender)
            code, reply = smtp.rcpt(recipient)
            smtp.rset()
            return code, reply.decode()

    def log_text(self):
        return read_text(self.maillog, "")

    def delivery_lines(self, queue_id, recipient):
        """The log lines with the outcome of a delivery attempt."""
        mark = "%s: to=<%s>" % (queue_id, recipient)
        return [line for line in self.log_text().splitlines() if mark in line and "status=" in line]

    def wait_for_status(self, queue_id, recipient, count=1, timeout=120):
        """Waits until `count` delivery attempts are logged; returns them."""
        def enough():
            lines = self.delivery_lines(queue_id, recipient)
            return lines if len(lines) >= count else None
        return wait_until(enough, "%d outcome(s) of %s to %s" % (count, queue_id, recipient), timeout,
                          detail=self.log_text, interval=0.2)

    def flush(self):
        run([POSTFIX, "-c", self.confdir, "flush"])

    def set(self, *settings):
        """Changes main.cf settings ("name = value") and reloads."""
        run([POSTCONF, "-c", self.confdir, "-e"] + list(settings))
        run([POSTFIX, "-c", self.confdir, "reload"])

    def queue_is_empty(self):
        return "Mail queue is empty" in run([POSTQUEUE, "-c", self.confdir, "-p"], check=False).stdout


# ---------------------------------------------------------------------------
# A private Dovecot and its readers

PASSWORD = "secret"

MAIL_LOCATIONS = {
    "MAILDIR": "maildir:{maildir}%Lu",
    "MBOX": "mbox:{root}/home/%Lu/mail:INBOX={maildir}%Lu:INDEX={root}/home/%Lu/index",
}

STANDALONE_CONFIG = """\
base_dir = {root}/run
protocols = pop3
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
log_path = {root}/dovecot.log
first_valid_uid = {first_uid}
mail_location = {location}
passdb {{
  driver = passwd-file
  args = scheme=PLAIN {root}/passwd
}}
userdb {{
  driver = static
  args = uid={uid} gid={gid} home={root}/home/%Lu allow_all_users=yes
}}
service pop3-login {{
  inet_listener pop3 {{
    port = {pop3}
  }}
}}
"""


class PrivateDovecot:
    """A Dovecot started from the configuration file `conf` (whose
    base_dir and log are given, and whose POP3 and IMAP listeners are on
    the given ports), stopped by the cleanup."""

    def __init__(self, conf, base_dir, log, pop3, imap=None):
        self.conf, self.base_dir, self.log, self.pop3, self.imap = conf, base_dir, log, pop3, imap
        on_cleanup(self.stop)
        # The daemon keeps whatever it was given as its output open.
        subprocess.run(["dovecot", "-c", conf], check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(pop3, "Dovecot's POP3", greeting=b"+OK", timeout=15, detail=self.log_text)

    @classmethod
    def standalone(cls, root, layout, maildir, account, users, password=PASSWORD):
        """A Dovecot of its own under `root`: POP3 on a free loopback port,
        `users` with `password`, the mailboxes of `layout` under
        `maildir` read as `account`."""
        os.makedirs(os.path.join(root, "run"), exist_ok=True)
        for user in users:
            os.makedirs(os.path.join(root, "home", user.lower()), exist_ok=True)
        account.own_tree(os.path.join(root, "home"))
        write_text(os.path.join(root, "passwd"), "".join("%s:{PLAIN}%s\n" % (user, password) for user in users))
        pop3 = free_port()
        conf = write_text(os.path.join(root, "dovecot.conf"), STANDALONE_CONFIG.format(
            root=root, pop3=pop3, uid=account.uid, gid=account.gid,
            location=MAIL_LOCATIONS[layout].format(root=root, maildir=maildir),
            first_uid=min(account.uid, 500)))
        return cls(conf, os.path.join(root, "run"), os.path.join(root, "dovecot.log"), pop3)

    def log_text(self):
        return read_text(self.log, "(no Dovecot log)")

    def stop(self):
        stop_dovecot(self.conf, self.base_dir)

    def pop3_messages(self, user, password=PASSWORD):
        """Every message of the mailbox over POP3, left there (no DELE)."""
        client = Pop3(self.pop3, user, password)
        try:
            return client.all_messages()
        finally:
            client.quit()

    def imap_messages(self, user, password=PASSWORD):
        """Every message of INBOX over IMAP (BODY.PEEK[]: nothing marked)."""
        client = imaplib.IMAP4("127.0.0.1", self.imap)
        try:
            client.login(user, password)
            _, data = client.select("INBOX", readonly=True)
            found = []
            for n in range(int(data[0])):
                _, parts = client.fetch(str(n + 1), "(BODY.PEEK[])")
                found.append(parts[0][1])
            return found
        finally:
            client.logout()


def stop_dovecot(conf, base_dir):
    """Stops the Dovecot of `conf`: by its configuration, then, if its
    master is still there after 10 s, by the master's pid (also one whose
    start did not finish)."""
    subprocess.run(["doveadm", "-c", conf, "stop"], check=False, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    pid_file = os.path.join(base_dir, "master.pid")
    with contextlib.suppress(AssertionError):
        wait_until(lambda: not os.path.exists(pid_file), "Dovecot to stop", timeout=10)
    with contextlib.suppress(OSError, ValueError):
        with open(pid_file) as f:
            kill_all([int(f.read().strip())])


class Pop3:
    """A raw POP3 client: RETR gives the message bytes exactly as sent, the
    dot-stuffing undone, each line ending in CR LF."""

    def __init__(self, port, user, password=PASSWORD):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.buffer = b""
        self._expect_ok()
        self.command("USER " + user)
        self.command("PASS " + password)

    def _line(self):
        while b"\r\n" not in self.buffer:
            more = self.sock.recv(65536)
            if not more:
                raise RuntimeError("POP3 connection closed")
            self.buffer += more
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line

    def _expect_ok(self):
        line = self._line()
        if not line.startswith(b"+OK"):
            raise RuntimeError("POP3 said " + line.decode("latin-1"))
        return line

    def command(self, text):
        self.sock.sendall(text.encode("latin-1") + b"\r\n")
        return self._expect_ok()

    def count(self):
        return int(self.command("STAT").split()[1])

    def retr(self, number):
        self.command("RETR %d" % number)
        lines = []
        while True:
            line = self._line()
            if line == b".":
                break
            lines.append(line[1:] if line.startswith(b".") else line)
        return b"".join(line + b"\r\n" for line in lines)

    def all_messages(self):
        return [self.retr(n) for n in range(1, self.count() + 1)]

    def quit(self):
        try:
            self.command("QUIT")
        finally:
            self.sock.close()


# ---------------------------------------------------------------------------
# systemd-socket-activate

ACTIVATE = "/usr/bin/systemd-socket-activate"


class SocketActivator:
    """systemd-socket-activate --accept --inetd on the unix socket `path`,
    as a socket unit with Accept=yes: `command` runs once per connection,
    the connection as its standard input and output. `prefix` is put
    before the activator itself (setpriv: the activator and its socket as
    another account). Stopped by the cleanup, with the processes it
    started."""

    def __init__(self, path, command, log, prefix=()):
        self.path, self.log = path, log
        out = open(log, "wb")
        self.process = subprocess.Popen(list(prefix) + [ACTIVATE, "--accept", "--inetd", "-l", path] + list(command),
                                        stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        out.close()
        on_cleanup(self.stop)
        wait_for_path(path, "systemd-socket-activate's socket", timeout=15, detail=self.text,
                      alive=lambda: self.process.poll() is None)

    def text(self):
        return read_text(self.log, "")

    def connections(self):
        """How many connections it has handed to the command."""
        return len(re.findall(r"^Execing ", self.text(), re.M))

    def stop(self):
        if self.process.poll() is None:
            # A connection's process that is still there goes with it.
            kill_all(pids_of(parent=self.process.pid))
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.path)


# ---------------------------------------------------------------------------
# quillpost run directly


def quillpost_tree(root, layout, users, postmasters=None):
    """A small set-up under `root` for running the built programs by hand:
    etc/QUILLPST.CFG (mailboxes of `layout` under root/mail/, the local
    domain host2) and etc/QUILLPS2.CFG, whose section "inbound" delivers
    everything to its user, and the folders mail/, spool/ and in/ for the
    messages. Returns the path of QUILLPST.CFG."""
    for sub in ("etc", "mail", "spool", "in"):
        os.makedirs(os.path.join(root, sub))
    lines = ["MAILDIR = %s/mail/" % root, "SPOOLDIR = %s/spool/" % root, "USERS = " + " ".join(users),
             "LOCALS = host2", "POP3TYPE = " + layout]
    if postmasters:
        lines.append("POSTMASTERS = " + postmasters)
    config = write_text(os.path.join(root, "etc", "QUILLPST.CFG"), "".join(line + "\r\n" for line in lines))
    write_text(os.path.join(root, "etc", "QUILLPS2.CFG"),
               "CONFIG = inbound\r\nFROM = *\r\nTO = *\r\nACTION = POP3\r\nTARGET = *\r\n")
    return config


def require_quillpost_peers():
    """What the tests that run the built quillpost as a service account and
    read its mailboxes through Dovecot need; returns the program."""
    require_root("creates a service account and starts Dovecot")
    require_dovecot()
    require_programs({"setpriv": "package util-linux", "useradd": "package passwd"})
    return built_program("QUILLPOST_BINARY")
