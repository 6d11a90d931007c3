"""File references, repeat items, repeat rows (generic and template variants) and the
dynamic expansion driver."""

import copy
import json
import subprocess
import sys
import types

import pytest

from zornkit import bar_presets, document_unrolling as du


def write(path, content):
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(json.dumps(content, ensure_ascii=False), "utf-8")
    return path


@pytest.fixture
def spec_dir(tmp_path):
    """A spec file location: returns a spec map whose _path points into tmp_path/a/b."""
    path = write(tmp_path / "a" / "b" / "spec.json", {})
    return {"_path": str(path)}


@pytest.fixture
def handlers(monkeypatch):
    """A private copy of the variant registry, restored afterwards."""
    registry = dict(du._VARIANT_HANDLERS)
    monkeypatch.setattr(du, "_VARIANT_HANDLERS", registry)
    return registry


@pytest.fixture
def composite_calls(monkeypatch):
    """Stand-in for the composite expansion, which another module provides."""
    calls = []
    fake = types.ModuleType("zornkit.composite_unfolding")

    def expand_compounds_in_layout(layout):
        calls.append(copy.deepcopy(layout))
        return layout

    fake.expand_compounds_in_layout = expand_compounds_in_layout
    monkeypatch.setitem(sys.modules, "zornkit.composite_unfolding", fake)
    return calls


# ---- file references ---------------------------------------------------------------

def test_layout_file_keys_and_registry_at_load():
    assert du._LAYOUT_FILE_KEYS == frozenset(
        {"chrome", "presets", "theme", "ttk_styles", "view_rules", "atmosphere"})
    assert list(du._VARIANT_HANDLERS) == ["json_template", "cost_billing"]
    assert du._VARIANT_HANDLERS["json_template"] is du.expand_repeat_rows_from_presets
    assert du._VARIANT_HANDLERS["cost_billing"] is bar_presets.expand_repeat_rows_cost_billing


def test_references_are_loaded_where_recognised(spec_dir, tmp_path):
    base = tmp_path / "a" / "b"
    write(base / "themes" / "dark.json", {"window_bg": "#000000"})
    write(base / "items.json", [{"code": "A"}])
    write(base / "n.json", 42)
    write(tmp_path / "a" / "up.json", "up")
    spec = dict(
        spec_dir,
        theme="@themes/dark.json",
        chrome="@missing.json",
        data_refs={"repeat_items": "@items.json", "skip": "items.json"},
        layout_refs={"counter": "@n.json"},
        anything="@/n.json",
        back="@\\n.json",
        parent="@../up.json",
        blank=" @n.json",
        alone="@",
        _hidden="@n.json",
        pages=[{"id": "p", "x": "@n.json"}],
        nested={"deep": "@n.json"},
        listed=["@n.json"],
    )
    before = copy.deepcopy(spec)
    du.resolve_layout_file_refs(spec)
    assert spec["theme"] == {"window_bg": "#000000"}
    assert spec["repeat_items"] == [{"code": "A"}]
    assert spec["counter"] == 42
    assert spec["anything"] == 42 and spec["back"] == 42  # leading separators stay relative
    assert spec["parent"] == "up"
    for key in ("chrome", "data_refs", "layout_refs", "blank", "alone", "_hidden", "pages", "nested", "listed"):
        assert spec[key] == before[key], key


def test_no_path_means_no_reference_is_loaded(tmp_path):
    for spec in ({"theme": "@x.json"}, {"_path": "", "theme": "@x.json"}, {"_path": None, "theme": "@x.json"}):
        du.resolve_layout_file_refs(spec)
        assert spec["theme"] == "@x.json"


