"""Generated layouts on the real windowed bench: the page shown (mapped, with the frames that
hold its widgets), alive, answering, within the size limits, idle again after the last change,
and ended by Ctrl-C with status 130 within a second; a spec spoiled on purpose is refused in
one line instead. CI runs the fixed sample below; `scripts/fuzz_gui layouts MINUTES` runs
fresh draws for as long as asked."""

from __future__ import annotations

import json
import pathlib

import pytest

import layout_gen

# The sample CI runs, one case a line, each with the outcome it must have ("served", or
# "refused" in one line): "seedN" is layout_gen.drawn_case(N), written out so that a new
# hypothesis release, which draws other cases from the same seed, does not change what CI
# runs; a failing case of the timed run, saved as seedN.json, can be added as a line of its
# own. Each case takes one to three seconds on a bench that holds its layouts. Before the X
# error net and the clamp of every size field, seeds 1, 13 and 29 ended the bench in an X
# error at start (a frame of canvases adding up to 65,536 px, a placed navigation list, a
# tree of wide columns). Seed 18 once left the inner frame of a scroll canvas nested in its
# page mapped at 32,024 px. Seeds 5, 41 and 42 resize the window past the limits and back (41
# grids the main paned window, 42 places it, in a window opened at 65,536 px with its menu
# bar, as 13 is), and 2 and 44 are spoiled on purpose. Seed 5085 places a scroll canvas's frame
# at 30,000 px either way: its canvas, which fills that frame, went past the area a widget
# drawn through a pixmap may have. "unshown-seedN" are the cases of an
# earlier sample, drawn when generated pages were never shown, given a chrome that shows
# them.
SAMPLE = pathlib.Path(__file__).with_name("generated_layouts.jsonl")


def sample_cases() -> dict[str, dict]:
    lines = SAMPLE.read_text(encoding="utf-8").splitlines()
    cases = [json.loads(line) for line in lines if line.strip()]
    return {case.pop("name"): case for case in cases}


CASES = sample_cases()
OUTCOMES = {"served": "ok", "refused": "refused"}


@pytest.mark.parametrize("name", CASES)
def test_a_generated_layout_is_shown_and_keeps_the_bench_alive_and_idle(tmp_path, name):
    case = CASES[name]
    outcome, finding = layout_gen.run_case(case, tmp_path)
    if finding is not None:
        layout_gen.save_case(case, finding, tmp_path, name)
    assert outcome == OUTCOMES[case["expect"]], f"{finding or outcome} (case in {tmp_path})"
