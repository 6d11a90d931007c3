"""What every program does at its edges, each run as a user starts it: Ctrl-C from the moment its
own code loads, a standard output whose reader has gone or that is full, Ctrl-C with a large
window up, SIGTERM and SIGHUP, a standard input closed from the start, log files on a full disk,
and a results file that would overwrite the files the console reads."""

import contextlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

from processes import WindowedBench, free_port, interruptible

BIN = Path(sys.executable).parent
# What scripts/run runs (its other options left at their defaults).
MAIN_JOB = "import sys; from zornkit.programs import main_job; sys.exit(main_job())"
ENV = {k: v for k, v in os.environ.items() if k != "ZORNKIT_DEBUG"}


@pytest.fixture
def silent_port():
    """A port that takes connections and never answers: a client waits there for its handshake."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        yield listener.getsockname()[1]


def calc_root(tmp_path: Path, port: int) -> Path:
    root = tmp_path / "root"
    (root / "config").mkdir(parents=True, exist_ok=True)
    (root / "config" / "websocket.cof").write_text(f'{{"server": {{"host": "127.0.0.1", "port": {port}}}}}')
    return root


def programs(tmp_path: Path, port: int) -> dict:
    """Each program as started by hand: its command line, the module its launcher loads first,
    and what it says on Ctrl-C (stdout, stderr)."""
    url = f"ws://127.0.0.1:{port}/ws"
    return {
        "console": ([BIN / "console_launcher", "--quiet", url], "zornkit.socket_console"),
        "calc": ([BIN / "calc", "--root", calc_root(tmp_path, port), "--no-file-logs"], "zornkit.ws_client.entry"),
        "bench": ([BIN / "bench_launcher", "--headless", "--port", "0"], "zornkit.bench"),
        "bench window": ([BIN / "bench_launcher", "--port", "0"], "zornkit.bench"),
        "main job": ([MAIN_JOB, "--log-dir", tmp_path / "logs"], "zornkit.main_job"),
    }


def interrupt_said(name: str, out: str, err: str) -> bool:
    if name == "calc":  # as at its prompt: an empty line
        return err == "" and out.endswith("\n")
    first = {"console": "console_launcher: 已中断", "main job": "run: interrupted\n"}.get(
        name, "bench_launcher: interrupted\n")
    return err.startswith(first) and err.count("\n") == 1


# Runs the program (a script, or the code of `python -c`) and writes one byte on the file
# descriptor given once the module named starts to load: the program's own code is running.
# The finder that tells goes away at once, so that no code of the test runs after it.
TELL_AT_IMPORT = """
import os, runpy, sys

told, watched, program = int(sys.argv[1]), sys.argv[2], sys.argv[3]
del sys.argv[1:3]


class Tell:
    @staticmethod
    def find_spec(name, path=None, target=None):
        if name == watched:
            sys.meta_path.remove(Tell)
            os.write(told, b"!")
            os.close(told)


sys.meta_path.insert(0, Tell)
del sys.argv[0 if os.path.isfile(program) else 1]
if os.path.isfile(program):
    runpy.run_path(program, run_name="__main__")
else:
    exec(compile(program, "<string>", "exec"), {"__name__": "__main__"})
