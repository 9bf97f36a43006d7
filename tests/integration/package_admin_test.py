"""The package as an administrator gets it.

The .deb is built from this build tree (cpack), installed with dpkg -i, and
set up with the commands of the README's "Set up" section. Then the peers
run with the installed samples, changed only in host names, ports and the
private instances' run-time folders:

- a private Postfix (SMTP in, the sample's pipe service out, the sample's
  recipient check at RCPT): a known user's mail (also anna+lists@) arrives
  byte for byte, read back over POP3 and IMAP from
- a private Dovecot with the sample configuration;
- an unknown user is refused at RCPT with 550 5.1.1 and nothing is queued
  or bounced;
- a broken route file defers the mail, which is delivered once after the fix;
- fetchmail (the sample fetchmailrc, run as the service account) fetches
  from a second account of that Dovecot into quillpost-mda; a message for a
  user quillpost does not know stays on the server, and fetchmail says so;
- Exim, unpacked with apt-get download and dpkg -x (installing exim4 would
  remove Postfix), runs with the sample's router and transport: delivery
  byte for byte, an unknown user bounced once, a broken route file deferred
  and delivered after the fix.

At the end the package is purged: its account, folders and configuration
are gone. Everything this test made is removed whatever happens.
"""

import atexit
import contextlib
import glob
import imaplib
import os
import poplib
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import postfix_lib  # noqa: E402
from harness_lib import fail, free_port, skip  # noqa: E402

ACCOUNT = "quillpost"
ETC = "/etc/quillpost"
STATE = "/var/lib/quillpost"
EXAMPLES = "/usr/share/doc/quillpost/examples"
PASSWORD = "secret"
EXIM_PACKAGES = ("exim4-daemon-light", "exim4-base", "exim4-config")
SOURCE_DIR = postfix_lib.SOURCE_DIR

cleanups = []


def cleanup_all():
    while cleanups:
        step = cleanups.pop()
        with contextlib.suppress(Exception):
            step()


def on_signal(signum, _frame):
    cleanup_all()
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


atexit.register(cleanup_all)
for _sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
    signal.signal(_sig, on_signal)


def run(args, check=True, **kwargs):
    return postfix_lib.run(args, check=check, **kwargs)


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def write(path, text, mode=0o644, owner=None):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    if owner is not None:
        os.chown(path, owner.pw_uid, owner.pw_gid)


def prerequisites():
    if os.geteuid() != 0:
        skip("needs root: dpkg -i, a service account, private Postfix, Dovecot and Exim")
    needed = {"dpkg": "dpkg", "cpack": os.environ.get("QP_CPACK") or "cpack", "dovecot": "dovecot",
              "doveadm": "doveadm", "fetchmail": "fetchmail", "apt-get": "apt-get", "runuser": "runuser"}
    for name, program in needed.items():
        if shutil.which(program) is None:
            skip(name + " is not installed")
    if not os.path.exists(postfix_lib.POSTFIX):
        skip("Postfix is not installed")
    if run(["dpkg-query", "-W", "quillpost"], check=False).returncode == 0:
        skip("a quillpost package is installed already; this test would replace and purge it")
    for taken in (ETC, STATE):
        if os.path.exists(taken):
            skip(taken + " exists already; this test would remove it")
    with contextlib.suppress(KeyError):
        pwd.getpwnam(ACCOUNT)
        skip("the account %s exists already; this test would remove it" % ACCOUNT)


def readme_setup():
    """The commands of the README's set-up block, one per line."""
    text = read(os.path.join(SOURCE_DIR, "README.md"))
    block = re.search(r"^## Set up\n(.*?)^## ", text, re.S | re.M)
    if not block:
        raise AssertionError("README.md has no '## Set up' section")
    return [line.strip() for line in block.group(1).splitlines() if line.startswith("    ")]


def follow(setup, command, **kwargs):
    """Runs one command of the README's set-up block, as written there."""
    assert command in setup, "not in the README's set-up block: %s\n%s" % (command, "\n".join(setup))
    return run(["/bin/sh", "-c", command], **kwargs)


