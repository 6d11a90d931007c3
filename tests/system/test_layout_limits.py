"""What a geometry manager gives a widget beyond what it asks for never takes a window past
what X draws (X then ends the whole bench): grid spans with a stretching sticky, place sizes
relative to the master, notebooks laid out by grid or place, cells beside a held container.
Each case starts the windowed bench in a process of its own, on a page that is shown (a page
X never maps is never drawn); a widget held at the limit is told once on stderr, and the hold
comes to rest."""

from __future__ import annotations

import re
import subprocess
import sys
import time

import pytest

from processes import WindowedBench, not_shown, outside_resize, shown_spec, wrapper_of

HELD = re.compile(r"^zornkit: widget (\S+): its (grid|pack|place) layout gives it \d+x\d+ px, more than X can draw; "
                  r"held within \d+ px$")


@pytest.fixture
def write_spec(write_spec):
    """Specs written with a chrome that shows their pages."""
    return lambda document, *args: write_spec(shown_spec(document), *args)


def assert_shown(bench) -> None:
    assert (problem := not_shown(bench.shown())) is None, problem


def g(row, column, **options):
    return {"manager": "grid", "row": row, "column": column, **options}


def page(pid, widgets, **extra):
    return {"id": pid, "title": pid, "sections": [{"id": f"s{pid}", "title": "S", "widgets": widgets}], **extra}


def spanning(axis):
    """A label stretched across a row (or column) of 32 cells whose sizes add up past the limit."""
    if axis == "columnspan":
        return [{"widget": "tk.Label", "props": {"text": "x"}, "layout": g(0, 0, columnspan=32, sticky="ew")},
                *[{"widget": "tk.Label", "props": {"text": "0", "width": 100}, "layout": g(1, i)} for i in range(32)]]
    return [{"widget": "tk.Label", "props": {"text": "x"}, "layout": g(0, 0, rowspan=32, sticky="ns")},
            *[{"widget": "tk.Label", "props": {"text": "0", "height": 100}, "layout": g(i, 1)} for i in range(32)]]


FILL = {"fill": "both", "expand": True}
INSIDE = {
    "section": lambda widgets: widgets,
    "frame": lambda widgets: [{"widget": "tk.Frame", "layout": FILL, "children": widgets}],
    "label-frame": lambda widgets: [{"widget": "tk.LabelFrame", "props": {"text": "L"}, "layout": FILL,
                                     "children": widgets}],
    "notebook-tab": lambda widgets: [{"widget": "ttk.Notebook", "layout": FILL,
                                      "props": {"tabs": [{"title": "t", "widgets": widgets}]}}],
    "pane": lambda widgets: [{"widget": "layout.paned", "layout": FILL,
                              "children": [{"widget": "tk.Frame", "children": widgets}]}],
}
WIDE_TABS = {"tabs": [{"title": "長" * 40, "widgets": []} for _ in range(60)]}
HELD_FRAME = {"widget": "tk.Frame", "layout": g(0, 0), "children": [
    {"widget": "tk.Label", "props": {"text": "0", "width": 100}, "layout": {"side": "left"}}] * 31}

AT_START = {
    **{f"{axis}-in-{inside}": [page("p", wrap(spanning(axis)))]
       for axis in ("columnspan", "rowspan") for inside, wrap in INSIDE.items()},
    # placed in a section that a tall label gives some height
    **{f"place-{size}-{kind}": [page("p", [{"widget": "tk.Label", "props": {"text": "\n".join("8" * 20)}},
                                           dict(node, layout={"manager": "place", "x": 0, "y": 0, size: 100})])]
       for size in ("relwidth", "relheight")
       for kind, node in (("label", {"widget": "tk.Label", "props": {"text": "x"}}), ("empty-frame", {"widget": "tk.Frame"}))},
    **{f"notebook-{manager}": [page("p", [{"widget": "ttk.Notebook", "props": WIDE_TABS, "layout": layout}])]
       for manager, layout in (("grid", g(0, 0)), ("place", {"manager": "place", "x": 0, "y": 0}))},
    "beside-a-held-frame": [page("p", [HELD_FRAME, {"widget": "tk.Label", "props": {"text": "n"},
                                                    "layout": g(1, 0, sticky="ew")}])],
}


