"""The bench launcher as a user meets it: everyday mistakes end in one line on
stderr and a non-zero status, and strange frames get an error reply instead of
a dropped connection or a reply that strict JSON parsers refuse."""

import asyncio
import contextlib
import gc
import json
import os
import pathlib
import signal
import socket
import subprocess
import sys
import time

import pytest
import websocket

from processes import WindowedBench, interruptible
from zornkit import bench as bench_module

BIN = pathlib.Path(sys.executable).parent
ENV = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "ZORNKIT_DEBUG")}


def launch(*args, cwd, env=ENV):
    return subprocess.run([BIN / "bench_launcher", *args], capture_output=True, text=True, timeout=60,
                          env=env, cwd=cwd)


@pytest.fixture
def busy_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        sock.listen()
        yield sock.getsockname()[1]


@pytest.fixture
def specs(tmp_path):
    (tmp_path / "broken.json").write_text('{"pages": [', encoding="utf-8")
    (tmp_path / "array.json").write_text("[1, 2]", encoding="utf-8")
    (tmp_path / "latin1.json").write_bytes(b'{"a": "caf\xe9"}')
    # loads, but its chrome cannot be built into a window
    (tmp_path / "bad_chrome.json").write_text(json.dumps({"pages": [{"id": "p", "title": "P"}],
                                                          "chrome": {"header": False}}), encoding="utf-8")
    (tmp_path / "untitled.json").write_text(json.dumps({"pages": [{"id": "p"}]}), encoding="utf-8")
    # load (a lone surrogate is text like any other), but Tk cannot be handed them
    for name, node in [("surrogate_combo", {"widget": "ttk.Combobox", "props": {"values": ["ok", ["\ud800"]]}}),
                       ("surrogate_canvas", {"widget": "layout.canvas_draw",
                                             "props": {"scroll_region": [0, 0, 200, ["\udc80", "\ud800"]]}})]:
        page = {"id": "p", "title": "P", "sections": [{"id": "s", "title": "S", "widgets": [node]}]}
        (tmp_path / f"{name}.json").write_text(json.dumps({"pages": [page]}), encoding="utf-8")
    # an icon path the system cannot take
    for name, icon in [("nul_icon", "icon\u0000.ico"), ("surrogate_icon", "\ud800.ico")]:
        spec = {"window": {"icon": icon}, "pages": [{"id": "p", "title": "P"}]}
        (tmp_path / f"{name}.json").write_text(json.dumps(spec), encoding="utf-8")
    return tmp_path


@pytest.mark.parametrize("args, status, words", [
    (["--screen-spec", "missing.json"], 1, ["missing.json"]),
    (["--screen-spec", "broken.json"], 1, ["broken.json", "Expecting value"]),
    (["--screen-spec", "array.json"], 1, ["array.json", "object"]),
    # the reader's words, not the codec's
    (["--screen-spec", "latin1.json"], 1, ["bench_launcher: screen spec latin1.json: not UTF-8 text "
                                           "(byte 0xe9 at offset 10 is no UTF-8)\n"]),
    (["--port", "99999"], 2, ["99999", "65535"]),
    (["--port", "-1"], 2, ["-1", "65535"]),
    (["--headless", "--host", "no-such-host.invalid", "--port", "0"], 1, ["'no-such-host.invalid'"]),
    (["--headless", "--host", "", "--port", "0"], 2, ["host '': expected an address to bind"]),
    (["--headless", "--host", "[]", "--port", "0"], 2, ["host '': expected an address to bind"]),
    (["--headless", "--port", "{busy}"], 1, ["{busy}", "in use"]),
    (["--port", "{busy}"], 1, ["{busy}", "in use"]),  # with the window, on the test display
    (["--screen-spec", "bad_chrome.json", "--port", "0"], 1, ["bad_chrome.json: chrome.header: expected an object or null, got false"]),
    (["--screen-spec", "untitled.json", "--port", "0"], 1, ["untitled.json", "missing key 'title'"]),
    (["--screen-spec", "surrogate_combo.json", "--port", "0"], 1, ["surrogate_combo.json", "lone surrogate"]),
    (["--screen-spec", "surrogate_canvas.json", "--port", "0"], 1, ["surrogate_canvas.json", "lone surrogate"]),
    (["--screen-spec", "nul_icon.json", "--port", "0"], 1, ["nul_icon.json", "embedded null byte"]),
    (["--screen-spec", "surrogate_icon.json", "--port", "0"], 1, ["surrogate_icon.json", "surrogates not allowed"]),
])
def test_launch_mistakes_are_one_line(specs, busy_port, args, status, words):
    args = [a.format(busy=busy_port) for a in args]
    env = ENV if "--headless" in args else dict(os.environ, ZORNKIT_DEBUG="")
    done = launch(*args, cwd=specs, env=env)
    assert done.returncode == status and "listening" not in done.stdout
    assert done.stderr.count("\n") == 1 and done.stderr.startswith("bench_launcher: "), done.stderr
    for word in words:
        assert word.format(busy=busy_port) in done.stderr


