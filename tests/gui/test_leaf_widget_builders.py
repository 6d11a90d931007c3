"""Native widget builders of leaf_widget_builders on a real Tk root: dispatch,
options Tk really holds, registries, and the writes of each variable kind."""

from __future__ import annotations

import sys
import tkinter as tk
import tkinter.ttk as ttk
import types

import pytest

import zornkit.leaf_widget_builders as lwb
import zornkit.widget_assembly as wa
from gui_fakes import Host, frame, install_command_wiring, settle, writes  # noqa: F401 (frame is a fixture)
from gui_fakes import mount_native as mount, mount_one as one


class Design:
    """Design tokens: a fixed button style; the caption is the fallback with an icon text."""

    def __init__(self):
        self.calls = []

    def button_style(self, variant, props):
        self.calls.append(("button_style", variant))
        return {"bg": "#102030", "fg": "#fefefe", "activebackground": "#106ebe"}

    def button_text(self, props, fallback):
        self.calls.append(("button_text", fallback))
        return str(props.get("text", fallback))

    def icon_spec(self, role):
        return None


class LeafHost(Host):
    def __init__(self, root, components=None):
        super().__init__(root, components=components)
        self._design = Design()
        self.expression_var = tk.StringVar(root, "1+2")
        self.display_var = tk.StringVar(root, "3")


@pytest.fixture
def commands(monkeypatch):
    """command_wiring stand-in: node `command` "none" resolves to None, anything else to a recorder."""
    pressed = []

    def resolve_widget_command(gui, node):
        if node.get("command") == "none":
            return None
        return lambda: pressed.append(node.get("key") or node.get("command"))

    install_command_wiring(monkeypatch, resolve_widget_command=resolve_widget_command)
    return pressed


@pytest.fixture
def host(tk_root, commands):
    return LeafHost(tk_root)


# ---- dispatch -------------------------------------------------------------------

