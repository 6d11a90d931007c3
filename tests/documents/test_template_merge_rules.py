"""Merge rules of page templates: values, widget identities, widget lists and section lists."""

from __future__ import annotations

import copy

import pytest

import zornkit.screen_blueprints as sb


@pytest.mark.parametrize(
    "base, override, expected",
    [
        ({"a": 1, "b": {"c": 1}}, {"b": {"d": 2}, "a": None}, {"a": 1, "b": {"c": 1, "d": 2}}),
        ([1, 2], [3], [3]),
        ({"a": 1}, "text", "text"),
        ("text", {"a": 1}, {"a": 1}),
        ({"a": [1, 2]}, None, {"a": [1, 2]}),
        ({"a": [1, 2]}, {"a": []}, {"a": []}),
        ({"a": {"x": 1}}, {"a": {}}, {"a": {"x": 1}}),
        ({"a": 1}, {"n": None}, {"a": 1, "n": None}),
        ({"a": {"x": {"y": 1, "z": 2}}}, {"a": {"x": {"z": 3}}, "b": 4}, {"a": {"x": {"y": 1, "z": 3}}, "b": 4}),
    ],
)
def test_deep_merge(base, override, expected):
    before = (copy.deepcopy(base), copy.deepcopy(override))
    result = sb._deep_merge(base, override)
    assert result == expected
    assert (base, override) == before


def test_deep_merge_key_order_and_no_sharing():
    base = {"a": 1, "b": {"c": [1]}, "c": 3}
    override = {"z": {"q": [2]}, "b": {"d": 2}}
    result = sb._deep_merge(base, override)
    assert list(result) == ["a", "b", "c", "z"]
    assert list(result["b"]) == ["c", "d"]
    result["b"]["c"].append(9)
    result["z"]["q"].append(9)
    assert base["b"]["c"] == [1] and override["z"]["q"] == [2]


@pytest.mark.parametrize(
    "widget, identity",
    [
        ({"id": "a", "key": "k"}, "id:a"),
        ({"id": 5}, "id:5"),
        ({"id": " a "}, "id: a "),
        ({"id": 0, "key": "k"}, "key:k"),
        ({"id": "", "key": 7}, "key:7"),
        ({"id": None, "key": False}, ""),
        ({}, ""),
    ],
)
def test_widget_identity(widget, identity):
    assert sb._widget_identity(widget) == identity


A, B, C = {"id": "a", "v": "A"}, {"id": "b", "v": "B"}, {"id": "c"}
X, Y = {"text": "X"}, {"text": "Y"}


@pytest.mark.parametrize(
    "base, override, expected",
    [
        # identified entries in base order, new ones after, identity-less ones last
        ([A, X, B], [{"id": "b", "w": 2}, C, Y], [A, {"id": "b", "v": "B", "w": 2}, C, X, Y]),
        ([{"id": 5, "v": 1}], [{"id": "5", "w": 2}], [{"id": "5", "v": 1, "w": 2}]),
        ([{"id": 0, "key": "k", "v": 1}], [{"key": "k", "w": 2}], [{"id": 0, "key": "k", "v": 1, "w": 2}]),
        ([{"id": "k"}], [{"key": "k"}], [{"id": "k"}, {"key": "k"}]),
        # two override entries of one new identity become one, at the first's place
        ([A], [{"id": "n", "p": 1}, C, {"id": "n", "q": 2}], [A, {"id": "n", "p": 1, "q": 2}, C]),
        # empty lists: the other list whole, non-objects included
        ([A, 5, "s"], [], [A, 5, "s"]),
        ([A, 5], None, [A, 5]),
        (None, [B, 7], [B, 7]),
        (None, None, []),
        # both non-empty: non-objects are dropped
        ([A, 5], [B], [A, B]),
    ],
)
def test_merge_widget_lists(base, override, expected):
    before = copy.deepcopy((base, override))
    result = sb._merge_widget_lists(base, override)
    assert result == expected
    assert (base, override) == before


A1, A2 = {"id": "a", "n": 1}, {"id": "a", "n": 2}


