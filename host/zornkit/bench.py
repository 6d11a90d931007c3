"""The bench: runs the engine on a screen spec and serves it over WebSocket at /ws.

One JSON request body per text frame, one JSON reply per request in order, and
stream messages after "display_stream". The main window of the screen spec is shown on the display
(Tk on the main thread, the WebSocket server on a thread of its own); --headless runs without it.

    bench_launcher --screen-spec config/screen_spec.json --host 127.0.0.1 --port 9527 [--headless]

With --port 0 a free port is chosen; the address is printed on the first line (with
the window, the line saying it is shown may come first: the window is drawn before
the WebSocket side starts).
A launch that fails (spec, display, host, port) ends with one line on stderr and
status 1 (2 for a port out of range or no display; 130 on Ctrl-C, which SIGTERM and
SIGHUP end as, with 143 and 129);
ZORNKIT_DEBUG=1 shows the full trace.
"""

from __future__ import annotations

import gc
import importlib
import json
import math
import os
import re
import signal
import sys
import threading
import time
import types

from zornkit import clipped, launch, not_utf8_reason, optional_module, shown_value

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
NO_DISPLAY = ("no display for the GUI window ({reason}); run with --headless, "
              "or start a display such as Xvfb (e.g. xvfb-run bench_launcher ...)")
# Requests nest far less than this; deeper ones are refused before they reach
# the engine, whose replies must stay encodable.
MAX_REQUEST_DEPTH = 100
# Longer integers would make replies that cannot be written as JSON text.
MAX_INT_DIGITS = 4300


INTERRUPTED = "bench 已中断，请求未做完"
# How long a client has to answer the closing handshake, as when the bench ends on
# Ctrl-C: one that does not read (idle at its prompt) must not hold the end up.
CLOSE_TIMEOUT_SECONDS = 0.5
# A display stream types one character a step up to this many steps: with the
# step of 20 ms any display is typed out in about two seconds, and the partial
# texts sent add up to at most about this many times half the display's length.
STREAM_MAX_STEPS = 100


class RequestError(Exception):
    """A request the bench refuses; answered with ok false and the message."""


def make_engine(layout: dict | None):
    """The engine of toolkit_driver when present, else the plug-in's base engine."""
    module = optional_module("zornkit.toolkit_driver") or importlib.import_module("zorn_app_plugin.toolkit_driver")
    engine = module.TkJsonEngine(layout)
    engine._layout = layout
    return engine


def _dumps(value) -> str:
    # Strict JSON: NaN and Infinity are refused, as clients' parsers would.
    return json.dumps(value, ensure_ascii=False, allow_nan=False)


def _reply_text(reply) -> str:
    """The reply as strict JSON that encodes as UTF-8 (as a text frame must), or an
    error reply when it has no such form; every frame the bench sends is made here."""
    try:
        text = _dumps(reply)
        text.encode("utf-8")  # a lone surrogate in the reply would end the connection in the send
        return text
    except (ValueError, TypeError, RecursionError) as exc:  # UnicodeEncodeError is a ValueError
        return _dumps({"ok": False, "error": f"回复无法写成 JSON: {exc}"})


def _refuse_constant(name: str):
    raise RequestError(f"请求含非有限数: {name}")


# How much of a refused value a reply shows.
SHOWN_CHARS = 40


def _finite_float(text: str) -> float:
    value = float(text)
    if not math.isfinite(value):
        raise RequestError(f"请求含非有限数: {clipped(text, SHOWN_CHARS)}")
    return value


def _bounded_int(text: str) -> int:
    digits = len(text.lstrip("-"))
    if digits > MAX_INT_DIGITS:
        raise RequestError(f"请求含过长的整数: {digits} 位 (最多 {MAX_INT_DIGITS} 位)")
    return int(text)


def _unencodable(text: str) -> bool:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return True
    return False


