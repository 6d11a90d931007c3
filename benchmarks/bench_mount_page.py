"""Mounting a page of about 500 widget nodes of mixed kinds (labels, buttons, entries, text
widgets, list boxes, comboboxes, check buttons, radio groups, scales, spin boxes, tree views,
notebooks with tabs, paned windows with panes) through widget_assembly.mount_widget, against
creating, placing, binding and tracing the same tkinter widgets directly in Python,
alternating in one run.

Times are the CPU time of this process (the X server's work is not in them), which other
load on the machine changes far less than the time on the clock.

Needs a display: when DISPLAY is unset the script starts its own Xvfb.

    python benchmarks/bench_mount_page.py [--rounds N]
"""

from __future__ import annotations

import gc
import importlib
import statistics
import sys
import time

import _support
from _support import display, rounds, verdict

TARGET, BAR = 1.1, 1.2
ROWS = 46  # frames of 9 leaves, every tenth a notebook and every tenth + 5 a paned window
KEYS = "789456123"
LEAVES = ("label", "button", "entry", "check", "radio", "scale", "combo", "spin", "label", "button", "entry",
          "text", "listbox", "tree")


# ---- the page --------------------------------------------------------------------------

def leaf(kind: str, r: int, c: int) -> dict:
    node = {"id": f"w{r}_{c}", "layout": {"manager": "grid", "row": 0, "column": c, "padx": 2, "pady": [1, 2]}}
    key = f"k{r}_{c}"
    if kind == "label":
        return {**node, "widget": "tk.Label", "props": {"text": f"L{r}.{c}", "width": 6}}
    if kind == "button":
        return {**node, "widget": "tk.Button", "key": KEYS[c], "props": {"text": KEYS[c], "width": 3},
                "bindings": [{"event": "<Enter>", "action": {"type": "set_component", "key": "hover",
                                                             "value": KEYS[c]}}]}
    if kind == "entry":
        return {**node, "widget": "tk.Entry", "component_key": key, "props": {"width": 8}}
    if kind == "check":
        return {**node, "widget": "tk.Checkbutton", "component_key": key, "props": {"text": "on"}}
    if kind == "radio":
        return {**node, "widget": "tk.Radiobutton", "props": {"group_key": f"g{r}", "value": str(c), "text": str(c)}}
    if kind == "scale":
        return {**node, "widget": "tk.Scale", "component_key": key, "props": {"from": 0, "to": 10, "length": 80}}
    if kind == "combo":
        return {**node, "widget": "ttk.Combobox", "component_key": key, "props": {"values": ["a", "b"], "width": 4}}
    if kind == "spin":
        return {**node, "widget": "tk.Spinbox", "component_key": key, "props": {"from": 0, "to": 9, "width": 3}}
    if kind == "text":
        return {**node, "widget": "tk.Text", "component_key": key, "props": {"width": 10, "height": 2}}
    if kind == "listbox":
        return {**node, "widget": "tk.Listbox", "props": {"width": 6, "height": 2}}
    return {**node, "widget": "ttk.Treeview", "component_key": key, "props": {"height": 2}}


def page_nodes() -> list[dict]:
    nodes = []
    for r in range(ROWS):
        if r % 10 == 0:
            tabs = [{"title": f"T{t}", "widgets": [leaf("entry", r, t * 4 + i) for i in range(4)]} for t in range(2)]
            nodes.append({"widget": "ttk.Notebook", "id": f"row{r}", "layout": {"fill": "x"},
                          "props": {"tabs": tabs}})
            continue
        if r % 10 == 5:
            nodes.append({"widget": "tk.PanedWindow", "id": f"row{r}", "layout": {"fill": "x"},
                          "children": [{"widget": "tk.Frame", "children": [leaf("label", r, p)]} for p in range(2)]})
            continue
        children = [leaf(LEAVES[(r + c) % len(LEAVES)], r, c) for c in range(len(KEYS))]
        nodes.append({"widget": "tk.Frame", "id": f"row{r}", "layout": {"fill": "x", "pady": 1},
                      "children": children})
    return nodes


