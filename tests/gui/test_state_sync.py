"""Snapshot values brought onto live widgets: each writer's value → widget state table,
the suppression flag on every exit, the policy flags, no echo into the engine, every
widget written at every application whoever changed it since, and an item Tk refuses
skipped alone."""

from __future__ import annotations

import contextlib
import tkinter as tk
from tkinter import ttk

import pytest

import zornkit.state_sync as ss
import zornkit.widget_assembly as wa
from gui_fakes import RecordingEngine, TrackedLock
from zornkit.gui import DiviReredODA

WIDGETS = [
    {"widget": "tk.Entry", "component_key": "name"},
    {"widget": "ttk.Checkbutton", "component_key": "flag"},
    {"widget": "tk.Label", "component_key": "caption", "props": {"text": "-"}},
    {"widget": "tk.Text", "component_key": "notes"},
    {"widget": "tk.Listbox", "id": "lb", "component_key": "pick", "props": {"items": ["a", "b", "c", "d"]}},
]


def make_app(tk_root, widgets=WIDGETS, components=None, **spec):
    layout = {"pages": [{"id": "p1", "title": "P1", "sections": [{"id": "s", "title": "S", "widgets": widgets}]},
                        {"id": "p2", "title": "P2", "sections": []}], **spec}
    lock = TrackedLock()
    engine = RecordingEngine(lock, components or {"ui_page": "p1"})
    app = DiviReredODA(root=tk_root, layout=layout, engine=engine, build=False)
    app.lock = lock
    app.build()
    tk_root.update()
    engine.merges.clear()
    return app


@pytest.fixture
def app(tk_root):
    return make_app(tk_root)


def var(app, key):
    return app._component_vars[key][-1]


@pytest.mark.parametrize("key, value, expected", [
    ("name", "bob", "bob"),
    ("name", None, "None"),
    ("name", 2.5, "2.5"),
    ("name", [1, 2], "[1, 2]"),
    ("flag", "0", True),
    ("flag", "", False),
    ("flag", 0, False),
])
def test_component_variables_get_text_or_truth(app, key, value, expected):
    ss.apply_components_from_snap(app, {"ui_page": "p1", key: value})
    assert var(app, key).get() == expected


@pytest.mark.parametrize("value, expected", [("7", 7), (3.9, 3), (True, 1), ("abc", 5), (None, 5), ([1], 5)])
def test_integer_variables_skip_values_without_integer_form(app, tk_root, value, expected):
    text_var, int_var = tk.StringVar(tk_root), tk.IntVar(tk_root, 5)
    wa.register_component_var(app, "count", text_var)
    wa.register_component_var(app, "count", int_var)
    ss.apply_components_from_snap(app, {"ui_page": "p1", "count": value})
    assert int_var.get() == expected
    assert text_var.get() == str(value)  # the failing integer variable does not stop the text one


def test_labels_and_text_widgets_show_the_text_form(app):
    text = app._text_widgets["notes"]
    ss.apply_components_from_snap(app, {"ui_page": "p1", "caption": None, "notes": "line 1\nline 2"})
    assert app._label_widgets["caption"].cget("text") == "None"
    assert text.get("1.0", "end-1c") == "line 1\nline 2"
    assert not text.edit_modified()


@pytest.mark.parametrize("comp, selected", [({}, (0,)), ({"listbox_index": "2"}, (2,)),
                                             ({"listbox_index": 3.7}, (3,)), ({"listbox_index": "x"}, (1,))])
def test_list_boxes_select_the_index_value_errors_skipped(app, comp, selected):
    lb = app._listbox_registry["lb"]["widget"]
    lb.selection_clear(0, "end")
    lb.selection_set(1)
    ss.apply_components_from_snap(app, {"ui_page": "p1", **comp})
    assert lb.curselection() == selected