def _refusal(value, limit: int) -> str | None:
    """Why a decoded request is refused: lists and objects nesting deeper than `limit`
    levels, or text that is no valid Unicode (a lone surrogate, keys included); None
    when it is sound. Walked without recursion."""
    stack = [(value, 1)]
    while stack:
        item, depth = stack.pop()
        if isinstance(item, str):
            if _unencodable(item):
                return "请求含无效 Unicode 文本 (孤立代理项)"
        elif isinstance(item, (dict, list)):
            if depth > limit:
                return f"请求嵌套过深 (最多 {MAX_REQUEST_DEPTH} 层)"
            if isinstance(item, dict):
                stack.extend((key, depth) for key in item)
                stack.extend((child, depth + 1) for child in item.values())
            else:
                stack.extend((child, depth + 1) for child in item)
    return None


def parse_request(raw):
    """The request body of one frame; RequestError when it is no strict JSON, nests too
    deep or holds text that is no valid Unicode (nothing unencodable reaches the engine)."""
    try:
        text = raw.decode("utf-8") if isinstance(raw, bytes) else raw
        body = json.loads(text, parse_constant=_refuse_constant, parse_float=_finite_float, parse_int=_bounded_int)
    except RecursionError:
        raise RequestError(f"请求嵌套过深 (最多 {MAX_REQUEST_DEPTH} 层)") from None
    except RequestError:
        raise
    except UnicodeDecodeError as exc:
        raise RequestError(f"请求不是 UTF-8 文本 (第 {exc.start} 字节无效)") from None
    except ValueError as exc:
        raise RequestError(f"请求不是 JSON: {exc}") from None
    refusal = _refusal(body, MAX_REQUEST_DEPTH)
    if refusal is not None:
        raise RequestError(refusal)
    return body


def _is_text_list(value) -> bool:
    return isinstance(value, list) and all(isinstance(item, str) for item in value)


# The members each action needs, with their check and the reply's words when one is
# missing or has the wrong type. engine_invoke's further members depend on its method.
REQUEST_MEMBERS = {
    "press": [("key", lambda v: isinstance(v, str), "press 需要字符串 key")],
    "sequence": [("keys", _is_text_list, "sequence 需要字符串列表 keys")],
    "set_by_id": [("patches", lambda v: isinstance(v, list), "set_by_id 需要 patches 数组")],
}
# The keyword arguments of each engine method engine_invoke may reach; None: any
# members (component keys).
ENGINE_ARGUMENTS = {
    "press": [("key", lambda v: isinstance(v, str), "engine_invoke press 需要字符串 key")],
    "reset_all": [],
    "merge_components": None,
}


def _member_problem(body: dict, members) -> str | None:
    """What is wrong with the first of `members` (member, check, words) that is missing
    or has the wrong type; None when all are right."""
    for member, check, words in members:
        if member not in body:
            return f"{words}，请求中没有 {member}"
        if not check(body[member]):
            return f"{words}，收到: {shown_value(body[member], SHOWN_CHARS)}"
    return None


def request_problem(body: dict) -> str | None:
    """What is wrong with the members of a request whose action is known, in the bench's
    words; None when the engine may be asked."""
    action = body.get("action")
    if action != "engine_invoke":
        return _member_problem(body, REQUEST_MEMBERS.get(action, ()))
    method = body.get("method")
    if not isinstance(method, str) or method not in ENGINE_METHODS:
        return "engine_invoke 只允许 method: " + " | ".join(ENGINE_METHODS)
    arguments = ENGINE_ARGUMENTS[method]
    if arguments is None:
        return None
    if (problem := _member_problem(body, arguments)) is not None:
        return problem
    names = [member for member, _, _ in arguments]
    extra = [key for key in body if key not in ("action", "method", *names)]
    if extra:
        takes = f"只接受 {'、'.join(names)}" if names else "不接受参数"
        return f"engine_invoke {method} {takes}，多余: {', '.join(extra)}"
    return None


