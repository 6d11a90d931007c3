"""Log hub and file sinks: delivery order, dropped failures, attach/detach, close, the log line, threads."""

from __future__ import annotations

import gc
import re
import threading
import weakref

import pytest

from zornkit.trace_hub import FileLogSinks, LogHub, LogSink

LINE = re.compile(r"^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] (.*)$")
KINDS = [("log_input", "input", "write_input"), ("log_output", "output", "write_output"),
         ("log_operation", "operation", "write_operation")]


class ListSink:
    """A sink that records (operation, line) into a shared event list."""

    def __init__(self, events, name="sink"):
        self.events, self.name = events, name

    def write_input(self, line):
        self.events.append((self.name, "write_input", line))

    def write_output(self, line):
        self.events.append((self.name, "write_output", line))

    def write_operation(self, line):
        self.events.append((self.name, "write_operation", line))


class FailingSink(LogSink):
    def write_input(self, line):
        raise OSError("disk full")

    def close(self):
        raise OSError("cannot close")


def records(path):
    """Texts of the log lines of a file (time prefix checked and cut off)."""
    out = []
    for raw in path.read_text(encoding="utf-8").splitlines():
        match = LINE.match(raw)
        assert match, raw
        out.append(match.group(1))
    return out


# ---- hub ---------------------------------------------------------------------------------


@pytest.mark.parametrize("operation, kind, method", KINDS)
def test_hooks_then_sinks_in_attachment_order(operation, kind, method):
    events = []
    hub = LogHub()
    hub.attach_sink(ListSink(events, "s1"))
    hub.attach_hook(lambda k, line: events.append(("h1", k, line)))
    hub.attach_sink(ListSink(events, "s2"))
    hub.attach_hook(lambda k, line: events.append(("h2", k, line)))
    assert getattr(hub, operation)("文本") is None
    assert events == [("h1", kind, "文本"), ("h2", kind, "文本"), ("s1", method, "文本"), ("s2", method, "文本")]


def test_failing_hooks_and_sinks_are_dropped():
    events = []
    hub = LogHub()

    def bad_hook(kind, line):
        raise RuntimeError("hook")

    hub.attach_hook(bad_hook)
    hub.attach_hook(lambda k, line: events.append(("hook", k, line)))
    hub.attach_sink(FailingSink())
    hub.attach_sink(object())  # no write operation at all
    hub.attach_sink(ListSink(events))
    hub.log_input("x")
    assert events == [("hook", "input", "x"), ("sink", "write_input", "x")]


def test_interrupts_from_a_hook_are_not_swallowed():
    hub = LogHub()

    def stop(kind, line):
        raise KeyboardInterrupt

    hub.attach_hook(stop)
    with pytest.raises(KeyboardInterrupt):
        hub.log_operation("x")
    assert not hub._lock.locked()


@pytest.mark.parametrize("operation", ["log_input", "log_output", "log_operation"])
def test_line_must_be_text(operation):
    with pytest.raises(TypeError, match="^line must be a str, not bytes$"):
        getattr(LogHub(), operation)(b"x")


def test_attach_once_detach_fully_and_ignore_unknown():
    events = []
    hub = LogHub()
    sink = ListSink(events)
    hub.attach_sink(sink)
    hub.attach_sink(sink)

    class Owner:
        def hook(self, kind, line):
            events.append(("hook", kind, line))

    owner = Owner()
    hub.attach_hook(owner.hook)
    hub.attach_hook(owner.hook)  # a new bound method of the same object: the same hook
    hub.log_output("once")
    assert events == [("hook", "output", "once"), ("sink", "write_output", "once")]

    hub.detach_sink(sink)
    hub.detach_hook(owner.hook)
    hub.detach_sink(ListSink(events))
    hub.detach_hook(print)
    hub.log_output("gone")
    assert len(events) == 2 and hub._sinks == [] and hub._hooks == []


def test_hook_detaching_itself_still_sees_the_current_line():
    events = []
    hub = LogHub()

    def once(kind, line):
        events.append(("once", line))
        hub.detach_hook(once)
        hub.log_operation("nested")  # the hub is not locked while hooks run

    hub.attach_hook(once)
    hub.attach_sink(ListSink(events))
    hub.log_operation("first")
    hub.log_operation("second")
    assert events == [("once", "first"), ("sink", "write_operation", "nested"),
                      ("sink", "write_operation", "first"), ("sink", "write_operation", "second")]


