"""Layout profiles (deep merge, profile lookup, built-in profiles) and widget presets."""

import copy
import json
import os

import pytest

from zornkit import document_presets as dp


def write(path, content):
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content if isinstance(content, str) else json.dumps(content, ensure_ascii=False), "utf-8")
    return path


@pytest.fixture
def presets_dir(tmp_path, monkeypatch):
    """An empty built-in profile directory in place of the packaged one."""
    folder = tmp_path / "layout_presets"
    folder.mkdir()
    monkeypatch.setattr(dp, "_PRESETS_DIR", str(folder))
    return folder


# ---- deep merge ------------------------------------------------------------------

@pytest.mark.parametrize(
    "base, override, expected",
    [
        ({"a": {"x": 1, "y": 2}}, {"a": {"y": 3}}, {"a": {"x": 1, "y": 3}}),
        ({"a": {"x": 1, "y": 2}}, {"a": None}, {"a": {"x": 1, "y": 2}}),  # null keeps the base
        ({"a": {"x": 1, "y": 2}}, {"a": [1, 2]}, {"a": [1, 2]}),  # lists replace
        ({"a": [1, 2, 3]}, {"a": [9]}, {"a": [9]}),  # never element by element
        ({"a": {"deep": {"k": 1, "keep": True}}}, {"a": {"deep": {"k": 2}}}, {"a": {"deep": {"k": 2, "keep": True}}}),
        ({"a": 1}, {"a": {"m": 1}}, {"a": {"m": 1}}),  # a map over a non-map replaces
        ({"a": {"m": 1}}, {"a": "s"}, {"a": "s"}),
        ({"_p": {"x": 1}}, {"_p": None}, {"_p": None}),  # private keys: null replaces too
        ({"_p": {"x": 1, "y": 2}}, {"_p": {"y": 3}}, {"_p": {"y": 3}}),  # ... and maps are not merged
        ({"a": 1}, {"n": None}, {"a": 1, "n": None}),  # a key the base lacks is added, null included
        ({"a": {"x": 1}}, {"a": {"x": None, "z": None}}, {"a": {"x": 1, "z": None}}),
        (5, None, 5),
        ([1], None, [1]),
        ({"a": 1}, [1], [1]),
        ("base", 0, 0),
        (None, {"a": None}, {"a": None}),
    ],
)
def test_deep_merge_rules(base, override, expected):
    before = copy.deepcopy((base, override))
    assert dp._deep_merge(base, override) == expected
    assert (base, override) == before


def test_deep_merge_key_order_and_sharing():
    private = {"shared": [1]}
    base = {"b": 1, "a": {"x": [1]}, "c": 3}
    override = {"z": {"n": [2]}, "a": {"y": 2}, "_p": private}
    result = dp._deep_merge(base, override)
    assert list(result) == ["b", "a", "c", "z", "_p"]
    assert list(result["a"]) == ["x", "y"]
    # Private values are taken over as they stand; everything else is fresh.
    assert result["_p"] is private
    result["a"]["x"].append(9)
    result["z"]["n"].append(9)
    assert base["a"]["x"] == [1] and override["z"]["n"] == [2]


# ---- profile name, built-in profiles, profile files --------------------------------

@pytest.mark.parametrize(
    "spec, expected",
    [
        ({}, None),
        ({"layout_profile": "  dark "}, "dark"),
        ({"layout_profile": "   ", "chrome": {"profile": "dark"}}, None),  # blank name ends the search
        ({"layout_profile": "", "chrome": {"profile": " classic"}}, "classic"),
        ({"layout_profile": None, "chrome": {"profile": 7}}, "7"),
        ({"layout_profile": 0, "chrome": {"profile": "x"}}, "x"),
        ({"chrome": ["profile"]}, None),
        ({"chrome": {"profile": "  "}}, None),
    ],
)
def test_profile_name_from_layout(spec, expected):
    assert dp.profile_name_from_layout(spec) == expected


def test_builtin_profiles_are_shipped():
    names = dp.list_document_presets()
    assert {"classic", "compact", "dark"} <= set(names)
    assert names == sorted(names)
    assert dp.list_profiles() == names
    for name in names:
        profile = dp.load_builtin_profile(name)
        assert isinstance(profile, dict) and profile
    classic = dp.load_builtin_profile(" classic ")
    assert "cost_row" in classic["presets"] and "keypad_button" in classic["presets"]


