"""The main job (scripts/run): the bench with its window on a free loopback port,
the console's demo test plan against it, a PNG of the final window, the full
output kept in a log file and a summary per plan step printed.

    python -m zornkit.main_job [--screen-spec PATH] [--log-dir logs] [--screenshot PATH]

The job is a list of stages (JOB_STAGES) run in order against one started bench.
Without a display it starts an X server of its own (Xvfb). Every process it
starts dies with it, however it ends (the kernel's parent-death signal), and so
does its temporary folder (a guard process removes it once the job is gone).
SIGTERM and SIGHUP end it as Ctrl-C does, with status 128 + the signal's number.
"""

from __future__ import annotations

import argparse
import contextlib
import importlib
import itertools
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

from zornkit import launch
from zornkit.bench import NO_DISPLAY
from zornkit.window_shot import png_name_problem

BENCH_START_SECONDS = 30
X_SERVER_START_SECONDS = 30
XVFB_SCREEN = "1280x900x24"
BENCH_LAST_LINES = 3
PLAN_SECONDS = 300
SUMMARY_WIDTH = 150
CONSOLE = "import sys; from zornkit.programs import console_launcher; sys.exit(console_launcher())"
_LISTENING = re.compile(r"^bench listening on (ws://\S+)$")
_WINDOW = re.compile(r"^bench window shown .*\(window (0x[0-9a-fA-F]+)\)$")
# The bench's line for a display it cannot open: its advice (--headless) is no option of the job.
_NO_DISPLAY = re.compile("bench_launcher: "
                         + re.escape(NO_DISPLAY).replace(re.escape("{reason}"), "(?P<reason>.*)"))
WATCH_SECONDS = 0.1  # how often the job looks at its bench while the plan runs
REDRAW_SECONDS = 0.5  # the window redraws from the engine on its next refresh tick
# Steps whose reply is a snapshot of the engine, summarised as the console prints it.
ENGINE_KINDS = ("press", "sequence", "set_by_id", "merge_components", "reset", "engine_invoke")
SUCCEEDED = ("reply", "stream_done", "slept", "noop")  # a reply only with "ok": true
FAILURES = {"not_sent": "not sent", "request_lost": "request lost", "bad_reply": "bad reply",
            "connection_lost": "connection lost", "stream_broken": "stream broken", "invalid": "invalid action",
            "request_too_large": "request too large"}


class JobError(Exception):
    """The job cannot go on; told in one line."""


class BenchEnded(JobError):
    """The bench ended before the job was done with it."""


class Ended(BaseException):
    """SIGTERM or SIGHUP: the job ends as on Ctrl-C, with status 128 + the signal's number."""

    def __init__(self, signum: int):
        super().__init__(signum)
        self.signum = signum

    @property
    def name(self) -> str:
        return signal.Signals(self.signum).name


ENDING_SIGNALS = launch.ENDING_SIGNALS  # as for the kit's other programs


def _end(signum, _frame):
    # Once only: a second signal must not cut short the stopping of what the job started. (Not SIG_IGN:
    # one that came meanwhile, as `timeout` sends it twice, would be told as "ignored due to race".)
    for number in ENDING_SIGNALS:
        signal.signal(number, _ending_already)
    raise Ended(signum)


def _ending_already(_signum, _frame):
    pass


@contextlib.contextmanager
def ending_on_signals():
    """SIGTERM and SIGHUP raise Ended while the job runs; a signal the job was started with ignored
    (nohup) stays ignored."""
    previous = {number: signal.getsignal(number) for number in ENDING_SIGNALS}
    for number, handler in previous.items():
        if handler is not signal.SIG_IGN:
            signal.signal(number, _end)
    try:
        yield
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)


# Runs a command of the job (argv[3:]) with the kernel's promise of a signal (argv[2]) when the job
# (argv[1]) ends, however it ends, SIGKILL included; a job gone before that was set ends it at once.
# A program of its own, exec'd in place: between fork and exec no code of the job runs in the child,
# where the job's signal handlers would still be in place.
_DIES_WITH_JOB = """import ctypes, os, sys
PR_SET_PDEATHSIG = 1
job, signum = int(sys.argv[1]), int(sys.argv[2])
ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, ctypes.c_ulong(signum), *[ctypes.c_ulong(0)] * 3)
if os.getppid() != job:
    os.kill(os.getpid(), signum)
os.execvp(sys.argv[3], sys.argv[3:])
"""


