"""Generated documents with hostile values (objects whose str(), bool(), ==
or hash() empty the containers being walked, or raise; dict/list subclasses
that do so from Python) through every document walk: a result or a Python
exception, never a crash or a SystemError."""

from __future__ import annotations

import pytest
from hypothesis import HealthCheck, given, settings

import zornkit.spec_setup as spec_setup
from document_calls import CURRENT_SPEC_CALLS, SPEC_CALLS
from jsondocs import hostile_specs, hostile_values

SETTINGS = settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])


def outcome(call, *args):
    try:
        return call(*args)
    except SystemError:
        raise
    except Exception as error:
        return error


@pytest.mark.parametrize("name, call", SPEC_CALLS, ids=[n for n, _ in SPEC_CALLS])
@SETTINGS
@given(document=hostile_specs)
def test_document_walks_take_hostile_specs(name, call, document):
    outcome(call, document)


@pytest.mark.parametrize("name, call", SPEC_CALLS, ids=[n for n, _ in SPEC_CALLS])
@SETTINGS
@given(document=hostile_values)
def test_document_walks_take_hostile_values(name, call, document):
    outcome(call, document)


@pytest.mark.parametrize("name, call", CURRENT_SPEC_CALLS, ids=[n for n, _ in CURRENT_SPEC_CALLS])
@SETTINGS
@given(document=hostile_specs)
def test_current_spec_readers_take_hostile_specs(monkeypatch, name, call, document):
    monkeypatch.setattr(spec_setup, "_layout", document)
    monkeypatch.setattr(spec_setup, "_element_registry", None)
    outcome(call)
