"""Request dispatch, reply rendering and display streams, on a scripted connection."""

import pytest

from ws_console_support import sc  # noqa: F401  (fixture)

HINT = (
    "（提示）当前 WebSocket 服务端很可能是未重启的旧进程（响应里尚无 websocket_actions 列表）。"
    "请结束占用该端口的进程后在本仓库重新运行: python bench_launcher"
)


class ScriptWs:
    """A console connection whose replies and stream messages come from scripts."""

    def __init__(self, replies=(), stream=(), send_error=None):
        self.replies = list(replies)
        self.stream = list(stream)
        self.send_error = send_error
        self.sent = []
        self.events = []

    def _take(self, items):
        item = items.pop(0)
        if isinstance(item, BaseException):
            raise item
        return item

    def send_recv(self, payload):
        self.sent.append(payload)
        return self._take(self.replies)

    def send_only(self, payload):
        self.events.append("send_only")
        if self.send_error:
            raise self.send_error
        self.sent.append(payload)

    def recv_json(self):
        return self._take(self.stream)

    def begin_stream(self):
        self.events.append("begin")

    def end_stream(self):
        self.events.append("end")

    def connect_until_alive(self):
        self.events.append("renew")


@pytest.fixture
def convert(sc, monkeypatch):
    """merge_components_kwargs_for_patches of the console: id → key with the value."""
    table = {"disp": "display", "prec": "precision"}

    def fake(patches):
        if not isinstance(patches, list):
            raise TypeError("patches must be a list")
        out = {}
        for p in patches:
            if p["id"] not in table:
                raise ValueError("未知元素 id: " + repr(p["id"]))
            out[table[p["id"]]] = p.get("value")
        return out

    monkeypatch.setattr(sc, "merge_components_kwargs_for_patches", fake)


def out_of(capsys):
    return capsys.readouterr().out


def ok(**snapshot):
    return {"ok": True, "snapshot": snapshot}


@pytest.mark.parametrize("prefix, printed", [("", ""), ("[1/4] ", "[1/4] sleep 0.250s\n")])
def test_noop_and_sleep(sc, capsys, prefix, printed):
    ws = ScriptWs()
    assert sc._dispatch(ws, "noop", {}, prefix) is True
    assert sc._dispatch(ws, "sleep", 0.25, prefix=prefix) is True
    assert out_of(capsys) == printed and sc.slept == [0.25] and ws.sent == []


def test_argument_checks(sc):
    ws = ScriptWs()
    with pytest.raises(TypeError, match="kind"):
        sc._dispatch(ws, 1, {})
    with pytest.raises(TypeError, match="prefix"):
        sc._dispatch(ws, "noop", {}, None)
    with pytest.raises(AssertionError):
        sc._dispatch(ws, "sleep", 1)
    with pytest.raises(AssertionError):
        sc._dispatch(ws, "press", ["7"])
    with pytest.raises(KeyError):
        sc._dispatch(ScriptWs([{}]), "press", {})
    with pytest.raises(KeyError):
        sc._dispatch(ScriptWs([{}]), "whatever", {})


@pytest.mark.parametrize(
    "kind, prefix, reply, printed",
    [
        ("ping", "", {"ok": True, "type": "pong"}, '{"ok": true, "type": "pong"}\n'),
        ("ping", "[1/3] ", {"ok": True, "type": "pong"}, '[1/3] ping → {"ok": true, "type": "pong"}\n'),
        ("ping", "", None, "null\n"),
        ("display", "[2/3] ", {"ok": True, "x": [1]}, '[2/3] display:\n{\n  "ok": true,\n  "x": [\n    1\n  ]\n}\n'),
        ("gui", "", {"ok": True, "gui": {"a": 1}, "extra": 2}, '{\n  "ok": true,\n  "gui": {\n    "a": 1\n  }\n}\n'),
        ("gui", "[3/3] ", {"ok": 1}, '[3/3] gui:\n{\n  "ok": true,\n  "gui": null\n}\n'),
        ("gui", "", {"ok": False, "error": "不行"}, '{\n  "ok": false,\n  "error": "不行"\n}\n'),
    ],
)
def test_ping_display_gui(sc, capsys, kind, prefix, reply, printed):
    ws = ScriptWs([reply])
    assert sc._dispatch(ws, kind, {}, prefix) is True
    assert ws.sent == [{"action": kind}]
    assert out_of(capsys) == printed


