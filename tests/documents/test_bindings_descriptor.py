"""Value schemas, the bindings descriptor and the console help text."""

import sys

import pytest

import zornkit.spec_setup as spec_setup
from spec_fakes import harness_defaults, load_spec, nav_listbox, page, pipeline, widget  # noqa: F401

DEFAULTS = {"flag": True, "count": 3, "rate": 0.5, "name": "", "listbox_index": -1}


def schema(meta, eid="e"):
    return spec_setup._value_schema_for_registry_entry(eid, meta)


def component(ck, widget_type="tk.Entry", **props):
    return {"kind": "component", "component_key": ck, "widget": widget_type, "props": props}


OPTIONS = [{"value": 1, "text": "One"}, {"text": "NoValue"}, "junk", {"value": None}]


@pytest.mark.parametrize("meta, expected", [
    (component("listbox", items=["a", 2]),
     {"type": "listbox_index_or_item_label", "description": "整数下标 0..n-1，或 items 中某一行的字符串",
      "items": ["a", 2], "engine_keys": ["listbox_index", "listbox_value"]}),
    (component("listbox"),
     {"type": "listbox_index_or_item_label", "description": "整数下标 0..n-1，或 items 中某一行的字符串",
      "items": [], "engine_keys": ["listbox_index", "listbox_value"]}),
    (component("radio", "compound.ttk_radio_row", options=OPTIONS),
     {"type": "radio_one_of", "one_of": ["1", "None"], "labels": ["One", "NoValue", ""], "engine_keys": ["radio"]}),
    (component("choice", "compound.radio_row", options=OPTIONS[:1]),
     {"type": "radio_one_of", "one_of": ["1"], "labels": ["One"], "engine_keys": ["radio"]}),
    (component("choice", "compound.ttk_radio_row", options=OPTIONS),
     {"type": "radio_one_of", "one_of": ["1", "None"], "engine_keys": ["ttk_radio2"]}),
    (component("ttk_radio2", "tk.Frame"),
     {"type": "radio_one_of", "one_of": [], "engine_keys": ["ttk_radio2"]}),
    (component("combo", values=["a", 1]), {"type": "combobox_one_of", "one_of": ["a", 1], "engine_keys": ["combo"]}),
    (component("combo"), {"type": "combobox_one_of", "one_of": [], "engine_keys": ["combo"]}),
    (component("optionmenu", values=["x"]),
     {"type": "optionmenu_one_of", "one_of": ["x"], "engine_keys": ["optionmenu"]}),
    (component("menubutton_pick", items=[{"value": 2, "label": "no"}, {"label": "L"}, {}, "x"]),
     {"type": "menu_pick_one_of", "one_of": ["2", "L", "None"], "engine_keys": ["menubutton_pick"]}),
    (component("tree_selection", rows=[{"iid": 0}, {"iid": None}, {}, {"iid": "r1"}, 5]),
     {"type": "tree_row_iid", "one_of": ["0", "r1"], "engine_keys": ["tree_selection"]}),
    (component("flag", from_=0, to=1),
     {"type": "boolean", "description": "true/false、1/0、yes/no", "engine_keys": ["flag"]}),
    (component("count"), {"type": "integer", "engine_keys": ["count"]}),
    (component("count", spin_to=5), {"type": "integer", "engine_keys": ["count"], "max": 5}),
    (component("count", **{"to": 9, "from": 1}), {"type": "integer", "engine_keys": ["count"], "min": 1, "max": 9}),
    (component("count", **{"from": 1, "from_": 2, "scale_from": "3", "to": None}),
     {"type": "integer", "engine_keys": ["count"], "min": "3", "max": None}),
    (component("count", from_=1, spin_from=4, scale_to=8, spin_to=7),
     {"type": "integer", "engine_keys": ["count"], "min": 4, "max": 7}),
    (component("rate", from_=1), {"type": "string", "engine_keys": ["rate"], "description": "写入 engine 对应字符串字段"}),
    (component("unknown"), {"type": "string", "engine_keys": ["unknown"], "description": "写入 engine 对应字符串字段"}),
    ({"kind": "component"}, {"type": "string", "engine_keys": [""], "description": "写入 engine 对应字符串字段"}),
    # texts the JSON reader may hand out with lone surrogates are read as they are
    (component("c\ud800", "compound.radio_row\udc00"),
     {"type": "radio_one_of", "one_of": [], "labels": [], "engine_keys": ["radio"]}),
    (component("k\ud800"), {"type": "string", "engine_keys": ["k\ud800"], "description": "写入 engine 对应字符串字段"}),
])
def test_value_schema_rules(pipeline, harness_defaults, meta, expected):
    harness_defaults(DEFAULTS)
    result = schema(meta)
    assert result == expected
    assert list(result) == list(expected)


