"""No value from a client, a snapshot or a spec makes a widget or window larger than X draws.

X refuses a pixmap past 32,767 px either way and Xlib then ends the process, so every case runs
the window in a process of its own: the process must live, every widget must stay within the
limit, and a clipped text must say so with a trailing "…" while the engine keeps the whole value.
"""

from __future__ import annotations

import json
import subprocess
import sys

import pytest

import zornkit.widget_assembly as widget_assembly

LIMIT = widget_assembly._TK_MAX_EXTENT
AREA = widget_assembly._TK_MAX_AREA
X_LIMIT = 32_767  # the most pixels X gives a pixmap either way


def run_probe(script: str, *args: str, stdin: str = "") -> dict:
    done = subprocess.run([sys.executable, "-c", script, *args], input=stdin, capture_output=True, text=True,
                          timeout=240)
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


# Walks every widget of the window and reports the largest one: the size each is given, and
# for a widget without children also the size it asks for.
WALK = r"""
def largest(root):
    stack, worst = [root], (0, "")
    while stack:
        w = stack.pop()
        children = w.winfo_children()
        stack.extend(children)
        size = max(w.winfo_width(), w.winfo_height())
        if not children:
            size = max(size, w.winfo_reqwidth(), w.winfo_reqheight())
        worst = max(worst, (size, str(w)))
    return worst


def largest_pixmap(root):
    # Every widget but a classic frame or toplevel is drawn through a pixmap of its size.
    stack, worst = [root], (0, "")
    while stack:
        w = stack.pop()
        stack.extend(w.winfo_children())
        if w.winfo_viewable() and w.winfo_class() not in ("Frame", "Toplevel"):
            worst = max(worst, (w.winfo_width() * w.winfo_height(), str(w)))
    return worst
"""

# The bundled spec's window fed through the bench's own request handling: every text
# component, the combobox list and every tree's rows get the text, on every page.
BENCH_PROBE = WALK + r"""
import json, sys, tkinter as tk
from zornkit.bench import Bench, load_layout, make_engine
from zornkit.gui import DiviReredODA

layout = load_layout(None)
engine = make_engine(layout)
gui = DiviReredODA(layout=layout, engine=engine)
bench = Bench(layout, engine, lock=gui.lock, on_change=gui.request_refresh)
gui.root.update()
# A display line longer than X draws, typed by the engine.
assert bench.handle({"action": "sequence", "keys": ["8"] * 5000})["ok"]
gui._refresh()
gui.root.update()
worst = largest(gui.root)
strip = gui._chrome_blocks["display_strip"][0]
strip_label = next(w for w in strip.winfo_children()[0].winfo_children() if str(w.cget("textvariable")) == str(gui.display_var))
shown = {"strip": str(strip_label.cget("text"))[-3:], "display_var": len(gui.display_var.get()),
         "engine": len(engine.snapshot()["display"])}
text = sys.stdin.read()
texts = {k: text for k, v in bench.snapshot()["components"].items() if isinstance(v, str) and k != "ui_page"}
texts["combo_values"] = [text, "b"]
for entry in gui._tree_registry.values():
    texts[entry["rows_key"]] = [{c: text for c in entry["col_ids"]}]
for pid, _ in gui._page_tuples:
    reply = bench.handle({"action": "merge_components", "ui_page": pid, **texts})
    assert reply["ok"], reply
    gui._refresh()
    gui.root.update()
    worst = max(worst, largest(gui.root))
print(json.dumps(dict(shown, worst=worst, label=str(gui._label_widgets["display"].cget("text"))[-3:],
                       component=len(engine.snapshot()["components"]["display"]))))
"""


@pytest.mark.parametrize("text", ["8\n" * 20_000, "长" * 50_000, ("长" * 3000 + "\n") * 40],
                         ids=["tall", "long", "tall-and-long"])
def test_tall_and_long_texts_on_every_page_keep_the_window(text):
    shown = run_probe(BENCH_PROBE, stdin=text)
    assert shown["worst"][0] <= X_LIMIT, shown["worst"]
    assert shown["label"].endswith("…") and shown["component"] == len(text)
    # The strip shows the engine's display through a variable: clipped there, whole in the variable.
    assert shown["strip"].endswith("…") and shown["display_var"] == shown["engine"] == 5000


