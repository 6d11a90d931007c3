"""Structure validation of a loaded screen spec and the optional JSON Schema check."""

from __future__ import annotations

import copy
import json
import sys
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import zornkit.document_checks as dc

PAGE = {"id": "p", "sections": []}


def spec_with_widgets(*widgets):
    return {"pages": [{"id": "p", "sections": [{"id": "s", "widgets": list(widgets)}]}]}


@pytest.mark.parametrize("pages", ["missing", None, {"id": "p"}, []])
def test_pages_must_be_a_non_empty_list(pages):
    layout = {"chrome": {"header": {"widgets": [{}]}}}
    if pages != "missing":
        layout["pages"] = pages
    assert dc.validate_layout_structure(layout) == ["根节点需要非空 pages[]"]


@pytest.mark.parametrize(
    "page, problems",
    [
        ("text", ["pages[0] 必须是 object"]),
        ({"title": "t"}, ["pages[0] 缺少 id"]),
        ({"id": ""}, ["pages[0] 缺少 id"]),
        ({"id": " \t"}, ["pages[0] 缺少 id"]),
        ({"id": 0}, []),
        ({"id": None}, []),
        ({"id": "p", "sections": "text"}, []),
        ({"id": "p", "sections": 5}, []),
        ({"id": "p", "sections": [5, {"widgets": {"widget": "bad"}}, {"widgets": "bad"}]}, []),
        ({"sections": [{"widgets": [{"widget": "Bad"}]}]},
         ["pages[0] 缺少 id", "pages[0].sections[0].widgets[0]: 未知 widget 类型 'Bad'"]),
    ],
)
def test_page_problems(page, problems):
    assert dc.validate_layout_structure({"pages": [page]}) == problems


def test_page_indices_count_every_entry():
    layout = {"pages": ["x", {"title": "no id"}, PAGE]}
    assert dc.validate_layout_structure(layout) == ["pages[0] 必须是 object", "pages[1] 缺少 id"]


@pytest.mark.parametrize(
    "widget, problem",
    [
        ("missing", ": 缺少 widget"),
        ("", ": 缺少 widget"),
        ("   ", ": 缺少 widget"),
        ("Button", ": 未知 widget 类型 'Button'"),
        ("TK.Button", ": 未知 widget 类型 'TK.Button'"),
        (5, ": 未知 widget 类型 '5'"),
        (None, ": 未知 widget 类型 'None'"),
        ("it's", ": 未知 widget 类型 \"it's\""),
        ("compound.labeled_entry_row", ": compound 类型 'compound.labeled_entry_row' 应在加载期展开；若仍出现请检查 composite_unfolding"),
        ("compound.", ": compound 类型 'compound.' 应在加载期展开；若仍出现请检查 composite_unfolding"),
        ("tk.", None),
        (" ttk.Entry ", None),
        ("layout.anything", None),
        ("preset.row", None),
        ("intro.banner", None),
    ],
)
def test_widget_types(widget, problem):
    node = {} if widget == "missing" else {"widget": widget}
    errors = []
    dc._check_widget(node, "here", errors)
    assert errors == ([] if problem is None else ["here" + problem])


def test_nested_paths_depth_first():
    deep = {"widget": "tk.Frame", "children": [
        {"widget": "tk.Frame", "children": ["skip", 1, 2, {"widget": "nope"}]}]}
    layout = {"pages": [{"id": "p", "sections": [
        {"id": "s0", "widgets": []},
        {"id": "s1", "widgets": [{"widget": "tk.Label"}, "x", deep]},
    ]}]}
    assert dc.validate_layout_structure(layout) == [
        "pages[0].sections[1].widgets[2].children[0].children[3]: 未知 widget 类型 'nope'"]
    untyped = {"children": [{"widget": "Bad"}, {"children": {"widget": "Bad"}}, {"children": "x"}]}
    assert dc.validate_layout_structure(spec_with_widgets(untyped)) == [
        "pages[0].sections[0].widgets[0]: 缺少 widget",
        "pages[0].sections[0].widgets[0].children[0]: 未知 widget 类型 'Bad'",
        "pages[0].sections[0].widgets[0].children[1]: 缺少 widget",
        "pages[0].sections[0].widgets[0].children[2]: 缺少 widget",
    ]


