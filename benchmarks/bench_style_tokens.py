"""StyleTokens.from_layout of the bundled screen spec (as the loader leaves it), against
json.loads of the same spec file's text.

The host builds its design tokens at every shell build; they must cost less than reading
the spec itself. Rounds alternate the measured code and its floor; the ratio of each round
is from_layout / json.loads, and the median ratio is printed with its target.
"""

import statistics
import sys
import timeit

TARGET = 1.0
ROUNDS = 31
NUMBER = 200


def main() -> int:
    try:
        import json

        import zornkit.paths
        import zornkit.spec_setup as spec_setup
        from zornkit.style_tokens import StyleTokens
    except ImportError as error:
        print(f"bench_style_tokens: zornkit is not installed ({error}); run scripts/setup", file=sys.stderr)
        return 1

    path = zornkit.paths.default_screen_spec_path()
    with open(path, encoding="utf-8") as f:
        text = f.read()
    layout = spec_setup.init_layout(None)
    StyleTokens.from_layout(layout)  # warm up imports and caches alike

    ratios, measured, floors = [], [], []
    for _ in range(ROUNDS):
        t_tokens = timeit.timeit(lambda: StyleTokens.from_layout(layout), number=NUMBER) / NUMBER
        t_loads = timeit.timeit(lambda: json.loads(text), number=NUMBER) / NUMBER
        measured.append(t_tokens)
        floors.append(t_loads)
        ratios.append(t_tokens / t_loads)
    ratio = statistics.median(ratios)
    width = 40
    filled = min(width, round(ratio / (2 * TARGET) * width))
    bar = "#" * filled + "-" * (width - filled)
    mark = width // 2
    bar = bar[:mark] + "|" + bar[mark:]
    print(f"bench_style_tokens: spec of {len(text)} characters, {ROUNDS} rounds of {NUMBER} calls")
    print(f"  StyleTokens.from_layout  {statistics.median(measured) * 1e6:8.1f} us (median)")
    print(f"  json.loads (floor)       {statistics.median(floors) * 1e6:8.1f} us (median)")
    print(f"  median ratio {ratio:.2f}  target < {TARGET:.2f}  [{bar}]  ('|' marks the target) "
          f"{'ok' if ratio < TARGET else 'ABOVE TARGET'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