def held_lines(err: str) -> list[str]:
    lines = [line for line in err.splitlines() if line.startswith("zornkit: widget ")]
    assert all(HELD.match(line) for line in lines), lines
    return lines


def assert_told_once_each(err: str) -> None:
    paths = [HELD.match(line).group(1) for line in held_lines(err)]
    assert paths and len(paths) == len(set(paths)), err


@pytest.mark.parametrize("case", AT_START)
def test_layouts_that_give_more_than_asked_keep_the_window(write_spec, case):
    with WindowedBench(write_spec({"pages": AT_START[case]})) as bench:
        served = bench.url is not None and bench.request({"action": "ping"}).get("ok")
        told = not_shown(bench.shown()) if served else None
        status, err = bench.stop()
    assert told is None, told
    assert served and status == 130, err[-2000:]
    assert_told_once_each(err)


# Fifty bound labels under one spanning label, each value long enough that together they
# pass the limit: set while the page is shown, while it is hidden (then shown), and on a page
# rebuilt on entry.
BOUND = [{"widget": "tk.Label", "props": {"text": "x"}, "layout": g(0, 0, columnspan=50, sticky="ew")},
         *[{"widget": "tk.Label", "component_key": f"v{i}", "layout": g(1, i)} for i in range(50)]]
VALUES = {f"v{i}": "長" * 40 for i in range(50)}
LATER = {
    "shown": ([page("p", BOUND)], [VALUES]),
    "hidden-then-shown": ([page("a", []), page("p", BOUND)], [{"ui_page": "a"}, VALUES, {"ui_page": "p"}]),
    "reloaded-on-entry": ([page("a", []), page("p", BOUND, reload_on_enter=True)],
                          [{"ui_page": "a"}, VALUES, {"ui_page": "p"}]),
}


@pytest.mark.parametrize("case", LATER)
def test_values_that_widen_a_span_later_keep_the_window(write_spec, case):
    pages, merges = LATER[case]
    with WindowedBench(write_spec({"pages": pages})) as bench:
        assert bench.url is not None, "".join(bench.err)[-2000:]
        for values in merges:
            assert bench.request({"action": "merge_components", **values})["ok"]
        # The window holds the label as it lays the values out, before it draws them.
        bench.wait_for(lambda: any(HELD.match(line) for line in bench.err))
        assert_shown(bench)
        status, err = bench.stop()
    assert status == 130, err[-2000:]
    assert_told_once_each(err)


# A held frame with internal pads, an empty frame placed at 100 times its master's width, and
# a padded frame whose labels grow past the limit later: each hold is taken once, and the bench
# then rests instead of holding again at every Configure.
GROWING = {"widget": "tk.Frame", "layout": g(0, 0, ipadx=100), "children": [
    {"widget": "tk.Label", "component_key": f"w{i}", "layout": {"side": "left"}} for i in range(31)]}
SPINS = {
    "ipadx": ([page("p", [dict(HELD_FRAME, layout=g(0, 0, ipadx=100))])], []),
    "place-relwidth": ([page("p", [{"widget": "tk.Frame", "layout": {"manager": "place", "x": 0, "y": 0,
                                                                     "relwidth": 100}}])], []),
    "ipadx-content-grows": ([page("p", [GROWING])], [{f"w{i}": "長" * 90 for i in range(31)}]),
}


@pytest.mark.parametrize("case", SPINS)
def test_the_hold_comes_to_rest(write_spec, case):
    pages, merges = SPINS[case]
    with WindowedBench(write_spec({"pages": pages})) as bench:
        assert bench.url is not None, "".join(bench.err)[-2000:]
        for values in merges:
            assert bench.request({"action": "merge_components", **values})["ok"]
        assert bench.wait_for(lambda: any(HELD.match(line) for line in bench.err)), "".join(bench.err)[-2000:]
        # Held: from here on the window has nothing to do.
        before = bench.cpu_seconds()
        with pytest.raises(subprocess.TimeoutExpired):
            bench.proc.wait(1.0)
        busy = bench.cpu_seconds() - before
        assert_shown(bench)
        status, err = bench.stop()
    assert busy < 0.4, f"{busy:.2f} s of CPU in 1 s"
    assert status == 130, err[-2000:]
    assert_told_once_each(err)


