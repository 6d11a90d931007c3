"""The console's one connection: back-off, opening, liveness ping, retries,
streams and the heartbeat thread's body."""

import json
import socket
import threading

import pytest

from ws_console_support import PONG, FakeSocket, library, sc  # noqa: F401  (fixtures)

URL = "ws://127.0.0.1:9/ws"
REFUSED = ConnectionRefusedError(111, "Connection refused")


def test_timing_comes_from_server_settings(sc):
    from zornkit import server_settings

    for name in ("WS_CLIENT_PING_INTERVAL_SECONDS", "WS_CLIENT_PING_TIMEOUT_SECONDS", "WS_APP_HEARTBEAT_INTERVAL_SECONDS",
                 "WS_RECONNECT_IMMEDIATE_TRIES", "WS_RECONNECT_INITIAL_DELAY_SECONDS",
                 "WS_RECONNECT_MAX_DELAY_SECONDS", "WS_RECONNECT_MAX_ATTEMPTS"):
        assert getattr(sc, name) == getattr(server_settings, name), name


@pytest.mark.parametrize(
    "attempt, wait",
    [(1, 0.0), (8, 0.0), (9, 0.35), (10, 0.7), (11, 1.4), (12, 2.8), (13, 5.6), (14, 8.0), (15, 8.0), (100, 8.0),
     (10**9, 8.0)],
)
def test_reconnect_delay(sc, attempt, wait):
    assert sc._reconnect_delay(attempt) == pytest.approx(wait)


@pytest.mark.parametrize(
    "interval, timeout, expected",
    [
        (20, 10, {"timeout": 30, "ping_interval": 20, "ping_timeout": 10}),
        (0, 0, {"timeout": 30}),
        (0, 10, {"timeout": 30, "ping_timeout": 10}),
        (20, -1, {"timeout": 30, "ping_interval": 20}),
    ],
)
def test_open_passes_ping_options_only_when_positive(sc, library, monkeypatch, interval, timeout, expected):
    monkeypatch.setattr(sc, "WS_CLIENT_PING_INTERVAL_SECONDS", interval)
    monkeypatch.setattr(sc, "WS_CLIENT_PING_TIMEOUT_SECONDS", timeout)
    sock = FakeSocket()
    lib = library(sock)
    ws = sc._WsConn(URL)
    assert ws._open_unlocked() is sock
    assert ws._conn is None  # opened, not stored
    assert repr(lib.calls) == repr([(URL, expected)])  # exactly these options, the time-out a whole number


def test_connect_until_alive_backs_off_until_the_bench_answers(sc, library):
    alive = FakeSocket([PONG])
    library(*([REFUSED] * 15), alive)
    ws = sc._WsConn(URL)
    ws.connect_until_alive()
    assert ws._conn is alive
    assert alive.sent == ['{"action": "ping"}']
    assert sc.slept == pytest.approx([0.35, 0.7, 1.4, 2.8, 5.6, 8.0, 8.0])


def test_connect_until_alive_always_replaces_a_healthy_connection(sc, library):
    old, new = FakeSocket(), FakeSocket([PONG])
    library(new)
    ws = sc._WsConn(URL)
    ws._conn = old
    ws.connect_until_alive()
    assert old.closed and ws._conn is new


@pytest.mark.parametrize(
    "answer",
    ['{"ok": false, "type": "pong"}', '{"ok": true, "type": "display_partial"}', '{"type": "pong"}'],
)
def test_ping_without_pong_is_a_dead_connection(sc, library, answer):
    library(FakeSocket([answer]))
    ws = sc._WsConn(URL)
    with ws._lock:
        with pytest.raises(ConnectionError) as err:
            ws._ping_pong_unlocked()
    assert str(err.value) == "heartbeat 期望 pong，收到: " + repr(json.loads(answer))


