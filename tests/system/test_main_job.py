"""The main job: its summary of the console's step results, its log file of its own, and its exits."""

import os
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from processes import children, command_line, interruptible, session_members
from zornkit import main_job

REPO = Path(__file__).resolve().parents[2]

PLAN = {"actions": [
    {"type": "ping", "_说明": "check"},
    {"type": "set_by_id", "patches": [{"id": "a", "value": 1}, {"id": "b", "value": "x"}]},
    {"type": "gui"},
    {"type": "engine_invoke", "method": "snapshot"},
]}

SNAP = {"expression_line": "1 +   2", "display": "3", "revision": 4}
RESULTS = [
    {"step": 1, "steps": 4, "kind": "ping", "outcome": "reply", "reply": {"ok": True, "type": "pong"}},
    {"step": 2, "steps": 4, "kind": "set_by_id", "outcome": "reply", "reply": {"ok": True, "snapshot": SNAP},
     "components": {"a": 1, "b": "x"}},
    {"step": 3, "steps": 4, "kind": "gui", "outcome": "reply", "reply": {"ok": True, "gui": {"tree": "x" * 200}}},
    {"step": 4, "steps": 4, "kind": "engine_invoke", "outcome": "reply",
     "reply": {"ok": False, "error": "engine_invoke 只允许 method: press"}},
]


@pytest.mark.parametrize("results, tail", [
    (RESULTS, ["the plan did not run to its end"]),  # the console stopped after step 4
    (RESULTS + [{"done": True}], []),
])
def test_summary_per_step(results, tail):
    assert main_job.summarize(results, PLAN) == [
        "[1/4] ping — check",
        '      {"ok": true, "type": "pong"}',
        "[2/4] set_by_id a=1, b='x'",
        "      算式: 1 + 2; display='3' revision=4; components['a']=1; components['b']='x'",
        "[3/4] gui",
        '      reply of 6 lines, in the log ("ok": true)',
        "[4/4] engine_invoke snapshot",
        '      {"ok": false, "error": "engine_invoke 只允许 method: press"}',
    ] + tail


@pytest.mark.parametrize("record, shown", [
    ({"kind": "display_stream", "outcome": "stream_done", "full": "12"}, ["      full: 12"]),
    ({"kind": "sleep", "outcome": "slept", "seconds": 0.05}, ["      sleep 0.050s"]),
    ({"kind": "noop", "outcome": "noop"}, []),
    ({"kind": "press", "outcome": "request_lost", "error": "未重发"}, ["      request lost: 未重发"]),
    ({"kind": "press", "outcome": "connection_lost"}, ["      connection lost"]),
    ({"kind": "sequence", "outcome": "request_too_large", "error": "(WebSocket 1009)"},
     ["      request too large: (WebSocket 1009)"]),
    ({"outcome": "invalid", "error": "actions[0] 无效: x"}, ["      invalid action: actions[0] 无效: x"]),
    ({"kind": "display_stream", "outcome": "unexpected", "reply": {"ok": True}}, ['      unexpected message: {"ok": true}']),
])
def test_summary_of_each_outcome(record, shown):
    # steps beyond the plan read (or no plan at all) are labelled by their kind
    assert main_job.summarize([{"step": 1, "steps": 1, **record}, {"done": True}], {}) == [
        f"[1/1] {record.get('kind', '?')}"] + shown


def test_results_cut_short_are_read_up_to_the_last_whole_line(tmp_path):
    path = tmp_path / "r.jsonl"
    assert main_job.read_results(path) == []
    path.write_text('{"step": 1}\n[2]\n{"step": 2, "ki', encoding="utf-8")
    assert main_job.read_results(path) == [{"step": 1}]


def test_interrupt_is_one_line(monkeypatch, tmp_path, capsys):
    def interrupted():
        raise KeyboardInterrupt

    monkeypatch.setattr(main_job, "load_plan", interrupted)
    assert main_job.main(["--log-dir", str(tmp_path)]) == 130
    assert capsys.readouterr().err == "run: interrupted\n"


