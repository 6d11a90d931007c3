"""Menu buttons, option menus, the remaining themed widgets and notebooks on a real
Tk root: the options Tk holds, registries, picks and traces written under the
lock, and the tab titles that bound widgets record."""

from __future__ import annotations

import tkinter as tk
import tkinter.ttk as ttk

import pytest

import zornkit.leaf_widget_builders as lwb
import zornkit.widget_assembly as wa
from gui_fakes import Host, frame, install_command_wiring, writes  # noqa: F401 (frame is a fixture)
from gui_fakes import mount_one as one


class ThemedHost(Host):
    def _on_notebook_tab_changed(self, event=None):
        self.calls.append(("tab_changed", event.widget if event is not None else None))


@pytest.fixture
def actions(monkeypatch):
    """command_wiring stand-in: an action "run" resolves to a recorder, anything else to None."""
    ran = []

    def resolve_action_callback(gui, action):
        if action == "run":
            return lambda event=None: ran.append(action)
        return None

    install_command_wiring(monkeypatch, resolve_action_callback=resolve_action_callback)
    return ran


@pytest.fixture
def host(tk_root, actions):
    return ThemedHost(tk_root)


def caption(button):
    return button.getvar(button.cget("textvariable"))


# ---- one table per kind ------------------------------------------------------------

@pytest.mark.parametrize("node, comp, cls, options, registered", [
    ({"widget": "tk.Menubutton"}, {}, tk.Menubutton,
     {"relief": "raised", "bg": "#f0f0f0", "fg": "#111111"}, {"menubutton_pick": [""]}),
    ({"widget": "tk.Menubutton", "component_key": "menu_choice", "props": {"bg": "red"}}, {"menu_choice": "B"},
     tk.Menubutton, {"bg": "#f0f0f0"}, {"menu_choice": ["B"]}),
    ({"widget": "tk.OptionMenu", "component_key": "om", "props": {"options": ["a", "b"], "bg": "red"}}, {},
     tk.OptionMenu, {"bg": "#d9d9d9"}, {"om": ["a"]}),
    ({"widget": "tk.OptionMenu", "props": {"options": [], "values": ["x", "y"]}}, {}, tk.OptionMenu, {}, {}),
    ({"widget": "ttk.Separator"}, {}, ttk.Separator, {"orient": "horizontal"}, {}),
    ({"widget": "ttk.Separator", "props": {"orient": "VERTICAL"}}, {}, ttk.Separator, {"orient": "vertical"}, {}),
    ({"widget": "ttk.Progressbar", "component_key": "p"}, {"p": 40}, ttk.Progressbar,
     {"value": 40, "maximum": 100}, {"p": [40]}),
    ({"widget": "ttk.Progressbar", "props": {"value": "7", "maximum": 9.8, "mode": "indeterminate"}}, {},
     ttk.Progressbar, {"value": 7, "maximum": 9, "mode": "indeterminate"}, {}),
    ({"widget": "ttk.Sizegrip", "props": {"cursor": "hand2"}}, {}, ttk.Sizegrip, {"cursor": "bottom_right_corner"}, {}),
    ({"widget": "ttk.Combobox", "component_key": "combo"}, {"combo_values": ["u", "v"]}, ttk.Combobox,
     {"values": ("u", "v"), "state": "readonly", "width": 24}, {"combo": ["u"]}),
    ({"widget": "ttk.Combobox", "props": {"values": [1, 2], "state": "normal", "width": "9", "height": 3}}, {},
     ttk.Combobox, {"values": ("1", "2"), "state": "normal", "width": 9, "height": 3}, {}),
    ({"widget": "ttk.LabeledScale", "props": {"from": "2", "to": 8}}, {}, ttk.LabeledScale, {}, {}),
    ({"widget": "tk.Canvas", "props": {"width": 33, "relief": "ridge"}}, {}, tk.Canvas,
     {"width": 33, "relief": "ridge"}, {}),
])
def test_each_kind_builds_its_class_with_options_and_registry(host, frame, node, comp, cls, options, registered):
    widget = one(host, frame, node, comp)
    assert type(widget) is cls
    for name, value in options.items():
        got = widget.cget(name)
        if name == "values":
            assert tuple(str(v) for v in got) == value
        else:
            assert str(got) == str(value), name
    variables = getattr(host, "_component_vars", {})
    assert {k: [v.get() for v in vs] for k, vs in variables.items()} == registered


