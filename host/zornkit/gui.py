"""The Tk host application of the bench: builds the main window from the current screen spec, shows
pages, and brings the widgets in line with the engine whenever its revision changes.

Everything here runs on the Tk thread. Engine access from Tk callbacks and from the bench's request
thread goes through `gui.lock`; the bench hands GUI work to the Tk thread through `request_refresh`,
which only queues, and the Tk thread drains the queue on a timer.
"""

from __future__ import annotations

import importlib
import queue
import threading
import tkinter as tk
from tkinter import ttk

# Theme colours and fonts the chrome and page builders read from the host.
THEME = {
    "_bg": "#f5f6fa",
    "_main_fg": "#1e1e2e",
    "_mem_fg": "#5c5f77",
    "_expr_fg": "#6c6f85",
    "_display_bg": "#ffffff",
    "_display_border": "#d0d3e0",
}
FONTS = {
    "font_btn": ("TkDefaultFont", 11),
    "font_sec": ("TkDefaultFont", 10, "bold"),
    "font_expr": ("TkFixedFont", 12),
    "font_display": ("TkFixedFont", 26, "bold"),
}
# Theme keys of the spec (`theme` section) that override the host colours.
THEME_KEYS = {
    "_bg": "window_bg",
    "_main_fg": "main_display_fg",
    "_mem_fg": "memory_btn_fg",
    "_expr_fg": "expression_fg",
    "_display_bg": "display_bg",
    "_display_border": "display_border",
}
REFRESH_MS = 40


def _optional(name: str):
    """The module, or None when that very module is not installed."""
    try:
        return importlib.import_module(name)
    except ModuleNotFoundError as exc:
        if exc.name and (name == exc.name or name.startswith(exc.name + ".")):
            return None
        raise


def _sibling(name: str):
    return importlib.import_module("zornkit." + name)


class _PlainTokens:
    """Design tokens of a spec without a design system: no atmosphere, no elevation, no icon."""

    def atmosphere_chrome_patch(self, chrome):
        if not isinstance(chrome, dict):
            raise TypeError(f"chrome must be a dict, not {type(chrome).__name__}")
        return chrome

    def frame_elevation(self, level):
        if not isinstance(level, int):
            raise TypeError(f"level must be an int, not {type(level).__name__}")
        return {}

    def window_icon_path(self, *, use_library_default=True):
        return None

    def icon_spec(self, role):
        return None

    def button_text(self, pr, fallback):
        return str(pr["text"]) if "text" in pr else fallback

    def button_style(self, variant, pr):
        return {}


def design_tokens(layout):
    """`StyleTokens` of the spec when the design system is installed, else plain tokens."""
    module = _optional("zornkit.style_tokens")
    if module is None:
        return _PlainTokens()
    factory = getattr(module.StyleTokens, "from_layout", None)
    return factory(layout) if factory is not None else module.StyleTokens(layout)


