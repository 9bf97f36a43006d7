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
  and delivered after the fix; then with the LMTP sample's router and lmtp
  transport: one message to two users delivered, the unknown one bounced
  once;
- the installed LMTP units (quillpost-lmtp.socket, quillpost-lmtp@.service,
  found with dpkg -L): the service's ExecStart as its User and Group under
  systemd-socket-activate --accept --inetd, on the unit's socket path moved
  below the private Postfix's queue directory (the unit's own path is the
  system Postfix's), owner and mode as the unit gives them; that Postfix
  runs the installed lmtp samples (chrooted lmtp client, the socket named
  relative to the queue directory): one message to two users (one with a
  +extension) and an unknown one gives two deliveries byte for byte over
  POP3 and IMAP, 550 5.1.1 at RCPT for the unknown one and no error mail;
  with the sample's address verification enabled, the unknown user is
  refused in the SMTP dialogue and Postfix bounces nothing.

At the end the package is purged: its account, folders and configuration
are gone. Everything this test made is removed whatever happens.
"""

import contextlib
import glob
import grp
import os
import pwd
import re
import shlex
import shutil
import smtplib
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import harness_lib  # noqa: E402
from harness_lib import read_text as read, run, skip  # noqa: E402

ACCOUNT = "quillpost"
ETC = "/etc/quillpost"
STATE = "/var/lib/quillpost"
EXAMPLES = "/usr/share/doc/quillpost/examples"
PASSWORD = harness_lib.PASSWORD
# The users of the README's set-up step: bert gets mail over LMTP only.
USERS = ("postmaster", "anna", "remote", "bert")
EXIM_PACKAGES = ("exim4-daemon-light", "exim4-base", "exim4-config")
SOURCE_DIR = os.environ.get("QUILLPOST_SOURCE_DIR",
                            os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def write(path, text, mode=0o644, owner=None):
    harness_lib.write_text(path, text, mode, owner)


def prerequisites():
    harness_lib.require_root("dpkg -i, a service account, private Postfix, Dovecot and Exim")
    harness_lib.require_programs({
        "dpkg": "dpkg", os.environ.get("QP_CPACK") or "cpack": "cmake", "fetchmail": "apt-get install fetchmail",
        "apt-get": "apt", "runuser": "package util-linux", "setpriv": "package util-linux",
        "/usr/lib/dovecot/imap": "apt-get install dovecot-imapd", harness_lib.ACTIVATE: "apt-get install systemd",
        "systemd-analyze": "apt-get install systemd", "/usr/lib/postfix/sbin/lmtp": "apt-get install postfix"})
    harness_lib.require_dovecot()
    harness_lib.require_postfix()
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
    harness_lib.on_cleanup(lambda: shutil.rmtree(ETC, ignore_errors=True))
    harness_lib.on_cleanup(lambda: run(["dpkg", "--purge", "quillpost"], check=False))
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


def installed_dovecot(root):
    """A Dovecot with the installed sample configuration, changed only in
    its ports and its run-time folder."""
    pop3, imap = harness_lib.free_port(), harness_lib.free_port()
    text = read(os.path.join(EXAMPLES, "dovecot/dovecot.conf"))
    text = text.replace("port = 110", "port = %d" % pop3).replace("port = 143", "port = %d" % imap)
    text = text.replace("base_dir = /run/quillpost-dovecot", "base_dir = %s/run" % root)
    conf = os.path.join(root, "dovecot.conf")
    write(conf, text)
    return harness_lib.PrivateDovecot(conf, os.path.join(root, "run"), "/var/log/quillpost/dovecot.log", pop3, imap)


def installed_postfix(root, services, main_cf):
    """A private Postfix whose delivery side is the installed samples'
    master.cf services and main.cf lines."""
    master_cf = read(os.path.join(EXAMPLES, services[0]))
    os.makedirs(root)
    return harness_lib.PrivatePostfix(
        root, "".join(harness_lib.service_lines(master_cf, name) for name in services[1:]),
        harness_lib.setting_lines(read(os.path.join(EXAMPLES, main_cf))))


def check_postfix(scratch, dovecot, setup):
    pf = installed_postfix(os.path.join(scratch, "postfix"), ("postfix/master.cf", "quillpost", "quillpost-policy"),
                           "postfix/main.cf")
    pf.start()

    # A known user, and one with a +extension: delivered, read back whole.
    sent = message("over smtp", "anna@localhost", "smtp-1")
    queue_id = pf.send_to("anna@localhost", sent, sender="postmaster@localhost")
    assert "status=sent" in pf.wait_for_status(queue_id, "anna@localhost")[0], pf.log_text()
    plus = message("plus", "anna+lists@localhost", "smtp-2")
    queue_id = pf.send_to("anna+lists@localhost", plus, sender="postmaster@localhost")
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
    queue_id = pf.send_to("anna@localhost", broken, sender="postmaster@localhost")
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
    pf.stop()


# ---------------------------------------------------------------------------
# fetchmail with the installed sample, from a second account of the Dovecot


def check_fetchmail(dovecot):
    account = harness_lib.ServiceAccount(ACCOUNT)
    # The messages wait in the Maildir of the account "remote".
    remote = os.path.join(STATE, "mail/remote")
    for sub in ("", "/cur", "/new", "/tmp"):
        os.makedirs(remote + sub, mode=0o700, exist_ok=True)
        os.chown(remote + sub, account.uid, account.gid)
    fetched = message("fetched", "anna@localhost", "fetch-1")
    stays = message("for carl", "carl@localhost", "fetch-2")
    for name, data in (("1.remote", fetched), ("2.remote", stays)):
        path = os.path.join(remote, "new", name)
        with open(path, "wb") as f:
            f.write(data)
        os.chown(path, account.uid, account.gid)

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
        harness_lib.on_cleanup(lambda: run(["userdel", "Debian-exim"], check=False))
    if not os.path.exists("/etc/exim4"):
        os.makedirs("/etc/exim4")
        harness_lib.on_cleanup(lambda: shutil.rmtree("/etc/exim4", ignore_errors=True))
    trusted = "/etc/exim4/trusted_configs"
    assert not os.path.exists(trusted), trusted + " exists: this test would change it"
    conf = os.path.join(root, "exim.conf")
    write(trusted, conf + "\n")
    harness_lib.on_cleanup(lambda: os.unlink(trusted))

    spool = os.path.join(root, "spool")
    logs = os.path.join(root, "log")
    for d in (spool, logs):
        os.makedirs(d)

    def configure(sample_name):
        """Exim's own settings and the router and transport of an
        installed sample, unchanged."""
        sample = read(os.path.join(EXAMPLES, sample_name))
        router = sample[sample.index("# --- router"):sample.index("# --- transport")]
        transport = sample[sample.index("# --- transport"):]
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

    configure("exim/quillpost.conf")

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

    # The LMTP sample's router and lmtp transport: one quillpost-lmtp run
    # for all recipients of a message, a reply for each: two delivered
    # (bert+lists@ as bert, by the transport's -d +), the unknown user
    # refused at RCPT and bounced once by Exim, to the sender.
    configure("lmtp/exim.conf")
    recipients = ["anna@localhost", "bert+lists@localhost", "bob@localhost"]
    before = {user: dovecot.pop3_messages(user) for user in ("anna", "bert", "postmaster")}
    log_before = len(main_log())
    sent = message("lmtp over exim", ", ".join(recipients), "exim-4")
    exim(["-odi", "-f", "postmaster@localhost"] + recipients, sent.replace(b"\r\n", b"\n"))
    log = main_log()[log_before:]
    for user in ("anna", "bert"):
        popped = dovecot.pop3_messages(user)
        assert popped[:-1] == before[user] and len(popped) == len(before[user]) + 1, (user, log)
        assert popped[-1].startswith(b"Return-Path: <postmaster@localhost>\r\n"), popped[-1][:200]
        assert_delivered_as_sent(popped[-1], sent)
    # Both in one run (the second is logged "->"); the bounce to postmaster
    # comes in a run of its own.
    assert re.search(r'=> anna <anna@localhost> R=quillpost T=quillpost_lmtp C="250 2\.0\.0 .*\n.* -> bert\+lists '
                     r'<bert\+lists@localhost> R=quillpost T=quillpost_lmtp C="250 2\.0\.0 ', log), log
    assert re.search(r'\*\* bob@localhost .*after RCPT TO:<bob@localhost>: 550 5\.1\.1 Unknown user "bob"', log), log
    bounces = dovecot.pop3_messages("postmaster")[len(before["postmaster"]):]
    assert len(bounces) == 1 and b"bob@localhost" in bounces[0] and b"Unknown user" in bounces[0], (bounces, log)


# ---------------------------------------------------------------------------


# ---------------------------------------------------------------------------
# LMTP through the installed systemd units


def unit_settings(path):
    """A systemd unit file's settings, {(section, key): [values]}."""
    settings = {}
    section = None
    for line in read(path).splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("[") and line.endswith("]"):
            section = line[1:-1]
            continue
        key, _, value = line.partition("=")
        settings.setdefault((section, key.strip()), []).append(value.strip())
    return settings


