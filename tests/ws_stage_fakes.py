"""Small fakes of the modules the console and the bench need but that are still
being written elsewhere: server_settings, the spec_setup conversions and help
text, and the load pipeline stages. Each fake is installed only while the real
module (or function) is missing, so this file can be dropped once they exist.

`install()` returns an undo function. `python tests/ws_stage_fakes.py bench ...`
or `... console ...` runs the bench or the console with the fakes in place.
"""

from __future__ import annotations

import importlib
import json
import os
import sys
import types
from dataclasses import dataclass


def _missing(name: str) -> bool:
    try:
        importlib.import_module(name)
        return False
    except ModuleNotFoundError as exc:
        return exc.name == name


# ---- server_settings --------------------------------------------------------


@dataclass
class ServerSettings:
    host: str = "127.0.0.1"
    port: int = 9527


def _address(doc):
    if not isinstance(doc, dict):
        return None
    for section in ("server", "api_server"):
        if isinstance(doc.get(section), dict) and "port" in doc[section]:
            s = doc[section]
            return ServerSettings(str(s.get("host", "127.0.0.1")), int(s["port"]))
    if "port" in doc:
        return ServerSettings(str(doc.get("host", "127.0.0.1")), int(doc["port"]))
    return None


def load_server_settings(config_path=None):
    if not config_path:
        return ServerSettings()
    if not os.path.isfile(config_path):
        raise FileNotFoundError(f"calc config not found: {config_path}")
    with open(config_path, encoding="utf-8") as f:
        found = _address(json.load(f))
    if found is None:
        raise ValueError(f"无法在配置文件中解析 server、api_server 或 host/port: {config_path}")
    return found


def http_base(settings):
    return f"http://{settings.host}:{settings.port}"


def server_settings_module():
    m = types.ModuleType("zornkit.server_settings")
    m.WS_CLIENT_PING_INTERVAL_SECONDS = 20
    m.WS_CLIENT_PING_TIMEOUT_SECONDS = 10
    m.WS_APP_HEARTBEAT_INTERVAL_SECONDS = 12
    m.WS_RECONNECT_IMMEDIATE_TRIES = 8
    m.WS_RECONNECT_INITIAL_DELAY_SECONDS = 0.35
    m.WS_RECONNECT_MAX_DELAY_SECONDS = 8.0
    m.WS_RECONNECT_MAX_ATTEMPTS = 0
    m.ServerSettings = ServerSettings
    m.load_server_settings = load_server_settings
    m.http_base = http_base
    return m


# ---- spec_setup conversions ----------------------------------------------------


def _spec():
    return importlib.import_module("zornkit.spec_setup").get_screen_spec()


def _registry():
    out = {}
    for page in _spec().get("pages") or []:
        for section in page.get("sections") or []:
            for node in section.get("widgets") or [] if isinstance(section, dict) else []:
                if isinstance(node, dict) and node.get("id") and node.get("component_key"):
                    out[str(node["id"])] = str(node["component_key"])
    return out


def known_element_ids():
    return sorted(_registry())


def merge_components_kwargs_for_patches(patches):
    if not isinstance(patches, list):
        raise TypeError(f"patches must be a list, not {type(patches).__name__}")
    from zornkit.harness import _default_components

    registry, defaults, out = _registry(), _default_components(), {}
    for i, patch in enumerate(patches):
        if not isinstance(patch, dict):
            raise ValueError(f"patches[{i}] 必须是 object")
        eid = patch.get("id")
        if not isinstance(eid, str) or not eid.strip():
            raise ValueError(f"patches[{i}] 需要非空字符串 id")
        eid = eid.strip()
        if eid not in registry:
            raise ValueError(f"未知元素 id: {eid!r}。已知 id: " + ", ".join(sorted(registry)[:24]))
        key, value = registry[eid], patch.get("value")
        default = defaults.get(key)
        if isinstance(default, bool) and not isinstance(value, bool):
            value = str(value).strip().lower() in ("1", "true", "yes", "on")
        elif isinstance(default, int) and not isinstance(default, bool) and not isinstance(value, int):
            value = int(float(str(value).strip()))
        elif isinstance(default, float):
            value = float(value)
        elif isinstance(default, str) and not isinstance(value, str):
            value = str(value)
        out[key] = value
    return out


