"""python -m zornkit, bench_launcher: start the bench (see zornkit.bench)."""

import os
import sys

from zornkit import launch


def main() -> int:
    def load():
        from zornkit.bench import main as run_bench

        return run_bench

    # The hold on Ctrl-C lasts until the bench's own handling is in place (window or server).
    status = launch.run("bench_launcher", load, launch.says("bench_launcher: interrupted"), hold_ends_at_load=False,
                        ending_signals=True)
    bench = sys.modules.get("zornkit.bench")
    if bench is not None and bench.window_left_standing():
        # Ended on Ctrl-C: the window goes with the process, not widget by widget.
        launch.output_failure_status("bench_launcher")  # flushes what is still buffered
        sys.stderr.flush()
        os._exit(status)
    return status


if __name__ == "__main__":
    sys.exit(main())