def test_menu_button_captions(host, frame):
    assert caption(one(host, frame, {"widget": "tk.Menubutton"})) == "Menu"
    assert caption(one(host, frame, {"widget": "tk.Menubutton"}, {"menubutton_pick": "B"})) == "Menubutton → B"
    assert caption(one(host, frame, {"widget": "tk.Menubutton", "props": {"text": 5}}, {"menubutton_pick": "B"})) == "5"


def test_progress_bar_and_combobox_host_members(host, frame):
    bar = one(host, frame, {"widget": "ttk.Progressbar", "component_key": "p"})
    assert host.prog is bar
    one(host, frame, {"widget": "ttk.Progressbar"})
    assert host.prog is bar

    plain = one(host, frame, {"widget": "ttk.Combobox"})
    assert not hasattr(host, "_combo_widget") and not hasattr(host, "var_combo")
    other = one(host, frame, {"widget": "ttk.Combobox", "component_key": "k"})
    assert host._combo_widget is other and not hasattr(host, "var_combo")
    combo = one(host, frame, {"widget": "ttk.Combobox", "component_key": "combo", "layout": {"side": "right"}})
    assert host._combo_widget is combo and host.var_combo is host._component_vars["combo"][0]
    assert plain.pack_info()["side"] == "left" and plain.pack_info()["padx"] == 2
    assert combo.pack_info()["side"] == "right"


@pytest.mark.parametrize("layout", [None, {}, ["right"], "right"])
def test_a_combobox_without_a_layout_map_takes_the_default_layout(host, frame, layout):
    combo = one(host, frame, {"widget": "ttk.Combobox", "layout": layout})
    assert (combo.pack_info()["side"], combo.pack_info()["padx"]) == ("left", 2)


def test_option_menu_and_combobox_write_their_key_under_the_lock(host, frame):
    menu = one(host, frame, {"widget": "tk.OptionMenu", "component_key": "om", "props": {"values": ["a", "b"]}})
    tk.Menu.invoke(menu.nametowidget(menu.cget("menu")), 1)
    combo = one(host, frame, {"widget": "ttk.Combobox", "component_key": "cb", "props": {"values": ["x"]}})
    combo.set("x")
    unbound = one(host, frame, {"widget": "ttk.Combobox", "props": {"values": ["x"]}})
    unbound.set("x")
    assert writes(host) == [{"om": "b"}, {"cb": "x"}]


def test_option_menu_without_choices_is_refused_by_its_constructor(host, frame):
    with pytest.raises(TypeError):
        lwb.mount_native_widget(host, frame, {"widget": "tk.OptionMenu"}, {})


# ---- menu picks ------------------------------------------------------------------------

MENU = {"widget": "tk.Menubutton", "component_key": "menu_choice",
        "props": {"text": "fixed", "menu_items": [{"label": "One", "value": 1}, "skip", {"label": "Two"},
                                                  {"label": "Act", "action": "run"},
                                                  {"label": "Dead", "action": "unknown", "value": "d"}]}}


def test_each_menu_entry_picks_its_own_value_under_the_lock(host, frame, actions):
    button = one(host, frame, MENU)
    menu = button.nametowidget(button.cget("menu"))
    assert [menu.entrycget(i, "label") for i in range(menu.index("end") + 1)] == ["One", "Two", "Act", "Dead"]
    pick_var = host._menubutton_pick_var
    assert host._component_vars["menu_choice"] == [pick_var]

    menu.invoke(1)
    assert (caption(button), pick_var.get()) == ("Menubutton → Two", "Two")
    menu.invoke(0)
    menu.invoke(3)
    assert caption(button) == "Menubutton → d"
    before = list(host.engine.merges)
    menu.invoke(2)                      # the action runs instead of the pick
    assert actions == ["run"] and host.engine.merges == before and caption(button) == "Menubutton → d"
    assert writes(host) == [{"menubutton_pick": "Two"}, {"menubutton_pick": "1"}, {"menubutton_pick": "d"}]


def test_a_pick_while_suppressed_changes_nothing(host, frame):
    button = one(host, frame, MENU)
    host._suppress = True
    button.nametowidget(button.cget("menu")).invoke(0)
    assert caption(button) == "fixed" and host._menubutton_pick_var.get() == "" and host.engine.merges == []


