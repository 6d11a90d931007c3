"""snapshot() of an engine with 2,000 components and a 2,000-slot registry,
against json.dumps(..., ensure_ascii=False) of the same snapshot (the bench sends it anyway).

The two alternate round by round with the collector as the interpreter has it; printed are the median
times and the median of the per-round ratios, with the target and the bar. Exits with status 1 over the bar.
"""

import json
import statistics
import sys
import timeit

N = 2000
TARGET, BAR = 0.5, 1.0


def make_spec():
    widgets = []
    for i in range(N):
        kind = ("tk.Entry", "tk.Label", "ttk.Combobox", "tk.Spinbox")[i % 4]
        widgets.append({"widget": kind, "component_key": f"field_{i}"})
    sections = [{"id": f"s{j}", "widgets": widgets[j * 100:(j + 1) * 100]} for j in range(N // 100)]
    return {"pages": [{"id": "bench", "title": "bench", "sections": sections}]}


def make_engine():
    from zornkit.harness import _default_components
    from zornkit.toolkit_driver import TkJsonEngine
    import zornkit.binding_index as binding_index

    spec = make_spec()
    engine = TkJsonEngine(spec)
    base = _default_components()
    values = {}
    for i in range(N - len(base)):
        values[f"field_{i}"] = (f"文本 {i}", i, i * 0.5, [i, f"v{i}"], {"n": i}, True)[i % 6]
    engine.merge_components(**values)
    binding_index.reset_binding_index_cache()
    snap = engine.snapshot()  # builds and caches the slot registry
    assert len(snap["components"]) == N, len(snap["components"])
    assert len(binding_index.get_binding_index()) == N
    return engine, snap


def alternate(measured, floor, number, rounds=21):
    """Median time per call of each, in alternating rounds, and the median per-round ratio."""
    times, floors, ratios = [], [], []
    for _ in range(rounds):
        t = timeit.timeit(measured, number=number) / number
        f = timeit.timeit(floor, number=number) / number
        times.append(t)
        floors.append(f)
        ratios.append(t / f)
    return statistics.median(times), statistics.median(floors), statistics.median(ratios)


def main():
    engine, snap = make_engine()
    t_snapshot, t_dumps, ratio = alternate(engine.snapshot, lambda: json.dumps(snap, ensure_ascii=False), 50)
    print(f"bench_snapshot: {N} components, {N} slots")
    print(f"  snapshot()   {t_snapshot * 1e3:8.3f} ms (median)")
    print(f"  json.dumps   {t_dumps * 1e3:8.3f} ms (median, ensure_ascii=False; the floor)")
    print(f"  ratio        {ratio:8.2f}  (median of rounds; target <= {TARGET:g}, bar <= {BAR:g})"
          f"{'' if ratio <= BAR else '  OVER THE BAR'}")
    return 0 if ratio <= BAR else 1


if __name__ == "__main__":
    sys.exit(main())