def build_package(scratch):
    build_dir = os.environ["QP_BUILD_DIR"]
    cpack = os.environ.get("QP_CPACK") or shutil.which("cpack")
    run([cpack, "-G", "DEB", "-B", os.path.join(scratch, "deb"), "--config",
         os.path.join(build_dir, "CPackConfig.cmake")], cwd=build_dir)
    debs = glob.glob(os.path.join(scratch, "deb", "*.deb"))
    assert len(debs) == 1, debs
    return debs[0]


def install_package(deb):
    cleanups.append(lambda: shutil.rmtree(ETC, ignore_errors=True))
    cleanups.append(lambda: run(["dpkg", "--purge", "quillpost"], check=False))
    run(["dpkg", "-i", deb])


def message(subject, recipient, marker):
    return ("From: Postmaster <postmaster@localhost>\r\nTo: %s\r\nSubject: %s\r\n"
            "Message-ID: <%s@test.invalid>\r\nDate: Sun, 03 Jan 2027 12:00:00 +0000\r\n\r\n"
            "Hello %s.\r\nFrom the start of a line, no envelope.\r\n.a dot first\r\n"
            "\tlast line   \r\n" % (recipient, subject, marker, marker)).encode()


def assert_delivered_as_sent(received, sent):
    """`received` is `sent` behind trace header lines the transports add
    (Return-Path, Received, X-Original-To, Delivered-To), byte for byte."""
    assert received.endswith(sent), "not byte for byte:\n%r\n%r" % (received, sent)
    added = received[:len(received) - len(sent)].decode("latin-1")
    for line in added.split("\r\n")[:-1]:
        assert line[:1] in (" ", "\t") or line.split(":")[0] in (
            "Return-Path", "Received", "X-Original-To", "Delivered-To", "Return-path"), \
            "unexpected line added: %r" % line


# ---------------------------------------------------------------------------
# Dovecot with the installed sample


