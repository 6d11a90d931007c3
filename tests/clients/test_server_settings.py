"""Server settings: candidate files and their order, address forms, errors, the HTTP base and the timing constants."""

from __future__ import annotations

import json
import os
import sys

import pytest

import zornkit.paths
from zornkit import server_settings as ss
from zornkit.server_settings import ServerSettings

NOT_PARSED = "无法在配置文件中解析 server、api_server 或 host/port: "


@pytest.fixture
def place(tmp_path, monkeypatch):
    """A working directory and a default screen spec path of our own, no ZORE_DUZEZO.

    `place.write(name, doc)` writes a document (a str is written as it stands) under the working directory.
    """
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    monkeypatch.delenv("ZORE_DUZEZO", raising=False)
    default = tmp_path / "pkg" / "screen_spec.json"
    monkeypatch.setattr(zornkit.paths, "default_screen_spec_path", lambda: str(default))

    class Place:
        cwd = work
        default_spec = default

        @staticmethod
        def write(name, doc):
            path = work / name  # an absolute name stands for itself
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(doc if isinstance(doc, str) else json.dumps(doc), encoding="utf-8")
            return path

    return Place


# ---- candidate files ------------------------------------------------------------------


def test_candidates_in_order_with_the_env_file_unchanged(place, monkeypatch):
    monkeypatch.setenv("ZORE_DUZEZO", " rel/settings.json")  # neither trimmed nor made absolute
    assert ss._config_candidate_paths() == [
        str(place.default_spec),
        " rel/settings.json",
        os.path.join(place.cwd, "zore_duzezo.json"),
        os.path.join(place.cwd, "config", "screen_spec.json"),
    ]


@pytest.mark.parametrize("env", [None, ""])
def test_unset_or_empty_env_adds_no_candidate(place, monkeypatch, env):
    if env is not None:
        monkeypatch.setenv("ZORE_DUZEZO", env)
    assert ss._config_candidate_paths() == [
        str(place.default_spec),
        os.path.join(place.cwd, "zore_duzezo.json"),
        os.path.join(place.cwd, "config", "screen_spec.json"),
    ]


def test_first_file_with_an_address_wins(place, monkeypatch):
    env_file = place.write("elsewhere/env.json", {"server": {"host": "env", "port": 2}})
    monkeypatch.setenv("ZORE_DUZEZO", str(env_file))
    place.write("zore_duzezo.json", {"server": {"host": "cwd", "port": 3}})
    place.write("config/screen_spec.json", {"server": {"host": "spec", "port": 4}})
    place.write(str(place.default_spec), {"server": {"host": "default", "port": 1}})

    assert ss.load_server_settings() == ServerSettings("default", 1)
    place.write(str(place.default_spec), {"pages": []})  # no address keys: passed over
    assert ss.load_server_settings() == ServerSettings("env", 2)
    env_file.unlink()
    assert ss.load_server_settings() == ServerSettings("cwd", 3)
    (place.cwd / "zore_duzezo.json").unlink()
    assert ss.load_server_settings() == ServerSettings("spec", 4)
    (place.cwd / "config" / "screen_spec.json").unlink()
    assert ss.load_server_settings() == ServerSettings("127.0.0.1", 9527)


def test_a_directory_or_an_array_document_is_passed_over(place):
    place.default_spec.mkdir(parents=True)  # a directory where the default spec should be
    place.write("zore_duzezo.json", [1, 2])
    place.write("config/screen_spec.json", {"port": 8001})
    assert ss.load_server_settings() == ServerSettings("127.0.0.1", 8001)


@pytest.mark.parametrize(
    "text, error",
    [
        ('{"server": ', json.JSONDecodeError),
        ('\ufeff{"server": {"port": 1}}', json.JSONDecodeError),  # a byte-order mark is not JSON
        (b"\xff\xfe{}", UnicodeDecodeError),
    ],
)
def test_an_unreadable_candidate_ends_the_search(place, text, error):
    place.default_spec.parent.mkdir(parents=True)
    if isinstance(text, bytes):
        place.default_spec.write_bytes(text)
    else:
        place.default_spec.write_text(text, encoding="utf-8")
    place.write("zore_duzezo.json", {"server": {"port": 1}})
    with pytest.raises(error) as info:
        ss.load_server_settings()
    assert str(place.default_spec) in str(info.value)  # which file is broken


