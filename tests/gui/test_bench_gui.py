"""The bench with its window: requests show in the window, clicks are seen by the next request, the
console's demo plan drives it; the launcher refuses to start without a display."""

from __future__ import annotations

import gc
import json
import os
import pathlib
import subprocess
import sys
import time
import tkinter as tk

import pytest
import websocket

from gui_fakes import descendants
from processes import wrapper_of
from zornkit.bench import Bench, ServerThread, TkThreadCollector, draw_window, load_layout, make_engine

BIN = pathlib.Path(sys.executable).parent


def pump(root, until, timeout=20.0):
    """Runs the Tk event loop of this thread until `until()` holds."""
    deadline = time.monotonic() + timeout
    while not until():
        if time.monotonic() > deadline:
            pytest.fail("timed out waiting for the window")
        root.update()
        time.sleep(0.01)


@pytest.fixture
def bench_gui(tk_root, spec_setup):
    from zornkit.gui import DiviReredODA

    layout = load_layout(None)
    engine = make_engine(layout)
    gui = DiviReredODA(tk_root, layout=layout, engine=engine)
    bench = Bench(layout, engine, lock=gui.lock, on_change=gui.request_refresh)
    # As in the bench: Tk objects are collected on this thread only (earlier tests left many).
    gc.collect()
    collector = TkThreadCollector()
    collector.start()
    server = ServerThread(bench, "127.0.0.1", 0)
    port = server.start()
    assert port, server.failure
    ws = websocket.create_connection(f"ws://127.0.0.1:{port}/ws", timeout=10)
    tk_root.update()
    yield gui, ws, port
    ws.close()
    server.stop()
    collector.stop()
    if gui._refresh_job is not None:
        tk_root.after_cancel(gui._refresh_job)


def ask(ws, body):
    ws.send(json.dumps(body))
    return json.loads(ws.recv())


def strip_text(gui):
    """The text shown by the display strip's main label, read from Tk."""
    frame = gui._chrome_blocks["display_strip"][0]
    labels = [w for w in frame.winfo_children()[0].winfo_children() if isinstance(w, tk.Label)]
    return [str(gui.root.globalgetvar(str(label.cget("textvariable")))) for label in labels]


def keypad_button(gui, text):
    inner = gui._page_inner["calc"]
    stack = [inner]
    while stack:
        widget = stack.pop()
        if isinstance(widget, tk.Button) and widget.cget("text") == text:
            return widget
        stack.extend(widget.winfo_children())
    raise LookupError(text)


def test_requests_show_in_the_window_and_clicks_reach_the_next_request(bench_gui):
    gui, ws, _ = bench_gui
    assert gui._current_pid == "calc" and gui.root.title() == "计算器"
    reply = ask(ws, {"action": "sequence", "keys": ["1", "+", "2", "="]})
    revision = reply["snapshot"]["revision"]
    pump(gui.root, lambda: gui._last_rendered_revision == revision)
    assert strip_text(gui)[1] == "3"
    assert gui.display_var.get() == "3"

    keypad_button(gui, "7").invoke()
    keypad_button(gui, "×").invoke()
    keypad_button(gui, "6").invoke()
    keypad_button(gui, "=").invoke()
    shown = ask(ws, {"action": "display"})
    assert shown["display"] == "42"
    gui.root.update()
    assert strip_text(gui)[1] == "42"
    # applying the snapshot wrote nothing back into the engine
    settled = ask(ws, {"action": "display"})["snapshot"]["revision"]
    for _ in range(10):
        gui.root.update()
        time.sleep(0.02)
    assert ask(ws, {"action": "display"})["snapshot"]["revision"] == settled


def test_page_switch_by_request_and_by_the_navigation_list(bench_gui):
    gui, ws, _ = bench_gui
    reply = ask(ws, {"action": "merge_components", "ui_page": "settings"})
    assert reply["ok"], reply
    pump(gui.root, lambda: gui._current_pid == "settings")
    assert gui._page_wrap["settings"].winfo_manager() == "pack"
    assert gui._page_wrap["calc"].winfo_manager() == ""
    assert gui.root.title() == "设置"

    lb = gui._nav_lb
    titles = lb.get(0, "end")
    lb.selection_clear(0, "end")
    lb.selection_set(titles.index("历史"))
    lb.event_generate("<<ListboxSelect>>")
    pump(gui.root, lambda: gui._current_pid == "history")
    assert ask(ws, {"action": "display"})["snapshot"]["components"]["ui_page"] == "history"