@pytest.mark.parametrize("writer, comp", [
    ("listbox", {"listbox_index": None}),
    ("progress", {"level": [1]}),
    ("paned", {"sash": None}),
])
def test_index_sash_and_progress_values_of_the_wrong_kind_reach_the_caller(app, tk_root, writer, comp):
    pane = tk.PanedWindow(tk_root)
    pane.add(tk.Frame(pane, width=50)), pane.add(tk.Frame(pane, width=50))
    app._paned_registry = [{"widget": pane, "component_key": "sash", "sash_index": 0}]
    app._progress_registry = {"level": {"bar": None, "var": tk.IntVar(tk_root)}}
    with pytest.raises(TypeError):
        ss.apply_components_from_snap(app, {"ui_page": "p1", **comp})
    assert app._suppress is False


def test_progress_bars_sashes_and_combo_values(app, tk_root):
    bar, level = ttk.Progressbar(tk_root), tk.IntVar(tk_root)
    app._progress_registry = {"level": {"bar": bar, "var": level}, "other": {"var": tk.IntVar(tk_root, 9)}}
    pane = tk.PanedWindow(tk_root, orient="horizontal", width=300, height=50)
    pane.pack()
    pane.add(tk.Frame(pane, width=150)), pane.add(tk.Frame(pane, width=150))
    app._paned_registry = [{"widget": pane, "component_key": "sash"}, {"widget": None, "component_key": "sash"}]
    combo, more = ttk.Combobox(tk_root), ttk.Combobox(tk_root)
    app._combo_widget, app._combo_widgets = combo, {"x": more}
    tk_root.update()
    ss.apply_components_from_snap(app, {"ui_page": "p1", "level": "40", "other": "x", "sash": 80,
                                        "combo_values": "ab"})
    tk_root.update()
    assert level.get() == 40 and float(bar.cget("value")) == 40
    assert app._progress_registry["other"]["var"].get() == 9  # value error skipped
    assert abs(pane.sash_coord(0)[0] - 80) <= 3
    assert combo.cget("values") == ("a", "b") and more.cget("values") == ("a", "b")
    ss.apply_components_from_snap(app, {"ui_page": "p1", "combo_values": []})
    assert combo.cget("values") == ("a", "b")


class Recorder:
    def __init__(self, app, fail=None):
        self.app, self.fail, self.seen = app, fail, []

    def __call__(self, what, *args):
        self.seen.append((what, self.app._suppress))
        if self.fail is not None and what == self.fail[0]:
            raise self.fail[1]


@pytest.mark.parametrize("fail, raised", [(None, None), (("step", ValueError("bad")), ValueError),
                                          (("page", tk.TclError("gone")), None)])
def test_suppress_is_set_during_the_pass_and_false_after_it(app, monkeypatch, fail, raised):
    rec = Recorder(app, fail)
    show = app._show_page
    monkeypatch.setattr(app, "_show_page", lambda pid: (rec("page"), show(pid)))
    monkeypatch.setattr(app, "_apply_step_bar", lambda step: rec("step", step))
    app._suppress = True  # cleared, not restored
    comp = {"ui_page": "p2", "name": "new"}
    if raised:
        with pytest.raises(raised):
            ss.apply_components_from_snap(app, comp)
    else:
        ss.apply_components_from_snap(app, comp)
    assert all(flag for _, flag in rec.seen) and app._suppress is False
    # A Tk error at the page switch ends the pass before any widget is written.
    assert var(app, "name").get() == ("" if fail and fail[0] == "page" else "new")


def test_components_that_are_not_a_map_touch_nothing(app):
    app._suppress = True
    with pytest.raises(TypeError, match="comp"):
        ss.apply_components_from_snap(app, [("name", "x")])
    assert app._suppress is True and var(app, "name").get() == ""


def test_preserved_keys_keep_their_variables_but_not_labels_or_text(tk_root):
    widgets = WIDGETS + [{"widget": "tk.Label", "component_key": "name"}]
    app = make_app(tk_root, widgets, view_rules={"preserve_components_on_apply": [" na* ", ""]})
    ss.apply_components_from_snap(app, {"ui_page": "p1", "name": "kept?", "flag": True})
    assert var(app, "name").get() == "" and var(app, "flag").get() is True
    assert app._label_widgets["name"].cget("text") == "kept?"


