"""The Tk builders of container_builders on a real Tk root: dispatch, the scroll
canvas, the four paned paths with the persisted sash, and the drawing canvas
with its redraw button."""

from __future__ import annotations

import tkinter as tk
import tkinter.ttk as ttk

import pytest

import zornkit.container_builders as cb
import zornkit.widget_assembly as wa
from gui_fakes import Host, install_command_wiring, writes


@pytest.fixture
def commands(monkeypatch):
    """command_wiring stand-in: resolve_widget_command records the node it got; command "none" gives None."""
    seen = []

    def resolve_widget_command(gui, node):
        seen.append(node.get("command"))
        if node.get("command") in ("none", None):
            return None
        return lambda: gui.calls.append(("drawn", node["command"]))

    install_command_wiring(monkeypatch, resolve_widget_command=resolve_widget_command)
    return seen


class Design:
    """Design tokens for the classic buttons a custom redraw button mounts."""

    def button_style(self, variant, props):
        return {"bg": "#eeeeee", "fg": "#000000"}

    def button_text(self, props, fallback):
        return str(props.get("text", fallback))

    def icon_spec(self, role):
        return None


@pytest.fixture
def host(tk_root, commands):
    gui = Host(tk_root)
    gui._design = Design()
    return gui


@pytest.fixture
def frame(tk_root):
    parent = tk.Frame(tk_root, width=400, height=300)
    parent.pack_propagate(False)
    parent.pack(fill="both", expand=True)
    return parent


def built(frame, before):
    return [w for w in frame.winfo_children() if w not in before]


def mount(host, frame, node, comp=None):
    before = set(frame.winfo_children())
    assert cb.mount_layout_widget(host, frame, node, comp or {}) is True
    return built(frame, before)


# ---- dispatch ---------------------------------------------------------------------

@pytest.mark.parametrize("node", [{"widget": "layout.frame"}, {}, {"widget": "layout.other"},
                                  {"widget": "tk.Frame"}, {"widget": " layout.paned"}])
def test_other_types_are_declined(host, frame, node):
    assert cb.mount_layout_widget(host, frame, node, {}) is False
    assert frame.winfo_children() == []


@pytest.mark.parametrize("args, name", [((None, {}), "item"), (({"widget": "layout.paned"}, None), "comp")])
def test_dispatch_refuses_non_maps(host, frame, args, name):
    with pytest.raises(TypeError, match=name):
        cb.mount_layout_widget(host, frame, *args)


@pytest.mark.parametrize("fn, args, name", [
    (cb._mount_scroll_canvas, ({}, {}, {}, [1]), "layout"),
    (cb._mount_canvas_draw, ({}, {}, None, None), "pr"),
    (cb._register_paned, (None, {}), "pr"),
])
def test_builders_refuse_wrong_kinds(host, frame, fn, args, name):
    with pytest.raises(TypeError, match=name):
        fn(host, frame, *args)


def test_formula_tree_is_handed_to_the_leaf_builders(host, frame):
    (wrapper,) = mount(host, frame, {"widget": "layout.formula_tree", "layout": {"fill": "x"}})
    assert host._tree_registry["tree_formula_selection"]["classic"] is True
    assert wrapper.pack_info()["fill"] == "x"


# ---- scroll canvas -----------------------------------------------------------------

def test_scroll_canvas_registers_the_inner_frame_and_follows_its_content(host, frame, tk_root):
    (outer,) = mount(host, frame, {"widget": "layout.scroll_canvas", "id": "S", "props": {"bg": "#102030"},
                                   "children": [{"widget": "tk.Label", "props": {"text": "x", "height": 40}}]})
    inner = wa.get_widget_by_id(host, "S")
    canvas = inner.master
    assert isinstance(canvas, tk.Canvas) and canvas.master is outer
    assert {w.cget("bg") for w in (outer, canvas, inner)} == {"#102030"}
    assert outer.pack_info()["fill"] == "both" and outer.pack_info()["expand"]
    assert int(canvas.cget("highlightthickness")) == 0 and inner.winfo_children()
    tk_root.update()
    region = [int(float(v)) for v in str(canvas.cget("scrollregion")).split()]
    assert region[3] >= inner.winfo_reqheight() > 0 and inner.winfo_width() == canvas.winfo_width()
    canvas.yview_moveto(0.5)
    tk_root.update()
    bar = [w for w in outer.winfo_children() if isinstance(w, ttk.Scrollbar)][0]
    assert bar.get()[0] > 0


def test_scroll_canvas_without_id_registers_scroll_inner_and_keeps_a_given_layout(host, frame):
    (outer,) = mount(host, frame, {"widget": "layout.scroll_canvas", "layout": {"side": "left"}})
    assert wa.get_widget_by_id(host, "scroll_inner").master.master is outer
    assert outer.pack_info()["side"] == "left" and outer.pack_info()["fill"] == "none"


# ---- paned windows ------------------------------------------------------------------

NODE_EXTRAS = {"id": "P", "layout": {"side": "left"}, "bindings": [{"event": "<3>", "action": "x"}]}


