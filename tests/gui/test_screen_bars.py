"""Chrome block registry, pack order, per-page chrome flags and the window title, on real Tk."""

from __future__ import annotations

import sys
import tkinter as tk

import pytest

import zornkit.screen_bars as sb
from shell_fakes import Gui, destroy_children, install

FLAGS = ["header", "step_bar", "display_strip", "toolbar", "menubar", "main_paned"]


def spec(pages=(), public=None, **extra):
    layout = {"pages": list(pages), **extra}
    if public is not None:
        layout["tk"] = {"navigation": {"public_pages": public}}
    return layout


def test_default_pack_order_constant():
    assert list(sb._DEFAULT_CHROME_PACK_ORDER) == ["header", "step_bar", "display_strip", "main_paned", "toolbar"]


@pytest.mark.parametrize("pack_order, expected", [
    (None, ["header", "step_bar", "display_strip", "main_paned", "toolbar"]),
    ([], ["header", "step_bar", "display_strip", "main_paned", "toolbar"]),
    ("header", ["header", "step_bar", "display_strip", "main_paned", "toolbar"]),
    (["toolbar", 3, "toolbar", "nope"], ["toolbar", "3", "toolbar", "nope"]),
])
def test_chrome_pack_order(pack_order, expected):
    assert list(sb.chrome_pack_order({"chrome": {"pack_order": pack_order}})) == expected
    assert list(sb.chrome_pack_order({"chrome": ["x"]})) == list(sb._DEFAULT_CHROME_PACK_ORDER)


@pytest.mark.parametrize("pages, public, pid, flags, title", [
    # application page defaults, title from the page's title
    ([{"id": "calc", "title": "计算器"}], None, "calc", [1, 0, 1, 1, 0, 1], "计算器"),
    # public page; a null header falls to the public default
    ([{"id": "login", "chrome": {"header": None, "toolbar": True, "main_paned": False}}], ["login"], "login",
     [0, 0, 0, 1, 0, 1], None),
    # explicit flags by truth value
    ([{"id": "p", "chrome": {"header": 0, "display_strip": "", "step_bar": "no", "menubar": 1}}], None, "p",
     [0, 1, 0, 1, 1, 1], None),
    # unknown page id: defaults of its kind, no title
    ([], ["ghost"], "ghost", [0, 0, 0, 0, 0, 1], None),
    ([], None, "ghost", [1, 0, 1, 1, 0, 1], None),
    # a numeric public page id and a numeric page id
    ([{"id": 3, "title": 4}], [3], "3", [0, 0, 0, 0, 0, 1], "4"),
    # public_pages given as text is taken character by character
    ([{"id": "a"}], "ab", "a", [0, 0, 0, 0, 0, 1], None),
    # window_title choices
    ([{"id": "p", "window_title": "", "title": "T"}], None, "p", [1, 0, 1, 1, 0, 1], ""),
    ([{"id": "p", "title": "T", "chrome": {"window_title": 7}}], None, "p", [1, 0, 1, 1, 0, 1], "7"),
    ([{"id": "p", "title": ""}], None, "p", [1, 0, 1, 1, 0, 1], None),
])
def test_resolve_page_chrome(pages, public, pid, flags, title):
    profile = sb.resolve_page_chrome(spec(pages, public), pid)
    expected = dict(zip(FLAGS, map(bool, flags)))
    if title is not None:
        expected["window_title"] = title
    assert profile == expected
    assert list(profile)[:6] == FLAGS


def test_find_page_first_equal_id_and_non_maps():
    layout = spec([{"id": 1, "n": "a"}, {"id": "1", "n": "b"}, "x"])
    assert sb._find_page(layout, "1") == {"id": 1, "n": "a"}
    assert sb._find_page(spec([{"id": "a"}, ["id"]]), "a") == {"id": "a"}
    assert sb._find_page(spec([]), "2") is None and sb._find_page({"pages": None}, "2") is None
    with pytest.raises(AttributeError):  # the lookup reached a page that is not a map
        sb._find_page(layout, "2")


@pytest.mark.parametrize("call", [
    lambda: sb.chrome_pack_order(None),
    lambda: sb.resolve_page_chrome({}, 3),
    lambda: sb.resolve_page_chrome([], "p"),
    lambda: sb.register_chrome_block(object(), 1, None, None),
    lambda: sb.register_chrome_block(object(), "a", None, "top"),
    lambda: sb.repack_chrome_stack(object(), []),
    lambda: sb.apply_page_chrome(object(), None),
])
def test_argument_type_errors(call):
    with pytest.raises(TypeError):
        call()


@pytest.fixture
def stack(tk_root, monkeypatch):
    assembly, _ = install(monkeypatch)
    gui = Gui(tk_root, spec([{"id": "calc", "title": "计算器"}, {"id": "login", "title": "登录"}], ["login"]))
    frames = {}
    for name in ("header", "display_strip", "main_paned", "toolbar", "step_bar"):
        frames[name] = tk.Frame(tk_root, name=name, height=5)
        sb.register_chrome_block(gui, name, frames[name], {"fill": "x"})
    yield gui, frames, assembly
    destroy_children(tk_root)


