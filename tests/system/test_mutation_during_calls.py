"""Values whose str(), repr(), bool(), == or hash() empty (or raise in) the
document that holds them while a function is still walking it, and dict/list
subclasses that do the same from their Python-level methods: every public
function that walks a document ends in a result or a Python exception, never a
crash or a SystemError (the native loops hold each item they walk)."""

from __future__ import annotations

import copy
import json
import types

import pytest

import zornkit.action_driver as ad
import zornkit.composite_unfolding as cu
import zornkit.document_checks as dc
import zornkit.screen_blueprints as sb
import zornkit.spec_setup as spec_setup
from document_calls import CURRENT_SPEC_CALLS, SPEC_CALLS
from hostile import KINDS, Hostile, poisoned, sites, wreck

ALL_KINDS = KINDS + ("dict_subclass", "list_subclass")


def outcome(call, *args, **kwargs):
    """The call's result or the Python exception it ended in; a SystemError
    (a native error path that lost the exception) fails the test."""
    try:
        return call(*args, **kwargs)
    except SystemError:
        raise
    except Exception as error:  # any other Python exception is a fine end
        return error


@pytest.fixture(scope="module")
def base_spec():
    spec_setup.init_layout()
    doc = copy.deepcopy(spec_setup.get_screen_spec())
    doc.pop("_path", None)  # no file references are followed from the poisoned copies
    return doc


# Keys whose values the walks read, so each is poisoned wherever it occurs;
# other sites are sampled evenly.
WALKED_KEYS = {"pages", "sections", "widgets", "children", "id", "title", "template", "widget", "component_key",
               "props", "items", "presets", "input", "chrome", "tabs"}


