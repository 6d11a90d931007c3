"""Lines routed per second through the built-in routing document of the calc client.

The floor is the same routing written as a plain Python function of the line: the
built-in document's quit words, routes, conditions and value resolvers hard-coded,
with the regular expressions compiled once. The engine reads its document and
resolver table on every line; the floor reads nothing. Both route the same typing
session, alternating in short rounds; the median of the per-round time ratios
(engine / floor) is reported against its target and bar.
"""

import re
import statistics
import sys
import time

from zornkit.ws_client.line_routing import LineRoutingEngine

# A typing session: words, comma and blank separated sequences, compact
# expressions, single keys, comments and blanks, in the proportions a user types.
LINES = [
    "7", "12+3", "1, 2, +, 3", "1 + 2", "ping", "d", "reset", "C", "50%", "3.5*2",
    "", "# note", "stream", "  9  ", "×÷", "100/4=", "press 5", "abc", "Q", "8",
] * 50
ROUNDS = 21
# Before the routing moved to the shared module-state helpers the engine took
# about 7.2 us a line, with this floor at about 1.0 us: the target keeps it
# there; the bar is where the slow version stood (10.6 to 11.1 us a line).
TARGET = 7.5
BAR = 10.0

QUIT = {"quit", "exit", "q"}
WORD_ROUTES = [(("ping",), "ping", "rpc", {"action": "ping"}, "ws_ok_raw"),
               (("display", "d"), "display", "rpc", {"action": "display"}, "json_pretty"),
               (("stream", "display_stream"), "stream", "stream", {"action": "display_stream"},
                "calc_display_stream"),
               (("reset",), "reset", "rpc", {"action": "reset"}, "calc_snapshot_lines")]
TWO_WORDS = re.compile(r"^\S+\s+\S")
COMPACT = re.compile(r"^[0-9.+\-*/%=×÷]+$")
ALLOWED = set("0123456789.+-*/×÷%=")
OPERATORS = set("+-*/×÷")


def route_in_python(line):
    """The built-in document's routing, by hand: (kind, route id, body, output profile)."""
    stripped = line.strip()
    if not stripped or stripped.startswith("#"):
        return ("skip", "", {}, "")
    lowered = stripped.lower()
    if lowered in QUIT:
        return ("quit", "quit", {}, "")
    for words, route_id, kind, body, profile in WORD_ROUTES:
        if lowered in words:
            return (kind, route_id, dict(body), profile)
    if "," in line:
        keys = [piece.strip() for piece in line.split(",") if piece.strip()]
        return ("rpc", "sequence_csv", {"action": "sequence", "keys": keys}, "calc_snapshot_lines")
    if TWO_WORDS.search(stripped):
        return ("rpc", "sequence_ws", {"action": "sequence", "keys": line.strip().split()}, "calc_snapshot_lines")
    if COMPACT.fullmatch(stripped) and len(stripped) >= 2:
        text = line.strip().replace(" ", "").replace("\u2212", "-")
        if len(text) >= 2 and all(ch in ALLOWED for ch in text):
            keys = list(text)
            if keys[-1] != "=" and keys[-1] in "0123456789." and any(k in OPERATORS for k in keys):
                keys.append("=")
            return ("rpc", "compact_expr", {"action": "sequence", "keys": keys}, "calc_snapshot_lines")
    return ("rpc", "single_press", {"action": "press", "key": line.strip()}, "calc_snapshot_lines")


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main():
    engine = LineRoutingEngine.load(None, "/nonexistent")
    match = engine.match

    # The floor must route every line as the engine does, or the figures mean nothing.
    for line in dict.fromkeys(LINES):
        mapped = match(line)
        got = (mapped.kind, mapped.route_id, mapped.body, mapped.output_profile)
        if got != route_in_python(line):
            raise SystemExit(f"bench_line_routing: the floor routes {line!r} as {route_in_python(line)}, "
                             f"the engine as {got}")

    def route_all():
        for line in LINES:
            match(line)

    def floor():
        for line in LINES:
            route_in_python(line)

    route_all()  # warm the regex cache and the module state
    floor()
    engine_t, floor_t = [], []
    for round_no in range(ROUNDS):
        pair = [(route_all, engine_t), (floor, floor_t)]
        for fn, out in (pair if round_no % 2 == 0 else pair[::-1]):
            out.append(timed(fn))
    n = len(LINES)
    ratio = statistics.median(e / f for e, f in zip(engine_t, floor_t))
    verdict = "met" if ratio <= TARGET else ("within bar" if ratio <= BAR else "OVER BAR")
    print(f"line_routing: {statistics.median(engine_t) / n * 1e6:.2f} us/line through the built-in document; "
          f"floor (the same routing as a plain Python function) {statistics.median(floor_t) / n * 1e6:.2f} us/line")
    print(f"median ratio engine/floor {ratio:.2f}x over {ROUNDS} alternating rounds "
          f"(target <= {TARGET}x, bar <= {BAR}x): {verdict}")
    return 1 if ratio > BAR else 0


if __name__ == "__main__":
    sys.exit(main())
