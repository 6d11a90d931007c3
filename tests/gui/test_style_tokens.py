"""Design tokens: construction (tables, member order, refusals) and the queries on them."""

from __future__ import annotations

import collections
import os
from pathlib import Path

import pytest

from zornkit import style_tokens as st

DEFAULT_FLAT = {
    "window_bg": "#f0f0f0", "display_bg": "#ffffff", "display_border": "#dddddd", "expression_fg": "#666666",
    "main_display_fg": "#111111", "memory_btn_fg": "#555555", "keypad_btn_bg": "#fcfcfc",
    "keypad_btn_fg": "#111111", "equals_bg": "#0078d4", "equals_fg": "#ffffff",
}
MEMBER_ORDER = [
    "_layout", "_layout_dir", "_palette", "_role_map", "_theme_flat", "_typography", "_component_styles",
    "_spacing", "_elevation", "_atmosphere", "_icons", "_responsive", "_active_breakpoint",
]


def tokens(**sections):
    return st.StyleTokens(sections)


class StrSub(str):
    pass


class DictSub(dict):
    pass


# ---- construction ----------------------------------------------------------------


def test_empty_spec_defaults_and_member_order():
    t = st.StyleTokens({})
    assert list(vars(t)) == MEMBER_ORDER
    assert t.theme_flat == DEFAULT_FLAT and list(t.theme_flat) == list(st._LEGACY_THEME_KEYS)
    assert t._palette == st._DEFAULT_PALETTE and len(t._palette) == 11
    assert t._typography == {"family": "TkDefaultFont", "scale": {
        "title": {"size": 12, "weight": "bold"}, "expression": {"size": 10, "weight": "normal"},
        "display": {"size": 14, "weight": "bold"}, "section": {"size": 9, "weight": "bold"},
        "button": {"size": 10, "weight": "normal"}, "body": {"size": 10, "weight": "normal"}}}
    assert t._component_styles == {"button": {"default": {"relief": "flat"},
                                              "equals": {"bg_role": "primary", "fg_role": "on_primary"},
                                              "danger": {"bg_role": "danger"}}}
    assert (t._spacing, t._elevation, t._atmosphere, t._icons, t._responsive) == ({"unit": 4}, {}, {}, {}, [])
    assert t._active_breakpoint is None
    assert t._layout_dir == Path(os.getcwd())


def test_layout_is_shared_and_tables_are_copies():
    scale = {"big": {"size": 20}}
    layout = {"spacing": {"unit": 2}, "typography": {"scale": scale}, "responsive": [{"id": "a"}]}
    t = st.StyleTokens(layout)
    assert t._layout is layout and t._typography["scale"] is scale
    assert t._spacing == {"unit": 2} and t._spacing is not layout["spacing"]
    assert t._responsive == layout["responsive"] and t._responsive is not layout["responsive"]
    assert t._responsive[0] is layout["responsive"][0]
    flat = t.theme_flat
    flat["window_bg"] = "#000000"
    assert t.theme_flat["window_bg"] == "#f0f0f0"


@pytest.mark.parametrize("value, expected", [
    ("#abc", "#abc"), (" #ABC\t", "#ABC"), ("#12345", "#12345"), ("#12345678", "#12345678"),
    ("#12", None), ("#123456789", None), ("red", None), ("#ggg", None), ("abc", None), (12, None),
    (None, None), ("\u00a0#fff\u2003", "#fff"), ("# fff", None), ("#１２３", None),
])
def test_hex_color(value, expected):
    assert st._hex_color(value) == expected
    assert st._hex_color(value=value) == expected


