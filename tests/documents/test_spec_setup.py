"""The screen spec loader: pipeline order, frame checks, state after failures, manifest, page accessors."""

from __future__ import annotations

import json
import os
import sys
import textwrap

import pytest

import zornkit
import zornkit.paths


def spec(*pages, **extra):
    doc = {"pages": list(pages) or [{"id": "main", "title": "主页", "sections": []}]}
    doc.update(extra)
    return doc


# ---- pipeline ---------------------------------------------------------------------


def test_load_runs_every_stage_in_order_on_the_profiled_document(spec_setup, stages, write_spec):
    profiled = {}

    def profile(doc):
        profiled.update(doc, profiled=True)
        return profiled  # a new object: every later stage must see it

    stages.replace("document_presets", "apply_layout_profile", profile)
    path = write_spec(spec())
    result = spec_setup.init_layout(str(path))

    assert stages.names() == [
        "apply_layout_profile", "resolve_layout_file_refs", "expand_layout_pages", "expand_layout_dynamic",
        "validate_layout_or_raise", "reset_action_driver_keys_cache", "reset_binding_index_cache",
        "validate_design_rules",
    ]
    assert result is profiled and spec_setup.get_screen_spec() is profiled
    assert all(args[0] is profiled for name, args in stages.calls[1:] if args)
    assert result["_path"] == os.path.realpath(path)
    assert spec_setup.layout_source_path() == str(path)


def test_path_is_recorded_unchanged_and_symlinks_resolved(spec_setup, stages, write_spec, tmp_path):
    real = write_spec(spec(), "real/screen_spec.json")
    link = tmp_path / "link.json"
    link.symlink_to(real)
    doc = spec_setup.init_layout(link)  # a path object is accepted
    assert doc["_path"] == str(real)
    assert spec_setup.layout_source_path() == link


@pytest.mark.parametrize("empty", [None, ""])
def test_empty_path_loads_the_default_file(spec_setup, stages, empty):
    doc = spec_setup.init_layout(empty)
    assert doc["_path"] == os.path.realpath(zornkit.paths.default_screen_spec_path())
    assert spec_setup.layout_source_path() == zornkit.paths.default_screen_spec_path()


def test_get_screen_spec_loads_default_once_and_retries_after_failure(spec_setup, stages, monkeypatch):
    monkeypatch.setattr(spec_setup, "default_screen_spec_path", lambda: "/nonexistent/screen_spec.json")
    with pytest.raises(FileNotFoundError):
        spec_setup.get_screen_spec()
    assert spec_setup._layout is None
    monkeypatch.setattr(spec_setup, "default_screen_spec_path", zornkit.paths.default_screen_spec_path)
    first = spec_setup.get_screen_spec()
    assert spec_setup.get_screen_spec() is first
    assert stages.names().count("apply_layout_profile") == 1


# ---- frame checks -----------------------------------------------------------------


@pytest.mark.parametrize(
    "document, error, message",
    [
        ([], ValueError, "screen_spec.json 根必须是 object"),
        ("3", ValueError, "screen_spec.json 根必须是 object"),
        ({}, ValueError, "screen_spec.json 需要非空 pages 数组"),
        ({"pages": []}, ValueError, "screen_spec.json 需要非空 pages 数组"),
        ({"pages": {"id": "a"}}, ValueError, "screen_spec.json 需要非空 pages 数组"),
        ({"pages": ["main"]}, ValueError, "pages[0] 需要非空 id"),
        ({"pages": [{"title": "t"}]}, ValueError, "pages[0] 需要非空 id"),
        ({"pages": [{"id": "a"}, {"id": "  "}]}, ValueError, "pages[1] 需要非空 id"),
        ({"pages": [{"id": "a"}, {"id": ""}, {"id": None}]}, ValueError, "pages[1] 需要非空 id"),
    ],
)
def test_frame_errors_leave_everything_unchanged(spec_setup, stages, write_spec, document, error, message):
    previous = spec_setup.init_layout(str(write_spec(spec(), "previous.json")))
    stages.calls.clear()
    with pytest.raises(error) as caught:
        spec_setup.init_layout(str(write_spec(document)))
    assert str(caught.value) == message
    assert spec_setup.get_screen_spec() is previous
    assert spec_setup.layout_source_path().endswith("previous.json")
    assert stages.calls == []


