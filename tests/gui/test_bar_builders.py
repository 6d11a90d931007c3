"""Chrome block builders: the legacy expansions as exact node tables, and the block frames on real Tk."""

from __future__ import annotations

import copy
import tkinter as tk
from tkinter import ttk

import pytest

import zornkit.bar_builders as bb
from shell_fakes import Assembly, Design, Gui, destroy_children, install

UI = "微软雅黑"


class Host:
    _bg = "#101010"
    _main_fg = "#eeeeee"
    _mem_fg = "#999999"
    _expr_fg = "#777777"
    _display_bg = "#202020"
    _display_border = "#303030"
    font_expr = ("Mono", 11)
    font_display = ("Mono", 24)

    def __init__(self, layout=None, elevation=None):
        self._layout = {} if layout is None else layout
        self._design = Design(elevation=elevation)


def title_label(text, font=(UI, 18, "bold"), fg="#eeeeee", bg="#101010"):
    return {"widget": "tk.Label", "layout": {"side": "left"}, "props": {"text": text, "font": font, "fg": fg, "bg": bg}}


def header_tree(group, row_extra=(), outer_extra=(), bg="#101010", padx=20):
    row = {"widget": "layout.frame", "layout": {"side": "top", "fill": "x", "expand": True}, "props": {"bg": bg},
           "children": [{"widget": "layout.frame", "layout": {"side": "left", "padx": padx}, "props": {"bg": bg},
                         "children": list(group)}, *row_extra]}
    return [{"widget": "layout.frame", "layout": {"fill": "both", "expand": True}, "props": {"bg": bg},
             "children": [row, *outer_extra]}]


# ---- header --------------------------------------------------------------------

def test_empty_header_is_the_title_group_with_the_title_bar():
    layout = {"title_bar": "计算器"}
    before = copy.deepcopy(layout)
    assert bb._expand_header_widgets(Host(layout), {}) == header_tree([title_label("计算器")])
    assert bb._expand_header_widgets(Host({}), {}) == header_tree([title_label("")])
    assert layout == before


def test_full_header_table():
    hdr = {"bg": "#000", "fg": "#fff", "fg_muted": "#888", "emoji": "🧮", "emoji_size": "20", "title": "T",
           "subtitle": "S", "title_padx": 5.9, "show_api_badge": 1, "api_badge_padx": 7, "api_badge_text": "API",
           "api_badge_fg": "#0f0", "api_badge_font": ("A", 1), "accent_bar": True, "accent_color": "#f00",
           "accent_height": "4", "title_font": ("T", 30), "subtitle_font": ("S", 8)}
    before = copy.deepcopy(hdr)
    group = [
        {"widget": "tk.Label", "layout": {"side": "left", "padx": [0, 10]},
         "props": {"text": "🧮", "font": ("Segoe UI Emoji", 20), "bg": "#000"}},
        {"widget": "tk.Label", "layout": {"side": "left"}, "props": {"text": "T", "font": ("T", 30), "fg": "#fff", "bg": "#000"}},
        {"widget": "tk.Label", "layout": {"side": "left", "padx": 10},
         "props": {"text": "S", "font": ("S", 8), "fg": "#888", "bg": "#000"}},
    ]
    badge = {"widget": "tk.Label", "layout": {"side": "right", "padx": 7},
             "props": {"text": "API", "font": ("A", 1), "fg": "#0f0", "bg": "#000"}}
    accent = {"widget": "layout.frame", "layout": {"side": "bottom", "fill": "x"}, "props": {"bg": "#f00", "height": 4}}
    assert bb._expand_header_widgets(Host(), hdr) == header_tree(group, [badge], [accent], bg="#000", padx=5)
    assert hdr == before


def subtitle_of(nodes):
    group = nodes[0]["children"][0]["children"][0]["children"]
    return [n["props"]["text"] for n in group[1:]]


@pytest.mark.parametrize("hdr, layout, expected", [
    ({"subtitle_from_port": True}, {"server": {"port": "9000"}}, ["HTTP API版 · 端口 9000"]),
    ({"subtitle_from_port": True}, {}, ["HTTP API版 · 端口 8767"]),
    ({"subtitle_from_port": True, "subtitle": None}, {"server": None}, ["HTTP API版 · 端口 8767"]),
    ({"subtitle_from_port": True, "subtitle": ""}, {}, []),
    ({"subtitle": 5}, {}, ["5"]),
])
def test_header_subtitle_rule(hdr, layout, expected):
    assert subtitle_of(bb._expand_header_widgets(Host(layout), hdr)) == expected


def test_header_title_falls_back_and_emoji_needs_truth():
    nodes = bb._expand_header_widgets(Host({"title_bar": "TB"}), {"title": "", "emoji": 0})
    assert nodes == header_tree([title_label("TB")])