def test_attempt_limit_messages(sc, library, monkeypatch):
    monkeypatch.setattr(sc, "WS_RECONNECT_MAX_ATTEMPTS", 3)
    library()  # every opening refused
    ws = sc._WsConn(URL)
    with pytest.raises(ConnectionError) as err:
        ws.connect_until_alive()
    assert str(err.value).startswith(f"无法连接 {URL}（已尝试 3 次）。最后错误: ConnectionRefusedError: ")
    assert isinstance(err.value.__cause__, ConnectionRefusedError)

    with pytest.raises(ConnectionError) as err:
        ws.send_recv({"action": "ping"})
    assert str(err.value).startswith("发送失败（已重试 3 次）。最后错误: ConnectionRefusedError: ")
    assert ws._conn is None


def test_limit_ten_sleeps_differ_between_connect_and_send(sc, library, monkeypatch):
    monkeypatch.setattr(sc, "WS_RECONNECT_MAX_ATTEMPTS", 10)
    library()
    ws = sc._WsConn(URL)
    with pytest.raises(ConnectionError):
        ws.connect_until_alive()
    assert sc.slept == pytest.approx([0.35])
    sc.slept.clear()
    with pytest.raises(ConnectionError):
        ws.send_recv({"action": "ping"})
    assert sc.slept == pytest.approx([0.35, 0.7])


@pytest.mark.parametrize("lost", [TimeoutError, "", b""])  # "" is how a close frame arrives
def test_send_recv_resends_a_read_on_a_new_connection_after_a_lost_reply(sc, library, lost):
    first = FakeSocket([lost("timed out") if lost is TimeoutError else lost])
    second = FakeSocket(['{"ok": true, "n": 1}'])
    library(first, second)
    ws = sc._WsConn(URL)
    body = {"action": "display", "note": "×"}
    assert ws.send_recv(body) == {"ok": True, "n": 1}
    # one line of JSON, members in order, non-ASCII as itself
    assert first.sent == second.sent == ['{"action": "display", "note": "×"}']
    assert first.closed and ws._conn is second


@pytest.mark.parametrize("lost", [TimeoutError, ""])
def test_send_recv_reports_a_lost_key_press_instead_of_resending_it(sc, library, lost):
    first = FakeSocket([lost("timed out") if lost is TimeoutError else lost])
    second = FakeSocket(['{"ok": true}'])
    library(first, second)
    ws = sc._WsConn(URL)
    with pytest.raises(sc.RequestLostError, match="^连接在回复前中断，请求未重发（"):
        ws.send_recv({"action": "press", "key": "7"})
    assert first.sent == ['{"action": "press", "key": "7"}'] and second.sent == []
    assert first.closed and ws._conn is None


def test_send_recv_resends_a_key_press_that_was_never_sent(sc, library):
    first = FakeSocket()
    first.closed = True  # its send fails: nothing reached the bench
    second = FakeSocket(['{"ok": true}'])
    library(first, second)
    assert sc._WsConn(URL).send_recv({"action": "press", "key": "7"}) == {"ok": True}
    assert second.sent == ['{"action": "press", "key": "7"}']


@pytest.mark.parametrize(
    "frame, expected",
    [("null", None), (b'{"ok": true, "v": "\xc3\x97"}', {"ok": True, "v": "×"}), ('{"ok": 1}', {"ok": 1})],
)
def test_send_recv_reply_forms(sc, library, frame, expected):
    library(FakeSocket([frame]))
    assert sc._WsConn(URL).send_recv({"action": "display"}) == expected


@pytest.mark.parametrize("frame", ["not json", "[1, 2]", '"text"', b"\xff\xfe"])
def test_malformed_reply_is_reported_and_not_resent(sc, library, frame):
    sock = FakeSocket([frame])
    lib = library(sock)
    ws = sc._WsConn(URL)
    with pytest.raises(ValueError, match="回复不是有效的 JSON object，请求未重发"):
        ws.send_recv({"action": "press", "key": "7"})
    assert sock.sent == ['{"action": "press", "key": "7"}']  # sent once
    assert len(lib.calls) == 1 and sock.closed and ws._conn is None