@pytest.mark.parametrize("scope, current, written", [("current_page", "p1", True), ("current_page", "p2", False),
                                                     ("Current_Page", "p2", True), ("all", "p2", True)])
def test_scope_current_page_writes_only_keys_of_the_page_shown(tk_root, scope, current, written):
    app = make_app(tk_root, view_rules={"apply_scope": scope})
    wa.register_component_var(app, "outside", outside := tk.StringVar(tk_root), page_id=None)
    app._component_pages.pop("outside", None)
    app._current_pid = current
    ss.apply_components_from_snap(app, {"ui_page": current, "name": "n", "caption": "c", "outside": "o"})
    assert (var(app, "name").get() == "n") is written
    # Labels are not bound through variables: no page is recorded for them.
    assert app._label_widgets["caption"].cget("text") == "c"
    assert outside.get() == "o"
    assert ss._should_apply_component_key(app, "ui_step", {"apply_scope": "current_page"})


@pytest.mark.parametrize("rules", [{"apply_scope": "current_page"}, {"apply_notebook_tab_only": True}])
def test_the_filter_is_read_afresh_at_each_key(tk_root, rules):
    # A trace run by the variables' writes shows the page, and selects the tab, of a
    # key bound elsewhere: the labels' writer, later in the pass, writes its label.
    app = make_app(tk_root, view_rules=rules)
    first = tk.StringVar(tk_root)
    wa.register_component_var(app, "first", first, page_id="p1", notebook_tab="一")
    wa.register_component_var(app, "second", tk.StringVar(tk_root), page_id="p2", notebook_tab="二")
    app._label_widgets["second"] = label = tk.Label(tk_root, text="-")
    notebook = ttk.Notebook(tk_root)
    notebook.add(tk.Frame(notebook), text="一")
    notebook.add(tk.Frame(notebook), text="二")
    app.notebook = notebook

    def move_on(*_):
        app._current_pid = "p2"
        notebook.select(1)

    first.trace_add("write", move_on)
    app._current_pid = "p1"
    ss.apply_components_from_snap(app, {"ui_page": "p1", "first": "1", "second": "2"})
    assert first.get() == "1" and label.cget("text") == "2"


ORDER_RULES = {"page": {"apply_scope": "current_page"}, "tab": {"apply_notebook_tab_only": True},
               "preserve": {"preserve_components_on_apply": ["none"]}}


@pytest.mark.parametrize("writer, rule", [("variable", "page"), ("variable", "tab"), ("variable", "preserve"),
                                          ("label", "page"), ("label", "tab"), ("text", "page"), ("text", "tab")])
def test_a_write_that_changes_a_rule_is_seen_by_the_next_key_of_its_writer(app, tk_root, writer, rule):
    # The write of k1 shows another page, selects another tab or preserves k2: k2,
    # next in the same registry, is then filtered out.
    app._view_rules = {key: list(value) if isinstance(value, list) else value
                       for key, value in ORDER_RULES[rule].items()}
    notebook = ttk.Notebook(tk_root)
    notebook.add(tk.Frame(notebook), text="一")
    notebook.add(tk.Frame(notebook), text="二")
    app.notebook, app._current_pid = notebook, "p1"

    def change(*_):
        if rule == "page":
            app._current_pid = "p2"
        elif rule == "tab":
            notebook.select(1)
        else:
            app._view_rules["preserve_components_on_apply"].append("k2")

    holders, read = {}, None
    for key in ("k1", "k2"):
        variable = tk.StringVar(tk_root, "old")
        wa.register_component_var(app, key, variable, page_id="p1", notebook_tab="一")
        if writer == "variable":
            holders[key], read = variable, tk.StringVar.get
        elif writer == "label":  # built as the page builds it
            wa.mount_widget(app, tk_root, {"widget": "tk.Label", "component_key": key, "props": {"text": "old"}}, {})
            holders[key], read = app._label_widgets[key], lambda w: w.cget("text")
        else:
            holders[key] = tk.Text(tk_root)
            holders[key].insert("1.0", "old")
            read = lambda w: w.get("1.0", "end-1c")
            app._text_widgets[key] = holders[key]
    if writer == "variable":
        holders["k1"].trace_add("write", change)
    else:
        tk_root.tk.call("trace", "add", "execution", holders["k1"]._w, "leave", tk_root.register(change))
    ss.apply_components_from_snap(app, {"ui_page": "p1", "k1": "new", "k2": "new"})
    assert (read(holders["k1"]), read(holders["k2"])) == ("new", "old")


