"""Fakes for the "calc> " client tests: a scripted WebSocket library and a hub recorder."""

from __future__ import annotations

import json
import sys
import types
from collections import deque
from typing import Any, Callable

import websocket as real_websocket


class FakeConn:
    """One connection: frames queued by the server's handler are read back in order."""

    def __init__(self, server: "FakeServer", url: str, options: dict):
        self.server = server
        self.url = url
        self.options = options
        self.frames: deque = deque()
        self.sent: list[str] = []
        self.closed = False
        self.connected = True
        self.close_error: BaseException | None = None

    def send(self, text: str) -> None:
        if self.server.send_error is not None:
            raise self.server.send_error
        self.sent.append(text)
        self.server.sent.append(text)
        self.frames.extend(self.server.handler(json.loads(text)))

    def recv(self):
        if not self.frames:
            raise real_websocket.WebSocketTimeoutException("Connection timed out")
        frame = self.frames.popleft()
        if isinstance(frame, BaseException):
            raise frame
        if isinstance(frame, (str, bytes)):
            return frame
        return json.dumps(frame, ensure_ascii=False)

    def close(self) -> None:
        self.closed = True
        if self.close_error is not None:
            raise self.close_error


class FakeServer:
    """Stands in for the bench behind `websocket.create_connection`.

    `handler(body)` returns the frames that answer one request: maps are sent as
    JSON text, str/bytes as they are, exceptions are raised by the receive.
    """

    def __init__(self):
        self.handler: Callable[[dict], list] = lambda body: [{"ok": True}]
        self.opens: list[tuple[str, dict]] = []
        self.conns: list[FakeConn] = []
        self.sent: list[str] = []
        self.refuse: BaseException | None = None
        self.send_error: BaseException | None = None

    def create_connection(self, url, **options):
        self.opens.append((url, options))
        if self.refuse is not None:
            raise self.refuse
        conn = FakeConn(self, url, options)
        self.conns.append(conn)
        return conn

    def bodies(self) -> list[Any]:
        return [json.loads(text) for text in self.sent]


def install_fake_websocket(monkeypatch, server: FakeServer) -> types.ModuleType:
    module = types.ModuleType("websocket")
    module.create_connection = server.create_connection
    for name in ("WebSocketConnectionClosedException", "WebSocketTimeoutException", "WebSocketException"):
        setattr(module, name, getattr(real_websocket, name))
    monkeypatch.setitem(sys.modules, "websocket", module)
    return module


class HubRecorder:
    """A real LogHub with a hook that keeps every (kind, line) in order."""

    def __init__(self):
        from zornkit.trace_hub import LogHub

        self.hub = LogHub()
        self.records: list[tuple[str, str]] = []
        self.hub.attach_hook(lambda kind, line: self.records.append((kind, line)))

    def lines(self, kind: str) -> list[str]:
        return [line for k, line in self.records if k == kind]