@pytest.mark.parametrize("page_id", [0, 7, False, "x"])
def test_non_blank_ids_of_any_kind_load(spec_setup, stages, write_spec, page_id):
    assert spec_setup.init_layout(str(write_spec({"pages": [{"id": page_id}]})))["pages"][0]["id"] == page_id


@pytest.mark.parametrize("path", ["descriptor", 2.5, b"screen_spec.json", ["screen_spec.json"]])
def test_path_of_another_kind_is_a_type_error(spec_setup, stages, write_spec, path):
    # An open descriptor of a valid spec file must be neither read nor closed.
    descriptor = os.open(write_spec(spec()), os.O_RDONLY)
    try:
        with pytest.raises(TypeError, match="^path must be a str, os.PathLike or None, not "):
            spec_setup.init_layout(descriptor if path == "descriptor" else path)
        os.fstat(descriptor)
    finally:
        os.close(descriptor)
    assert spec_setup._layout is None and stages.calls == []


def test_missing_file_and_directory_are_not_found(spec_setup, stages, tmp_path):
    for target in (tmp_path / "missing.json", tmp_path):
        with pytest.raises(FileNotFoundError) as caught:
            spec_setup.init_layout(str(target))
        assert str(caught.value) == f"找不到 GUI 布局文件: {target}"


def test_reader_and_parser_errors_pass_through(spec_setup, stages, write_spec, tmp_path):
    with pytest.raises(json.JSONDecodeError):
        spec_setup.init_layout(str(write_spec("{not json")))
    bad = tmp_path / "latin1.json"
    bad.write_bytes('{"pages": [{"id": "é"}]}'.encode("latin-1"))
    with pytest.raises(UnicodeDecodeError):
        spec_setup.init_layout(str(bad))


# ---- state after failures -----------------------------------------------------------


@pytest.mark.parametrize(
    "module, name",
    [
        ("document_presets", "apply_layout_profile"),
        ("document_unrolling", "resolve_layout_file_refs"),
        ("screen_blueprints", "expand_layout_pages"),
        ("document_unrolling", "expand_layout_dynamic"),
        ("document_checks", "validate_layout_or_raise"),
    ],
)
def test_failed_stage_keeps_previous_spec_and_its_source(spec_setup, stages, write_spec, module, name):
    previous_path = str(write_spec(spec(), "previous.json"))
    previous = spec_setup.init_layout(previous_path)
    spec_setup._element_registry = registry = {"cached": True}

    def fail(doc):
        raise ValueError("stage failed")

    stages.replace(module, name, fail)
    with pytest.raises(ValueError, match="stage failed"):
        spec_setup.init_layout(str(write_spec(spec(), "next.json")))
    assert spec_setup.get_screen_spec() is previous
    assert spec_setup.layout_source_path() == previous_path
    assert spec_setup._element_registry is registry


def nested(levels, wrap):
    """A label inside `levels` widgets, each made by `wrap(inner)`."""
    node = {"widget": "tk.Label", "props": {"text": "x"}}
    for _ in range(levels):
        node = wrap(node)
    return node


def frame(inner):
    return {"widget": "tk.Frame", "children": [inner]}


def notebook(inner):
    return {"widget": "ttk.Notebook", "props": {"tabs": [{"title": "t", "widgets": [inner]}]}}


def pane(inner):
    return {"widget": "layout.paned", "children": [{"children": [inner]}]}  # the pane itself is a level


SHALLOW = {"widget": "tk.Frame", "children": [{"widget": "tk.Label"}]}