@pytest.mark.parametrize("action", ["ping", "display", "gui"])
@pytest.mark.parametrize("frame", ["not json", "[1, 2]", b"\xff\xfe"])
def test_malformed_reply_to_a_read_is_asked_again_on_a_new_connection(sc, library, action, frame):
    first, second = FakeSocket([frame]), FakeSocket(['{"ok": true}'])
    lib = library(first, second)
    ws = sc._WsConn(URL)
    assert ws.send_recv({"action": action}) == {"ok": True}
    assert first.sent == second.sent == [json.dumps({"action": action})]
    assert len(lib.calls) == 2 and first.closed and ws._conn is second


def test_malformed_replies_to_a_read_count_against_the_attempt_limit(sc, library, monkeypatch):
    monkeypatch.setattr(sc, "WS_RECONNECT_MAX_ATTEMPTS", 2)
    library(FakeSocket(["[1]"]), FakeSocket(["not json"]))
    with pytest.raises(ConnectionError, match="^发送失败（已重试 2 次）。最后错误: JSONDecodeError: ") as info:
        sc._WsConn(URL).send_recv({"action": "display"})
    assert isinstance(info.value.__cause__, ValueError)


def test_recv_json_and_send_only(sc, library):
    sock = FakeSocket(["null", "[1]", '{"ok": true}'])
    library(sock)
    ws = sc._WsConn(URL)
    ws.send_only({"action": "display_stream"})
    assert sock.sent == ['{"action": "display_stream"}']
    assert ws.recv_json() is None
    with pytest.raises(TypeError):
        ws.recv_json()
    assert ws.recv_json() == {"ok": True}
    assert ws._conn is sock


def test_send_only_and_recv_json_pass_errors_and_keep_the_connection(sc, library):
    sock = FakeSocket([OSError("boom")])
    library(sock)
    ws = sc._WsConn(URL)
    with pytest.raises(OSError, match="boom"):
        ws.recv_json()
    assert ws._conn is sock


def test_stream_depth_close_and_argument_checks(sc, library):
    ws = sc._WsConn(URL)
    ws.end_stream()
    assert ws._stream_depth == 0 and not ws._streaming_unlocked()
    ws.begin_stream(), ws.begin_stream(), ws.end_stream()
    assert ws._streaming_unlocked()
    ws.close(), ws.close()  # never opened: nothing happens

    first, second = FakeSocket(['{"ok": true}']), FakeSocket(['{"ok": true}'])
    library(first, second)
    ws.send_recv({"action": "ping"})
    ws.close()
    assert first.closed and ws._conn is None
    ws.send_recv({"action": "ping"})
    assert ws._conn is second

    with pytest.raises(TypeError, match="ws_url"):
        sc._WsConn(5)
    with pytest.raises(TypeError, match="payload"):
        ws.send_recv([1])
    with pytest.raises(TypeError, match="payload"):
        ws.send_only("x")


def test_close_ignores_a_failing_close(sc):
    class Broken(FakeSocket):
        def close(self):
            raise OSError("already gone")

    ws = sc._WsConn(URL)
    ws._conn = Broken()
    ws.close()
    assert ws._conn is None


def test_lock_is_reentrant_and_blocks_other_threads(sc, library):
    library(FakeSocket(['{"ok": true}']))
    ws = sc._WsConn(URL)
    with ws._lock:
        assert ws.send_recv({"action": "ping"}) == {"ok": True}  # same thread takes it again
        other = threading.Thread(target=ws.begin_stream)
        other.start()
        other.join(0.2)
        assert other.is_alive() and ws._stream_depth == 0
    other.join(2)
    assert ws._stream_depth == 1


# ---- heartbeat ----------------------------------------------------------------


class ScriptedStop:
    """An event whose waits answer from a script (True = set) and record the time-outs."""

    def __init__(self, answers):
        self.answers = list(answers)
        self.waits = []

    def wait(self, timeout=None):
        self.waits.append(timeout)
        return self.answers.pop(0) if self.answers else True

    def is_set(self):
        return False


