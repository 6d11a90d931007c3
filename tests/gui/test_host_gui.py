"""The host GUI object: members the widget modules read, page building and showing, and
a key press travelling from a button to the engine and back to the display."""

from __future__ import annotations

import threading
import tkinter as tk

import pytest

from gui_fakes import settle
from zornkit.gui import DiviReredODA


@pytest.fixture
def spec(spec_setup):
    from zornkit.paths import default_screen_spec_path

    return spec_setup.init_layout(default_screen_spec_path()) or spec_setup.get_screen_spec()


@pytest.fixture
def app(tk_root, spec):
    return DiviReredODA(root=tk_root, layout=spec, build=False)


def test_members_exist_before_any_widget(app, tk_root, spec):
    assert app.root is tk_root and app._layout is spec
    assert app._suppress is False
    assert isinstance(app.lock, type(threading.RLock()))
    assert app._page_tuples == [("calc", "计算器"), ("settings", "设置"), ("history", "历史"), ("about", "关于")]
    for name in ("_bg", "_main_fg", "_mem_fg", "_expr_fg", "_display_bg", "_display_border",
                 "font_btn", "font_sec", "font_expr", "font_display"):
        assert getattr(app, name)
    assert app.engine._layout is spec
    assert not tk_root.winfo_children()


def _text(widget):
    return str(widget.cget("text"))


def test_build_shows_the_start_page_and_a_key_press_reaches_the_display(app, tk_root):
    app.build()
    tk_root.update()
    assert app._current_pid == "calc"
    assert [pid for pid, wrap in app._page_wrap.items() if wrap.winfo_manager()] == ["calc"]
    assert tk_root.cget("menu")
    revision = app.engine.snapshot()["revision"]
    for key in ("key_7", "key_d7", "key_6", "key_3d"):  # 7 × 6 =
        app._widgets_by_id[key].invoke()
    snap = app.engine.snapshot()
    assert snap["display"] == "42"
    assert app.display_var.get() == "42"
    assert _text(app._widgets_by_id["display_label"]) == "42"
    assert snap["revision"] == revision + 4  # nothing echoed back into the engine


def test_show_page_switches_pages(app, tk_root):
    app.build()
    app._show_page("settings")
    tk_root.update()
    assert app._current_pid == "settings"
    assert [pid for pid, wrap in app._page_wrap.items() if wrap.winfo_manager()] == ["settings"]


def test_goto_action_moves_engine_and_page(app, tk_root):
    import zornkit.command_wiring as cw

    app.build()
    app._goto("history")
    assert app.engine.snapshot()["components"]["ui_page"] == "history"
    assert app._current_pid == "history"
    cw.resolve_action_callback(app, {"type": "goto", "page": "calc"})()
    assert app.engine.snapshot()["components"]["ui_page"] == "calc"


def test_step_bar_recolours_the_current_step(app, tk_root):
    app._step_labels = [tk.Label(tk_root, text=str(i)) for i in range(3)]
    app._apply_step_bar(1)
    assert [str(label.cget("bg")) for label in app._step_labels] == [app._bg, "#0078d4", app._bg]


def test_text_flush_and_tree_selection_write_under_the_lock(app, tk_root):
    merges = []
    real = app.engine.merge_components

    def merge(**values):
        merges.append((values, app.lock._is_owned()))
        real(**values)
    app.engine.merge_components = merge
    text = tk.Text(tk_root)
    text.insert("1.0", "note")
    app._text_widgets = {"notes_text": text}
    tree = tk.ttk.Treeview(tk_root)
    tree.insert("", "end", iid="row1", text="r")
    tree.selection_set("row1")
    app._tree_registry = {"tree_selection": {"tree": tree}}
    app._flush_text_key("notes_text")
    app._on_tree_select("tree_selection")
    app._suppress = True
    app._flush_text_key("notes_text")
    assert merges == [({"notes_text": "note"}, True), ({"tree_selection": "row1"}, True)]


