"""The load pipeline works on its own freshly parsed document: the stages change it in place and read each file
once per load, while the stage functions called on their own keep their copy semantics (inputs untouched,
results sharing nothing with them)."""

from __future__ import annotations

import builtins
import copy
import hashlib
import json
import os

import pytest

import zornkit.composite_unfolding as composite_unfolding
import zornkit.document_presets as document_presets
import zornkit.document_unrolling as document_unrolling
import zornkit.screen_blueprints as screen_blueprints

PROFILE = {"theme": {"bg": "#eeeeee", "fg": "#111111"}, "chrome": {"header": {"visible": True}},
           "presets": {"label": {"widget": "tk.Label", "props": {"width": 10}},
                       "card": {"widget": "layout.frame", "children": [{"widget": "preset.label"}]}}}
TEMPLATES = {
    "base": {"nav_visible": True, "sections": [
        {"id": "intro", "title": "说明", "widgets": [{"widget": "intro.readonly_text", "props": {"text": "说明"}}]}]},
    "form": {"extends": "base", "reload_on_enter": True, "sections": [
        {"id": "main", "title": "表单", "widgets": [{"widget": "tk.Label", "id": "from_template"}]}]},
}
ITEMS = [{"code": f"c{i}", "name": f"项目 {i}"} for i in range(3)]


def page(i: int, template: str | None = None) -> dict:
    widgets = [
        {"widget": "preset.card", "id": f"card{i}"},
        {"widget": "compound.labeled_entry_row", "id": f"entry{i}", "props": {"label": "名称"}},
        {"widget": "compound.modern_frame", "props": {"title": "框"},
         "children": [{"widget": "compound.check_ab", "props": {"text_a": "甲", "text_b": "乙"}},
                      {"widget": "preset.label", "props": {"text": "x"}}]},
        {"widget": "compound.repeat_rows", "props": {"variant": "json_template", "header_preset": "label",
                                                      "row_preset": "card"}},
        {"widget": "ttk.Notebook", "props": {"tabs": [{"title": "一", "widgets": [{"widget": "preset.label"}]}]},
         "children": []},
    ]
    out = {"id": f"p{i}", "title": f"页 {i}", "sections": [{"id": "main", "title": "主", "widgets": widgets}]}
    if template:
        out["template"] = template
    return out


def spec() -> dict:
    return {"layout_profile_file": "@profile.json", "data_refs": {"repeat_items": "@items.json",
                                                                    "more_items": "@items.json"},
            "presets": {"label": {"props": {"width": 12}}}, "theme": {"fg": "#000000"},
            "pages": [page(0, "form"), page(1), page(2, "base"), page(3, "form")]}


@pytest.fixture
def spec_dir(tmp_path):
    (tmp_path / "profile.json").write_text(json.dumps(PROFILE, ensure_ascii=False), encoding="utf-8")
    (tmp_path / "items.json").write_text(json.dumps(ITEMS, ensure_ascii=False), encoding="utf-8")
    (tmp_path / "templates").mkdir()
    for name, body in TEMPLATES.items():
        (tmp_path / "templates" / f"{name}.page.json").write_text(json.dumps(body, ensure_ascii=False),
                                                                  encoding="utf-8")
    path = tmp_path / "screen_spec.json"
    path.write_text(json.dumps(spec(), ensure_ascii=False), encoding="utf-8")
    return path


def by_hand(path) -> dict:
    """The pipeline run through the public stage functions, each keeping its copy semantics."""
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    doc["_path"] = os.path.realpath(path)
    doc = document_presets.apply_layout_profile(doc)
    document_unrolling.resolve_layout_file_refs(doc)
    screen_blueprints.expand_layout_pages(doc)
    document_unrolling.expand_layout_dynamic(doc)
    return doc


def containers(value, found=None) -> dict:
    """id -> object of every dict and list reachable from value."""
    found = {} if found is None else found
    if isinstance(value, (dict, list)) and id(value) not in found:
        found[id(value)] = value
        for item in value.values() if isinstance(value, dict) else value:
            containers(item, found)
    return found


def shared(a, b) -> list:
    ours = containers(a)
    return [obj for key, obj in containers(b).items() if key in ours]


def shared_within(values) -> bool:
    """Whether any dict or list is reachable from two of the values (or twice from one)."""
    seen = set()
    for value in values:
        for key in containers(value):
            if key in seen:
                return True
            seen.add(key)
    return False


def test_load_equals_the_public_stages_run_by_hand(spec_setup, spec_dir):
    loaded = spec_setup.init_layout(str(spec_dir))
    assert json.dumps(loaded, ensure_ascii=False) == json.dumps(by_hand(spec_dir), ensure_ascii=False)
    # Nothing the stages took over or read twice ends up in two places of the document.
    assert loaded["repeat_items"] == loaded["more_items"] == ITEMS
    assert not shared(loaded["repeat_items"], loaded["more_items"])
    widget_lists = [s["widgets"] for p in loaded["pages"] for s in p["sections"]]
    assert not shared_within(widget_lists + [loaded["presets"]])


