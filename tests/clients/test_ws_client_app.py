"""CalcWsApp and main: assembly, rpc retries, the "calc> " loop and the command line.

The bench is a scripted fake behind the WebSocket library; the routing engine and
the renderers are small fakes set on the entry module, so the tests see only
what the application itself does.
"""

from __future__ import annotations

import builtins
import json
import os
import sys
from dataclasses import dataclass, field

import pytest
import websocket as real_websocket

from wsfakes import HubRecorder


@dataclass
class Mapped:
    kind: str
    route_id: str
    body: dict = field(default_factory=dict)
    output_profile: str = ""


PROFILES = {
    "lines": {"type": "template_lines"},
    "typing": {"type": "stream", "skip_message_types": ["heartbeat"],
               "on_partial": {"prefix": "\r  typing: ", "suffix": "", "newline_after_done": True}},
    "brackets": {"type": "stream", "skip_message_types": ["heartbeat"],
                 "on_partial": {"prefix": "[", "suffix": "]", "newline_after_done": False}},
    "bare": {"type": "stream", "skip_message_types": ["heartbeat"], "newline_after_done": False},
}


class FakeRouting:
    """quit / blank / "none" / "odd" / stream words / anything else pressed as one key."""

    loads: list = []

    def __init__(self, doc):
        self._doc = doc

    @classmethod
    def load(cls, ref, root):
        cls.loads.append((ref, root))
        return cls({})

    def match(self, line):
        s = line.strip()
        if not s or s.startswith("#"):
            return Mapped("skip", "")
        if s.lower() == "quit":
            return Mapped("quit", "quit")
        if s == "none":
            return None
        if s == "odd":
            return Mapped("later", "odd", {"action": "x"}, "lines")
        if s in ("stream", "brackets", "bare"):
            return Mapped("stream", "stream", {"action": "display_stream"}, "typing" if s == "stream" else s)
        return Mapped("rpc", "single_press", {"action": "press", "key": s}, "lines")

    def profile(self, name):
        return PROFILES.get(name, {})


def fake_render_rpc(profile, resp, print_fn):
    print_fn("reply " + json.dumps(resp, ensure_ascii=False), flush=True)


def fake_render_done(profile, full, print_fn):
    print_fn(f"done [{full}]", flush=True)


@pytest.fixture
def entry(monkeypatch):
    """The entry module with fake routing and renderers bound."""
    import zornkit.ws_client.entry as module

    monkeypatch.setattr(module, "LineRoutingEngine", FakeRouting)
    monkeypatch.setattr(module, "render_rpc_output", fake_render_rpc)
    monkeypatch.setattr(module, "render_stream_done_lines", fake_render_done)
    FakeRouting.loads = []
    return module


@pytest.fixture
def data_root(tmp_path, monkeypatch):
    root = tmp_path / "root"
    root.mkdir()
    monkeypatch.setenv("ZOVO_VE_DIDU", str(root))
    monkeypatch.chdir(tmp_path)
    return root


@pytest.fixture
def pauses(entry, monkeypatch):
    waited: list[float] = []
    monkeypatch.setattr(entry, "sleep", waited.append)
    return waited


@pytest.fixture
def typed(monkeypatch):
    """Feed lines to the prompt; the prompt is echoed with each line. After the last
    line: end of input, or whatever exception the list ends with."""
    lines: list = []

    def fake_input(prompt=""):
        sys.stdout.write(prompt)
        if not lines:
            raise EOFError
        item = lines.pop(0)
        if isinstance(item, BaseException):
            raise item
        if callable(item):
            item = item()
        sys.stdout.write(item + "\n")
        return item

    monkeypatch.setattr(builtins, "input", fake_input)
    return lines


@pytest.fixture
def app(entry, server, data_root, pauses):
    """An application on a bare hub whose records are kept."""
    application = entry.CalcWsApp(None, False)
    rec = HubRecorder()
    rec.hub = application.hub
    application.hub.attach_hook(lambda kind, line: rec.records.append((kind, line)))
    application.rec = rec
    return application


def bench(body):
    if body["action"] == "display_stream":
        return [{"ok": True, "type": "heartbeat"},
                {"ok": True, "type": "display_partial", "partial": "1"},
                {"ok": True, "type": "display_partial", "partial": "12"},
                {"ok": True, "type": "display_stream_done", "full": "12"}]
    return [{"ok": True, "snapshot": {"display": body.get("key", "0"), "revision": 1}}]


