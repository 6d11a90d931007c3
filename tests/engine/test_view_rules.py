import pytest

from slot_fakes import fakes  # noqa: F401

import zornkit.view_rules as vr

DEFAULTS = {
    "flush_vars_before_press": True,
    "preserve_components_on_apply": [],
    "skip_on_enter_same_page": True,
    "skip_goto_on_business_success": True,
    "apply_scope": "all",
    "apply_notebook_tab_only": False,
}


def test_defaults_constant_and_empty_spec(fakes):
    assert vr._DEFAULT == DEFAULTS
    assert list(vr._DEFAULT) == list(DEFAULTS)
    assert vr.get_view_rules({}) == DEFAULTS
    assert fakes.spec_calls == 0  # an empty map is used as it is


@pytest.mark.parametrize(
    "spec, expected",
    [
        ({"view_rules": {"apply_scope": "current_page"}, "chrome": {"view_rules": {"apply_scope": "all"}}},
         {"apply_scope": "all"}),
        ({"view_rules": {"apply_scope": "current_page"}}, {"apply_scope": "current_page"}),
        ({"view_rules": ["x"], "chrome": {"view_rules": {"apply_scope": "c"}}}, {"apply_scope": "c"}),
        ({"view_rules": "x", "chrome": ["y"]}, {}),
        ({"view_rules": 3, "chrome": {"view_rules": "no"}}, {}),
        ({"view_rules": {"extra": [1], "skip_on_enter_same_page": "no"}},
         {"extra": [1], "skip_on_enter_same_page": "no"}),
        ({"view_rules": {"preserve_components_on_apply": ["a*"]},
          "chrome": {"view_rules": {"preserve_components_on_apply": ["b"]}}},
         {"preserve_components_on_apply": ["b"]}),
    ],
)
def test_precedence_and_ignored_sections(spec, expected):
    assert vr.get_view_rules(spec) == {**DEFAULTS, **expected}


def test_results_are_distinct_and_current_spec_used(fakes):
    fakes.spec = {"view_rules": {"apply_scope": "current_page"}}
    first = vr.get_view_rules()
    first["apply_scope"] = "changed"
    assert vr.get_view_rules(None)["apply_scope"] == "current_page"
    assert fakes.spec_calls == 2


@pytest.mark.parametrize(
    "key, patterns, expected",
    [
        ("ab", ["ab*"], True),
        ("abc", ["ab*"], True),
        ("a", ["ab*"], False),
        ("", ["*"], True),
        ("anything", ["*"], True),
        ("ab", ["  ab  "], True),
        (" ab", ["ab"], False),
        ("x", ["", "   "], False),
        ("a*b", ["a*b"], True),
        ("axb", ["a*b"], False),
        ("ab*", ["ab**"], True),
        ("abc", ["ab**"], False),
        ("7", [7], True),
        ("AB", ["ab"], False),
        ("k", [], False),
        ("k", ("x", "k"), True),
    ],
)
def test_key_patterns(key, patterns, expected):
    assert vr.key_matches_patterns(key, patterns) is expected


@pytest.mark.parametrize(
    "policy, expected",
    [
        ({}, False),
        ({"preserve_components_on_apply": "keep"}, False),
        ({"preserve_components_on_apply": ["ke*"]}, True),
        ({"preserve_components_on_apply": ("keep",)}, True),
        ({"preserve_components_on_apply": None}, False),
    ],
)
def test_should_preserve_with_policy(fakes, policy, expected):
    assert vr.should_preserve_on_apply("keep", policy) is expected
    assert fakes.spec_calls == 0


def test_should_preserve_follows_current_spec(fakes):
    fakes.spec = {"view_rules": {"preserve_components_on_apply": ["keep"]}}
    assert vr.should_preserve_on_apply("keep") is True
    assert vr.should_preserve_on_apply(key="other") is False


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: vr.get_view_rules([]), "layout must be a dict or None, not list"),
        (lambda: vr.key_matches_patterns(1, []), "key must be a str, not int"),
        (lambda: vr.should_preserve_on_apply("k", []), "policy must be a dict or None, not list"),
        (lambda: vr.should_preserve_on_apply(None), "key must be a str, not NoneType"),
    ],
)
def test_argument_types(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_unwalkable_patterns():
    with pytest.raises(TypeError):
        vr.key_matches_patterns("k", 7)
    with pytest.raises(TypeError):
        vr.key_matches_patterns("k", None)