@pytest.mark.parametrize("node, cls, options", [
    ({"widget": "layout.frame"}, tk.Frame, {"bg": "#f0f0f0"}),
    ({"widget": "tk.Frame", "props": {"bg": "#abcdef", "relief": "sunken"}}, tk.Frame,
     {"bg": "#abcdef", "relief": "flat"}),
    ({"widget": "ttk.Frame", "props": {"bg": "red"}}, ttk.Frame, {}),
    ({"widget": "tk.Label", "props": {"text": "hi", "relief": "ridge", "anchor": "nw"}}, tk.Label,
     {"text": "hi", "bg": "#f0f0f0", "fg": "#111111", "relief": "ridge", "anchor": "nw"}),
    ({"widget": "ttk.Label", "props": {"text": "hi", "anchor": "e"}}, ttk.Label, {"text": "hi", "anchor": "e"}),
    ({"widget": "tk.Message", "props": {"text": "m", "bg": "#222222"}}, tk.Message,
     {"text": "m", "width": 480, "bg": "#222222", "fg": "#111111"}),
    ({"widget": "tk.Button", "key": " 7 ", "props": {"relief": "RIDGE", "bd": "2"}}, tk.Button,
     {"text": "7", "bg": "#102030", "fg": "#fefefe", "activebackground": "#106ebe",
      "activeforeground": "#fefefe", "relief": "ridge", "bd": 2, "highlightthickness": 0, "padx": 0}),
    ({"widget": "ttk.Button", "props": {"text": "go", "style": "Nope.TButton"}}, ttk.Button,
     {"text": "go", "style": ""}),
    ({"widget": "tk.Entry", "props": {"text": "t", "cursor": "hand2", "justify": "right"}}, tk.Entry,
     {"width": 40, "relief": "flat", "bg": "#f0f0f0", "insertbackground": "#111111", "cursor": "xterm",
      "justify": "right"}),
    ({"widget": "ttk.Entry", "props": {"width": 12}}, ttk.Entry, {"width": 12}),
    ({"widget": "tk.Text", "props": {"wrap": "CHAR", "height": 3}}, tk.Text,
     {"wrap": "char", "height": 3, "width": 40, "state": "normal"}),
    ({"widget": "tk.Listbox", "props": {"selectmode": "multiple", "items": [1, 2]}}, tk.Listbox,
     {"width": 30, "height": 8, "selectmode": "multiple"}),
    ({"widget": "tk.Checkbutton", "props": {"text": "c", "relief": "groove"}}, tk.Checkbutton,
     {"text": "c", "relief": "groove"}),
    ({"widget": "ttk.Checkbutton", "props": {"text": "c"}}, ttk.Checkbutton, {"text": "c"}),
    ({"widget": "tk.Radiobutton", "props": {"group_key": "g", "value": "a", "text": "A", "relief": "ridge"}},
     tk.Radiobutton, {"text": "A", "value": "a", "selectcolor": "#f0f0f0", "relief": "flat"}),
    ({"widget": "ttk.Radiobutton", "props": {"group_key": "g", "value": "a", "text": "A"}}, ttk.Radiobutton,
     {"text": "A", "value": "a"}),
    ({"widget": "tk.Scale"}, tk.Scale, {"from": 0.0, "to": 100.0, "orient": "horizontal", "length": 200}),
    ({"widget": "ttk.Scale", "props": {"orient": "vertical", "from": "5", "to": 9}}, ttk.Scale,
     {"from": 5.0, "to": 9.0, "orient": "vertical"}),
    ({"widget": "tk.Spinbox", "props": {"from": 1, "to": 10, "values": ["x"]}}, tk.Spinbox,
     {"from": 1.0, "to": 10.0, "width": 8, "values": ""}),
    ({"widget": "ttk.Spinbox", "props": {"width": "5"}}, ttk.Spinbox, {"from": 0.0, "to": 100.0, "width": 5}),
    ({"widget": "tk.LabelFrame", "props": {"text": 12, "bg": "#010101"}}, tk.LabelFrame,
     {"text": "12", "bg": "#010101"}),
    ({"widget": "ttk.LabelFrame", "props": {"text": "cap"}}, ttk.LabelFrame, {"text": "cap"}),
    ({"widget": "tk.Scrollbar"}, tk.Scrollbar, {"orient": "vertical"}),
    ({"widget": "ttk.Scrollbar", "props": {"orient": "horizontal"}}, ttk.Scrollbar, {"orient": "horizontal"}),
    ({"widget": "tk.PanedWindow", "props": {"orient": "VERTICAL", "bg": "red"}}, tk.PanedWindow,
     {"orient": "vertical", "sashrelief": "raised", "bg": "#f0f0f0"}),
    ({"widget": "ttk.Panedwindow", "props": {"orient": "h"}}, ttk.Panedwindow, {"orient": "vertical"}),
])
def test_each_native_type_builds_its_class_with_the_options_tk_holds(host, frame, node, cls, options):
    widget = one(host, frame, node)
    assert type(widget) is cls
    for option, value in options.items():
        held = widget.cget(option)
        assert (str(held) if isinstance(value, str) else type(value)(str(held))) == value, option


@pytest.mark.parametrize("node, options", [
    ({"widget": "tk.Radiobutton", "props": {"group_key": "g", "value": "a", "bg": None, "fg": None,
                                            "selectcolor": None}}, ("bg", "fg", "selectcolor")),
    ({"widget": "tk.Label", "props": {"text": "t", "bg": None, "fg": None}}, ("bg", "fg")),
    ({"widget": "tk.Frame", "props": {"bg": None}}, ("bg",)),
    ({"widget": "tk.Entry", "props": {"bg": None, "fg": None, "insertbackground": None}},
     ("bg", "fg", "insertbackground")),
    ({"widget": "tk.Text", "props": {"bg": None, "fg": None}}, ("bg", "fg")),
    ({"widget": "tk.Listbox", "props": {"selectmode": None}}, ("selectmode",)),
    ({"widget": "ttk.Combobox", "props": {"state": None}}, ("state",)),
    ({"widget": "ttk.Treeview", "props": {"show": None, "selectmode": None}}, ("show", "selectmode")),
])
def test_a_null_option_prop_leaves_tk_its_default(host, frame, node, options):
    widget = one(host, frame, node)
    plain = type(widget)(frame)
    for option in options:
        assert str(widget.cget(option)) == str(plain.cget(option)), option


