"""The console's command line and main flow, with a scripted connection class."""

import json
import os
import sys
import threading

import pytest

from ws_console_support import sc  # noqa: F401  (fixture)
from zornkit import socket_console

REAL_DISPATCH = socket_console._dispatch

RULE = "—" * 48


class FakeConn:
    """Stands in for _WsConn in main(); records what main does with it."""

    instances = []
    connect_error = None

    def __init__(self, url):
        self.url = url
        self.events = []
        FakeConn.instances.append(self)

    def connect_until_alive(self):
        self.events.append("connect")
        if FakeConn.connect_error:
            raise FakeConn.connect_error

    def close(self):
        self.events.append("close")


@pytest.fixture
def console(sc, monkeypatch, tmp_path):
    """Run main() with argv; returns (exit code, stdout, stderr, the FakeConn or None)."""
    FakeConn.instances, FakeConn.connect_error = [], None
    layouts, dispatched, lines = [], [], []
    monkeypatch.setattr(sc, "_WsConn", FakeConn)
    monkeypatch.setattr(sc, "init_layout", layouts.append)
    monkeypatch.setattr(sc, "bindings_descriptor", lambda *, http_base=None, ws_url=None: {
        "websocket_actions": ["ping"], "http_base": http_base, "ws_url": ws_url})
    monkeypatch.setattr(sc, "format_bindings_help_text", lambda *, http_base=None, ws_url=None: "HELP " + ws_url)
    monkeypatch.setattr(sc, "WS_APP_HEARTBEAT_INTERVAL_SECONDS", 0)
    # Settings come from server_settings: no variables, and no settings files in the working directory.
    monkeypatch.delenv("DORE_ROV_IZAZ", raising=False)
    monkeypatch.delenv("ZORE_DUZEZO", raising=False)
    monkeypatch.chdir(tmp_path)

    def fake_dispatch(ws, kind, body, prefix=""):
        dispatched.append((kind, body, prefix))
        return not (isinstance(body, dict) and body.get("key") == "lost")

    monkeypatch.setattr(sc, "_dispatch", fake_dispatch)

    def fake_input(prompt):
        assert prompt == "ws> "
        if not lines:
            raise EOFError
        item = lines.pop(0)
        if isinstance(item, BaseException):
            raise item
        return item

    monkeypatch.setattr("builtins.input", fake_input)

    def run(*argv, typed=()):
        lines[:] = list(typed)
        dispatched.clear()
        monkeypatch.setattr(sys, "argv", ["console_launcher", *argv])
        code = 0
        try:
            sc.main()
        except SystemExit as exc:
            code = exc.code
        return code, FakeConn.instances[-1] if FakeConn.instances else None

    run.layouts, run.dispatched = layouts, dispatched
    return run


def test_dump_to_stdout_without_connecting(console, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "websocket", None)  # the library is not needed
    code, conn = console("--dump-bindings-json", " - ", "--screen-spec", "s.json", "--test-only")
    out = capsys.readouterr().out
    assert code == 0 and conn is None and console.layouts == ["s.json"]
    assert out == json.dumps({"websocket_actions": ["ping"], "http_base": "http://127.0.0.1:9527",
                              "ws_url": "ws://127.0.0.1:9527/ws"}, indent=2) + "\n"


def test_dump_to_a_file_uses_the_base_rule(console, capsys, tmp_path, monkeypatch):
    monkeypatch.setenv("DORE_ROV_IZAZ", "  https://env:1  ")
    code, _ = console("--dump-bindings-json", "out.json")
    assert code == 0 and capsys.readouterr().out == ""
    assert json.loads((tmp_path / "out.json").read_text(encoding="utf-8"))["ws_url"] == "wss://env:1/ws"
    console("--dump-bindings-json", "out.json", "  ")  # a blank base stays blank
    assert json.loads((tmp_path / "out.json").read_text(encoding="utf-8"))["ws_url"] == "ws:///ws"


