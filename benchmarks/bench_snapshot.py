"""snapshot() of an engine with 2,000 components and a 2,000-slot registry,
against json.dumps of the same snapshot (the bench sends it anyway).

Prints the ratio snapshot / json.dumps; the target is a ratio of at most 1.
"""

import importlib.util
import json
import sys
import timeit
import types

N = 2000


def ensure_expansion_modules():
    """Use the real preset and repeat-row modules when installed, else small stand-ins."""
    if importlib.util.find_spec("zornkit.bar_presets") is None:
        bar = types.ModuleType("zornkit.bar_presets")
        bar.resolve_widget_preset = lambda item, presets: item
        sys.modules["zornkit.bar_presets"] = bar
    if importlib.util.find_spec("zornkit.document_unrolling") is None:
        unrolling = types.ModuleType("zornkit.document_unrolling")
        unrolling.repeat_items_from_layout = lambda layout, items_key="repeat_items": []
        sys.modules["zornkit.document_unrolling"] = unrolling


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


def best_pair(first, second, number, rounds=15):
    """Best time per call of each function, measured in alternating rounds so
    that load from elsewhere on the machine hits both alike."""
    a = b = float("inf")
    for _ in range(rounds):
        a = min(a, timeit.timeit(first, number=number) / number)
        b = min(b, timeit.timeit(second, number=number) / number)
    return a, b


def main():
    ensure_expansion_modules()
    engine, snap = make_engine()
    number = 50
    t_snapshot, t_dumps = best_pair(engine.snapshot, lambda: json.dumps(snap), number)
    print(f"bench_snapshot: {N} components, {N} slots")
    print(f"  snapshot()   {t_snapshot * 1e3:8.3f} ms")
    print(f"  json.dumps   {t_dumps * 1e3:8.3f} ms  (floor)")
    print(f"  ratio        {t_snapshot / t_dumps:8.2f}  (target <= 1)")


if __name__ == "__main__":
    main()
