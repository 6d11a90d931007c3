"""Compound widget nodes rewritten into plain widget trees at load time."""
import copy
import importlib
import json
import subprocess
import sys
import types
import typing

import pytest

import zornkit.composite_unfolding as cu

BIND = [{"event": "<Button-1>", "action": "clear"}]
FRAME = "layout.frame"


def same(out, expected):
    """Equal, with the same key order in every map."""
    assert out == expected
    assert json.dumps(out, ensure_ascii=False) == json.dumps(expected, ensure_ascii=False)


def node(widget, **keys):
    return {"widget": widget, **keys}


def frame(children, layout=None, props=None):
    return {"widget": FRAME, "layout": layout, "props": props or {}, "children": children}


# One input and its exact output per compound type, in table order.
CASES = {
    "intro.readonly_text": (
        node("intro.readonly_text", id="intro", component_key="k", layout={"fill": "x"}, bindings=BIND,
             props={"text": "你好", "state": "normal", "height": 3}),
        {"widget": "tk.Text", "id": "intro", "component_key": "k", "layout": {"fill": "x"}, "bindings": BIND,
         "props": {"text": "你好", "state": "disabled", "height": 3}},
    ),
    "compound.labeled_entry_row": (
        node("compound.labeled_entry_row", id="row", component_key="name", bindings=BIND,
             props={"label": "姓名", "label_width": "12", "width": 30.7, "default": "x", "entry_fg": "#000",
                    "extra": 1}),
        frame([
            {"widget": "tk.Label", "layout": {"side": "left", "padx": [20, 4]},
             "props": {"text": "姓名", "width": 12, "fg": "#a0a0a0", "bg": "#1a1a2e", "anchor": "w"}},
            {"widget": "tk.Entry", "component_key": "name", "layout": {"side": "left", "padx": 10},
             "props": {"width": 30, "default": "x", "bg": "#0f3460", "fg": "#000"}},
        ], layout={"fill": "x", "pady": 6}, props={"bg": "#1a1a2e"}),
    ),
    "compound.text_scrollbars": (
        node("compound.text_scrollbars", id=7, layout={"side": "top"}, props={"height": 5, "fg": "red"}),
        frame([{
            "widget": FRAME,
            "layout": {"manager": "grid", "row": 0, "column": 0, "sticky": "nsew"},
            "props": {"bg": "#1a1a2e"},
            "children": [
                {"widget": "tk.Text", "id": "7", "component_key": "text",
                 "layout": {"manager": "grid", "row": 0, "column": 0, "sticky": "nsew"},
                 "props": {"height": 5, "width": 60, "wrap": "word", "bg": None, "fg": "red"}},
                {"widget": "tk.Scrollbar", "layout": {"manager": "grid", "row": 0, "column": 1, "sticky": "ns"},
                 "props": {"orient": "vertical", "scroll_target": "7"}},
                {"widget": "tk.Scrollbar", "layout": {"manager": "grid", "row": 1, "column": 0, "sticky": "ew"},
                 "props": {"orient": "horizontal", "scroll_target": "7"}},
            ],
        }], layout={"side": "top"}),
    ),
    "compound.listbox_scroll": (
        node("compound.listbox_scroll", component_key="lb",
             props={"items": ["a", "b"], "exportselection": 1, "bg": "x", "width": 3}),
        frame([
            {"widget": "tk.Listbox", "id": "lb", "component_key": "lb",
             "layout": {"side": "left", "fill": "both", "expand": True},
             "props": {"height": 8, "items": ["a", "b"], "exportselection": True}},
            {"widget": "tk.Scrollbar", "layout": {"side": "right", "fill": "y"},
             "props": {"orient": "vertical", "scroll_target": "lb"}},
        ]),
    ),
    "compound.check_ab": (
        node("compound.check_ab", id="c", component_key="x", bindings=BIND, props={"labels": [1, 2, 3]}),
        frame([
            {"widget": "tk.Checkbutton", "component_key": "check_a", "layout": {"side": "left", "padx": 8},
             "props": {"text": "1", "default": False}},
            {"widget": "tk.Checkbutton", "component_key": "check_b", "layout": {"side": "left", "padx": 8},
             "props": {"text": "2", "default": True}},
        ]),
    ),
    "compound.radio_row": (
        node("compound.radio_row", component_key="", layout={"fill": "x"},
             props={"options": [{"text": "甲", "value": 1}, 7, {"value": "b"}], "padx": "3", "fg": "#fff"}),
        frame([
            {"widget": "tk.Radiobutton", "layout": {"side": "left", "padx": 3},
             "props": {"text": "甲", "value": "1", "group_key": "radio", "bg": None, "fg": "#fff",
                       "selectcolor": "#0f3460"}},
            {"widget": "tk.Radiobutton", "layout": {"side": "left", "padx": 3},
             "props": {"text": "", "value": "b", "group_key": "radio", "bg": None, "fg": "#fff",
                       "selectcolor": "#0f3460"}},
        ], layout={"fill": "x"}),
    ),
    "compound.scale_spin_row": (
        node("compound.scale_spin_row", id="s", component_key="q",
             props={"scale_from": "5", "scale_length": 300.5, "spin_to": 9}),
        frame([
            {"widget": "tk.Scale", "component_key": "scale", "layout": {"side": "left", "padx": [0, 12]},
             "props": {"from": "5", "to": 100, "length": 300, "default": 42}},
            {"widget": "tk.Spinbox", "component_key": "spin", "layout": {"side": "left"},
             "props": {"from": 0, "to": 9, "width": 6, "default": 7}},
        ]),
    ),
    "compound.label_frame_entry": (
        node("compound.label_frame_entry", id="lf", layout={"pady": 2}, props={"frame_text": "地址"}),
        {"widget": "tk.LabelFrame", "layout": {"pady": 2}, "props": {"text": "地址"},
         "children": [{"widget": "tk.Entry", "component_key": "", "layout": {"fill": "x"}, "props": {"width": 44}}]},
    ),
    "compound.optionmenu": (
        node("compound.optionmenu", id="om", props={"values": "ab", "width": 3}),
        {"widget": "tk.OptionMenu", "component_key": "optionmenu", "layout": None, "props": {"options": ["a", "b"]}},
    ),
    "compound.ttk_labelframe_entry": (
        node("compound.ttk_labelframe_entry", component_key="addr", props={"width": "33"}),
        {"widget": "ttk.LabelFrame", "layout": None, "props": {"text": "ttk.LabelFrame"},
         "children": [{"widget": "ttk.Entry", "component_key": "addr", "layout": {"fill": "x", "pady": 4},
                       "props": {"width": 33}}]},
    ),
    "compound.ttk_radio_row": (
        node("compound.ttk_radio_row", props={"options": [{"text": "x", "value": "1"}], "padx": 99}),
        frame([{"widget": "ttk.Radiobutton", "layout": {"side": "left", "padx": 8},
                "props": {"text": "x", "value": "1", "group_key": "ttk_radio2"}}]),
    ),
    "compound.treeview_std": (
        node("compound.treeview_std", id="t", layout={"fill": "both"}, bindings=BIND,
             props={"show": None, "columns": [], "height": 5}),
        {"widget": "ttk.Treeview", "id": "t", "layout": {"fill": "both"}, "bindings": BIND,
         "props": {"show": None, "columns": [{"id": "col_b", "text": "列B", "width": 100}], "height": 5},
         "component_key": "tree_selection"},
    ),
    "compound.ttk_notebook_nested": (
        node("compound.ttk_notebook_nested", id="nb", component_key="k"),
        {"widget": "ttk.Notebook", "id": "nb", "component_key": "k", "props": {"tabs": [
            {"title": "子页A", "widgets": [{"widget": "ttk.Label", "props": {"text": "嵌套 Tab A"}}]},
            {"title": "子页B", "widgets": [{"widget": "ttk.Label", "props": {"text": "嵌套 Tab B"}}]},
        ]}},
    ),
    "compound.progressbar_scale": (
        node("compound.progressbar_scale", id="p", props={"length": "100"}),
        frame([
            {"widget": "ttk.Progressbar", "component_key": "progress", "layout": {"fill": "x", "pady": 4},
             "props": {"length": 100, "maximum": 100, "value": 35}},
            {"widget": "tk.Scale", "component_key": "progress", "layout": {"fill": "x", "pady": 4},
             "props": {"from": 0, "to": 100, "length": 360, "default": 35}},
        ]),
    ),
    "compound.ttk_scrollbar_text": (
        node("compound.ttk_scrollbar_text", id="notes", component_key="k", props={"height": 2}),
        frame([
            {"widget": "tk.Text", "id": "notes", "layout": {"side": "left", "fill": "both", "expand": True},
             "props": {"height": 2, "width": 50}},
            {"widget": "ttk.Scrollbar", "layout": {"side": "right", "fill": "y"},
             "props": {"orient": "vertical", "scroll_target": "notes"}},
        ]),
    ),
    "compound.modern_frame": (
        node("compound.modern_frame", id="card", layout={}, children=[{"widget": "tk.Label"}],
             props={"title": "卡片", "bg_medium": "", "header_height": "30"}),
        frame([
            {"widget": FRAME, "layout": {"fill": "x"}, "props": {"bg": "#0f3460", "height": 30}, "children": [
                {"widget": "tk.Label", "layout": {"side": "left", "padx": [15, 8]},
                 "props": {"text": "卡片", "font": ["微软雅黑", 11, "bold"], "bg": "#0f3460"}}]},
            {"widget": FRAME, "layout": {"fill": "x"}, "props": {"bg": "#e94560", "height": 3}},
            frame([{"widget": "tk.Label"}], layout={"fill": "both", "expand": True}),
        ], layout={"fill": "both", "expand": True}),
    ),
    "compound.ttk_frame_label_button": (
        node("compound.ttk_frame_label_button", id="f", command="clear", props={"padding": "2"}),
        {"widget": "ttk.Frame", "layout": None, "props": {"padding": 2}, "children": [
            {"widget": "ttk.Label", "props": {"text": "ttk.Label"}, "layout": {"anchor": "w"}},
            {"widget": "ttk.Button", "props": {"text": "ttk.Button 计数"},
             "command": {"type": "increment_component", "key": "ttk_hits", "delta": 1},
             "layout": {"anchor": "w", "pady": 4}},
        ]},
    ),
    "compound.menubutton_menu": (
        node("compound.menubutton_menu", id="m", layout={"side": "left"}, props={"items": [{"label": "x"}]}),
        {"widget": "tk.Menubutton", "component_key": "menubutton_pick", "layout": {"side": "left"},
         "props": {"text": "Menubutton", "menu_items": [{"label": "x"}]}},
    ),
    "compound.colored_inner_frame": (
        node("compound.colored_inner_frame", id="ci", props={"inner_text": "hi"}),
        frame([{"widget": "tk.Label", "props": {"text": "hi", "bg": "#dde8f0"}, "layout": {"pady": 6}}],
              props={"bg": "#dde8f0"}),
    ),
    "compound.ttk_combobox": (
        node("compound.ttk_combobox", id="cb", component_key="mode", props={"values": ["a"]}),
        {"widget": "ttk.Combobox", "id": "cb", "component_key": "mode", "props": {"values": ["a"]}},
    ),
    "compound.ttk_style_button": (
        node("compound.ttk_style_button", id="b", command="clear", props={"style": "X.TButton", "width": 4}),
        {"widget": "ttk.Button", "id": "b", "command": "clear",
         "props": {"style": "Demo.TButton", "width": 4, "text": "Demo.TButton"}},
    ),
    "compound.ttk_sizegrip_row": (
        node("compound.ttk_sizegrip_row", id="g", component_key="k", props={"x": 1}),
        frame([{"widget": "ttk.Label", "props": {"text": "右下角 Sizegrip"}, "layout": {"side": "left"}},
               {"widget": "ttk.Sizegrip", "layout": {"side": "right"}}]),
    ),
    "compound.scroll_frame": (
        node("compound.scroll_frame", component_key="k", props={"bg": "x"}, children=[{"widget": "tk.Label"}]),
        {"widget": "layout.scroll_canvas", "layout": None, "props": {"bg": "x"},
         "children": [{"widget": "tk.Label"}], "bindings": None, "id": None},
    ),
    "compound.formula_tree_classic": (
        node("compound.formula_tree_classic", id="f", component_key="k", props={"a": 1}),
        {"widget": "layout.formula_tree", "id": "f", "component_key": "k", "props": {"a": 1}},
    ),
    "compound.canvas_scroll_draw": (
        node("compound.canvas_scroll_draw", id="cv1", bindings=BIND, component_key="k",
             props={"bg": "white", "draw_lines": [], "canvas_width": "300"}),
        {"widget": "layout.canvas_draw", "layout": None, "props": {
            "canvas_width": 300, "canvas_height": 110, "scroll_region": [0, 0, 220, 220],
            "draw_lines": [{"x1": 10, "y1": 10, "x2": 200, "y2": 90, "fill": "#0078d4", "width": 2}],
            "draw_button_text": "Canvas 再画线", "register_as": "cv"},
         "command": {"type": "canvas_draw", "canvas_id": "cv", "count_key": "canvas_draws"},
         "bindings": BIND, "id": "cv1"},
    ),
    "compound.paned_horizontal": (
        node("compound.paned_horizontal", id="p", bindings=BIND,
             props={"orient": "vertical", "initial_sash": "90", "sash_index": "1", "left_text": 5}),
        {"widget": "layout.paned", "layout": None, "props": {
            "orient": "horizontal", "initial_sash": "90", "sash_index": 1, "left_text": 5,
            "sash_key": "paned_sash", "register_as": "paned"},
         "children": [
             {"widget": FRAME, "props": {"bg": "#f4e8dc"},
              "children": [{"widget": "tk.Label", "props": {"text": "5", "bg": "#f4e8dc"}}]},
             {"widget": FRAME, "props": {"bg": "#dce8f4"},
              "children": [{"widget": "tk.Label", "props": {"text": "右", "bg": "#dce8f4"}}]},
         ]},
    ),
    "compound.ttk_paned_pair": (
        node("compound.ttk_paned_pair", props={"sash_index": 2, "register_as": "x"},
             children=[{"widget": FRAME}]),
        {"widget": "layout.ttk_paned", "layout": None,
         "props": {"sash_index": 0, "register_as": "ttk_pw", "sash_key": "ttk_paned_left", "initial_sash": 100},
         "children": [{"widget": FRAME}]},
    ),
}


