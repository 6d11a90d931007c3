"""The main job's summary of a console transcript, and its exits."""

import pytest

from zornkit import main_job

PLAN = {"actions": [
    {"type": "ping", "_说明": "check"},
    {"type": "set_by_id", "patches": [{"id": "a", "value": 1}, {"id": "b", "value": "x"}]},
    {"type": "gui"},
    {"type": "engine_invoke", "method": "snapshot"},
]}

TRANSCRIPT = """banner line
--- 开始跑测试 JSON（共 4 步）: plan.json
[1/4] # check
[1/4] ping → {"ok": true, "type": "pong"}
[2/4] set_by_id
     算式: 1 +   2
     components['a']=1
[3/4] gui:
{
  "ok": true,
  "gui": {}
}
[4/4] engine_invoke
     → {'ok': False, 'error': 'engine_invoke 只允许 method: press'}
actions[4] 无效
"""


def test_summary_per_step():
    assert main_job.summarize(TRANSCRIPT, PLAN) == [
        "[1/4] ping — check",
        '      {"ok": true, "type": "pong"}',
        "[2/4] set_by_id a=1, b='x'",
        "      算式: 1 + 2; components['a']=1",
        "[3/4] gui",
        '      reply of 4 lines, in the log ("ok": true)',
        "[4/4] engine_invoke snapshot",
        "      {'ok': False, 'error': 'engine_invoke 只允许 method: press'}",
        "the plan did not run to its end",
    ]
    # steps beyond the plan read (or no plan at all) are labelled from the transcript
    assert main_job.summarize("[1/1] ping → pong\n--- 测试 JSON 跑完\n", {})[:1] == ["[1/1] ping → pong"]


def test_interrupt_and_failure_are_one_line(monkeypatch, tmp_path, capsys):
    def interrupted():
        raise KeyboardInterrupt

    monkeypatch.setattr(main_job, "load_plan", interrupted)
    assert main_job.main(["--log-dir", str(tmp_path)]) == 130
    assert capsys.readouterr().err == "run: interrupted\n"

    blocked = tmp_path / "file"
    blocked.write_text("")
    assert main_job.main(["--log-dir", str(blocked / "sub")]) == 1
    assert capsys.readouterr().err.startswith("run: [Errno 20] Not a directory")


def test_a_bench_that_does_not_start_is_one_line(tmp_path):
    with pytest.raises(main_job.JobError) as failed:
        with main_job.Bench(["--screen-spec", str(tmp_path / "none.json")]):
            pass
    assert str(failed.value).startswith("the bench did not start: bench_launcher: ")
    assert "none.json" in str(failed.value) and "\n" not in str(failed.value)


def test_the_log_file_is_named_by_its_absolute_path(monkeypatch, tmp_path, capsys):
    class QuietBench:
        url, lines = "ws://127.0.0.1:1/ws", []

        def __init__(self, env=None):
            pass

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            return False

    monkeypatch.setattr(main_job, "load_plan", lambda: ("plan.json", {"actions": []}))
    monkeypatch.setattr(main_job, "Bench", QuietBench)
    monkeypatch.setattr(main_job, "JOB_STAGES", ())
    monkeypatch.chdir(tmp_path)
    assert main_job.main(["--log-dir", "logs"]) == 0
    named = capsys.readouterr().out.splitlines()[-1].removeprefix("full output: ")
    assert named.startswith(str(tmp_path / "logs" / "run-")) and (tmp_path / "logs" / named).is_file()