@pytest.mark.parametrize("wtype", [
    "tk.Nope", "tk.label", "layout.paned", "compound.labeled_entry_row", "preset.big", "", None, "tk.Tk",
    "tk.Toplevel", "tk.mainloop", "ttk.Style",
])
def test_an_unknown_type_builds_nothing(host, frame, wtype):
    node = {"widget": wtype} if wtype is not None else {}
    assert mount(host, frame, node) == (False, [])
    assert mount(host, frame, dict(node, props=[1])) == (False, [])  # nothing else is read


def test_an_unknown_type_shows_the_placeholder_of_the_mounting_core(host, frame):
    wa.mount_widget(host, frame, {"widget": "tk.Nope", "id": "n"}, {})
    label = wa.get_widget_by_id(host, "n")
    assert isinstance(label, ttk.Label) and label.cget("text") == "[未实现] tk.Nope"


def test_a_type_with_blanks_matches_no_branch_and_takes_the_generic_path(host, frame):
    built, made = mount(host, frame, {"widget": " tk.Label ", "component_key": "k"}, {"k": "shown by the branch"})
    assert built and [type(w) for w in made] == [tk.Label] and made[0].cget("text") == ""


# ---- bad input -------------------------------------------------------------------

@pytest.mark.parametrize("node, error", [
    ({"widget": "tk.Label", "props": ["bg"]}, TypeError),
    ({"widget": "tk.Label", "props": {"relief": "left"}}, tk.TclError),       # a constant, but no relief
    ({"widget": "tk.Label", "props": {"bogus": 1}}, tk.TclError),
    ({"widget": "ttk.Entry", "props": {"bg": "red"}}, tk.TclError),
    ({"widget": "ttk.LabelFrame", "props": {"bg": "red"}}, tk.TclError),
    ({"widget": "tk.Message", "props": {"width": "wide"}}, ValueError),
    ({"widget": "tk.Button", "props": {"bd": [1]}}, TypeError),
    ({"widget": "tk.Text", "props": {"height": None}}, TypeError),
    ({"widget": "tk.Listbox", "props": {"width": "1.5"}}, ValueError),
    ({"widget": "tk.Checkbutton", "props": {"variable": "x"}}, TypeError),    # repeats an explicit option
    ({"widget": "tk.Scale", "props": {"variable": "x"}}, TypeError),
    ({"widget": "tk.Scale", "props": {"from": "low"}}, ValueError),
    ({"widget": "tk.Scale", "props": {"to": None}}, TypeError),
    ({"widget": "tk.Spinbox", "props": {"from": "low"}}, tk.TclError),
])
def test_bad_props_reach_the_caller(host, frame, node, error):
    with pytest.raises(error):
        lwb.mount_native_widget(host, frame, node, {})


@pytest.mark.parametrize("args, name", [
    (("not a node", {}), "item"),
    (({"widget": "tk.Label"}, None), "comp"),
])
def test_node_and_components_must_be_maps(host, frame, args, name):
    with pytest.raises(TypeError, match=name):
        lwb.mount_native_widget(host, frame, *args)


def test_a_host_without_its_colours_fails(tk_root, frame):
    with pytest.raises(AttributeError):
        lwb.mount_native_widget(types.SimpleNamespace(_main_fg="#000", font_btn="x"), frame,
                                {"widget": "tk.Label"}, {})


# ---- frames, labels, buttons ---------------------------------------------------

@pytest.mark.parametrize("height", [40, "40", 40.7])
def test_a_frame_with_a_height_keeps_it(host, frame, height):
    box = one(host, frame, {"widget": "layout.frame", "props": {"height": height}, "layout": {"side": "top"},
                            "children": [{"widget": "tk.Label", "props": {"text": "x" * 5, "font": ("", 40)}}]})
    frame.update()
    assert box.winfo_height() == 40 and not box.getboolean(box.tk.call("pack", "propagate", box))