class DiviReredODA:
    """Host GUI object: owns the root window, the engine, the lock and the widget registries."""

    def __init__(self, root: tk.Misc, engine, layout: dict | None = None, *, lock=None, build: bool = True):
        self.root = root
        self.engine = engine
        # Re-entrant: a Tk callback fired while the Tk thread holds the lock may write again.
        self.lock = lock if lock is not None else threading.RLock()
        self._suppress = False
        spec_setup = _sibling("spec_setup")
        self._layout = layout if layout is not None else spec_setup.get_screen_spec()
        self._design = design_tokens(self._layout)
        self._page_tuples = [(str(pid), str(title)) for pid, title in spec_setup.gui_all_pages_tuples()]
        self._current_pid = None
        self._last_rendered_revision = None
        self._mount_page_id = None
        self._refresh_queue: queue.SimpleQueue = queue.SimpleQueue()
        self._refresh_job = None
        theme = self._layout.get("theme") if isinstance(self._layout.get("theme"), dict) else {}
        for name, value in THEME.items():
            setattr(self, name, str(theme.get(THEME_KEYS[name]) or value))
        for name, value in FONTS.items():
            setattr(self, name, value)
        self.root.configure(bg=self._bg)
        self._apply_window_settings()
        self._apply_ttk_styles()
        self._set_window_icon()
        if build:
            self.build_window()

    # -- window ----------------------------------------------------------------------

    def _apply_window_settings(self) -> None:
        window = self._layout.get("window") if isinstance(self._layout.get("window"), dict) else {}
        title = window.get("title") or self._layout.get("title_bar") or "应用"
        self.root.title(str(title))
        size = window.get("minsize")
        if isinstance(size, list) and len(size) == 2:
            try:
                self.root.minsize(int(size[0]), int(size[1]))
            except (TypeError, ValueError, tk.TclError):
                pass

    def _apply_ttk_styles(self) -> None:
        module = _optional("zornkit.themed_styles")
        if module is not None:
            module.apply_ttk_styles_from_layout(self._layout)

    def _set_window_icon(self) -> None:
        """The ICO file first; Tk builds that cannot read ICO (X11) get the PNG through iconphoto."""
        path = self._design.window_icon_path()
        if path:
            try:
                self.root.iconbitmap(default=str(path))
                return
            except tk.TclError:
                pass
        emblem = _optional("zornkit.stock_emblem")
        png = getattr(emblem, "default_window_icon_png_path", None) if emblem is not None else None
        if png is None:
            return
        try:
            self._icon_image = tk.PhotoImage(master=self.root, file=str(png()))
            self.root.iconphoto(True, self._icon_image)
        except tk.TclError:
            pass

    def build_window(self) -> None:
        """Builds the whole window from the current spec and shows the start page."""
        snap = self._snapshot()
        _sibling("window_frame").build_shell(self, snap, dict(snap.get("components") or {}))
        self._last_rendered_revision = snap.get("revision")
        self._schedule_refresh()

    def _build_menubar(self) -> None:
        wiring = _optional("zornkit.command_wiring")
        if wiring is None or not hasattr(wiring, "build_menubar"):
            return
        chrome = self._layout.get("chrome") if isinstance(self._layout.get("chrome"), dict) else {}
        menubar = chrome.get("menubar") if isinstance(chrome.get("menubar"), dict) else {}
        wiring.build_menubar(self, menubar)

    def _build_page_from_json(self, inner, page: dict, components: dict) -> None:
        """Every section of the page as a frame of its own, its widget nodes mounted in order."""
        mount = _sibling("widget_assembly").mount_widget
        self._mount_page_id = str(page.get("id"))
        try:
            for section in page.get("sections") or []:
                if not isinstance(section, dict):
                    continue
                title = section.get("title")
                frame = (ttk.LabelFrame(inner, text=str(title)) if title else tk.Frame(inner, bg=self._bg))
                frame.pack(fill="x", padx=8, pady=4)
                for node in section.get("widgets") or []:
                    if isinstance(node, dict):
                        mount(self, frame, node, components)
            for node in page.get("widgets") or []:
                if isinstance(node, dict):
                    mount(self, inner, node, components)
        finally:
            self._mount_page_id = None

    # -- pages -----------------------------------------------------------------------

    def _show_page(self, page_id) -> None:
        """Shows a built page with its chrome; an id that names no built page changes nothing."""
        pid = str(page_id)
        wrap = getattr(self, "_page_wrap", {}).get(pid)
        if wrap is None:
            return
        previous = self._current_pid
        for other, frame in self._page_wrap.items():
            if other != pid:
                frame.pack_forget()
        wrap.pack(fill="both", expand=True)
        self._current_pid = pid
        _sibling("screen_bars").apply_page_chrome(self, pid)
        if previous is not None and previous != pid:
            lifecycle = _optional("zornkit.screen_lifecycle")
            if lifecycle is not None and lifecycle.page_wants_reload(self._layout, pid):
                lifecycle.reload_page_widgets(self, pid)

    def _goto(self, page_id: str) -> None:
        with self.lock:
            goto = getattr(self.engine, "goto", None)
            if callable(goto):
                goto(page_id)
            else:
                self.engine.merge_components(ui_page=page_id)
        self._show_page(page_id)
        self.request_refresh()

    def _on_nav(self, event=None):
        if self._suppress:
            return None
        lb = getattr(self, "_nav_lb", None)
        selection = lb.curselection() if lb is not None else ()
        pairs = getattr(self, "_nav_page_tuples", None) or self._page_tuples
        if not selection or selection[0] >= len(pairs):
            return None
        self._goto(str(pairs[selection[0]][0]))
        return None

    def _on_nav_wheel(self, event=None):
        lb = getattr(self, "_nav_lb", None)
        delta = getattr(event, "delta", 0) or 0
        if lb is None or not delta or lb.size() == 0:
            return "break"
        current = lb.curselection()
        index = current[0] if current else 0
        index = max(0, min(lb.size() - 1, index + (1 if delta < 0 else -1)))
        lb.selection_clear(0, "end")
        lb.selection_set(index)
        lb.activate(index)
        self._on_nav()
        return "break"

    # -- engine --------------------------------------------------------------------------

    def _snapshot(self) -> dict:
        with self.lock:
            return self.engine.snapshot()

    def _press(self, key, typewriter: bool = False) -> None:
        with self.lock:
            self.engine.press(str(key))
        self.refresh()

    def _flush_text_key(self, key) -> None:
        """Writes a multi-line text widget's content into its component."""
        widget = (getattr(self, "_text_widgets", None) or {}).get(key)
        if widget is None or self._suppress:
            return
        with self.lock:
            self.engine.merge_components(**{str(key): widget.get("1.0", "end-1c")})
        self.request_refresh()

    def _on_tree_select(self, key, event=None) -> None:
        tree = getattr(event, "widget", None) or getattr(self, "tree", None)
        if tree is None or self._suppress:
            return
        selection = tree.selection()
        with self.lock:
            self.engine.merge_components(**{str(key): selection[0] if selection else ""})
        self.request_refresh()

    def _on_notebook_tab_changed(self, event=None) -> None:
        if self._suppress:
            return
        notebook = getattr(event, "widget", None) or getattr(self, "notebook", None)
        if notebook is None:
            return
        self._mount_tab_title = notebook.tab(notebook.select(), "text")

    def _apply_step_bar(self, step) -> None:
        """Highlights the cells of the step bar up to `step` (1-based)."""
        labels = getattr(self, "_step_labels", None) or []
        for index, label in enumerate(labels, start=1):
            try:
                label.configure(fg="#e94560" if index <= int(step) else "#666666")
            except tk.TclError:
                pass

    # -- snapshot application --------------------------------------------------------------

    def request_refresh(self) -> None:
        """Asks the Tk thread to re-read the engine; safe from any thread (it only queues)."""
        self._refresh_queue.put(None)

    def _schedule_refresh(self) -> None:
        if self._refresh_job is None:
            self._refresh_job = self.root.after(REFRESH_MS, self._refresh_tick)

    def _refresh_tick(self) -> None:
        self._refresh_job = None
        drained = False
        while True:
            try:
                self._refresh_queue.get_nowait()
                drained = True
            except queue.Empty:
                break
        try:
            if drained or self._revision_changed():
                self.refresh()
        finally:
            self._schedule_refresh()

    def _revision_changed(self) -> bool:
        with self.lock:
            revision = getattr(self.engine, "_revision", None)
        return revision is not None and revision != self._last_rendered_revision

    def refresh(self) -> None:
        """Applies the engine's snapshot to the window when its revision changed since the last one."""
        snap = self._snapshot()
        revision = snap.get("revision")
        if revision == self._last_rendered_revision:
            return
        self._last_rendered_revision = revision
        self.apply_snapshot(snap)

    def apply_snapshot(self, snap: dict) -> None:
        components = dict(snap.get("components") or {})
        if hasattr(self, "display_var"):
            self.display_var.set(str(snap.get("display") or ""))
            self.expression_var.set(str(snap.get("expression_line") or ""))
        sync = _optional("zornkit.state_sync")
        if sync is not None:
            sync.apply_components_from_snap(self, components)
            return
        page = str(components.get("ui_page") or "").strip()
        if page and page != self._current_pid and page in getattr(self, "_page_wrap", {}):
            self._suppress = True
            try:
                self._show_page(page)
            finally:
                self._suppress = False