# ---- generic class path --------------------------------------------------------------

def test_a_class_that_refuses_an_option_gives_the_placeholder(host, frame):
    assert lwb.mount_native_widget(host, frame, {"widget": "tk.Canvas", "props": {"bogus": 1}}, {}) is False
    wa.mount_widget(host, frame, {"widget": "tk.Canvas", "id": "c", "props": {"bogus": 1}}, {})
    assert wa.get_widget_by_id(host, "c").cget("text") == "[未实现] tk.Canvas"


@pytest.mark.parametrize("node, error", [
    ({"widget": "ttk.Progressbar", "props": {"value": "x"}}, ValueError),
    ({"widget": "ttk.Combobox", "props": {"width": "wide"}}, ValueError),
    ({"widget": "ttk.LabeledScale", "props": {"to": "top"}}, ValueError),
])
def test_conversion_and_constructor_errors_reach_the_caller(host, frame, node, error):
    with pytest.raises(error):
        lwb.mount_native_widget(host, frame, node, {})


# ---- notebook ----------------------------------------------------------------------------

def tabs_of(notebook):
    return [notebook.tab(t, "text") for t in notebook.tabs()]


def test_notebook_defaults_and_tab_changed_binding(host, frame, tk_root):
    assert lwb.mount_native_widget(host, frame, {"widget": "ttk.Notebook", "id": "nb", "bindings": [{"event": "<1>", "action": "run"}]}, {})
    notebook = host.notebook
    assert tabs_of(notebook) == ["子页A", "子页B"]
    tab = notebook.nametowidget(notebook.tabs()[0])
    content = tab.winfo_children()[0]
    assert str(tab.cget("padding")[0]) == "8" and content.cget("bg") == "#1a1a2e"
    assert wa.get_widget_by_id(host, "nb") is None and notebook.bind("<1>") == ""
    notebook.select(1)
    tk_root.update()
    assert ("tab_changed", notebook) in host.calls


@pytest.mark.parametrize("tabs, titles", [
    ([], ["子页A", "子页B"]),
    (None, ["子页A", "子页B"]),
    (["skip", {"padding": 0}, {"title": 3}, {"title": 3}], ["页", "3", "3"]),
    (["only strings"], []),
])
def test_notebook_tab_lists(host, frame, tabs, titles):
    lwb._mount_notebook(host, frame, {}, {}, {"tabs": tabs}, None)
    assert tabs_of(host.notebook) == titles


def test_nested_notebooks_keep_the_outer_tab_title(host, frame):
    presets = {"box": {"widget": "ttk.Combobox"}}
    host._layout = {"presets": presets}
    inner = {"widget": "ttk.Notebook", "props": {"tabs": [{"title": "inner", "widgets": [
        {"widget": "ttk.Combobox", "component_key": "in_inner"}]}]}}
    node = {"widget": "ttk.Notebook", "props": {"tabs": [
        {"title": "outer", "widgets": [{"widget": "ttk.Combobox", "component_key": "before"}, inner,
                                       {"widget": "preset.box", "component_key": "after"}]},
        {"title": "second", "widgets": [{"widget": "ttk.Combobox", "component_key": "second"}]}]}}
    host._mount_tab_title = "enclosing"
    lwb.mount_native_widget(host, frame, node, {})
    assert host._component_tabs == {"before": "outer", "in_inner": "inner", "after": "outer", "second": "second"}
    assert host._mount_tab_title == "enclosing"
    assert type(host._combo_widget) is ttk.Combobox


def test_a_failing_tab_restores_the_title_and_adds_no_tab(host, frame):
    node = {"widget": "ttk.Notebook", "props": {"tabs": [{"title": "ok"}, {"title": "bad", "widgets": [[]]}]}}
    with pytest.raises(TypeError):
        lwb.mount_native_widget(host, frame, node, {})
    assert host._mount_tab_title is None
    notebook = [w for w in frame.winfo_children() if isinstance(w, ttk.Notebook)][0]
    assert tabs_of(notebook) == ["ok"]


def test_notebook_refuses_wrong_kinds(host, frame):
    for args, name in [((None, {}, {}, None), "item"), (({}, [], {}, None), "comp"), (({}, {}, "x", None), "pr"),
                       (({}, {}, {}, []), "layout")]:
        with pytest.raises(TypeError, match=name):
            lwb._mount_notebook(host, frame, *args)
