"""Generated documents through the template step and the merge rules: a result or a Python exception, never a crash."""

from __future__ import annotations

import copy
import json

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import zornkit.screen_blueprints as sb
from jsondocs import json_values, scalars, screen_specs

SETTINGS = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
NAMES = ["a", "b", "c", " a ", "pkg://zornkit/base_page", "pkg://zornkit/nope", "pkg://x", "pkg://no_such_pkg_zk/t"]

references = st.one_of(st.sampled_from(NAMES), scalars)
templates = st.dictionaries(
    st.sampled_from(["a", "b", "c"]),
    st.one_of(json_values, st.fixed_dictionaries({}, optional={
        "extends": references, "template": references, "title": scalars, "sections": json_values, "id": scalars})),
    max_size=3)
pages = st.one_of(json_values, st.fixed_dictionaries({"id": scalars}, optional={
    "template": references, "extends": references, "sections_merge": st.sampled_from(["replace", "by_id", "x"]),
    "sections": json_values, "title": scalars}))


@SETTINGS
@given(base=json_values, override=json_values)
def test_merges_take_any_values(base, override):
    before = copy.deepcopy((base, override))
    sb._deep_merge(base, override)
    for call in (sb._merge_widget_lists, lambda b, o: sb._merge_sections(b, o, mode="by_id"),
                 lambda b, o: sb._merge_sections(b, o, mode="replace"), lambda b, o: sb._widget_identity(b)):
        try:
            call(base, override)
        except TypeError:
            pass
    assert (base, override) == before


@SETTINGS
@given(files=templates, page_list=st.lists(pages, max_size=4), spec=screen_specs)
def test_expand_layout_pages(tmp_path_factory, files, page_list, spec):
    root = tmp_path_factory.mktemp("spec")
    (root / "templates").mkdir()
    for name, document in files.items():
        (root / "templates" / f"{name}.json").write_text(json.dumps(document), encoding="utf-8")
    for layout in ({**spec, "_path": str(root / "s.json")}, {"_path": str(root / "s.json"), "pages": page_list}):
        before = copy.deepcopy(layout)
        try:
            sb.expand_layout_pages(layout)
        except (ValueError, TypeError, FileNotFoundError):
            assert layout == before
            continue
        assert all(isinstance(page, dict) for page in layout["pages"])


@SETTINGS
@given(page=json_values, name=references)
def test_single_page_and_loaders(page, name):
    for call in (lambda: sb.expand_page(page, templates_dir=None),
                 lambda: sb._load_template_by_name(name, templates_dir=None, cache={}, stack=set()),
                 lambda: sb._load_pkg_template(name), lambda: sb._package_templates_dir(name)):
        try:
            call()
        except (ValueError, TypeError, FileNotFoundError):
            pass