# ---- construction and close ----------------------------------------------------


def test_construction_assembles_the_pieces_and_opens_nothing(entry, server, data_root):
    application = entry.CalcWsApp(attach_file_logs=False)
    from zornkit.ws_client.socket_reply import SocketReply
    from zornkit.ws_client.socket_request import SocketRequest

    assert application.hub is application._hub
    assert type(application.input) is SocketRequest and type(application.output) is SocketReply
    assert application.input._link is application.link is application.output._link
    assert application.link.ws_url == "ws://127.0.0.1:9527/ws" and application.link._conn is None
    assert FakeRouting.loads == [(None, data_root)]
    assert list(vars(application)) == ["cfg", "hub", "_hub", "link", "input", "output", "mapper"]
    assert server.opens == []


def test_construction_opens_nothing_and_a_request_goes_out_and_back_on_one_connection(entry, server, data_root):
    application = entry.CalcWsApp(attach_file_logs=False)
    records = []
    application.hub.attach_hook(lambda kind, line: records.append((kind, line)))
    assert server.opens == [] and FakeRouting.loads == [(None, data_root)]
    server.handler = bench
    assert application.rpc({"action": "press", "key": "7"})["snapshot"]["display"] == "7"
    assert [url for url, _ in server.opens] == ["ws://127.0.0.1:9527/ws"]
    assert server.bodies() == [{"action": "press", "key": "7"}]
    # The request and the reply reach the application's log through its back ends.
    assert [record for record in records if record[0] != "operation"] == [
        ("input", '{"action": "press", "key": "7"}'),
        ("output", '{"ok": true, "snapshot": {"display": "7", "revision": 1}}')]


def test_file_logging_writes_init_and_close_to_operation_log(entry, server, data_root, monkeypatch):
    import zornkit.trace_hub as trace_hub

    monkeypatch.setattr(trace_hub, "_hub", None)
    monkeypatch.setattr(trace_hub, "_file_sinks", None)
    application = entry.CalcWsApp()
    assert application.hub is trace_hub.get_shared_log_hub()
    application.close()
    lines = (data_root / "logs" / "operation.log").read_text(encoding="utf-8").splitlines()
    assert [line.split("] ", 1)[1] for line in lines] == [
        f"CalcWsApp init root={data_root} ws=ws://127.0.0.1:9527/ws in='websocket' out='websocket'",
        "CalcWsApp close",
    ]
    assert {p.name for p in (data_root / "logs").iterdir()} == {"input.log", "output.log", "operation.log"}


def test_bare_hub_writes_no_files(app, data_root):
    app.close()
    assert not (data_root / "logs").exists()
    assert app.rec.lines("operation") == ["CalcWsApp close"]


def test_close_closes_the_link_and_detaches_the_hub(app, server):
    app.link.ensure()
    app.close()
    assert server.conns[0].closed and app.link._conn is None
    app.hub.log_operation("after")
    assert app.rec.lines("operation") == ["CalcWsApp close"]


# ---- rpc --------------------------------------------------------------------------


def test_rpc_returns_the_reply(app, server):
    server.handler = bench
    assert app.rpc({"action": "press", "key": "7"}) == {"ok": True, "snapshot": {"display": "7", "revision": 1}}
    with pytest.raises(TypeError, match="payload must be a dict, not str"):
        app.rpc("ping")
    assert len(server.sent) == 1


def test_rpc_retries_with_doubling_pauses_and_resends_the_payload(app, server, pauses):
    failures = 8

    def flaky(body):
        nonlocal failures
        if failures:
            failures -= 1
            return [real_websocket.WebSocketConnectionClosedException("Connection to remote host was lost.")]
        return [{"ok": True}]

    server.handler = flaky
    assert app.rpc({"action": "display"}) == {"ok": True}
    assert pauses == [0.35, 0.7, 1.4, 2.8, 5.6, 8.0, 8.0, 8.0]
    assert server.bodies() == [{"action": "display"}] * 9
    assert len(server.opens) == 9  # the first opening and one per reset
    errors = [line for line in app.rec.lines("operation") if line.startswith("rpc error ")]
    assert errors[0] == ("rpc error WebSocketConnectionClosedException: Connection to remote host was lost. "
                         "(attempt 1)")
    assert errors[-1].endswith("(attempt 8)") and len(errors) == 8


