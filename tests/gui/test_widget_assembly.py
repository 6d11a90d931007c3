"""widget_assembly: mounting dispatch, layouts, bindings, registries, write traces, sashes, icons."""

from __future__ import annotations

import gc
import subprocess
import sys
import textwrap
import tkinter as tk
import types
import weakref
from tkinter import ttk

import pytest

import zornkit.widget_assembly as wa
from gui_fakes import Host, install_plain_builders


@pytest.fixture
def host(tk_root):
    return Host(tk_root, layout={"presets": {"caption": {"widget": "tk.Label", "props": {"fg": "#444444"}}}})


class MirroredHost(Host):
    """A host whose suppression flag is told to Tcl, as the bench's own host's is."""
    _suppress = wa.SuppressFlag()


@pytest.fixture(params=["plain flag", "mirrored flag"])
def traced_host(request, tk_root):
    """A host of each kind of suppression flag: the write traces must behave the same."""
    return (Host if request.param == "plain flag" else MirroredHost)(tk_root)


@pytest.fixture
def parent(tk_root):
    frame = tk.Frame(tk_root)
    frame.pack()
    return frame


@pytest.fixture
def recording_builders(monkeypatch):
    """Container and native builders that record the nodes offered to them."""
    offered: list[tuple[str, dict]] = []

    def builder(name, accepts):
        def mount(gui, parent, node, comp):
            offered.append((name, node))
            return node.get("widget") in accepts
        return mount

    container = types.ModuleType("zornkit.container_builders")
    container.mount_layout_widget = builder("container", {"layout.frame", "layout.paned"})
    native = types.ModuleType("zornkit.leaf_widget_builders")
    native.mount_native_widget = builder("native", {"ttk.Combobox", "tk.Label", "ttk.Button", "ttk.Sizegrip"})
    monkeypatch.setitem(sys.modules, "zornkit.container_builders", container)
    monkeypatch.setitem(sys.modules, "zornkit.leaf_widget_builders", native)
    return offered


# ---- layouts ------------------------------------------------------------------------

@pytest.mark.parametrize("layout, expected", [
    (None, {}),
    ({}, {}),
    ({"side": "LEFT", "fill": "Both", "expand": 1}, {"side": "left", "fill": "both", "expand": True}),
    ({"side": "middle", "fill": "sideways"}, {"side": "top", "fill": "none"}),
    ({"side": "\ud800", "fill": "\udc80"}, {"side": "top", "fill": "none"}),
    ({"expand": "false"}, {"expand": True}),
    ({"expand": 0, "anchor": "w"}, {"anchor": "w", "expand": False}),
    ({"padx": [2, 6], "pady": 3, "ipadx": 1, "ipady": [0, 1]}, {"padx": (2, 6), "pady": 3, "ipadx": 1, "ipady": (0, 1)}),
    ({"manager": "pack", "row": 1, "x": 3}, {}),
])
def test_pack_options(layout, expected):
    assert wa.pack_options(layout) == expected


@pytest.mark.parametrize("layout, expected", [
    ({"row": "2", "column": 1.9, "columnspan": True, "rowspan": -1.5, "sticky": "nsew"},
     {"row": 2, "column": 1, "columnspan": 1, "rowspan": -1, "sticky": "nsew"}),
    ({"padx": [1, 2], "side": "left"}, {"padx": (1, 2)}),
])
def test_grid_options(layout, expected):
    assert wa.grid_options(layout) == expected


def test_grid_options_refuse_rows_that_are_no_integer():
    with pytest.raises(ValueError):
        wa.grid_options({"row": "two"})
    with pytest.raises(TypeError):
        wa.grid_options({"column": None})


def test_place_options_copy_their_keys_only():
    layout = {"manager": "place", "relx": 0.5, "rely": 0.5, "anchor": "center", "side": "left", "x": 4}
    assert wa.place_options(layout) == {"x": 4, "relx": 0.5, "rely": 0.5, "anchor": "center"}


class _RowThatMovesTheColumn:
    """A row whose int() changes the layout it is read from."""

    def __init__(self, layout):
        self.layout = layout

    def __int__(self):
        self.layout["column"] = 2
        del self.layout["padx"]
        return 1


