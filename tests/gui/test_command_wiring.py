"""command_wiring: named actions, the action kinds, widget commands, top-level windows, the menu bar."""

from __future__ import annotations

import sys
import tkinter as tk
import types

import pytest

import zornkit.command_wiring as cw
import zornkit.widget_assembly as wa
from gui_fakes import Host


@pytest.fixture
def host(tk_root):
    return Host(tk_root, layout={
        "ui": {"actions": {"both": {"type": "press", "key": "ui"}, "only_ui": {"type": "reset"},
                           "msg_info": {"type": "reset"}, "alias": "only_ui"}},
        "tk": {"actions": {"both": {"type": "press", "key": "tk"}, "only_tk": {"type": "hook", "method": "ping"}}},
    })


@pytest.fixture
def driver(monkeypatch):
    """A stand-in action_driver recording the engine-side calls."""
    calls = []
    module = types.ModuleType("zornkit.action_driver")
    module.layout_goto = lambda engine, page, clear_form=False: calls.append(("layout_goto", page, clear_form))
    module.layout_action_business = lambda engine, action: calls.append(("business", action))
    module.layout_execute_action = lambda engine, action: calls.append(("execute", action))
    monkeypatch.setitem(sys.modules, "zornkit.action_driver", module)
    return calls


# ---- named actions ---------------------------------------------------------------------

def test_merged_actions_prefer_ui_and_keep_the_specs_own_maps(host):
    merged = cw.merged_actions(host._layout)
    assert list(merged) == ["both", "only_ui", "msg_info", "alias", "only_tk"]
    assert merged["both"] is host._layout["ui"]["actions"]["both"]
    assert cw.merged_actions({"ui": [], "tk": {"actions": 3}}) == {}
    with pytest.raises(TypeError, match="layout"):
        cw.merged_actions(None)


@pytest.mark.parametrize("spec, expected", [
    ("msg_info", cw.LEGACY_WIDGET_ACTIONS["msg_info"]),
    ("  msg_warn ", cw.LEGACY_WIDGET_ACTIONS["msg_warn"]),
    ("MSG_WARN", None),
    ("both", {"type": "press", "key": "ui"}),
    ("only_tk", {"type": "hook", "method": "ping"}),
    ("alias", None),
    ("", None),
    ("nothing", None),
    (None, None),
    (5, None),
    (["press"], None),
    ({}, {}),
])
def test_resolve_action_spec(host, spec, expected):
    assert cw.resolve_action_spec(host, spec) == expected


def test_builtin_actions_are_fresh_copies(host):
    first = cw.resolve_action_spec(host, "open_toplevel")
    first["title"] = "changed"
    assert cw.resolve_action_spec(host, "open_toplevel")["title"] == "顶层窗口"


@pytest.mark.parametrize("spec", [{}, {"type": ""}, {"type": None}, {"kind": "press"}, {"type": "Press"},
                                  {"type": "launch"}, {"type": 5}])
def test_unknown_or_empty_kinds_give_no_callback(host, spec):
    assert cw.resolve_action_callback(host, spec) is None


# ---- the kinds ------------------------------------------------------------------------------

@pytest.mark.parametrize("action, event, calls, result", [
    ({"type": " press ", "key": " 7", "typewriter_on_result": "no"}, None, [("_press", " 7", True)], "pressed"),
    ({"type": "press"}, None, [("_press", "", False)], "pressed"),
    ({"type": "nav_select"}, "EV", [("_on_nav", "EV")], "nav"),
    ({"type": "nav_wheel"}, None, [("_on_nav_wheel", None)], "wheel"),
    ({"type": "flush_text"}, None, [("_flush_text_key", "text")], None),
    ({"type": "flush_text", "key": 3}, None, [("_flush_text_key", "3")], None),
    ({"type": "gui_invoke", "method": "refresh_all"}, None, [("refresh_all",)], None),
    ({"type": "gui_invoke", "method": "no_such"}, None, [], None),
    ({"type": "gui_invoke", "method": "_bg"}, None, [], None),
    ({"type": "gui_invoke"}, None, [], None),
    ({"type": "gui_invoke", "method": "\ud800"}, None, [], None),
])
def test_host_kinds(host, action, event, calls, result):
    cb = cw.resolve_action_callback(host, action)
    assert (cb(event) if event is not None else cb()) == result
    assert host.calls == calls
    assert host.engine.merges == []