def test_chrome_blocks():
    layout = {"pages": [PAGE], "chrome": {
        "header": {"widgets": [{"props": {}}, {"widget": "tk.Label"}]},
        "pack_order": ["header"],
        "toolbar": {"widgets": {"widget": "bad"}},
        "main_paned": {"nav_pane": {"widgets": [{"widget": "bad"}]}},
        "display_strip": {"widgets": [{"widget": "tk.Frame", "children": [{"widget": "Bad"}]}]},
    }}
    assert dc.validate_layout_structure(layout) == [
        "chrome.header.widgets[0]: 缺少 widget",
        "chrome.display_strip.widgets[0].children[0]: 未知 widget 类型 'Bad'",
    ]
    assert dc.validate_layout_structure({"pages": [PAGE], "chrome": ["header"]}) == []


def test_walk_widgets_appends():
    errors = ["earlier"]
    dc._walk_widgets([{"widget": "x"}], "base", errors)
    assert errors == ["earlier", "base[0]: 未知 widget 类型 'x'"]


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda: dc.validate_layout_structure([]), "layout"),
        (lambda: dc.validate_layout_schema("x"), "layout"),
        (lambda: dc.validate_layout_or_raise(None), "layout"),
        (lambda: dc._walk_widgets({}, "b", []), "nodes"),
        (lambda: dc._walk_widgets([], 1, []), "base"),
        (lambda: dc._walk_widgets([], "b", ()), "errors"),
        (lambda: dc._check_widget([], "p", []), "node"),
        (lambda: dc._check_widget({}, None, []), "path"),
        (lambda: dc._check_widget({}, "p", None), "errors"),
    ],
)
def test_argument_types(call, argument):
    with pytest.raises(TypeError, match=f"^{argument} must be"):
        call()


def test_constants():
    assert dc._KNOWN_WIDGET_PREFIXES == ("tk.", "ttk.", "layout.", "preset.", "intro.")
    assert dc._RUNTIME_COMPOUNDS == frozenset()


def test_deep_nesting_ends_in_an_exception():
    node = {"widget": "tk.Frame"}
    for _ in range(100_000):
        node = {"widget": "tk.Frame", "children": [node]}
    with pytest.raises(RecursionError):
        dc.validate_layout_structure(spec_with_widgets(node))


# ---- combined check ------------------------------------------------------------------------


def test_or_raise_passes_and_changes_nothing():
    layout = spec_with_widgets({"widget": "tk.Label", "props": {"text": "x"}})
    before = copy.deepcopy(layout)
    assert dc.validate_layout_or_raise(layout) is None
    assert layout == before


def test_or_raise_lists_at_most_twenty():
    layout = spec_with_widgets(*[{"widget": f"bad{i}"} for i in range(25)])
    with pytest.raises(ValueError) as info:
        dc.validate_layout_or_raise(layout)
    lines = str(info.value).split("\n")
    assert lines[0] == "screen_spec.json 校验失败:"
    assert lines[1:] == [f"  - pages[0].sections[0].widgets[{i}]: 未知 widget 类型 'bad{i}'" for i in range(20)]


# ---- schema check --------------------------------------------------------------------------


@pytest.fixture
def schema_home(tmp_path, monkeypatch):
    """Point the module at a directory of our own; `write` puts a schema file there."""
    monkeypatch.setattr(dc, "__file__", str(tmp_path / "document_checks.abi3.so"))

    def write(schema):
        path = tmp_path / "schemas" / "screen_spec.schema.json"
        path.parent.mkdir(exist_ok=True)
        path.write_text(schema if isinstance(schema, str) else json.dumps(schema), encoding="utf-8")
        return path
    return write


NEEDS_TITLE = {"type": "object", "properties": {"pages": {"items": {"required": ["title"]}}}}


SECTIONS_LIST = {"type": "object", "properties": {"pages": {"items": {"properties": {"sections": {"type": "array"}}}}}}
TOP_TITLE = {"type": "object", "required": ["title"]}


