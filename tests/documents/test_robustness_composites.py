"""Generated widget trees through the composite expansion: a result or a Python
exception, never a crash, and the given documents are never changed."""
import copy

from hypothesis import HealthCheck, given, settings, strategies as st

import zornkit.composite_unfolding as cu
from zornkit.container_builders import expand_compound_to_layout

TYPES = list(cu._COMPOSITE_UNFOLDERS)
KNOWN = set(TYPES)
PROP_NAMES = ["text", "label", "label_width", "width", "height", "default", "bg", "fg", "items", "labels",
              "options", "values", "padx", "tabs", "columns", "show", "title", "children", "header_height",
              "padding", "length", "scale_length", "scale_from", "sash_index", "sash_key", "initial_sash",
              "canvas_width", "canvas_height", "draw_lines", "left_text", "left_bg", "frame_bg", "exportselection"]

SETTINGS = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])

leaf = st.none() | st.booleans() | st.integers(-10**6, 10**6) | st.floats() | st.text(max_size=6)
json_value = st.recursive(leaf, lambda inner: st.lists(inner, max_size=3) | st.dictionaries(
    st.text(max_size=4), inner, max_size=3), max_leaves=8)


def node_strategy(children):
    props = st.dictionaries(st.sampled_from(PROP_NAMES), json_value | st.lists(children, max_size=2), max_size=5)
    tabs = st.lists(st.fixed_dictionaries({}, optional={"title": leaf, "widgets": st.lists(children, max_size=2)})
                    | leaf, max_size=2)
    return st.fixed_dictionaries(
        {"widget": st.sampled_from(TYPES + ["tk.Label", "layout.frame", "compound.nope", "\ud800"]) | leaf},
        optional={
            "id": leaf, "component_key": leaf, "bindings": json_value, "command": json_value,
            "layout": st.none() | st.dictionaries(st.text(max_size=4), leaf, max_size=2) | json_value,
            "props": props | st.fixed_dictionaries({"tabs": tabs}) | json_value,
            "children": st.lists(children, max_size=3) | json_value,
        })


nodes = st.recursive(node_strategy(leaf), node_strategy, max_leaves=12)
widget_lists = st.lists(nodes | leaf, max_size=4)
specs = st.fixed_dictionaries({}, optional={
    "presets": st.dictionaries(st.text(max_size=4), nodes | leaf, max_size=3) | json_value,
    "pages": st.lists(st.fixed_dictionaries({}, optional={"sections": st.lists(
        st.fixed_dictionaries({}, optional={"widgets": widget_lists | json_value}) | leaf, max_size=2)
        | json_value}) | leaf, max_size=2) | json_value,
    "chrome": json_value,
})


def walked_nodes(value):
    """Every node the walk reaches below a walked value."""
    stack = [value]
    while stack:
        n = stack.pop()
        if not isinstance(n, dict):
            continue
        yield n
        if isinstance(n.get("children"), list):
            stack.extend(n["children"])
        props = n.get("props")
        if isinstance(props, dict) and isinstance(props.get("tabs"), list):
            for tab in props["tabs"]:
                if isinstance(tab, dict) and isinstance(tab.get("widgets"), list):
                    stack.extend(tab["widgets"])


def leftover_compounds(spec):
    roots = []
    if isinstance(spec.get("presets"), dict):
        roots += list(spec["presets"].values())
    for page in spec.get("pages") if isinstance(spec.get("pages"), list) else []:
        for section in page.get("sections") if isinstance(page, dict) and isinstance(page.get("sections"), list) else []:
            if isinstance(section, dict) and isinstance(section.get("widgets"), list):
                roots += section["widgets"]
    return [n.get("widget") for r in roots for n in walked_nodes(r) if isinstance(n.get("widget"), str)
            and n["widget"] in KNOWN]


@SETTINGS
@given(specs)
def test_whole_specs_expand_or_fail_cleanly(spec):
    try:
        out = cu.expand_compounds_in_layout(spec)
    except Exception:
        return
    assert out is spec
    assert leftover_compounds(spec) == []


@SETTINGS
@given(widget_lists)
def test_walks_never_change_what_they_are_given(widgets):
    before = copy.deepcopy(widgets)
    for call in (cu._walk_widgets, lambda ws: [cu._expand_widget_deep(w) for w in ws]):
        try:
            call(widgets)
        except Exception:
            pass
        assert widgets == before


@SETTINGS
@given(nodes | json_value, st.sampled_from(TYPES))
def test_every_expander_and_the_layout_rewrite_take_any_value(value, type_name):
    before = copy.deepcopy(value)
    for call in (cu._COMPOSITE_UNFOLDERS[type_name], cu.expand_compound_node, expand_compound_to_layout):
        try:
            out = call(value)
        except Exception:
            continue
        assert isinstance(out, dict)
    assert [value] == [before]  # in a list, so that a NaN compares by identity