# Mounts each node of a table into a page of its own, draws, and reports every node's widget size.
NODE_PROBE = WALK + r"""
import json, sys, tkinter as tk
import zornkit.spec_setup as spec_setup
from zornkit.gui import DiviReredODA

app = DiviReredODA(layout=spec_setup.init_layout(sys.argv[1]) or spec_setup.get_screen_spec())
out = {}
for pid, _ in app._page_tuples:
    app._show_page(pid)
    app.root.update()
    widget = app._widgets_by_id.get(pid)
    shows = widget is not None and "text" in widget.keys()
    out[pid] = {"worst": largest(app.root)[0], "text": str(widget.cget("text"))[-1:] if shows else None,
                "pixmap": largest_pixmap(app.root)}
print(json.dumps(out))
"""

TALL = "8\n" * 3000
# (case id, widget node) — each node is mounted under the id; the text it shows, when it
# shows one, must end in the clip mark.
NODES = [
    ("label", {"widget": "tk.Label", "props": {"text": TALL}}, True),
    ("label-grid", {"widget": "tk.Label", "props": {"text": "长" * 20_000},
                    "layout": {"manager": "grid", "row": 0, "column": 0}}, True),
    ("button", {"widget": "tk.Button", "props": {"text": TALL}}, True),
    ("ttk-label", {"widget": "ttk.Label", "props": {"text": TALL}}, True),
    ("message", {"widget": "tk.Message", "props": {"text": "长" * 200_000}}, True),
    ("wrapped", {"widget": "tk.Label", "props": {"text": "x" * 20_000, "wraplength": 1}}, True),
    ("huge-font", {"widget": "tk.Label", "props": {"text": "8", "font": ["TkDefaultFont", 100_000]}}, False),
    ("font-text", {"widget": "tk.Label", "props": {"text": "8", "font": "Helvetica -90000 bold"}}, False),
    ("chars-wide", {"widget": "tk.Label", "props": {"text": "8", "width": 100_000}}, False),
    ("padded", {"widget": "tk.Button", "props": {"text": "8", "padx": 100_000, "pady": "900c"}}, False),
    ("text-lines", {"widget": "tk.Text", "props": {"height": 100_000, "spacing1": 10**9}}, False),
    ("listbox", {"widget": "tk.Listbox", "props": {"width": 0, "height": 0, "items": ["长" * 40_000] * 3}}, False),
    ("canvas", {"widget": "tk.Canvas", "props": {"width": 10**12, "height": "1e9"},
                "layout": {"manager": "grid", "row": 0, "column": 0}}, False),
    ("placed", {"widget": "tk.Label", "props": {"text": "8"},
                "layout": {"manager": "place", "x": 0, "y": 0, "width": 90_000, "height": 90_000}}, False),
    # Within the limit either way, yet a pixmap of 3.6 GB at every redraw.
    ("square", {"widget": "tk.Button", "props": {"text": "8", "width": 3000, "height": 3000}}, False),
    ("placed-square", {"widget": "tk.LabelFrame", "props": {"text": "8"},
                       "layout": {"manager": "place", "x": 0, "y": 0, "relwidth": 1000, "relheight": 1000}}, False),
    ("ipad", {"widget": "tk.Label", "props": {"text": "8"},
              "layout": {"manager": "grid", "row": 0, "column": 0, "ipady": 90_000}}, False),
    ("frame", {"widget": "tk.Frame", "props": {"height": 90_000},
               "layout": {"manager": "grid", "row": 0, "column": 0},
               "children": [{"widget": "tk.Label", "props": {"text": "8"},
                             "layout": {"fill": "both", "expand": True}}]}, False),
    # A container and its section given all their content asks for, however many widgets that is.
    *[(f"{kind}-{manager}", {"widget": kind, "props": {"text": "8"}, "layout": dict(layout, manager=manager),
                             "children": [{"widget": "tk.Label", "props": {"text": "\n".join("8" * 10)},
                                           "layout": {"side": "top"}}] * 300}, False)
      for kind, manager, layout in [("ttk.Frame", "grid", {"row": 0, "column": 0}),
                                    ("tk.LabelFrame", "place", {"x": 0, "y": 0}),
                                    ("ttk.LabelFrame", "grid", {"row": 0, "column": 0}),
                                    ("tk.Frame", "place", {"x": 0, "y": 0}),
                                    ("ttk.Frame", "pack", {"side": "top"})]],
    ("scroll-frame", {"widget": "compound.scroll_frame",
                      "children": [{"widget": "tk.Label", "props": {"text": TALL}},
                                   {"widget": "tk.Label", "props": {"text": TALL}}]}, False),
]


