"""The bench's window for a big spec, at 10,000 and at 50,000 widget nodes: from the spec file to
the drawn window (`init_layout` of the file, the engine, the host's constructor with the whole
shell, every page built, the start page shown and drawn), against reading the same file with
`json.load` and creating the same chrome, pages, frames, labels, buttons and entries (variables
and write traces included) with tkinter directly and drawing them, alternating in one run.

The nodes are spread as a big spec spreads them: a start page of many rows (a tenth of the nodes)
and pages of 250 nodes each, in sections of rows of nine labels, buttons and entries, every
widget with an id. Every page stays within what X can draw, so the build is what is measured.

Times are the CPU time of this process (the X server's work is not in them), which other
load on the machine changes far less than the time on the clock.

Needs a display: when DISPLAY is unset the script starts its own Xvfb.

    python benchmarks/bench_big_spec.py [--rounds N]
"""

from __future__ import annotations

import contextlib
import gc
import io
import json
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _support import display, rounds, verdict  # noqa: E402
from bench_shell import KEYS, build_direct, clear, spec as shell_spec  # noqa: E402

TARGET, BAR = 1.2, 1.5
SIZES = (10_000, 50_000)
PAGE_NODES, SECTION_ROWS = 250, 5  # a row is its frame and nine leaves: ten nodes


def leaf(p: int, r: int, c: int) -> dict:
    layout = {"side": "left", "padx": 2}
    wid = f"w{p}_{r}_{c}"
    if c == 4:
        return {"widget": "tk.Entry", "id": wid, "component_key": f"f{p}_{r}", "props": {"width": 8},
                "layout": layout}
    if c % 2:
        return {"widget": "tk.Button", "id": wid, "key": KEYS[c], "props": {"text": KEYS[c], "width": 3},
                "layout": layout}
    return {"widget": "tk.Label", "id": wid, "props": {"text": f"{p}.{r}.{c}", "width": 6}, "layout": layout}


def page(p: int, n_rows: int) -> dict:
    rows = [{"widget": "tk.Frame", "layout": {"fill": "x", "pady": 1},
             "children": [leaf(p, r, c) for c in range(len(KEYS))]} for r in range(n_rows)]
    sections = [{"id": f"s{s}", "title": f"区 {s}", "widgets": rows[s:s + SECTION_ROWS]}
                for s in range(0, n_rows, SECTION_ROWS)]
    return {"id": f"p{p}", "title": f"页面 {p}", "sections": sections}


def big_spec(n_nodes: int) -> dict:
    """A spec of `n_nodes` widget nodes: the start page holds a tenth, the others 250 each."""
    row_nodes = 1 + len(KEYS)
    start_rows = n_nodes // 10 // row_nodes
    pages = [page(0, start_rows)]
    left = n_nodes - start_rows * row_nodes
    while left > 0:
        rows = min(PAGE_NODES, left) // row_nodes
        pages.append(page(len(pages), rows))
        left -= rows * row_nodes
    return {**shell_spec(), "pages": pages}


def count(layout: dict) -> int:
    return sum(len(row["children"]) + 1 for p in layout["pages"] for s in p["sections"] for row in s["widgets"])


def build_bench(root, path: str) -> float:
    """Seconds from the spec file to the drawn window, as the bench builds it."""
    import zornkit.spec_setup as spec_setup
    import zornkit.toolkit_driver as td
    from zornkit.gui import DiviReredODA

    start = time.process_time()
    with contextlib.redirect_stderr(io.StringIO()):  # the progress lines of a long build
        layout = spec_setup.init_layout(path)
        gui = DiviReredODA(root, layout=layout, engine=td.TkJsonEngine(layout))
        root.update()
    elapsed = time.process_time() - start
    if gui._refresh_job is not None:
        root.after_cancel(gui._refresh_job)
    return elapsed


def build_floor(root, path: str) -> float:
    """Seconds to read the file with json.load and build the same widgets by hand."""
    start = time.process_time()
    with open(path, encoding="utf-8") as fh:
        layout = json.load(fh)
    loaded = time.process_time() - start
    return loaded + build_direct(root, layout)


def measure(root, n_nodes: int, n_rounds: int, tmp: str) -> tuple[int, int, list[float], list[float]]:
    layout = big_spec(n_nodes)
    path = os.path.join(tmp, f"spec_{n_nodes}.json")
    with open(path, "w", encoding="utf-8") as fh:
        json.dump(layout, fh, ensure_ascii=False)
    bench, floor = [], []
    gc.disable()  # as the bench rests its collector while the window is made
    for round_no in range(n_rounds):
        # Alternate which goes first, so drift in Tk or the X server hits both.
        order = (build_bench, build_floor) if round_no % 2 == 0 else (build_floor, build_bench)
        for fn in order:
            gc.collect()
            seconds = fn(root, path)
            (bench if fn is build_bench else floor).append(seconds)
            clear(root)
    gc.enable()
    return count(layout), len(layout["pages"]), bench, floor


def main() -> int:
    n_rounds = rounds("bench_big_spec", __doc__, 5)
    with display("bench_big_spec"), tempfile.TemporaryDirectory() as tmp:
        import tkinter as tk

        root = tk.Tk()
        root.geometry("1000x700")
        # Both draw as the bench draws its first window: without an input context per window,
        # which costs every window a round trip and every event a walk over all of them.
        root.tk.call("tk", "useinputmethods", 0)
        measure(root, 2_000, 1, tmp)  # warm-up: imports, named fonts, Tk's first widgets
        results = [measure(root, n, n_rounds, tmp) for n in SIZES]
        root.destroy()
    failed = False
    for n_nodes, n_pages, bench, floor in results:
        ratio = statistics.median(b / f for b, f in zip(bench, floor))
        failed |= ratio > BAR
        print(f"bench_big_spec: {n_nodes} nodes on {n_pages} pages, spec file to drawn window "
              f"{statistics.median(bench):.2f} s, json.load + tkinter directly {statistics.median(floor):.2f} s; "
              f"median ratio {ratio:.2f} (target {TARGET}, bar {BAR}): {verdict(ratio, TARGET, BAR)}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
