"""The bench: runs the engine on a screen spec and serves it over WebSocket at /ws.

One JSON request body per text frame, one JSON reply per request in order, and
stream messages after "display_stream". The main window of the screen spec is shown on the display
(Tk on the main thread, the WebSocket server on a thread of its own); --headless runs without it.

    bench_launcher --screen-spec config/screen_spec.json --host 127.0.0.1 --port 9527 [--headless]

With --port 0 a free port is chosen; the address is printed on the first line.
"""

from __future__ import annotations

import argparse
import asyncio
import importlib
import json
import sys
import threading
import time
from http import HTTPStatus

WEBSOCKET_ACTIONS = [
    "ping",
    "display",
    "gui",
    "reset",
    "press",
    "sequence",
    "merge_components",
    "set_by_id",
    "display_stream",
    "engine_invoke",
]
# engine_invoke may reach only these engine operations.
ENGINE_METHODS = ("press", "merge_components", "reset_all")
DEFAULT_PORT = 9527
NO_DISPLAY = ("bench_launcher: no display for the GUI window ({reason}); run with --headless, "
              "or start a display such as Xvfb (e.g. xvfb-run bench_launcher ...)")


class RequestError(Exception):
    """A request the bench refuses; answered with ok false and the message."""


def _optional(name: str):
    """The module, or None when that very module is not installed."""
    try:
        return importlib.import_module(name)
    except ModuleNotFoundError as exc:
        if exc.name and (name == exc.name or name.startswith(exc.name + ".")):
            return None
        raise


def make_engine(layout: dict | None):
    """The engine of toolkit_driver when present, else the plug-in's base engine."""
    module = _optional("zornkit.toolkit_driver") or importlib.import_module("zorn_app_plugin.toolkit_driver")
    engine = module.TkJsonEngine(layout)
    engine._layout = layout
    return engine


def _dumps(value) -> str:
    return json.dumps(value, ensure_ascii=False)


class Bench:
    """The engine behind the WebSocket protocol; one engine for every connection."""

    def __init__(self, layout: dict | None, engine, stream_step_seconds: float = 0.02, *, lock=None, on_change=None):
        self.layout = layout
        self.engine = engine
        self.stream_step_seconds = stream_step_seconds
        # Shared with the GUI: every engine access of a request holds it.
        self.lock = lock if lock is not None else threading.RLock()
        # Called after every request (from the server thread); the GUI only queues a refresh there.
        self.on_change = on_change

    # -- replies ---------------------------------------------------------------

    def snapshot(self) -> dict:
        with self.lock:
            return self.engine.snapshot()

    def gui_snapshot(self) -> dict:
        """The snapshot with the gui tree of the current spec under `gui`."""
        return importlib.import_module("zornkit.screen_spec").attach_gui_to_snapshot(self.snapshot())

    def _ok(self) -> dict:
        return {"ok": True, "snapshot": self.snapshot()}

    def handle(self, body) -> dict:
        """The reply to one request (every action but display_stream)."""
        if not isinstance(body, dict):
            return {"ok": False, "error": "请求必须是 JSON object"}
        action = body.get("action")
        try:
            with self.lock:
                return self._handle(action, body)
        except Exception as exc:  # any failure is this request's answer, never a dropped connection
            return {"ok": False, "error": str(exc) or type(exc).__name__}
        finally:
            if self.on_change is not None:
                self.on_change()

    def _handle(self, action, body: dict) -> dict:
        engine = self.engine
        if action == "ping":
            return {"ok": True, "type": "pong"}
        if action == "display":
            snap = self.snapshot()
            return {"ok": True, "display": snap.get("display"), "snapshot": snap}
        if action == "gui":
            return {"ok": True, "gui": self.gui_snapshot().get("gui")}
        if action == "press":
            key = body.get("key")
            if not isinstance(key, str):
                raise RequestError("press 需要字符串 key")
            engine.press(key)
            return self._ok()
        if action == "sequence":
            keys = body.get("keys")
            if not isinstance(keys, list) or not all(isinstance(k, str) for k in keys):
                raise RequestError("sequence 需要字符串列表 keys")
            for key in keys:
                engine.press(key)
            return self._ok()
        if action == "reset":
            engine.reset_all()
            return self._ok()
        if action == "merge_components":
            engine.merge_components(**{k: v for k, v in body.items() if k != "action"})
            return self._ok()
        if action == "set_by_id":
            spec_setup = importlib.import_module("zornkit.spec_setup")
            engine.merge_components(**spec_setup.merge_components_kwargs_for_patches(body.get("patches")))
            return self._ok()
        if action == "engine_invoke":
            method = body.get("method")
            if method not in ENGINE_METHODS:
                raise RequestError("engine_invoke 只允许 method: " + " | ".join(ENGINE_METHODS))
            getattr(engine, method)(**{k: v for k, v in body.items() if k not in ("action", "method")})
            return self._ok()
        return {"ok": False, "error": f"unknown action: {action!r}", "websocket_actions": list(WEBSOCKET_ACTIONS)}

    # -- connection ------------------------------------------------------------

    async def stream_display(self, ws) -> None:
        """Type the display text out: heartbeats, partial texts, then the done message."""
        try:
            full = str(self.snapshot().get("display", ""))
        except Exception as exc:  # the stream ends on a message with ok false, the connection stays
            await ws.send(_dumps({"ok": False, "error": str(exc) or type(exc).__name__}))
            return
        await ws.send(_dumps({"ok": True, "type": "heartbeat"}))
        for end in range(1, len(full) + 1):
            await asyncio.sleep(self.stream_step_seconds)
            await ws.send(_dumps({"ok": True, "type": "display_partial", "partial": full[:end]}))
            await ws.send(_dumps({"ok": True, "type": "heartbeat"}))
        await ws.send(_dumps({"ok": True, "type": "display_stream_done", "full": full}))

    async def on_message(self, ws, raw) -> None:
        """Answer one received frame."""
        try:
            body = json.loads(raw.decode("utf-8") if isinstance(raw, bytes) else raw)
        except ValueError as exc:
            await ws.send(_dumps({"ok": False, "error": f"请求不是 JSON: {exc}"}))
            return
        if isinstance(body, dict) and body.get("action") == "display_stream":
            await self.stream_display(ws)
            return
        await ws.send(_dumps(self.handle(body)))

    async def serve_connection(self, ws) -> None:
        from websockets.exceptions import ConnectionClosed

        try:
            async for raw in ws:
                await self.on_message(ws, raw)
        except ConnectionClosed:
            pass

    @staticmethod
    def _only_ws_path(connection, request):
        if request.path.split("?", 1)[0] != "/ws":
            return connection.respond(HTTPStatus.NOT_FOUND, "WebSocket endpoint is /ws\n")
        return None

    async def serve(self, host: str, port: int, ready=None) -> None:
        """Serve until cancelled; `ready(port)` is called once listening."""
        from websockets.asyncio.server import serve

        async with serve(self.serve_connection, host, port, process_request=self._only_ws_path) as server:
            bound = server.sockets[0].getsockname()[1]
            if ready is not None:
                ready(bound)
            await server.serve_forever()