def test_builtin_profile_lookup(presets_dir):
    write(presets_dir / "obj.json", {"theme": {"window_bg": "#000000"}})
    write(presets_dir / "arr.json", [{"theme": {}}])
    (presets_dir / "dir.json").mkdir()
    write(presets_dir.parent / "outside.json", {"secret": 1})
    assert dp.load_builtin_profile("obj") == {"theme": {"window_bg": "#000000"}}
    assert dp.load_builtin_profile("arr") is None  # top level not an object
    assert dp.load_builtin_profile("dir") is None
    assert dp.load_builtin_profile("missing") is None
    assert dp.load_builtin_profile("  ") is None
    # A profile name never reaches outside the profile directory.
    assert dp.load_builtin_profile("../outside") is None
    assert dp.load_builtin_profile(str(presets_dir.parent / "outside")) is None


def test_listing(presets_dir, monkeypatch, tmp_path):
    write(presets_dir / "b.json", {})
    write(presets_dir / "a.json", {})
    write(presets_dir / "c.txt", {})
    (presets_dir / "d.json").mkdir()
    assert dp.list_document_presets() == ["a", "b"]
    assert dp.list_profiles() == ["a", "b"]
    # "*.json" matches hidden names too; only the final extension is dropped.
    write(presets_dir / ".hidden.json", {})
    write(presets_dir / "x.y.json", {})
    assert dp.list_document_presets() == [".hidden", "a", "b", "x.y"]
    monkeypatch.setattr(dp, "_PRESETS_DIR", str(tmp_path / "absent"))
    assert dp.list_document_presets() == []


def test_profile_file_reference(tmp_path):
    spec_path = write(tmp_path / "cfg" / "spec.json", {})
    write(tmp_path / "cfg" / "profiles" / "p.json", {"a": 1})
    write(tmp_path / "shared.json", {"b": 2})
    write(tmp_path / "cfg" / "list.json", [1])
    spec = {"_path": str(spec_path)}
    cases = [
        ("@profiles/p.json", {"a": 1}),
        ("@/profiles/p.json", {"a": 1}),  # a leading separator stays relative
        ("@\\\\profiles/p.json", {"a": 1}),
        ("@../shared.json", {"b": 2}),
        ("@missing.json", None),
        ("@profiles", None),  # a directory
        ("@list.json", None),  # not an object
        ("profiles/p.json", None),  # no "@"
        (" @profiles/p.json", None),
        (5, None),
    ]
    for ref, expected in cases:
        assert dp._load_profile_file_ref({**spec, "layout_profile_file": ref}) == expected, ref
    assert dp._load_profile_file_ref({"layout_profile_file": "@profiles/p.json"}) is None
    assert dp._load_profile_file_ref({"_path": "  ", "layout_profile_file": "@profiles/p.json"}) is None


def test_profile_file_reference_from_a_linked_spec(tmp_path):
    # The profile lies beside the spec path as written: its directory is resolved,
    # not the link to the spec file.
    real = write(tmp_path / "real" / "spec.json", {})
    write(tmp_path / "real" / "p.json", {"where": "real"})
    (tmp_path / "cfg").mkdir()
    (tmp_path / "cfg" / "spec.json").symlink_to(real)
    write(tmp_path / "cfg" / "p.json", {"where": "cfg"})
    spec = {"_path": str(tmp_path / "cfg" / "spec.json"), "layout_profile_file": "@p.json"}
    assert dp._load_profile_file_ref(spec) == {"where": "cfg"}


# ---- profile merge ---------------------------------------------------------------

def test_no_profile_returns_the_same_map(presets_dir):
    spec = {"pages": [{"id": "p"}]}
    assert dp.apply_layout_profile(spec) is spec
    spec = {"layout_profile": "   ", "chrome": {"profile": "x"}}
    write(presets_dir / "x.json", {"a": 1})
    assert dp.apply_layout_profile(spec) is spec
    spec = {"layout_profile": "empty"}
    write(presets_dir / "empty.json", {})
    assert dp.apply_layout_profile(spec) is spec


def test_profile_sources(presets_dir, tmp_path):
    spec_path = write(tmp_path / "spec.json", {})
    write(presets_dir / "base.json", {"theme": {"window_bg": "#111111", "equals_bg": "#222222"}, "extra": [1]})
    write(tmp_path / "empty.json", {})
    write(tmp_path / "mine.json", {"from_file": True})

    merged = dp.apply_layout_profile({"chrome": {"profile": "base"}, "theme": {"window_bg": "#ffffff"}})
    assert merged["theme"] == {"window_bg": "#ffffff", "equals_bg": "#222222"}
    assert merged["extra"] == [1]

    # A missing profile file falls back to the built-in name.
    spec = {"_path": str(spec_path), "layout_profile_file": "@nope.json", "layout_profile": "base"}
    assert dp.apply_layout_profile(spec)["extra"] == [1]
    # A profile file that loads, even to {}, ends the search.
    spec = {"_path": str(spec_path), "layout_profile_file": "@empty.json", "layout_profile": "base"}
    assert dp.apply_layout_profile(spec) is spec
    spec = {"_path": str(spec_path), "layout_profile_file": "@mine.json", "layout_profile": "base"}
    merged = dp.apply_layout_profile(spec)
    assert merged["from_file"] is True and "extra" not in merged
    assert merged["_path"] == str(spec_path)


