"""Typing playback: delays drawn up front with the shared random generator, and the
playback thread's callbacks, stops, restarts and failures (sleep patched)."""

from __future__ import annotations

import random
import threading
import time

import pytest

import zornkit.keystroke_replay as kr


def test_delays_follow_the_digit_and_repeat_rules_with_a_seeded_generator():
    random.seed(7)
    pairs = kr.human_delay_chars("aa11x")
    random.seed(7)
    u = random.uniform
    a1 = u(35, 120) / 1000
    a2 = u(35, 120) / 1000 * u(0.7, 1.0)
    d1 = u(35, 120) / 1000 * u(0.85, 1.15)
    d2 = u(35, 120) / 1000 * u(0.85, 1.15) * u(0.7, 1.0)
    x = u(35, 120) / 1000
    assert pairs == [("a", a1), ("a", a2), ("1", d1), ("1", d2), ("x", x)]
    assert all(0.020825 <= d <= 0.138 for _, d in kr.human_delay_chars("0011223344aabb" * 20))
    assert kr.human_delay_chars("") == []
    assert [c for c, _ in kr.human_delay_chars("𝄞é")] == ["𝄞", "é"]


def test_bounds_are_truncated_numbers_taken_in_either_order():
    random.seed(1)
    assert all(0.040 <= d <= 0.041 for _, d in kr.human_delay_chars("xyz", min_ms=40.9, max_ms=41))
    assert all(0.010 <= d <= 0.050 for _, d in kr.human_delay_chars("xyz", min_ms=50, max_ms=10))


@pytest.mark.parametrize("call, name", [
    (lambda: kr.human_delay_chars(3), "text"),
    (lambda: kr.human_delay_chars("x", min_ms="40"), "min_ms"),
    (lambda: kr.human_delay_chars("x", max_ms=None), "max_ms"),
])
def test_bad_arguments_are_type_errors_naming_them(call, name):
    with pytest.raises(TypeError, match=name):
        call()


class Clock:
    """Stands in for time.sleep: records delays; `gate` holds a sleep until released."""

    def __init__(self, monkeypatch):
        self.delays = []
        self.gate = None
        self.sleeping = threading.Event()
        monkeypatch.setattr(time, "sleep", self.sleep)

    def sleep(self, seconds):
        self.delays.append(seconds)
        if self.gate is not None:
            self.sleeping.set()
            self.gate.wait(5)


class Calls:
    def __init__(self):
        self.seen, self.done = [], threading.Event()

    def partial(self, text):
        self.seen.append(text)

    def complete(self, text):
        self.seen.append(("done", text))
        self.done.set()


def test_playback_reports_each_prefix_then_the_whole_text(monkeypatch):
    clock, calls = Clock(monkeypatch), Calls()
    player = kr.TypingPlayer(calls.partial, calls.complete)
    assert player._thread is None and not player._stop.is_set()
    random.seed(3)
    player.play("abc")
    assert calls.done.wait(5)
    assert calls.seen == ["a", "ab", "abc", ("done", "abc")]
    random.seed(3)
    assert clock.delays == [d for _, d in kr.human_delay_chars("abc")]
    assert player._thread.daemon and player._thread is not threading.current_thread()
    player.play("", min_ms=-50, max_ms=-40)  # empty: completion at once
    player._thread.join(5)
    assert calls.seen[-1] == ("done", "")
    player.play("z", min_ms=-50, max_ms=-40)
    player._thread.join(5)
    assert clock.delays[-1] == 0  # a negative delay sleeps nothing
    player.play(full_text="k", max_ms=40)  # the text by its name too
    player._thread.join(5)
    assert calls.seen[-2:] == ["k", ("done", "k")]