def test_table_holds_the_27_types_in_order():
    assert list(cu._COMPOSITE_UNFOLDERS) == list(CASES)
    alias = cu._COMPOSITE_UNFOLDERS["compound.scroll_frame"]
    assert [t for t, fn in cu._COMPOSITE_UNFOLDERS.items() if fn is alias] == list(CASES)[22:]
    assert cu._COMPOSITE_UNFOLDERS["compound.modern_frame"] is cu.expand_modern_frame
    assert cu._RUNTIME_COMPOUNDS == frozenset()
    assert cu.ExpandFn == typing.Callable[[dict], dict]


@pytest.mark.parametrize("module, name, alias", [
    ("zornkit.composite_unfolding", "ExpandFn", typing.Callable[[dict], dict]),
    ("zornkit.document_unrolling", "RepeatExpandFn", typing.Callable[[dict, dict, list], list]),
])
def test_type_aliases_are_made_when_first_asked_for(module, name, alias):
    # Loading the module leaves typing unloaded; the alias is listed, and there once asked for.
    code = ("import importlib, json, sys; m = importlib.import_module(sys.argv[1]); "
            "loaded = 'typing' in sys.modules; name = sys.argv[2]; "
            "print(json.dumps([loaded, name in dir(m), repr(getattr(m, name)), name in vars(m)]))")
    done = subprocess.run([sys.executable, "-c", code, module, name], capture_output=True, text=True, timeout=60)
    assert done.stdout and json.loads(done.stdout) == [False, True, repr(alias), True], done.stderr
    assert getattr(importlib.import_module(module), name) == alias
    with pytest.raises(AttributeError, match=f"^module '{module}' has no attribute 'no_such_name'$"):
        importlib.import_module(module).no_such_name


