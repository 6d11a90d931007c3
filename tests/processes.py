"""Helpers for tests that start programs or servers of their own."""

from __future__ import annotations

import signal
import socket


def free_port() -> int:
    """A loopback port free at the moment; only for a server that must be started on a port known in advance."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def interruptible() -> None:
    """Popen's preexec_fn for a program a test stops with Ctrl-C: a suite started in the background by a
    shell without job control ignores SIGINT, and its programs would inherit that."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)