def test_entry_trace_writes_typed_text_into_the_engine(app, tk_root):
    app.build()
    entry = app._widgets_by_id["memory_entry"]
    entry.delete(0, "end")
    entry.insert(0, "abc")
    assert app.engine.snapshot()["components"]["entry_text"] == "abc"


def test_custom_navigation_gets_the_hosts_own_list(tk_root, spec):
    import copy

    layout = copy.deepcopy(spec)
    chrome = layout.setdefault("chrome", {})
    paned = chrome.setdefault("main_paned", {})
    paned["nav_pane"] = dict(paned.get("nav_pane") or {}, visible=True,
                             widgets=[{"widget": "tk.Label", "id": "nav_caption", "props": {"text": "nav"}}])
    app = DiviReredODA(root=tk_root, layout=layout)
    tk_root.update()
    assert app._widgets_by_id["nav_caption"].cget("text") == "nav"
    assert app._current_pid == "calc" and app._nav_lb.curselection() == (0,)
    assert not app._nav_lb.winfo_ismapped()
    app._goto("history")
    assert app._nav_lb.curselection() == (2,)


# ---- with the window shell modules --------------------------------------------------------------


@pytest.fixture
def shell_app(tk_root, spec_setup, write_spec, monkeypatch):
    """A host built by the real window shell from a spec document (made current first)."""
    made = []

    def make(document=None):
        if document is not None and not document["pages"]:  # the loader refuses it; current as it is
            monkeypatch.setattr(spec_setup, "_layout", document)
            layout = document
        else:
            from zornkit.paths import default_screen_spec_path

            path = write_spec(document) if document is not None else default_screen_spec_path()
            layout = spec_setup.init_layout(str(path)) or spec_setup.get_screen_spec()
        made.append(DiviReredODA(root=tk_root, layout=layout))
        tk_root.update()
        return made[-1]

    yield make
    for app in made:
        if app._refresh_job is not None:
            tk_root.after_cancel(app._refresh_job)


def shown_pages(app):
    return [pid for pid, wrap in app._page_wrap.items() if wrap.winfo_manager()]


def test_a_page_id_that_names_no_page_keeps_the_page_shown(shell_app, tk_root):
    app = shell_app()
    app._show_page("settings")
    title = tk_root.title()
    with app.lock:
        app.engine.reset_all()  # ui_page goes back to ""
    app._refresh()
    app._show_page("nope")
    tk_root.update()
    assert app._current_pid == "settings" and shown_pages(app) == ["settings"]
    assert tk_root.title() == title


def test_without_pages_the_empty_id_is_shown(shell_app, tk_root):
    app = shell_app({"pages": []})
    assert app._page_wrap == {} and app._current_pid == ""
    assert tk_root.title() == "应用"  # the page switch's chrome and title ran


def test_custom_navigation_widgets_use_a_list_of_the_host(shell_app, tk_root):
    pages = [{"id": "a", "title": "甲", "sections": []}, {"id": "b", "title": "乙", "sections": []}]
    app = shell_app({"pages": pages, "chrome": {"main_paned": {"nav_pane": {
        "widgets": [{"widget": "tk.Label", "props": {"text": "导航"}}]}}}})
    lb = app._nav_lb
    assert app._current_pid == "a" and lb.curselection() == (0,)
    assert lb.winfo_manager() == "" and lb.bind("<MouseWheel>")
    assert "导航" in [str(w.cget("text")) for w in tk_root.nametowidget(app._main_paned.panes()[0]).winfo_children()]
    with app.lock:
        app.engine.merge_components(ui_page="b")
    app._refresh()
    assert app._current_pid == "b" and shown_pages(app) == ["b"]


@pytest.mark.parametrize("event, first", [({"sequence": "<Button-5>"}, 4), ({"sequence": "<Button-4>"}, 2),
                                          ({"sequence": "<MouseWheel>", "delta": -120}, 4)])
