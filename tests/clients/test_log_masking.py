"""What the log files may show: in every structured record that the clients and
the log hub write, values under keys named like a secret and the credentials
inside URLs are masked as "***"; the wire, the values the programs work with and
free text keep what they had."""

from __future__ import annotations

import ast
import copy
import json
import os
import socket
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from wsfakes import HubRecorder
from zorn_app_plugin.toolkit_driver import TkJsonEngine
from zornkit import trace_hub as th
from zornkit.ws_client.link import WsLink
from zornkit.ws_client.socket_reply import SocketReply
from zornkit.ws_client.socket_request import SocketRequest

MASK = "***"

# Key names, and whether a log may show their value.
KEYS = [
    ("password", False), ("user_Password", False), ("passwd", False), ("pwd", False), ("OLD_PWD", False),
    ("secret", False), ("clientSecret", False), ("refresh_TOKEN", False), ("X-Auth-Token", False),
    ("Authorization", False), ("credentials", False), ("x-api-key", False), ("apiKey", False),
    ("api_key", False), ("privateKey", False), ("private-key", False), ("aws_access_key_id", False),
    ("AWS_SECRET_ACCESS_KEY", False), ("cookie", False), ("Set-Cookie", False), ("session", False),
    ("JSESSIONID", False), ("sessionId", False),
    ("passport", False),  # a contains-match: in doubt, masked
    ("Paßwort", False),  # folded beyond ASCII: "passwort"
    ("pass\udc80word", False),  # a lone surrogate does not hide the word
    ("key", True), ("keys", True), ("action", True), ("display", True), ("keyboard", True), ("monkey", True),
    ("api", True), ("access", True), ("private", True), ("public_key", True), ("pw", True), ("sess", True),
    # Chinese names, by contains-match
    ("密码", False), ("登录密码", False), ("口令", False), ("访问令牌", False), ("密钥", False), ("秘钥_1", False),
    # keys that say they are secret
    ("ssh_key", False), ("signingKey", False), ("ENCRYPTION-KEY", False), ("master_key", False),
    ("secretKey", False), ("Bearer", False), ("bearer_value", False),
    # short names, whole names only
    ("jwt", False), ("OTP", False), ("pin", False), ("Pin", False), ("sid", False), ("S-ID", False),
    # protocol members and counters
    ("component_key", True), ("group_key", True), ("primary_key", True), ("hotkey", True), ("spinbox", True),
    ("ping", True), ("pinned", True), ("sidebar", True), ("jwt_issuer", True),
    ("session_count", True), ("sessionCount", True), ("token-total", True), ("password_length", True),
    ("密码_count", True), ("sessioncount", False), ("count", True), ("密", True), ("码", True),
]


class PlainLink:
    """A link stand-in with nothing but recv_json (no encoder, no text of the reply)."""

    def __init__(self, message):
        self.message = message

    def recv_json(self):
        return self.message


def last_record(root: Path, name: str) -> str:
    return (root / "logs" / name).read_text(encoding="utf-8").splitlines()[-1][22:]


@pytest.fixture
def calc(server):
    """The calc client's two back ends on one link to a scripted bench, and what they log."""
    rec = HubRecorder()
    link = WsLink("ws://127.0.0.1:9527/ws")
    return server, rec, SocketRequest(link, rec.hub), SocketReply(link, rec.hub)


@pytest.fixture(params=["calc request", "calc reply", "calc reply over a plain link", "calc stream message",
                        "hub input record", "hub output record", "engine merge record"])
def logged(request, calc):
    """A writer: takes a record, writes it the way its program does, returns the record as logged.
    The program itself (the wire, the caller) still sees the record unmasked."""
    server, rec, sender, reader = calc
    root = request.getfixturevalue("root") if request.param.startswith(("hub", "engine")) else None

    def write(record):
        if request.param == "calc request":
            sender.send_request(record)
            assert json.loads(server.sent[-1]) == record  # the bench gets the real body
            return json.loads(rec.lines("input")[-1])
        if request.param == "calc reply":
            server.handler = lambda body: [record]
            sender.send_request({"action": "display"})
            assert reader.recv_response() == record  # the caller gets the real reply
            return json.loads(rec.lines("output")[-1])
        if request.param == "calc reply over a plain link":
            assert SocketReply(PlainLink(record), rec.hub).recv_response() is record
            return json.loads(rec.lines("output")[-1])
        if request.param == "calc stream message":  # told on an operation line, as a Python literal
            server.handler = lambda body: [{"ok": True, "type": "other", "record": record}]
            sender.send_request({"action": "display_stream"})
            assert reader.recv_stream_until_done() is None
            return ast.literal_eval(rec.lines("operation")[-1].removeprefix("stream unexpected: "))["record"]
        if request.param == "hub output record":
            th.log_output_snapshot("ws", "press", {"revision": 1, "display": "0", "expression_line": record})
            return json.loads(last_record(root, "output.log"))["expression_line"]
        if request.param == "engine merge record":
            th.wrap_engine_for_logging(TkJsonEngine()).merge_components(**record)
            return json.loads(last_record(root, "input.log"))["kwargs"]
        th.log_input_event("ws", record)
        shown = json.loads(last_record(root, "input.log"))
        assert shown.pop("channel") == "ws"
        return shown

    return write


