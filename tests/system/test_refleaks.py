"""Reference leaks: repeated calls must not keep memory, and objects held by
native instances must be reclaimable when they form a cycle."""

import gc
import sys
import weakref

import pytest

import zornkit.document_unrolling as document_unrolling
import zornkit.screen_blueprints as screen_blueprints
import zornkit.server_settings as server_settings
import zornkit.socket_console as socket_console
import zornkit.view_rules as view_rules
import zornkit.ws_client.line_routing as line_routing


class Holder:
    """A plain object that refers back to the native instance holding it."""


def ws_conn_holding(holder):
    conn = socket_console._WsConn("ws://127.0.0.1:1/ws")
    conn._conn = holder
    return conn


def settings_holding_host(holder):
    settings = server_settings.ServerSettings()
    settings.host = holder
    return settings


def settings_holding_port(holder):
    return server_settings.ServerSettings(port=holder)


@pytest.mark.parametrize("make", [ws_conn_holding, settings_holding_host, settings_holding_port])
def test_cycles_through_native_members_are_collected(make):
    holder = Holder()
    holder.owner = make(holder)
    gone = weakref.ref(holder)
    del holder
    gc.collect()
    assert gone() is None


def unreadable_file_reference(monkeypatch, tmp_path):
    (tmp_path / "spec.json").write_text("{}", encoding="utf-8")
    (tmp_path / "bad.json").write_text("{oops", encoding="utf-8")
    spec_path = str(tmp_path / "spec.json")
    # The read error gets a note naming the file on its way out.
    return lambda: document_unrolling.resolve_layout_file_refs({"_path": spec_path, "theme": "@bad.json"})


def failing_resolver_engine(monkeypatch, tmp_path):
    def fail(spec, line):
        raise ValueError("bad value")

    monkeypatch.setattr(line_routing, "_RESOLVERS", {**line_routing._RESOLVERS, "failing": fail})
    doc = {"routes": [{"when": {"type": "default"}, "input": {"body": {"x": {"from": "failing"}}}}]}
    engine = line_routing.LineRoutingEngine(doc)
    return lambda: engine.match("1")


def missing_sibling(monkeypatch, tmp_path):
    monkeypatch.setitem(sys.modules, "zornkit.spec_setup", None)
    return lambda: view_rules.get_view_rules(None)


ERROR_PATHS = {
    "missing template package": lambda mp, tmp: lambda: screen_blueprints._load_pkg_template("pkg://no_such_pkg_zk/x"),
    "unreadable file reference": unreadable_file_reference,
    "missing bytes settings path": lambda mp, tmp: lambda: server_settings.load_server_settings(b"/no/such/\xff.json"),
    "failing value resolver": failing_resolver_engine,
    "missing sibling module": missing_sibling,
}


@pytest.mark.parametrize("name", list(ERROR_PATHS))
def test_error_paths_keep_no_memory(monkeypatch, tmp_path, name):
    call = ERROR_PATHS[name](monkeypatch, tmp_path)
    with pytest.raises(Exception):
        call()

    def run(times):
        for _ in range(times):
            try:
                call()
            except Exception:
                pass
        gc.collect()

    run(200)  # caches and interned texts settle first
    # The count is the whole process's: the test runner's own thread allocates now and then while
    # messages come in, but a leak grows the count in every round
    growth = []
    while len(growth) < 3 and (not growth or growth[-1] >= 200):
        before = sys.getallocatedblocks()
        run(2000)
        growth.append(sys.getallocatedblocks() - before)
    assert min(growth) < 200, growth
