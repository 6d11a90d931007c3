import pytest

from slot_fakes import fakes  # noqa: F401

import zornkit.key_whitelist as kw
from zornkit.harness import COMPONENT_KEYS

SYSTEM = {"ui_page", "ui_page_index", "ui_step", "combo_values", "console_text"}
BASE = set(COMPONENT_KEYS) | SYSTEM


def spec_of(*widgets, **top):
    return {"pages": [{"id": "p", "sections": [{"id": "s", "widgets": list(widgets)}]}], **top}


def test_constants():
    assert kw._STATIC_EXTRA_KEYS == frozenset(SYSTEM)
    assert kw._TREE_ROWS_SUFFIX == "_rows"
    assert kw.COMPONENT_KEYS is COMPONENT_KEYS


# The walk: each row is (spec, keys added to the built-in and system keys).
WALK = [
    ("empty map", {}, set()),
    ("junk entries skipped",
     {"pages": ["x", 3, {"sections": ["y", {"widgets": None}, {"widgets": ["w", 5, {"component_key": "a",
                                                                                    "children": ["c", 1]}]}]}]},
     {"a"}),
    ("key text form, empty keys ignored",
     spec_of({"component_key": 12}, {"component_key": 0}, {"component_key": ""}), {"12"}),
    ("rows_key in props",
     spec_of({"component_key": "k", "props": {"rows_key": "rk"}}), {"k", "rk"}),
    ("preset node and its children, own key wins",
     spec_of({"widget": "preset.card"}, {"widget": "preset.card", "component_key": "own"},
             presets={"card": {"widget": "tk.Frame", "component_key": "card_key",
                               "children": [{"component_key": "child"}]}}),
     {"card_key", "own", "child"}),
    ("tree selection key", spec_of({"widget": "ttk.Treeview", "component_key": "tree_selection"}),
     {"tree_selection"}),
    ("tree plain key", spec_of({"widget": "compound.treeview_std", "component_key": "orders"}),
     {"orders", "orders_rows"}),
    ("tree selection in the middle",
     spec_of({"widget": "ttk.Treeview", "component_key": "a_selection_b"}),
     {"a_selection_b", "a_rows_b", "a_selection_b_rows"}),
    ("tree without key keeps only rows_key",
     spec_of({"widget": "ttk.Treeview", "props": {"rows_key": "r"}}), {"r"}),
    ("nested notebook tabs walked",
     spec_of({"widget": "compound.ttk_notebook_nested",
              "props": {"tabs": [{"widgets": [{"component_key": "in_tab"}]}, "junk", {"widgets": None}]}}),
     {"in_tab"}),
    ("plain notebook tabs not walked",
     spec_of({"widget": "ttk.Notebook", "props": {"tabs": [{"widgets": [{"component_key": "in_tab"}]}]}}),
     set()),
    ("nested notebook without map props",
     spec_of({"widget": "compound.ttk_notebook_nested", "props": ["x"]}), set()),
    ("repeat rows with index pattern",
     spec_of({"widget": "compound.repeat_rows", "props": {"component_key_patterns": ["row_{index}"]}},
             repeat_items=[1, 2, 3]),
     {"row_0", "row_1", "row_2"}),
    ("repeat rows: first pattern list only",
     spec_of({"widget": "compound.repeat_rows",
              "props": {"component_key_patterns": ["a{i}"], "slot_patterns": ["b{i}"]}},
             repeat_items=[1]),
     {"a0"}),
    ("repeat rows without patterns",
     spec_of({"widget": "compound.repeat_rows"}, repeat_items=["x", "y", "z"]),
     {"qty_0", "qty_1", "qty_2", "price_0", "price_1", "price_2"}),
    ("repeat rows with key_prefix and items under input",
     spec_of({"widget": "compound.repeat_rows", "props": {"key_prefix": "c_", "items_key": "lines"}},
             input={"lines": [{"code": "a"}]}),
     {"c_qty_0", "c_price_0"}),
    ("repeat rows without items", spec_of({"widget": "compound.repeat_rows",
                                           "props": {"slot_patterns": ["r{i}"]}}), set()),
    ("texts with lone surrogates walk like any text",
     spec_of({"widget": "\ud800", "component_key": "k"},
             {"widget": "compound.repeat_rows", "props": {"key_prefix": "\udc80_"}}, repeat_items=[1]),
     {"k", "\udc80_qty_0", "\udc80_price_0"}),
    ("chrome and navigation not walked",
     {"pages": [], "chrome": {"header": {"widgets": [{"component_key": "hdr"}]}}}, set()),
]


