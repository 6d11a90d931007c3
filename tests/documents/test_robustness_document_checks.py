"""Generated documents through the structure and schema checks: a result or a Python exception, never a crash."""

from __future__ import annotations

from hypothesis import given, settings
from hypothesis import strategies as st

import zornkit.document_checks as dc
from jsondocs import json_values, screen_specs

SETTINGS = settings(max_examples=150, deadline=None)


@SETTINGS
@given(layout=st.one_of(json_values, screen_specs))
def test_checks_take_any_document(layout):
    try:
        problems = dc.validate_layout_structure(layout)
    except TypeError:
        assert not isinstance(layout, dict)
        return
    assert all(isinstance(p, str) for p in problems)
    assert len(dc.validate_layout_schema(layout)) <= 1
    try:
        dc.validate_layout_or_raise(layout)
    except ValueError as error:
        assert str(error).startswith("screen_spec.json 校验失败:")
        assert str(error).count("\n  - ") <= 20


@SETTINGS
@given(nodes=json_values, node=json_values)
def test_walkers_take_any_nodes(nodes, node):
    for call in (lambda: dc._walk_widgets(nodes, "n", []), lambda: dc._check_widget(node, "n", [])):
        try:
            call()
        except TypeError:
            pass
