"""Generated layouts on the real windowed bench: alive, answering, idle again after the last
change, and ended by Ctrl-C with status 130 within a second (or, for a spec spoiled on
purpose, refused in one line). CI runs the fixed sample below; `scripts/fuzz_gui layouts
MINUTES` runs fresh draws for as long as asked."""

from __future__ import annotations

import pytest

import layout_gen

# The sample CI runs: (seed, index) of a case drawn by layout_gen.draw_cases. The first
# case of every seed is the simplest one, so indexes start at 1. Each seed below draws
# resizes from outside, merges that grow bound labels, notebooks with tab paddings, or
# a spoiled spec; add or drop pairs here to tune what CI spends.
CI_SAMPLE = [(1, 1), (5, 1), (7, 1), (13, 1), (22, 1), (28, 1)]


@pytest.mark.parametrize("seed, index", CI_SAMPLE)
def test_a_generated_layout_keeps_the_bench_alive_and_idle(tmp_path, seed, index):
    case = layout_gen.draw_cases(index + 1, seed)[index]
    outcome, finding = layout_gen.run_case(case, tmp_path)
    if finding is not None:
        layout_gen.save_case(case, finding, tmp_path, "case")
    assert outcome in ("ok", "refused"), f"{finding} (case in {tmp_path})"
    assert outcome == "ok" or not case["valid"]