def _unknown_action(body: dict) -> dict:
    """The reply to a request without a known action; it lists the actions there are."""
    if "action" not in body:
        error = "请求缺少 action"
    elif not isinstance(body["action"], str):
        error = f"action 必须是字符串，收到: {shown_value(body['action'], SHOWN_CHARS)}"
    else:
        error = f"unknown action: {body['action']!r}"
    return {"ok": False, "error": error, "websocket_actions": list(WEBSOCKET_ACTIONS)}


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
        # Set on Ctrl-C: a running sequence stops at the next key.
        self.interrupted = threading.Event()
        # The connections being served, on the server's event loop.
        self._connections: set = set()
        # Whether every address it listens on is a loopback one (until it listens: the stricter rule).
        self._loopback = True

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
        if action not in WEBSOCKET_ACTIONS:
            return _unknown_action(body)
        if (problem := request_problem(body)) is not None:
            return {"ok": False, "error": problem}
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
            engine.press(body["key"])
            return self._ok()
        if action == "sequence":
            keys = body["keys"]
            for key in keys:
                if self.interrupted.is_set():
                    raise RequestError(INTERRUPTED)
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
            engine.merge_components(**spec_setup.merge_components_kwargs_for_patches(body["patches"]))
            return self._ok()
        if action == "engine_invoke":
            method = body["method"]
            getattr(engine, method)(**{k: v for k, v in body.items() if k not in ("action", "method")})
            return self._ok()
        return _unknown_action(body)

    # -- connection ------------------------------------------------------------

    async def stream_display(self, ws) -> None:
        """Type the display text out: heartbeats, partial texts, then the done message."""
        import asyncio

        try:
            full = str(self.snapshot().get("display", ""))
        except Exception as exc:  # the stream ends on a message with ok false, the connection stays
            await ws.send(_reply_text({"ok": False, "error": str(exc) or type(exc).__name__}))
            return
        await ws.send(_reply_text({"ok": True, "type": "heartbeat"}))
        # Each partial message carries the whole text so far, so a longer text is
        # typed in more characters a step rather than in more steps.
        steps = min(len(full), STREAM_MAX_STEPS)
        for step in range(1, steps + 1):
            await asyncio.sleep(self.stream_step_seconds)
            end = len(full) * step // steps
            await ws.send(_reply_text({"ok": True, "type": "display_partial", "partial": full[:end]}))
            await ws.send(_reply_text({"ok": True, "type": "heartbeat"}))
        await ws.send(_reply_text({"ok": True, "type": "display_stream_done", "full": full}))

    async def on_message(self, ws, raw) -> None:
        """Answer one received frame."""
        try:
            body = parse_request(raw)
        except RequestError as exc:
            await ws.send(_reply_text({"ok": False, "error": str(exc)}))
            return
        if isinstance(body, dict) and body.get("action") == "display_stream":
            await self.stream_display(ws)
            return
        await ws.send(_reply_text(self.handle(body)))

    async def serve_connection(self, ws) -> None:
        from websockets.exceptions import ConnectionClosed

        self._connections.add(ws)
        try:
            while True:
                # Text frames come undecoded: one that is no UTF-8 gets an error
                # reply like any other bad frame instead of ending the connection.
                raw = await ws.recv(decode=False)
                await self.on_message(ws, raw)
        except ConnectionClosed:
            pass
        finally:
            self._connections.discard(ws)

    def _cut_connections(self) -> None:
        for ws in list(self._connections):
            ws.transport.abort()

    def _admit(self, connection, request):
        """Only /ws, and only openings that no web page can make (see `opening_refusal`)."""
        from http import HTTPStatus

        if request.path.split("?", 1)[0] != "/ws":
            return connection.respond(HTTPStatus.NOT_FOUND, "WebSocket endpoint is /ws\n")
        headers = request.headers
        refusal = opening_refusal(headers.get_all("Host"), headers.get_all("Origin"), self._loopback)
        if refusal is not None:
            print(f"bench_launcher: refused a WebSocket opening: {refusal}", file=sys.stderr, flush=True)
            return connection.respond(HTTPStatus.FORBIDDEN, f"{refusal}\n")
        return None

    async def serve(self, host: str, port: int, ready=None) -> None:
        """Serve until cancelled; `ready(port)` is called once listening."""
        import asyncio

        from websockets.asyncio.server import serve

        async with serve(self.serve_connection, host, port, process_request=self._admit,
                         close_timeout=CLOSE_TIMEOUT_SECONDS) as server:
            self._loopback = all(_is_loopback_address(sock.getsockname()[0]) for sock in server.sockets)
            bound = server.sockets[0].getsockname()[1]
            if ready is not None:
                ready(bound)
            # Served until cancelled. Closing the server waits for every connection
            # to end, and a peer that reads nothing ends none: one whose frame was
            # refused as too large waits for the peer's end, one whose replies fill
            # the buffers waits to write its closing frame. Past the closing time
            # they are cut (serve_forever would wait for them before that).
            try:
                await asyncio.get_running_loop().create_future()
            finally:
                asyncio.get_running_loop().call_later(CLOSE_TIMEOUT_SECONDS, self._cut_connections)