def sample_sites(doc, n=40):
    every = sites(doc)
    named = [s for s in every if isinstance(s[1][-1], str) and s[1][-1] in WALKED_KEYS]
    return named[:: max(1, len(named) // n)] + every[:: max(1, len(every) // n)]


@pytest.mark.parametrize("kind", ALL_KINDS)
@pytest.mark.parametrize("name, call", SPEC_CALLS, ids=[n for n, _ in SPEC_CALLS])
def test_spec_walks_survive_hostile_values(base_spec, name, call, kind):
    for site in sample_sites(base_spec):
        outcome(call, poisoned(base_spec, site, kind))


@pytest.mark.parametrize("kind", ALL_KINDS)
@pytest.mark.parametrize("name, call", CURRENT_SPEC_CALLS, ids=[n for n, _ in CURRENT_SPEC_CALLS])
def test_current_spec_readers_survive_hostile_values(base_spec, monkeypatch, name, call, kind):
    for site in sample_sites(base_spec, 25):
        monkeypatch.setattr(spec_setup, "_layout", poisoned(base_spec, site, kind))
        monkeypatch.setattr(spec_setup, "_element_registry", None)
        outcome(call)


# The cases found by hand, each with its own fixture, kept as named rows.
def wrecking_key_engine():
    comps = {"a": 1}
    for i in range(20):
        comps[Hostile("eq", [comps], text=f"k{i}")] = i
    return types.SimpleNamespace(_layout={}, _components=comps, _action_driver_keys=frozenset({"a"}))


def raising_key_engine():
    return types.SimpleNamespace(_layout={}, _components={Hostile("raise_eq", text="q"): 1},
                                 _action_driver_keys=frozenset({"a"}))


def pages_emptied_by(kind, field, n=5):
    pages = []
    for i in range(n):
        pages.append({"id": f"p{i}", "sections": []})
        pages[-1][field] = Hostile(kind, [pages], text=f"p{i}")
    return pages


def sections_emptied_by_id():
    sections = []
    for _ in range(5):
        sections.append({"id": Hostile("str", [sections]), "widgets": [{"id": "w"}]})
    return {"sections": sections}


def expander_emptying_pages(monkeypatch):
    spec = {"pages": [{"id": "p", "sections": [{"id": "s", "widgets": [{"widget": "compound.zz"}]}]}
                      for _ in range(3)]}

    def expander(node):
        del spec["pages"][:]
        return {"widget": "tk.Frame"}

    monkeypatch.setitem(cu._COMPOSITE_UNFOLDERS, "compound.zz", expander)
    return spec


@pytest.mark.parametrize("case", ["snapshot_key_eq_empties", "snapshot_key_eq_raises", "page_template_bool",
                                  "layout_pages_template_bool", "structure_page_id_str", "flatten_section_id_str",
                                  "expander_empties_pages", "page_by_id_str_shrinks"])
def test_known_cases(monkeypatch, tmp_path, case):
    if case == "snapshot_key_eq_empties":
        assert isinstance(outcome(ad.layout_snapshot_components, wrecking_key_engine()), dict)
    elif case == "snapshot_key_eq_raises":
        with pytest.raises(ValueError, match="hostile eq"):
            ad.layout_snapshot_components(raising_key_engine())
    elif case == "page_template_bool":
        (tmp_path / "x.json").write_text(json.dumps({"sections": []}), encoding="utf-8")
        page = {"id": "p", "sections": []}
        page["template"] = Hostile("bool", [page])
        outcome(sb.expand_page, page, templates_dir=str(tmp_path))
    elif case == "layout_pages_template_bool":
        (tmp_path / "x.json").write_text(json.dumps({"sections": []}), encoding="utf-8")
        pages = pages_emptied_by("bool", "template")
        for page in pages:
            page["template"].text = "x"
        outcome(sb.expand_layout_pages, {"pages": pages, "page_templates_dir": str(tmp_path)})
    elif case == "structure_page_id_str":
        assert isinstance(dc.validate_layout_structure({"pages": pages_emptied_by("str", "id")}), list)
    elif case == "flatten_section_id_str":
        assert spec_setup.flatten_page_widgets(sections_emptied_by_id())[0]["section_id"] == "x"
    elif case == "expander_empties_pages":
        outcome(cu.expand_compounds_in_layout, expander_emptying_pages(monkeypatch))
    elif case == "page_by_id_str_shrinks":
        monkeypatch.setattr(spec_setup, "_layout", {"pages": pages_emptied_by("str", "id")})
        assert spec_setup.page_by_id("zz") is None


class Wrecker(Hostile):
    """Empties its targets on the first of str(), bool() or ==."""

    def __init__(self, *targets, text="x"):
        super().__init__("any", targets, text)

    def _hit(self, kind):
        targets, self.targets = self.targets, []
        wreck(targets)


def wrecked_lists(key):
    """Two widget lists whose first entry's `key` empties both lists and the entry itself."""
    first, base, over = {}, [], []
    base += [first, {"id": "b"}, {"id": "c"}]
    over += [{"id": "b", "x": 1}, {"id": "d"}]
    first[key] = Wrecker(base, over, first)
    return base, over


@pytest.mark.parametrize("merge, key", [("widgets", "id"), ("widgets", "key"), ("sections", "id")])
def test_identity_merges_survive_identity_emptying_the_lists(merge, key):
    def call(base, over):
        if merge == "widgets":
            return sb._merge_widget_lists(base, over)
        return sb._merge_sections(base, over, mode="merge")

    base, over = wrecked_lists(key)
    assert not isinstance(outcome(call, base, over), TypeError)
    base, over = wrecked_lists(key)
    assert not isinstance(outcome(call, over, base), TypeError)


def test_key_text_read_from_a_value_that_drops_itself():
    # bool() of the value empties the node that held it; str() still runs on it.
    node = {}
    node["component_key"] = Wrecker(node, text="k1")
    assert cu._ck(node) == "k1" and node == {}


# ---- the Tk modules and the clients ------------------------------------------------------------

from document_calls import CONSOLE_CALLS, CONSOLE_PLAN, GUI_CALLS, ROUTING_CALLS, gui_spec  # noqa: E402
from gui_fakes import RecordingEngine, TrackedLock  # noqa: E402


@pytest.fixture(scope="module")
def base_gui_spec(base_spec):
    return gui_spec(base_spec)


def fresh_host(root, spec):
    """A host on its own toplevel, not yet mounted, over a copy of `spec` (also the current spec)."""
    from zornkit.gui import DiviReredODA

    clean = copy.deepcopy(spec)
    spec_setup._layout = clean
    return DiviReredODA(root, layout=clean, engine=RecordingEngine(TrackedLock()), build=False)


def in_toplevel(tk_root, run):
    import tkinter as tk

    top = tk.Toplevel(tk_root)
    try:
        result = run(top)
        top.update()
        return result
    finally:
        top.destroy()


@pytest.mark.parametrize("name, call", GUI_CALLS, ids=[n for n, _ in GUI_CALLS])
def test_gui_rows_run_through_on_the_clean_document(base_gui_spec, tk_root, monkeypatch, name, call):
    # The rows below are worth only as much as the walks they reach: on the clean
    # document each must get to its end.
    monkeypatch.setattr(spec_setup, "_layout", base_gui_spec)
    in_toplevel(tk_root, lambda top: call(fresh_host(top, base_gui_spec), copy.deepcopy(base_gui_spec)))


@pytest.mark.parametrize("kind", ALL_KINDS)
@pytest.mark.parametrize("name, call", GUI_CALLS, ids=[n for n, _ in GUI_CALLS])
def test_gui_walks_survive_hostile_values(base_gui_spec, tk_root, monkeypatch, name, call, kind):
    monkeypatch.setattr(spec_setup, "_layout", base_gui_spec)
    for site in sample_sites(base_gui_spec, 5):
        doc = poisoned(base_gui_spec, site, kind)
        in_toplevel(tk_root, lambda top: outcome(call, fresh_host(top, base_gui_spec), doc))


CLIENT_CALLS = ROUTING_CALLS + CONSOLE_CALLS


def client_base(name):
    import zornkit.ws_client.line_routing as lr

    return copy.deepcopy(lr.DEFAULT_LINE_ROUTING if name.startswith("line_routing") else CONSOLE_PLAN)


@pytest.mark.parametrize("name, call", CLIENT_CALLS, ids=[n for n, _ in CLIENT_CALLS])
def test_client_rows_run_through_on_the_clean_document(base_spec, monkeypatch, name, call):
    monkeypatch.setattr(spec_setup, "_layout", base_spec)  # element ids the console lines name
    call(client_base(name))


@pytest.mark.parametrize("kind", ALL_KINDS)
@pytest.mark.parametrize("name, call", CLIENT_CALLS, ids=[n for n, _ in CLIENT_CALLS])
def test_client_readers_survive_hostile_values(base_spec, monkeypatch, name, call, kind):
    monkeypatch.setattr(spec_setup, "_layout", base_spec)
    base = client_base(name)
    for site in sample_sites(base, 30):
        outcome(call, poisoned(base, site, kind))