@pytest.mark.parametrize("action, calls, result", [
    ({"type": "reset"}, [("reset_all",)], "reset"),
    ({"type": "hook", "method": "ping"}, [("ping", {})], None),
    ({"type": "hook", "method": "missing"}, [], None),
    ({"type": "hook", "method": "_status"}, [], None),
    ({"type": "engine_invoke", "method": "ping", "kwargs": {"a": 1}}, [("ping", {"a": 1})], None),
    ({"type": "engine_invoke", "method": "ping", "kwargs": None}, [("ping", {})], None),
    ({"type": "engine_invoke", "method": "ping", "kwargs": {}}, [("ping", {})], None),
    ({"type": "engine_invoke", "method": ""}, [], None),
    ({"type": "hook", "method": "\udc80"}, [], None),
])
def test_engine_kinds(host, action, calls, result):
    assert cw.resolve_action_callback(host, action)() == result
    assert host.engine.calls == calls


def test_engine_invoke_errors_reach_the_caller(host):
    with pytest.raises(RuntimeError, match="boom"):
        cw.resolve_action_callback(host, {"type": "engine_invoke", "method": "boom"})()
    with pytest.raises(TypeError, match="kwargs"):
        cw.resolve_action_callback(host, {"type": "engine_invoke", "method": "ping", "kwargs": [1]})()


def test_engine_invoke_reads_kwargs_when_made(host):
    action = {"type": "engine_invoke", "method": "ping", "kwargs": {"a": 1}}
    cb = cw.resolve_action_callback(host, action)
    action["kwargs"] = {"b": 2}
    action["method"] = "boom"
    cb()
    assert host.engine.calls == [("ping", {"a": 1})]


def test_goto_reads_page_when_made_and_clear_form_when_run(host, driver):
    action = {"type": "goto", "page": "settings"}
    cb = cw.resolve_action_callback(host, action)
    action["page"] = "other"
    cb()
    action["clear_form"] = 1
    assert cb() is None
    assert driver == [("layout_goto", "settings", False), ("layout_goto", "settings", True)]


def test_goto_prefers_the_engines_own_layout_goto(host, driver):
    seen = []
    host.engine.layout_goto = lambda page, clear_form=False: seen.append((page, clear_form))
    cw.resolve_action_callback(host, {"type": "goto", "page": 4})()
    assert seen == [("4", False)] and driver == []


@pytest.mark.parametrize("kind", ["business", "invoke"])
def test_business_and_invoke_hand_the_action_to_the_engine_side(host, driver, kind):
    action = {"type": kind, "handler": "h"}
    cb = cw.resolve_action_callback(host, action)
    action["handler"] = "later"
    assert cb() is None
    assert driver == [("business" if kind == "business" else "execute", {"type": kind, "handler": "later"})]


def test_invoke_errors_become_engine_status_with_the_real_driver(tk_root):
    import zornkit.toolkit_driver as td

    host = Host(tk_root, layout={"pages": [{"id": "p"}]})
    host.engine = td.TkJsonEngine({"pages": [{"id": "p"}]})

    def fail():
        raise RuntimeError("nope")
    host.engine.fail = fail
    cw.resolve_action_callback(host, {"type": "invoke", "method": "fail"})()
    assert host.engine._status == "调用失败: nope"
    with pytest.raises(RuntimeError):
        cw.resolve_action_callback(host, {"type": "engine_invoke", "method": "fail"})()


@pytest.mark.parametrize("action, box, icon, tag, menu", [
    ("msg_info", "showinfo", "info", "info:btn", "info:btn"),
    ("msg_warn", "showwarning", "warning", "warn:btn", "warn:btn"),
    ({"type": "message", "kind": "WARNING"}, "showwarning", "warning", "warn:btn", "warn:btn"),
    ({"type": "messagebox", "kind": "warn", "menu_tag": "help:msg"}, "showinfo", "info", "info:btn", "help:msg"),
    ({"type": "messagebox", "kind": "error", "menu_tag": 5}, "showerror", "error", "error:btn", "5"),
    ({"type": "messagebox", "kind": "\ud800"}, "showinfo", "info", "info:btn", "info:btn"),
])
def test_message_boxes_show_then_record(host, tk_dialogs, action, box, icon, tag, menu):
    cw.resolve_action_callback(host, action)()
    [(command, options)] = tk_dialogs.calls
    assert command == "tk_messageBox" and options["icon"] == icon
    assert host.engine.merges == [({"messagebox_last": tag, "menu_last": menu}, True)]


def test_message_box_texts_are_read_when_made(host, tk_dialogs):
    action = {"type": "messagebox"}
    cb = cw.resolve_action_callback(host, action)
    action.update(title="later", text="later")
    cb()
    options = tk_dialogs.calls[0][1]
    assert (options["title"], options.get("message", "")) == ("提示", "")


