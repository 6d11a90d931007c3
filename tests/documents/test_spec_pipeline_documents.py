"""The page templates, the structure checks and the input rules inside a real load of a spec."""

from __future__ import annotations

import json
import sys

import pytest

import zornkit.document_checks
import zornkit.screen_blueprints
import zornkit.terminal_rules as tr
from zornkit.paths import default_screen_spec_path


@pytest.fixture
def pipeline(stages, monkeypatch):
    """Fakes for the stages built elsewhere, the real template step and structure check."""
    for module in (zornkit.screen_blueprints, zornkit.document_checks):
        monkeypatch.setitem(sys.modules, module.__name__, module)
    return stages


def test_bundled_spec_loads_through_templates_and_checks(spec_setup):
    layout = spec_setup.init_layout()
    pages = {page["id"]: page for page in layout["pages"]}
    assert list(pages) == ["calc", "settings", "history", "about"]
    # history and about come from the package's templates, their own content kept
    assert "template" not in pages["history"] and "template" not in pages["about"]
    assert pages["history"]["nav_visible"] is True and pages["history"]["reload_on_enter"] is False
    assert [s["id"] for s in pages["history"]["sections"]] == ["records", "notes", "cost"]
    assert pages["history"]["sections"][0]["widgets"][0]["id"] == "history_list"
    assert pages["about"]["nav_visible"] is True  # the page's own flag wins over its template's
    assert [w.get("id") for w in pages["about"]["sections"][0]["widgets"]] == ["about_label", None]
    assert layout["_meta"] == {"page_templates_dir": ""}
    assert zornkit.document_checks.validate_layout_schema(layout) == []
    assert spec_setup.gui_nav_pages_tuples() == [("calc", "计算器"), ("settings", "设置"), ("history", "历史"),
                                                 ("about", "关于")]


def test_bundled_input_rules(spec_setup):
    with open(default_screen_spec_path(), encoding="utf-8") as f:
        written = json.load(f)["input"]
    assert tr.load_input_rules() == written == tr.load_input_rules_from_path(default_screen_spec_path())
    assert isinstance(written["keys"], list) and set(written["aliases"].values()) <= set(written["keys"])


def test_input_rules_see_the_loaded_spec(spec_setup, pipeline, write_spec):
    path = write_spec({"pages": [{"id": "a", "title": "A"}], "input": {"from": "file"}})

    def profile(layout):
        return {**layout, "input": {"from": "profile"}}
    pipeline.replace("document_presets", "apply_layout_profile", profile)
    spec_setup.init_layout(str(path))
    assert tr.load_input_rules() == {"from": "profile"}
    assert tr.load_input_rules_from_path(path) == {"from": "file"}


def test_template_and_check_failures_keep_the_previous_spec(spec_setup, pipeline, write_spec, tmp_path):
    good = spec_setup.init_layout(str(write_spec({"pages": [{"id": "a", "title": "A"}]}, "good.json")))
    (tmp_path / "templates").mkdir()
    (tmp_path / "templates" / "plain.json").write_text(json.dumps({"title": "P", "sections": [
        {"id": "s", "widgets": [{"widget": "Button"}]}]}), encoding="utf-8")
    bad_widget = write_spec({"pages": [{"id": "b", "template": "plain"}]}, "bad.json")
    with pytest.raises(ValueError) as info:
        spec_setup.init_layout(str(bad_widget))
    assert str(info.value) == "screen_spec.json 校验失败:\n  - pages[0].sections[0].widgets[0]: 未知 widget 类型 'Button'"
    cycle = write_spec({"pages": [{"id": "c", "template": "loop"}]}, "cycle.json")
    (tmp_path / "templates" / "loop.json").write_text('{"extends": "loop"}', encoding="utf-8")
    with pytest.raises(ValueError, match="^页面模板循环引用: loop -> loop$"):
        spec_setup.init_layout(str(cycle))
    assert spec_setup.get_screen_spec() is good


def test_dynamic_expansion_sees_the_expanded_pages(spec_setup, pipeline, write_spec, tmp_path):
    (tmp_path / "templates").mkdir()
    (tmp_path / "templates" / "t.page.json").write_text('{"title": "from template"}', encoding="utf-8")
    seen = []
    pipeline.replace("document_unrolling", "expand_layout_dynamic", lambda layout: seen.append(
        [dict(p) for p in layout["pages"]]))
    spec_setup.init_layout(str(write_spec({"pages": [{"id": 3, "template": "t"}]})))
    assert seen == [[{"title": "from template", "id": "3"}]]
    assert spec_setup.get_screen_spec()["_meta"] == {"page_templates_dir": str((tmp_path / "templates").resolve())}
