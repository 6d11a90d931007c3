"""Atmosphere chrome patch, responsive breakpoints and the design-rule check (also through a real load)."""

from __future__ import annotations

import copy
import json

import pytest

from zornkit import style_tokens as st

PAGES = [{"id": "calc", "sections": []}]


def tokens(**sections):
    return st.StyleTokens(sections)


# ---- atmosphere chrome patch -------------------------------------------------------


@pytest.mark.parametrize("atmosphere", [None, {}, "", {"chrome": "full", "density": "roomy"}, {"chrome": None}])
def test_nothing_applies_gives_an_equal_new_map(atmosphere):
    chrome = {"menubar": {"visible": True}, "toolbar": {"layout": {"pady": 1}}}
    before = copy.deepcopy(chrome)
    patched = tokens(atmosphere=atmosphere).atmosphere_chrome_patch(chrome)
    assert patched == before and patched is not chrome
    patched["toolbar"] = {"visible": False}  # the shell's later overrides stay out of the spec
    assert chrome == before


@pytest.mark.parametrize("atmosphere, chrome, expected", [
    ({"chrome": "MINIMAL"}, {"menubar": {"visible": True}, "toolbar": {"x": 1}},
     {"menubar": {"visible": True}, "toolbar": {"x": 1}, "main_paned": {"nav_pane": {"visible": False}}}),
    ({"chrome": "minimal"}, {"menubar": {"visible": None}, "main_paned": {"nav_pane": {"visible": True}, "w": 2}},
     {"menubar": {"visible": False}, "main_paned": {"nav_pane": {"visible": True}, "w": 2}}),
    ({"chrome": "app_tool"}, {"toolbar": {"visible": None}, "display_strip": {"visible": True}},
     {"toolbar": {"visible": False}, "display_strip": {"visible": True}, "menubar": {"visible": False},
      "main_paned": {"nav_pane": {"visible": False}}}),
    ({"density": "Compact"}, {"header": {"layout": {"pady": 0}}},
     {"header": {"layout": {"pady": 0}}, "display_strip": {"layout": {"pady": 4}}, "toolbar": {"layout": {"pady": 4}}}),
    ({"density": "compact", "chrome": "app_tool"}, {"toolbar": [["layout", {"padx": 1}]]},
     {"toolbar": {"layout": {"padx": 1, "pady": 4}, "visible": False}, "menubar": {"visible": False},
      "main_paned": {"nav_pane": {"visible": False}}, "display_strip": {"visible": False, "layout": {"pady": 4}},
      "header": {"layout": {"pady": 4}}}),
])
def test_atmosphere_patch(atmosphere, chrome, expected):
    before = copy.deepcopy(chrome)
    patched = tokens(atmosphere=atmosphere).atmosphere_chrome_patch(chrome=chrome)
    assert patched == expected
    assert list(patched) == list(expected)
    assert chrome == before


@pytest.mark.parametrize("chrome, error", [
    ({"menubar": 5}, TypeError),
    ({"menubar": "x"}, ValueError),
    ({"main_paned": [1]}, AttributeError),
])
def test_atmosphere_patch_bad_blocks(chrome, error):
    with pytest.raises(error):
        tokens(atmosphere={"chrome": "minimal"}).atmosphere_chrome_patch(chrome)


# ---- breakpoints ----------------------------------------------------------------------


@pytest.mark.parametrize("responsive, size, expected", [
    ([{"id": "a", "when": {"max_width": 800}}, {"id": "b"}], (800, 1), "a"),
    ([{"id": "a", "when": {"max_width": 800}}, {"id": "b"}], (801, 1), "b"),
    ([{"id": "a", "when": {"max_width": 800}}, {"id": "b"}], (800.9, 1), "a"),
    ([{"when": {"min_width": 10}}], (10, 0), "bp"),
    ([{"name": "n", "when": {"min_height": "5", "max_height": 9}}], (0, 4), None),
    ([{"name": "n", "when": {"min_height": "5", "max_height": 9}}], (0, 9), "n"),
    ([{"id": 7, "when": None}], (0, 0), "7"),
    (["x", {"when": [1]}, {"id": "", "name": "ok"}], (0, 0), "ok"),
    ([], (0, 0), None),
])
def test_match_breakpoint(responsive, size, expected):
    t = tokens(responsive=responsive)
    assert t.match_breakpoint(*size) == expected
    assert t._active_breakpoint is None


@pytest.mark.parametrize("when, error", [
    ({"max_width": "wide"}, ValueError),
    ({"max_width": 1, "min_width": None}, TypeError),  # fails even though max_width already failed
])
def test_match_breakpoint_bad_bounds(when, error):
    with pytest.raises(error):
        tokens(responsive=[{"when": when}]).match_breakpoint(width=5, height=5)


def test_responsive_apply_is_a_shallow_copy():
    patch = {"chrome": {"toolbar": {"visible": False}}}
    result = tokens().responsive_apply(patch)
    assert result == patch and result is not patch and result["chrome"] is patch["chrome"]


# ---- design rules -----------------------------------------------------------------------