def test_loaded_reference_text_is_followed_once_by_the_last_step(spec_dir, tmp_path):
    base = tmp_path / "a" / "b"
    write(base / "first.json", "@second.json")
    write(base / "second.json", {"done": True})
    write(base / "third.json", "@second.json")
    spec = dict(spec_dir, data_refs={"chain": "@first.json", "theme": "@third.json"}, plain="@third.json")
    du.resolve_layout_file_refs(spec)
    # Each step sees what the steps before it loaded, but no step reads its own loads again.
    assert spec["chain"] == {"done": True} and spec["theme"] == {"done": True}
    assert spec["plain"] == "@second.json"
    du.resolve_layout_file_refs(spec)
    assert spec["plain"] == {"done": True}


@pytest.mark.parametrize(
    "content, error",
    [(b"{oops", json.JSONDecodeError), (b"\xef\xbb\xbf{}", json.JSONDecodeError), (b"\"\xff\"", UnicodeDecodeError)],
)
def test_unreadable_reference_fails_and_keeps_earlier_loads(spec_dir, tmp_path, content, error):
    base = tmp_path / "a" / "b"
    write(base / "good.json", {"ok": 1})
    write(base / "bad.json", content)
    spec = dict(spec_dir, data_refs={"good": "@good.json"}, theme="@bad.json", later="@good.json")
    with pytest.raises(error) as info:
        du.resolve_layout_file_refs(spec)
    assert f"file reference {base / 'bad.json'}" in str(info.value)  # the file, not the spec
    assert spec["good"] == {"ok": 1}
    assert spec["theme"] == "@bad.json" and spec["later"] == "@good.json"


def test_load_file_ref(spec_dir, tmp_path):
    write(tmp_path / "a" / "b" / "x.json", [1, 2])
    du._load_file_ref(spec_dir, "target", "@x.json")
    assert spec_dir["target"] == [1, 2]
    du._load_file_ref(spec_dir, "other", "@nothing.json")
    assert "other" not in spec_dir
    with pytest.raises(TypeError, match="^key must be a str, not int$"):
        du._load_file_ref(spec_dir, 1, "@x.json")
    with pytest.raises(TypeError, match="^ref must be a str, not NoneType$"):
        du._load_file_ref(spec_dir, "k", None)
    with pytest.raises(TypeError, match="^layout must be a dict, not list$"):
        du.resolve_layout_file_refs([])


# ---- repeat items ---------------------------------------------------------------------

@pytest.mark.parametrize(
    "spec, key, expected",
    [
        ({"repeat_items": [{"a": 1}, 2, None]}, "repeat_items", [{"a": 1}, {"value": 2}, {"value": None}]),
        ({"repeat_items": [], "input": {"repeat_items": [{"a": 1}]}}, "repeat_items", []),  # found earlier wins
        ({"repeat_items": None, "input": {"repeat_items": [{"a": 1}]}}, "repeat_items", [{"a": 1}]),
        ({"input": {"rows": [3]}}, "rows", [{"value": 3}]),
        ({"billing_items": [1, {"b": 2}]}, "repeat_items", [{"value": 1}, {"b": 2}]),
        ({"input": {"repeat_items": None}, "billing_items": [1]}, "repeat_items", [{"value": 1}]),
        ({"billing_items": [1]}, "rows", []),  # billing_items only backs the default name
        ({"repeat_items": {"a": 1}}, "repeat_items", []),
        ({"repeat_items": "abc"}, "repeat_items", []),
        ({"input": ["repeat_items"]}, "repeat_items", []),
    ],
)
def test_repeat_items_from_layout(spec, key, expected):
    assert du.repeat_items_from_layout(spec, key) == expected


def test_repeat_items_are_shallow_copies():
    spec = {"repeat_items": [{"a": [1]}]}
    items = du.repeat_items_from_layout(spec)
    items[0]["a"] = "changed"
    items[0]["new"] = 1
    assert spec == {"repeat_items": [{"a": [1]}]}
    with pytest.raises(TypeError, match="^items_key must be a str, not int$"):
        du.repeat_items_from_layout(spec, 3)


def test_billing_items_alias():
    assert du.billing_items_from_layout({"billing_items": [], "repeat_items": [{"x": 1}]}) == [{"x": 1}]
    assert du.billing_items_from_layout({"billing_items": [{"b": 1}], "repeat_items": [{"x": 1}]}) == [{"b": 1}]


