"""The bundled screen spec through the load pipeline: profile, file references,
presets and repeat rows."""

import json
import shutil
import sys
import types

import pytest

from zornkit import paths, spec_setup


@pytest.fixture
def loader(monkeypatch):
    """spec_setup with stand-ins for the pipeline steps other modules provide."""
    fakes = {
        "screen_blueprints": {"expand_layout_pages": lambda layout: None},
        "composite_unfolding": {"expand_compounds_in_layout": lambda layout: layout},
        "key_whitelist": {"reset_action_driver_keys_cache": lambda: None},
        "binding_index": {"reset_binding_index_cache": lambda: None,
                          "export_slot_manifest": lambda path, layout: None},
    }
    for name, members in fakes.items():
        module = types.ModuleType("zornkit." + name)
        module.__dict__.update(members)
        monkeypatch.setitem(sys.modules, "zornkit." + name, module)
    for name in ("_layout", "_layout_path", "_element_registry"):
        monkeypatch.setattr(spec_setup, name, None)
    return spec_setup


def section(spec, page_id, section_id):
    page = next(p for p in spec["pages"] if p["id"] == page_id)
    return next(s for s in page["sections"] if s["id"] == section_id)


def test_bundled_spec_expands(loader):
    spec = loader.init_layout()
    # The built-in profile is merged under the spec.
    assert spec["layout_profile"] == "classic"
    assert spec["theme"]["equals_bg"] == "#0078d4"
    assert {"keypad_button", "caption", "cost_header", "cost_row"} <= set(spec["presets"])
    caption = {"anchor": "w", "fg": "#444444", "bg": "#f0f0f0", "font": ["Helvetica", 12]}
    assert spec["presets"]["caption"] == {"widget": "tk.Label", "props": caption}
    # The item list comes from a file reference beside the spec.
    assert [item.get("code", item.get("项目编码")) for item in spec["repeat_items"]] == \
        ["010101001", "010101002", "010103001"]
    assert spec["data_refs"] == {"repeat_items": "@cost_items.json"}

    widgets = section(spec, "history", "cost")["widgets"]
    header, *rows, note = widgets
    assert [c["props"]["text"] for c in header["children"]] == ["项目编码", "项目名称", "工程量"]
    assert [[c["props"].get("text") for c in r["children"][:2]] for r in rows] == [
        ["010101001", "平整场地"], ["010101002", "挖一般土方"], ["010103001", "回填方"]]
    assert [r["children"][2]["component_key"] for r in rows] == ["cost_qty_0", "cost_qty_1", "cost_qty_2"]
    assert note == {"widget": "tk.Label", "props": {**caption, "text": "工程量按实际填写"}, "id": "cost_note"}
    # The rest of the spec is as written.
    raw = json.loads(open(paths.default_screen_spec_path(), encoding="utf-8").read())
    assert section(spec, "calc", "keypad") == section(raw, "calc", "keypad")


def test_spec_copied_without_its_item_file_still_loads(loader, tmp_path):
    target = tmp_path / "screen_spec.json"
    shutil.copy(paths.default_screen_spec_path(), target)
    spec = loader.init_layout(str(target))
    assert "repeat_items" not in spec
    header, note = section(spec, "history", "cost")["widgets"]
    assert header["widget"] == "layout.frame" and note["id"] == "cost_note"


def test_bad_profile_file_ends_the_load(loader, tmp_path):
    (tmp_path / "profile.json").write_text("{broken", "utf-8")
    spec_file = tmp_path / "spec.json"
    spec_file.write_text(json.dumps({"layout_profile_file": "@profile.json", "pages": [{"id": "p"}]}), "utf-8")
    with pytest.raises(json.JSONDecodeError):
        loader.init_layout(str(spec_file))
    assert loader._layout is None
