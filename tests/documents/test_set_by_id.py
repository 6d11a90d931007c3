"""Writes by element id turned into merge_components keyword arguments."""

import math

import pytest

import zornkit.spec_setup as spec_setup
from spec_fakes import harness_defaults, load_spec, nav_listbox, page, pipeline, widget  # noqa: F401

DEFAULTS = {"quantity": 0, "flag": False, "rate": 0.0, "name": "", "rows": [], "blank": None}


@pytest.fixture
def spec(load_spec, harness_defaults):
    harness_defaults(DEFAULTS)
    return load_spec({
        "chrome": nav_listbox("nav"),
        "pages": [
            page("home", widget("qty", "quantity"), widget("flag_w", "flag"), widget("rate_w", "rate")),
            page("calc", widget("name_w", "name"), widget("rows_w", "rows"), widget("blank_w", "blank"),
                 widget("pick", "listbox", "tk.Listbox", items=["A", "B", "C"])),
            page("settings", widget("free_w", "free_key"), widget("numbers", "listbox", items=[10, 20]),
                 widget("empty_box", "listbox", items=[]), widget("bare_box", "listbox")),
        ],
    })


def convert(element_id, value):
    return spec_setup.merge_components_kwargs_for_element_id(element_id, value)


BIG = 2**53 + 1


@pytest.mark.parametrize("key, raw, expected", [
    # integer default: exact integers, text read as a number and truncated
    ("quantity", 7, 7),
    ("quantity", "12", 12),
    ("quantity", 3.9, 3),
    ("quantity", " 3.9 ", 3),
    ("quantity", "-2.7", -2),
    ("quantity", "1e3", 1000),
    ("quantity", str(BIG), BIG),
    ("quantity", " 123456789012345678901234567890 ", 123456789012345678901234567890),
    ("quantity", 2**70, 2**70),
    # boolean default
    ("flag", True, True),
    ("flag", " Yes ", True),
    ("flag", "ON", True),
    ("flag", 1, True),
    ("flag", "", False),
    ("flag", 0, False),
    ("flag", "off", False),
    # floating-point default
    ("rate", "2.5", 2.5),
    ("rate", " 1.5 ", 1.5),
    ("rate", 3, 3.0),
    ("rate", True, 1.0),
    ("rate", False, 0.0),
    # string default: text unchanged, anything else in its text form
    ("name", "abc", "abc"),
    ("name", 5, "5"),
    ("name", 2.5, "2.5"),
    ("name", True, "True"),
    ("name", None, "None"),
    ("name", [1, "a"], "[1, 'a']"),
    # list default: handled like a string default
    ("rows", "x", "x"),
    ("rows", [1], "[1]"),
    # null default and keys without a default: unchanged
    ("blank", [1, 2], [1, 2]),
    ("not_a_default", {"a": 1}, {"a": 1}),
])
def test_coercion_by_default_kind(spec, key, raw, expected):
    result = spec_setup._coerce_engine_value(key, raw)
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize("key, raw, error, message", [
    ("quantity", True, ValueError, "字段 quantity 需要整数，得到布尔"),
    ("quantity", "abc", ValueError, "字段 quantity 需要整数，无法解析: 'abc'"),
    ("quantity", None, ValueError, None),
    ("quantity", [1], ValueError, "字段 quantity 需要整数，无法解析: [1]"),
    ("quantity", {}, ValueError, None),
    ("quantity", "inf", ValueError, None),
    ("quantity", "nan", ValueError, None),
    ("quantity", "1e400", ValueError, None),
    ("quantity", math.inf, ValueError, "字段 quantity 需要整数，无法解析: inf"),
    ("quantity", -math.inf, ValueError, None),
    ("quantity", math.nan, ValueError, None),
    ("flag", 2, ValueError, "字段 flag 需要布尔值，无法解析: 2"),
    ("flag", "maybe", ValueError, "字段 flag 需要布尔值，无法解析: 'maybe'"),
    ("flag", 0.0, ValueError, "字段 flag 需要布尔值，无法解析: 0.0"),
    ("rate", "x", ValueError, "字段 rate 需要数值，无法解析: 'x'"),
    ("rate", 10**400, ValueError, None),
    ("rate", None, TypeError, "字段 rate 需要数值，无法解析: None"),
    ("rate", [1.0], TypeError, None),
    ("rate", {}, TypeError, None),
])
def test_coercion_refusals(spec, key, raw, error, message):
    with pytest.raises(error) as caught:
        spec_setup._coerce_engine_value(key, raw)
    assert type(caught.value) is error  # never an OverflowError the console would not expect
    if message is not None:
        assert str(caught.value) == message


