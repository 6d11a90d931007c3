"""Generated screen specs, patches and snapshots through the element bindings and
the gui tree: every call ends in a result or a Python exception."""

import json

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


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(key=st.sampled_from(["precision", "sound_on", "memory", "display", "combo_values", "nothing"]),
       raw=json_values)
def test_coercion_refuses_with_value_or_type_errors_only(pipeline, key, raw):
    try:
        spec_setup._coerce_engine_value(key, raw)
    except (ValueError, TypeError):
        pass


@pytest.mark.parametrize("raw", [float("inf"), float("-inf"), float("nan"), 10**400, "1e999", "-inf"])
def test_no_overflow_error_reaches_the_console(pipeline, raw):
    for key in ("precision", "memory"):
        try:
            spec_setup._coerce_engine_value(key, raw)
        except ValueError:
            pass
