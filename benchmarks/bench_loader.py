"""Screen spec loader: init_layout against json.load of the same file (the floor), in one run.

The spec is built the way real ones are: 20 pages over a built-in layout profile, presets (one naming another),
three page templates (two extending the third) in a templates directory beside the spec, a json_template repeat-rows
section on every page fed by a "@items.json" data reference, eleven kinds of composite widget and modern frames nested
two deep. Each round loads the file with json.load and then with init_layout, alternating, with the collector as the
interpreter has it; the figures are medians over the rounds.

Printed, each with its target and bar:
- load without jsonschema (sys.modules["jsonschema"] = None);
- load with jsonschema installed, the setup script's default (the native check passes conforming specs and
  jsonschema words a failure);
- the schema check on its own (validate_layout_schema of the loaded spec);
- for comparison, the other ways of checking: jsonschema deciding every load, and fastjsonschema (when installed).
Exits with status 1 when a figure misses its bar.
"""

from __future__ import annotations

import json
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, os.path.dirname(__file__))
from _support import verdict  # noqa: E402

PAGES, SECTIONS, ITEMS = 20, 3, 6
ROUNDS = 21
LOAD_TARGET, LOAD_BAR = 3.0, 5.0
SCHEMA_TARGET = 1.0

COMPOSITES = [
    {"widget": "compound.labeled_entry_row", "props": {"label": "名称", "width": 20}},
    {"widget": "compound.text_scrollbars", "props": {"height": 4}},
    {"widget": "compound.listbox_scroll", "props": {"height": 5}},
    {"widget": "compound.check_ab", "props": {"text_a": "甲", "text_b": "乙"}},
    {"widget": "compound.radio_row", "props": {"options": [{"text": "是", "value": "y"}, {"text": "否", "value": "n"}]}},
    {"widget": "compound.scale_spin_row", "props": {"from": 0, "to": 100}},
    {"widget": "compound.label_frame_entry", "props": {"text": "备注"}},
    {"widget": "compound.optionmenu", "props": {"values": ["一", "二", "三"]}},
    {"widget": "compound.ttk_radio_row", "props": {"options": [{"text": "A", "value": "a"}, {"text": "B", "value": "b"}]}},
    {"widget": "compound.treeview_std", "props": {"columns": ["code", "name"], "height": 6}},
    {"widget": "compound.progressbar_scale", "props": {"maximum": 100}},
]


def field(key: str, r: int) -> dict:
    return {"widget": "tk.Frame", "id": f"row_{key}", "layout": {"manager": "pack", "fill": "x"},
            "children": [
                {"widget": "preset.field_label", "props": {"text": f"字段 {r}"}},
                {"widget": "tk.Entry", "id": f"entry_{key}", "component_key": f"field_{key}",
                 "props": {"width": 24}, "layout": {"manager": "pack", "side": "left", "fill": "x"}},
            ]}


def composite(kind: int, key: str) -> dict:
    node = json.loads(json.dumps(COMPOSITES[kind % len(COMPOSITES)]))
    node.update(id=f"c_{key}", component_key=f"ck_{key}")
    return node


def section(p: int, s: int) -> dict:
    widgets = []
    for r in range(8):
        widgets.append(field(f"p{p}_s{s}_r{r}", r))
    for c in range(4):
        widgets.append(composite(p * 7 + s * 4 + c, f"p{p}_s{s}_c{c}"))
    # Modern frames nested two deep, holding composites and a preset card.
    inner = {"widget": "compound.modern_frame", "id": f"inner_p{p}_s{s}", "props": {"title": "明细"},
             "children": [composite(p + s + 5, f"p{p}_s{s}_i0"), {"widget": "preset.card", "id": f"card_p{p}_s{s}"}]}
    widgets.append({"widget": "compound.modern_frame", "id": f"outer_p{p}_s{s}", "props": {"title": f"区块 {s}"},
                    "children": [composite(p + s + 9, f"p{p}_s{s}_o0"), inner]})
    return {"id": f"s{s}", "title": f"区块 {s}", "widgets": widgets}


def build_spec() -> dict:
    pages = []
    for p in range(PAGES):
        sections = [section(p, s) for s in range(SECTIONS)]
        sections.append({"id": "cost", "title": "费用", "widgets": [
            {"widget": "compound.repeat_rows", "id": f"cost_rows_{p}",
             "props": {"variant": "json_template", "header_preset": "cost_header", "row_preset": "cost_row"}}]})
        page = {"id": f"page_{p}", "title": f"页面 {p}", "sections": sections}
        template = ("form", "report", "base", None)[p % 4]
        if template:
            page["template"] = template
        pages.append(page)
    return {
        "window": {"title": "benchmark"},
        "layout_profile": "classic",
        "data_refs": {"repeat_items": "@items.json"},
        "presets": {
            "field_label": {"widget": "tk.Label", "props": {"width": 12}, "layout": {"manager": "pack", "side": "left"}},
            "card": {"widget": "layout.frame", "props": {"bg": "#fafafa"},
                     "children": [{"widget": "preset.field_label", "props": {"text": "卡片"}},
                                  {"widget": "compound.check_ab", "props": {"text_a": "开", "text_b": "关"}}]},
            "cost_header": {"widget": "layout.frame", "children": [
                {"widget": "tk.Label", "props": {"text": "编码", "width": 12}},
                {"widget": "tk.Label", "props": {"text": "名称", "width": 20}}]},
            "cost_row": {"widget": "layout.frame", "children": [
                {"widget": "tk.Label", "props": {"text": "{code}", "width": 12}},
                {"widget": "tk.Label", "props": {"text": "{name}", "width": 20}},
                {"widget": "tk.Entry", "component_key": "qty_{index}", "props": {"width": 8}}]},
        },
        "pages": pages,
    }


