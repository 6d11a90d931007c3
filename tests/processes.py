"""Helpers for tests that start programs or servers of their own."""

from __future__ import annotations

import contextlib
import json
import os
import pathlib
import signal
import socket
import subprocess
import sys
import threading

import websocket


def free_port() -> int:
    """A loopback port free at the moment; only for a server that must be started on a port known in advance."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def interruptible() -> None:
    """Popen's preexec_fn for a program a test stops with Ctrl-C: a suite started in the background by a
    shell without job control ignores SIGINT, and its programs would inherit that."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


# The bench with an observer that tells what X has mapped of its window (see its docstring).
SHOWN_BENCH = str(pathlib.Path(__file__).with_name("shown_bench.py"))

# A chrome that packs the main paned window, in a window of an everyday size: a spec without
# `chrome.main_paned.layout` never places it, and its pages are never drawn.
SHOWN_CHROME = {"chrome": {"main_paned": {"layout": {"fill": "both", "expand": True}}}, "window": {"size": [880, 600]}}


def shown_spec(spec: dict) -> dict:
    """`spec` with its main paned window packed and a window size, unless it has its own."""
    chrome = dict(spec.get("chrome") or {})
    chrome.setdefault("main_paned", SHOWN_CHROME["chrome"]["main_paned"])
    return {**SHOWN_CHROME, **spec, "chrome": chrome}


def bench_argv(spec_path, python: str = sys.executable) -> list[str]:
    """The windowed bench on `spec_path` (None: the bundled spec), on a free port, observed."""
    spec = ["--screen-spec", str(spec_path)] if spec_path is not None else []
    return [python, SHOWN_BENCH, *spec, "--port", "0"]


def wrapper_of(window: str) -> str:
    """The window Tk wraps the toplevel `window` (an X id in hex) in: the one a window manager
    or a user's tool resizes."""
    tree = subprocess.run(["xwininfo", "-id", window, "-children"], capture_output=True, text=True, timeout=30)
    return next(line.split()[3] for line in tree.stdout.splitlines() if "Parent window id" in line)


# XResizeWindow of the window Tk wraps a toplevel in (the one a window manager resizes), from
# a program of its own: an X error there (the window gone already) cannot end the test.
_RESIZE = r"""
import ctypes, sys
x11 = ctypes.CDLL("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XResizeWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_uint, ctypes.c_uint]
window_p = ctypes.POINTER(ctypes.c_ulong)
x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, window_p, window_p,
                           ctypes.POINTER(window_p), ctypes.POINTER(ctypes.c_uint)]
x11.XFree.argtypes = [ctypes.c_void_p]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
IGNORE = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda display, event: 0)
x11.XSetErrorHandler(IGNORE)  # the window may be gone already
display = x11.XOpenDisplay(None)
if not display:
    sys.exit("no display")
window = int(sys.argv[1], 0)
while True:
    root, parent, children, count = ctypes.c_ulong(), ctypes.c_ulong(), window_p(), ctypes.c_uint()
    if not x11.XQueryTree(display, window, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(children),
                          ctypes.byref(count)):
        break
    if children:
        x11.XFree(children)
    if parent.value in (0, root.value):
        break
    window = parent.value
x11.XResizeWindow(display, window, int(sys.argv[2]), int(sys.argv[3]))
x11.XSync(display, 0)
x11.XCloseDisplay(display)
"""


def outside_resize(window: str, width: int, height: int, display: str | None = None) -> None:
    """Resizes `window` (an X id in hex: a toplevel, or the window Tk wraps it in) from a client of
    its own, as a window manager or a user's tool would; on `display`, else $DISPLAY."""
    env = dict(os.environ, **({"DISPLAY": display} if display else {}))
    subprocess.run([sys.executable, "-c", _RESIZE, window, str(width), str(height)], check=True, timeout=30, env=env)