@pytest.mark.parametrize("lost", [
    real_websocket.WebSocketConnectionClosedException("Connection to remote host was lost."),
    real_websocket.WebSocketTimeoutException("Connection timed out"),
])
def test_rpc_reports_a_lost_key_press_and_does_not_resend_it(app, server, pauses, entry, lost):
    server.handler = lambda body: [lost]
    with pytest.raises(entry.RequestLostError, match="^连接在回复前中断，请求未重发（") as info:
        app.rpc({"action": "press", "key": "1"})
    assert info.value.__cause__ is lost
    assert server.bodies() == [{"action": "press", "key": "1"}] and pauses == []
    assert len(server.opens) == 2 and server.conns[0].closed  # the link was renewed
    assert app.rec.lines("operation")[-1].endswith("(attempt 1, not resent)")


def test_rpc_resends_a_key_press_whose_send_failed(app, server, entry, monkeypatch):
    server.send_error = BrokenPipeError(32, "Broken pipe")
    monkeypatch.setattr(entry, "sleep", lambda seconds: setattr(server, "send_error", None))
    assert app.rpc({"action": "press", "key": "1"}) == {"ok": True}
    assert server.bodies() == [{"action": "press", "key": "1"}]  # sent once: the first send failed


@pytest.mark.parametrize("limit, waited", [(1, []), (3, [0.35, 0.7])])
def test_rpc_with_a_limit_gives_up_with_a_connection_error(app, server, pauses, entry, monkeypatch, limit, waited):
    monkeypatch.setattr(entry, "WS_RECONNECT_MAX_ATTEMPTS", limit)
    server.handler = lambda body: []  # every receive times out
    with pytest.raises(ConnectionError) as info:
        app.rpc({"action": "ping"})
    assert str(info.value) == (f"WebSocket 多次失败（{limit} 次），最后错误: WebSocketTimeoutException: "
                               "Connection timed out")
    assert isinstance(info.value.__cause__, real_websocket.WebSocketTimeoutException)
    assert pauses == waited  # no pause after the last attempt
    assert len(server.sent) == limit and len(server.opens) == limit + 1
    assert [line for line in app.rec.lines("operation") if line.startswith("rpc error ")] == [
        f"rpc error WebSocketTimeoutException: Connection timed out (attempt {n})" for n in range(1, limit + 1)]
    assert app.link._conn is not None  # reopened before giving up


def test_rpc_failed_reset_ends_at_once_without_pause(app, server, pauses):
    def refuse(body):
        server.refuse = ConnectionRefusedError(111, "Connection refused")
        return [ConnectionResetError(104, "Connection reset by peer")]

    server.handler = refuse
    with pytest.raises(ConnectionRefusedError):
        app.rpc({"action": "ping"})
    assert pauses == []
    assert app.rec.lines("operation")[-1] == ("rpc error ConnectionResetError: [Errno 104] Connection reset by peer "
                                              "(attempt 1)")


@pytest.mark.parametrize(
    "frame, text",
    [
        ("not json", "JSONDecodeError: Expecting value: line 1 column 1 (char 0)"),
        ("[1, 2]", "TypeError: WebSocket reply must be a JSON object, not list"),
        (b"\xff", "UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"),
    ],
)
def test_a_malformed_reply_is_reported_and_not_resent(app, server, pauses, entry, frame, text):
    server.handler = lambda body: [frame]
    with pytest.raises(entry.ReplyFormatError) as info:
        app.rpc({"action": "press", "key": "1"})
    assert str(info.value) == text and isinstance(info.value, ValueError)
    assert len(server.sent) == 1 and len(server.opens) == 1 and pauses == []
    assert app.rec.lines("operation")[-1] == f"rpc bad reply {text} (attempt 1)"
    # The exchange is complete: the next request gets its own reply.
    server.handler = bench
    assert app.rpc({"action": "press", "key": "2"})["snapshot"]["display"] == "2"