# The entry is the validator's words alone, and so is the raised message; the error
# carries the place the words apply to beside them.
@pytest.mark.parametrize("schema, layout, entry, where", [
    (NEEDS_TITLE, {"pages": [{"id": "a"}, {"id": "b"}]}, "'title' is a required property", "pages[0]"),
    (SECTIONS_LIST, {"pages": [{"id": "a"}, {"id": "b", "sections": "x"}]}, "'x' is not of type 'array'",
     "pages[1].sections"),
    # the spec as a whole: the message names what it lacks
    (TOP_TITLE, {"pages": [{"id": "a"}]}, "'title' is a required property", ""),
])
def test_schema_breach_gives_one_entry(schema_home, schema, layout, entry, where):
    schema_home(schema)
    assert dc.validate_layout_schema(layout) == [entry]
    with pytest.raises(ValueError) as info:
        dc.validate_layout_or_raise(layout)
    assert str(info.value) == f"screen_spec.json 校验失败:\n  - {entry}"
    assert info.value.spec_place == where


def test_schema_problem_comes_after_structure_problems(schema_home):
    schema_home(NEEDS_TITLE)
    layout = {"pages": [{"id": "a", "sections": [{"widgets": [{}]}]}]}
    with pytest.raises(ValueError) as info:
        dc.validate_layout_or_raise(layout)
    assert str(info.value).split("\n")[1:] == [
        "  - pages[0].sections[0].widgets[0]: 缺少 widget", "  - 'title' is a required property"]
    assert info.value.spec_place == "pages[0]"
    crowded = spec_with_widgets(*[{} for _ in range(20)])
    crowded["pages"][0].pop("id")
    with pytest.raises(ValueError) as info:
        dc.validate_layout_or_raise(crowded)
    assert "required property" not in str(info.value)
    assert not hasattr(info.value, "spec_place")  # the problem it names is not listed


def test_schema_skipped_without_library_or_file(schema_home, monkeypatch):
    layout = {"pages": [{"id": "a"}]}
    assert dc.validate_layout_schema(layout) == []  # no file in the directory
    schema_home(NEEDS_TITLE)
    monkeypatch.setitem(sys.modules, "jsonschema", None)
    assert dc.validate_layout_schema(layout) == []
    dc.validate_layout_or_raise(layout)


def test_schema_skipped_when_the_library_cannot_import_its_own_dependency(schema_home, monkeypatch, tmp_path):
    schema_home(NEEDS_TITLE)
    broken = tmp_path / "broken_library"
    broken.mkdir()
    (broken / "jsonschema.py").write_text("import zk_dependency_that_is_not_installed\n")
    monkeypatch.syspath_prepend(str(broken))
    monkeypatch.delitem(sys.modules, "jsonschema", raising=False)
    layout = {"pages": [{"id": "a"}]}
    assert dc.validate_layout_schema(layout) == []
    dc.validate_layout_or_raise(layout)


def test_schema_read_at_every_call(schema_home):
    layout = {"pages": [{"id": "a"}]}
    schema_home({})
    assert dc.validate_layout_schema(layout) == []
    schema_home(NEEDS_TITLE)
    assert dc.validate_layout_schema(layout) == ["'title' is a required property"]


@pytest.mark.parametrize(
    "content, error",
    [("{oops", json.JSONDecodeError), ('{"type": 12}', Exception)],
)
def test_broken_schema_file_fails(schema_home, content, error):
    schema_home(content)
    with pytest.raises(error):
        dc.validate_layout_or_raise({"pages": [{"id": "a"}]})


@pytest.mark.parametrize("schema", [
    {"minItems": -1},
    {"properties": {"pages": {"minItems": -2}}},
    {"$defs": {"unused": {"maxLength": -1}}},
    {"properties": {"pages": {"items": {"required": ["id", "id"]}}}},
    {"type": ["object", "object"]},
    {"title": 5, "type": "object"},
    {"$comment": ["x"]},
    {"examples": {}},
    {"properties": {"pages": {"deprecated": 0}}},
    {"$id": "https://x.invalid/s#part"},
])
def test_invalid_schema_fails_even_where_the_spec_would_pass(schema_home, schema):
    from jsonschema.exceptions import SchemaError

    schema_home(schema)
    for _ in range(2):  # a failed check is not remembered as a pass
        with pytest.raises(SchemaError):
            dc.validate_layout_schema({"pages": [{"id": "a"}]})
        with pytest.raises(SchemaError):
            dc.validate_layout_or_raise({"pages": [{"id": "a"}]})


