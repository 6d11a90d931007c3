"""The console against a bench that misbehaves on purpose: late, missing, closed,
malformed, null and binary replies, streams that end oddly, a bench that starts
late, and the heartbeat during a stream. The bench runs in a thread of the test
process; receive time-outs are shortened so nothing waits for real."""

import asyncio
import json
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from processes import free_port, interruptible
from ws_console_support import ThreadBench, bundled_layout, sc  # noqa: F401  (fixture)

CLIENT_TIMEOUT = 0.3
BIN = Path(sys.executable).parent
ENV = {k: v for k, v in os.environ.items() if k not in ("DORE_ROV_IZAZ", "ZORE_DUZEZO", "ZORNKIT_DEBUG")}


@pytest.fixture
def short_timeouts(monkeypatch):
    import websocket

    from zornkit import socket_console

    real = websocket.create_connection

    def create_connection(url, **options):
        options["timeout"] = CLIENT_TIMEOUT
        return real(url, **options)

    monkeypatch.setattr(websocket, "create_connection", create_connection)
    monkeypatch.setattr(socket_console, "_TIMEOUT_SECONDS", CLIENT_TIMEOUT)


def make_faulty_bench():
    from zornkit.bench import Bench, make_engine

    class FaultyBench(Bench):
        """Applies the next queued fault to the next request it receives."""

        def __init__(self, layout, engine):
            super().__init__(layout, engine, stream_step_seconds=0.0)
            self.faults = []
            self.seen = []
            self.answers_left = None  # a number: silent, socket kept open, once it is used up
            self.bad_replies = {}  # action -> the reply every such request gets, after it was done

        async def on_message(self, ws, raw):
            body = json.loads(raw)
            self.seen.append(body.get("action"))
            if body.get("action") in self.bad_replies:
                self.handle(body)
                return await ws.send(json.dumps(self.bad_replies[body["action"]]))
            if self.answers_left is not None:
                if self.answers_left <= 0:
                    return
                self.answers_left -= 1
            fault = self.faults.pop(0) if self.faults else None
            if fault is None:
                return await super().on_message(ws, raw)
            if fault == "delay":
                await asyncio.sleep(CLIENT_TIMEOUT * 3)
                try:
                    await ws.send(json.dumps(self.handle(body)))
                except Exception:
                    pass
            elif fault == "silent":
                return
            elif fault == "heartbeat_first":
                await ws.send(json.dumps({"ok": True, "type": "heartbeat"}))
                await ws.send(json.dumps(self.handle(body)))
            elif fault == "heartbeats":
                # Still working, for ever: heartbeats until the client hangs up.
                while True:
                    try:
                        await ws.send(json.dumps({"ok": True, "type": "heartbeat"}))
                    except Exception:
                        return
                    await asyncio.sleep(0.05)
            elif fault == "pinging":
                # No reply, but keep-alive pings well within the client's time-out.
                for _ in range(int(CLIENT_TIMEOUT * 10 / 0.05)):
                    try:
                        await ws.ping()
                    except Exception:
                        return
                    await asyncio.sleep(0.05)
            elif fault == "badutf8":
                self.handle(body)
                await ws.send(b'{"ok": true, "v": "\xff"}', text=True)
            elif fault == "close":
                await ws.close()
            elif fault == "binary":
                await ws.send(json.dumps(self.handle(body), ensure_ascii=False).encode("utf-8"))
            elif fault in ("nonjson", "list", "null"):
                self.handle(body)  # the bench acted on it
                await ws.send({"nonjson": "oops", "list": "[1, 2]", "null": "null"}[fault])
            elif fault == "stream_weird":
                for m in ({"ok": True, "type": "display_partial", "partial": "1"}, {"ok": True, "type": "weird"},
                          {"ok": True, "type": "display_partial", "partial": "12"},
                          {"ok": True, "type": "display_stream_done", "full": "12"}):
                    await ws.send(json.dumps(m))
            elif fault == "stream_close":
                await ws.send(json.dumps({"ok": True, "type": "heartbeat"}))
                await ws.close()

    layout = bundled_layout()
    return FaultyBench(layout, make_engine(layout))