@pytest.mark.parametrize("type_name", list(CASES))
def test_each_compound_expands_to_its_exact_tree(type_name):
    given, expected = CASES[type_name]
    before = copy.deepcopy(given)
    same(cu.expand_compound_node(given), expected)
    assert given == before


EDGES = [
    (node("intro.readonly_text"), {"widget": "tk.Text", "props": {"state": "disabled", "text": ""}}),
    (node("compound.ttk_style_button"),
     {"widget": "ttk.Button", "props": {"text": "Demo.TButton", "style": "Demo.TButton"}}),
    (node("compound.labeled_entry_row", layout={}, props={"bg": ""}), frame([
        {"widget": "tk.Label", "layout": {"side": "left", "padx": [20, 4]},
         "props": {"text": "", "width": 14, "fg": "#a0a0a0", "bg": "", "anchor": "w"}},
        {"widget": "tk.Entry", "component_key": "", "layout": {"side": "left", "padx": 10},
         "props": {"width": 20, "default": "", "bg": "#0f3460", "fg": "#ffffff"}},
    ], layout={"fill": "x", "pady": 6})),
    (node("compound.radio_row"), frame([])),
    (node("compound.radio_row", props={"padx": None, "options": ["a", 1]}), frame([])),
    (node("compound.check_ab", props={"labels": ["only"]}), frame([
        {"widget": "tk.Checkbutton", "component_key": "check_a", "layout": {"side": "left", "padx": 8},
         "props": {"text": "only", "default": False}}])),
    (node("compound.treeview_std", component_key=None, props={"columns": ["a"]}),
     {"widget": "ttk.Treeview", "component_key": None, "props": {"columns": ["a"], "show": "headings"}}),
    (node("compound.ttk_notebook_nested", props={"tabs": ["x"], "w": 1}),
     {"widget": "ttk.Notebook", "props": {"tabs": ["x"], "w": 1}}),
    (node("compound.ttk_notebook_nested", props={"a": 1, "tabs": [], "b": 2}),
     {"widget": "ttk.Notebook",
      "props": {"a": 1, "tabs": CASES["compound.ttk_notebook_nested"][1]["props"]["tabs"], "b": 2}}),
    (node("compound.ttk_combobox", props=5), {"widget": "ttk.Combobox", "props": 5}),
    (node("compound.ttk_sizegrip_row", props=5), CASES["compound.ttk_sizegrip_row"][1]),
    (node("compound.colored_inner_frame", props={"frame_bg": ""}),
     frame([{"widget": "tk.Label", "props": {"text": "", "bg": ""}, "layout": {"pady": 6}}])),
    (node("compound.modern_frame", props={"bg_medium": "#000"}, layout={"side": "top"}), frame([
        {"widget": FRAME, "layout": {"fill": "x"}, "props": {"bg": "#0f3460", "height": 40}, "children": [
            {"widget": "tk.Label", "layout": {"side": "left", "padx": [15, 8]},
             "props": {"text": "", "font": ["微软雅黑", 11, "bold"], "bg": "#0f3460"}}]},
        {"widget": FRAME, "layout": {"fill": "x"}, "props": {"bg": "#e94560", "height": 3}},
        frame([], layout={"fill": "both", "expand": True}, props={"bg": "#000"}),
    ], layout={"side": "top"}, props={"bg": "#000"})),
    (node("compound.ttk_scrollbar_text"), frame([
        {"widget": "tk.Text", "id": "ttk_txt", "layout": {"side": "left", "fill": "both", "expand": True},
         "props": {"height": 4, "width": 50}},
        {"widget": "ttk.Scrollbar", "layout": {"side": "right", "fill": "y"},
         "props": {"orient": "vertical", "scroll_target": "ttk_txt"}}])),
    (node("compound.canvas_scroll_draw", command={"type": "x"}, props={"draw_lines": [1], "scroll_region": None}),
     {"widget": "layout.canvas_draw", "layout": None, "props": {
         "canvas_width": 220, "canvas_height": 110, "scroll_region": None, "draw_lines": [1],
         "draw_button_text": "Canvas 再画线", "register_as": "cv"},
      "command": {"type": "x"}, "bindings": None, "id": None}),
    (node("compound.ttk_paned_pair", props={"left_text": None}), {
        "widget": "layout.ttk_paned", "layout": None,
        "props": {"left_text": None, "sash_key": "ttk_paned_left", "sash_index": 0, "initial_sash": 100,
                  "register_as": "ttk_pw"},
        "children": [
            {"widget": FRAME, "children": [
                {"widget": "ttk.Label", "props": {"text": "None"}, "layout": {"padding": 16}}]},
            {"widget": FRAME, "children": [
                {"widget": "ttk.Label", "props": {"text": "右"}, "layout": {"padding": 16}}]}]}),
]