def test_profile_merge_keeps_the_spec_winning(presets_dir):
    profile = {
        "theme": {"window_bg": "#111111", "tokens": {"primary": "#000000"}},
        "view_rules": {"apply_scope": "current_page", "skip_goto_on_business_success": False},
        "presets": {"btn": {"widget": "tk.Button", "props": {"width": 4}}, "lbl": {"widget": "tk.Label"}},
        "_private": "profile",
    }
    write(presets_dir / "p.json", profile)
    spec = {
        "layout_profile": "p",
        "theme": {"tokens": {"primary": "#ffffff"}},
        "view_rules": {"apply_scope": None},
        "presets": {"btn": {"props": {"text": "OK"}}, "own": {"widget": "tk.Entry"}},
        "_private": None,
        "pages": [{"id": "a"}],
    }
    before = copy.deepcopy(spec)
    merged = dp.apply_layout_profile(spec)
    assert merged is not spec and spec == before
    assert merged["theme"] == {"window_bg": "#111111", "tokens": {"primary": "#ffffff"}}
    assert merged["view_rules"] == {"apply_scope": "current_page", "skip_goto_on_business_success": False}
    assert merged["presets"] == {
        "btn": {"widget": "tk.Button", "props": {"width": 4, "text": "OK"}},
        "lbl": {"widget": "tk.Label"},
        "own": {"widget": "tk.Entry"},
    }
    assert merged["_private"] is None
    assert merged["pages"] == [{"id": "a"}] and merged["pages"] is not spec["pages"]


@pytest.mark.parametrize("empty", [[], "", None, {}, 0])
def test_empty_spec_presets_keep_the_profile_presets(presets_dir, empty):
    write(presets_dir / "p.json", {"presets": {"btn": {"widget": "tk.Button"}}})
    merged = dp.apply_layout_profile({"layout_profile": "p", "presets": empty})
    assert merged["presets"] == {"btn": {"widget": "tk.Button"}}


def test_presets_given_as_pairs(presets_dir):
    write(presets_dir / "p.json", {"presets": {"a": {"widget": "tk.Label"}}})
    merged = dp.apply_layout_profile({"layout_profile": "p", "presets": [["b", {"widget": "tk.Entry"}]]})
    assert merged["presets"] == {"a": {"widget": "tk.Label"}, "b": {"widget": "tk.Entry"}}


@pytest.mark.parametrize(
    "presets, error",
    [
        ("btn", ValueError),
        (7, TypeError),
        # A list of widget nodes is not a map; dict() would read two-key nodes as pairs.
        ([{"widget": "tk.Button", "id": "b"}], TypeError),
    ],
)
def test_presets_that_are_not_a_map(presets_dir, presets, error):
    write(presets_dir / "p.json", {"presets": {"a": {"widget": "tk.Label"}}})
    with pytest.raises(error):
        dp.apply_layout_profile({"layout_profile": "p", "presets": presets})


@pytest.mark.parametrize(
    "content, error",
    [
        (b"{not json", json.JSONDecodeError),
        (b"\xef\xbb\xbf{}", json.JSONDecodeError),  # a byte-order mark is not JSON
        (b"{\"a\": \"\xff\"}", UnicodeDecodeError),
    ],
)
def test_unreadable_profile_fails_with_a_value_error(presets_dir, tmp_path, content, error):
    write(presets_dir / "bad.json", content)
    with pytest.raises(error) as info:
        dp.apply_layout_profile({"layout_profile": "bad"})
    assert issubclass(info.type, ValueError)
    assert f"built-in layout profile {presets_dir / 'bad.json'}" in str(info.value)  # the file, not the spec

    spec_path = write(tmp_path / "spec.json", {})
    write(tmp_path / "bad_profile.json", content)
    with pytest.raises(error):
        dp.apply_layout_profile({"_path": str(spec_path), "layout_profile_file": "@bad_profile.json"})


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads every file")
def test_unopenable_profile_fails(presets_dir):
    path = write(presets_dir / "locked.json", {})
    path.chmod(0)
    with pytest.raises(PermissionError):
        dp.load_builtin_profile("locked")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: dp.apply_layout_profile([]), "data must be a dict, not list"),
        (lambda: dp.apply_layout_profile(None), "data must be a dict, not NoneType"),
        (lambda: dp.profile_name_from_layout("x"), "data must be a dict, not str"),
        (lambda: dp.load_builtin_profile(None), "name must be a str, not NoneType"),
        (lambda: dp._load_profile_file_ref(1), "data must be a dict, not int"),
        (lambda: dp.resolve_widget_preset([], {}), "item must be a dict, not list"),
        (lambda: dp.resolve_widget_preset({}, None), "presets must be a dict, not NoneType"),
    ],
)
def test_argument_types(call, message):
    with pytest.raises(TypeError, match=f"^{message}$"):
        call()