@pytest.fixture
def bench(short_timeouts):
    running = ThreadBench(make_faulty_bench()).start()
    yield running
    running.stop()


def connected(sc, bench):
    ws = sc._WsConn(bench.url)
    ws.connect_until_alive()
    bench.bench.seen.clear()
    return ws


@pytest.mark.parametrize("fault", ["delay", "silent", "close", "pinging", "nonjson", "list", "badutf8"])
def test_lost_or_malformed_reply_of_a_read_is_resent_on_a_new_connection(sc, bench, capsys, fault):
    ws = connected(sc, bench)
    bench.bench.faults = [fault]
    started = time.monotonic()
    assert sc._dispatch(ws, "display", {}) is True
    assert time.monotonic() - started < CLIENT_TIMEOUT * 4  # keep-alive pings do not extend the wait
    assert bench.bench.seen == ["display", "display"]
    assert '"ok": true' in capsys.readouterr().out
    ws.close()


@pytest.mark.parametrize("fault", ["delay", "silent", "close", "pinging"])
def test_lost_reply_of_a_key_press_is_reported_not_resent(sc, bench, capsys, fault):
    ws = connected(sc, bench)
    bench.bench.faults = [fault]
    started = time.monotonic()
    assert sc._dispatch(ws, "press", {"key": "7"}, "[1/2] ") is True
    assert time.monotonic() - started < CLIENT_TIMEOUT * 4
    assert bench.bench.seen[:1] == ["press"] and "press" not in bench.bench.seen[1:]
    assert capsys.readouterr().out.startswith("[1/2] [请求丢失] 连接在回复前中断，请求未重发（")
    assert sc._dispatch(ws, "press", {"key": "8"}) is True
    out = capsys.readouterr().out
    assert "display: 8 " in out or "display: 78 " in out  # 7 at most once
    ws.close()


@pytest.mark.parametrize("fault, detail", [
    ("nonjson", "JSONDecodeError: Expecting value: line 1 column 1 (char 0)"),
    ("list", "TypeError: "),
    ("badutf8", "UnicodeError: text frame is not UTF-8"),
])
def test_malformed_reply_is_reported_not_resent(sc, bench, capsys, fault, detail):
    ws = connected(sc, bench)
    bench.bench.faults = [fault]
    assert sc._dispatch(ws, "press", {"key": "7"}, "[1/2] ") is True
    assert bench.bench.seen == ["press"]
    assert capsys.readouterr().out.startswith(f"[1/2] [回复无效] 回复不是有效的 JSON object，请求未重发（{detail}")
    assert sc._dispatch(ws, "press", {"key": "8"}) is True
    assert "display: 78" in capsys.readouterr().out  # the key was pressed once
    ws.close()


@pytest.mark.parametrize("kind, body, shown", [
    ("press", {"key": "7"}, "  → display: 7   revision: "),
    ("display", {}, '"display": "7"'),
])
def test_a_heartbeat_is_skipped_and_the_real_reply_taken(sc, bench, capsys, kind, body, shown):
    ws = connected(sc, bench)
    if kind == "display":
        bench.bench.engine.press("7")
    bench.bench.faults = ["heartbeat_first"]
    assert sc._dispatch(ws, kind, body) is True
    assert shown in capsys.readouterr().out
    assert sc._dispatch(ws, "ping", {}) is True  # the next reply is the next request's
    assert capsys.readouterr().out == '{"ok": true, "type": "pong"}\n'
    assert bench.bench.seen == [kind, "ping"]
    ws.close()


def test_heartbeats_without_a_reply_end_at_the_whole_reply_deadline(sc, bench, capsys):
    ws = connected(sc, bench)
    sc._failed_requests = 0
    bench.bench.faults = ["heartbeats", "heartbeats"]
    started = time.monotonic()
    assert sc._dispatch(ws, "press", {"key": "7"}) is True
    assert time.monotonic() - started < CLIENT_TIMEOUT * 4
    assert capsys.readouterr().out.startswith("[请求丢失] 连接在回复前中断，请求未重发（")
    assert sc._dispatch(ws, "display", {}) is True  # a read is sent again and answered
    assert bench.bench.seen == ["press", "display", "display"]
    assert sc._failed_requests == 1
    ws.close()


