"""Generated inputs through the console's text and document functions end in a
result or a Python exception, never a crash; any Python text in a reply, an
error, a URL or a plan step ends in output as it is."""

import io
import json
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from wsfakes import FakeServer, install_fake_websocket

from zornkit import socket_console as sc

json_values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | st.text(max_size=8),
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.text(max_size=6), inner, max_size=4),
    max_leaves=12,
)
action_types = st.sampled_from(["press", "sequence", "sleep", "delay_ms", "set_by_id", "merge_components",
                                "engine_invoke", "comment", "ping", "Foo", " GUI "])
actions = st.dictionaries(
    st.sampled_from(["type", "key", "keys", "ms", "delay_ms", "id", "value", "patches", "method", "_说明", "x"]),
    json_values, max_size=5,
) | st.builds(lambda t, rest: {"type": t, **rest}, action_types,
              st.dictionaries(st.sampled_from(["key", "keys", "ms", "id", "value", "patches", "method"]),
                              json_values, max_size=3))
comment_text = st.text(alphabet=st.sampled_from(list("{}[]\"'\\/*#,: \n\r\u2028ab1")), max_size=60)


@settings(max_examples=150, deadline=None)
@given(act=actions)
def test_actions_convert_or_raise(act):
    try:
        kind, body = sc._json_action_to_kind_body(act)
    except (ValueError, TypeError, OverflowError):
        return
    assert isinstance(kind, str)
    assert isinstance(body, (dict, float))
    sc._action_human_note(act)


@settings(max_examples=150, deadline=None)
@given(src=comment_text)
def test_comment_strippers_never_crash(src):
    text = sc._strip_block_comments(sc._strip_json_comments(src))
    assert isinstance(text, str) and len(text) <= len(src)


@settings(max_examples=150, deadline=None)
@given(doc=json_values)
def test_plans_load_or_raise(tmp_path_factory, doc):
    path = tmp_path_factory.mktemp("plan") / "p.json"
    path.write_text(json.dumps(doc, ensure_ascii=False), encoding="utf-8")
    try:
        plan = sc.load_test_plan(path)
    except ValueError:
        return
    assert isinstance(plan["actions"], list)


@settings(max_examples=150, deadline=None)
@given(line=st.text(max_size=30))
def test_every_line_parses(line):
    got = sc._parse_line(line)
    assert got is None or (isinstance(got[0], str) and isinstance(got[1], dict))


# ---- any Python text through the console's output paths ------------------------------------

TEXTS = ["\ud800", "a\x00b", "\U0001F600"]
URL = "ws://bench/ws"


def pong(body):
    return [{"ok": True, "type": "pong"}] if body["action"] == "ping" else []


def conn_to(server, monkeypatch, handler, url=URL):
    server.handler = lambda body: pong(body) or handler(body)
    ws = sc._WsConn(url)
    ws.connect_until_alive()
    return ws


def dump(value, **kw):
    return json.dumps(value, ensure_ascii=False, **kw)


def reply_display(server, mp, t, tmp):
    reply = {"ok": True, "display": t}
    sc._dispatch(conn_to(server, mp, lambda b: [reply]), "display", {})
    return dump(reply, indent=2) + "\n"


def reply_ping(server, mp, t, tmp):
    ws = conn_to(server, mp, lambda b: [])
    server.handler = lambda b: [{"ok": True, "type": "pong", "note": t}]
    sc._dispatch(ws, "ping", {}, prefix="[1/1] ")
    return "[1/1] ping → " + dump({"ok": True, "type": "pong", "note": t}) + "\n"


def reply_failed(server, mp, t, tmp):
    reply = {"ok": False, "error": t}
    sc._dispatch(conn_to(server, mp, lambda b: [reply]), "press", {"key": t})
    return repr(reply) + "\n"


def reply_snapshot(server, mp, t, tmp):
    reply = {"ok": True, "snapshot": {"expression_line": t, "display": t, "revision": t}}
    sc._dispatch(conn_to(server, mp, lambda b: [reply]), "sequence", {"keys": [t]})
    return f"  → 算式: {t}\n  → display: {t}   revision: {t}\n"


def reply_stream(server, mp, t, tmp):
    frames = [{"ok": True, "type": "display_partial", "partial": t},
              {"ok": True, "type": "display_stream_done", "full": t}]
    sc._dispatch(conn_to(server, mp, lambda b: frames), "display_stream", {})
    return f"\r  typing: {t}\n  → full: {t}\n"


def error_lost_reply(server, mp, t, tmp):
    sc._dispatch(conn_to(server, mp, lambda b: [ConnectionResetError(t)]), "press", {"key": "1"})
    return f"[请求丢失] 连接在回复前中断，请求未重发（ConnectionResetError: {t}）\n"