"""

# Milliseconds after the program's first module starts to load: while extension modules load,
# while the spec is read and the window built, while it connects or serves.
DELAYS = (0, 2, 5, 10, 15, 20, 30, 40, 60, 80, 100, 150, 200)


@pytest.mark.parametrize("name", ["console", "calc", "bench", "bench window", "main job"])
def test_ctrl_c_at_any_moment_of_the_start_is_one_line_and_130(tmp_path, silent_port, name):
    argv, watched = programs(tmp_path, silent_port)[name]
    wrong = []
    for delay in DELAYS:
        read, write = os.pipe()
        proc = subprocess.Popen([sys.executable, "-c", TELL_AT_IMPORT, str(write), watched, *map(str, argv)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV, cwd=tmp_path,
                                pass_fds=[write], preexec_fn=interruptible)
        os.close(write)
        try:
            with os.fdopen(read, "rb") as told:
                assert told.read(1) == b"!", proc.communicate(timeout=60)
            time.sleep(delay / 1000)
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        if proc.returncode != 130 or not interrupt_said(name, out, err):
            wrong.append((delay, proc.returncode, err[-2000:]))
    assert wrong == []


def closed_pipe():
    read, write = os.pipe()
    os.close(read)
    return os.fdopen(write, "wb")


@pytest.mark.parametrize("output, status, said", [
    (closed_pipe, 141, ""),  # as a program ended by SIGPIPE, silently
    (lambda: open("/dev/full", "wb"), 1, "{name}: cannot write to standard output: No space left on device\n"),
], ids=["reader gone", "full"])
@pytest.mark.parametrize("name, program", [
    ("console_launcher", "console"),
    ("calc", "calc"),
    ("bench_launcher", "bench"),
    ("bench_launcher", "bench window"),
    ("run", "main job"),
])
def test_standard_output_closed_or_full_ends_the_program(tmp_path, output, status, said, name, program):
    # The console and the client end at their first lines; the bench on saying where it listens;
    # the main job at its first lines, once its bench is up.
    port = free_port()
    argv = programs(tmp_path, port)[program][0]
    if program == "console":
        argv += ["--test-json", "missing.json", "--test-only"]  # would end after its banner anyway
    if program == "main job":
        argv = [sys.executable, "-c", *argv]
    with output() as stdout:
        done = subprocess.run(argv, stdout=stdout, stderr=subprocess.PIPE, text=True, env=ENV, cwd=tmp_path,
                              timeout=120)
    assert (done.returncode, done.stderr) == (status, said.format(name=name))


def test_ctrl_c_ends_a_bench_with_twenty_thousand_widgets_at_once(tmp_path):
    # Taking the widgets down one by one took seconds (quadratic in their number).
    labels = ",".join(f'{{"widget": "tk.Label", "props": {{"text": "{n}"}}}}' for n in range(20_000))
    spec = tmp_path / "spec.json"
    spec.write_text(f'{{"pages": [{{"id": "p", "title": "p", "sections": [{{"title": "s", "widgets": [{labels}]}}]}}]}}')
    with WindowedBench(spec, timeout=300) as bench:
        assert bench.url, "".join(bench.err)[-2000:]
        sent = time.monotonic()
        status, err = bench.stop(timeout=60)
        took = time.monotonic() - sent
    assert (status, err.splitlines()[-1]) == (130, "bench_launcher: interrupted")
    assert took < 2.5, took


# Ctrl-C raised inside a weakref callback, where Python can only print it, in a program whose
# launcher set its interrupts up.
SWALLOWED = """
import time, weakref
from zornkit import launch

launch.hold_interrupts()
launch.end_hold()


def interrupted(_ref):
    raise KeyboardInterrupt


class Object:
    pass


kept = Object()
ref = weakref.ref(kept, interrupted)
del kept
try:
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        time.sleep(0.01)
    print("lost")
except KeyboardInterrupt:
    print("raised again")