# ---- generic rows -------------------------------------------------------------------------

CELL = {"side": "left", "padx": 2}
BOLD = ["微软雅黑", 9, "bold"]


def header(*labels, bg="#f0f0f0", fg="#666666"):
    return {"widget": "layout.frame", "layout": {"fill": "x", "pady": [4, 2]}, "props": {"bg": bg},
            "children": [{"widget": "tk.Label", "layout": CELL,
                          "props": {"text": text, "width": width, "font": BOLD, "fg": fg, "bg": bg}}
                         for text, width in labels]}


def row(*cells, bg="#f0f0f0"):
    return {"widget": "layout.frame", "layout": {"fill": "x", "pady": 2}, "props": {"bg": bg}, "children": list(cells)}


def label_cell(text, width=10):
    return {"widget": "tk.Label", "layout": CELL, "props": {"text": text, "width": width, "fg": "#111111",
                                                            "bg": "#f0f0f0"}}


def entry_cell(key, width=10):
    return {"widget": "tk.Entry", "component_key": key, "layout": CELL,
            "props": {"width": width, "bg": "#ffffff", "fg": "#111111"}}


def rows_node(**props):
    return {"widget": "compound.repeat_rows", "id": "r", "layout": {"fill": "x"}, "props": props}


def test_generic_rows_exact_nodes():
    spec = {"repeat_items": [{"code": "A", "qty": 1}, {"code": 7}]}
    node = rows_node(columns=[{"field": "code"}, {"field": "qty", "widget": "entry", "width": "6"}])
    assert du.expand_repeat_rows_node(node, spec) == [
        header(("code", 10), ("qty", 6)),
        row(label_cell("A"), entry_cell("qty_0", 6)),
        row(label_cell("7"), entry_cell("qty_1", 6)),
    ]


@pytest.mark.parametrize(
    "column, item, header_text, cell",
    [
        ({"field": "q", "widget": "entry", "component_key": "row{i}_qty"}, {}, "q", entry_cell("row0_qty")),
        ({"field": "q", "widget": "entry", "component_key": "k_{code}_{index}"}, {}, "q", entry_cell("k_{code}_0")),
        ({"widget": "entry"}, {}, "", entry_cell("_0")),
        ({}, {"": "x"}, "", label_cell("x")),
        ({"field": "f", "title": None}, {"f": None}, "None", label_cell("None")),
        ({"field": "f", "title": "标题"}, {"other": 1}, "标题", label_cell("")),
        ({"field": "f", "widget": "Entry"}, {"f": 1.5}, "f", label_cell("1.5")),
        ({"field": "f", "widget": "tk.Entry"}, {"f": True}, "f", label_cell("True")),
        ({"field": 3}, {"3": "three"}, "3", label_cell("three")),
    ],
)
def test_generic_column_table(column, item, header_text, cell):
    result = du._expand_generic_columns({"columns": [column]}, [item])
    assert result[0]["children"][0]["props"]["text"] == header_text
    assert result[1]["children"] == [cell]


def test_generic_header_font_theme_and_cell_layout():
    props = {
        "columns": [{"field": "a", "header_font": ["Arial", 8]}, "skip", {"field": "b", "widget": "entry"}],
        "theme": {"bg_medium": "#111", "bg_light": "#222", "text_primary": "#333", "text_secondary": "#444", "x": 1},
        "cell_layout": {"side": "top"},
    }
    result = du._expand_generic_columns(props, [{"a": 1}])
    head, body = result
    assert [c["props"]["font"] for c in head["children"]] == [["Arial", 8], BOLD]
    assert head["props"] == {"bg": "#111"} and head["children"][0]["props"]["fg"] == "#444"
    assert body["children"][0]["props"] == {"text": "1", "width": 10, "fg": "#333", "bg": "#111"}
    assert body["children"][1]["props"] == {"width": 10, "bg": "#222", "fg": "#333"}
    # The cell layout is used as it stands, for every cell.
    assert all(c["layout"] is props["cell_layout"] for c in head["children"] + body["children"])


