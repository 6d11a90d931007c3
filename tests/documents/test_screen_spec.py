"""Read accessors of the current spec and the gui tree of engine snapshots."""

import json
import math

import pytest

import zornkit.screen_spec as screen_spec
import zornkit.spec_setup as spec_setup
from spec_fakes import load_spec, page, pipeline, widget  # noqa: F401

TREE_KEYS = ["layout_source", "theme", "window", "chrome", "native_widget_catalog", "summary_strip", "toolbar",
             "pagination"]


def rows_by_id(tree, page_index):
    return {row["id"]: row for row in tree["pagination"]["pages"][page_index]["widgets"] if "id" in row}


def test_gui_tree_of_the_bundled_spec(pipeline):
    spec = spec_setup.init_layout()
    snap = {"components": {"ui_page": "history", "ui_page_index": "2", "listbox_index": "1",
                           "listbox_value": "6 × 7 = 42", "tree_selection": "r1", "precision": 0,
                           "sound_on": False},
            "display": "42", "expression_line": "6×7", "revision": 5}
    tree = screen_spec.build_gui_tree(snap)
    assert list(tree) == TREE_KEYS
    json.dumps(tree, ensure_ascii=False)  # the bench serialises it as it is
    assert tree["layout_source"] == spec["_path"]
    assert (tree["theme"], tree["chrome"], tree["native_widget_catalog"]) == ({}, spec["chrome"], [])
    assert tree["window"] == {"id": "main", "title": "Zorn 计算器测试台", "minsize": [640, 600]}
    assert tree["summary_strip"] == {"widget": "Frame", "expression": {"widget": "Label", "value": "6×7"},
                                     "main": {"widget": "Label", "value": "42"}}
    assert tree["toolbar"] == spec["chrome"]["toolbar"]
    pagination = tree["pagination"]
    assert {k: v for k, v in pagination.items() if k != "pages"} == {
        "widget": "tk.Listbox + tk.Frame", "current_page": "history", "current_index": 2, "page_count": 4}
    assert [(p["index"], p["id"], p["title"], p["active"]) for p in pagination["pages"]] == [
        (0, "calc", "计算器", False), (1, "settings", "设置", False), (2, "history", "历史", True),
        (3, "about", "关于", False)]

    history = rows_by_id(tree, 2)
    assert history["history_list"]["selected_index"] == 1
    assert history["history_list"]["selected_value"] == "6 × 7 = 42"
    assert history["calc_tree"]["selection"] == "r1"  # its id names a tree
    assert "value" not in history["notes_text"]
    assert history["notes_text"]["section_id"] == "notes" and history["notes_text"]["section_title"] == "备注"
    settings = rows_by_id(tree, 1)
    assert settings["precision"]["value"] == 0 and settings["sound_on"]["value"] is False
    assert "value" not in settings["memory_entry"]
    keypad = rows_by_id(tree, 0)["keypad_frame"]
    assert len(keypad["children"]) == 18
    assert all(set(child) == {"widget", "id", "props", "key", "layout"} for child in keypad["children"])


def test_bundled_spec_without_components(pipeline):
    spec_setup.init_layout()
    tree = screen_spec.build_gui_tree({})
    pagination = tree["pagination"]
    assert (pagination["current_page"], pagination["current_index"]) == ("calc", 0)
    assert [p["active"] for p in pagination["pages"]] == [True, False, False, False]
    history = rows_by_id(tree, 2)
    assert (history["history_list"]["selected_index"], history["history_list"]["selected_value"]) == (0, "")
    assert tree["summary_strip"]["main"]["value"] == ""


