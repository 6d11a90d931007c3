"""Generated screen specs, patches and snapshots through the element bindings and
the gui tree: every call ends in a result or a Python exception."""

import json
import math

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import zornkit.screen_spec as screen_spec
import zornkit.spec_setup as spec_setup
from spec_fakes import pipeline  # noqa: F401

scalars = st.none() | st.booleans() | st.integers() | st.floats() | st.text(max_size=6) | st.sampled_from(
    ["", " 1 ", "2", "1e3", "inf", "nan", "-0.5", "yes", "on", "A", "a", str(2**60), "١٢"])
json_values = st.recursive(scalars, lambda inner: st.lists(inner, max_size=4)
                           | st.dictionaries(st.text(max_size=4), inner, max_size=4), max_leaves=12)

KEYS = ["listbox", "radio", "ttk_radio2", "combo", "optionmenu", "menubutton_pick", "tree_selection", "precision",
        "sound_on", "memory", "display", "listbox_index", "paned_sash", "canvas_draws", "ttk_paned_left",
        "ui_page_index", "free_key"]
TYPES = ["tk.Entry", "compound.radio_row", "compound.ttk_radio_row", "compound.paned_horizontal",
         "compound.ttk_paned_pair", "compound.canvas_scroll_draw", "compound.menubutton_menu", "ttk.Treeview"]
PROP_NAMES = ["items", "values", "options", "rows", "from", "from_", "to", "scale_from", "spin_to"]

ids = st.sampled_from(["a", "b", "nav", " a ", "tree", "listbox", "", "0"]) | json_values
props = st.dictionaries(st.sampled_from(PROP_NAMES), json_values | st.lists(json_values, max_size=5), max_size=4)
nodes = st.fixed_dictionaries({}, optional={
    "id": ids, "component_key": st.sampled_from(KEYS) | json_values, "widget": st.sampled_from(TYPES) | json_values,
    "props": props | json_values, "children": st.lists(json_values, max_size=2),
})
sections = st.fixed_dictionaries({}, optional={
    "id": json_values, "title": json_values, "widgets": st.lists(nodes | json_values, max_size=5) | json_values})
pages = st.fixed_dictionaries({}, optional={
    "id": ids, "title": json_values, "sections": st.lists(sections | json_values, max_size=3) | json_values})
listbox = st.fixed_dictionaries({}, optional={"id": ids, "props": props | json_values}) | json_values
chrome = st.fixed_dictionaries({}, optional={
    "main_paned": st.fixed_dictionaries({}, optional={"nav_pane": st.fixed_dictionaries({}, optional={
        "listbox": listbox}) | json_values}) | json_values,
    "toolbar": json_values}) | json_values
specs = st.fixed_dictionaries({"pages": st.lists(pages | json_values, max_size=4) | json_values}, optional={
    "chrome": chrome, "theme": json_values, "window": json_values, "title_bar": json_values,
    "native_widget_catalog": json_values, "_path": json_values})
patches = st.lists(st.fixed_dictionaries({}, optional={"id": ids, "value": json_values}) | json_values, max_size=5)
snapshots = st.fixed_dictionaries({}, optional={
    "components": st.dictionaries(st.sampled_from(KEYS + ["ui_page", "listbox_value", "a"]), json_values,
                                  max_size=6) | json_values,
    "display": json_values, "expression_line": json_values, "revision": json_values})

REFUSALS = (ValueError, TypeError, KeyError)


def attempt(call, *args, **kwargs):
    try:
        return call(*args, **kwargs)
    except REFUSALS:
        return None


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(spec=specs, patch_list=patches, raw=json_values, snap=snapshots)
def test_generated_documents_end_in_a_result_or_an_error(pipeline, monkeypatch, spec, patch_list, raw, snap):
    pipeline.whitelist.update({"free_key", "display"})
    monkeypatch.setattr(spec_setup, "_layout", spec)
    monkeypatch.setattr(spec_setup, "_element_registry", None)
    before = json.dumps(spec, sort_keys=True, default=repr)

    registry = attempt(spec_setup.get_element_registry)
    if registry is not None:
        for element_id in spec_setup.known_element_ids():
            attempt(spec_setup.merge_components_kwargs_for_element_id, element_id, raw)
        descriptor = attempt(spec_setup.bindings_descriptor, http_base="http://h", ws_url="ws://w")
        if descriptor is not None:
            assert spec_setup.format_bindings_help_text(http_base="http://h", ws_url="ws://w")
    attempt(spec_setup.merge_components_kwargs_for_patches, patch_list)
    attempt(spec_setup._merge_kw_for_page_nav, raw)
    attempt(screen_spec.attach_gui_to_snapshot, snap)
    for accessor in (screen_spec.get_theme, screen_spec.get_title_bar, screen_spec.get_toolbar_buttons,
                     screen_spec.get_native_widget_catalog, screen_spec.iter_gui_pages):
        attempt(accessor)
    # No reader changes the spec.
    assert json.dumps(spec, sort_keys=True, default=repr) == before


# The kind of each key's default in the harness: the kind a coerced value takes.
KINDS = {"precision": int, "sound_on": bool, "memory": float, "display": str, "combo_values": str}


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(key=st.sampled_from(sorted(KINDS) + ["nothing"]), raw=json_values)
def test_coercion_gives_the_kind_of_the_default_or_refuses(pipeline, key, raw):
    try:
        value = spec_setup._coerce_engine_value(key, raw)
    except (ValueError, TypeError) as error:
        # Only integer, boolean and number defaults refuse; a type error only
        # for a number default given null, a list or an object.
        assert key in ("precision", "sound_on", "memory")
        if type(error) is TypeError:
            assert key == "memory" and (raw is None or isinstance(raw, (list, dict)))
        if type(raw) is float and key in ("precision", "memory"):
            # A float fails only where it must become an integer and is infinite or NaN.
            assert key == "precision" and not math.isfinite(raw) and type(error) is ValueError
        return
    if key == "nothing":
        assert value is raw
        return
    assert type(value) is KINDS[key]
    if type(raw) is float and key == "memory":
        assert value == raw or (math.isnan(raw) and math.isnan(value))
    if type(raw) is float and key == "precision":
        assert value == int(raw)


@pytest.mark.parametrize("key, raw, expected", [
    # An integer default cannot hold infinity or NaN: a ValueError, never an OverflowError.
    ("precision", math.inf, ValueError), ("precision", -math.inf, ValueError), ("precision", math.nan, ValueError),
    ("precision", "1e999", ValueError), ("precision", " -inf ", ValueError), ("precision", "NaN", ValueError),
    ("precision", 10**400, 10**400),
    # A number default keeps them, read from text too; an integer too large for a float is a ValueError.
    ("memory", math.inf, math.inf), ("memory", -math.inf, -math.inf), ("memory", math.nan, math.nan),
    ("memory", "1e999", math.inf), ("memory", " -inf ", -math.inf), ("memory", "NaN", math.nan),
    ("memory", 10**400, ValueError),
])
def test_infinite_nan_and_huge_numbers(pipeline, key, raw, expected):
    if expected is ValueError:
        with pytest.raises(ValueError) as caught:
            spec_setup._coerce_engine_value(key, raw)
        assert type(caught.value) is ValueError  # the console expects no OverflowError
        return
    value = spec_setup._coerce_engine_value(key, raw)
    assert type(value) is type(expected)
    assert value == expected or (isinstance(expected, float) and math.isnan(expected) and math.isnan(value))
