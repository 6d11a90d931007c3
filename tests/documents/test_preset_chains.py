"""Preset resolution over long chains, repeated references and cycles, checked against a plain reference
implementation of the resolution rules (merge, children rebuild, walk, tab rebuild, cycle check)."""

import copy
import sys

import pytest

from zornkit.document_presets import resolve_widget_preset


def _copy(value):
    """A deep copy of a document of dicts and lists, without recursion (copy.deepcopy is slow on deep trees)."""
    root = [None]
    stack = [(root, 0, value)]
    while stack:
        parent, key, v = stack.pop()
        if isinstance(v, dict):
            parent[key] = c = dict.fromkeys(v)
            stack.extend((c, k, x) for k, x in v.items())
        elif isinstance(v, list):
            parent[key] = c = [None] * len(v)
            stack.extend((c, i, x) for i, x in enumerate(v))
        else:
            parent[key] = v
    return root[0]


def _merge(base, over):
    if isinstance(base, dict) and isinstance(over, dict):
        out = {k: _copy(v) for k, v in base.items()}
        for k, v in over.items():
            if k.startswith("_"):
                out[k] = v
            elif k in out:
                out[k] = _merge(out[k], v)
            else:
                out[k] = _copy(v)
        return out
    if isinstance(over, list):
        return _copy(over)
    if over is None:
        return _copy(base)
    return _copy(over)


def reference_resolve(item, presets):
    chain = []

    def resolve(node):
        widget = node.get("widget")
        if not (isinstance(widget, str) and widget.startswith("preset.")):
            return node
        name = widget[7:]
        preset = presets.get(name)
        if not preset:
            return node
        own = {k: v for k, v in node.items() if k != "widget"}
        for i, (seen, seen_own) in enumerate(chain):
            if seen == name and seen_own == own:
                path = "".join(f"preset.{n} -> " for n, _ in chain[i:]) + f"preset.{name}"
                raise ValueError(f"widget preset {name!r} refers to itself: {path}")
        chain.append((name, own))
        result = _merge(preset, own)
        if isinstance(result.get("children"), list):
            rebuild_children(result)
        rebuild_tabs(result)
        chain.pop()
        return result

    def rebuild_children(node):
        out = []
        for child in node["children"]:
            if isinstance(child, dict):
                child = resolve(child)
                walk(child)
            out.append(child)
        node["children"] = out

    def walk(node):
        if isinstance(node.get("children"), list):
            rebuild_children(node)
            rebuild_tabs(node)

    def rebuild_tabs(node):
        props = node.get("props") or {}
        tabs = props.get("tabs")
        if not isinstance(tabs, list):
            return
        new_tabs = []
        for tab in tabs:
            if not isinstance(tab, dict):
                continue
            tab = dict(tab)
            widgets = []
            for w in tab.get("widgets") or []:
                if isinstance(w, dict):
                    w = resolve(w)
                    walk(w)
                    widgets.append(w)
            tab["widgets"] = widgets
            new_tabs.append(tab)
        node["props"] = {**props, "tabs": new_tabs}

    return resolve(item)


def frame_chain(n, reverse=False, own=None):
    order = range(n - 1, -1, -1) if reverse else range(n)
    presets = {}
    for i in order:
        link = {"widget": f"preset.p{i + 1}", **(own or {})}
        presets[f"p{i}"] = {"widget": "layout.frame", "id": f"f{i}", "children": [link] if i < n - 1 else []}
    return presets


def carried_names():
    # A preset whose own type names another preset carries that name; each walk above it resolves it one
    # step further.
    return {
        "a": {"widget": "layout.frame", "children": [{"widget": "preset.b"}, {"widget": "preset.b", "id": "x"}]},
        "b": {"widget": "preset.c", "props": {"text": "b"}, "children": [{"widget": "preset.d"}]},
        "c": {"widget": "preset.d", "props": {"bg": "red"}},
        "d": {"widget": "tk.Label", "props": {"text": "d"}},
    }


def tabbed():
    return {
        "nb": {"widget": "ttk.Notebook", "props": {"tabs": [
            {"title": "one", "widgets": [{"widget": "preset.row"}, 5, {"widget": "preset.row", "id": "r2"}]},
            "stray", {"title": "empty"}]}, "children": [{"widget": "preset.row"}]},
        "row": {"widget": "layout.frame", "children": [{"widget": "preset.cell"}, {"widget": "preset.cell"}]},
        "cell": {"widget": "tk.Entry", "props": {"width": 4}, "_meta": {"shared": [1]}},
    }


def fan_out(levels):
    presets = {f"l{i}": {"widget": "layout.frame", "children": [{"widget": f"preset.l{i + 1}"}] * 2}
               for i in range(levels)}
    presets[f"l{levels}"] = {"widget": "tk.Label"}
    return presets


