"""Generated documents through the profile and preset functions end in a result or a
Python exception, never a crash."""

import copy

from hypothesis import given, settings, strategies as st

from jsondocs import settle
from zornkit import document_presets as dp

LEAVES = st.none() | st.booleans() | st.integers(-5, 5) | st.floats(allow_nan=False) | st.text(max_size=8)
JSON = st.recursive(
    LEAVES,
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.sampled_from(["a", "b", "_p", "children"]) |
                                                                st.text(max_size=4), inner, max_size=4),
    max_leaves=25,
)
NAMES = st.sampled_from(["a", "b", "", "loop"])
WIDGETS = st.sampled_from(["preset.a", "preset.b", "preset.", "preset.loop", "tk.Label", "layout.frame"]) | LEAVES


def nodes():
    return st.recursive(
        st.fixed_dictionaries({"widget": WIDGETS}, optional={"id": LEAVES, "_ctx": JSON}),
        lambda inner: st.fixed_dictionaries(
            {"widget": WIDGETS},
            optional={
                "children": st.lists(inner | LEAVES, max_size=3) | LEAVES,
                "props": st.fixed_dictionaries(
                    {}, optional={"tabs": st.lists(st.fixed_dictionaries(
                        {}, optional={"widgets": st.lists(inner | LEAVES, max_size=3) | LEAVES, "text": LEAVES})
                        | LEAVES, max_size=3) | LEAVES, "text": LEAVES}) | LEAVES,
            },
        ),
        max_leaves=12,
    )


PRESETS = st.dictionaries(NAMES, nodes() | LEAVES, max_size=4)


@settings(max_examples=150, deadline=None)
@given(JSON, JSON)
def test_deep_merge(base, override):
    before = copy.deepcopy((base, override))
    settle(dp._deep_merge, base, override)
    assert (base, override) == before


@settings(max_examples=150, deadline=None)
@given(nodes() | JSON, PRESETS | JSON)
def test_resolve_widget_preset(node, presets):
    before = copy.deepcopy((node, presets))
    settle(dp.resolve_widget_preset, node, presets)
    assert (node, presets) == before


@settings(max_examples=150, deadline=None)
@given(st.fixed_dictionaries({}, optional={
    "layout_profile": st.sampled_from(["classic", "dark", "compact", " classic ", "../x", "nope"]) | LEAVES,
    "layout_profile_file": st.sampled_from(["@x.json", "@/", "@"]) | LEAVES,
    "_path": LEAVES,
    "chrome": st.fixed_dictionaries({}, optional={"profile": LEAVES}) | JSON,
    "presets": PRESETS | JSON,
    "theme": JSON,
}) | JSON)
def test_profile_functions(spec):
    settle(dp.profile_name_from_layout, spec)
    settle(dp._load_profile_file_ref, spec)
    settle(dp.apply_layout_profile, spec)