def load_layout(screen_spec: str | None) -> dict:
    spec_setup = importlib.import_module("zornkit.spec_setup")
    return spec_setup.init_layout(screen_spec)


def open_display():
    """A Tk root window on the display, or the reason there is none."""
    import tkinter

    try:
        return tkinter.Tk(), None
    except tkinter.TclError as exc:
        return None, str(exc).strip() or "Tk cannot open a window"


class ServerThread:
    """The WebSocket server of a bench on a daemon thread with its own event loop."""

    def __init__(self, bench: Bench, host: str, port: int, ready=None):
        self.failure: BaseException | None = None
        self.port: int | None = None
        self._args = (bench, host, port, ready)
        self._started = threading.Event()
        self._loop = None
        self._task = None
        self._thread = threading.Thread(target=self._run, name="bench-ws", daemon=True)

    def _run(self) -> None:
        bench, host, port, ready = self._args

        def listening(bound: int) -> None:
            self.port = bound
            if ready is not None:
                ready(bound)
            self._started.set()

        loop = asyncio.new_event_loop()
        self._loop = loop
        self._task = loop.create_task(bench.serve(host, port, listening))
        try:
            loop.run_until_complete(self._task)
        except asyncio.CancelledError:
            pass
        except BaseException as exc:  # reported by whoever watches the thread
            self.failure = exc
        finally:
            loop.close()
            self._started.set()

    def start(self, timeout: float = 10.0) -> int | None:
        """Starts serving; the bound port, or None when the server could not start."""
        self._thread.start()
        self._started.wait(timeout)
        return self.port

    def is_alive(self) -> bool:
        return self._thread.is_alive()

    def stop(self) -> None:
        loop, task = self._loop, self._task
        if loop is not None and task is not None and not loop.is_closed():
            try:
                loop.call_soon_threadsafe(task.cancel)
            except RuntimeError:  # the loop closed meanwhile
                pass
        self._thread.join(timeout=5)


def run_with_gui(args, root) -> int:
    """Tk on this thread, the WebSocket server on its own thread; ends when either stops."""
    from zornkit.gui import DiviReredODA

    layout = load_layout(args.screen_spec)
    engine = make_engine(layout)
    started = time.perf_counter()
    gui = DiviReredODA(root, layout=layout, engine=engine, lock=threading.RLock())
    engine._gui_root = root
    bench = Bench(layout, engine, lock=gui.lock, on_change=gui.request_refresh)

    def ready(port: int) -> None:
        print(f"bench listening on ws://{args.host}:{port}/ws", flush=True)

    def shown() -> None:
        print(f"bench window shown after {time.perf_counter() - started:.3f} s (window {root.wm_frame()})", flush=True)

    def watch() -> None:
        if not server.is_alive():
            root.quit()
            return
        root.after(100, watch)

    root.update()
    root.after_idle(shown)
    server = ServerThread(bench, args.host, args.port, ready)
    server.start()
    root.after(100, watch)
    try:
        root.mainloop()
    except KeyboardInterrupt:
        pass
    server.stop()
    try:
        root.destroy()
    except Exception:  # the window may already be gone
        pass
    if server.failure is not None:
        print(f"bench_launcher: the WebSocket server stopped: {server.failure}", file=sys.stderr)
        return 1
    return 0


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="bench_launcher", description="Bench: the engine over WebSocket /ws, with its GUI window")
    parser.add_argument("--screen-spec", metavar="PATH", default=None, help="screen spec file (default: bundled)")
    parser.add_argument("--host", default="127.0.0.1", help="address to bind (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT, help=f"port (default {DEFAULT_PORT}; 0 = free)")
    parser.add_argument("--headless", action="store_true", help="serve without the GUI window")
    args = parser.parse_args(argv)

    if not args.headless:
        root, reason = open_display()
        if root is None:
            print(NO_DISPLAY.format(reason=reason), file=sys.stderr)
            return 2
        return run_with_gui(args, root)

    layout = load_layout(args.screen_spec)
    bench = Bench(layout, make_engine(layout))

    def ready(port: int) -> None:
        print(f"bench listening on ws://{args.host}:{port}/ws", flush=True)

    try:
        asyncio.run(bench.serve(args.host, args.port, ready))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
