"""The load-time rewrite of the five layout compounds into container nodes."""
import copy
import json
import os
import subprocess
import sys

import pytest

from zornkit.container_builders import expand_compound_to_layout as rewrite

PANED_DEFAULTS = {"orient": "horizontal", "sash_key": "paned_sash", "sash_index": 0, "initial_sash": 140,
                  "register_as": "paned"}


def same(out, expected):
    assert out == expected
    assert json.dumps(out, ensure_ascii=False) == json.dumps(expected, ensure_ascii=False)


def test_imports_without_a_display():
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    code = "import zornkit.container_builders as m; print(m.tk.__name__, m.ttk.__name__)"
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["tkinter", "tkinter.ttk"]


CONTAINER_COMPOUNDS = ["compound.scroll_frame", "compound.formula_tree_classic", "compound.paned_horizontal",
                      "compound.ttk_paned_pair", "compound.canvas_scroll_draw"]
GUI_MODULES = ["_tkinter", "tkinter", "tkinter.ttk", "zornkit.widget_assembly", "zornkit.command_wiring",
               "zornkit.leaf_widget_builders"]
LOAD_AND_LIST = """
import json, sys
import zornkit.spec_setup as spec_setup
doc = spec_setup.init_layout(sys.argv[1])
print(json.dumps({"widgets": [w["widget"] for w in doc["pages"][0]["sections"][0]["widgets"]],
                  "loaded": [m for m in sys.argv[2:] if m in sys.modules]}))
"""


def test_loading_a_spec_with_every_container_compound_loads_no_gui_module(tmp_path):
    spec = {"pages": [{"id": "p", "sections": [{"id": "s", "widgets": [{"widget": w} for w in CONTAINER_COMPOUNDS]}]}]}
    path = tmp_path / "spec.json"
    path.write_text(json.dumps(spec), encoding="utf-8")
    wanted = GUI_MODULES + ["zornkit.container_builders"]
    done = subprocess.run([sys.executable, "-c", LOAD_AND_LIST, str(path), *wanted], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout)
    assert seen["widgets"] == ["layout.scroll_canvas", "layout.formula_tree", "layout.paned", "layout.ttk_paned",
                               "layout.canvas_draw"]
    # The rewrite is still reached through container_builders by name.
    assert seen["loaded"] == ["zornkit.container_builders"]


@pytest.mark.parametrize("given", [
    {"widget": "tk.Button", "props": {"text": "x"}},
    {"widget": "compound.check_ab"},
    {"props": {}},
])
def test_other_nodes_come_back_as_the_same_map(given):
    assert rewrite(given) is given


def test_formula_tree_is_a_one_level_copy_with_every_key():
    given = {"widget": "compound.formula_tree_classic", "id": "f", "component_key": "k", "props": {"a": 1},
             "extra": [1]}
    out = rewrite(given)
    same(out, {**given, "widget": "layout.formula_tree"})
    assert out is not given and out["props"] is given["props"] and given["widget"] == "compound.formula_tree_classic"


def test_scroll_frame_takes_id_bindings_and_new_props_and_children():
    given = {"widget": "compound.scroll_frame", "id": "sf", "bindings": [], "layout": {"fill": "both"},
             "props": {"bg": "x"}, "children": [{"widget": "tk.Label"}], "component_key": "dropped"}
    before = copy.deepcopy(given)
    out = rewrite(given)
    same(out, {"widget": "layout.scroll_canvas", "layout": {"fill": "both"}, "props": {"bg": "x"},
               "children": [{"widget": "tk.Label"}], "bindings": [], "id": "sf"})
    assert out["props"] is not given["props"] and out["children"] is not given["children"]
    assert out["layout"] is given["layout"] and given == before


