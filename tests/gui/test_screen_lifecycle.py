"""Pages rebuilt on entry: the reload keys, and a rebuild that replaces only that page's
widgets, keeps the registries at their size and drops the element registry."""

from __future__ import annotations

import tkinter as tk

import pytest

import zornkit.screen_lifecycle as sl
import zornkit.state_sync as ss
from gui_fakes import RecordingEngine, TrackedLock
from zornkit.gui import DiviReredODA


def page(pid, widgets=(), **keys):
    return {"id": pid, "title": pid, "sections": [{"id": "s", "title": "S", "widgets": list(widgets)}], **keys}


@pytest.fixture
def current(spec_setup, monkeypatch):
    """Makes a document the current screen spec."""
    def use(doc):
        monkeypatch.setattr(spec_setup, "_layout", doc)
        return doc
    return use


@pytest.mark.parametrize("keys, wanted", [
    ({"reload_on_enter": True}, True),
    ({"reload_on_enter": 1}, False),
    ({"reload_on_enter": "true"}, False),
    ({"lifecycle": "  RELOAD "}, True),
    ({"lifecycle": "Each_Visit"}, True),
    ({"lifecycle": "reload_on_enter"}, True),
    ({"lifecycle": "each visit"}, False),
    ({"lifecycle": "reloads"}, False),
    ({"lifecycle": None}, False),
    ({"lifecycle": True}, False),
    ({"lifecycle": 1}, False),
    ({"reload_on_enter": False, "lifecycle": "reload"}, True),
    ({}, False),
])
def test_reload_keys(current, keys, wanted):
    current({"pages": [page("p", **keys)]})
    assert sl.page_wants_reload({"pages": []}, "p") is wanted  # the current spec decides, not the map given
    assert sl.page_wants_reload({}, "missing") is False


@pytest.mark.parametrize("args, name", [((None, "p"), "layout"), (({}, 3), "page_id")])
def test_reload_keys_refuse_bad_arguments(current, args, name):
    current({"pages": [page("p")]})
    with pytest.raises(TypeError, match=name):
        sl.page_wants_reload(*args)


WIDGETS = [{"widget": "tk.Entry", "id": "e", "component_key": "a"},
           {"widget": "tk.Label", "component_key": "lab"},
           {"widget": "tk.Text", "component_key": "notes"},
           {"widget": "tk.Listbox", "id": "lb"},
           {"widget": "tk.Checkbutton", "component_key": "c"},
           {"widget": "tk.PanedWindow", "component_key": "sash",
            "children": [{"widget": "tk.Frame"}, {"widget": "tk.Frame"}]}]


@pytest.fixture
def app(tk_root, current, spec_setup):
    doc = current({"pages": [page("p1", WIDGETS, lifecycle="each_visit"),
                             page("p2", [{"widget": "tk.Entry", "id": "e2", "component_key": "b"}])]})
    lock = TrackedLock()
    app = DiviReredODA(root=tk_root, layout=doc, engine=RecordingEngine(lock, {"ui_page": "p1", "a": "zz"}),
                       build=False)
    app.lock = lock
    app.build()
    return app


def sizes(app):
    names = ("_component_vars", "_component_var_widgets", "_widgets_by_id", "_text_widgets", "_label_widgets",
             "_listbox_registry", "_paned_registry")
    return {n: (len(getattr(app, n, None) or ()), sum(len(v) for v in (getattr(app, n, None) or {}).values())
                if n.startswith("_component_var") else 0) for n in names}


def tree(widget):
    return [str(widget)] + [path for child in widget.winfo_children() for path in tree(child)]


def test_reload_rebuilds_only_that_page_and_keeps_the_registries_at_their_size(app, spec_setup, tk_root):
    other = app._widgets_by_id["e2"]
    before = sizes(app)
    old_entry = app._widgets_by_id["e"]
    paths = tree(app._page_inner["p1"])
    app.engine._components["a"] = "fresh"
    for _ in range(3):
        spec_setup._element_registry = {"cached": True}
        sl.reload_page_widgets(app, "p1")
        assert spec_setup._element_registry is None
    assert sizes(app) == before
    # The same path names again: Tk keeps every name it has seen for good.
    assert tree(app._page_inner["p1"]) == paths
    # The old entry's path now names its replacement.
    assert app._widgets_by_id["e"] is not old_entry and str(app._widgets_by_id["e"]) == str(old_entry)
    assert app._widgets_by_id["e"].winfo_exists()
    assert app._widgets_by_id["e2"] is other and other.winfo_exists()
    assert app._component_vars["a"][-1].get() == "fresh"
    assert app._component_pages["b"] == "p2"
    # The snapshot application writes the live widgets, none of the dead ones.
    ss.apply_components_from_snap(app, {"ui_page": "p1", "a": "again"})
    assert [v.get() for v in app._component_vars["a"]] == ["again"] * len(app._component_vars["a"])


def test_reload_without_an_inner_frame_or_page_changes_nothing(app, spec_setup):
    spec_setup._element_registry = cached = {"cached": True}
    entry = app._widgets_by_id["e"]
    del app._page_inner["p1"]
    sl.reload_page_widgets(app, "p1")
    app._page_inner["p1"] = app._page_wrap["p1"]
    sl.reload_page_widgets(app, "nowhere")
    assert entry.winfo_exists() and spec_setup._element_registry is cached


def test_reload_with_no_engine_snapshot_builds_with_no_values(app):
    app.engine = None
    sl.reload_page_widgets(app, "p1")
    assert app._component_vars["a"][-1].get() == ""