class Dovecot:
    def __init__(self, root):
        self.root = root
        self.pop3 = free_port()
        self.imap = free_port()
        self.conf = os.path.join(root, "dovecot.conf")
        text = read(os.path.join(EXAMPLES, "dovecot/dovecot.conf"))
        # Ports and the instance's run-time folder; nothing else.
        text = text.replace("port = 110", "port = %d" % self.pop3).replace("port = 143", "port = %d" % self.imap)
        text = text.replace("base_dir = /run/quillpost-dovecot", "base_dir = %s/run" % root)
        write(self.conf, text)
        cleanups.append(self.stop)
        # The daemon keeps whatever it was given as its output open.
        subprocess.run(["dovecot", "-c", self.conf], check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            with contextlib.suppress(OSError):
                poplib.POP3("127.0.0.1", self.pop3, timeout=2).quit()
                return
            time.sleep(0.2)
        raise AssertionError("Dovecot did not answer:\n" + self.log())

    def log(self):
        with contextlib.suppress(OSError):
            return read("/var/log/quillpost/dovecot.log")
        return ""

    def stop(self):
        subprocess.run(["doveadm", "-c", self.conf, "stop"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def pop3_messages(self, user):
        client = poplib.POP3("127.0.0.1", self.pop3, timeout=30)
        try:
            client.user(user)
            client.pass_(PASSWORD)
            count = client.stat()[0]
            return [b"".join(line + b"\r\n" for line in client.retr(n + 1)[1]) for n in range(count)]
        finally:
            client.quit()

    def imap_messages(self, user):
        client = imaplib.IMAP4("127.0.0.1", self.imap)
        try:
            client.login(user, PASSWORD)
            _, data = client.select("INBOX", readonly=True)
            found = []
            for n in range(int(data[0])):
                _, parts = client.fetch(str(n + 1), "(BODY.PEEK[])")
                found.append(parts[0][1])
            return found
        finally:
            client.logout()


# ---------------------------------------------------------------------------
# Postfix with the installed sample


class PackagedPostfix(postfix_lib.Postfix):
    """postfix_lib's private instance, with the installed quillpost-mda, the
    package's account and configuration, and the installed samples' main.cf
    and master.cf lines (the recipient check included)."""

    def create_account(self):
        entry = pwd.getpwnam(ACCOUNT)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid

    def install_quillpost(self):
        self.qp_log = "/var/log/quillpost/quillpost.log"

    def install_postfix(self):
        shutil.copytree("/etc/postfix", self.confdir, symlinks=True)
        for leftover in ("main.cf", "master.cf"):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(os.path.join(self.confdir, leftover))
        self.port = free_port()
        master_cf = read(os.path.join(EXAMPLES, "postfix/master.cf"))
        with open(os.path.join(self.confdir, "master.cf"), "w") as f:
            f.write("127.0.0.1:%d inet n - n - - smtpd\n" % self.port)
            f.write(postfix_lib.MASTER_SERVICES)
            f.write(postfix_lib.service_lines(master_cf, "quillpost"))
            f.write(postfix_lib.service_lines(master_cf, "quillpost-policy"))
        main = [
            "compatibility_level = 3.6",
            "queue_directory = " + self.queue,
            "data_directory = " + os.path.join(self.root, "data"),
            "myhostname = quillpost-test.localdomain",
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
            "smtputf8_enable = no",
            "maillog_file = " + self.maillog,
            "maillog_file_prefixes = " + self.root,
            "queue_run_delay = 3600s",
            "minimal_backoff_time = 3600s",
            "maximal_backoff_time = 3600s",
        ]
        main += [line.strip() for line in read(os.path.join(EXAMPLES, "postfix/main.cf")).splitlines()
                 if line.strip() and not line.lstrip().startswith("#")]
        with open(os.path.join(self.confdir, "main.cf"), "w") as f:
            f.write("\n".join(main) + "\n")
        os.makedirs(self.queue)
        os.makedirs(os.path.join(self.root, "data"))
        owner = pwd.getpwnam("postfix")
        os.chown(os.path.join(self.root, "data"), owner.pw_uid, owner.pw_gid)

    def rcpt(self, recipient, sender="postmaster@localhost"):
        """The server's answer to RCPT TO (the transaction is then reset)."""
        import smtplib
        with smtplib.SMTP("127.0.0.1", self.port, timeout=60) as smtp:
            smtp.ehlo("test.localdomain")
            smtp.mail(sender)
            code, reply = smtp.rcpt(recipient)
            smtp.rset()
            return code, reply.decode()

    def close(self):
        if self.closed:
            return
        self.closed = True
        self.stop_postfix()
        shutil.rmtree(self.root, ignore_errors=True)


def check_postfix(dovecot, setup):
    pf = PackagedPostfix("package", "/usr/bin/quillpost-mda")
    cleanups.append(pf.close)
    pf.create_account()
    pf.install_quillpost()
    pf.install_postfix()
    pf.start()

    # A known user, and one with a +extension: delivered, read back whole.
    sent = message("over smtp", "anna@localhost", "smtp-1")
    queue_id = pf.send("anna@localhost", sent[sent.index(b"\r\n\r\n") + 4:],
                       sender="postmaster@localhost", headers=sent[:sent.index(b"\r\n\r\n") + 2].decode())
    assert "status=sent" in pf.wait_for_status(queue_id, "anna@localhost")[0], pf.log_text()
    plus = message("plus", "anna+lists@localhost", "smtp-2")
    queue_id = pf.send("anna+lists@localhost", plus[plus.index(b"\r\n\r\n") + 4:],
                       sender="postmaster@localhost", headers=plus[:plus.index(b"\r\n\r\n") + 2].decode())
    assert "status=sent" in pf.wait_for_status(queue_id, "anna+lists@localhost")[0], pf.log_text()
    popped = dovecot.pop3_messages("anna")
    assert len(popped) == 2, popped
    assert_delivered_as_sent(popped[0], sent)
    assert_delivered_as_sent(popped[1], plus)
    fetched = dovecot.imap_messages("anna")
    assert fetched == popped, (fetched, popped)

    # An unknown user: 550 5.1.1 at RCPT, nothing queued, no bounce.
    code, reply = pf.rcpt("bob@localhost")
    assert code == 550 and reply.startswith("5.1.1"), (code, reply)
    assert pf.rcpt("anna@localhost")[0] == 250
    assert pf.queue_is_empty(), "mail left in the queue"
    log = pf.log_text()
    assert "reject: RCPT from" in log and "<bob@localhost>" in log, log
    assert "status=bounced" not in log, log
    assert not [line for line in log.splitlines() if "to=<bob@localhost>" in line and "status=" in line], log

    # A broken route file: the check lets the mail in, quillpost-mda defers
    # it (75), and after the fix it is delivered once.
    route = os.path.join(ETC, "QUILLPS2.CFG")
    good = read(route)
    write(route, "NOSUCHKEY = 1\n" + good)
    broken = message("deferred", "anna@localhost", "smtp-3")
    queue_id = pf.send("anna@localhost", broken[broken.index(b"\r\n\r\n") + 4:],
                       sender="postmaster@localhost", headers=broken[:broken.index(b"\r\n\r\n") + 2].decode())
    first = pf.wait_for_status(queue_id, "anna@localhost")[0]
    assert "status=deferred" in first and "quillpost-mda: configuration error: Config file" in first, first
    write(route, good)
    follow(setup, "quillpost-trace --check inbound")
    pf.flush()
    lines = pf.wait_for_status(queue_id, "anna@localhost", count=2)
    assert "status=sent" in lines[1], lines
    popped = dovecot.pop3_messages("anna")
    assert len(popped) == 3, popped
    assert_delivered_as_sent(popped[2], broken)
    assert "status=bounced" not in pf.log_text(), pf.log_text()
    pf.close()


# ---------------------------------------------------------------------------
# fetchmail with the installed sample, from a second account of the Dovecot


def check_fetchmail(dovecot):
    account = pwd.getpwnam(ACCOUNT)
    # The messages wait in the Maildir of the account "remote".
    remote = os.path.join(STATE, "mail/remote")
    for sub in ("", "/cur", "/new", "/tmp"):
        os.makedirs(remote + sub, mode=0o700, exist_ok=True)
        os.chown(remote + sub, account.pw_uid, account.pw_gid)
    fetched = message("fetched", "anna@localhost", "fetch-1")
    stays = message("for carl", "carl@localhost", "fetch-2")
    for name, data in (("1.remote", fetched), ("2.remote", stays)):
        path = os.path.join(remote, "new", name)
        with open(path, "wb") as f:
            f.write(data)
        os.chown(path, account.pw_uid, account.pw_gid)

    sample = read(os.path.join(EXAMPLES, "fetchmail/fetchmailrc"))
    assert 'user "anna" password "secret" is "anna" here' in sample, sample
    rc = os.path.join(STATE, ".fetchmailrc")

    def poll(local, keep):
        # The port of the private Dovecot, the account to fetch from, and
        # the local user its mail is for.
        text = sample.replace("port 110", "port %d" % dovecot.pop3)
        text = text.replace('user "anna" password "secret" is "anna" here',
                            'user "remote" password "%s" is "%s" here%s' % (PASSWORD, local, " keep" if keep else ""))
        write(rc, text, mode=0o600, owner=account)
        return run([shutil.which("runuser"), "-u", ACCOUNT, "--", shutil.which("fetchmail"), "--nosyslog", "-v"],
                   check=False,
                   cwd=STATE, env={"HOME": STATE, "PATH": "/usr/bin:/bin"})

    # Two messages on the server: the one for carl is handed to quillpost-mda
    # as carl, which it does not know (67): fetchmail leaves it there.
    for_carl = poll("carl", keep=False)
    assert "not flushed" in for_carl.stdout or "MDA returned nonzero status" in for_carl.stdout, for_carl.stdout
    assert len(dovecot.pop3_messages("remote")) == 2, "a message for an unknown user left the server"
    assert dovecot.pop3_messages("anna")[3:] == [], "delivered for carl"
    # Mapped to anna, both are delivered and leave the server.
    for_anna = poll("anna", keep=False)
    assert for_anna.returncode == 0, for_anna.stdout
    popped = dovecot.pop3_messages("anna")
    assert len(popped) == 5, (len(popped), for_anna.stdout)
    bodies = popped[3:]
    assert any(m.endswith(fetched[fetched.index(b"\r\n\r\n"):]) for m in bodies), bodies
    for m in bodies:
        original = fetched if b"fetch-1" in m else stays
        # fetchmail adds its own Received: line above the header it fetched.
        assert m.endswith(original), "not byte for byte:\n%r\n%r" % (m, original)
    assert dovecot.pop3_messages("remote") == [], "left on the server after a delivery"
    os.unlink(rc)


# ---------------------------------------------------------------------------
# Exim, unpacked


def check_exim(scratch, dovecot):
    root = os.path.join(scratch, "exim")
    unpacked = os.path.join(root, "unpacked")
    os.makedirs(unpacked)
    got = run(["apt-get", "download"] + list(EXIM_PACKAGES) + ["libidn12"], check=False, cwd=root)
    if got.returncode != 0:
        skip("apt-get download of Exim failed: " + got.stdout[-500:])
    for deb in glob.glob(os.path.join(root, "*.deb")):
        run(["dpkg", "-x", deb, unpacked])
    binary = os.path.join(unpacked, "usr/sbin/exim4")
    # Exim starts its deliveries by running exim_path again: a wrapper that
    # loads the unpacked binary with the unpacked libraries.
    wrapper = os.path.join(root, "exim")
    write(wrapper, "#!/bin/sh\nexec /lib64/ld-linux-x86-64.so.2 --library-path %s %s \"$@\"\n"
          % (os.path.join(unpacked, "usr/lib/x86_64-linux-gnu"), binary), mode=0o755)
    # The account Debian's Exim is built for must exist; a -C file must be
    # listed as trusted.
    try:
        pwd.getpwnam("Debian-exim")
    except KeyError:
        run(["useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent",
             "--shell", "/usr/sbin/nologin", "Debian-exim"])
        cleanups.append(lambda: run(["userdel", "Debian-exim"], check=False))
    if not os.path.exists("/etc/exim4"):
        os.makedirs("/etc/exim4")
        cleanups.append(lambda: shutil.rmtree("/etc/exim4", ignore_errors=True))
    trusted = "/etc/exim4/trusted_configs"
    assert not os.path.exists(trusted), trusted + " exists: this test would change it"
    conf = os.path.join(root, "exim.conf")
    write(trusted, conf + "\n")
    cleanups.append(lambda: os.unlink(trusted))

    sample = read(os.path.join(EXAMPLES, "exim/quillpost.conf"))
    router = sample[sample.index("# --- router"):sample.index("# --- transport")]
    transport = sample[sample.index("# --- transport"):]
    spool = os.path.join(root, "spool")
    logs = os.path.join(root, "log")
    for d in (spool, logs):
        os.makedirs(d)
    write(conf, "\n".join([
        "exim_user = root",
        "exim_group = root",
        "exim_path = " + wrapper,
        "keep_environment =",
        "primary_hostname = quillpost-test.localdomain",
        "domainlist local_domains = localhost",
        "qualify_domain = localhost",
        "spool_directory = " + spool,
        "log_file_path = %s/%%slog" % logs,
        "begin routers", router,
        "begin transports", transport,
        "begin retry", "* * F,1h,1h", ""]))

    def exim(args, data=b""):
        return subprocess.run([wrapper, "-C", conf] + args, input=data, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT)

    def main_log():
        with contextlib.suppress(OSError):
            return read(os.path.join(logs, "mainlog"))
        return ""

    before = len(dovecot.pop3_messages("anna"))
    sent = message("over exim", "anna@localhost", "exim-1")
    exim(["-odi", "-f", "postmaster@localhost", "anna@localhost"], sent.replace(b"\r\n", b"\n"))
    popped = dovecot.pop3_messages("anna")
    assert len(popped) == before + 1, main_log()
    assert_delivered_as_sent(popped[-1], sent)

    # An unknown user: bounced once, to the sender (the postmaster here).
    postmaster_before = len(dovecot.pop3_messages("postmaster"))
    exim(["-odi", "-f", "postmaster@localhost", "bob@localhost"], message("x", "bob@localhost", "exim-2"))
    log = main_log()
    assert re.search(r"\*\* bob@localhost .*returned 67|\*\* bob@localhost.*quillpost-mda: Unknown user", log), log
    bounces = dovecot.pop3_messages("postmaster")[postmaster_before:]
    assert len(bounces) == 1, (bounces, log)
    assert b"bob@localhost" in bounces[0] and b"Unknown user" in bounces[0], bounces[0]

    # A broken route file defers (75); after the fix a queue run delivers.
    route = os.path.join(ETC, "QUILLPS2.CFG")
    good = read(route)
    write(route, "NOSUCHKEY = 1\n" + good)
    deferred = message("deferred by exim", "anna@localhost", "exim-3")
    exim(["-odi", "-f", "postmaster@localhost", "anna@localhost"], deferred.replace(b"\r\n", b"\n"))
    log = main_log()
    assert re.search(r"== anna@localhost .*returned 75", log), log
    assert "transport output: quillpost-mda: configuration error: Config file " + route in log, log
    write(route, good)
    exim(["-qff"])
    time.sleep(1)
    popped = dovecot.pop3_messages("anna")
    assert len(popped) == before + 2, main_log()
    assert_delivered_as_sent(popped[-1], deferred)
    assert len(dovecot.pop3_messages("postmaster")) == postmaster_before + 1, "a second bounce"


# ---------------------------------------------------------------------------


def test():
    prerequisites()
    scratch = tempfile.mkdtemp(prefix="qp-package-admin-")
    os.chmod(scratch, 0o755)
    cleanups.append(lambda: shutil.rmtree(scratch, ignore_errors=True))
    setup = readme_setup()

    deb = build_package(scratch)
    install_package(deb)
    assert pwd.getpwnam(ACCOUNT).pw_dir == STATE
    for path in (STATE + "/mail/postmaster/new", STATE + "/spool", "/var/log/quillpost"):
        assert os.path.isdir(path), path

    # The README's set-up step: the users, their Maildirs, the check, the
    # Dovecot password file.
    config = os.path.join(ETC, "QUILLPST.CFG")
    text, count = re.subn(r"(?m)^USERS\s*=.*$", "USERS       = postmaster anna remote", read(config))
    assert count == 1, text
    write(config, text)
    follow(setup, "dpkg-reconfigure quillpost")
    assert os.path.isdir(STATE + "/mail/anna/new") and os.path.isdir(STATE + "/mail/remote/new")
    follow(setup, "quillpost-trace --check inbound")
    follow(setup, "install -m 0600 -o dovecot -g dovecot /dev/null /etc/quillpost/dovecot.passwd")
    adding = [line for line in setup if line.startswith("printf '%s:%s\\n' anna ")]
    assert adding, "no printf line for the Dovecot password file in the README's set-up block"
    for user in ("anna", "postmaster", "remote"):
        run(["/bin/sh", "-c", adding[0].replace(" anna ", " %s " % user).replace(
            "doveadm pw -s SHA512-CRYPT", "doveadm pw -s SHA512-CRYPT -p %s" % PASSWORD)])
    assert oct(os.stat(os.path.join(ETC, "dovecot.passwd")).st_mode & 0o777) == "0o600"

    dovecot = Dovecot(scratch)
    check_postfix(dovecot, setup)
    check_fetchmail(dovecot)
    check_exim(scratch, dovecot)
    dovecot.stop()
    # The administrator's own file; the package leaves it, as dpkg does.
    os.unlink(os.path.join(ETC, "dovecot.passwd"))

    # Purged: the account, its folders and the configuration are gone.
    run(["dpkg", "--purge", "quillpost"])
    for path in (ETC, STATE, "/var/log/quillpost", "/usr/bin/quillpost-mda", "/etc/logrotate.d/quillpost"):
        assert not os.path.exists(path), path + " is left after the purge"
    try:
        pwd.getpwnam(ACCOUNT)
        raise AssertionError("the account is left after the purge")
    except KeyError:
        pass


if __name__ == "__main__":
    try:
        test()
    except AssertionError as error:
        fail(str(error))
    finally:
        cleanup_all()
    print("PASS", flush=True)
    sys.exit(0)