@pytest.mark.parametrize("widget, wrap, outer_cls, finalized", [
    ("layout.ttk_paned", 120, tk.Frame, True),
    ("layout.ttk_paned", 0, ttk.Panedwindow, False),
    ("layout.paned", 0, tk.PanedWindow, True),
    ("layout.paned", 120, tk.PanedWindow, False),
])
def test_the_four_paned_paths(host, frame, widget, wrap, outer_cls, finalized):
    (outer,) = mount(host, frame, {"widget": widget, "props": {"wrap_height": wrap, "orient": "VERTICAL"},
                                   **NODE_EXTRAS})
    assert type(outer) is outer_cls
    assert (wa.get_widget_by_id(host, "P") is outer) == finalized
    info = outer.pack_info()
    assert (info["side"], info["fill"]) == (("left", "none") if finalized else ("top", "both"))
    pw = outer.winfo_children()[0] if outer_cls is tk.Frame else outer
    assert str(pw.cget("orient")) == "vertical"
    if outer_cls is tk.Frame:
        assert int(outer.cget("height")) == 120 and not outer.pack_propagate()


def test_demonstration_panes_and_pane_entries(host, frame):
    (classic,) = mount(host, frame, {"widget": "layout.paned"})
    panes = [classic.nametowidget(p) for p in classic.panes()]
    assert [p.cget("bg") for p in panes] == ["#f4e8dc", "#dce8f4"]
    assert [p.winfo_children()[0].cget("text") for p in panes] == ["左", "右"]
    assert [int(str(classic.panecget(p, "minsize"))) for p in panes] == [50, 50]
    (themed,) = mount(host, frame, {"widget": "layout.ttk_paned"})
    assert themed.panes() == ()

    children = [{"layout": {"minsize": "70"}, "props": {"bg": "#aaaaaa"},
                 "children": [{"widget": "tk.Label", "id": "in_pane"}]}, "skip", {"layout": {"weight": 3}}]
    (classic,) = mount(host, frame, {"widget": "layout.paned", "props": {"minsize": 30}, "children": children})
    panes = [classic.nametowidget(p) for p in classic.panes()]
    assert [p.cget("bg") for p in panes] == ["#aaaaaa", "#f0f0f0"]
    assert [int(str(classic.panecget(p, "minsize"))) for p in panes] == [70, 30]
    assert wa.get_widget_by_id(host, "in_pane").master is panes[0]
    (themed,) = mount(host, frame, {"widget": "layout.ttk_paned", "children": children})
    assert [themed.pane(p, "weight") for p in themed.panes()] == [1, 3]


@pytest.mark.parametrize("widget", ["layout.paned", "layout.ttk_paned"])
def test_null_texts_are_taken_in_their_text_form(host, frame, widget):
    (pw,) = mount(host, frame, {"widget": widget, "props": {"orient": None, "left_text": None}})
    assert str(pw.cget("orient")) == "vertical"
    if widget == "layout.paned":
        assert pw.nametowidget(pw.panes()[0]).winfo_children()[0].cget("text") == "None"


@pytest.fixture
def sash_calls(monkeypatch):
    calls = []
    real = wa._pw_sash_set
    monkeypatch.setattr(wa, "_pw_sash_set", lambda pw, i, pos: (calls.append((i, pos)), real(pw, i, pos)))
    return calls


@pytest.mark.parametrize("props, comp, expected", [
    ({"sash_key": "s", "initial_sash": 140}, {"s": 60}, [(0, 140)]),
    ({"sash_key": "s"}, {"s": "60"}, [(0, 60)]),
    ({"component_key": "s", "sash_index": 1.7}, {"s": 61.9}, [(1, 61)]),
    ({"sash_key": "s"}, {}, []),
    ({"initial_sash": 10}, {"s": 3}, [(0, 10)]),
    ({"sash_key": "s", "initial_sash": "wide"}, {}, []),
])
def test_initial_sash(host, frame, sash_calls, props, comp, expected):
    mount(host, frame, {"widget": "layout.paned", "props": props}, comp)
    assert sash_calls == expected


def release(pw, root):
    root.update()
    pw.event_generate("<ButtonRelease-1>", x=1, y=1)
    root.update()


@pytest.mark.parametrize("widget", ["layout.paned", "layout.ttk_paned"])
def test_sash_is_written_under_the_lock_on_release(host, frame, tk_root, widget):
    children = [{"children": []}, {"children": []}]
    nodes = mount(host, frame, {"widget": widget, "children": children, "layout": {"fill": "both", "expand": 1},
                                "props": {"sash_key": "pos", "initial_sash": 90, "register_as": "paned"}})
    pw = nodes[0]
    assert host._paned_registry == [{"widget": pw, "component_key": "pos", "sash_index": 0}]
    assert host.paned is pw
    tk_root.update()
    wa._pw_sash_set(pw, 0, 90)
    release(pw, tk_root)
    assert writes(host) == [{"pos": wa._pw_sash_get(pw, 0)}] and writes(host)[0]["pos"] > 0
    host._suppress = True
    release(pw, tk_root)
    assert len(host.engine.merges) == 1