def test_message_box_while_suppressed_shows_and_records_nothing(host, tk_dialogs):
    host._suppress = True
    cw.resolve_action_callback(host, "msg_info")()
    assert len(tk_dialogs.calls) == 1 and host.engine.merges == []


def test_set_cursor(host, tk_root):
    cw.resolve_action_callback(host, {"type": "set_cursor"})()
    assert str(tk_root.cget("cursor")) == "hand2"


@pytest.mark.parametrize("action, components, merges", [
    ({"type": "set_component", "key": "k"}, {}, [{"k": ""}]),
    ({"type": "set_component", "key": "k", "value": [1]}, {}, [{"k": [1]}]),
    ({"type": "set_component", "key": ""}, {}, []),
    ({"type": "increment_component", "key": "n"}, {}, [{"n": 1}]),
    ({"type": "increment_component", "key": "n"}, {"n": None}, [{"n": 1}]),
    ({"type": "increment_component", "key": "n"}, {"n": ""}, [{"n": 1}]),
    ({"type": "increment_component", "key": "n", "delta": 2.5}, {"n": "41"}, [{"n": 43}]),
    ({"type": "increment_component", "key": "n", "delta": "-3"}, {"n": 5}, [{"n": 2}]),
    ({"type": "increment_component"}, {}, []),
])
def test_component_writes(tk_root, action, components, merges):
    host = Host(tk_root, components=components)
    cw.resolve_action_callback(host, action)()
    assert host.engine.merges == [(m, True) for m in merges]
    host._suppress = True
    cw.resolve_action_callback(host, action)()
    assert len(host.engine.merges) == len(merges)


@pytest.mark.parametrize("delta, error", [("2.5", ValueError), (None, TypeError), ([1], TypeError)])
def test_increment_delta_is_converted_when_made(host, delta, error):
    with pytest.raises(error):
        cw.resolve_action_callback(host, {"type": "increment_component", "key": "n", "delta": delta})


def test_increment_of_an_unconvertible_value_fails_and_writes_nothing(tk_root):
    host = Host(tk_root, components={"n": "many"})
    with pytest.raises(ValueError):
        cw.resolve_action_callback(host, {"type": "increment_component", "key": "n"})()
    assert host.engine.merges == [] and host.lock.depth == 0


def test_canvas_draw_counts_and_draws(host, tk_root):
    canvas = tk.Canvas(tk_root, width=300, height=150)
    wa.register_widget_by_id(host, "cv", canvas)
    cb = cw.resolve_action_callback(host, {"type": "canvas_draw"})
    for _ in range(4):
        cb()
    lines = [canvas.coords(item) for item in canvas.find_all()]
    assert lines == [[10, 30, 200, 80], [10, 40, 200, 90], [10, 50, 200, 100], [10, 60, 200, 100]]
    assert canvas.itemcget(canvas.find_all()[0], "fill") == "#c42"
    assert [m for m, _ in host.engine.merges] == [{"canvas_draws": n} for n in (1, 2, 3, 4)]


def test_canvas_draw_falls_back_to_a_host_member_and_counts_without_target(host, tk_root):
    host.board = tk.Canvas(tk_root)
    cw.resolve_action_callback(host, {"type": "canvas_draw", "canvas_id": "board", "count_key": "c"})()
    cw.resolve_action_callback(host, {"type": "canvas_draw", "canvas_id": "nowhere"})()
    cw.resolve_action_callback(host, {"type": "canvas_draw", "canvas_id": "\ud800"})()
    assert len(host.board.find_all()) == 1
    assert [m for m, _ in host.engine.merges] == [{"c": 1}, {"canvas_draws": 1}, {"canvas_draws": 2}]


def test_canvas_draw_with_a_null_count_fails_before_drawing(tk_root):
    host = Host(tk_root, components={"canvas_draws": None})
    host.cv = tk.Canvas(tk_root)
    with pytest.raises(TypeError):
        cw.resolve_action_callback(host, {"type": "canvas_draw"})()
    assert host.cv.find_all() == () and host.engine.merges == []