COMPOSITES = [
    widget("list_w", "listbox_index"),
    {"widget": "tk.Listbox", "id": "listbox"},
    widget("my_tree", "paned_sash", "ttk.Treeview"),
    widget("pane", "", "compound.paned_horizontal"),
    widget("pair", None, "compound.ttk_paned_pair"),
    widget("canvas", "", "compound.canvas_scroll_draw"),
    widget("menu", "", "compound.menubutton_menu"),
    widget("sash2", "ttk_paned_left", "layout.ttk_paned"),
    widget("zero", "count"),
    widget("display", ""),
    {"widget": "tk.Frame", "id": "box", "children": [widget("inner", "count")]},
]


@pytest.fixture
def composites(load_spec):
    return load_spec({"pages": [page("main", *COMPOSITES), page("other")]})


def test_row_rules_with_defaults(composites):
    rows = rows_by_id(screen_spec.build_gui_tree({"components": {}}), 0)
    added = {wid: {k: v for k, v in row.items() if k not in {"widget", "id", "component_key", "props", "children",
                                                                "section_id", "section_title"}}
             for wid, row in rows.items()}
    assert added == {
        "list_w": {}, "listbox": {"selected_index": 0, "selected_value": ""}, "my_tree": {"selection": ""},
        "pane": {"sash": 140}, "pair": {"sash": 100}, "canvas": {"draws": 0}, "menu": {"last": ""},
        "sash2": {"sash": 100}, "zero": {}, "display": {}, "box": {},
    }


def test_row_rules_with_values(composites):
    comp = {"listbox_index": 2, "listbox_value": 7, "tree_selection": "t", "paned_sash": "55",
            "ttk_paned_left": 2.9, "canvas_draws": True, "menubutton_pick": "m", "count": 0,
            "display": [1], "inner": 3}
    rows = rows_by_id(screen_spec.build_gui_tree({"components": comp}), 0)
    assert rows["list_w"]["value"] == 2  # its component key, not the list box rule
    assert (rows["listbox"]["selected_index"], rows["listbox"]["selected_value"]) == (2, "7")
    assert rows["my_tree"]["selection"] == "t" and "sash" not in rows["my_tree"]
    assert (rows["pane"]["sash"], rows["pair"]["sash"], rows["sash2"]["sash"]) == (55, 2, 2)
    assert (rows["canvas"]["draws"], rows["menu"]["last"]) == (1, "m")
    assert rows["zero"]["value"] == 0  # presence decides, not emptiness
    assert rows["display"]["value"] is comp["display"]  # by id, shared with the snapshot
    assert "value" not in rows["box"]["children"][0]


def test_null_integer_components_read_as_missing(composites):
    comp = {"ui_page_index": None, "listbox_index": None, "paned_sash": None, "ttk_paned_left": None,
            "canvas_draws": None, "listbox_value": None}
    tree = screen_spec.build_gui_tree({"components": comp})
    rows = rows_by_id(tree, 0)
    assert tree["pagination"]["current_index"] == 0
    assert (rows["listbox"]["selected_index"], rows["pane"]["sash"], rows["pair"]["sash"],
            rows["canvas"]["draws"]) == (0, 140, 100, 0)
    assert rows["listbox"]["selected_value"] == "None"  # text forms keep the stored null


def test_row_texts_with_lone_surrogates_are_read_as_they_are():
    row = {"id": "tree\ud800", "component_key": "k\ud800", "widget": "w\udc00"}
    assert screen_spec._enrich_widget_row(row, {"tree_selection": "t"})["selection"] == "t"
    assert screen_spec._enrich_widget_row({"component_key": "k\ud800"}, {"k\ud800": 1})["value"] == 1
    assert screen_spec._enrich_widget_row({"id": "i\ud800"}, {"i\ud800": 2})["value"] == 2


@pytest.mark.parametrize("value, error", [
    ("abc", ValueError), ("1.5", ValueError), (math.inf, ValueError), (math.nan, ValueError), ([1], TypeError),
    ({}, TypeError),
])
def test_component_without_integer_form_fails_the_tree(composites, value, error):
    with pytest.raises(error) as caught:
        screen_spec.build_gui_tree({"components": {"paned_sash": value}})
    assert type(caught.value) is error