def test_the_preserve_rule_is_asked_at_every_key(app, monkeypatch):
    asked = []
    monkeypatch.setattr(ss, "should_preserve_on_apply", lambda key, policy: asked.append(key) or key == "flag")
    var(app, "flag").set(False)
    ss.apply_components_from_snap(app, {"ui_page": "p1", "name": "n", "flag": True})
    assert sorted(asked) == ["flag", "name"]
    assert var(app, "name").get() == "n" and var(app, "flag").get() is False


def test_tab_filter_follows_the_selected_notebook_tab(app, tk_root):
    notebook = ttk.Notebook(tk_root)
    policy = {"apply_notebook_tab_only": True}
    app._component_tabs = {"k": "二"}
    app.notebook = notebook
    assert ss._active_notebook_tab(app) is None and ss._should_apply_component_key(app, "k", policy)
    notebook.add(tk.Frame(notebook), text="一")
    notebook.add(tk.Frame(notebook), text="二")
    assert ss._active_notebook_tab(app) == "一"
    assert not ss._should_apply_component_key(app, "k", policy)
    assert ss._should_apply_component_key(app, "k", {"apply_notebook_tab_only": False})
    notebook.select(1)
    assert ss._should_apply_component_key(app, "k", policy)


def test_writers_refuse_components_and_policies_that_are_not_maps(app):
    with pytest.raises(TypeError, match="policy"):
        ss._sync_labels(app, {}, None)
    with pytest.raises(TypeError, match="comp"):
        ss._sync_listboxes(app, "x")
    app._view_rules = ["not", "a", "map"]
    with pytest.raises(TypeError, match="policy"):
        ss.apply_components_from_snap(app, {"ui_page": "p1"})
    assert app._suppress is False


def test_navigation_list_reselected_and_page_shown_only_when_it_changes(app, tk_root, monkeypatch):
    app._nav_pane_visible = True
    app._nav_lb = tk.Listbox(tk_root, exportselection=False)
    app._nav_lb.insert("end", "P1", "P2")
    app._nav_page_tuples = [("p1", "P1"), ("p2", "P2")]
    shown = []
    monkeypatch.setattr(app, "_show_page", lambda pid: (shown.append(pid), setattr(app, "_current_pid", pid)))
    app._nav_lb.selection_set(1)
    ss.apply_components_from_snap(app, {"ui_page": "p1", "ui_page_index": "0"})
    assert app._nav_lb.curselection() == (0,) and shown == []
    ss.apply_components_from_snap(app, {"ui_page": "p1", "ui_page_index": "1"})
    assert app._nav_lb.curselection() == (0,)  # the entry of the page shown, not the index's
    ss.apply_components_from_snap(app, {})
    assert app._nav_lb.curselection() == (0,) and shown == []  # first page of the page list is p1
    ss.apply_components_from_snap(app, {"ui_page": "p2"})
    assert shown == ["p2"] and app._nav_lb.curselection() == (1,)
    del app._nav_lb
    with pytest.raises(AttributeError):
        ss.apply_components_from_snap(app, {})
    assert app._suppress is False


def test_the_application_echoes_nothing_into_the_engine(app, tk_root):
    comp = {"ui_page": "p1", "name": "a", "flag": True, "notes": "typed\ntext", "listbox_index": 2,
            "caption": 3}
    for value in ("a", "b"):
        comp["name"] = value
        ss.apply_components_from_snap(app, comp)
        tk_root.update()
    assert app.engine.merges == [] and app.engine._revision == 0


