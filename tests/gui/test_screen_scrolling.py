"""Page scroll host: canvas, scroll bar, inner frame, scroll region and wheel, on real Tk."""

from __future__ import annotations

import tkinter as tk
from tkinter import ttk

import pytest

import zornkit.screen_scrolling as ss
import zornkit.widget_assembly as widget_assembly
from shell_fakes import Gui, destroy_children, install


@pytest.fixture
def host(tk_root, monkeypatch):
    assembly, _ = install(monkeypatch)
    gui = Gui(tk_root, {})
    gui._bg = "#abcdef"
    parent = tk.Frame(tk_root, width=300, height=200)
    parent.pack(fill="both", expand=True)
    parent.pack_propagate(False)
    tk_root.geometry("300x200")
    yield gui, parent, assembly
    destroy_children(tk_root)


def parts(parent):
    canvas = next(w for w in parent.winfo_children() if isinstance(w, tk.Canvas))
    bars = [w for w in parent.winfo_children() if isinstance(w, ttk.Scrollbar)]
    return canvas, bars


def scrolled_rows(gui, parent, rows, props):
    """A page scroll holding `rows` labels, drawn; its inner frame and its canvas and bars."""
    inner = ss.build_page_scroll(gui, parent, props)
    for n in range(rows):
        tk.Label(inner, text=f"row {n}").pack()
    gui.root.update()
    return (inner, *parts(parent))


def run_held_check(canvas):
    """The held page's next look at its request, run now in place of its timer."""
    pending = canvas._zorn_held_check
    script = canvas.tk.call("after", "info", pending)[0]
    canvas.tk.call("after", "cancel", pending)
    canvas.tk.call(script)


def held_page(host):
    """A page scroll holding a frame 50,000 px tall, drawn: the gui, the inner frame, that frame,
    the canvas and its window item."""
    gui, parent, _ = host
    inner = ss.build_page_scroll(gui, parent, None)
    block = tk.Frame(inner, width=10, height=50_000)  # a plain frame: drawn without a pixmap
    block.pack()
    gui.root.update()
    canvas, _ = parts(parent)
    return gui, inner, block, canvas, canvas.find_all()[0]


def test_a_page_taller_than_x_draws_is_held_at_the_limit_until_it_fits_again(host):
    gui, inner, block, canvas, item = held_page(host)
    limit = widget_assembly._TK_MAX_EXTENT
    assert inner.winfo_height() == limit and int(canvas.itemcget(item, "height")) == limit
    block.configure(height=100)
    gui.root.update()
    assert inner.winfo_height() == limit  # until the held page is looked at again
    run_held_check(canvas)  # due later: run now
    gui.root.update()
    assert int(canvas.itemcget(item, "height")) == 0 and inner.winfo_height() == inner.winfo_reqheight() < 200


def test_a_held_page_is_looked_at_once_its_request_is_worked_out(host):
    # The page's look at its request comes due while a change of its content is still
    # to be laid out: the request it reads then is the one before the change.
    gui, inner, block, canvas, item = held_page(host)
    limit = widget_assembly._TK_MAX_EXTENT
    given = []
    inner.bind("<Configure>", lambda event: given.append(event.height), add="+")
    block.configure(height=100)
    gui.root.update_idletasks()
    block.configure(height=50_000)  # laid out when idle
    run_held_check(canvas)
    gui.root.update()
    assert int(canvas.itemcget(item, "height")) == limit and inner.winfo_height() == limit
    assert max(given, default=0) <= limit