@pytest.mark.parametrize("given, expected", EDGES, ids=[given["widget"] for given, _ in EDGES])
def test_defaults_and_edge_values(given, expected):
    same(cu.expand_compound_node(given), expected)


def test_text_and_list_box_ids_fall_back_to_their_component_key():
    out = cu.expand_compound_node(node("compound.text_scrollbars", id="", component_key="memo"))
    text, vbar, hbar = out["children"][0]["children"]
    assert (text["id"], text["component_key"]) == ("memo", "memo")
    assert vbar["props"]["scroll_target"] == hbar["props"]["scroll_target"] == "memo"
    listbox, bar = cu.expand_compound_node(node("compound.listbox_scroll"))["children"]
    assert (listbox["id"], listbox["component_key"], bar["props"]["scroll_target"]) == ("listbox",) * 3


@pytest.mark.parametrize("given, error, message", [
    (node("compound.labeled_entry_row", props={"label_width": "12.5"}), ValueError, "invalid literal"),
    (node("compound.radio_row", props={"padx": None, "options": [{}]}), TypeError, "NoneType"),
    (node("compound.optionmenu", props={"values": 3}), TypeError, "not iterable"),
    (node("compound.check_ab", props={"labels": True}), TypeError, "not iterable"),
    (node("compound.modern_frame", children=5), TypeError, "not iterable"),
    (node("compound.check_ab", props=5), TypeError, "not iterable"),
    (node("compound.check_ab", props="ab"), ValueError, "length 1"),
    (node("compound.paned_horizontal", props={"sash_index": "x"}), ValueError, "invalid literal"),
    (node("compound.canvas_scroll_draw", props={"canvas_height": None}), TypeError, "NoneType"),
    (node("compound.scroll_frame", children=7), TypeError, "not iterable"),
])
def test_bad_prop_values_fail_with_the_conversion_error(given, error, message):
    with pytest.raises(error, match=message):
        cu.expand_compound_node(given)


