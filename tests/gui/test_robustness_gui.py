"""Generated hostile input against the GUI half, short runs of tests/gui_fuzz.py
(scripts/fuzz_gui runs them long): hostile values through the widget modules,
each case in a process of its own, end in a result or a Python exception, never
a crash, a SystemError or an X error; hostile frames leave the windowed bench
answering a press after each batch."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys

FUZZ = pathlib.Path(__file__).resolve().parents[1] / "gui_fuzz.py"
# scripts/sanitize raises these counts with ZK_EXAMPLES
VALUES = dict(max_examples=30)
FRAMES = dict(max_examples=150)


def fuzz(*args):
    done = subprocess.run([sys.executable, FUZZ, *map(str, args)], capture_output=True, text=True, timeout=900,
                          env=os.environ)
    assert done.returncode == 0, done.stdout + done.stderr[-3000:]
    return done.stdout


def test_hostile_values_through_the_widget_modules():
    out = fuzz("values", VALUES["max_examples"], "--seed", 1, "--jobs", 2, "--batch", 20)
    assert "findings: 0" in out


def test_hostile_frames_leave_the_windowed_bench_answering():
    out = fuzz("frames", FRAMES["max_examples"], "--seed", 1, "--batch", 30)
    assert f"frames: {FRAMES['max_examples']} frames" in out and "findings: 0" in out