@pytest.mark.parametrize("layout, expected", [
    ({}, []),
    ({"design_rules": []}, []),
    ({"design_rules": {"forbidden_colors": ["#F0F0F0", "red", 3, " #111111 "]}},
     ["design_rules: 禁止使用颜色 #F0F0F0（用于 window_bg）",
      "design_rules: 禁止使用颜色 #111111（用于 main_display_fg）",
      "design_rules: 禁止使用颜色 #111111（用于 keypad_btn_fg）"]),
    ({"design_rules": {"forbidden_colors": ["#ffffff", "#ffffff"]}, "theme": {"equals_fg": "#000"}},
     ["design_rules: 禁止使用颜色 #ffffff（用于 display_bg）"] * 2),
    ({"design_rules": {"allowed_fonts": ["Noto"]}, "typography": {"family": "Arial"}},
     ["design_rules: 字体 'Arial' 不在 allowed_fonts 中"]),
    ({"design_rules": {"allowed_fonts": ["noto"]}, "typography": {"family": "Noto"}},
     ["design_rules: 字体 'Noto' 不在 allowed_fonts 中"]),
    ({"design_rules": {"allowed_fonts": ["Noto"]}}, []),
    ({"design_rules": {"allowed_fonts": ["Noto"]}, "typography": ""}, []),
    ({"design_rules": {"allowed_fonts": "Noto"}, "typography": {"family": "Arial"}}, []),
    ({"design_rules": {"allowed_fonts": ["Noto"]}, "typography": {"family": "O'Brien"}},
     ["design_rules: 字体 \"O'Brien\" 不在 allowed_fonts 中"]),
])
def test_validate_design_rules(layout, expected, capsys):
    assert st.validate_design_rules(layout) == expected
    err = capsys.readouterr().err
    assert err == "".join(f"[zornkit design_rules] {m}\n" for m in expected)


def test_strict_mode(capsys):
    layout = {"design_rules": {"forbidden_colors": ["#0078d4"], "allowed_fonts": ["X"]},
              "typography": {"family": "Y"}}
    with pytest.raises(ValueError) as info:
        st.validate_design_rules(layout, strict=1)
    assert str(info.value) == ("design_rules: 禁止使用颜色 #0078d4（用于 equals_bg）\n"
                               "design_rules: 字体 'Y' 不在 allowed_fonts 中")
    assert st.validate_design_rules({"design_rules": {}}, strict=True) == []
    assert capsys.readouterr().err == ""
    with pytest.raises(TypeError):
        st.validate_design_rules({}, True)
    with pytest.raises(TypeError, match="^layout must be a dict"):
        st.validate_design_rules(None)


def test_design_rule_errors_reach_the_caller():
    with pytest.raises(ValueError):
        st.validate_design_rules({"design_rules": {}, "atmosphere": "dark"})
    with pytest.raises(AttributeError):
        st.validate_design_rules({"design_rules": {"allowed_fonts": ["A"]}, "typography": ["x"]})


def test_every_load_runs_the_check(spec_setup, write_spec, capsys):
    spec = {"pages": PAGES, "palette": {"primary": "#ff0000"},
            "design_rules": {"forbidden_colors": ["#FF0000"], "allowed_fonts": ["Noto"]},
            "typography": {"family": "Comic"}}
    layout = spec_setup.init_layout(str(write_spec(spec)))
    assert capsys.readouterr().err == (
        "[zornkit design_rules] design_rules: 禁止使用颜色 #FF0000（用于 equals_bg）\n"
        "[zornkit design_rules] design_rules: 字体 'Comic' 不在 allowed_fonts 中\n")
    assert spec_setup.get_screen_spec() is layout  # warnings never fail the load
    with pytest.raises(ValueError, match="禁止使用颜色 #FF0000"):
        st.validate_design_rules(layout, strict=True)

    spec_setup.init_layout(str(write_spec({"pages": PAGES, "design_rules": {"forbidden_colors": ["#123"]}})))
    assert capsys.readouterr().err == ""


def test_load_with_unusable_atmosphere_fails_after_install(spec_setup, write_spec):
    path = write_spec({"pages": PAGES, "design_rules": {}, "atmosphere": "dark"})
    with pytest.raises(ValueError):
        spec_setup.init_layout(str(path))
    assert spec_setup.get_screen_spec()["_path"].endswith("screen_spec.json")  # the new document is current


def test_bundled_spec_passes_and_get_style_tokens(spec_setup, capsys):
    import zornkit.paths

    layout = spec_setup.init_layout(None)
    assert capsys.readouterr().err == ""
    with open(zornkit.paths.default_screen_spec_path(), encoding="utf-8") as f:
        raw = json.load(f)
    for section in ("design_rules", "atmosphere", "responsive", "ttk_styles"):
        assert raw[section]
    assert st.validate_design_rules(layout, strict=True) == []
    first, second = st.get_style_tokens(), st.get_style_tokens()
    assert first is not second and first._layout is layout
    assert first.match_breakpoint(759, 600) == "narrow" and first.match_breakpoint(880, 600) == "wide"
