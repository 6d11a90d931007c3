"""Generated documents through the input rules readers: a result or a Python exception, never a crash."""

from __future__ import annotations

import json

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import zornkit.terminal_rules as tr
from jsondocs import json_values, screen_specs

SETTINGS = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])


@SETTINGS
@given(document=st.one_of(json_values, screen_specs))
def test_readers_take_any_document(tmp_path, document):
    try:
        rules = tr.input_rules_from_dict(document)
    except TypeError:
        assert not isinstance(document, dict)
    else:
        assert isinstance(rules, dict)
    path = tmp_path / "spec.json"
    path.write_text(json.dumps(document, ensure_ascii=False), encoding="utf-8")
    assert isinstance(tr.load_input_rules_from_path(path), dict)