def test_frame_children_mount_in_order_with_the_same_components(host, frame):
    box = one(host, frame, {"widget": "tk.Frame", "children": [
        {"widget": "tk.Label", "component_key": "a"},
        {"widget": "tk.Entry", "component_key": "b"},
        {"widget": "tk.Nope"},
    ]}, comp={"a": 5, "b": "x"})
    kinds = [type(w) for w in box.winfo_children()]
    assert kinds == [tk.Label, tk.Entry, ttk.Label]
    assert box.winfo_children()[0].cget("text") == "5"
    assert box.winfo_manager() == ""  # a node without layout is not placed


@pytest.mark.parametrize("props, ck, comp, text, variable", [
    ({"textvariable": " DiSplay "}, "", {}, "3", "display_var"),
    ({"textvariable": "expression", "text": "no"}, "", {}, "1+2", "expression_var"),
    ({"text": ""}, "k", {"k": 5}, "", None),
    ({}, "k", {"k": 5}, "5", None),
    ({}, "k", {}, "", None),
    ({}, "", {"k": 5}, "", None),
    ({"text": None}, "", {}, "None", None),
])
def test_label_text(host, frame, props, ck, comp, text, variable):
    label = one(host, frame, {"widget": "tk.Label", "props": props, "component_key": ck}, comp)
    assert label.cget("text") == text
    if variable:
        assert str(label.cget("textvariable")) == str(getattr(host, variable))


def test_labels_register_by_key_and_mark_step_cells(host, frame):
    first = one(host, frame, {"widget": "tk.Label", "component_key": "k", "props": {"chrome_role": "step_cell"}})
    second = one(host, frame, {"widget": "tk.Label", "component_key": "k", "props": {"chrome_role": "Step_cell"}})
    unkeyed = one(host, frame, {"widget": "tk.Label"})
    assert host._label_widgets == {"k": second}
    assert first._zorn_chrome_step is True
    assert not hasattr(second, "_zorn_chrome_step") and not hasattr(unkeyed, "_zorn_chrome_step")
    assert first.winfo_manager() == "pack" and first.pack_info()["side"] == "left"
    assert first.pack_info()["padx"] == 2


def test_a_button_takes_style_command_cursor_and_prop_colours(host, frame, commands):
    button = one(host, frame, {"widget": "tk.Button", "key": "7", "layout": {"side": "left"},
                               "props": {"bg": "#00ff00", "fg": "", "cursor": "hand2", "relief": "bogus",
                                         "variant": "equals"}})
    assert (button.cget("bg"), button.cget("fg")) == ("#00ff00", "#fefefe")
    assert button.cget("cursor") == "hand2" and button.cget("relief") == "flat"
    assert ("button_style", "equals") in host._design.calls and ("button_text", "7") in host._design.calls
    button.invoke()
    assert commands == ["7"]


def test_a_button_without_command_or_cursor(host, frame):
    button = one(host, frame, {"widget": "tk.Button", "command": "none", "props": {"cursor": ""}})
    assert button.cget("command") == "" and button.cget("cursor") == ""
    assert button.cget("text") == ""


# ---- entries -----------------------------------------------------------------------

def test_an_entry_edit_reaches_the_engine_under_the_lock(host, frame):
    entry = one(host, frame, {"widget": "tk.Entry", "component_key": "entry"}, {"entry": 12})
    assert entry.get() == "12" and str(host.var_entry) == entry.cget("textvariable")
    assert writes(host) == []
    entry.insert("end", "3")
    frame.update()
    assert writes(host) == [{"entry": "123"}]
    host._suppress = True
    host.var_entry.set("echo")
    assert writes(host) == [{"entry": "123"}]


def test_an_entry_is_registered_twice_and_traced_once(host, frame):
    entry = one(host, frame, {"widget": "ttk.Entry", "component_key": "name", "props": {"default": "d"}})
    var = host._component_vars["name"]
    assert len(var) == 2 and var[0] is var[1]
    assert host._component_var_widgets["name"] == [entry]
    assert len(var[0].trace_info()) == 1
    assert entry.get() == "d" and not hasattr(host, "var_entry")


