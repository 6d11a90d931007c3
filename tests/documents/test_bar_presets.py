"""The profile facade and the cost-billing repeat rows."""

import copy
import subprocess
import sys

import pytest

from zornkit import bar_presets as bp
from zornkit import document_presets as dp
from zornkit import document_unrolling as du

CELL = {"side": "left", "padx": 2}


def test_facade_offers_the_very_same_functions():
    for name in ("apply_layout_profile", "list_document_presets", "list_profiles", "load_builtin_profile",
                 "profile_name_from_layout", "resolve_widget_preset"):
        assert getattr(bp, name) is getattr(dp, name), name
    with pytest.raises(TypeError, match="^item must be a dict, not int$"):
        bp.resolve_widget_preset(1, {})


def test_facade_needs_document_presets():
    code = (
        "import sys; sys.modules['zornkit.document_presets'] = None\n"
        "try:\n    import zornkit.bar_presets\nexcept ImportError:\n    print('import error')\n"
        "print('zornkit.document_unrolling' in sys.modules)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["import", "error", "False"]


def head_label(text, width):
    return {"widget": "tk.Label", "layout": CELL,
            "props": {"text": text, "width": width, "font": ["微软雅黑", 9, "bold"], "fg": "#a0a0a0",
                      "bg": "#16213e"}}


def entry(key):
    return {"widget": "tk.Entry", "component_key": key, "layout": CELL,
            "props": {"width": 10, "bg": "#0f3460", "fg": "#ffffff", "relief": "flat", "insertbackground": "#ffffff",
                      "font": ["Consolas", 9]}}


def billing_row(code, name, index, prefix="billing_"):
    return {"widget": "layout.frame", "layout": {"fill": "x", "pady": 2}, "props": {"bg": "#16213e"}, "children": [
        {"widget": "tk.Label", "layout": CELL,
         "props": {"text": code, "width": 12, "font": ["Consolas", 9], "fg": "#ffffff", "bg": "#16213e"}},
        {"widget": "tk.Label", "layout": CELL,
         "props": {"text": name, "width": 15, "font": ["微软雅黑", 9], "fg": "#ffffff", "bg": "#16213e"}},
        entry(f"{prefix}qty_{index}"),
        entry(f"{prefix}price_{index}"),
    ]}


HEADER = {"widget": "layout.frame", "layout": {"fill": "x", "pady": (4, 2)}, "props": {"bg": "#16213e"},
          "children": [head_label("项目编码", 12), head_label("项目名称", 15), head_label("工程量", 10),
                       head_label("单价(元)", 10)]}


def test_cost_billing_exact_nodes():
    node = {"widget": "compound.repeat_rows", "props": {"variant": "cost_billing"}}
    items = [{"code": "A1", "name": "土方"}, {"code": "", "项目编码": "B2", "项目名称": "回填"}, {"value": 5}]
    before = copy.deepcopy((node, items))
    result = bp.expand_repeat_rows_cost_billing(node, {}, items)
    assert result == [HEADER, billing_row("A1", "土方", 0), billing_row("B2", "回填", 1), billing_row("", "", 2)]
    assert [list(n) for n in result[1]["children"]] == [
        ["widget", "layout", "props"], ["widget", "layout", "props"],
        ["widget", "component_key", "layout", "props"], ["widget", "component_key", "layout", "props"]]
    assert (node, items) == before
    # One cell layout for every cell of the table.
    cells = [c for frame in result for c in frame["children"]]
    assert all(c["layout"] is cells[0]["layout"] for c in cells)


@pytest.mark.parametrize(
    "props, keys",
    [
        ({}, ["billing_qty_0", "billing_price_0"]),
        ({"key_prefix": ""}, ["billing_qty_0", "billing_price_0"]),
        ({"key_prefix": "bq_"}, ["bq_qty_0", "bq_price_0"]),
        ({"key_prefix": 7}, ["7qty_0", "7price_0"]),
    ],
)
def test_cost_billing_key_prefix(props, keys):
    result = bp.expand_repeat_rows_cost_billing({"props": dict(props, include_header=False)}, {}, [{"code": 0}])
    assert [c["component_key"] for c in result[0]["children"][2:]] == keys
    assert result[0]["children"][0]["props"]["text"] == ""


@pytest.mark.parametrize("include, header", [(None, False), (False, False), (0, False), ("", False), (True, True)])
def test_cost_billing_header_only_without_items(include, header):
    node = {"props": {"include_header": include}}
    assert bp.expand_repeat_rows_cost_billing(node, {}, []) == ([HEADER] if header else [])
    assert bp.expand_repeat_rows_cost_billing({}, {}, []) == [HEADER]


def test_cost_billing_twenty_items():
    result = bp.expand_repeat_rows_cost_billing({}, {}, [{"code": str(i)} for i in range(20)])
    assert len(result) == 21
    assert [r["children"][2]["component_key"] for r in result[1:]] == [f"billing_qty_{i}" for i in range(20)]


def test_cost_billing_hands_row_presets_to_the_template_variant():
    layout = {"presets": {"line": {"widget": "tk.Label", "props": {"text": "{code}"}}}}
    node = {"props": {"row_preset": "line", "key_prefix": "ignored_", "header_preset": "line"}}
    items = [{"code": "X"}]
    assert bp.expand_repeat_rows_cost_billing(node, layout, items) == \
        du.expand_repeat_rows_from_presets(node, layout, items) == \
        [{"widget": "tk.Label", "props": {"text": "{code}"}}, {"widget": "tk.Label", "props": {"text": "X"}}]


def test_cost_billing_through_the_repeat_rows_node():
    layout = {"billing_items": [{"code": "Q", "name": "N"}]}
    node = {"widget": "compound.repeat_rows", "props": {"variant": "cost_billing", "include_header": False},
            "children": [{"widget": "tk.Label"}]}
    assert du.expand_repeat_rows_node(node, layout) == [billing_row("Q", "N", 0), {"widget": "tk.Label"}]


def test_cost_billing_palette_is_read_when_building(monkeypatch):
    monkeypatch.setitem(bp._COST, "bg_medium", "#000000")
    assert bp.expand_repeat_rows_cost_billing({}, {}, [])[0]["props"] == {"bg": "#000000"}
    assert list(bp._COST) == ["bg_dark", "bg_medium", "bg_light", "accent", "text_primary", "text_secondary",
                              "text_muted", "success", "table_head_bg", "table_body_bg", "step_bg"]
    assert bp._billing_cell_layout() == CELL and bp._billing_cell_layout() is not bp._billing_cell_layout()


@pytest.mark.parametrize(
    "args, error, match",
    [
        (([], {}, []), TypeError, "^node must be a dict, not list$"),
        (({}, None, []), TypeError, "^layout must be a dict, not NoneType$"),
        (({}, {}, ()), TypeError, "^items must be a list, not tuple$"),
        (({"props": ["x"]}, {}, []), AttributeError, "'list' object has no attribute 'get'"),
        (({}, {}, [5]), AttributeError, "'int' object has no attribute 'get'"),
    ],
)
def test_cost_billing_errors(args, error, match):
    with pytest.raises(error, match=match):
        bp.expand_repeat_rows_cost_billing(*args)
