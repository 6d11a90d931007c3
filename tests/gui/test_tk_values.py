"""Values handed to Tk: the glue's one conversion, and the values from a snapshot,
a spec or a Python caller that crashed the process inside Tk's own conversion
(each such case runs in a process of its own, so a crash fails only its row)."""

from __future__ import annotations

import json
import os
import pathlib
import subprocess
import sys
import textwrap
import tkinter as tk

import pytest

import zornkit.widget_assembly as wa
from hostile import Hostile, Seven, Shown, deep

TESTS = pathlib.Path(__file__).resolve().parents[1]


@pytest.mark.parametrize("value, shown", [
    ("text", "text"),
    (3, 3),
    (2.5, 2.5),
    (True, True),
    (None, None),
    (["a", 1, ("b", 2.5)], ["a", 1, ("b", 2.5)]),
    (deep(20, "x"), deep(20, "x")),
    ([Seven(7), Shown("t")], ("seven", "t")),  # a str subclass is read as its text, never through str()
    ({"k": "\ud800"}, "{'k': '\\ud800'}"),
    ([["a"], {"b": 1}], (["a"], "{'b': 1}")),
], ids=["str", "int", "float", "bool", "none", "plain_list", "nested_list", "subclasses", "dict", "mixed_list"])
def test_values_tk_can_take_come_out_in_their_tk_form(value, shown):
    out = wa._tk_value(value)
    assert out == shown and type(out) is type(shown)
    if type(shown) is type(value) and shown == value:
        assert out is value  # nothing to convert: no copy


@pytest.mark.parametrize("value, cause", [
    ("\ud800", None),
    ("a\udc80b", None),
    (["ok", ["\ud800"]], None),
    ([0, 0, 200, ["\udc80", "\ud800"]], None),
    ([Hostile("raise_str")], ValueError),
    (deep(100_000, "x"), None),
    (("a", deep(40, 1)), None),
], ids=["lone_high", "lone_low", "nested_surrogate", "scroll_region", "str_raises", "deep_100000",
        "deep_40"])
def test_values_tk_cannot_take_raise_tcl_error(value, cause):
    with pytest.raises(tk.TclError) as caught:
        wa._tk_value(value)
    assert type(caught.value.__cause__) is cause or cause is None and caught.value.__cause__ is None


def test_a_font_is_handed_over_as_what_its_str_gives(tk_root):
    import tkinter.font as tkfont

    class Renamed(tkfont.Font):
        def __str__(self):
            return "Helvetica 9"

    font = tkfont.Font(root=tk_root, family="Helvetica", size=11)
    assert wa._tk_value(font) == font.name and type(wa._tk_value(font)) is str
    assert wa._tk_value(Renamed(root=tk_root, family="Helvetica", size=9)) == "Helvetica 9"
    label = tk.Label(tk_root, font=wa._tk_value(font))
    assert label.cget("font") == font.name


def test_an_item_that_empties_its_list_ends_the_walk_with_what_was_read():
    items = ["Helvetica"]
    items.append(Hostile("str", [items], text="12"))
    items.append("bold")
    assert wa._tk_value(items) == ("Helvetica", "12")
    assert items == []


def test_a_callable_stays_a_command_and_option_maps_keep_their_keys():
    def command():
        return None

    assert wa._tk_value(command) is command
    assert wa._tk_value([command]) == (str(command),)


def test_an_event_sequence_tk_cannot_take_is_a_tk_error(tk_root):
    from gui_fakes import Host

    frame = tk.Frame(tk_root)
    with pytest.raises(tk.TclError):
        wa.apply_bindings(Host(tk_root), frame, [{"event": "<\ud800>", "action": {"type": "press", "key": "1"}}])
    assert frame.bind() == ()


# ---- the reported crashes, one process each -------------------------------------------------

