"""No X error ends the windowed bench: a size X refuses on a page that is shown is told on
stderr in one line, what X refused is left undrawn, and the bench goes on serving."""

from __future__ import annotations

import re

from processes import WindowedBench

LINE = re.compile(r"^zornkit: X refused \w+ \(\w+(?:, value \d+|, id 0x[0-9a-f]+)?\)(?: on \S+, \d+x\d+ px)?; "
                  r"left undrawn, going on$|^zornkit: \d+ more X errors not told$")
SHOWN = {"chrome": {"main_paned": {"layout": {"fill": "both", "expand": True}}}, "window": {"size": [880, 600]}}


def canvas(width, column):
    return {"widget": "tk.Canvas", "props": {"width": width, "height": 40, "highlightthickness": 0, "bd": 0},
            "layout": {"manager": "grid", "row": 0, "column": column}}


# Grid gives the frame all its canvases ask for, 65,536 px, which X reads as 0.
ROW_OF_CANVASES = {"widget": "tk.Frame", "props": {"highlightthickness": 0, "bd": 0},
                   "layout": {"manager": "grid", "row": 0, "column": 0},
                   "children": [canvas(30000, 0), canvas(30000, 1), canvas(5536, 2)]}


def test_a_size_x_refuses_is_told_and_the_bench_serves(write_spec):
    spec = {**SHOWN, "pages": [{"id": "p", "title": "P",
                                "sections": [{"id": "s", "title": "S", "widgets": [ROW_OF_CANVASES]}]}]}
    with WindowedBench(write_spec(spec)) as bench:
        told = bench.wait_for(lambda: any(line.startswith("zornkit: X refused X_CreateWindow (BadValue, value 0)")
                                          for line in bench.err))
        served = bench.url is not None and bench.request({"action": "ping"}).get("ok")
        status, err = bench.stop()
    assert told and served and status == 130, err[-2000:]
    assert "X Error of failed request" not in err
    lines = [line for line in err.splitlines() if line.startswith("zornkit: X ") or " X error" in line]
    assert all(LINE.match(line) for line in lines) and len(lines) == len(set(lines)), err[-2000:]