@pytest.mark.parametrize("action", ["ping", "display", "gui"])
@pytest.mark.parametrize("frame", ["not json", "[1, 2]", b"\xff"])
def test_a_malformed_reply_to_a_read_is_asked_again(app, server, pauses, action, frame):
    replies = [[frame]]
    server.handler = lambda body: replies.pop() if replies else bench(body)
    assert app.rpc({"action": action})["ok"] is True
    assert len(server.sent) == 2 and len(server.opens) == 2 and pauses == [0.35]
    errors = [line for line in app.rec.lines("operation") if line.startswith("rpc ")]
    assert len(errors) == 1 and errors[0].startswith("rpc error ") and errors[0].endswith(" (attempt 1)")


def test_interrupt_during_rpc_is_not_retried(app, server, pauses):
    server.handler = lambda body: [KeyboardInterrupt()]
    with pytest.raises(KeyboardInterrupt):
        app.rpc({"action": "ping"})
    assert len(server.sent) == 1 and pauses == []


# ---- the loop ---------------------------------------------------------------------


def banner_and_rest(out: str, data_root) -> list[str]:
    lines = out.split("\n")
    assert lines[:3] == [
        "[zornkit.ws_client] WS ws://127.0.0.1:9527/ws  |  HTTP http://127.0.0.1:9527",
        f"[zornkit.ws_client] 数据根目录: {data_root}（I/O 映射见 line_routing）",
        "[zornkit.ws_client] 每行一条指令；quit 见映射表 quit_tokens。",
    ]
    return lines[3:]


def test_loop_routes_skips_and_quits(app, server, typed, capsys, data_root):
    server.handler = bench
    typed.extend(["", "# note", "none", "odd", "7", "QUIT", "8"])
    assert app.run_interactive() == 0
    rest = banner_and_rest(capsys.readouterr().out, data_root)
    assert rest == ["calc> ", "calc> # note", "calc> none", "calc> odd",
                    "calc> 7", 'reply {"ok": true, "snapshot": {"display": "7", "revision": 1}}',
                    "calc> QUIT", ""]
    assert server.bodies() == [{"action": "press", "key": "7"}]


@pytest.mark.parametrize("end", [EOFError(), KeyboardInterrupt()])
def test_end_of_input_or_interrupt_at_the_prompt_returns_0_after_an_empty_line(app, server, typed, capsys, end):
    typed.append(end)
    assert app.run_interactive() == 0
    assert capsys.readouterr().out.endswith("calc> \n")


def _unresolved():
    # As the WebSocket library reports a failed name lookup: an error of its own
    # (no OSError) that carries the resolver's error.
    import socket

    class WebSocketAddressException(Exception):
        pass

    return WebSocketAddressException(socket.gaierror(socket.EAI_NONAME, "Name or service not known"))


@pytest.mark.parametrize("refusal, said", [
    (lambda: ConnectionRefusedError(111, "Connection refused"), "[Errno 111] Connection refused"),
    (_unresolved, f"[Errno {__import__('socket').EAI_NONAME}] Name or service not known"),  # wrapped by the library
])
def test_unreachable_bench_at_start_returns_1(app, server, typed, capsys, data_root, refusal, said):
    server.refuse = refusal()
    typed.append("7")
    assert app.run_interactive() == 1
    assert banner_and_rest(capsys.readouterr().out, data_root) == [f"无法连接: {said}", ""]
    assert typed == ["7"]  # nothing was read


def test_missing_library_prints_the_install_hint_and_returns_1(app, monkeypatch, typed, capsys, data_root):
    monkeypatch.setitem(sys.modules, "websocket", None)
    assert app.run_interactive() == 1
    assert banner_and_rest(capsys.readouterr().out, data_root) == ["请先安装: pip install websocket-client", ""]


def test_stream_shows_partials_on_one_line_then_the_closing_lines(app, server, typed, capsys, data_root):
    server.handler = bench
    typed.extend(["stream", "brackets", "bare"])
    assert app.run_interactive() == 0
    rest = banner_and_rest(capsys.readouterr().out, data_root)
    assert rest == ["calc> stream", "\r  typing: 1\r  typing: 12", "done [12]",
                    "calc> brackets", "[1][12]done [12]",
                    "calc> bare", "112", "done [12]", "calc> ", ""]


