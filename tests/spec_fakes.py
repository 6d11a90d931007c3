"""Fixtures for tests that load screen specs: stand-ins for the load-pipeline
stages and the key whitelist (other modules of the package), a controllable
bench harness, and a fresh current spec for every test."""

import json
import sys
import types

import pytest

import zornkit.spec_setup as spec_setup


def install(monkeypatch, name, **members):
    module = types.ModuleType(f"zornkit.{name}")
    module.__dict__.update(members)
    monkeypatch.setitem(sys.modules, f"zornkit.{name}", module)
    return module


@pytest.fixture
def pipeline(monkeypatch):
    """Pass-through pipeline stages; `whitelist` holds the keys that the fake
    key whitelist accepts besides the harness keys."""
    fakes = types.SimpleNamespace(whitelist=set(), asked=[])

    def is_registered_layout_key(key, layout=None):
        fakes.asked.append(key)
        return key in fakes.whitelist

    install(monkeypatch, "document_presets", apply_layout_profile=lambda doc: doc)
    install(monkeypatch, "document_unrolling",
            resolve_layout_file_refs=lambda doc: doc, expand_layout_dynamic=lambda doc: doc)
    install(monkeypatch, "screen_blueprints", expand_layout_pages=lambda doc: doc)
    install(monkeypatch, "key_whitelist", reset_action_driver_keys_cache=lambda: None,
            is_registered_layout_key=is_registered_layout_key)
    install(monkeypatch, "binding_index", reset_binding_index_cache=lambda: None,
            export_slot_manifest=lambda path, layout=None: path)
    # Optional stages stay out, so the documents here are judged by this module alone.
    monkeypatch.setitem(sys.modules, "zornkit.document_checks", None)
    monkeypatch.setitem(sys.modules, "zornkit.style_tokens", None)
    for name in ("_layout", "_layout_path", "_element_registry"):
        monkeypatch.setattr(spec_setup, name, None)
    return fakes


@pytest.fixture
def load_spec(pipeline, tmp_path):
    """Write a document to a file and load it as the current spec."""
    count = 0

    def load(doc):
        nonlocal count
        count += 1
        path = tmp_path / f"spec{count}.json"
        path.write_text(json.dumps(doc, ensure_ascii=False), encoding="utf-8")
        return spec_setup.init_layout(str(path))

    return load


@pytest.fixture
def harness_defaults(monkeypatch):
    """Replace the bench harness by one with the given defaults: call it with a map."""

    def use(defaults):
        install(monkeypatch, "harness", COMPONENT_KEYS=frozenset(defaults),
                _default_components=lambda: dict(defaults))

    return use


def page(pid, *widgets, title=None, **extra):
    return {"id": pid, "title": title if title is not None else pid.upper(),
            "sections": [{"id": f"{pid}_s", "title": "S", "widgets": list(widgets)}], **extra}


def widget(wid, component_key, kind="tk.Entry", **props):
    node = {"widget": kind, "id": wid, "component_key": component_key}
    if props:
        node["props"] = props
    return node


def nav_listbox(nav_id="nav", **props):
    return {"main_paned": {"nav_pane": {"listbox": {"id": nav_id, "props": props}}}}