class RecordingWs:
    def __init__(self, streaming=(), ping_errors=()):
        self._lock = threading.RLock()
        self.streaming = list(streaming)
        self.ping_errors = list(ping_errors)
        self.events = []

    def _streaming_unlocked(self):
        return self.streaming.pop(0) if self.streaming else False

    def _ping_pong_unlocked(self):
        self.events.append("ping")
        if self.ping_errors:
            raise self.ping_errors.pop(0)

    def connect_until_alive(self, stop=None):
        self.events.append("reconnect")
        raise ConnectionError("given up")  # ignored by the heartbeat


@pytest.mark.parametrize("interval", [0, -1])
def test_heartbeat_off(sc, monkeypatch, interval):
    monkeypatch.setattr(sc, "WS_APP_HEARTBEAT_INTERVAL_SECONDS", interval)
    stop, ws = ScriptedStop([False]), RecordingWs()
    sc._heartbeat_loop(ws, stop)
    assert stop.waits == [] and ws.events == []


def test_heartbeat_pings_skips_streams_and_recovers(sc):
    stop = ScriptedStop([False, False, False, False, True])
    ws = RecordingWs(streaming=[False, True, False, False], ping_errors=[OSError("dead")])
    sc._heartbeat_loop(ws, stop)
    # beat 1 fails and recovers, beat 2 is skipped during a stream, beats 3 and 4 ping
    assert ws.events == ["ping", "reconnect", "ping", "ping"]
    assert stop.waits == [12.0] * 5


def test_heartbeat_stop_during_the_wait_ends_it(sc, monkeypatch):
    monkeypatch.setattr(sc, "WS_APP_HEARTBEAT_INTERVAL_SECONDS", 30)
    stop, ws = threading.Event(), RecordingWs()
    thread = threading.Thread(target=sc._heartbeat_loop, args=(ws, stop), daemon=True)
    thread.start()
    stop.set()
    thread.join(2)
    assert not thread.is_alive() and ws.events == []


@pytest.mark.parametrize("code, gives_up", [(socket.EAI_NONAME, True), (socket.EAI_AGAIN, False)])
def test_a_host_name_that_does_not_resolve_is_not_waited_for(sc, monkeypatch, code, gives_up):
    # The real WebSocket library, which reports the resolver's error as its own address error.
    def lookup(*_args, **_kwargs):
        raise socket.gaierror(code, "resolver says no")

    monkeypatch.setattr(socket, "getaddrinfo", lookup)
    monkeypatch.setattr(sc, "WS_RECONNECT_MAX_ATTEMPTS", 3)
    ws = sc._WsConn("ws://notaurl/ws")
    with pytest.raises(ConnectionError) as err:
        ws.connect_until_alive()
    tries = 1 if gives_up else 3
    assert str(err.value).startswith(f"无法连接 ws://notaurl/ws（已尝试 {tries} 次）。最后错误: WebSocketAddressException: ")


# ---- heartbeats outside a stream ------------------------------------------------

HEARTBEAT = '{"ok": true, "type": "heartbeat"}'


@pytest.mark.parametrize("body", [{"action": "press", "key": "7"}, {"action": "display"}])
def test_a_heartbeat_is_never_the_reply_to_a_request(sc, library, body):
    sock = FakeSocket([HEARTBEAT, HEARTBEAT, '{"ok": true, "n": 1}', '{"ok": true, "n": 2}'])
    library(sock)
    ws = sc._WsConn(URL)
    assert ws.send_recv(body) == {"ok": True, "n": 1}
    assert ws.send_recv(body) == {"ok": True, "n": 2}  # the next reply is the next request's
    assert len(sock.sent) == 2


def test_a_heartbeat_before_the_pong_is_skipped(sc, library):
    sock = FakeSocket([HEARTBEAT, PONG])
    library(sock)
    ws = sc._WsConn(URL)
    ws.connect_until_alive()
    assert ws._conn is sock and sock.script == []


# ---- telling the user about an outage -------------------------------------------

NOTICE = f"console_launcher: 连接 {URL} 失败，仍在重试（Ctrl-C 结束）。最后错误: ConnectionRefusedError: [Errno 111] Connection refused\n"
CONNECTED = f"console_launcher: 已连接 {URL}\n"
BACK = f"console_launcher: 已重新连接 {URL}\n"