class _Key(str):
    pass


def test_layout_tables_read_each_name_as_the_layout_holds_it_then():
    layout = {"padx": 3}
    layout["row"] = _RowThatMovesTheColumn(layout)
    assert wa.grid_options(layout) == {"row": 1, "column": 2}
    assert wa.pack_options({_Key("side"): "LEFT", 7: "x", "fill": "x"}) == {"side": "left", "fill": "x"}
    assert wa.pack_options({**{f"k{n}": n for n in range(20)}, "anchor": "w"}) == {"anchor": "w"}


@pytest.mark.parametrize("fn", [wa.pack_options, wa.grid_options, wa.place_options])
def test_layout_tables_refuse_non_maps(fn):
    with pytest.raises(TypeError, match="layout"):
        fn(["side", "left"])


@pytest.mark.parametrize("layout, manager, info", [
    (None, "", {}),
    ({}, "", {}),
    ({"manager": "pack"}, "", {}),
    ({"manager": "GRID"}, "grid", {"row": 0, "column": 0}),
    ({"manager": "float", "side": "left"}, "pack", {"side": "left"}),
    ({"manager": "\ud800", "side": "left"}, "pack", {"side": "left"}),
    ({"manager": "grid", "row": "1", "column": 1.9}, "grid", {"row": 1, "column": 1}),
    ({"manager": "grid", "row": 0, "column": 2, "columnspan": 2, "sticky": "ew", "padx": 3, "ipady": 2}, "grid",
     {"column": 2, "columnspan": 2, "sticky": "ew", "padx": 3, "ipady": 2}),
    ({"manager": "place", "relx": 0.5, "rely": 0.5, "anchor": "center", "side": "left"}, "place",
     {"relx": "0.5", "rely": "0.5", "anchor": "center"}),
    ({"padx": [2, 6]}, "pack", {"padx": (2, 6)}),
    ({"side": "right", "anchor": None, "pady": [1, "2"], "expand": 1}, "pack",
     {"side": "right", "pady": (1, 2), "expand": True}),
])
def test_apply_layout_places_with_the_chosen_manager(parent, layout, manager, info):
    widget = tk.Label(parent, text="x")
    wa.apply_layout(widget, layout)
    assert widget.winfo_manager() == manager
    if manager:
        placed = getattr(widget, f"{manager}_info")()
        for key, value in info.items():
            assert placed[key] == value, key


class _PlaceRecorder(tk.Label):
    def pack(self, **options):
        self.placed = options

    def grid(self, **options):
        self.placed = options


@pytest.mark.parametrize("layout, options", [
    ({"side": "LEFT", "padx": [1, 2]}, {"side": "left", "padx": (1, 2)}),
    ({"manager": "grid", "row": 2, "sticky": "ew", "pady": [0, 3]}, {"row": 2, "sticky": "ew", "pady": (0, 3)}),
])
def test_apply_layout_calls_a_widget_s_own_pack_or_grid(parent, layout, options):
    widget = _PlaceRecorder(parent)
    wa.apply_layout(widget, layout)
    assert widget.placed == options and widget.winfo_manager() == ""


@pytest.mark.parametrize("layout", [{"anchor": print}, {"manager": "grid", "sticky": print}])
def test_a_layout_value_taken_for_a_command_goes_through_tkinter_s_own_method(parent, layout):
    widget = tk.Label(parent)
    with pytest.raises(tk.TclError):
        wa.apply_layout(widget, layout)
    assert widget._tclCommands  # tkinter registered the value as a command, as pack() and grid() do


def test_apply_layout_passes_tk_errors_and_refuses_non_maps(parent):
    widget = tk.Label(parent)
    with pytest.raises(tk.TclError):
        wa.apply_layout(widget, {"anchor": "middle"})
    with pytest.raises(TypeError, match="layout"):
        wa.apply_layout(widget, "pack")
    wa.apply_layout(widget, "")  # counts as no layout
    wa.apply_layout(widget)  # an absent layout places nothing
    assert widget.winfo_manager() == ""


# ---- packing while a page is built ------------------------------------------------------------