def test_dump_fails_on_a_bad_config(console, tmp_path):
    (tmp_path / "c.json").write_text("{}", encoding="utf-8")
    code, _ = console("--dump-bindings-json", "-", "--config", "c.json")
    assert code == "console_launcher: config c.json: 无法在配置文件中解析 server、api_server 或 host/port: c.json"


@pytest.mark.parametrize("argv, expected", [
    (["--config", "nope.json"], "console_launcher: config nope.json: file not found"),
    (["--config", "bad.json"], "console_launcher: bad.json: Expecting value: line 1 column 1 (char 0)"),
    (["--dump-bindings-json", "adir"], "console_launcher: dump target adir: Is a directory"),
    (["--test-json", "bad.json"], "console_launcher: test plan {tmp}/bad.json: Expecting value: line 1 column 1 (char 0)"),
    (["--test-json", "list.json"], "console_launcher: test plan {tmp}/list.json: 测试 JSON 根必须是 object"),
    (["--results-json", "adir"], "console_launcher: results file adir: Is a directory"),
])
def test_everyday_mistakes_end_in_one_line(console, tmp_path, argv, expected):
    (tmp_path / "bad.json").write_text("", encoding="utf-8")
    (tmp_path / "list.json").write_text("[]", encoding="utf-8")
    (tmp_path / "adir").mkdir()
    code, conn = console(*argv)
    assert code == expected.format(tmp=tmp_path)
    assert conn is None or conn.events == []  # nothing was connected


@pytest.mark.parametrize("name", ["", "  "])
def test_an_empty_results_file_name_is_refused_in_one_line(console, capsys, name):
    code, conn = console("--results-json", name, "--test-json", "p.json")
    assert (code, capsys.readouterr().err) == (2, "console_launcher: --results-json needs a file name "
                                                  "(- for standard output)\n")
    assert conn is None and console.layouts == []


def test_debug_switch_shows_the_error_itself(console, monkeypatch):
    monkeypatch.setenv("ZORNKIT_DEBUG", "1")
    with pytest.raises(FileNotFoundError, match="nope.json"):
        console("--config", "nope.json")


@pytest.mark.parametrize("error, said", [
    (ValueError("screen spec is not valid JSON"), "screen spec is not valid JSON"),
    # a file the spec draws in is named; the spec itself is not named twice
    (PermissionError(13, "Permission denied", "/t/templates/a.page.json"), "/t/templates/a.page.json: Permission denied"),
    (PermissionError(13, "Permission denied", "s.json"), "Permission denied"),
    (FileNotFoundError("找不到页面模板 'a'（目录 None；或写 pkg://包名/a）"), "找不到页面模板 'a'（目录 None；或写 pkg://包名/a）"),
    (FileNotFoundError("找不到 GUI 布局文件: s.json"), "file not found"),
])
def test_screen_spec_errors_end_in_one_line(sc, console, monkeypatch, error, said):
    def broken(path):
        raise error

    monkeypatch.setattr(sc, "init_layout", broken)
    code, conn = console("--screen-spec", "s.json")
    assert code == f"console_launcher: screen spec s.json: {said}" and conn is None


def test_interrupt_while_connecting_is_one_line_and_130(console, capsys, monkeypatch):
    def interrupted(self):
        raise KeyboardInterrupt

    monkeypatch.setattr(FakeConn, "connect_until_alive", interrupted)
    code, _ = console()
    assert code == 130
    assert capsys.readouterr().err == "console_launcher: 已中断（connecting to ws://127.0.0.1:9527/ws）\n"


def test_test_only_needs_a_plan(console, capsys):
    code, conn = console("--test-only", "--test-json", "")
    assert code == 2 and conn is None and console.layouts == [None]
    assert "--test-only 需要同时指定 --test-json 或 --demo-tests" in capsys.readouterr().err