@pytest.mark.parametrize("sections, expected", [
    ({"palette": {"primary": " #ABC "}}, {"equals_bg": "#ABC"}),
    ({"palette": {"primary": "blue"}}, {}),
    ({"palette": {"primary": "#12"}}, {}),
    ({"palette": {"primary": "#12345"}}, {"equals_bg": "#12345"}),
    ({"palette": {"primary": "#111"}, "theme": {"tokens": {"primary": "#222"}}}, {"equals_bg": "#222"}),
    ({"roles": {"equals_bg": "danger"}}, {"equals_bg": "#ffdddd"}),
    ({"roles": {"equals_bg": 5, "_equals_bg": "danger"}}, {}),
    ({"roles": {"extra": "nowhere"}}, {"extra": "#888888"}),
    ({"roles": {"extra": "accent"}, "palette": {"accent": "#123456"}}, {"extra": "#123456"}),
    ({"roles": {"icon_ok": "✓"}}, {"icon_ok": "#888888"}),
    ({"theme": {"equals_bg": "#abcdef"}, "roles": {"equals_bg": "danger"}}, {"equals_bg": "#abcdef"}),
    ({"theme": {"equals_bg": "teal", "other": "#000"}}, {}),
    ({"theme": "dark"}, {}),
    ({"theme": ["#000"]}, {}),
])
def test_flat_theme_precedence(sections, expected):
    assert tokens(**sections).theme_flat == {**DEFAULT_FLAT, **expected}


def test_palette_private_keys_only_from_theme_tokens():
    assert "_x" not in tokens(palette={"_x": "#111"})._palette
    assert tokens(theme={"tokens": {"_x": "#111"}})._palette["_x"] == "#111"


@pytest.mark.parametrize("sections, member, expected", [
    ({"typography": {"family": "Noto"}}, "_typography", "Noto"),
    ({"typography": {"family": ""}}, "_typography", "TkDefaultFont"),
    ({"typography": {"family": None}}, "_typography", "TkDefaultFont"),
    ({"typography": {"family": 12}}, "_typography", "12"),
    ({"component_styles": {"card": {"flat": {"bg": "#fff"}}}}, "_component_styles", {"card": {"flat": {"bg": "#fff"}}}),
    ({"component_styles": {"button": {"default": {"bg": "#1"}, "equals": "x"}, "y": [], "z": {}}},
     "_component_styles", {"button": {"default": {"bg": "#1"}}, "z": {}}),
    ({"spacing": {"gap": 3}}, "_spacing", {"gap": 3}),
    ({"spacing": [1]}, "_spacing", {"unit": 4}),
    ({"elevation": {"1": {"bg": "#fff"}}}, "_elevation", {"1": {"bg": "#fff"}}),
    ({"assets": {"icons": {"ok": "ok.png"}}, "roles": {"icon_ok": "✓"}}, "_icons", {"ok": "✓"}),
    ({"roles": {"save_icon": "s", "icon_load_icon": "l", "iconic": "x", "_icon": "u"}}, "_icons",
     {"save": "s", "load": "l", "": "u"}),
    ({"atmosphere": ""}, "_atmosphere", {}),
    ({"atmosphere": [["chrome", "minimal"], "dx"]}, "_atmosphere", {"chrome": "minimal", "d": "x"}),
    ({"responsive": {"a": 1, "b": 2}}, "_responsive", ["a", "b"]),
    ({"responsive": "ab"}, "_responsive", ["a", "b"]),
])
def test_table_builders(sections, member, expected):
    value = getattr(tokens(**sections), member)
    assert (value["family"] if member == "_typography" else value) == expected


def test_list_scale_entries_are_kept_but_unusable():
    t = tokens(typography={"scale": {"title": ["Arial", 12]}})
    assert t._typography["scale"] == {"title": ["Arial", 12]}
    with pytest.raises(AttributeError):
        t.font_tuple("title")


@pytest.mark.parametrize("sections, error", [
    ({"atmosphere": "dark"}, ValueError),
    ({"atmosphere": 3}, TypeError),
    ({"atmosphere": True}, TypeError),
    ({"atmosphere": ["abc"]}, ValueError),
    ({"responsive": 5}, TypeError),
    ({"responsive": True}, TypeError),
])
def test_unusable_atmosphere_or_responsive_fails_construction(sections, error):
    with pytest.raises(error):
        tokens(**sections)


@pytest.mark.parametrize("call", [
    lambda: st.StyleTokens(None),
    lambda: st.StyleTokens([]),
    lambda: st.StyleTokens(DictSub()),
    lambda: st.StyleTokens(collections.OrderedDict()),
    lambda: st.StyleTokens.from_layout(DictSub()),
    lambda: st.StyleTokens.from_layout(layout="x"),
])
def test_layout_must_be_a_plain_dict(call):
    with pytest.raises(TypeError, match="^layout must be a dict, not "):
        call()