def test_null_and_binary_replies(sc, bench, capsys):
    ws = connected(sc, bench)
    bench.bench.faults = ["null", "binary"]
    assert sc._dispatch(ws, "press", {"key": "7"}) is True
    assert capsys.readouterr().out == "None\n"
    assert sc._dispatch(ws, "set_by_id", {"patches": [{"id": "angle_mode", "value": "弧度"}]}) is True
    assert capsys.readouterr().out.splitlines()[-1] == "  → components['angle_mode']='弧度'"
    assert bench.bench.seen == ["press", "set_by_id"]
    ws.close()


@pytest.mark.parametrize("fault", ["stream_weird", "stream_close"])
def test_odd_stream_endings_do_not_shift_later_replies(sc, bench, capsys, fault):
    ws = connected(sc, bench)
    bench.bench.faults = [fault]
    assert sc._dispatch(ws, "display_stream", {}) is True
    assert ws._stream_depth == 0
    capsys.readouterr()
    for _ in range(3):
        assert sc._dispatch(ws, "ping", {}) is True
        assert capsys.readouterr().out == '{"ok": true, "type": "pong"}\n'
    ws.close()


def test_stream_that_cannot_start_ends_with_ok_false(sc, bench, capsys, monkeypatch):
    ws = connected(sc, bench)

    def broken():
        raise RuntimeError("engine busy")

    monkeypatch.setattr(bench.bench, "snapshot", broken)
    renewals = []
    monkeypatch.setattr(ws, "connect_until_alive", lambda: renewals.append(1), raising=False)
    assert sc._dispatch(ws, "display_stream", {}) is True
    assert capsys.readouterr().out == "{'ok': False, 'error': 'engine busy'}\n"
    assert renewals == [] and ws._stream_depth == 0  # the same connection goes on
    assert sc._dispatch(ws, "ping", {}) is True
    assert capsys.readouterr().out == '{"ok": true, "type": "pong"}\n'
    ws.close()


def test_connect_waits_for_a_bench_that_starts_late(sc, monkeypatch):
    port = free_port()
    backing_off = threading.Event()
    monkeypatch.setattr("time.sleep", lambda seconds: (sc.slept.append(seconds), backing_off.set()))
    ws = sc._WsConn(f"ws://127.0.0.1:{port}/ws")
    done = threading.Event()
    worker = threading.Thread(target=lambda: (ws.connect_until_alive(), done.set()), daemon=True)
    worker.start()
    assert backing_off.wait(10)  # the first attempt failed; backing off (instantly, here)
    assert not done.is_set()
    runner = ThreadBench(make_faulty_bench(), port=port).start()
    try:
        assert done.wait(10)
        assert ws._conn is not None
        assert ws.send_recv({"action": "ping"}) == {"ok": True, "type": "pong"}
    finally:
        ws.close()
        runner.stop()


def test_a_wrong_path_is_told_by_its_status_line_and_path(sc, bench, monkeypatch, capsys):
    monkeypatch.setattr(sc, "_RETRY_NOTICE_SECONDS", 0)
    monkeypatch.setattr(sc, "WS_RECONNECT_MAX_ATTEMPTS", 1)
    url = bench.url.replace("/ws", "/wrong/ws")
    with pytest.raises(ConnectionError) as gave_up:
        sc._WsConn(url).connect_until_alive()
    said = "最后错误: HTTP 404 Not Found for /wrong/ws"
    assert capsys.readouterr().err == f"console_launcher: 连接 {url} 失败，仍在重试（Ctrl-C 结束）。{said}\n"
    assert str(gave_up.value).endswith(said)


