"""Time per key of a `sequence` request of 100,000 keys, against the time per key of one of
1,000 keys (the floor): a key must cost the same however long the input already is.

Each request goes the way a frame goes through the headless bench (parse, the engine
behind the bundled screen spec, the reply as JSON text) and starts with "C", so every
request starts from the same state. Two inputs: "1" and "+" alternating (a long
expression) and one long number. Short and long requests alternate round by round;
printed are the median times per key and the median of the per-round ratios, with the
target and the bar. Exits with status 1 over the bar.
"""

import json
import statistics
import sys
import time

from _support import rounds

from zornkit import bench

SHORT, LONG = 1_000, 100_000
TARGET, BAR = 1.25, 1.5
INPUTS = {"1 + 1 + …": ["1", "+"], "1111…": ["1"]}


def frame(pattern: list[str], count: int) -> str:
    keys = ["C"] + (pattern * (count // len(pattern) + 1))[:count - 1]
    return json.dumps({"action": "sequence", "keys": keys})


def per_key(handler, text: str, count: int, repeat: int) -> float:
    start = time.perf_counter()
    for _ in range(repeat):
        reply = bench._reply_text(handler.handle(bench.parse_request(text)))
    elapsed = time.perf_counter() - start
    assert '"ok": true' in reply, reply[:200]
    return elapsed / (count * repeat)


def measure(handler, pattern: list[str], count: int) -> tuple[float, float, float]:
    short, long = frame(pattern, SHORT), frame(pattern, LONG)
    per_short, per_long, ratios = [], [], []
    for _ in range(count):
        s = per_key(handler, short, SHORT, LONG // SHORT)
        t = per_key(handler, long, LONG, 1)
        per_short.append(s)
        per_long.append(t)
        ratios.append(t / s)
    return statistics.median(per_long), statistics.median(per_short), statistics.median(ratios)


def main() -> int:
    count = rounds("bench_sequence", __doc__, 7)
    layout = bench.load_layout(None)
    handler = bench.Bench(layout, bench.make_engine(layout))
    print(f"bench_sequence: a sequence request of {LONG:,} keys against one of {SHORT:,}, time per key")
    over = False
    for name, pattern in INPUTS.items():
        t_long, t_short, ratio = measure(handler, pattern, count)
        verdict = "meets target" if ratio <= TARGET else "within bar" if ratio <= BAR else "OVER THE BAR"
        over |= ratio > BAR
        print(f"  {name:10} {LONG:>7,} keys {t_long * 1e6:7.3f} us/key   {SHORT:>5,} keys (the floor) "
              f"{t_short * 1e6:7.3f} us/key   ratio {ratio:5.2f} (median of rounds; target <= {TARGET:g}, "
              f"bar <= {BAR:g}): {verdict}")
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