def test_every_application_writes_every_variable_again(app, tk_root):
    name, flag = var(app, "name"), var(app, "flag")
    writes, flag_writes = [], []
    name.trace_add("write", lambda *a: writes.append(name.get()))
    flag.trace_add("write", lambda *a: flag_writes.append(flag.get()))
    comp = {"ui_page": "p1", "name": "engine", "flag": True}
    for _ in range(3):
        ss.apply_components_from_snap(app, comp)
    # the entry's variable is bound twice under its key: written at each binding
    assert writes == ["engine"] * 6 and flag_writes == [True] * 3
    # The user types: the trace carries it into the engine; the engine then goes back.
    name.set("user")
    assert app.engine.merges[-1][0] == {"name": "user"}
    ss.apply_components_from_snap(app, comp)
    assert name.get() == "engine" and len(app.engine.merges) == 1


def _quietly(app, change):
    app._suppress = True
    try:
        change()
    finally:
        app._suppress = False


def _place_sash(pane, x):
    pane.sash_place(0, x, 1)
    pane.update()


# Each row changes one widget the way other code may (no engine write), then the
# same snapshot comes again: the widget shows the engine's value once more.
CHANGED_ELSEWHERE = [
    ("label", lambda a, w: a._label_widgets["caption"].config(text="other"),
     lambda a, w: a._label_widgets["caption"].cget("text"), "cap"),
    ("label configured in Tcl", lambda a, w: a.root.tk.call(a._label_widgets["caption"]._w, "configure", "-text",
                                                              "foreign"),
     lambda a, w: a._label_widgets["caption"].cget("text"), "cap"),
    ("variable set in Tcl while suppressed", lambda a, w: _quietly(a, lambda: a.root.setvar(var(a, "name")._name,
                                                                                            "other")),
     lambda a, w: var(a, "name").get(), "engine"),
    ("text inserted in Tcl, modified flag cleared",
     lambda a, w: a.root.tk.eval(f"{a._text_widgets['notes']._w} insert end {{ more}}; "
                                 f"{a._text_widgets['notes']._w} edit modified 0"),
     lambda a, w: (a._text_widgets["notes"].get("1.0", "end-1c"), a._text_widgets["notes"].edit_modified()),
     ("n", False)),
    ("entry", lambda a, w: _quietly(a, lambda: var(a, "name").set("other")), lambda a, w: var(a, "name").get(),
     "engine"),
    ("check button", lambda a, w: _quietly(a, lambda: var(a, "flag").set(False)),
     lambda a, w: var(a, "flag").get(), True),
    ("text", lambda a, w: a._text_widgets["notes"].insert("end", " more"),
     lambda a, w: (a._text_widgets["notes"].get("1.0", "end-1c"), a._text_widgets["notes"].edit_modified()),
     ("n", False)),
    ("text modified flag", lambda a, w: a._text_widgets["notes"].edit_modified(True),
     lambda a, w: a._text_widgets["notes"].edit_modified(), False),
    ("list box", lambda a, w: (w["lb"].selection_clear(0, "end"), w["lb"].selection_set(0)),
     lambda a, w: w["lb"].curselection(), (2,)),
    ("progress", lambda a, w: (w["level"].set(3), w["bar"].configure(value=3)),
     lambda a, w: (w["level"].get(), float(w["bar"].cget("value"))), (40, 40.0)),
    ("combo values", lambda a, w: w["combo"].configure(values=["z"]), lambda a, w: w["combo"].cget("values"),
     ("a", "b")),
    ("sash", lambda a, w: _place_sash(w["pane"], 30), lambda a, w: abs(w["pane"].sash_coord(0)[0] - 80) <= 3, True),
    ("text, its change reported while suppressed",
     lambda a, w: _quietly(a, lambda: (a._text_widgets["notes"].insert("end", " more"), a.root.update())),
     lambda a, w: (a._text_widgets["notes"].get("1.0", "end-1c"), a._text_widgets["notes"].edit_modified()),
     ("n", False)),
    ("label option other than its text", lambda a, w: a._label_widgets["caption"].configure({"text": "o", "fg": "red"}),
     lambda a, w: a._label_widgets["caption"].cget("text"), "cap"),
]