def test_valid_schema_annotations_leave_the_native_check_deciding(schema_home):
    schema_home({"$schema": "https://json-schema.org/draft/2020-12/schema", "$id": "https://x.invalid/s#",
                 "title": "t", "$comment": "c", "examples": [], "deprecated": False, "default": 5,
                 "type": ["object", "null"], "required": [], "minProperties": 0,
                 "$defs": {"p": {"required": ["id"]}}, "properties": {"pages": {"items": {"$ref": "#/$defs/p"}}}})
    assert dc.validate_layout_schema({"pages": [{"id": "a"}]}) == []
    assert dc._schema_validators[2] is not None


SCHEMA_VALUES = st.recursive(
    st.none() | st.booleans() | st.integers(-2, 3) | st.sampled_from(["", "object", "string", "#", "#/$defs/a",
                                                                     "#/a b", "x#y", "https://x.invalid/"]),
    lambda inner: st.lists(inner, max_size=3)
    | st.dictionaries(st.sampled_from(["a", "minItems", "required", "type", "title", "$ref", "items", "not",
                                       "properties", "$defs", "anyOf", "$id", "examples", "deprecated"]),
                      inner, max_size=3),
    max_leaves=12)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(schema=SCHEMA_VALUES.filter(lambda v: isinstance(v, dict)))
def test_only_a_valid_schema_is_let_through(schema_home, schema):
    from jsonschema.exceptions import SchemaError
    from jsonschema.validators import validator_for

    schema_home(schema)
    try:
        validator_for(schema).check_schema(schema)
    except SchemaError:
        with pytest.raises(SchemaError):
            dc.validate_layout_schema({"pages": [{"id": "a"}]})
        return
    try:
        dc.validate_layout_schema({"pages": [{"id": "a"}]})
    except Exception as error:  # a valid schema may still point at nothing ($ref)
        assert not isinstance(error, SchemaError), schema


# ---- the shipped schema file -------------------------------------------------------------------

SHIPPED = Path(dc.__file__).resolve().parent / "schemas" / "screen_spec.schema.json"


def test_shipped_schema_is_installed_and_valid():
    import jsonschema

    schema = json.loads(SHIPPED.read_text(encoding="utf-8"))
    jsonschema.validators.validator_for(schema).check_schema(schema)


ACCEPTED = [
    {"pages": [{"id": "a"}]},
    {"pages": [{"id": 0, "title": None, "nav_visible": 0, "sections": None}]},
    {"pages": [{"id": None, "sections": [{"id": "s", "widgets": None}, 5, "x"]}]},
    {"pages": [{"id": "a", "sections": [{"widgets": [1, "x", {"widget": "tk.Frame", "children": None,
                                                             "props": None, "layout": {"manager": "grid"}}]}]}]},
    {"pages": [{"id": "a"}], "_meta": "kept", "_path": "/x/spec.json", "input": [1], "templates_dir": 5,
     "export_slots_manifest": 1, "theme": {"bg": "#fff"}, "chrome": {"pack_order": ["header"], "profile": "x",
                                                                       "header": {"widgets": []}}},
    {"pages": [{"id": "a", "template": "t", "extends": None, "sections_merge": "replace"}], "presets": {"row": None}},
]

# The structure check passes over a section `widgets` or node `children` that is not a list; so does the schema.
ACCEPTED += [
    {"pages": [{"id": "a", "sections": [{"widgets": {"widget": "tk.Label"}}]}]},
    {"pages": [{"id": "a", "sections": [{"widgets": [{"widget": "tk.Frame", "children": "x"}]}]}]},
]

REFUSED = [
    [],
    {"pages": []},
    {"pages": {"id": "a"}},
    {"pages": ["a"]},
    {"pages": [{"title": "no id"}]},
    {"pages": [{"id": "a", "sections": "abc"}]},
    {"pages": [{"id": "a", "sections": {"id": "s"}}]},
    {"pages": [{"id": "a", "sections": [{"widgets": [{"widget": 5}]}]}]},
    {"pages": [{"id": "a", "sections": [{"widgets": [{"widget": "tk.Label", "props": [1]}]}]}]},
    {"pages": [{"id": "a"}], "chrome": ["header"]},
    {"pages": [{"id": "a"}], "chrome": {"header": {"widgets": "x"}}},
    {"pages": [{"id": "a"}], "presets": ["row"]},
]


