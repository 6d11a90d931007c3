"""Window shell assembly and the main paned window, on real Tk with recording stand-ins of the mounting layer."""

from __future__ import annotations

import copy
import tkinter as tk

import pytest

import zornkit.window_frame as wf
from shell_fakes import Design, Gui, Wiring, destroy_children, install

PAGES = [{"id": "calc", "title": "计算器"}, {"id": "hidden", "title": "隐藏", "nav_visible": False},
         {"id": "about", "title": "关于"}]


@pytest.fixture
def make(tk_root, monkeypatch, spec_setup):
    state = {}

    def build(layout=None, design=None, page_tuples=None, wiring=None, **members):
        layout = copy.deepcopy({"pages": PAGES} if layout is None else layout)
        monkeypatch.setattr(spec_setup, "_layout", layout)
        assembly, wiring = install(monkeypatch, wiring=wiring)
        gui = Gui(tk_root, layout, design, page_tuples)
        for key, value in members.items():
            setattr(gui, key, value)
        state.update(assembly=assembly, wiring=wiring)
        return gui, assembly

    yield build
    destroy_children(tk_root)


def registered(gui):
    return list(getattr(gui, "_chrome_blocks", {}))


@pytest.mark.parametrize("block, default, shown", [
    (None, True, True), (None, False, False), ({}, 1, True), ({"visible": None}, 0, False),
    ({"visible": 1}, False, True), ({"visible": "0"}, False, True), ({"visible": 0}, True, False),
    ({"visible": ""}, True, False), ({"visible": False}, True, False),
])
def test_chrome_visible(block, default, shown):
    assert wf.chrome_visible(block, default=default) is shown
    if default is True:
        assert wf.chrome_visible(block) is shown


@pytest.mark.parametrize("block", [False, 0, [], "x"])
def test_chrome_visible_refuses_non_maps(block):
    with pytest.raises(TypeError, match="block"):
        wf.chrome_visible(block)


def test_empty_chrome_builds_default_blocks_unplaced(make):
    gui, assembly = make()
    wf.build_shell(gui, {"display": 0, "expression_line": "1+"}, {})
    assert gui.events[0] == ("menubar",)
    assert registered(gui) == ["header", "display_strip", "toolbar", "main_paned"]
    assert gui.root.pack_slaves() == []  # no block has a layout
    assert gui.display_var.get() == "" and gui.expression_var.get() == "1+"
    assert gui._toolbar_frame is gui._chrome_blocks["toolbar"][0]
    assert not hasattr(gui, "_step_labels")
    paned = gui._main_paned
    assert str(paned.cget("orient")) == "horizontal" and paned.cget("sashrelief") == "raised"
    assert [int(paned.paneconfigure(p, "minsize")[-1]) for p in paned.panes()] == [170, 420]
    lb = gui._nav_lb
    assert (int(lb.cget("width")), int(lb.cget("height"))) == (28, 24)
    assert [lb.cget(k) for k in ("bg", "fg", "selectbackground", "selectforeground")] == \
        ["#fafafa", "#111111", "#e94560", "#ffffff"]
    assert lb.get(0, "end") == ("计算器", "关于") and lb.winfo_manager() == ""
    caption = lb.master.winfo_children()[0]
    assert caption.cget("text") == "" and caption.winfo_manager() == "pack"


def test_blocks_built_in_order_with_layouts(make):
    chrome = {"header": {"title": "H", "layout": {"fill": "x"}},
              "step_bar": {"visible": 1, "steps": [{"text": "一"}, {"text": "二"}], "layout": {"fill": "x"}},
              "display_strip": {"layout": {"fill": "x"}},
              "toolbar": {"layout": {"side": "bottom"}, "widgets": [{"widget": "tk.Button", "props": {"text": "a"}}, "s",
                                                                   {"widget": "tk.Button", "props": {"text": "b"}}],
                          "buttons": [{"text": "legacy"}]},
              "main_paned": {"layout": {"fill": "both", "expand": True}, "orient": "VERTICAL"},
              "menubar": {"visible": False}}
    gui, _ = make({"pages": PAGES, "chrome": chrome})
    gui._step_labels = "old"
    wf.build_shell(gui, {}, {"x": 1})
    assert ("menubar",) not in gui.events
    names = registered(gui)
    assert names == ["header", "step_bar", "display_strip", "toolbar", "main_paned"]
    assert gui.root.pack_slaves() == [gui._chrome_blocks[n][0] for n in names]
    assert [l.cget("text") for l in gui._step_labels] == ["一", "二"]
    assert [w.cget("text") for w in gui._toolbar_frame.winfo_children()] == ["a", "b"]
    assert str(gui._main_paned.cget("orient")) == "vertical"