def _is_loopback_address(address: str) -> bool:
    import ipaddress

    try:
        return ipaddress.ip_address(address).is_loopback
    except ValueError:
        return False


def _is_loopback_host(host: str | None) -> bool:
    """Whether a Host value names this machine: localhost or a loopback address, with or
    without a port (an IPv6 address in brackets)."""
    if host is None:
        return False
    if host.startswith("["):
        name = host[1:].partition("]")[0]
    else:
        name = host.partition(":")[0] if host.count(":") == 1 else host
    return name.lower() == "localhost" or _is_loopback_address(name)


def opening_refusal(hosts: list[str], origins: list[str], loopback: bool) -> str | None:
    """Why a WebSocket opening is refused, or None. A web page the user has open may try to
    open the bench: its browser sends the page's own site as Origin, so an Origin that names
    another host than the one connected to is refused; and a site that rebinds its name to
    this machine sends that name as Host, so a bench that listens on loopback takes only a
    loopback name or address there. Programs send no Origin, or their own address (as the
    kit's clients do)."""
    from urllib.parse import urlsplit

    host = hosts[0].strip() if len(hosts) == 1 else None
    if loopback and not _is_loopback_host(host):
        said = "no single Host" if host is None else f"Host {host!r} is no loopback name or address"
        return f"{said} (this bench listens on loopback only)"
    for origin in origins:
        if host is None or urlsplit(origin.strip()).netloc.lower() != host.lower():
            return f"Origin {origin!r} names another host than {host!r}, the one connected to"
    return None


def load_layout(screen_spec: str | None) -> dict:
    spec_setup = importlib.import_module("zornkit.spec_setup")
    return spec_setup.init_layout(screen_spec)


class LaunchError(Exception):
    """A launch that cannot go on: one line for the user, with an exit status."""

    def __init__(self, message: str, status: int = 1):
        super().__init__(message)
        self.status = status


def _reason(exc: BaseException) -> str:
    if isinstance(exc, UnicodeDecodeError):
        return not_utf8_reason(exc)
    if isinstance(exc, KeyError) and len(exc.args) == 1 and isinstance(exc.args[0], str):
        # str() of a KeyError is only the quoted key; a message rides in it unquoted
        key = exc.args[0]
        return f"missing key {key!r}" if key.isidentifier() else key
    reason = str(exc) or type(exc).__name__
    # The spec's check words a schema problem as the validator does; the place it is about
    # rides beside the message (the window's own errors say it in theirs already).
    place = getattr(exc, "spec_place", None)
    if not isinstance(place, str) or not place or reason.endswith(f"(at {place})"):
        return reason
    return f"{reason} (at {place})"


def _spec_failure(screen_spec: str | None, exc: BaseException) -> LaunchError:
    """One line naming the spec file (unless the reason names it already) and the reason."""
    path = str(screen_spec or importlib.import_module("zornkit.paths").default_screen_spec_path())
    reason = _reason(exc)
    # Named already when it is not the tail of a longer name ("spec.json" in "screen_spec.json").
    named = re.search(r"(?<![\w.-])" + re.escape(path), reason)
    return LaunchError(reason if named else f"screen spec {path}: {reason}")


def _load_or_explain(screen_spec: str | None) -> dict:
    """The layout, or a LaunchError naming the spec file and the loader's reason."""
    try:
        return load_layout(screen_spec)
    except Exception as exc:  # every loader failure is the user's spec, told in one line
        raise _spec_failure(screen_spec, exc) from exc


def _engine_or_explain(layout: dict):
    try:
        return make_engine(layout)
    except Exception as exc:
        raise LaunchError(f"cannot start the engine: {_reason(exc)}") from exc


