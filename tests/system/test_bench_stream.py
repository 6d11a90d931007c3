"""The bench's display stream: the typing effect, its pace and what it sends,
for displays from a few characters to many thousands."""

import asyncio
import json

import pytest

from zornkit import bench as bench_module


class DisplayEngine:
    def __init__(self, display):
        self.display = display

    def snapshot(self):
        return {"display": self.display, "revision": 1, "components": {}}


def stream(display, monkeypatch):
    """The stream's messages and the seconds it waited, without waiting."""
    slept, sent = [], []

    async def sleep(seconds):
        slept.append(seconds)

    class Socket:
        async def send(self, text):
            sent.append(text)

    monkeypatch.setattr(asyncio, "sleep", sleep)
    bench = bench_module.Bench(None, DisplayEngine(display))
    asyncio.run(bench.on_message(Socket(), '{"action": "display_stream"}'))
    return [json.loads(text) for text in sent], sum(slept), sum(len(text.encode("utf-8")) for text in sent)


@pytest.mark.parametrize("display", ["7", "81", "1234567890" * 10, "1234567890" * 10 + "1", "9" * 20_000])
def test_a_display_is_typed_out_in_growing_texts_so_far_then_done(display, monkeypatch):
    messages, _, _ = stream(display, monkeypatch)
    assert messages[-1] == {"ok": True, "type": "display_stream_done", "full": display}
    assert all(m["ok"] is True and m["type"] in ("heartbeat", "display_partial") for m in messages[:-1])
    partials = [m["partial"] for m in messages if m["type"] == "display_partial"]
    assert partials[-1] == display
    assert all(display.startswith(p) and len(p) < len(q) for p, q in zip(partials, partials[1:]))
    if len(display) <= 100:  # a short display still comes one character at a time
        assert partials == [display[:end] for end in range(1, len(display) + 1)]


def test_a_long_display_streams_in_about_two_seconds_and_linear_data(monkeypatch):
    _, short_wait, short_bytes = stream("1" * 2_000, monkeypatch)
    _, long_wait, long_bytes = stream("1" * 20_000, monkeypatch)
    assert short_wait <= 2.0 + 1e-9 and long_wait <= 2.0 + 1e-9
    # Ten times the text, about ten times the data (typed a character a
    # message, it would be a hundred times).
    assert long_bytes / short_bytes < 11
    assert long_bytes < 60 * 20_000
