"""Applying a snapshot of 2,000 components to a page of 2,000 bound widgets of six kinds
(entries, check buttons, radio buttons, scales, comboboxes, labels) through state_sync,
with 0 and with 20 of the values changed, against the writes the application makes done
by plain tkinter code: per key, every bound variable set through its `set` from the last
bound to the first (an entry's variable, bound twice, twice), then every label through
tkinter's `config(text=...)`, each value in its variable's form, under the suppression
flag. Every application writes every widget, so the floor does too. The same writes as
bare calls of the interpreter object (`globalsetvar`, `call`) are timed beside them, a
stronger floor that the ratio is shown against for information only.

The three alternate round by round; CPU time of this process; printed are the median
times and the median of the per-round ratios, for each case the ratio to the tkinter
writes with its target and bar. Exits with status 1 when a case is over the bar.

Needs a display: when DISPLAY is unset the script starts its own Xvfb.

    python benchmarks/bench_state_sync.py [--rounds N]
"""

from __future__ import annotations

import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from _support import Engine, display, rounds, verdict  # noqa: E402

TARGET, BAR = 0.75, 0.85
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

        def form(var, value):
            """The value in its variable's form, as the application writes it."""
            if isinstance(var, tk.BooleanVar):
                return bool(value)
            if isinstance(var, tk.IntVar):
                return int(value)
            return str(value)

        # The floor: the writes as plain tkinter code makes them. The labels' own
        # `config` notes the change for the size rule; tkinter's is the floor's.
        configure = tk.Label.config

        def tkinter_writes(values):
            for key, variables in app._component_vars.items():
                if key in values:
                    value = values[key]
                    for var in reversed(variables):
                        var.set(form(var, value))
            for key, label in app._label_widgets.items():
                if key in values:
                    configure(label, text=str(values[key]))

        # The stronger floor: the same writes as bare calls of the interpreter object.
        kinds = {tk.BooleanVar: bool, tk.IntVar: int}
        var_calls = [(key, [(var._tk.globalsetvar, var._name, kinds.get(type(var), str))
                            for var in reversed(variables)])
                     for key, variables in app._component_vars.items()]
        label_calls = [(key, label.tk.call, label._w) for key, label in app._label_widgets.items()]

        def interpreter_calls(values):
            for key, setters in var_calls:
                if key in values:
                    value = values[key]
                    for setvar, name, kind in setters:
                        setvar(name, kind(value))
            for key, call, path in label_calls:
                if key in values:
                    call(path, "configure", "-text", str(values[key]))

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

        def floor(writes):
            def run(values):
                start = time.process_time()
                app._suppress = True
                try:
                    writes(values)
                finally:
                    app._suppress = False
                return time.process_time() - start
            return run

        runs = (run_sync, floor(tkinter_writes), floor(interpreter_calls))
        failed = False
        for changed in (False, True):
            for _ in range(3):
                values = new_values(changed)
                for run in runs:
                    run(values)
            times = [[] for _ in runs]
            for n in range(n_rounds):
                values = new_values(changed)
                order = list(range(len(runs)))
                order = order[n % len(runs):] + order[:n % len(runs)]  # each goes first in turn
                for at in order:
                    times[at].append(runs[at](values))
            assert app.engine._revision == 0, "the application wrote into the engine"
            sync_t, tk_t, bare_t = times
            ratio = statistics.median(s / f for s, f in zip(sync_t, tk_t))
            bare_ratio = statistics.median(s / f for s, f in zip(sync_t, bare_t))
            failed |= ratio > BAR
            print(f"snapshot apply, {WIDGETS} widgets of {len(KINDS)} kinds, {CHANGED if changed else 0} changed: "
                  f"{statistics.median(sync_t) * 1e6:.0f} us CPU; the same writes through tkinter: "
                  f"{statistics.median(tk_t) * 1e6:.0f} us, as bare interpreter calls: "
                  f"{statistics.median(bare_t) * 1e6:.0f} us")
            print(f"  ratio to the tkinter writes {ratio:.2f} (target <= {TARGET}, bar <= {BAR}): "
                  f"{verdict(ratio, TARGET, BAR)}")
            print(f"  ratio to the bare interpreter calls {bare_ratio:.2f} (for information; no bar)")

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