def test_the_wheel_scrolls_the_navigation_list_one_unit(shell_app, tk_root, event, first):
    pages = [{"id": f"p{n}", "title": f"页 {n}", "sections": []} for n in range(12)]
    app = shell_app({"pages": pages, "chrome": {"main_paned": {"layout": {"fill": "both", "expand": True},
                                                               "nav_pane": {"listbox": {
                                                                   "props": {"height": 3},
                                                                   "layout": {"fill": "both"}}}}}})
    lb = app._nav_lb
    lb.yview_moveto(0)
    lb.yview_scroll(3, "units")
    tk_root.update()
    assert lb.nearest(0) == 3
    lb.event_generate(event.pop("sequence"), **event)
    tk_root.update()
    assert lb.nearest(0) == first


def nav_shown(app):
    return app._nav_pane_visible and len(app._main_paned.panes()) == 2


def chrome_shown(app, name):
    block = (getattr(app, "_chrome_blocks", None) or {}).get(name)
    return block is not None and block[0].winfo_exists() and block[0].winfo_ismapped()


def test_the_bundled_window_keeps_its_navigation_pane_and_drops_chrome_when_narrowed(shell_app, tk_root):
    app = shell_app()
    settle(tk_root, lambda: tk_root.winfo_width() == 880)
    assert nav_shown(app) and app._responsive_breakpoint == "wide"
    assert chrome_shown(app, "header") and chrome_shown(app, "display_strip")

    tk_root.geometry("700x600")
    settle(tk_root, lambda: app._responsive_breakpoint == "narrow")
    tk_root.update()
    assert not chrome_shown(app, "header") and not chrome_shown(app, "display_strip")
    assert nav_shown(app) and app._nav_lb.winfo_viewable() and app._page_wrap[app._current_pid].winfo_viewable()

    tk_root.geometry("900x600")
    settle(tk_root, lambda: app._responsive_breakpoint == "wide")
    tk_root.update()
    assert nav_shown(app) and chrome_shown(app, "header") and chrome_shown(app, "display_strip")


def test_a_resize_that_comes_back_before_the_debounce_rebuilds_nothing(shell_app, tk_root):
    app = shell_app()
    settle(tk_root, lambda: tk_root.winfo_width() == 880)
    paned = app._main_paned
    tk_root.geometry("700x600")
    tk_root.update()
    tk_root.geometry("880x600")
    settle(tk_root, lambda: app._responsive_job is None and tk_root.winfo_width() == 880)
    assert app._main_paned is paned and paned.winfo_exists()


@pytest.mark.parametrize("width, shown", [(700, False), (760, True)])
def test_the_width_the_window_opens_with_picks_the_chrome(shell_app, tk_root, width, shown):
    app = shell_app({
        "window": {"size": [width, 600], "minsize": [300, 300]},
        "responsive": [{"id": "narrow", "when": {"max_width": 759},
                        "apply": {"main_paned": {"nav_pane": {"visible": False}}, "header": {"visible": False}}},
                       {"id": "wide", "when": {"min_width": 760}}],
        "chrome": {"header": {"title": "H", "layout": {"fill": "x"}},
                   "main_paned": {"layout": {"fill": "both", "expand": True},
                                  "nav_pane": {"listbox": {"layout": {"fill": "both"}}}}},
        "pages": [{"id": "a", "title": "甲", "sections": []}, {"id": "b", "title": "乙", "sections": []}]})
    assert nav_shown(app) is shown and bool(app._chrome_blocks["header"][0].winfo_manager()) is shown
    assert app._layout["chrome"]["main_paned"]["nav_pane"].get("visible") is None  # the spec keeps its own


# ---- what the user was doing survives a breakpoint ----------------------------------------------

HIDE_BARS = {"header": {"visible": False}, "display_strip": {"visible": False}}
HIDE_NAV = {"main_paned": {"nav_pane": {"visible": False}}}
TOP = {"side": "top", "anchor": "w"}
ENTRY = {"widget": "tk.Entry", "component_key": "name", "layout": TOP}
TEXT = {"widget": "tk.Text", "component_key": "name", "props": {"height": 2}, "layout": TOP}