def test_keys_named_like_a_secret_are_masked_by_every_writer(logged):
    record = {name: f"value {i}" for i, (name, _) in enumerate(KEYS)}
    shown = logged(record)
    assert list(shown) == list(record)
    assert {name: shown[name] != MASK for name in record} == dict(KEYS)
    assert all(shown[name] == record[name] for name, kept in KEYS if kept)


def test_nested_records_are_masked_at_every_depth_and_the_callers_record_is_kept(logged):
    record = {
        "action": "login", "key": "7", "note": "password is hunter2 (free text)",
        "user": {"name": "bob", "profile": {"secret": {"pin": 1234}}, "api_tokens": ["t-1", "t-2"]},
        "rows": [{"pwd": "p-1", "id": 1}, ["https://bob:p-2@example.org/?sessionId=s-1&page=2", 5, None]],
        "empty": {}, "flags": [True, 0.5],
    }
    before = copy.deepcopy(record)
    assert logged(record) == {
        "action": "login", "key": "7", "note": "password is hunter2 (free text)",
        "user": {"name": "bob", "profile": {"secret": MASK}, "api_tokens": MASK},
        "rows": [{"pwd": MASK, "id": 1}, ["https://bob:***@example.org/?sessionId=***&page=2", 5, None]],
        "empty": {}, "flags": [True, 0.5],
    }
    assert record == before


@pytest.mark.parametrize("text, shown", [
    ("https://u:SECRET@host/?token=SECRET", "https://u:***@host/?token=***"),
    ("ws://admin:pw@10.0.0.1:9527/ws?sessionId=s&x=1", "ws://admin:***@10.0.0.1:9527/ws?sessionId=***&x=1"),
    ("HTTPS://U:PW@HOST/P", "HTTPS://U:***@HOST/P"),
    ("https://u:p@ss@host/", "https://u:***@host/"),  # the last '@' of the authority ends the user-info
    ("https://host/p?page=2&api_key=k&x-api-key=k;Auth=a&q=1", "https://host/p?page=2&api_key=***&x-api-key=***;Auth=***&q=1"),
    ("https://host/?api%5Fkey=k&pass+word=p", "https://host/?api%5Fkey=***&pass+word=***"),  # names decoded
    ("https://host/cb#access_token=t&state=xyz", "https://host/cb#access_token=***&state=xyz"),
    ("https://host/a?q=1#b?token=t", "https://host/a?q=1#b?token=***"),
    ("see https://u:p@a.example/?token=t and ftp://b.example/?cookie=c then stop",
     "see https://u:***@a.example/?token=*** and ftp://b.example/?cookie=*** then stop"),
    ('{"url": "https://h/?token=t"}', '{"url": "https://h/?token=***"}'),  # a quote ends the URL
    ("访问 https://u:p@h/?token=t，完成", "访问 https://u:***@h/?token=***，完成"),
    ("https://u@host/?token=&page=1", "https://u@host/?token=&page=1"),  # nothing to hide
    ("https://host/@name:x/?tokens", "https://host/@name:x/?tokens"),  # no user-info, no value
    ("token=t password=p", "token=t password=p"),  # no URL: free text
    ("://u:p@host/?token=t", "://u:p@host/?token=t"),  # no scheme: no URL
    ("1 + 2 = 3", "1 + 2 = 3"),
])
def test_credentials_inside_urls_are_masked(calc, text, shown):
    server, rec, sender, reader = calc
    server.handler = lambda body: [{"ok": True, "display": text}]
    sender.send_request({"action": "display"})
    assert reader.recv_response() == {"ok": True, "display": text}
    assert json.loads(rec.lines("output")[-1]) == {"ok": True, "display": shown}


def test_hub_output_record_masks_urls_in_the_display(root):
    th.log_output_snapshot("ws", "press", {"display": "https://u:pw@h/?token=t", "revision": 1,
                                           "expression_line": {"cookie": "c"}})
    assert json.loads(last_record(root, "output.log")) == {
        "channel": "ws", "method": "press", "revision": 1, "display": "https://u:***@h/?token=***",
        "expression_line": {"cookie": MASK}}