@pytest.mark.parametrize("value, expected", [(" -3 ", -3), ("12", 12), (2.9, 2), (-2.9, -2), (True, 1),
                                             (2**80, 2**80)])
def test_integer_forms(composites, value, expected):
    tree = screen_spec.build_gui_tree({"components": {"ui_page_index": value}})
    assert tree["pagination"]["current_index"] == expected


def test_current_page_and_index_are_never_reconciled(composites):
    tree = screen_spec.build_gui_tree({"components": {"ui_page": "main", "ui_page_index": 3}})
    assert tree["pagination"]["current_index"] == 3
    assert [p["active"] for p in tree["pagination"]["pages"]] == [True, False]
    tree = screen_spec.build_gui_tree({"components": {"ui_page": "elsewhere"}})
    assert tree["pagination"]["current_page"] == "elsewhere"
    assert not any(p["active"] for p in tree["pagination"]["pages"])


@pytest.mark.parametrize("display, shown", [(0, ""), (False, ""), (None, ""), (12, "12"), ("0", "0"), (2.5, "2.5")])
def test_summary_strip_values(composites, display, shown):
    tree = screen_spec.build_gui_tree({"display": display, "expression_line": display})
    assert tree["summary_strip"]["main"]["value"] == shown
    assert tree["summary_strip"]["expression"]["value"] == shown


def test_spec_sections_and_sharing(load_spec):
    spec = load_spec({
        "theme": {"bg": "#fff"}, "title_bar": 7, "native_widget_catalog": [{"w": 1}],
        "chrome": {"toolbar": {"buttons": [{"text": "A"}]}}, "window": {"id": None},
        "pages": [page("a"), page("a", widget("x", "count"))],
    })
    tree = screen_spec.build_gui_tree({})
    assert tree["theme"] is spec["theme"] and tree["chrome"] is spec["chrome"]
    assert tree["toolbar"] is spec["chrome"]["toolbar"]
    assert tree["window"] == {"id": None, "title": "", "minsize": [640, 640]}
    assert tree["native_widget_catalog"] == [{"w": 1}]
    assert tree["native_widget_catalog"] is not spec["native_widget_catalog"]
    assert tree["native_widget_catalog"][0] is spec["native_widget_catalog"][0]
    # Two pages with one id both show the rows of the first.
    assert [p["widgets"] for p in tree["pagination"]["pages"]] == [[], []]
    assert [p["active"] for p in tree["pagination"]["pages"]] == [True, True]


@pytest.mark.parametrize("chrome", [None, {}, {"toolbar": {}}, {"toolbar": None}])
def test_default_toolbar(load_spec, chrome):
    load_spec({"chrome": chrome, "pages": [page("a")]})
    assert screen_spec.build_gui_tree({})["toolbar"] == {"widget": "Frame", "buttons": []}


def test_spec_without_pages(pipeline, monkeypatch):
    monkeypatch.setattr(spec_setup, "_layout", {"pages": []})
    pagination = screen_spec.build_gui_tree({"components": {"ui_page_index": 4}})["pagination"]
    assert pagination == {"widget": "tk.Listbox + tk.Frame", "current_page": "intro", "current_index": 4,
                          "page_count": 0, "pages": []}


def test_first_page_without_id_is_a_key_error(pipeline, monkeypatch):
    monkeypatch.setattr(spec_setup, "_layout", {"pages": [{"title": "t"}]})
    with pytest.raises(KeyError):
        screen_spec.build_gui_tree({})
    assert screen_spec.build_gui_tree({"components": {"ui_page": "x"}})["pagination"]["pages"][0]["id"] == ""


def test_attach_gui_copies_the_snapshot(composites):
    snap = {"components": {"ui_page": "other"}, "revision": 4, "gui": "old", "slots": {"a": 1}}
    out = screen_spec.attach_gui_to_snapshot(snap)
    assert snap["gui"] == "old" and out is not snap
    assert out["gui"] == screen_spec.build_gui_tree(snap)
    assert out["slots"] is snap["slots"] and out["revision"] == 4
    assert out["gui"]["pagination"]["current_page"] == "other"