def form_spec(apply, field):
    """A tall page with one field at its top, a header and a display strip above it, and a
    narrow breakpoint that applies `apply`."""
    fillers = [{"widget": "tk.Label", "props": {"text": f"行 {n}"}, "layout": TOP} for n in range(60)]
    return {
        "window": {"size": [900, 400], "minsize": [300, 200]},
        "responsive": [{"id": "narrow", "when": {"max_width": 759}, "apply": apply},
                       {"id": "wide", "when": {"min_width": 760}}],
        "chrome": {"header": {"title": "H", "layout": {"fill": "x"}},
                   "display_strip": {"layout": {"fill": "x"}},
                   "main_paned": {"layout": {"fill": "both", "expand": True},
                                  "nav_pane": {"listbox": {"layout": {"fill": "both"}}}}},
        "pages": [{"id": "form", "title": "表单", "sections": [{"id": "s", "title": "S",
                                                             "widgets": [field, *fillers]}]},
                  {"id": "other", "title": "其他", "sections": []}]}


def type_keys(root, text):
    """Key presses as the keyboard sends them: to the window, which hands them to its focus."""
    for char in text:
        root.event_generate("<KeyPress>", keysym=char, when="tail")
    root.update()


def cross_to(app, root, width, breakpoint):
    root.geometry(f"{width}x400")
    settle(root, lambda: app._responsive_breakpoint == breakpoint and app._responsive_job is None)


@pytest.mark.parametrize("apply, field, find", [
    (HIDE_BARS, {**ENTRY, "id": "name_entry"}, lambda app: app._widgets_by_id["name_entry"]),
    (HIDE_NAV, {**ENTRY, "id": "name_entry"}, lambda app: app._widgets_by_id["name_entry"]),
    (HIDE_NAV, ENTRY, lambda app: app._component_var_widgets["name"][0]),
    (HIDE_NAV, TEXT, lambda app: app._text_widgets["name"]),
], ids=["bars-entry-by-id", "nav-entry-by-id", "nav-entry-by-key", "nav-text-by-key"])
def test_typing_goes_on_across_a_breakpoint_where_it_left_off(shell_app, tk_root, monkeypatch, apply, field, find):
    monkeypatch.setattr("zornkit.gui._RESPONSIVE_MS", 0)
    app = shell_app(form_spec(apply, field))
    settle(tk_root, lambda: tk_root.winfo_width() == 900)
    widget = find(app)
    tk_root.focus_force()
    widget.focus_set()
    type_keys(tk_root, "ab")
    if field is TEXT:
        widget.mark_set("insert", "1.1")
    else:
        widget.icursor(1)
    canvas = app._page_inner["form"].master
    canvas.yview_moveto(0.4)
    tk_root.update()
    top = canvas.canvasy(0)
    assert top > 0

    cross_to(app, tk_root, 700, "narrow")
    type_keys(tk_root, "X")
    widget = find(app)
    text = widget.get("1.0", "end-1c") if field is TEXT else widget.get()
    assert text == "aXb" and app.engine.snapshot()["components"]["name"] == "aXb"
    assert tk_root.focus_get() is widget
    assert app._page_inner["form"].master.canvasy(0) == top


def test_a_breakpoint_that_only_hides_bars_repacks_them_in_order(shell_app, tk_root, monkeypatch):
    monkeypatch.setattr("zornkit.gui._RESPONSIVE_MS", 0)
    app = shell_app(form_spec(HIDE_BARS, {**ENTRY, "id": "name_entry"}))
    settle(tk_root, lambda: tk_root.winfo_width() == 900)
    entry, paned = app._widgets_by_id["name_entry"], app._main_paned

    def packed():
        return [str(w) for w in tk_root.pack_slaves()]
    wide = packed()
    header, strip = (str(app._chrome_blocks[name][0]) for name in ("header", "display_strip"))
    assert wide[:3] == [header, strip, str(paned)]
    cross_to(app, tk_root, 700, "narrow")
    assert packed() == [str(paned)]
    app._show_page("other")  # a page switch keeps what the breakpoint hides hidden
    tk_root.update()
    assert packed() == [str(paned)]
    cross_to(app, tk_root, 900, "wide")
    assert packed() == wide
    assert entry.winfo_exists() and app._widgets_by_id["name_entry"] is entry and app._main_paned is paned