@pytest.mark.parametrize(
    "document, place, depth",
    [
        (spec({"id": "p", "sections": [{"widgets": []}, {"widgets": [SHALLOW, nested(501, frame)]}]}),
         "pages[0].sections[1].widgets[1]", 501),
        (spec({"id": "p", "sections": [{"widgets": [nested(505, frame), nested(600, frame)]}]}),
         "pages[0].sections[0].widgets[1]", 600),  # the deepest branch, not the first one too deep
        (spec({"id": "p", "sections": [{"widgets": [nested(251, pane)]}]}), "pages[0].sections[0].widgets[0]", 502),
        (spec(chrome={"toolbar": {"widgets": [SHALLOW, nested(501, frame)]}}), "chrome.toolbar.widgets[1]", 501),
    ],
)
def test_widgets_nested_too_deep_are_refused_naming_the_place(spec_setup, stages, write_spec, document, place,
                                                               depth):
    previous = spec_setup.init_layout(str(write_spec(spec(), "previous.json")))
    stages.calls.clear()
    with pytest.raises(ValueError) as caught:
        spec_setup.init_layout(str(write_spec(document)))
    assert str(caught.value) == f"{place}: widget 嵌套 {depth} 层，最多 500 层"
    assert spec_setup.get_screen_spec() is previous
    # Checked on the expanded spec, before the structure check reads it.
    assert stages.names() == ["apply_layout_profile", "resolve_layout_file_refs", "expand_layout_pages",
                              "expand_layout_dynamic"]


def test_nesting_made_by_the_expansion_counts_and_what_loaded_before_still_loads(spec_setup, stages, write_spec):
    def deepen(doc):
        doc["pages"][0]["sections"] = [{"widgets": [nested(501, frame)]}]

    stages.replace("document_unrolling", "expand_layout_dynamic", deepen)
    with pytest.raises(ValueError, match=r"^pages\[0\]\.sections\[0\]\.widgets\[0\]: widget 嵌套 501 层"):
        spec_setup.init_layout(str(write_spec(spec())))
    stages.replace("document_unrolling", "expand_layout_dynamic", lambda doc: None)
    # Notebook tabs sit in props, which the schema check does not follow: they nest as deep as
    # the file can be read.
    deepest = spec({"id": "p", "sections": [{"widgets": [nested(500, frame), nested(200, notebook)]}]})
    assert spec_setup.init_layout(str(write_spec(deepest)))["pages"] == deepest["pages"]


@pytest.mark.parametrize("validator", ["installed", "missing"])
@pytest.mark.parametrize("levels", [299, 500])  # a spec 300 widgets deep; the deepest allowed
def test_deep_specs_load_with_and_without_the_schema_validator(spec_setup, write_spec, monkeypatch, validator,
                                                                levels):
    if validator == "missing":
        monkeypatch.setitem(sys.modules, "jsonschema", None)
    deep = spec({"id": "p", "title": "P", "sections": [{"widgets": [nested(levels, frame)]}]})
    assert spec_setup.init_layout(str(write_spec(deep)))["pages"] == deep["pages"]


def test_the_schema_validator_words_a_problem_at_the_deepest_nesting(spec_setup, write_spec):
    deep = nested(500, frame)
    leaf = deep
    while "children" in leaf:
        leaf = leaf["children"][0]
    leaf["props"] = 5
    limit = sys.getrecursionlimit()
    with pytest.raises(ValueError) as caught:
        spec_setup.init_layout(str(write_spec(spec({"id": "p", "sections": [{"widgets": [deep]}]}))))
    assert str(caught.value) == "screen_spec.json 校验失败:\n  - 5 is not of type 'object', 'null'"
    assert caught.value.spec_place == "pages[0].sections[0].widgets[0]" + ".children[0]" * 500 + ".props"
    assert sys.getrecursionlimit() == limit


@pytest.mark.parametrize("missing", ["document_presets", "document_unrolling", "screen_blueprints"])
def test_missing_required_stage_fails_the_load(spec_setup, stages, write_spec, missing):
    stages.remove(missing)
    with pytest.raises(ModuleNotFoundError):
        spec_setup.init_layout(str(write_spec(spec())))
    assert spec_setup._layout is None and spec_setup._layout_path is None