def test_paths_module_failures_reach_the_caller(place, monkeypatch):
    place.write("zore_duzezo.json", {"server": {"port": 1}})

    def broken():
        raise RuntimeError("paths broken")

    monkeypatch.setattr(zornkit.paths, "default_screen_spec_path", broken)
    with pytest.raises(RuntimeError, match="paths broken"):
        ss.load_server_settings()
    monkeypatch.setitem(sys.modules, "zornkit.paths", None)
    with pytest.raises(ImportError):
        ss.load_server_settings()


def test_env_file_naming_the_default_spec_is_read_twice_harmlessly(place, monkeypatch):
    place.write(str(place.default_spec), {"pages": []})
    monkeypatch.setenv("ZORE_DUZEZO", str(place.default_spec))
    place.write("zore_duzezo.json", {"client": {"port": 5}})
    assert ss.load_server_settings() == ServerSettings("127.0.0.1", 5)


# ---- explicit file ---------------------------------------------------------------------


def test_explicit_file_is_the_only_one_read(place, monkeypatch):
    place.write(str(place.default_spec), {"server": {"host": "default"}})
    path = place.write("mine.json", {"api_server": {"host": "mine", "port": "81"}})
    monkeypatch.setitem(sys.modules, "zornkit.paths", None)  # not consulted with a path
    assert ss.load_server_settings(path) == ServerSettings("mine", 81)
    assert ss.load_server_settings(str(path)) == ServerSettings("mine", 81)


@pytest.mark.parametrize("name", ["missing.json", "a_directory", b"missing.json", "bad\udcff.json"])
def test_explicit_path_that_is_no_file(place, name):
    (place.cwd / "a_directory").mkdir()
    with pytest.raises(FileNotFoundError) as info:
        ss.load_server_settings(name)
    assert str(info.value) == "calc config not found: " + os.fsdecode(name)


@pytest.mark.parametrize("doc", [[{"server": {}}], {"pages": []}, {"server": None, "client": None}, "null",
                                 {"server": "x", "api_server": [1], "client": 3}, {"server": "@server.json"}])
def test_explicit_file_without_an_address(place, doc):
    path = place.write("bad.json", doc)
    with pytest.raises(ValueError) as info:
        ss.load_server_settings(path)
    assert str(info.value) == NOT_PARSED + str(path)


def test_explicit_path_must_be_a_path(place):
    with pytest.raises(TypeError, match="config_path"):
        ss.load_server_settings(0)  # never read as a file descriptor


# ---- address forms ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "doc, expected",
    [
        ({"server": {"host": "s", "port": 1}, "api_server": {"host": "a"}, "host": "t"}, ("s", 1)),
        ({"server": None, "api_server": {"host": "a", "port": 2}}, ("a", 2)),  # null: no section
        ({"server": "x", "api_server": {"host": "a", "port": 2}}, ("a", 2)),  # nor is any other non-object
        ({"server": "@server.json", "api_server": [1], "port": 3}, ("127.0.0.1", 3)),
        ({"server": None, "api_server": None, "host": "t", "client": {"host": "c"}}, ("t", 9527)),
        ({"server": 5, "api_server": True, "client": {"port": 4}}, ("127.0.0.1", 4)),
        ({"server": {}}, ("127.0.0.1", 9527)),
        ({"port": 8000}, ("127.0.0.1", 8000)),
        ({"host": None}, ("None", 9527)),  # any value turns into text
        ({"host": 5, "port": 6}, ("5", 6)),
        ({"host": "", "port": " 80 "}, ("", 80)),
        ({"port": 80.9}, ("127.0.0.1", 80)),
        ({"port": True}, ("127.0.0.1", 1)),
        ({"port": 70000}, ("127.0.0.1", 70000)),  # no range check
        ({"client": {"host": "c"}}, ("c", 9527)),
        ({"client": {}}, ("127.0.0.1", 9527)),
        ({"client": None, "other": 1}, None),
        ({"client": "c", "server": [1], "api_server": 2.5}, None),
        ({}, None),
    ],
)
def test_address_forms(doc, expected):
    result = ss._settings_from_file_dict(doc)
    if expected is None:
        assert result is None
    else:
        assert (result.host, result.port) == expected
        assert type(result.port) is int