@pytest.mark.parametrize("scale, font", [
    ({"title": ["TkDefaultFont", 12]}, ("TkDefaultFont", 12)),
    ({"title": ["TkDefaultFont", 12, "bold"]}, ("TkDefaultFont", 12, "bold")),
    ({"title": {"size": 12, "weight": "bold"}}, (UI, 18, "bold")),
    ({"title": []}, (UI, 18, "bold")),
    ({"title": "Arial"}, (UI, 18, "bold")),
    (None, (UI, 18, "bold")),
])
def test_font_lookup(scale, font):
    host = Host({"typography": {"scale": scale}})
    assert bb._font(host, "title", (UI, 18, "bold")) == font
    assert bb._expand_header_widgets(host, {})[0]["children"][0]["children"][0]["children"][0]["props"]["font"] == font


def test_font_lookup_arguments_and_missing_layout():
    class Bare:
        pass
    assert bb._font(Bare(), "body", ("X", 1)) == ("X", 1)
    with pytest.raises(TypeError, match="scale"):
        bb._font(Bare(), 3, ("X", 1))
    with pytest.raises(TypeError, match="default"):
        bb._font(Bare(), "body", ["X", 1])


@pytest.mark.parametrize("hdr, layout, error", [
    ({"emoji": "x", "emoji_size": "big"}, {}, ValueError),
    ({"accent_bar": 1, "accent_height": None}, {}, TypeError),
    ({"subtitle_from_port": 1}, {"server": {"port": "http"}}, ValueError),
    ({}, {"typography": ["x"]}, AttributeError),
    ({"subtitle_from_port": 1}, {"server": ["x"]}, AttributeError),
])
def test_header_failures(hdr, layout, error):
    with pytest.raises(error):
        bb._expand_header_widgets(Host(layout), hdr)


# ---- step bar ----------------------------------------------------------------------

def step_cell(text, bg="#1E1E2E", fg="#666666", padx=2, font=(UI, 9)):
    label = {"widget": "tk.Label", "layout": {"expand": True},
             "props": {"text": text, "font": font, "fg": fg, "bg": bg, "justify": "center", "chrome_role": "step_cell"}}
    return {"widget": "layout.frame", "layout": {"side": "left", "expand": True, "fill": "both", "padx": padx},
            "props": {"bg": bg}, "children": [label]}


def step_bar(cells, bg="#1E1E2E", border="#2D2D3D"):
    return [{"widget": "layout.frame", "layout": {"fill": "both", "expand": True}, "props": {"bg": bg}, "children": cells},
            {"widget": "layout.frame", "layout": {"side": "bottom", "fill": "x"}, "props": {"bg": border, "height": 2}}]


def test_step_bar_tables():
    sb = {"steps": [{"text": "一"}, "skip", {"text": 2}, {}], "bg": "#111", "fg_idle": "#222", "cell_padx": "3",
          "border": "#333"}
    cells = [step_cell("一", "#111", "#222", 3), step_cell("2", "#111", "#222", 3), step_cell("", "#111", "#222", 3)]
    assert bb._expand_step_bar_widgets(Host(), sb) == step_bar(cells, "#111", "#333")
    assert bb._expand_step_bar_widgets(Host(), {"steps": None}) == step_bar([])
    body = Host({"typography": {"scale": {"body": ["F", 7]}}})
    assert bb._expand_step_bar_widgets(body, {"steps": [{"text": "a"}]}) == step_bar([step_cell("a", font=("F", 7))])


# ---- display strip -------------------------------------------------------------------

def strip(bg, thickness, border, expr_layout=None, main_layout=None, expr_extra=(), main_extra=()):
    expr = {"widget": "tk.Label", "layout": expr_layout or {"anchor": "e", "padx": 16, "pady": [8, 0]},
            "props": {"textvariable": "expression", "bg": bg, "fg": "#777777", "font": ("Mono", 11), **dict(expr_extra)}}
    main = {"widget": "tk.Label", "layout": main_layout or {"anchor": "e", "padx": 16, "pady": [0, 12]},
            "props": {"textvariable": "display", "bg": bg, "fg": "#eeeeee", "font": ("Mono", 24), **dict(main_extra)}}
    return [{"widget": "layout.frame", "layout": {"fill": "both", "expand": True},
             "props": {"bg": bg, "highlightthickness": thickness, "highlightbackground": border},
             "children": [expr, main]}]


