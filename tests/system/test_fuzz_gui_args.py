"""scripts/fuzz_gui as a user starts it: arguments it cannot use are told in one line with
status 2, before anything runs; cases it wrote are replayed."""

from __future__ import annotations

import json
import pathlib
import subprocess

from processes import shown_spec

FUZZ = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "fuzz_gui"


def fuzz(*args) -> subprocess.CompletedProcess:
    return subprocess.run([FUZZ, *map(str, args)], capture_output=True, text=True, timeout=120)


def test_unusable_arguments_are_told_in_one_line(tmp_path):
    nowhere = tmp_path / "nowhere"
    (tmp_path / "notes.json").write_text('{"spec": "a note"}', encoding="utf-8")
    (tmp_path / "empty").mkdir()
    told = {
        ("values", 0): "values: the number of cases must be at least 1, not 0",
        ("frames", -2): "frames: the number of cases must be at least 1, not -2",
        ("layouts", -1): "layouts: the number of minutes must be at least 1, not -1",
        ("layouts", 1, "--replay", nowhere): f"--replay {nowhere}: no such file or folder",
        ("layouts", 1, "--replay", tmp_path / "notes.json"):
            f"--replay {tmp_path / 'notes.json'}: not a case of a layouts run (spec, steps, valid)",
        ("layouts", 1, "--replay", tmp_path / "empty"): f"--replay {tmp_path / 'empty'}: no case (NAME.json) in it",
        ("layouts", 1, "--jobs", 0): "--jobs must be at least 1, not 0",
        ("values", "many"): "argument count: invalid int value: 'many'",
    }
    ran = {args: fuzz(*args) for args in told}
    assert {args: (r.returncode, r.stdout, r.stderr) for args, r in ran.items()} == {
        args: (2, "", f"fuzz_gui: {line}\n") for args, line in told.items()}


def test_a_replayed_case_spoiled_on_purpose_that_is_served_is_a_finding(tmp_path):
    # A case that counts on being refused checks nothing once its spec is served.
    page = {"id": "p", "title": "p", "sections": [{"id": "s", "title": "S", "widgets": []}]}
    case = {"spec": shown_spec({"pages": [page]}), "steps": [["resize", [1200, 900]]], "valid": False}
    (tmp_path / "cases").mkdir()
    (tmp_path / "cases" / "one.json").write_text(json.dumps(case), encoding="utf-8")
    ran = fuzz("layouts", 1, "--jobs", 1, "--replay", tmp_path / "cases", "--out", tmp_path / "found")
    assert ran.stdout.splitlines()[-1].startswith("layouts: 1 cases in "), ran.stdout + ran.stderr
    assert "(finding: 1)" in ran.stdout.splitlines()[-1], ran.stdout + ran.stderr
    assert "a spec spoiled on purpose was served" in ran.stdout
    assert ran.returncode == 1, ran.stderr