@pytest.mark.parametrize("argv, said", [
    # an empty name would write the log into the working directory, the repository for scripts/run
    (["--log-dir", ""], "run: --log-dir needs a folder name (the default is logs)\n"),
    (["--log-dir", "  "], "run: --log-dir needs a folder name (the default is logs)\n"),
    # the picture is a PNG, whatever the name says
    (["--screenshot", "shot.jpg"], "run: --screenshot: the picture is a PNG: its file name must end in .png, not 'shot.jpg'\n"),
    (["--screenshot", "shot.JPEG"], "run: --screenshot: the picture is a PNG: its file name must end in .png, not 'shot.JPEG'\n"),
    (["--screenshot", "shot"], "run: --screenshot: the picture is a PNG: its file name must end in .png, not 'shot'\n"),
])
def test_names_the_job_cannot_use_are_refused_before_it_starts(monkeypatch, tmp_path, capsys, argv, said):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(main_job, "Bench", None)  # never reached
    assert main_job.main(argv) == 2
    assert capsys.readouterr().err == said and list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("log_dir, said", [
    ("file", "run: the log folder {tmp}/file is a file\n"),
    ("file/sub", "run: cannot make the log folder {tmp}/file/sub: {tmp}/file is a file\n"),
], ids=["the folder", "a folder above it"])
def test_a_file_in_place_of_the_log_folder_is_told_as_such(tmp_path, capsys, log_dir, said):
    (tmp_path / "file").write_text("")
    assert main_job.main(["--log-dir", str(tmp_path / log_dir)]) == 1
    assert capsys.readouterr().err == said.format(tmp=tmp_path)


def test_a_window_that_cannot_open_gets_the_jobs_own_advice(monkeypatch, tmp_path, capsys):
    # The bench's own advice (--headless) names an option the job does not take.
    monkeypatch.setenv("DISPLAY", ":12345")
    advice = "unset DISPLAY to let scripts/run start an X server of its own"
    assert main_job.main(["--log-dir", str(tmp_path)]) == 1
    err = capsys.readouterr().err
    assert err.startswith("run: the bench cannot open its window (") and err.endswith(f"); {advice}\n"), err
    assert err.count("\n") == 1 and "headless" not in err


@pytest.mark.parametrize("reader_delay", [0, 0.5], ids=["reader on time", "reader behind the exit"])
def test_a_bench_that_does_not_start_is_one_line(monkeypatch, tmp_path, reader_delay):
    # The bench's last words may still be in the pipe when its exit is seen.
    read = main_job.Bench._read

    def late_read(self):
        time.sleep(reader_delay)
        read(self)

    monkeypatch.setattr(main_job.Bench, "_read", late_read)
    with pytest.raises(main_job.JobError) as failed:
        with main_job.Bench(["--screen-spec", str(tmp_path / "none.json")]):
            pass
    assert str(failed.value).startswith("the bench did not start: bench_launcher: ")
    assert "none.json" in str(failed.value) and "\n" not in str(failed.value)


def test_the_log_file_is_named_by_its_absolute_path(monkeypatch, tmp_path, capsys):
    class QuietBench:
        url, lines, stopped_by_job = "ws://127.0.0.1:1/ws", [], False

        def __init__(self, *args, env=None):
            pass

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            return False

    monkeypatch.setattr(main_job, "load_plan", lambda: ("plan.json", {"actions": []}))
    monkeypatch.setattr(main_job, "Bench", QuietBench)
    monkeypatch.setattr(main_job, "JOB_STAGES", [lambda bench, run, log: run.results.append({"done": True})])
    monkeypatch.chdir(tmp_path)
    assert main_job.main(["--log-dir", "logs"]) == 0
    named = capsys.readouterr().out.splitlines()[-1].removeprefix("full output: ")
    assert named.startswith(str(tmp_path / "logs" / "run-")) and (tmp_path / "logs" / named).is_file()


NEW_YEAR = (2000, 1, 1, 0, 0, 0, 5, 1, 0)