def test_display_strip_defaults_and_elevation_wins():
    assert bb._expand_display_strip_widgets(Host(), {"bg": "#ignored"}) == strip("#202020", 1, "#303030")
    assert bb._expand_display_strip_widgets(Host(), {"highlightthickness": "0", "highlightbackground": "#b"}) == \
        strip("#202020", 0, "#b")
    host = Host(elevation={"2": {"bg": "#e0e0e0", "highlightthickness": 2, "highlightbackground": "#e1"}})
    assert bb._expand_display_strip_widgets(host, {"elevation": 2.5, "highlightthickness": 0}) == \
        strip("#e0e0e0", 2, "#e1")


def test_display_strip_labels_copy_only_placement_props():
    ds = {"expression_label": {"props": {"anchor": "w", "font": ("X", 1), "padx": 3}},
          "main_label": {"layout": {"side": "top"}, "props": {"pady": 9, "fg": "#bad"}}}
    before = copy.deepcopy(ds)
    assert bb._expand_display_strip_widgets(Host(), ds) == strip(
        "#202020", 1, "#303030", main_layout={"side": "top"}, expr_extra={"anchor": "w", "padx": 3},
        main_extra={"pady": 9})
    assert ds == before
    with pytest.raises(AttributeError):
        bb._expand_display_strip_widgets(Host(), {"main_label": ["x"]})


# ---- toolbar -----------------------------------------------------------------------------

def test_toolbar_buttons_table():
    own_props = {"text": "OK", "width": 4}
    tb = {"buttons": [
        {"text": "", "props": own_props},
        "skip",
        {"key": 7, "layout": {"side": "right"}, "typewriter_on_result": 1, "action": {"type": "x"}, "command": "c"},
        {"props": None, "typewriter_on_result": 0, "action": "", "command": None},
    ]}
    before = copy.deepcopy(tb)
    default = {"side": "left", "padx": 2, "pady": 2}
    nodes = bb._expand_toolbar_widgets(None, tb)
    assert nodes == [
        {"widget": "tk.Button", "key": "", "layout": default, "props": {"text": "", "width": 4}},
        {"widget": "tk.Button", "key": "7", "layout": {"side": "right"}, "props": {}, "typewriter_on_result": True,
         "action": {"type": "x"}, "command": "c"},
        {"widget": "tk.Button", "key": "", "layout": default, "props": {}},
    ]
    assert list(nodes[1]) == ["widget", "key", "layout", "props", "typewriter_on_result", "action", "command"]
    assert tb == before
    assert bb._expand_toolbar_widgets(None, {}) == []


@pytest.mark.parametrize("fn", [bb._expand_header_widgets, bb._expand_step_bar_widgets,
                                bb._expand_display_strip_widgets, bb._expand_toolbar_widgets])
def test_expansions_refuse_non_maps(fn):
    with pytest.raises(TypeError):
        fn(Host(), ["not", "a", "map"])


# ---- block frames on Tk ------------------------------------------------------------------

@pytest.fixture
def shell(tk_root, monkeypatch):
    assembly, _ = install(monkeypatch)
    gui = Gui(tk_root, {"title_bar": "TB"})
    gui.display_var = tk.StringVar(value="0")
    gui.expression_var = tk.StringVar(value="")
    yield gui, assembly
    destroy_children(tk_root)


def test_block_with_widgets_list_registers_places_and_mounts_maps(shell):
    gui, assembly = shell
    nodes = [{"widget": "tk.Label", "props": {"text": "a"}}, "text", 3, None, {"widget": "tk.Label"}]
    layout = {"fill": "x"}
    frame = bb.build_chrome_block(gui, "custom", {"widgets": nodes, "layout": layout, "bg": "#123456"}, {"k": 1})
    assert frame.cget("bg") == "#123456"
    assert gui._chrome_blocks["custom"] == (frame, layout)
    assert gui._chrome_blocks["custom"][1] is layout
    assert assembly.names()[0] == "apply_layout"
    assert assembly.mounted() == [nodes[0], nodes[4]]
    assert frame.winfo_manager() == "pack"


def test_block_without_widgets_uses_its_expansion_and_empty_list_means_empty(shell):
    gui, assembly = shell
    frame = bb.build_chrome_block(gui, "header", {"widgets": {"a": 1}, "title": "Hi"}, {})
    labels = [w for w in frame.winfo_children()[0].winfo_children()[0].winfo_children()[0].winfo_children()]
    assert [l.cget("text") for l in labels] == ["Hi"]
    empty = bb.build_chrome_block(gui, "header", {"widgets": [], "title": "Hi"}, {})
    assert empty.winfo_children() == []
    assert gui._chrome_blocks["header"][0] is empty
    menubar = bb.build_chrome_block(gui, "menubar", {}, {})
    assert menubar.winfo_children() == [] and gui._chrome_blocks["menubar"] == (menubar, {})
    assert menubar.cget("bg") == "#f0f0f0"
    assert menubar.winfo_manager() == ""


