"""A widget the size guard holds gets back what the hold took once its cause is gone: a window
resized past the limits and back, a window that starts larger than the area a widget may have,
content that grows past the limit and shrinks again. Run on shown pages, read back from Tk."""

from __future__ import annotations

import re
import sys
import time

import pytest

import zornkit.gui as host_gui
import zornkit.state_sync as state_sync
import zornkit.widget_assembly as widget_assembly
from gui_fakes import settle
from processes import WindowedBench, not_shown, outside_resize, wrapper_of

LIMIT = widget_assembly._TK_MAX_EXTENT
SHOWN = {"chrome": {"main_paned": {"layout": {"fill": "both", "expand": True}}}}


def page(widgets):
    return {"id": "p", "title": "p", "sections": [{"title": "s", "widgets": widgets}]}


@pytest.fixture
def host(tk_root, spec_setup, write_spec, monkeypatch):
    """Builds the host on a spec (the bundled one for None) into the session's root."""
    monkeypatch.setattr(host_gui, "_RESPONSIVE_MS", 0)
    made = []

    def build(spec):
        path = None if spec is None else str(write_spec(spec))
        app = host_gui.DiviReredODA(root=tk_root, layout=spec_setup.init_layout(path) or spec_setup.get_screen_spec())
        tk_root.update()
        made.append(app)
        return app

    yield build
    for app in made:
        if app._refresh_job is not None:
            tk_root.after_cancel(app._refresh_job)
    tk_root.geometry("")


def resize(root, width, height):
    root.geometry(f"{width}x{height}")
    settle(root, lambda: (root.winfo_width(), root.winfo_height()) == (min(width, LIMIT), min(height, LIMIT)))


def main_paned(app):
    return next(w for w in app.root.winfo_children() if w.winfo_class() in ("Panedwindow", "TPanedwindow"))


def laid_out(widget, options):
    manager = widget.winfo_manager()
    info = getattr(widget, f"{manager}_info")() if manager else {}
    return (widget.winfo_width(), widget.winfo_height(), manager, {k: str(info.get(k)) for k in options})


PLACED_WIDE = {**SHOWN, "pages": [page([
    {"widget": "tk.Label", "props": {"text": "x\ny\nz"}},
    {"widget": "tk.Frame", "id": "wide", "props": {"height": 20},
     "layout": {"manager": "place", "x": 0, "y": 0, "relwidth": 1.5}}])]}
# (case, spec, widget, placing options read, size past the limits): the bundled window at
# 8000 x 8000 gives its main paned window more than the area a widget may have; a frame placed
# at 1.5 times its section's width is past the side limit in a window 30,000 px wide.
RESIZES = [
    ("area", None, main_paned, ("fill", "expand", "padx"), (8000, 8000)),
    ("side", PLACED_WIDE, lambda app: app._widgets_by_id["wide"], ("relwidth", "width", "x"), (40_000, 900)),
]


@pytest.mark.parametrize("spec, widget_of, options, past", [case[1:] for case in RESIZES],
                         ids=[case[0] for case in RESIZES])
def test_a_window_resized_past_the_limits_and_back_is_laid_out_as_before(host, spec, widget_of, options, past):
    app = host(spec)
    root, widget = app.root, widget_of(app)
    resize(root, 1200, 900)
    assert widget.winfo_ismapped()
    before = laid_out(widget, options)
    resize(root, *past)
    settle(root, lambda: laid_out(widget, options)[3] != before[3])  # held
    assert max(widget.winfo_width(), widget.winfo_height()) <= LIMIT
    resize(root, 1200, 900)
    settle(root, lambda: laid_out(widget, options) == before)
    assert widget.winfo_ismapped()