def dies_with_job(signum: int, argv: list[str]) -> list[str]:
    """`argv` run so that it gets `signum` when the job's process ends."""
    return [sys.executable, "-I", "-S", "-c", _DIES_WITH_JOB, str(os.getpid()), str(int(signum)), *map(str, argv)]


def stop(proc: subprocess.Popen) -> None:
    """Ends a child of the job: SIGTERM, and SIGKILL when that is not enough."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def ended_how(status: int) -> str:
    if status < 0:
        try:
            return f"killed by {signal.Signals(-status).name}"
        except ValueError:
            return f"killed by signal {-status}"
    return f"exit status {status}"


# Removes the job's temporary folder once the job's end of its standard input is closed: when the job
# has ended, however it ended. It runs in a session of its own, so as to outlive the job: what a
# terminal, `timeout` or `kill -9 -PGID` sends to the job's whole process group never reaches it.
_GUARD = "import shutil, sys; sys.stdin.buffer.read(); shutil.rmtree(sys.argv[1], ignore_errors=True)"


class Workspace:
    """The job's temporary folder (/tmp/zornkit-run-*), gone when the job ends, even by SIGKILL."""

    def __enter__(self) -> Path:
        self.folder = Path(tempfile.mkdtemp(prefix="zornkit-run-"))
        read, self._write = os.pipe()
        try:
            self._guard = subprocess.Popen([sys.executable, "-I", "-S", "-c", _GUARD, str(self.folder)], stdin=read,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                           start_new_session=True)
        except BaseException:
            os.close(self._write)
            shutil.rmtree(self.folder, ignore_errors=True)
            raise
        finally:
            os.close(read)
        return self.folder

    def __exit__(self, *exc) -> None:
        shutil.rmtree(self.folder, ignore_errors=True)
        os.close(self._write)
        self._guard.wait()


def _authority(cookie: bytes) -> bytes:
    """An X authority file of one entry that serves any display of this host (family "wild", no
    address, no display number): the display is known only once the server has chosen it."""
    def counted(data: bytes) -> bytes:
        return len(data).to_bytes(2, "big") + data

    return b"\xff\xff" + counted(b"") + counted(b"") + counted(b"MIT-MAGIC-COOKIE-1") + counted(cookie)