def test_no_text_or_size_of_a_spec_makes_a_widget_larger_than_x_draws(write_spec):
    pages = []
    for case, node, _ in NODES:
        pages.append({"id": case, "title": case, "sections": [{"title": case, "widgets": [dict(node, id=case)]}]})
    spec = {"chrome": {"main_paned": {"layout": {"fill": "both", "expand": True}}}, "pages": pages}
    shown = run_probe(NODE_PROBE, str(write_spec(spec)))
    for case, _, clipped in NODES:
        assert shown[case]["worst"] <= X_LIMIT and shown[case]["pixmap"][0] <= AREA, (case, shown[case])
        if clipped:
            assert shown[case]["text"].endswith("…"), case


# A label and an option menu bound to components, then a snapshot with tall values: both show
# them clipped, the menu's variable and the engine keep them whole, nothing echoes back.
SYNC_PROBE = r"""
import json, sys
import zornkit.spec_setup as spec_setup
import zornkit.state_sync as state_sync
from zornkit.gui import DiviReredODA

app = DiviReredODA(layout=spec_setup.init_layout(sys.argv[1]))
app.root.update()
tall = "8\n" * 5000
revision = app.engine.snapshot()["revision"]
components = dict(app.engine.snapshot()["components"], note=tall, pick=tall)
state_sync.apply_components_from_snap(app, components)
app.root.update()
label, menu = app._label_widgets["note"], app._widgets_by_id["menu"]
print(json.dumps({"label": str(label.cget("text"))[-1], "menu": str(menu.cget("text"))[-1],
                  "sizes": [label.winfo_reqheight(), menu.winfo_reqheight()],
                  "var": len(app._component_vars["pick"][-1].get()),
                  "revision": app.engine.snapshot()["revision"] - revision}))
"""


def test_snapshot_values_show_clipped_and_stay_whole(write_spec):
    spec = {"pages": [{"id": "main", "title": "主页", "sections": [{"title": "区", "widgets": [
        {"widget": "tk.Label", "component_key": "note"},
        {"widget": "tk.OptionMenu", "id": "menu", "component_key": "pick", "props": {"options": ["a", "b"]}}]}]}]}
    shown = run_probe(SYNC_PROBE, str(write_spec(spec)))
    assert shown["label"] == shown["menu"] == "…"
    assert max(shown["sizes"]) <= LIMIT
    assert shown["var"] == len("8\n" * 5000) and shown["revision"] == 0


# Two labels in a container laid out by grid or place, each fed a text X draws, both together
# taller than X draws, through the bench's own request handling.
HELD_PROBE = WALK + r"""
import json, sys
import zornkit.spec_setup as spec_setup
from zornkit.bench import Bench
from zornkit.gui import DiviReredODA

app = DiviReredODA(layout=spec_setup.init_layout(sys.argv[1]))
bench = Bench(app._layout, app.engine, lock=app.lock, on_change=app.request_refresh)
app.root.update()
tall = "\n".join("8" * 1200)
assert bench.handle({"action": "merge_components", "upper": tall, "lower": tall})["ok"]
app._refresh()
app.root.update()
print(json.dumps({"worst": largest(app.root)[0], "shown": len(str(app._label_widgets["upper"].cget("text"))),
                  "box": app._widgets_by_id["box"].winfo_height()}))
"""


@pytest.mark.parametrize("kind", ["ttk.Frame", "tk.LabelFrame"])
@pytest.mark.parametrize("layout", [{"manager": "grid", "row": 0, "column": 0}, {"manager": "place", "x": 0, "y": 0}],
                         ids=["grid", "place"])
def test_a_container_whose_content_grows_past_the_limit_is_held_there(write_spec, kind, layout):
    labels = [{"widget": "tk.Label", "component_key": key, "layout": {"side": "top"}} for key in ("upper", "lower")]
    spec = {"pages": [{"id": "main", "title": "主页", "sections": [{"title": "区", "widgets": [
        {"widget": kind, "id": "box", "props": {"text": "8"}, "layout": layout, "children": labels}]}]}]}
    shown = run_probe(HELD_PROBE, str(write_spec(spec)))
    assert shown["worst"] <= X_LIMIT
    assert shown["shown"] == len("\n".join("8" * 1200)) and shown["box"] == LIMIT