def test_each_run_gets_a_log_file_of_its_own(monkeypatch, tmp_path):
    strftime = main_job.time.strftime
    monkeypatch.setattr(main_job.time, "strftime", lambda fmt: strftime(fmt, NEW_YEAR))
    earlier = tmp_path / "run-20000101-000000.log"
    earlier.write_text("a run of the same second\n", encoding="utf-8")
    first, first_log = main_job.open_log(tmp_path)
    second, second_log = main_job.open_log(tmp_path)
    with first_log, second_log:
        first_log.write("first\n")
        second_log.write("second\n")
    assert [first.name, second.name] == ["run-20000101-000000-2.log", "run-20000101-000000-3.log"]
    assert earlier.read_text(encoding="utf-8") == "a run of the same second\n"
    assert first.read_text(encoding="utf-8") == "first\n" and second.read_text(encoding="utf-8") == "second\n"


# Two jobs started in the same second: the log name is the same for both.
SAME_SECOND = ("import sys, time; from zornkit import main_job; "
               f"time.strftime = lambda fmt, strftime=time.strftime: strftime(fmt, {NEW_YEAR}); "
               "sys.exit(main_job.main(sys.argv[1:]))")


def test_two_jobs_at_once_each_summarise_their_own_run(tmp_path):
    jobs = [subprocess.Popen([sys.executable, "-c", SAME_SECOND, "--log-dir", str(tmp_path)], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, encoding="utf-8") for _ in range(2)]
    outputs = [job.communicate(timeout=120)[0] for job in jobs]
    assert [job.returncode for job in jobs] == [0, 0], outputs
    named = {out.splitlines()[-1].removeprefix("full output: ") for out in outputs}
    assert named == {str(tmp_path / "run-20000101-000000.log"), str(tmp_path / "run-20000101-000000-2.log")}
    for out in outputs:
        lines = out.splitlines()
        steps = [line for line in lines if line.startswith("[")]
        total = len(main_job.load_plan()[1]["actions"])
        assert [line.split("]")[0] for line in steps] == [f"[{n}/{total}" for n in range(1, total + 1)]
        assert lines.count("      full: 12") == 1 and "the plan did not run to its end" not in lines


