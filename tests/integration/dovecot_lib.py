"""What bench/lmtp_bench takes from the integration harness: a service
account that owns whole trees, and stopping the Dovecot configured under a
folder. The tests use harness_lib directly."""

import os
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import harness_lib  # noqa: E402


def ServiceAccount():  # noqa: N802 - called as the class it stands for
    """A service account made for the run, removed by remove() or by
    harness_lib's cleanup at exit; own() hands it a whole tree."""
    account = harness_lib.ServiceAccount.create("qpbench")
    account.own = account.own_tree
    return account


def stop(root):
    """Stops the Dovecot of root/dovecot.conf (run folder root/run)."""
    harness_lib.stop_dovecot(os.path.join(root, "dovecot.conf"), os.path.join(root, "run"))