def test_a_window_that_starts_past_the_area_lets_go_once_resized_within(host):
    app = host({**SHOWN, "window": {"size": [10_000, 8000]}, "pages": [page([])]})
    paned = main_paned(app)
    settle(app.root, lambda: paned.winfo_ismapped())
    assert paned.pack_info()["fill"] != "both"  # held at the start
    resize(app.root, 1200, 900)
    settle(app.root, lambda: (paned.winfo_width(), paned.pack_info()["fill"]) == (1200, "both"))


def test_a_label_frame_in_a_notebook_grown_past_the_limit_and_shrunk_lets_go(host):
    keys = [f"k{i}" for i in range(31)]
    app = host({**SHOWN, "pages": [page([{"widget": "ttk.Notebook", "layout": {"fill": "both", "expand": True},
                                          "props": {"tabs": [{"title": "t", "widgets": [
        {"widget": "tk.LabelFrame", "id": "box", "props": {"text": "L"}, "layout": {"manager": "grid", "row": 0, "column": 0},
         "children": [{"widget": "tk.Label", "component_key": key, "layout": {"side": "left"}} for key in keys]}]}]}}])]})
    box, root = app._widgets_by_id["box"], app.root
    assert box.winfo_ismapped()
    revision = app.engine.snapshot()["revision"]

    def show(text):
        state_sync.apply_components_from_snap(app, dict(app.engine.snapshot()["components"], **dict.fromkeys(keys, text)))
        root.update()

    show("長" * 90)
    settle(root, lambda: box.winfo_width() == LIMIT)
    assert root.tk.call("pack", "propagate", box) == 0
    show("short")
    settle(root, lambda: box.winfo_width() == box.winfo_reqwidth() < LIMIT)
    assert (root.tk.call("pack", "propagate", box), str(box.cget("width")), box.grid_info()["sticky"]) == (1, "0", "")
    assert box.winfo_ismapped() and app.engine.snapshot()["revision"] == revision


AREA = widget_assembly._TK_MAX_AREA


def in_frame_at_the_limit(node):
    """`node` in a frame placed at 30,000 px either way: a classic frame, held within the sides
    alone, past the area a widget drawn through a pixmap may have."""
    return {**SHOWN, "pages": [page([{"widget": "tk.Frame", "id": "holder", "children": [node],
                                      "layout": {"manager": "place", "x": 0, "y": 0, "width": LIMIT, "height": LIMIT}}])]}


def canvas_filled_back(app, canvas):
    holder = app._widgets_by_id["holder"]
    return canvas.pack_info()["fill"] == "both" and canvas.winfo_height() == holder.winfo_height() == 2000


def tree_stretched_back(app, tree):
    return tree.grid_info()["sticky"] == "nesw" and tree.winfo_height() == 2000


def request_given_back(app, box):
    return app.root.tk.call("pack", "propagate", box) == 1 and str(box.cget("height")) == "0" \
        and (box.winfo_width(), box.winfo_height()) == (box.winfo_reqwidth(), box.winfo_reqheight()) \
        and box.winfo_height() < 2000


def smaller_holder(app):
    app._widgets_by_id["holder"].place_configure(width=2000, height=2000)


# (case, node, its widget past the area, what takes the cause away, what is given back): a
# scroll canvas and a tree with a scroll bar filling the frame (their canvas and tree are
# stretched by pack and grid), and a label frame packed into it whose content asks for more
# than the area (pack gives it all the frame has).
PAST_THE_AREA = [
    ("stretched", {"widget": "layout.scroll_canvas", "id": "inner", "layout": {"fill": "both", "expand": True},
                   "children": [{"widget": "tk.Label", "props": {"text": "x"}, "layout": {"side": "top"}}]},
     lambda app: app._widgets_by_id["inner"].master,
     smaller_holder, canvas_filled_back),
    ("stretched tree", {"widget": "ttk.Treeview", "layout": {"fill": "both", "expand": True},
                        "props": {"with_scrollbar": True, "columns": [{"id": "a", "width": 50}]}},
     lambda app: next(w for w in app._widgets_by_id["holder"].winfo_children()[0].winfo_children()
                      if w.winfo_class() == "Treeview"),
     smaller_holder, tree_stretched_back),
    ("asking", {"widget": "tk.LabelFrame", "id": "box", "props": {"text": "L"}, "layout": {"side": "top"},
                "children": [{"widget": "tk.Frame", "id": "content", "props": {"height": 29_000}, "layout": {"side": "top"}},
                             {"widget": "tk.Label", "props": {"text": "0", "width": 1000}, "layout": {"side": "top"}}]},
     lambda app: app._widgets_by_id["box"],
     lambda app: app._widgets_by_id["content"].configure(height=100), request_given_back),
]