def installed_unit(name):
    """The path and settings of the unit `name` that the package installed
    where systemd looks for units (the copy under examples/ aside)."""
    paths = [path for path in run(["dpkg", "-L", "quillpost"]).stdout.splitlines()
             if path.endswith("/systemd/system/" + name)]
    assert len(paths) == 1, "the package installs %s %d times: %r" % (name, len(paths), paths)
    settings = unit_settings(paths[0])

    def one(section, key):
        values = settings.get((section, key), [])
        assert len(values) == 1, "%s: [%s] %s= is given %d times" % (paths[0], section, key, len(values))
        return values[0]
    return paths[0], one


def check_lmtp(scratch, dovecot):
    """The installed socket and service units run as the unit says, under
    systemd-socket-activate (no systemd here to start them), behind a
    private Postfix with the installed lmtp samples: one message to two
    users and an unknown one."""
    socket_path, socket_unit = installed_unit("quillpost-lmtp.socket")
    service_path, service_unit = installed_unit("quillpost-lmtp@.service")
    # systemd's own reading of both (no systemd runs here to load them): an
    # unknown key, a program that is not there, a bad value are reported.
    instance = os.path.join(scratch, "quillpost-lmtp@1.service")
    os.symlink(service_path, instance)
    verified = run(["systemd-analyze", "verify", "--man=no", socket_path, instance], check=False)
    assert verified.returncode == 0 and not verified.stdout.strip(), verified.stdout
    assert socket_unit("Socket", "Accept") == "yes"
    assert service_unit("Service", "StandardInput") == "socket"
    assert service_unit("Service", "StandardOutput") == "socket"
    # The unit listens in the queue directory of Debian's Postfix (the
    # default queue_directory), the production path, where its chrooted
    # lmtp client finds the socket by the relative name that the installed
    # main.cf gives. The private instance's queue directory stands in for
    # it: the same relative path below it.
    system_queue = run([harness_lib.POSTCONF, "-d", "-h", "queue_directory"]).stdout.strip()
    listen = socket_unit("Socket", "ListenStream")
    assert listen.startswith(system_queue + "/"), (listen, system_queue)
    relative = listen[len(system_queue) + 1:]
    lmtp_main = read(os.path.join(EXAMPLES, "lmtp/main.cf"))
    assert "local_transport = lmtp:unix:" + relative in harness_lib.setting_lines(lmtp_main), lmtp_main

    with harness_lib.scope():
        pf = installed_postfix(os.path.join(scratch, "lmtp"), ("lmtp/master.cf", "lmtp"), "lmtp/main.cf")
        pf.start()
        # The service exactly as systemd would start it: ExecStart as the
        # unit's User and Group with their groups, no new privileges.
        user = pwd.getpwnam(service_unit("Service", "User"))
        group = grp.getgrnam(service_unit("Service", "Group"))
        as_unit = ["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % group.gr_gid, "--init-groups"]
        if service_unit("Service", "NoNewPrivileges") == "yes":
            as_unit.append("--no-new-privs")
        command = shlex.split(service_unit("Service", "ExecStart"))
        assert command[0] == "/usr/bin/quillpost-lmtp", command
        path = os.path.join(pf.queue, relative)
        activator = harness_lib.SocketActivator(path, as_unit + command, os.path.join(scratch, "activator.log"))
        # systemd-socket-activate has no options for the socket's owner and
        # mode; the unit's are set by hand.
        os.chown(path, pwd.getpwnam(socket_unit("Socket", "SocketUser")).pw_uid,
                 grp.getgrnam(socket_unit("Socket", "SocketGroup")).gr_gid)
        os.chmod(path, int(socket_unit("Socket", "SocketMode"), 8))

        # As installed, from a client in mynetworks (no address
        # verification for it): the unknown user is refused at RCPT by
        # quillpost-lmtp (Postfix's own notice goes to the local sender,
        # discarded here), nothing of ours is written for it.
        sender = "tester@example.invalid"
        recipients = ["anna@localhost", "bert+lists@localhost", "bob@localhost"]
        before = {user: dovecot.pop3_messages(user) for user in ("anna", "bert", "postmaster")}
        sent = message("over lmtp", ", ".join(recipients), "lmtp-1")
        queue_id = pf.send_to(recipients, sent, sender=sender)
        for recipient in recipients[:2]:
            line = pf.wait_for_status(queue_id, recipient)[0]
            assert "status=sent" in line and "250 2.0.0" in line, line
        bob = pf.wait_for_status(queue_id, "bob@localhost")[0]
        assert '550 5.1.1 Unknown user "bob"' in bob and "(in reply to RCPT TO command)" in bob, bob
        assert pf.queue_is_empty(), "mail left in the queue"
        check_lmtp_deliveries(dovecot, before, sent, sender)
        assert activator.connections() == 1, activator.text()

        # The sample's address verification, for a client outside
        # mynetworks: smtpd asks quillpost-lmtp (MAIL, RCPT, no DATA) while
        # the sender is still connected, so the unknown user is refused in
        # the SMTP dialogue and Postfix has nothing to bounce. The test's
        # client counts as outside (mynetworks without it), as a forged
        # sender's would.
        settings = harness_lib.setting_lines(lmtp_main)
        assert any(line.startswith("smtpd_recipient_restrictions =") and "reject_unverified_recipient" in line
                   for line in settings), lmtp_main
        assert "unverified_recipient_reject_code = 550" in settings, lmtp_main
        pf.set("mynetworks = 127.0.0.2/32")
        log_before = len(pf.log_text())
        before = {user: dovecot.pop3_messages(user) for user in ("anna", "bert", "postmaster")}
        sent = message("verified", ", ".join(recipients), "lmtp-2")
        with smtplib.SMTP("127.0.0.1", pf.port, timeout=60) as smtp:
            refused = smtp.sendmail(sender, recipients, sent)
        assert list(refused) == ["bob@localhost"], refused
        code, reply = refused["bob@localhost"]
        assert code == 550 and reply.startswith(b"5.1.1 <bob@localhost>: Recipient address rejected"), refused
        assert b'said: 550 5.1.1 Unknown user "bob".' in reply, reply
        queue_id = re.search(r"(\w+): client=localhost", pf.log_text()[log_before:]).group(1)
        for recipient in recipients[:2]:
            assert "status=sent" in pf.wait_for_status(queue_id, recipient)[0]
        check_lmtp_deliveries(dovecot, before, sent, sender)
        log = pf.log_text()[log_before:]
        assert "status=bounced" not in log and "%s: to=<bob@localhost>" % queue_id not in log, log
        assert pf.queue_is_empty(), "mail left in the queue"
        print("LMTP through the installed units: anna and bert delivered; bob refused at RCPT: %s" % reply.decode(),
              flush=True)


def check_lmtp_deliveries(dovecot, before, sent, sender):
    """anna and bert have the message once more, byte for byte over POP3
    and IMAP, below quillpost-lmtp's Return-Path; nothing else changed."""
    for user in ("anna", "bert"):
        popped = dovecot.pop3_messages(user)
        assert popped[:-1] == before[user] and len(popped) == len(before[user]) + 1, (user, popped)
        assert popped[-1].startswith(b"Return-Path: <%s>\r\n" % sender.encode()), popped[-1][:200]
        assert_delivered_as_sent(popped[-1], sent)
        assert dovecot.imap_messages(user)[-1] == popped[-1], user
    # Nothing of ours for the unknown user: no mailbox, no error mail.
    assert not os.path.exists(os.path.join(STATE, "mail/bob")), "a mailbox for the unknown user"
    assert dovecot.pop3_messages("postmaster") == before["postmaster"], "error mail was written"
    harness_lib.wait_until(lambda: not os.listdir(os.path.join(STATE, "spool")), "an empty spool", timeout=10,
                           detail=lambda: repr(os.listdir(os.path.join(STATE, "spool"))))


def test():
    prerequisites()
    scratch = harness_lib.temp_root("package-admin")
    setup = readme_setup()

    deb = build_package(scratch)
    install_package(deb)
    assert pwd.getpwnam(ACCOUNT).pw_dir == STATE
    for path in (STATE + "/mail/postmaster/new", STATE + "/spool", "/var/log/quillpost"):
        assert os.path.isdir(path), path

    # The README's set-up step: the users, their Maildirs, the check, the
    # Dovecot password file.
    config = os.path.join(ETC, "QUILLPST.CFG")
    text, count = re.subn(r"(?m)^USERS\s*=.*$", "USERS       = " + " ".join(USERS), read(config))
    assert count == 1, text
    write(config, text)
    follow(setup, "dpkg-reconfigure quillpost")
    for user in USERS:
        assert os.path.isdir(STATE + "/mail/%s/new" % user), user
    follow(setup, "quillpost-trace --check inbound")
    follow(setup, "install -m 0600 -o dovecot -g dovecot /dev/null /etc/quillpost/dovecot.passwd")
    adding = [line for line in setup if line.startswith("printf '%s:%s\\n' anna ")]
    assert adding, "no printf line for the Dovecot password file in the README's set-up block"
    for user in USERS:
        run(["/bin/sh", "-c", adding[0].replace(" anna ", " %s " % user).replace(
            "doveadm pw -s SHA512-CRYPT", "doveadm pw -s SHA512-CRYPT -p %s" % PASSWORD)])
    assert oct(os.stat(os.path.join(ETC, "dovecot.passwd")).st_mode & 0o777) == "0o600"

    dovecot = installed_dovecot(scratch)
    check_postfix(scratch, dovecot, setup)
    check_fetchmail(dovecot)
    check_exim(scratch, dovecot)
    check_lmtp(scratch, dovecot)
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
    harness_lib.main(test)