def test_press_styles(sc, capsys):
    reply = ok(display="12", revision=5, expression_line="  7 + 5 =  ")
    assert sc._dispatch(ScriptWs([reply]), "press", {"key": "="}, "[3/8] ") is True
    assert out_of(capsys) == "[3/8] press\n     算式: 7 + 5 =\n     display='12'  revision=5\n"
    assert sc._dispatch(ScriptWs([reply]), "press", {"key": "="}) is True
    assert out_of(capsys) == "  → 算式: 7 + 5 =\n  → display: 12   revision: 5\n"


@pytest.mark.parametrize("reply", [{"ok": True}, {"ok": True, "snapshot": {"expression_line": "   "}}])
def test_reply_without_snapshot_or_expression(sc, capsys, reply):
    sc._dispatch(ScriptWs([reply]), "press", {"key": "7"})
    assert out_of(capsys) == "  → display: None   revision: None\n"


def test_sequence_is_the_fallback_kind(sc, capsys):
    ws = ScriptWs([ok(display="3", revision=1)])
    sc._dispatch(ws, "keys", {"keys": ["1", "+"]}, "[1/1] ")
    assert ws.sent == [{"action": "sequence", "keys": ["1", "+"]}]
    assert out_of(capsys).startswith("[1/1] keys\n")


@pytest.mark.parametrize(
    "reply, printed",
    [
        ({"ok": False, "error": "unknown action: 'x'"}, HINT + "\n{'ok': False, 'error': \"unknown action: 'x'\"}\n"),
        ({"ok": False, "error": "unknown action", "websocket_actions": []},
         "{'ok': False, 'error': 'unknown action', 'websocket_actions': []}\n"),
        ({"ok": False, "error": ["unknown action"]}, "{'ok': False, 'error': ['unknown action']}\n"),
        ({"ok": 0}, "{'ok': 0}\n"),
        (None, "None\n"),  # a JSON null reply is a reply without ok
    ],
)
def test_failed_replies(sc, capsys, reply, printed):
    assert sc._dispatch(ScriptWs([reply]), "press", {"key": "7"}, "[1/2] ") is True
    assert out_of(capsys) == printed


def test_set_by_id_local_check(sc, capsys, convert):
    ws = ScriptWs()
    assert sc._dispatch(ws, "set_by_id", {"patches": [{"id": "nope", "value": 1}]}, "[2/5] ") is True
    assert sc._dispatch(ws, "set_by_id", {}) is True
    assert sc._dispatch(ws, "set_by_id", {"patches": "x"}) is True
    assert out_of(capsys) == (
        "[2/5] [本地校验失败] set_by_id: 未知元素 id: 'nope'\n"
        "[本地校验失败] set_by_id: 'patches'\n"
        "[本地校验失败] set_by_id: patches must be a list\n"
    )
    assert ws.sent == []


def test_set_by_id_sends_the_patches_and_shows_converted_keys(sc, capsys, convert):
    patches = [{"id": "prec", "value": "4"}, {"id": "disp", "value": "9"}]
    ws = ScriptWs([ok(display="9", revision=2, components={"precision": 4, "display": "9", "other": 1})])
    assert sc._dispatch(ws, "set_by_id", {"patches": patches}) is True
    assert ws.sent == [{"action": "set_by_id", "patches": patches}]
    assert out_of(capsys) == (
        "  → display: 9   revision: 2\n  → components['display']='9'\n  → components['precision']=4\n"
    )


def test_merge_components_warns_sends_all_and_shows_sorted_keys(sc, capsys):
    body = {"zzz": 1, "memory": 2.5, "display": "x"}
    ws = ScriptWs([ok(display="x", revision=1, components={"memory": 2.5, "display": "x"})])
    sc._dispatch(ws, "merge_components", body, "[4/9] ")
    assert ws.sent == [{"action": "merge_components", "zzz": 1, "memory": 2.5, "display": "x"}]
    assert list(ws.sent[0]) == ["action", "zzz", "memory", "display"]
    assert out_of(capsys) == (
        "[4/9] [提示] 以下键不在 engine 白名单，将被服务端忽略: ['zzz']\n"
        "[4/9] merge_components\n     display='x'  revision=1\n"
        "     components['display']='x'\n     components['memory']=2.5\n"
    )


@pytest.mark.parametrize(
    "body, lines",
    [
        ({"method": "press", "key": "7"}, []),
        ({"method": "merge_components", "memory": 1.0, "display": "d"},
         ["  → components['display']='d'", "  → components['memory']=1.0"]),
    ],
)
def test_engine_invoke(sc, capsys, body, lines):
    ws = ScriptWs([ok(display="d", revision=1, components={"memory": 1.0, "display": "d", "method": "m"})])
    sc._dispatch(ws, "engine_invoke", body)
    assert list(ws.sent[0]) == ["action", *body]
    assert out_of(capsys).splitlines() == ["  → display: d   revision: 1", *lines]


