"""The bench launcher as a user meets it: everyday mistakes end in one line on
stderr and a non-zero status, and strange frames get an error reply instead of
a dropped connection or a reply that strict JSON parsers refuse."""

import asyncio
import json
import os
import pathlib
import signal
import socket
import subprocess
import sys

import pytest
import websocket

from processes import interruptible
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
    # loads, but its chrome cannot be built into a window
    (tmp_path / "bad_chrome.json").write_text(json.dumps({"pages": [{"id": "p", "title": "P"}],
                                                          "chrome": {"header": False}}), encoding="utf-8")
    (tmp_path / "untitled.json").write_text(json.dumps({"pages": [{"id": "p"}]}), encoding="utf-8")
    return tmp_path


@pytest.mark.parametrize("args, status, words", [
    (["--screen-spec", "missing.json"], 1, ["missing.json"]),
    (["--screen-spec", "broken.json"], 1, ["broken.json", "Expecting value"]),
    (["--screen-spec", "array.json"], 1, ["array.json", "object"]),
    (["--port", "99999"], 2, ["99999", "65535"]),
    (["--port", "-1"], 2, ["-1", "65535"]),
    (["--headless", "--host", "no-such-host.invalid", "--port", "0"], 1, ["'no-such-host.invalid'"]),
    (["--headless", "--port", "{busy}"], 1, ["{busy}", "in use"]),
    (["--port", "{busy}"], 1, ["{busy}", "in use"]),  # with the window, on the test display
    (["--screen-spec", "bad_chrome.json", "--port", "0"], 1, ["bad_chrome.json", "block must be a dict"]),
    (["--screen-spec", "untitled.json", "--port", "0"], 1, ["untitled.json", "missing key 'title'"]),
])
def test_launch_mistakes_are_one_line(specs, busy_port, args, status, words):
    args = [a.format(busy=busy_port) for a in args]
    env = ENV if "--headless" in args else dict(os.environ, ZORNKIT_DEBUG="")
    done = launch(*args, cwd=specs, env=env)
    assert done.returncode == status and "listening" not in done.stdout
    assert done.stderr.count("\n") == 1 and done.stderr.startswith("bench_launcher: "), done.stderr
    for word in words:
        assert word.format(busy=busy_port) in done.stderr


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


def test_ctrl_c_while_starting(monkeypatch, capsys):
    def interrupted(_spec):
        raise KeyboardInterrupt

    monkeypatch.delenv("ZORNKIT_DEBUG", raising=False)
    monkeypatch.setattr(bench_module, "load_layout", interrupted)
    assert bench_module.main(["--port", "0"]) == 130
    assert capsys.readouterr().err == "bench_launcher: interrupted\n"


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
    (b'{"action": "ping", "x": "\xff"}', "JSON"),
])
def test_frames_that_get_an_error_reply(frame, words):
    engine = Engine()
    reply = answer(bench_module.Bench(None, engine), frame)
    assert reply["ok"] is False and words in reply["error"]
    assert engine.components == {"memory": 0.0}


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
