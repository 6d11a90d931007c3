"""The client's platform stand-ins: configuration, data root and back-end registry."""

from __future__ import annotations

import json
from pathlib import Path

import pytest

from zornkit.ws_client import config, paths, registry


@pytest.fixture
def root(tmp_path, monkeypatch):
    root = tmp_path / "root"
    (root / "config").mkdir(parents=True)
    monkeypatch.setenv("ZOVO_VE_DIDU", str(root))
    monkeypatch.chdir(tmp_path)
    return root


def write(path: Path, document) -> Path:
    path.write_text(json.dumps(document, ensure_ascii=False), encoding="utf-8")
    return path


def test_resolve_root_follows_the_environment(root, tmp_path, monkeypatch):
    assert paths.resolve_root() == root.resolve()
    monkeypatch.delenv("ZOVO_VE_DIDU")
    assert paths.resolve_root() == tmp_path.resolve()


def test_defaults_without_any_file(root):
    cfg = config.load_websocket_cof()
    assert (cfg.input_backend, cfg.output_backend) == ("websocket", "websocket")
    assert (cfg.line_routing, cfg.source) == (None, None)
    assert config.ws_url(cfg) == "ws://127.0.0.1:9527/ws"
    assert config.http_base(cfg) == "http://127.0.0.1:9527"


@pytest.mark.parametrize(
    "name, document, url",
    [
        ("websocket.cof", {"server": {"host": "10.0.0.2", "port": "9600"}, "ws_client": {"ws_path": "bench"}},
         "ws://10.0.0.2:9600/bench"),
        ("screen_spec.json", {"pages": [], "api_server": {"port": 9700}}, "ws://127.0.0.1:9700/ws"),
    ],
)
def test_default_files_under_the_data_root(root, name, document, url):
    write(root / "config" / name, document)
    cfg = config.load_websocket_cof(None)
    assert config.ws_url(cfg) == url and cfg.source == str(root / "config" / name)


def test_websocket_cof_wins_over_the_screen_spec(root):
    write(root / "config" / "screen_spec.json", {"port": 1})
    write(root / "config" / "websocket.cof", {"port": 2, "ws_client": {"line_routing": {"routes": []}}})
    cfg = config.load_websocket_cof()
    assert cfg.port == 2 and cfg.line_routing == {"routes": []}


def test_the_packaged_example_loads():
    example = Path(config.__file__).with_name("websocket.cof")
    cfg = config.load_websocket_cof(str(example))
    assert config.ws_url(cfg) == "ws://127.0.0.1:9527/ws"
    assert (cfg.input_backend, cfg.output_backend, cfg.line_routing) == ("websocket", "websocket",
                                                                         "config/line_routing.cof")


@pytest.mark.parametrize(
    "content, error, message",
    [
        (None, FileNotFoundError, "client config not found: "),
        ("[1]", ValueError, "client config must be a JSON object"),
        ("{", json.JSONDecodeError, "Expecting"),
        ('{"ws_client": {"input_backend": 5}}', ValueError, "ws_client.input_backend: expected a string, got 5"),
        ('{"ws_client": {"line_routing": 5}}', ValueError, "ws_client.line_routing: expected a path"),
        ('{"ws_client": [1]}', ValueError, r"ws_client: expected an object, got \[1\]"),
    ],
)
def test_bad_explicit_files(root, tmp_path, content, error, message):
    path = tmp_path / "client.cof"
    if content is not None:
        path.write_text(content, encoding="utf-8")
    with pytest.raises(error, match=message):
        config.load_websocket_cof(path)


def test_registry_creates_back_ends_by_name(monkeypatch):
    monkeypatch.setattr(registry, "_input_backends", {})
    monkeypatch.setattr(registry, "_output_backends", {})
    registry.register_input_backend("memo", lambda link, hub: ("in", link, hub))
    registry.register_output_backend("memo", lambda link, hub: ("out", link, hub))
    assert registry.create_input("memo", 1, 2) == ("in", 1, 2)
    assert registry.create_output("memo", 1, 2) == ("out", 1, 2)
    with pytest.raises(ValueError, match=r"unknown output backend 'tcp' \(registered: memo\)"):
        registry.create_output("tcp", 1, 2)
    with pytest.raises(TypeError, match="not callable"):
        registry.register_input_backend("x", None)