@pytest.mark.parametrize("missing", ["key_whitelist", "binding_index"])
def test_missing_cache_owner_leaves_the_previous_spec_and_caches(spec_setup, stages, write_spec, missing):
    previous = spec_setup.init_layout(str(write_spec(spec(), "previous.json")))
    spec_setup._element_registry = registry = {"cached": True}
    stages.calls.clear()
    stages.remove(missing)
    with pytest.raises(ModuleNotFoundError):
        spec_setup.init_layout(str(write_spec(spec(), "next.json")))
    assert spec_setup.get_screen_spec() is previous
    assert spec_setup._element_registry is registry
    assert not {"reset_action_driver_keys_cache", "reset_binding_index_cache"} & set(stages.names())


def test_optional_stages_are_skipped_only_when_missing(spec_setup, stages, write_spec, tmp_path, monkeypatch):
    stages.remove("document_checks")
    stages.remove("style_tokens")
    assert spec_setup.init_layout(str(write_spec(spec())))
    assert "validate_layout_or_raise" not in stages.names()

    # A checker that exists but cannot import its own dependency is an error, not "missing".
    package = tmp_path / "extra"
    package.mkdir()
    (package / "document_checks.py").write_text("import zk_dependency_that_is_not_installed\n")
    monkeypatch.delitem(sys.modules, "zornkit.document_checks")
    monkeypatch.setattr(zornkit, "__path__", [str(package), *zornkit.__path__])
    with pytest.raises(ModuleNotFoundError, match="zk_dependency_that_is_not_installed"):
        spec_setup.init_layout(str(write_spec(spec())))


def test_design_rule_error_reaches_caller_with_new_spec_current(spec_setup, stages, write_spec):
    def fail(doc):
        raise RuntimeError("design rules broke")

    stages.replace("style_tokens", "validate_design_rules", fail)
    path = str(write_spec(spec()))
    with pytest.raises(RuntimeError):
        spec_setup.init_layout(path)
    assert spec_setup._layout["_path"] == os.path.realpath(path)
    assert spec_setup._layout_path == path
    assert "reset_binding_index_cache" in stages.names()


def test_reload_drops_the_element_registry(spec_setup, stages, write_spec):
    spec_setup._element_registry = {"old": True}
    spec_setup.init_layout(str(write_spec(spec())))
    assert spec_setup._element_registry is None


# ---- slot manifest --------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, expected",
    [
        (True, "slots_manifest.json"),
        ("out/slots.json", "out/slots.json"),
        (False, None),
        (None, None),
        ("", None),
        (1, None),
        (["x"], None),
        ({"path": "x"}, None),
    ],
)
def test_manifest_export_target(spec_setup, stages, write_spec, tmp_path, value, expected):
    spec_setup.init_layout(str(write_spec(spec(export_slots_manifest=value))))
    exported = [args for name, args in stages.calls if name == "export_slot_manifest"]
    if expected is None:
        assert exported == []
    else:
        assert exported == [(os.path.join(str(tmp_path), expected), spec_setup._layout)]


def test_manifest_absolute_path_and_failures_are_ignored(spec_setup, stages, write_spec, tmp_path):
    target = str(tmp_path / "elsewhere" / "m.json")
    spec_setup.init_layout(str(write_spec(spec(export_slots_manifest=target))))
    assert [args[0] for name, args in stages.calls if name == "export_slot_manifest"] == [target]

    def fail(path, layout):
        raise PermissionError("read-only")

    stages.replace("binding_index", "export_slot_manifest", fail)
    assert spec_setup.init_layout(str(write_spec(spec(export_slots_manifest=True))))


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_manifest_export_lets_interrupts_and_exits_through(spec_setup, stages, write_spec, error):
    def interrupted(path, layout):
        raise error

    stages.replace("binding_index", "export_slot_manifest", interrupted)
    with pytest.raises(error):
        spec_setup.init_layout(str(write_spec(spec(export_slots_manifest=True))))


# ---- page accessors ---------------------------------------------------------------------

PAGES = [
    {"id": "home", "title": "首页"},
    {"id": 7, "title": 3.0},
    {"id": "hidden", "title": "隐藏", "nav_visible": False},
    {"id": "zero", "title": "零", "nav_visible": 0},
    {"id": "text", "title": "文本", "nav_visible": "false"},
]