def test_a_failing_build_reaches_the_caller_and_keeps_the_element_registry(app, spec_setup, monkeypatch):
    spec_setup._element_registry = cached = {"cached": True}
    monkeypatch.setattr(app, "_build_page_from_json", lambda *a: (_ for _ in ()).throw(RuntimeError("no")))
    with pytest.raises(RuntimeError):
        sl.reload_page_widgets(app, "p1")
    assert app._page_inner["p1"].winfo_children() == [] and spec_setup._element_registry is cached


def test_host_reloads_a_page_that_asks_for_it_on_every_switch(app):
    entry = app._widgets_by_id["e"]
    app._show_page("p2")
    app._show_page("p1")
    assert app._widgets_by_id["e"] is not entry and app._widgets_by_id["e"].winfo_exists()
    e2 = app._widgets_by_id["e2"]
    app._show_page("p2")
    assert app._widgets_by_id["e2"] is e2


def _radio_shown(app):
    buttons = [app._widgets_by_id[i] for i in ("ra", "rb")]
    return [b.cget("value") for b in buttons if b.getvar(str(b.cget("variable"))) == b.cget("value")]


def _tree_shown(app):
    tree = app._tree_registry["tree_selection"]["tree"]
    return [tree.item(iid, "values")[0] for iid in tree.get_children()]


# Every kind of widget bound to a component key: the node, what Tk shows of it, and the
# engine's value after the reload, as that widget shows it.
BOUND = [
    ("radio", [{"widget": "tk.Radiobutton", "id": "ra", "props": {"group_key": "r", "value": "a", "text": "A"}},
               {"widget": "tk.Radiobutton", "id": "rb", "props": {"group_key": "r", "value": "b", "text": "B"}}],
     _radio_shown, ("r", "b"), ["b"]),
    ("check", [{"widget": "tk.Checkbutton", "id": "ck", "component_key": "c"}],
     lambda a: a._widgets_by_id["ck"].getvar(str(a._widgets_by_id["ck"].cget("variable"))), ("c", True), 1),
    ("entry", [{"widget": "tk.Entry", "id": "en", "component_key": "e"}],
     lambda a: a._widgets_by_id["en"].get(), ("e", "typed"), "typed"),
    ("text", [{"widget": "tk.Text", "id": "tx", "component_key": "t"}],
     lambda a: a._widgets_by_id["tx"].get("1.0", "end-1c"), ("t", "two\nlines"), "two\nlines"),
    ("list box", [{"widget": "tk.Listbox", "id": "lb", "props": {"items": ["x", "y", "z"]}}],
     lambda a: a._widgets_by_id["lb"].curselection(), ("listbox_index", 2), (2,)),
    ("combobox", [{"widget": "ttk.Combobox", "id": "cb", "component_key": "co", "props": {"values": ["p", "q"]}}],
     lambda a: a._widgets_by_id["cb"].get(), ("co", "q"), "q"),
    ("scale", [{"widget": "tk.Scale", "id": "sc", "component_key": "s", "props": {"from": 0, "to": 10}}],
     lambda a: a._widgets_by_id["sc"].get(), ("s", 7), 7),
    ("tree", [{"widget": "ttk.Treeview", "component_key": "tree_selection",
               "props": {"columns": ["v"]}}],
     _tree_shown, ("tree_rows", [{"v": "row"}]), ["row"]),
]


def test_every_bound_widget_follows_the_engine_after_a_reload(tk_root, current):
    widgets = [node for _, nodes, *_ in BOUND for node in nodes]
    doc = current({"pages": [page("p1", widgets, lifecycle="each_visit"), page("p2")]})
    lock = TrackedLock()
    engine = RecordingEngine(lock, {"ui_page": "p1", "r": "a", "c": False, "e": "", "t": "", "listbox_index": 0,
                                    "co": "p", "s": 1, "tree_rows": [{"v": "old"}]})
    app = DiviReredODA(root=tk_root, layout=doc, engine=engine, build=False)
    app.lock = lock
    app.build()
    app._show_page("p2")
    app._show_page("p1")  # the page is rebuilt on entry
    tk_root.update()
    engine._components.update(dict(change for _, _, _, change, _ in BOUND))
    engine._revision += 1
    app._refresh()
    tk_root.update()
    shown = {name: read(app) for name, _, read, _, _ in BOUND}
    assert shown == {name: expected for name, _, _, _, expected in BOUND}
    assert engine.merges == []


def test_a_radio_group_keeps_its_variable_across_reloads(tk_root, current):
    radios = [{"widget": "tk.Radiobutton", "id": i, "props": {"group_key": "r", "value": i, "text": i}}
              for i in ("x", "y")]
    doc = current({"pages": [page("p1", radios, lifecycle="each_visit"), page("p2")]})
    lock = TrackedLock()
    engine = RecordingEngine(lock, {"ui_page": "p1", "r": "y"})
    app = DiviReredODA(root=tk_root, layout=doc, engine=engine, lock=lock)
    var = app._radio_groups["r"]
    for _ in range(2):
        sl.reload_page_widgets(app, "p1")
    # One variable per group for the life of the host, registered once and shown by the new buttons.
    assert app._radio_groups["r"] is var and app._component_vars["r"] == [var]
    assert app._component_pages["r"] == "p1"
    assert [str(app._widgets_by_id[i].cget("variable")) for i in ("x", "y")] == [str(var)] * 2
    var.set("x")
    assert engine.merges == [({"r": "x"}, True)]
