"""Dynamic expansion of a spec whose presets form a chain (each preset's child names the next), against a plain
deep copy of the expanded spec (the floor), in one run.

Every preset is stored fully expanded, so the result holds about n²/2 widget nodes for a chain of n: building it is
the floor. Two specs, the chain listed first link first (each preset names one that is expanded after it) and last
link first (each names one already expanded); a page widget names the chain's head. Each round expands a fresh copy
of the spec with expand_layout_dynamic and then deep-copies an expanded spec natively (document_presets' merge of a
document under null), alternating, with the collector paused for both; the figures are medians over the rounds.
The interpreter's recursion limit is set just above the nesting of the result.

Printed per order: median times, the ratio to the floor, and target (under 0.5 s) and bar (at most twice the floor).
Exits with status 1 when a figure misses its bar.
"""

from __future__ import annotations

import gc
import statistics
import sys
import time

from _support import rounds

CHAIN = 1000
TARGET_SECONDS = 0.5
BAR_RATIO = 2.0


def chain_spec(n: int, last_first: bool) -> dict:
    order = range(n - 1, -1, -1) if last_first else range(n)
    presets = {}
    for i in order:
        presets[f"p{i}"] = {"widget": "layout.frame", "id": f"f{i}", "props": {"padx": 2},
                            "children": [{"widget": f"preset.p{i + 1}"}] if i < n - 1 else []}
    return {"presets": presets, "pages": [{"id": "page", "sections": [{"id": "s", "widgets": [
        {"widget": "preset.p0", "id": "head"}]}]}]}


def timed(fn, *args):
    gc.disable()
    try:
        start = time.perf_counter()
        result = fn(*args)
        return time.perf_counter() - start, result
    finally:
        gc.enable()


def main() -> int:
    count = rounds("bench_preset_chain", __doc__, 7)
    sys.setrecursionlimit(CHAIN + 200)  # the result nests CHAIN nodes deep
    from zornkit.document_presets import _deep_merge as plain_copy
    from zornkit.document_unrolling import expand_layout_dynamic

    missed = False
    for last_first in (False, True):
        spec = chain_spec(CHAIN, last_first)
        expanded = expand_layout_dynamic(plain_copy(spec, None))  # warm up; the floor copies this result
        runs, floors = [], []
        for _ in range(count):
            doc = plain_copy(spec, None)
            runs.append(timed(expand_layout_dynamic, doc)[0])
            floors.append(timed(plain_copy, expanded, None)[0])
        run, floor = statistics.median(runs), statistics.median(floors)
        ratio = run / floor
        ok = ratio <= BAR_RATIO
        missed |= not ok
        order = "last link first" if last_first else "first link first"
        print(f"chain of {CHAIN}, {order}: expansion {run * 1e3:.0f} ms, deep copy of the result {floor * 1e3:.0f} ms, "
              f"ratio {ratio:.2f} (target: under {TARGET_SECONDS * 1e3:.0f} ms "
              f"{'met' if run < TARGET_SECONDS else 'not reached'}; bar: ratio at most {BAR_RATIO:.1f} "
              f"{'met' if ok else 'MISSED'})")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
