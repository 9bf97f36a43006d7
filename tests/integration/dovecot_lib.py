"""Helpers for the tests that read quillpost's mailboxes back through a
private Dovecot: skipping (a failure under CI=true), an unprivileged service
account, a Dovecot instance of its own on a loopback port, a raw POP3 client
that returns every message byte for byte, and running quillpost as the
service account."""

import contextlib
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from harness_lib import free_port, skip

ACCOUNT = "qpmailtest"


def require_peers():
    if os.geteuid() != 0:
        skip("needs root to create the service account and start Dovecot")
    for program in ("dovecot", "doveadm", "useradd", "setpriv"):
        if shutil.which(program) is None:
            skip(program + " is not installed (apt-get install dovecot-pop3d)")
    binary = os.environ.get("QUILLPOST_BINARY")
    if not binary or not os.path.exists(binary):
        skip("QUILLPOST_BINARY is not set")
    return binary


class ServiceAccount:
    """The unprivileged account quillpost and Dovecot read and write mail
    as (Dovecot refuses root). Made when missing, removed afterwards only if
    this test made it."""

    def __init__(self, name=ACCOUNT):
        self.name = name
        self.created = False
        try:
            entry = pwd.getpwnam(name)
        except KeyError:
            subprocess.run(["useradd", "--no-create-home", "--shell", "/usr/sbin/nologin",
                            "--uid", str(self._free_uid()), "--user-group", name], check=True)
            self.created = True
            entry = pwd.getpwnam(name)
        self.uid = entry.pw_uid
        self.gid = entry.pw_gid

    @staticmethod
    def _free_uid():
        taken = {entry.pw_uid for entry in pwd.getpwall()}
        uid = 5000
        while uid in taken:
            uid += 1
        return uid

    def own(self, path):
        for top, dirs, files in os.walk(path):
            os.chown(top, self.uid, self.gid)
            for name in dirs + files:
                os.lchown(os.path.join(top, name), self.uid, self.gid)

    def remove(self):
        if self.created:
            subprocess.run(["userdel", self.name], check=False)


MAIL_LOCATIONS = {
    "MAILDIR": "maildir:{maildir}%Lu",
    "MBOX": "mbox:{root}/home/%Lu/mail:INBOX={maildir}%Lu:INDEX={root}/home/%Lu/index",
}


class PrivateDovecot:
    """A Dovecot of its own: its configuration, run directory and log under
    `root`, POP3 on a free loopback port, users from a passwd file, mail
    read as the service account."""

    def __init__(self, root, layout, maildir, account, users, password="secret"):
        self.root = root
        self.port = free_port()
        self.conf = os.path.join(root, "dovecot.conf")
        self.log = os.path.join(root, "dovecot.log")
        run_dir = os.path.join(root, "run")
        os.makedirs(run_dir, exist_ok=True)
        for user in users:
            os.makedirs(os.path.join(root, "home", user.lower()), exist_ok=True)
        account.own(os.path.join(root, "home"))
        with open(os.path.join(root, "passwd"), "w") as out:
            for user in users:
                out.write("%s:{PLAIN}%s\n" % (user, password))
        location = MAIL_LOCATIONS[layout].format(root=root, maildir=maildir)
        with open(self.conf, "w") as out:
            out.write(CONFIG_TEMPLATE.format(root=root, run=run_dir, log=self.log, port=self.port,
                                             uid=account.uid, gid=account.gid, location=location,
                                             first_uid=min(account.uid, 500)))
        subprocess.run(["dovecot", "-c", self.conf], check=True)
        self._wait_for_port()

    def _wait_for_port(self):
        deadline = time.time() + 15
        while time.time() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as conn:
                    if conn.recv(100).startswith(b"+OK"):
                        return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("Dovecot did not answer on port %d; log:\n%s" % (self.port, self.log_text()))

    def log_text(self):
        try:
            with open(self.log) as f:
                return f.read()
        except OSError:
            return "(no log)"

    def stop(self):
        stop(self.root)


def stop(root):
    """Stops the Dovecot configured under `root` (also one whose start did
    not finish): by its configuration, then, if its master is still there
    after 10 s, by the master's pid."""
    subprocess.run(["doveadm", "-c", os.path.join(root, "dovecot.conf"), "stop"], check=False,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    pid_file = os.path.join(root, "run", "master.pid")
    deadline = time.monotonic() + 10
    while os.path.exists(pid_file) and time.monotonic() < deadline:
        time.sleep(0.1)
    with contextlib.suppress(OSError, ValueError):
        with open(pid_file) as f:
            os.kill(int(f.read().strip()), signal.SIGKILL)


CONFIG_TEMPLATE = """\
base_dir = {run}
protocols = pop3
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
log_path = {log}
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
    port = {port}
  }}
}}
"""


class Pop3:
    """A raw POP3 client: RETR gives the message bytes exactly as sent, the
    dot-stuffing undone, each line ending in CR LF."""

    def __init__(self, port, user, password="secret"):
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
        return b"".join(l + b"\r\n" for l in lines)

    def all_messages(self):
        return [self.retr(n) for n in range(1, self.count() + 1)]

    def quit(self):
        try:
            self.command("QUIT")
        finally:
            self.sock.close()


def run_as(account, args, stdin=None):
    """Runs a command as the service account."""
    return subprocess.run(["setpriv", "--reuid=%d" % account.uid, "--regid=%d" % account.gid, "--clear-groups"]
                          + args, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def make_root():
    root = tempfile.mkdtemp(prefix="qp-dovecot-")
    os.chmod(root, 0o755)
    return root
