"""The bench's Tk application: the host GUI object of the widget modules.

`DiviReredODA` owns the Tk root, the engine, the lock around GUI-side engine
writes, the current screen spec (`_layout`), the design tokens (`_design`), the
colours and fonts every builder reads and the suppression flag, and offers the
host methods the modules call back (key presses, navigation, text flushes, tree
and notebook events, the menu bar, page building and showing, the step bar).
The window itself, the colours and the snapshot application come from the
widget modules, which always ship with the host.

Usage:

    app = DiviReredODA()                      # own Tk root, current spec, shell built
    app.root.mainloop()

    app = DiviReredODA(root=tk_root, build=False)   # tests: an existing root, nothing built yet
    app.build()                                # or build pages one by one with _build_page_from_json

`layout` (a screen spec map) and `engine` may be passed in; by default the
current spec of `spec_setup` and a new `TkJsonEngine` on it are used; with
`window_icon=False` the window icon is left to the caller (`_set_window_icon()`,
which the bench calls once its window is drawn). `build()` hands the window to
`build_shell` of `zornkit.window_frame`.

Threads: everything here runs on the Tk thread. Engine access from Tk callbacks
and from the bench's request thread goes through `lock`; other threads ask for a
redraw with `request_refresh()`, which only queues, and the Tk thread drains the
queue on a timer and re-reads the engine whenever its revision changed.
"""

from __future__ import annotations

import contextlib
import importlib
import queue
import sys
import threading
import time
import tkinter as tk

from zornkit import shown_value

_STEP_ACTIVE = ("#0078d4", "#ffffff")
_TYPE_POLL_MS = 16
_REFRESH_MS = 40
# A resize that crosses a breakpoint re-packs or rebuilds the shell once the window
# has kept its new size this long, not at every step of a drag.
_RESPONSIVE_MS = 250
# The chrome blocks stacked in the root window, with their shown-by-default flag: a
# breakpoint that only shows or hides these re-packs them instead of rebuilding.
_PACKED_BLOCKS = (("header", True), ("step_bar", False), ("display_strip", True), ("toolbar", True))
# Registries a focused widget is found again in after a rebuild: by id, then by component key.
_FOCUS_REGISTRIES = ("_widgets_by_id", "_component_var_widgets", "_text_widgets")
# A window whose build takes longer than this many seconds tells, on stderr, each
# page it builds from then on and, at the end, the time the whole build took.
_PROGRESS_AFTER_S = 2.0


def _module(name: str):
    """zornkit.<name>, looked up at the call (tests may put another in its place)."""
    return importlib.import_module(f"zornkit.{name}")


def _tk_value(value):
    """The form of `value` handed to Tk, through the glue's one conversion; a value
    Tk cannot take (a lone surrogate, a str() that fails) raises TclError."""
    return _module("widget_assembly")._tk_value(value)


def _widget_list(held) -> list:
    """The widgets a registry holds under one key: a list of them, or one widget."""
    return held if isinstance(held, list) else [held]


def _widget_count(widget) -> int:
    """The widgets under `widget`, counted in Tk."""
    call, split = widget.tk.call, widget.tk.splitlist
    pending, total = [str(widget)], 0
    while pending:
        children = split(call("winfo", "children", pending.pop()))
        total += len(children)
        pending.extend(children)
    return total


class _BuildProgress:
    """The progress of one window build: silent while it is short; once it has taken
    longer than _PROGRESS_AFTER_S, one line per page built, then the time taken."""

    def __init__(self, pages: int):
        self._started = time.perf_counter()
        self._pages, self._built, self._told = pages, 0, False

    def _seconds(self) -> float:
        return time.perf_counter() - self._started

    def _telling(self) -> bool:
        """Whether the build tells its progress: from the first page past the threshold on."""
        self._told = self._told or self._seconds() > _PROGRESS_AFTER_S
        return self._told

    def page_built(self, title: str, inner) -> None:
        self._built += 1
        if self._telling():
            print(f"zornkit: building the window: page {self._built}/{self._pages} {title}, "
                  f"{_widget_count(inner)} widgets", file=sys.stderr, flush=True)

    def done(self) -> None:
        if self._telling():
            print(f"zornkit: window built in {self._seconds():.1f} s ({self._built} pages)",
                  file=sys.stderr, flush=True)


# The errors a value of the spec that Tk or a conversion refuses ends a build with.
_VALUE_ERRORS = (tk.TclError, ValueError, TypeError)
# How much of a wrong value a message shows.
_SHOWN_CHARS = 40


