"""What every integration harness here needs: ending a test as skipped (a
failure under CI=true) or failed, and a free loopback port for a peer."""

import os
import socket
import sys

SKIP = 77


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


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]
