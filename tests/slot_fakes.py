"""Fakes of the expansion modules and the spec loader for the key and slot tests.

`bar_presets.resolve_widget_preset` and `document_unrolling.repeat_items_from_layout`
belong to another module set; these small versions follow their documented rules
closely enough for walks over widget trees.
"""

import copy
import sys
import types

import pytest


def resolve_widget_preset(item, presets):
    widget = item.get("widget")
    if not (isinstance(widget, str) and widget.startswith("preset.")):
        return item
    preset = presets.get(widget[len("preset."):])
    if not preset:
        return item
    own = {k: v for k, v in item.items() if k != "widget"}
    if not isinstance(preset, dict):
        return copy.deepcopy(own)
    result = copy.deepcopy(preset)
    for key, value in own.items():
        if isinstance(value, dict) and isinstance(result.get(key), dict):
            result[key] = {**result[key], **copy.deepcopy(value)}
        elif value is not None:
            result[key] = copy.deepcopy(value)
    if isinstance(result.get("children"), list):
        result["children"] = [resolve_widget_preset(c, presets) if isinstance(c, dict) else c
                              for c in result["children"]]
    return result


def repeat_items_from_layout(layout, items_key="repeat_items"):
    value = layout.get(items_key)
    if value is None and isinstance(layout.get("input"), dict):
        value = layout["input"].get(items_key)
    if value is None and items_key == "repeat_items":
        value = layout.get("billing_items")
    if not isinstance(value, list) or not value:
        return []
    return [dict(v) if isinstance(v, dict) else {"value": v} for v in value]


@pytest.fixture
def fakes(monkeypatch):
    """Fake bar_presets, document_unrolling and spec_setup; clean key and slot caches.

    `fakes.spec` is what get_screen_spec() returns; `fakes.spec_calls` counts the calls.
    """
    state = types.SimpleNamespace(spec={"pages": []}, spec_calls=0)

    def get_screen_spec():
        state.spec_calls += 1
        return state.spec

    bar = types.ModuleType("zornkit.bar_presets")
    bar.resolve_widget_preset = resolve_widget_preset
    unrolling = types.ModuleType("zornkit.document_unrolling")
    unrolling.repeat_items_from_layout = repeat_items_from_layout
    setup = types.ModuleType("zornkit.spec_setup")
    setup.get_screen_spec = get_screen_spec
    monkeypatch.setitem(sys.modules, "zornkit.bar_presets", bar)
    monkeypatch.setitem(sys.modules, "zornkit.document_unrolling", unrolling)
    monkeypatch.setitem(sys.modules, "zornkit.spec_setup", setup)

    import zornkit.binding_index as binding_index
    import zornkit.key_whitelist as key_whitelist

    def reset():
        # Direct writes: a test may have hidden these modules in sys.modules.
        key_whitelist._layout_keys_cache = key_whitelist._merge_rules_cache = None
        binding_index._registry = binding_index._by_component = None

    reset()
    yield state
    reset()