@pytest.fixture
def packs(tk_root):
    """The pack commands Tk runs, as lists of words."""
    seen = []
    name = tk_root.register(lambda command, op: seen.append(tk_root.tk.splitlist(command)))
    tk_root.tk.call("trace", "add", "execution", "pack", "enter", name)
    yield seen
    tk_root.tk.call("trace", "remove", "execution", "pack", "enter", name)
    tk_root.deletecommand(name)


def test_while_a_page_is_built_each_widget_is_packed_after_the_last_one(parent, packs, monkeypatch):
    monkeypatch.setattr(wa, "_pack_tails", {})  # as the host sets it for a page
    labels = [tk.Label(parent, text=str(n)) for n in range(3)]
    for label in labels:
        wa.apply_layout(label, {"anchor": "w"})
    afters = [words[words.index("-after") + 1] if "-after" in words else None for words in packs]
    assert afters == [None, str(labels[0]), str(labels[1])]
    assert parent.pack_slaves() == labels


class _OwnPack(tk.Label):
    def pack(self, **options):
        self.pack_configure(**options)


@pytest.mark.parametrize("meanwhile", ["destroyed", "forgotten", "placed", "own pack after it"])
def test_a_last_widget_gone_or_passed_leaves_tk_to_find_the_end(parent, monkeypatch, meanwhile):
    monkeypatch.setattr(wa, "_pack_tails", {})
    first, last = tk.Label(parent, text="a"), tk.Label(parent, text="b")
    for widget in (first, last):
        wa.apply_layout(widget, {"side": "left"})
    expected = [first]
    if meanwhile == "destroyed":
        last.destroy()
    elif meanwhile == "forgotten":
        last.pack_forget()
    elif meanwhile == "placed":
        last.place(x=0, y=0)
    else:
        own = _OwnPack(parent, text="c")
        wa.apply_layout(own, {"side": "left"})
        expected += [last, own]
    late = tk.Label(parent, text="d")
    wa.apply_layout(late, {"side": "left"})
    assert parent.pack_slaves() == [*expected, late]


# ---- mounting -------------------------------------------------------------------------------

def test_unknown_type_becomes_the_placeholder_with_id_layout_and_bindings(host, parent):
    node = {"widget": "tk.Nothing", "id": " ghost ", "layout": {"side": "left"},
            "bindings": [{"event": "<<Poke>>", "action": {"type": "press", "key": "9"}}]}
    wa.mount_widget(host, parent, node, {})
    label = host._widgets_by_id["ghost"]
    assert isinstance(label, ttk.Label)
    assert label.cget("text") == "[未实现] tk.Nothing"
    assert str(label.cget("foreground")) == "red"
    info = label.pack_info()
    assert (info["anchor"], info["pady"], info["side"]) == ("w", 4, "top")
    label.update()
    label.event_generate("<<Poke>>")
    assert host.calls == [("_press", "9", False)]


def test_node_without_widget_gives_an_empty_type_name(host, parent):
    wa.mount_widget(host, parent, {"id": 7}, {})
    assert host._widgets_by_id["7"].cget("text") == "[未实现] "


@pytest.mark.parametrize("node", [
    {"widget": "preset.missing"},
    {"widget": "compound.repeat_rows"},
])
def test_unresolved_presets_and_composites_are_placeholders(host, parent, node):
    wa.mount_widget(host, parent, dict(node, id="n"), {})
    assert host._widgets_by_id["n"].cget("text") == "[未实现] " + node["widget"]


def test_order_preset_then_container_then_native(host, parent, recording_builders):
    wa.mount_widget(host, parent, {"widget": "preset.caption", "id": "c"}, {})
    wa.mount_widget(host, parent, {"widget": "layout.frame"}, {})
    assert [(name, node["widget"]) for name, node in recording_builders] == [
        ("container", "tk.Label"), ("native", "tk.Label"), ("container", "layout.frame")]
    assert recording_builders[0][1]["props"] == {"fg": "#444444"}