@pytest.fixture
def deep_stack():
    # The reference implementation recurses in Python, three frames per level.
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(10000)
    yield
    sys.setrecursionlimit(limit)


@pytest.mark.parametrize("presets, item", [
    (frame_chain(1000), {"widget": "preset.p0"}),
    (frame_chain(1000, reverse=True), {"widget": "preset.p0", "id": "top"}),
    (frame_chain(300, own={"props": {"pady": 1}}), {"widget": "preset.p0"}),
    (frame_chain(300), {"widget": "preset.p0", "children": [{"widget": "preset.p5"}, {"widget": "preset.p7"}]}),
    (carried_names(), {"widget": "preset.a"}),
    (carried_names(), {"widget": "layout.frame", "children": [{"widget": "preset.a"}]}),
    (tabbed(), {"widget": "preset.nb"}),
    (fan_out(10), {"widget": "preset.l0"}),
], ids=["chain-1000", "reverse-chain-1000", "chain-own-keys", "own-children", "carried-names", "plain-top",
        "tabs", "fan-out"])
def test_resolution_matches_the_rules(deep_stack, presets, item):
    before_presets, before_item = copy.deepcopy(presets), copy.deepcopy(item)
    got = resolve_widget_preset(item, presets)
    assert _flat(got) == _flat(reference_resolve(copy.deepcopy(item), copy.deepcopy(presets)))
    assert presets == before_presets and item == before_item
    # The result shares no container with the presets (repeated references are copies, not one object).
    ids_in_presets = {id(x) for x in _containers(presets)}
    seen = set()
    for node in _containers(got):
        assert id(node) not in ids_in_presets
        assert id(node) not in seen
        seen.add(id(node))


def _flat(value):
    """Pre-order tokens of a document, key order included: equal documents of any depth compare equal
    without the interpreter's nested comparison."""
    out, stack = [], [value]
    while stack:
        v = stack.pop()
        if isinstance(v, dict):
            out.append(("dict", tuple(v)))
            stack.extend(reversed(list(v.values())))
        elif isinstance(v, list):
            out.append(("list", len(v)))
            stack.extend(reversed(v))
        else:
            out.append((type(v).__name__, v))
    return out


def _containers(value):
    stack = [value]
    while stack:
        v = stack.pop()
        if isinstance(v, (dict, list)):
            yield v
            stack.extend(v.values() if isinstance(v, dict) else v)


@pytest.mark.parametrize("presets, item", [
    ({"a": {"widget": "layout.frame", "children": [{"widget": "preset.a"}]}}, {"widget": "preset.a"}),
    ({"a": {"widget": "layout.frame", "children": [{"widget": "preset.a"}]}}, {"widget": "preset.a", "id": "x"}),
    ({"a": {"widget": "layout.frame", "children": [{"widget": "preset.b"}]},
      "b": {"widget": "layout.frame", "children": [{"widget": "preset.a"}]}}, {"widget": "preset.a", "id": "x"}),
    ({**frame_chain(500), "p499": {"widget": "layout.frame", "children": [{"widget": "preset.p250"}]}},
     {"widget": "preset.p0"}),
    ({"a": {"widget": "layout.frame", "children": [{"widget": "preset.b"}, {"widget": "preset.b"}]},
      "b": {"widget": "layout.frame", "props": {"tabs": [{"widgets": [{"widget": "preset.a"}]}]}}},
     {"widget": "preset.a"}),
], ids=["self", "self-under-own-keys", "two-step", "long-loop", "through-tabs"])
def test_cycles_fail_with_the_same_message(deep_stack, presets, item):
    with pytest.raises(ValueError) as expected:
        reference_resolve(copy.deepcopy(item), copy.deepcopy(presets))
    with pytest.raises(ValueError) as got:
        resolve_widget_preset(item, presets)
    assert str(got.value) == str(expected.value)


def test_a_preset_met_again_with_other_keys_ends():
    presets = {"a": {"widget": "layout.frame", "children": [{"widget": "preset.a", "children": []}]}}
    got = resolve_widget_preset({"widget": "preset.a"}, presets)
    assert got == reference_resolve({"widget": "preset.a"}, presets)


def reference_driver(spec):
    """The dynamic expansion of presets and page widget lists by the rules, for specs without repeat rows or
    composite widgets (whose last walk then changes nothing)."""
    presets = dict(spec.get("presets") or {})

    def expand_list(children):
        out = []
        for element in children:
            if not isinstance(element, dict):
                out.append(element)
                continue
            node = _copy(reference_resolve(element, presets))
            if isinstance(node.get("children"), list):
                node["children"] = expand_list(node["children"])
            out.append(node)
        return out

    for name, value in list(presets.items()):
        if isinstance(value, dict):
            tree = _copy(value)
            if isinstance(tree.get("children"), list):
                tree["children"] = expand_list(tree["children"])
            presets[name] = tree
    spec["presets"] = presets
    for page in spec.get("pages") or []:
        for section in page.get("sections") or []:
            if isinstance(section.get("widgets"), list):
                section["widgets"] = expand_list(section["widgets"])
    return spec