@pytest.mark.parametrize("node, widget_of, cause_goes, given_back", [case[1:] for case in PAST_THE_AREA],
                         ids=[case[0] for case in PAST_THE_AREA])
def test_a_pixmap_widget_in_a_frame_past_the_area_is_held_there_and_lets_go(host, capsys, node, widget_of,
                                                                             cause_goes, given_back):
    app = host(in_frame_at_the_limit(node))
    root, widget, holder = app.root, widget_of(app), app._widgets_by_id["holder"]
    settle(root, lambda: widget.winfo_ismapped() and holder.winfo_width() == holder.winfo_height() == LIMIT)
    settle(root, lambda: widget.winfo_width() * widget.winfo_height() <= AREA)
    assert widget.winfo_ismapped() and widget.winfo_width() > 1 and widget.winfo_height() > 1
    told = [line for line in capsys.readouterr().err.splitlines() if line.startswith(f"zornkit: widget {widget}:")]
    assert len(told) == 1 and told[0].endswith("held within an area of 60000000 px"), told
    cause_goes(app)
    settle(root, lambda: given_back(app, widget))
    assert widget.winfo_ismapped()


AREA_HELD = re.compile(r"^zornkit: widget \.!panedwindow: its pack layout gives it \d+x\d+ px, more than X can draw; "
                       r"held within an area of 60000000 px$")


def settled_width(bench, width: int, timeout: float = 20.0) -> int:
    """The main paned window's width once the window is `width` px wide and the paned window has
    stayed as it is for 1 s with its page shown by X throughout. (While the window is laid out
    anew, Tk may unmap the page for a moment.)"""
    deadline, seen, since, problem = time.monotonic() + timeout, None, 0.0, None
    while time.monotonic() < deadline:
        told = bench.shown(wait=False)
        problem = not_shown(told)
        now = told["main_width"] if told["window_size"][0] == width and problem is None else None
        if now != seen:
            seen, since = now, time.monotonic()
        elif now is not None and time.monotonic() - since >= 1.0:
            return now
        time.sleep(0.05)
    raise AssertionError(f"the window did not settle at {width} px: {seen} ({problem or 'shown'})")


def test_the_bundled_bench_resized_past_the_area_and_back_is_laid_out_as_before():
    with WindowedBench(None) as bench:
        assert bench.url is not None, "".join(bench.err)[-2000:]
        shown = next(line for line in bench.out if line.startswith("bench window shown"))
        window = re.search(r"window (0x[0-9a-f]+)", shown).group(1)
        wrapper = wrapper_of(window)
        outside_resize(wrapper, 1200, 900)
        before = settled_width(bench, 1200)
        outside_resize(wrapper, 8000, 8000)
        assert bench.wait_for(lambda: any(AREA_HELD.match(line) for line in bench.err), 20), "".join(bench.err)[-2000:]
        outside_resize(wrapper, 1200, 900)
        assert settled_width(bench, 1200) == before > 1000
        assert bench.request({"action": "ping"})["ok"]
        status, err = bench.stop()
    assert status == 130, err[-2000:]
    assert "held within 30000 px" not in err