def test_a_release_without_that_sash_keeps_the_saved_position(host, frame, tk_root):
    (one_pane,) = mount(host, frame, {"widget": "layout.ttk_paned", "children": [{}],
                                      "props": {"sash_key": "pos", "register_as": "ttk_pw"}})
    (demo,) = mount(host, frame, {"widget": "layout.paned", "layout": {"fill": "x"}, "props": {"sash_key": "other", "sash_index": 4}})
    assert host.ttk_pw is one_pane
    release(one_pane, tk_root)
    release(demo, tk_root)
    assert host.engine.merges == []


def test_paned_without_a_sash_key_is_not_listed_and_binds_nothing(host, frame):
    (pw,) = mount(host, frame, {"widget": "layout.paned", "props": {"register_as": "other"}})
    assert getattr(host, "_paned_registry", None) is None and not hasattr(host, "paned")
    assert pw.bind("<ButtonRelease-1>") == ""


# ---- drawing canvas -----------------------------------------------------------------

def canvas_of(host, name="cv"):
    return getattr(host, name)


def test_drawing_canvas_defaults_and_redraw_button(host, frame, commands):
    holder, button = mount(host, frame, {"widget": "layout.canvas_draw"})
    canvas = canvas_of(host)
    assert canvas.master is holder and wa.get_widget_by_id(host, "cv") is canvas
    assert (int(canvas.cget("width")), int(canvas.cget("height"))) == (220, 110)
    assert (canvas.cget("bg"), int(canvas.cget("highlightthickness"))) == ("#ffffff", 1)
    assert str(canvas.cget("scrollregion")) == "0 0 220 110"
    assert isinstance(button, tk.Button) and button.cget("text") == "Canvas 再画线"
    assert commands == [{"type": "canvas_draw", "canvas_id": "cv", "count_key": "canvas_draws"}]
    button.invoke()
    assert host.calls == [("drawn", commands[0])]
    assert button.pack_info()["anchor"] == "w"


@pytest.mark.parametrize("region, expected", [
    ([0, 0, 500], "0 0 220 110"),
    ((1, 2, 3, 4, 5, 6), "1 2 3 4"),
    ("0 0 9 9", "0 0 220 110"),
])
def test_scroll_region(host, frame, region, expected):
    mount(host, frame, {"widget": "layout.canvas_draw", "props": {"scroll_region": region, "draw_button": False}})
    assert str(canvas_of(host).cget("scrollregion")) == expected


def test_lines_ids_and_custom_buttons(host, frame, commands):
    lines = [{"x1": 5, "y1": "6", "fill": "#ff0000", "width": 3}, "skip", {}]
    nodes = mount(host, frame, {"widget": "layout.canvas_draw", "id": "D", "command": "mine",
                                "props": {"register_as": "drawing", "draw_lines": lines, "draw_button_text": 7}})
    canvas = canvas_of(host, "drawing")
    items = canvas.find_all()
    assert [canvas.coords(i) for i in items] == [[5.0, 6.0, 100.0, 100.0], [0.0, 0.0, 100.0, 100.0]]
    assert [canvas.itemcget(i, "fill") for i in items] == ["#ff0000", "#0078d4"]
    assert [float(canvas.itemcget(i, "width")) for i in items] == [3.0, 2.0]
    assert wa.get_widget_by_id(host, "D") is canvas and commands == ["mine"] and nodes[1].cget("text") == "7"

    nodes = mount(host, frame, {"widget": "layout.canvas_draw", "draw_button": {"id": "B", "props": {"text": "X"}},
                                "props": {"draw_button": False}})
    assert len(nodes) == 2 and wa.get_widget_by_id(host, "B") is nodes[1] and nodes[1].cget("text") == "X"
    assert type(nodes[1]) is tk.Button and commands[-1] is None
    nodes = mount(host, frame, {"widget": "layout.canvas_draw", "command": "none", "draw_button": False})
    assert len(nodes) == 2 and nodes[1].cget("command") == ""


@pytest.mark.parametrize("name", ["engine", "lock", "root", "_press", "_bg"])
def test_register_as_refuses_host_members_that_are_no_widgets(host, frame, name):
    before = getattr(host, name)
    with pytest.raises(ValueError, match=name):
        cb.mount_layout_widget(host, frame, {"widget": "layout.canvas_draw", "props": {"register_as": name}}, {})
    assert getattr(host, name) == before and frame.winfo_children() == []


def test_register_as_replaces_an_earlier_canvas(host, frame):
    mount(host, frame, {"widget": "layout.canvas_draw"})
    first = host.cv
    mount(host, frame, {"widget": "layout.canvas_draw"})
    assert host.cv is not first and isinstance(host.cv, tk.Canvas)


@pytest.mark.parametrize("props, error", [
    ({"canvas_width": "wide"}, ValueError),
    ({"draw_lines": [{"x1": "left"}]}, ValueError),
    ({"wrap_height": "tall"}, ValueError),
])
def test_bad_integers_fail_the_mount(host, frame, props, error):
    widget = "layout.paned" if "wrap_height" in props else "layout.canvas_draw"
    with pytest.raises(error):
        cb.mount_layout_widget(host, frame, {"widget": widget, "props": props}, {})