@pytest.mark.parametrize("apply", [HIDE_BARS, HIDE_NAV], ids=["bars", "nav"])
def test_a_window_opened_narrow_shows_the_bars_when_widened(shell_app, tk_root, monkeypatch, apply):
    monkeypatch.setattr("zornkit.gui._RESPONSIVE_MS", 0)
    spec = form_spec(apply, ENTRY)
    spec["window"]["size"] = [700, 400]
    app = shell_app(spec)
    settle(tk_root, lambda: tk_root.winfo_width() == 700)
    header = app._chrome_blocks["header"][0]
    assert bool(header.winfo_ismapped()) is (apply is HIDE_NAV)
    cross_to(app, tk_root, 900, "wide")
    assert app._chrome_blocks["header"][0].winfo_ismapped() and nav_shown(app)


# ---- the navigation list and the page shown agree -------------------------------------------------

LOGIN = {"id": "login", "title": "登录", "nav_visible": False, "sections": []}
NAV_PAGES = [{"id": "calc", "title": "计算", "sections": []}, {"id": "history", "title": "历史", "sections": []}]


def nav_spec(hidden_first):
    """Two pages in the list and one left out of it, before them or after them."""
    return {"tk": {"navigation": {"start_page": "calc"}},
            "chrome": {"main_paned": {"layout": {"fill": "both", "expand": True},
                                      "nav_pane": {"listbox": {"layout": {"fill": "both"}}}}},
            "pages": [LOGIN, *NAV_PAGES] if hidden_first else [*NAV_PAGES, LOGIN]}


def listed(app):
    lb = app._nav_lb
    return [lb.get(index) for index in lb.curselection()]


@pytest.mark.parametrize("merge, shown, selected", [
    ({"ui_page": "nosuchpage"}, "history", ["历史"]),
    ({"ui_page": ""}, "history", ["历史"]),
    ({"ui_page_index": 0}, "history", ["历史"]),
    ({"ui_page": "calc"}, "calc", ["计算"]),
    ({"ui_page": "login"}, "login", []),  # a page the list does not offer: nothing highlighted
])
@pytest.mark.parametrize("hidden_first", [False, True], ids=["hidden-page-last", "hidden-page-first"])
def test_the_navigation_list_selects_the_page_shown(shell_app, tk_root, merge, shown, selected, hidden_first):
    app = shell_app(nav_spec(hidden_first))
    lb = app._nav_lb
    lb.selection_clear(0, "end")
    lb.selection_set(1)
    lb.event_generate("<<ListboxSelect>>")
    tk_root.update()
    assert shown_pages(app) == ["history"] and listed(app) == ["历史"]
    with app.lock:
        app.engine.merge_components(**merge)
    app._refresh()
    tk_root.update()
    assert shown_pages(app) == [shown] and listed(app) == selected


def tk_widget_count(widget):
    return sum(1 + tk_widget_count(child) for child in widget.winfo_children())


