"""Screen spec expansion at load: profile merge, file references, presets and repeat
rows over a large spec, against json.load of the same file (the floor, measured in
the same run).

The composite widget expansion belongs to another module and is replaced here by a
pass-through, so the figure covers this step's own functions.
"""

import json
import os
import sys
import tempfile
import time
import types

from zornkit import document_presets, document_unrolling

PAGES = 24
SECTIONS = 4
ITEMS = 8
RUNS = 25


def profile():
    return {
        "theme": {"window_bg": "#f0f0f0", "equals_bg": "#0078d4"},
        "view_rules": {"apply_scope": "all"},
        "presets": {
            "key": {"widget": "tk.Button", "props": {"width": 4, "bg": "#fcfcfc"},
                    "layout": {"manager": "grid", "padx": 2, "pady": 2}},
            "caption": {"widget": "tk.Label", "props": {"anchor": "w", "fg": "#555555"}},
            "card": {"widget": "layout.frame", "props": {"bg": "#ffffff"},
                     "children": [{"widget": "preset.caption", "props": {"text": "card"}},
                                  {"widget": "tk.Entry", "props": {"width": 12}}]},
            "row": {"widget": "layout.frame", "layout": {"fill": "x"},
                    "children": [{"widget": "tk.Label", "props": {"text": "{code}"}},
                                 {"widget": "tk.Label", "props": {"text": "{name}"}},
                                 {"widget": "tk.Entry", "component_key": "q_{index}"}]},
            "head": {"widget": "layout.frame", "children": [{"widget": "tk.Label", "props": {"text": "编码"}}]},
        },
    }


def section(page, number):
    sid = f"p{page}s{number}"
    keys = [{"widget": "preset.key", "id": f"{sid}_k{k}", "key": str(k % 10),
             "props": {"text": str(k)}, "layout": {"row": k // 4, "column": k % 4}} for k in range(12)]
    captions = [{"widget": "preset.caption", "id": f"{sid}_c{c}", "props": {"text": f"说明 {c}"}} for c in range(5)]
    variant = ["generic", "json_template", "cost_billing"][(page + number) % 3]
    rows = {"widget": "compound.repeat_rows", "props": {
        "variant": variant, "items_key": "line_items",
        "columns": [{"field": "code"}, {"field": "qty", "widget": "entry", "component_key": f"{sid}_qty_{{i}}"}],
        "key_prefix": f"{sid}_"}}
    if variant == "json_template":
        rows["props"].update(row_preset="row", header_preset="head")
    return {"id": sid, "title": f"区块 {number}", "widgets": [
        {"widget": "layout.frame", "id": f"{sid}_pad", "children": keys},
        *captions,
        {"widget": "preset.card", "id": f"{sid}_card"},
        rows,
        {"widget": "tk.Label", "id": f"{sid}_end", "props": {"text": "end"}},
    ]}


def spec():
    return {
        "title_bar": "bench",
        "layout_profile_file": "@profile.json",
        "data_refs": {"line_items": "@items.json"},
        "presets": {"caption": {"props": {"fg": "#444444"}}},
        "pages": [{"id": f"page{p}", "title": f"页 {p}", "sections": [section(p, s) for s in range(SECTIONS)]}
                  for p in range(PAGES)],
    }


def count_nodes(value):
    if isinstance(value, dict):
        return ("widget" in value) + sum(count_nodes(v) for k, v in value.items() if k in ("children", "widgets"))
    if isinstance(value, list):
        return sum(count_nodes(v) for v in value)
    return 0


def page_nodes(doc):
    return sum(count_nodes(s) for p in doc["pages"] for s in p["sections"])


def floor(path):
    with open(path, encoding="utf-8") as handle:
        return json.load(handle)


def expand(path):
    doc = floor(path)
    doc["_path"] = os.path.realpath(path)
    doc = document_presets.apply_layout_profile(doc)
    document_unrolling.resolve_layout_file_refs(doc)
    document_unrolling.expand_layout_dynamic(doc)
    return doc


def timed(path):
    """Best time of the floor and of the expansion, measured in alternation so that
    both see the same machine load."""
    floors, fulls = [], []
    for _ in range(RUNS):
        for fn, samples in ((floor, floors), (expand, fulls)):
            start = time.perf_counter()
            fn(path)
            samples.append(time.perf_counter() - start)
    return min(floors), min(fulls)


def main():
    stub = types.ModuleType("zornkit.composite_unfolding")
    stub.expand_compounds_in_layout = lambda layout: layout
    sys.modules["zornkit.composite_unfolding"] = stub
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "screen_spec.json")
        doc = spec()
        with open(path, "w", encoding="utf-8") as handle:
            json.dump(doc, handle, ensure_ascii=False)
        with open(os.path.join(folder, "profile.json"), "w", encoding="utf-8") as handle:
            json.dump(profile(), handle, ensure_ascii=False)
        with open(os.path.join(folder, "items.json"), "w", encoding="utf-8") as handle:
            json.dump([{"code": f"0101{i:04d}", "name": f"项目 {i}", "qty": i} for i in range(ITEMS)], handle,
                      ensure_ascii=False)

        expanded = expand(path)
        base, full = timed(path)
        print(f"spec: {len(doc['pages'])} pages, {page_nodes(doc)} widget nodes in the file, "
              f"{page_nodes(expanded)} after expansion ({os.path.getsize(path) // 1024} KiB)")
        print(f"json.load (floor): {base * 1e3:.2f} ms")
        print(f"load + profile + file refs + presets + repeat rows: {full * 1e3:.2f} ms")
        print(f"ratio: {full / base:.2f}x the floor")


if __name__ == "__main__":
    main()
