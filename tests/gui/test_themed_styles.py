"""Themed ttk styles from the spec, applied to a real Tk root."""

from __future__ import annotations

import sys
import tkinter
import tkinter.ttk as ttk

import pytest

from zornkit import themed_styles


@pytest.fixture
def style(tk_root, monkeypatch):
    """Records every configure and map call on the styles the module creates; restores the theme."""
    calls = []

    class Spy(ttk.Style):
        fail_configure: set[str] = set()

        def configure(self, style, query_opt=None, **kw):
            calls.append(("configure", style, kw))
            if style in self.fail_configure:
                raise tkinter.TclError("refused")
            return super().configure(style, query_opt, **kw)

        def map(self, style, query_opt=None, **kw):
            calls.append(("map", style, kw))
            return super().map(style, query_opt, **kw)

    monkeypatch.setattr(ttk, "Style", Spy)
    original = ttk.Style(tk_root).theme_use()
    calls.clear()
    yield Spy, calls
    tkinter.ttk.Style(tk_root).theme_use(original)


def apply(section):
    return themed_styles.apply_ttk_styles_from_layout({"ttk_styles": section})


@pytest.mark.parametrize("layout", [{}, {"ttk_styles": [1]}, {"ttk_styles": None}, {"ttk_styles": "x"}])
def test_no_section_creates_nothing(tk_root, monkeypatch, layout):
    monkeypatch.setattr(ttk, "Style", lambda *a: pytest.fail("style object created"))
    assert themed_styles.apply_ttk_styles_from_layout(layout) is None


def test_empty_section_returns_a_style_and_changes_nothing(style):
    Spy, calls = style
    before = ttk.Style().theme_use()
    result = apply({})
    assert isinstance(result, Spy) and result.theme_use() == before and calls == []


def test_theme_configure_and_map_really_applied(style, tk_root):
    Spy, calls = style
    result = apply({
        "theme_use": "clam",
        "configure": {"Z.Treeview": {"rowheight": 31, "foreground": "#123456"}, "Empty.TLabel": {}, "Skip": [1]},
        "map": {"Z.TButton": {
            "foreground": [["active", "#ff0000"], ["one"], "plain", ["!disabled pressed", 7, "extra"]],
            "background": [["x"]],          # no valid pair: no call
            "relief": ["pressed", "sunken"],  # one pair instead of a list of pairs: skipped
            "padding": "5",                  # not a list: skipped
        }, "Bad": 3},
    })
    assert result.theme_use() == "clam"
    assert calls == [
        ("configure", "Z.Treeview", {"rowheight": 31, "foreground": "#123456"}),  # values unconverted
        ("configure", "Empty.TLabel", {}),
        ("map", "Z.TButton", {"foreground": [("active", "#ff0000"), ("!disabled pressed", "7")]}),
    ]
    # Read back from Tk.
    assert str(tk_root.tk.call("ttk::style", "configure", "Z.Treeview", "-rowheight")) == "31"
    assert ttk.Style().map("Z.TButton", "foreground") == [("active", "#ff0000"), ("!disabled", "pressed", "7")]
    assert ttk.Style().lookup("Z.TButton", "foreground", ["active"]) == "#ff0000"


def test_tk_errors_skip_only_their_step(style):
    Spy, calls = style
    Spy.fail_configure = {"Bad.TButton"}
    before = ttk.Style().theme_use()
    result = apply({
        "theme_use": "no-such-theme",
        "configure": {"Bad.TButton": {"padding": 1}, "Good.TButton": {"padding": 2}},
        "map": {"M.TButton": {"foreground": [["bogus-state", "red"]], "background": [["active", "blue"]]}},
    })
    assert result.theme_use() == before
    assert str(ttk.Style().configure("Good.TButton", "padding")) == "2"
    assert [c[1:] for c in calls if c[0] == "map"] == [
        ("M.TButton", {"foreground": [("bogus-state", "red")]}), ("M.TButton", {"background": [("active", "blue")]})]
    assert ttk.Style().map("M.TButton", "background") == [("active", "blue")]
    assert ttk.Style().map("M.TButton", "foreground") == []


@pytest.mark.parametrize("section, applied", [
    ({"theme_use": "alt", "configure": [["A", {}]]}, []),
    ({"theme_use": "alt", "configure": {"A.TLabel": {"padding": 1}}, "map": "x"}, ["A.TLabel"]),
])
def test_non_map_sections_fail_after_earlier_steps(style, section, applied):
    Spy, calls = style
    with pytest.raises(AttributeError):
        apply(section)
    assert ttk.Style().theme_use() == "alt"
    assert [c[1] for c in calls] == applied


def test_layout_must_be_a_dict(tk_root):
    for bad in (None, [], type("D", (dict,), {})()):
        with pytest.raises(TypeError, match="^layout must be a dict, not "):
            themed_styles.apply_ttk_styles_from_layout(bad)
    assert "tkinter.ttk" in sys.modules