def test_stream_ending_on_an_unexpected_type_resets_before_the_next_request(app, server, typed, capsys):
    def noisy(body):
        if body["action"] == "display_stream":  # ends on "surprise", then more frames follow
            return [{"ok": True, "type": "surprise"}, {"ok": True, "type": "display_partial", "partial": "9"},
                    {"ok": True, "type": "display_stream_done", "full": "9"}]
        return bench(body)

    server.handler = noisy
    typed.extend(["stream", "5"])
    assert app.run_interactive() == 0
    out = capsys.readouterr().out
    assert "done []" in out and 'reply {"ok": true, "snapshot": {"display": "5", "revision": 1}}' in out
    assert server.conns[0].closed and len(server.conns) == 2
    assert "stream unexpected: {'ok': True, 'type': 'surprise'}" in app.rec.lines("operation")


def test_malformed_reply_in_the_loop_is_shown_and_the_session_goes_on(app, server, typed, capsys):
    replies = iter([["oops"], ["null"], [{"ok": True}]])
    server.handler = lambda body: next(replies)
    typed.extend(["1", "2", "3"])
    assert app.run_interactive() == 1
    out = capsys.readouterr().out
    assert "calc> 1\n无效回复: JSONDecodeError: Expecting value: line 1 column 1 (char 0)\n" in out
    assert "calc> 2\n无效回复: null\n" in out
    assert 'calc> 3\nreply {"ok": true}\n' in out
    assert server.bodies() == [{"action": "press", "key": k} for k in "123"]
    assert "rpc bad reply null" in app.rec.lines("operation")


def test_bench_gone_between_requests_ends_the_loop_with_1(app, server, typed, capsys, pauses):
    server.handler = bench

    def bench_stops():
        server.refuse = ConnectionRefusedError(111, "Connection refused")
        server.handler = lambda body: [real_websocket.WebSocketConnectionClosedException(
            "Connection to remote host was lost.")]
        return "8"

    typed.extend(["7", bench_stops, "9"])
    assert app.run_interactive() == 1
    out = capsys.readouterr().out
    assert "calc> 8\n请求丢失: 连接在回复前中断，请求未重发（" in out  # 8 may have reached the bench
    assert out.endswith("calc> 9\n[Errno 111] Connection refused\n")
    assert pauses == []
    assert app.rec.lines("operation")[-1].endswith("(attempt 1)")


@pytest.mark.parametrize(
    "error",
    [BrokenPipeError(32, "Broken pipe"),
     real_websocket.WebSocketConnectionClosedException("Connection to remote host was lost.")],
)
def test_connection_lost_during_a_stream_ends_the_loop_with_1(app, server, typed, capsys, error):
    server.handler = lambda body: [{"ok": True, "type": "display_partial", "partial": "1"}, error]
    typed.extend(["stream", "7"])
    assert app.run_interactive() == 1
    # The message stands on a line of its own, not after the partial text.
    assert capsys.readouterr().out.endswith(f"calc> stream\n\r  typing: 1\n{error}\n")
    assert typed == ["7"]


@pytest.mark.parametrize("error", [KeyboardInterrupt(), "{not json"])
def test_a_failure_during_a_stream_ends_the_partial_line_first(app, server, typed, capsys, error):
    server.handler = lambda body: [{"ok": True, "type": "display_partial", "partial": "1"}, error]
    typed.extend(["stream", "7"])
    with pytest.raises(KeyboardInterrupt if error != "{not json" else ValueError):
        app.run_interactive()
    assert capsys.readouterr().out.endswith("calc> stream\n\r  typing: 1\n")


def test_on_partial_that_is_on_but_no_map_ends_the_loop_after_the_send(app, server, typed, monkeypatch):
    monkeypatch.setitem(PROFILES, "typing", {"type": "stream", "on_partial": ["["]})
    server.handler = bench
    typed.extend(["stream", "7"])
    with pytest.raises(TypeError):
        app.run_interactive()
    assert server.bodies() == [{"action": "display_stream"}] and typed == ["7"]


# ---- main -------------------------------------------------------------------------


@pytest.fixture
def main_env(entry, server, data_root, pauses, monkeypatch):
    server.handler = bench
    made: list = []
    original = entry.CalcWsApp

    def recording(*args, **kwargs):
        application = original(*args, **kwargs)
        made.append((args, kwargs, application))
        return application

    monkeypatch.setattr(entry, "CalcWsApp", recording)
    return made


