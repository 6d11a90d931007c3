"""The WebSocket request and reply back ends: logging, sending, replies and display streams."""

from __future__ import annotations

import json

import pytest

from wsfakes import HubRecorder
from zornkit.ws_client import registry
from zornkit.ws_client.link import WsLink
from zornkit.ws_client.socket_reply import SocketReply
from zornkit.ws_client.socket_request import SocketRequest

URL = "ws://127.0.0.1:9527/ws"

BENCH_STREAM = {
    "type": "stream",
    "skip_message_types": ["heartbeat"],
    "partial_message_type": "display_partial",
    "partial_field": "partial",
    "done_message_type": "display_stream_done",
    "done_field": "full",
}


@pytest.fixture
def rec():
    return HubRecorder()


@pytest.fixture
def ends(server, rec):
    """Request and reply back ends made through the registry, sharing one link."""
    link = WsLink(URL)
    return registry.create_input("websocket", link, rec.hub), registry.create_output("websocket", link, rec.hub)


def test_both_back_ends_are_registered_under_websocket(ends):
    request, reply = ends
    assert type(request) is SocketRequest and type(reply) is SocketReply
    assert request._link is reply._link


@pytest.mark.parametrize(
    "body, operation",
    [
        ({"action": "press", "key": "×"}, "send action='press'"),
        ({"action": "display_stream"}, "send action='display_stream'"),
        ({"keys": ["1"]}, "send action=None"),
        ({"action": 5}, "send action=5"),
        ({"action": True}, "send action=True"),
    ],
)
def test_send_request_logs_the_frame_text_and_the_action(ends, server, rec, body, operation):
    request, _ = ends
    request.send_request(body)
    assert server.sent == rec.lines("input")
    assert rec.records == [("input", server.sent[0]), ("operation", operation)]


def test_identical_bodies_are_each_logged_and_sent(ends, server, rec):
    request, _ = ends
    for _ in range(2):
        request.send_request({"action": "ping"})
    assert len(server.sent) == 2 and len(rec.lines("input")) == 2 and len(rec.lines("operation")) == 2


def test_a_body_that_cannot_be_sent_is_logged_all_the_same(ends, server, rec):
    request, _ = ends
    server.refuse = ConnectionRefusedError(111, "Connection refused")
    with pytest.raises(ConnectionRefusedError):
        request.send_request({"action": "reset"})
    assert rec.records == [("input", '{"action": "reset"}'), ("operation", "send action='reset'")]


def test_send_request_refuses_a_body_that_is_no_map_before_logging(ends, rec):
    request, _ = ends
    with pytest.raises(TypeError, match="payload must be a dict, not list"):
        request.send_request(["ping"])
    assert rec.records == []


@pytest.mark.parametrize(
    "frame, logged, returned",
    [
        ('{"ok":true,"snapshot":{"display":"7","revision":3}}',
         '{"ok": true, "snapshot": {"display": "7", "revision": 3}}',
         {"ok": True, "snapshot": {"display": "7", "revision": 3}}),
        ("null", "null", None),
    ],
)
def test_recv_response_logs_the_message_rewritten_as_one_line_json(ends, server, rec, frame, logged, returned):
    request, reply = ends
    server.handler = lambda body: [frame]
    request.send_request({"action": "press", "key": "7"})
    assert reply.recv_response() == returned
    assert rec.lines("output") == [logged]


@pytest.mark.parametrize(
    "frame",
    [
        '{"ok": true, "snapshot": {"display": "7", "revision": 3, "memory": 0.0, "index": -1, "rows": [], "s": {}}}',
        '{"ok": true, "ok": false}',  # a key given twice: the map keeps the last
        '{"a": -0, "b": 1E5, "c": 1.10, "d": 0.1, "e": 1e400, "f": 12345678901234567890.0, "g": 1e-07}',
        '{"a": NaN, "b": Infinity, "c": -Infinity, "d": 123456789012345678901234567890}',
        '{"a": "\\u00e9\\/\\ud83d\\ude00 é", "b": "\\u001F", "c": "\\u001f\\u0008\\b\\"\\\\\\n"}',
        '{"a" : 1}', '{"a": 1 }', ' {"a": 1}', '{"a":[1,2]}', '{"a": [1,  2]}', '{\n"a": 1}',
        '{"a": "\ud800 lone"}', '{"deep": ' + '[' * 70 + ']' * 70 + '}',
    ],
)
def test_the_logged_reply_is_its_one_line_json_whatever_the_frame_looked_like(ends, server, rec, frame):
    request, reply = ends
    server.handler = lambda body: [frame]
    request.send_request({"action": "display"})
    reply.recv_response()
    assert rec.lines("output") == [json.dumps(json.loads(frame), ensure_ascii=False)]


def run_stream(server, reply, messages, profile=BENCH_STREAM):
    partials: list[str] = []
    conn = reply._link.ensure()
    conn.frames.extend(messages)
    return reply.recv_stream_profile(profile, partials.append), partials


HB = {"ok": True, "type": "heartbeat"}


def test_stream_of_partials_heartbeats_and_done(ends, server, rec):
    _, reply = ends
    messages = [HB, {"ok": True, "type": "display_partial", "partial": "1"}, HB,
                {"ok": True, "type": "display_partial", "partial": "12"},
                {"ok": True, "type": "display_stream_done", "full": "12"}]
    full, partials = run_stream(server, reply, messages)
    assert (full, partials) == ("12", ["1", "12"])
    assert len(rec.lines("output")) == 5
    assert rec.lines("operation") == ["display_stream done"]