def _told(exc: BaseException, message: str) -> BaseException:
    """An error of the kind of `exc` with another message (of the documented kind
    when its own cannot be made from a message alone)."""
    try:
        return type(exc)(message)
    except Exception:  # e.g. a UnicodeError, which takes more than a message
        return next(kind for kind in (*_VALUE_ERRORS, AttributeError) if isinstance(exc, kind))(message)


def _located(exc: BaseException, where: str) -> BaseException:
    """`exc` told again with its place in the spec after its own message."""
    told = _told(exc, f"{exc} (at {where})")
    told.spec_place = where
    return told


def _is_pairs(value) -> bool:
    """Whether a list is one of key/value pairs, as a map may be written."""
    return isinstance(value, list) and all(isinstance(item, (list, str)) and len(item) == 2 for item in value)


def _object_or_empty(value) -> bool:
    return isinstance(value, dict) or not value


# The sections the window is built from, in the order the build reads them, with what
# each must be.
_SECTIONS = (
    (("atmosphere",), "an object", lambda v: _object_or_empty(v) or _is_pairs(v)),
    # a map or a text is read as the list of its keys or characters
    (("responsive",), "a list", lambda v: not v or isinstance(v, (list, dict, str))),
    (("window",), "an object", _object_or_empty),
    (("chrome",), "an object", _object_or_empty),
    *((("chrome", block), "an object or null", lambda v: v is None or isinstance(v, dict))
      for block in ("menubar", "header", "step_bar", "display_strip", "toolbar")),
    (("chrome", "main_paned"), "an object", _object_or_empty),
    (("chrome", "main_paned", "nav_pane"), "an object", _object_or_empty),
    (("chrome", "main_paned", "content_pane"), "an object", _object_or_empty),
    (("tk",), "an object", _object_or_empty),
    (("tk", "navigation"), "an object", _object_or_empty),
)


def _wrong_section(layout: dict, exc: BaseException) -> BaseException | None:
    """`exc` told as the first section of the wrong type, named with what it must be
    (same kind); None when every section has its type."""
    for path, expected, usable in _SECTIONS:
        owner, value = layout, None
        for key in path:
            if not isinstance(owner, dict) or key not in owner:
                break
            owner = value = owner[key]
        else:
            if not usable(value):
                return _told(exc, f"{'.'.join(path)}: expected {expected}, got {shown_value(value, _SHOWN_CHARS)}")
    return None


@contextlib.contextmanager
def _sections_told(layout: dict):
    """A build that fails on a section of the wrong type tells that section, not what
    Python met on the way; a value of the chrome that is refused is told with its
    path. An error already placed in the spec stays as it is."""
    try:
        yield
    except (*_VALUE_ERRORS, AttributeError) as exc:
        if hasattr(exc, "spec_place"):
            raise
        told = None if isinstance(exc, tk.TclError) else _wrong_section(layout, exc)
        if told is None and isinstance(exc, _VALUE_ERRORS):
            where = _field_named(layout.get("chrome"), str(exc), "chrome")
            told = _located(exc, where) if where is not None else None
        if told is None:
            raise
        raise told from exc


_BOUNDS = ("min_width", "max_width", "min_height", "max_height")


def _unreadable_bound(entries) -> str | None:
    """Where in the spec's `responsive` list the first bound without an integer form is."""
    if not isinstance(entries, list):
        return None
    for index, entry in enumerate(entries):
        bounds = entry.get("when") if isinstance(entry, dict) else None
        for name in _BOUNDS if isinstance(bounds, dict) else ():
            if name in bounds:
                try:
                    int(bounds[name])
                except (TypeError, ValueError):
                    return f"responsive[{index}].when.{name}"
    return None


def _between_marks(text: str) -> list[str]:
    """The stretches of `text` from each quote mark (' or ") to the next, both marks included."""
    marks = [at for at, char in enumerate(text) if char in "'\""]
    return [text[start:end + 1] for start, end in zip(marks, marks[1:])]