@pytest.mark.parametrize("layout", ACCEPTED)
def test_shipped_schema_accepts(layout):
    import jsonschema

    jsonschema.validate(layout, json.loads(SHIPPED.read_text(encoding="utf-8")))
    if isinstance(layout, dict):
        assert dc.validate_layout_schema(layout) == []


@pytest.mark.parametrize("layout", REFUSED)
def test_shipped_schema_refuses_garbage(layout):
    import jsonschema

    with pytest.raises(jsonschema.ValidationError):
        jsonschema.validate(layout, json.loads(SHIPPED.read_text(encoding="utf-8")))
    if isinstance(layout, dict):
        assert len(dc.validate_layout_schema(layout)) == 1


# ---- compiled schema cache and the fast validator ----------------------------------------------


NATIVE_CASES = [
    ({"type": "object", "properties": {"n": {"type": "integer"}}}, [{"n": 1}, {"n": 1.0}, {"n": 1.5}, {"n": True},
                                                                      {"n": "1"}, {"m": 1}]),
    ({"properties": {"a": {"type": ["array", "null"], "minItems": 1, "maxItems": 2, "items": {"type": "string"}}}},
     [{"a": None}, {"a": []}, {"a": ["x"]}, {"a": ["x", 1]}, {"a": ["x", "y", "z"]}, {"a": ("x",)}, {"a": "xy"}]),
    ({"required": ["id"], "additionalProperties": {"type": "number"}, "properties": {"id": {"minLength": 2}},
      "maxProperties": 2}, [{"id": "ab"}, {"id": "a"}, {"id": "ab", "x": 1.5}, {"id": "ab", "x": False},
                            {"id": "ab", "x": 1, "y": 2}, {"x": 1}, {"id": "漢字"}, {"id": "ab", "x": 2 ** 70}]),
    ({"$defs": {"node": {"properties": {"kids": {"items": {"$ref": "#/$defs/node"}}, "w": {"type": "string"}}}},
      "$ref": "#/$defs/node"}, [{"kids": [{"w": "a", "kids": [{"w": "b"}]}]}, {"kids": [{"kids": [{"w": 5}]}]}]),
    ({"properties": {"v": {"anyOf": [{"type": "string"}, {"type": "integer"}], "not": {"maxLength": 0}}}},
     [{"v": "a"}, {"v": ""}, {"v": 3}, {"v": 2.5}, {"v": [1]}]),
    ({"properties": {"v": {"oneOf": [{"minimum": 0}, {"type": "integer"}]}}}, [{"v": 1}, {"v": -1}, {"v": 0.5}]),
    ({"properties": {"v": {"allOf": [{"type": "object"}, {"minProperties": 1}]}, "f": False, "t": True}},
     [{"v": {}}, {"v": {"a": 1}}, {"f": 1}, {"t": 1}]),
    # maps of many keys: their property values are looked up by name
    ({"properties": {"n": {"type": "integer"}, "s": {"type": "string"}}},
     [{"n": 1, **{f"k{i}": i for i in range(20)}}, {**{f"k{i}": i for i in range(20)}, "n": "x"},
      {"s": "a", "n": 2, **{f"k{i}": None for i in range(16)}}, {"s": 1, **{f"k{i}": i for i in range(15)}}]),
]


@pytest.mark.parametrize("schema, instances", NATIVE_CASES)
def test_native_check_agrees_with_jsonschema(schema_home, schema, instances):
    import jsonschema

    schema_home(schema)
    reference = jsonschema.validators.validator_for(schema)(schema)
    for layout in instances:
        assert dc.validate_layout_schema(layout) == [e.message for e in reference.iter_errors(layout)][:1], layout
    assert (dc._schema_validators[2] is not None) == ("minimum" not in json.dumps(schema))


@pytest.mark.parametrize("layout", [x for x in ACCEPTED + REFUSED if isinstance(x, dict)])
def test_shipped_schema_messages_are_the_reference_validators(layout, monkeypatch):
    import jsonschema

    schema = json.loads(SHIPPED.read_text(encoding="utf-8"))
    expected = [e.message for e in jsonschema.validators.validator_for(schema)(schema).iter_errors(layout)][:1]
    monkeypatch.setattr(dc, "_schema_validators", None)
    assert dc.validate_layout_schema(layout) == expected
    assert dc._schema_validators[2] is not None  # the shipped schema keeps to the shared keywords


