"""Recording stand-ins for the mounting layer and a host GUI object, for the window shell tests.

The stand-ins build real Tk widgets, so the shell modules can be checked against real Tk while the
calls they make into the mounting layer are recorded.
"""

from __future__ import annotations

import sys
import tkinter as tk
import types

_META = {"chrome_role", "textvariable"}


def pack_options(layout=None):
    if not layout:
        return {}
    out = {}
    for key in ("anchor", "side", "fill", "expand", "padx", "pady", "ipadx", "ipady"):
        if key in layout:
            value = layout[key]
            out[key] = tuple(value) if isinstance(value, list) else value
    return out


class Assembly:
    """widget_assembly stand-in: apply_layout, pack_options, mount_widget (frames, labels, buttons)."""

    def __init__(self):
        self.calls: list[tuple] = []
        self.module = types.ModuleType("zornkit.widget_assembly")
        self.module.apply_layout = self.apply_layout
        self.module.pack_options = pack_options
        self.module.mount_widget = self.mount_widget

    def apply_layout(self, widget, layout):
        self.calls.append(("apply_layout", widget, layout))
        if layout is not None and not isinstance(layout, dict):
            raise TypeError("layout must be a dict or None")
        if not layout:
            return
        manager = str(layout.get("manager", "pack")).lower()
        if manager == "place":
            widget.place(x=layout.get("x", 0), y=layout.get("y", 0))
        elif manager == "grid":
            widget.grid(row=layout.get("row", 0), column=layout.get("column", 0))
        else:
            opts = pack_options(layout)
            if opts:
                widget.pack(**opts)

    def mount_widget(self, gui, parent, node, comp):
        self.calls.append(("mount_widget", parent, node, comp))
        kind = node.get("widget")
        props = dict(node.get("props") or {})
        options = {k: v for k, v in props.items() if k not in _META}
        if props.get("textvariable") == "display":
            options["textvariable"] = gui.display_var
        elif props.get("textvariable") == "expression":
            options["textvariable"] = gui.expression_var
        cls = {"layout.frame": tk.Frame, "tk.Label": tk.Label, "tk.Button": tk.Button}.get(kind, tk.Label)
        widget = cls(parent, **options)
        if props.get("chrome_role") == "step_cell":
            widget._zorn_chrome_step = True
        widget._zk_node = node
        for child in node.get("children") or []:
            self.mount_widget(gui, widget, child, comp)
        self.apply_layout(widget, node.get("layout"))

    def names(self):
        return [c[0] for c in self.calls]

    def mounted(self):
        return [c[2] for c in self.calls if c[0] == "mount_widget"]


class Wiring:
    """command_wiring stand-in: resolve_action_callback knows only the named actions given."""

    def __init__(self, known=None):
        self.calls: list[tuple] = []
        self.known = known or {}
        self.module = types.ModuleType("zornkit.command_wiring")
        self.module.resolve_action_callback = self.resolve_action_callback

    def resolve_action_callback(self, gui, spec):
        self.calls.append((gui, spec))
        if isinstance(spec, dict):
            kind = spec.get("type")
            if kind == "nav_select":
                return lambda event=None: gui._on_nav(event)
            if kind == "nav_wheel":
                return lambda event=None: gui._on_nav_wheel(event)
            return None
        return self.known.get(spec)


class Design:
    """StyleTokens stand-in: an atmosphere patch that copies (or hands back) the chrome map."""

    def __init__(self, atmosphere=None, elevation=None):
        self.atmosphere = atmosphere or {}
        self.elevation = elevation or {}

    def atmosphere_chrome_patch(self, chrome):
        if not isinstance(chrome, dict):
            raise TypeError("chrome must be a dict")
        if not self.atmosphere:
            return chrome
        out = dict(chrome)
        if self.atmosphere.get("chrome") in ("minimal", "app_tool"):
            block = dict(out.get("menubar") or {})
            if block.get("visible") is None:
                block["visible"] = False
            out["menubar"] = block
        return out

    def frame_elevation(self, level):
        return dict(self.elevation.get(str(level)) or {})


class Gui:
    """A host GUI object with the members the shell reads, recording the host calls."""

    def __init__(self, root, layout, design=None, page_tuples=None):
        self.root = root
        self._layout = layout
        self._design = design or Design()
        pages = layout.get("pages") or []
        self._page_tuples = page_tuples if page_tuples is not None else [(str(p["id"]), str(p.get("title", p["id"]))) for p in pages]
        self._suppress = False
        self._bg = "#f0f0f0"
        self._main_fg = "#111111"
        self._mem_fg = "#555555"
        self._expr_fg = "#777777"
        self._display_bg = "#ffffff"
        self._display_border = "#cccccc"
        self.font_btn = ("TkDefaultFont", 10)
        self.font_sec = ("TkDefaultFont", 9)
        self.font_expr = ("TkDefaultFont", 11)
        self.font_display = ("TkDefaultFont", 20)
        self.events: list[tuple] = []
        self._current_pid = None

    def _build_menubar(self):
        self.events.append(("menubar",))

    def _build_page_from_json(self, inner, page, comp):
        self.events.append(("page", str(page["id"]), comp))
        tk.Label(inner, text=str(page.get("title", ""))).pack()

    def _show_page(self, pid):
        self.events.append(("show", pid, self._suppress))
        wrap = getattr(self, "_page_wrap", {}).get(pid)
        for other in getattr(self, "_page_wrap", {}).values():
            other.pack_forget()
        if wrap is not None:
            wrap.pack(fill="both", expand=True)
        self._current_pid = pid

    def _on_nav(self, event=None):
        self.events.append(("nav", event))

    def _on_nav_wheel(self, event=None):
        self.events.append(("wheel", event))


def install(monkeypatch, assembly=None, wiring=None):
    """Put the stand-ins in sys.modules; returns (assembly, wiring)."""
    assembly = assembly or Assembly()
    wiring = wiring or Wiring()
    monkeypatch.setitem(sys.modules, "zornkit.widget_assembly", assembly.module)
    monkeypatch.setitem(sys.modules, "zornkit.command_wiring", wiring.module)
    return assembly, wiring


def destroy_children(root):
    for child in root.winfo_children():
        child.destroy()