LAYOUT_READERS = [t for t in list(CASES)[1:19] if t not in ("compound.treeview_std", "compound.ttk_notebook_nested")]


@pytest.mark.parametrize("type_name", LAYOUT_READERS + ["compound.ttk_sizegrip_row"])
def test_a_layout_that_is_not_a_map_is_a_type_error(type_name):
    with pytest.raises(TypeError, match="layout of a widget node must be a dict or None, not list"):
        cu.expand_compound_node(node(type_name, layout=["x"]))


@pytest.mark.parametrize("type_name", ["intro.readonly_text", "compound.treeview_std", "compound.ttk_notebook_nested",
                                       "compound.ttk_combobox", "compound.ttk_style_button"])
def test_retyped_nodes_carry_any_layout_unread(type_name):
    assert cu.expand_compound_node(node(type_name, layout=["x"]))["layout"] == ["x"]


def test_props_given_as_pairs_become_a_map():
    out = cu.expand_compound_node(node("intro.readonly_text", props=[["text", "t"], ["height", 2]]))
    assert out["props"] == {"text": "t", "height": 2, "state": "disabled"}


def test_node_helpers():
    given = {"props": {"a": 1}, "layout": {"side": "top"}, "component_key": 0}
    assert cu._pr(given) == {"a": 1} and cu._pr(given) is not given["props"]
    assert cu._pr({"props": None}) == {} and cu._pr({"props": [("k", 1)]}) == {"k": 1}
    assert cu._lay(given) is given["layout"] and cu._lay({}) is None
    assert cu._ck(given) == "" and cu._ck({"component_key": 5}) == "5"
    kids = [1]
    out = cu._frame(kids, layout=None, bg="#fff")
    same(out, {"widget": FRAME, "layout": None, "props": {"bg": "#fff"}, "children": [1]})
    assert out["children"] is kids
    assert cu._frame([], bg="")["props"] == {}