@pytest.mark.parametrize("window", [{"size": [33_000, 600]}, {"size": [600, 10**20], "minsize": [40_000, 40_000]}])
def test_window_sizes_past_the_limit_are_clamped_with_one_warning_line_each(write_spec, tmp_path, window):
    spec = {"window": window, "pages": [{"id": "main", "title": "主页", "sections": [{"title": "区", "widgets": [
        {"widget": "tk.Label", "props": {"text": "8"}, "layout": {"fill": "both", "expand": True}}]}]}]}
    probe = WALK + r"""
import json, sys
import zornkit.spec_setup as spec_setup
from zornkit.gui import DiviReredODA
app = DiviReredODA(layout=spec_setup.init_layout(sys.argv[1]))
app.root.update()
print(json.dumps({"worst": largest(app.root)[0]}))
"""
    done = subprocess.run([sys.executable, "-c", probe, str(write_spec(spec))], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert json.loads(done.stdout)["worst"] <= X_LIMIT
    warnings = done.stderr.strip().splitlines()
    assert len(warnings) == len(window)
    assert all(line.startswith("zornkit: window.") and "X" in line for line in warnings)


# Each container of a page, and whether it carries the guard that holds it within the limit.
GUARD_PROBE = r"""
import json, sys
import zornkit.spec_setup as spec_setup
from zornkit.gui import DiviReredODA

app = DiviReredODA(layout=spec_setup.init_layout(sys.argv[1]))
app.root.update()
tk = app.root.tk
guarded = lambda w: "ZornWithinX" in tk.splitlist(tk.call("bindtags", str(w)))
out = {wid: guarded(app._widgets_by_id[wid]) for wid in ("packed", "nested", "gridded", "placed")}
out["section"] = guarded(app._widgets_by_id["packed"].master)
print(json.dumps(out))
"""


def test_only_containers_whose_manager_can_outgrow_their_master_are_guarded(write_spec):
    # Pack keeps a window within its master, but one it fills may together pass what a widget
    # drawn through a pixmap may have in all; grid and place give it all it asks for, and the
    # page's scroll host gives its sections their whole height.
    leaf = {"widget": "tk.Label", "props": {"text": "8"}}
    spec = {"pages": [{"id": "main", "title": "主页", "sections": [{"title": "区", "widgets": [
        {"widget": "ttk.Frame", "id": "packed", "layout": {"fill": "x"}, "children": [
            {"widget": "tk.Frame", "id": "nested", "layout": {"side": "top"}, "children": [leaf]}]},
        {"widget": "ttk.Frame", "layout": {"fill": "x"}, "children": [
            {"widget": "tk.Frame", "id": "gridded", "layout": {"manager": "grid", "row": 0, "column": 0},
             "children": [leaf]}]},
        {"widget": "tk.LabelFrame", "id": "placed", "layout": {"manager": "place", "x": 0, "y": 0},
         "children": [leaf]}]}]}]}
    assert run_probe(GUARD_PROBE, str(write_spec(spec))) == {
        "packed": True, "nested": False, "gridded": True, "placed": True, "section": True}


# Nodes that look small at a glance but are not: each must still be measured and brought within
# the limit (a short text that grows, a size in other units, a width that follows the content, a
# container packed where nothing bounds it).
LOOK_SMALL = [
    ("entry-width-0", {"widget": "tk.Entry", "props": {"width": 0, "default": "长" * 20_000}}),
    ("spin-width-0", {"widget": "tk.Spinbox", "props": {"width": 0, "values": ["长" * 20_000]}}),
    ("tabs", {"widget": "tk.Label", "props": {"text": "\t" * 40, "font": ["TkDefaultFont", 512]}}),
    ("pad-in-inches", {"widget": "tk.Label", "props": {"text": "8", "pady": "300i", "padx": "300i"}}),
    ("wide-in-cm", {"widget": "tk.Frame", "props": {"width": "900c"}, "layout": {"side": "top"}}),
    ("listbox-items", {"widget": "tk.Listbox", "props": {"width": 0, "items": ["长" * 20_000]}}),
    ("scale-range", {"widget": "tk.Scale", "props": {"from": 0, "to": 10**300, "length": 50}}),
    ("ipad", {"widget": "tk.Label", "props": {"text": "8"}, "layout": {"side": "top", "ipady": 90_000}}),
    ("packed-frame-in-pane", {"widget": "tk.PanedWindow", "layout": {"fill": "both"}, "children": [
        {"widget": "tk.Frame", "layout": {"side": "top"}, "children": [
            {"widget": "tk.Label", "props": {"text": "\n".join("8" * 10)}, "layout": {"side": "top"}}] * 300}]}),
]


def test_nodes_that_look_small_are_still_measured(write_spec):
    pages = [{"id": case, "title": case, "sections": [{"title": case, "widgets": [dict(node, id=case)]}]}
             for case, node in LOOK_SMALL]
    spec = {"chrome": {"main_paned": {"layout": {"fill": "both", "expand": True}}}, "pages": pages}
    shown = run_probe(NODE_PROBE, str(write_spec(spec)))
    assert [case for case, _ in LOOK_SMALL if shown[case]["worst"] > X_LIMIT] == []


# Widgets a manager gives more than they ask for, each on a page of its own: what each is laid
# out as once drawn, and how large it is.
PLACE_PROBE = r"""
import json, sys
import zornkit.spec_setup as spec_setup
from zornkit.gui import DiviReredODA

app = DiviReredODA(layout=spec_setup.init_layout(sys.argv[1]))
out = {}
for pid, _ in app._page_tuples:
    app._show_page(pid)
    app.root.update()
    w = app._widgets_by_id.get(pid) or app.notebook  # a notebook is registered as the notebook
    manager = w.winfo_manager()
    info = {k: str(v) for k, v in (w.grid_info() if manager == "grid" else w.place_info() if manager == "place" else {}).items()
            if k in ("row", "column", "columnspan", "sticky", "x", "y")}
    tabs = [str(w.tab(t, "text")) for t in w.tabs()] if w.winfo_class() == "TNotebook" else []
    out[pid] = {"manager": manager, "info": info, "size": [w.winfo_width(), w.winfo_height()], "tabs": tabs[-1:]}
print(json.dumps(out))
"""

HELD_IN_PLACE = [
    ("span", {"widget": "tk.Label", "props": {"text": "x"},
              "layout": {"manager": "grid", "row": 0, "column": 0, "columnspan": 32, "sticky": "new"}},
     [{"widget": "tk.Label", "props": {"text": "0", "width": 100}, "layout": {"manager": "grid", "row": 1, "column": i}}
      for i in range(32)]),
    ("relwidth", {"widget": "tk.Label", "props": {"text": "x"},
                  "layout": {"manager": "place", "x": 5, "y": 6, "relwidth": 100}}, []),
    ("tabs", {"widget": "ttk.Notebook", "props": {"tabs": [{"title": "長" * 40}] * 60},
              "layout": {"manager": "grid", "row": 0, "column": 0}}, []),
    ("padded", {"widget": "tk.Frame", "layout": {"manager": "grid", "row": 0, "column": 0, "ipadx": 100},
                "children": [{"widget": "tk.Label", "props": {"text": "0", "width": 100}, "layout": {"side": "left"}}] * 31},
     []),
]


def test_a_widget_held_at_the_limit_keeps_its_place_and_is_told_once(write_spec):
    pages = [{"id": case, "title": case, "sections": [{"title": case, "widgets": [dict(node, id=case), *others]}]}
             for case, node, others in HELD_IN_PLACE]
    done = subprocess.run([sys.executable, "-c", PLACE_PROBE, str(write_spec({"pages": pages}))], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    shown = json.loads(done.stdout)
    assert all(1 <= size <= LIMIT for case in shown.values() for size in case["size"]), shown
    # The span keeps its cells, to the start of them; the placed label its place, at the limit.
    assert shown["span"]["manager"] == "grid" and shown["span"]["info"] == {
        "row": "0", "column": "0", "columnspan": "32", "sticky": "nw"}
    assert shown["relwidth"]["info"] == {"x": "5", "y": "6"} and shown["relwidth"]["size"][0] == LIMIT
    assert shown["tabs"]["manager"] == "grid" and shown["tabs"]["tabs"][0].endswith("…")
    assert shown["padded"]["manager"] == "grid" and shown["padded"]["size"][0] == LIMIT
    told = [line for line in done.stderr.splitlines() if line.startswith("zornkit: widget ")]
    assert len(told) == len(set(told)) == len(HELD_IN_PLACE), done.stderr