def test_toolbar_without_widgets_list_builds_legacy_buttons(make):
    gui, _ = make({"pages": PAGES, "chrome": {"toolbar": {"widgets": {"a": 1}, "buttons": [{"text": "L"}], "bg": "#123",
                                                          "height": 99}}})
    wf.build_shell(gui, {}, {})
    frame = gui._toolbar_frame
    assert [w.cget("text") for w in frame.winfo_children()] == ["L"] and frame.cget("bg") == gui._bg


def test_responsive_overrides_stay_out_of_the_spec(make):
    toolbar = {"layout": {"side": "top"}}
    layout = {"pages": PAGES, "chrome": {"toolbar": toolbar, "header": {"visible": False}}}
    gui, _ = make(layout, _responsive_chrome_state={"toolbar": False, "header": None, "step_bar": True, "nope": 1})
    before = copy.deepcopy(gui._layout)
    wf.build_shell(gui, {}, {})
    assert gui._layout == before
    assert registered(gui) == ["header", "display_strip", "main_paned"]


@pytest.mark.parametrize("state, built", [({"header": "0"}, True), ({"header": False}, False), ({"header": 0}, False)])
def test_responsive_value_is_used_as_given(make, state, built):
    gui, _ = make({"pages": PAGES, "chrome": {"header": {}}}, _responsive_chrome_state=state)
    wf.build_shell(gui, {}, {})
    assert ("header" in registered(gui)) is built


@pytest.mark.parametrize("chrome, shown", [({"main_paned": {"nav_pane": {"minsize": 99}}}, False),
                                           ({"main_paned": {}}, True), ({}, True)])
def test_responsive_state_reaches_the_navigation_pane_inside_main_paned(make, chrome, shown):
    layout = {"pages": PAGES, "chrome": chrome}
    before = copy.deepcopy(layout)
    gui, _ = make(layout, _responsive_chrome_state={"nav_pane": False})
    wf.build_shell(gui, {}, {})
    assert gui._nav_pane_visible is shown and len(gui._main_paned.panes()) == (2 if shown else 1)
    assert gui._layout == before


def test_responsive_override_for_a_missing_block_is_ignored(make):
    gui, _ = make({"pages": PAGES}, _responsive_chrome_state={"header": False})
    wf.build_shell(gui, {}, {})
    assert "header" in registered(gui)


def test_atmosphere_patch_hides_menubar_and_an_override_brings_it_back(make):
    gui, _ = make(design=Design(atmosphere={"chrome": "minimal"}))
    wf.build_shell(gui, {}, {})
    assert ("menubar",) not in gui.events
    gui, _ = make(design=Design(atmosphere={"chrome": "minimal"}), _responsive_chrome_state={"menubar": True})
    wf.build_shell(gui, {}, {})
    assert ("menubar",) in gui.events


@pytest.mark.parametrize("snap, display", [({"display": "0"}, "0"), ({"display": 12.5}, "12.5"), ({}, "")])
def test_display_variable_start(make, snap, display):
    gui, _ = make()
    wf.build_shell(gui, snap, {})
    assert gui.display_var.get() == display


@pytest.mark.parametrize("chrome, done", [
    ({"header": False}, ["menubar"]),
    ({"display_strip": []}, ["menubar", "header"]),
    ({"toolbar": {"layout": "top"}}, ["menubar", "header", "display_strip"]),
])
def test_bad_block_values_fail_at_their_step(make, chrome, done):
    gui, _ = make({"pages": PAGES, "chrome": chrome})
    with pytest.raises(TypeError):
        wf.build_shell(gui, {}, {})
    assert [n for n in ["menubar"] if ("menubar",) in gui.events] + [
        n for n in registered(gui) if n != "toolbar"] == done
    assert not hasattr(gui, "_main_paned")


@pytest.mark.parametrize("args, name", [(({}, []), "comp0"), (([], {}), "snap0")])
def test_argument_errors_build_nothing(make, args, name):
    gui, _ = make()
    with pytest.raises(TypeError, match=name):
        wf.build_shell(gui, *args)
    assert gui.root.winfo_children() == [] and gui.events == []


@pytest.mark.parametrize("layout, members, error", [
    ({"pages": PAGES, "chrome": ["header"]}, {}, TypeError),  # refused by the atmosphere patch
    ({"pages": PAGES}, {"_responsive_chrome_state": None}, AttributeError),
    ({"pages": PAGES}, {"_responsive_chrome_state": ["header"]}, AttributeError),
])
def test_chrome_source_errors_build_nothing(make, layout, members, error):
    gui, _ = make(layout, **members)
    with pytest.raises(error):
        wf.build_shell(gui, {}, {})
    assert gui.root.winfo_children() == [] and gui.events == []
    assert not hasattr(gui, "display_var")


