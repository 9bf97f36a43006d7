"""A private Postfix that hands local mail over LMTP, through
systemd-socket-activate (--accept --inetd, as a socket unit with
Accept=yes does), to the built quillpost-lmtp, and a private Dovecot that
reads the Maildirs back over POP3.

The Postfix instance is postfix_lib's MAILDIR one (the quillpost files of
samples/etc/ under a temporary root, a service account made for the test,
everything undone by harness_lib's cleanup), with the lmtp service and the
main.cf lines of samples/lmtp/ in place of the pipe service.
systemd-socket-activate runs the command line of the sample service unit
(samples/lmtp/quillpost-lmtp@.service.in) as the service account; its
socket is made 0666 (it has no option for the mode) so that Postfix's lmtp
client, which runs as postfix, can connect.

Use:
    with lmtp_lib.instance("lmtp_delivery", users=("anna", "bert")) as pf:
        queue_id = pf.send_to(["anna@localhost"], body)
        pf.wait_for_status(queue_id, "anna@localhost")
        pf.pop3_messages("anna")
"""

import contextlib
import os
import re
import shlex
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import harness_lib  # noqa: E402
import postfix_lib  # noqa: E402
from harness_lib import main  # noqa: E402,F401 - the tests' entry point

LMTP_DAEMON = "/usr/lib/postfix/sbin/lmtp"


def require_lmtp_peers():
    harness_lib.require_programs({harness_lib.ACTIVATE: "apt-get install systemd",
                                  LMTP_DAEMON: "apt-get install postfix"})
    harness_lib.require_dovecot()


def exec_start(unit_text):
    """The words of a service unit's ExecStart line."""
    match = re.search(r"(?m)^ExecStart=(.+)$", unit_text)
    if not match:
        raise RuntimeError("no ExecStart line in the service unit:\n" + unit_text)
    return shlex.split(match.group(1))


class LmtpPostfix(postfix_lib.MaildirPostfix):
    premade_maildirs = True
    program = "quillpost-lmtp"
    environment = "QUILLPOST_LMTP_BINARY"

    def __init__(self, label, users, options=()):
        require_lmtp_peers()
        super().__init__(label, users)
        self.options = list(options)
        self.socket_dir = os.path.join(self.root, "lmtp")
        self.socket = os.path.join(self.socket_dir, "quillpost-lmtp")
        self.activator = None

    def services(self):
        # The sample's lmtp service, but not chrooted: the socket lies under
        # the test's root and is named in full.
        lmtp = harness_lib.service_lines(postfix_lib.sample("lmtp/master.cf"), "lmtp").split()
        lmtp[4] = "n"
        return "  ".join(lmtp) + "\n"

    def main_lines(self):
        return [line.replace("lmtp:unix:private/quillpost-lmtp", "lmtp:unix:" + self.socket)
                for line in harness_lib.setting_lines(postfix_lib.sample("lmtp/main.cf"))] + self.extra_main()

    def extra_main(self):
        return []

    def service_command(self):
        """The ExecStart line of the sample service unit, its paths under the
        root, with the test's options before the section."""
        words = exec_start(self.paths(postfix_lib.sample("lmtp/quillpost-lmtp@.service.in")))
        if len(words) < 2 or words[0] != self.binary or any("@" in word for word in words):
            raise RuntimeError("the sample service unit does not start quillpost-lmtp as expected: %r" % words)
        return words[:-1] + self.options + words[-1:]

    def start(self):
        self.install_quillpost()
        self.account.make_dirs(self.socket_dir, mode=0o755)
        self.activator = harness_lib.SocketActivator(self.socket, self.service_command(),
                                                     os.path.join(self.root, "activator.log"),
                                                     prefix=harness_lib.as_account(self.account))
        os.chmod(self.socket, 0o666)
        # Postfix itself, without the quillpost set-up done above.
        harness_lib.PrivatePostfix.start(self)

    def activator_text(self):
        return self.activator.text()

    def connections(self):
        """How many connections the activator has handed to quillpost-lmtp."""
        return self.activator.connections()

    def spool_files(self, timeout=10):
        """What is left in quillpost's spool directory once every
        quillpost-lmtp has ended (each keeps one empty file there while its
        connection lasts)."""
        with contextlib.suppress(AssertionError):
            harness_lib.wait_until(lambda: not os.listdir(self.spooldir), "an empty spool", timeout)
        return os.listdir(self.spooldir)


@contextlib.contextmanager
def instance(label, users, options=(), cls=LmtpPostfix):
    """A started private Postfix with quillpost-lmtp behind it; stopped and
    removed when the block is left, however it is left."""
    with postfix_lib.instance(label, cls=cls, users=users, options=options) as pf:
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
