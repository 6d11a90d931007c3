"""The main job (scripts/run): the bench with its window on a free loopback port,
the console's demo test plan against it, a PNG of the final window, the full
output kept in a log file and a summary per plan step printed.

    python -m zornkit.main_job [--screen-spec PATH] [--log-dir logs] [--screenshot PATH]

The job is a list of stages (JOB_STAGES) run in order against one started bench.
"""

from __future__ import annotations

import argparse
import importlib
import itertools
import json
import os
import re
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
PLAN_SECONDS = 300
SUMMARY_WIDTH = 150
CONSOLE = "import sys; from zornkit.launch import console; sys.exit(console())"
_LISTENING = re.compile(r"^bench listening on (ws://\S+)$")
_WINDOW = re.compile(r"^bench window shown .*\(window (0x[0-9a-fA-F]+)\)$")
# The bench's line for a display it cannot open: its advice (--headless) is no option of the job.
_NO_DISPLAY = re.compile("bench_launcher: "
                         + re.escape(NO_DISPLAY).replace(re.escape("{reason}"), "(?P<reason>.*)"))
REDRAW_SECONDS = 0.5  # the window redraws from the engine on its next refresh tick
# Steps whose reply is a snapshot of the engine, summarised as the console prints it.
ENGINE_KINDS = ("press", "sequence", "set_by_id", "merge_components", "reset", "engine_invoke")
FAILURES = {"not_sent": "not sent", "request_lost": "request lost", "bad_reply": "bad reply",
            "connection_lost": "connection lost", "stream_broken": "stream broken", "invalid": "invalid action",
            "request_too_large": "request too large"}


class JobError(Exception):
    """The job cannot go on; told in one line."""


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

    def __enter__(self) -> Bench:
        self._proc = subprocess.Popen(self.args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                      encoding="utf-8", errors="replace", env=self.env, stdin=subprocess.DEVNULL)
        reader = threading.Thread(target=self._read, daemon=True)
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

    def _not_started(self) -> str:
        """Why the bench did not start, with advice that names only what the job takes."""
        last = self.lines[-1].strip() if self.lines else "no output"
        if not (match := _NO_DISPLAY.fullmatch(last)):
            return f"the bench did not start: {last}"
        if (self.env if self.env is not None else os.environ).get("DISPLAY"):
            advice = "unset DISPLAY to let scripts/run start an X server of its own"
        else:
            advice = "start the job with scripts/run, which starts an X server of its own"
        return f"the bench cannot open its window ({match['reason']}); {advice}"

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
        if self._proc.poll() is None:
            self._proc.terminate()
            try:
                self._proc.wait(10)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()

    def __exit__(self, *exc) -> None:
        self._stop()


@dataclass
class Run:
    """What the job did: the log file, the console's exit status, output and step results, the plan that
    labels the steps."""

    log_path: Path
    plan: dict
    screenshot: Path | None = None
    screen_spec: str | None = None  # bench and console read the same spec (the bundled one without)
    status: int = 0
    transcript: str = ""
    results: list[dict] = field(default_factory=list)
    summary: list[str] = field(default_factory=list)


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


def run_demo_plan(bench: Bench, run: Run, log) -> None:
    """Stage: the console's demo plan, its whole output into the log; summarised per step from the
    console's own results file."""
    log.write(f"=== console --demo-tests --test-only {bench.url}\n")
    log.flush()
    start = os.fstat(log.fileno()).st_size
    with tempfile.TemporaryDirectory(prefix="zornkit-run-") as folder:
        results = Path(folder) / "results.jsonl"
        spec = ["--screen-spec", run.screen_spec] if run.screen_spec is not None else []
        done = subprocess.run([sys.executable, "-c", CONSOLE, *spec, "--demo-tests", "--test-only",
                               "--results-json", str(results), bench.url],
                              stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=bench.env,
                              timeout=PLAN_SECONDS)
        run.results = read_results(results)
    with open(run.log_path, encoding="utf-8", errors="replace") as out:
        out.seek(start)
        run.transcript = out.read()
    run.status = done.returncode
    run.summary += summarize(run.results, run.plan)
    if done.returncode != 0:
        last = next((line for line in reversed(run.transcript.splitlines()) if line.strip()), "no output")
        run.summary.append(f"console exit status {done.returncode}: {last.strip()}")


def save_screenshot(bench: Bench, run: Run, log) -> None:
    """Stage: a PNG of the bench window as the plan left it."""
    if run.screenshot is None or not bench.window:
        return
    time.sleep(REDRAW_SECONDS)
    done = subprocess.run([sys.executable, "-m", "zornkit.window_shot", bench.window, str(run.screenshot)],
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
    try:
        make_log_folder(log_dir)
        plan_path, plan = load_plan()
        launch.raise_noted_interrupt()  # one that code on the way swallowed ends the job here, or below
        log_path, log_file = open_log(log_dir)
        run = Run(log_path, plan, args.screenshot, args.screen_spec)
        bench = Bench(["--screen-spec", args.screen_spec] if args.screen_spec is not None else [], env=dict(os.environ))
        with log_file as log:
            try:
                with bench:
                    print(f"bench: {bench.url}")
                    print(f"plan: {len(plan.get('actions') or [])} steps from {plan_path}", flush=True)
                    for stage in JOB_STAGES:
                        launch.raise_noted_interrupt()
                        stage(bench, run, log)
                    launch.raise_noted_interrupt()
            finally:
                log.write("=== bench output\n" + "".join(bench.lines))
    except (JobError, OSError, subprocess.SubprocessError) as exc:
        print(f"run: {exc}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("run: interrupted", file=sys.stderr)
        return 130
    print("\n".join(run.summary))
    print(f"full output: {log_path}")
    return 0 if run.status == 0 and all("did not run" not in line for line in run.summary) else 1


if __name__ == "__main__":
    sys.exit(main())