@pytest.mark.parametrize("type_name, target", [
    ("compound.ttk_combobox", "ttk.Combobox"),
    ("compound.ttk_style_button", "ttk.Button"),
    ("compound.ttk_sizegrip_row", "ttk.Sizegrip"),
])
def test_compound_redirects_mount_a_copy(host, parent, recording_builders, type_name, target):
    node = {"widget": type_name, "id": "x", "props": {"a": 1}, "layout": {"side": "left"}, "bindings": []}
    wa.mount_widget(host, parent, node, {})
    built = recording_builders[-1][1]
    assert built == dict(node, widget=target)
    assert node["widget"] == type_name


@pytest.mark.parametrize("props, expected", [
    ({"inner_bg": "#123456"}, {"bg": "#123456"}),
    ({"inner_bg": "#123456", "bg": "#abcdef", "x": 1}, {"bg": "#abcdef", "x": 1}),
    (None, {"bg": "#f0f0f0"}),
])
def test_colored_inner_frame_moves_inner_bg(host, parent, recording_builders, props, expected):
    node = {"widget": "compound.colored_inner_frame"}
    if props is not None:
        node["props"] = props
    original = dict(props or {})
    wa.mount_widget(host, parent, node, {})
    built = recording_builders[-1][1]
    assert built["widget"] == "layout.frame"
    assert built["props"] == expected
    assert node.get("props", {}) == original


@pytest.mark.parametrize("args, message", [
    ((None, {}), "node"),
    (({}, None), "comp"),
    (([], {}), "node"),
])
def test_mount_widget_refuses_non_maps(host, parent, args, message):
    with pytest.raises(TypeError, match=message):
        wa.mount_widget(host, parent, *args)


def test_builder_errors_pass_through(host, parent, monkeypatch):
    native = types.ModuleType("zornkit.leaf_widget_builders")

    def mount(gui, parent, node, comp):
        raise tk.TclError("bad option")
    native.mount_native_widget = mount
    monkeypatch.setitem(sys.modules, "zornkit.leaf_widget_builders", native)
    with pytest.raises(tk.TclError, match="bad option"):
        wa.mount_widget(host, parent, {"widget": "tk.Label"}, {})


def test_a_blocked_builder_module_still_reaches_the_placeholder(host, parent, monkeypatch):
    monkeypatch.setitem(sys.modules, "zornkit.leaf_widget_builders", None)
    wa.mount_widget(host, parent, {"widget": "tk.Label", "id": "l"}, {})
    assert host._widgets_by_id["l"].cget("text") == "[未实现] tk.Label"


def test_plain_builders_mount_a_tree(host, parent, monkeypatch):
    install_plain_builders(monkeypatch)
    node = {"widget": "tk.Frame", "id": "f", "layout": {"fill": "x"},
            "children": [{"widget": "tk.Button", "id": "b", "key": "5", "props": {"text": "5"},
                          "layout": {"manager": "grid", "row": 0, "column": 0}}]}
    wa.mount_widget(host, parent, node, {})
    host._widgets_by_id["b"].invoke()
    assert host.calls == [("_press", "5", False)]
    assert host._widgets_by_id["b"].master is host._widgets_by_id["f"]


# ---- finalize and bindings ----------------------------------------------------------------------

@pytest.mark.parametrize("node_id, registered", [(" a ", "a"), (7, "7"), ("", None), (0, None), ("  ", None)])
def test_finalize_registers_trimmed_ids(host, parent, node_id, registered):
    widget = tk.Label(parent)
    wa.finalize_widget(host, widget, {"id": node_id})
    assert getattr(host, "_widgets_by_id", {}) == ({registered: widget} if registered else {})


@pytest.mark.parametrize("node", [
    {"widget": "tk.Label", "layout": {"side": "top", "padx": "PAIR", "pady": "PAIR"}},
    {"widget": "tk.Label", "props": {"text": "x", "font": ["TkDefaultFont", "SIZE"]}},
], ids=["pads", "font"])
def test_mounting_leaves_the_node_s_values_held_as_before(host, parent, node):
    # Values no interpreter keeps alive for good (not small ints), read by the size rule's checks.
    size, pair = 257, [float(300), 10 ** 6]
    node = {**node, "layout": {k: pair if v == "PAIR" else v for k, v in node.get("layout", {}).items()},
            "props": {k: [v[0], size] if k == "font" else v for k, v in node.get("props", {}).items()}}
    before = [sys.getrefcount(v) for v in (size, *pair)]
    wa.mount_widget(host, parent, node, {})
    gc.collect()
    assert [sys.getrefcount(v) for v in (size, *pair)] == before