def test_records_inside_operation_lines_are_masked(calc):
    server, rec, sender, reader = calc
    server.handler = lambda body: [{"ok": True, "type": "login", "cookie": "c-1"},
                                   {"ok": False, "error": "denied", "api-key": "k-1"}]
    sender.send_request({"action": "display_stream", "url": "https://u:p-1@h/"})
    assert reader.recv_stream_until_done() is None
    assert reader.recv_stream_until_done() is None
    assert rec.lines("operation") == ["send action='display_stream'",
                                      "stream unexpected: {'ok': True, 'type': 'login', 'cookie': '***'}",
                                      "stream error: {'ok': False, 'error': 'denied', 'api-key': '***'}"]
    assert not any(secret in line for _, line in rec.records for secret in ("c-1", "k-1", "p-1"))


# ---- end to end: both programs against a bench on a free port --------------------------------

SECRETS = ["hunter2-typed", "pw-reply", "tok-reply", "nested-reply", "url-pass", "url-token", "ck-reply",
           "plan-pass", "plan-token"]


def secret_reply(body: dict) -> dict:
    """What the fake bench answers: every request gets secrets back, nested and in URLs."""
    return {"ok": True, "type": "reply", "display": "welcome",
            "components": {"password": "pw-reply", "api_token": "tok-reply", "profile": {"secret": "nested-reply"},
                           "avatar": "https://bob:url-pass@example.org/a.png?token=url-token"},
            "session": {"cookie": "ck-reply"}, "echo": body.get("action")}


@pytest.fixture
def secret_bench():
    """A bench on a free loopback port that answers every request with secrets (pings with a pong)."""
    from websockets.sync.server import serve

    def handle(ws):
        for raw in ws:
            body = json.loads(raw)
            ws.send(json.dumps({"ok": True, "type": "pong"} if body.get("action") == "ping" else secret_reply(body)))

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    server = serve(handle, "127.0.0.1", port)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield port
    server.shutdown()
    thread.join(10)


def run(argv: list[str], root: Path, stdin: str = "") -> subprocess.CompletedProcess:
    env = {k: v for k, v in os.environ.items() if k not in ("DORE_ROV_IZAZ", "ZORE_DUZEZO", "DISPLAY")}
    env["ZOVO_VE_DIDU"] = str(root)
    return subprocess.run(argv, input=stdin, capture_output=True, text=True, timeout=60, env=env, cwd=root)


def test_no_secret_reaches_a_log_file_of_either_program(secret_bench, tmp_path):
    root = tmp_path / "data root"
    (root / "config").mkdir(parents=True)
    routing = {"routes": [{"id": "login", "when": {"type": "default"},
                           "input": {"body": {"action": "login", "user": "bob", "password": "${line_stripped}"}},
                           "output_profile": "shown"}],
               "output_profiles": {"shown": {"type": "template_lines", "on_ok": [{"print_template": "${display}"}]}}}
    (root / "config" / "line_routing.cof").write_text(json.dumps(routing), encoding="utf-8")
    cof = {"server": {"host": "127.0.0.1", "port": secret_bench},
           "ws_client": {"ws_path": "/ws?token=plan-token", "line_routing": "config/line_routing.cof"}}
    (root / "config" / "websocket.cof").write_text(json.dumps(cof), encoding="utf-8")
    done = run([sys.executable, "-m", "zornkit.ws_client", "--root", str(root)], root, stdin="hunter2-typed\n")
    assert (done.returncode, done.stderr) == (0, ""), done.stdout
    assert "calc> welcome\n" in done.stdout

    plan = root / "plan.json"
    plan.write_text(json.dumps({"actions": [{"type": "merge_components", "login_password": "plan-pass",
                                             "api_token": "plan-token"}]}), encoding="utf-8")
    console = Path(sys.executable).with_name("console_launcher")
    done = run([str(console), "--quiet", "--test-json", str(plan), "--test-only",
                f"http://127.0.0.1:{secret_bench}"], root)
    assert done.returncode == 0, done.stdout + done.stderr

    logs = {path.name: path.read_text(encoding="utf-8") for path in (root / "logs").iterdir()}
    assert sorted(logs) == ["input.log", "operation.log", "output.log"]
    for name, text in logs.items():
        assert [secret for secret in SECRETS if secret in text] == [], name
    assert '"password": "***"' in logs["input.log"]
    assert '"profile": {"secret": "***"}' in logs["output.log"]
    assert "https://bob:***@example.org/a.png?token=***" in logs["output.log"]
    assert "/ws?token=*** " in logs["operation.log"]