@pytest.mark.parametrize("spec, added", [row[1:] for row in WALK], ids=[row[0] for row in WALK])
def test_whitelist_walk(fakes, spec, added):
    keys = kw.collect_action_driver_keys(spec)
    assert type(keys) is frozenset
    assert keys == BASE | added


@pytest.mark.parametrize("spec", [{"pages": [{"sections": [{"widgets": {"a": 1}}]}]},
                                  {"pages": 5}, {"pages": [{"sections": True}]},
                                  spec_of({"component_key": "k", "children": 3})])
def test_walk_type_errors(fakes, spec):
    with pytest.raises(TypeError):
        kw.collect_action_driver_keys(spec)


def test_private_helpers(fakes):
    out = set()
    kw._walk_widgets([{"component_key": "a"}, "x"], {}, out, {})
    kw._walk_widget({"widget": "preset.p"}, {"p": {"component_key": "b"}}, out, {})
    assert out == {"a", "b"}
    assert kw._format_index_pattern("{index}/{i}/{x}", 4) == "4/4/{x}"


@pytest.mark.parametrize(
    "spec, prefixes, extra",
    [
        ({"slot_engine": {"merge_prefixes": ["s_"]}, "engine": {"merge_prefixes": ["e_"]}}, ("s_",), set()),
        ({"slot_engine": {}, "engine": {"merge_prefixes": ["e_"], "merge_keys": ["k", 5]}}, ("e_",), {"k", "5"}),
        ({"slot_engine": ["x"], "engine": {"merge_prefixes": ["e_"]}}, (), set()),
        ({}, (), set()),
    ],
)
def test_merge_rules(fakes, spec, prefixes, extra):
    rules = kw.engine_merge_rules(spec)
    assert rules == {"prefixes": prefixes, "extra_keys": frozenset(extra)}
    assert type(rules["extra_keys"]) is frozenset
    assert kw.engine_merge_rules({"engine": {"merge_prefixes": ["other"]}}) is rules


# The six steps of the merge test, each row naming the step that answers.
MERGE = [
    ("in layout keys", "w", {"layout_keys": frozenset({"w"})}, True),
    ("already held", "held", {"components": {"held": 1}}, True),
    ("built-in key", "display", {}, True),
    ("rows suffix without rules", "any_rows", {}, True),
    ("merge prefix", "pre_x", {"layout": {"slot_engine": {"merge_prefixes": ["pre_"]}}}, True),
    ("merge key", "mk", {"layout": {"engine": {"merge_keys": ["mk"]}}}, True),
    ("empty prefix admits every key", "zzz", {"layout": {"engine": {"merge_prefixes": [""]}}}, True),
    ("refused", "zzz", {"layout": {"engine": {"merge_prefixes": ["a"], "merge_keys": ["b"]}}}, False),
    ("no layout gives no rules", "pre_x", {"layout": None}, False),
]


@pytest.mark.parametrize("key, kwargs, expected", [row[1:] for row in MERGE], ids=[row[0] for row in MERGE])
def test_merge_test_steps(fakes, key, kwargs, expected):
    call = {"layout_keys": frozenset(), "components": {}, **kwargs}
    assert kw.merge_key_allowed(key, **call) is expected


def test_first_rules_filler_decides(fakes):
    assert kw.merge_key_allowed("pre_x", layout_keys=frozenset(), components={}, layout={}) is False
    spec = {"engine": {"merge_prefixes": ["pre_"]}}
    assert kw.merge_key_allowed("pre_x", layout_keys=frozenset(), components={}, layout=spec) is False
    kw.reset_action_driver_keys_cache()
    assert kw.merge_key_allowed("pre_x", layout_keys=frozenset(), components={}, layout=spec) is True


def test_merge_test_arguments(fakes):
    with pytest.raises(TypeError, match="layout_keys must be a frozenset, not set"):
        kw.merge_key_allowed("k", layout_keys=set(), components={})
    with pytest.raises(TypeError, match="components must be a dict, not list"):
        kw.merge_key_allowed("k", layout_keys=frozenset(), components=[])
    with pytest.raises(TypeError):
        kw.merge_key_allowed("k", frozenset(), {})
    with pytest.raises(TypeError):
        kw.merge_key_allowed("k", components={})