@pytest.mark.parametrize("module, name", [
    (document_presets, "apply_layout_profile"),
    (document_unrolling, "resolve_layout_file_refs"),
    (screen_blueprints, "expand_layout_pages"),
    (document_unrolling, "expand_layout_dynamic"),
    (composite_unfolding, "expand_compounds_in_layout"),
])
def test_a_replaced_stage_is_called_as_the_public_function(spec_setup, spec_dir, monkeypatch, module, name):
    original = getattr(module, name)
    calls = []

    def stand_in(doc):
        calls.append(doc)
        return original(doc)

    monkeypatch.setattr(module, name, stand_in)
    loaded = spec_setup.init_layout(str(spec_dir))
    assert len(calls) == 1
    assert json.dumps(loaded, ensure_ascii=False) == json.dumps(by_hand(spec_dir), ensure_ascii=False)


def test_each_file_is_read_once_per_load(spec_setup, spec_dir, monkeypatch):
    opened = []
    real_open = builtins.open

    def counting_open(file, *args, **kwargs):
        if isinstance(file, (str, os.PathLike)) and os.fspath(file).startswith(str(spec_dir.parent)):
            opened.append(os.path.basename(os.fspath(file)))
        return real_open(file, *args, **kwargs)

    monkeypatch.setattr(builtins, "open", counting_open)
    spec_setup.init_layout(str(spec_dir))
    # items.json is named twice and resolved in two passes; the templates serve three pages.
    assert sorted(opened) == ["base.page.json", "form.page.json", "items.json", "profile.json", "screen_spec.json"]
    opened.clear()
    spec_setup.init_layout(str(spec_dir))
    assert len(opened) == 5  # a new load reads the files anew


def layout_for(path) -> dict:
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    doc["_path"] = os.path.realpath(path)
    return doc


def expanded_pages(path) -> dict:
    doc = document_presets.apply_layout_profile(layout_for(path))
    document_unrolling.resolve_layout_file_refs(doc)
    screen_blueprints.expand_layout_pages(doc)
    return doc


def call_profile(path):
    doc = layout_for(path)
    return doc, lambda: document_presets.apply_layout_profile(doc), lambda result: result


def call_expand_page(path):
    doc = layout_for(path)
    tdir = screen_blueprints.resolve_templates_dir(doc)
    cache = {}
    screen_blueprints.expand_page(doc["pages"][0], templates_dir=tdir, cache=cache)  # fills the cache
    given = {"pages": doc["pages"], "cache": cache}
    return given, lambda: [screen_blueprints.expand_page(p, templates_dir=tdir, cache=cache) for p in doc["pages"]], \
        lambda result: result


def call_expand_layout_pages(path):
    doc = layout_for(path)
    pages = doc["pages"]
    return pages, lambda: screen_blueprints.expand_layout_pages(doc), lambda result: result["pages"]


def call_dynamic(path):
    doc = expanded_pages(path)
    given = {"presets": doc["presets"],
             "widgets": [s["widgets"] for p in doc["pages"] for s in p["sections"]]}
    return given, lambda: document_unrolling.expand_layout_dynamic(doc), \
        lambda result: [result["presets"]] + [s["widgets"] for p in result["pages"] for s in p["sections"]]


def call_compounds(path):
    doc = expanded_pages(path)
    doc["presets"] = copy.deepcopy(doc["presets"])
    given = {"presets": doc["presets"], "widgets": [s["widgets"] for p in doc["pages"] for s in p["sections"]]}
    return given, lambda: composite_unfolding.expand_compounds_in_layout(doc), \
        lambda result: [result["presets"]] + [s["widgets"] for p in result["pages"] for s in p["sections"]]


@pytest.mark.parametrize("call", [call_profile, call_expand_page, call_expand_layout_pages, call_dynamic,
                                  call_compounds],
                         ids=["apply_layout_profile", "expand_page", "expand_layout_pages", "expand_layout_dynamic",
                              "expand_compounds_in_layout"])
def test_public_stages_leave_their_inputs_alone_and_share_nothing_with_them(spec_dir, call):
    given, run, produced = call(spec_dir)
    before = copy.deepcopy(given)
    result = produced(run())
    assert given == before
    assert not shared(given, result)
    if isinstance(result, list):
        assert not shared_within(result)


def test_file_references_named_twice_are_separate_objects(spec_dir):
    doc = layout_for(spec_dir)
    document_unrolling.resolve_layout_file_refs(doc)
    assert doc["repeat_items"] == doc["more_items"] and doc["repeat_items"] is not doc["more_items"]


def test_expand_page_without_template_is_an_equal_copy(spec_dir):
    untemplated = layout_for(spec_dir)["pages"][1]
    result = screen_blueprints.expand_page(untemplated, templates_dir=None)
    assert result == untemplated and not shared(untemplated, result)


def normalised(doc: dict, *roots: str) -> str:
    text = json.dumps(doc, ensure_ascii=False)
    for root in roots:
        text = text.replace(json.dumps(root)[1:-1], "<ROOT>")
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def test_bundled_spec_loads_as_before(spec_setup):
    # Digest of the bundled spec as the loader expanded it before it worked in place
    # (taken again when the bundled spec itself changed).
    doc = spec_setup.init_layout()
    root = os.path.dirname(os.path.dirname(doc["_path"]))
    assert normalised(doc, root) == BUNDLED_DIGEST


BUNDLED_DIGEST = "d476902d5741abf42a390efcd26aa775408e80b740313d300cbf154154bb60b3"