def test_a_page_that_asks_for_more_the_less_it_is_given_stays_held(host):
    # Given the limit it asks for 100 px; given 100 px it asks for 50,000 again.
    gui, parent, _ = host
    inner = ss.build_page_scroll(gui, parent, None)
    block = tk.Frame(inner, width=10, height=50_000)
    block.pack()
    given, fickle = [], [True]

    def follow(event):
        given.append(event.height)
        if fickle:
            block.configure(height=100 if event.height > 10_000 else 50_000)

    inner.bind("<Configure>", follow, add="+")
    gui.root.update()
    canvas, _ = parts(parent)
    item = canvas.find_all()[0]
    limit = widget_assembly._TK_MAX_EXTENT
    run_held_check(canvas)  # let go at 100 px, held again at once
    gui.root.update()
    assert int(canvas.itemcget(item, "height")) == limit
    given.clear()
    for _ in range(3):
        run_held_check(canvas)
        gui.root.update()
    assert int(canvas.itemcget(item, "height")) == limit and inner.winfo_height() == limit
    assert given == []
    fickle.clear()
    block.configure(height=200)  # another request: looked at afresh
    gui.root.update()
    run_held_check(canvas)
    gui.root.update()
    assert int(canvas.itemcget(item, "height")) == 0 and inner.winfo_height() == 200


class Wheel:
    def __init__(self, delta):
        self.delta = delta


def test_defaults_build_canvas_bar_and_inner(host):
    gui, parent, assembly = host
    inner = ss.build_page_scroll(gui, parent, None)
    canvas, bars = parts(parent)
    assert inner.master is canvas and inner.cget("bg") == "#abcdef" and canvas.cget("bg") == "#abcdef"
    assert int(canvas.cget("highlightthickness")) == 0
    assert len(bars) == 1 and str(bars[0].cget("orient")) == "vertical"
    assert parent.pack_slaves() == [canvas, bars[0]]
    assert canvas.pack_info()["side"] == "left" and bars[0].pack_info()["side"] == "right"
    assert canvas.bind("<MouseWheel>")
    assert "apply_layout" not in assembly.names()
    assert inner.bind("<MouseWheel>") == "" and gui.root.bind_all("<MouseWheel>") == ""


def test_region_follows_inner_frame_and_width_follows_canvas(host):
    gui, parent, _ = host
    inner, canvas, bars = scrolled_rows(gui, parent, 30, {})
    region = [int(float(v)) for v in str(canvas.cget("scrollregion")).split()]
    assert region[3] == inner.winfo_reqheight() and region[3] > canvas.winfo_height()
    assert inner.winfo_width() == canvas.winfo_width()
    first, last = bars[0].get()
    assert first == 0.0 and last < 1.0


@pytest.mark.parametrize("delta, units", [(60, 0), (120, -1), (-360, 3), (180, -1), (-240, 2), (0, 0)])
def test_wheel_moves_whole_units_truncated_toward_zero(host, delta, units):
    gui, parent, _ = host
    _, canvas, _ = scrolled_rows(gui, parent, 80, {"wheel_event": ""})
    canvas.yview_moveto(0.5)
    canvas.yview_scroll(units, "units")
    expected = canvas.yview()[0]
    canvas.yview_moveto(0.5)
    canvas.event_generate("<MouseWheel>", delta=delta)
    gui.root.update()
    assert canvas.yview()[0] == expected


def test_wheel_scrolls_the_view(host):
    gui, parent, _ = host
    _, canvas, _ = scrolled_rows(gui, parent, 60, {})
    assert canvas.yview()[0] == 0.0
    canvas.event_generate("<MouseWheel>", delta=-240)
    gui.root.update()
    moved = canvas.yview()[0]
    assert moved > 0.0
    canvas.event_generate("<MouseWheel>", delta=60)
    gui.root.update()
    assert canvas.yview()[0] == moved


@pytest.mark.parametrize("scroll, ok", [({"enabled": False}, False), ({"enabled": 0}, True), ({"enabled": ""}, True),
                                        ({"enabled": None}, True)])
def test_only_false_turns_scrolling_off(host, scroll, ok):
    gui, parent, assembly = host
    inner = ss.build_page_scroll(gui, parent, scroll)
    assert isinstance(inner.master, tk.Canvas) is ok
    if not ok:
        assert inner.master is parent and parent.winfo_children() == [inner]
        assert assembly.calls[-1] == ("apply_layout", inner, {"fill": "both", "expand": True})
        assert inner.pack_info()["fill"] == "both"


@pytest.mark.parametrize("inner_layout, expected", [({}, {"fill": "both", "expand": True}),
                                                    (None, {"fill": "both", "expand": True}),
                                                    ({"side": "top"}, {"side": "top"})])