@pytest.mark.parametrize(
    "after, refusals, first, again",
    [
        (0, 12, NOTICE + CONNECTED, NOTICE + BACK),  # outages past the notice delay: told once each, and their end
        (0, 0, "", ""),  # no outage
        (3600, 12, "", ""),  # reached again before the notice was due
    ],
)
def test_the_main_flow_tells_about_an_outage_once(sc, library, capsys, monkeypatch, after, refusals, first, again):
    monkeypatch.setattr(sc, "_RETRY_NOTICE_SECONDS", after)
    library(*([REFUSED] * refusals), FakeSocket([PONG]), *([REFUSED] * refusals), FakeSocket(['{"ok": true}']))
    ws = sc._WsConn(URL)
    ws.connect_until_alive()
    captured = capsys.readouterr()
    assert (captured.err, captured.out) == (first, "")
    ws.close()
    assert ws.send_recv({"action": "display"}) == {"ok": True}  # resent until a reply came
    captured = capsys.readouterr()
    assert (captured.err, captured.out) == (again, "")


class Stderr:
    """Stands in for sys.stderr: keeps what is written and signals each write."""

    def __init__(self):
        self.lines, self.written = [], threading.Event()

    def write(self, text):
        self.lines.append(text)
        self.written.set()

    def flush(self):
        pass


@pytest.mark.parametrize("then, said", [
    # a port that accepts and never answers: the first attempt still hangs when the notice is due
    ([], f"console_launcher: 连接 {URL} 尚无回应，仍在等待（Ctrl-C 结束）\n"),
    # the last error by then is told, such as a wrong path's answer (its status line, not the headers)
    (["404"], f"console_launcher: 连接 {URL} 失败，仍在重试（Ctrl-C 结束）。最后错误: HTTP 404 Not Found for /ws\n"),
])
def test_the_wait_is_told_on_time_while_an_attempt_hangs(sc, monkeypatch, then, said):
    import websocket

    headers = {"date": "Fri, 18 Dec 2026 06:00:00 GMT", "content-type": "text/plain; charset=utf-8"}
    then = [websocket.WebSocketBadStatusException(
        f"Handshake status 404 Not Found -+-+- {headers} -+-+- WebSocket endpoint is /ws\n", 404, "Not Found",
        headers, b"WebSocket endpoint is /ws\n") for _ in then]
    monkeypatch.setattr(sc, "_RETRY_NOTICE_SECONDS", 0.05)
    err = Stderr()
    monkeypatch.setattr("sys.stderr", err)
    openings = [*then, "hang", FakeSocket([PONG])]

    def create_connection(url, **options):
        item = openings.pop(0)
        if item == "hang":  # until the notice is out, however long the time-out
            assert err.written.wait(10)
            raise TimeoutError("timed out")
        if isinstance(item, BaseException):
            raise item
        return item

    monkeypatch.setattr(websocket, "create_connection", create_connection)
    ws = sc._WsConn(URL)
    ws.connect_until_alive()
    assert err.lines == [said, CONNECTED] and openings == []


def test_the_heartbeat_recovers_silently_and_stops_with_its_event(sc, library, capsys, monkeypatch):
    monkeypatch.setattr(sc, "_RETRY_NOTICE_SECONDS", 0)
    library(*([REFUSED] * 12), FakeSocket([PONG]))
    ws = sc._WsConn(URL)
    ws.connect_until_alive(stop=ScriptedStop([False] * 12))
    assert capsys.readouterr().err == "" and ws._conn is not None

    lib = library()  # every opening refused
    stop = ScriptedStop([False] * 10)  # set during the eleventh back-off wait
    ws.connect_until_alive(stop=stop)
    assert capsys.readouterr().err == ""
    assert len(lib.calls) == 11
    assert stop.waits == pytest.approx([0.0] * 8 + [0.35, 0.7, 1.4])
    assert sc.slept == []  # the heartbeat waits on its event, never in a plain sleep