def test_every_widget_of_the_bundled_pages_is_placed_and_shows_its_value(bench_gui):
    gui, ws, _ = bench_gui
    for page in gui._page_wrap:
        assert ask(ws, {"action": "merge_components", "ui_page": page})["ok"]
        pump(gui.root, lambda: gui._current_pid == page)
        unplaced = [f"{w.winfo_class()} {w}" for w in descendants(gui._page_inner[page]) if not w.winfo_manager()]
        assert unplaced == [], page

    assert ask(ws, {"action": "set_by_id", "patches": [{"id": "precision", "value": "4"}]})["ok"]
    revision = ask(ws, {"action": "display"})["snapshot"]["revision"]
    pump(gui.root, lambda: gui._last_rendered_revision == revision)
    spin = gui._widgets_by_id["precision"]
    assert spin.winfo_manager() and spin.get() == "4"


def test_console_demo_plan_drives_the_window(bench_gui):
    gui, ws, port = bench_gui
    env = {k: v for k, v in os.environ.items() if k not in ("DORE_ROV_IZAZ", "ZORE_DUZEZO")}
    proc = subprocess.Popen([BIN / "console_launcher", "--demo-tests", "--test-only", "--quiet",
                             f"ws://127.0.0.1:{port}/ws"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)
    pump(gui.root, lambda: proc.poll() is not None, timeout=60)
    out, err = proc.communicate()
    assert proc.returncode == 0, err
    final = ask(ws, {"action": "display"})["snapshot"]
    pump(gui.root, lambda: gui._last_rendered_revision == final["revision"])
    assert strip_text(gui)[1] == final["display"]
    assert gui._current_pid == (final["components"].get("ui_page") or "calc")


def test_launcher_without_a_display_names_both_remedies(tmp_path):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    done = subprocess.run([BIN / "bench_launcher", "--port", "0"], capture_output=True, text=True, timeout=60,
                          env=env, cwd=tmp_path)
    assert done.returncode == 2 and done.stdout == ""
    lines = done.stderr.strip().splitlines()
    assert len(lines) == 1 and "--headless" in lines[0] and "Xvfb" in lines[0]


def test_launcher_opens_its_window_on_the_display(tmp_path):
    proc = subprocess.Popen([BIN / "bench_launcher", "--port", "0"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, cwd=tmp_path)
    try:
        lines = [proc.stdout.readline().strip() for _ in range(2)]
        assert any(line.startswith("bench listening on ws://127.0.0.1:") for line in lines), lines
        assert any(line.startswith("bench window shown after") for line in lines), lines
        url = next(line for line in lines if line.startswith("bench listening")).split()[-1]
        ws = websocket.create_connection(url, timeout=10)
        assert ask(ws, {"action": "press", "key": "9"})["snapshot"]["display"] == "9"
        ws.close()
    finally:
        proc.terminate()
        proc.wait(timeout=10)


# Builds the window of the spec given, draws it, and prints what Tk shows of its longest label.
LABEL_PROBE = r"""
import json, sys, tkinter as tk
import zornkit.spec_setup as spec_setup
from zornkit.gui import DiviReredODA

app = DiviReredODA(layout=spec_setup.init_layout(sys.argv[1]) or spec_setup.get_screen_spec())
app.root.update()
stack, labels = [app._page_inner["main"]], []
while stack:
    widget = stack.pop()
    labels += [widget] if isinstance(widget, tk.Label) else []
    stack.extend(widget.winfo_children())
label = max(labels, key=lambda w: len(w.cget("text")))
print(json.dumps({"text": len(label.cget("text")), "clipped": label.cget("text").endswith("…"),
                  "mapped": label.winfo_viewable(),
                  "width": label.winfo_width(), "page": app._page_inner["main"].master.winfo_width()}))
"""


@pytest.mark.parametrize("text, in_scroll_frame", [("x" * 4000, False), ("长" * 4000, False),
                                                   ("x" * 100_000, False), ("x" * 6000, True)])
def test_a_long_label_shows_clipped_and_the_window_lives(write_spec, text, in_scroll_frame):
    label = {"widget": "tk.Label", "props": {"text": text}}
    if in_scroll_frame:
        label = {"widget": "compound.scroll_frame", "children": [label]}
    spec = {"chrome": {"main_paned": {"layout": {"fill": "both", "expand": True}}},
            "pages": [{"id": "main", "title": "主页", "sections": [{"title": "区", "widgets": [label]}]}]}
    done = subprocess.run([sys.executable, "-c", LABEL_PROBE, str(write_spec(spec))], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    shown = json.loads(done.stdout)
    # The text is kept whole while X can draw it, else clipped and marked with a trailing "…".
    assert shown["text"] == len(text) or (shown["clipped"] and shown["text"] < len(text))
    assert shown["mapped"] and 0 < shown["width"] <= shown["page"]


def test_the_loader_benchmarks_realistic_spec_builds_and_shows_every_page(tk_root, spec_setup, tmp_path):
    """Composites without colours (a radio row without bg/fg), templates and repeat rows: every
    page is built and shown."""
    import importlib.util

    from zornkit.gui import DiviReredODA

    source = pathlib.Path(__file__).resolve().parents[2] / "benchmarks" / "bench_loader.py"
    loader = importlib.util.spec_from_file_location("bench_loader", source)
    bench_loader = importlib.util.module_from_spec(loader)
    loader.loader.exec_module(bench_loader)
    layout = spec_setup.init_layout(str(bench_loader.write_files(tmp_path))) or spec_setup.get_screen_spec()
    app = DiviReredODA(tk_root, layout=layout)
    try:
        assert list(app._page_wrap) == [page["id"] for page in layout["pages"]]
        radios = [w for w in descendants(app._page_inner["page_0"]) if isinstance(w, tk.Radiobutton)]
        assert radios and all(str(r.cget("bg")) == str(tk.Radiobutton(tk_root).cget("bg")) for r in radios)
        for page in app._page_wrap:
            app._show_page(page)
            tk_root.update()
            assert app._current_pid == page and app._page_wrap[page].winfo_manager() == "pack"
    finally:
        if app._refresh_job is not None:
            tk_root.after_cancel(app._refresh_job)


def _file_in_place_of_the_folder(cache):
    cache.mkdir()
    (cache / "zornkit").write_text("not a folder")


def _folder_in_place_of_the_file(cache):
    (cache / "zornkit" / "default_window.ico").mkdir(parents=True)


def _read_only_folder(cache):
    if os.geteuid() == 0:
        pytest.skip("root writes into read-only folders")
    (cache / "zornkit").mkdir(parents=True)
    (cache / "zornkit").chmod(0o500)


@pytest.mark.parametrize("spoil", [_file_in_place_of_the_folder, _folder_in_place_of_the_file, _read_only_folder])
def test_an_unusable_icon_cache_warns_once_and_the_bench_starts(tmp_path, spoil):
    cache = tmp_path / "cache"
    spoil(cache)
    env = {k: v for k, v in os.environ.items() if k != "LOCALAPPDATA"}
    env["XDG_CACHE_HOME"] = str(cache)
    proc = subprocess.Popen([BIN / "bench_launcher", "--port", "0"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, cwd=tmp_path, env=env)
    try:
        lines = [proc.stdout.readline().strip() for _ in range(2)]
    finally:
        proc.terminate()
        _, err = proc.communicate(timeout=10)
    assert any(line.startswith("bench window shown after") for line in lines), (lines, err)
    *warnings, ended = [line for line in err.splitlines() if line.strip()]
    assert ended == "bench_launcher: interrupted", err  # SIGTERM ends it as Ctrl-C does
    assert len(warnings) == 1 and warnings[0].startswith("zornkit: window icon cache unusable"), err
    assert "screen spec" not in err


def test_an_unusable_icon_cache_leaves_the_window_the_png_icon(tk_root, spec_setup, tmp_path, monkeypatch, capsys):
    from zornkit import stock_emblem
    from zornkit.gui import DiviReredODA

    monkeypatch.delenv("LOCALAPPDATA", raising=False)
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path))
    _folder_in_place_of_the_file(tmp_path)
    stock_emblem.default_window_icon_path.cache_clear()
    app = DiviReredODA(tk_root, layout=load_layout(None), build=False)
    assert int(tk_root.tk.call("image", "width", app._icon_image.name)) == 256
    assert capsys.readouterr().err.count("window icon cache unusable") == 1


# Runs the windowed bench up to the point where its server would start, and prints what happened
# and in which state the window and the process were then; with "fails", setting the icon fails.
START_PROBE = r"""
import gc, json, sys, types, tkinter
import zornkit.bench as bench
from zornkit.gui import DiviReredODA

root, events = tkinter.Tk(), []


def set_icon(self):
    events.append(["icon", root.winfo_ismapped()])
    if sys.argv[1] == "fails":
        raise ValueError("no icon")


DiviReredODA._set_window_icon = set_icon


class Server:
    failure = None

    def __init__(self, *args):
        pass

    def start(self, timeout=None):
        events.append(["serve", root.winfo_ismapped(), gc.isenabled()])

    def ended(self):
        return len(events) > 1

    def stop(self):
        pass


bench.ServerThread = Server
args = types.SimpleNamespace(screen_spec=None, host="127.0.0.1", port=0)
try:
    with bench.CollectorRest() as start_up:
        status = bench.run_with_gui(args, root, bench.load_layout(None), start_up)
except bench.LaunchError as exc:
    status = str(exc)
print(json.dumps([status, events, gc.isenabled()]))
"""


@pytest.mark.parametrize("icon, status, events", [
    # while serving, the Tk thread collects (the automatic collector is off); after, as before
    ("ok", 0, [["icon", 1], ["serve", 1, False]]),
    ("fails", "no icon", [["icon", 1]]),
])
def test_once_the_window_is_drawn_the_bench_sets_its_icon_collects_again_and_serves(tmp_path, icon, status, events):
    done = subprocess.run([sys.executable, "-c", START_PROBE, icon], capture_output=True, text=True, timeout=60,
                          cwd=tmp_path)
    lines = done.stdout.splitlines()
    assert done.returncode == 0 and lines[0].startswith("bench window shown after"), done.stderr
    told, happened, collecting = json.loads(lines[-1])
    assert (told == 0 if status == 0 else told.endswith(f": {status}")) and happened == events and collecting
    assert done.stderr == ""  # no trace from inside the event loop


def test_the_bench_window_has_its_icon(tmp_path):
    proc = subprocess.Popen([BIN / "bench_launcher", "--port", "0"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, cwd=tmp_path)
    try:
        lines = [proc.stdout.readline().strip() for _ in range(2)]
        window = next(line for line in lines if line.startswith("bench window shown")).split()[-1].strip(")")
        wrapper = wrapper_of(window)
        icon = subprocess.run(["xprop", "-id", wrapper, "-notype", "-len", "8", "_NET_WM_ICON"],
                              capture_output=True, text=True, timeout=30)
    finally:
        proc.terminate()
        proc.wait(timeout=10)
    assert "Icon (256 x 256)" in icon.stdout, (lines, tree.stdout, icon.stdout)


@pytest.mark.parametrize("using", [0, 1])
def test_the_first_drawing_leaves_input_methods_as_they_were(tk_root, using):
    original = tk_root.tk.call("tk", "useinputmethods")
    tk_root.tk.call("tk", "useinputmethods", using)
    setting = tk_root.tk.call("tk", "useinputmethods")  # stays off where Tk has no input method
    entry = tk.Entry(tk_root)
    entry.pack()
    try:
        draw_window(tk_root)
        assert entry.winfo_ismapped() and entry.winfo_width() > 1
        assert tk_root.tk.call("tk", "useinputmethods") == setting
    finally:
        tk_root.tk.call("tk", "useinputmethods", original)


class Cycle:
    def __init__(self, root):
        self.var = tk.StringVar(root, value="x")
        self.me = self


def test_tk_objects_freed_by_the_collector_are_freed_on_the_tk_thread(tk_root):
    # A Tk variable in a cycle, dropped while the request thread allocates: that thread must
    # not run its finalizer (Tk would make it wait for this thread's event loop, which may be
    # waiting for the lock it holds); the window's next tick frees it here.
    import threading

    was_enabled = gc.isenabled()
    gc.collect()
    collector = TkThreadCollector()
    collector.start()
    try:
        name = str(Cycle(tk_root).var)
        kept = []
        worker = threading.Thread(target=lambda: kept.extend([object()] for _ in range(100_000)))
        worker.start()
        worker.join(10)
        assert not worker.is_alive()
        assert tk_root.tk.call("info", "exists", name)  # still there: not freed off the Tk thread
        collector.tick()
        assert not tk_root.tk.call("info", "exists", name)
    finally:
        collector.stop()
    assert gc.isenabled() == was_enabled
