"""Tree views on a real Tk root: mounting with columns, zebra tags, static and
component rows, the refill with its fingerprint, open-state keeping and
re-selection, and the classic formula tree with its selection flow."""

from __future__ import annotations

import tkinter as tk
import tkinter.ttk as ttk
import types

import pytest

import zornkit.leaf_widget_builders as lwb
import zornkit.widget_assembly as wa
from gui_fakes import Host, frame, install_command_wiring, writes  # noqa: F401 (frame is a fixture)


class TreeHost(Host):
    def _on_tree_select(self, key):
        self.calls.append(("_on_tree_select", key))


@pytest.fixture
def host(tk_root, monkeypatch):
    install_command_wiring(monkeypatch, resolve_action_callback=lambda gui, action: (
        lambda event=None: gui.calls.append(("bound", action))))
    return TreeHost(tk_root)


def mount_tree(host, frame, props=None, comp=None, key=None, **node):
    node = {"widget": "ttk.Treeview", **node}
    if props is not None:
        node["props"] = props
    if key:
        node["component_key"] = key
    assert lwb.mount_native_widget(host, frame, node, comp or {}) is True
    return host._tree_registry[key or "tree_selection"]["tree"]


def show(tree):
    return " ".join(str(part) for part in tree.cget("show"))


def rows_of(tree, parent=""):
    """(iid or text, text, values, tags) of every item, depth first."""
    out = []
    for iid in tree.get_children(parent):
        item = tree.item(iid)
        out.append((item["text"], [str(v) for v in item["values"]] if item["values"] != "" else [],
                    list(item["tags"]) if item["tags"] != "" else []))
        out.extend(("  " + t, v, g) for t, v, g in rows_of(tree, iid))
    return out


# ---- mounting --------------------------------------------------------------------

def test_defaults_registry_and_host_tree(host, frame):
    tree = mount_tree(host, frame, id="t", bindings=[{"event": "<2>", "action": "a"}])
    assert (show(tree), str(tree.cget("height")), str(tree.cget("selectmode"))) == ("tree", "12", "browse")
    assert tree.heading("#0", "text") == "项目" and tree.column("#0", "width") == 200
    assert host._tree_registry == {"tree_selection": {"tree": tree, "col_ids": [], "zebra": None,
                                                      "rows_key": "tree_rows"}}
    assert host.tree is tree and host._tree_zebra is None
    assert wa.get_widget_by_id(host, "t") is None and tree.bind("<2>")
    assert [v.get() for v in host._component_vars["tree_selection"]] == [""]


@pytest.mark.parametrize("props, ids, headings, widths, show", [
    ({"columns": ["a", "b"]}, ("a", "b"), ["a", "b"], [120, 120], "headings"),
    ({"columns": [{"text": "First", "width": "80"}, "b"], "show": "tree headings"}, ("col0", "b"),
     ["First", "b"], [80, 120], "tree headings"),
    ({"columns": [{"id": 7}]}, ("7",), ["7"], [120], "headings"),
])
def test_columns(host, frame, props, ids, headings, widths, show):
    tree = mount_tree(host, frame, props)
    assert tree.cget("columns") == ids and globals()["show"](tree) == show
    assert [tree.heading(c, "text") for c in ids] == headings
    assert [tree.column(c, "width") for c in ids] == widths
    assert host._tree_registry["tree_selection"]["col_ids"] == list(ids)


def test_hidden_tree_heading_style_and_rows_key(host, frame):
    tree = mount_tree(host, frame, {"hide_tree_heading": True, "style": "X.Treeview", "rows_key": "mine"},
                      {"mine": [{"text": "m"}]}, key="tree_cost_selection")
    assert tree.heading("#0", "text") == "" and tree.column("#0", "width") == 280
    assert str(tree.column("#0", "anchor")) == "w" and tree.cget("style") == "X.Treeview"
    assert rows_of(tree) == [("m", [], [])]
    assert host._tree_registry["tree_cost_selection"]["rows_key"] == "mine"
    assert mount_tree(host, frame, key="tree_calc_selection") and \
        host._tree_registry["tree_calc_selection"]["rows_key"] == "tree_rows_calc"


