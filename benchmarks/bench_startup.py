"""Start-up of the windowed bench as a user sees it: from starting `python -m zornkit --port 0`
(the bundled spec) to its first drawn window, against starting a Python process that opens a
bare Tk() window and updates it, alternating in one run (median of the per-round ratios).
The time until the bench says it is listening is printed beside it.

Needs a display: when DISPLAY is unset the script starts its own Xvfb.

    python benchmarks/bench_startup.py [--rounds N]
"""

from __future__ import annotations

import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _support import display, rounds, verdict  # noqa: E402

TARGET, BAR = 2.0, 2.5
BARE_TK = "import tkinter\nroot = tkinter.Tk()\nroot.update()\nprint('window shown', flush=True)\n"


def started(argv: list[str], cwd: str, *markers: str) -> list[float]:
    """Seconds from spawning `argv` to the first line starting with each marker, in order of the markers."""
    found: dict[str, float] = {}
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, cwd=cwd)
    try:
        for line in proc.stdout:
            for marker in markers:
                if marker not in found and line.startswith(marker):
                    found[marker] = time.perf_counter() - start
            if len(found) == len(markers):
                break
    finally:
        proc.terminate()
        proc.wait(timeout=10)
    missing = [m for m in markers if m not in found]
    if missing:
        sys.exit(f"bench_startup: {argv[1:]} printed no line starting with {missing[0]!r}")
    return [found[m] for m in markers]


def main() -> int:
    n_rounds = rounds("bench_startup", __doc__, 9)
    with display("bench_startup"), tempfile.TemporaryDirectory() as cwd:
        bench = [sys.executable, "-m", "zornkit", "--port", "0"]
        floor = [sys.executable, "-c", BARE_TK]
        started(bench, cwd, "bench window shown")  # warm-up: the file system's caches
        started(floor, cwd, "window shown")
        ratios, shown, listening, bare = [], [], [], []
        for n in range(n_rounds):
            if n % 2:
                b = started(floor, cwd, "window shown")[0]
                w, ready = started(bench, cwd, "bench window shown", "bench listening")
            else:
                w, ready = started(bench, cwd, "bench window shown", "bench listening")
                b = started(floor, cwd, "window shown")[0]
            shown.append(w)
            listening.append(ready)
            bare.append(b)
            ratios.append(w / b)
    ratio = statistics.median(ratios)
    print(f"bench_startup: python -m zornkit to the first drawn window {statistics.median(shown) * 1e3:.0f} ms "
          f"(listening after {statistics.median(listening) * 1e3:.0f} ms); bare Tk() + update "
          f"{statistics.median(bare) * 1e3:.0f} ms")
    print(f"median ratio {ratio:.2f} (target <= {TARGET}, bar <= {BAR}): {verdict(ratio, TARGET, BAR)}")
    return 1 if ratio > BAR else 0


if __name__ == "__main__":
    sys.exit(main())