def test_lost_connection_and_malformed_reply(sc, capsys):
    for kind, body in [("ping", {}), ("press", {"key": "7"}), ("reset", {})]:
        assert sc._dispatch(ScriptWs([ConnectionError("gave up")]), kind, body) is False
    ws = ScriptWs([ValueError("回复不是有效的 JSON object，请求未重发（x）"), ok(display="7", revision=1)])
    assert sc._dispatch(ws, "press", {"key": "7"}, "[1/2] ") is True
    assert out_of(capsys) == "[1/2] [回复无效] 回复不是有效的 JSON object，请求未重发（x）\n"
    assert len(ws.sent) == 1  # not resent by the dispatcher


# ---- display streams -------------------------------------------------------------


def msg(type_, **more):
    return {"ok": True, "type": type_, **more}


@pytest.mark.parametrize(
    "stream, printed, renewed",
    [
        ([msg("heartbeat"), msg("display_partial", partial="1"), msg("heartbeat"),
          msg("display_partial", partial="12"), msg("display_stream_done", full="12")],
         "\r  typing: 1\r  typing: 12\n  → full: 12\n", False),
        ([msg("display_partial"), msg("display_stream_done")], "\r  typing: \n  → full: None\n", False),
        ([{"ok": False, "type": "display_partial", "partial": "1"}],
         "{'ok': False, 'type': 'display_partial', 'partial': '1'}\n", False),
        # an unexpected type or a null message ends the stream and renews the
        # connection, so the rest of the stream cannot pair with later requests
        ([msg("weird"), msg("display_partial", partial="1")], "{'ok': True, 'type': 'weird'}\n", True),
        ([None], "None\n", True),
        ([TimeoutError("timed out")], "", True),
    ],
)
def test_display_stream(sc, capsys, stream, printed, renewed):
    ws = ScriptWs(stream=stream)
    assert sc._dispatch(ws, "display_stream", {}) is True
    assert ws.sent == [{"action": "display_stream"}]
    assert out_of(capsys) == printed
    assert ws.events == ["begin", "send_only", *(["renew"] if renewed else []), "end"]


# However a stream is cut after a partial text, what follows starts on a line of its own.
@pytest.mark.parametrize("cut, after", [
    ({"ok": False, "error": "gone"}, "{'ok': False, 'error': 'gone'}\n"),
    (msg("weird"), "{'ok': True, 'type': 'weird'}\n"),
    (None, "None\n"),
    (TimeoutError("timed out"), ""),
    (ConnectionResetError(104, "reset"), ""),
    (KeyboardInterrupt(), ""),
])
def test_a_cut_stream_leaves_no_partial_line_open(sc, capsys, cut, after):
    ws = ScriptWs(stream=[msg("display_partial", partial="9999"), cut])
    if isinstance(cut, KeyboardInterrupt):
        with pytest.raises(KeyboardInterrupt):
            sc._dispatch(ws, "display_stream", {})
    else:
        assert sc._dispatch(ws, "display_stream", {}) is True
    assert out_of(capsys) == "\r  typing: 9999\n" + after


def test_display_stream_send_failures(sc, capsys):
    ws = ScriptWs(send_error=ConnectionResetError(104, "reset"))
    assert sc._dispatch(ws, "display_stream", {}, "[1/1] ") is False
    assert ws.events == ["begin", "send_only", "end"]
    ws = ScriptWs(send_error=OSError("closed"))
    assert sc._dispatch(ws, "display_stream", {}) is True
    assert ws.events == ["begin", "send_only", "renew", "end"]
    assert out_of(capsys) == "[1/1] display_stream …\n"


def test_display_stream_ends_the_stream_on_every_way_out(sc):
    class Failing(ScriptWs):
        def begin_stream(self):
            self.events.append("begin")
            raise RuntimeError("no")

    ws = Failing()
    with pytest.raises(RuntimeError):
        sc._dispatch(ws, "display_stream", {})
    assert ws.events == ["begin", "end"]

    ws = ScriptWs(stream=[{"ok": True, "type": "display_partial", "partial": 5, "x": KeyboardInterrupt}])

    def interrupted():
        raise KeyboardInterrupt

    ws.recv_json = interrupted
    with pytest.raises(KeyboardInterrupt):
        sc._dispatch(ws, "display_stream", {})
    assert ws.events == ["begin", "send_only", "end"]
