"""Mounting a page of 500 plain widget nodes through widget_assembly.mount_widget,
against creating, placing and binding the same tkinter widgets directly in Python,
alternating in one run. pygubu building the same widgets from its UI definition is
printed beside it when installed (`pip install .[bench]`).

Needs a display: when DISPLAY is unset the script starts its own Xvfb.

    python benchmarks/bench_mount_page.py [--rounds N]
"""

from __future__ import annotations

import gc
import importlib.util
import statistics
import sys
import time
import types
from xml.sax.saxutils import escape

import _support
from _support import display, rounds

TARGET, BAR = 1.2, 1.5
ROWS = 50  # frames; each holds 9 widgets: 50 * (1 + 9) = 500 nodes
KEYS = "789456123"


# ---- the page --------------------------------------------------------------------------

def page_nodes() -> list[dict]:
    nodes = []
    for r in range(ROWS):
        children = []
        for c, key in enumerate(KEYS):
            kind = ("tk.Label", "tk.Button", "tk.Entry")[c % 3]
            node = {"widget": kind, "id": f"w{r}_{c}", "layout": {"manager": "grid", "row": 0, "column": c,
                                                                    "padx": 2, "pady": [1, 2]}}
            if kind == "tk.Label":
                node["props"] = {"text": f"L{r}.{c}", "width": 6}
            elif kind == "tk.Button":
                node["props"] = {"text": key, "width": 3}
                node["key"] = key
                node["bindings"] = [{"event": "<Enter>", "action": {"type": "set_component", "key": "hover",
                                                                    "value": key}}]
            else:
                node["props"] = {"width": 8}
                node["component_key"] = f"field_{r}_{c}"
            children.append(node)
        nodes.append({"widget": "tk.Frame", "id": f"row{r}", "layout": {"fill": "x", "pady": 1},
                      "children": children})
    return nodes


class Host(_support.Host):
    def __init__(self, root):
        super().__init__(root)
        # Button styles and captions of the host's plain design (the native button builder reads them).
        self._design = importlib.import_module("zornkit.gui")._PlainDesign()


def fallback_builders():
    """Minimal native builders for tk.Label/Button/Entry/Frame, used ONLY because
    zornkit.leaf_widget_builders is not installed."""
    import tkinter as tk

    import zornkit.command_wiring as cw
    import zornkit.widget_assembly as wa

    def mount_native_widget(gui, parent, node, comp):
        kind = node.get("widget")
        props = dict(node.get("props") or {})
        if kind == "tk.Frame":
            frame = tk.Frame(parent, **props)
            wa.finalize_widget(gui, frame, node)
            for child in node.get("children") or []:
                wa.mount_widget(gui, frame, child, comp)
            return True
        if kind == "tk.Label":
            wa.finalize_widget(gui, tk.Label(parent, **props), node)
            return True
        if kind == "tk.Button":
            command = cw.resolve_widget_command(gui, node)
            if command is not None:
                props["command"] = command
            wa.finalize_widget(gui, tk.Button(parent, **props), node)
            return True
        if kind == "tk.Entry":
            key = str(node.get("component_key") or "")
            var = tk.StringVar(parent, value=str(comp.get(key, "")))
            entry = tk.Entry(parent, textvariable=var, **props)
            wa.register_component_var(gui, key, var, entry)
            wa.trace_component_var(gui, key, var)
            wa.finalize_widget(gui, entry, node)
            return True
        return False

    module = types.ModuleType("zornkit.leaf_widget_builders")
    module.mount_native_widget = mount_native_widget
    return module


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
    import tkinter as tk

    gui = Host(root)
    page = tk.Frame(root)
    page.pack()
    widgets = {}
    comp_vars = {}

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

    style = gui._design.button_style("default", {})
    for node in nodes:
        frame = tk.Frame(page, bg=gui._bg)
        widgets[node["id"]] = frame
        frame.pack(fill="x", pady=1)
        for child in node["children"]:
            kind, props = child["widget"], dict(child["props"])
            # The options the native builders give each kind (colours and font of the host).
            if kind == "tk.Label":
                w = tk.Label(frame, bg=gui._bg, fg=gui._main_fg, font=gui.font_btn, **props)
            elif kind == "tk.Button":
                w = tk.Button(frame, command=press(child["key"]), font=gui.font_btn, bg=style["bg"], fg=style["fg"],
                              activebackground=style["activebackground"], activeforeground=style["fg"],
                              relief="flat", bd=0, highlightthickness=0, padx=0, **props)
                w.bind("<Enter>", hover(child["key"]))
            else:
                key = child["component_key"]
                var = tk.StringVar(frame, value="")
                w = tk.Entry(frame, textvariable=var, font=gui.font_btn, bg=gui._bg, fg=gui._main_fg,
                             insertbackground=gui._main_fg, relief="flat", **props)
                comp_vars.setdefault(key, []).append(var)
                var.trace_add("write", tracer(key, var))
            widgets[child["id"]] = w
            lay = child["layout"]
            w.grid(row=lay["row"], column=lay["column"], padx=lay["padx"], pady=tuple(lay["pady"]))
    page._keep = (widgets, comp_vars)
    return page


