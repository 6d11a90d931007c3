"""Client configuration of the "calc> " client: where the bench listens and which
back ends and line routing document to use.

A configuration file is UTF-8 JSON. The bench address is read as the server
settings read it (`server`, else `api_server`, else top-level `host`/`port`,
else `client`); the client's own keys sit in the section `ws_client`:

    {"server": {"host": "127.0.0.1", "port": 9527},
     "ws_client": {"ws_path": "/ws", "input_backend": "websocket",
                   "output_backend": "websocket", "line_routing": null}}

Without a file name the first existing file among config/websocket.cof and
config/screen_spec.json under the client data root is read; without any, the
address comes from the server settings and everything else from the defaults.
"""

from __future__ import annotations

import json
import os
import sys
from dataclasses import dataclass
from pathlib import Path

from zornkit import not_utf8_reason, server_settings, shown_value
from zornkit.ws_client.paths import resolve_root

DEFAULT_CANDIDATES = ("config/websocket.cof", "config/screen_spec.json")


@dataclass
class WebSocketCof:
    host: str = "127.0.0.1"
    port: int = 9527
    ws_path: str = "/ws"
    input_backend: str = "websocket"
    output_backend: str = "websocket"
    # A path under the client data root, an inline routing document, or None
    # for config/line_routing.cof (else the built-in routing).
    line_routing: str | dict | None = None
    source: str | None = None


def _read_object(path: Path) -> dict:
    with open(path, encoding="utf-8") as fp:
        data = json.load(fp)
    if not isinstance(data, dict):
        raise ValueError(f"client config must be a JSON object: {path}")
    return data


def _text(section: dict, key: str, default: str) -> str:
    value = section.get(key)
    if value is None or value == "":
        return default
    if not isinstance(value, str):
        raise ValueError(f"ws_client.{key}: expected a string, got {shown_value(value, 60)}")
    return value


def _warn_passed_over(data: dict, source: str | None) -> None:
    """One line on stderr for address sections that are no object: the server settings pass them
    over (a screen spec may hold a file reference there), which a user may not expect."""
    passed = [f"{key} ({shown_value(data[key], 40)})" for key in ("server", "api_server", "client")
              if data.get(key) is not None and not isinstance(data[key], dict)]
    if passed:
        print(f"calc: {source}: passed over {', '.join(passed)}: not an object with host and port",
              file=sys.stderr, flush=True)


def _from_document(data: dict, source: str | None) -> WebSocketCof:
    _warn_passed_over(data, source)
    address = server_settings._settings_from_file_dict(data) or server_settings.load_server_settings(None)
    section = data.get("ws_client")
    if section is None:
        section = {}
    if not isinstance(section, dict):
        raise ValueError(f"ws_client: expected an object, got {shown_value(section, 60)}")
    routing = section.get("line_routing")
    if routing is not None and not isinstance(routing, (str, dict)):
        raise ValueError(f"ws_client.line_routing: expected a path, an object or null, got {shown_value(routing, 60)}")
    ws_path = _text(section, "ws_path", "/ws")
    if not ws_path.startswith("/"):
        ws_path = "/" + ws_path
    return WebSocketCof(
        host=str(address.host),
        port=int(address.port),
        ws_path=ws_path,
        input_backend=_text(section, "input_backend", "websocket"),
        output_backend=_text(section, "output_backend", "websocket"),
        line_routing=routing,
        source=source,
    )


def _load_file(file: Path) -> WebSocketCof:
    try:
        return _from_document(_read_object(file), str(file))
    except json.JSONDecodeError as exc:  # the user is told which file
        raise json.JSONDecodeError(f"client config {file}: {exc.msg}", exc.doc, exc.pos) from exc
    except (ValueError, TypeError, OverflowError) as exc:  # the server settings name the field of a bad address
        reason = not_utf8_reason(exc) if isinstance(exc, UnicodeDecodeError) else str(exc)
        raise ValueError(reason if str(file) in reason else f"client config {file}: {reason}") from exc


def load_websocket_cof(path: str | os.PathLike | None = None) -> WebSocketCof:
    """The client configuration from `path`, or from the default files under the data root."""
    if path is not None and str(path) != "":
        file = Path(path)
        if not file.is_file():
            raise FileNotFoundError(f"client config not found: {path}")
        return _load_file(file)
    root = resolve_root()
    for candidate in DEFAULT_CANDIDATES:
        file = root / candidate
        if file.is_file():
            return _load_file(file)
    return _from_document({}, None)


def ws_url(cfg: WebSocketCof) -> str:
    """The bench's WebSocket endpoint, path included (an IPv6 host in brackets)."""
    return server_settings._base_url("ws", cfg.host, cfg.port) + cfg.ws_path


def http_base(cfg: WebSocketCof) -> str:
    """The bench's HTTP base address (printed only)."""
    return server_settings._base_url("http", cfg.host, cfg.port)