# A file the spec draws in is broken or missing: the line names that file, not
# only the spec, and a missing template keeps the loader's own message.
@pytest.mark.parametrize("spec, files, said", [
    ({"template": "t"}, {"templates/t.page.json": '{\n "title": "x",\n "sections": ]\n}'},
     "page template {tmp}/templates/t.page.json: Expecting value: line 3 column 14 (char 30)"),
    ({"theme": "@theme.json"}, {"theme.json": '{"a": 1,\n}'},
     "file reference {tmp}/theme.json: Expecting property name enclosed in double quotes: line 2 column 1 (char 9)"),
    ({"layout_profile_file": "@profile.json"}, {"profile.json": "{"},
     "layout profile {tmp}/profile.json: Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"),
    ({"template": "t"}, {"templates/t.page.json": b'{"a": "\xff"}'},
     "{tmp}/templates/t.page.json: not UTF-8 text (byte 0xff at offset 7 is no UTF-8)"),
    ({"template": "gone"}, {"templates/other.json": "{}"},
     "找不到页面模板 'gone'（目录 {tmp}/templates；或写 pkg://包名/gone）"),
])
@pytest.mark.parametrize("program, args", [("bench_launcher", ["--headless", "--port", "0"]),
                                           ("console_launcher", ["--dump-bindings-json", "-"])])
def test_a_broken_file_the_spec_draws_in_is_named(tmp_path, spec, files, said, program, args):
    page = {"id": "p", "title": "P", **{k: v for k, v in spec.items() if k == "template"}}
    top = {k: v for k, v in spec.items() if k != "template"}
    (tmp_path / "spec.json").write_text(json.dumps({"pages": [page], **top}), encoding="utf-8")
    for name, text in files.items():
        (tmp_path / name).parent.mkdir(exist_ok=True)
        (tmp_path / name).write_bytes(text if isinstance(text, bytes) else text.encode("utf-8"))
    done = subprocess.run([BIN / program, "--screen-spec", "spec.json", *args], capture_output=True, text=True,
                          timeout=60, env=ENV, cwd=tmp_path)
    expected = f"{program}: screen spec spec.json: {said.format(tmp=tmp_path.resolve())}\n"
    assert (done.returncode, done.stderr) == (1, expected)


def page_of(*widgets, **sections):
    """A spec of one page "p" whose section "s" holds `widgets`, with further sections."""
    return {"pages": [{"id": "p", "title": "P", "sections": [{"id": "s", "title": "S", "widgets": list(widgets)}]}],
            **sections}


LABEL = {"widget": "tk.Label", "props": {"text": "a"}}


# What the windowed bench says of a spec that loads but whose window cannot be built,
# after "bench_launcher: screen spec spec.json: ": the section of the wrong type and
# what it must be; or the refusal with the place of the value in the spec.
@pytest.mark.parametrize("spec, said", [
    (page_of(window="main"), 'window: expected an object, got "main"'),
    (page_of(tk={"navigation": ["a"]}), 'tk.navigation: expected an object, got ["a"]'),
    (page_of(atmosphere="dark"), 'atmosphere: expected an object, got "dark"'),
    (page_of(responsive=5), "responsive: expected a list, got 5"),
    (page_of(chrome={"header": [1]}, atmosphere={"density": "compact"}),
     "chrome.header: expected an object or null, got [1]"),
    (page_of(chrome={"main_paned": "wide"}), 'chrome.main_paned: expected an object, got "wide"'),
    (page_of(responsive=[{"id": "narrow", "when": {"min_width": 0, "max_width": "wide"}}]),
     "invalid literal for int() with base 10: 'wide' (at responsive[0].when.max_width)"),
    (page_of({**LABEL, "id": "lbl", "props": {"text": "a", "bg": "notacolor"}}),
     'unknown color name "notacolor" (at page \'p\', section \'s\', widget \'lbl\', field props.bg)'),
    (page_of(LABEL, {**LABEL, "props": {"text": "b", "font": ["Helvetica", "big"]}}),
     'expected integer but got "big" (at page \'p\', section \'s\', widgets[1], field props.font[1])'),
    (page_of({"widget": "tk.Frame", "id": "f", "children": [{**LABEL, "layout": {"manager": "grid", "row": "wide"}}]}),
     "invalid literal for int() with base 10: 'wide' (at page 'p', section 's', widget 'f', "
     "field children[0].layout.row)"),
    (page_of(chrome={"header": {"widgets": [{**LABEL, "props": {"text": "a", "bg": "notacolor"}}]}}),
     'unknown color name "notacolor" (at chrome.header.widgets[0].props.bg)'),
    # a header written as pairs is taken as a map where an atmosphere applies: the label is the fault
    (page_of({**LABEL, "id": "lbl", "layout": {"manager": "grid", "column": "left"}},
             chrome={"header": [["visible", True]]}, atmosphere={"density": "compact"}),
     "invalid literal for int() with base 10: 'left' (at page 'p', section 's', widget 'lbl', field layout.column)"),
    ({"pages": [{"id": "p", "sections": "x"}]},
     "screen_spec.json 校验失败:\n  - 'x' is not of type 'array', 'null' (at pages[0].sections)"),
])
def test_spec_faults_of_the_window_say_where(tmp_path, spec, said):
    (tmp_path / "spec.json").write_text(json.dumps(spec), encoding="utf-8")
    done = launch("--screen-spec", "spec.json", "--port", "0", cwd=tmp_path, env=dict(os.environ, ZORNKIT_DEBUG=""))
    assert (done.returncode, done.stderr) == (1, f"bench_launcher: screen spec spec.json: {said}\n")


