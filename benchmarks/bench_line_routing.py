"""Lines routed per second through the built-in routing document of the calc client.

The floor is the least any router must do per line, measured in the same run: strip
and lower-case the line, one dict lookup of the word, and a str.split of the rest.
"""

import time

from zornkit.ws_client.line_routing import LineRoutingEngine

# A typing session: words, comma and blank separated sequences, compact
# expressions, single keys, comments and blanks, in the proportions a user types.
LINES = [
    "7", "12+3", "1, 2, +, 3", "1 + 2", "ping", "d", "reset", "C", "50%", "3.5*2",
    "", "# note", "stream", "  9  ", "×÷", "100/4=", "press 5", "abc", "Q", "8",
] * 50
REPEATS = 7


def best_of(fn):
    best = float("inf")
    for _ in range(REPEATS):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    engine = LineRoutingEngine.load(None, "/nonexistent")
    match = engine.match

    def route_all():
        for line in LINES:
            match(line)

    words = {"ping": "ping", "display": "display", "d": "display", "stream": "stream", "reset": "reset",
             "quit": "quit", "exit": "quit", "q": "quit"}

    def floor():
        for line in LINES:
            stripped = line.strip()
            if words.get(stripped.lower()) is None:
                stripped.split()

    route_all()  # warm the regex cache and the module state
    engine_time = best_of(route_all)
    floor_time = best_of(floor)
    n = len(LINES)
    print(f"line_routing: {n / engine_time:,.0f} lines/s through the built-in document "
          f"({engine_time / n * 1e6:.2f} us/line)")
    print(f"floor (strip + dict lookup + split): {n / floor_time:,.0f} lines/s "
          f"({floor_time / n * 1e6:.2f} us/line)")
    print(f"ratio engine/floor time: {engine_time / floor_time:.1f}x")


if __name__ == "__main__":
    main()