PREAMBLE = """
import json, sys, tkinter as tk
from zornkit.gui import DiviReredODA
from gui_fakes import RecordingEngine, TrackedLock
from hostile import Hostile, deep
import zornkit.bar_builders as bb
import zornkit.leaf_widget_builders as lwb
import zornkit.state_sync as ss
import zornkit.widget_assembly as wa

root = tk.Tk()

def window(*widgets, components=None):
    layout = {"pages": [{"id": "p", "title": "P", "sections": [{"id": "s", "title": "S", "widgets": list(widgets)}]}]}
    return DiviReredODA(root, layout=layout, engine=RecordingEngine(TrackedLock(), components))

def frame():
    f = tk.Frame(root)
    f.pack()
    return f

def outcome(call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except tk.TclError as error:
        cause = error.__cause__
        return "TclError" + (f" from {type(cause).__name__}" if cause is not None else "")
    root.update()
    return "ok"

def show(value):
    print(json.dumps(value))
"""

CASES = {
    # a snapshot's nested list with a lone surrogate leaves the combobox's choices as they were
    "snapshot_combo_values": ("""
        gui = window({"widget": "ttk.Combobox", "component_key": "combo", "props": {"values": ["a", "b"]}})
        root.update()
        ss.apply_components_from_snap(gui, {"combo_values": [["\\ud800"]]})
        root.update()
        show(list(gui._combo_widget.cget("values")))
        """, ["a", "b"]),
    "spec_combo_values": ("""
        gui = window()
        show(outcome(wa.mount_widget, gui, frame(), {"widget": "ttk.Combobox", "props": {"values": ["ok", ["\\ud800"]]}}, {}))
        """, "TclError"),
    "spec_canvas_scroll_region": ("""
        gui = window()
        node = {"widget": "layout.canvas_draw", "props": {"scroll_region": [0, 0, 200, ["\\udc80", "\\ud800"]]}}
        show(outcome(wa.mount_widget, gui, frame(), node, {}))
        """, "TclError"),
    # the font list is read once, item by item: the emptied list no longer matters
    "title_font_item_empties_its_list": ("""
        gui = window()
        font = ["Helvetica"]
        font += [Hostile("str", [font], text="14"), "bold"]
        bb.build_chrome_block(gui, "header", {"title": "T", "title_font": font}, {}, parent=frame())
        root.update()
        labels = [w for w in gui._chrome_blocks["header"][0].winfo_children()[0].winfo_children()[0]
                  .winfo_children()[0].winfo_children() if isinstance(w, tk.Label)]
        show([labels[0].cget("text"), str(labels[0].cget("font"))])
        """, ["T", "Helvetica 14"]),
    "combo_value_str_raises": ("""
        gui = window()
        node = {"widget": "ttk.Combobox", "props": {"values": ["ok", Hostile("raise_str")]}}
        show(outcome(wa.mount_widget, gui, frame(), node, {}))
        """, "TclError from ValueError"),
    "option_list_nested_100000": ("""
        gui = window()
        node = {"widget": "tk.Label", "props": {"font": deep(100_000, "x")}}
        show(outcome(lwb.mount_native_widget, gui, frame(), node, {}))
        """, "TclError"),
    "padding_nested_100000": ("""
        gui = window()
        spec = {"widgets": [], "layout": {"padx": deep(100_000, 1)}}
        show(outcome(bb.build_chrome_block, gui, "header", spec, {}, parent=frame()))
        """, "TclError"),
}


def run_child(code):
    """Runs the preamble and `code` in a fresh interpreter on this worker's display."""
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(TESTS), os.environ.get("PYTHONPATH", "")])}
    script = PREAMBLE + textwrap.dedent(code)
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, env=env)


@pytest.mark.parametrize("case", list(CASES))
def test_reported_values_end_in_a_tk_error_path_never_a_crash(case):
    code, expected = CASES[case]
    done = run_child(code)
    assert done.returncode == 0, done.stderr[-2000:]
    assert json.loads(done.stdout.splitlines()[-1]) == expected
    assert "SystemError" not in done.stderr
