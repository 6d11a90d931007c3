"""The input rules section: from a document, from a file as written, and from the current spec."""

from __future__ import annotations

import json

import pytest

import zornkit.terminal_rules as tr


@pytest.mark.parametrize("section", ["missing", None, [1, 2], "text", 5, True])
def test_no_object_gives_empty_rules(section):
    layout = {} if section == "missing" else {"input": section}
    assert tr.input_rules_from_dict(layout) == {}


def test_rules_are_a_one_level_copy():
    nested = {"Enter": "="}
    layout = {"input": {"max_length": 32, "aliases": nested}}
    rules = tr.input_rules_from_dict(layout)
    assert rules == layout["input"] and rules is not layout["input"]
    rules["extra"] = 1
    rules["aliases"]["*"] = "×"
    assert "extra" not in layout["input"]
    assert nested == {"Enter": "=", "*": "×"}
    empty = {"input": {}}
    assert tr.input_rules_from_dict(empty) is not empty["input"]


def test_layout_must_be_an_object():
    with pytest.raises(TypeError, match="^layout must be"):
        tr.input_rules_from_dict([])


@pytest.mark.parametrize(
    "content, rules",
    [
        ('{"input": {"keys": ["1"]}}', {"keys": ["1"]}),
        ('{"pages": [], "input": "x"}', {}),
        ("[1, 2]", {}),
        ('"text"', {}),
    ],
)
def test_rules_from_file(tmp_path, content, rules):
    path = tmp_path / "spec.json"
    path.write_text(content, encoding="utf-8")
    assert tr.load_input_rules_from_path(str(path)) == rules
    assert tr.load_input_rules_from_path(path) == rules


def test_relative_missing_and_directory_paths(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "here.json").write_text('{"input": {"a": 1}}', encoding="utf-8")
    assert tr.load_input_rules_from_path("here.json") == {"a": 1}
    assert tr.load_input_rules_from_path("missing.json") == {}
    assert tr.load_input_rules_from_path(str(tmp_path)) == {}


@pytest.mark.parametrize(
    "raw, error",
    [(b"{broken", json.JSONDecodeError), ('\ufeff{"input": {}}'.encode(), json.JSONDecodeError),
     (b"\xff{}", UnicodeDecodeError)],
)
def test_unreadable_files_fail(tmp_path, raw, error):
    path = tmp_path / "spec.json"
    path.write_bytes(raw)
    with pytest.raises(error):
        tr.load_input_rules_from_path(path)


def test_path_type():
    with pytest.raises(TypeError, match="^path must be"):
        tr.load_input_rules_from_path(3)


def test_current_spec_rules(spec_setup, monkeypatch):
    calls = []

    def current():
        calls.append(1)
        return {"pages": [], "input": {"from": "loaded"}}
    monkeypatch.setattr(spec_setup, "get_screen_spec", current)
    assert tr.load_input_rules() == {"from": "loaded"}
    assert calls == [1]