def test_layout_path_and_from_layout(tmp_path):
    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "real")
    spec = tmp_path / "link" / "sub" / ".." / "spec.json"
    assert st.StyleTokens({}, spec)._layout_dir == tmp_path / "real"
    assert st.StyleTokens(layout={}, layout_path=str(spec))._layout_dir == tmp_path / "real"
    assert st.StyleTokens.from_layout({"_path": str(spec)})._layout_dir == tmp_path / "real"
    assert st.StyleTokens.from_layout({"_path": ""})._layout_dir == Path(os.getcwd())
    with pytest.raises(TypeError, match="layout_path"):
        st.StyleTokens({}, 5)


def test_from_layout_builds_the_calling_class():
    class Mine(st.StyleTokens):
        pass

    assert type(Mine.from_layout({})) is Mine
    assert type(st.StyleTokens.from_layout(layout={})) is st.StyleTokens


# ---- queries ----------------------------------------------------------------------


@pytest.fixture
def rich(tmp_path):
    (tmp_path / "icons").mkdir()
    (tmp_path / "icons" / "ok.PNG").write_bytes(b"x")
    (tmp_path / "icons" / "photo.jpg").write_bytes(b"x")
    (tmp_path / ".png").write_bytes(b"x")
    layout = {
        "_path": str(tmp_path / "spec.json"),
        "palette": {"accent": "#123456"},
        "roles": {"brand": "accent", "icon_star": "★"},
        "assets": {"icons": {
            "ok": "icons/ok.PNG", "photo": " icons/photo.jpg ", "missing": "icons/none.png", "blank": "  ",
            "num": 5, "dot": ".png",
            "typed": {"type": "GLYPH", "path": "nowhere.gif"},
            "kinded": {"kind": "Image", "file": "icons/ok.PNG"},
            "emoji": {"emoji": "😀"}, "emoji_none": {"emoji": None}, "empty": {},
            "num_text": {"text": 7},
        }},
        "typography": {"family": "Noto", "scale": {"big": {"size": 14, "weight": "bold"}, "w700": {"weight": 700},
                                                   "cap": {"weight": "Bold"}, "txt": {"size": " 11 "},
                                                   "flt": {"size": 9.9}, "bad": {"size": "x"}}},
        "spacing": {"unit": 2, "gap": 2.9, "flag": True, "word": "5"},
        "elevation": {"1": {"highlightthickness": 2.7, "bg_role": "nothing", "border_role": "nothing"},
                      "2": {"bg_role": "accent", "bg": "#fff", "border": " #EEE "},
                      "3": {"bg": "teal", "border": 5}, "4": "flat"},
    }
    return tmp_path, st.StyleTokens.from_layout(layout)


@pytest.mark.parametrize("keys, kwargs, expected", [
    ((), {}, "#888888"),
    (("", "primary"), {}, "#0078d4"),
    (("equals_bg", "primary"), {}, "#0078d4"),
    (("nope",), {"default": "#abc"}, "#abc"),
    (("brand",), {}, "#123456"),
    ((None, 0, "accent"), {}, "#123456"),
    (("Primary",), {}, "#888888"),
])
def test_color(rich, keys, kwargs, expected):
    assert rich[1].color(*keys, **kwargs) == expected


@pytest.mark.parametrize("role, expected", [
    ("star", {"type": "text", "value": "★"}),
    ("photo", {"type": "text", "value": "icons/photo.jpg"}),
    ("missing", {"type": "text", "value": "icons/none.png"}),
    ("blank", None), ("num", None), ("absent", None), ("empty", None), ("emoji_none", None),
    ("typed", {"type": "glyph", "value": "nowhere.gif"}),
    ("emoji", {"type": "text", "value": "😀"}),
    ("num_text", {"type": "text", "value": "7"}),
])
def test_icon_spec(rich, role, expected):
    assert rich[1].icon_spec(role) == expected


def test_icon_spec_images(rich):
    root, t = rich
    image = {"type": "image", "value": str(root / "icons" / "ok.PNG")}
    assert t.icon_spec("ok") == image
    assert t.icon_spec(role="kinded") == image  # kind "image" written in capitals
    assert t.icon_spec("dot") == {"type": "image", "value": str(root / ".png")}
    assert t._resolve_icon_value(str(root / "icons" / "ok.PNG")) == image
    assert t._resolve_icon_value(value=" \t ") is None