# ---- widget presets ------------------------------------------------------------------

PRESETS = {
    "btn": {"widget": "tk.Button", "props": {"width": 4, "bg": "#fff"}, "layout": {"manager": "grid", "padx": 2}},
    "card": {
        "widget": "layout.frame",
        "props": {"bg": "#eee"},
        "children": [{"widget": "preset.btn", "id": "inner"}, "text", {"widget": "tk.Label"}],
    },
    "tabs": {
        "widget": "ttk.Notebook",
        "props": {
            "tabs": [
                {"text": "A", "widgets": [{"widget": "preset.btn", "id": "a1"}, 3]},
                "junk",
                {"text": "B", "padding": 2},
                {"text": "C", "widgets": "abc"},
            ]
        },
    },
    "alias": {"widget": "preset.btn", "props": {"text": "alias"}},
    "word": "just text",
    "empty": {},
    "": {"widget": "tk.Frame"},
}


@pytest.mark.parametrize(
    "node, expected",
    [
        ({"widget": "preset.btn", "id": "ok", "props": {"text": "OK", "bg": None}},
         {"widget": "tk.Button", "props": {"width": 4, "bg": "#fff", "text": "OK"},
          "layout": {"manager": "grid", "padx": 2}, "id": "ok"}),
        ({"widget": "preset.alias"}, {"widget": "preset.btn", "props": {"text": "alias"}}),
        ({"widget": "preset.word", "id": "w"}, {"id": "w"}),
        ({"widget": "preset.", "id": "e"}, {"widget": "tk.Frame", "id": "e"}),
        ({"widget": "preset.card", "children": None},
         {"widget": "layout.frame", "props": {"bg": "#eee"},
          "children": [{"widget": "tk.Button", "props": {"width": 4, "bg": "#fff"},
                        "layout": {"manager": "grid", "padx": 2}, "id": "inner"},
                       "text", {"widget": "tk.Label"}]}),
        ({"widget": "preset.card", "children": [{"widget": "preset.btn"}]},
         {"widget": "layout.frame", "props": {"bg": "#eee"},
          "children": [{"widget": "tk.Button", "props": {"width": 4, "bg": "#fff"},
                        "layout": {"manager": "grid", "padx": 2}}]}),
        ({"widget": "preset.tabs"},
         {"widget": "ttk.Notebook", "props": {"tabs": [
             {"text": "A", "widgets": [{"widget": "tk.Button", "props": {"width": 4, "bg": "#fff"},
                                        "layout": {"manager": "grid", "padx": 2}, "id": "a1"}]},
             {"text": "B", "padding": 2, "widgets": []},
             {"text": "C", "widgets": []},
         ]}}),
    ],
)
def test_resolve_widget_preset(node, expected):
    before = copy.deepcopy((node, PRESETS))
    result = dp.resolve_widget_preset(node, PRESETS)
    assert result == expected
    assert (node, PRESETS) == before
    assert dp.resolve_widget_preset(node, PRESETS) == result


def test_a_tab_without_widgets_gains_an_empty_list_last():
    presets = {"book": {"widget": "ttk.Notebook", "props": {"tabs": [{"text": "top", "padding": 1}]},
                        "children": [{"widget": "layout.frame", "children": [],
                                      "props": {"tabs": [{"text": "walked", "sticky": "n"}]}}]}}
    result = dp.resolve_widget_preset({"widget": "preset.book"}, presets)
    assert list(result["props"]["tabs"][0].items()) == [("text", "top"), ("padding", 1), ("widgets", [])]
    assert list(result["children"][0]["props"]["tabs"][0].items()) == [("text", "walked"), ("sticky", "n"),
                                                                        ("widgets", [])]
    assert presets["book"]["props"]["tabs"][0] == {"text": "top", "padding": 1}  # the preset is unchanged