def test_heartbeat_keeps_off_a_running_stream(sc, bench, capsys, monkeypatch):
    monkeypatch.setattr(sc, "WS_APP_HEARTBEAT_INTERVAL_SECONDS", 0.01)
    bench.bench.stream_step_seconds = 0.02
    bench.bench.engine.merge_components(display="x")
    for key in "123456789":
        bench.bench.engine.press(key)
    ws = connected(sc, bench)
    stop = threading.Event()
    beat = threading.Thread(target=sc._heartbeat_loop, args=(ws, stop), name="ws-heartbeat", daemon=True)
    beat.start()
    try:
        for _ in range(2):
            assert sc._dispatch(ws, "display_stream", {}) is True
            assert capsys.readouterr().out.endswith("  → full: 123456789\n")
            assert sc._dispatch(ws, "display", {}) is True
            assert json.loads(capsys.readouterr().out)["display"] == "123456789"
        # Idle now, so a beat gets through; during the streams it may never have had a gap.
        deadline = time.monotonic() + 5
        while "ping" not in bench.bench.seen and time.monotonic() < deadline:
            threading.Event().wait(0.01)
    finally:
        stop.set()
        beat.join(2)
        ws.close()
    assert "ping" in bench.bench.seen


# ---- the console program against a bench that stops answering ---------------------

CONSOLE = """
import sys
from zornkit import socket_console as sc
sc._TIMEOUT_SECONDS = float(sys.argv.pop(1))
sc.WS_APP_HEARTBEAT_INTERVAL_SECONDS = 0.05
sc._RETRY_NOTICE_SECONDS = 0.2
sc.main()
"""


@pytest.mark.parametrize("step, reply_timeout, code, shown", [
    # the step is lost; nothing holds the run afterwards
    ({"type": "press", "key": "7"}, 0.5, 1, "[1/1] [请求丢失] 连接在回复前中断，请求未重发（"),
    # no request lost, but the heartbeat waits for a pong when the plan ends
    ({"type": "sleep", "ms": 400}, 30, 0, "--- 测试 JSON 跑完"),
])
def test_test_only_ends_against_a_bench_that_answers_only_the_first_ping(tmp_path, step, reply_timeout, code, shown):
    runner = ThreadBench(make_faulty_bench()).start()
    runner.bench.answers_left = 1
    plan = tmp_path / "plan.json"
    plan.write_text(json.dumps({"actions": [step]}), encoding="utf-8")
    try:
        done = subprocess.run(
            [sys.executable, "-c", CONSOLE, str(reply_timeout), "--quiet", "--test-json", str(plan), "--test-only",
             f"ws://127.0.0.1:{runner.port}"],
            capture_output=True, text=True, timeout=20, cwd=tmp_path)
    finally:
        runner.stop()
    assert (done.returncode, done.stderr) == (code, "")
    assert shown in done.stdout


@pytest.mark.parametrize("ending", ["bench starts", "ctrl-c"])
def test_waiting_for_a_bench_is_told_on_stderr(tmp_path, ending):
    port = free_port()
    url = f"ws://127.0.0.1:{port}/ws"
    plan = tmp_path / "plan.json"
    plan.write_text('{"actions": [{"type": "ping"}]}', encoding="utf-8")
    proc = subprocess.Popen(
        [sys.executable, "-c", CONSOLE, "5", "--quiet", "--test-json", str(plan), "--test-only", url],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=tmp_path, preexec_fn=interruptible)
    runner = None
    try:
        notice = proc.stderr.readline()
        assert notice == (f"console_launcher: 连接 {url} 失败，仍在重试（Ctrl-C 结束）。"
                          "最后错误: ConnectionRefusedError: [Errno 111] Connection refused\n")
        if ending == "ctrl-c":
            proc.send_signal(signal.SIGINT)
        else:
            runner = ThreadBench(make_faulty_bench(), port=port).start()
        out, err = proc.communicate(timeout=20)
    finally:
        if proc.poll() is None:
            proc.kill()
        if runner:
            runner.stop()
    if ending == "ctrl-c":
        assert (proc.returncode, err) == (130, f"console_launcher: 已中断（connecting to {url}）\n")
    else:
        assert (proc.returncode, err) == (0, f"console_launcher: 已连接 {url}\n")  # the first connection
        assert '[1/1] ping → {"ok": true, "type": "pong"}' in out
    assert not any(word in out for word in ("仍在重试", "已连接", "重新连接"))  # standard output as it always was


