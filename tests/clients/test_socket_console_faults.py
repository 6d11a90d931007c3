"""The console against a bench that misbehaves on purpose: late, missing, closed,
malformed, null and binary replies, streams that end oddly, a bench that starts
late, and the heartbeat during a stream. The bench runs in a thread of the test
process; receive time-outs are shortened so nothing waits for real."""

import asyncio
import json
import threading
import time

import pytest

from ws_console_support import ThreadBench, bundled_layout, free_port, sc  # noqa: F401  (fixture)

CLIENT_TIMEOUT = 0.3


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

        async def on_message(self, ws, raw):
            body = json.loads(raw)
            self.seen.append(body.get("action"))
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


@pytest.mark.parametrize("fault", ["delay", "silent", "close", "pinging"])
def test_lost_reply_of_a_read_is_resent_on_a_new_connection(sc, bench, capsys, fault):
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


@pytest.mark.parametrize("fault", ["nonjson", "list", "badutf8"])
def test_malformed_reply_is_reported_not_resent(sc, bench, capsys, fault):
    ws = connected(sc, bench)
    bench.bench.faults = [fault]
    assert sc._dispatch(ws, "press", {"key": "7"}, "[1/2] ") is True
    assert bench.bench.seen == ["press"]
    assert capsys.readouterr().out.startswith("[1/2] [回复无效] 回复不是有效的 JSON object，请求未重发")
    assert sc._dispatch(ws, "press", {"key": "8"}) is True
    assert "display: 78" in capsys.readouterr().out  # the key was pressed once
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
