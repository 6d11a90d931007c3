"""Shared hub, data root, channels, record functions and the logging engine facade."""

from __future__ import annotations

import json
import os
import pathlib
import re
import threading

import pytest

from zorn_app_plugin.toolkit_driver import TkJsonEngine
from zornkit import trace_hub as th

LINE = re.compile(r"^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] (.*)$")


def read(root, name, as_json=True):
    path = root / "logs" / name
    if not path.exists():
        return []
    out = []
    for raw in path.read_text(encoding="utf-8").splitlines():
        text = LINE.match(raw).group(1)
        out.append(json.loads(text) if as_json else text)
    return out


def raw_texts(root, name):
    return read(root, name, as_json=False)


# ---- data root and the shared hub -------------------------------------------------------------


@pytest.mark.parametrize("env", [None, "", "  \t "])
def test_data_root_defaults_to_the_working_directory(tmp_path, monkeypatch, env):
    monkeypatch.chdir(tmp_path)
    if env is None:
        monkeypatch.delenv("ZOVO_VE_DIDU", raising=False)
    else:
        monkeypatch.setenv("ZOVO_VE_DIDU", env)
    assert th.resolve_data_root() == pathlib.Path(tmp_path).resolve()


def test_data_root_is_expanded_absolute_and_resolved(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.setenv("ZOVO_VE_DIDU", " ~/data ")
    assert th.resolve_data_root() == tmp_path / "home" / "data"
    assert not (tmp_path / "home").exists()  # not created here

    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "real")
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("ZOVO_VE_DIDU", "x/../link")
    assert th.resolve_data_root() == (tmp_path / "real").resolve()


def test_shared_hub_is_made_once_with_one_file_sink(root, monkeypatch, tmp_path):
    logs = th.ensure_file_logging()
    assert logs == root / "logs" and logs.is_dir()
    hub, sinks = th._hub, th._file_sinks
    assert th.get_shared_log_hub() is hub and hub._sinks == [sinks]

    monkeypatch.setenv("ZOVO_VE_DIDU", str(tmp_path / "other"))
    assert th.ensure_file_logging() == tmp_path / "other" / "logs"
    assert (tmp_path / "other" / "logs").is_dir()
    assert th._hub is hub and th._file_sinks is sinks and hub._sinks == [sinks]
    th.log_operation("still first")
    assert raw_texts(root, "operation.log") == ["still first"]