# The bench with a first drawing that never ends on its own (a timer that sets itself again,
# which runs no Python code), saying on stdout once it has begun.
ENDLESS_DRAWING = r"""
import sys
import zornkit.bench as bench

drawing = bench.draw_window


def draw_for_ever(root, *args):
    root.tk.eval("proc ::again {} {after 0 ::again}; after 0 ::again")
    print("drawing", flush=True)
    drawing(root, *args)


bench.draw_window = draw_for_ever
from zornkit.programs import bench_launcher

sys.exit(bench_launcher())
"""


def test_ctrl_c_ends_a_first_drawing_that_runs_long(write_spec):
    spec = write_spec({"pages": [page("p", [])]})
    argv = [sys.executable, "-c", ENDLESS_DRAWING, "--screen-spec", str(spec), "--port", "0"]
    with WindowedBench(spec, timeout=0, argv=argv) as bench:
        assert bench.wait_for(lambda: "drawing\n" in bench.out), "".join(bench.err)[-2000:]
        status, err = bench.stop()
    assert (status, err) == (130, "bench_launcher: interrupted\n")
    assert not any("listening" in line for line in bench.out)


def test_a_refused_list_of_200000_values_is_told_without_a_long_search(write_spec):
    # Tk quotes the whole list in its refusal; finding which field it names is one pass.
    spec = write_spec({"pages": [page("p", [{"widget": "tk.Label", "props": {"text": "x"},
                                             "layout": {"side": "top", "anchor": [f"x{i}" for i in range(200_000)]}}])]})
    with WindowedBench(spec, timeout=90) as bench:
        status, err = bench.stop(timeout=0)
    assert status == 1 and bench.url is None
    assert err.startswith("bench_launcher: ") and err.count("\n") == 1
    assert err.endswith("must be n, ne, e, se, s, sw, w, nw, or center (at page 'p', section 'sp', widgets[0])\n")


# Each case ends with the bench listening, answering, at rest within 5 s of its last change,
# and ending on Ctrl-C within a second.
def assert_alive_and_resting(bench) -> None:
    assert bench.url is not None and bench.proc.poll() is None, "".join(bench.err)[-2000:]
    assert bench.request({"action": "ping"})["ok"]
    assert_shown(bench)
    deadline = time.monotonic() + 5.0
    while True:
        before, started = bench.cpu_seconds(), time.monotonic()
        with pytest.raises(subprocess.TimeoutExpired):
            bench.proc.wait(0.5)
        share = (bench.cpu_seconds() - before) / (time.monotonic() - started)
        if share < 0.5:
            break
        assert time.monotonic() < deadline, f"still {share:.0%} busy 5 s after the last change"
    started = time.monotonic()
    status, err = bench.stop(timeout=10)
    assert (status, time.monotonic() - started < 1.0) == (130, True), err[-2000:]
    assert "X Error" not in err, err[-2000:]


def row_of(count, label):
    return [{"widget": "tk.Frame", "layout": g(0, 0), "children": [
        {"widget": "tk.Label", **label(i), "layout": g(0, i)} for i in range(count)]}]


# Layouts that X could not take, or that the hold never came to rest on: a size that wraps
# to 0 in X's 16-bit field as the window is made (shown, or on a page never shown, as Tk
# makes it only to take it down), a row that passes the limit by less than
# a label (at once, or as its labels grow), a label stretched across one cell that another
# widget's pads make wider than the limit, a notebook whose one tab alone is too wide.
PLACED_AT_65536 = {"widget": "tk.Frame", "props": {"height": 200}, "layout": {"side": "top"}, "children": [
    {"widget": "tk.Frame", "layout": {"manager": "place", "x": 0, "y": 0, "relheight": 327.68, "width": 10}}]}