@pytest.mark.parametrize("change, read, expected", [row[1:] for row in CHANGED_ELSEWHERE],
                         ids=[row[0] for row in CHANGED_ELSEWHERE])
def test_a_widget_changed_without_an_engine_write_is_put_right(app, tk_root, change, read, expected):
    bar, level, combo = ttk.Progressbar(tk_root), tk.IntVar(tk_root), ttk.Combobox(tk_root)
    pane = tk.PanedWindow(tk_root, orient="horizontal", width=300, height=50)
    pane.pack()
    pane.add(tk.Frame(pane, width=150)), pane.add(tk.Frame(pane, width=150))
    app._progress_registry = {"level": {"bar": bar, "var": level}}
    app._combo_widget = combo
    app._paned_registry = [{"widget": pane, "component_key": "sash"}]
    tk_root.update()
    widgets = {"lb": app._listbox_registry["lb"]["widget"], "bar": bar, "level": level, "combo": combo,
               "pane": pane}
    comp = {"ui_page": "p1", "name": "engine", "flag": True, "caption": "cap", "notes": "n", "listbox_index": 2,
            "level": 40, "combo_values": ["a", "b"], "sash": 80}
    ss.apply_components_from_snap(app, comp)
    tk_root.update()
    change(app, widgets)
    ss.apply_components_from_snap(app, dict(comp))
    tk_root.update()
    assert read(app, widgets) == expected
    pane.destroy()
    assert app.engine.merges == []


def test_a_variable_bound_to_two_keys_shows_the_last_key_written(app, tk_root):
    shared = tk.StringVar(tk_root)
    wa.register_component_var(app, "first", shared)
    wa.register_component_var(app, "second", shared)
    ss.apply_components_from_snap(app, {"ui_page": "p1", "first": "1", "second": "2"})
    assert shared.get() == "2"
    ss.apply_components_from_snap(app, {"ui_page": "p1", "first": "3", "second": "2"})
    assert shared.get() == "2"


def test_a_missing_further_combobox_reaches_the_caller(app, tk_root):
    app._combo_widget, app._combo_widgets = None, {"x": None}
    with pytest.raises(AttributeError):
        ss.apply_components_from_snap(app, {"ui_page": "p1", "combo_values": ["a"]})
    assert app._suppress is False


def _relabel(app, tk_root):
    old = app._label_widgets["caption"]
    parent, name = old.master, old.winfo_name()
    old.destroy()
    app._label_widgets["caption"] = tk.Label(parent, name=name)
    return app._label_widgets["caption"]


def _renew_var(app, tk_root):
    old = var(app, "name")
    tk_root.globalunsetvar(old._name)
    return old


@pytest.mark.parametrize("renew, read, change, expected", [
    (_relabel, lambda w: w.cget("text"), lambda w: w.config(text="other"), "cap"),
    (_renew_var, lambda w: w.get(), lambda w: w.set("other"), "engine"),
], ids=["label made again at the same path", "variable unset and set again"])
def test_a_holder_made_again_is_still_watched(app, tk_root, renew, read, change, expected):
    comp = {"ui_page": "p1", "name": "engine", "caption": "cap"}
    ss.apply_components_from_snap(app, comp)
    holder = renew(app, tk_root)
    ss.apply_components_from_snap(app, dict(comp))
    assert read(holder) == expected
    _quietly(app, lambda: change(holder))
    ss.apply_components_from_snap(app, dict(comp))
    assert read(holder) == expected