def test_an_entry_without_key_is_neither_registered_nor_traced(host, frame):
    entry = one(host, frame, {"widget": "tk.Entry", "props": {"default": 5}})
    assert entry.get() == "5" and not hasattr(host, "_component_vars")
    assert entry.pack_info()["side"] == "left"


# ---- text widgets -----------------------------------------------------------------

def test_every_text_edit_reaches_the_engine(host, frame):
    text = one(host, frame, {"widget": "tk.Text", "component_key": "notes", "props": {"text": "ab"}},
               {"notes": "ignored"})
    frame.update()
    assert text.get("1.0", "end-1c") == "ab" and writes(host) == []  # the initial text is no edit
    for typed, content in [("c", "abc"), ("d", "abcd"), ("\n", "abcd\n")]:
        text.insert("end", typed)
        frame.update()
        assert writes(host)[-1] == {"notes": content}
    text.delete("1.0", "end")
    frame.update()
    assert writes(host) == [{"notes": "abc"}, {"notes": "abcd"}, {"notes": "abcd\n"}, {"notes": ""}]
    assert host._text_widgets == {"notes": text}


def test_a_text_written_while_suppressed_sends_nothing(host, frame):
    text = one(host, frame, {"widget": "tk.Text", "component_key": "notes"})
    host._suppress = True
    text.insert("end", "from the engine")
    text.edit_modified(False)
    frame.update()
    host._suppress = False
    frame.update()
    assert writes(host) == []
    text.insert("end", "!")
    frame.update()
    assert writes(host) == [{"notes": "from the engine!"}]


def test_a_destroyed_text_writes_nothing(host, frame):
    text = one(host, frame, {"widget": "tk.Text", "component_key": "notes"})
    text.insert("end", "x")
    text.destroy()
    frame.update()
    assert writes(host) == []


@pytest.mark.parametrize("state, expected", [("ReadOnly", "disabled"), ("disabled", "disabled"),
                                             ("normal", "normal"), ("frozen", "normal")])
def test_text_state(host, frame, state, expected):
    text = one(host, frame, {"widget": "tk.Text", "component_key": "k", "props": {"state": state}}, {"k": 9})
    assert text.cget("state") == expected and text.get("1.0", "end-1c") == "9"


# ---- list boxes -------------------------------------------------------------------

@pytest.mark.parametrize("ck, comp, items, selected", [
    ("", {}, ["a", "b", "c"], (0,)),
    ("lb", {"listbox_index": 2}, ["a", "b", "c"], (2,)),
    ("lb", {"listbox_index": "1"}, ["a", "b", "c"], (1,)),
    ("lb", {"listbox_index": 3}, ["a", "b", "c"], ()),
    ("lb", {"listbox_index": -1}, ["a", "b", "c"], ()),
    ("lb", {}, ["a", "b", "c"], (0,)),
    ("", {"listbox_index": 2}, ["a", "b", "c"], (0,)),
    ("lb", {"listbox_index": 0}, [], ()),
])
def test_listbox_initial_selection(host, frame, ck, comp, items, selected):
    listbox = one(host, frame, {"widget": "tk.Listbox", "component_key": ck, "props": {"items": items}}, comp)
    assert listbox.curselection() == selected and listbox.get(0, "end") == tuple(items)
    assert writes(host) == []


def test_listbox_selection_writes_index_and_value(host, frame):
    listbox = one(host, frame, {"widget": "tk.Listbox", "component_key": "other", "props": {"items": [1, "two"]}})
    listbox.selection_clear(0, "end")
    listbox.event_generate("<<ListboxSelect>>")
    frame.update()
    assert writes(host) == []  # nothing selected
    listbox.selection_set(1)
    listbox.event_generate("<<ListboxSelect>>")
    frame.update()
    assert writes(host) == [{"listbox_index": 1, "listbox_value": "two"}]
    host._suppress = True
    listbox.event_generate("<<ListboxSelect>>")
    frame.update()
    assert len(writes(host)) == 1


