"""Composite expansion time against nesting depth.

Expands specs whose widget trees nest N and 2N levels deep, with the same nodes
on every level (a card compound holding the next level, beside a check row, a
labelled entry, a read-only text and a plain label). Linear expansion gives a
depth ratio near 2; copying whole subtrees at every level would give about 4.
The floor is a JSON round trip of the same spec, measured in the same run.
As timeit does, the collector is paused while a run is timed.
"""
import gc
import json
import sys
import time

import zornkit.composite_unfolding as cu

DEPTH = int(sys.argv[1]) if len(sys.argv) > 1 else 150
REPEATS = 7


def level(inner):
    return {"widget": "compound.modern_frame", "props": {"title": "card"}, "children": [
        inner,
        {"widget": "compound.check_ab", "props": {"labels": ["a", "b"]}},
        {"widget": "compound.labeled_entry_row", "component_key": "name", "props": {"label": "x"}},
        {"widget": "intro.readonly_text", "props": {"text": "hello"}},
        {"widget": "tk.Label", "props": {"text": "plain"}},
    ]}


def spec_text(depth):
    tree = {"widget": "tk.Label", "props": {"text": "leaf"}}
    for _ in range(depth):
        tree = level(tree)
    return json.dumps({"pages": [{"id": "p", "sections": [{"id": "s", "widgets": [tree]}]}]})


def best(fn, text):
    times = []
    for _ in range(REPEATS):
        doc = json.loads(text)
        gc.disable()
        try:
            start = time.perf_counter()
            fn(doc)
            times.append(time.perf_counter() - start)
        finally:
            gc.enable()
    return min(times)


def floor(doc):
    json.loads(json.dumps(doc))


def main():
    small, large = spec_text(DEPTH), spec_text(2 * DEPTH)
    cu.expand_compounds_in_layout(json.loads(small))  # warm up (imports, caches)
    t_small, t_large = best(cu.expand_compounds_in_layout, small), best(cu.expand_compounds_in_layout, large)
    f_small, f_large = best(floor, small), best(floor, large)
    nodes = 5 * DEPTH + 1  # nodes of the given tree
    print(f"composite expansion, depth {DEPTH}: {t_small * 1e3:.2f} ms ({t_small / nodes * 1e6:.2f} us/node); "
          f"depth {2 * DEPTH}: {t_large * 1e3:.2f} ms")
    print(f"depth ratio (2N / N): {t_large / t_small:.2f}  (linear ~2, quadratic ~4); "
          f"JSON round-trip floor ratio: {f_large / f_small:.2f}")
    print(f"expansion / JSON round trip: {t_small / f_small:.2f} at depth {DEPTH}, "
          f"{t_large / f_large:.2f} at depth {2 * DEPTH}")


if __name__ == "__main__":
    main()
