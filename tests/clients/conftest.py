"""Fixtures shared by the client tests."""

import pytest

from wsfakes import FakeServer, install_fake_websocket


@pytest.fixture
def server(monkeypatch):
    """A FakeServer behind `websocket.create_connection` for the test."""
    server = FakeServer()
    install_fake_websocket(monkeypatch, server)
    return server
