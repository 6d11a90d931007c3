"""Generated documents through the loader and the page accessors: a result or a Python exception, never a crash."""

from __future__ import annotations

import json

import pytest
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


@pytest.fixture
def export_into_tmp(monkeypatch, tmp_path):
    """The real manifest export, but always into tmp_path: a generated document names its own target
    (relative to the working directory when it has no `_path`, or any absolute path)."""
    from zornkit import binding_index

    real = binding_index.export_slot_manifest
    monkeypatch.setattr(binding_index, "export_slot_manifest",
                        lambda path, layout=None: real(str(tmp_path / "slots_manifest.json"), layout))


@SETTINGS
@given(value=json_values)
def test_accessors_take_any_value(spec_setup, export_into_tmp, value):
    for call in (spec_setup.flatten_page_widgets, spec_setup._maybe_export_slots_manifest):
        try:
            call(value)
        except TypeError:
            pass