@pytest.mark.parametrize(
    "include, expect_header",
    [(None, False), (False, False), (0, False), ("", False), (True, True), ("no", True), (1, True), ("<missing>", True)],
)
def test_include_header(include, expect_header):
    props = {"columns": [{"field": "a"}]}
    if include != "<missing>":
        props["include_header"] = include
    result = du._expand_generic_columns(props, [])
    assert result == ([header(("a", 10))] if expect_header else [])


def test_columns_that_are_not_objects_still_make_frames():
    result = du._expand_generic_columns({"columns": ["a", 1]}, [{}, {}])
    assert result == [header(), row(), row()]


@pytest.mark.parametrize(
    "props, error, match",
    [
        ({"columns": [{"field": "a"}], "theme": {"bg_medium": "#1"}}, KeyError, "text_secondary"),
        ({"columns": [{"field": "a", "widget": "entry"}], "include_header": False,
          "theme": {"bg_medium": "#1", "text_primary": "#2"}}, KeyError, "bg_light"),
        ({"columns": [{"field": "a", "width": "wide"}]}, ValueError, "wide"),
        ({"columns": [{"field": "a", "width": None}]}, TypeError, "NoneType"),
        ({"columns": 5}, TypeError, "int"),
    ],
)
def test_generic_rows_errors(props, error, match):
    with pytest.raises(error, match=match):
        du._expand_generic_columns(props, [{"a": 1}])


def test_theme_from_props():
    assert du._theme_from_props({}) == {"bg_medium": "#f0f0f0", "bg_light": "#ffffff", "text_primary": "#111111",
                                        "text_secondary": "#666666"}
    assert du._theme_from_props({"theme": {"bg_medium": 1, 2: None}}) == {"bg_medium": "1", "2": "None"}
    assert du._theme_from_props({"theme": ["x"]})["bg_light"] == "#ffffff"


@pytest.mark.parametrize(
    "pattern, index, expected",
    [("qty_{index}", 3, "qty_3"), ("r{i}_{i}", 10, "r10_10"), ("{code}_{index}", 0, "{code}_0"), ("plain", 1, "plain")],
)
def test_format_key(pattern, index, expected):
    assert du._format_key(pattern, index) == expected


def test_format_key_types():
    with pytest.raises(TypeError, match="^pattern must be a str, not int$"):
        du._format_key(1, 1)
    with pytest.raises(TypeError, match="^index must be a number, not str$"):
        du._format_key("x", "1")


# ---- variants and the repeat-rows node ---------------------------------------------------

def test_variant_choice(handlers):
    spec = {"repeat_items": [{"a": 1}]}
    columns = [{"field": "a"}]
    expected_generic = [header(("a", 10)), row(label_cell("1"))]
    assert du.expand_repeat_rows_node(rows_node(columns=columns), spec) == expected_generic
    assert du.expand_repeat_rows_node(rows_node(variant="unknown", columns=columns), spec) == expected_generic
    assert du.expand_repeat_rows_node(rows_node(variant="unknown"), spec) == []

    seen = []

    def handler(node, layout, items):
        seen.append((node, layout, items))
        return [{"widget": "tk.Label", "props": {"text": str(len(items))}}]

    du.register_repeat_rows_variant("generic", handler)
    node = rows_node(columns=columns)
    assert du.expand_repeat_rows_node(node, spec) == [{"widget": "tk.Label", "props": {"text": "1"}}]
    assert seen[0][0] is node and seen[0][1] is spec and seen[0][2] == [{"a": 1}]

    du.register_repeat_rows_variant("generic", None)  # a handler stored as null counts as none
    assert du.expand_repeat_rows_node(node, spec) == expected_generic

    du.register_repeat_rows_variant("tuple", lambda n, l, i: ())
    with pytest.raises(TypeError, match="must return a list"):
        du.expand_repeat_rows_node(rows_node(variant="tuple"), spec)
    with pytest.raises(TypeError, match="^name must be a str, not int$"):
        du.register_repeat_rows_variant(1, handler)