def test_constructor_lists_are_taken_as_given():
    sinks, hooks = [], []
    hub = LogHub(sinks, hooks)
    assert hub._sinks is sinks and hub._hooks is hooks
    assert LogHub()._lock is not LogHub()._lock
    with pytest.raises(TypeError, match="_sinks"):
        LogHub(())


def test_emit_names_the_sink_operation():
    events = []
    hub = LogHub([ListSink(events)])
    hub._emit("custom", "x", "write_output")
    assert events == [("sink", "write_output", "x")]


def test_close_closes_sinks_empties_the_hub_and_stays_usable(tmp_path):
    events = []
    files = FileLogSinks(tmp_path)
    no_close = ListSink(events, "no_close")
    hub = LogHub()
    for sink in (FailingSink(), files, no_close):
        hub.attach_sink(sink)
    hub.attach_hook(lambda k, line: events.append(("hook", line)))

    hub.close()
    assert files._input_fp.closed and files._output_fp.closed and files._op_fp.closed
    assert hub._sinks == [] and hub._hooks == []
    hub.log_input("nobody")
    hub.close()
    assert events == []

    hub.attach_sink(no_close)
    hub.log_input("later")
    assert events == [("no_close", "write_input", "later")]


def test_hub_in_a_reference_cycle_is_collected():
    class Holder:
        def hook(self, kind, line):
            pass

    holder = Holder()
    holder.hub = LogHub()
    holder.hub.attach_hook(holder.hook)
    ref = weakref.ref(holder)
    del holder
    gc.collect()
    assert ref() is None


# ---- file sinks ---------------------------------------------------------------------------------


def test_file_sink_creates_parents_and_appends(tmp_path):
    root = tmp_path / "a" / "b" / "logs"
    sink = FileLogSinks(root)
    sink.write_input("one")
    sink.close()
    sink = FileLogSinks(str(root))
    assert sink.root_logs == str(root)
    sink.write_input("two")
    sink.write_output("out")
    sink.close()
    assert records(root / "input.log") == ["one", "two"]
    assert records(root / "output.log") == ["out"]
    assert (root / "operation.log").read_text() == ""


@pytest.mark.parametrize(
    "text, written",
    [
        ("", "] \n"),
        ("a\nb", "] a\nb\n"),
        ("中文 \"q\"", "] 中文 \"q\"\n"),
        ("bad \ud800 char", "] bad \\ud800 char\n"),  # escaped, the record kept
    ],
)
def test_log_line_form(tmp_path, text, written):
    sink = FileLogSinks(tmp_path)
    sink.write_operation(text)
    content = (tmp_path / "operation.log").read_text(encoding="utf-8")
    assert re.fullmatch(r"\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}" + re.escape(written), content)


def test_every_record_is_flushed_at_once(tmp_path):
    sink = FileLogSinks(tmp_path)
    hub = LogHub([sink])
    hub.log_input("now")
    # Read through a separate handle while the sink stays open.
    assert records(tmp_path / "input.log") == ["now"]


def test_closed_sink_fails_directly_but_not_through_a_hub(tmp_path):
    sink = FileLogSinks(tmp_path)
    sink.close()
    sink.close()
    with pytest.raises(ValueError):
        sink.write_input("x")
    LogHub([sink]).log_input("x")


def test_sink_on_a_file_path_fails(tmp_path):
    (tmp_path / "taken").write_text("")
    with pytest.raises(FileExistsError):
        FileLogSinks(tmp_path / "taken")


def test_records_of_the_three_kinds_from_many_threads(tmp_path):
    hub = LogHub()
    hub.attach_sink(FileLogSinks(tmp_path))
    threads_n, per_thread = 8, 150
    start = threading.Barrier(threads_n)

    def work(t):
        start.wait()
        for i in range(per_thread):
            body = f"t{t}-{i}-" + "x" * (i % 40)
            hub.log_input("in " + body)
            hub.log_output("out " + body)
            hub.log_operation("op " + body)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(threads_n)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    hub.close()

    expected = {f"t{t}-{i}-" + "x" * (i % 40) for t in range(threads_n) for i in range(per_thread)}
    for name, prefix in (("input.log", "in "), ("output.log", "out "), ("operation.log", "op ")):
        lines = records(tmp_path / name)
        assert len(lines) == len(expected)
        assert {line.removeprefix(prefix) for line in lines} == expected
        # Each thread's lines stand in the order it logged them.
        for t in range(threads_n):
            mine = [int(line.split("-")[1]) for line in lines if line.startswith(f"{prefix}t{t}-")]
            assert mine == list(range(per_thread))