def test_listbox_registry_keys(host, frame):
    first = one(host, frame, {"widget": "tk.Listbox"})
    second = one(host, frame, {"widget": "tk.Listbox"})
    by_id = one(host, frame, {"widget": "tk.Listbox", "id": 7, "component_key": "k"})
    by_key = one(host, frame, {"widget": "tk.Listbox", "component_key": " k "})
    assert host._listbox_registry == {
        "listbox": {"widget": second, "index_key": "listbox_index", "value_key": "listbox_value"},
        "7": {"widget": by_id, "index_key": "listbox_index", "value_key": "listbox_value"},
        " k ": {"widget": by_key, "index_key": "listbox_index", "value_key": "listbox_value"},
    }
    assert first.winfo_manager() == ""


def test_a_listbox_binding_of_the_node_replaces_the_selection_write(host, frame, monkeypatch):
    seen = []
    monkeypatch.setattr(sys.modules["zornkit.command_wiring"], "resolve_action_callback",
                        lambda gui, action: lambda event=None: seen.append(action))
    listbox = one(host, frame, {"widget": "tk.Listbox", "props": {"items": ["a"]},
                                "bindings": [{"event": "<<ListboxSelect>>", "action": "mine"}]})
    listbox.event_generate("<<ListboxSelect>>")
    frame.update()
    assert seen == ["mine"] and writes(host) == []


# ---- check buttons and radio buttons ----------------------------------------------

@pytest.mark.parametrize("ck, comp, default, checked", [
    ("on", {"on": "false"}, False, True),
    ("on", {"on": 0}, True, False),
    ("on", {}, True, True),
    ("", {"on": True}, False, False),
    ("", {}, None, False),
])
def test_check_button_initial_state(host, frame, ck, comp, default, checked):
    props = {} if default is None else {"default": default}
    button = one(host, frame, {"widget": "ttk.Checkbutton", "component_key": ck, "props": props}, comp)
    frame.update()
    assert button.state() == (("selected",) if checked else ())  # never half-checked


def test_classic_check_buttons_are_named_per_parent_next_to_existing_children(host, frame):
    taken = tk.Checkbutton(frame, name="!checkbutton2")
    first = one(host, frame, {"widget": "tk.Checkbutton", "component_key": "a"})
    second = one(host, frame, {"widget": "tk.Checkbutton", "component_key": "b"})
    own = one(host, frame, {"widget": "tk.Checkbutton", "props": {"name": "mine"}})
    assert [first.winfo_name(), second.winfo_name(), own.winfo_name()] == ["!checkbutton", "!checkbutton3", "mine"]
    assert taken.winfo_exists()
    first.invoke()
    assert writes(host) == [{"a": True}] and second.getvar(str(second.cget("variable"))) in (0, False, "0")


def test_a_check_button_writes_booleans(host, frame):
    button = one(host, frame, {"widget": "ttk.Checkbutton", "component_key": "on"})
    button.invoke()
    button.invoke()
    host._suppress = True
    button.invoke()
    assert writes(host) == [{"on": True}, {"on": False}]
    assert host._component_vars["on"][0].get() is True and "on" not in getattr(host, "_component_var_widgets", {})


def test_radio_groups_share_one_variable(host, frame):
    a = one(host, frame, {"widget": "tk.Radiobutton", "props": {"group_key": "g", "value": "a"}})
    b = one(host, frame, {"widget": "ttk.Radiobutton", "component_key": "g", "props": {"value": "b"}},
            {"g": "zzz"})
    assert str(a.cget("variable")) == str(b.cget("variable")) == str(host._radio_groups["g"])
    assert host._radio_groups["g"].get() == "a"  # the first button's value; later components are not read
    assert host._component_vars == {"g": [host._radio_groups["g"]]}
    b.invoke()
    assert writes(host) == [{"g": "b"}]
    assert a.pack_info()["side"] == "left" and a.pack_info()["padx"] == 4


@pytest.mark.parametrize("comp, start", [({"radio": "b"}, "b"), ({"g": 3, "radio": "b"}, "3"), ({}, "a")])
def test_radio_group_initial_value(host, frame, comp, start):
    one(host, frame, {"widget": "tk.Radiobutton", "props": {"group_key": " g ", "value": "a"}}, comp)
    assert host._radio_groups["g"].get() == start