class XServer:
    """Xvfb on a display number it chooses itself (free at that moment, no race with other servers),
    reached only with the cookie of its own authority file."""

    COMMAND = ["Xvfb", "-screen", "0", XVFB_SCREEN, "-nolisten", "tcp"]

    def __init__(self, folder: Path):
        self.auth = folder / "Xauthority"
        self.display = ""
        self.lines: list[str] = []
        self._proc: subprocess.Popen | None = None
        self._reader: threading.Thread | None = None

    def env(self) -> dict:
        return dict(os.environ, DISPLAY=self.display, XAUTHORITY=str(self.auth))

    def __enter__(self) -> XServer:
        fd = os.open(self.auth, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "wb") as out:
            out.write(_authority(os.urandom(16)))
        if shutil.which(self.COMMAND[0]) is None:
            raise JobError("no display, and no X server to start: Xvfb is not installed (scripts/setup installs it)")
        read, write = os.pipe()
        try:
            # SIGTERM: the server removes its lock file and socket as it ends.
            self._proc = subprocess.Popen(
                dies_with_job(signal.SIGTERM, [*self.COMMAND, "-auth", self.auth, "-displayfd", write]),
                pass_fds=(write,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                text=True, errors="replace")
        except BaseException:
            os.close(read)
            raise
        finally:
            os.close(write)
        try:
            self._reader = threading.Thread(target=self._read, daemon=True)
            self._reader.start()
            number = self._display_number(read)
            if number is None:
                stop(self._proc)
                self._reader.join(5)
                last = next((line.strip() for line in reversed(self.lines) if line.strip()), "no output")
                raise JobError(f"the X server did not start ({ended_how(self._proc.returncode)}): {last}")
        except BaseException:
            self.__exit__()
            raise
        finally:
            os.close(read)
        self.display = f":{number}"
        return self

    def _display_number(self, fd: int) -> str | None:
        """The number Xvfb writes once it is ready; None when it ends or takes too long first."""
        said = b""
        deadline = time.monotonic() + X_SERVER_START_SECONDS
        while not said.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                return None
            chunk = os.read(fd, 64)
            if not chunk:
                return None
            said += chunk
        return said.strip().decode() if said.strip().isdigit() else None

    def _read(self) -> None:
        for line in self._proc.stderr:
            self.lines.append(line)

    def __exit__(self, *exc) -> None:
        if self._proc is not None:
            stop(self._proc)
            if self._reader is not None:
                self._reader.join(5)


class Bench:
    """A bench process on a free port, with its window unless headless; its output is kept for the log."""

    def __init__(self, bench_args: list[str] = (), env: dict | None = None):
        self.args = [sys.executable, "-m", "zornkit", "--port", "0", *bench_args]
        self.headless = "--headless" in bench_args
        self.env = env
        self.lines: list[str] = []
        self.url = ""
        self.window = ""
        self._listening = threading.Event()
        self._proc: subprocess.Popen | None = None
        self._reader: threading.Thread | None = None
        # Whether the job ended the bench (with SIGTERM, which the bench tells as an interruption).
        self.stopped_by_job = False

    def __enter__(self) -> Bench:
        self._proc = subprocess.Popen(dies_with_job(signal.SIGKILL, self.args), stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, text=True, encoding="utf-8", errors="replace",
                                      env=self.env, stdin=subprocess.DEVNULL)
        self._reader = reader = threading.Thread(target=self._read, daemon=True)
        reader.start()
        deadline = time.monotonic() + BENCH_START_SECONDS
        try:
            while not self._listening.wait(0.05):
                if self._proc.poll() is not None or time.monotonic() > deadline:
                    self._stop()
                    reader.join(5)  # the bench's last words may still be in the pipe
                    raise JobError(self._not_started())
        except BaseException:  # Ctrl-C while it starts: no bench is left behind
            self._stop()
            raise
        return self

    def check(self, during: str) -> None:
        """Raises BenchEnded, with its status and last lines, when the bench has ended."""
        if self._proc.poll() is None:
            return
        self._reader.join(1)  # its last words may still be in the pipe
        last = [line.strip() for line in self.lines if line.strip()][-BENCH_LAST_LINES:] or ["no output"]
        raise BenchEnded(f"the bench ended {during} ({ended_how(self._proc.returncode)}); "
                         f"its last lines: {' | '.join(last)}")

    def _not_started(self) -> str:
        """Why the bench did not start, with advice that names only what the job takes."""
        last = self.lines[-1].strip() if self.lines else "no output"
        if not (match := _NO_DISPLAY.fullmatch(last)):
            return f"the bench did not start: {last}"
        # Without DISPLAY the job starts an X server of its own: the display given is the one that failed.
        return f"the bench cannot open its window ({match['reason']}); unset DISPLAY to let scripts/run start an " \
               "X server of its own"

    def _read(self) -> None:
        for line in self._proc.stdout:
            self.lines.append(line)
            if match := _LISTENING.match(line.strip()):
                self.url = self.url or match.group(1)
            if match := _WINDOW.match(line.strip()):
                self.window = self.window or match.group(1)
            if self.url and (self.window or self.headless):
                self._listening.set()

    def _stop(self) -> None:
        self.stopped_by_job = self.stopped_by_job or self._proc.poll() is None
        stop(self._proc)

    def __exit__(self, *exc) -> None:
        self._stop()


@dataclass
class Run:
    """What the job did: the log file, the console's exit status, output and step results, the plan that
    labels the steps, and lines for the summary after the steps'."""

    log_path: Path
    plan: dict
    screenshot: Path | None = None
    screen_spec: str | None = None  # bench and console read the same spec (the bundled one without)
    folder: Path | None = None  # the job's temporary folder
    status: int = 0
    transcript: str = ""
    results: list[dict] = field(default_factory=list)
    summary: list[str] = field(default_factory=list)


class Log:
    """The run's log file. The job goes on without it when a write fails (a full disk): the failure is
    kept, to be told at the end."""

    def __init__(self, path: Path, file):
        self.path = path
        self.failure: OSError | None = None
        self._file = file
        self._lock = threading.Lock()  # the console's output comes from a thread of its own

    def write(self, text: str) -> None:
        with self._lock:
            if self.failure is None:
                try:
                    self._file.write(text)
                    self._file.flush()
                except OSError as exc:
                    self.failure = exc

    def close(self) -> None:
        with self._lock:
            try:
                self._file.close()
            except OSError as exc:
                self.failure = self.failure or exc


def open_log(folder: Path):
    """A log file of this run's own, named by the time and opened for appending: a run started in the same
    second gets the next suffix (-2, -3, ...); an existing file is never reused."""
    stamp = time.strftime("run-%Y%m%d-%H%M%S")
    for n in itertools.count(1):
        path = folder / (f"{stamp}.log" if n == 1 else f"{stamp}-{n}.log")
        try:
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_APPEND, 0o666)
        except FileExistsError:
            continue
        return path, os.fdopen(fd, "a", encoding="utf-8")


