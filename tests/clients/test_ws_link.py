"""WsLink: lazy opening, reset and close, one JSON object per frame."""

from __future__ import annotations

import json
import sys

import pytest
import websocket as real_websocket

from zornkit.ws_client import link as link_module
from zornkit.ws_client.link import WsLink

URL = "ws://127.0.0.1:9527/ws"


def test_creating_and_closing_open_nothing(server):
    link = WsLink(URL)
    assert (link.ws_url, link._conn) == (URL, None)
    link.close()
    link.close()
    assert server.opens == []


def test_ensure_opens_once_with_timeout_and_ping_options(server):
    link = WsLink(URL)
    first = link.ensure()
    assert link.ensure() is first is link._conn
    # exactly these options, the time-out a whole number
    assert repr(server.opens) == repr([(URL, {"timeout": 30, "ping_interval": 20, "ping_timeout": 10})])


@pytest.mark.parametrize(
    "interval, timeout, expected",
    [
        (0, 0, {"timeout": 30}),
        (0, 10, {"timeout": 30, "ping_timeout": 10}),
        (20, -1, {"timeout": 30, "ping_interval": 20}),
    ],
)
def test_ping_options_only_when_above_zero(server, monkeypatch, interval, timeout, expected):
    monkeypatch.setattr(link_module, "WS_CLIENT_PING_INTERVAL_SECONDS", interval)
    monkeypatch.setattr(link_module, "WS_CLIENT_PING_TIMEOUT_SECONDS", timeout)
    WsLink(URL).ensure()
    assert repr(server.opens[0][1]) == repr(expected)


def test_reset_replaces_a_connection_whose_close_fails(server):
    link = WsLink(URL)
    old = link.ensure()
    old.close_error = OSError("already gone")
    new = link.reset()
    assert new is not old and link._conn is new and old.closed
    assert len(server.opens) == 2


def test_failed_opening_leaves_the_link_closed(server):
    link = WsLink(URL)
    link.ensure()
    server.refuse = ConnectionRefusedError(111, "Connection refused")
    with pytest.raises(ConnectionRefusedError):
        link.reset()
    assert link._conn is None
    with pytest.raises(ConnectionRefusedError):
        link.send_only({"action": "ping"})
    assert link._conn is None


def test_send_only_writes_one_line_json_with_non_ascii_as_itself(server):
    link = WsLink(URL)
    link.send_only({"action": "press", "key": "×", "n": 0.35, "keys": [1, 2]})
    assert server.sent == ['{"action": "press", "key": "×", "n": 0.35, "keys": [1, 2]}']


def test_a_lone_surrogate_goes_out_as_a_json_escape(server):
    link = WsLink(URL)
    link.send_only({"action": "press", "key": "\ud800×"})
    assert server.sent == ['{"action": "press", "key": "\\ud800×"}']
    assert json.loads(server.sent[0].encode("utf-8")) == {"action": "press", "key": "\ud800×"}


@pytest.mark.parametrize(
    "frame, expected",
    [
        ('{"ok": true, "type": "pong"}', {"ok": True, "type": "pong"}),
        ('{"ok": true, "d": "÷"}'.encode("utf-8"), {"ok": True, "d": "÷"}),
        ("null", None),
    ],
)
def test_recv_json_returns_the_object_of_a_text_or_binary_frame(server, frame, expected):
    server.handler = lambda body: [frame]
    link = WsLink(URL)
    link.send_only({"action": "ping"})
    assert link.recv_json() == expected


@pytest.mark.parametrize(
    "frame, error, kind",
    [
        ("[1, 2]", TypeError, "list"),
        ('"text"', TypeError, "str"),
        ("5", TypeError, "int"),
        ("true", TypeError, "bool"),
        ("not json", json.JSONDecodeError, None),
        (b"\xff\xfe", UnicodeDecodeError, None),
    ],
)
def test_recv_json_refuses_frames_that_are_no_object_and_keeps_the_connection(server, frame, error, kind):
    server.handler = lambda body: [frame]
    link = WsLink(URL)
    link.send_only({"action": "ping"})
    conn = link._conn
    with pytest.raises(error) as info:
        link.recv_json()
    if kind:
        assert str(info.value) == f"WebSocket reply must be a JSON object, not {kind}"
    assert link._conn is conn


def test_recv_json_on_a_closed_link_opens_first(server):
    link = WsLink(URL)
    with pytest.raises(real_websocket.WebSocketTimeoutException):
        link.recv_json()  # opened, then waited on the new connection
    assert len(server.opens) == 1 and link._conn is server.conns[0]


def test_a_close_frame_reads_as_a_lost_connection_not_as_a_bad_reply(server):
    link = WsLink(URL)
    conn = link.ensure()
    conn.frames.append("")  # what the library returns for the server's close frame
    conn.connected = False
    with pytest.raises(real_websocket.WebSocketConnectionClosedException):
        link.recv_json()


def test_send_and_receive_errors_keep_the_failed_connection(server):
    link = WsLink(URL)
    conn = link.ensure()
    server.send_error = BrokenPipeError(32, "Broken pipe")
    with pytest.raises(BrokenPipeError):
        link.send_only({"action": "ping"})
    assert link._conn is conn


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: WsLink(5), "ws_url must be a str, not int"),
        (lambda: WsLink(URL).send_only([("action", "ping")]), "payload must be a dict, not list"),
    ],
)
def test_type_errors_before_anything_is_opened(server, call, message):
    with pytest.raises(TypeError, match=message):
        call()
    assert server.opens == []


def test_missing_library_fails_only_at_the_first_opening(monkeypatch):
    monkeypatch.setitem(sys.modules, "websocket", None)
    link = WsLink(URL)
    with pytest.raises(ImportError):
        link.ensure()
    assert link._conn is None


def test_recv_json_waits_at_most_the_time_out_while_the_peer_only_pings(monkeypatch):
    """Keep-alive pings from a bench that never answers do not hold the wait open."""
    import asyncio
    import threading
    import time

    import websocket
    from websockets.asyncio.server import serve

    import zornkit.ws_client.link as link_module

    ready, stop = threading.Event(), threading.Event()
    port = []

    async def handler(ws):
        await ws.recv()
        while not stop.is_set():
            try:
                await ws.ping()
            except Exception:
                return
            await asyncio.sleep(0.05)

    async def run():
        async with serve(handler, "127.0.0.1", 0) as server:
            port.append(server.sockets[0].getsockname()[1])
            ready.set()
            while not stop.is_set():
                await asyncio.sleep(0.05)

    thread = threading.Thread(target=asyncio.run, args=(run(),), daemon=True)
    thread.start()
    ready.wait(10)
    monkeypatch.setattr(link_module, "_TIMEOUT_SECONDS", 0.3)
    link = WsLink(f"ws://127.0.0.1:{port[0]}/ws")
    try:
        link.send_only({"action": "press", "key": "7"})
        started = time.monotonic()
        with pytest.raises(websocket.WebSocketTimeoutException):
            link.recv_json()
        assert time.monotonic() - started < 1.0
    finally:
        link.close()
        stop.set()
        thread.join(10)