def test_items_key_and_trailing_children():
    spec = {"input": {"parts": [{"a": "x"}]}}
    node = rows_node(items_key="parts", columns=[{"field": "a"}], include_header=False)
    child = {"widget": "preset.never", "props": {"text": "{index}"}}
    node["children"] = [child, "dropped", {"widget": "compound.repeat_rows"}]
    result = du.expand_repeat_rows_node(node, spec)
    assert result == [row(label_cell("x")), child, {"widget": "compound.repeat_rows"}]
    assert result[1] is not child


def test_non_object_props_fail():
    with pytest.raises(AttributeError):
        du.expand_repeat_rows_node({"widget": "compound.repeat_rows", "props": ["x"]}, {})
    with pytest.raises(TypeError, match="^node must be a dict, not list$"):
        du.expand_repeat_rows_node([], {})


# ---- template rows ---------------------------------------------------------------------------

TEMPLATE_PRESETS = {
    "hdr": {"widget": "layout.frame", "props": {"text": "{index} header"}},
    "line": {
        "widget": "layout.frame",
        "id": "line_{index}",
        "props": {"text": "{code}-{name}", "values": ["{index}", "{code}"], "font": {"name": "{name}"}},
        "children": [{"widget": "tk.Entry", "component_key": "q_{i}", "layout": {"anchor": "{code}"}}, "{index}"],
    },
}


def template_node(**props):
    return rows_node(variant="json_template", **props)


def test_template_rows_exact_nodes():
    spec = {"presets": TEMPLATE_PRESETS,
            "repeat_items": [{"code": "A", "项目名称": "B"}, {"code": 0, "项目编码": "C9", "name": "N"}, "x"]}
    before = copy.deepcopy(spec)
    result = du.expand_repeat_rows_node(template_node(header_preset="hdr", row_preset="preset.line"), spec)
    assert result == [
        {"widget": "layout.frame", "props": {"text": "{index} header"}},  # the header is not filled
        {"widget": "layout.frame", "id": "line_0",
         "props": {"text": "A-B", "values": ["{index}", "{code}"], "font": {"name": "B"}},
         "children": [{"widget": "tk.Entry", "component_key": "q_0", "layout": {"anchor": "A"}}, "{index}"]},
        {"widget": "layout.frame", "id": "line_1",
         "props": {"text": "C9-N", "values": ["{index}", "{code}"], "font": {"name": "N"}},
         "children": [{"widget": "tk.Entry", "component_key": "q_1", "layout": {"anchor": "C9"}}, "{index}"]},
        {"widget": "layout.frame", "id": "line_2",
         "props": {"text": "-", "values": ["{index}", "{code}"], "font": {"name": ""}},
         "children": [{"widget": "tk.Entry", "component_key": "q_2", "layout": {"anchor": ""}}, "{index}"]},
    ]
    assert spec == before


@pytest.mark.parametrize(
    "props, expected_len",
    [
        ({"row_preset": "", "header_preset": "hdr"}, 0),
        ({"row_preset": "   ", "header_preset": "hdr"}, 0),
        ({"row_preset": "line"}, 2),
        ({"row_preset": "line", "header_preset": "hdr", "include_header": 0}, 2),
        ({"row_preset": " line ", "header_preset": " preset.hdr "}, 3),
    ],
)
def test_template_rows_header_and_names(props, expected_len):
    spec = {"presets": TEMPLATE_PRESETS, "repeat_items": [{"code": "A"}, {"code": "B"}]}
    assert len(du.expand_repeat_rows_node(template_node(**props), spec)) == expected_len
    same = dict(props, row_preset="preset." + props["row_preset"].strip()) if props["row_preset"].strip() else props
    assert du.expand_repeat_rows_node(template_node(**same), spec) == \
        du.expand_repeat_rows_node(template_node(**props), spec)