@pytest.mark.parametrize("manager, options, checks, guarded", [
    ("pack", {}, 1, False),  # packed into the window: its first container tells so for all
    ("place", {"x": 0, "y": 0}, 3, True),  # place gives it all it asks for: each is checked and guarded
])
def test_containers_packed_side_by_side_are_checked_once_where_their_parent_bounds_them(
        host, tk_root, manager, options, checks, guarded):
    window = tk.Toplevel(tk_root)
    inner = tk.Frame(window)
    getattr(inner, manager)(**options)
    # A themed widget first, so that the check is defined before the count starts.
    wa.mount_widget(host, inner, {"widget": "ttk.Separator", "layout": {"side": "top"}}, {})
    trace = "execution ::zorn::fit_check enter {apply {args {incr ::zorn_checks}}}"
    tk_root.tk.eval(f"set ::zorn_checks 0\ntrace add {trace}")
    try:
        for _ in range(3):
            wa.mount_widget(host, inner, {"widget": "tk.Frame", "layout": {"side": "top"}, "children": [
                {"widget": "tk.Label", "props": {"text": "8"}, "layout": {"side": "left"}}]}, {})
        assert int(tk_root.tk.eval("set ::zorn_checks")) == checks
    finally:
        tk_root.tk.eval(f"trace remove {trace}")
    frames = [w for w in inner.winfo_children() if w.winfo_class() == "Frame"]
    assert ["ZornWithinX" in tk_root.tk.splitlist(tk_root.tk.call("bindtags", f)) for f in frames] == [guarded] * 3
    window.destroy()


class _KeyAddingAnEntry:
    """A component key whose truth value adds an entry no node has to its node."""

    def __init__(self, node):
        self.node = node

    def __bool__(self):
        self.node["extra"] = 1
        return False


def test_the_size_check_reads_a_node_as_its_key_s_truth_value_leaves_it(host, parent, tk_root):
    wa.mount_widget(host, parent, {"widget": "ttk.Separator", "layout": {"side": "top"}}, {})
    trace = "execution ::zorn::fit_check enter {apply {args {incr ::zorn_checks}}}"
    tk_root.tk.eval(f"set ::zorn_checks 0\ntrace add {trace}")
    try:
        plain = {"widget": "tk.Label", "component_key": "", "props": {"text": "8"}, "layout": {"side": "left"}}
        wa.finalize_widget(host, tk.Label(parent, text="8"), plain)
        assert int(tk_root.tk.eval("set ::zorn_checks")) == 0
        odd = dict(plain)
        odd["component_key"] = _KeyAddingAnEntry(odd)
        wa.finalize_widget(host, tk.Label(parent, text="8"), odd)
        assert int(tk_root.tk.eval("set ::zorn_checks")) == 1
    finally:
        tk_root.tk.eval(f"trace remove {trace}")


def test_finalize_with_an_explicit_empty_layout_places_nothing(host, parent):
    widget = tk.Label(parent)
    wa.finalize_widget(host, widget, {"layout": {"side": "left"}}, {})
    assert widget.winfo_manager() == ""


def test_finalize_refuses_a_layout_that_is_not_a_map_before_registering(host, parent):
    widget = tk.Label(parent)
    with pytest.raises(TypeError, match="layout"):
        wa.finalize_widget(host, widget, {"id": "a", "bindings": [{"event": "<<X>>", "action": "msg_info"}]},
                           ["side", "left"])
    assert not hasattr(host, "_widgets_by_id") and widget.winfo_manager() == "" and not widget.bind()