@pytest.mark.parametrize("action, command, filetypes", [
    ({"type": "filedialog"}, "tk_getOpenFile", "{{All files} *.*}"),
    ({"type": "filedialog", "kind": "save", "filetypes": [["JSON", "*.json", "x"], "bare", ["one"]]},
     "tk_getSaveFile", "{JSON *.json}"),
    ({"type": "filedialog", "kind": "Directory", "title": "T"}, "tk_chooseDirectory", None),
    ({"type": "filedialog", "filetypes": []}, "tk_getOpenFile", ""),
    ({"type": "filedialog", "filetypes": {"a": "b"}}, "tk_getOpenFile", "{{All files} *.*}"),
    ({"type": "filedialog", "kind": "\udc80"}, "tk_getOpenFile", "{{All files} *.*}"),
])
def test_file_dialogs(host, tk_dialogs, action, command, filetypes):
    tk_dialogs.answers[command] = "/tmp/chosen"
    cw.resolve_action_callback(host, action)()
    [(called, options)] = tk_dialogs.calls
    assert called == command
    assert ("title" in options) == ("title" in action)
    if filetypes is None:
        assert "filetypes" not in options
    else:
        assert str(options.get("filetypes", "")) == filetypes
    assert host.engine.merges == [({action.get("key", "file_path"): "/tmp/chosen"}, True)]


def test_cancelled_or_suppressed_dialogs_write_nothing(host, tk_dialogs):
    cw.resolve_action_callback(host, {"type": "filedialog"})()
    cw.resolve_action_callback(host, {"type": "colorchooser"})()
    assert len(tk_dialogs.calls) == 2
    host._suppress = True
    tk_dialogs.answers["tk_getOpenFile"] = "/x"
    for kind in ("filedialog", "colorchooser"):
        cw.resolve_action_callback(host, {"type": kind})()
    assert len(tk_dialogs.calls) == 2 and host.engine.merges == []


def test_color_chooser_writes_the_hex_text(host, tk_dialogs):
    tk_dialogs.answers["tk_chooseColor"] = "#12ab34"
    cw.resolve_action_callback(host, {"type": "colorchooser", "key": "c"})()
    assert tk_dialogs.calls[0][1]["title"] == "选择颜色"
    assert host.engine.merges == [({"c": "#12ab34"}, True)]


# ---- widget commands ------------------------------------------------------------------------------

@pytest.mark.parametrize("node, expected", [
    ({"command": {"type": "press", "key": "1"}, "key": "2"}, ("_press", "1", False)),
    ({"command": "nothing", "action": "only_ui", "key": "2"}, ("reset_all",)),
    ({"command": {"type": "launch"}, "key": " 5 "}, ("_press", "5", False)),
    ({"command": None, "key": "7"}, ("_press", "7", False)),
    ({"key": 7, "typewriter_on_result": "no"}, ("_press", "7", True)),
    ({"action": {"type": "press", "key": "1"}, "key": "8"}, ("_press", "8", False)),
])
def test_widget_command_precedence(host, node, expected):
    command = cw.resolve_widget_command(host, node)
    command()
    assert (host.calls + host.engine.calls) == [expected]


@pytest.mark.parametrize("node", [{}, {"key": "   "}, {"command": {}, "action": "", "key": ""}])
def test_widget_command_none(host, node):
    assert cw.resolve_widget_command(host, node) is None


def test_key_press_command_takes_no_event_and_node_must_be_a_map(host):
    command = cw.resolve_widget_command(host, {"key": "1"})
    with pytest.raises(TypeError):
        command("event")
    with pytest.raises(TypeError, match="item"):
        cw.resolve_widget_command(host, None)


def test_callback_errors_reach_the_tk_report(host, tk_root, monkeypatch):
    reported = []
    monkeypatch.setattr(tk_root, "report_callback_exception", lambda *exc: reported.append(exc[1]))
    host.engine.reset_all = lambda: 1 / 0
    button = tk.Button(tk_root, command=cw.resolve_action_callback(host, {"type": "reset"}))
    button.invoke()
    assert [type(e) for e in reported] == [ZeroDivisionError]


# ---- top-level windows --------------------------------------------------------------------------------

def test_builtin_toplevel_opens_lifts_and_reopens(host, tk_root):
    cb = cw.resolve_action_callback(host, "open_toplevel")
    cb()
    win = host._sub_win
    tk_root.update()
    assert win.title() == "顶层窗口" and win.geometry().startswith("280x120")
    [label] = win.winfo_children()
    assert label.cget("text") == "子窗口"
    cb()
    assert host._sub_win is win
    assert [m for m, _ in host.engine.merges] == [{"toplevel_opens": 1}]
    label.destroy()
    assert host._sub_win is win
    win.destroy()
    assert host._sub_win is None
    cb()
    assert host._sub_win is not win
    assert [m for m, _ in host.engine.merges] == [{"toplevel_opens": 1}, {"toplevel_opens": 2}]


def test_toplevel_defaults_sizes_and_separate_windows(host, tk_root):
    cw._open_toplevel(host, {})
    cw._open_toplevel(host, {"window_attr": "_other", "width": "300", "height": 150.9})
    tk_root.update()
    assert host._sub_win.title() == "窗口" and host._other is not host._sub_win
    assert host._other.geometry().startswith("300x150")
    cw._open_toplevel(host, {"window_attr": "\ud800"})  # any text names a member
    assert getattr(host, "\ud800").winfo_exists()