def test_template_rows_with_a_missing_preset():
    spec = {"presets": "not a map", "repeat_items": [{}, {}]}
    result = du.expand_repeat_rows_from_presets(template_node(row_preset="ghost", header_preset="ghost"), spec,
                                                du.repeat_items_from_layout(spec))
    assert result == [{"widget": "preset.ghost"}] * 3


def test_template_rows_keep_the_shape_of_tabs():
    presets = {"tabbed": {"widget": "ttk.Notebook", "props": {"tabs": [
        {"title": "T{index}"}, {"title": "W", "widgets": [{"widget": "preset.cell"}, 1]}]}},
        "cell": {"widget": "tk.Label"}}
    spec = {"presets": presets, "repeat_items": [{"code": "A"}]}
    assert du.expand_repeat_rows_node(template_node(row_preset="tabbed"), spec) == [
        {"widget": "ttk.Notebook", "props": {"tabs": [
            {"title": "T{index}", "widgets": []}, {"title": "W", "widgets": [{"widget": "tk.Label"}]}]}}]


def test_substitute_widget_tree():
    template = {"widget": "x", "props": {"text": "{index}{i}{code}{name}", "n": 1}, "children": ["{i}", {"t": "{i}"}]}
    before = copy.deepcopy(template)
    assert du._substitute_widget_tree(template, 4, {"code": 0, "项目编码": "", "name": "nm"}) == \
        {"widget": "x", "props": {"text": "44nm", "n": 1}, "children": ["{i}", {"t": "4"}]}
    assert template == before
    with pytest.raises(TypeError, match="^item must be a dict, not int$"):
        du._substitute_widget_tree(template, 0, 5)
    with pytest.raises(TypeError, match="^items must be a list, not dict$"):
        du.expand_repeat_rows_from_presets({}, {}, {})


# ---- the dynamic expansion driver --------------------------------------------------------------

def make_spec(**extra):
    spec = {
        "presets": {
            "title": {"widget": "tk.Label", "props": {"text": "T", "font": ["Arial", 12]}},
            "panel": {"widget": "layout.frame", "children": [{"widget": "preset.title"}, {"widget": "preset.late"}]},
            "late": {"widget": "tk.Entry"},
            "rows": {"widget": "compound.repeat_rows", "props": {"columns": [{"field": "a"}], "include_header": False}},
            "odd": "kept",
        },
        "repeat_items": [{"a": 1}, {"a": 2}],
        "pages": [
            {"id": "p1", "sections": [
                {"id": "s1", "widgets": [
                    {"widget": "preset.title", "id": "t1"},
                    "text element",
                    {"widget": "preset.rows"},
                    {"widget": "tk.Frame", "children": [
                        {"widget": "compound.repeat_rows", "props": {"variant": "none"}},
                        {"widget": "preset.title", "props": {"text": "inner"}},
                    ]},
                    {"widget": "compound.repeat_rows", "props": {"columns": [{"field": "a"}], "include_header": 0},
                     "children": [{"widget": "preset.title"}]},
                    {"widget": "tk.Label", "id": "after"},
                ]},
                {"id": "s2", "widgets": {"not": "a list"}},
                "not a section",
            ]},
            {"id": "p2", "sections": [{"id": "s", "widgets": [{"widget": "preset.title", "id": "t2"}]}]},
            "not a page",
        ],
    }
    spec.update(extra)
    return spec