def test_stop_during_a_delay_ends_without_completion_and_play_restarts(monkeypatch):
    clock, calls = Clock(monkeypatch), Calls()
    player = kr.TypingPlayer(calls.partial, calls.complete)
    player.stop(), player.stop()  # harmless before any play
    clock.gate = threading.Event()
    player.play("xyz")
    assert clock.sleeping.wait(5)
    first, stopping = player._thread, player._stop
    # The delay ends only once stop() has been told, however late this thread gets to call it
    threading.Thread(target=lambda: (stopping.wait(5), clock.gate.set()), daemon=True).start()
    player.stop()
    assert not first.is_alive() and calls.seen == ["x"]
    clock.gate = None
    player.play("hi")
    assert calls.done.wait(5)
    assert calls.seen == ["x", "h", "hi", ("done", "hi")]
    with pytest.raises(TypeError):
        player.play("again", speed=2)
    assert player._stop.is_set() is False and not player._thread.is_alive()
    with pytest.raises(TypeError, match="full_text"):
        player.play(5)


def test_a_thread_outliving_the_wait_never_types_beside_the_next(monkeypatch):
    clock, calls = Clock(monkeypatch), Calls()
    real_join = threading.Thread.join
    monkeypatch.setattr(threading.Thread, "join", lambda self, timeout=None: None)  # the wait runs out
    player = kr.TypingPlayer(calls.partial, calls.complete)
    clock.gate = held = threading.Event()
    player.play("old")
    assert clock.sleeping.wait(5)
    old = player._thread
    clock.gate = None
    player.play("n")
    assert calls.done.wait(5)
    held.set()
    real_join(old, 5)
    assert calls.seen == ["o", "n", ("done", "n")]


def test_a_failing_callback_goes_to_the_thread_hook_and_the_player_stays_usable(monkeypatch):
    Clock(monkeypatch)
    hooked = []
    monkeypatch.setattr(threading, "excepthook", lambda args: hooked.append(args.exc_type))
    seen, done = [], threading.Event()

    def partial(text):
        if len(text) == 3 and not seen[-1].startswith("o"):
            raise RuntimeError("third")
        seen.append(text)

    player = kr.TypingPlayer(partial, lambda text: (seen.append(("done", text)), done.set()))
    player.play("abcd")
    player._thread.join(5)
    assert seen == ["a", "ab"] and hooked == [RuntimeError]
    player.play("ok")
    assert done.wait(5) and seen[-1] == ("done", "ok")


@pytest.mark.parametrize("pairs, clear, seen, error", [
    ([["a", 0], ("b", 0)], False, ["a", "ab", ("done", "ab")], None),  # any pair of two
    ([("a", 0), ("b",)], False, ["a"], ValueError),
    ([("a", 0), 7], False, ["a"], TypeError),
    ([("a", 0), ("b", 0), ("c", 0)], True, ["a", ("done", "a")], None),  # emptied while typing
])
def test_pairs_of_a_replaced_delay_hook_are_unpacked_as_python_would(monkeypatch, pairs, clear, seen, error):
    Clock(monkeypatch)
    hooked = []
    monkeypatch.setattr(threading, "excepthook", lambda args: hooked.append(args.exc_type))
    monkeypatch.setattr(kr, "human_delay_chars", lambda *args, **kwargs: pairs)
    calls = Calls()

    def partial(text):
        calls.partial(text)
        if clear:
            pairs.clear()

    player = kr.TypingPlayer(partial, calls.complete)
    player.play("typed from the pairs")
    player._thread.join(5)
    assert calls.seen == seen and hooked == ([error] if error else [])


def test_stop_and_play_from_inside_a_callback_do_not_wait_for_their_own_thread(monkeypatch):
    Clock(monkeypatch)
    seen, done = [], threading.Event()
    player = None

    def partial(text):
        seen.append(text)
        if text == "a":
            player.stop()
        if text == "q":
            player.play("rs")

    player = kr.TypingPlayer(partial, lambda text: (seen.append(("done", text)), done.set()))
    started = time.monotonic()
    player.play("abc")
    player._thread.join(5)
    assert seen == ["a"]
    player.play("q")
    assert done.wait(5)
    assert seen == ["a", "q", "r", "rs", ("done", "rs")] and time.monotonic() - started < 1.5