def count(nodes) -> int:
    total = 0
    for node in nodes:
        total += 1 + count(node.get("children") or [])
        for tab in (node.get("props") or {}).get("tabs") or []:
            total += count(tab["widgets"])
    return total


class Host(_support.Host):
    def __init__(self, root):
        super().__init__(root)
        # The design tokens of the host (the native button builder reads their styles and captions).
        self._design = importlib.import_module("zornkit.style_tokens").StyleTokens.from_layout(self._layout)

    def _on_notebook_tab_changed(self, event=None):
        pass


# ---- the three ways of building it --------------------------------------------------------------

def build_mounted(root, nodes):
    import zornkit.widget_assembly as wa

    gui = Host(root)
    page = __import__("tkinter").Frame(root)
    page.pack()
    for node in nodes:
        wa.mount_widget(gui, page, node, {})
    return page


def build_direct(root, nodes):
    """The widgets the builders make, with the same classes, options, variables, write traces,
    commands, bindings and geometry, created with tkinter directly."""
    import tkinter as tk
    from tkinter import ttk

    gui = Host(root)
    page = tk.Frame(root)
    page.pack()
    widgets, comp_vars, groups = {}, {}, {}

    def press(key):
        return lambda: gui._press(key, typewriter=False)

    def hover(key):
        def on_enter(event=None):
            if not gui._suppress:
                with gui.lock:
                    gui.engine.merge_components(hover=key)
        return on_enter

    def tracer(key, var):
        def on_write(*_):
            if gui._suppress:
                return
            try:
                value = var.get()
            except tk.TclError:
                return
            with gui.lock:
                gui.engine.merge_components(**{key: value})
        return on_write

    def bound(key, var, widget=None, twice=False):
        comp_vars.setdefault(key, []).append(var)
        if twice:
            comp_vars[key].append(var)
        var.trace_add(("write", "unset"), tracer(key, var))
        if widget is not None:
            widget._var = var

    style = gui._design.button_style("default", {})
    base = dict(bg=gui._bg, fg=gui._main_fg, font=gui.font_btn)

    def make(parent, node):
        kind, props, key = node["widget"], dict(node.get("props") or {}), node.get("component_key")
        if kind == "tk.Label":
            w = tk.Label(parent, **base, **props)
        elif kind == "tk.Button":
            w = tk.Button(parent, command=press(node["key"]), font=gui.font_btn, bg=style["bg"], fg=style["fg"],
                          activebackground=style["activebackground"], activeforeground=style["fg"], relief="flat",
                          bd=0, highlightthickness=0, padx=0, **props)
            w.bind("<Enter>", hover(node["key"]))
        elif kind == "tk.Entry":
            var = tk.StringVar(parent, value="")
            w = tk.Entry(parent, textvariable=var, font=gui.font_btn, bg=gui._bg, fg=gui._main_fg,
                         insertbackground=gui._main_fg, relief="flat", **props)
            bound(key, var, w, twice=True)
        elif kind == "tk.Checkbutton":
            var = tk.BooleanVar(parent, value=False)
            w = tk.Checkbutton(parent, variable=var, **props)
            bound(key, var, w)
        elif kind == "tk.Radiobutton":
            group = props.pop("group_key")
            if group not in groups:
                groups[group] = tk.StringVar(parent, value=props["value"])
                bound(group, groups[group])
            w = tk.Radiobutton(parent, variable=groups[group], bg=gui._bg, fg=gui._main_fg, selectcolor=gui._bg,
                               font=gui.font_btn, **props)
        elif kind == "tk.Scale":
            var = tk.DoubleVar(parent, value=float(props["from"]))
            w = tk.Scale(parent, variable=var, orient="horizontal", **{"from_": float(props.pop("from")),
                                                                      "to": float(props.pop("to"))}, **props)
            bound(key, var, w)
        elif kind == "ttk.Combobox":
            var = tk.StringVar(parent, value=props["values"][0])
            w = ttk.Combobox(parent, textvariable=var, state="readonly", **props)
            bound(key, var, w)
        elif kind == "tk.Spinbox":
            var = tk.StringVar(parent, value=str(props["from"]))
            w = tk.Spinbox(parent, textvariable=var, **{"from_": props.pop("from")}, **props)
            bound(key, var, w)
        elif kind == "tk.Text":
            w = tk.Text(parent, font=gui.font_btn, wrap="word", bg=gui._bg, fg=gui._main_fg, **props)
            w.bind("<<Modified>>", lambda e: None)
        elif kind == "tk.Listbox":
            w = tk.Listbox(parent, font=gui.font_btn, selectmode="browse", **props)
            w.bind("<<ListboxSelect>>", lambda e: None)
        else:  # ttk.Treeview
            w = ttk.Treeview(parent, show="tree", selectmode="browse", **props)
            w.heading("#0", text="项目")
            w.column("#0", width=200, stretch=True)
            w.bind("<<TreeviewSelect>>", lambda e: None)
            comp_vars.setdefault(key, []).append(tk.StringVar(w, value=""))
        widgets[node["id"]] = w
        lay = node["layout"]
        w.grid(row=lay["row"], column=lay["column"], padx=lay["padx"], pady=tuple(lay["pady"]))
        return w

    for node in nodes:
        if node["widget"] == "ttk.Notebook":
            book = ttk.Notebook(page)
            book.pack(fill="x")
            for tab in node["props"]["tabs"]:
                frame = ttk.Frame(book, padding=8)
                content = tk.Frame(frame, bg="#1a1a2e")
                content.pack(fill="both", expand=True)
                for child in tab["widgets"]:
                    make(content, child)
                book.add(frame, text=tab["title"])
            book.bind("<<NotebookTabChanged>>", lambda e: None)
            widgets[node["id"]] = book
        elif node["widget"] == "tk.PanedWindow":
            paned = tk.PanedWindow(page, orient="horizontal", sashrelief="raised", bg=gui._bg)
            paned.pack(fill="x")
            for child in node["children"]:
                pane = tk.Frame(paned, bg=gui._bg)
                inner = tk.Frame(pane, bg=gui._bg)
                for leaf_node in child["children"]:
                    make(inner, leaf_node)
                paned.add(pane, minsize=80)
            widgets[node["id"]] = paned
        else:
            frame = tk.Frame(page, bg=gui._bg)
            widgets[node["id"]] = frame
            frame.pack(fill="x", pady=1)
            for child in node["children"]:
                make(frame, child)
    page._keep = (widgets, comp_vars, groups)
    return page


