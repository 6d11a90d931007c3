"""Applying a snapshot of 2,000 components to a page of 2,000 bound widgets of six kinds
(entries, check buttons, radio buttons, scales, comboboxes, labels) through state_sync,
with 0 and with 20 of the values changed, against the same writes done by hand in Python:
every registered variable set (every binding, last bound first), every label configured, under the
suppression flag. Every application writes every widget, so the floor does too.

The two alternate round by round; CPU time of this process; printed are the median times
and the median of the per-round ratios, with the target and the bar, for each case. Exits
with status 1 when a case is over the bar.

Needs a display: when DISPLAY is unset the script starts its own Xvfb.

    python benchmarks/bench_state_sync.py [--rounds N]
"""

from __future__ import annotations

import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from _support import Engine, display, rounds  # noqa: E402

TARGET, BAR = 0.5, 0.7
WIDGETS, CHANGED = 2000, 20
KINDS = ("entry", "check", "radio", "scale", "combo", "label")


def node(kind: str, i: int) -> tuple[dict, str]:
    """A widget node bound to one component key, and that key."""
    key = f"{kind}{i}"
    grid = {"manager": "grid", "row": i // 20, "column": i % 20}
    if kind == "entry":
        return {"widget": "tk.Entry", "component_key": key, "props": {"width": 6}, "layout": grid}, key
    if kind == "check":
        return {"widget": "tk.Checkbutton", "component_key": key, "layout": grid}, key
    if kind == "radio":
        return {"widget": "tk.Radiobutton", "props": {"group_key": key, "value": "a", "text": "a"},
                "layout": grid}, key
    if kind == "scale":
        return {"widget": "tk.Scale", "component_key": key, "props": {"from": 0, "to": 100}, "layout": grid}, key
    if kind == "combo":
        return {"widget": "ttk.Combobox", "component_key": key, "props": {"values": ["a", "b"], "width": 4},
                "layout": grid}, key
    return {"widget": "tk.Label", "component_key": key, "layout": grid}, key


def initial(kind: str, i: int):
    return {"check": False, "radio": "a", "scale": 5.0, "combo": "a"}.get(kind, f"v{i}")


def changed_value(kind: str, i: int, n: int):
    return {"check": n % 2 == 1, "radio": "ab"[n % 2], "scale": float(n % 100),
            "combo": "ab"[n % 2]}.get(kind, f"v{i}.{n}")


def page():
    nodes, keys, comp = [], [], {}
    for i in range(WIDGETS):
        kind = KINDS[i % len(KINDS)]
        n, key = node(kind, i)
        nodes.append(n)
        keys.append((kind, key, i))
        comp[key] = initial(kind, i)
    return nodes, keys, comp


def main() -> None:
    n_rounds = rounds("bench_state_sync", __doc__, 31)
    with display("bench_state_sync"):
        import tkinter as tk

        import zornkit.state_sync as state_sync
        from zornkit.gui import DiviReredODA

        nodes, keys, comp = page()
        comp["ui_page"] = "p"
        layout = {"pages": [{"id": "p", "title": "P", "sections": [{"id": "s", "title": "S", "widgets": nodes}]}]}
        root = tk.Tk()
        app = DiviReredODA(root=root, layout=layout, engine=Engine(comp), build=True)
        root.update()
        state_sync.apply_components_from_snap(app, dict(comp))
        targets = keys[:: WIDGETS // CHANGED][:CHANGED]  # spread over every kind

        # The floor's writes: per key, every variable of its list from the last bound to the
        # first (an entry's, bound twice, twice), then every label; each value in its
        # variable's form.
        def var_setter(var):
            if isinstance(var, tk.BooleanVar):
                return lambda v: var.set(bool(v))
            if isinstance(var, tk.IntVar):
                return lambda v: var.set(int(v))
            return lambda v: var.set(str(v))

        var_writes = []
        for key, variables in app._component_vars.items():
            var_writes += [(key, var_setter(v)) for v in reversed(variables)]
        label_writes = list(app._label_widgets.items())
        configure = tk.Label.configure

        counter = [0]

        def new_values(changed: bool):
            out = dict(comp)
            if changed:
                counter[0] += 1
                for kind, key, i in targets:
                    out[key] = changed_value(kind, i, counter[0])
            return out

        def run_sync(values):
            start = time.process_time()
            state_sync.apply_components_from_snap(app, values)
            return time.process_time() - start

        def run_floor(values):
            start = time.process_time()
            app._suppress = True
            try:
                for key, setter in var_writes:
                    if key in values:
                        setter(values[key])
                for key, label in label_writes:
                    if key in values:
                        configure(label, text=str(values[key]))
            finally:
                app._suppress = False
            return time.process_time() - start

        failed = False
        for changed in (False, True):
            for _ in range(3):
                values = new_values(changed)
                run_sync(values), run_floor(values)
            ratios, sync_t, floor_t = [], [], []
            for n in range(n_rounds):
                values = new_values(changed)
                if n % 2:
                    f, s = run_floor(values), run_sync(values)
                else:
                    s, f = run_sync(values), run_floor(values)
                sync_t.append(s)
                floor_t.append(f)
                ratios.append(s / f)
            assert app.engine._revision == 0, "the application wrote into the engine"
            ratio = statistics.median(ratios)
            verdict = "meets target" if ratio <= TARGET else "within bar" if ratio <= BAR else "OVER BAR"
            failed |= ratio > BAR
            print(f"snapshot apply, {WIDGETS} widgets of {len(KINDS)} kinds, {CHANGED if changed else 0} changed: "
                  f"{statistics.median(sync_t) * 1e6:.0f} us CPU; the same writes by hand in Python: "
                  f"{statistics.median(floor_t) * 1e6:.0f} us")
            print(f"ratio {ratio:.2f} (target <= {TARGET}, bar <= {BAR}): {verdict}")

        final = new_values(True)
        state_sync.apply_components_from_snap(app, final)
        for kind, key, i in targets:  # the application shows every changed value
            if kind == "label":
                shown, expected = app._label_widgets[key].cget("text"), final[key]
            else:
                shown = app._component_vars[key][-1].get()
                expected = {"check": bool, "scale": float}.get(kind, str)(final[key])
            assert shown == expected, (key, shown, final[key])
        root.destroy()
        sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