def load_plan() -> tuple[str, dict]:
    """The console's demo plan file and its contents (read only to label the steps)."""
    path = importlib.import_module("zornkit.paths").default_test_inputs_path()
    plan = importlib.import_module("zornkit.socket_console").load_test_plan(path)
    return path, plan if isinstance(plan, dict) else {}


def read_results(path: Path) -> list[dict]:
    """The console's step results, one JSON object a line; a line cut short (a console stopped while
    writing) is left out."""
    try:
        text = path.read_text(encoding="utf-8")
    except FileNotFoundError:
        return []
    records = []
    for line in text.splitlines():
        try:
            record = json.loads(line)
        except ValueError:
            continue
        if isinstance(record, dict):
            records.append(record)
    return records


def _keep_output(stream, kept: list[str], log: Log) -> None:
    for line in stream:
        kept.append(line)
        log.write(line)


def run_demo_plan(bench: Bench, run: Run, log: Log) -> None:
    """Stage: the console's demo plan, its whole output into the log; summarised per step from the
    console's own results file. A bench that ends meanwhile ends the stage at once."""
    log.write(f"=== console --demo-tests --test-only {bench.url}\n")
    results = run.folder / "results.jsonl"
    spec = ["--screen-spec", run.screen_spec] if run.screen_spec is not None else []
    console = subprocess.Popen(dies_with_job(signal.SIGKILL, [sys.executable, "-c", CONSOLE, *spec, "--demo-tests",
                                                              "--test-only", "--results-json", results, bench.url]),
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True, encoding="utf-8", errors="replace", env=bench.env)
    output: list[str] = []
    reader = threading.Thread(target=_keep_output, args=(console.stdout, output, log), daemon=True)
    reader.start()
    try:
        deadline = time.monotonic() + PLAN_SECONDS
        while True:
            try:
                console.wait(WATCH_SECONDS)
                break
            except subprocess.TimeoutExpired:
                pass
            bench.check("during the plan")
            if time.monotonic() > deadline:
                raise JobError(f"the plan did not end within {PLAN_SECONDS} s")
        bench.check("during the plan")  # the console may have ended for that
    finally:
        stop(console)
        reader.join(5)
        run.results = read_results(results)
        run.transcript = "".join(output)
    run.status = console.returncode
    if console.returncode != 0:
        last = next((line for line in reversed(run.transcript.splitlines()) if line.strip()), "no output")
        run.summary.append(f"console exit status {console.returncode}: {last.strip()}")


def save_screenshot(bench: Bench, run: Run, log: Log) -> None:
    """Stage: a PNG of the bench window as the plan left it."""
    if run.screenshot is None or not bench.window:
        return
    time.sleep(REDRAW_SECONDS)
    bench.check("before the screenshot")
    done = subprocess.run(dies_with_job(signal.SIGKILL, [sys.executable, "-m", "zornkit.window_shot", bench.window,
                                                         run.screenshot]),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, env=bench.env, timeout=60)
    log.write(f"=== screenshot of window {bench.window}\n{done.stdout}{done.stderr}")
    if done.returncode == 0:
        run.summary.append(f"screenshot: {run.screenshot}")
    else:
        run.status = run.status or done.returncode
        run.summary.append(f"no screenshot: {(done.stderr.strip().splitlines() or ['no output'])[-1]}")


JOB_STAGES = [run_demo_plan, save_screenshot]


