"""Generated layouts on the real windowed bench: alive, answering, idle again after the last
change, and ended by Ctrl-C with status 130 within a second (or, for a spec spoiled on
purpose, refused in one line). CI runs the fixed sample below; `scripts/fuzz_gui layouts
MINUTES` runs fresh draws for as long as asked."""

from __future__ import annotations

import pytest

import layout_gen

# The sample CI runs: seeds of layout_gen.drawn_case. A failing case of the timed run,
# saved as seedN.json, is seed N here. Tune what CI spends by adding or dropping seeds.
CI_SEEDS = [1, 5, 7, 13, 22, 28]


@pytest.mark.parametrize("seed", CI_SEEDS)
def test_a_generated_layout_keeps_the_bench_alive_and_idle(tmp_path, seed):
    case = layout_gen.drawn_case(seed)
    outcome, finding = layout_gen.run_case(case, tmp_path)
    if finding is not None:
        layout_gen.save_case(case, finding, tmp_path, f"seed{seed}")
    assert outcome in ("ok", "refused"), f"{finding} (case in {tmp_path})"