def test_expand_layout_dynamic(composite_calls):
    spec = make_spec()
    assert du.expand_layout_dynamic(spec) is spec
    title = {"widget": "tk.Label", "props": {"text": "T", "font": ["Arial", 12]}}
    presets = spec["presets"]
    assert presets["panel"] == {"widget": "layout.frame", "children": [title, {"widget": "tk.Entry"}]}
    assert presets["rows"]["widget"] == "compound.repeat_rows" and presets["odd"] == "kept"
    widgets = spec["pages"][0]["sections"][0]["widgets"]
    assert widgets == [
        dict(title, id="t1"),
        "text element",
        row(label_cell("1")), row(label_cell("2")),
        {"widget": "tk.Frame", "children": [{"widget": "tk.Label", "props": {"text": "inner", "font": ["Arial", 12]}}]},
        row(label_cell("1")), row(label_cell("2")), {"widget": "preset.title"},  # spliced rows are not walked
        {"widget": "tk.Label", "id": "after"},
    ]
    assert spec["pages"][0]["sections"][1]["widgets"] == {"not": "a list"}
    assert spec["pages"][1]["sections"][0]["widgets"] == [dict(title, id="t2")]
    # The composite expansion runs last, on the expanded spec.
    assert len(composite_calls) == 1 and composite_calls[0]["pages"] == spec["pages"]
    # Each use of a preset is an independent tree.
    widgets[0]["props"]["font"].append("bold")
    assert spec["pages"][1]["sections"][0]["widgets"][0]["props"]["font"] == ["Arial", 12]
    assert presets["title"]["props"]["font"] == ["Arial", 12]


def test_expand_layout_dynamic_resolves_references_again(composite_calls, spec_dir, tmp_path):
    write(tmp_path / "a" / "b" / "presets.json", {"p": {"widget": "tk.Label"}})
    spec = dict(spec_dir, presets="@presets.json", pages=[{"id": "x", "sections": [{"widgets": [{"widget": "preset.p"}]}]}])
    du.expand_layout_dynamic(spec)
    assert spec["pages"][0]["sections"][0]["widgets"] == [{"widget": "tk.Label"}]


@pytest.mark.parametrize("presets", [None, {}, [], ""])
def test_empty_presets_become_an_empty_map(composite_calls, presets):
    spec = {"presets": presets, "pages": []}
    du.expand_layout_dynamic(spec)
    assert spec["presets"] == {}


def test_presets_seen_by_a_variant_are_the_unexpanded_ones(composite_calls, handlers):
    seen = []
    du.register_repeat_rows_variant("peek", lambda node, layout, items: seen.append(layout["presets"]) or [])
    spec = {"presets": {"a": {"widget": "layout.frame", "children": [{"widget": "compound.repeat_rows",
                                                                      "props": {"variant": "peek"}}]}},
            "pages": []}
    original = spec["presets"]
    du.expand_layout_dynamic(spec)
    assert seen == [original] and seen[0] is original
    assert spec["presets"]["a"]["children"] == []


@pytest.mark.parametrize("drop", ["pages", "sections"])
def test_variant_that_empties_the_page_lists(composite_calls, handlers, drop):
    # A variant sees the whole spec and may change its page lists mid-walk: the
    # walk follows the lists as they are then, the section in hand included.
    def wipe(node, layout, items):
        if drop == "pages":
            del layout["pages"][:]
        else:
            for page in layout["pages"]:
                del page["sections"][:]
        return [{"widget": "tk.Label"}]

    du.register_repeat_rows_variant("wipe", wipe)
    rows = {"widget": "compound.repeat_rows", "props": {"variant": "wipe"}}
    spec = {"presets": {}, "pages": [{"id": "p", "sections": [{"id": "s1", "widgets": [rows]},
                                                              {"id": "s2", "widgets": [rows]}]},
                                     {"id": "q", "sections": [{"id": "s3", "widgets": [rows]}]}]}
    kept = spec["pages"][0]["sections"][0]
    du.expand_layout_dynamic(spec)
    assert kept["widgets"] == [{"widget": "tk.Label"}]


