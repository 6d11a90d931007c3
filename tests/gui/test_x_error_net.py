"""No X error ends the process. The session's root carries the X error net, as the host's
root does; each case makes X refuse a request on purpose with plain tkinter. What X refuses
is told on stderr in one line each kind, a few lines a second, and the window goes on: a later
widget is drawn."""

from __future__ import annotations

import re
import time
import tkinter as tk
from types import SimpleNamespace

import pytest

import zornkit.widget_assembly as widget_assembly

LINE = re.compile(r"^zornkit: X refused (?P<request>\w+) \((?P<error>\w+)(?:, value \d+|, id 0x[0-9a-f]+)?\)"
                  r"(?: on (?P<path>\S+), (?P<size>\d+x\d+) px)?; left undrawn, going on$")
NOT_TOLD = re.compile(r"^zornkit: (\d+) more X errors not told$")


class Told:
    """The net's lines on stderr as the event loop runs."""

    def __init__(self, root, capfd):
        self.root, self.capfd, self.lines = root, capfd, []

    def until(self, said, again=lambda: None, timeout: float = 10.0) -> bool:
        """Runs the event loop until `said(lines)` holds; `again()` makes X refuse once more
        each round, for a line the rate held back."""
        deadline = time.monotonic() + timeout
        while True:
            self.root.update()  # ends with a round trip: X has answered every request sent
            err = self.capfd.readouterr().err
            self.lines += [line for line in err.splitlines() if line.startswith("zornkit: ")]
            if said(self.lines) or time.monotonic() > deadline:
                return said(self.lines)
            again()
            self.root.after(50, lambda: None)  # the next event, or 50 ms at the most
            self.root.tk.dooneevent()

    def refused(self) -> list[re.Match]:
        matches = [LINE.match(line) for line in self.lines if not NOT_TOLD.match(line)]
        assert all(matches), self.lines
        return matches


def wide_frame(root, name, height=20):
    frame = tk.Frame(root, name=name, bg="red")
    frame.place(x=0, y=0, width=65536, height=height)  # X reads the width as 0
    heights = iter(range(height + 1, height + 1000))
    return frame, lambda: frame.place_configure(height=next(heights))


def wide_canvas(root, name):
    canvas = tk.Canvas(root, name=name, width=40000, height=30, highlightthickness=0, bd=0, bg="blue")
    canvas.place(x=0, y=30, width=40000, height=30)  # drawn through a pixmap past 32,767 px
    return canvas, lambda: canvas.configure(bg="green" if canvas.cget("bg") == "blue" else "blue")


@pytest.mark.parametrize("make, told", [
    (wide_frame, lambda m: m["error"] in ("BadWindow", "BadDrawable") and m["path"] == ".xnet_case"
     and m["size"].startswith("65536x") and m["request"].startswith("X_")),
    (wide_canvas, lambda m: (m["request"], m["error"]) == ("X_CreatePixmap", "BadAlloc")),
], ids=["frame-placed-at-65536", "canvas-40000-wide"])
def test_what_x_refuses_is_told_and_the_window_goes_on(tk_root, capfd, make, told):
    tk_root.update()
    assert tk_root.winfo_ismapped()
    _, again = make(tk_root, "xnet_case")
    net = Told(tk_root, capfd)
    assert net.until(lambda lines: any(told(m) for m in net.refused()), again), net.lines
    later = tk.Label(tk_root, text="later")
    later.pack()
    tk_root.update()
    assert later.winfo_ismapped()


def test_each_kind_is_told_once_and_a_few_lines_a_second(tk_root, capfd):
    tk_root.update()
    frames = [wide_frame(tk_root, f"xnet_many{i}", height=5 + i)[0] for i in range(30)]
    net = Told(tk_root, capfd)
    # Thirty windows X refuses, each met by several requests: the rate holds most lines
    # back and tells how many at the end of the second.
    assert net.until(lambda lines: any(NOT_TOLD.match(line) for line in lines)), net.lines
    first = next(i for i, line in enumerate(net.lines) if NOT_TOLD.match(line))
    assert first <= 10, net.lines  # five a second, the burst in one second or two
    before = {m["path"] for m in net.refused() if m["path"]}
    # The same windows met again: a kind told before is not told again, one held back is.
    for frame in frames:
        frame.place_configure(height=40)
    net.until(lambda lines: True)
    kinds = [(m["path"], m["error"]) for m in net.refused() if m["path"]]
    assert len(kinds) == len(set(kinds)), net.lines
    assert {path for path, _ in kinds} - before, net.lines
    assert all(m["path"].startswith(".xnet_many") and m["size"].startswith("65536x")
               for m in net.refused() if m["path"]), net.lines


# The interpreter's address is read as a pointer: only tkinter's own interpreter object gives it.
@pytest.mark.parametrize("given", [None, 3, "root", SimpleNamespace(tk=SimpleNamespace(interpaddr=lambda: 1))],
                         ids=["none", "int", "str", "look-alike"])
def test_only_a_tkinter_widget_is_taken(given):
    with pytest.raises(TypeError, match="^expected a tkinter widget, got (NoneType|int|str|SimpleNamespace)$"):
        widget_assembly.install_x_error_net(given)
