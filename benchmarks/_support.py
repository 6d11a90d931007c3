"""What the GUI benchmarks share: a display of their own when none is set, and the engine and
host stand-ins the widget modules are driven with."""

from __future__ import annotations

import argparse
import contextlib
import os
import shutil
import subprocess
import sys
import threading


def start_xvfb(program: str) -> subprocess.Popen:
    """Starts Xvfb on a free display and points DISPLAY at it; returns the process."""
    if shutil.which("Xvfb") is None:
        sys.exit(f"{program}: no DISPLAY and no Xvfb on PATH (run under xvfb-run, or install xvfb)")
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd) as pipe:
        number = pipe.readline().strip()
    if not number:
        proc.kill()
        sys.exit(f"{program}: Xvfb did not start")
    os.environ["DISPLAY"] = f":{number}"
    return proc


def rounds(program: str, doc: str, default: int) -> int:
    """The --rounds of the command line; fewer than one is one clear line and exit status 2."""
    parser = argparse.ArgumentParser(prog=program, description=doc.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=default, help=f"alternating rounds (default {default})")
    count = parser.parse_args().rounds
    if count < 1:
        print(f"{program}: --rounds must be at least 1", file=sys.stderr)
        sys.exit(2)
    return count


def verdict(ratio: float, target: float, bar: float | None = None) -> str:
    """How a ratio (lower is better) reads against its target and bar. Only a ratio over the bar
    is a failure, and only that reads as one (the benchmark then exits with status 1); a ratio
    short of its target is told plainly, and a figure without a bar is shown for information."""
    if bar is None:
        return "meets target" if ratio <= target else "short of target (no bar)"
    return "meets target" if ratio <= target else "within bar" if ratio <= bar else "OVER BAR"


@contextlib.contextmanager
def display(program: str):
    """The block runs with a display: DISPLAY as set, else an Xvfb of its own, stopped afterwards."""
    if os.environ.get("DISPLAY"):
        yield
        return
    proc = start_xvfb(program)
    try:
        yield
    finally:
        proc.terminate()
        proc.wait()


class Engine:
    """A flat component map with the snapshot and merge calls the host makes; counts the merges."""

    def __init__(self, components: dict | None = None):
        self._components, self._revision = dict(components or {}), 0

    def snapshot(self):
        return {"components": dict(self._components), "revision": self._revision, "display": "0"}

    def merge_components(self, **values):
        self._components.update(values)
        self._revision += 1


class Host:
    """The members of the host GUI object the widget builders read, with the plain chrome colours."""

    def __init__(self, root):
        self.root = root
        self.engine = Engine()
        self.lock = threading.RLock()
        self._suppress = False
        self._mount_page_id = self._mount_tab_title = None  # as on the real host
        self._layout = {"presets": {}}
        self._bg = "#f0f0f0"
        self._main_fg = "#111111"
        self.font_btn = "TkDefaultFont"  # a font every Tk has: an uninstalled family costs a font match per widget

    def _press(self, key, typewriter=False):
        pass

    def _on_tree_select(self, key):
        pass