def test_interactive_banner_loop_and_shutdown(console, capsys, monkeypatch):
    monkeypatch.setenv("DORE_ROV_IZAZ", "   ")  # blank: falls back to the settings
    code, conn = console(typed=["", "# note", "7", "1 + 2", "QUIT", "never read"])
    out = capsys.readouterr().out
    assert code == 0
    assert conn.url == "ws://127.0.0.1:9527/ws" and conn.events == ["connect", "close"]
    assert console.dispatched == [("press", {"key": "7"}, ""), ("sequence", {"keys": ["1", "+", "2"]}, "")]
    assert out.splitlines()[:3] == ["测试台 WebSocket 客户端 → ws://127.0.0.1:9527/ws", "zore_duzezo: 127.0.0.1:9527",
                                    "HELP ws://127.0.0.1:9527/ws"]
    assert out.splitlines()[3] == RULE
    assert "  · 命令: reset | d/display | gui | stream | ping | quit" in out


def test_address_from_the_settings_file(console, capsys, monkeypatch, tmp_path):
    (tmp_path / "settings.json").write_text('{"server": {"host": "10.1.2.3", "port": "9600"}}', encoding="utf-8")
    monkeypatch.setenv("ZORE_DUZEZO", "settings.json")
    code, conn = console("--quiet")
    assert code == 0 and conn.url == "ws://10.1.2.3:9600/ws"
    assert "zore_duzezo: 10.1.2.3:9600" in capsys.readouterr().out.splitlines()
    monkeypatch.delenv("ZORE_DUZEZO")
    code, conn = console("--quiet", "--config", "settings.json")
    assert code == 0 and conn.url == "ws://10.1.2.3:9600/ws"


@pytest.mark.parametrize("section", ['"@server.json"', "null", "[1]", "7"])
def test_a_settings_section_that_is_no_object_is_passed_over(console, capsys, monkeypatch, tmp_path, section):
    (tmp_path / "spec.json").write_text('{"pages": [], "server": %s}' % section, encoding="utf-8")
    (tmp_path / "zore_duzezo.json").write_text('{"server": {"host": "10.1.2.3", "port": 9600}}', encoding="utf-8")
    monkeypatch.setenv("ZORE_DUZEZO", "spec.json")
    code, conn = console("--quiet")
    assert code == 0 and conn.url == "ws://10.1.2.3:9600/ws"
    code, conn = console("--quiet", "--config", "spec.json")
    assert code == "console_launcher: config spec.json: 无法在配置文件中解析 server、api_server 或 host/port: spec.json"


def test_quiet_end_of_input_and_interrupt(console, capsys):
    code, conn = console("--quiet", "ws://h:2")
    out = capsys.readouterr().out
    assert code == 0 and conn.events == ["connect", "close"]
    assert "HELP" not in out and RULE not in out
    assert out.endswith("\n\n输入已结束（例如管道只给了一行），客户端将退出，WebSocket 会断开。"
                        "请在本机终端里直接运行 python console_launcher 以保持交互。\n")
    code, conn = console("--quiet", typed=[KeyboardInterrupt()])
    assert code == 0 and capsys.readouterr().out.endswith("\n\n") and conn.events == ["connect", "close"]


def test_dispatcher_giving_up_ends_the_loop(console):
    code, conn = console(typed=["lost", "7"])
    assert code == 1 and len(console.dispatched) == 1 and conn.events[-1] == "close"


def test_plan_then_prompt_or_test_only(console, capsys, tmp_path):
    plan = tmp_path / "p.json"
    plan.write_text('{"actions": [{"type": "press", "key": "7"}]}', encoding="utf-8")
    code, _ = console("--test-json", "p.json", "--demo-tests", typed=["8"])
    out = capsys.readouterr().out
    assert code == 0 and "将执行测试 JSON: p.json\n模式: 跑完 JSON 后进入交互 ws>\n\n" in out
    assert [d[0:2] for d in console.dispatched] == [("press", {"key": "7"}), ("press", {"key": "8"})]
    code, conn = console("--test-json", str(plan), "--test-only", typed=["8"])
    assert code == 0 and len(console.dispatched) == 1 and conn.events == ["connect", "close"]
    assert "模式: --test-only（跑完即退出）" in capsys.readouterr().out