def packed(root):
    return [str(w).rsplit(".", 1)[-1] for w in root.pack_slaves()]


def test_register_keeps_layout_object_and_replaces(tk_root):
    class Host:
        _chrome_blocks = None
    host = Host()
    layout = {"side": "top"}
    sb.register_chrome_block(host, "a", "frame", layout)
    sb.register_chrome_block(host, "b", "frame", {})
    sb.register_chrome_block(host, "a", "frame2", None)
    assert host._chrome_blocks == {"a": ("frame2", {}), "b": ("frame", {})}
    existing = {}
    host._chrome_blocks = existing
    sb.register_chrome_block(host, "c", "f", layout)
    assert host._chrome_blocks is existing and existing["c"][1] is layout


def test_page_switch_repacks_in_pack_order_and_sets_title(stack):
    gui, frames, _ = stack
    sb.apply_page_chrome(gui, "login")
    assert packed(gui.root) == ["main_paned"]
    assert gui.root.title() == "登录"
    sb.apply_page_chrome(gui, "calc")
    assert packed(gui.root) == ["header", "display_strip", "main_paned", "toolbar"]
    assert gui.root.title() == "计算器"


def test_pack_order_without_main_paned_keeps_its_place(stack):
    gui, frames, _ = stack
    sb.repack_chrome_stack(gui)
    assert packed(gui.root) == ["header", "step_bar", "display_strip", "main_paned", "toolbar"]
    gui._layout["chrome"] = {"pack_order": ["toolbar", "header", "toolbar", "nope"]}
    sb.repack_chrome_stack(gui)
    assert packed(gui.root) == ["step_bar", "display_strip", "main_paned", "toolbar", "header"]
    sb.repack_chrome_stack(gui, {})
    assert "header" not in packed(gui.root) and "toolbar" not in packed(gui.root)


def test_repack_profiles_and_destroyed_frames(stack):
    gui, frames, _ = stack
    sb.repack_chrome_stack(gui, {})
    assert packed(gui.root) == ["main_paned"]
    frames["header"].destroy()
    sb.repack_chrome_stack(gui, {"header": False, "toolbar": True})
    assert packed(gui.root) == ["main_paned", "toolbar"]
    sb.register_chrome_block(gui, "display_strip", frames["display_strip"], None)
    sb.repack_chrome_stack(gui, {"display_strip": True, "main_paned": True})
    assert packed(gui.root) == ["main_paned"]


class Watched:
    """A host that records the name of every attribute read from it."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs, reads=[])

    def __getattribute__(self, name):
        if name != "__dict__":
            object.__getattribute__(self, "__dict__")["reads"].append(name)
        return object.__getattribute__(self, name)


@pytest.mark.parametrize("registry", [{}, {"_chrome_blocks": None}, {"_chrome_blocks": {}}],
                         ids=["absent", "none", "empty"])
@pytest.mark.parametrize("profile", [None, {"header": True, "main_paned": True}])
def test_repack_without_registry_reads_nothing(tk_root, monkeypatch, registry, profile):
    # Neither the layout nor the root nor the mounting layer is touched: a host
    # whose chrome is not built yet has none of them.
    monkeypatch.setitem(sys.modules, "zornkit.widget_assembly", None)
    host = Watched(**registry)
    untouched = tk.Frame(tk_root, name="untouched")
    untouched.pack()
    sb.repack_chrome_stack(host, profile)
    assert vars(host)["reads"] == ["_chrome_blocks"]
    assert packed(tk_root) == ["untouched"]


@pytest.mark.parametrize("layout, title", [
    ({"window": {"title": "W"}, "title_bar": "B"}, "W"),
    ({"window": {"title": ""}, "title_bar": "B"}, "B"),
    ({"window": None, "title_bar": 0}, "应用"),
    ({}, "应用"),
])
def test_title_fallbacks(stack, layout, title):
    gui, _, _ = stack
    gui._layout = {"pages": [{"id": "p", "window_title": "", "title": "own"}], **layout}
    sb.apply_page_chrome(gui, "p")
    assert gui.root.title() == title
    sb.apply_page_chrome(gui, "unknown")
    assert gui.root.title() == title


def test_window_that_is_not_a_map_fails_after_the_repack(stack):
    gui, _, _ = stack
    gui.root.title("before")
    gui._layout = {"window": ["x"]}
    with pytest.raises(AttributeError):
        sb.apply_page_chrome(gui, "p")
    assert gui.root.title() == "before"
    assert packed(gui.root) == ["header", "display_strip", "main_paned", "toolbar"]


def test_no_registered_block_still_sets_title(tk_root):
    gui = Gui(tk_root, {"title_bar": "TB"})
    sb.apply_page_chrome(gui, "x")
    assert tk_root.title() == "TB"