def error_connect(server, mp, t, tmp):
    mp.setattr(sc, "WS_RECONNECT_MAX_ATTEMPTS", 1)
    server.refuse = ConnectionRefusedError(t)
    with pytest.raises(ConnectionError) as err:
        sc._WsConn(URL).connect_until_alive()
    return f"无法连接 {URL}（已尝试 1 次）。最后错误: ConnectionRefusedError: {t}", str(err.value)


def url_host(server, mp, t, tmp):
    mp.setattr(sc, "WS_RECONNECT_MAX_ATTEMPTS", 1)
    server.refuse = ConnectionRefusedError("refused")
    url = f"ws://h{t}/ws"
    with pytest.raises(ConnectionError) as err:
        sc._WsConn(url).connect_until_alive()
    return f"无法连接 {url}（已尝试 1 次）。最后错误: ConnectionRefusedError: refused", str(err.value)


def url_problem(server, mp, t, tmp):
    # The URL parser's message quotes the address as written.
    url = f"ws://h\uff03{t}/ws"
    with pytest.raises(ConnectionError) as err:
        sc._WsConn(url).connect_until_alive()
    netloc = url[5:-3]
    return (f"无法连接 {url}（已尝试 1 次）。最后错误: ValueError: netloc '{netloc}' contains invalid characters "
            "under NFKC normalization"), str(err.value)


def plan_step(server, mp, t, tmp):
    reply = {"ok": True, "snapshot": {"display": t, "revision": 1}}
    ws = conn_to(server, mp, lambda b: [reply])
    path = tmp / "plan.json"
    path.write_text(json.dumps({"_文件说明": t, "actions": [{"_说明": t, "type": "press", "key": t}]}), "utf-8")
    assert sc._run_test_json(ws, path)
    assert server.bodies()[-1] == {"action": "press", "key": t}
    server.sent[-1].encode("utf-8")  # a text frame can carry the request
    return (f"【测试文件说明】 {t}\n--- 开始跑测试 JSON（共 1 步）: {path}\n[1/1] # {t}\n[1/1] press\n"
            f"     display={t!r}  revision=1\n--- 测试 JSON 跑完\n")


def main_unreachable(server, mp, t, tmp):
    mp.setattr(sc, "WS_RECONNECT_MAX_ATTEMPTS", 1)
    mp.setattr(sc, "init_layout", lambda path: None)
    mp.delenv("DORE_ROV_IZAZ", raising=False)
    mp.chdir(tmp)
    mp.setattr(sys, "argv", ["console_launcher", "--quiet", f"http://h{t}:1"])
    server.refuse = ConnectionRefusedError("refused")
    with pytest.raises(SystemExit) as done:
        sc.main()
    url = f"ws://h{t}:1/ws"
    assert done.value.code == (f"无法连接 {url}: 无法连接 {url}（已尝试 1 次）。最后错误: ConnectionRefusedError: refused"
                               "\n请先运行: zornkit-bench 或 python -m zornkit")
    return f"测试台 WebSocket 客户端 → {url}", sys.stdout.getvalue().split("\n")[0]


def calc_url_problem(server, mp, t, tmp):
    from zornkit.ws_client import entry

    cof = tmp / "websocket.cof"
    cof.write_text(json.dumps({"server": {"host": f"h\uff03{t}", "port": 1}}), "utf-8")
    mp.setenv("ZOVO_VE_DIDU", str(tmp))
    mp.setattr("builtins.input", lambda prompt="": (_ for _ in ()).throw(EOFError))
    assert entry.CalcWsApp(str(cof), False).run_interactive() == 1
    return (f"无法连接: ws://h\uff03{t}:1/ws: netloc 'h\uff03{t}:1' contains invalid characters under NFKC "
            "normalization\n"), sys.stdout.getvalue().split("。\n")[-1]


CASES = [reply_display, reply_ping, reply_failed, reply_snapshot, reply_stream, error_lost_reply, error_connect,
         url_host, url_problem, plan_step, main_unreachable, calc_url_problem]


@pytest.mark.parametrize("text", TEXTS, ids=["lone_surrogate", "nul", "astral"])
@pytest.mark.parametrize("case", CASES, ids=[c.__name__ for c in CASES])
def test_any_python_text_ends_in_output(case, text, monkeypatch, tmp_path):
    """Replies, error texts, URLs and plan steps carry any str to the output as it is."""
    server = FakeServer()
    install_fake_websocket(monkeypatch, server)
    monkeypatch.setattr("time.sleep", lambda s: None)
    out = io.StringIO()  # takes any str: what the stream would do with it is the interpreter's business
    monkeypatch.setattr(sys, "stdout", out)
    expected = case(server, monkeypatch, text, tmp_path)
    if isinstance(expected, tuple):
        expected, got = expected
    else:
        got = out.getvalue()
    assert got == expected