def test_value_schema_copies_the_lists_it_takes(pipeline, harness_defaults):
    harness_defaults(DEFAULTS)
    items = ["a"]
    assert schema(component("listbox", items=items))["items"] is not items


def test_page_nav_schema_lists_every_page(load_spec):
    load_spec({"pages": [page("a", title="A"), {"id": 5, "title": None, "nav_visible": False}, {"id": "c"}]})
    assert schema({"kind": "page_nav", "props": {}}) == {
        "type": "page_index_or_page_id",
        "description": "非负整数页下标，或字符串页 id（与 pages[].id 一致）",
        "pages": [{"index": 0, "id": "a", "title": "A"}, {"index": 1, "id": "5", "title": "None"},
                  {"index": 2, "id": "c", "title": ""}],
    }


@pytest.mark.parametrize("call, message", [
    (lambda: schema({}, eid=3), "eid must be a str, not int"),
    (lambda: schema(["kind"]), "meta must be a dict, not list"),
    (lambda: spec_setup.bindings_descriptor(http_base=1), "http_base must be a str or None, not int"),
    (lambda: spec_setup.format_bindings_help_text(ws_url=b"x"), "ws_url must be a str or None, not bytes"),
])
def test_argument_types(pipeline, call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


def test_arguments_are_keyword_only(pipeline):
    with pytest.raises(TypeError):
        spec_setup.bindings_descriptor("http://h")


def test_harness_failures(pipeline, monkeypatch, harness_defaults):
    monkeypatch.setattr(spec_setup, "_layout", {"pages": [page("a")]})
    assert schema({"kind": "page_nav"})["type"] == "page_index_or_page_id"
    harness_defaults({})
    sys.modules["zornkit.harness"]._default_components = lambda: [("flag", True)]
    with pytest.raises(TypeError):
        schema(component("flag"))
    monkeypatch.setitem(sys.modules, "zornkit.harness", None)
    with pytest.raises(ImportError):
        spec_setup.bindings_descriptor()
    with pytest.raises(ImportError):
        schema(component("flag"))


def test_descriptor_shape(load_spec, harness_defaults):
    harness_defaults({"b_key": 0, "a_key": "", "listbox_index": -1})
    spec = load_spec({"chrome": nav_listbox("nav"),
                      "pages": [page("p", widget("w", "b_key", "tk.Spinbox", to=3), widget("box", "listbox"),
                                     widget("odd", "odd_key"))]})
    d = spec_setup.bindings_descriptor(http_base="http://127.0.0.1:1", ws_url="")
    assert list(d) == ["layout_source", "set_by_id_elements", "merge_components_allowed_keys",
                       "test_json_action_types", "websocket_actions", "http_base"]
    assert d["layout_source"] == spec["_path"]
    assert d["merge_components_allowed_keys"] == ["a_key", "b_key", "listbox_index"]
    assert [row["id"] for row in d["set_by_id_elements"]] == ["box", "nav", "odd", "w"]
    rows = {row["id"]: row for row in d["set_by_id_elements"]}
    assert rows["nav"] == {"id": "nav", "kind": "page_nav", "widget": "", "component_key": "",
                           "value": schema({"kind": "page_nav"}), "engine_keys_written": ["ui_page", "ui_page_index"]}
    assert rows["w"] == {"id": "w", "kind": "component", "widget": "tk.Spinbox", "component_key": "b_key",
                         "value": {"type": "integer", "engine_keys": ["b_key"], "max": 3},
                         "engine_keys_written": ["b_key"]}
    assert rows["box"]["engine_keys_written"] == ["listbox_index", "listbox_value"]
    assert d["websocket_actions"] == ["ping", "display", "gui", "reset", "press", "sequence", "merge_components",
                                      "set_by_id", "display_stream", "engine_invoke"]
    assert d["test_json_action_types"] == [
        {"type": "ping", "body": {}},
        {"type": "display", "body": {}},
        {"type": "gui", "body": {}},
        {"type": "reset", "body": {}},
        {"type": "sleep", "body": {"ms": "integer 毫秒"}},
        {"type": "display_stream", "body": {}},
        {"type": "press", "body": {"key": "字符串"}},
        {"type": "sequence", "body": {"keys": ["字符串数组"]}},
        {"type": "engine_invoke", "body": {
            "method": "press | merge_components | reset_all",
            "说明": "其余键按 method 传入，如 press 需 key；merge_components 写 engine 字段"}},
        {"type": "merge_components", "body": {"说明": "除 type 与 _ 前缀外任意键为 engine 字段",
                                              "allowed_keys": ["a_key", "b_key", "listbox_index"]}},
        {"type": "set_by_id", "body": {"任选其一": [
            {"patches": [{"id": "见 set_by_id_elements[].id", "value": "见 value 约束"}]},
            {"id": "元素 id", "value": "任意"}]}},
    ]
    both = spec_setup.bindings_descriptor(ws_url="ws://w", http_base="http://h")
    assert (both["http_base"], both["ws_url"]) == ("http://h", "ws://w")
    assert "http_base" not in spec_setup.bindings_descriptor(http_base=None)


def test_entry_without_component_key_writes_nothing(pipeline, monkeypatch, harness_defaults):
    harness_defaults({})
    monkeypatch.setattr(spec_setup, "_layout", {"pages": []})
    monkeypatch.setattr(spec_setup, "_element_registry", {"x": {"kind": "component"}, "y": {}})
    rows = spec_setup.bindings_descriptor()["set_by_id_elements"]
    assert rows[0] == {"id": "x", "kind": "component", "widget": "", "component_key": "",
                       "value": schema({"kind": "component"}), }
    assert rows[1]["kind"] is None and "engine_keys_written" not in rows[1]


BUNDLED_HELP = """\
=== 已加载布局（与 Tk 界面 / set_by_id 同源）===
文件: {path}

--- set_by_id：元素 id 与取值约束 ---
  · angle_mode  →  engine ['angle_mode']  (string) 写入 engine 对应字符串字段
  · calc_tree  →  engine ['tree_rows_calc']  (string) 写入 engine 对应字符串字段
  · display_label  →  engine ['display']  (string) 写入 engine 对应字符串字段
  · expression_label  →  engine ['expression']  (string) 写入 engine 对应字符串字段
  · history_list  →  engine ['listbox_index', 'listbox_value']  (listbox_index_or_item_label) 项: ['1 + 1 = 2', '6 × 7 = 42', '9 ÷ 3 = 3']
  · memory_entry  →  engine ['entry_text']  (string) 写入 engine 对应字符串字段
  · memory_scale  →  engine ['scale_value']  (string) 写入 engine 对应字符串字段
  · notes_text  →  engine ['notes_text']  (string) 写入 engine 对应字符串字段
  · precision  →  engine ['precision']  (integer) 范围: [0, 15]
  · sound_on  →  engine ['sound_on']  (boolean) true/false、1/0、yes/no

--- merge_components：允许字段名（与 engine 一致）---
  angle_mode, display, entry_text, expression, listbox_index, listbox_value
  notes_text, precision, scale_value, sound_on, tree_rows_calc, ui_page
  ui_page_index

--- 测试 JSON actions.type 一览 ---
  · ping: {{}}
  · display: {{}}
  · gui: {{}}
  · reset: {{}}
  · sleep: {{'ms': 'integer 毫秒'}}
  · display_stream: {{}}
  · press: {{'key': '字符串'}}
  · sequence: {{'keys': ['字符串数组']}}
  · engine_invoke: {{'method': 'press | merge_components | reset_all', '说明': '其余键按 method 传入，如 press 需 key；merge_components 写 engine 字段'}}
  · merge_components: {{'说明': '除 type 与 _ 前缀外任意键为 engine 字段', 'allowed_keys': {keys}}}
  · set_by_id: {{'任选其一': [{{'patches': [{{'id': '见 set_by_id_elements[].id', 'value': '见 value 约束'}}]}}, {{'id': '元素 id', 'value': '任意'}}]}}

--- WebSocket action 字符串 ---
  ping, display, gui, reset, press, sequence, merge_components, set_by_id, display_stream, engine_invoke

完整机器可读 JSON: 加参数 --dump-bindings-json -（或文件路径）"""


# The defaults of the bench harness that the bundled spec's widgets use.
BUNDLED_DEFAULTS = {
    "ui_page": "", "ui_page_index": 0, "display": "0", "expression": "", "angle_mode": "deg", "precision": 10,
    "sound_on": True, "entry_text": "", "scale_value": 0.0, "notes_text": "", "listbox_index": -1,
    "listbox_value": "", "tree_rows_calc": [],
}


def test_golden_help_text_of_the_bundled_spec(pipeline, harness_defaults):
    harness_defaults(BUNDLED_DEFAULTS)
    spec = spec_setup.init_layout()
    keys = repr(sorted(BUNDLED_DEFAULTS))
    assert spec_setup.format_bindings_help_text() == BUNDLED_HELP.format(path=spec["_path"], keys=keys)


def test_help_text_limits_and_address_lines(load_spec, harness_defaults):
    harness_defaults({f"k{n}": 0 for n in range(7)})
    load_spec({
        "chrome": nav_listbox("nav"),
        "pages": [page("p0", widget("many", "combo", values=list(range(13))),
                       widget("twelve", "combo", values=[f"v{n}" for n in range(12)]),
                       widget("none", "combo"),
                       widget("upper", "k1", spin_to=5), widget("open", "k2"))]
                 + [page(f"p{n}") for n in range(1, 9)],
    })
    text = spec_setup.format_bindings_help_text(http_base="http://h", ws_url="ws://w/ws")
    lines = text.split("\n")
    assert lines[:6] == ["=== 已加载布局（与 Tk 界面 / set_by_id 同源）===", lines[1], "本次 WebSocket: ws://w/ws",
                         "HTTP 基址: http://h", "", "--- set_by_id：元素 id 与取值约束 ---"]
    assert lines[6:12] == [
        "  · many  →  engine ['combo']  (combobox_one_of) 规定值: [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, '…']",
        "  · nav  →  engine ['ui_page', 'ui_page_index']  (page_index_or_page_id) 页: "
        "0=p0, 1=p1, 2=p2, 3=p3, 4=p4, 5=p5, 6=p6, 7=p7, …",
        "  · none  →  engine ['combo']  (combobox_one_of)",
        "  · open  →  engine ['k2']  (integer)",
        "  · twelve  →  engine ['combo']  (combobox_one_of) 规定值: "
        "['v0', 'v1', 'v2', 'v3', 'v4', 'v5', 'v6', 'v7', 'v8', 'v9', 'v10', 'v11']",
        "  · upper  →  engine ['k1']  (integer) 范围: [None, 5]",
    ]
    assert lines[12:16] == ["", "--- merge_components：允许字段名（与 engine 一致）---",
                            "  k0, k1, k2, k3, k4, k5", "  k6"]
    assert not text.endswith("\n")


def test_help_text_of_an_empty_registry(load_spec, harness_defaults):
    harness_defaults({})
    load_spec({"pages": [page("a", title="only"), page("b")][:1]})
    lines = spec_setup.format_bindings_help_text().split("\n")
    heading = lines.index("--- set_by_id：元素 id 与取值约束 ---")
    assert lines[heading + 1:heading + 4] == ["", "--- merge_components：允许字段名（与 engine 一致）---", ""]