def test_bindings_later_entry_wins_and_blank_events_are_skipped(host, parent):
    widget = tk.Label(parent)
    widget.pack()
    wa.apply_bindings(host, widget, [
        {"event": "<<A>>", "action": {"type": "press", "key": "1"}},
        {"event": "  ", "action": {"type": "press", "key": "2"}},
        {"event": " <<A>> ", "action": {"type": "press", "key": "3"}},
        {"event": "<<B>>", "action": "no_such_action"},
        {"event": "<<C>>"},
    ])
    widget.update()
    widget.event_generate("<<A>>")
    widget.event_generate("<<B>>")
    assert host.calls == [("_press", "3", False)]
    assert widget.bind("<<B>>") == "" and widget.bind("<<C>>") == ""


def test_bindings_refuse_wrong_kinds(host, parent):
    widget = tk.Label(parent)
    with pytest.raises(TypeError, match="bindings"):
        wa.apply_bindings(host, widget, {"event": "<<A>>"})
    with pytest.raises(TypeError, match="binding"):
        wa.apply_bindings(host, widget, [{"event": "<<A>>", "action": {"type": "reset"}}, "<<B>>"])
    assert widget.bind("<<A>>")  # the entry before the bad one stays bound


# ---- registries and traces -----------------------------------------------------------------------

def test_widget_registry(host, parent):
    assert wa.get_widget_by_id(host, "a") is None
    assert not hasattr(host, "_widgets_by_id")
    first, second = tk.Label(parent), tk.Label(parent)
    wa.register_widget_by_id(host, "", first)
    assert not hasattr(host, "_widgets_by_id")
    wa.register_widget_by_id(host, "a", first)
    wa.register_widget_by_id(host, "a", second)
    assert wa.get_widget_by_id(host, "a") is second
    with pytest.raises(TypeError, match="widget_id"):
        wa.register_widget_by_id(host, 5, first)


def test_component_var_registry(host, tk_root):
    var, other = tk.StringVar(tk_root), tk.StringVar(tk_root)
    widget = object()
    host._mount_page_id = 3
    wa.register_component_var(host, "k", var)
    wa.register_component_var(host, "k", var, widget, page_id="p2")
    wa.register_component_var(host, "k", other, page_id="")
    host._mount_page_id = None
    host._mount_tab_title = "tab A"
    wa.register_component_var(host, "j", other, widget)
    wa.register_component_var(host, "", other, widget, page_id="p9")
    assert host._component_vars == {"k": [var, var, other], "j": [other]}
    assert host._component_var_widgets == {"k": [widget], "j": [widget]}
    assert host._component_pages == {"k": "p2"}
    assert host._component_tabs == {"j": "tab A"}


def test_registrations_are_noted_under_the_page_being_built(host, tk_root, parent):
    var, widget = tk.StringVar(tk_root), tk.Label(parent)
    wa.register_component_var(host, "k", var, widget)
    assert not hasattr(host, "_page_registrations")
    host._mount_page_id = 7
    wa.register_component_var(host, "k", var, widget)
    wa.register_widget_by_id(host, "w", widget)
    host._mount_page_id = 8
    wa.register_component_var(host, "j", var)
    assert host._page_registrations == {
        "7": [("_component_vars", "k", var), ("_component_var_widgets", "k", widget), ("_widgets_by_id", "w", widget)],
        "8": [("_component_vars", "j", var)]}


def test_component_var_registry_refuses_wrong_kinds(host, tk_root):
    var = tk.StringVar(tk_root)
    for kwargs, name in [({"component_key": 1}, "component_key"), ({"page_id": 3}, "page_id"),
                         ({"notebook_tab": []}, "notebook_tab")]:
        args = {"component_key": "k", **kwargs}
        with pytest.raises(TypeError, match=name):
            wa.register_component_var(host, args.pop("component_key"), var, **args)
    assert not hasattr(host, "_component_vars")


@pytest.mark.parametrize("make_var, written, merged", [
    (tk.StringVar, "", ""),
    (tk.StringVar, "abc", "abc"),
    (tk.IntVar, 7, 7),
    (tk.DoubleVar, 2.5, 2.5),
    (tk.BooleanVar, True, True),
])
def test_trace_writes_the_variable_kind_under_the_lock(traced_host, tk_root, make_var, written, merged):
    host = traced_host
    var = make_var(tk_root)
    wa.trace_component_var(host, "k", var)
    var.set(written)
    assert host.engine.merges == [({"k": merged}, True)]
    assert host.lock.depth == 0