def _server_failure(exc: BaseException, host: str, port: int) -> LaunchError:
    if isinstance(exc, OSError):  # address in use, unknown host, no permission
        # The system's own words; asyncio wraps them in a longer text of its own.
        plain = isinstance(exc.errno, int) and exc.errno > 0
        reason = os.strerror(exc.errno) if plain else exc.strerror or _reason(exc)
        return LaunchError(f"cannot listen on host {host!r} port {port}: {reason}")
    return LaunchError(f"the WebSocket server stopped: {_reason(exc)}")


def _serve_or_explain(bench: Bench, host: str, port: int, ready) -> None:
    import asyncio

    async def serve() -> None:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)
        # Requests run on this thread, inside the event loop: asyncio's Ctrl-C
        # handler cancels the server, but only once the running request has
        # returned. The request is told first, so that it stops now.
        chained = signal.getsignal(signal.SIGINT)
        chaining = callable(chained) and threading.current_thread() is threading.main_thread()

        def on_sigint(signum, frame) -> None:
            bench.interrupted.set()
            chained(signum, frame)

        if chaining:
            signal.signal(signal.SIGINT, on_sigint)
        try:
            await bench.serve(host, port, ready)
        finally:
            if chaining:
                signal.signal(signal.SIGINT, chained)

    # Ctrl-C waits until the event loop runs the server: one that lands while asyncio
    # makes its loop and task leaves them half-made, each with a trace of its own.
    held = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, *launch.ENDING_SIGNALS})
    serving = serve()
    try:
        # Python's own handler back, for asyncio to take over; a Ctrl-C of the
        # start-up that Python could not raise ends the bench here.
        if launch.interrupt_noted():
            raise KeyboardInterrupt
        asyncio.run(serving)
    except OSError as exc:
        raise _server_failure(exc, host, port) from exc
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)
        serving.close()  # never run when asyncio itself failed


def open_display():
    """A Tk root window on the display, or the reason there is none."""
    import tkinter

    try:
        return tkinter.Tk(), None
    except tkinter.TclError as exc:
        return None, str(exc).strip() or "Tk cannot open a window"


def draw_window(root, interrupted=lambda: False) -> None:
    """Draws the window now. Tk gives each window an input context at the first event it
    handles, with round trips to the X server for every one; the first drawing runs with
    input methods off, and each window makes its context at its next event instead.
    Events are handled one at a time, so that Python's Ctrl-C handler runs between them
    however long the drawing takes: it stops once `interrupted()` says so."""
    import _tkinter
    import tkinter

    try:
        using = root.tk.call("tk", "useinputmethods")
        root.tk.call("tk", "useinputmethods", 0)
    except tkinter.TclError:  # a Tk without input methods
        using = None
    try:
        one_event = root.tk.dooneevent
        while one_event(_tkinter.ALL_EVENTS | _tkinter.DONT_WAIT):
            if interrupted():
                return
        root.update()  # what the X server has still to send
    finally:
        if using is not None:
            try:
                root.tk.call("tk", "useinputmethods", using)
            except tkinter.TclError:  # the window went away while drawing
                pass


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
        import asyncio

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

    def start(self, timeout: float | None = 10.0) -> int | None:
        """Starts serving; the bound port, or None when the server could not start
        (or, with no timeout, has not started yet: the call does not wait)."""
        self._thread.start()
        if timeout is not None:
            self._started.wait(timeout)
        return self.port

    def is_alive(self) -> bool:
        return self._thread.is_alive()

    def ended(self) -> bool:
        """Whether the server thread was started and has stopped."""
        return self._thread.ident is not None and not self._thread.is_alive()

    def stop(self) -> None:
        if self._thread.ident is None:  # never started
            return
        loop, task = self._loop, self._task
        if loop is not None and task is not None and not loop.is_closed():
            try:
                loop.call_soon_threadsafe(task.cancel)
            except RuntimeError:  # the loop closed meanwhile
                pass
        self._thread.join(timeout=5)


def _check_spec_icon(design) -> None:
    """Resolves the spec's own window icon path (not the built-in icon), raising what the
    system says of a path it cannot take; a cache that cannot be used is told with the icon."""
    resolve = getattr(design, "window_icon_path", None)
    if resolve is not None:
        try:
            resolve(use_library_default=False)
        except OSError:
            pass