def timed(fn, root, arg) -> float:
    gc.collect()
    start = time.process_time()
    page = fn(root, arg)
    root.update_idletasks()
    elapsed = time.process_time() - start
    page.destroy()
    root.update()
    return elapsed


def main() -> int:
    n_rounds = rounds("bench_mount_page", __doc__, 15)

    with display("bench_mount_page"):
        import tkinter as tk

        root = tk.Tk()
        nodes = page_nodes()
        n_nodes = count(nodes)

        for fn, arg in ((build_mounted, nodes), (build_direct, nodes)):  # warm-up
            timed(fn, root, arg)
        mounted, direct = [], []
        for round_no in range(n_rounds):
            # Alternate which of the pair goes first, so drift in Tk or the X server hits both.
            if round_no % 2:
                direct.append(timed(build_direct, root, nodes))
                mounted.append(timed(build_mounted, root, nodes))
            else:
                mounted.append(timed(build_mounted, root, nodes))
                direct.append(timed(build_direct, root, nodes))
        root.destroy()

    ratios = sorted(m / d for m, d in zip(mounted, direct))
    ratio = statistics.median(ratios)
    print(f"mount a page of {n_nodes} widget nodes of mixed kinds")
    print(f"  mount_widget     median {statistics.median(mounted) * 1e3:8.2f} ms")
    print(f"  direct tkinter   median {statistics.median(direct) * 1e3:8.2f} ms")
    print(f"mount/direct ratio median {ratio:.3f}x  (target <= {TARGET}x, bar <= {BAR}x): "
          f"{verdict(ratio, TARGET, BAR)}")
    return 1 if ratio > BAR else 0


if __name__ == "__main__":
    sys.exit(main())
