"""Screen spec loader: time of init_layout against json.load of the same file (the floor), same run.

Builds a large spec (24 pages, over 2,000 widget nodes, with a built-in layout profile, presets, a page template,
a file reference and repeat rows on every page) in a temporary directory and times the whole load pipeline twice:
as installed by default, and with the optional JSON Schema check (when jsonschema is present).
"""

from __future__ import annotations

import json
import sys
import tempfile
import time
from pathlib import Path

PAGES, SECTIONS, ROWS = 24, 4, 11  # 24 pages x 4 sections x (frame + 2 children) x 11 rows = 3,168 nodes

ITEMS = 6  # repeat items behind each page's repeat-rows section


def build_spec() -> dict:
    pages = []
    for p in range(PAGES):
        sections = []
        for s in range(SECTIONS):
            widgets = []
            for r in range(ROWS):
                key = f"p{p}_s{s}_r{r}"
                widgets.append({
                    "widget": "tk.Frame", "id": f"row_{key}", "layout": {"manager": "pack", "fill": "x"},
                    "children": [
                        {"widget": "preset.field_label", "props": {"text": f"字段 {r}"}},
                        {"widget": "tk.Entry", "id": f"entry_{key}", "component_key": f"field_{key}",
                         "props": {"width": 24}, "layout": {"manager": "pack", "side": "left", "fill": "x"}},
                    ],
                })
            sections.append({"id": f"s{s}", "title": f"区块 {s}", "widgets": widgets})
        sections.append({"id": "cost", "title": "费用", "widgets": [
            {"widget": "compound.repeat_rows", "id": f"cost_rows_{p}",
             "props": {"variant": "json_template", "header_preset": "cost_header", "row_preset": "cost_row"}}]})
        page = {"id": f"page_{p}", "title": f"页面 {p}", "sections": sections}
        if p % 4 == 0:
            page["template"] = "pkg://zornkit/list_page"
        pages.append(page)
    return {
        "window": {"title": "benchmark"},
        "layout_profile": "classic",
        "data_refs": {"repeat_items": "@items.json"},
        "presets": {"field_label": {"widget": "tk.Label", "props": {"width": 12},
                                    "layout": {"manager": "pack", "side": "left"}}},
        "pages": pages,
    }


def items() -> list:
    return [{"code": f"0101{i:04d}", "name": f"项目 {i}", "unit": "m", "qty": i, "price": 1.5 * i} for i in range(ITEMS)]


def count_nodes(nodes) -> int:
    return sum(1 + count_nodes(n.get("children", [])) for n in nodes if isinstance(n, dict))


def best_of(repeat: int, fn) -> float:
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main() -> None:
    import zornkit.spec_setup as spec_setup

    try:
        import jsonschema
    except ImportError:
        jsonschema = None

    spec = build_spec()
    nodes = sum(count_nodes(sec["widgets"]) for page in spec["pages"] for sec in page["sections"])
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "screen_spec.json"
        path.write_text(json.dumps(spec, ensure_ascii=False), encoding="utf-8")
        (Path(tmp) / "items.json").write_text(json.dumps(items(), ensure_ascii=False), encoding="utf-8")

        def floor():
            with open(path, encoding="utf-8") as f:
                json.load(f)

        def load():
            spec_setup.init_layout(str(path))

        floor_s = best_of(15, floor)
        sys.modules["jsonschema"] = None  # the default install: no schema validator
        load()  # warm up imports
        plain_s = best_of(15, load)
        sys.modules["jsonschema"] = jsonschema
        schema_s = best_of(5, load) if jsonschema else None
    loaded = spec_setup.get_screen_spec()
    expanded = sum(count_nodes(sec["widgets"]) for page in loaded["pages"] for sec in page["sections"])
    print(f"loader: {PAGES} pages, {nodes} widget nodes in the file ({expanded} after expansion), "
          f"{len(json.dumps(spec, ensure_ascii=False))} characters")
    print(f"loader: json.load floor {floor_s * 1e3:.2f} ms")
    print(f"loader: init_layout {plain_s * 1e3:.2f} ms, ratio {plain_s / floor_s:.2f}x (target <= 5x)")
    if schema_s is not None:
        print(f"loader: init_layout with the jsonschema check {schema_s * 1e3:.2f} ms, ratio {schema_s / floor_s:.2f}x")


if __name__ == "__main__":
    main()