AT_REST = {
    "place-at-65536": ({"pages": [page("p", [PLACED_AT_65536])]}, []),
    # Deep in scroll canvases, a frame 30,000 px wide whose window is never drawn holds a label
    # placed at 327.68 times that: 150 x 65,536 px, made only as the window is taken down.
    "place-at-65536-times-150-never-drawn": ({"pages": [page("p", [
        {"widget": "layout.scroll_canvas", "layout": {"manager": "place", "x": 10, "y": 10, "width": 20, "height": 30000},
         "children": [{"widget": "layout.scroll_canvas", "layout": {"manager": "place", "x": 10, "y": 40, "width": 30000,
                                                                    "height": 15000},
                       "children": [{"widget": "tk.Frame", "props": {"height": 15000},
                                     "layout": {"manager": "place", "x": 40, "y": 40, "width": 30000},
                                     "children": [{"widget": "tk.Label", "props": {"text": "x"}, "layout": {
                                         "manager": "place", "x": 40, "y": 40, "relwidth": 327.68}}]}]}]}])]}, []),
    "grid-row-of-28": ({"pages": [page("p", row_of(28, lambda i: {"props": {"text": "0", "width": 100}}))]}, []),
    "grid-row-grows": ({"pages": [page("p", row_of(28, lambda i: {"component_key": f"n{i}"}))]},
                       [{f"n{i}": "0" * 100 for i in range(28)}]),
    "sticky-in-a-padded-column": ({"pages": [page("p", [
        {"widget": "tk.Label", "props": {"text": "x"}, "layout": g(0, 0, padx=30000)},
        {"widget": "tk.Label", "props": {"text": "y"}, "layout": g(1, 0, sticky="ew")}])]}, []),
    "notebook-tab-padding": ({"pages": [page("p", [{"widget": "ttk.Notebook", "layout": g(0, 0),
                                                    "props": {"tabs": [{"title": "t", "widgets": []}]}}])],
                              "ttk_styles": {"configure": {"TNotebook.Tab": {"padding": [15100, 0]}}}}, []),
}


@pytest.mark.parametrize("case", AT_REST)
def test_the_bench_lives_and_rests_whatever_the_layout_gives(write_spec, case):
    spec, merges = AT_REST[case]
    with WindowedBench(write_spec(spec)) as bench:
        assert bench.url is not None, "".join(bench.err)[-2000:]
        for values in merges:
            assert bench.request({"action": "merge_components", **values})["ok"]
        assert_alive_and_resting(bench)


@pytest.mark.parametrize("width", [32_000, 33_000, 65_535])
def test_the_bundled_window_resized_from_outside_lives(width):
    with WindowedBench(None) as bench:
        assert bench.url is not None, "".join(bench.err)[-2000:]
        shown = next(line for line in bench.out if line.startswith("bench window shown"))
        window = re.search(r"window 0x([0-9a-f]+)", shown).group(1)
        wrapper = wrapper_of(f"0x{window}")
        outside_resize(wrapper, width, 800)
        assert_alive_and_resting(bench)


def framed(levels):
    """A label in `levels` frames, each packed in the one around it."""
    node = {"widget": "tk.Label", "props": {"text": "x"}, "layout": {"side": "top"}}
    for _ in range(levels):
        node = {"widget": "tk.Frame", "layout": {"side": "top"}, "children": [node]}
    return node


def test_a_spec_nested_deeper_than_the_bench_builds_is_refused_in_one_line(write_spec):
    with WindowedBench(write_spec({"pages": [page("p", [framed(501)])]})) as bench:
        bench.proc.wait(60)  # it ends on its own
        status, err = bench.stop()
    assert status == 1 and bench.url is None
    spec = bench.proc.args[bench.proc.args.index("--screen-spec") + 1]
    assert err == (f"bench_launcher: screen spec {spec}: "
                   "pages[0].sections[0].widgets[0]: widget 嵌套 501 层，最多 500 层\n")


@pytest.mark.parametrize("levels", [299, 500])  # a spec 300 widgets deep; the deepest allowed
def test_deep_specs_are_built_shown_and_served(write_spec, levels):
    with WindowedBench(write_spec({"pages": [page("p", [framed(levels)])]})) as bench:
        assert bench.url is not None, "".join(bench.err)[-2000:]
        assert bench.request({"action": "ping"})["ok"]
        assert bench.request({"action": "gui"})["ok"]
        assert_shown(bench)
        assert bench.shown(wait=False)["depths"] == [levels + 1]  # every frame and the label mapped
        status, err = bench.stop()
    assert (status, err) == (130, "bench_launcher: interrupted\n")
