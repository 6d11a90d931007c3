"""Layouts past what X draws, on pages that are shown, each on the real windowed bench in a
process of its own: sizes that grid gives a container (a row of canvases that adds up to
65,536 px, which X reads as 0), and size options that never met the clamp (wide tree
columns, the chrome's navigation list, a font size in Tcl's octal form). Each ends with the
bench alive and answering, its page mapped and, at rest, nothing mapped past the limits. An X error told in one line by the bench's net is
no failure: a frame gridded to 65,536 px reaches X before any hook can hold it."""

from __future__ import annotations

import pytest

from processes import WindowedBench, not_shown, shown_spec

XLIB_DEATH = "X Error of failed request"


def page(widgets, **extra):
    return {"pages": [{"id": "p", "title": "p", "sections": [{"id": "s", "title": "S", "widgets": widgets}]}],
            **extra}


def g(row, column, **options):
    return {"manager": "grid", "row": row, "column": column, **options}


def canvases(row, widths):
    return [{"widget": "tk.Canvas", "props": {"width": width, "height": 20, "highlightthickness": 0, "bd": 0},
             "layout": g(row, at)} for at, width in enumerate(widths)]


SUM = [30000, 30000, 5536]  # 65,536 px: X's 16-bit size wraps to 0
NAV = {"layout": {"fill": "both", "expand": True}}
CASES = {
    **{f"gridded-{kind}-of-canvases": page([{"widget": kind, "layout": g(0, 0), "children": canvases(0, SUM)}])
       for kind in ("tk.Frame", "ttk.Frame")},
    "span-over-canvases": page([{"widget": "tk.Label", "props": {"text": "x"},
                                 "layout": g(0, 0, columnspan=3, sticky="ew")}, *canvases(1, SUM)]),
    "gridded-tree-columns": page([{"widget": "ttk.Treeview", "layout": g(0, 0), "props": {
        "columns": [{"id": "a", "width": 20000}, {"id": "b", "width": 20000}]}}]),
    "placed-nav-list": page([{"widget": "tk.Label", "props": {"text": "x"}}], chrome={"main_paned": {
        **NAV, "nav_pane": {"listbox": {"props": {"width": 6000}, "layout": {"manager": "place", "x": 0, "y": 0}}}}}),
    "octal-font-size": page([{"widget": "tk.Label", "props": {"text": "x"}}], chrome={"main_paned": {
        **NAV, "nav_pane": {"listbox": {"props": {"font": "Helvetica 0o1750"},
                                        "layout": {"manager": "place", "x": 0, "y": 0}}}}}),
}


def assert_shown_within(bench) -> dict:
    told = bench.shown()
    assert (problem := not_shown(told)) is None, f"{problem}\n{''.join(bench.err)[-2000:]}"
    assert told["past"] == [], told["past"]
    return told


def stop_alive(bench) -> str:
    """Ctrl-C to a bench that must still be running; what it wrote on stderr."""
    running = bench.proc.poll() is None
    status, err = bench.stop()
    assert (running, status) == (True, 130), err[-2000:]
    assert XLIB_DEATH not in err, err[-2000:]
    return err


@pytest.mark.parametrize("case", CASES)
def test_a_layout_past_what_x_draws_is_shown_and_the_bench_lives(write_spec, case):
    with WindowedBench(write_spec(shown_spec(CASES[case]))) as bench:
        assert bench.url is not None, "".join(bench.err)[-2000:]
        assert bench.request({"action": "ping"})["ok"]
        assert_shown_within(bench)
        assert bench.request({"action": "ping"})["ok"]
        stop_alive(bench)