def test_zebra_positions_count_skipped_rows_and_own_tags_win(host, frame):
    rows = [{"text": "a"}, 3, {"text": "b"}, {"text": "c", "tag": "mine"}, {"text": "d"}]
    tree = mount_tree(host, frame, {"zebra": {"odd": "#111111"}, "rows": rows})
    assert [tags for _, _, tags in rows_of(tree)] == [["oddrow"], ["oddrow"], ["mine"], ["oddrow"]]
    assert str(tree.tag_configure("oddrow", "background")) == "#111111"
    assert str(tree.tag_configure("evenrow", "background")) == "#16213e"
    for zebra in (True, {}):
        plain = mount_tree(host, frame, {"zebra": zebra, "rows": rows[:1]}, key="z")
        assert rows_of(plain) == [("a", [], [])]


@pytest.mark.parametrize("comp, shown", [
    ({}, ["static"]),
    ({"tree_rows": None}, ["static"]),
    ({"tree_rows": []}, []),
    ({"tree_rows": [{"text": "dyn"}]}, ["dyn"]),
])
def test_component_rows_win_over_static_rows(host, frame, comp, shown):
    tree = mount_tree(host, frame, {"rows": [{"text": "static"}]}, comp)
    assert [text for text, _, _ in rows_of(tree)] == shown


def test_rows_with_data_columns(host, frame):
    rows = [{"iid": "r1", "text": "x", "a": 1, "parent": "nowhere"}, {"iid": "r2", "values": [5, None, "z"]},
            {"iid": "r1", "a": "duplicate"}, "skip", {"b": 2}]
    tree = mount_tree(host, frame, {"columns": ["a", "b"]}, {"tree_rows": rows, "tree_selection": "r2"})
    assert rows_of(tree) == [("x", ["1", ""], []), ("", ["5", "None", "z"], []), ("", ["", "2"], [])]
    assert tree.get_children()[:2] == ("r1", "r2") and tree.selection() == ("r2",) and tree.focus() == "r2"
    assert "tree_selection" in host._tree_registry     # the duplicate iid did not end the mount


def test_rows_without_data_columns(host, frame):
    rows = [{"iid": "c", "parent": "p", "text": "early child"}, {"iid": "p", "text": "", "col_b": "Parent",
                                                                  "open": True},
            {"iid": "c2", "parent": "p", "text": "child", "open": True}, {"iid": "p", "text": "twice"},
            {"text": "no id"}]
    tree = mount_tree(host, frame, comp={"tree_rows": rows, "tree_selection": "missing"})
    assert rows_of(tree) == [("Parent", [], []), ("  child", [], []), ("no id", [], [])]
    assert tree.item("p", "open") and not tree.item("c2", "open") and tree.selection() == ()


def test_selection_is_handed_to_the_host_and_node_bindings_win(host, frame, tk_root):
    tree = mount_tree(host, frame, comp={"tree_rows": [{"iid": "a", "text": "A"}]}, key="k")
    tk_root.update()
    host.calls.clear()
    tree.selection_set("a")
    tk_root.update()
    assert host.calls == [("_on_tree_select", "k")] and host.engine.merges == []
    rebound = mount_tree(host, frame, comp={"tree_rows": [{"iid": "a"}]}, key="k2",
                         bindings=[{"event": "<<TreeviewSelect>>", "action": "mine"}])
    tk_root.update()
    host.calls.clear()
    rebound.selection_set("a")
    tk_root.update()
    assert host.calls == [("bound", "mine")]


@pytest.mark.parametrize("key, manager", [("k", "grid"), ("tree_formula_selection", "pack")])
def test_with_scrollbar_wraps_the_tree(host, frame, key, manager):
    tree = mount_tree(host, frame, {"with_scrollbar": True, "wrap_bg": "#010203"}, key=key,
                      layout={"side": "left"})
    wrapper = tree.master
    assert isinstance(wrapper, tk.Frame) and wrapper.cget("bg") == "#010203"
    assert wrapper.pack_info()["side"] == "left" and tree.winfo_manager() == manager
    bar = [w for w in wrapper.winfo_children() if isinstance(w, ttk.Scrollbar)][0]
    assert str(tree.cget("yscrollcommand")) and str(bar.cget("command")).endswith("yview")