def test_trace_skips_while_suppressed_and_on_unreadable_numbers(traced_host, tk_root):
    host = traced_host
    var = tk.IntVar(tk_root)
    wa.trace_component_var(host, "n", var)
    host._suppress = True
    var.set(3)
    host._suppress = False
    tk_root.setvar(var._name, "not a number")
    assert host.engine.merges == []


# Whatever the flag was set to and however, a write while it counts as false
# reaches the engine, and one while it counts as true does not.
FLAG_CHANGES = [
    ("set true, then false", lambda h: (setattr(h, "_suppress", True), setattr(h, "_suppress", False)), True),
    ("a true value other than True", lambda h: setattr(h, "_suppress", 1), False),
    ("True, then a false value other than False", lambda h: (setattr(h, "_suppress", True),
                                                             setattr(h, "_suppress", 0)), True),
    ("True before the trace was added", None, True),
    ("deleted while True", lambda h: (setattr(h, "_suppress", True), delattr(h, "_suppress")), True),
]


@pytest.mark.parametrize("change, merged", [row[1:] for row in FLAG_CHANGES], ids=[row[0] for row in FLAG_CHANGES])
def test_trace_follows_every_change_of_the_flag(traced_host, tk_root, change, merged):
    host = traced_host
    var = tk.StringVar(tk_root)
    if change is None:
        host._suppress = True
        wa.trace_component_var(host, "k", var)
        host._suppress = False
    else:
        wa.trace_component_var(host, "k", var)
        change(host)
    var.set("typed")
    assert host.engine.merges == ([({"k": "typed"}, True)] if merged else [])


def test_mirrored_flag_reads_like_a_plain_member(tk_root):
    host = MirroredHost(tk_root)
    marker = object()
    host._suppress = marker
    assert host._suppress is marker
    del host._suppress
    with pytest.raises(AttributeError, match="_suppress"):
        host._suppress


def _class_flag_replaced(host):
    type(host)._suppress = False


def _class_flag_deleted(host):
    del type(host)._suppress


@pytest.mark.parametrize("bypass", [lambda h: vars(h).__setitem__("_suppress", False), _class_flag_replaced,
                                    _class_flag_deleted],
                         ids=["instance dict", "class attribute replaced", "class attribute deleted"])
def test_no_route_past_the_flag_leaves_its_mirror_dropping_writes(tk_root, bypass):
    class Host2(Host):  # a class of its own: the routes change the class
        _suppress = wa.SuppressFlag()

    host = Host2(tk_root)
    var = tk.StringVar(tk_root)
    wa.trace_component_var(host, "k", var)
    host._suppress = True
    bypass(host)
    var.set("typed")
    # what the flag reads and what the trace did agree
    suppressed = bool(getattr(host, "_suppress", False))
    assert host.engine.merges == ([] if suppressed else [({"k": "typed"}, True)])