def test_blank_default_passes_the_very_object(spec):
    value = [1, 2]
    assert spec_setup._coerce_engine_value("blank", value) is value


@pytest.mark.parametrize("raw, index, page_id", [
    (1, 1, "calc"),
    ("2", 2, "settings"),
    (" calc ", 1, "calc"),
    ("calc", 1, "calc"),
    (1.9, 1, "calc"),
    (-0.5, 0, "home"),
    (" 0 ", 0, "home"),
])
def test_page_navigation(spec, raw, index, page_id):
    result = convert("nav", raw)
    assert result == {"ui_page_index": index, "ui_page": page_id}
    assert list(result) == ["ui_page_index", "ui_page"]


@pytest.mark.parametrize("raw, message", [
    (5, "页索引越界: 5（共 3 页）"),
    (-1, "页索引越界: -1（共 3 页）"),
    (10**30, f"页索引越界: {10**30}（共 3 页）"),
    ("5", "未知页 id: '5'"),
    (True, "未知页 id: 'True'"),
    (None, "未知页 id: 'None'"),
    ("Calc", "未知页 id: 'Calc'"),
])
def test_page_navigation_refusals(spec, raw, message):
    with pytest.raises(ValueError) as caught:
        convert("nav", raw)
    assert str(caught.value) == message


@pytest.mark.parametrize("raw", [math.inf, math.nan, -math.inf])
def test_page_navigation_non_finite_is_value_error(spec, raw):
    with pytest.raises(ValueError) as caught:
        convert("nav", raw)
    assert type(caught.value) is ValueError


def test_page_navigation_digit_id_out_of_range_matches_by_id(load_spec):
    load_spec({"chrome": nav_listbox(), "pages": [page("x"), page("7"), {"id": 9, "title": "N"}]})
    assert convert("nav", "7") == {"ui_page_index": 1, "ui_page": "7"}
    assert convert("nav", "9") == {"ui_page_index": 2, "ui_page": "9"}
    assert convert("nav", 2) == {"ui_page_index": 2, "ui_page": "9"}


@pytest.mark.parametrize("element, raw, index, value", [
    ("pick", 1, 1, "B"),
    ("pick", 1.7, 1, "B"),
    ("pick", "2", 2, "C"),
    ("pick", " B ", 1, "B"),
    ("numbers", 1, 1, "20"),
])
def test_listbox(spec, element, raw, index, value):
    result = convert(element, raw)
    assert result == {"listbox_index": index, "listbox_value": value}
    assert list(result) == ["listbox_index", "listbox_value"]


@pytest.mark.parametrize("element, raw, message", [
    ("pick", 9, "listbox 索引越界: 9（共 3 项）"),
    ("pick", -1, "listbox 索引越界: -1（共 3 项）"),
    ("pick", "9", "listbox 项不在 items 中: '9'"),
    ("pick", "b", "listbox 项不在 items 中: 'b'"),
    ("numbers", "10", "listbox 项不在 items 中: '10'"),
    ("empty_box", 0, "listbox 缺少 props.items，无法解析取值"),
    ("bare_box", "A", "listbox 缺少 props.items，无法解析取值"),
])
def test_listbox_refusals(spec, element, raw, message):
    with pytest.raises(ValueError) as caught:
        convert(element, raw)
    assert str(caught.value) == message


def test_listbox_never_asks_the_whitelist(spec, pipeline):
    convert("pick", 0)
    assert pipeline.asked == []


def test_whitelist_is_asked_only_for_keys_outside_the_harness(spec, pipeline):
    with pytest.raises(ValueError) as caught:
        convert("free_w", "x")
    assert str(caught.value) == "component_key 未映射到引擎字段: 'free_key'"
    assert pipeline.asked == ["free_key"]
    pipeline.whitelist.add("free_key")
    assert convert("free_w", [1]) == {"free_key": [1]}
    pipeline.asked.clear()
    assert convert("qty", "4") == {"quantity": 4}
    assert pipeline.asked == []