@pytest.mark.parametrize("pr, fallback, expected", [
    ({"text": "OK", "icon_role": "star"}, "", "★ OK"),
    ({"text": "", "icon_role": "star"}, "F", "★"),
    ({"icon": " star "}, "F", "★ F"),
    ({"text": "OK", "icon_role": "ok"}, "", "OK"),
    ({"text": "OK", "icon_role": "absent"}, "", "OK"),
    ({"text": 5}, "F", "5"),
    ({}, "F", "F"),
    ({"text": "OK ", "icon_role": "", "icon": "star"}, "", "★ OK"),
])
def test_button_text(rich, pr, fallback, expected):
    assert rich[1].button_text(pr, fallback) == expected


def test_button_style_table():
    t = st.StyleTokens({})
    assert t.button_style("equals", {}) == {
        "bg": "#0078d4", "fg": "#ffffff", "activebackground": "#106ebe", "activeforeground": "#ffffff"}
    assert t.button_style("default", {}) == {
        "bg": "#fcfcfc", "fg": "#111111", "activebackground": "#c4c4c4", "activeforeground": "#111111"}
    # danger: its style gives a bg only, so there is no fg and the active fg is on_surface.
    assert t.button_style("danger", {}) == {"bg": "#ffdddd", "activebackground": "#c4c4c4",
                                             "activeforeground": "#111111"}
    # Props give only fg: the keypad colours replace it.
    assert t.button_style("", {"fg": "#abcdef"})["fg"] == "#111111"
    # Props win over the variant's style; props' variant wins over the argument.
    assert t.button_style("default", {"variant": " equals ", "bg": "#010203"}) == {
        "bg": "#010203", "fg": "#ffffff", "activebackground": "#106ebe", "activeforeground": "#ffffff"}
    assert t.button_style("x", {"bg_role": "danger", "relief": "flat"}) == {
        "bg": "#ffdddd", "activebackground": "#c4c4c4", "activeforeground": "#111111"}
    # No button styles at all: the variant falls back on its built-in colours.
    other = tokens(component_styles={"card": {"x": {}}})
    assert other.button_style("equals", {})["bg"] == "#0078d4"


def test_button_style_asks_a_mapping_table_through_its_get():
    asked = []

    class Table(DictSub):
        def get(self, key, default=None):
            asked.append(key)
            return {"bg_role": "danger"} if key == "danger" else "not a style"

    t = st.StyleTokens({})
    t._component_styles = {"button": Table(ignored={})}
    assert t.button_style("danger", {"fg_role": "primary"}) == {
        "bg": "#ffdddd", "fg": "#0078d4", "activebackground": "#c4c4c4", "activeforeground": "#0078d4"}
    assert asked == ["default", "danger"]


def test_style_spec_to_colors():
    t = st.StyleTokens({})
    assert t._style_spec_to_colors({"bg_role": "primary", "bg": "teal"}) == {"bg": "#0078d4"}
    assert t._style_spec_to_colors(spec={"bg_role": "primary", "bg": "#abc"}) == {"bg": "#abc"}
    assert t._style_spec_to_colors({"fg_role": None}) == {"fg": "#888888"}
    assert t._style_spec_to_colors({}) == {}


@pytest.mark.parametrize("scale, expected", [
    ("big", ("Noto", 14, "bold")), ("w700", ("Noto", 10, "bold")), ("cap", ("Noto", 10)),
    ("txt", ("Noto", 11)), ("flt", ("Noto", 9)), ("absent", ("Noto", 10)),
])
def test_font_tuple(rich, scale, expected):
    assert rich[1].font_tuple(scale) == expected


def test_font_tuple_bad_size(rich):
    with pytest.raises(ValueError):
        rich[1].font_tuple("bad")


@pytest.mark.parametrize("args, expected", [
    (("gap",), 2), (("flag",), 1), (("word",), 2), (("absent",), 2), (("absent", 7), 7),
    (("unit",), 2), (("unit", 9.8), 9), (("absent", True), 1), (("absent", -0.5), 2),
])
def test_spacing(rich, args, expected):
    assert rich[1].spacing(*args) == expected