@pytest.mark.parametrize(
    "node",
    [
        {"widget": "preset.missing", "id": "x"},
        {"widget": "preset.empty"},
        {"widget": "tk.Frame", "children": [{"widget": "preset.btn"}]},  # not a reference: children untouched
        {"widget": 5},
        {"id": "none"},
    ],
)
def test_nodes_that_stay_themselves(node):
    assert dp.resolve_widget_preset(node, PRESETS) is node


def test_walk_reaches_grandchildren_and_nested_tabs():
    presets = {
        "outer": {
            "widget": "layout.frame",
            "children": [
                {"widget": "tk.Frame", "children": [{"widget": "preset.leaf"}]},
                {"widget": "ttk.Notebook", "children": [],
                 "props": {"tabs": [{"text": "t", "widgets": [{"widget": "preset.leaf"}]}]}},
                {"widget": "ttk.Notebook",
                 "props": {"tabs": [{"text": "u", "widgets": [{"widget": "preset.leaf"}]}]}},
            ],
        },
        "leaf": {"widget": "tk.Label", "props": {"text": "leaf"}},
    }
    result = dp.resolve_widget_preset({"widget": "preset.outer"}, presets)
    plain, walked, skipped = result["children"]
    assert plain["children"] == [{"widget": "tk.Label", "props": {"text": "leaf"}}]
    # A node with a children list gets its tabs rebuilt; one without keeps them.
    assert walked["props"]["tabs"][0]["widgets"] == [{"widget": "tk.Label", "props": {"text": "leaf"}}]
    assert skipped["props"]["tabs"][0]["widgets"] == [{"widget": "preset.leaf"}]


def test_private_keys_of_the_node_are_shared():
    private = {"state": [1]}
    node = {"widget": "preset.btn", "_ctx": private, "props": {"text": "x"}}
    result = dp.resolve_widget_preset(node, PRESETS)
    assert result["_ctx"] is private
    result["props"]["text"] = "changed"
    assert node["props"]["text"] == "x"


@pytest.mark.parametrize(
    "presets",
    [
        {"loop": {"widget": "layout.frame", "children": [{"widget": "preset.loop"}]}},
        {"a": {"widget": "layout.frame", "children": [{"widget": "preset.b"}]},
         "b": {"widget": "layout.frame", "children": [{"widget": "tk.Frame", "children": [{"widget": "preset.a"}]}]}},
        {"loop": {"widget": "ttk.Notebook", "props": {"tabs": [{"widgets": [{"widget": "preset.loop"}]}]}}},
        {"loop": {"widget": "layout.frame", "children": [{"widget": "preset.loop", "id": "same"}]}},
    ],
    ids=["direct", "through-children", "through-tabs", "with-own-keys"],
)
def test_self_referencing_presets_fail_cleanly(presets):
    first = next(iter(presets))
    with pytest.raises(ValueError, match="refers to itself"):
        dp.resolve_widget_preset({"widget": "preset." + first, "id": "top"}, presets)


def test_self_reference_that_ends_is_resolved():
    # The inner reference brings its own (empty) children, so the recursion ends.
    presets = {"box": {"widget": "layout.frame", "children": [{"widget": "preset.box", "children": []}]}}
    result = dp.resolve_widget_preset({"widget": "preset.box"}, presets)
    assert result == {"widget": "layout.frame", "children": [{"widget": "layout.frame", "children": []}]}


@pytest.mark.parametrize(
    "presets, error",
    [
        ({"p": {"widget": "ttk.Notebook", "props": ["tabs"]}}, AttributeError),
        ({"p": {"widget": "ttk.Notebook", "props": {"tabs": [{"widgets": 5}]}}}, TypeError),
    ],
)
def test_preset_shape_errors(presets, error):
    with pytest.raises(error):
        dp.resolve_widget_preset({"widget": "preset.p"}, presets)


def test_presets_naming_themselves_in_a_deep_tree_end_with_an_error():
    # A preset whose own widget names it again is resolved anew on every pass of
    # the walk; a deep tree of such nodes must end with an error, not run for hours.
    presets = {"a": {"widget": "preset.a"}}
    shallow = {"widget": "preset.a", "children": [{"widget": "preset.a"}]}
    assert dp.resolve_widget_preset(shallow, presets) == shallow
    node = {"widget": "preset.a"}
    for _ in range(40):
        node = {"widget": "preset.a", "children": [node]}
    with pytest.raises(ValueError, match="expands without end"):
        dp.resolve_widget_preset(node, presets)