@pytest.mark.parametrize("bound, written", [("ABA", "ABA"), ("ABC", "CBA"), ("AAB", "BAA")])
def test_every_binding_of_a_key_is_written_last_bound_first(app, tk_root, bound, written):
    variables = {name: tk.StringVar(tk_root) for name in set(bound)}
    order = []
    for name, variable in variables.items():
        variable.trace_add("write", lambda *a, name=name: order.append(name))
    for name in bound:
        wa.register_component_var(app, "k", variables[name])
    ss.apply_components_from_snap(app, {"ui_page": "p1", "k": "v"})
    assert "".join(order) == written


def test_an_entry_variable_bound_twice_runs_its_trace_twice_per_pass(app):
    name = var(app, "name")
    assert app._component_vars["name"].count(name) == 2  # an entry registers its variable twice
    writes = []
    name.trace_add("write", lambda *a: writes.append(name.get()))
    for value in ("one", "two"):
        ss.apply_components_from_snap(app, {"ui_page": "p1", "name": value})
    assert writes == ["one", "one", "two", "two"]
    assert app.engine.merges == []


def test_the_pass_adds_no_tcl_trace_to_variables_or_labels(app, tk_root):
    comp = {"ui_page": "p1", "name": "a", "flag": True, "caption": "c"}
    for value in ("a", "b"):
        ss.apply_components_from_snap(app, {**comp, "name": value, "caption": value})
    # the one write trace the builders give a bound variable, no other
    for key in ("name", "flag"):
        assert len(tk_root.tk.splitlist(tk_root.tk.call("trace", "info", "variable", var(app, key)._name))) == 1
    label = app._label_widgets["caption"]
    assert tk_root.tk.call("trace", "info", "execution", label._w) == ""
    assert tk_root.tk.call("trace", "info", "command", label._w) == ""



@contextlib.contextmanager
def size_checks(tk_root):
    """Counts the times Tk is asked for a widget's size (the check every measuring starts with;
    a themed widget of the page has defined it)."""
    trace = "execution ::zorn::fit_check enter {apply {args {incr ::zorn_checks}}}"
    tk_root.tk.eval(f"set ::zorn_checks 0\ntrace add {trace}")
    try:
        yield lambda: int(tk_root.tk.eval("set ::zorn_checks"))
    finally:
        tk_root.tk.eval(f"trace remove {trace}")


@pytest.mark.parametrize("change, value, checks", [
    (None, "12 + 3", 0),
    (None, "长" * 40, 0),
    (None, "8\n8", 1),  # a line break: measured
    (None, "8\t8", 1),  # a tab takes eight
    (None, "8" * 41, 1),
    ({"text": "x"}, "12", 0),  # a configure of the text alone keeps the label sized by its text
    ({"font": ("TkDefaultFont", 40)}, "12", 1),
    ({"wraplength": 5}, "12", 1),
])
def test_a_short_value_written_into_a_label_asks_tk_nothing(app, tk_root, change, value, checks):
    label = app._label_widgets["caption"]
    if change:
        label.configure(**change)
    with size_checks(tk_root) as counted:
        ss.apply_components_from_snap(app, {"ui_page": "p1", "caption": value})
        assert label.cget("text") == str(value)
        assert counted() == checks


def test_a_label_whose_node_can_make_it_large_is_measured_at_every_write(tk_root):
    big = {"widget": "tk.Label", "component_key": "big", "props": {"font": ["TkDefaultFont", 40]}}
    app = make_app(tk_root, widgets=[big, {"widget": "tk.Label", "component_key": "plain"}, WIDGETS[1]])
    with size_checks(tk_root) as counted:
        ss.apply_components_from_snap(app, {"ui_page": "p1", "big": "1", "plain": "2"})
        assert counted() == 1  # the label with a font of its own; the plain one is sized by its text

# ---- where the user was in a text field ---------------------------------------------------

LINES = "\n".join(f"line {i:02}" for i in range(60))