@pytest.mark.parametrize("start, chosen", [("", []), ("zzz", []), ("b", ["b"])])
def test_a_classic_radio_button_looks_chosen_only_for_its_own_value(host, frame, start, chosen):
    buttons = [one(host, frame, {"widget": "tk.Radiobutton", "props": {"group_key": "g", "value": v}}, {"g": start})
               for v in ("a", "b")]
    held = host._radio_groups["g"].get()
    # Tk draws a button chosen when the group holds its value, half-chosen when it holds its tristate value
    assert [str(b.cget("value")) for b in buttons if held == str(b.cget("value"))] == chosen
    assert not [b for b in buttons if held == str(b.cget("tristatevalue"))]


def test_a_classic_radio_button_takes_only_its_own_options_and_leaves_the_rest_to_tk(host, frame):
    props = {"group_key": "g", "value": "a", "bg": "#123456", "highlightbackground": "#654321",
             "activebackground": "#abcdef", "relief": "ridge", "highlightthickness": 5}
    radio = one(host, frame, {"widget": "tk.Radiobutton", "props": props})
    assert str(radio.cget("bg")) == "#123456"
    plain = tk.Radiobutton(frame)  # what Tk (and its option database) gives any radio button
    for option in ("highlightbackground", "activebackground", "relief", "highlightthickness"):
        assert str(radio.cget(option)) == str(plain.cget(option)), option


@pytest.mark.parametrize("props, ck", [({"group_key": "  "}, "k"), ({}, ""), ({"group_key": ""}, "")])
def test_a_radio_button_without_group_builds_nothing(host, frame, props, ck):
    assert mount(host, frame, {"widget": "tk.Radiobutton", "props": props, "component_key": ck}) == (False, [])
    assert not hasattr(host, "_radio_groups")


# ---- scales and spin boxes ----------------------------------------------------------

@pytest.mark.parametrize("props, comp, start", [
    ({}, {}, 0.0),
    ({"from": 10}, {}, 10.0),
    ({"default": "7.5"}, {}, 7.5),
    ({"default": 1}, {"s": "12.5"}, 12.5),
])
def test_scale_initial_value(host, frame, props, comp, start):
    scale = one(host, frame, {"widget": "ttk.Scale", "component_key": "s", "props": props}, comp)
    assert scale.get() == start


def test_a_scale_writes_floats(host, frame):
    scale = one(host, frame, {"widget": "ttk.Scale", "component_key": "s"})
    scale.set(40)
    frame.update()
    assert writes(host) == [{"s": 40.0}] and isinstance(writes(host)[0]["s"], float)


@pytest.mark.parametrize("wtype, props, comp, shown", [
    ("tk.Spinbox", {"from": 1, "to": 10}, {}, "1"),
    ("ttk.Spinbox", {"from": 1, "to": 10}, {"n": 3.0}, "3.0"),
    ("tk.Spinbox", {"from": 1, "to": 10}, {"n": 3.0}, "3"),  # the classic spin box formats by its range
    ("ttk.Spinbox", {"default": "5"}, {}, "5"),
])
def test_spinbox_initial_text(host, frame, wtype, props, comp, shown):
    spin = one(host, frame, {"widget": wtype, "component_key": "n", "props": props}, comp)
    assert spin.get() == shown


def test_a_spinbox_writes_text(host, frame):
    spin = one(host, frame, {"widget": "ttk.Spinbox", "component_key": "n", "props": {"from": 1, "to": 10}})
    spin.delete(0, "end")
    spin.insert(0, "7")
    frame.update()
    assert writes(host)[-1] == {"n": "7"}
    host._suppress = True
    spin.insert("end", "0")
    assert writes(host)[-1] == {"n": "7"}


# ---- label frames, scroll bars, paned windows ------------------------------------------

@pytest.mark.parametrize("children", [None, [], "absent"])
def test_label_frame_without_children(host, frame, children):
    node = {"widget": "tk.LabelFrame"}
    if children != "absent":
        node["children"] = children
    box = one(host, frame, node)
    assert box.cget("text") == "" and box.winfo_children() == []