def test_debug_switch_shows_the_trace(specs):
    done = launch("--screen-spec", "broken.json", cwd=specs, env={**ENV, "ZORNKIT_DEBUG": "1"})
    assert done.returncode != 0
    assert "Traceback (most recent call last)" in done.stderr and "JSONDecodeError" in done.stderr


@pytest.mark.parametrize("window", [False, True])
def test_ctrl_c_while_serving(tmp_path, window):
    args, env = (["--port", "0"], dict(os.environ, ZORNKIT_DEBUG="")) if window else (["--headless", "--port", "0"], ENV)
    proc = subprocess.Popen([BIN / "bench_launcher", *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env, cwd=tmp_path, preexec_fn=interruptible)
    try:
        lines = [proc.stdout.readline() for _ in range(2 if window else 1)]
        assert any(line.startswith("bench listening on ws://") for line in lines), lines
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
    assert proc.returncode == 130 and err == "bench_launcher: interrupted\n"


# The bench with an engine whose every key takes a little while: a long sequence runs for minutes.
SLOW_KEYS = """
import sys, time
from zornkit import bench

made = bench.make_engine
after_key = globals().get("after_key", lambda: None)


def make_engine(layout):
    engine = made(layout)
    press, told = engine.press, []

    def slow_press(key):
        if not told:
            told.append(print("pressing", flush=True))
        time.sleep(0.01)
        after_key()
        press(key)

    engine.press = slow_press
    return engine


bench.make_engine = make_engine
from zornkit.programs import bench_launcher

sys.exit(bench_launcher())
"""


@pytest.mark.parametrize("window", [False, True], ids=["headless", "window"])
@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=["SIGINT", "SIGTERM", "SIGHUP"])
def test_signals_end_the_bench_while_a_request_runs(tmp_path, window, signum):
    args, env = (["--port", "0"], dict(os.environ, ZORNKIT_DEBUG="")) if window else (["--headless", "--port", "0"], ENV)
    proc = subprocess.Popen([sys.executable, "-c", SLOW_KEYS, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env, cwd=tmp_path, preexec_fn=interruptible)
    try:
        url = next(line for line in iter(proc.stdout.readline, "") if "listening" in line).split()[-1]
        # The client reads nothing while the bench ends: it must not hold the end up.
        ws = websocket.create_connection(url, timeout=10)
        ws.send(json.dumps({"action": "sequence", "keys": ["1"] * 100_000}))
        assert proc.stdout.readline() == "pressing\n"
        proc.send_signal(signum)
        _, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
    # Each as Ctrl-C: the request is answered, not dropped; the status tells the signal.
    assert proc.returncode == 128 + signum and err == "bench_launcher: interrupted\n"
    assert json.loads(ws.recv()) == {"ok": False, "error": bench_module.INTERRUPTED}
    ws.close()


# SLOW_KEYS whose server thread takes Ctrl-C itself (the system may hand a signal to any
# thread) once the window waits for the lock the sequence holds: the window's frame
# stays in its refresh, at one place, from one key to the next.
CTRL_C_ON_THE_SERVER_THREAD = """
import signal, sys, threading

seen = []


def after_key():
    if seen == ["told"]:
        return
    frame = sys._current_frames().get(threading.main_thread().ident)
    where = [frame, frame.f_lasti] if frame is not None and frame.f_code.co_name == "_refresh_tick" else []
    if where and where == seen:
        seen[:] = ["told"]
        signal.pthread_kill(threading.get_ident(), signal.SIGINT)
    else:
        seen[:] = where
""" + SLOW_KEYS


def test_ctrl_c_taken_by_another_thread_ends_the_window_while_a_request_runs(tmp_path):
    proc = subprocess.Popen([sys.executable, "-c", CTRL_C_ON_THE_SERVER_THREAD, "--port", "0"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, ZORNKIT_DEBUG=""), cwd=tmp_path, preexec_fn=interruptible)
    try:
        url = next(line for line in iter(proc.stdout.readline, "") if "listening" in line).split()[-1]
        ws = websocket.create_connection(url, timeout=10)
        ws.send(json.dumps({"action": "sequence", "keys": ["1"] * 100_000}))
        # Held up, the bench ran the whole sequence (about twenty minutes).
        _, err = proc.communicate(timeout=10)
    finally:
        proc.kill()
    assert (proc.returncode, err) == (130, "bench_launcher: interrupted\n")
    assert json.loads(ws.recv()) == {"ok": False, "error": bench_module.INTERRUPTED}
    ws.close()


# The windowed bench whose Tk thread, once the window is up, waits in one Tcl call as it waits
# for an X server that answers slowly (a pixmap of the largest area drawn takes it a third of a
# second): no signal cuts that wait short. It says on stdout when the wait begins.
HELD_BY_ITS_X_SERVER = r"""
import sys
import zornkit.bench as bench

drawing = bench.draw_window


def draw_then_wait(root, *args):
    def wait():
        print("waiting", flush=True)
        root.tk.call("after", 5000)

    root.after(100, wait)
    return drawing(root, *args)


bench.draw_window = draw_then_wait
from zornkit.programs import bench_launcher

sys.exit(bench_launcher())
"""


@pytest.mark.parametrize("signum, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)])
def test_a_window_held_up_by_its_x_server_ends_within_a_second(tmp_path, signum, status):
    argv = [sys.executable, "-c", HELD_BY_ITS_X_SERVER, "--port", "0"]
    with WindowedBench(tmp_path / "unused.json", timeout=0, argv=argv) as bench:
        assert bench.wait_for(lambda: "waiting\n" in bench.out), "".join(bench.err)[-2000:]
        sent = time.monotonic()
        bench.proc.send_signal(signum)
        bench.proc.wait(10)
        took = time.monotonic() - sent
        _, err = bench.stop()
    assert (bench.proc.returncode, err) == (status, "bench_launcher: interrupted\n")
    assert took < 1.0, took


def _refused_as_too_large(ws) -> None:
    ws.send(json.dumps({"action": "sequence", "keys": ["1"] * 300_000}))
    opcode, _ = ws.recv_data(control_frame=True)
    assert opcode == websocket.ABNF.OPCODE_CLOSE


def _replies_left_unread(ws) -> None:
    # Until the bench stops reading: its replies fill both sides' buffers.
    ws.settimeout(0.5)
    with pytest.raises(websocket.WebSocketTimeoutException):
        while True:
            ws.send(json.dumps({"action": "gui"}))


@pytest.mark.parametrize("window", [False, True], ids=["headless", "window"])
@pytest.mark.parametrize("peer", [_refused_as_too_large, _replies_left_unread], ids=["too_large", "unread"])
def test_ctrl_c_is_not_held_up_by_a_peer_that_stopped_reading(tmp_path, window, peer):
    args, env = (["--port", "0"], dict(os.environ, ZORNKIT_DEBUG="")) if window else (["--headless", "--port", "0"], ENV)
    proc = subprocess.Popen([BIN / "bench_launcher", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env, cwd=tmp_path, preexec_fn=interruptible)
    try:
        url = next(line for line in iter(proc.stdout.readline, "") if "listening" in line).split()[-1]
        ws = websocket.create_connection(url, timeout=10, sockopt=[(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)])
        peer(ws)
        proc.send_signal(signal.SIGINT)
        # Held up, the bench ended after websockets' keepalive (20 s) or the window's wait for its server (5 s).
        _, err = proc.communicate(timeout=4)
    finally:
        proc.kill()
    assert proc.returncode == 130 and err == "bench_launcher: interrupted\n"
    ws.close()


CTRL_C_IN_THE_LOAD = """
import sys
from zornkit import bench


def interrupted(_spec):
    raise KeyboardInterrupt


bench.load_layout = interrupted
from zornkit.programs import bench_launcher

sys.exit(bench_launcher())
"""


def test_ctrl_c_while_starting(tmp_path):
    done = subprocess.run([sys.executable, "-c", CTRL_C_IN_THE_LOAD, "--port", "0"], capture_output=True, text=True,
                          env=ENV, cwd=tmp_path, timeout=60)
    assert (done.returncode, done.stderr) == (130, "bench_launcher: interrupted\n")


# The bench as `python -m zornkit` starts it, with Ctrl-C pressed as the named module
# begins to load (the first time anything imports it) or the named function "name()" is
# first called: the interrupt lands at that stage of the start-up, inside whatever was
# importing the module or calling the function.
CTRL_C_AT = """
import runpy, signal, sys

stage = sys.argv.pop(1)


def press_ctrl_c():
    global stage
    stage = None
    signal.raise_signal(signal.SIGINT)


def at_import(event, args):
    if event == "import" and args[0] == stage:
        press_ctrl_c()


def at_call(frame, event, arg):
    if event == "call" and stage == frame.f_code.co_name + "()":
        press_ctrl_c()


sys.addaudithook(at_import)
sys.setprofile(at_call if stage.endswith("()") else None)
runpy.run_module("zornkit", run_name="__main__", alter_sys=True)
"""


@pytest.mark.parametrize("window, stage", [
    (True, "zornkit.bench"),  # the launcher itself
    (True, "zornkit.spec_setup"),  # the loader
    (True, "zornkit.harness"),  # inside an extension module's initialisation (key_whitelist's)
    (True, "tkinter"),  # the display
    (True, "zornkit.gui"),
    (True, "zorn_app_plugin"),  # inside the engine module's initialisation
    (True, "zornkit.window_frame"),  # building the window
    (True, "draw_window()"),  # its first drawing, Tk callbacks running
    (True, "zornkit.stock_emblem"),  # the icon, once the window is drawn
    (True, "websockets"),  # the server, on its own thread
    (False, "zornkit.harness"),
    (False, "zorn_app_plugin"),
    (False, "new_event_loop()"),  # asyncio making its loop,
    (False, "create_task()"),  # and the server's task
    (False, "websockets"),  # inside the event loop
], ids=lambda value: {True: "window", False: "headless"}.get(value, value))
def test_ctrl_c_at_each_start_up_stage_is_told_as_an_interrupt(tmp_path, window, stage):
    args, env = (["--port", "0"], dict(os.environ, ZORNKIT_DEBUG="")) if window else (["--headless", "--port", "0"], ENV)
    proc = subprocess.Popen([sys.executable, "-c", CTRL_C_AT, stage, *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env, cwd=tmp_path, preexec_fn=interruptible)
    try:
        out, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
    assert (proc.returncode, err) == (130, "bench_launcher: interrupted\n"), out
    assert "listening" not in out


# ---- start-up ---------------------------------------------------------------------------


def test_the_window_side_imports_neither_the_websocket_side_nor_the_schema_library(tmp_path):
    # What python -m zornkit loads before its window: the launcher, a spec the native
    # check accepts, the host GUI module. Type hints (typing) are not needed either.
    code = ("import sys, zornkit.bench as b; b._parse_args(['--port', '0']); b.load_layout(None); "
            "import zornkit.gui; print(sorted(m for m in ('asyncio', 'websockets', 'argparse', 'jsonschema', "
            "'typing') if m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=ENV,
                         cwd=tmp_path)
    assert out.stdout.strip() == "[]", out.stderr


@pytest.mark.parametrize("collecting, resting, ending, expected", [
    (True, True, "done", (False, True, True)),
    (True, True, "error", (False, None, True)),
    (True, False, "done", (True, True, True)),
    (False, True, "done", (False, False, False)),
])
def test_the_collector_rests_while_starting_and_runs_again_as_before(collecting, resting, ending, expected):
    was = gc.isenabled()
    (gc.enable if collecting else gc.disable)()
    after_done = None
    try:
        with contextlib.suppress(RuntimeError), bench_module.CollectorRest(resting) as start_up:
            during = gc.isenabled()
            if ending == "error":
                raise RuntimeError
            start_up.done()
            after_done = gc.isenabled()
        after = gc.isenabled()
    finally:
        (gc.enable if was else gc.disable)()
    assert (during, after_done, after) == expected


@pytest.mark.parametrize("argv", [
    [],
    ["--port", "0"],
    ["--port=0", "--headless"],
    ["--screen-spec", "a b.json", "--host", "0.0.0.0", "--port", "9000"],
    ["--screen-spec=", "--port", "1", "--port", "2"],
    ["--port", "-1"],
    ["--port", "+7"],
    ["--po", "5"],
    ["--host", "-x"],
    ["--port", "x"],
    ["--headless=1"],
    ["spec.json"],
    ["--port"],
    ["-h"],
])
def test_command_lines_read_as_argparse_reads_them(argv, capsys):
    import argparse

    parser = argparse.ArgumentParser(prog="bench_launcher")
    parser.add_argument("--screen-spec", default=None)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=bench_module.DEFAULT_PORT)
    parser.add_argument("--headless", action="store_true")

    def outcome(parse):
        try:
            return vars(parse(argv))
        except SystemExit as exc:
            return exc.code, capsys.readouterr().err.splitlines()[-1:]

    assert outcome(bench_module._parse_args) == outcome(parser.parse_args)


# ---- frames ---------------------------------------------------------------------------


class Socket:
    def __init__(self):
        self.sent = []

    async def send(self, text):
        self.sent.append(text)


class Engine:
    """Holds whatever is merged, as an engine without coercion would."""

    def __init__(self):
        self.components = {"memory": 0.0}

    def merge_components(self, **values):
        self.components.update(values)

    def snapshot(self):
        return {"display": "0", "revision": 1, "components": dict(self.components)}


def answer(bench, frame):
    ws = Socket()
    asyncio.run(bench.on_message(ws, frame))
    assert len(ws.sent) == 1
    # what a strict parser reads: NaN and Infinity are no JSON
    return json.loads(ws.sent[0], parse_constant=lambda name: pytest.fail(f"{name} sent: {ws.sent[0]}"))


@pytest.mark.parametrize("frame, words", [
    ("[" * 5000 + "]" * 5000, "嵌套过深"),
    ('{"action": "merge_components", "x": ' + "[" * 150 + "]" * 150 + "}", "嵌套过深"),
    ('{"action": "merge_components", "memory": NaN}', "NaN"),
    ('{"action": "merge_components", "memory": -Infinity}', "-Infinity"),
    ('{"action": "merge_components", "memory": 1e999}', "1e999"),
    (b'{"action": "ping", "x": "\xff"}', "UTF-8"),
    ('{"action": "merge_components", "notes_text": "\\ud800"}', "Unicode"),
    ('{"action": "merge_components", "x": [{"\\udc80": 1}]}', "Unicode"),
    ('{"action": "merge_components", "notes_text": "\ud800"}', "Unicode"),  # a caller's str, not escaped
    ('{"action": "merge_components", "pair": "\\ud83d\\ude00", "x": "\\ud83d"}', "Unicode"),
    (b'{"action": "merge_components", "notes_text": "\xed\xa0\x80"}', "UTF-8"),
])
def test_frames_that_get_an_error_reply(frame, words):
    engine = Engine()
    reply = answer(bench_module.Bench(None, engine), frame)
    assert reply["ok"] is False and words in reply["error"]
    assert engine.components == {"memory": 0.0}


BIG = "9" * 5000
# Words of the interpreter that a reply to a bad request must never show.
PYTHON_WORDS = ("NoneType", "positional argument", "keyword argument", "set_int_max_str_digits", "int()",
                "float", "could not convert", "Traceback", "codec")


@pytest.fixture(scope="module")
def real_bench():
    """A bench over the real engine on the bundled spec, as bench_launcher --headless runs it."""
    layout = bench_module.load_layout(None)
    return bench_module.Bench(layout, bench_module.make_engine(layout))


@pytest.mark.parametrize("frame, words", [
    ({}, "请求缺少 action"),
    ({"action": None}, "action 必须是字符串，收到: null"),
    ({"action": ["press"]}, 'action 必须是字符串，收到: ["press"]'),
    ({"action": "jump"}, "unknown action: 'jump'"),
    ({"action": "press"}, "press 需要字符串 key，请求中没有 key"),
    ({"action": "press", "key": None}, "press 需要字符串 key，收到: null"),
    ({"action": "press", "key": 7}, "press 需要字符串 key，收到: 7"),
    ({"action": "sequence"}, "sequence 需要字符串列表 keys，请求中没有 keys"),
    ({"action": "sequence", "keys": "12"}, 'sequence 需要字符串列表 keys，收到: "12"'),
    ({"action": "sequence", "keys": ["1", None]}, 'sequence 需要字符串列表 keys，收到: ["1", null]'),
    ({"action": "set_by_id"}, "set_by_id 需要 patches 数组，请求中没有 patches"),
    ({"action": "set_by_id", "patches": None}, "set_by_id 需要 patches 数组，收到: null"),
    ({"action": "set_by_id", "patches": {"id": "precision"}}, "set_by_id 需要 patches 数组，收到: {"),
    ({"action": "set_by_id", "patches": [None]}, "patches[0] 必须是 object"),
    ({"action": "set_by_id", "patches": [{"id": 5}]}, "patches[0] 需要非空字符串 id"),
    ({"action": "set_by_id", "patches": [{"id": "precision", "value": "abc"}]}, "字段 precision 需要整数，无法解析: 'abc'"),
    ({"action": "set_by_id", "patches": [{"id": "precision", "value": None}]}, "字段 precision 需要整数，无法解析"),
    ({"action": "set_by_id", "patches": [{"id": "memory_scale", "value": [1]}]}, "需要数值，无法解析: [1]"),
    ({"action": "set_by_id", "patches": [{"id": "memory_scale"}]}, "需要数值，无法解析"),
    ({"action": "engine_invoke"}, "engine_invoke 只允许 method: press | merge_components | reset_all"),
    ({"action": "engine_invoke", "method": None}, "engine_invoke 只允许 method"),
    ({"action": "engine_invoke", "method": ["press"]}, "engine_invoke 只允许 method"),
    ({"action": "engine_invoke", "method": "press"}, "engine_invoke press 需要字符串 key，请求中没有 key"),
    ({"action": "engine_invoke", "method": "press", "key": None}, "engine_invoke press 需要字符串 key，收到: null"),
    ({"action": "engine_invoke", "method": "press", "key": "1", "n": 2}, "engine_invoke press 只接受 key，多余: n"),
    ({"action": "engine_invoke", "method": "reset_all", "x": 1}, "engine_invoke reset_all 不接受参数，多余: x"),
    ('{"action": "press", "key": %s}' % BIG, "请求含过长的整数: 5000 位 (最多 4300 位)"),
    ('{"action": "merge_components", "precision": -%s}' % BIG, "请求含过长的整数: 5000 位"),
    ('{"action": "set_by_id", "patches": [{"id": "precision", "value": %s}]}' % BIG, "请求含过长的整数"),
    ('{"action": "merge_components", "memory": 1%s.5}' % ("0" * 400), "请求含非有限数: 1000"),
    (b'{"action": "press", "key": "\xff"}', "请求不是 UTF-8 文本 (第 28 字节无效)"),
    ('{"action": "press" "key": "1"}', "请求不是 JSON"),
])
def test_bad_requests_are_told_in_the_benchs_words(real_bench, frame, words):
    before = real_bench.snapshot()
    reply = answer(real_bench, frame if isinstance(frame, (str, bytes)) else json.dumps(frame))
    assert reply["ok"] is False and words in reply["error"], reply
    assert not any(word in reply["error"] for word in PYTHON_WORDS), reply["error"]
    assert len(reply["error"]) < 300  # a request's own text is shown cut short
    assert real_bench.snapshot()["revision"] == before["revision"]  # nothing reached the engine


def test_a_bad_action_lists_the_actions_there_are(real_bench):
    for body in ({}, {"action": 5}, {"action": "jump"}):
        assert answer(real_bench, json.dumps(body))["websocket_actions"] == bench_module.WEBSOCKET_ACTIONS


def test_non_finite_values_never_leave_the_bench():
    engine = Engine()
    bench = bench_module.Bench(None, engine)
    assert answer(bench, '{"action": "merge_components", "memory": 1.5e300}')["ok"] is True
    engine.components["memory"] = float("inf")  # reached by the engine's own arithmetic
    reply = answer(bench, '{"action": "display"}')
    assert reply["ok"] is False and "JSON" in reply["error"]


def test_deep_frame_keeps_the_connection(tmp_path):
    proc = subprocess.Popen([BIN / "bench_launcher", "--headless", "--port", "0"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=ENV, cwd=tmp_path, preexec_fn=interruptible)
    try:
        url = proc.stdout.readline().split()[-1]
        ws = websocket.create_connection(url, timeout=10)
        ws.send("[" * 5000 + "]" * 5000)
        assert json.loads(ws.recv())["ok"] is False
        ws.send('{"action": "merge_components", "memory": NaN}')
        assert json.loads(ws.recv())["ok"] is False
        ws.send('{"action": "ping"}')
        assert json.loads(ws.recv()) == {"ok": True, "type": "pong"}
        ws.close()
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            _, err = proc.communicate(timeout=30)
        finally:
            proc.kill()
    assert "Traceback" not in err


@pytest.mark.parametrize("action", ["display", "display_stream"])
def test_replies_that_cannot_be_encoded_become_error_replies(action):
    engine = Engine()
    bench = bench_module.Bench(None, engine, stream_step_seconds=0)
    engine.components["notes_text"] = "\ud800"  # reached without a frame (a Python caller)
    engine.snapshot = lambda: {"display": "1\udc80", "revision": 1, "components": dict(engine.components)}
    ws = Socket()
    asyncio.run(bench.on_message(ws, json.dumps({"action": action})))
    for text in ws.sent:
        text.encode("utf-8")
    last = json.loads(ws.sent[-1])
    assert last["ok"] is False and "JSON" in last["error"]


def test_invalid_unicode_frames_keep_the_windowed_engine_and_every_client(tmp_path):
    proc = subprocess.Popen([BIN / "bench_launcher", "--port", "0"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=dict(os.environ, ZORNKIT_DEBUG=""), cwd=tmp_path, preexec_fn=interruptible)
    try:
        url = next(line for line in iter(proc.stdout.readline, "") if "listening" in line).split()[-1]
        first = websocket.create_connection(url, timeout=10)
        second = websocket.create_connection(url, timeout=10)
        first.send('{"action": "merge_components", "combo_values": [["\\ud800"]], "notes_text": "\\ud800"}')
        assert "Unicode" in json.loads(first.recv())["error"]
        first.send(b'{"action": "press", "key": "\xed\xa0\x80"}', opcode=websocket.ABNF.OPCODE_TEXT)
        assert json.loads(first.recv())["ok"] is False
        for ws, key in [(first, "7"), (second, "8")]:
            ws.send(json.dumps({"action": "press", "key": key}))
            assert json.loads(ws.recv())["ok"] is True
        second.send('{"action": "display"}')
        assert json.loads(second.recv())["display"] == "78"
        first.close()
        second.close()
        assert proc.poll() is None
    finally:
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=30)
    assert "Traceback" not in err and "Error" not in err


# Openings a web page open in the user's browser could make (its site as Origin; a site
# name rebound to this machine as Host), and those of programs: the kit's clients send
# their own address as Origin, others none.
OPENINGS = [
    ("the kit's clients", "127.0.0.1", {}, 101),
    ("no Origin", "127.0.0.1", {"suppress_origin": True}, 101),
    ("localhost", "localhost", {}, 101),
    ("loopback Host", "127.0.0.1", {"host": "127.0.0.2:{port}", "origin": "http://127.0.0.2:{port}"}, 101),
    ("IPv6 loopback Host", "127.0.0.1", {"host": "[::1]:{port}", "suppress_origin": True}, 101),
    ("foreign Origin", "127.0.0.1", {"origin": "https://example.invalid"}, 403),
    ("opaque Origin", "127.0.0.1", {"origin": "null"}, 403),
    ("rebound Host", "127.0.0.1", {"host": "evil.example:{port}", "origin": "http://evil.example:{port}"}, 403),
    ("rebound Host, no Origin", "127.0.0.1", {"host": "evil.example:{port}", "suppress_origin": True}, 403),
]


def test_openings_a_web_page_could_make_are_refused(tmp_path):
    argv = [sys.executable, "-m", "zornkit", "--headless", "--port", "0"]
    with WindowedBench(None, argv=argv) as bench:
        assert bench.url, "".join(bench.err)
        port = bench.url.rsplit(":", 1)[1].split("/")[0]
        answered = {}
        for name, host, options, _ in OPENINGS:
            options = {key: value.format(port=port) if isinstance(value, str) else value
                       for key, value in options.items()}
            try:
                ws = websocket.create_connection(f"ws://{host}:{port}/ws", timeout=30, **options)
            except websocket.WebSocketBadStatusException as exc:
                answered[name] = exc.status_code
                continue
            ws.send(json.dumps({"action": "press", "key": "7"}))
            answered[name] = 101 if json.loads(ws.recv())["ok"] else "refused the press"
            ws.close()
        assert answered == {name: status for name, _, _, status in OPENINGS}
        # Only the openings let in pressed their key.
        let_in = sum(status == 101 for *_, status in OPENINGS)
        assert bench.request({"action": "display"})["display"] == "7" * let_in
        status, err = bench.stop()
    refused = [line for line in err.splitlines() if line.startswith("bench_launcher: refused a WebSocket opening: ")]
    assert len(refused) == sum(status == 403 for *_, status in OPENINGS), err
    assert "'https://example.invalid'" in refused[0] and "'evil.example:" in refused[2]