@pytest.mark.parametrize("new, insert, selection, top", [
    (LINES, "30.4", ("29.0", "29.3"), "25.0"),
    (LINES + "\nmore", "30.4", ("29.0", "29.3"), "25.0"),
    ("short\ntext", "2.4", (), "1.0"),  # clamped to what is there
], ids=["same content", "content grown", "content shrunk"])
def test_text_rewrite_keeps_insert_mark_selection_and_view(app, tk_root, new, insert, selection, top):
    text = app._text_widgets["notes"] = tk.Text(tk_root, height=5, exportselection=False)
    text.pack()
    comp = {"ui_page": "p1", "notes": LINES}
    ss.apply_components_from_snap(app, comp)
    tk_root.update()
    text.mark_set("insert", "30.4")
    text.tag_add("sel", "29.0", "29.3")
    text.yview("25.0")
    tk_root.update()
    ss.apply_components_from_snap(app, {**comp, "notes": new})
    tk_root.update()
    assert text.get("1.0", "end-1c") == new and not text.edit_modified()
    assert text.index("insert") == insert
    assert tuple(str(i) for i in text.tag_ranges("sel")) == selection
    assert text.index("@0,0") == top
    text.destroy()


# ---- one item refused by Tk ------------------------------------------------------------------

def _failing_trace(app, tk_root):
    tk_root.tk.eval("proc ::refuse_write {args} {error refused}")
    tk_root.tk.call("trace", "add", "variable", var(app, "name")._name, "write", "::refuse_write")
    return lambda: var(app, "other").get()


def _destroyed_label(app, tk_root):
    app._label_widgets = {"gone": tk.Label(tk_root), **app._label_widgets}
    app._label_widgets["gone"].destroy()
    return lambda: app._label_widgets["caption"].cget("text")


def _destroyed_text(app, tk_root):
    app._text_widgets = {"gone": tk.Text(tk_root), **app._text_widgets}
    app._text_widgets["gone"].destroy()
    return lambda: app._text_widgets["notes"].get("1.0", "end-1c")


def _destroyed_list(app, tk_root):
    gone = tk.Listbox(tk_root)
    app._listbox_registry = {"gone": {"widget": gone, "index_key": "gone_index"}, **app._listbox_registry}
    gone.destroy()
    return lambda: app._listbox_registry["lb"]["widget"].curselection()


@pytest.mark.parametrize("setup, expected", [
    (_failing_trace, "o"), (_destroyed_label, "c"), (_destroyed_text, "n"), (_destroyed_list, (2,)),
], ids=["variable whose trace fails", "label destroyed", "text destroyed", "list box destroyed"])
def test_an_item_refused_by_tk_skips_only_itself(app, tk_root, setup, expected):
    wa.register_component_var(app, "other", tk.StringVar(tk_root))
    read = setup(app, tk_root)
    steps = []
    app._apply_step_bar = steps.append
    ss.apply_components_from_snap(app, {"ui_page": "p1", "name": "x", "other": "o", "caption": "c", "notes": "n",
                                        "gone": 1, "listbox_index": 2, "gone_index": 1, "ui_step": 3})
    assert read() == expected
    assert steps == [3] and app._suppress is False  # the application went on to its end


# ---- the flag the write traces read ------------------------------------------------------------

@pytest.mark.parametrize("end", ["returns", "raises"])
def test_a_write_after_an_application_reaches_the_engine(app, tk_root, end):
    if end == "raises":
        app._apply_step_bar = lambda step: 1 / 0
    with contextlib.suppress(ZeroDivisionError):
        ss.apply_components_from_snap(app, {"ui_page": "p1", "name": "engine"})
    assert app.engine.merges == []
    var(app, "name").set("typed")
    assert app.engine.merges[-1][0] == {"name": "typed"}


def test_a_flag_cleared_during_the_application_lets_writes_through(app, tk_root):
    """The host clears the flag while the page is shown: the writes after it travel on."""
    app._show_page = lambda pid: (setattr(app, "_current_pid", pid), setattr(app, "_suppress", False))
    app._current_pid = None
    ss.apply_components_from_snap(app, {"ui_page": "p1", "name": "engine"})
    assert app.engine.merges[-1][0] == {"name": "engine"}
