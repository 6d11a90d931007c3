"""python -m zornkit, bench_launcher: start the bench (see zornkit.bench)."""

import sys


def main() -> int:
    # Ctrl-C while the launcher itself loads is told as at any later point of the start-up.
    try:
        from zornkit.bench import main as run_bench
    except KeyboardInterrupt:
        print("bench_launcher: interrupted", file=sys.stderr)
        return 130
    return run_bench()


if __name__ == "__main__":
    sys.exit(main())