def test_plan_cut_short(console, tmp_path):
    (tmp_path / "p.json").write_text('{"actions": [{"type": "press", "key": "lost"}, {"type": "ping"}]}')
    code, conn = console("--test-json", "p.json", typed=["7"])
    assert code == 1 and len(console.dispatched) == 1 and conn.events == ["connect", "close"]
    # with --test-only a plan cut short by a lost connection is a failed run
    code, conn = console("--test-json", "p.json", "--test-only")
    assert code not in (0, None) and conn.events == ["connect", "close"]


def test_demo_tests_uses_the_packaged_plan(console, monkeypatch, sc, tmp_path):
    plan = tmp_path / "demo.json"
    plan.write_text('{"actions": [{"type": "reset"}]}', encoding="utf-8")
    monkeypatch.setattr(sc, "_default_test_json_cache", plan)
    code, _ = console("--demo-tests", "--test-only")
    assert code == 0 and console.dispatched == [("reset", {}, "[1/1] ")]


@pytest.mark.parametrize("given", ["", "missing.json", "."])
def test_missing_plan_is_reported_before_connecting(console, capsys, tmp_path, given):
    code, conn = console("--test-json", given)
    assert code == "找不到测试 JSON: " + str(tmp_path / given).rstrip("/.")
    assert conn.events == []  # no bench needed to find the mistake
    out = capsys.readouterr().out
    if not given:  # an empty path counts as no plan for the banner
        assert "每行一条指令，回车发送。规则：" in out and "将执行测试 JSON" not in out


def test_missing_plan_is_reported_before_a_missing_library(console, monkeypatch):
    monkeypatch.setitem(sys.modules, "websocket", None)
    code, conn = console("--test-json", "missing.json")
    assert code.startswith("找不到测试 JSON: ") and conn.events == []


def test_invalid_plan_exits_after_shutdown(console, tmp_path):
    (tmp_path / "p.json").write_text('{"actions": [{"type": "Foo"}]}')
    code, conn = console("--test-json", "p.json")
    assert code == "actions[0] 无效: 未知 type: 'Foo'" and conn.events == ["connect", "close"]


def test_missing_library_and_giving_up(console, monkeypatch):
    import websocket

    monkeypatch.setitem(sys.modules, "websocket", None)
    code, conn = console()
    assert "请先安装依赖: " in code and "websocket-client" in code and conn.events == []
    monkeypatch.setitem(sys.modules, "websocket", websocket)
    FakeConn.connect_error = ConnectionError("无法连接 x（已尝试 3 次）。最后错误: E: e")
    code, conn = console("127.0.0.1:1")
    assert code == ("无法连接 ws://127.0.0.1:1/ws: 无法连接 x（已尝试 3 次）。最后错误: E: e"
                    "\n请先运行: zornkit-bench 或 python -m zornkit")
    assert conn.events == ["connect"]  # nothing started, nothing closed


def test_heartbeat_thread_runs_during_the_session(console, sc, monkeypatch):
    monkeypatch.setattr(sc, "WS_APP_HEARTBEAT_INTERVAL_SECONDS", 30)
    seen = []

    def beat(ws, stop):
        seen.append(threading.current_thread())
        stop.wait()

    monkeypatch.setattr(sc, "_heartbeat_loop", beat)
    code, conn = console(typed=["7"])
    assert code == 0 and conn.events == ["connect", "close"]
    assert seen[0].name == "ws-heartbeat" and seen[0].daemon
    seen[0].join(2)
    assert not seen[0].is_alive()


def test_no_heartbeat_thread_when_off(console):
    before = {t.name for t in threading.enumerate()}
    code, _ = console(typed=["7"])
    assert code == 0 and "ws-heartbeat" not in before | {t.name for t in threading.enumerate()}


def test_errors_in_the_session_pass_after_shutdown(console, sc, monkeypatch):
    def broken(ws, kind, body, prefix=""):
        raise RuntimeError("boom")

    monkeypatch.setattr(sc, "_dispatch", broken)
    with pytest.raises(RuntimeError):
        console(typed=["7"])
    assert FakeConn.instances[-1].events == ["connect", "close"]