def test_cached_whitelist(fakes):
    first = spec_of({"component_key": "first"})
    second = spec_of({"component_key": "second"})
    assert kw.is_registered_layout_key("first", first) is True
    assert kw.is_registered_layout_key("first", second) is True
    assert kw.is_registered_layout_key("second", second) is False
    assert kw._layout_keys_cache is kw.get_cached_action_driver_keys()
    kw.reset_action_driver_keys_cache()
    assert kw._layout_keys_cache is None and kw._merge_rules_cache is None
    assert kw.is_registered_layout_key("second", second) is True
    assert fakes.spec_calls == 0


def test_cached_whitelist_from_current_spec(fakes):
    fakes.spec = spec_of({"component_key": "cur"}, engine={"merge_keys": ["mk"]})
    assert kw.is_registered_layout_key("cur") is True
    assert kw.is_registered_layout_key("mk") is False
    assert kw.is_registered_layout_key("orphan_rows") is False
    assert all(kw.is_registered_layout_key(k) for k in COMPONENT_KEYS)
    assert fakes.spec_calls == 1


def test_failed_walk_stores_nothing(fakes):
    fakes.spec = {"pages": 5}
    with pytest.raises(TypeError):
        kw.get_cached_action_driver_keys()
    assert kw._layout_keys_cache is None
    fakes.spec = spec_of({"component_key": "ok"})
    assert "ok" in kw.get_cached_action_driver_keys()


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: kw.collect_action_driver_keys(None), "layout must be a dict, not NoneType"),
        (lambda: kw.engine_merge_rules([]), "layout must be a dict, not list"),
        (lambda: kw.get_cached_action_driver_keys("x"), "layout must be a dict or None, not str"),
        (lambda: kw.is_registered_layout_key(3), "key must be a str, not int"),
    ],
)
def test_argument_types(fakes, call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_missing_harness_fails_load(tmp_path):
    import subprocess
    import sys
    code = ("import sys, types; h = types.ModuleType('zornkit.harness'); sys.modules['zornkit.harness'] = h\n"
            "try:\n import zornkit.key_whitelist\nexcept ImportError as e: print('ImportError')\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp_path)
    assert out.stdout.strip() == "ImportError"


# Nodes naming no preset skip the call of the shipped resolver; the keys are those a resolver called
# for every node gives (a wrapped one is always called).
def test_shipped_resolver_called_only_for_preset_nodes(monkeypatch):
    import zornkit.bar_presets as bar

    spec = spec_of({"widget": "preset.card"}, {"widget": 5, "component_key": "n", "children": [{"widget": "preset.x"}]},
                   {"widget": "preset.", "component_key": "dot"}, {"component_key": "bare"},
                   presets={"card": {"widget": "tk.Frame", "children": [{"widget": "preset.leaf"}]},
                            "leaf": {"widget": "ttk.Treeview", "component_key": "leaf"}})
    direct = kw.collect_action_driver_keys(spec)
    shipped, calls = bar.resolve_widget_preset, []
    monkeypatch.setattr(bar, "resolve_widget_preset", lambda item, presets: calls.append(item) or shipped(item, presets))
    assert kw.collect_action_driver_keys(spec) == direct == BASE | {"n", "dot", "bare", "leaf", "leaf_rows"}
    assert len(calls) == 6


class TypeTakingKey(str):
    """A component key that takes its node's type away when it is read as text."""

    def __str__(self):
        self.node.pop("widget", None)
        return str.__str__(self)


def test_nodes_read_once_only_when_nothing_runs_between_reads():
    # Plain nodes are read in one pass; a node whose reads can run Python code is read entry by
    # entry as the walk goes, so the tree key below sees the type taken away.
    node = {"widget": "ttk.Treeview", "component_key": TypeTakingKey("t")}
    node["component_key"].node = node
    assert kw.collect_action_driver_keys(spec_of(node)) == BASE | {"t"}
    assert kw.collect_action_driver_keys(spec_of({"widget": "ttk.Treeview", "component_key": "t"})) == \
        BASE | {"t", "t_rows"}
    dressed = {"widget": "ttk.Treeview", "component_key": "t", "props": type("Props", (dict,), {})(rows_key="r")}
    assert kw.collect_action_driver_keys(spec_of(dressed)) == BASE | {"t", "t_rows", "r"}
