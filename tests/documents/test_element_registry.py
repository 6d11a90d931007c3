"""The element registry: which widgets of the current spec can be written by id."""

import pytest

import zornkit.spec_setup as spec_setup
from spec_fakes import load_spec, nav_listbox, page, pipeline, widget  # noqa: F401


def test_registry_holds_top_level_bound_widgets_only(load_spec):
    spec = load_spec({
        "chrome": {**nav_listbox("nav", height=5),
                   "toolbar": {"buttons": [widget("tool_w", "entry_text")]}},
        "pages": [
            page("a",
                 widget("qty", "precision", props_list=[1]),
                 {"widget": "tk.Frame", "id": "box", "component_key": "entry_text",
                  "children": [widget("inner", "notes_text")]},
                 {"id": "no_key", "widget": "tk.Label"},
                 {"component_key": "display"},
                 {"id": "", "component_key": "display"},
                 {"id": "zero_key", "component_key": 0},
                 {"id": 12, "component_key": 34},
                 "not a node"),
        ],
    })
    registry = spec_setup.get_element_registry()
    assert sorted(registry) == ["12", "box", "nav", "qty"]
    assert registry["qty"] == {"kind": "component", "component_key": "precision", "widget": "tk.Entry",
                               "props": {"props_list": [1]}}
    assert registry["12"] == {"kind": "component", "component_key": "34", "widget": "", "props": {}}
    assert registry["nav"] == {"kind": "page_nav", "props": {"height": 5}}
    # The navigation entry is a copy, never the spec's own props.
    registry["nav"]["props"]["height"] = 99
    assert spec["chrome"]["main_paned"]["nav_pane"]["listbox"]["props"] == {"height": 5}
    assert spec_setup.get_element_registry() is registry


def test_later_widget_wins_and_navigation_wins_over_all(load_spec):
    load_spec({
        "chrome": nav_listbox("dup"),
        "pages": [page("a", widget("w", "display"), widget("dup", "display")),
                  page("b", widget("w", "expression"))],
    })
    registry = spec_setup.get_element_registry()
    assert registry["w"]["component_key"] == "expression"
    assert registry["dup"]["kind"] == "page_nav"


@pytest.mark.parametrize("chrome", [
    {}, {"main_paned": []}, {"main_paned": {"nav_pane": "x"}}, {"main_paned": {"nav_pane": {}}},
    {"main_paned": {"nav_pane": {"listbox": {"id": ""}}}},
])
def test_no_navigation_entry_when_the_path_is_missing(load_spec, chrome):
    load_spec({"chrome": chrome, "pages": [page("a")]})
    assert spec_setup.get_element_registry() == {}


def test_navigation_listbox_that_is_no_object_fails_and_caches_nothing(load_spec):
    load_spec({"chrome": {"main_paned": {"nav_pane": {"listbox": ["nav"]}}}, "pages": [page("a")]})
    for _ in range(2):
        with pytest.raises(TypeError):
            spec_setup.get_element_registry()
    assert spec_setup._element_registry is None


def test_known_ids_sorted_by_code_point(load_spec):
    load_spec({"pages": [page("a", *(widget(i, "display") for i in ["b", "B", "é", "a", "_"]))]})
    assert spec_setup.known_element_ids() == ("B", "_", "a", "b", "é")


def test_invalidate_and_reload_rebuild_from_the_current_spec(load_spec):
    load_spec({"pages": [page("a", widget("old", "display"))]})
    first = spec_setup.get_element_registry()
    spec_setup.invalidate_element_registry()
    assert spec_setup._element_registry is None
    assert spec_setup.get_element_registry() == first
    load_spec({"pages": [page("a", widget("new", "display"))]})
    assert spec_setup.known_element_ids() == ("new",)
    with pytest.raises(ValueError, match="未知元素 id: 'old'"):
        spec_setup.merge_components_kwargs_for_element_id("old", "1")


def test_build_is_not_cached_by_itself(load_spec):
    load_spec({"pages": [page("a", widget("w", "display"))]})
    built = spec_setup._build_element_registry()
    assert built == {"w": {"kind": "component", "component_key": "display", "widget": "tk.Entry", "props": {}}}
    assert spec_setup._element_registry is None


@pytest.mark.parametrize("count, suffix", [(24, ""), (30, "…")])
def test_unknown_id_lists_at_most_24_known_ids(load_spec, count, suffix):
    ids = [f"w{n:02d}" for n in range(count)]
    load_spec({"pages": [page("a", *(widget(i, "display") for i in reversed(ids)))]})
    with pytest.raises(ValueError) as caught:
        spec_setup.merge_components_kwargs_for_element_id("  missing\t", 1)
    assert str(caught.value) == "未知元素 id: 'missing'。已知 id: " + ", ".join(ids[:24]) + suffix


def test_ids_are_trimmed_on_lookup_only(load_spec):
    load_spec({"pages": [page("a", widget(" padded ", "display"), widget("plain", "display"))]})
    assert " padded " in spec_setup.get_element_registry()
    with pytest.raises(ValueError):
        spec_setup.merge_components_kwargs_for_element_id(" padded ", "x")
    assert spec_setup.merge_components_kwargs_for_element_id("\tplain ", 5) == {"display": "5"}


@pytest.mark.parametrize("entry, message", [
    ({"kind": "weird"}, "内部错误: 未知 registry kind 'weird'"),
    ({"component_key": "display"}, "内部错误: 未知 registry kind None"),
])
def test_entry_of_unknown_kind(pipeline, monkeypatch, entry, message):
    monkeypatch.setattr(spec_setup, "_layout", {"pages": []})
    monkeypatch.setattr(spec_setup, "_element_registry", {"odd": entry})
    with pytest.raises(ValueError) as caught:
        spec_setup.merge_components_kwargs_for_element_id("odd", 1)
    assert str(caught.value) == message