class WindowedBench:
    """The windowed bench (`bench_argv`, else `argv`) with its window on the test's display, in a
    process of its own. Its output is read as it comes (a long message never holds it up):
    `url` once it listens, None when it ended first or did not listen within `timeout`."""

    def __init__(self, spec_path, timeout: float = 60.0, argv: list[str] | None = None, display: str | None = None):
        argv = argv or bench_argv(spec_path)
        env = dict(os.environ, ZORNKIT_DEBUG="", **({"DISPLAY": display} if display else {}))
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=env, preexec_fn=interruptible)
        self.url: str | None = None
        self.out: list[str] = []
        self.err: list[str] = []
        self._said = threading.Condition()
        self._readers = [threading.Thread(target=self._read, args=(stream, lines), daemon=True)
                         for stream, lines in ((self.proc.stdout, self.out), (self.proc.stderr, self.err))]
        for reader in self._readers:
            reader.start()
        self.wait_for(lambda: self.url is not None, timeout)

    def _read(self, stream, lines: list[str]) -> None:
        for line in stream:
            with self._said:
                lines.append(line)
                if self.url is None and line.startswith("bench listening on "):
                    self.url = line.split()[-1]
                self._said.notify_all()
        with self._said:
            lines.append("")  # the end
            self._said.notify_all()

    def wait_for(self, said, timeout: float = 60.0) -> bool:
        """Waits until `said()` holds or the bench has closed its output; whether it holds."""
        with self._said:
            self._said.wait_for(lambda: said() or "" in self.out and "" in self.err, timeout)
            return said()

    def request(self, body: dict, timeout: float = 60.0) -> dict:
        ws = websocket.create_connection(self.url, timeout=timeout)
        try:
            ws.send(json.dumps(body))
            return json.loads(ws.recv())
        finally:
            ws.close()

    def shown(self, wait: bool = True, timeout: float = 30.0) -> dict | None:
        """What X has mapped of the window, read on the bench's Tk thread (tests/shown_bench.py);
        with `wait`, once the shown page is mapped (or the bench gave up waiting). None when the
        bench does not answer within `timeout` (it ended, or was not started observed)."""
        with self._said:
            asked = sum(line.startswith("shown ") for line in self.out)
        try:
            self.proc.stdin.write("wait\n" if wait else "now\n")
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError):  # it has ended
            return None
        answers = lambda: [line for line in self.out if line.startswith("shown ")]  # noqa: E731
        if not self.wait_for(lambda: len(answers()) > asked, timeout):
            return None
        return json.loads(answers()[asked][len("shown "):])

    def cpu_seconds(self) -> float:
        """The CPU time (user and system) the bench has used so far."""
        with open(f"/proc/{self.proc.pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self, timeout: float = 30.0) -> tuple[int, str]:
        """Ctrl-C (unless it has ended), then its status and all it wrote on stderr."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for reader in self._readers:
            reader.join(10)
        return self.proc.returncode, "".join(self.err)

    def __enter__(self) -> WindowedBench:
        return self

    def __exit__(self, *exc) -> None:
        with contextlib.suppress(OSError):
            self.proc.stdin.close()
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def session_members(sid: int) -> list[int]:
    """The live processes of session `sid` (a test's own, started with start_new_session): what a
    program started and left behind, even reparented to init; zombies are left out."""
    members = []
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            with open(f"/proc/{entry.name}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:  # ended meanwhile
            continue
        if fields[0] != "Z" and int(fields[3]) == sid:
            members.append(int(entry.name))
    return members


def children(pid: int) -> list[int]:
    """The processes `pid` has started and not yet reaped."""
    found = []
    for task in os.scandir(f"/proc/{pid}/task"):
        try:
            with open(f"{task.path}/children") as listed:
                found += [int(child) for child in listed.read().split()]
        except OSError:
            pass
    return found


def command_line(pid: int) -> list[str]:
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            return [arg.decode(errors="replace") for arg in cmdline.read().split(b"\0")[:-1]]
    except OSError:
        return []


def not_shown(told: dict | None) -> str | None:
    """What keeps a `WindowedBench.shown()` report from a page that X has drawn; None when its
    window, main paned window, page and every section frame are mapped."""
    if told is None:
        return "no answer on what is shown"
    if "error" in told:
        return f"what is shown could not be read: {told['error']}"
    mapped = told["mapped"]
    missing = [name for name in ("window", "main_paned", "wrap", "inner") if not mapped[name]]
    missing += [f"section {at}" for at, (on, seen) in enumerate(zip(mapped["sections"], told["viewable"]))
                if not (on and seen)]
    if not mapped["sections"]:
        missing.append("any section")
    return f"page {told['page']!r} not shown: {', '.join(missing)} not mapped" if missing else None
