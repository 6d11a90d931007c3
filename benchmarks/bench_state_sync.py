"""Applying a snapshot of 2,000 components to a page of 2,000 bound widgets (entries,
check buttons, labels) where 20 values changed, through state_sync, against setting
those 20 widgets directly, alternating in one run (median of the rounds).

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

TARGET, BAR = 1.5, 3.0
WIDGETS, CHANGED = 2000, 20


def node(i):
    kind = ("tk.Entry", "tk.Checkbutton", "tk.Label")[i % 3]
    return {"widget": kind, "component_key": f"k{i}", "layout": {"manager": "grid", "row": i // 20,
                                                                 "column": i % 20}}


def main() -> None:
    n_rounds = rounds("bench_state_sync", __doc__, 31)
    with display("bench_state_sync"):
        import tkinter as tk

        from zornkit.gui import DiviReredODA
        import zornkit.state_sync as state_sync

        layout = {"pages": [{"id": "p", "title": "P", "sections": [
            {"id": "s", "title": "S", "widgets": [node(i) for i in range(WIDGETS)]}]}]}
        comp = {f"k{i}": (i % 3 == 1) if i % 3 == 1 else f"v{i}" for i in range(WIDGETS)}
        comp["ui_page"] = "p"
        root = tk.Tk()
        app = DiviReredODA(root=root, layout=layout, engine=Engine(comp), build=True)
        root.update()
        state_sync.apply_components_from_snap(app, dict(comp))
        changed = [f"k{i}" for i in range(0, WIDGETS, WIDGETS // CHANGED)]
        targets = []
        for key in changed:
            if key in app._label_widgets:
                targets.append((key, app._label_widgets[key], None))
            else:
                targets.append((key, None, app._component_vars[key][-1]))

        counter = [0]

        def new_values():
            counter[0] += 1
            out = dict(comp)
            for key, label, var in targets:
                out[key] = (counter[0] % 2 == 0) if isinstance(comp[key], bool) else f"{key}.{counter[0]}"
            return out

        def run_sync():
            values = new_values()
            start = time.perf_counter()
            state_sync.apply_components_from_snap(app, values)
            return time.perf_counter() - start

        def run_floor():
            values = new_values()
            start = time.perf_counter()
            app._suppress = True
            for key, label, var in targets:
                if label is not None:
                    label.config(text=str(values[key]))
                else:
                    var.set(values[key])
            app._suppress = False
            return time.perf_counter() - start

        for _ in range(3):
            run_sync(), run_floor()
        sync_t, floor_t = [], []
        for _ in range(n_rounds):
            sync_t.append(run_sync())
            floor_t.append(run_floor())
        assert app.engine._revision == 0, "the application wrote into the engine"
        ms, mf = statistics.median(sync_t), statistics.median(floor_t)
        ratio = ms / mf
        print(f"snapshot apply ({WIDGETS} widgets, {CHANGED} changed): {ms * 1e6:.0f} us; "
              f"direct writes of the {CHANGED}: {mf * 1e6:.0f} us")
        print(f"ratio {ratio:.2f} (target <= {TARGET}, bar <= {BAR}): "
              f"{'meets target' if ratio <= TARGET else 'within bar' if ratio <= BAR else 'OVER BAR'}")
        root.destroy()


if __name__ == "__main__":
    main()