def test_main_quit_line_closes_the_app_and_returns_0(entry, main_env, typed, data_root):
    typed.append("quit")
    assert entry.main(["--no-file-logs"]) == 0
    args, kwargs, application = main_env[0]
    assert args == (None,) and kwargs == {"attach_file_logs": False}
    assert application.link._conn is None  # closed


def test_main_root_and_cof_options(entry, main_env, typed, tmp_path, monkeypatch):
    other = tmp_path / "other"
    cof = tmp_path / "client.cof"
    cof.write_text(json.dumps({"server": {"host": "127.0.0.1", "port": 9600}}), encoding="utf-8")
    assert entry.main(["--root", str(other), "--cof", str(cof), "--no-file-logs"]) == 0
    assert os.environ["ZOVO_VE_DIDU"] == str(other)
    args, _, application = main_env[0]
    assert args == (entry.Path(str(cof)),) and application.link.ws_url == "ws://127.0.0.1:9600/ws"
    assert FakeRouting.loads == [(None, other.resolve())]  # the root was set before the application was built


def test_main_empty_options_change_nothing(entry, main_env, typed, data_root, monkeypatch):
    monkeypatch.setattr(sys, "argv", ["calc", "--root", "/elsewhere"])
    assert entry.main(["--root", "", "--cof", ""]) == 0
    assert os.environ["ZOVO_VE_DIDU"] == str(data_root)
    args, kwargs, _ = main_env[0]
    assert args == (None,) and kwargs == {"attach_file_logs": True}


def test_main_closes_the_app_when_the_loop_fails(entry, main_env, typed, monkeypatch):
    typed.append("7")
    monkeypatch.setattr(entry, "render_rpc_output", lambda *a: (_ for _ in ()).throw(RuntimeError("render")))
    with pytest.raises(RuntimeError, match="render"):
        entry.main(["--no-file-logs"])
    application = main_env[0][2]
    assert application.link._conn is None


def test_main_unreachable_bench_returns_1_and_run_cli_exits_with_it(entry, main_env, server, monkeypatch):
    server.refuse = ConnectionRefusedError(111, "Connection refused")
    assert entry.main(["--no-file-logs"]) == 1
    monkeypatch.setattr(sys, "argv", ["calc", "--no-file-logs"])
    with pytest.raises(SystemExit) as info:
        entry.run_cli()
    assert info.value.code == 1


def test_main_refuses_argv_that_is_no_list(entry):
    with pytest.raises(TypeError, match="argv must be a list, not tuple"):
        entry.main(("--no-file-logs",))


HEARTBEAT = {"ok": True, "type": "heartbeat"}
LOST = real_websocket.WebSocketTimeoutException("timed out")


@pytest.mark.parametrize("frames, code, shown", [
    ([[{"ok": True, "n": 1}], [{"ok": True, "n": 2}]], 0, None),
    ([[LOST], [{"ok": True, "n": 2}]], 1, "calc> 1\n请求丢失: "),  # lost, then the session went on
    ([[{"ok": True, "n": 1}], [LOST]], 1, "calc> 2\n请求丢失: "),  # the last line lost
    ([["null"], [{"ok": True, "n": 2}]], 1, "calc> 1\n无效回复: null\n"),
    # heartbeats while the bench works are no reply, and shift nothing
    ([[HEARTBEAT, HEARTBEAT, {"ok": True, "n": 1}], [HEARTBEAT, {"ok": True, "n": 2}]], 0, None),
    ([[HEARTBEAT], [{"ok": True, "n": 2}]], 1, "calc> 1\n请求丢失: "),  # no reply after the heartbeat
])
def test_status_of_a_session_and_heartbeats_before_replies(app, server, typed, capsys, frames, code, shown):
    script = iter(frames)
    server.handler = lambda body: next(script)
    typed.extend(["1", "2"])
    assert app.run_interactive() == code
    out = capsys.readouterr().out
    if shown:
        assert shown in out
    if code == 0:
        assert 'calc> 1\nreply {"ok": true, "n": 1}\ncalc> 2\nreply {"ok": true, "n": 2}\n' in out


@pytest.mark.parametrize("end", [KeyboardInterrupt(), "quit"])
def test_quit_and_interrupt_after_a_loss_end_with_1(app, server, typed, end):
    server.handler = lambda body: [LOST]
    typed.extend(["1", end])
    assert app.run_interactive() == 1
