"""Snapshot values brought onto live widgets: each writer's value → widget state table,
the suppression flag on every exit, the policy flags, no echo into the engine, and
unchanged values skipped without missing what a user changed."""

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


def test_unchanged_values_are_skipped_but_user_changes_are_put_right(app, tk_root):
    name, flag = var(app, "name"), var(app, "flag")
    writes, flag_writes = [], []
    name.trace_add("write", lambda *a: writes.append(name.get()))
    flag.trace_add("write", lambda *a: flag_writes.append(flag.get()))
    comp = {"ui_page": "p1", "name": "engine", "flag": True}
    ss.apply_components_from_snap(app, comp)
    first = len(writes)
    ss.apply_components_from_snap(app, dict(comp))
    assert first and len(writes) == first and flag_writes == [True]
    # The user types: the trace carries it into the engine; the engine then goes back.
    name.set("user")
    assert app.engine.merges[-1][0] == {"name": "user"}
    ss.apply_components_from_snap(app, dict(comp))
    assert name.get() == "engine"
    assert flag_writes == [True]  # a key the user left alone is not written again
    # A new widget bound to the key is written although the value did not change.
    late = tk.StringVar(tk_root)
    wa.register_component_var(app, "name", late)
    ss.apply_components_from_snap(app, dict(comp))
    assert late.get() == "engine"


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


def test_a_variable_registered_twice_under_its_key_is_written_once_per_pass(app):
    name = var(app, "name")
    assert app._component_vars["name"].count(name) == 2  # an entry registers its variable twice
    writes = []
    name.trace_add("write", lambda *a: writes.append(name.get()))
    for value in ("one", "two"):
        ss.apply_components_from_snap(app, {"ui_page": "p1", "name": value})
    assert writes == ["one", "two"]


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

# ---- passes that look only at what changed ------------------------------------------------

PLANNED_WIDGETS = [
    *({"widget": "tk.Entry", "component_key": f"e{i}"} for i in range(4)),
    *({"widget": "tk.Label", "component_key": f"l{i}"} for i in range(3)),
    {"widget": "tk.Checkbutton", "component_key": "c0"},
    {"widget": "tk.Spinbox", "component_key": "s0", "props": {"from": 0, "to": 9}},
    *({"widget": "tk.Text", "component_key": f"t{i}"} for i in range(2)),
]
PLANNED_P2 = [{"widget": "tk.Entry", "component_key": "p2e"}, {"widget": "tk.Label", "component_key": "p2l"}]


def _planned_app(tk_root, scope):
    layout = {"view_rules": {"apply_scope": scope},
              "pages": [{"id": "p1", "title": "P1", "sections": [{"id": "s", "title": "S", "widgets": PLANNED_WIDGETS}]},
                        {"id": "p2", "title": "P2", "sections": [{"id": "t", "title": "T", "widgets": PLANNED_P2}]}]}
    lock = TrackedLock()
    app = DiviReredODA(root=tk.Toplevel(tk_root), layout=layout, engine=RecordingEngine(lock, {"ui_page": "p1"}),
                       build=False)
    app.lock = lock
    app.build()
    return app


def _shown(app):
    """Every bound variable and label as Tk shows it, by key."""
    shown = {key: tuple(v.get() for v in variables) for key, variables in app._component_vars.items()}
    shown.update({f"label {key}": label.cget("text") for key, label in app._label_widgets.items()})
    shown.update({f"text {key}": text.get("1.0", "end-1c") for key, text in app._text_widgets.items()})
    return shown


@pytest.mark.parametrize("scope", ["all", "current_page"])
def test_a_pass_over_what_changed_shows_what_a_full_pass_shows(tk_root, scope):
    """Two hosts take the same snapshots and the same changes by other code; one keeps
    what its passes wrote, the other forgets it before every pass. After each pass both
    show the same."""
    import random

    rng = random.Random(7)
    planned, full = _planned_app(tk_root, scope), _planned_app(tk_root, scope)
    keys = [n["component_key"] for n in PLANNED_WIDGETS + PLANNED_P2]
    labels = [k for k in keys if "l" in k]
    texts = [k for k in keys if k.startswith("t")]
    bound = [k for k in keys if k not in labels + texts]
    comp = {"ui_page": "p1", **{k: "0" for k in keys}}

    def other_code(app, step, key, value):
        if step == "var":
            _quietly(app, lambda: app._component_vars[key][-1].set(value))
        elif step == "label":
            app._label_widgets[key].config(text=value)
        elif step == "extra var":
            wa.register_component_var(app, key, tk.StringVar(app.root, "stray"))
        elif step == "text typed":
            _quietly(app, lambda: app._text_widgets[key].insert("end", str(value)))
        elif step == "label made again":
            old = app._label_widgets[key]
            app._label_widgets[key] = tk.Label(old.master)

    for round_ in range(150):
        step = rng.choice(["value", "value", "value", "same value, new object", "drop key", "order", "page",
                           "var", "label", "extra var", "label made again", "text typed", "in place"])
        key, value = rng.choice(keys), rng.choice(["0", "1", "2", 1, True, None, "a\nb"])
        if step == "value":
            comp = {**comp, key: value}
        elif step == "same value, new object":
            comp = {k: (str(v) + "x")[:-1] if isinstance(v, str) else v for k, v in comp.items()}
        elif step == "drop key":
            comp = {k: v for k, v in comp.items() if k != key}
        elif step == "order":
            items = list(comp.items())
            rng.shuffle(items)
            comp = dict(items)
        elif step == "page":
            comp = {**comp, "ui_page": rng.choice(["p1", "p2"])}
        elif step == "in place":
            comp[key] = value  # the same map, changed, given again
        target = rng.choice(labels if step.startswith("label") else texts if step.startswith("text") else bound)
        for app in (planned, full):
            other_code(app, step, target, value)
            if app is full:
                ss.forget_applied(app)
            ss.apply_components_from_snap(app, comp)
        assert _shown(planned) == _shown(full), (round_, step, key, value)
    assert planned.engine.merges == [] and full.engine.merges == []


@pytest.mark.parametrize("tamper", [
    lambda plan: plan[1].update({k: "x" for k in plan[1]}),
    lambda plan: plan[1].update({k: -2 for k in plan[1]}),
    lambda plan: plan[1].update({k: 10 ** 30 for k in plan[1]}),
    lambda plan: plan[0].clear(),
    lambda plan: plan.clear(),
    lambda plan: plan.__setitem__(2, "not a set"),
], ids=["position not a number", "negative position", "huge position", "items emptied", "plan emptied",
        "pending not a set"])
def test_what_other_code_does_to_the_pass_memory_only_costs_a_full_walk(app, tamper):
    comp = {"ui_page": "p1", "name": "a", "caption": "c"}
    ss.apply_components_from_snap(app, comp)
    ss.apply_components_from_snap(app, dict(comp))  # the second pass makes the plans
    for part in ("vars", "labels"):
        tamper(app._sync_applied["plans"][part])
    ss.apply_components_from_snap(app, {**comp, "name": "b", "caption": "d"})
    assert var(app, "name").get() == "b" and app._label_widgets["caption"].cget("text") == "d"
