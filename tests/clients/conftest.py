"""Fixtures shared by the client tests."""

import pytest

from wsfakes import FakeServer, install_fake_websocket
from zornkit import trace_hub


@pytest.fixture
def server(monkeypatch):
    """A FakeServer behind `websocket.create_connection` for the test."""
    server = FakeServer()
    install_fake_websocket(monkeypatch, server)
    return server


@pytest.fixture
def root(tmp_path, monkeypatch):
    """The data root (tmp_path/root) of a fresh shared log hub, none made yet; closed afterwards."""
    monkeypatch.setattr(trace_hub, "_hub", None)
    monkeypatch.setattr(trace_hub, "_file_sinks", None)
    monkeypatch.setattr(trace_hub, "_told_record_losses", set())
    monkeypatch.setattr(trace_hub, "_told_write_failures", set())
    data_root = tmp_path / "root"
    monkeypatch.setenv("ZOVO_VE_DIDU", str(data_root))
    yield data_root
    if trace_hub._hub is not None:
        trace_hub._hub.close()