def test_toplevel_while_suppressed_opens_without_counting(host):
    host._suppress = True
    cw._open_toplevel(host, {})
    assert host._sub_win.winfo_exists() and host.engine.merges == []


@pytest.mark.parametrize("attr", ["engine", "_press", "_bg", "calls", "lock", "__class__"])
def test_toplevel_refuses_host_members_that_are_not_windows(host, attr):
    before = getattr(host, attr)
    with pytest.raises(ValueError, match=attr):
        cw._open_toplevel(host, {"window_attr": attr})
    assert getattr(host, attr) == before
    assert host.engine.merges == []


def test_toplevel_refuses_a_widget_that_is_not_a_window(host, tk_root):
    host.panel = tk.Frame(tk_root)
    with pytest.raises(ValueError, match="panel"):
        cw._open_toplevel(host, {"window_attr": "panel"})


def test_toplevel_bad_size_fails_before_any_window(host):
    with pytest.raises(ValueError):
        cw._open_toplevel(host, {"width": "wide"})
    assert not hasattr(host, "_sub_win")


# ---- menu bar ---------------------------------------------------------------------------------------

def _menu_entries(root, menu):
    menu = root.nametowidget(menu)
    last = menu.index("end")
    entries = []
    for i in range(0 if last is None else last + 1):
        kind = menu.type(i)
        if kind == "cascade":
            entries.append((menu.entrycget(i, "label"), _menu_entries(root, menu.entrycget(i, "menu"))))
        elif kind == "command":
            entries.append(menu.entrycget(i, "label"))
        else:
            entries.append(kind)
    return entries


# The bar is a plain tk.Menu, so it starts with Tk's tear-off entry.
DEFAULT_BAR = ["tearoff", ("菜单（根）", ["演示：写入菜单记录"]), ("帮助", ["关于（消息框）"])]


@pytest.mark.parametrize("block", [{}, {"items": None}, {"items": []}, {"items": {"a": 1}}, {"items": "x"}])
def test_default_menubar(host, tk_root, block):
    cw.build_menubar(host, block)
    assert _menu_entries(tk_root, tk_root.cget("menu")) == DEFAULT_BAR


def test_default_menu_entries_run_their_actions(host, tk_root, tk_dialogs):
    cw.build_menubar(host, {})
    bar = tk_root.nametowidget(tk_root.cget("menu"))
    tk_root.nametowidget(bar.entrycget(1, "menu")).invoke(0)
    tk_root.nametowidget(bar.entrycget(2, "menu")).invoke(0)
    assert tk_dialogs.calls[0][1]["title"] == "菜单"
    assert [m for m, _ in host.engine.merges] == [
        {"menu_last": "file:demo"}, {"messagebox_last": "info:btn", "menu_last": "help:msg"}]


def test_menubar_from_items(host, tk_root):
    items = [
        "text", 3,
        {"separator": True, "label": "ignored"},
        {"label": 5, "children": [], "action": {"type": "press", "key": "5"}},
        {"label": "File", "tearoff": 1, "action": "reset", "children": [
            {"label": "Deep", "children": [{"label": "Deeper", "children": [{"label": "Leaf"}]}]},
            {"label": "Missing", "action": "no_such"},
            {},
        ]},
    ]
    cw.build_menubar(host, {"items": items})
    bar = tk_root.nametowidget(tk_root.cget("menu"))
    assert _menu_entries(tk_root, bar) == [
        "tearoff", "separator", "5", ("File", ["tearoff", ("Deep", [("Deeper", ["Leaf"])]), "Missing", ""])]
    bar.invoke(2)
    assert host.calls == [("_press", "5", False)]
    file_menu = tk_root.nametowidget(bar.entrycget(3, "menu"))
    assert file_menu.entrycget(2, "command") == ""


def test_menubar_of_only_non_maps_is_empty_and_replaces_the_previous(host, tk_root):
    cw.build_menubar(host, {})
    first = tk_root.cget("menu")
    cw.build_menubar(host, {"items": ["a", 1]})
    assert tk_root.cget("menu") != first
    assert _menu_entries(tk_root, tk_root.cget("menu")) == ["tearoff"]


def test_menubar_argument_kinds(host):
    with pytest.raises(TypeError, match="spec"):
        cw.build_menubar(host, None)
    with pytest.raises(TypeError, match="items"):
        cw._populate_menu(host, None, {"label": "x"})
    assert cw._default_menubar_items() is not cw._default_menubar_items()