@pytest.fixture
def paged(spec_setup, stages, write_spec):
    spec_setup.init_layout(str(write_spec(spec(*PAGES))))
    return spec_setup


def test_page_lists(paged):
    everything = [("home", "首页"), ("7", "3.0"), ("hidden", "隐藏"), ("zero", "零"), ("text", "文本")]
    assert paged.gui_all_pages_tuples() == everything
    assert paged.gui_pages_tuples() == everything
    assert paged.gui_nav_pages_tuples() == [pair for pair in everything if pair[0] != "hidden"]


def test_page_lists_need_titles(spec_setup, stages, write_spec):
    spec_setup.init_layout(str(write_spec(spec({"id": "a"}))))
    with pytest.raises(KeyError, match="title"):
        spec_setup.gui_all_pages_tuples()


@pytest.mark.parametrize("pid, expected", [("7", 7), ("hidden", "hidden"), (" home", None), ("HOME", None)])
def test_page_by_id_compares_text_forms(paged, pid, expected):
    page = paged.page_by_id(pid)
    assert (page["id"] if page else None) == expected
    if page:
        assert page is next(p for p in paged.get_screen_spec()["pages"] if p["id"] == expected)


def test_accessor_argument_types(paged):
    with pytest.raises(TypeError, match="pid"):
        paged.page_by_id(7)
    with pytest.raises(TypeError, match="page"):
        paged.flatten_page_widgets(["not", "a", "page"])


def test_flatten_tags_and_copies_widgets(spec_setup):
    shared = {"deep": [1, 2]}
    widget = {"widget": "tk.Label", "section_id": "own", "props": shared, "again": shared, "children": [{"x": 1}]}
    page = {
        "sections": [
            "not a section",
            {"id": 5, "title": None, "widgets": [widget, "skip", 3]},
            {"id": "b", "widgets": None},
            {"title": "no id", "widgets": [{"widget": "tk.Button"}]},
            {"id": "c", "widgets": {"not": "a list"}},
        ]
    }
    flat = spec_setup.flatten_page_widgets(page)
    assert flat == [
        {**widget, "section_id": "5", "section_title": "None"},
        {"widget": "tk.Button", "section_id": "", "section_title": "no id"},
    ]
    first = flat[0]
    assert first["props"] is first["again"] and first["props"] is not shared  # copied, sharing kept
    first["children"][0]["x"] = 2
    assert widget["children"][0]["x"] == 1 and widget["section_id"] == "own"
    assert spec_setup.flatten_page_widgets({}) == []


def test_flatten_copies_foreign_objects_and_survives_deep_nesting(spec_setup):
    class Marker:
        def __init__(self):
            self.items = [1]

    marker = Marker()
    [copied] = spec_setup.flatten_page_widgets({"sections": [{"widgets": [{"m": marker, "s": {1, 2}}]}]})
    assert isinstance(copied["m"], Marker) and copied["m"] is not marker and copied["s"] == {1, 2}

    deep: dict = {}
    node = deep
    for _ in range(100_000):
        node["children"] = [{}]
        node = node["children"][0]
    with pytest.raises(RecursionError):
        spec_setup.flatten_page_widgets({"sections": [{"widgets": [deep]}]})

    cyclic: dict = {"widget": "tk.Frame"}
    cyclic["self"] = cyclic
    [copied] = spec_setup.flatten_page_widgets({"sections": [{"widgets": [cyclic]}]})
    assert copied["self"] is copied and copied is not cyclic


def test_load_leaves_the_garbage_collector_as_it_found_it(spec_setup, stages, write_spec):
    import gc

    good, bad = str(write_spec(spec(), "good.json")), str(write_spec([], "bad.json"))
    for enabled in (True, False):
        (gc.enable if enabled else gc.disable)()
        try:
            spec_setup.init_layout(good)
            with pytest.raises(ValueError):
                spec_setup.init_layout(bad)
            assert gc.isenabled() is enabled
        finally:
            gc.enable()