class ScriptedConn(FakeConn):
    """A connection whose replies come from a script, for main() with the real dispatcher."""

    script = []

    def send_recv(self, payload):
        item = ScriptedConn.script.pop(0)
        if isinstance(item, BaseException):
            raise item
        return item

    def begin_stream(self):
        pass

    def end_stream(self):
        pass

    def send_only(self, payload):
        pass

    def recv_json(self):
        return self.send_recv(None)


REPLY = {"ok": True, "snapshot": {"display": "7", "revision": 1}}


@pytest.mark.parametrize("typed, replies, code", [
    (["7", "8"], [REPLY, REPLY], 0),
    (["7", "8"], ["lost", REPLY], 1),  # the lost request was reported and the session went on
    (["7", "8"], [REPLY, "lost"], 1),  # the last line lost
    (["7", "8"], [ValueError("回复不是有效的 JSON object，请求未重发（…）"), REPLY], 1),
    (["ping", "8"], [None, REPLY], 1),  # a JSON null is no reply
    (["stream", "8"], [TimeoutError("timed out"), REPLY], 1),  # the stream broken by the connection
    (["stream", "8"], [None, REPLY], 1),
    (["7", KeyboardInterrupt()], ["lost"], 1),  # Ctrl-C at the prompt after a loss
    (["7", "quit"], ["lost"], 1),
])
def test_a_session_that_lost_a_request_ends_with_1(console, sc, monkeypatch, capsys, typed, replies, code):
    monkeypatch.setattr(sc, "_dispatch", REAL_DISPATCH)
    monkeypatch.setattr(sc, "_WsConn", ScriptedConn)
    ScriptedConn.script = [sc.RequestLostError("连接在回复前中断，请求未重发（…）") if r == "lost" else r for r in replies]
    got, conn = console("--quiet", typed=typed)
    assert got == code and conn.events[-1] == "close"
    assert ScriptedConn.script == []  # every line after the failure was still sent


@pytest.mark.parametrize("replies, code", [([REPLY, REPLY], 0), (["lost", REPLY], 1), ([REPLY, None], 1)])
def test_a_test_only_plan_with_a_lost_step_ends_with_1(console, sc, monkeypatch, tmp_path, replies, code):
    monkeypatch.setattr(sc, "_dispatch", REAL_DISPATCH)
    monkeypatch.setattr(sc, "_WsConn", ScriptedConn)
    ScriptedConn.script = [sc.RequestLostError("…") if r == "lost" else r for r in replies]
    (tmp_path / "p.json").write_text('{"actions": [{"type": "press", "key": "7"}, {"type": "press", "key": "8"}]}')
    got, _ = console("--quiet", "--test-json", "p.json", "--test-only")
    assert got == code and ScriptedConn.script == []


def results_of(path):
    return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]


def test_plan_results_are_written_as_json_lines(console, sc, monkeypatch, tmp_path, capsys):
    monkeypatch.setattr(sc, "_dispatch", REAL_DISPATCH)
    monkeypatch.setattr(sc, "_WsConn", ScriptedConn)
    merged = {"ok": True, "snapshot": {"display": "7", "revision": 2, "components": {"memory": 3.5, "x": 1}}}
    ScriptedConn.script = [{"ok": True, "type": "pong"}, REPLY, merged, sc.RequestLostError("请求未重发"),
                           {"ok": True, "type": "display_stream_done", "full": "12"},
                           ValueError("回复不是有效的 JSON object"), {"ok": False, "error": "no"}]
    actions = [{"type": "ping"}, {"type": "press", "key": "7"}, {"type": "merge_components", "memory": 3.5},
               {"type": "press", "key": "8"}, {"type": "stream"}, {"type": "sleep", "ms": 50},
               {"type": "comment"}, {"type": "press", "key": "9"}, {"type": "display"}, {"type": "Foo"}]
    (tmp_path / "p.json").write_text(json.dumps({"actions": actions}), encoding="utf-8")
    code, _ = console("--quiet", "--test-json", "p.json", "--test-only", "--results-json", "r.jsonl")
    assert code == "actions[9] 无效: 未知 type: 'Foo'"
    assert "[2/10] press\n     display='7'  revision=1\n" in capsys.readouterr().out  # the printed text stays
    steps = [{"step": n, "steps": 10} for n in range(1, 11)]
    assert results_of(tmp_path / "r.jsonl") == [
        {**steps[0], "kind": "ping", "outcome": "reply", "reply": {"ok": True, "type": "pong"}},
        {**steps[1], "kind": "press", "outcome": "reply", "reply": REPLY},
        {**steps[2], "kind": "merge_components", "outcome": "reply", "reply": merged, "components": {"memory": 3.5}},
        {**steps[3], "kind": "press", "outcome": "request_lost", "error": "请求未重发"},
        {**steps[4], "kind": "display_stream", "outcome": "stream_done", "full": "12"},
        {**steps[5], "kind": "sleep", "outcome": "slept", "seconds": 0.05},
        {**steps[6], "kind": "noop", "outcome": "noop"},
        {**steps[7], "kind": "press", "outcome": "bad_reply", "error": "回复不是有效的 JSON object"},
        {**steps[8], "kind": "display", "outcome": "reply", "reply": {"ok": False, "error": "no"}},
        {**steps[9], "outcome": "invalid", "error": "actions[9] 无效: 未知 type: 'Foo'"},
    ]
    assert sc._step_result is None and sc._results_file is None