def test_host_tree_is_the_tree_selection_tree_else_the_first(host, frame):
    first = mount_tree(host, frame, key="a")
    mount_tree(host, frame, key="b")
    assert host.tree is first
    main = mount_tree(host, frame, {"zebra": {"odd": "#000000"}})
    assert host.tree is main and host._tree_zebra == {"odd": "#000000"}


@pytest.mark.parametrize("props, error", [
    ({"columns": [3]}, TypeError),
    ({"columns": [{"width": "wide"}]}, ValueError),
    ({"height": "tall"}, ValueError),
    ({"selectmode": "sometimes"}, tk.TclError),
])
def test_bad_props_reach_the_caller_without_registry_entry(host, frame, props, error):
    with pytest.raises(error):
        lwb.mount_native_widget(host, frame, {"widget": "ttk.Treeview", "props": props}, {})
    assert not getattr(host, "_tree_registry", None)


# ---- refill ---------------------------------------------------------------------------

def test_refill_rebuilds_only_on_changed_rows_and_reselects(host, frame):
    rows = [{"iid": "a", "text": "A", "x": 1}, {"iid": "b", "text": "B"}]
    tree = mount_tree(host, frame, {"columns": ["x"]}, {"tree_rows": rows})
    lwb.refill_tree_from_comp(host, {"tree_rows": rows, "tree_selection": "b"})   # first refill rebuilds
    assert tree.selection() == ("b",)
    tree.item("a", text="marked")
    reordered = [{"x": 1, "text": "A", "iid": "a"}, {"text": "B", "iid": "b"}]
    lwb.refill_tree_from_comp(host, {"tree_rows": reordered, "tree_selection": "a"})
    assert tree.item("a", "text") == "marked" and tree.selection() == ("b",)
    lwb.refill_tree_from_comp(host, {"tree_rows": rows + [{"iid": "c"}], "tree_selection": "gone"})
    assert tree.item("a", "text") == "A" and tree.get_children() == ("a", "b", "c") and tree.selection() == ()
    lwb.refill_tree_from_comp(host, {})
    assert tree.get_children() == ()
    assert host._tree_rows_cache == {"tree_selection": "null"}


def test_refill_keeps_open_branches_of_trees_without_columns(host, frame):
    rows = [{"iid": "p", "text": "P"}, {"iid": "c", "parent": "p", "text": "C"},
            {"iid": "q", "text": "Q", "open": True}, {"iid": "d", "parent": "q", "text": "D"}]
    tree = mount_tree(host, frame, comp={"tree_rows": rows})
    tree.item("p", open=True)      # the user expands p and collapses q
    tree.item("q", open=False)
    changed = [dict(r) for r in rows] + [{"iid": "new", "text": "N", "open": True}]
    changed[2]["open"] = True
    lwb.refill_tree_from_comp(host, {"tree_rows": changed})
    assert (tree.item("p", "open"), tree.item("q", "open"), tree.item("new", "open")) == (1, 0, 1)
    assert lwb._tree_open_state(tree) == {"p": True, "c": False, "q": False, "d": False, "new": True}
    assert lwb._tree_open_state(tree, "p") == {"c": False}
    lwb._restore_tree_open(tree, {"gone": True, "q": True})
    assert tree.item("q", "open")


def test_a_duplicate_iid_at_refill_skips_the_row_and_later_trees_still_refill(host, frame):
    first = mount_tree(host, frame, {"columns": ["x"]}, key="one")
    second = mount_tree(host, frame, {"rows_key": "other"}, key="two")
    lwb.refill_tree_from_comp(host, {"tree_rows": [{"iid": "a"}, {"iid": "a"}, {"iid": "b"}],
                                     "other": [{"text": "later"}]})
    assert first.get_children() == ("a", "b") and rows_of(second) == [("later", [], [])]


