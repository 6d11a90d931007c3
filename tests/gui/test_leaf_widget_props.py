"""Props filtering and widget class resolution of leaf_widget_builders."""

from __future__ import annotations

import tkinter as tk
import tkinter.ttk as ttk

import pytest

import zornkit.leaf_widget_builders as lwb

META = [
    "variant", "icon", "icon_role", "chrome_role", "frame_text", "flush_button_text", "show_flush_button",
    "flush_on_return", "default", "group_key", "value", "from", "to", "maximum", "length", "textvariable",
    "insertbackground", "selectcolor", "rows", "tabs", "columns", "values", "items", "options", "labels",
    "with_scrollbar", "wrap_bg", "rows_key", "zebra", "tree_heading", "tree_width", "stretch", "show", "style",
    "hide_tree_heading", "left_text", "right_text", "inner_text", "menu_items", "scroll_target",
    "radio_options", "tab_bg",
]


def test_meta_keys_are_the_builder_parameters():
    assert lwb._META_PROP_KEYS == frozenset(META)
    assert len(META) == 42


@pytest.mark.parametrize("props, expected", [
    ({}, {}),
    ({key: 1 for key in META}, {}),
    ({"text": "a", "textvariable": "v", "style": "s"}, {"text": "a"}),
    ({"relief": "Sunken"}, {"relief": "sunken"}),
    ({"relief": "bumpy"}, {"relief": "flat"}),
    ({"relief": 3}, {"relief": 3}),
    ({"relief": "sunken "}, {"relief": "flat"}),
    ({"relief": "left"}, {"relief": "left"}),          # any constant passes; Tk judges it later
    ({"relief": "\u017funken"}, {"relief": "sunken"}),  # the long s upper-cases to S
    ({"relief": "true"}, {"relief": "flat"}),           # TRUE stands for 1, not for its own word
    ({"anchor": "nw"}, {"anchor": "nw"}),
    ({"anchor": "northwest"}, {"anchor": "center"}),
    ({"justify": "LEFT"}, {"justify": "left"}),
    ({"orient": "v"}, {"orient": "horizontal"}),
    ({"orient": "Vertical"}, {"orient": "vertical"}),
    ({"compound": "left"}, {"compound": "left"}),
    ({"compound": "image"}, {"compound": "none"}),
    ({"compound": "text"}, {"compound": "none"}),
    ({"wrap": "CHAR"}, {"wrap": "char"}),
    ({"wrap": "words"}, {"wrap": "word"}),
    ({"selectmode": "Extended"}, {"selectmode": "extended"}),
    ({"selectmode": "many"}, {"selectmode": "browse"}),
    ({"state": "DISABLED"}, {"state": "disabled"}),
    ({"state": "active"}, {"state": "normal"}),
    ({"state": "readonly"}, {"state": "readonly"}),
    ({"state": None, "wrap": 5, "bg": None}, {"state": None, "wrap": 5, "bg": None}),
    ({"relief": "\ud800"}, {"relief": "flat"}),         # a lone surrogate names nothing
    ({1: "x", "\udc80": "y"}, {1: "x", "\udc80": "y"}),
])
def test_widget_props(props, expected):
    given = dict(props)
    assert lwb._widget_props(props) == expected
    assert props == given


class _Meddling:
    """A key whose hashing empties the props it is read from, once armed."""

    def __init__(self):
        self.props = None

    def __hash__(self):
        if self.props is not None:
            self.props.clear()
        return 7


class _Props(dict):
    pass


def test_widget_props_read_a_private_copy_when_reading_runs_code():
    key = _Meddling()
    props = {"bg": "red", key: 1, "relief": "Sunken", "text": "a"}
    key.props = props
    assert lwb._widget_props(props) == {"bg": "red", key: 1, "relief": "sunken", "text": "a"}
    assert props == {}
    subclassed = _Props(bg="red", relief="Raised", style="s")
    assert lwb._widget_props(subclassed) == {"bg": "red", "relief": "raised"}
    assert type(lwb._widget_props(subclassed)) is dict and type(lwb._widget_props({"bg": "red"})) is dict


def test_widget_props_keep_the_props_order():
    props = {"width": 3, "value": 1, "bg": "red", "relief": "raised", "font": "x"}
    assert list(lwb._widget_props(props)) == ["width", "bg", "relief", "font"]


@pytest.mark.parametrize("bad", [None, [], "text", 3, [("bg", "red")]])
def test_widget_props_take_a_map_only(bad):
    with pytest.raises(TypeError, match="pr"):
        lwb._widget_props(bad)


@pytest.mark.parametrize("wtype, expected", [
    ("ttk.Treeview", (ttk.Treeview, "Treeview")),
    ("  ttk.Treeview \n", (ttk.Treeview, "Treeview")),
    ("tk.Label", (tk.Label, "Label")),
    ("tk.Canvas", (tk.Canvas, "Canvas")),
    ("tk.OptionMenu", (tk.OptionMenu, "OptionMenu")),
    ("tk.PanedWindow", (tk.PanedWindow, "PanedWindow")),
    ("ttk.LabelFrame", (ttk.LabelFrame, "LabelFrame")),
    ("ttk.Panedwindow", (ttk.Panedwindow, "Panedwindow")),
    ("ttk.LabeledScale", (ttk.LabeledScale, "LabeledScale")),
])
def test_resolve_class_finds_widget_classes(wtype, expected):
    assert lwb._resolve_class(wtype) == expected


@pytest.mark.parametrize("wtype", [
    "tk.", "ttk.", "tk.La-bel", "tk.label", "TK.Label", "Tk.Label", "layout.frame", "compound.x", "preset.y",
    "", None, "Label", "tk.Label.x", "tk.Nope",
    # members that are no widget class
    "tk.Tk", "tk.Tcl", "tk.StringVar", "tk.mainloop", "tk.Image", "tk.END", "tk.TclError", "tk.Misc",
    "tk.Wm", "tk.Toplevel", "tk.Widget", "tk.BaseWidget", "ttk.Widget", "ttk.Style", "ttk.tclobjs_to_py",
    "tk._test", "tk._default_root", "ttk._format_optdict", "tk.__name__", "tk.__dict__",
])
def test_resolve_class_refuses(wtype):
    assert lwb._resolve_class(wtype) is None


def test_resolve_class_never_raises_for_odd_text():
    for wtype in ["tk.\ud800", "tk.\x00", "ttk." + "A" * 10000, "tk.Ａ", 0, 3.5]:
        assert lwb._resolve_class(wtype) is None


class _OtherLabel(tk.Label):
    pass


@pytest.mark.parametrize("wtype, module, name, replacement, expected", [
    ("tk.Label", tk, "Label", _OtherLabel, (_OtherLabel, "Label")),
    ("tk.Label", tk, "Label", object(), None),
    ("ttk.Button", ttk, "Button", tk.Button, (tk.Button, "Button")),
])
def test_resolve_class_follows_a_replaced_class(monkeypatch, wtype, module, name, replacement, expected):
    original = getattr(module, name)
    assert lwb._resolve_class(wtype) == (original, name)  # answered once, so kept
    monkeypatch.setattr(module, name, replacement)
    assert lwb._resolve_class(wtype) == expected
    monkeypatch.setattr(module, name, original)
    assert lwb._resolve_class(wtype) == (original, name)
