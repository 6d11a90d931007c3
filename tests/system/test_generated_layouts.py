"""Generated layouts on the real windowed bench: alive, answering, idle again after the last
change, and ended by Ctrl-C with status 130 within a second (or, for a spec spoiled on
purpose, refused in one line). CI runs the fixed sample below; `scripts/fuzz_gui layouts
MINUTES` runs fresh draws for as long as asked."""

from __future__ import annotations

import pytest

import layout_gen

# The sample CI runs: seeds of layout_gen.drawn_case. A failing case of the timed run,
# saved as seedN.json, is seed N here. Tune what CI spends by adding or dropping seeds.
# Each case takes one to three seconds on a bench that holds its layouts. Before the size
# guard was rebuilt, six of them ended or hung the bench: 4, 7, 9, 53 and 55 never listened
# and ignored Ctrl-C, 19 ended in an X error. Beyond those, 59 grows labels and resizes the
# window past the limit both ways, and 5 is spoiled on purpose (refused in one line).
CI_SEEDS = [4, 7, 9, 19, 53, 55, 59, 5]


@pytest.mark.parametrize("seed", CI_SEEDS)
def test_a_generated_layout_keeps_the_bench_alive_and_idle(tmp_path, seed):
    case = layout_gen.drawn_case(seed)
    outcome, finding = layout_gen.run_case(case, tmp_path)
    if finding is not None:
        layout_gen.save_case(case, finding, tmp_path, f"seed{seed}")
    assert outcome in ("ok", "refused"), f"{finding} (case in {tmp_path})"