def test_formula_key_uses_the_mounts_rule_at_refill(host, frame):
    rows = [{"iid": "c1", "text": "Cat"}, {"iid": "r1", "parent": "c1", "text": "f", "values": [1, 2, 3]}]
    with_columns = mount_tree(host, frame, {"columns": ["v"]}, {"formula_tree_rows": rows},
                              key="tree_formula_selection")
    mounted = rows_of(with_columns)
    assert with_columns.get_children() == ("c1", "r1")
    lwb.refill_tree_from_comp(host, {"formula_tree_rows": rows})
    assert rows_of(with_columns) == mounted and with_columns.get_children() == ("c1", "r1")

    classic = mount_tree(host, frame, comp={"formula_tree_rows": rows}, key="tree_formula_selection")
    assert rows_of(classic) == [("Cat", [], []), ("  f", ["1", "2", "3"], [])]
    lwb.refill_tree_from_comp(host, {"formula_tree_rows": rows[:1]})
    assert rows_of(classic) == [("Cat", [], [])]


def test_legacy_refill_of_the_host_tree(host, frame):
    lwb.refill_tree_from_comp(host, {"tree_rows": [{"text": "x"}]})     # no tree at all: nothing happens
    tree = ttk.Treeview(frame, columns=("a",))
    tree.tag_configure("oddrow", background="#123456")
    host.tree, host._tree_zebra = tree, {"odd": "#123456"}
    for _ in range(2):
        lwb.refill_tree_from_comp(host, {"tree_rows": [{"a": 1}, {"a": 2}]})
    assert rows_of(tree) == [("", ["1"], ["oddrow"]), ("", ["2"], ["evenrow"])]
    assert not hasattr(host, "_tree_rows_cache")