"""


def test_an_interrupt_python_could_only_print_is_raised_again(tmp_path):
    done = subprocess.run([sys.executable, "-c", SWALLOWED], capture_output=True, text=True, timeout=60,
                          cwd=tmp_path, preexec_fn=interruptible)
    assert (done.stdout, done.stderr) == ("raised again\n", "")


def headless_bench(stack: contextlib.ExitStack) -> int:
    """The port of a headless bench of the test's own, stopped at the test's end."""
    bench = stack.enter_context(WindowedBench(None, argv=[sys.executable, "-m", "zornkit", "--headless", "--port", "0"]))
    assert bench.url, "".join(bench.err)
    return int(bench.url.rsplit(":", 1)[1].split("/")[0])


def read_until(stream, end: str) -> str:
    """What the program writes up to `end` (a prompt comes without a line end)."""
    said = ""
    while not said.endswith(end):
        char = stream.read(1)
        assert char, said
        said += char
    return said


# What each client writes last before it waits: for the bench (its banner), or at its prompt.
WAITS = {("console", "connecting"): "\n\n", ("console", "prompt"): "ws> ",
         ("calc", "connecting"): "quit_tokens。\n", ("calc", "prompt"): "calc> "}


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
@pytest.mark.parametrize("name, stage", list(WAITS), ids=[f"{name}-{stage}" for name, stage in WAITS])
def test_sigterm_and_sighup_end_a_client_as_ctrl_c_does(tmp_path, silent_port, name, stage, signum):
    # Ctrl-C at the prompt ends the prompt with an empty line; while connecting, in one line.
    with contextlib.ExitStack() as stack:
        port = headless_bench(stack) if stage == "prompt" else silent_port
        proc = subprocess.Popen(programs(tmp_path, port)[name][0], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=ENV, cwd=tmp_path, preexec_fn=interruptible)
        stack.callback(proc.kill)
        said = read_until(proc.stdout, WAITS[name, stage])
        proc.send_signal(signum)
        out, err = proc.communicate(timeout=60)
    assert proc.returncode == 128 + signum
    if stage == "prompt":
        assert (out, err) == ("\n", "")
    else:
        assert interrupt_said(name, said + out, err), err


def closed_stdin():
    interruptible()
    os.close(0)


@pytest.mark.parametrize("name, last", [
    ("console", "\n输入已结束（例如管道只给了一行），客户端将退出，WebSocket 会断开。请在本机终端里直接运行 python "
                "console_launcher 以保持交互。\n"),
    ("calc", "quit_tokens。\n\n"),  # as at the end of input: an empty line
], ids=["console", "calc"])
def test_a_standard_input_closed_from_the_start_is_the_end_of_input(tmp_path, name, last):
    with contextlib.ExitStack() as stack:
        port = headless_bench(stack)
        done = subprocess.run(programs(tmp_path, port)[name][0], capture_output=True, text=True, env=ENV,
                              cwd=tmp_path, preexec_fn=closed_stdin, timeout=60)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.endswith(last)


def test_log_files_on_a_full_disk_are_told_once_each_and_calc_goes_on(tmp_path):
    with contextlib.ExitStack() as stack:
        port = headless_bench(stack)
        argv = programs(tmp_path, port)["calc"][0][:-1]  # with its file logs
        logs = tmp_path / "root" / "logs"
        logs.mkdir()
        for name in ("input.log", "output.log"):
            (logs / name).symlink_to("/dev/full")
        done = subprocess.run(argv, input="ping\n1 + 2 =\nping\n", capture_output=True, text=True, env=ENV,
                              cwd=tmp_path, timeout=60)
    told = "trace_hub: cannot write the log file {}, its records are lost (told once per file): " \
           "[Errno 28] No space left on device"
    assert done.stderr.splitlines() == [told.format(logs.resolve() / name) for name in ("input.log", "output.log")]
    assert done.returncode == 0 and done.stdout.count("pong") == 2
    assert "CalcWsApp close" in (logs / "operation.log").read_text()


@pytest.mark.parametrize("results, over", [
    ("plan.json", "test plan plan.json"),
    ("hard.json", "test plan plan.json"),
    ("soft.json", "test plan plan.json"),
    ("spec.json", "screen spec spec.json"),
    ("settings.json", "settings file settings.json"),
])
def test_a_results_file_that_the_console_reads_is_refused_before_anything(tmp_path, results, over):
    plan = tmp_path / "plan.json"
    plan.write_text('{"actions": [{"type": "ping"}]}')
    os.link(plan, tmp_path / "hard.json")
    (tmp_path / "soft.json").symlink_to(plan)
    spec = tmp_path / "spec.json"
    shutil.copy(Path(__file__).parents[2] / "data" / "config" / "screen_spec.json", spec)
    settings = tmp_path / "settings.json"
    settings.write_text('{"server": {"host": "127.0.0.1", "port": 9527}}')
    kept = {path: path.read_bytes() for path in (plan, spec, settings)}
    # Nothing listens at the port: a console that went on would wait there.
    done = subprocess.run([BIN / "console_launcher", "--screen-spec", "spec.json", "--config", "settings.json",
                           "--test-json", "plan.json", "--test-only", "--results-json", results,
                           f"http://127.0.0.1:{free_port()}"],
                          capture_output=True, text=True, env=ENV, cwd=tmp_path, timeout=60)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == f"console_launcher: --results-json {results} is the {over}; give the results another file\n"
    assert {path: path.read_bytes() for path in kept} == kept