def test_every_page_built_eagerly_and_hidden_then_start_page_shown(make):
    gui, _ = make()
    wf.build_shell(gui, {}, {"ui_page": "  about "})
    assert [e[1] for e in gui.events if e[0] == "page"] == ["calc", "hidden", "about"]
    assert list(gui._page_wrap) == list(gui._page_inner) == ["calc", "hidden", "about"]
    assert gui.events[-1] == ("show", "about", True) and gui._suppress is False
    assert gui._nav_lb.curselection() == (1,)
    assert [w.winfo_manager() for w in gui._page_wrap.values()] == ["", "", "pack"]
    assert all(isinstance(inner.master, tk.Canvas) for inner in gui._page_inner.values())


@pytest.mark.parametrize("comp, nav, selected, shown", [
    ({"ui_page": "nope"}, {"start_page": " about"}, (1,), "about"),
    ({}, {"start_page": "nope"}, (0,), "calc"),
    ({"ui_page": "hidden"}, {}, (), "hidden"),  # not offered by the list: no other page highlighted
])
def test_start_page_choice(make, comp, nav, selected, shown):
    gui, _ = make({"pages": PAGES, "tk": {"navigation": nav}})
    wf.build_shell(gui, {}, comp)
    assert gui._current_pid == shown and gui._nav_lb.curselection() == selected


def test_no_pages_shows_the_empty_id(make):
    gui, _ = make({"pages": [], "chrome": {"main_paned": {"nav_pane": {"visible": False}}}}, page_tuples=[])
    wf.build_shell(gui, {}, {})
    assert gui._page_wrap == {} and gui.events[-1] == ("show", "", True)
    assert int(gui._nav_lb.cget("height")) == 1 and gui._nav_lb.size() == 0


def test_hidden_nav_pane_uses_an_offscreen_list(make):
    gui, _ = make({"pages": PAGES, "chrome": {"main_paned": {"nav_pane": {"visible": 0, "wheel_bind": True,
                                                                            "widgets": [{"widget": "tk.Label"}]}}}})
    wf.build_shell(gui, {}, {})
    lb = gui._nav_lb
    assert lb.master is gui.root and lb.place_info()["x"] == "-2000" and lb.place_info()["y"] == "-2000"
    assert lb.get(0, "end") == ("计算器", "隐藏", "关于") and int(lb.cget("height")) == 3
    assert gui._nav_pane_visible is False and gui._nav_page_tuples == gui._page_tuples
    panes = gui._main_paned.panes()
    assert len(panes) == 1 and int(gui._main_paned.paneconfigure(panes[0], "minsize")[-1]) == 320
    assert lb.bind("<MouseWheel>") == "" and lb.bind("<<ListboxSelect>>") == ""


def test_navigation_by_list_and_wheel(make):
    gui, _ = make({"pages": PAGES, "chrome": {"main_paned": {"layout": {"fill": "both", "expand": True},
                                                             "nav_pane": {"listbox": {"layout": {"fill": "both"}}}}}})
    wf.build_shell(gui, {}, {})
    gui.root.update()
    lb = gui._nav_lb
    lb.selection_clear(0, "end")
    lb.selection_set(1)
    lb.event_generate("<<ListboxSelect>>")
    lb.event_generate("<MouseWheel>", delta=-120)
    gui.root.update()
    kinds = [e[0] for e in gui.events]
    assert "nav" in kinds and "wheel" in kinds
    wheel = next(e for e in gui.events if e[0] == "wheel")[1]
    assert wheel.delta == -120


@pytest.mark.parametrize("nav_pane, buttons", [({}, True), ({"wheel_event": "<MouseWheel>"}, True),
                                              ({"wheel_event": "<Shift-MouseWheel>"}, False)])
def test_x11_wheel_buttons_reach_the_nav_wheel_handler(make, nav_pane, buttons):
    gui, _ = make({"pages": PAGES, "chrome": {"main_paned": {"layout": {"fill": "both", "expand": True},
                                                             "nav_pane": {**nav_pane, "listbox": {"layout": {"fill": "both"}}}}}})
    wf.build_shell(gui, {}, {})
    gui.root.update()
    lb = gui._nav_lb
    assert bool(lb.bind("<Button-4>")) is buttons and bool(lb.bind("<Button-5>")) is buttons
    if buttons:
        lb.event_generate("<Button-5>")
        lb.event_generate("<Button-4>")
        gui.root.update()
        assert [e[1].num for e in gui.events if e[0] == "wheel"] == [5, 4]


def test_null_list_colours_leave_tk_its_defaults(make):
    colours = ("bg", "fg", "selectbackground", "selectforeground")
    gui, _ = make({"pages": PAGES, "chrome": {"main_paned": {"nav_pane": {
        "listbox": {"props": dict.fromkeys(colours)}}}}})
    wf.build_shell(gui, {}, {})
    plain = tk.Listbox(gui.root)
    assert [str(gui._nav_lb.cget(c)) for c in colours] == [str(plain.cget(c)) for c in colours]