class Shown:
    """A value JSON cannot write, shown through its text form, which can change in place."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


def set_in_place(path, value):
    """A second pass with the very row list of the first, changed in place."""
    def change(rows):
        target = rows
        for step in path[:-1]:
            target = target[step]
        target[path[-1]] = value
        return rows
    return change


def appended(rows):
    rows.append({"iid": "b", "x": "new"})
    return rows


def cyclic(rows):
    rows.append(rows)
    return rows


def shown_as(text):
    def change(rows):
        rows[0]["x"].text = text
        return rows
    return change


NAN = float("nan")


@pytest.mark.parametrize("first, second, rebuilt", [
    ([{"iid": "a", "x": 1}], lambda rows: rows, False),
    ([{"iid": "a", "x": 1}], [{"iid": "a", "x": 1}], False),
    ([{"iid": "a", "x": 1, "y": [1, {"z": None}]}], [{"y": [1, {"z": None}], "x": 1, "iid": "a"}], False),
    ([{"iid": "a", "x": 1}], [{"iid": "a", "x": 1.0}], True),
    ([{"iid": "a", "x": 1}], [{"iid": "a", "x": True}], True),
    ([{"iid": "a", "x": 0.0}], [{"iid": "a", "x": -0.0}], True),
    ([{"iid": "a", "x": "1"}], [{"iid": "a", "x": 1}], True),
    ([{"iid": "a", "x": 1, "y": [1, [2]]}], [{"iid": "a", "x": 1, "y": [1, [3]]}], True),
    ([{"iid": "a", "x": 1}], [{"iid": "a", "x": 1, "y": None}], True),
    ([{"iid": "a", "x": 1}], set_in_place([0, "x"], 2), True),
    ([{"iid": "a", "x": 1, "y": [1, [2]]}], set_in_place([0, "y", 1, 0], 3), True),
    ([{"iid": "a", "x": 1}], set_in_place([0, "x"], 1.0), True),
    ([{"iid": "a", "x": 1}], appended, True),
    ([{"iid": "a", "x": NAN}], lambda rows: rows, False),
    ([{"iid": "a", "x": NAN}], [{"iid": "a", "x": float("nan")}], False),
    ([{"iid": "a", "x": 1, "s": {1}}], [{"iid": "a", "x": 1, "s": {1}}], False),
    ([{"iid": "a", "x": 1, "s": {1}}], [{"iid": "a", "x": 1, "s": {2}}], True),
    ([{"iid": "a", "x": Shown("one")}], shown_as("two"), True),
    ([{"iid": "a", "x": 1, "m": {7: "k"}}], [{"iid": "a", "x": 1, "m": {"7": "k"}}], False),
    ([{"iid": "a", "x": 1}], lambda rows: tuple(rows), False),
    ([{"iid": "a", "x": 1}], None, True),
    (cyclic([{"iid": "a", "x": 1}]), lambda rows: rows, False),
    (cyclic([{"iid": "a", "x": 1}]), set_in_place([0, "x"], 2), True),
], ids=["same object", "equal copy", "key order", "int to float", "int to bool", "zero sign", "text to int",
        "nested", "key added", "changed in place", "nested in place", "in place to float", "appended in place",
        "nan again", "nan copy", "non-json equal", "non-json changed", "text form changed in place",
        "key written as text", "tuple for list", "rows gone", "self-containing", "self-containing changed"])
def test_refill_rebuilds_exactly_when_the_rows_fingerprint_changes(host, frame, first, second, rebuilt):
    tree = mount_tree(host, frame, {"columns": ["x"]})
    lwb.refill_tree_from_comp(host, {"tree_rows": first, "tree_selection": "a"})
    fingerprint = lwb._rows_fingerprint(first)
    assert host._tree_rows_cache == {"tree_selection": fingerprint}
    tree.item("a", text="marked")
    tree.selection_set(())
    rows = second(first) if callable(second) else second
    lwb.refill_tree_from_comp(host, {"tree_rows": rows, "tree_selection": "a"})
    if rebuilt:
        shown = [tree.item(i, "values") for i in tree.get_children()]
        assert shown == [(str(r.get("x", "")),) for r in rows or () if isinstance(r, dict)]
        assert tree.selection() == (("a",) if rows else ())
    else:
        assert tree.item("a", "text") == "marked" and tree.selection() == ()
    assert host._tree_rows_cache == {"tree_selection": lwb._rows_fingerprint(rows)}
    assert (host._tree_rows_cache["tree_selection"] != fingerprint) == rebuilt
    if rows:     # settled: the same rows again leave the tree alone
        tree.item("a", text="settled")
        lwb.refill_tree_from_comp(host, {"tree_rows": rows, "tree_selection": "a"})
        assert tree.item("a", "text") == "settled"
    assert writes(host) == []


@pytest.mark.parametrize("edit, rebuilt", [
    (lambda cache: cache.pop("tree_selection"), True),
    (lambda cache: cache.update(tree_selection="elsewhere"), True),
    (lambda cache: cache.update(tree_selection="".join(list(cache["tree_selection"]))), False),
    (lambda cache: None, False),
], ids=["entry deleted", "entry edited", "equal text put back", "untouched"])
def test_other_code_editing_the_rows_cache_decides_the_next_refill(host, frame, edit, rebuilt):
    rows = [{"iid": "a", "x": 1}]
    tree = mount_tree(host, frame, {"columns": ["x"]})
    for _ in range(2):     # the second pass finds its rows unchanged
        lwb.refill_tree_from_comp(host, {"tree_rows": rows})
    tree.item("a", text="marked")
    edit(host._tree_rows_cache)
    lwb.refill_tree_from_comp(host, {"tree_rows": [{"iid": "a", "x": 1}]})
    assert (tree.item("a", "text") == "") == rebuilt and tree.item("a", "values") == ("1",)
    assert host._tree_rows_cache == {"tree_selection": '[{"iid": "a", "x": 1}]'} and writes(host) == []


def test_trees_that_left_the_registry_are_not_remembered(host, frame):
    mount_tree(host, frame, key="gone")
    kept = mount_tree(host, frame, key="kept")
    lwb.refill_tree_from_comp(host, {"tree_rows": [{"iid": "a"}]})
    del host._tree_registry["gone"]
    kept.item("a", text="marked")
    lwb.refill_tree_from_comp(host, {"tree_rows": [{"iid": "a"}]})
    assert kept.item("a", "text") == "marked"
    assert set(host._tree_rows_seen) <= set(host._tree_registry)


@pytest.mark.parametrize("rows, expected", [
    ([{"b": 1, "a": "é"}], '[{"a": "é", "b": 1}]'),
    (None, "null"),
    ([{"s": {1}}], '[{"s": "{1}"}]'),
])
def test_fingerprint_is_sorted_json(rows, expected):
    assert lwb._rows_fingerprint(rows) == expected


def test_fingerprint_of_rows_json_cannot_write():
    cyclic = []
    cyclic.append(cyclic)
    assert lwb._rows_fingerprint(cyclic) == lwb._rows_fingerprint(cyclic)
    assert isinstance(lwb._rows_fingerprint([{1: 1, "a": 2}]), str)


# ---- classic formula tree ----------------------------------------------------------------

class FormulaEngine:
    """apply_formula_detail leaves a detail text in formula_text and advances the revision."""

    def apply_formula_detail(self, values):
        self.calls.append(("detail", tuple(values)))
        self._components["formula_text"] = "detail of " + "/".join(values)
        self._revision += 5


FORMULA_ROWS = [
    {"iid": "c1", "text": "Alpha"}, {"iid": "7", "text": "Seven"}, {"iid": "hidden", "text": ""},
    {"text": "No id"}, "skip",
    {"parent": "c1", "text": "three", "values": [1, 2, 3]}, {"parent": "c1", "text": "two", "values": ["a", "b"]},
    {"parent": "c1", "text": "none", "values": None}, {"parent": "c1", "text": "empty", "values": []},
    {"parent": 7, "text": "numeric parent", "values": ["x", "y", "z"], "open": True, "tag": "t"},
    {"parent": "hidden", "text": "under hidden", "values": [1]}, {"parent": "nowhere", "text": "lost", "values": [1]},
]


@pytest.fixture
def formula(host, frame, tk_root):
    host.engine.__class__ = type("Engine", (FormulaEngine, type(host.engine)), {})
    text = tk.Text(frame)
    host._text_widgets = {"formula_text": text}
    echoed = []
    text.bind("<<Modified>>", lambda e: echoed.append(text.edit_modified()))
    assert wa.mount_widget(host, frame, {"widget": "layout.formula_tree", "layout": {"side": "left"}},
                           {"formula_tree_rows": FORMULA_ROWS}) is None
    tree = host._tree_registry["tree_formula_selection"]["tree"]
    tk_root.update()
    return types.SimpleNamespace(tree=tree, text=text, echoed=echoed)


def test_formula_tree_has_two_collapsed_levels(host, formula):
    tree = formula.tree
    assert rows_of(tree) == [("Alpha", [], []), ("  three", ["1", "2", "3"], []), ("  two", ["a", "b"], []),
                             ("  empty", [], []), ("Seven", [], []), ("  numeric parent", ["x", "y", "z"], []),
                             ("No id", [], [])]
    assert not any(tree.item(i, "open") for i in tree.get_children())
    assert (tree.cget("style"), str(tree.cget("height")), tree.cget("columns")) == ("Custom.Treeview", "22", "")
    assert tree.master.cget("bg") == "#16213e" and tree.master.pack_info()["side"] == "left"
    assert host._tree_registry["tree_formula_selection"] == {"tree": tree, "col_ids": [], "zebra": None,
                                                             "rows_key": "formula_tree_rows", "classic": True}
    assert [v.get() for v in host._component_vars["tree_formula_selection"]] == [""]
    lwb.populate_formula_tree_classic(tree, None)
    assert tree.get_children() == ()


def select(tree, text, root):
    for top in tree.get_children():
        for iid in (top,) + tree.get_children(top):
            if tree.item(iid, "text") == text:
                tree.selection_set(iid)
                root.update()
                return iid
    raise AssertionError(text)


def test_choosing_a_formula_applies_its_detail_and_nothing_echoes(host, formula, tk_root):
    formula.text.insert("1.0", "old content")
    formula.text.edit_modified(False)
    tk_root.update()
    formula.echoed.clear()
    iid = select(formula.tree, "three", tk_root)
    assert writes(host) == [{"tree_formula_selection": iid}]
    assert host.engine.calls == [("detail", ("1", "2", "3"))]
    assert formula.text.get("1.0", "end-1c") == "detail of 1/2/3"
    assert host._last_rendered_revision == host.engine._revision
    assert host._suppress is False and not formula.text.edit_modified()
    tk_root.update()
    assert writes(host) == [{"tree_formula_selection": iid}]


def test_text_widget_built_for_formula_text_reports_nothing_back(host, frame, formula, tk_root):
    lwb.mount_native_widget(host, frame, {"widget": "tk.Text", "component_key": "formula_text"}, {})
    tk_root.update()
    iid = select(formula.tree, "numeric parent", tk_root)
    tk_root.update()
    assert host._text_widgets["formula_text"].get("1.0", "end-1c") == "detail of x/y/z"
    assert writes(host) == [{"tree_formula_selection": iid}]


@pytest.mark.parametrize("stored, shown", [(None, "None"), (0, "0"), ("absent", "old content")])
def test_the_engines_formula_text_is_shown_in_its_text_form(host, formula, tk_root, stored, shown):
    def apply_formula_detail(values):
        if stored == "absent":
            host.engine._components.pop("formula_text", None)
        else:
            host.engine._components["formula_text"] = stored

    host.engine.apply_formula_detail = apply_formula_detail
    formula.text.insert("1.0", "old content")
    select(formula.tree, "three", tk_root)
    assert formula.text.get("1.0", "end-1c") == shown


@pytest.mark.parametrize("label", ["two", "Alpha"])
def test_short_values_and_categories_write_only_the_selection(host, formula, tk_root, label):
    iid = select(formula.tree, label, tk_root)
    assert writes(host) == [{"tree_formula_selection": iid}] and host.engine.calls == []
    assert not hasattr(host, "_last_rendered_revision")


def test_nothing_is_written_while_suppressed_or_without_the_engine_method(host, frame, tk_root):
    assert wa.mount_widget(host, frame, {"widget": "layout.formula_tree"}, {"formula_tree_rows": FORMULA_ROWS}) is None
    tree = host._tree_registry["tree_formula_selection"]["tree"]
    host._suppress = True
    select(tree, "three", tk_root)
    assert host.engine.merges == []
    host._suppress = False
    iid = select(tree, "numeric parent", tk_root)
    assert writes(host) == [{"tree_formula_selection": iid}]
    assert not tree.master.winfo_manager()       # a node without layout leaves the wrapper unplaced


def test_formula_tree_refuses_wrong_kinds_and_bad_heights(host, frame):
    with pytest.raises(TypeError, match="item"):
        lwb.mount_formula_tree_classic(host, frame, None, {})
    with pytest.raises(TypeError, match="comp"):
        lwb.mount_formula_tree_classic(host, frame, {}, [])
    with pytest.raises(ValueError):
        lwb.mount_formula_tree_classic(host, frame, {"props": {"height": "tall"}}, {})
    tree = ttk.Treeview(frame)
    with pytest.raises(TypeError):
        lwb.populate_formula_tree_classic(tree, [{"iid": "c", "text": "C"}, {"parent": "c", "values": 5}])


class _ListChildrenTree(ttk.Treeview):
    """A tree whose children come as a list, as a stand-in may give them."""

    def get_children(self, item=None):
        return list(super().get_children(item))


def test_a_tree_whose_children_come_as_a_list_is_emptied(frame):
    tree = _ListChildrenTree(frame)
    for iid in "abc":
        tree.insert("", "end", iid=iid)
    lwb._fill_tree(tree, [], [], [])
    assert tree.get_children() == []
