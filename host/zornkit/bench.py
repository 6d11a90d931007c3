"""The bench: runs the engine on a screen spec and serves it over WebSocket at /ws.

One JSON request body per text frame, one JSON reply per request in order, and
stream messages after "display_stream". Headless: no GUI window is opened.

    bench_launcher --screen-spec config/screen_spec.json --host 127.0.0.1 --port 9527

With --port 0 a free port is chosen; the address is printed on the first line.
A launch that fails (spec, host, port) ends with one line on stderr and status 1
(2 for a port out of range; 130 on Ctrl-C); ZORNKIT_DEBUG=1 shows the full trace.
"""

from __future__ import annotations

import argparse
import asyncio
import importlib
import json
import math
import os
import sys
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
# Requests nest far less than this; deeper ones are refused before they reach
# the engine, whose replies must stay encodable.
MAX_REQUEST_DEPTH = 100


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
    # Strict JSON: NaN and Infinity are refused, as clients' parsers would.
    return json.dumps(value, ensure_ascii=False, allow_nan=False)


def _reply_text(reply) -> str:
    """The reply as strict JSON, or an error reply when it holds no such form."""
    try:
        return _dumps(reply)
    except (ValueError, TypeError, RecursionError) as exc:
        return _dumps({"ok": False, "error": f"回复无法写成 JSON: {exc}"})


def _refuse_constant(name: str):
    raise RequestError(f"请求含非有限数: {name}")


def _finite_float(text: str) -> float:
    value = float(text)
    if not math.isfinite(value):
        raise RequestError(f"请求含非有限数: {text}")
    return value


def _too_deep(value, limit: int) -> bool:
    """Whether lists and objects nest deeper than `limit` levels (walked without recursion)."""
    stack = [(value, 1)]
    while stack:
        item, depth = stack.pop()
        if isinstance(item, (dict, list)):
            if depth > limit:
                return True
            stack.extend((child, depth + 1) for child in (item.values() if isinstance(item, dict) else item))
    return False


def parse_request(raw):
    """The request body of one frame; RequestError when it is no strict JSON or nests too deep."""
    try:
        text = raw.decode("utf-8") if isinstance(raw, bytes) else raw
        body = json.loads(text, parse_constant=_refuse_constant, parse_float=_finite_float)
    except RecursionError:
        raise RequestError(f"请求嵌套过深 (最多 {MAX_REQUEST_DEPTH} 层)") from None
    except RequestError:
        raise
    except ValueError as exc:  # also a frame that is no UTF-8
        raise RequestError(f"请求不是 JSON: {exc}") from None
    if _too_deep(body, MAX_REQUEST_DEPTH):
        raise RequestError(f"请求嵌套过深 (最多 {MAX_REQUEST_DEPTH} 层)")
    return body


class Bench:
    """The engine behind the WebSocket protocol; one engine for every connection."""

    def __init__(self, layout: dict | None, engine, stream_step_seconds: float = 0.02):
        self.layout = layout
        self.engine = engine
        self.stream_step_seconds = stream_step_seconds

    # -- replies ---------------------------------------------------------------

    def snapshot(self) -> dict:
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
            return self._handle(action, body)
        except Exception as exc:  # any failure is this request's answer, never a dropped connection
            return {"ok": False, "error": str(exc) or type(exc).__name__}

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
            body = parse_request(raw)
        except RequestError as exc:
            await ws.send(_dumps({"ok": False, "error": str(exc)}))
            return
        if isinstance(body, dict) and body.get("action") == "display_stream":
            await self.stream_display(ws)
            return
        await ws.send(_reply_text(self.handle(body)))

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


class LaunchError(Exception):
    """A launch that cannot go on: one line for the user, with an exit status."""

    def __init__(self, message: str, status: int = 1):
        super().__init__(message)
        self.status = status


def _reason(exc: BaseException) -> str:
    return str(exc) or type(exc).__name__


def _load_or_explain(screen_spec: str | None) -> dict:
    """The layout, or a LaunchError naming the spec file and the loader's reason."""
    try:
        return load_layout(screen_spec)
    except Exception as exc:  # every loader failure is the user's spec, told in one line
        path = screen_spec or importlib.import_module("zornkit.paths").default_screen_spec_path()
        reason = _reason(exc)
        message = reason if path in reason else f"screen spec {path}: {reason}"
        raise LaunchError(message) from exc


def _serve_or_explain(bench: Bench, host: str, port: int, ready) -> None:
    try:
        asyncio.run(bench.serve(host, port, ready))
    except OSError as exc:  # address in use, unknown host, no permission
        # The system's own words; asyncio wraps them in a longer text of its own.
        plain = isinstance(exc.errno, int) and exc.errno > 0
        reason = os.strerror(exc.errno) if plain else exc.strerror or _reason(exc)
        raise LaunchError(f"cannot listen on host {host!r} port {port}: {reason}") from exc


def _run(argv: list[str] | None) -> int:
    parser = argparse.ArgumentParser(prog="bench_launcher", description="Headless bench: engine over WebSocket /ws")
    parser.add_argument("--screen-spec", metavar="PATH", default=None, help="screen spec file (default: bundled)")
    parser.add_argument("--host", default="127.0.0.1", help="address to bind (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT, help=f"port (default {DEFAULT_PORT}; 0 = free)")
    args = parser.parse_args(argv)
    if not 0 <= args.port <= 65535:
        raise LaunchError(f"port {args.port}: must be from 0 to 65535", status=2)

    layout = _load_or_explain(args.screen_spec)
    try:
        engine = make_engine(layout)
    except Exception as exc:
        raise LaunchError(f"cannot start the engine: {_reason(exc)}") from exc
    bench = Bench(layout, engine)

    def ready(port: int) -> None:
        print(f"bench listening on ws://{args.host}:{port}/ws", flush=True)

    _serve_or_explain(bench, args.host, args.port, ready)
    return 0


def _debugging() -> bool:
    return os.environ.get("ZORNKIT_DEBUG", "").strip() not in ("", "0")


def main(argv: list[str] | None = None) -> int:
    """Run the bench; everyday failures end in one line on stderr (the trace with ZORNKIT_DEBUG=1)."""
    try:
        return _run(argv)
    except LaunchError as exc:
        if _debugging():
            raise
        print(f"bench_launcher: {exc}", file=sys.stderr)
        return exc.status
    except KeyboardInterrupt:
        if _debugging():
            raise
        print("bench_launcher: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