@pytest.mark.parametrize("widget, props, expected_props", [
    ("compound.paned_horizontal", {}, PANED_DEFAULTS),
    ("compound.paned_horizontal", {"orient": "vertical", "sash_key": None, "sash_index": 2.9},
     {**PANED_DEFAULTS, "sash_key": None, "sash_index": 2}),
    ("compound.ttk_paned_pair", {"orient": "vertical", "sash_index": 2, "register_as": "x", "initial_sash": "7"},
     {"orient": "vertical", "sash_index": 0, "register_as": "ttk_pw", "initial_sash": "7",
      "sash_key": "ttk_paned_left"}),
])
def test_paned_props_and_dropped_keys(widget, props, expected_props):
    given = {"widget": widget, "id": "p", "bindings": [{"event": "<1>", "action": "x"}], "component_key": "k",
             "props": props, "children": [{"widget": "tk.Label"}]}
    out = rewrite(given)
    assert list(out) == ["widget", "layout", "props", "children"]
    same(out["props"], expected_props)
    assert out["children"] == [{"widget": "tk.Label"}]


def test_classic_panes_take_colours_and_texts_from_props():
    out = rewrite({"widget": "compound.paned_horizontal", "children": [],
                   "props": {"left_bg": "#111", "left_text": 3, "right_text": "B"}})
    same(out["children"], [
        {"widget": "layout.frame", "props": {"bg": "#111"},
         "children": [{"widget": "tk.Label", "props": {"text": "3", "bg": "#111"}}]},
        {"widget": "layout.frame", "props": {"bg": "#dce8f4"},
         "children": [{"widget": "tk.Label", "props": {"text": "B", "bg": "#dce8f4"}}]},
    ])


@pytest.mark.parametrize("given, expected", [
    ({"widget": "compound.scroll_frame", "layout": 5, "props": None, "children": ""},
     {"widget": "layout.scroll_canvas", "layout": 5, "props": {}, "children": [], "bindings": None, "id": None}),
    ({"widget": "compound.scroll_frame", "props": [["bg", "x"]], "children": "ab"},
     {"widget": "layout.scroll_canvas", "layout": None, "props": {"bg": "x"}, "children": ["a", "b"],
      "bindings": None, "id": None}),
    ({"widget": "compound.canvas_scroll_draw", "command": {}, "props": {"canvas_height": "5"}},
     {"widget": "layout.canvas_draw", "layout": None, "props": {
         "canvas_width": 220, "canvas_height": 5, "scroll_region": [0, 0, 220, 220],
         "draw_lines": [{"x1": 10, "y1": 10, "x2": 200, "y2": 90, "fill": "#0078d4", "width": 2}],
         "draw_button_text": "Canvas 再画线", "register_as": "cv"},
      "command": {"type": "canvas_draw", "canvas_id": "cv", "count_key": "canvas_draws"},
      "bindings": None, "id": None}),
])
def test_false_props_children_and_command_take_their_defaults(given, expected):
    same(rewrite(given), expected)


def test_canvas_keeps_only_its_own_props_and_a_given_command():
    given = {"widget": "compound.canvas_scroll_draw", "command": "clear", "component_key": "k",
             "props": {"bg": "white", "canvas_width": 1.5, "draw_lines": [{"x1": 0}], "draw_button_text": None}}
    out = rewrite(given)
    assert list(out) == ["widget", "layout", "props", "command", "bindings", "id"]
    same(out["props"], {"canvas_width": 1, "canvas_height": 110, "scroll_region": [0, 0, 220, 220],
                        "draw_lines": [{"x1": 0}], "draw_button_text": None, "register_as": "cv"})
    assert out["command"] == "clear" and out["bindings"] is None and out["id"] is None


@pytest.mark.parametrize("given, error", [
    (None, TypeError),
    ([], TypeError),
    ({"widget": "tk.Button", "props": 5}, TypeError),
    ({"widget": "tk.Button", "children": 5}, TypeError),
    ({"widget": "compound.scroll_frame", "props": "ab"}, ValueError),
    ({"widget": "compound.paned_horizontal", "props": {"sash_index": None}}, TypeError),
    ({"widget": "compound.canvas_scroll_draw", "props": {"canvas_width": "wide"}}, ValueError),
])
def test_refusals(given, error):
    with pytest.raises(error):
        rewrite(given)


def test_a_node_that_is_not_a_map_is_named_in_the_error():
    with pytest.raises(TypeError, match="node must be a dict, not NoneType"):
        rewrite(None)