class CollectorRest:
    """The cycle collector rests while the window is made: start-up makes objects by the
    thousand and hardly a cycle, and each pass over them would hold up the window.
    `done()`, or the end of the block, lets it run again as it did before."""

    def __init__(self, resting: bool = True):
        self._resumes = resting and gc.isenabled()

    def __enter__(self) -> CollectorRest:
        if self._resumes:
            gc.disable()
        return self

    def done(self) -> None:
        if self._resumes:
            self._resumes = False
            gc.enable()

    def __exit__(self, *exc) -> None:
        self.done()


# How long after Ctrl-C (or SIGTERM, SIGHUP) the windowed bench is left to end by itself
# before it is ended from the relay's thread, which keeps the whole end within a second.
ENDING_GRACE_SECONDS = 0.5


class SigintRelay:
    """Sets `event` when SIGINT (or a signal that ends the bench as it does) arrives,
    whichever thread the system hands it to. Python
    runs its handler on the main thread only, and only once that thread runs Python again:
    a window waiting for the lock a request holds (the request stops only when told) would
    wait as long as the request runs when another thread (the server's, Tk's) took the
    signal. The signal's number comes through the wakeup pipe instead, read by a thread of
    its own. Should the main thread not end the bench in time (held in a call no signal
    cuts short, such as a wait for an X server that answers slowly), the relay's thread
    ends it (`launch.end_in_time`). Used as a context manager on the main thread."""

    def __init__(self, event: threading.Event):
        self._event = event
        self._write = -1
        self._previous = -1

    def __enter__(self) -> SigintRelay:
        read, self._write = os.pipe()
        os.set_blocking(self._write, False)  # a handler never waits on a full pipe
        self._previous = signal.set_wakeup_fd(self._write, warn_on_full_buffer=False)
        threading.Thread(target=self._relay, args=(read,), name="bench-sigint", daemon=True).start()
        return self

    def _relay(self, read: int) -> None:
        armed = False
        try:
            while numbers := os.read(read, 64):
                ending = [signum for signum in (signal.SIGINT, *launch.ENDING_SIGNALS) if signum in numbers]
                if ending:
                    self._event.set()
                    if not armed:  # a window waiting on a slow X server hears nothing till it answers
                        launch.end_in_time(ENDING_GRACE_SECONDS, ending[0])
                        armed = True
        finally:
            os.close(read)

    def __exit__(self, *exc) -> None:
        signal.set_wakeup_fd(self._previous)
        os.close(self._write)  # the relay reads its end and stops


class TkThreadCollector:
    """Once the window is up, the cycle collector runs on the Tk thread only. What it frees
    includes Tk variables and images, whose finalizers call Tk; called from another thread,
    Tk answers only through this thread's event loop, and that may be waiting for the lock
    the request thread holds while it collects: both would wait for ever. `start()` stops
    automatic collection, `tick()` (on the Tk thread) collects as the collector would have,
    `stop()` gives it back."""

    def __init__(self) -> None:
        self._resumes = False

    def start(self) -> None:
        self._resumes = gc.isenabled()
        gc.disable()

    def tick(self) -> None:
        counts, limits = gc.get_count(), gc.get_threshold()
        for generation in (2, 1, 0):
            if limits[generation] and counts[generation] > limits[generation]:
                gc.collect(generation)
                return

    def stop(self) -> None:
        if self._resumes:
            self._resumes = False
            gc.enable()


