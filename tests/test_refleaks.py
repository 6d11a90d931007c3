"""Reference leaks: repeated calls must not keep memory, and objects held by
native instances must be reclaimable when they form a cycle."""

import gc
import sys
import weakref

import pytest

import zornkit.document_presets as document_presets
import zornkit.screen_blueprints as screen_blueprints
import zornkit.server_settings as server_settings
import zornkit.socket_console as socket_console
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


def failing_resolver_engine(monkeypatch):
    def fail(spec, line):
        raise ValueError("bad value")

    monkeypatch.setattr(line_routing, "_RESOLVERS", {**line_routing._RESOLVERS, "failing": fail})
    doc = {"routes": [{"id": "r", "when": {"pattern": ".*"}, "kind": "rpc", "body": {"x": {"from": "failing"}}}]}
    engine = line_routing.LineRoutingEngine(doc)
    return lambda: engine.match("1")


ERROR_PATHS = {
    "missing template package": lambda mp: lambda: screen_blueprints._load_pkg_template("pkg://no_such_pkg_zk/x"),
    "missing profile file": lambda mp: lambda: document_presets.load_builtin_profile("no_such_profile"),
    "missing bytes settings path": lambda mp: lambda: server_settings.load_server_settings(b"/no/such/\xff.json"),
    "failing value resolver": failing_resolver_engine,
}


@pytest.mark.parametrize("name", list(ERROR_PATHS))
def test_error_paths_keep_no_memory(monkeypatch, name):
    call = ERROR_PATHS[name](monkeypatch)

    def run(times):
        for _ in range(times):
            try:
                call()
            except Exception:
                pass
        gc.collect()

    run(200)  # caches and interned texts settle first
    before = sys.getallocatedblocks()
    run(2000)
    assert sys.getallocatedblocks() - before < 200