def _quoted_among(message: str, needles: list[str]) -> set[str]:
    """The needles found in `message`, each a text that starts and ends with a quote mark (a
    value quoted by Tk, a repr() of Python, an option name): in time linear in the message and
    the needles together, however many there are. The message is read as its stretches from
    one quote mark to the next: a needle without a mark inside is one of them, looked up; one
    with marks inside is a run of them, all found in one pass (Aho-Corasick over stretches)."""
    numbers: dict[str, int] = {}
    stretches = [numbers.setdefault(stretch, len(numbers)) for stretch in _between_marks(message)]
    found, runs = set(), []
    for needle in needles:
        parts = _between_marks(needle)
        if len(parts) == 1:
            if parts[0] in numbers:
                found.add(needle)
        elif all(part in numbers for part in parts):
            runs.append((needle, [numbers[part] for part in parts]))
    if not runs:
        return found
    # The automaton: a trie of the runs, each node with the longest proper suffix that is a node too.
    children: list[dict[int, int]] = [{}]
    ending: list[list[str]] = [[]]
    for needle, run in runs:
        node = 0
        for number in run:
            if number not in children[node]:
                children[node][number] = len(children)
                children.append({})
                ending.append([])
            node = children[node][number]
        ending[node].append(needle)
    suffix = [0] * len(children)
    level = list(children[0].values())  # each with the root as its suffix
    while level:
        below = []
        for node in level:
            for number, child in children[node].items():
                back = suffix[node]
                while back and number not in children[back]:
                    back = suffix[back]
                suffix[child] = children[back].get(number, 0)
                below.append(child)
        level = below
    seen = [False] * len(children)
    node = 0
    for number in stretches:
        while node and number not in children[node]:
            node = suffix[node]
        node = children[node].get(number, 0)
        at = node
        while at and not seen[at]:  # a node seen before had its suffixes seen too
            seen[at] = True
            found.update(ending[at])
            at = suffix[at]
    return found


def _field_named(node, message: str, path: str = "") -> str | None:
    """The path, within a widget node (below `path`), of the first value or option name
    that `message` quotes: the field a refusal of Tk or of a conversion was about.
    Walked without recursion: a spec may nest deeper than Python recurses. Every value
    is looked for in one pass over the message: a node of many values (a list of
    thousands) and a message that quotes them all cost time in proportion to their size."""
    fields = []  # (path, the ways the message may quote it), in the order of the walk
    pending = [(path, None, node)]
    while pending:
        at, key, value = pending.pop()
        if isinstance(key, str):  # an option Tk does not know
            fields.append((at, (f'"-{key}"',)))
        if isinstance(value, dict):
            pending.extend(reversed([(f"{at}.{k}" if at else str(k), k, v) for k, v in value.items()]))
        elif isinstance(value, list):
            pending.extend(reversed([(f"{at}[{i}]", None, v) for i, v in enumerate(value)]))
        elif isinstance(value, (str, int, float)) and not isinstance(value, bool) and str(value):
            text = str(value)
            if at:
                fields.append((at, (f'"{text}"', repr(text))))
    found = _quoted_among(message, [needle for _, needles in fields for needle in needles])
    return next((at for at, needles in fields if any(needle in found for needle in needles)), None)


def _widget_place(page: dict, section: dict, section_at: int, node_at: int, node: dict, exc) -> str:
    """Where a widget of a page is: the page, the section and the widget by their ids
    (by their places when they have none), and the field the error names."""
    def named(kind: str, owner: dict, places: str, at: int) -> str:
        return f"{kind} {str(owner['id'])!r}" if owner.get("id") else f"{places}[{at}]"

    parts = [f"page {str(page.get('id'))!r}", named("section", section, "sections", section_at),
             named("widget", node, "widgets", node_at)]
    field = _field_named(node, str(exc))
    if field is not None:
        parts.append(f"field {field}")
    return ", ".join(parts)


def _size_pair(value) -> tuple[int, int] | None:
    """[width, height] of a spec as two ints, else None."""
    if isinstance(value, list) and len(value) == 2:
        try:
            return int(value[0]), int(value[1])
        except (TypeError, ValueError, OverflowError):
            return None
    return None


def _max_extent() -> int:
    """The most pixels a window may have either way: X draws no larger (the glue's limit)."""
    return _module("widget_assembly")._TK_MAX_EXTENT


def _window_size_within(key: str, size: tuple[int, int] | None) -> tuple[int, int] | None:
    """A window size of the spec kept within what X can draw; one warning line when it was not."""
    if size is None:
        return None
    limit = _max_extent()
    kept = (min(size[0], limit), min(size[1], limit))
    if kept != size:
        print(f"zornkit: window.{key} {size[0]}x{size[1]} is larger than X can draw; "
              f"using {kept[0]}x{kept[1]}", file=sys.stderr)
    return kept