@pytest.mark.parametrize("call, message", [
    (lambda: screen_spec.build_gui_tree([]), "engine_snap must be a dict, not list"),
    (lambda: screen_spec.attach_gui_to_snapshot(None), "snap must be a dict, not NoneType"),
    (lambda: screen_spec._enrich_widget_row("row", {}), "row must be a dict, not str"),
    (lambda: screen_spec._enrich_widget_row({}, None), "comp must be a dict, not NoneType"),
    (lambda: screen_spec._enrich_widgets_for_page(1, {}), "pid must be a str, not int"),
    (lambda: screen_spec._enrich_widgets_for_page("a", []), "comp must be a dict, not list"),
    (lambda: screen_spec.build_gui_tree({"components": [1]}), None),
])
def test_argument_types(composites, call, message):
    with pytest.raises(TypeError) as caught:
        call()
    if message:
        assert str(caught.value) == message


def test_enrich_helpers(composites):
    row = {"id": "r", "component_key": "count", "props": {"a": 1}}
    out = screen_spec._enrich_widget_row(row, {"count": 5})
    assert out == {"id": "r", "component_key": "count", "props": {"a": 1}, "value": 5}
    assert "value" not in row and out["props"] is row["props"]
    assert screen_spec._enrich_widgets_for_page("nope", {}) == []
    assert [r["id"] for r in screen_spec._enrich_widgets_for_page("main", {})] == [n["id"] for n in COMPOSITES]


def test_accessors(load_spec):
    spec = load_spec({"theme": {"bg": "#000"}, "title_bar": "标题", "native_widget_catalog": ["a"],
                      "chrome": {"toolbar": {"buttons": [{"t": 1}]}},
                      "pages": [page("a", title="A"), {"id": "b", "title": 2, "nav_visible": False}]})
    theme = screen_spec.get_theme()
    assert theme == {"bg": "#000"} and theme is not spec["theme"]
    assert screen_spec.get_title_bar() == "标题"
    buttons = screen_spec.get_toolbar_buttons()
    assert buttons == [{"t": 1}] and buttons is not spec["chrome"]["toolbar"]["buttons"]
    assert screen_spec.get_native_widget_catalog() == ["a"]
    assert screen_spec.iter_gui_pages() == [("a", "A"), ("b", "2")]


def test_accessors_of_empty_sections(load_spec):
    load_spec({"theme": [], "title_bar": 0, "chrome": {"toolbar": None}, "pages": [page("a")]})
    assert (screen_spec.get_theme(), screen_spec.get_title_bar(), screen_spec.get_toolbar_buttons(),
            screen_spec.get_native_widget_catalog()) == ({}, "", [], [])


def test_accessors_of_a_spec_made_at_each_call(pipeline, monkeypatch):
    # A loader that builds the document anew: the section outlives nothing but the call.
    monkeypatch.setattr(spec_setup, "get_screen_spec",
                        lambda: {"theme": {"bg": "".join(["#", "000"])}, "title_bar": "t", "pages": []})
    assert screen_spec.get_theme() == {"bg": "#000"}
    assert screen_spec.get_title_bar() == "t"


def test_theme_that_is_no_object(pipeline, monkeypatch):
    monkeypatch.setattr(spec_setup, "_layout", {"theme": "dark", "pages": []})
    with pytest.raises(ValueError):
        screen_spec.get_theme()


def test_reload_shows_in_the_next_call(load_spec):
    load_spec({"title_bar": "one", "pages": [page("a")]})
    assert screen_spec.get_title_bar() == "one"
    load_spec({"title_bar": "two", "pages": [page("a")]})
    assert screen_spec.get_title_bar() == "two"
