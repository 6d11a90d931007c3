"""Generated documents through the loader and the page accessors: a result or a Python exception, never a crash."""

from __future__ import annotations

import json

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from jsondocs import json_values, screen_specs

SETTINGS = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])


@SETTINGS
@given(document=st.one_of(json_values, screen_specs))
def test_init_layout_and_accessors(spec_setup, stages, tmp_path, document):
    path = tmp_path / "spec.json"
    path.write_text(json.dumps(document, ensure_ascii=False), encoding="utf-8")
    try:
        spec_setup.init_layout(str(path))
    except (ValueError, TypeError, KeyError):
        return
    for accessor in (spec_setup.gui_all_pages_tuples, spec_setup.gui_nav_pages_tuples):
        try:
            accessor()
        except KeyError:
            pass
    for page in spec_setup.get_screen_spec()["pages"]:
        spec_setup.flatten_page_widgets(page)
        assert spec_setup.page_by_id(str(page["id"])) is not None


@SETTINGS
@given(value=json_values)
def test_accessors_take_any_value(spec_setup, tmp_path, monkeypatch, value):
    monkeypatch.chdir(tmp_path)  # a manifest asked for by a document without _path lands here
    for call in (spec_setup.flatten_page_widgets, spec_setup._maybe_export_slots_manifest):
        try:
            call(value)
        except TypeError:
            pass