@pytest.mark.parametrize("doc, error, field, got", [
    ({"port": None}, TypeError, "port", "null"),
    ({"port": [80]}, TypeError, "port", "[80]"),
    ({"port": {}}, TypeError, "port", "{}"),
    ({"port": "8o"}, ValueError, "port", '"8o"'),
    ({"port": 1e400}, OverflowError, "port", "Infinity"),  # int()'s own kind of error
    ({"server": {"port": None}}, TypeError, "server.port", "null"),
    ({"api_server": {"port": "abc"}}, ValueError, "api_server.port", '"abc"'),
    ({"client": {"port": [1]}}, TypeError, "client.port", "[1]"),
    ({"server": "x", "api_server": {"port": None}}, TypeError, "api_server.port", "null"),
    ({"port": "x" * 200}, ValueError, "port", '"' + "x" * 58 + "…"),
])
def test_a_bad_address_names_the_file_and_the_field(place, doc, error, field, got):
    path = place.write("zore_duzezo.json", doc)
    with pytest.raises(error) as info:
        ss.load_server_settings()
    message = str(info.value)
    assert message.startswith(f"{path}: {field}: expected ") and message.endswith(", got " + got), message
    assert "\n" not in message and "int()" not in message and "NoneType" not in message


@pytest.mark.parametrize("section", [None, "@server.json", 5, [1, 2], True])
def test_a_section_that_is_no_object_lets_the_search_go_on(place, section):
    place.default_spec.parent.mkdir(parents=True)
    place.default_spec.write_text(json.dumps({"pages": [], "server": section, "client": section}), encoding="utf-8")
    place.write("zore_duzezo.json", {"api_server": section, "server": {"host": "next", "port": 7}})
    assert ss.load_server_settings() == ServerSettings("next", 7)
    # Given as the one file, it yields no address.
    with pytest.raises(ValueError) as info:
        ss.load_server_settings(place.default_spec)
    assert str(info.value) == NOT_PARSED + str(place.default_spec)


def test_unified_host_port_prefers_the_top_level_then_client():
    assert ss._unified_host_port({"port": 1, "client": {"host": "c"}}) == ("127.0.0.1", 1)
    assert ss._unified_host_port({"client": {"port": "2"}}) == ("127.0.0.1", 2)
    assert ss._unified_host_port({"client": None}) == ("127.0.0.1", 9527)
    assert ss._unified_host_port({"client": "c"}) == ("127.0.0.1", 9527)


@pytest.mark.parametrize("fn", [ss._settings_from_file_dict, ss._unified_host_port])
def test_documents_must_be_maps(fn):
    with pytest.raises(TypeError, match="^data must be a dict, not list$"):
        fn([])


# ---- record, base address and constants ---------------------------------------------------------


def test_settings_record():
    assert ServerSettings() == ServerSettings("127.0.0.1", 9527) == ServerSettings(port=9527, host="127.0.0.1")
    record = ServerSettings("h")
    record.port = 1
    assert (record.host, record.port) == ("h", 1)
    assert record != ServerSettings("h", 2) and record != ("h", 1)
    assert repr(record) == "ServerSettings(host='h', port=1)"


@pytest.mark.parametrize(
    "settings, base",
    [
        (ServerSettings(), "http://127.0.0.1:9527"),
        (ServerSettings("::1", 80), "http://[::1]:80"),
        (ServerSettings("[::1]", 80), "http://[::1]:80"),
        (ServerSettings("bench.local", 0), "http://bench.local:0"),
    ],
)
def test_http_base(settings, base):
    assert ss.http_base(settings) == base


def test_timing_constants():
    values = {
        "WS_SERVER_IDLE_NOTIFY_SECONDS": 25.0,
        "WS_CLIENT_PING_INTERVAL_SECONDS": 20,
        "WS_CLIENT_PING_TIMEOUT_SECONDS": 10,
        "WS_APP_HEARTBEAT_INTERVAL_SECONDS": 12,
        "WS_RECONNECT_IMMEDIATE_TRIES": 8,
        "WS_RECONNECT_INITIAL_DELAY_SECONDS": 0.35,
        "WS_RECONNECT_MAX_DELAY_SECONDS": 8.0,
        "WS_RECONNECT_MAX_ATTEMPTS": 0,
    }
    for name, value in values.items():
        got = getattr(ss, name)
        assert got == value and type(got) is type(value), name