@pytest.mark.parametrize("schema", [
    {"properties": {"pages": {"items": {"properties": {"id": {"pattern": "^p"}}}}}},
    {"$defs": {"p": {"required": ["title"]}}, "properties": {"pages": {"items": {"$ref": "#/$defs/p", "type": "object"}}}},
    {"properties": {"pages": {"uniqueItems": True}}},
    {"$schema": "http://json-schema.org/draft-04/schema#", "properties": {"pages": {"minItems": 3}}},
    {"properties": {"pages": {"items": {"$id": "https://x.invalid/p", "required": ["title"]}}}},
])
def test_schemas_beyond_the_shared_keywords_use_the_reference_validator(schema_home, schema):
    schema_home(schema)
    layout = {"pages": [{"id": "a"}, {"id": "a"}]}
    import jsonschema

    expected = [e.message for e in jsonschema.validators.validator_for(schema)(schema).iter_errors(layout)][:1]
    assert dc.validate_layout_schema(layout) == expected
    assert dc._schema_validators[2] is None


@pytest.mark.parametrize("leaf_props, expected", [({"text": "x"}, []), (5, ["5 is not of type 'object', 'null'"])])
def test_the_reference_validator_follows_the_deepest_nesting_the_loader_allows(schema_home, leaf_props, expected):
    # A keyword beyond the shared ones leaves the whole spec to the reference validator.
    schema_home(json.loads(SHIPPED.read_text(encoding="utf-8")) | {"uniqueItems": False})
    node = {"widget": "tk.Label", "props": leaf_props}
    for _ in range(500):
        node = {"widget": "tk.Frame", "children": [node]}
    limit = sys.getrecursionlimit()
    assert dc.validate_layout_schema(spec_with_widgets(node)) == expected
    assert dc._schema_validators[2] is None
    assert sys.getrecursionlimit() == limit


def test_compiled_validators_follow_the_file_text(schema_home, monkeypatch):
    import jsonschema.validators

    built = []
    real = jsonschema.validators.validator_for

    def counting(schema, *args, **kwargs):
        if isinstance(schema, dict) and "pages" in json.dumps(schema):  # ours, not the library's own meta-schemas
            built.append(schema)
        return real(schema, *args, **kwargs)

    monkeypatch.setattr(jsonschema.validators, "validator_for", counting)
    layout = {"pages": [{"id": "a"}]}
    schema_home(NEEDS_TITLE)
    assert dc.validate_layout_schema(layout) == ["'title' is a required property"]
    assert dc.validate_layout_schema(layout) == ["'title' is a required property"]
    assert len(built) == 1  # same text: checked and compiled once
    needs_name = {"properties": {"pages": {"items": {"required": ["name"]}}}}
    schema_home(needs_name)
    assert dc.validate_layout_schema(layout) == ["'name' is a required property"]
    schema_home(json.dumps(needs_name, indent=2))  # same schema, other text: built again
    assert dc.validate_layout_schema(layout) == ["'name' is a required property"]
    assert len(built) == 3
    schema_home('{"type": 12}')
    with pytest.raises(Exception):
        dc.validate_layout_schema(layout)  # a broken schema never reuses the last good validator
    schema_home({})
    assert dc.validate_layout_schema(layout) == []


def test_a_schema_changed_between_two_loads_takes_effect(schema_home, tmp_path):
    import zornkit.spec_setup as spec_setup

    spec = tmp_path / "spec.json"
    spec.write_text(json.dumps({"pages": [{"id": "a", "title": "A"}]}), encoding="utf-8")
    schema_home({})
    spec_setup.init_layout(str(spec))
    schema_home(NEEDS_TITLE | {"properties": {"pages": {"items": {"required": ["name"]}}}})
    with pytest.raises(ValueError, match="'name' is a required property"):
        spec_setup.init_layout(str(spec))
    schema_home({})
    assert spec_setup.init_layout(str(spec))["pages"][0]["id"] == "a"