@pytest.mark.parametrize("replies, code, last", [
    ([REPLY], 0, [{"done": True}]),
    ([ConnectionError("gone")], "测试 JSON 未跑完：WebSocket 连接已放弃重连",
     [{"step": 1, "steps": 1, "kind": "press", "outcome": "connection_lost", "error": "gone"}, {"done": False}]),
])
def test_plan_results_end_with_whether_the_plan_ran_to_its_end(console, sc, monkeypatch, tmp_path, replies, code,
                                                               last):
    monkeypatch.setattr(sc, "_dispatch", REAL_DISPATCH)
    monkeypatch.setattr(sc, "_WsConn", ScriptedConn)
    ScriptedConn.script = list(replies)
    (tmp_path / "p.json").write_text('{"actions": [{"type": "press", "key": "7"}]}', encoding="utf-8")
    got, _ = console("--quiet", "--test-json", "p.json", "--test-only", "--results-json", "r.jsonl")
    assert got == code and results_of(tmp_path / "r.jsonl")[-len(last):] == last


def test_plan_results_go_to_stdout_for_a_dash(console, sc, monkeypatch, tmp_path, capsys):
    monkeypatch.setattr(sc, "_dispatch", REAL_DISPATCH)
    monkeypatch.setattr(sc, "_WsConn", ScriptedConn)
    ScriptedConn.script = [REPLY]
    (tmp_path / "p.json").write_text('{"actions": [{"type": "press", "key": "7"}]}', encoding="utf-8")
    code, conn = console("--quiet", "--test-json", "p.json", "--test-only", "--results-json", " - ")
    lines = capsys.readouterr().out.splitlines()
    assert code == 0 and conn.events == ["connect", "close"] and not (tmp_path / "-").exists()
    assert [json.loads(line) for line in lines if line.startswith("{")] == [
        {"step": 1, "steps": 1, "kind": "press", "outcome": "reply", "reply": REPLY}, {"done": True}]
    assert sys.stdout.closed is False


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs a device that is always full")
def test_a_results_file_that_cannot_be_written_ends_the_run_in_one_line(console, sc, monkeypatch, tmp_path):
    monkeypatch.setattr(sc, "_dispatch", REAL_DISPATCH)
    monkeypatch.setattr(sc, "_WsConn", ScriptedConn)
    ScriptedConn.script = [REPLY, REPLY]
    (tmp_path / "p.json").write_text('{"actions": [{"type": "press", "key": "7"}, {"type": "press", "key": "8"}]}',
                                     encoding="utf-8")
    code, conn = console("--quiet", "--test-json", "p.json", "--test-only", "--results-json", "/dev/full")
    assert code == "console_launcher: results file /dev/full: No space left on device"
    assert conn.events == ["connect", "close"] and len(ScriptedConn.script) == 1  # the second step never ran
    assert sc._results_file is None and sc._results_name is None