def _label(action) -> str:
    """The plan's own words for a step: its type, its main arguments and its note."""
    if not isinstance(action, dict):
        return ""
    parts = [str(action.get("type", "?"))]
    if "method" in action:
        parts.append(str(action["method"]))
    if "key" in action:
        parts.append(str(action["key"]))
    if isinstance(action.get("keys"), list):
        parts.append(" ".join(map(str, action["keys"])))
    if "id" in action:
        parts.append(f"{action['id']}={action.get('value')!r}")
    if isinstance(action.get("patches"), list):
        parts.append(", ".join(f"{p.get('id')}={p.get('value')!r}" for p in action["patches"] if isinstance(p, dict)))
    if action.get("type") == "merge_components":
        parts.append(", ".join(k for k in action if k != "type" and not str(k).startswith("_")))
    note = action.get("_说明")
    return " ".join(parts) + (f" — {note}" if note else "")


def _one_line(value) -> str:
    return json.dumps(value, ensure_ascii=False)


def _engine_outcome(reply: dict, components) -> str:
    """What the console prints for an engine request: expression, display and revision, the components set."""
    snap = reply.get("snapshot") if isinstance(reply.get("snapshot"), dict) else {}
    expression = " ".join(str(snap.get("expression_line") or "").split())
    parts = [f"算式: {expression}"] if expression else []
    parts.append(f"display={snap.get('display')!r} revision={snap.get('revision')}")
    if isinstance(components, dict):
        parts += [f"components[{key!r}]={value!r}" for key, value in components.items()]
    return "; ".join(parts)


def _outcome(record: dict) -> str:
    """One line for what became of a step."""
    outcome = record.get("outcome")
    if outcome == "reply":
        reply = record.get("reply")
        if isinstance(reply, dict) and reply.get("ok") is True and record.get("kind") in ENGINE_KINDS:
            return _engine_outcome(reply, record.get("components"))
        text = _one_line(reply)
        if len(text) > SUMMARY_WIDTH and isinstance(reply, dict):
            shown = json.dumps(reply, ensure_ascii=False, indent=2).count("\n") + 1  # as the console prints it
            return f'reply of {shown} lines, in the log ("ok": {_one_line(reply.get("ok"))})'
        return text
    if outcome == "stream_done":
        return f"full: {record.get('full')}"
    if outcome == "slept":
        seconds = record.get("seconds")
        return f"sleep {seconds:.3f}s" if isinstance(seconds, (int, float)) else "sleep"
    if outcome == "noop":
        return ""
    if outcome == "unexpected":
        return f"unexpected message: {_one_line(record.get('reply'))}"
    word = FAILURES.get(outcome, str(outcome))
    return f"{word}: {record['error']}" if record.get("error") else word


def summarize(results: list[dict], plan: dict) -> list[str]:
    """One line per step the console ran, labelled from the plan, with a line for its outcome."""
    actions = plan.get("actions") if isinstance(plan.get("actions"), list) else []
    lines = []
    for record in results:
        index = record.get("step")
        if not isinstance(index, int):
            continue
        action = actions[index - 1] if 0 < index <= len(actions) else None
        lines.append(f"[{index}/{record.get('steps')}] {_label(action) or record.get('kind', '?')}")
        outcome = _outcome(record)
        if outcome:
            lines.append("      " + (outcome if len(outcome) <= SUMMARY_WIDTH else outcome[: SUMMARY_WIDTH - 1] + "…"))
    if not any(record.get("done") is True for record in results):
        lines.append("the plan did not run to its end")
    return lines


def failed_steps(results: list[dict], plan: dict) -> str | None:
    """How many steps failed (not sent, refused, answered "ok": false, ...) and how many did not run, of
    the plan's steps (as the console counted them); None when every step ran and succeeded."""
    steps = [record for record in results if isinstance(record.get("step"), int)]
    actions = plan.get("actions") if isinstance(plan.get("actions"), list) else []
    total = next((record["steps"] for record in steps if isinstance(record.get("steps"), int)), len(actions))
    failed = sum(record.get("outcome") not in SUCCEEDED or (record.get("outcome") == "reply" and (
        not isinstance(record.get("reply"), dict) or record["reply"].get("ok") is not True)) for record in steps)
    done = any(record.get("done") is True for record in results)
    missing = 0 if done else max(total - len({record["step"] for record in steps}), 0)
    if not failed and not missing and done:
        return None
    return f"{failed} of {total} steps failed" + (f", {missing} did not run" if missing else "")