# A scroll canvas in a notebook tab, its content grown past the limit while the tab is hidden:
# the canvas gives its inner frame (a window item) the size the content asks for even while it
# is unmapped itself, and the hold of that size comes from within that step.
TALL = {"widget": "tk.Canvas", "id": "tall", "props": {"width": 20, "height": 10, "highlightthickness": 0, "bd": 0},
        "layout": {"side": "top", "pady": 8}}
SCROLL_IN_TAB = {**SHOWN, "pages": [page([{"widget": "ttk.Notebook", "layout": {"fill": "both"}, "props": {"tabs": [
    {"title": "scroll", "widgets": [{"widget": "layout.scroll_canvas", "id": "scroll", "children": [TALL]}]},
    {"title": "other", "widgets": [{"widget": "tk.Label", "props": {"text": "x"}}]}]}}])]}


def test_a_scroll_canvas_grown_past_the_limit_in_a_hidden_tab_is_held_when_shown(host):
    app = host(SCROLL_IN_TAB)
    inner, tall, root = app._widgets_by_id["scroll"], app._widgets_by_id["tall"], app.root
    canvas = book = inner.master
    while book.winfo_class() != "TNotebook":
        book = book.master
    item = canvas.find_all()[0]
    settle(root, lambda: inner.winfo_ismapped() and canvas.winfo_ismapped())
    book.select(1)
    settle(root, lambda: not canvas.winfo_ismapped())
    tall.configure(height=LIMIT)
    root.update()
    assert inner.winfo_reqheight() > LIMIT
    assert not (inner.winfo_ismapped() and inner.winfo_height() > LIMIT)
    book.select(0)
    settle(root, lambda: inner.winfo_ismapped() and canvas.winfo_ismapped())
    assert (inner.winfo_height(), int(canvas.itemcget(item, "height"))) == (LIMIT, LIMIT)
    tall.configure(height=10)  # the hold lets go
    settle(root, lambda: inner.winfo_height() == inner.winfo_reqheight() < LIMIT)
    assert inner.winfo_ismapped()


# The main paned window gridded into the window, as wide as its navigation caption asks: the page
# sits beyond the right edge of the screen, where X sends its canvas no Expose.
OFF_SCREEN = {"chrome": {"main_paned": {"layout": {"manager": "grid", "row": 0, "column": 0, "sticky": "nsew"},
                                        "nav_pane": {"caption": {"props": {"text": "W" * 300}}}}},
              "window": {"size": [880, 600]},
              "pages": [{**page([{"widget": "layout.scroll_canvas", "id": f"scroll_{pid}", "children": [
                  {"widget": "tk.Label", "props": {"text": "x"}}]}]), "id": pid} for pid in ("p0", "p1")]}


def switch_away_and_back(app):
    app._show_page("p1")
    app.root.update()
    app._show_page("p0")


def resize_past_the_limits_and_back(app):
    root, wrapper = app.root, wrapper_of(hex(app.root.winfo_id()))
    outside_resize(wrapper, 65535, 65535)
    settle(root, lambda: root.winfo_width() == LIMIT)
    outside_resize(wrapper, 880, 600)
    settle(root, lambda: root.winfo_width() == 880)


@pytest.mark.parametrize("change", [switch_away_and_back, resize_past_the_limits_and_back],
                         ids=["page switch", "outside resize"])
def test_a_page_out_of_the_screen_is_mapped_again_after_a_change(host, change):
    app = host(OFF_SCREEN)
    inner = app._page_inner["p0"]
    # The page's frame, its sections, and the frame a scroll canvas in it holds.
    shown = [inner, *inner.winfo_children(), app._widgets_by_id["scroll_p0"]]
    assert inner.master.winfo_rootx() > app.root.winfo_screenwidth()
    assert shown[-1].winfo_manager() == "canvas" and all(w.winfo_ismapped() for w in shown)
    change(app)
    app.root.update()
    assert app._current_pid == "p0" and inner.master.winfo_ismapped()
    assert [w for w in shown if not w.winfo_ismapped()] == []