def test_missing_whitelist_fails_every_component_but_the_listbox(spec, monkeypatch):
    import sys
    monkeypatch.setitem(sys.modules, "zornkit.key_whitelist", None)
    with pytest.raises(ImportError):
        convert("qty", 1)
    assert convert("pick", 0) == {"listbox_index": 0, "listbox_value": "A"}
    assert convert("nav", 0) == {"ui_page_index": 0, "ui_page": "home"}


def test_missing_harness_fails_the_listbox_but_not_navigation(spec, monkeypatch):
    import sys
    monkeypatch.setitem(sys.modules, "zornkit.harness", None)
    with pytest.raises(ImportError):
        convert("pick", 0)
    assert convert("nav", "home") == {"ui_page_index": 0, "ui_page": "home"}


def test_patches_merge_in_order_and_later_wins(spec):
    patches = spec_setup.merge_components_kwargs_for_patches
    assert patches([{"id": "qty", "value": 1}, {"id": "qty", "value": 2}]) == {"quantity": 2}
    merged = patches([{"id": "nav", "value": 1}, {"id": " qty ", "value": "2"}, {"id": "nav", "value": 0}])
    assert merged == {"ui_page_index": 0, "ui_page": "home", "quantity": 2}
    assert list(merged) == ["ui_page_index", "ui_page", "quantity"]
    assert patches([]) == {}
    assert patches([{"id": "name_w", "extra": 1}]) == {"name": "None"}


@pytest.mark.parametrize("patches, message", [
    ([{"id": ""}], "patches[0] 需要非空字符串 id"),
    ([{"id": "   "}], "patches[0] 需要非空字符串 id"),
    ([{"id": None}], "patches[0] 需要非空字符串 id"),
    ([{"id": 5}], "patches[0] 需要非空字符串 id"),
    ([{"value": 1}], "patches[0] 需要非空字符串 id"),
    (["qty"], "patches[0] 必须是 object"),
    ([{"id": "qty", "value": 1}, None], "patches[1] 必须是 object"),
    ([{"id": "qty", "value": 1}, {"id": "qty", "value": "x1"}], None),
    ([{"id": "qty", "value": 1}, {"id": "nope", "value": 1}], None),
])
def test_patch_refusals(spec, patches, message):
    with pytest.raises(ValueError) as caught:
        spec_setup.merge_components_kwargs_for_patches(patches)
    if message is not None:
        assert str(caught.value) == message


@pytest.mark.parametrize("call, message", [
    (lambda: spec_setup.merge_components_kwargs_for_patches({"id": "qty"}), "patches must be a list, not dict"),
    (lambda: spec_setup.merge_components_kwargs_for_element_id(5, 1), "element_id must be a str, not int"),
    (lambda: spec_setup._merge_kw_for_component_key(None, 1, {}), "component_key must be a str, not NoneType"),
    (lambda: spec_setup._merge_kw_for_component_key("name", 1, []), "props must be a dict, not list"),
    (lambda: spec_setup._coerce_engine_value(b"name", 1), "engine_key must be a str, not bytes"),
])
def test_argument_types(spec, call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


def test_component_conversion_by_key(spec):
    assert spec_setup._merge_kw_for_component_key("listbox", "1", {"items": ["x", "y"]}) == {
        "listbox_index": 1, "listbox_value": "y"}
    assert spec_setup._merge_kw_for_component_key("rate", "0.25", {}) == {"rate": 0.25}


@pytest.mark.parametrize("module, member, element", [
    ("harness", "COMPONENT_KEYS", "pick"), ("harness", "_default_components", "qty"),
    ("key_whitelist", "is_registered_layout_key", "qty"),
])
def test_missing_member_is_an_import_error(spec, monkeypatch, module, member, element):
    import sys
    monkeypatch.delattr(sys.modules[f"zornkit.{module}"], member)
    with pytest.raises(ImportError, match=f"cannot import name '{member}'"):
        convert(element, 1)