def test_inner_layout_when_off(host, inner_layout, expected):
    gui, parent, assembly = host
    inner = ss.build_page_scroll(gui, parent, {"enabled": False, "inner_layout": inner_layout, "bg": "#010203"})
    assert assembly.calls[-1] == ("apply_layout", inner, expected) and inner.cget("bg") == "#010203"


def test_bar_options(host):
    gui, parent, _ = host
    ss.build_page_scroll(gui, parent, {"show_scrollbar": 0, "scrollbar_orient": "VeRtIcAl", "highlightthickness": "2"})
    canvas, bars = parts(parent)
    assert str(bars[0].cget("orient")) == "vertical" and int(canvas.cget("highlightthickness")) == 2
    destroy_children(parent)
    ss.build_page_scroll(gui, parent, {"scrollbar_orient": "sideways"})
    canvas, bars = parts(parent)
    assert str(bars[0].cget("orient")) == "horizontal"
    assert str(bars[0].cget("command")).endswith("yview") or "yview" in str(bars[0].cget("command"))
    destroy_children(parent)
    ss.build_page_scroll(gui, parent, {"show_scrollbar": False, "wheel_scroll": False})
    canvas, bars = parts(parent)
    assert bars == [] and canvas.bind("<MouseWheel>") == ""


def test_bad_specs(host):
    gui, parent, _ = host
    for bad in ([], "x"):
        with pytest.raises(TypeError, match="spec"):
            ss.build_page_scroll(gui, parent, bad)
    assert parent.winfo_children() == []
    with pytest.raises(ValueError):
        ss.build_page_scroll(gui, parent, {"highlightthickness": "thick"})
    with pytest.raises(TypeError):
        ss.build_page_scroll(gui, parent, {"enabled": False, "inner_layout": "top"})
    with pytest.raises(tk.TclError):
        ss.build_page_scroll(gui, parent, {"bg": "no such colour"})


@pytest.mark.parametrize("scroll", [{"bg": None}, {"enabled": False, "bg": None}])
def test_a_null_background_leaves_tk_its_default(host, scroll):
    gui, parent, _ = host
    inner = ss.build_page_scroll(gui, parent, scroll)
    assert str(inner.cget("bg")) == str(tk.Frame(parent).cget("bg")) != gui._bg


@pytest.mark.parametrize("spec, button, units", [
    ({}, 5, 1), ({}, 4, -1), ({"wheel_event": ""}, 5, 1), ({"wheel_event": "<MouseWheel>"}, 4, -1),
])
def test_x11_wheel_buttons_scroll_one_unit(host, spec, button, units):
    gui, parent, _ = host
    _, canvas, _ = scrolled_rows(gui, parent, 80, spec)
    canvas.yview_moveto(0.5)
    canvas.yview_scroll(units, "units")
    expected = canvas.yview()[0]
    canvas.yview_moveto(0.5)
    canvas.event_generate(f"<Button-{button}>")
    gui.root.update()
    assert canvas.yview()[0] == expected != 0.5


def test_a_chosen_wheel_sequence_binds_no_buttons(host):
    gui, parent, _ = host
    _, canvas, _ = scrolled_rows(gui, parent, 80, {"wheel_event": "<Control-MouseWheel>"})
    assert canvas.bind("<Control-MouseWheel>")
    assert canvas.bind("<Button-4>") == "" and canvas.bind("<Button-5>") == ""


def test_handlers_are_seen_by_the_collector(host):
    """Every binding holds its widgets through a partial the collector can walk, so a
    destroyed page leaves no cycle hidden in native code."""
    import functools
    import gc

    gui, parent, _ = host
    inner = ss.build_page_scroll(gui, parent, {})
    canvas, _ = parts(parent)
    # type(), not isinstance(): a dead weak proxy left by an earlier test raises on __class__.
    held = [o for o in gc.get_objects() if type(o) is functools.partial and any(a is canvas for a in o.args)]
    assert sorted(p.func.__name__ for p in held) == ["_cc", "_ic", "_wh"]
    assert inner.bind("<Configure>") and canvas.bind("<Configure>")
