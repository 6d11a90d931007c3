"""Generated nodes and items through the cost-billing rows end in a result or a Python
exception, never a crash."""

from hypothesis import given, settings, strategies as st

from zornkit import bar_presets as bp

LEAVES = st.none() | st.booleans() | st.integers(-3, 30) | st.floats(allow_nan=False) | st.text(max_size=8)
JSON = st.recursive(LEAVES, lambda inner: st.lists(inner, max_size=3) |
                    st.dictionaries(st.text(max_size=4), inner, max_size=3), max_leaves=12)
NODES = st.fixed_dictionaries({}, optional={
    "props": st.fixed_dictionaries({}, optional={
        "row_preset": st.sampled_from(["row", "", " "]) | LEAVES,
        "header_preset": LEAVES, "include_header": LEAVES, "key_prefix": LEAVES}) | LEAVES,
    "children": JSON,
}) | JSON
ITEMS = st.lists(st.fixed_dictionaries({}, optional={
    "code": LEAVES, "name": LEAVES, "项目编码": LEAVES, "项目名称": LEAVES}) | LEAVES, max_size=4) | JSON
SPECS = st.fixed_dictionaries({}, optional={
    "presets": st.dictionaries(st.sampled_from(["row", "hdr"]), JSON, max_size=2) | JSON}) | JSON


@settings(max_examples=150, deadline=None)
@given(NODES, SPECS, ITEMS)
def test_cost_billing(node, spec, items):
    try:
        result = bp.expand_repeat_rows_cost_billing(node, spec, items)
    except Exception:  # any Python error is an acceptable end
        return
    assert isinstance(result, list)