def run_with_gui(args, root, layout: dict, start_up: CollectorRest | None = None) -> int:
    """Tk on this thread, the WebSocket server on its own thread; ends when either stops.
    `start_up` is done once the window is drawn."""
    from zornkit.gui import DiviReredODA

    start_up = start_up if start_up is not None else CollectorRest(False)
    engine = _engine_or_explain(layout)
    started = time.perf_counter()
    try:
        # The icon is decoration: it is set once the window is drawn. An icon path of
        # the spec that the system cannot take is told now, before any window.
        gui = DiviReredODA(root, layout=layout, engine=engine, lock=threading.RLock(), window_icon=False)
        _check_spec_icon(gui._design)
    except Exception as exc:  # a spec that loads but whose window cannot be built is the user's spec too
        try:
            root.destroy()
        except Exception:  # the window may already be gone
            pass
        raise _spec_failure(args.screen_spec, exc) from exc
    engine._gui_root = root
    bench = Bench(layout, engine, lock=gui.lock, on_change=gui.request_refresh)

    # "listening" is told from this thread, woken through a pipe by the server
    # thread: a Ctrl-C that came before it has then been handled here (Python runs
    # signal handlers on this thread, before any other code of its own), so a bench
    # that is ending never says it is listening.
    import _tkinter

    listening_r, listening_w = os.pipe()
    bound_ports: list[int] = []
    pipe_lock = threading.Lock()  # the server thread may outlive the window

    def ready(port: int) -> None:
        with pipe_lock:
            if not bound_ports:
                bound_ports.append(port)
                os.write(listening_w, b"\0")

    def tell_listening(*_) -> None:
        root.tk.deletefilehandler(listening_r)
        if not interrupted:
            print(listening_line(args.host, bound_ports[0]), flush=True)

    def close_pipe() -> None:
        try:
            root.tk.deletefilehandler(listening_r)
        except Exception:  # the interpreter may already be gone
            pass
        with pipe_lock:
            bound_ports.append(0)  # nothing is written any more
            os.close(listening_r)
            os.close(listening_w)

    root.tk.createfilehandler(listening_r, _tkinter.READABLE, tell_listening)

    failed: list[BaseException] = []

    def shown() -> None:
        print(f"bench window shown after {time.perf_counter() - started:.3f} s (window {root.wm_frame()})", flush=True)
        start_up.done()
        collector.start()
        # Before the server starts, so that what the icon has to say comes before "listening".
        try:
            gui._set_window_icon()
        except Exception as exc:  # told as a failure of the window, once the event loop is left
            failed.append(exc)
            root.quit()
            return
        if interrupted:  # Ctrl-C while the window was made: it ends without serving (quit again:
            root.quit()  # one before the event loop ran is forgotten when it starts)
            return
        # The WebSocket side (asyncio, websockets) loads on its own thread once
        # the window is up; it says when it is listening.
        server.start(timeout=None)

    def watch() -> None:
        if server.ended():
            root.quit()
            return
        collector.tick()
        root.after(100, watch)

    # Ctrl-C must end the window even when it lands inside a Tk callback, where
    # tkinter would report the KeyboardInterrupt and carry on: the handler only
    # leaves the event loop, and the interrupt is raised once it has returned.
    # A request running on the server thread holds the lock the window waits
    # for: it is told to stop as well, by the relay when another thread took
    # the signal (the handler runs once the window has the lock back).
    interrupted = []

    def on_sigint(_signum, _frame) -> None:
        interrupted.append(True)
        bench.interrupted.set()
        root.quit()

    noted = launch.interrupt_noted()  # a Ctrl-C of the start-up that Python could not raise
    previous = signal.signal(signal.SIGINT, on_sigint)
    if noted:
        on_sigint(signal.SIGINT, None)
    collector = TkThreadCollector()
    server = ServerThread(bench, args.host, args.port, ready)
    try:
        with SigintRelay(bench.interrupted):
            draw_window(root, lambda: bool(interrupted))
            if interrupted:
                raise KeyboardInterrupt
            root.after_idle(shown)
            root.after(100, watch)
            root.mainloop()
            if interrupted:
                raise KeyboardInterrupt
    finally:
        signal.signal(signal.SIGINT, previous)  # Ctrl-C too: the server and the window end before it is reported
        server.stop()
        collector.stop()
        close_pipe()
        if not interrupted:  # on Ctrl-C the window is left to the end of the process (see `main`)
            try:
                root.destroy()
            except Exception:  # the window may already be gone
                pass
    if failed:
        raise _spec_failure(args.screen_spec, failed[0]) from failed[0]
    if server.failure is not None:
        raise _server_failure(server.failure, args.host, args.port) from server.failure
    return 0


# The window of a run that ended on Ctrl-C, left for the end of the process: taking
# thousands of widgets down one by one takes seconds.
_standing: list = []


