"""Generated layouts on the real windowed bench: alive, answering, idle again after the last
change, and ended by Ctrl-C with status 130 within a second (or, for a spec spoiled on
purpose, refused in one line). CI runs the fixed sample below; `scripts/fuzz_gui layouts
MINUTES` runs fresh draws for as long as asked."""

from __future__ import annotations

import json
import pathlib

import pytest

import layout_gen

# The sample CI runs, one case a line: the cases of these seeds of layout_gen.drawn_case,
# written out so that a new hypothesis release, which draws other cases from the same
# seed, does not change what CI runs. A failing case of the timed run, saved as
# seedN.json, can be added as a line of its own. Each case takes one to three seconds on a
# bench that holds its layouts. Before the size guard was rebuilt, six of them ended or
# hung the bench: 4, 7, 9, 53 and 55 never listened and ignored Ctrl-C, 19 ended in an X
# error. Beyond those, 59 grows labels and resizes the window past the limit both ways,
# and 5 is spoiled on purpose (refused in one line).
CI_SEEDS = [4, 7, 9, 19, 53, 55, 59, 5]
SAMPLE = pathlib.Path(__file__).with_name("generated_layouts.jsonl")


def sample_cases() -> dict[int, dict]:
    lines = SAMPLE.read_text(encoding="utf-8").splitlines()
    cases = [json.loads(line) for line in lines if line.strip()]
    return {case.pop("seed"): case for case in cases}


CASES = sample_cases()


@pytest.mark.parametrize("seed", CI_SEEDS)
def test_a_generated_layout_keeps_the_bench_alive_and_idle(tmp_path, seed):
    case = CASES[seed]
    outcome, finding = layout_gen.run_case(case, tmp_path)
    if finding is not None:
        layout_gen.save_case(case, finding, tmp_path, f"seed{seed}")
    assert outcome in ("ok", "refused"), f"{finding} (case in {tmp_path})"