BAD_SHAPES = [
    ("7", {"type": "press", "key": "7"}, {"ok": True, "snapshot": "oops"},
     "press 的回复无效: snapshot 必须是 JSON object，收到: 'oops'"),
    ("7", {"type": "press", "key": "7"}, {"ok": True, "snapshot": [1, 2]},
     "press 的回复无效: snapshot 必须是 JSON object，收到: [1, 2]"),
    ("reset", {"type": "reset"}, {"ok": True, "snapshot": 3.5},
     "reset 的回复无效: snapshot 必须是 JSON object，收到: 3.5"),
    ("1 2", {"type": "sequence", "keys": ["1", "2"]}, {"ok": True, "snapshot": {"expression_line": ["1", "+"]}},
     "sequence 的回复无效: snapshot.expression_line 必须是字符串，收到: ['1', '+']"),
    ("mc memory 2", {"type": "merge_components", "memory": 2}, {"ok": True, "snapshot": {"components": "x" * 99}},
     "merge_components 的回复无效: snapshot.components 必须是 JSON object，收到: '" + "x" * 38 + "…"),
]


@pytest.mark.parametrize("mode", ["interactive", "plan"])
@pytest.mark.parametrize("line, action, reply, said", BAD_SHAPES)
def test_a_reply_of_the_wrong_shape_ends_the_console_in_one_line(tmp_path, short_timeouts, mode, line, action, reply,
                                                                  said):
    runner = ThreadBench(make_faulty_bench()).start()
    runner.bench.bad_replies = {"press": reply, "reset": reply, "sequence": reply, "merge_components": reply}
    (tmp_path / "plan.json").write_text(json.dumps({"actions": [{"type": "ping"}, action]}), encoding="utf-8")
    plan = ["--test-json", "plan.json", "--test-only", "--results-json", "r.jsonl"] if mode == "plan" else []
    try:
        done = subprocess.run([BIN / "console_launcher", "--quiet", *plan, runner.url.removesuffix("/ws")],
                              input=line + "\n", capture_output=True, text=True, timeout=30, cwd=tmp_path, env=ENV)
    finally:
        runner.stop()
    assert (done.returncode, done.stderr) == (1, f"console_launcher: {said}\n")
    assert "Traceback" not in done.stdout
    if mode == "plan":
        results = [json.loads(text) for text in (tmp_path / "r.jsonl").read_text(encoding="utf-8").splitlines()]
        assert results[1:] == [{"step": 2, "steps": 2, "kind": action["type"], "outcome": "bad_reply", "reply": reply,
                                "error": said}, {"done": False}]


# The notice thread held in the middle of its notice while Ctrl-C ends the
# program: until the interpreter shuts down, or until the program waits for it.
NOTICE_HELD = """
import os, signal, sys, threading, time
from zornkit import socket_console as sc

class Timer(threading.Timer):
    joined = threading.Event()

    def join(self, timeout=None):
        Timer.joined.set()
        super().join(timeout)

threading.Timer = Timer

class HeldStderr:
    def write(self, text):
        sys.__stderr__.write(text)
        if threading.current_thread() is threading.main_thread():
            return
        sys.__stderr__.flush()
        os.kill(os.getpid(), signal.SIGINT)
        deadline = time.monotonic() + 10
        while not (sys.is_finalizing() or Timer.joined.is_set()) and time.monotonic() < deadline:
            time.sleep(0.001)

    def flush(self):
        sys.__stderr__.flush()

sys.stderr = HeldStderr()
sc._RETRY_NOTICE_SECONDS = 0.2
sc.main()
"""


def test_ctrl_c_while_the_waiting_notice_is_told_ends_cleanly(tmp_path):
    url = f"ws://127.0.0.1:{free_port()}/ws"
    done = subprocess.run([sys.executable, "-c", NOTICE_HELD, "--quiet", url], capture_output=True, text=True,
                          timeout=30, cwd=tmp_path, preexec_fn=interruptible)
    assert (done.returncode, done.stderr.splitlines()[1:]) == (130, [f"console_launcher: 已中断（connecting to {url}）"])