def bindings_descriptor(*, http_base=None, ws_url=None):
    from zornkit.harness import COMPONENT_KEYS

    spec_setup = importlib.import_module("zornkit.spec_setup")
    out = {
        "layout_source": str(spec_setup.layout_source_path()),
        "set_by_id_elements": [{"id": i, "component_key": k} for i, k in sorted(_registry().items())],
        "merge_components_allowed_keys": sorted(COMPONENT_KEYS),
        "test_json_action_types": ["press", "sequence", "reset", "set_by_id", "merge_components", "sleep"],
        "websocket_actions": ["ping", "display", "gui", "reset", "press", "sequence", "merge_components",
                              "set_by_id", "display_stream", "engine_invoke"],
    }
    if isinstance(http_base, str) and http_base:
        out["http_base"] = http_base
    if isinstance(ws_url, str) and ws_url:
        out["ws_url"] = ws_url
    return out


def format_bindings_help_text(*, http_base=None, ws_url=None):
    d = bindings_descriptor(http_base=http_base, ws_url=ws_url)
    lines = ["=== 已加载布局（与 Tk 界面 / set_by_id 同源）===", d["layout_source"]]
    if d.get("ws_url"):
        lines.append("本次 WebSocket: " + d["ws_url"])
    if d.get("http_base"):
        lines.append("HTTP 基址: " + d["http_base"])
    lines.append("--- set_by_id：元素 id 与取值约束 ---")
    lines += [f"  {e['id']} → {e['component_key']}" for e in d["set_by_id_elements"]]
    lines.append("--- merge_components：允许字段名（与 engine 一致）---")
    lines.append("  " + ", ".join(d["merge_components_allowed_keys"]))
    return "\n".join(lines)


SPEC_SETUP_FAKES = {
    "known_element_ids": known_element_ids,
    "merge_components_kwargs_for_patches": merge_components_kwargs_for_patches,
    "bindings_descriptor": bindings_descriptor,
    "format_bindings_help_text": format_bindings_help_text,
}


# ---- load pipeline stages ------------------------------------------------------


def _stage(name: str, **functions):
    m = types.ModuleType("zornkit." + name)
    for fn_name, fn in functions.items():
        setattr(m, fn_name, fn)
    return m


def _identity(doc):
    return doc


def _nothing(*_args, **_kwargs):
    return None


def pipeline_stage_modules():
    return {
        "document_presets": _stage("document_presets", apply_layout_profile=_identity),
        "document_unrolling": _stage("document_unrolling", resolve_layout_file_refs=_nothing,
                                     expand_layout_dynamic=_nothing),
        "screen_blueprints": _stage("screen_blueprints", expand_layout_pages=_nothing),
        "key_whitelist": _stage("key_whitelist", reset_action_driver_keys_cache=_nothing,
                                is_registered_layout_key=lambda key: False),
        "binding_index": _stage("binding_index", reset_binding_index_cache=_nothing,
                                export_slot_manifest=_nothing),
    }


def install():
    """Put in place every fake whose real module or function is missing; returns undo()."""
    added_modules, added_attrs = [], []
    wanted = {"server_settings": server_settings_module(), **pipeline_stage_modules()}
    for name, module in wanted.items():
        full = "zornkit." + name
        if full not in sys.modules and _missing(full):
            sys.modules[full] = module
            added_modules.append(full)
    spec_setup = importlib.import_module("zornkit.spec_setup")
    for name, fn in SPEC_SETUP_FAKES.items():
        if not hasattr(spec_setup, name):
            setattr(spec_setup, name, fn)
            added_attrs.append(name)

    def undo():
        for full in added_modules:
            sys.modules.pop(full, None)
        for name in added_attrs:
            if hasattr(spec_setup, name):
                delattr(spec_setup, name)

    return undo


if __name__ == "__main__":
    install()
    program, sys.argv = sys.argv[1], [sys.argv[1]] + sys.argv[2:]
    if program == "bench":
        from zornkit.bench import main as run
    else:
        from zornkit.socket_console import main as run
    sys.exit(run())
