"""python -m zornkit, bench_launcher: start the bench (see zornkit.bench)."""

import sys

from zornkit import launch


def main() -> int:
    def load():
        from zornkit.bench import main as run_bench

        return run_bench

    # The hold on Ctrl-C lasts until the bench's own handling is in place (window or server).
    return launch.run("bench_launcher", load, launch.says("bench_launcher: interrupted"), hold_ends_at_load=False)


if __name__ == "__main__":
    sys.exit(main())