def test_scripts_run_reads_the_repositorys_spec_as_it_is_now(tmp_path):
    # scripts/run in a tree of its own whose spec was just edited (here: broken); the copy
    # installed with the package stays as it was built.
    (tmp_path / "scripts").mkdir()
    shutil.copy(REPO / "scripts" / "run", tmp_path / "scripts" / "run")
    (tmp_path / ".venv").symlink_to(Path(sys.executable).parents[1])
    spec = tmp_path / "data" / "config" / "screen_spec.json"
    spec.parent.mkdir(parents=True)
    spec.write_text("{", encoding="utf-8")
    done = subprocess.run([tmp_path / "scripts" / "run", "--log-dir", "logs"], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 1
    assert done.stderr.startswith(f"run: the bench did not start: bench_launcher: screen spec {spec}: "), done.stderr


def test_a_spec_of_ones_own_is_read_by_bench_and_console(tmp_path):
    spec = tmp_path / "mine.json"
    shutil.copy(REPO / "data" / "config" / "screen_spec.json", spec)
    done = subprocess.run([sys.executable, "-c", "import sys; from zornkit.programs import main_job; sys.exit(main_job())",
                           "--screen-spec", str(spec), "--log-dir", str(tmp_path)], capture_output=True, text=True,
                          encoding="utf-8", timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    log = Path(done.stdout.splitlines()[-1].removeprefix("full output: ")).read_text(encoding="utf-8")
    assert f"文件: {spec}\n" in log  # the console's element ids come from it
    assert f'"layout_source": "{spec}",' in log  # the gui tree of the bench's reply
    # Its "interrupted" is the job's own SIGTERM at the end, and the log says so.
    assert "=== bench output (stopped by the job)\nbench window shown" in log


@pytest.mark.parametrize("results, said", [
    (RESULTS + [{"done": True}], "1 of 4 steps failed"),  # answered "ok": false
    ([{"step": 1, "steps": 3, "outcome": "not_sent", "error": "未知元素 id: 'precision'"},
      {"step": 2, "steps": 3, "outcome": "reply", "reply": {"ok": True}},
      {"step": 3, "steps": 3, "outcome": "unexpected", "reply": {"ok": True}}, {"done": True}], "2 of 3 steps failed"),
    (RESULTS[:2], "0 of 4 steps failed, 2 did not run"),
    ([], "0 of 4 steps failed, 4 did not run"),  # the console wrote nothing: the plan tells how many
    (RESULTS[:3] + [{"done": True}], None),
])
def test_failed_steps_are_counted(results, said):
    assert main_job.failed_steps(results, PLAN) == said


def wait_until(condition, timeout: float = 20.0) -> bool:
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class Job:
    """scripts/run in a session of its own (its processes are told apart from other tests' by it), with
    its temporary folders under the test's own (TMPDIR); `own_display`: without DISPLAY, as the job
    starts its own X server then."""

    def __init__(self, tmp_path: Path, own_display: bool, wrapper: list[str] = (), args: list[str] = ()):
        self.tmp = tmp_path / "tmp"
        self.tmp.mkdir()
        self.logs = tmp_path / "logs"
        env = dict(os.environ, TMPDIR=str(self.tmp), ZORNKIT_DEBUG="", ZK_SCREENSHOT=str(tmp_path / "shot.png"))
        if own_display:
            env.pop("DISPLAY", None)
        self.proc = subprocess.Popen([*wrapper, REPO / "scripts" / "run", "--log-dir", str(self.logs), *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, encoding="utf-8",
                                     env=env, start_new_session=True, preexec_fn=interruptible)
        self.out: list[str] = []
        self._said = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self) -> None:
        for line in self.proc.stdout:
            with self._said:
                self.out.append(line)
                self._said.notify_all()
        with self._said:
            self.out.append("")
            self._said.notify_all()

    def held_in_its_plan(self, pid: int | None = None) -> int:
        """Waits until the job has started its bench and its plan, then stops it (SIGSTOP) there, so that
        what a test does next finds it in the plan; the job's pid."""
        with self._said:
            assert self._said.wait_for(lambda: any(line.startswith("plan: ") or line == "" for line in self.out), 60)
        pid = pid or self.proc.pid
        os.kill(pid, signal.SIGSTOP)
        assert any(line.startswith("plan: ") for line in self.out), self.out
        return pid

    def end(self, timeout: float = 30.0) -> tuple[int, str, str]:
        """Status, output and error output once it has ended (within `timeout`: a job that hangs fails)."""
        try:
            self.proc.wait(timeout)
        finally:
            if self.proc.poll() is None:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        with self._said:
            self._said.wait_for(lambda: "" in self.out, 10)
        return self.proc.returncode, "".join(self.out), self.proc.stderr.read()

    def left_nothing(self) -> None:
        """No process of the run is left, nor its temporary folders."""
        assert wait_until(lambda: not session_members(self.proc.pid)), [
            command_line(pid) for pid in session_members(self.proc.pid)]
        assert wait_until(lambda: not any(self.tmp.iterdir())), list(self.tmp.iterdir())

    def log_text(self) -> str:
        (log,) = self.logs.iterdir()
        return log.read_text(encoding="utf-8")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None or session_members(self.proc.pid):
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


@pytest.mark.parametrize("own_display", [True, False], ids=["own X server", "display given"])
@pytest.mark.parametrize("kill, signum, status, said", [
    (os.kill, signal.SIGINT, 130, "interrupted"),
    (os.kill, signal.SIGTERM, 143, "ended by SIGTERM"),
    (os.kill, signal.SIGHUP, 129, "ended by SIGHUP"),
    (os.kill, signal.SIGKILL, -9, None),  # no handler: what it started dies with it all the same
    (os.killpg, signal.SIGKILL, -9, None),  # the job's whole process group at once
], ids=["SIGINT", "SIGTERM", "SIGHUP", "SIGKILL", "SIGKILL to its group"])
def test_a_signal_at_the_job_leaves_nothing_of_the_run(tmp_path, own_display, kill, signum, status, said):
    with Job(tmp_path, own_display) as job:
        pid = job.held_in_its_plan()
        kill(pid, signum)
        os.kill(pid, signal.SIGCONT)
        ended, out, err = job.end()
        assert ended == status, out + err
        if said is not None:
            assert err == f"run: {said}\n"
            assert job.log_text().endswith(f"=== run ended: {said.replace('interrupted', 'interrupted (Ctrl-C)')}; "
                                           f"exit status {status}\n")
        job.left_nothing()


def test_timeout_ends_the_job_as_sigterm_does(tmp_path):
    with Job(tmp_path, own_display=True, wrapper=["timeout", "600"]) as job:
        assert wait_until(lambda: children(job.proc.pid))
        pid = job.held_in_its_plan(children(job.proc.pid)[0])
        os.kill(job.proc.pid, signal.SIGALRM)  # timeout's own clock running out: SIGTERM to the job's group
        ended, out, err = job.end()
        assert ended == 124, out + err
        assert err == "run: ended by SIGTERM\n"
        assert job.log_text().endswith("=== run ended: ended by SIGTERM; exit status 143\n")
        job.left_nothing()
        assert not os.path.exists(f"/proc/{pid}")


def test_a_bench_that_ends_mid_plan_ends_the_job_with_its_summary(tmp_path):
    with Job(tmp_path, own_display=True) as job:
        pid = job.held_in_its_plan()
        (bench,) = [child for child in children(pid) if "zornkit" in command_line(child)[1:3]]
        os.kill(bench, signal.SIGKILL)
        os.kill(pid, signal.SIGCONT)
        ended, out, err = job.end(timeout=20)  # not the plan's whole time allowed
        assert ended == 1, out + err
        assert err.startswith("run: the bench ended during the plan (killed by SIGKILL); its last lines: ")
        assert "bench listening on ws://127.0.0.1:" in err and err.count("\n") == 1
        lines = out.splitlines()
        assert "the plan did not run to its end" in lines and lines[-2].endswith(" did not run"), out
        assert lines[-1] == f"full output: {next(job.logs.iterdir())}"
        log = job.log_text()
        assert "=== run ended: the bench ended during the plan" in log
        assert "=== bench output\n" in log  # it ended on its own
        job.left_nothing()


def test_a_step_that_fails_fails_the_job(tmp_path):
    # The demo plan sets the element "precision", which this spec names otherwise.
    folder = tmp_path / "config"
    shutil.copytree(REPO / "data" / "config", folder)
    spec = folder / "screen_spec.json"
    text = spec.read_text(encoding="utf-8")
    assert text.count('"id": "precision"') == 1
    spec.write_text(text.replace('"id": "precision"', '"id": "decimals"'), encoding="utf-8")
    with Job(tmp_path, own_display=False, args=["--screen-spec", str(spec)]) as job:
        ended, out, err = job.end(timeout=120)
        lines = out.splitlines()
        assert ended == 1, out + err
        assert lines[lines.index("[6/16] set_by_id precision='4' — 设置页：精度（整数字段）") + 1].startswith(
            "      not sent: ")
        assert lines[-2:] == ["1 of 16 steps failed", f"full output: {next(job.logs.iterdir())}"]
        job.left_nothing()


def test_a_log_file_that_cannot_be_written_is_named_and_the_steps_still_summarised(monkeypatch, tmp_path, capsys):
    full = tmp_path / "logs" / "run.log"
    full.parent.mkdir()
    full.symlink_to("/dev/full")
    monkeypatch.setattr(main_job, "open_log", lambda folder: (full, open(full, "a", encoding="utf-8")))
    monkeypatch.chdir(tmp_path)
    # A screenshot named relatively is told by the full name of the file written.
    assert main_job.main(["--log-dir", "logs", "--screenshot", "shot.png"]) == 1
    out, err = capsys.readouterr()
    assert err == f"run: cannot write the log file {full}: No space left on device\n"
    lines = out.splitlines()
    assert [line.split("]")[0] for line in lines if line.startswith("[")] == [f"[{n}/16" for n in range(1, 17)]
    assert lines[-1] == f"screenshot: {tmp_path / 'shot.png'}" and (tmp_path / "shot.png").is_file()