def test_spacing_defaults_and_bad_unit():
    assert st.StyleTokens({}).spacing("x") == 4
    with pytest.raises(ValueError):
        tokens(spacing={"unit": "wide"}).spacing("x")


@pytest.mark.parametrize("level, expected", [
    (1, {"highlightthickness": 2, "bg": "#888888", "highlightbackground": "#dddddd"}),
    (2.9, {"bg": "#123456", "highlightbackground": "#EEE"}),
    (3, {}), (4, {}), (9, {}),
])
def test_frame_elevation(rich, level, expected):
    assert rich[1].frame_elevation(level) == expected


def test_frame_elevation_integer_keys():
    # Text keys first, then the integer itself.
    assert tokens(elevation={0: {"bg": "#000"}}).frame_elevation(0) == {"bg": "#000"}
    assert tokens(elevation={1: {"bg": "#000"}, "1": {}}).frame_elevation(1.5) == {"bg": "#000"}


def test_window_icon_path(tmp_path, monkeypatch):
    fake = type("M", (), {"default_window_icon_path": staticmethod(lambda: "DEFAULT")})
    monkeypatch.setitem(__import__("sys").modules, "zornkit.stock_emblem", fake)
    (tmp_path / "app.ico").write_bytes(b"i")
    spec = str(tmp_path / "spec.json")

    def icon(**sections):
        return st.StyleTokens.from_layout({"_path": spec, **sections})

    assert icon(window={"icon": " app.ico "}).window_icon_path() == tmp_path / "app.ico"
    assert icon(assets={"window_icon": str(tmp_path / "app.ico")}).window_icon_path() == tmp_path / "app.ico"
    assert icon(assets={"window_icon": "", "app_icon": "app.ico"}).window_icon_path() == tmp_path / "app.ico"
    # Both empty: the default, without a look at window.icon.
    assert icon(assets={"window_icon": "", "app_icon": ""}, window={"icon": "app.ico"}).window_icon_path() == "DEFAULT"
    assert icon(assets={"window_icon": ""}, window={"icon": "app.ico"}).window_icon_path() == tmp_path / "app.ico"
    assert icon(window={"icon": "none.ico"}).window_icon_path() == "DEFAULT"
    assert icon(window={"icon": "none.ico"}).window_icon_path(use_library_default=0) is None
    assert icon(window={"icon": str(tmp_path)}).window_icon_path(use_library_default=False) is None
    with pytest.raises(TypeError):
        icon().window_icon_path(False)


@pytest.mark.parametrize("method, args, message", [
    ("icon_spec", (StrSub("x"),), "role must be a str, not StrSub"),
    ("icon_spec", (None,), "role must be a str, not NoneType"),
    ("button_text", (DictSub(), ""), "pr must be a dict, not DictSub"),
    ("button_text", ({}, None), "fallback must be a str, not NoneType"),
    ("button_style", (1, {}), "variant must be a str, not int"),
    ("button_style", ("", []), "pr must be a dict, not list"),
    ("font_tuple", (b"x",), "scale must be a str, not bytes"),
    ("spacing", ("x", "1"), "default must be an int, not str"),
    ("spacing", (None,), "name must be a str, not NoneType"),
    ("frame_elevation", ("1",), "level must be an int, not str"),
    ("_style_spec_to_colors", ([],), "spec must be a dict, not list"),
    ("_resolve_icon_value", (1,), "value must be a str, not int"),
    ("atmosphere_chrome_patch", (None,), "chrome must be a dict, not NoneType"),
    ("match_breakpoint", (1, "2"), "height must be an int, not str"),
    ("responsive_apply", (DictSub(),), "patch must be a dict, not DictSub"),
])
def test_argument_types(method, args, message):
    t = st.StyleTokens({})
    with pytest.raises(TypeError) as info:
        getattr(t, method)(*args)
    assert str(info.value) == message


def test_missing_and_surplus_arguments():
    t = st.StyleTokens({})
    with pytest.raises(TypeError, match="^default must be a str, not int$"):
        t.color("x", default=1)
    for call in (lambda: t.font_tuple(), lambda: t.font_tuple("a", "b"), lambda: t.button_text({})):
        with pytest.raises(TypeError):
            call()
