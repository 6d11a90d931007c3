"""The windowed bench (`python -m zornkit`, same arguments), telling a test what X has mapped.

A layout test means nothing on a page X never saw: a window that is never mapped is never
drawn. Each line written to this program's standard input is answered on its standard
output, from the Tk thread, with one line "shown " and a JSON object:

    page        the id of the page shown
    mapped      winfo_ismapped of the window, the main paned window, the page's wrap frame,
                its inner frame and each section frame (the frames that hold the spec's
                widgets), under those names ("sections": a list)
    viewable    winfo_viewable of each section frame
    depths      how many levels of mapped widgets stand below each section frame
    main_width  the width of the main paned window
    window_size the window's width and height
    past        "path WxH" of each mapped widget past the limits the size guard keeps (a
                side over 30,000 px, or over 60,000,000 px in all for a widget drawn
                through a pixmap; the internal pads of pack and grid come on top)

Each is answered once what was queued before it has run (the events read so far and the
layout they asked for); a line "wait" answers once the page and its sections are mapped, or
after 10 s. Nothing else of the bench changes.
"""

import _tkinter
import json
import os
import sys
import tkinter

import zornkit.bench as bench
import zornkit.gui as gui

MOST_SIDE = 30_000
MOST_AREA = 60_000_000
WAIT_MS = 10_000

hosts = []
building = gui.DiviReredODA.__init__


def recorded(self, *args, **kwargs):
    hosts.append(self)
    building(self, *args, **kwargs)


gui.DiviReredODA.__init__ = recorded


def widgets(top):
    found, todo = [], [top]
    while todo:
        widget = todo.pop()
        found.append(widget)
        todo += widget.winfo_children()
    return found


def internal_pads(widget) -> tuple[int, int]:
    """The pads pack or grid add inside the widget (ipadx, ipady), on each side."""
    manager = widget.winfo_manager()
    if manager not in ("pack", "grid"):
        return 0, 0
    told = widget.pack_info() if manager == "pack" else widget.grid_info()
    return int(told.get("ipadx", 0)), int(told.get("ipady", 0))


def past(root) -> list[str]:
    """The mapped widgets whose own size (less the internal pads their manager adds, which the
    guard keeps small) is past the limits."""
    told = []
    for widget in widgets(root):
        if not widget.winfo_ismapped():
            continue
        pad_x, pad_y = internal_pads(widget)
        width, height = widget.winfo_width() - 2 * pad_x, widget.winfo_height() - 2 * pad_y
        pixmap = widget.winfo_class() not in ("Frame", "Toplevel", "Tk")
        if width > MOST_SIDE or height > MOST_SIDE or (pixmap and width * height > MOST_AREA):
            told.append(f"{widget} {widget.winfo_width()}x{widget.winfo_height()}")
    return told


def mapped_depth(top) -> int:
    deepest, todo = 0, [(top, 0)]
    while todo:
        widget, depth = todo.pop()
        deepest = max(deepest, depth)
        todo += [(child, depth + 1) for child in widget.winfo_children() if child.winfo_ismapped()]
    return deepest


def report(root) -> dict:
    host = hosts[-1] if hosts else None
    pid = getattr(host, "_current_pid", None)
    paned = getattr(host, "_main_paned", None)
    wrap = (getattr(host, "_page_wrap", None) or {}).get(pid)
    inner = (getattr(host, "_page_inner", None) or {}).get(pid)
    sections = inner.winfo_children() if inner is not None else []
    mapped = {name: bool(widget is not None and widget.winfo_ismapped())
              for name, widget in (("window", root), ("main_paned", paned), ("wrap", wrap), ("inner", inner))}
    return {"page": pid, "mapped": {**mapped, "sections": [bool(s.winfo_ismapped()) for s in sections]},
            "viewable": [bool(s.winfo_viewable()) for s in sections], "depths": [mapped_depth(s) for s in sections],
            "main_width": paned.winfo_width() if paned is not None else None,
            "window_size": [root.winfo_width(), root.winfo_height()], "past": past(root)}


def shown(told: dict) -> bool:
    mapped = told["mapped"]
    return all(mapped[name] for name in ("window", "main_paned", "wrap", "inner")) and all(mapped["sections"]) \
        and all(told["viewable"])


def answering(root) -> None:
    pending = bytearray()

    def answer(told):
        print("shown " + json.dumps(told), flush=True)

    def wait(left):
        try:
            told = report(root)
        except tkinter.TclError as error:  # a page rebuilt meanwhile
            told = {"error": str(error)}
        if "error" not in told and shown(told) or left <= 0:
            answer(told)
        else:
            root.after(50, wait, left - 50)

    def asked(_file, _mask):
        chunk = os.read(0, 4096)
        if not chunk:
            root.tk.deletefilehandler(0)
            return
        pending.extend(chunk)
        while b"\n" in pending:
            line, _, rest = bytes(pending).partition(b"\n")
            pending[:] = rest
            # Once what is queued has run: the events read so far, and the layout they asked for.
            root.after_idle(wait, WAIT_MS if line.strip() == b"wait" else 0)

    root.tk.createfilehandler(0, _tkinter.READABLE, asked)


drawing = bench.draw_window


def draw_answering(root, *args, **kwargs):
    answering(root)
    return drawing(root, *args, **kwargs)


bench.draw_window = draw_answering

if __name__ == "__main__":
    from zornkit.programs import bench_launcher

    sys.exit(bench_launcher())
