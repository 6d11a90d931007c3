"""Small host, engine and builder stand-ins for the widget-module tests."""

from __future__ import annotations

import sys
import tkinter as tk
import types

import pytest


class TrackedLock:
    """A re-entrant lock that knows how deep it is held."""

    def __init__(self):
        self.depth = 0

    def acquire(self, *args, **kwargs):
        self.depth += 1
        return True

    def release(self):
        assert self.depth > 0, "released more often than acquired"
        self.depth -= 1

    __enter__ = acquire

    def __exit__(self, *exc):
        self.release()


class RecordingEngine:
    """Engine with a flat component map that records merges and whether the lock was held."""

    def __init__(self, lock: TrackedLock, components: dict | None = None):
        self._lock = lock
        self._components = dict(components or {})
        self._revision = 0
        self._status = ""
        self._layout = {"pages": []}
        self.merges: list[tuple[dict, bool]] = []
        self.calls: list[tuple] = []

    def merge_components(self, **values):
        self.merges.append((values, self._lock.depth > 0))
        self._components.update(values)
        self._revision += 1

    def snapshot(self):
        return {"components": dict(self._components), "display": "0", "revision": self._revision}

    def reset_all(self):
        self.calls.append(("reset_all",))
        return "reset"

    def ping(self, **kwargs):
        self.calls.append(("ping", kwargs))
        return "pong"

    def boom(self, **kwargs):
        raise RuntimeError("boom")


class Host:
    """What the widget modules read of the host GUI object; host methods record their calls."""

    def __init__(self, root, layout: dict | None = None, components: dict | None = None):
        self.root = root
        self.lock = TrackedLock()
        self.engine = RecordingEngine(self.lock, components)
        self._layout = layout if layout is not None else {}
        self._suppress = False
        self._bg = "#f0f0f0"
        self._main_fg = "#111111"
        self.font_btn = ("Helvetica", 10)
        self.calls: list[tuple] = []

    def _press(self, key, typewriter=False):
        self.calls.append(("_press", key, typewriter))
        return "pressed"

    def _on_nav(self, event=None):
        self.calls.append(("_on_nav", event))
        return "nav"

    def _on_nav_wheel(self, event=None):
        self.calls.append(("_on_nav_wheel", event))
        return "wheel"

    def _flush_text_key(self, key):
        self.calls.append(("_flush_text_key", key))

    def refresh_all(self):
        self.calls.append(("refresh_all",))


def plain_builders() -> types.ModuleType:
    """A stand-in `zornkit.leaf_widget_builders` for tk.Label, tk.Button, tk.Entry and tk.Frame.

    Labels and entries with a component key get a StringVar registered under it
    (entries also traced); buttons take their command from command_wiring.
    """
    import zornkit.command_wiring as cw
    import zornkit.widget_assembly as wa

    def mount_native_widget(gui, parent, node, comp):
        kind = node.get("widget")
        props = dict(node.get("props") or {})
        key = str(node.get("component_key") or "")
        if kind == "tk.Frame":
            widget = tk.Frame(parent, **props)
            wa.finalize_widget(gui, widget, node)
            for child in node.get("children") or []:
                wa.mount_widget(gui, widget, child, comp)
            return True
        if kind in ("tk.Label", "tk.Entry"):
            var = None
            if key:
                var = tk.StringVar(parent, value=str(comp.get(key, "")))
                props["textvariable"] = var
            widget = (tk.Label if kind == "tk.Label" else tk.Entry)(parent, **props)
            if var is not None:
                wa.register_component_var(gui, key, var, widget)
                if kind == "tk.Entry":
                    wa.trace_component_var(gui, key, var)
            wa.finalize_widget(gui, widget, node)
            return True
        if kind == "tk.Button":
            command = cw.resolve_widget_command(gui, node)
            if command is not None:
                props["command"] = command
            widget = tk.Button(parent, **props)
            wa.finalize_widget(gui, widget, node)
            return True
        return False

    module = types.ModuleType("zornkit.leaf_widget_builders")
    module.mount_native_widget = mount_native_widget
    return module


def install_plain_builders(monkeypatch) -> None:
    monkeypatch.setitem(sys.modules, "zornkit.leaf_widget_builders", plain_builders())


def install_command_wiring(monkeypatch, *, resolve_action_callback=None, resolve_widget_command=None):
    """A stand-in `zornkit.command_wiring` with the resolvers given; one not given resolves to None."""
    module = types.ModuleType("zornkit.command_wiring")
    module.resolve_action_callback = resolve_action_callback or (lambda gui, action: None)
    module.resolve_widget_command = resolve_widget_command or (lambda gui, node: None)
    monkeypatch.setitem(sys.modules, module.__name__, module)
    return module


@pytest.fixture
def frame(tk_root):
    """A packed plain frame on the session root to mount into."""
    parent = tk.Frame(tk_root)
    parent.pack()
    return parent


def mount_native(host, parent, node, comp=None):
    """leaf_widget_builders.mount_native_widget's answer and the children it added."""
    import zornkit.leaf_widget_builders as lwb

    before = set(parent.winfo_children())
    built = lwb.mount_native_widget(host, parent, node, comp or {})
    return built, [w for w in parent.winfo_children() if w not in before]


def mount_one(host, parent, node, comp=None):
    """The one widget mount_native_widget adds for a node it builds."""
    built, made = mount_native(host, parent, node, comp)
    assert built is True and len(made) == 1
    return made[0]


def writes(host):
    """Engine merges so far, each checked to have happened under the host lock."""
    assert all(locked for _, locked in host.engine.merges)
    return [values for values, _ in host.engine.merges]


def descendants(widget):
    """Every widget below `widget`, depth first."""
    stack = list(widget.winfo_children())
    while stack:
        child = stack.pop()
        yield child
        stack.extend(child.winfo_children())


def settle(root, until, timeout=10.0):
    """Runs Tk's event loop until `until()` holds (a resize is answered by the X server in its own time,
    and a breakpoint change after the host's debounce)."""
    import time

    deadline = time.monotonic() + timeout
    while not until():
        assert time.monotonic() < deadline, "the window did not settle"
        root.update()
        time.sleep(0.01)
