"""Hypothesis strategies for JSON-like documents and the end of a call on them, shared by the robustness tests."""

from hypothesis import strategies as st

from hostile import KINDS, poisoned, sites

SPEC_KEYS = ["pages", "id", "title", "sections", "widgets", "widget", "children", "props", "component_key",
             "nav_visible", "presets", "template", "extends", "items", "layout", "tabs", "_path", "export_slots_manifest"]

scalars = st.one_of(
    st.none(), st.booleans(), st.integers(min_value=-(2**70), max_value=2**70),
    st.floats(allow_nan=False, allow_infinity=False), st.text(max_size=12), st.sampled_from(SPEC_KEYS),
)

keys = st.one_of(st.sampled_from(SPEC_KEYS), st.text(max_size=8))

json_values = st.recursive(
    scalars,
    lambda children: st.one_of(st.lists(children, max_size=5), st.dictionaries(keys, children, max_size=6)),
    max_leaves=40,
)

json_objects = st.dictionaries(keys, json_values, max_size=8)

# Documents shaped like screen specs, so that generated input gets past the first checks.
widget_nodes = st.recursive(
    st.fixed_dictionaries({}, optional={"widget": st.one_of(st.sampled_from(
        ["tk.Label", "tk.Button", "ttk.Entry", "tk.Frame", "preset.row", "compound.labeled_entry_row",
         "compound.repeat_rows", "layout.paned"]), scalars), "id": scalars, "component_key": scalars,
        "props": json_values}),
    lambda children: st.fixed_dictionaries({"widget": st.just("tk.Frame")}, optional={
        "children": st.lists(children, max_size=4)}),
    max_leaves=20,
)

sections = st.fixed_dictionaries({}, optional={
    "id": scalars, "title": scalars, "widgets": st.one_of(st.lists(widget_nodes, max_size=4), json_values)})

pages = st.fixed_dictionaries({"id": st.one_of(st.text(min_size=1, max_size=6), st.integers())}, optional={
    "title": scalars, "nav_visible": scalars, "sections": st.one_of(st.lists(sections, max_size=3), json_values),
    "template": scalars, "extends": scalars})

screen_specs = st.fixed_dictionaries({"pages": st.lists(pages, min_size=1, max_size=4)}, optional={
    "presets": st.dictionaries(st.text(max_size=6), widget_nodes, max_size=3), "export_slots_manifest": scalars,
    "input": json_values, "chrome": json_values})

# Hostile documents: a generated document with one value or key replaced by an
# object whose str(), bool(), ==, hash() empty the containers on its path (or
# raise), or with one container replaced by a dict/list subclass that does so.
HOSTILE_KINDS = KINDS + ("dict_subclass", "list_subclass")


@st.composite
def hostile(draw, documents=screen_specs):
    doc = draw(documents)
    places = sites(doc)
    if not places:
        return doc
    return poisoned(doc, draw(st.sampled_from(places)), draw(st.sampled_from(HOSTILE_KINDS)))


hostile_specs = hostile()
hostile_values = hostile(st.one_of(json_objects, st.lists(json_values, max_size=4)))


def settle(call, *args):
    """The result of the call, or the Python error it ended in: either is an acceptable end."""
    try:
        return call(*args)
    except Exception as error:
        return error


# ---- values handed to Tk ---------------------------------------------------------------------
# Texts and lists a spec, a snapshot or a caller can give a widget, Tk-hostile
# ones mixed in: lone surrogates, NUL, astral characters, numbers Tk shows as
# text, deep nesting, str() that raises or empties its list.
from hostile import TK_HOSTILE, deep  # noqa: E402

tk_texts = st.one_of(
    st.text(max_size=8), st.sampled_from(["\ud800", "\udc80", "a\ud800b", "\x00", "\U0001F600", "#ffffff", "red"]),
    st.text(alphabet=st.characters(min_codepoint=0xD7F0, max_codepoint=0xE010), max_size=4),
)
tk_scalars = st.one_of(tk_texts, st.integers(min_value=-(2**70), max_value=2**70), st.floats(), st.booleans(),
                       st.none())
tk_lists = st.recursive(tk_scalars, lambda children: st.lists(children, max_size=4), max_leaves=12)
tk_values = st.one_of(
    tk_lists,
    st.builds(deep, st.integers(min_value=30, max_value=200), tk_scalars),
    st.sampled_from([make for _, make in TK_HOSTILE]).map(lambda make: make()),
)