class DiviReredODA:
    """The Tk host application of the bench."""

    # A plain member to every reader and writer; each assignment is also told to Tcl,
    # where the component variables' write traces return at once while it is True.
    _suppress = _module("widget_assembly").SuppressFlag()

    def __init__(self, root: tk.Misc | None = None, *, layout: dict | None = None, engine=None,
                 build: bool = True, lock=None, window_icon: bool = True):
        # Every trace and callback reads these, so they exist before any widget.
        self._suppress = False
        # Re-entrant: a Tk callback fired while the Tk thread holds the lock may write again.
        self.lock = lock if lock is not None else threading.RLock()
        self.root = root if root is not None else tk.Tk()
        # Before the first widget: an X error ends no bench, whatever X refuses.
        _module("widget_assembly").install_x_error_net(self.root)
        if layout is None:
            layout = _module("spec_setup").get_screen_spec()
        self._layout = layout
        if engine is None:
            engine = _module("toolkit_driver").TkJsonEngine(layout)
        self.engine = engine
        with _sections_told(layout):
            self._design = _module("style_tokens").StyleTokens.from_layout(layout)
        self._page_tuples = [(str(p.get("id")), str(p.get("title", p.get("id"))))
                             for p in layout.get("pages") or [] if isinstance(p, dict)]
        self._init_theme()
        self._current_pid = None
        # The page and notebook tab that variables registered while mounting belong to.
        self._mount_page_id = None
        self._mount_tab_title = None
        self._typing_job = None
        self._typer = None
        self._build_progress = None  # while the window is built
        self._typed = queue.SimpleQueue()
        self._last_rendered_revision = None
        self._refresh_requests: queue.SimpleQueue = queue.SimpleQueue()
        self._refresh_job = None
        # Responsive chrome: the spec's breakpoint the window is laid out for, the
        # visibility overrides the shell was built with, the stacked blocks the
        # breakpoint hides (built, left unpacked), the pending re-check after a resize.
        self._responsive_breakpoint = None
        self._responsive_chrome_state = {}
        self._responsive_hidden = frozenset()
        self._responsive_job = None
        self._opening_size = None
        self._apply_window_settings()
        self._apply_ttk_styles()
        if window_icon:  # else the caller sets it, e.g. once the window is drawn
            self._set_window_icon()
        # What the widget modules add to the host from here on belongs to one
        # shell build; a rebuild drops it.
        self._host_members = frozenset(vars(self)) | {"_host_members", "_icon_image"}
        if build:
            self.build()

    # -- theme ------------------------------------------------------------------

    def _init_theme(self) -> None:
        theme = self._design.theme_flat
        self._bg = theme["window_bg"]
        self._main_fg = theme["main_display_fg"]
        self._mem_fg = theme["memory_btn_fg"]
        self._expr_fg = theme["expression_fg"]
        self._display_bg = theme["display_bg"]
        self._display_border = theme["display_border"]
        # Named Tk fonts: every widget refers to one font instead of Tk parsing
        # and matching a font description for each widget it creates.
        self.font_btn = self._named_font("ZornButton", "Helvetica", 12)
        self.font_sec = self._named_font("ZornSection", "Helvetica", 10, "bold")
        self.font_expr = self._named_font("ZornExpression", "Helvetica", 12)
        self.font_display = self._named_font("ZornDisplay", "Helvetica", 24, "bold")

    def _named_font(self, name: str, family: str, size: int, weight: str = "normal"):
        from tkinter import font as tkfont

        # Created once per interpreter and never deleted, so widgets of an earlier
        # host keep their font when that host object goes away.
        if name not in tkfont.names(self.root):
            self.root.tk.call("font", "create", name, "-family", family, "-size", size, "-weight", weight)
        return tkfont.Font(root=self.root, name=name, exists=True)

    # -- window -----------------------------------------------------------------------

    def _apply_window_settings(self) -> None:
        """`minsize` bounds the window; `size` is the size it opens with."""
        window = self._layout.get("window") if isinstance(self._layout.get("window"), dict) else {}
        minsize = _window_size_within("minsize", _size_pair(window.get("minsize")))
        size = _window_size_within("size", _size_pair(window.get("size")))
        # Without a window manager Tk gives the window whatever its content asks for,
        # and an outside resize whatever size it names.
        _module("widget_assembly")._tk_hold_window(self.root)
        try:
            if minsize:
                self.root.minsize(*minsize)
            if size:
                self.root.geometry("{}x{}".format(*size))
                self._opening_size = size
        except tk.TclError:
            pass

    def _apply_ttk_styles(self) -> None:
        _module("themed_styles").apply_ttk_styles_from_layout(self._layout)

    def _set_window_icon(self) -> None:
        """The ICO file first; Tk builds that cannot read ICO (X11) get the PNG through iconphoto."""
        try:
            path = self._design.window_icon_path()
        except OSError as exc:
            # The icon is decoration: a cache folder or file that cannot be used
            # (read-only, a directory or a file in the way) must not stop the window.
            print(f"zornkit: window icon cache unusable ({exc}); using the PNG icon", file=sys.stderr)
            path = None
        if path:
            try:
                self.root.iconbitmap(default=_tk_value(str(path)))
                return
            except tk.TclError:
                pass
        png_path = _module("stock_emblem").default_window_icon_png_path()
        try:
            self._icon_image = tk.PhotoImage(master=self.root, file=_tk_value(str(png_path)))
            self.root.iconphoto(True, self._icon_image)
        except tk.TclError:
            pass

    # -- building -------------------------------------------------------------------

    def build(self) -> None:
        """Builds the whole window from the current spec and shows the start page; a long
        build tells its progress on stderr."""
        self._build_progress = _BuildProgress(len(self._page_tuples))
        try:
            with _sections_told(self._layout):
                self._build()
            self._build_progress.done()
        finally:
            self._build_progress = None

    def _build(self) -> None:
        snap = self.engine.snapshot()
        components = snap.get("components") or {}
        self.root.title(_tk_value(str((self._layout.get("window") or {}).get("title") or "Zorn")))
        self.root.configure(bg=_tk_value(self._bg))
        # A classic radio button's focus ring, while it has no focus, in the window's
        # colour rather than a grey frame around it (its builder sets no such option).
        self.root.option_add("*Radiobutton.highlightBackground", _tk_value(self._bg))
        self._last_rendered_revision = snap.get("revision")
        self._schedule_refresh()
        self._provide_nav_list()
        state = self._responsive_state(*self._window_size())
        self._responsive_hidden = self._hidden_blocks(state)
        # The blocks this breakpoint hides are built all the same and kept
        # unpacked, so that crossing back only re-packs them.
        self._responsive_chrome_state = {name: value for name, value in state.items()
                                         if name not in self._responsive_hidden}
        _module("window_frame").build_shell(self, snap, components)
        self._watch_window_size()

    # -- responsive chrome -------------------------------------------------------------

    def _window_size(self) -> tuple[int, int]:
        """The window's size; before it is first shown, the size it opens with."""
        root = self.root
        if self._opening_size is not None:
            size, self._opening_size = self._opening_size, None
            return size
        if root.winfo_ismapped():
            return root.winfo_width(), root.winfo_height()
        width, height = root.wm_minsize()
        return max(width, root.winfo_reqwidth()), max(height, root.winfo_reqheight())

    def _breakpoint(self, width: int, height: int):
        try:
            return self._design.match_breakpoint(width, height)
        except (ValueError, TypeError) as exc:
            where = _unreadable_bound(self._layout.get("responsive"))
            if where is None:
                raise
            raise _located(exc, where) from exc

    def _responsive_state(self, width: int, height: int) -> dict:
        """Chrome visibility for a window of this size: the `apply` patch of the spec's
        responsive entry that the size matches, as block name -> `visible` (the
        navigation pane inside main_paned as "nav_pane")."""
        name = self._responsive_breakpoint = self._breakpoint(width, height)
        entries = self._layout.get("responsive")
        if name is None or not isinstance(entries, list):
            return {}
        entry = next((e for e in entries if isinstance(e, dict)
                      and str(e.get("id") or e.get("name") or "bp") == name), None)
        patch = entry.get("apply") if entry is not None else None
        if not isinstance(patch, dict):
            return {}
        state = {}
        for block, settings in self._design.responsive_apply(patch).items():
            if not isinstance(settings, dict):
                continue
            if "visible" in settings:
                state[block] = settings["visible"]
            nav_pane = settings.get("nav_pane") if block == "main_paned" else None
            if isinstance(nav_pane, dict) and "visible" in nav_pane:
                state["nav_pane"] = nav_pane["visible"]
        return state

    def _hidden_blocks(self, state: dict) -> frozenset:
        """The stacked chrome blocks hidden under these overrides, by the shell's own
        rule: atmosphere defaults, then the spec's flags, then the overrides."""
        chrome_visible = _module("window_frame").chrome_visible
        chrome = self._layout.get("chrome")
        patched = self._design.atmosphere_chrome_patch(chrome if chrome else {})
        hidden = set()
        for name, default in _PACKED_BLOCKS:
            block = patched.get(name)
            if name in state and isinstance(block, dict):
                block = dict(block, visible=state[name])
            if not chrome_visible(block, default=default):
                hidden.add(name)
        return frozenset(hidden)

    def _repack_for(self, state: dict) -> bool:
        """Shows and hides the stacked chrome blocks for a new breakpoint when that is
        all it changes and every block it shows was built; False when the shell must
        be built again."""
        blocks = getattr(self, "_chrome_blocks", None)
        if not blocks:
            return False
        stacked = {name for name, _ in _PACKED_BLOCKS}
        if ({k: v for k, v in state.items() if k not in stacked}
                != {k: v for k, v in self._responsive_chrome_state.items() if k not in stacked}):
            return False
        hidden = self._hidden_blocks(state)
        if any(name not in hidden and name not in blocks for name in stacked):
            return False
        self._responsive_hidden = hidden
        self._apply_chrome(self._current_pid)
        return True

    def _apply_chrome(self, page_id) -> None:
        """The page's chrome, less the blocks the window's breakpoint hides."""
        _module("screen_bars").apply_page_chrome(self, page_id)
        blocks = getattr(self, "_chrome_blocks", None) or {}
        for name in self._responsive_hidden:
            frame = blocks[name][0] if name in blocks else None
            manager = frame.winfo_manager() if frame is not None else ""
            if manager in ("pack", "grid", "place"):
                getattr(frame, f"{manager}_forget")()

    def _watch_window_size(self) -> None:
        """An unplaced frame that spans the window reports its resizes (a binding on the
        root would see every widget's <Configure>); it goes with the shell it watches."""
        probe = tk.Frame(self.root, bg=_tk_value(self._bg))
        probe.place(x=0, y=0, relwidth=1.0, relheight=1.0)
        probe.lower()
        probe.bind("<Configure>", self._on_window_resize)
        self._size_probe = probe

    def _on_window_resize(self, event) -> None:
        if self._breakpoint(event.width, event.height) == self._responsive_breakpoint:
            return
        if self._responsive_job is not None:
            self.root.after_cancel(self._responsive_job)
        self._responsive_job = self.root.after(_RESPONSIVE_MS, self._apply_responsive)

    def _apply_responsive(self) -> None:
        """The window settled across a breakpoint: the shell is built again for it."""
        self._responsive_job = None
        probe = getattr(self, "_size_probe", None)
        if probe is None or not probe.winfo_exists():
            return  # the window was taken down meanwhile
        width, height = self.root.winfo_width(), self.root.winfo_height()
        if self._breakpoint(width, height) == self._responsive_breakpoint:
            return
        if not self._repack_for(self._responsive_state(width, height)):
            self._rebuild()

    def _rebuild(self) -> None:
        """Builds the window again from scratch; the widgets show the engine's state, and
        the focused widget, its insertion cursor and the page's scroll position come back."""
        focus, scroll = self._focus_place(), self._page_scroll()
        for child in self.root.winfo_children():
            child.destroy()
        self.root.configure(menu="")
        for name in set(vars(self)) - self._host_members:
            delattr(self, name)
        self._current_pid = None
        self.build()
        self._restore_page_scroll(scroll)
        self._restore_focus(focus)

    def _focus_place(self):
        """(registry, key, position, insertion cursor) of the focused widget, found in
        the registries it can be found again in; None when it is in none."""
        try:
            widget = self.root.focus_get()
        except KeyError:  # a Tk-internal window (a combobox's list) holds the focus
            return None
        if widget is None:
            return None
        for registry in _FOCUS_REGISTRIES:
            for key, held in list((getattr(self, registry, None) or {}).items()):
                found = _widget_list(held)
                if widget in found:
                    try:
                        cursor = widget.index("insert")
                    except (tk.TclError, AttributeError):
                        cursor = None
                    return registry, key, found.index(widget), cursor
        return None

    def _restore_focus(self, place) -> None:
        if place is None:
            return
        registry, key, position, cursor = place
        found = _widget_list((getattr(self, registry, None) or {}).get(key))
        widget = found[position] if position < len(found) else None
        if widget is None:
            return
        try:
            widget.focus_set()
            if cursor is not None and hasattr(widget, "icursor"):
                widget.icursor(_tk_value(cursor))
            elif cursor is not None and hasattr(widget, "mark_set"):
                widget.mark_set("insert", _tk_value(cursor))
                widget.see("insert")
        except tk.TclError:
            pass

    def _page_canvas(self):
        """The canvas the shown page scrolls in, None when its page does not scroll."""
        inner = (getattr(self, "_page_inner", None) or {}).get(self._current_pid)
        canvas = getattr(inner, "master", None)
        return canvas if isinstance(canvas, tk.Canvas) else None

    def _page_scroll(self):
        canvas = self._page_canvas()
        return canvas.canvasy(0) if canvas is not None else None

    def _restore_page_scroll(self, top) -> None:
        """Scrolls the shown page back to `top` pixels down, once its content has its size."""
        canvas = self._page_canvas()
        if not top or canvas is None:
            return
        self.root.update_idletasks()
        box = canvas.bbox("all")
        if not box or box[3] <= box[1]:
            return
        canvas.configure(scrollregion=_tk_value(box))
        canvas.yview_moveto((top - box[1]) / (box[3] - box[1]))

    def _provide_nav_list(self) -> None:
        """A navigation pane with widgets of its own gets no list from the shell, yet
        the start-page selection, the wheel binding and the snapshot sync select pages
        on `_nav_lb`: the host keeps an unplaced list of all pages for them."""
        chrome = self._layout.get("chrome")
        paned = chrome.get("main_paned") if isinstance(chrome, dict) else None
        nav_pane = paned.get("nav_pane") if isinstance(paned, dict) else None
        widgets = nav_pane.get("widgets") if isinstance(nav_pane, dict) else None
        if not (isinstance(widgets, list) and widgets):
            return
        current = getattr(self, "_nav_lb", None)
        if current is not None and current.winfo_exists():
            return
        listbox = tk.Listbox(self.root, width=1, height=max(1, len(self._page_tuples)), exportselection=False)
        for _, title in self._page_tuples:
            listbox.insert("end", _tk_value(title))
        self._nav_lb = listbox

    def _build_menubar(self) -> None:
        chrome = self._layout.get("chrome")
        block = chrome.get("menubar") if isinstance(chrome, dict) else None
        _module("command_wiring").build_menubar(
            self, block if isinstance(block, dict) else {})

    def _build_page_from_json(self, inner, page: dict, components: dict) -> None:
        """Mounts the page's sections, one titled frame each, into `inner`."""
        assembly = _module("widget_assembly")
        mount_widget = assembly.mount_widget
        self._mount_page_id = str(page.get("id"))
        # Widgets are packed after the one packed last into their parent, so Tk
        # does not walk a long section's list for each of them.
        outer_tails, assembly._pack_tails = getattr(assembly, "_pack_tails", None), {}
        try:
            for section_at, section in enumerate(page.get("sections") or []):
                if not isinstance(section, dict):
                    continue
                frame = tk.LabelFrame(inner, text=_tk_value(str(section.get("title") or "")), bg=_tk_value(self._bg),
                                      fg=_tk_value(self._mem_fg), font=self.font_sec)
                frame.pack(fill="x", padx=8, pady=4)
                assembly._tk_fit(frame)
                for node_at, node in enumerate(section.get("widgets") or []):
                    if isinstance(node, dict):
                        try:
                            mount_widget(self, frame, node, components)
                        except _VALUE_ERRORS as exc:
                            raise _located(exc, _widget_place(page, section, section_at, node_at, node, exc)) from exc
        finally:
            self._mount_page_id = None
            assembly._pack_tails = outer_tails
        if self._build_progress is not None:
            self._build_progress.page_built(str(page.get("title", page.get("id"))), inner)

    def _show_page(self, page_id: str) -> None:
        """Shows one page of the page host and hides the others."""
        wraps = getattr(self, "_page_wrap", None) or {}
        if wraps and page_id not in wraps:
            return  # an id that names no page (a reset's empty ui_page) keeps the page shown
        for pid, wrap in wraps.items():
            if pid != page_id:
                wrap.pack_forget()
        if page_id in wraps:
            wraps[page_id].pack(fill="both", expand=True)
        previous, self._current_pid = self._current_pid, page_id
        if getattr(self, "_chrome_blocks", None) is not None:
            self._apply_chrome(page_id)
        if previous is not None and previous != page_id and page_id in wraps:
            screen_lifecycle = _module("screen_lifecycle")
            if screen_lifecycle.page_wants_reload(self._layout, page_id):
                screen_lifecycle.reload_page_widgets(self, page_id)

    # -- engine to display ----------------------------------------------------------------

    def request_refresh(self) -> None:
        """Asks the Tk thread to re-read the engine; safe from any thread (it only queues)."""
        self._refresh_requests.put(None)

    def _schedule_refresh(self) -> None:
        if self._refresh_job is None:
            self._refresh_job = self.root.after(_REFRESH_MS, self._refresh_tick)

    def _refresh_tick(self) -> None:
        self._refresh_job = None
        try:
            while True:
                self._refresh_requests.get_nowait()
        except queue.Empty:
            pass
        try:
            with self.lock:
                revision = getattr(self.engine, "_revision", None)
                if revision is None:
                    revision = self.engine.snapshot().get("revision")
            if revision != self._last_rendered_revision:
                self._refresh()
        finally:
            self._schedule_refresh()

    def _refresh(self, typewriter: bool = False) -> None:
        """Brings the widgets in line with a new engine snapshot."""
        with self.lock:
            snap = self.engine.snapshot()
        self._last_rendered_revision = snap.get("revision")
        components = snap.get("components") or {}
        _module("state_sync").apply_components_from_snap(self, components)
        display = str(snap.get("display", ""))
        try:
            if hasattr(self, "expression_var"):
                self.expression_var.set(_tk_value(snap.get("expression_line") or ""))
            if hasattr(self, "display_var"):
                if typewriter:
                    self._type_display(_tk_value(display))
                else:
                    self.display_var.set(_tk_value(display))
        except tk.TclError:  # a text Tk cannot take leaves the strip as it was
            pass

    def _type_display(self, text: str) -> None:
        """Shows the display text one character at a time: the player types on
        its own thread, and what it typed is shown from the Tk thread."""
        if self._typer is None:
            self._typer = _module("keystroke_replay").TypingPlayer(self._typed.put, self._typed.put)
        self._typer.stop()
        while not self._typed.empty():  # what the stopped playback typed
            self._typed.get_nowait()
        self._typer.play(text)
        if self._typing_job is None:
            self._typing_job = self.root.after(_TYPE_POLL_MS, self._show_typed)

    def _show_typed(self) -> None:
        self._typing_job = None
        latest = None
        while not self._typed.empty():
            latest = self._typed.get_nowait()
        if latest is not None:
            self.display_var.set(latest)
        thread = self._typer._thread if self._typer is not None else None
        if (thread is not None and thread.is_alive()) or not self._typed.empty():
            self._typing_job = self.root.after(_TYPE_POLL_MS, self._show_typed)

    # -- host methods the modules call ------------------------------------------------------

    def _press(self, key, typewriter: bool = False):
        """A key of the keypad: pressed on the engine, then shown."""
        with self.lock:
            self.engine.press(str(key))
        self._refresh(typewriter=typewriter)

    def _on_nav(self, event=None):
        """Selection in the navigation list: go to that page."""
        if self._suppress:
            return
        listbox = getattr(self, "_nav_lb", None)
        if listbox is None:
            return
        chosen = listbox.curselection()
        pages = getattr(self, "_nav_page_tuples", None) or self._page_tuples
        if not chosen or chosen[0] >= len(pages):
            return
        self._goto(pages[chosen[0]][0])

    def _goto(self, page_id: str) -> None:
        action_driver = _module("action_driver")
        with self.lock:
            action_driver.layout_goto(self.engine, page_id)
        self._show_page(page_id)
        self._refresh()

    def _on_nav_wheel(self, event=None):
        """Mouse wheel over the navigation list scrolls it."""
        listbox = getattr(self, "_nav_lb", None)
        if listbox is None or event is None:
            return None
        # The X11 wheel buttons by the glue's rule; elsewhere one unit per event.
        step = _module("widget_assembly")._wheel_button_step(event)
        if not step:
            step = -1 if (getattr(event, "delta", 0) or 0) > 0 else 1
        listbox.yview_scroll(step, "units")
        return "break"

    def _flush_text_key(self, key) -> None:
        """Writes the text widget bound to the key into the engine."""
        widget = (getattr(self, "_text_widgets", None) or {}).get(key)
        if widget is None or self._suppress:
            return
        try:
            value = widget.get("1.0", "end-1c")
        except tk.TclError:
            return
        with self.lock:
            self.engine.merge_components(**{key: value})

    def _on_tree_select(self, selection_key) -> None:
        """A tree's selection changed: record the selected row under its key."""
        entry = (getattr(self, "_tree_registry", None) or {}).get(selection_key)
        if not entry or self._suppress:
            return
        selected = entry["tree"].selection()
        with self.lock:
            self.engine.merge_components(**{selection_key: selected[0] if selected else ""})

    def _on_notebook_tab_changed(self, event=None) -> None:
        """Another notebook tab: bring its widgets in line with the engine."""
        if not self._suppress:
            self._refresh()

    def _apply_step_bar(self, step: int) -> None:
        """Highlights the step cell of `step` and resets the others."""
        for index, label in enumerate(getattr(self, "_step_labels", None) or []):
            try:
                if index == step:
                    label.configure(bg=_STEP_ACTIVE[0], fg=_STEP_ACTIVE[1])
                else:
                    label.configure(bg=_tk_value(self._bg), fg=_tk_value(self._main_fg))
            except tk.TclError:
                pass
