"""Robustness: generated frames, stream profiles and request bodies through the link
and the back ends end in a result or a Python exception, never a crash."""

from __future__ import annotations

import json

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from jsondocs import json_values
from wsfakes import FakeServer, HubRecorder, install_fake_websocket
from zornkit.ws_client.link import WsLink
from zornkit.ws_client.socket_reply import SocketReply
from zornkit.ws_client.socket_request import SocketRequest

STREAM_KEYS = ["ok", "type", "partial", "full", "heartbeat", "display_partial", "display_stream_done"]
names = st.one_of(st.sampled_from(STREAM_KEYS), st.text(max_size=6))
messages = st.one_of(
    st.dictionaries(names, st.one_of(json_values, st.sampled_from(STREAM_KEYS)), max_size=5),
    json_values,
)
frames = st.one_of(messages.map(lambda m: json.dumps(m, ensure_ascii=False)), st.text(max_size=10),
                   st.binary(max_size=10))
profiles = st.dictionaries(
    st.sampled_from(["skip_message_types", "partial_message_type", "partial_field", "done_message_type",
                     "done_field", "on_partial"]),
    st.one_of(json_values, st.sampled_from(STREAM_KEYS), st.lists(st.sampled_from(STREAM_KEYS), max_size=3)),
    max_size=6,
)
SETTINGS = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])


def run(monkeypatch, frame_list, call):
    server = FakeServer()
    install_fake_websocket(monkeypatch, server)
    rec = HubRecorder()
    link = WsLink("ws://127.0.0.1:1/ws")
    link.ensure().frames.extend(frame_list)
    try:
        return call(link, rec.hub)
    except Exception:
        return None


@SETTINGS
@given(frame_list=st.lists(frames, max_size=6), profile=profiles)
def test_streams_of_generated_frames(monkeypatch, frame_list, profile):
    partials: list = []
    result = run(monkeypatch, frame_list,
                 lambda link, hub: SocketReply(link, hub).recv_stream_profile(profile, partials.append))
    assert result is None or isinstance(result, str)
    assert all(isinstance(text, str) for text in partials)


@SETTINGS
@given(frame=frames)
def test_replies_of_generated_frames(monkeypatch, frame):
    result = run(monkeypatch, [frame], lambda link, hub: SocketReply(link, hub).recv_response())
    assert result is None or isinstance(result, dict)


@SETTINGS
@given(body=json_values)
def test_generated_request_bodies(monkeypatch, body):
    run(monkeypatch, [], lambda link, hub: SocketRequest(link, hub).send_request(body))


# The frame as a peer may write it: the encoder's own form, or other spacing and escapes.
WRITERS = [
    lambda m: json.dumps(m, ensure_ascii=False),
    lambda m: json.dumps(m),
    lambda m: json.dumps(m, separators=(",", ":")),
    lambda m: json.dumps(m, indent=1),
]


@SETTINGS
@given(message=st.one_of(st.none(), st.dictionaries(names, st.one_of(json_values, st.floats()), max_size=5)),
       writer=st.sampled_from(WRITERS))
def test_a_reply_is_logged_as_its_one_line_json(monkeypatch, message, writer):
    frame = writer(message)
    rec = HubRecorder()
    run(monkeypatch, [frame], lambda link, hub: SocketReply(link, rec.hub).recv_response())
    assert rec.lines("output") == [json.dumps(json.loads(frame), ensure_ascii=False)]