def test_named_actions_and_fallbacks(make):
    calls = []
    wiring = Wiring({"pick": lambda event=None: calls.append("pick")})
    gui, _ = make({"pages": PAGES, "chrome": {"main_paned": {"nav_pane": {
        "listbox": {"action": "pick", "bind_event": "<Button-3>", "layout": {"fill": "both"},
                    "props": {"width": "10", "font": ("Courier", 9), "exportselection": 1}},
        "wheel_action": "unknown", "wheel_event": "<Button-4>", "caption": {"props": {"text": "页面"}},
        "minsize": 99}, "content_pane": {"minsize": 200}, "layout": {"fill": "both"}}}}, wiring=wiring)
    wf.build_shell(gui, {}, {})
    gui.root.update()
    lb = gui._nav_lb
    assert int(lb.cget("width")) == 10 and lb.winfo_manager() == "pack"
    assert lb.master.winfo_children()[0].cget("text") == "页面"
    assert lb.bind("<<ListboxSelect>>") == "" and lb.bind("<Button-3>") and lb.bind("<Button-4>")
    lb.event_generate("<Button-3>")
    lb.event_generate("<Button-4>")
    gui.root.update()
    assert calls == ["pick"] and any(e[0] == "wheel" for e in gui.events)
    paned = gui._main_paned
    assert [int(paned.paneconfigure(p, "minsize")[-1]) for p in paned.panes()] == [99, 200]


def test_custom_navigation_mounts_maps_and_uses_the_hosts_list(make):
    gui, assembly = make({"pages": PAGES, "chrome": {"main_paned": {"nav_pane": {
        "widgets": [{"widget": "tk.Label", "props": {"text": "nav"}}, "x"]}}}})
    with pytest.raises(AttributeError):
        wf.build_shell(gui, {}, {})
    gui, assembly = make({"pages": PAGES, "chrome": {"main_paned": {"nav_pane": {
        "widgets": [{"widget": "tk.Label", "props": {"text": "nav"}}, "x"]}}}})
    gui._nav_lb = tk.Listbox(gui.root)
    wf.build_shell(gui, {}, {})
    nav_frame = gui._main_paned.panes()[0]
    assert [w.cget("text") for w in gui.root.nametowidget(nav_frame).winfo_children()] == ["nav"]
    assert gui._nav_lb.bind("<MouseWheel>")


def test_page_scroll_off_gives_plain_inner_frames(make):
    gui, _ = make({"pages": PAGES, "chrome": {"main_paned": {"content_pane": {"page_scroll": {"enabled": False}}}}})
    wf.build_shell(gui, {}, {})
    assert all(inner.master is gui._page_wrap[pid] for pid, inner in gui._page_inner.items())


def test_suppress_reset_when_show_page_raises(make):
    gui, _ = make()

    def boom(pid):
        assert gui._suppress is True
        raise RuntimeError("no page")
    gui._show_page = boom
    with pytest.raises(RuntimeError):
        wf.build_shell(gui, {}, {})
    assert gui._suppress is False


def test_page_without_id_fails_with_key_error(make):
    gui, _ = make({"pages": [{"title": "x"}]}, page_tuples=[])
    with pytest.raises(KeyError):
        wf.build_shell(gui, {}, {})


def test_main_paned_argument_checks(make):
    gui, _ = make()
    for ch, comp in ((None, {}), ([], {}), ({}, None)):
        with pytest.raises(TypeError):
            wf._build_main_paned(gui, ch, comp)


def test_the_page_switch_it_offers_hides_the_calculator_chrome_on_a_public_page(make):
    chrome = {name: {"layout": {"fill": "x"}} for name in ("header", "display_strip", "toolbar")}
    chrome["main_paned"] = {"layout": {"fill": "both", "expand": True}}
    gui, _ = make({"pages": [{"id": "login", "title": "登录"}, {"id": "calc", "title": "计算器"}],
                   "tk": {"navigation": {"public_pages": ["login"]}}, "chrome": chrome})
    wf.build_shell(gui, {}, {})
    names = {str(frame): name for name, (frame, _) in gui._chrome_blocks.items()}

    def shown():
        return [names[str(w)] for w in gui.root.pack_slaves() if str(w) in names]
    wf.apply_page_chrome(gui, "login")
    assert shown() == ["main_paned"] and gui.root.title() == "登录"
    wf.apply_page_chrome(gui, "calc")
    assert shown() == ["header", "display_strip", "main_paned", "toolbar"] and gui.root.title() == "计算器"