def test_expansion_errors(composite_calls, monkeypatch):
    with pytest.raises(TypeError, match="^layout must be a dict, not str$"):
        du.expand_layout_dynamic("spec")
    with pytest.raises(TypeError):
        du.expand_layout_dynamic({"pages": 5})
    with pytest.raises(ValueError, match="refers to itself"):
        du.expand_layout_dynamic({"presets": {"me": {"children": [{"widget": "preset.me"}]}},
                                  "pages": [{"sections": [{"widgets": [{"widget": "preset.me"}]}]}]})

    # Without the composite expansion the step fails after the earlier steps ran.
    monkeypatch.setitem(sys.modules, "zornkit.composite_unfolding", None)
    spec = {"presets": {"t": {"widget": "tk.Label"}}, "pages": [{"sections": [{"widgets": [{"widget": "preset.t"}]}]}]}
    with pytest.raises(ImportError):
        du.expand_layout_dynamic(spec)
    assert spec["pages"][0]["sections"][0]["widgets"] == [{"widget": "tk.Label"}]

    # Without the facade the first widget list fails.
    monkeypatch.setitem(sys.modules, "zornkit.bar_presets", None)
    with pytest.raises(ImportError):
        du._expand_children_list([], {}, {})


def test_children_list_helpers():
    presets = {"t": {"widget": "tk.Label"}}
    plain = [1, [2]]
    result = du._expand_children_list(plain + [{"widget": "preset.t", "children": [[3], {"widget": "preset.t"}]}],
                                      {}, presets)
    assert result == [1, [2], {"widget": "tk.Label", "children": [[3], {"widget": "tk.Label"}]}]
    assert result[1] is plain[1]  # top-level non-map elements are kept as they are
    tree = du._expand_preset_tree({"widget": "preset.t", "children": [{"widget": "preset.t"}]}, {}, presets)
    assert tree == {"widget": "preset.t", "children": [{"widget": "tk.Label"}]}  # the top node is not resolved
    with pytest.raises(TypeError, match="^children must be a list, not dict$"):
        du._expand_children_list({}, {}, {})


def test_module_loads_without_the_facade():
    code = (
        "import sys; sys.modules['zornkit.bar_presets'] = None\n"
        "from zornkit import document_unrolling as du\n"
        "print(sorted(du._VARIANT_HANDLERS))\n"
        "try:\n    du._expand_children_list([], {}, {})\nexcept ImportError:\n    print('import error')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split("\n")[:2] == ["['json_template']", "import error"]


def test_builtin_registration_without_the_variant_or_with_a_broken_facade(handlers, monkeypatch):
    import importlib.abc

    monkeypatch.setitem(sys.modules, "zornkit.bar_presets", types.ModuleType("zornkit.bar_presets"))
    handlers.clear()
    du._register_builtin_variants()
    assert list(handlers) == ["json_template"]

    class Broken(importlib.abc.MetaPathFinder):
        def find_spec(self, name, path=None, target=None):
            if name == "zornkit.bar_presets":
                raise AttributeError("broken facade")
            return None

    monkeypatch.delitem(sys.modules, "zornkit.bar_presets")
    monkeypatch.setattr(sys, "meta_path", [Broken()] + sys.meta_path)
    with pytest.raises(AttributeError, match="broken facade"):
        du._register_builtin_variants()


def test_ctrl_c_while_the_facade_initialises_is_no_missing_facade(handlers, monkeypatch):
    import importlib.abc
    import importlib.machinery

    class Interrupted(importlib.abc.MetaPathFinder, importlib.abc.Loader):
        # As an extension module reports Ctrl-C in its initialisation.
        def find_spec(self, name, path=None, target=None):
            return importlib.machinery.ModuleSpec(name, self) if name == "zornkit.bar_presets" else None

        def exec_module(self, module):
            raise ImportError("Encountered an error while initializing the extension.") from KeyboardInterrupt()

    monkeypatch.delitem(sys.modules, "zornkit.bar_presets")
    monkeypatch.setattr(sys, "meta_path", [Interrupted()] + sys.meta_path)
    with pytest.raises(KeyboardInterrupt):
        du._register_builtin_variants()


def test_builtin_registration_again(handlers):
    handlers.clear()
    du._register_builtin_variants()
    assert handlers == {"json_template": du.expand_repeat_rows_from_presets,
                        "cost_billing": bar_presets.expand_repeat_rows_cost_billing}