@pytest.mark.parametrize("name, height, fixed", [
    ("header", 40, 40), ("header", "40", 40), ("step_bar", 25.5, 25), ("header", 0, None),
    ("display_strip", 40, None), ("toolbar", 40, None),
])
def test_fixed_height_only_for_header_and_step_bar(shell, name, height, fixed):
    gui, _ = shell
    spec = {"height": height, "layout": {"fill": "x"},
            "widgets": [{"widget": "tk.Label", "props": {"text": "x", "font": ("TkDefaultFont", 30)},
                         "layout": {"side": "top"}}]}
    frame = bb.build_chrome_block(gui, name, spec, {})
    gui.root.update()
    if fixed is None:
        assert frame.winfo_height() > 40
    else:
        assert int(frame.cget("height")) == fixed and frame.winfo_height() == fixed
        assert gui.root.tk.call("pack", "propagate", frame) == 0


def test_step_labels_collected_in_pre_order_classic_labels_only(shell):
    gui, _ = shell
    gui._step_labels = ["stale"]
    frame = bb.build_chrome_block(gui, "step_bar", {"steps": [{"text": "1"}, {"text": "2"}]}, {})
    assert [l.cget("text") for l in gui._step_labels] == ["1", "2"]
    assert all(isinstance(l, tk.Label) for l in gui._step_labels)

    outer = tk.Frame(frame)
    deep = tk.Label(tk.Frame(tk.Frame(outer)), text="deep")
    deep._zorn_chrome_step = True
    themed = ttk.Label(outer, text="themed")
    themed._zorn_chrome_step = True
    unmarked = tk.Label(outer, text="plain")
    nested = tk.Label(outer, text="parent")
    nested._zorn_chrome_step = 1
    child = tk.Label(nested, text="child")
    child._zorn_chrome_step = True
    bb._collect_step_labels(gui, outer)
    assert gui._step_labels == [deep, nested, child]
    bb.build_chrome_block(gui, "step_bar", {"widgets": [{"widget": "tk.Label"}]}, {})
    assert gui._step_labels == []


def test_toolbar_block_and_toolbar_buttons(shell):
    gui, assembly = shell
    first = bb.build_chrome_block(gui, "toolbar", {"buttons": [{"text": "A"}]}, {})
    second = bb.build_chrome_block(gui, "toolbar", {"buttons": [{"text": "B"}]}, {})
    assert gui._toolbar_frame is second and first is not second
    assert [w.cget("text") for w in second.winfo_children()] == ["B"]

    parent = tk.Frame(gui.root)
    before = getattr(gui, "_toolbar_frame")
    bb.build_toolbar_buttons(gui, parent, {"widgets": [], "buttons": [{"text": "legacy"}]})
    assert [w.cget("text") for w in parent.winfo_children()] == ["legacy"]
    assert assembly.mounted()[-1]["props"] == {"text": "legacy"} and assembly.calls[-2][3] == {}
    bb.build_toolbar_buttons(gui, parent, {"widgets": ["x", {"widget": "tk.Button", "props": {"text": "new"}}]}, {"a": 1})
    assert [w.cget("text") for w in parent.winfo_children()] == ["legacy", "new"]
    assert gui._toolbar_frame is before


@pytest.mark.parametrize("args, kwargs, name", [
    ((3, {}, {}), {}, "block_id"),
    (("header", [], {}), {}, "spec"),
    (("header", {}, None), {}, "comp"),
])
def test_block_argument_errors_build_nothing(shell, args, kwargs, name):
    gui, assembly = shell
    with pytest.raises(TypeError, match=name):
        bb.build_chrome_block(gui, *args, **kwargs)
    assert gui.root.winfo_children() == [] and assembly.calls == []


def test_failing_expansion_leaves_no_frame_and_bad_layout_leaves_it(shell):
    gui, _ = shell
    with pytest.raises(ValueError):
        bb.build_chrome_block(gui, "header", {"emoji": "x", "emoji_size": "big"}, {})
    assert gui.root.winfo_children() == []
    with pytest.raises(TypeError, match="layout"):
        bb.build_chrome_block(gui, "custom", {"layout": "top"}, {})
    assert len(gui.root.winfo_children()) == 1
    with pytest.raises(TypeError):
        bb.build_toolbar_buttons(gui, gui.root, {}, [])


def test_bg_null_reaches_tk_as_text(shell):
    gui, _ = shell
    with pytest.raises(tk.TclError, match="None"):
        bb.build_chrome_block(gui, "custom", {"bg": None}, {})


def test_block_parent_keyword(shell):
    gui, _ = shell
    host = tk.Frame(gui.root)
    frame = bb.build_chrome_block(gui, "custom", {}, {}, parent=host)
    assert frame.master is host
    with pytest.raises(TypeError):
        bb.build_chrome_block(gui, "custom", {}, {}, host)
