"""Applying a snapshot of 2,000 components to a page of bound widgets of every kind
(entries, check buttons, radio groups, scales, spin boxes, comboboxes, option menus,
labels, text widgets, list boxes, tree views) where 20 values changed, spread over
those kinds, through state_sync, against a Python pass that diffs the 2,000 values
with the last ones and sets the widgets of the changed keys, alternating in one run
(median of the rounds). Both write the same widgets, whose variables carry the one
write trace the widget builders give them. Then the cost of setting a bound variable
and configuring a bound label against an entry's variable with only a write trace
like ours and the same label configured through tkinter's own configure.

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

TARGET, BAR = 1.0, 1.2
WIDGETS, CHANGED = 2000, 20
# One in every ten widgets of each light kind; the heavy kinds few, as on a real page.
LIGHT = ("entry", "check", "radio", "scale", "spin", "combo", "option", "label", "label", "entry")
HEAVY = {"text": 10, "listbox": 4, "tree": 6}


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
    if kind == "spin":
        return {"widget": "tk.Spinbox", "component_key": key, "props": {"from": 0, "to": 100, "width": 4},
                "layout": grid}, key
    if kind == "combo":
        return {"widget": "ttk.Combobox", "component_key": key, "props": {"values": ["a", "b"], "width": 4},
                "layout": grid}, key
    if kind == "option":
        return {"widget": "tk.OptionMenu", "component_key": key, "props": {"options": ["a", "b"]},
                "layout": grid}, key
    if kind == "label":
        return {"widget": "tk.Label", "component_key": key, "layout": grid}, key
    if kind == "text":
        return {"widget": "tk.Text", "component_key": key, "props": {"width": 8, "height": 2}, "layout": grid}, key
    if kind == "listbox":
        # Several list boxes on one page keep their own selections (no X selection export).
        return {"widget": "tk.Listbox", "id": key, "props": {"items": ["a", "b", "c"], "height": 3,
                                                             "exportselection": 0},
                "layout": grid}, "listbox_index"
    return {"widget": "ttk.Treeview", "component_key": key, "props": {"columns": ["a"], "rows_key": f"rows{i}",
                                                                      "height": 2}, "layout": grid}, f"rows{i}"


def initial(kind: str, i: int):
    return {"check": False, "radio": "a", "scale": 5.0, "spin": "3", "combo": "a", "option": "a",
            "listbox": 0, "tree": [{"a": str(i)}]}.get(kind, f"v{i}")


def changed_value(kind: str, i: int, n: int):
    return {"check": n % 2 == 1, "radio": "ab"[n % 2], "scale": float(n % 100), "spin": str(n % 100),
            "combo": "ab"[n % 2], "option": "ab"[n % 2], "listbox": n % 3,
            "tree": [{"a": f"{i}.{n}"}]}.get(kind, f"v{i}.{n}")


def page():
    kinds = [kind for kind, count in HEAVY.items() for _ in range(count)]
    kinds += [LIGHT[i % len(LIGHT)] for i in range(WIDGETS - len(kinds))]
    nodes, keys, comp = [], {}, {}
    for i, kind in enumerate(kinds):
        n, key = node(kind, i)
        nodes.append(n)
        keys.setdefault(kind, []).append((key, i))
        comp[key] = initial(kind, i)
    return nodes, keys, comp


def main() -> None:
    n_rounds = rounds("bench_state_sync", __doc__, 31)
    with display("bench_state_sync"):
        import tkinter as tk

        import zornkit.state_sync as state_sync
        import zornkit.widget_assembly as widget_assembly
        from zornkit.gui import DiviReredODA

        nodes, keys, comp = page()
        comp["ui_page"] = "p"
        layout = {"pages": [{"id": "p", "title": "P", "sections": [{"id": "s", "title": "S", "widgets": nodes}]}]}
        root = tk.Tk()
        app = DiviReredODA(root=root, layout=layout, engine=Engine(comp), build=True)
        root.update()
        state_sync.apply_components_from_snap(app, dict(comp))

        # The 20 changed keys, spread over every kind.
        per_kind = {"entry": 2, "check": 2, "radio": 2, "scale": 2, "spin": 1, "combo": 2, "option": 1,
                    "label": 3, "text": 2, "listbox": 1, "tree": 2}
        assert sum(per_kind.values()) == CHANGED
        targets = []
        for kind, count in per_kind.items():
            chosen = keys[kind][:: max(1, len(keys[kind]) // count)][:count]
            targets += [(kind, key, i) for key, i in chosen]

        # The floor's setters: what a hand-written pass writes for each changed key.
        def var_setter(var):
            if isinstance(var, tk.BooleanVar):
                return lambda v: var.set(bool(v))
            if isinstance(var, tk.IntVar):
                return lambda v: var.set(int(v))
            return lambda v: var.set(str(v))

        setters: dict = {}
        for key, variables in app._component_vars.items():
            distinct = {id(v): v for v in reversed(variables)}  # an entry's variable is registered twice
            setters[key] = [var_setter(v) for v in distinct.values()]
        for key, label in app._label_widgets.items():
            setters.setdefault(key, []).append(lambda v, w=label: w.config(text=str(v)))
        for key, text in app._text_widgets.items():
            def set_text(v, w=text):
                w.delete("1.0", "end")
                w.insert("1.0", str(v))
                w.edit_modified(False)
            setters.setdefault(key, []).append(set_text)
        for entry in app._listbox_registry.values():
            def select(v, w=entry["widget"]):
                w.selection_clear(0, "end")
                w.selection_set(int(v))
                w.see(int(v))
            setters.setdefault("listbox_index", []).append(select)
        for entry in app._tree_registry.values():
            def refill(rows, w=entry["tree"], cols=entry["col_ids"]):
                w.delete(*w.get_children())
                for row in rows:
                    w.insert("", "end", values=[row.get(c, "") for c in cols])
            setters.setdefault(entry["rows_key"], []).append(refill)
        last = dict(comp)

        counter = [0]

        def new_values():
            counter[0] += 1
            out = dict(comp)
            for kind, key, i in targets:
                out[key] = changed_value(kind, i, counter[0])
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
            for key, value in values.items():
                if last.get(key) != value:
                    last[key] = value
                    for setter in setters.get(key, ()):
                        setter(value)
            app._suppress = False
            return time.perf_counter() - start

        for _ in range(3):
            run_sync(), run_floor()
        ratios, sync_t, floor_t = [], [], []
        for n in range(n_rounds):
            if n % 2:
                f, s = run_floor(), run_sync()
            else:
                s, f = run_sync(), run_floor()
            sync_t.append(s)
            floor_t.append(f)
            ratios.append(s / f)
        assert app.engine._revision == 0, "the application wrote into the engine"
        final = new_values()
        state_sync.apply_components_from_snap(app, final)
        for kind, key, i in targets:  # the pass shows every changed value
            if kind in ("entry", "scale", "spin", "combo", "option", "check", "radio"):
                shown = app._component_vars[key][-1].get()
                expected = {"check": bool, "scale": float}.get(kind, str)(final[key])
                assert shown == expected, (key, shown, final[key])
        ratio = statistics.median(ratios)
        print(f"snapshot apply ({WIDGETS} widgets of {len(LIGHT) + len(HEAVY) - 1} kinds, {CHANGED} changed over "
              f"all kinds): {statistics.median(sync_t) * 1e6:.0f} us; Python diff-and-set pass: "
              f"{statistics.median(floor_t) * 1e6:.0f} us")
        print(f"ratio {ratio:.2f} (target <= {TARGET}, bar <= {BAR}): "
              f"{'meets target' if ratio <= TARGET else 'within bar' if ratio <= BAR else 'OVER BAR'}")

        # A bound variable against an entry's variable with one write trace like ours
        # (suppressed, as in a pass); a bound label against the same label configured
        # through tkinter's own configure.
        own_var = app._component_vars[keys["entry"][0][0]][-1]
        own_label = app._label_widgets[keys["label"][0][0]]
        # The same entry as the builder makes it without a component key, in the same grid; its
        # variable then gets one write trace like ours.
        import zornkit.leaf_widget_builders as leaf_widget_builders

        grid = own_label.master
        leaf_widget_builders.mount_native_widget(
            app, grid, {"widget": "tk.Entry", "layout": {"manager": "grid", "row": WIDGETS // 20 + 1,
                                                         "column": 0}}, {})
        other_var = grid.winfo_children()[-1]._zorn_var
        widget_assembly.trace_component_var(app, "elsewhere", other_var)

        def each(fn, count=2000):
            start = time.perf_counter()
            for j in range(count):
                fn(j)
            return (time.perf_counter() - start) / count

        app._suppress = True
        costs = {}
        for _ in range(5):
            for name, fn in (("var", lambda j: own_var.set(str(j))), ("var floor", lambda j: other_var.set(str(j))),
                             ("label", lambda j: own_label.config(text=str(j))),
                             ("label floor", lambda j: tk.Label.configure(own_label, text=str(j)))):
                costs.setdefault(name, []).append(each(fn))
        app._suppress = False
        for what in ("var", "label"):
            mine, floor = statistics.median(costs[what]), statistics.median(costs[f"{what} floor"])
            print(f"  {'set a bound variable' if what == 'var' else 'configure a bound label'}: {mine * 1e6:.1f} us "
                  f"against {floor * 1e6:.1f} us ({mine / floor:.2f}x)")
        root.destroy()


if __name__ == "__main__":
    main()