def later_reader():
    # "z" reads "x" after the walk has expanded it: the carried name "preset.m" below it is then resolved,
    # while "a", read before, keeps it.
    return {
        "a": {"widget": "layout.frame", "children": [{"widget": "preset.x"}]},
        "x": {"widget": "layout.frame", "children": [{"widget": "preset.n"}]},
        "n": {"widget": "preset.m", "props": {"text": "n"}},
        "m": {"widget": "tk.Label", "props": {"bg": "red"}},
        "z": {"widget": "layout.frame", "children": [{"widget": "preset.x"}, {"widget": "preset.a"}]},
    }


def with_pages(presets, *names):
    return {"presets": presets, "pages": [{"id": "p", "sections": [
        {"id": "s", "widgets": [{"widget": f"preset.{n}"} for n in names] + [7]}]}]}


# The reference driver copies each tree once per level below it, so its time
# grows with the cube of a chain's length; chains of a dozen presets already
# take every path of the expansion, longer ones only add time.
@pytest.mark.parametrize("spec", [
    with_pages(frame_chain(40), "p0", "p20"),
    with_pages(dict(reversed(frame_chain(40).items())), "p0"),
    with_pages(frame_chain(30, own={"props": {"pady": 1}}), "p0"),
    with_pages(later_reader(), "a", "x", "z"),
    with_pages(carried_names(), "a", "b"),
    with_pages(tabbed(), "nb", "row"),
    with_pages(fan_out(8), "l0", "l3"),
], ids=["chain", "reverse-chain", "chain-own-keys", "later-reader", "carried-names", "tabs", "fan-out"])
def test_driver_expands_presets_and_pages_by_the_rules(deep_stack, spec):
    from zornkit.document_unrolling import expand_layout_dynamic

    expected = reference_driver(copy.deepcopy(spec))
    got = expand_layout_dynamic(spec)
    assert _flat(got) == _flat(expected)
    seen = set()
    for node in _containers(got):
        assert id(node) not in seen  # no tree shares a container with another
        seen.add(id(node))


@pytest.fixture
def variant():
    from zornkit import document_unrolling as du

    names = []

    def register(name, fn):
        du.register_repeat_rows_variant(name, fn)
        names.append(name)

    yield register
    for name in names:
        del du._VARIANT_HANDLERS[name]


def test_driver_resolves_against_presets_a_variant_changed(variant):
    from zornkit.document_unrolling import expand_layout_dynamic

    def swap_cell(node, layout, items):
        layout["presets"]["cell"] = {"widget": "tk.Entry"}
        return []

    variant("swap_cell_test", swap_cell)
    # The tab widgets are left to the resolver: each page use of "box" resolves its cell.
    presets = {"cell": {"widget": "tk.Label"},
               "box": {"widget": "ttk.Notebook", "props": {"tabs": [{"widgets": [{"widget": "preset.cell"}]}]}}}
    spec = {"presets": presets, "pages": [{"sections": [{"widgets": [
        {"widget": "preset.box"},
        {"widget": "compound.repeat_rows", "props": {"variant": "swap_cell_test"}},
        {"widget": "preset.box"}]}]}]}
    widgets = expand_layout_dynamic(spec)["pages"][0]["sections"][0]["widgets"]
    assert [w["props"]["tabs"][0]["widgets"][0]["widget"] for w in widgets] == ["tk.Label", "tk.Entry"]


def test_driver_reads_a_preset_expanded_earlier_as_expanded(variant):
    # "z" names "x" after the walk has expanded x's repeat rows: it takes those rows, while "a", expanded before
    # "x", expands the rows of its own copy.
    from zornkit.document_unrolling import expand_layout_dynamic

    calls = []

    def numbered(node, layout, items):
        calls.append(1)
        return [{"widget": "tk.Label", "props": {"text": f"call {len(calls)}"}}]

    variant("numbered_test", numbered)
    rows = {"widget": "compound.repeat_rows", "props": {"variant": "numbered_test"}}
    spec = {"presets": {"y": {"widget": "tk.Label"},
                        "a": {"widget": "layout.frame", "children": [{"widget": "preset.x"}]},
                        "x": {"widget": "layout.frame", "children": [{"widget": "preset.y"}, rows]},
                        "z": {"widget": "layout.frame", "children": [{"widget": "preset.x"}]}}}
    presets = expand_layout_dynamic(spec)["presets"]
    texts = {name: presets[name]["children"][0]["children"][1]["props"]["text"] for name in ("a", "z")}
    assert texts == {"a": "call 1", "z": "call 2"} and len(calls) == 2