def test_label_frame_mounts_its_children(host, frame):
    box = one(host, frame, {"widget": "ttk.LabelFrame", "layout": {"side": "top"},
                            "children": [{"widget": "tk.Label", "props": {"text": "in"}}, {"widget": "tk.Nope"}]})
    assert [type(w) for w in box.winfo_children()] == [tk.Label, ttk.Label]


@pytest.mark.parametrize("orient", ["vertical", "horizontal"])
def test_a_scroll_bar_drives_the_widget_it_names(host, frame, orient):
    text = one(host, frame, {"widget": "tk.Text", "id": "notes", "layout": {"side": "left"},
                             "props": {"height": 3, "text": "\n".join(map(str, range(100)))}})
    bar = one(host, frame, {"widget": "tk.Scrollbar", "layout": {"side": "left", "fill": "y"},
                            "props": {"scroll_target": " notes ", "orient": orient}})

    def told():
        return bar.get() == text.yview()

    settle(frame, told)
    assert bar.get()[1] < 0.5  # the text reports its view to the bar
    frame.tk.call(*bar.cget("command").split(), "moveto", 0.5)
    # Tk lands the view near the middle, where exactly depends on how far it has measured the
    # lines; it goes on measuring in the background, moving the view, and tells the bar on a
    # timer of its own: wait until nothing is left to measure and the bar shows where the text went
    settle(frame, lambda: not text.tk.call(text, "pendingsync") and told())
    first = text.yview()[0]
    assert 0.3 < first < 0.7
    assert bar.get()[0] == pytest.approx(first, abs=0.01)


@pytest.mark.parametrize("target", [
    {"widget": "tk.Label", "id": "t"},   # no vertical view
    None,                                # never mounted
])
def test_a_scroll_bar_without_a_usable_target_stays_unconnected(host, frame, target):
    if target:
        label = one(host, frame, target)
    bar = one(host, frame, {"widget": "ttk.Scrollbar", "props": {"scroll_target": "t"}})
    assert bar.cget("command") == ""
    if target:
        assert "yscrollcommand" not in label.keys()


def test_a_scroll_bar_mounted_before_its_target_stays_unconnected(host, frame):
    bar = one(host, frame, {"widget": "tk.Scrollbar", "props": {"scroll_target": "lb"}})
    one(host, frame, {"widget": "tk.Listbox", "id": "lb"})
    assert bar.cget("command") == ""


def test_classic_paned_window_panes(host, frame):
    paned = one(host, frame, {"widget": "tk.PanedWindow", "component_key": "p", "children": [
        {"widget": "tk.Label", "props": {"text": "a"}},
        {"widget": "tk.Label", "props": {"text": "b"}, "layout": {"minsize": "200"}},
        {"widget": "tk.Nope", "layout": None},
    ]})
    panes = [paned.nametowidget(str(p)) for p in paned.panes()]
    assert [int(paned.paneconfig(p, "minsize")[-1]) for p in panes] == [80, 200, 80]
    assert [type(p.winfo_children()[0]) for p in panes] == [tk.Label, tk.Label, ttk.Label]
    assert all(p.cget("bg") == "#f0f0f0" for p in panes)
    assert host.paned is paned
    one(host, frame, {"widget": "tk.PanedWindow"})
    assert host.paned is paned


def test_themed_paned_window_weights(host, frame):
    paned = one(host, frame, {"widget": "ttk.Panedwindow", "component_key": "p", "children": [
        {"widget": "tk.Label", "layout": {"weight": 0}},
        {"widget": "tk.Label"},
        {"widget": "tk.Label", "layout": {"weight": 2.9}},
    ]})
    assert [paned.pane(p, "weight") for p in paned.panes()] == [0, 1, 2]
    assert not hasattr(host, "paned")


def test_a_pane_size_without_a_whole_number_fails_after_the_child(host, frame):
    with pytest.raises(ValueError):
        lwb.mount_native_widget(host, frame, {"widget": "tk.PanedWindow", "children": [
            {"widget": "tk.Label", "id": "first", "layout": {"minsize": "wide"}}]}, {})
    assert wa.get_widget_by_id(host, "first") is not None