def window_left_standing() -> bool:
    """Whether a run ended on Ctrl-C with its window still up: the program ends its process
    at once (os._exit, once its output is flushed), which takes the window down with it."""
    return bool(_standing)


def listening_line(host: str, port: int) -> str:
    """The line that tells where the bench listens: its URL, an IPv6 host in brackets."""
    url = importlib.import_module("zornkit.server_settings")._base_url("ws", host, port)
    return f"bench listening on {url}/ws"


_OPTIONS = {"--screen-spec": "screen_spec", "--host": "host", "--port": "port"}


def _plain_args(argv: list[str]):
    """The options when every argument is written out in full (`--port 0`, `--port=0`,
    `--headless`) with values argparse would take as they are; else None."""
    args = types.SimpleNamespace(screen_spec=None, host="127.0.0.1", port=DEFAULT_PORT, headless=False)
    at = 0
    while at < len(argv):
        word = argv[at]
        if word == "--headless":
            args.headless = True
            at += 1
            continue
        name, equals, value = word.partition("=")
        if name not in _OPTIONS:
            return None
        if not equals:
            if at + 1 >= len(argv) or argv[at + 1].startswith("-"):
                return None
            value = argv[at + 1]
            at += 1
        at += 1
        if name == "--port":
            try:
                value = int(value)
            except ValueError:
                return None
        setattr(args, _OPTIONS[name], value)
    return args


def _parse_args(argv: list[str] | None):
    # argparse takes longer to import than the window to open; it reads only
    # what the plain reading leaves (help, abbreviations, mistakes).
    args = _plain_args(sys.argv[1:] if argv is None else list(argv))
    if args is not None:
        return args
    import argparse

    parser = argparse.ArgumentParser(prog="bench_launcher", description="Bench: the engine over WebSocket /ws, with its GUI window")
    parser.add_argument("--screen-spec", metavar="PATH", default=None, help="screen spec file (default: bundled)")
    parser.add_argument("--host", default="127.0.0.1", help="address to bind (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT, help=f"port (default {DEFAULT_PORT}; 0 = free)")
    parser.add_argument("--headless", action="store_true", help="serve without the GUI window")
    return parser.parse_args(argv)


def main(argv: list[str] | None = None) -> int:
    """Runs the bench to its exit status; a launch that cannot go on raises LaunchError (told by
    `launch_failure`). Started through zornkit.programs.bench_launcher."""
    args = _parse_args(argv)
    if args.host.startswith("[") and args.host.endswith("]"):
        args.host = args.host[1:-1]  # an IPv6 address as a URL writes it
    if not args.host.strip():  # would listen everywhere, under a URL no client can open
        raise LaunchError(f"host {args.host!r}: expected an address to bind, such as 127.0.0.1 or [::1]", status=2)
    if not 0 <= args.port <= 65535:
        raise LaunchError(f"port {args.port}: must be from 0 to 65535", status=2)

    with CollectorRest(not args.headless) as start_up:
        # The spec first: a bad one is told before any window opens.
        layout = _load_or_explain(args.screen_spec)
        if not args.headless:
            root, reason = open_display()
            if root is None:
                raise LaunchError(NO_DISPLAY.format(reason=reason), status=2)
            try:
                return run_with_gui(args, root, layout, start_up)
            except BaseException as exc:
                if launch.interrupted(exc):  # while it was built too
                    _standing.append(root)
                raise

    bench = Bench(layout, _engine_or_explain(layout))

    def ready(port: int) -> None:
        if not bench.interrupted.is_set():  # a bench that is ending never says it listens
            print(listening_line(args.host, port), flush=True)

    _serve_or_explain(bench, args.host, args.port, ready)
    return 0


def launch_failure(exc: Exception) -> int | None:
    """A launch that cannot go on, told in one line: its exit status (None for any other error).
    How the bench ends otherwise (Ctrl-C, output failures, ZORNKIT_DEBUG=1) is `launch.run`'s."""
    if not isinstance(exc, LaunchError):
        return None
    print(f"bench_launcher: {exc}", file=sys.stderr)
    return exc.status


if __name__ == "__main__":
    from zornkit.programs import bench_launcher

    sys.exit(bench_launcher())
