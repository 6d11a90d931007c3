"""Building a page of native widgets with leaf_widget_builders, against making
the same tkinter widgets, variables and traces directly in Python.

The page: 240 nodes of entries bound to components (string variable, write
trace), list boxes, check buttons, radio groups, scales, spin boxes and labels,
each packed. Rounds alternate the builder and the floor; the page is destroyed
and the host registries reset between rounds, outside the timing.

Prints the median ratio builder / floor; target <= 1.2, bar <= 1.5. Needs a
display (an Xvfb of its own when there is none).
"""

import gc
import statistics
import sys
import time
import tkinter as tk
import tkinter.ttk as ttk

import _support

TARGET, BAR = 1.2, 1.5

ROWS = 40   # six widgets per row
ROUNDS = 41
LAYOUT = {"side": "top", "anchor": "w"}


class Host(_support.Host):
    def reset(self):
        for name in ("_widgets_by_id", "_component_vars", "_component_var_widgets", "_listbox_registry",
                     "_radio_groups", "_label_widgets"):
            self.__dict__.pop(name, None)


def page_nodes():
    nodes = []
    for i in range(ROWS):
        nodes += [
            {"widget": "tk.Entry", "id": f"e{i}", "component_key": f"entry_{i}", "layout": LAYOUT},
            {"widget": "tk.Listbox", "id": f"l{i}", "component_key": "lb", "layout": LAYOUT,
             "props": {"items": ["甲", "乙", "丙"], "height": 3}},
            {"widget": "tk.Checkbutton", "component_key": f"check_{i}", "layout": LAYOUT,
             "props": {"text": "选中"}},
            {"widget": "tk.Radiobutton", "layout": LAYOUT,
             "props": {"group_key": f"group_{i}", "value": "a", "text": "A"}},
            {"widget": "ttk.Scale", "component_key": f"scale_{i}", "layout": LAYOUT,
             "props": {"from": 0, "to": 10}},
            {"widget": "ttk.Spinbox", "component_key": f"spin_{i}", "layout": LAYOUT,
             "props": {"from": 1, "to": 9}},
        ]
    return nodes


def floor_page(parent, gui, comp):
    """The same widgets, variables, traces and bindings made directly."""
    def on_write(key, var, *args):
        if not gui._suppress:
            with gui.lock:
                gui.engine.merge_components(**{key: var.get()})

    def on_select(lb, event=None):
        sel = lb.curselection()
        if not gui._suppress and sel:
            with gui.lock:
                gui.engine.merge_components(listbox_index=sel[0], listbox_value=lb.get(sel[0]))

    keep = []
    for i in range(ROWS):
        var = tk.StringVar(parent, str(comp.get(f"entry_{i}", "")))
        entry = tk.Entry(parent, textvariable=var, width=40, font=gui.font_btn, bg=gui._bg, fg=gui._main_fg,
                         insertbackground=gui._main_fg, relief="flat")
        var.trace_add("write", lambda *a, k=f"entry_{i}", v=var: on_write(k, v, *a))
        entry.pack(**LAYOUT)
        lb = tk.Listbox(parent, width=30, height=3, font=gui.font_btn, selectmode="browse")
        lb.insert("end", "甲", "乙", "丙")
        lb.selection_set(0)
        lb.bind("<<ListboxSelect>>", lambda e, lb=lb: on_select(lb, e))
        lb.pack(**LAYOUT)
        check = tk.BooleanVar(parent, False)
        tk.Checkbutton(parent, text="选中", variable=check).pack(**LAYOUT)
        check.trace_add("write", lambda *a, k=f"check_{i}", v=check: on_write(k, v, *a))
        radio = tk.StringVar(parent, "a")
        radio.trace_add("write", lambda *a, k=f"group_{i}", v=radio: on_write(k, v, *a))
        tk.Radiobutton(parent, text="A", variable=radio, value="a", bg=gui._bg, fg=gui._main_fg,
                       selectcolor=gui._bg, font=gui.font_btn).pack(**LAYOUT)
        scale = tk.DoubleVar(parent, 0.0)
        ttk.Scale(parent, variable=scale, length=200, orient="horizontal", **{"from": 0.0, "to": 10.0}).pack(**LAYOUT)
        scale.trace_add("write", lambda *a, k=f"scale_{i}", v=scale: on_write(k, v, *a))
        spin = tk.StringVar(parent, "1")
        ttk.Spinbox(parent, textvariable=spin, width=8, **{"from": 1, "to": 9}).pack(**LAYOUT)
        spin.trace_add("write", lambda *a, k=f"spin_{i}", v=spin: on_write(k, v, *a))
        keep += [var, check, radio, scale, spin]
    return keep


def main():
    with _support.display("bench_native_widgets"):
        return run()


def run():
    try:
        root = tk.Tk()
    except tk.TclError as error:
        print(f"bench_native_widgets: no display ({error})")
        return 2
    import zornkit.leaf_widget_builders as lwb

    gui = Host(root)
    nodes = page_nodes()
    comp = {}

    def built():
        frame = tk.Frame(root)
        start = time.perf_counter()
        for node in nodes:
            lwb.mount_native_widget(gui, frame, node, comp)
        return time.perf_counter() - start, frame

    def floor():
        frame = tk.Frame(root)
        start = time.perf_counter()
        keep = floor_page(frame, gui, comp)
        return time.perf_counter() - start, (frame, keep)

    def settle(frame):
        frame.destroy()
        gui.reset()
        root.update()
        gc.collect()

    ratios, ours, theirs = [], [], []
    for round_no in range(ROUNDS):
        # Alternate which side goes first, so neither always inherits the other's leftovers.
        times = {}
        for side in ((built, floor) if round_no % 2 == 0 else (floor, built)):
            elapsed, made = side()
            settle(made if side is built else made[0])
            times[side] = elapsed
        ours.append(times[built])
        theirs.append(times[floor])
        ratios.append(times[built] / times[floor])
    root.destroy()
    print(f"bench_native_widgets: {len(nodes)} nodes per page, {ROUNDS} alternating rounds")
    print(f"  mount_native_widget  {statistics.median(ours) * 1e3:8.2f} ms per page")
    print(f"  tkinter directly     {statistics.median(theirs) * 1e3:8.2f} ms per page  (floor)")
    ratio = statistics.median(ratios)
    print(f"  median ratio         {ratio:8.2f}  (target <= {TARGET}, bar <= {BAR}): "
          f"{_support.verdict(ratio, TARGET, BAR)}")
    return 1 if ratio > BAR else 0


if __name__ == "__main__":
    sys.exit(main())