@pytest.mark.parametrize(
    "override, expected",
    [
        ([{"id": "z"}], [A1, A2, {"id": "z"}]),
        ([{"id": "a", "m": 3}], [A1, {"id": "a", "n": 2, "m": 3}]),
        ([{"key": "q"}], [A1, A2, {"key": "q"}]),
    ],
)
def test_repeated_base_identity_keeps_every_entry_once(override, expected):
    assert sb._merge_widget_lists([A1, A2], override) == expected


def test_repeated_base_section_identity_keeps_every_section_once():
    base = [{"id": "s", "title": "first"}, {"id": "t"}, {"id": " s ", "title": "second", "widgets": [A]}]
    result = sb._merge_sections(base, [{"id": "s", "widgets": [B]}], mode="by_id")
    assert result == [
        {"id": "s", "title": "first"},
        {"id": "t"},
        {"id": "s", "title": "second", "widgets": [A, B]},
    ]


@pytest.mark.parametrize(
    "base, override, mode, expected",
    [
        ([{"id": "m"}], [], "replace", [{"id": "m"}]),
        ([{"id": "m"}], None, "replace", [{"id": "m"}]),
        ([{"id": "m", "widgets": [A]}], [{"id": "n"}], "replace", [{"id": "n"}]),
        # only the exact word replaces
        ([{"id": "m", "t": 1}], [{"id": "m", "u": 2}], "Replace", [{"id": "m", "t": 1, "u": 2}]),
        (None, [{"id": "m"}], "by_id", [{"id": "m"}]),
        ([{"id": "m"}, 3], [], "by_id", [{"id": "m"}, 3]),
        # identity is the trimmed id; the override's id value wins as written
        ([{"id": "main", "widgets": [A]}], [{"id": " main ", "widgets": [B]}], "by_id",
         [{"id": " main ", "widgets": [A, B]}]),
        # a matched override section without widgets, or with null / [] widgets, keeps the base widgets
        ([{"id": "m", "widgets": [A]}], [{"id": "m", "title": "T"}], "by_id", [{"id": "m", "widgets": [A], "title": "T"}]),
        ([{"id": "m", "widgets": [A]}], [{"id": "m", "widgets": None}], "by_id", [{"id": "m", "widgets": [A]}]),
        ([{"id": "m", "widgets": [A]}], [{"id": "m", "widgets": []}], "by_id", [{"id": "m", "widgets": [A]}]),
        # widgets of a matched section merge by widget identity
        ([{"id": "m", "widgets": [A, B]}], [{"id": "m", "widgets": [{"id": "a", "x": 1}, C]}], "by_id",
         [{"id": "m", "widgets": [{"id": "a", "v": "A", "x": 1}, B, C]}]),
        # sections without identity go to the tail
        ([{"title": "anon"}, {"id": "m"}], [{"id": "n"}], "by_id", [{"id": "m"}, {"id": "n"}, {"title": "anon"}]),
    ],
)
def test_merge_sections(base, override, mode, expected):
    before = copy.deepcopy((base, override))
    assert sb._merge_sections(base, override, mode=mode) == expected
    assert (base, override) == before


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda: sb._merge_widget_lists({"a": 1}, []), "base"),
        (lambda: sb._merge_widget_lists([], "x"), "override"),
        (lambda: sb._merge_sections([], [], mode=None), "mode"),
        (lambda: sb._merge_sections(5, [], mode="by_id"), "base"),
        (lambda: sb._widget_identity([]), "widget"),
        # a matched section whose widgets is neither a list nor null
        (lambda: sb._merge_sections([{"id": "m", "widgets": {}}], [{"id": "m", "widgets": [A]}], mode="by_id"), "base"),
        (lambda: sb._merge_sections([{"id": "m"}], [{"id": "m", "widgets": "x"}], mode="by_id"), "override"),
    ],
)
def test_type_errors_name_the_argument(call, argument):
    with pytest.raises(TypeError, match=f"^{argument} must be"):
        call()


def test_mode_is_passed_by_name():
    with pytest.raises(TypeError):
        sb._merge_sections([], [], "replace")


def test_merge_results_share_nothing_with_cached_inputs():
    base = [{"id": "m", "widgets": [{"id": "a", "props": {"x": [1]}}]}]
    result = sb._merge_sections(base, [{"id": "m", "widgets": [{"id": "b"}]}], mode="by_id")
    result[0]["widgets"][0]["props"]["x"].append(2)
    assert base[0]["widgets"][0]["props"]["x"] == [1]