@pytest.mark.parametrize("call, message", [
    (lambda: cu.expand_compound_node(None), "node must be a dict, not NoneType"),
    (lambda: cu.expand_intro_readonly([]), "node must be a dict, not list"),
    (lambda: cu._COMPOSITE_UNFOLDERS["compound.ttk_combobox"](1), "node must be a dict, not int"),
    (lambda: cu._expand_layout_alias("x"), "node must be a dict, not str"),
    (lambda: cu.expand_compounds_in_layout([]), "layout must be a dict, not list"),
    (lambda: cu._walk_widgets({}), "nodes must be a list, not dict"),
    (lambda: cu._pr("x"), "node must be a dict, not str"),
    (lambda: cu._frame((), layout=None), "children must be a list, not tuple"),
    (lambda: cu._frame([], layout=[]), "layout must be a dict or None, not list"),
    (lambda: cu._frame([], bg=1), "bg must be a str or None, not int"),
    (lambda: cu._frame([], None), "incompatible function arguments"),
])
def test_arguments_of_the_wrong_kind(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_dispatch_returns_unknown_and_typeless_nodes_themselves():
    for given in ({"id": "x"}, node("compound.nope"), node("tk.Label"), node(5)):
        assert cu.expand_compound_node(given) is given
    assert cu._expand_widget_deep(5) == 5 and cu._expand_widget_deep("x") == "x"


def test_runtime_compounds_are_left_for_mount_time(monkeypatch):
    monkeypatch.setattr(cu, "_RUNTIME_COMPOUNDS", frozenset({"compound.check_ab"}))
    given = node("compound.check_ab")
    assert cu.expand_compound_node(given) is given


# ---- the walk -------------------------------------------------------------------------


def all_maps(value):
    stack = [value]
    while stack:
        value = stack.pop()
        if isinstance(value, dict):
            yield value
            stack.extend(value.values())
        elif isinstance(value, list):
            stack.extend(value)


def spec(*widgets, **top):
    return {"pages": [{"id": "p", "sections": [{"id": "s", "widgets": list(widgets)}]}], **top}


CHECK_AB = CASES["compound.check_ab"][1]
CHECK_DEFAULT = frame([
    {"widget": "tk.Checkbutton", "component_key": "check_a", "layout": {"side": "left", "padx": 8},
     "props": {"text": "A", "default": False}},
    {"widget": "tk.Checkbutton", "component_key": "check_b", "layout": {"side": "left", "padx": 8},
     "props": {"text": "B", "default": True}},
])


def test_nested_compounds_expand_in_children_tabs_and_carried_children():
    check = node("compound.check_ab", props={"labels": [1, 2, 3]})
    doc = spec(
        node(FRAME, children=[check, 5]),
        node("ttk.Notebook", props={"tabs": [{"title": "t", "widgets": [check]}, "raw", {"title": "empty"}]}),
        node("compound.modern_frame", children=[node("compound.modern_frame", children=[check])]),
        node("compound.ttk_notebook_nested", props={"tabs": [{"widgets": [node("compound.ttk_combobox")]}]}),
        node("compound.nope", children=[check]),
    )
    original = copy.deepcopy(doc)
    widgets_before = doc["pages"][0]["sections"][0]["widgets"]
    out = cu.expand_compounds_in_layout(doc)
    assert out is doc
    plain, book, card, nested, unknown = doc["pages"][0]["sections"][0]["widgets"]

    same(plain, node(FRAME, children=[CHECK_AB, 5]))
    same(book, node("ttk.Notebook", props={"tabs": [{"title": "t", "widgets": [CHECK_AB]}, "raw", {"title": "empty"}]}))
    inner_card = card["children"][2]["children"][0]
    assert inner_card["children"][2]["children"] == [CHECK_AB]
    assert nested["props"]["tabs"][0]["widgets"] == [{"widget": "ttk.Combobox"}]
    same(unknown, node("compound.nope", children=[CHECK_AB]))

    # The given trees are untouched and nothing in the result is shared with them.
    assert widgets_before == original["pages"][0]["sections"][0]["widgets"]
    given_ids = {id(m) for m in all_maps(widgets_before)}
    assert not given_ids & {id(m) for m in all_maps(doc["pages"][0]["sections"][0]["widgets"])}


def test_plain_trees_come_back_equal_but_new():
    label = node("tk.Label", props={"text": "x"}, children=[node("tk.Button")])
    out = cu._walk_widgets([label, 5, "s"])
    assert out == [label, 5, "s"] and out[0] is not label and out[0]["children"][0] is not label["children"][0]


def test_presets_are_rebuilt_and_other_parts_stay():
    chrome = {"header": {"widgets": [node("compound.check_ab")]}}
    doc = spec(node("compound.check_ab"), presets={"a": node("compound.check_ab"), "b": "text"}, chrome=chrome)
    doc["pages"] += ["text page", {"id": "q", "sections": None}, {"id": "r", "sections": [{"id": "no widgets"}, 3]}]
    cu.expand_compounds_in_layout(doc)
    assert list(doc["presets"]) == ["a", "b"]
    assert doc["presets"]["a"]["widget"] == FRAME and doc["presets"]["b"] == "text"
    assert doc["chrome"] is chrome and chrome["header"]["widgets"] == [node("compound.check_ab")]
    assert doc["pages"][1:] == ["text page", {"id": "q", "sections": None},
                                {"id": "r", "sections": [{"id": "no widgets"}, 3]}]
    for odd in ({"presets": ["x"], "pages": None}, {"pages": "abc"}, {}):
        kept = copy.deepcopy(odd)
        assert cu.expand_compounds_in_layout(odd) == kept


def test_a_failing_expander_leaves_the_spec_partly_expanded():
    bad = node("compound.labeled_entry_row", props={"width": "wide"})
    doc = spec(node("compound.check_ab"))
    doc["pages"][0]["sections"] += [{"id": "bad", "widgets": [bad]}, {"id": "later", "widgets": [node("intro.readonly_text")]}]
    later = doc["pages"][0]["sections"][2]["widgets"]
    with pytest.raises(ValueError):
        cu.expand_compounds_in_layout(doc)
    assert doc["pages"][0]["sections"][0]["widgets"][0]["widget"] == FRAME
    assert doc["pages"][0]["sections"][1]["widgets"] == [bad]
    assert doc["pages"][0]["sections"][2]["widgets"] is later


# ---- the hand-off to container_builders ----------------------------------------------------


@pytest.fixture
def no_container_builders(monkeypatch):
    monkeypatch.delitem(sys.modules, "zornkit.container_builders", raising=False)


def test_without_container_compounds_container_builders_is_never_loaded(no_container_builders):
    doc = spec(*(node(t) for t in list(CASES)[:22]))
    cu.expand_compounds_in_layout(doc)
    assert "zornkit.container_builders" not in sys.modules
    assert not [w for w in doc["pages"][0]["sections"][0]["widgets"] if w["widget"].startswith(("compound", "intro"))]


def test_container_compounds_are_rewritten_and_walked(no_container_builders):
    doc = spec(node("compound.scroll_frame", children=[node("compound.paned_horizontal", children=[
        node("compound.ttk_paned_pair"), node("compound.check_ab")])]))
    cu.expand_compounds_in_layout(doc)
    assert "zornkit.container_builders" in sys.modules
    scroll = doc["pages"][0]["sections"][0]["widgets"][0]
    paned = scroll["children"][0]
    assert (scroll["widget"], paned["widget"]) == ("layout.scroll_canvas", "layout.paned")
    assert [c["widget"] for c in paned["children"]] == ["layout.ttk_paned", FRAME]
    assert paned["children"][1] == CHECK_DEFAULT


def test_failed_load_and_bad_result_of_container_builders_reach_the_caller(monkeypatch):
    monkeypatch.setitem(sys.modules, "zornkit.container_builders", None)
    with pytest.raises(ImportError):
        cu.expand_compounds_in_layout(spec(node("compound.scroll_frame")))
    fake = types.ModuleType("zornkit.container_builders")
    fake.expand_compound_to_layout = lambda n: [n]
    monkeypatch.setitem(sys.modules, "zornkit.container_builders", fake)
    with pytest.raises(TypeError, match="expand_compound_to_layout must return a dict, not list"):
        cu.expand_compound_node(node("compound.canvas_scroll_draw"))


# ---- nesting ---------------------------------------------------------------------------------


def nest(depth, leaf):
    tree = leaf
    for level in range(depth):
        kind = "compound.modern_frame" if level % 2 else FRAME
        tree = node(kind, children=[tree, node("compound.check_ab")])
    return tree


def test_deeply_nested_compounds_expand_at_every_level():
    out = cu._expand_widget_deep(nest(300, node("intro.readonly_text")))
    assert not [m for m in all_maps(out) if m.get("widget", "").startswith(("compound", "intro"))]
    depth, cur = 0, out
    while cur["widget"] != "tk.Text":
        assert cur["widget"] == FRAME
        is_card = cur.get("props", {}).get("bg") == "#16213e"
        inner = cur["children"][2]["children"] if is_card else cur["children"]
        assert inner[1] == CHECK_DEFAULT
        cur = inner[0]
        depth += 1
    assert depth == 300


@pytest.mark.parametrize("where", ["children", "tabs"])
def test_too_deep_trees_end_in_a_recursion_error(where):
    tree = node("tk.Label")
    for _ in range(50_000):
        tree = node(FRAME, children=[tree]) if where == "children" else node(
            "ttk.Notebook", props={"tabs": [{"widgets": [tree]}]})
    with pytest.raises(RecursionError):
        cu.expand_compounds_in_layout(spec(tree))


def test_cyclic_trees_end_in_a_recursion_error():
    loop = node(FRAME)
    loop["children"] = [loop]
    with pytest.raises(RecursionError):
        cu._walk_widgets([loop])


def test_bundled_spec_expands_to_plain_widgets(spec_setup):
    doc = spec_setup.init_layout()
    widgets = [w for page in doc["pages"] for section in page["sections"] for w in section["widgets"]]
    types = {m["widget"] for m in all_maps(widgets) if "widget" in m}
    assert not [t for t in types if t.startswith(("compound.", "intro."))]
    about = next(page for page in doc["pages"] if page["id"] == "about")
    intro = about["sections"][0]["widgets"][1]
    assert intro["widget"] == "tk.Text" and intro["props"]["state"] == "disabled"