def test_concurrent_first_calls_make_one_hub_and_one_sink(root):
    start = threading.Barrier(8)
    got = []

    def first():
        start.wait()
        got.append(th.get_shared_log_hub())

    threads = [threading.Thread(target=first) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(got) == 8 and all(hub is th._hub for hub in got)
    assert th._hub._sinks == [th._file_sinks]


def test_logs_dir_that_cannot_be_made(root, monkeypatch, capsys):
    root.mkdir()
    (root / "logs").write_text("a file, not a directory")
    with pytest.raises(FileExistsError):
        th.ensure_file_logging()
    with pytest.raises(FileExistsError):
        th.log_operation("lost")
    th.log_console("shown anyway")
    assert capsys.readouterr().out == "shown anyway\n"

    (root / "logs").unlink()  # the next call tries again
    th.log_console("kept")
    assert raw_texts(root, "operation.log") == ["kept"]


def test_after_closing_the_shared_hub_nothing_is_written(root):
    th.log_operation("before")
    th.get_shared_log_hub().close()
    th.log_operation("after")
    facade = th.wrap_engine_for_logging(TkJsonEngine())
    facade.press("1")
    assert th._hub._sinks == []
    assert raw_texts(root, "operation.log") == ["before"]
    assert read(root, "input.log") == []


# ---- channels ---------------------------------------------------------------------------------------


def test_channel_scopes_nest_and_restore():
    assert th.get_log_channel() == "engine"
    with th.bench_log_channel("a") as entered:
        assert entered is None
        with th.bench_log_channel("b"):
            assert th.get_log_channel() == "b"
        assert th.get_log_channel() == "a"
    assert th.get_log_channel() == "engine"
    assert not hasattr(th._channel_local, "value")


def test_scope_left_by_an_error_restores_and_passes_it_on():
    with pytest.raises(KeyError):
        with th.bench_log_channel("http"):
            raise KeyError("x")
    assert not hasattr(th._channel_local, "value")


def test_empty_channel_means_engine_and_is_restored_as_empty():
    with th.bench_log_channel(""):
        assert th.get_log_channel() == "engine"
        with th.bench_log_channel("inner"):
            pass
        assert th._channel_local.value == ""
    assert not hasattr(th._channel_local, "value")


def test_channel_belongs_to_the_thread():
    seen = {}
    entered, release = threading.Event(), threading.Event()

    def other():
        with th.bench_log_channel("ws"):
            entered.set()
            release.wait(5)
            seen["other"] = th.get_log_channel()

    thread = threading.Thread(target=other)
    thread.start()
    entered.wait(5)
    seen["main"] = th.get_log_channel()
    release.set()
    thread.join()
    assert seen == {"main": "engine", "other": "ws"}


def test_one_scope_object_entered_again_restores_each_entry():
    scope = th.bench_log_channel("a")
    with th.bench_log_channel("outer"):
        with scope:
            with scope:
                assert th.get_log_channel() == "a"
            assert th.get_log_channel() == "a"
        assert th.get_log_channel() == "outer"
    assert not hasattr(th._channel_local, "value")

    # Shared by two threads: each leaves with what it found itself.
    entered, release = threading.Event(), threading.Event()
    seen = {}

    def other():
        with scope:
            entered.set()
            release.wait(5)
        seen["other"] = hasattr(th._channel_local, "value")

    thread = threading.Thread(target=other)
    with th.bench_log_channel("main"):
        with scope:
            thread.start()
            entered.wait(5)
        seen["main"] = th.get_log_channel()
        release.set()
        thread.join()
    assert seen == {"main": "main", "other": False}


def test_channel_must_be_text():
    with pytest.raises(TypeError, match="^channel must be a str, not NoneType$"):
        th.bench_log_channel(None)


# ---- record functions ----------------------------------------------------------------------------


def test_input_record_adds_the_channel_unless_present(root):
    payload = {"method": "x", "值": "中文"}
    th.log_input_event("gui", payload)
    th.log_input_event("gui", {"channel": None, "a": 1})
    assert payload == {"method": "x", "值": "中文"}
    assert raw_texts(root, "input.log") == [
        '{"method": "x", "值": "中文", "channel": "gui"}',
        '{"channel": null, "a": 1}',
    ]


def test_record_without_json_form_writes_nothing(root):
    with pytest.raises(TypeError):
        th.log_input_event("gui", {"v": {1, 2}})
    assert read(root, "input.log") == []


@pytest.mark.parametrize(
    "snap, expected",
    [
        ({"revision": 3, "display": "7", "expression_line": "3+4"},
         '{"channel": "c", "method": "m", "revision": 3, "display": "7", "expression_line": "3+4"}'),
        ({"revision": 1, "display": "0", "expression_line": None, "other": 1},
         '{"channel": "c", "method": "m", "revision": 1, "display": "0", "expression_line": null}'),
        ({}, '{"channel": "c", "method": "m", "revision": null, "display": null}'),
    ],
)
def test_output_record(root, snap, expected):
    th.log_output_snapshot("c", "m", snap)
    assert raw_texts(root, "output.log") == [expected]


def test_snapshot_brief_of_a_non_map_is_empty():
    class Odd:
        def snapshot(self):
            return [1]

    assert th._snapshot_brief(Odd()) == {}
    engine = TkJsonEngine()
    assert th._snapshot_brief(engine) == engine.snapshot()


@pytest.mark.parametrize(
    "call, arg",
    [(lambda: th.log_input_event(1, {}), "channel"), (lambda: th.log_input_event("c", []), "payload"),
     (lambda: th.log_output_snapshot("c", "m", None), "snap"), (lambda: th.log_operation(b"x"), "message"),
     (lambda: th.log_console(3), "message")],
)
def test_record_arguments_are_checked(root, call, arg):
    with pytest.raises(TypeError, match=f"^{arg} must be"):
        call()


# ---- engine facade ------------------------------------------------------------------------------------


def test_facade_records_press_merge_and_reset(root):
    engine = TkJsonEngine()
    facade = th.wrap_engine_for_logging(engine)
    facade.press("7")
    with th.bench_log_channel("gui"):
        facade.merge_components(entry_text="中", precision=3)
    with th.bench_log_channel("ws"):
        facade.reset_all()

    assert raw_texts(root, "input.log") == [
        '{"method": "press", "key": "7", "channel": "engine"}',
        '{"method": "merge_components", "kwargs": {"entry_text": "中", "precision": 3}, "channel": "gui"}',
        '{"method": "reset_all", "channel": "ws"}',
    ]
    assert raw_texts(root, "output.log") == [
        '{"channel": "engine", "method": "press", "revision": 1, "display": "7", "expression_line": "7"}',
        '{"channel": "gui", "method": "merge_components", "revision": 2, "display": "7", "expression_line": "7"}',
        '{"channel": "ws", "method": "reset_all", "revision": 3, "display": "0", "expression_line": ""}',
    ]


def test_merge_masks_auth_and_secret_values(root):
    engine = TkJsonEngine()
    engine._auth_component_keys = ("login_user",)
    facade = th.wrap_engine_for_logging(engine)
    facade.merge_components(login_user="bob", user_Password="pw", api_token="t", client_secret="s", note="n")
    assert read(root, "input.log")[0]["kwargs"] == {
        "login_user": "***", "user_Password": "***", "api_token": "***", "client_secret": "***", "note": "n",
    }
    assert engine._components["login_user"] == "bob" and engine._components["user_Password"] == "pw"
    assert "bob" not in (root / "logs" / "input.log").read_text(encoding="utf-8")


SECRET_NAMES = ["auth", "Authorization", "api_key", "APIKEY", "credentials", "passcode", "passwd", "private_key",
                "refresh_TOKEN", "clientSecret"]


def test_secrets_are_masked_by_name_at_every_depth(root):
    payload = {
        "method": "login", "key": "7", "note": "clear", **{name: "s3" for name in SECRET_NAMES},
        "login": {"password": "pw", "user": "bob", "rows": [{"token": "t", "id": 1}, ("x", {"Auth": "a"})]},
    }
    before = json.dumps(payload)
    th.log_input_event("ws", payload)
    th.wrap_engine_for_logging(TkJsonEngine()).merge_components(note={"api_key": "k", "keep": 1}, auth_pin="1234")
    th.log_output_snapshot("ws", "press", {"revision": 1, "display": "0",
                                           "expression_line": {"credential": "c", "text": "1+1"}})

    first, merged = read(root, "input.log")
    assert first == {
        "method": "login", "key": "7", "note": "clear", **{name: "***" for name in SECRET_NAMES},
        "login": {"password": "***", "user": "bob", "rows": [{"token": "***", "id": 1}, ["x", {"Auth": "***"}]]},
        "channel": "ws",
    }
    assert merged["kwargs"] == {"note": {"api_key": "***", "keep": 1}, "auth_pin": "***"}
    assert read(root, "output.log")[-1]["expression_line"] == {"credential": "***", "text": "1+1"}
    assert json.dumps(payload) == before  # the caller's map is not changed
    logged = (root / "logs" / "input.log").read_text(encoding="utf-8")
    assert all(secret not in logged for secret in ("s3", "pw", "1234", '"k"'))


def test_masking_keeps_the_encoders_errors(root):
    cyclic = {"a": []}
    cyclic["a"].append(cyclic)
    with pytest.raises(ValueError, match="Circular reference"):
        th.log_input_event("ws", cyclic)
    with pytest.raises(TypeError):
        th.log_input_event("ws", {"rows": {1, 2}})
    assert read(root, "input.log") == []


def test_facade_returns_nothing_and_passes_other_members_through(root):
    class Engine(TkJsonEngine):
        def press(self, key):
            super().press(key)
            return "result"

    engine = Engine()
    facade = th.LoggingEngineFacade(engine)
    assert facade.press("5") is None
    assert facade.snapshot()["display"] == "5" and facade._revision == 1
    assert len(read(root, "input.log")) == 1  # snapshot() is not recorded
    with pytest.raises(AttributeError, match="no_such_member"):
        facade.no_such_member
    with pytest.raises(AttributeError):
        facade._revision = 9
    assert engine._revision == 1
    other = TkJsonEngine()
    facade._inner = other
    assert facade._inner is other
    assert th.wrap_engine_for_logging(facade) is facade
    with pytest.raises(TypeError):
        facade.merge_components({"a": 1})  # keyword arguments only


def test_engine_failure_passes_through_after_the_input_record(root):
    class Engine(TkJsonEngine):
        def reset_all(self):
            raise RuntimeError("engine down")

    facade = th.wrap_engine_for_logging(Engine())
    with pytest.raises(RuntimeError, match="engine down"):
        facade.reset_all()
    assert [r["method"] for r in read(root, "input.log")] == ["reset_all"]
    assert read(root, "output.log") == []


LOST = "trace_hub: a record of {} was not written (the engine was called all the same; told once per cause): {}\n"


def test_engine_call_happens_when_a_record_cannot_be_made(root, capsys):
    engine = TkJsonEngine()
    facade = th.wrap_engine_for_logging(engine)
    facade.merge_components(tree_rows={1, 2})  # no JSON form
    facade.merge_components(tree_rows={3})  # the same cause: not told again
    facade.merge_components(tree_rows=frozenset())  # another cause
    assert engine._components["tree_rows"] == frozenset()
    assert read(root, "input.log") == []
    assert [r["method"] for r in read(root, "output.log")] == ["merge_components"] * 3
    assert capsys.readouterr().err == (
        LOST.format("input.log", "TypeError: Object of type set is not JSON serializable")
        + LOST.format("input.log", "TypeError: Object of type frozenset is not JSON serializable"))

    class BadSnapshot(TkJsonEngine):
        def snapshot(self):
            return {"revision": object(), "display": "0"}

    bad = BadSnapshot()
    th.wrap_engine_for_logging(bad).press("1")
    assert bad._revision == 1
    assert capsys.readouterr().err == LOST.format("output.log", "TypeError: Object of type object is not JSON serializable")


def test_engine_call_happens_without_a_logs_directory(root, capsys):
    root.mkdir()
    (root / "logs").write_text("")
    engine = TkJsonEngine()
    facade = th.wrap_engine_for_logging(engine)
    facade.press("9")
    facade.merge_components(precision=4)
    facade.reset_all()
    assert engine._revision == 3
    cause = f"FileExistsError: [Errno 17] File exists: '{root / 'logs'}'"
    assert capsys.readouterr().err == LOST.format("input.log", cause) + LOST.format("output.log", cause)


def test_facade_records_from_many_threads(root):
    engine = TkJsonEngine()
    facade = th.wrap_engine_for_logging(engine)
    lock = threading.Lock()  # the engine itself is not thread-safe
    threads_n, rounds = 6, 40
    start = threading.Barrier(threads_n)

    class Locked:
        def __init__(self, inner):
            self._e = inner

        def __getattr__(self, name):
            member = getattr(self._e, name)
            if not callable(member):
                return member

            def call(*args, **kwargs):
                with lock:
                    return member(*args, **kwargs)
            return call

    facade._inner = Locked(engine)

    def work(t):
        start.wait()
        with th.bench_log_channel(f"t{t}"):
            for i in range(rounds):
                facade.press(str(i % 10))
                facade.merge_components(spin_value=i, notes_text=f"t{t}")
                facade.reset_all()

    threads = [threading.Thread(target=work, args=(t,)) for t in range(threads_n)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    inputs, outputs = read(root, "input.log"), read(root, "output.log")
    assert len(inputs) == len(outputs) == threads_n * rounds * 3
    for t in range(threads_n):
        mine = [r for r in inputs if r["channel"] == f"t{t}"]
        assert [r["method"] for r in mine] == ["press", "merge_components", "reset_all"] * rounds
        assert [r["kwargs"]["spin_value"] for r in mine if "kwargs" in r] == list(range(rounds))
        assert len([r for r in outputs if r["channel"] == f"t{t}"]) == rounds * 3
    assert engine._revision == threads_n * rounds * 3