TEMPLATES = {
    "base": {"nav_visible": True, "chrome": {"header": True},
             "sections": [{"id": "intro", "title": "说明", "widgets": [
                 {"widget": "intro.readonly_text", "props": {"text": "本页说明", "height": 2}}]}]},
    "form": {"extends": "base", "reload_on_enter": True,
             "sections": [{"id": "actions", "title": "操作", "widgets": [
                 {"widget": "compound.ttk_frame_label_button", "props": {"text": "提交"}}]}]},
    "report": {"extends": "base", "window_title": "报表",
               "sections": [{"id": "s0", "title": "概要"}]},
}


def items() -> list:
    return [{"code": f"0101{i:04d}", "name": f"项目 {i}", "unit": "m", "qty": i, "price": 1.5 * i} for i in range(ITEMS)]


def write_files(folder: Path, spec: dict | None = None) -> Path:
    """The realistic spec with its data file and templates written into `folder`; the spec's path."""
    path = folder / "screen_spec.json"
    path.write_text(json.dumps(spec or build_spec(), ensure_ascii=False), encoding="utf-8")
    (folder / "items.json").write_text(json.dumps(items(), ensure_ascii=False), encoding="utf-8")
    (folder / "templates").mkdir()
    for name, body in TEMPLATES.items():
        (folder / "templates" / f"{name}.page.json").write_text(json.dumps(body, ensure_ascii=False),
                                                                 encoding="utf-8")
    return path


def count_nodes(nodes) -> int:
    return sum(1 + count_nodes(n.get("children", [])) for n in nodes if isinstance(n, dict))


def page_nodes(spec: dict) -> int:
    return sum(count_nodes(sec.get("widgets") or []) for page in spec["pages"] for sec in page.get("sections") or [])


def alternate(floor, measured, rounds=ROUNDS):
    """Median time of each, measured in alternating rounds, and the median of the per-round ratios."""
    floors, times, ratios = [], [], []
    for _ in range(rounds):
        start = time.perf_counter()
        floor()
        mid = time.perf_counter()
        measured()
        end = time.perf_counter()
        floors.append(mid - start)
        times.append(end - mid)
        ratios.append((end - mid) / (mid - start))
    return statistics.median(floors), statistics.median(times), statistics.median(ratios)


def report(name, figures, target, bar=None) -> bool:
    """One line of figures; without a bar (a comparison) the ratio is shown for information."""
    floor_s, time_s, ratio = figures
    limits = f"target <= {target:g}x, bar <= {bar:g}x" if bar is not None else "for information; no bar"
    print(f"loader: {name}: {time_s * 1e3:.2f} ms against the floor's {floor_s * 1e3:.2f} ms, "
          f"median ratio {ratio:.2f}x ({limits}){': ' + verdict(ratio, target, bar) if bar is not None else ''}")
    return bar is None or ratio <= bar


def main() -> int:
    import zornkit.document_checks as checks
    import zornkit.spec_setup as spec_setup

    try:
        import jsonschema  # noqa: F401
    except ImportError:
        print("loader: jsonschema is not installed; run scripts/setup first", file=sys.stderr)
        return 1
    try:
        import fastjsonschema  # noqa: F401
    except ImportError:
        fastjsonschema = None
    modules = {"jsonschema": sys.modules.get("jsonschema")}

    spec = build_spec()
    ok = True
    with tempfile.TemporaryDirectory() as tmp:
        path = write_files(Path(tmp), spec)

        def floor():
            with open(path, encoding="utf-8") as f:
                json.load(f)

        def load():
            spec_setup.init_layout(str(path))

        def use(**present):
            for name, module in modules.items():
                sys.modules[name] = module if present.get(name) else None
            checks._schema_validators = None

        use(jsonschema=False)
        load()  # imports and the first composite expansion
        loaded = spec_setup.get_screen_spec()
        kinds = {n.get("widget") for page in spec["pages"] for sec in page["sections"] for n in sec["widgets"]}
        print(f"loader: {PAGES} pages, {page_nodes(spec)} widget nodes in the file ({page_nodes(loaded)} after "
              f"expansion), {len([k for k in kinds if str(k).startswith('compound.')])} composite kinds at the top "
              f"level, {path.stat().st_size} bytes")
        ok &= report("init_layout without jsonschema", alternate(floor, load), LOAD_TARGET, LOAD_BAR)

        use(jsonschema=True)
        load()
        ok &= report("init_layout with jsonschema (the setup default)", alternate(floor, load), LOAD_TARGET, LOAD_BAR)
        ok &= report("schema check", alternate(floor, lambda: checks.validate_layout_schema(loaded)), SCHEMA_TARGET,
                     SCHEMA_TARGET)

        text, reference, _native = checks._schema_validators
        checks._schema_validators = (text, reference, None)  # jsonschema decides alone
        report("for comparison: init_layout with jsonschema deciding", alternate(floor, load, 7), LOAD_TARGET)
        report("for comparison: schema check by jsonschema",
               alternate(floor, lambda: checks.validate_layout_schema(loaded), 7), SCHEMA_TARGET)
        if fastjsonschema is not None:
            fast = fastjsonschema.compile(json.loads(text), use_default=False, use_formats=False)
            report("for comparison: schema check by fastjsonschema", alternate(floor, lambda: fast(loaded), 7),
                   SCHEMA_TARGET)
        use(jsonschema=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
