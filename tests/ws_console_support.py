"""Shared pieces of the socket console and bench tests: the console with
instant sleeps, fake connections, and a bench served from a thread of the test
process."""

from __future__ import annotations

import asyncio
import importlib
import threading

import pytest


@pytest.fixture
def sc(monkeypatch):
    """zornkit.socket_console with instant sleeps (the waits are recorded in `sc.slept`)."""
    from zornkit import socket_console as mod

    slept = []
    monkeypatch.setattr("time.sleep", slept.append)
    monkeypatch.setattr(mod, "slept", slept, raising=False)
    yield mod


# ---- fake WebSocket library --------------------------------------------------


class FakeSocket:
    """A connection of the WebSocket library: `recv` plays a script of frames;
    an exception in the script is raised instead."""

    def __init__(self, script=()):
        self.script = list(script)
        self.sent = []
        self.closed = False

    def send(self, text):
        if self.closed:
            raise OSError("socket is already closed.")
        self.sent.append(text)

    def recv(self):
        if not self.script:
            raise TimeoutError("timed out")
        item = self.script.pop(0)
        if isinstance(item, BaseException):
            raise item
        return item

    def close(self):
        self.closed = True


class FakeLibrary:
    """Stands in for websocket.create_connection: each opening takes the next
    entry (a FakeSocket to return or an exception to raise)."""

    def __init__(self, openings):
        self.openings = list(openings)
        self.calls = []

    def __call__(self, url, **options):
        self.calls.append((url, options))
        item = self.openings.pop(0) if self.openings else ConnectionRefusedError(111, "Connection refused")
        if isinstance(item, BaseException):
            raise item
        return item


@pytest.fixture
def library(monkeypatch):
    """Install a FakeLibrary built from the openings given to the returned function."""
    import websocket

    def use(*openings):
        lib = FakeLibrary(openings)
        monkeypatch.setattr(websocket, "create_connection", lib)
        return lib

    return use


PONG = '{"ok": true, "type": "pong"}'


# ---- a bench in a thread of the test process ------------------------------------


class ThreadBench:
    """Runs a zornkit.bench.Bench (or subclass) on 127.0.0.1 in a daemon thread."""

    def __init__(self, bench, port=0):
        self.bench = bench
        self.wanted_port = port
        self.loop = asyncio.new_event_loop()
        self.port = None
        self._ready = threading.Event()
        self._task = None
        self._handlers = {}
        self.thread = threading.Thread(target=self._run, name="test-bench", daemon=True)
        served = bench.serve_connection

        async def serve_connection(ws):
            self._handlers[ws] = asyncio.current_task()
            try:
                await served(ws)
            finally:
                del self._handlers[ws]

        # Bench.serve hands its own attribute to the server, so this one is served.
        bench.serve_connection = serve_connection

    def _run(self):
        asyncio.set_event_loop(self.loop)
        self._task = self.loop.create_task(self.bench.serve("127.0.0.1", self.wanted_port, self._on_ready))
        try:
            self.loop.run_until_complete(self._task)
        except asyncio.CancelledError:
            pass

    def _on_ready(self, port):
        self.port = port
        self._ready.set()

    def start(self):
        self.thread.start()
        assert self._ready.wait(10), "bench did not start"
        return self

    @property
    def url(self):
        return f"ws://127.0.0.1:{self.port}/ws"

    def stop(self):
        """Stops the bench now. Connections are dropped and their handlers
        cancelled first: the server would otherwise wait for each handler, one
        that sleeps on purpose as well as one that closes and waits out its
        close time-out for a peer that never ends the connection."""
        if self._task is not None:
            self.loop.call_soon_threadsafe(self._halt)
        self.thread.join(5)
        assert not self.thread.is_alive(), "bench did not stop"

    def _halt(self):
        for ws, handler in list(self._handlers.items()):
            ws.transport.abort()
            handler.cancel()
        self._task.cancel()


def bundled_layout():
    from zornkit import paths

    return importlib.import_module("zornkit.spec_setup").init_layout(paths.default_screen_spec_path())
