"""The programs of the kit, each by the name it is started as: its entry point gives its main
to `launch.run`, where the rules of how every program starts and ends live. (The client
calc, a program of zornkit.ws_client, has its entry point in zornkit.ws_client.__main__.)

An entry point loads its program only once Ctrl-C is held: this module imports nothing
more before that than `launch` does, and no program imports it.
"""

import os
import sys

from zornkit import launch


def bench_launcher() -> int:
    """bench_launcher, zornkit-bench, python -m zornkit, python -m zornkit.bench: the bench."""

    def load():
        from zornkit.bench import main

        return main

    # The hold on Ctrl-C lasts until the bench's own handling is in place (window or server).
    status = launch.run("bench_launcher", load, launch.says("bench_launcher: interrupted"), _bench_failure,
                        hold_ends_at_load=False, ending_signals=True)
    bench = sys.modules.get("zornkit.bench")
    if bench is not None and bench.window_left_standing():
        # Ended on Ctrl-C: the window goes with the process, not widget by widget.
        launch.output_failure_status("bench_launcher")  # flushes what is still buffered
        sys.stderr.flush()
        os._exit(status)
    return status


def _bench_failure(exc: Exception) -> int | None:
    bench = sys.modules.get("zornkit.bench")  # none when the bench could not be loaded
    return bench.launch_failure(exc) if bench is not None else None


def console_launcher() -> int:
    """console_launcher: the "ws> " console."""

    def load():
        from zornkit.socket_console import main

        launch.load_if_installed("websocket")
        return main

    return launch.run("console_launcher", load, launch.says("console_launcher: 已中断"), ending_signals=True)


def main_job() -> int:
    """scripts/run, python -m zornkit.main_job: the main job."""

    def load():
        from zornkit.main_job import main

        return main

    # Every Ctrl-C ends the job: held for the whole run (see main_job.main).
    return launch.run("run", load, launch.says("run: interrupted"), hold_ends_at_load=False)