def pygubu_xml(nodes) -> str:
    def prop(name, value):
        return f'<property name="{name}">{escape(str(value))}</property>'

    parts = ['<?xml version="1.0" encoding="utf-8"?><interface version="1.2">',
             '<object class="tk.Frame" id="page"><layout manager="pack"/>']
    for node in nodes:
        parts.append(f'<child><object class="tk.Frame" id="{node["id"]}">'
                     '<layout manager="pack">' + prop("fill", "x") + prop("pady", 1) + '</layout>')
        for child in node["children"]:
            kind, props = child["widget"], child["props"]
            parts.append(f'<child><object class="{kind}" id="{child["id"]}">')
            parts.extend(prop(k, v) for k, v in props.items())
            if kind == "tk.Button":
                parts.append('<property name="command" type="command" cbtype="simple">on_press</property>')
                parts.append('<bind sequence="&lt;Enter&gt;" handler="on_enter" add=""/>')
            if kind == "tk.Entry":
                parts.append(f'<property name="textvariable">string:{child["component_key"]}</property>')
            lay = child["layout"]
            parts.append('<layout manager="grid">' + prop("row", lay["row"]) + prop("column", lay["column"])
                         + prop("padx", lay["padx"]) + prop("pady", "1 2") + '</layout>')
            parts.append('</object></child>')
        parts.append('</object></child>')
    parts.append('</object></interface>')
    return "".join(parts)


def build_pygubu(root, xml):
    import pygubu

    builder = pygubu.Builder()
    builder.add_from_string(xml)
    page = builder.get_object("page", root)
    builder.connect_callbacks({"on_press": lambda: None, "on_enter": lambda event=None: None})
    return page


def timed(fn, root, arg) -> float:
    gc.collect()
    start = time.perf_counter()
    page = fn(root, arg)
    root.update_idletasks()
    elapsed = time.perf_counter() - start
    page.destroy()
    root.update()
    return elapsed


def main() -> int:
    n_rounds = rounds("bench_mount_page", __doc__, 15)

    with display("bench_mount_page"):
        import tkinter as tk

        root = tk.Tk()
        if importlib.util.find_spec("zornkit.leaf_widget_builders") is None:
            sys.modules["zornkit.leaf_widget_builders"] = fallback_builders()
            builders = "minimal benchmark builders (zornkit.leaf_widget_builders not installed)"
        else:
            builders = "zornkit.leaf_widget_builders"
        have_pygubu = importlib.util.find_spec("pygubu") is not None
        nodes = page_nodes()
        xml = pygubu_xml(nodes) if have_pygubu else None
        count = sum(1 + len(n["children"]) for n in nodes)

        for fn, arg in ((build_mounted, nodes), (build_direct, nodes)):  # warm-up
            timed(fn, root, arg)
        mounted, direct, gubu = [], [], []
        for round_no in range(n_rounds):
            # Alternate which of the pair goes first, so drift in Tk or the X server hits both.
            if round_no % 2:
                direct.append(timed(build_direct, root, nodes))
                mounted.append(timed(build_mounted, root, nodes))
            else:
                mounted.append(timed(build_mounted, root, nodes))
                direct.append(timed(build_direct, root, nodes))
            if have_pygubu:
                gubu.append(timed(build_pygubu, root, xml))
        root.destroy()

    ratios = sorted(m / d for m, d in zip(mounted, direct))
    ratio = statistics.median(ratios)
    print(f"mount a page of {count} widget nodes ({builders})")
    print(f"  mount_widget     median {statistics.median(mounted) * 1e3:8.2f} ms")
    print(f"  direct tkinter   median {statistics.median(direct) * 1e3:8.2f} ms")
    if have_pygubu:
        print(f"  pygubu (UI def.) median {statistics.median(gubu) * 1e3:8.2f} ms "
              f"(ratio to direct {statistics.median(g / d for g, d in zip(gubu, direct)):.2f}x)")
    else:
        print("  pygubu           not installed (pip install .[bench])")
    verdict = "meets target" if ratio <= TARGET else "within bar" if ratio <= BAR else "OVER BAR"
    print(f"mount/direct ratio median {ratio:.3f}x  (target <= {TARGET}x, bar <= {BAR}x): {verdict}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