@pytest.mark.parametrize(
    "messages, profile, operation",
    [
        ([HB], {k: v for k, v in BENCH_STREAM.items() if k != "skip_message_types"},
         "stream unexpected: {'ok': True, 'type': 'heartbeat'}"),
        ([{"ok": False, "error": "busy"}], BENCH_STREAM, "stream error: {'ok': False, 'error': 'busy'}"),
        ([{"type": "display_stream_done", "full": "1"}], BENCH_STREAM,
         "stream error: {'type': 'display_stream_done', 'full': '1'}"),
        ([{"ok": True, "type": 7}], dict(BENCH_STREAM, skip_message_types=[7]),
         "stream unexpected: {'ok': True, 'type': 7}"),
        ([{"ok": True, "type": ["x"]}], BENCH_STREAM, "stream unexpected: {'ok': True, 'type': ['x']}"),
        (["null"], BENCH_STREAM, "stream error: None"),
    ],
)
def test_streams_that_end_early_return_none_with_one_operation_line(ends, server, rec, messages, profile, operation):
    _, reply = ends
    full, partials = run_stream(server, reply, messages, profile)
    assert full is None and partials == []
    assert rec.lines("operation") == [operation]


@pytest.mark.parametrize(
    "done, expected",
    [
        ({"ok": True, "type": "display_stream_done"}, ""),
        ({"ok": True, "type": "display_stream_done", "full": 42}, "42"),
    ],
)
def test_done_text_is_the_text_form_of_the_done_field(ends, server, rec, done, expected):
    _, reply = ends
    full, _ = run_stream(server, reply, [done])
    assert full == expected and rec.lines("operation") == ["display_stream done"]


def test_partials_without_field_callback_none_or_failing(ends, server, rec):
    _, reply = ends
    conn = reply._link.ensure()
    partial = {"ok": True, "type": "display_partial"}
    done = {"ok": True, "type": "display_stream_done", "full": "x"}
    seen: list[str] = []

    def failing(text):
        seen.append(text)
        raise RuntimeError("console gone")

    conn.frames.extend([partial, partial, done])
    assert reply.recv_stream_profile(BENCH_STREAM, failing) == "x"
    assert seen == ["", ""]
    conn.frames.extend([partial, done])
    assert reply.recv_stream_profile(BENCH_STREAM) == "x"
    assert rec.lines("operation") == ["display_stream done"] * 2


def test_a_partial_whose_text_cannot_be_made_is_passed_over_like_a_failing_callback(ends, rec):
    _, reply = ends

    class NoText:
        def __str__(self):
            raise ValueError("no text")

    messages = iter([{"ok": True, "type": "display_partial", "partial": NoText()},
                     {"ok": True, "type": "display_partial", "partial": "2"},
                     {"ok": True, "type": "display_stream_done", "full": "2"}])
    reply.recv_response = lambda: next(messages)
    seen: list[str] = []
    assert reply.recv_stream_profile(BENCH_STREAM, seen.append) == "2"
    assert seen == ["2"] and rec.lines("operation") == ["display_stream done"]


def test_profile_keys_present_with_null_name_the_text_none(ends, server):
    _, reply = ends
    profile = {"skip_message_types": None, "partial_field": None, "done_message_type": None}
    messages = [{"ok": True, "type": "display_partial", "None": "a", "partial": "b"},
                {"ok": True, "type": "display_stream_done", "full": "no"}]
    full, partials = run_stream(server, reply, messages, profile)
    assert (full, partials) == (None, ["a"])  # the old done type is now unexpected
    full, _ = run_stream(server, reply, [{"ok": True, "type": "None", "full": "z"}], profile)
    assert full == "z"


def test_skip_wins_over_partial_and_partial_over_done(ends, server):
    _, reply = ends
    profile = {"skip_message_types": ["t"], "partial_message_type": "t", "done_message_type": "u"}
    full, partials = run_stream(server, reply, [{"ok": True, "type": "t"}, {"ok": True, "type": "u", "full": "z"}],
                                profile)
    assert (full, partials) == ("z", [])
    profile = {"partial_message_type": "t", "done_message_type": "t"}
    conn = reply._link._conn
    conn.frames.extend([{"ok": True, "type": "t", "partial": "a"}, {"ok": True, "type": "x"}])
    seen: list[str] = []
    assert reply.recv_stream_profile(profile, seen.append) is None and seen == ["a"]


def test_recv_stream_until_done_uses_the_bench_profile(ends, server):
    _, reply = ends
    conn = reply._link.ensure()
    conn.frames.extend([HB, {"ok": True, "type": "display_partial", "partial": "3"},
                        {"ok": True, "type": "display_stream_done", "full": "3"}])
    seen: list[str] = []
    assert reply.recv_stream_until_done(seen.append) == "3" and seen == ["3"]


def test_link_errors_pass_out_of_a_stream_with_no_operation_line(ends, server, rec):
    _, reply = ends
    with pytest.raises(Exception, match="timed out"):
        run_stream(server, reply, [HB])
    assert rec.lines("operation") == [] and len(rec.lines("output")) == 1


def test_stream_profile_must_be_a_map(ends, server, rec):
    _, reply = ends
    with pytest.raises(TypeError, match="profile must be a dict"):
        reply.recv_stream_profile(None)
    assert server.opens == []