@pytest.mark.parametrize("after", [0.0, 1e9])
def test_a_build_longer_than_the_threshold_tells_each_page_and_the_time_taken(shell_app, tk_root, monkeypatch,
                                                                              capsys, after):
    import re

    import zornkit.gui as host

    monkeypatch.setattr(host, "_PROGRESS_AFTER_S", after)
    labels = [{"widget": "tk.Label", "props": {"text": str(n)}} for n in range(3)]
    pages = [{"id": "a", "title": "甲", "sections": [{"title": "s", "widgets": labels}]},
             {"id": "b", "title": "乙", "sections": [{"title": "s", "widgets": labels[:1]}, {"title": "t", "widgets": []}]}]
    app = shell_app({"pages": pages})
    lines = capsys.readouterr().err.splitlines()
    if after:
        assert lines == []
        return
    counts = [tk_widget_count(app._page_inner[pid]) for pid in ("a", "b")]
    assert counts == [4, 3]
    assert lines[:2] == [f"zornkit: building the window: page 1/2 甲, {counts[0]} widgets",
                         f"zornkit: building the window: page 2/2 乙, {counts[1]} widgets"]
    assert len(lines) == 3 and re.fullmatch(r"zornkit: window built in \d+\.\d s \(2 pages\)", lines[2])


def test_a_page_keeps_its_packing_order_and_ends_its_build_without_packing_hints(shell_app, tk_root):
    import zornkit.widget_assembly as wa

    label = {"widget": "tk.Label", "props": {"text": "x"}}
    canvas = {"widget": "layout.canvas_draw", "id": "draw", "layout": {"anchor": "w"}}
    app = shell_app({"pages": [{"id": "a", "title": "甲", "sections": [
        {"title": "s", "widgets": [label, canvas, label]}]}]})
    section = app._page_inner["a"].winfo_children()[0]
    kinds = [widget.winfo_class() for widget in section.pack_slaves()]
    assert kinds == ["Label", "Frame", "Button", "Label"]  # the canvas's own button after its frame
    assert wa._pack_tails is None


_FILL = {"fill": "x"}


@pytest.mark.parametrize("node, placed", [
    ({"widget": "layout.scroll_canvas", "children": [{"widget": "tk.Label", "layout": _FILL}]}, ["Frame"]),
    ({"widget": "layout.paned", "layout": _FILL}, ["Panedwindow"]),
    ({"widget": "layout.paned", "props": {"wrap_height": 60}}, ["Panedwindow"]),
    ({"widget": "layout.ttk_paned",
      "children": [{"widget": "layout.frame", "children": [{"widget": "tk.Label", "layout": _FILL}]}]},
     ["TPanedwindow"]),
    ({"widget": "layout.ttk_paned", "props": {"wrap_height": 60}, "layout": _FILL}, ["Frame"]),
    ({"widget": "layout.canvas_draw", "layout": _FILL}, ["Frame", "Button"]),
    ({"widget": "layout.canvas_draw", "layout": _FILL, "draw_button": {"props": {"text": "X"}, "layout": _FILL}},
     ["Frame", "Button"]),
    ({"widget": "layout.formula_tree", "layout": _FILL}, ["Frame"]),
    ({"widget": "ttk.Treeview", "props": {"columns": ["a"]}, "layout": _FILL}, ["Treeview"]),
    ({"widget": "ttk.Treeview", "props": {"columns": ["a"], "with_scrollbar": True}, "layout": _FILL}, ["Frame"]),
    ({"widget": "ttk.Notebook", "props": {"tabs": [{"title": "t", "widgets": []}]}, "layout": _FILL}, ["TNotebook"]),
    ({"widget": "tk.Radiobutton", "props": {"group_key": "g", "value": "v"}}, ["Radiobutton"]),
])
def test_a_widget_a_builder_places_itself_keeps_its_place_between_its_neighbours(shell_app, node, placed):
    label = {"widget": "tk.Label", "props": {"text": "edge"}, "layout": _FILL}
    app = shell_app({"pages": [{"id": "a", "title": "甲", "sections": [
        {"title": "s", "widgets": [label, node, label]}]}]})
    section = app._page_inner["a"].winfo_children()[0]
    slaves = [section.nametowidget(path) for path in section.tk.splitlist(section.tk.call("pack", "slaves", section))]
    assert [widget.winfo_class() for widget in slaves] == ["Label", *placed, "Label"]
