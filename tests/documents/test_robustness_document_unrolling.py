"""Generated documents through file references, repeat rows and the dynamic expansion
end in a result or a Python exception, never a crash."""

import sys
import types

import pytest
from hypothesis import given, settings, strategies as st

from jsondocs import settle
from zornkit import document_unrolling as du

LEAVES = st.none() | st.booleans() | st.integers(-3, 30) | st.floats(allow_nan=False) | st.text(max_size=8)
JSON = st.recursive(LEAVES, lambda inner: st.lists(inner, max_size=3) |
                    st.dictionaries(st.text(max_size=4), inner, max_size=3), max_leaves=15)
REFS = st.sampled_from(["@good.json", "@bad.json", "@list.json", "@missing.json", "@", "@/good.json", "@sub"])
WIDGETS = st.sampled_from(["compound.repeat_rows", "preset.row", "preset.hdr", "preset.rows", "tk.Label"]) | LEAVES
COLUMN = st.fixed_dictionaries({}, optional={
    "field": st.sampled_from(["code", "qty", ""]) | LEAVES, "title": LEAVES,
    "width": st.sampled_from([1, "8", 2.5]) | LEAVES, "widget": st.sampled_from(["entry", "label"]) | LEAVES,
    "component_key": st.sampled_from(["k_{index}", "r{i}"]) | LEAVES, "header_font": JSON}) | LEAVES
PROPS = st.fixed_dictionaries({}, optional={
    "variant": st.sampled_from(["generic", "json_template", "cost_billing", "other"]) | LEAVES,
    "items_key": st.sampled_from(["repeat_items", "rows"]) | LEAVES,
    "columns": st.lists(COLUMN, max_size=3) | LEAVES,
    "include_header": LEAVES, "theme": st.dictionaries(st.sampled_from(
        ["bg_medium", "bg_light", "text_primary", "text_secondary"]), LEAVES) | LEAVES,
    "cell_layout": JSON, "row_preset": st.sampled_from(["row", "preset.hdr", " "]) | LEAVES,
    "header_preset": st.sampled_from(["hdr", "row"]) | LEAVES, "key_prefix": LEAVES,
    "tabs": st.lists(st.fixed_dictionaries({}, optional={"widgets": JSON}), max_size=2),
}) | LEAVES


def nodes():
    return st.recursive(
        st.fixed_dictionaries({"widget": WIDGETS}, optional={"props": PROPS, "id": LEAVES}),
        lambda inner: st.fixed_dictionaries({"widget": WIDGETS}, optional={
            "props": PROPS, "children": st.lists(inner | LEAVES, max_size=3) | LEAVES}),
        max_leaves=10,
    )


ITEMS = st.lists(st.fixed_dictionaries({}, optional={
    "code": LEAVES, "name": LEAVES, "项目编码": LEAVES, "qty": LEAVES}) | LEAVES, max_size=4) | LEAVES
PRESETS = st.dictionaries(st.sampled_from(["row", "hdr", "rows", ""]), nodes() | LEAVES, max_size=3) | LEAVES | REFS
SPECS = st.fixed_dictionaries({}, optional={
    "presets": PRESETS,
    "repeat_items": ITEMS | REFS,
    "billing_items": ITEMS,
    "input": st.fixed_dictionaries({}, optional={"rows": ITEMS, "repeat_items": ITEMS}) | LEAVES,
    "data_refs": st.dictionaries(st.sampled_from(["repeat_items", "theme", "x", "_y"]), REFS | LEAVES, max_size=3)
    | LEAVES,
    "layout_refs": st.dictionaries(st.text(max_size=3), REFS, max_size=2),
    "theme": REFS | JSON,
    "extra": REFS | JSON,
    "pages": st.lists(st.fixed_dictionaries({}, optional={
        "id": LEAVES,
        "sections": st.lists(st.fixed_dictionaries({}, optional={
            "widgets": st.lists(nodes() | LEAVES, max_size=4) | LEAVES}) | LEAVES, max_size=2) | LEAVES,
    }) | LEAVES, max_size=2) | LEAVES,
})


@pytest.fixture(scope="module")
def spec_path(tmp_path_factory):
    folder = tmp_path_factory.mktemp("refs")
    (folder / "good.json").write_text('{"row": {"widget": "tk.Label", "props": {"text": "{code}"}}}', "utf-8")
    (folder / "bad.json").write_text("{nope", "utf-8")
    (folder / "list.json").write_text('[{"code": "A"}, 2]', "utf-8")
    (folder / "sub").mkdir()
    (folder / "spec.json").write_text("{}", "utf-8")
    return str(folder / "spec.json")


@pytest.fixture(scope="module", autouse=True)
def composite_stub():
    fake = types.ModuleType("zornkit.composite_unfolding")
    fake.expand_compounds_in_layout = lambda layout: layout
    saved = sys.modules.get("zornkit.composite_unfolding")
    sys.modules["zornkit.composite_unfolding"] = fake
    yield
    if saved is None:
        sys.modules.pop("zornkit.composite_unfolding", None)
    else:
        sys.modules["zornkit.composite_unfolding"] = saved


@settings(max_examples=150, deadline=None)
@given(SPECS | JSON)
def test_file_references_and_dynamic_expansion(spec_path, spec):
    if isinstance(spec, dict):
        spec["_path"] = spec_path
    settle(du.resolve_layout_file_refs, spec)
    settle(du.expand_layout_dynamic, spec)


@settings(max_examples=150, deadline=None)
@given(nodes() | JSON, SPECS, ITEMS | JSON)
def test_repeat_rows(node, spec, items):
    settle(du.repeat_items_from_layout, spec)
    settle(du.billing_items_from_layout, spec)
    settle(du.expand_repeat_rows_node, node, spec)
    settle(du.expand_repeat_rows_from_presets, node, spec, items)
    if isinstance(node, dict):
        settle(du._expand_generic_columns, node.get("props"), items)
        settle(du._substitute_widget_tree, node, 1, {"code": "c"})