def test_a_flag_keeps_its_type_alive_once_the_module_lets_it_go():
    # Run apart: a type freed under its flag corrupts the heap of whatever process holds it.
    script = textwrap.dedent("""
        import gc, weakref
        import zornkit.widget_assembly as wa
        flag = wa.SuppressFlag()
        kind = weakref.ref(wa.SuppressFlag)
        del wa.SuppressFlag
        gc.collect()
        assert kind() is type(flag), "the flag's type was freed"
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr


def test_trace_errors_reach_the_tk_report_and_release_the_lock(traced_host, tk_root, monkeypatch):
    host = traced_host
    reported = []
    monkeypatch.setattr(tk_root, "report_callback_exception", lambda *exc: reported.append(exc[1]))

    def fail(**values):
        raise RuntimeError("engine down")
    host.engine.merge_components = fail
    var = tk.StringVar(tk_root)
    wa.trace_component_var(host, "k", var)
    var.set("x")
    assert [str(e) for e in reported] == ["engine down"]
    assert host.lock.depth == 0 and var.get() == "x"


@pytest.mark.parametrize("host_class", [Host, MirroredHost])
def test_traced_variable_and_host_can_be_collected(tk_root, host_class):
    host = host_class(tk_root)
    var = tk.StringVar(tk_root)
    wa.register_component_var(host, "k", var)
    wa.trace_component_var(host, "k", var)
    name = var._name
    gone = weakref.ref(host)
    del host, var
    gc.collect()
    assert gone() is None
    assert not tk_root.tk.call("info", "exists", name)


# ---- sashes ------------------------------------------------------------------------------------

def _paned(tk_root, themed, orient="horizontal"):
    if themed:
        pw = ttk.Panedwindow(tk_root, orient=orient, width=400, height=300)
        pw.add(ttk.Frame(pw, width=200, height=200))
        pw.add(ttk.Frame(pw, width=200, height=200))
    else:
        pw = tk.PanedWindow(tk_root, orient=orient, width=400, height=300)
        pw.add(tk.Frame(pw, width=200, height=200))
        pw.add(tk.Frame(pw, width=200, height=200))
    pw.pack()
    tk_root.update()
    return pw


@pytest.mark.parametrize("themed, orient", [(True, "horizontal"), (False, "horizontal"), (False, "vertical")])
def test_sash_set_and_get(tk_root, themed, orient):
    pw = _paned(tk_root, themed, orient)
    wa._pw_sash_set(pw, 0, 140.9)
    tk_root.update()
    assert wa._pw_sash_get(pw, 0) == 140
    wa._pw_sash_set(pw, 5, 100)  # no such sash: nothing happens
    assert wa._pw_sash_get(pw, 5) == 0


def test_sash_arguments_must_be_numbers(tk_root):
    pw = _paned(tk_root, True)
    with pytest.raises(TypeError, match="pos"):
        wa._pw_sash_set(pw, 0, "140")
    with pytest.raises(TypeError, match="index"):
        wa._pw_sash_get(pw, None)


# ---- button icons ---------------------------------------------------------------------------------

class IconDesign:
    def __init__(self, specs):
        self.specs = specs
        self.asked = []

    def icon_spec(self, role):
        self.asked.append(role)
        return self.specs.get(role)


@pytest.fixture
def icon_file(tmp_path, tk_root):
    path = tmp_path / "dot.png"
    image = tk.PhotoImage(master=tk_root, width=4, height=4)
    image.put("#ff0000", to=(0, 0, 4, 4))
    image.write(str(path), format="png")
    return str(path)


def test_button_icons_share_one_cached_image(host, parent, icon_file, monkeypatch):
    host._design = IconDesign({"ok": {"type": "image", "value": icon_file}})
    loads = []
    real = tk.PhotoImage
    monkeypatch.setattr(tk, "PhotoImage", lambda *a, **k: loads.append(k) or real(*a, **k))
    first, second = tk.Button(parent, text="OK"), tk.Button(parent)
    wa._apply_button_icon(host, first, {"icon_role": "", "icon": " ok "}, "OK")
    wa._apply_button_icon(host, second, {"icon_role": "ok"}, "")
    assert len(loads) == 1 and list(host._img_cache) == [icon_file]
    assert str(first.cget("image")) == str(second.cget("image")) == str(host._img_cache[icon_file])
    assert (str(first.cget("compound")), str(second.cget("compound"))) == ("left", "center")


@pytest.mark.parametrize("props, specs", [
    ({}, {}),
    ({"icon_role": "t"}, {"t": {"type": "text", "value": "★"}}),
    ({"icon_role": "none"}, {}),
    ({"icon_role": "bad"}, {"bad": {"type": "image", "value": "/no/such/file.png"}}),
])
def test_button_icon_no_ops(host, parent, props, specs):
    host._design = IconDesign(specs)
    button = tk.Button(parent, text="x")
    wa._apply_button_icon(host, button, props, "x")
    assert str(button.cget("image")) == "" and not hasattr(host, "_img_cache")


def test_button_icon_argument_kinds(host, parent):
    button = tk.Button(parent)
    with pytest.raises(TypeError, match="pr"):
        wa._apply_button_icon(host, button, None, "")
    with pytest.raises(TypeError, match="label"):
        wa._apply_button_icon(host, button, {}, 3)
