"""Conversions per second of merge_components_kwargs_for_patches on a 20-patch
list, against a plain Python loop that builds the same kind of map from the same
patches (a look-up of each id and a store of its value) in the same run."""

import json
import sys
import tempfile
import time
import types
from pathlib import Path


def install(name, **members):
    module = types.ModuleType(f"zornkit.{name}")
    module.__dict__.update(members)
    sys.modules[f"zornkit.{name}"] = module


# Pass-through load stages and a whitelist: the other modules of the package are
# not what is measured here.
install("document_presets", apply_layout_profile=lambda doc: doc)
install("document_unrolling", resolve_layout_file_refs=lambda doc: doc, expand_layout_dynamic=lambda doc: doc)
install("screen_blueprints", expand_layout_pages=lambda doc: doc)
install("key_whitelist", reset_action_driver_keys_cache=lambda: None,
        is_registered_layout_key=lambda key, layout=None: True)
install("binding_index", reset_binding_index_cache=lambda: None, export_slot_manifest=lambda p, layout=None: p)
sys.modules["zornkit.document_checks"] = None
sys.modules["zornkit.style_tokens"] = None

import zornkit.spec_setup as spec_setup  # noqa: E402

SPEC = {
    "chrome": {"main_paned": {"nav_pane": {"listbox": {"id": "nav"}}}},
    "pages": [
        {"id": f"p{n}", "title": f"P{n}", "sections": [{"id": "s", "title": "S", "widgets": widgets}]}
        for n, widgets in enumerate([
            [{"widget": "tk.Spinbox", "id": "precision", "component_key": "precision"},
             {"widget": "tk.Checkbutton", "id": "sound", "component_key": "sound_on"},
             {"widget": "tk.Scale", "id": "scale", "component_key": "scale_value"}],
            [{"widget": "tk.Entry", "id": "entry", "component_key": "entry_text"},
             {"widget": "tk.Listbox", "id": "history", "component_key": "listbox",
              "props": {"items": ["a", "b", "c", "d"]}},
             {"widget": "tk.Text", "id": "notes", "component_key": "notes_text"}],
        ])
    ],
}

PATCHES = [
    {"id": "precision", "value": "12"}, {"id": "sound", "value": "yes"}, {"id": "scale", "value": "2.5"},
    {"id": "entry", "value": 42}, {"id": "history", "value": "c"}, {"id": "notes", "value": "text"},
    {"id": "nav", "value": "p1"}, {"id": "precision", "value": 3.9}, {"id": "sound", "value": False},
    {"id": "history", "value": 1}, {"id": " entry ", "value": "x"}, {"id": "nav", "value": 0},
    {"id": "scale", "value": 7}, {"id": "notes", "value": None}, {"id": "precision", "value": " -4 "},
    {"id": "history", "value": "2"}, {"id": "sound", "value": "off"}, {"id": "nav", "value": "1"},
    {"id": "entry", "value": ""}, {"id": "scale", "value": True},
]
assert len(PATCHES) == 20


def floor(patches, targets):
    out = {}
    for patch in patches:
        out[targets[patch["id"].strip()]] = patch["value"]
    return out


def rate(call, seconds=1.0):
    """Patches converted per second, over whole-list calls for about `seconds`."""
    calls = 0
    start = time.perf_counter()
    while True:
        for _ in range(50):
            call()
        calls += 50
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return calls * len(PATCHES) / elapsed


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "screen_spec.json"
        path.write_text(json.dumps(SPEC), encoding="utf-8")
        spec_setup.init_layout(str(path))
    convert = spec_setup.merge_components_kwargs_for_patches
    result = convert(PATCHES)
    targets = {eid: "key" for eid in spec_setup.known_element_ids()}
    convert(PATCHES), floor(PATCHES, targets)  # warm up

    measured = rate(lambda: convert(PATCHES))
    baseline = rate(lambda: floor(PATCHES, targets))
    # Every coerced value asks the harness for its defaults afresh; this is that
    # share of the work alone (the navigation patches need no defaults).
    from zornkit.harness import _default_components
    coerced = [p for p in PATCHES if p["id"] != "nav"]
    harness_only = rate(lambda: [_default_components() for _ in coerced])
    print(f"set_by_id conversion: {measured:,.0f} patches/s ({measured / len(PATCHES):,.0f} lists of 20/s); "
          f"result keys {len(result)}")
    print(f"floor (plain Python dict loop): {baseline:,.0f} patches/s")
    print(f"ratio floor/conversion: {baseline / measured:.1f}x")
    print(f"harness defaults alone (one _default_components() per coerced patch): "
          f"{measured / harness_only:.0%} of the conversion time")


if __name__ == "__main__":
    main()