def make_log_folder(folder: Path) -> None:
    """The log folder, made when missing; what stands in its way is told in the job's words."""
    try:
        folder.mkdir(parents=True, exist_ok=True)
    except OSError as exc:
        file = next((path for path in (folder, *folder.parents) if path.exists() and not path.is_dir()), None)
        if file == folder:
            raise JobError(f"the log folder {folder} is a file") from exc
        why = f"{file} is a file" if file is not None else exc.strerror or str(exc)
        raise JobError(f"cannot make the log folder {folder}: {why}") from exc


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="run", description="The main job: the demo plan against a fresh bench")
    parser.add_argument("--screen-spec", metavar="PATH", help="screen spec of bench and console (default: bundled)")
    parser.add_argument("--log-dir", default="logs", help="folder of the job's log file (default logs)")
    parser.add_argument("--screenshot", metavar="PATH", type=Path, help="save a PNG of the final bench window here")
    args = parser.parse_args(argv)
    # An empty name would put the log into the working directory (the repository for scripts/run).
    if not args.log_dir.strip():
        print("run: --log-dir needs a folder name (the default is logs)", file=sys.stderr)
        return 2
    if args.screenshot is not None and (problem := png_name_problem(str(args.screenshot))):
        print(f"run: --screenshot: {problem}", file=sys.stderr)
        return 2
    # Absolute: the job may be started from anywhere, and scripts/run moves to the repository first.
    log_dir = Path(args.log_dir).absolute()
    screenshot = args.screenshot.absolute() if args.screenshot is not None else None
    with ending_on_signals():
        try:
            return _job(args.screen_spec, log_dir, screenshot)
        except Ended as end:  # one that came after the job had told how it ended
            return 128 + end.signum


def _job(screen_spec: str | None, log_dir: Path, screenshot: Path | None) -> int:
    log = run = stopped = None
    started = False
    try:
        try:
            make_log_folder(log_dir)
            plan_path, plan = load_plan()
            launch.raise_noted_interrupt()  # one that code on the way swallowed ends the job here, or below
            log = Log(*open_log(log_dir))
            run = Run(log.path, plan, screenshot, screen_spec)
            with Workspace() as run.folder:
                # Without a display the job starts an X server of its own.
                x_server = XServer(run.folder) if not os.environ.get("DISPLAY") else contextlib.nullcontext()
                with x_server:
                    env = x_server.env() if isinstance(x_server, XServer) else dict(os.environ)
                    bench = Bench(["--screen-spec", screen_spec] if screen_spec is not None else [], env=env)
                    try:
                        with bench:
                            started = True
                            print(f"bench: {bench.url}")
                            print(f"plan: {len(plan.get('actions') or [])} steps from {plan_path}", flush=True)
                            for stage in JOB_STAGES:
                                launch.raise_noted_interrupt()
                                stage(bench, run, log)
                            launch.raise_noted_interrupt()
                    finally:
                        by_job = " (stopped by the job)" if bench.stopped_by_job else ""
                        log.write(f"=== bench output{by_job}\n" + "".join(bench.lines))
                        if isinstance(x_server, XServer):
                            log.write(f"=== X server {x_server.display} output\n" + "".join(x_server.lines))
        except (JobError, OSError, subprocess.SubprocessError) as exc:
            print(f"run: {exc}", file=sys.stderr, flush=True)
            if not started:
                return _ended(log, 1, str(exc))
            run.status, stopped = 1, str(exc)
        except KeyboardInterrupt:
            print("run: interrupted", file=sys.stderr)
            return _ended(log, 130, "interrupted (Ctrl-C)")
        except Ended as end:
            print(f"run: ended by {end.name}", file=sys.stderr)
            return _ended(log, 128 + end.signum, f"ended by {end.name}")
        tally = failed_steps(run.results, run.plan)
        status = 0 if run.status == 0 and tally is None else 1
        _ended(log, status, "; ".join(filter(None, [stopped, tally])) or "every step succeeded")
    finally:
        if log is not None:
            log.close()
    print("\n".join(summarize(run.results, run.plan) + run.summary + ([tally] if tally else [])))
    if log.failure is not None:
        print(f"run: cannot write the log file {log.path}: {log.failure.strerror or log.failure}", file=sys.stderr)
        return 1
    print(f"full output: {log.path}")
    return status


def _ended(log: Log | None, status: int, how: str) -> int:
    """Writes how the job ended into its log; the job's exit status."""
    if log is not None:
        log.write(f"=== run ended: {how}; exit status {status}\n")
    return status


if __name__ == "__main__":
    from zornkit.programs import main_job

    sys.exit(main_job())
