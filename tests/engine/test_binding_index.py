import ctypes
import errno
import json
import os
import pathlib
import subprocess
import sys
import time

import pytest

from slot_fakes import fakes  # noqa: F401

import zornkit.binding_index as bi
import zornkit.stock_emblem as stock_emblem


def spec_of(*widgets, section_id="s", **top):
    return {"pages": [{"id": "p", "sections": [{"id": section_id, "widgets": list(widgets)}]}], **top}


def rec(slot_id, ck, rk="", widget="", kind="var", page="p", section="s", **extra):
    return {"slot_id": slot_id, "page_id": page, "section_id": section, "component_key": ck,
            "rows_key": rk, "widget": widget, "kind": kind, **extra}


def test_record_shape_and_kinds(fakes):
    spec = spec_of(
        {"widget": "tk.Entry", "component_key": " name ", "id": " "},
        {"widget": "tk.Entry", "component_key": "lines", "props": {"rows_key": "lines_rows"}},
        {"widget": "compound.text_scrollbars", "component_key": "notes", "props": {"rows_key": "r"}},
        {"widget": "tk.Label", "component_key": "lab", "props": {"rows_key": "lr"}},
    )
    slots, by_ck = bi.build_binding_index(spec)
    assert slots == {
        "p.s.name": rec("p.s.name", "name", widget="tk.Entry"),
        "p.s.lines": rec("p.s.lines", "lines", "lines_rows", "tk.Entry", "rows"),
        "p.s.notes": rec("p.s.notes", "notes", "r", "compound.text_scrollbars", "text"),
        "p.s.lab": rec("p.s.lab", "lab", "lr", "tk.Label", "label"),
    }
    assert list(slots["p.s.name"]) == ["slot_id", "page_id", "section_id", "component_key", "rows_key",
                                       "widget", "kind"]
    assert by_ck == {"name": ["p.s.name"], "lines": ["p.s.lines"], "notes": ["p.s.notes"], "lab": ["p.s.lab"]}
    assert bi._registry is None  # building does not touch the cache


@pytest.mark.parametrize(
    "section, ids",
    [({"widgets": [{"component_key": "k"}]}, ["p.k"]),
     ({"id": "", "widgets": [{"component_key": "k"}]}, ["p.k"]),
     ({"id": None, "widgets": [{"component_key": "k"}]}, ["p.None.k"]),
     ({"id": "a.b", "widgets": [{"component_key": "k"}]}, ["p.a.b.k"])],
)
def test_slot_ids(fakes, section, ids):
    slots, _ = bi.build_binding_index({"pages": [{"id": "p", "sections": [section]}]})
    assert list(slots) == ids


def test_duplicates_and_aliases(fakes):
    slots, by_ck = bi.build_binding_index(spec_of(
        {"widget": "tk.Entry", "component_key": "k", "id": "first"},
        {"widget": "tk.Spinbox", "component_key": "k"},
        {"widget": "tk.Entry", "component_key": "same", "id": "same"},
    ))
    assert slots["p.s.k"]["widget"] == "tk.Spinbox"
    assert by_ck["k"] == ["p.s.k", "p.s.k"]
    assert slots["p.s.first"] == rec("p.s.first", "k", widget="tk.Entry", alias_of="p.s.k")
    assert slots["p.s.same"]["alias_of"] == "p.s.same"
    assert "first" not in by_ck


@pytest.mark.parametrize(
    "node, expected",
    [
        ({"widget": "ttk.Treeview", "component_key": "orders_selection"},
         {"p.s.orders_selection": rec("p.s.orders_selection", "orders_selection", widget="ttk.Treeview"),
          "p.s.orders_rows": rec("p.s.orders_rows", "orders_selection", "orders_rows", "ttk.Treeview", "rows")}),
        ({"widget": "ttk.Treeview", "component_key": "t_selection", "props": {"rows_key": "mine"}},
         {"p.s.t_selection": rec("p.s.t_selection", "t_selection", "mine", "ttk.Treeview", "rows"),
          "p.s.mine": rec("p.s.mine", "t_selection", "mine", "ttk.Treeview", "rows")}),
        # A key without "_selection" still gets a rows slot of its own.
        ({"widget": "compound.treeview_std", "component_key": "orders"},
         {"p.s.orders": rec("p.s.orders", "orders", widget="compound.treeview_std"),
          "p.s.orders_rows": rec("p.s.orders_rows", "orders", "orders_rows", "compound.treeview_std", "rows")}),
        ({"widget": "ttk.Treeview", "props": {"rows_key": "r"}}, {}),
    ],
)
def test_tree_rows_slots(fakes, node, expected):
    slots, by_ck = bi.build_binding_index(spec_of(node))
    assert slots == expected
    for slot_id, record in expected.items():
        assert slot_id in by_ck[slot_id.rsplit(".", 1)[1]]


def test_repeat_rows_and_tabs_and_children(fakes):
    spec = spec_of(
        {"widget": "compound.repeat_rows", "component_key": "own",
         "props": {"slot_patterns": ["a_{i}", "b_{index}"]}},
        {"widget": "compound.ttk_notebook_nested",
         "props": {"tabs": [{"name": "T", "widgets": [{"component_key": "in_tab"}]}, "x"]}},
        {"widget": "ttk.Notebook", "props": {"tabs": [{"widgets": [{"component_key": "hidden"}]}]}},
        {"widget": "preset.box", "children": [{"component_key": "kid"}]},
        repeat_items=[1, 2, 3],
        presets={"box": {"widget": "tk.Frame", "component_key": "box"}},
    )
    slots, _ = bi.build_binding_index(spec)
    assert list(slots) == ["p.s.a_0", "p.s.b_0", "p.s.a_1", "p.s.b_1", "p.s.a_2", "p.s.b_2", "p.s.own",
                           "p.s.in_tab", "p.s.box", "p.s.kid"]
    assert slots["p.s.b_2"] == rec("p.s.b_2", "b_2", widget="tk.Entry")
    assert slots["p.s.own"]["widget"] == "compound.repeat_rows"
    no_items, _ = bi.build_binding_index(spec_of({"widget": "compound.repeat_rows",
                                                  "props": {"slot_patterns": ["x{i}"]}}))
    assert no_items == {}


@pytest.mark.parametrize("spec", [{"pages": [{"sections": [{"widgets": {"a": 1}}]}]},
                                  spec_of({"widget": "compound.repeat_rows",
                                           "props": {"slot_patterns": [5]}}, repeat_items=[1])])
def test_build_errors(fakes, spec):
    with pytest.raises(TypeError):
        bi.build_binding_index(spec)


def test_cache_lifecycle_and_lookups(fakes):
    fakes.spec = spec_of({"component_key": "cur", "id": "alias"})
    assert bi.get_binding_index({"pages": []}) == {}
    assert bi.get_binding_index(fakes.spec) == {}  # an empty registry is cached too
    bi.reset_binding_index_cache()
    assert bi._registry is None and bi._by_component is None
    registry = bi.get_binding_index()
    assert list(registry) == ["p.s.cur", "p.s.alias"]
    assert bi.resolve_slot("p.s.cur") is registry["p.s.cur"]
    assert bi.component_key_for_slot("p.s.alias") == "cur"
    assert bi.slots_by_component_key() is bi._by_component
    with pytest.raises(KeyError) as err:
        bi.resolve_slot("p.s.nope")
    assert err.value.args == ("未知槽位: 'p.s.nope'",)
    assert fakes.spec_calls == 1


def test_failed_build_stores_nothing(fakes):
    fakes.spec = {"pages": [{"sections": [{"widgets": 3}]}]}
    with pytest.raises(TypeError):
        bi.get_binding_index()
    assert bi._registry is None
    fakes.spec = {}
    assert bi.slots_by_component_key() == {}


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: bi.build_binding_index(None), "layout must be a dict, not NoneType"),
        (lambda: bi.get_binding_index([]), "layout must be a dict or None, not list"),
        (lambda: bi.resolve_slot(1), "slot_id must be a str, not int"),
        (lambda: bi.slots_for_page(None), "page_id must be a str, not NoneType"),
        (lambda: bi.snapshot_slots([]), "comp must be a dict, not list"),
        (lambda: bi.export_slot_manifest("x.json", "spec"), "layout must be a dict or None, not str"),
        (lambda: bi.export_slot_manifest(5, {}), "path must be a str or os.PathLike, not int"),
        (lambda: bi._walk_widgets({}, page_id="p", section_id="", presets={}, slots={}, by_ck={}, layout={}),
         "widgets must be a list, not dict"),
    ],
)
def test_argument_types(fakes, call, message):
    with pytest.raises(TypeError, match=message):
        call()
    assert bi._registry is None  # refused before the registry is built


def test_walk_widgets_direct(fakes):
    slots, by_ck = {}, {}
    bi._walk_widgets([{"component_key": "k"}], page_id="p", section_id="", presets={}, slots=slots,
                     by_ck=by_ck, layout={})
    assert slots == {"p.k": rec("p.k", "k", section="")} and by_ck == {"k": ["p.k"]}


def test_manifest_contents(fakes, tmp_path):
    spec = spec_of(
        {"widget": "ttk.Treeview", "component_key": "b_selection", "id": "tree"},
        {"widget": "tk.Entry", "component_key": "名字"},
        {"widget": "tk.Entry", "component_key": "B"},
        {"widget": "tk.Entry", "component_key": 'q"\\'},
    )
    target = tmp_path / "deep" / "dir" / "slots_manifest.json"
    result = bi.export_slot_manifest(str(target), spec)
    assert result == pathlib.Path(str(target)) and isinstance(result, pathlib.PurePath)
    raw = target.read_bytes()
    assert not raw.startswith(b"\xef\xbb\xbf") and not raw.endswith(b"\n")
    text = raw.decode("utf-8")
    assert "名字" in text and '\n  "slots": [\n    {\n      "slot_id": ' in text
    doc = json.loads(text)
    ids = [e["slot_id"] for e in doc["slots"]]
    assert ids == sorted(ids) and ids[0] == "p.s.B"
    entry = {e["slot_id"]: e for e in doc["slots"]}
    assert list(entry["p.s.B"]) == ["slot_id", "page_id", "section_id", "component_key", "rows_key", "kind",
                                    "widget"]
    assert entry["p.s.B"]["rows_key"] is None
    assert entry["p.s.b_rows"]["rows_key"] == "b_rows"
    assert {k: v for k, v in entry["p.s.tree"].items() if k != "slot_id"} == \
        {k: v for k, v in entry["p.s.b_selection"].items() if k != "slot_id"}
    assert 'q\\"\\\\' in text
    assert os.listdir(target.parent) == ["slots_manifest.json"]  # no temporary file left behind


def test_manifest_empty_registry_and_replace(fakes, tmp_path):
    target = tmp_path / "m.json"
    target.write_text("old and much longer content " * 20)
    os.chmod(target, 0o640)
    bi.export_slot_manifest(target, {"pages": []})
    assert target.read_text(encoding="utf-8") == '{\n  "slots": []\n}'
    assert os.stat(target).st_mode & 0o777 == 0o640
    assert os.listdir(tmp_path) == ["m.json"]


@pytest.mark.parametrize("chain", [["{tmp}/real/m.json"], ["../real/m.json"], ["other.json", "../real/m.json"]])
@pytest.mark.parametrize("existing", [True, False])
def test_manifest_path_that_is_a_link_stays_a_link(fakes, tmp_path, chain, existing):
    (tmp_path / "real").mkdir()
    (tmp_path / "at").mkdir()
    end = tmp_path / "real" / "m.json"
    if existing:
        end.write_text("old")
        os.chmod(end, 0o600)
    target = tmp_path / "at" / "slots.json"
    links = [target, *(tmp_path / "at" / name for name in chain[:-1])]
    for link, to in zip(links, chain):
        link.symlink_to(to.format(tmp=tmp_path))
    bi.export_slot_manifest(target, {"pages": []})
    assert all(link.is_symlink() for link in links)
    assert end.read_text(encoding="utf-8") == '{\n  "slots": []\n}' and not end.is_symlink()
    assert os.stat(end).st_mode & 0o777 == (0o600 if existing else 0o644)
    assert sorted(os.listdir(tmp_path / "real")) == ["m.json"]  # no temporary file left behind
    assert sorted(os.listdir(tmp_path / "at")) == sorted(["slots.json", *chain[:-1]])


@pytest.mark.parametrize("old", ["much longer old content " * 20, "x"])
def test_manifest_with_another_hard_link_keeps_both_names_in_step(fakes, tmp_path, old):
    target, other = tmp_path / "m.json", tmp_path / "elsewhere.json"
    target.write_text(old)
    os.link(target, other)
    bi.export_slot_manifest(target, {"pages": []})
    assert other.read_text(encoding="utf-8") == '{\n  "slots": []\n}' and os.path.samefile(target, other)
    assert target.stat().st_nlink == 2 and sorted(os.listdir(tmp_path)) == ["elsewhere.json", "m.json"]


def _without_permission_override() -> None:
    """Popen's preexec_fn: the program started next obeys file permissions even as root (the
    override dropped from the bounding set, which root's capabilities come from at exec)."""
    prctl = ctypes.CDLL(None, use_errno=True).prctl
    for capability in (1, 2):  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH
        prctl(24, capability, 0, 0, 0)  # PR_CAPBSET_DROP; refused without privileges, where none is needed


# Each writer's file in a read-only folder, written by a program of its own: (the file, its code).
READ_ONLY_WRITERS = {
    "manifest after a load": ("slots_manifest.json", "import zornkit.spec_setup as s; "
                              "s.init_layout(os.path.join(folder, 'screen_spec.json'))"),
    "icon cache": ("default_window.ico", "os.environ['LOCALAPPDATA'] = os.path.dirname(folder); "
                   "import zornkit.stock_emblem as e; e.default_window_icon_path()"),
}
REFUSED_HERE = """import os, sys
folder = sys.argv[1]
try:
    open(os.path.join(folder, "probe"), "x")
    sys.exit("the folder takes new files here")
except PermissionError:
    pass
"""


@pytest.mark.parametrize("writer", READ_ONLY_WRITERS)
def test_a_read_only_folder_takes_the_new_content_into_its_writable_file(tmp_path, writer):
    name, code = READ_ONLY_WRITERS[writer]
    folder = tmp_path / "zornkit"  # the icon cache's folder name
    folder.mkdir()
    spec = {"export_slots_manifest": True, "pages": [{"id": "p", "sections": [{"id": "s", "widgets": [
        {"widget": "tk.Entry", "component_key": "name"}]}]}]}
    (folder / "screen_spec.json").write_text(json.dumps(spec))
    target = folder / name
    target.write_text("stale " * 100)
    target.chmod(0o640)
    before = target.stat()
    folder.chmod(0o555)
    try:
        done = subprocess.run([sys.executable, "-c", REFUSED_HERE + code, folder], capture_output=True, text=True,
                              preexec_fn=_without_permission_override, timeout=60)
    finally:
        folder.chmod(0o755)
    if "takes new files" in done.stderr:
        pytest.skip("this system lets the test's programs write into a read-only folder")
    assert done.returncode == 0, done.stderr
    if name == "slots_manifest.json":
        assert [entry["slot_id"] for entry in json.loads(target.read_text(encoding="utf-8"))["slots"]] == ["p.s.name"]
    else:
        assert target.read_bytes() == stock_emblem.default_window_icon_bytes()
    after = target.stat()
    assert (after.st_ino, after.st_mode) == (before.st_ino, before.st_mode)  # the same file, written in place
    assert sorted(os.listdir(folder)) == sorted([name, "screen_spec.json"])


def test_manifest_path_in_a_loop_of_links_fails_and_stays(fakes, tmp_path):
    (tmp_path / "a.json").symlink_to("b.json")
    (tmp_path / "b.json").symlink_to("a.json")
    with pytest.raises(OSError) as info:
        bi.export_slot_manifest(tmp_path / "a.json", {"pages": []})
    assert info.value.errno == errno.ELOOP
    assert os.readlink(tmp_path / "a.json") == "b.json" and sorted(os.listdir(tmp_path)) == ["a.json", "b.json"]


def test_manifest_write_failure_leaves_old_file(fakes, tmp_path, monkeypatch):
    target = tmp_path / "m.json"
    target.write_text("previous")
    import json as json_module

    def broken(*args, **kwargs):
        raise RuntimeError("boom")

    monkeypatch.setattr(json_module, "dumps", broken)
    with pytest.raises(RuntimeError):
        bi.export_slot_manifest(target, {"pages": []})
    monkeypatch.undo()
    assert target.read_text() == "previous" and os.listdir(tmp_path) == ["m.json"]


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_manifest_write_cleanup_lets_interrupts_through(fakes, tmp_path, monkeypatch, error):
    real_unlink = os.unlink

    def chmod(*args):
        raise PermissionError("no")

    def unlink(path):
        real_unlink(path)
        raise error

    monkeypatch.setattr(os, "chmod", chmod)
    monkeypatch.setattr(os, "unlink", unlink)
    with pytest.raises(error):
        bi.export_slot_manifest(tmp_path / "m.json", {"pages": []})


def test_manifest_write_removes_its_own_stale_temporaries(fakes, tmp_path):
    target = tmp_path / "slots.json"
    old = time.time() - 3600
    stale = [".slots.jsonab_c1234.tmp", ".slots.json00000000.tmp"]
    kept_old = [".slots.jsonabc.tmp", ".slots.json123456789.tmp", "slots.jsonabcd1234.tmp", ".slots.jsonabcd1234.tmpx",
                ".other.jsonabcd1234.tmp", ".slots.jsonABCD1234.tmp", "notes.txt"]
    for name in stale + kept_old:
        (tmp_path / name).write_text("x")
        os.utime(tmp_path / name, (old, old))
    (tmp_path / ".slots.jsonfresh123.tmp").write_text("a write under way")
    (tmp_path / ".slots.jsondirectry.tmp").mkdir()
    os.utime(tmp_path / ".slots.jsondirectry.tmp", (old, old))
    (tmp_path / ".slots.jsonlinklink.tmp").symlink_to(tmp_path / "notes.txt")
    bi.export_slot_manifest(target, {"pages": []})
    assert sorted(os.listdir(tmp_path)) == sorted(
        ["slots.json", *kept_old, ".slots.jsonfresh123.tmp", ".slots.jsondirectry.tmp", ".slots.jsonlinklink.tmp"])


def test_slots_for_page(fakes):
    spec = {"pages": [{"id": "a", "sections": [{"widgets": [{"component_key": "x", "id": "y"}]}]},
                      {"id": "__hidden", "sections": [{"widgets": [{"component_key": "h"}]}]}]}
    assert bi.slots_for_page("a", spec) == ["a.x", "a.y"]
    assert bi.slots_for_page("__hidden") == ["__hidden.h"]
    assert bi.slots_for_page("none") == []


def test_snapshot_slots_view(fakes):
    spec = {"pages": [
        {"id": "p", "sections": [{"widgets": [
            {"widget": "ttk.Treeview", "component_key": "t_selection"},
            {"component_key": "rowsy", "props": {"rows_key": "absent_rows"}},
            {"component_key": "missing"},
            {"component_key": "nothing"},
        ]}]},
        {"id": "__x", "sections": [{"widgets": [{"component_key": "t_selection"}]}]},
    ]}
    comp = {"t_selection": "iid1", "t_rows": [{"iid": "iid1"}], "rowsy": [1, 2], "nothing": None}
    view = bi.snapshot_slots(comp, spec)
    assert view == {"p.t_selection": "iid1", "p.t_rows": [{"iid": "iid1"}], "p.rowsy": [1, 2], "p.nothing": None}
    view["p.t_rows"][0]["iid"] = "changed"
    view["p.rowsy"].append(3)
    assert comp["t_rows"] == [{"iid": "iid1"}] and comp["rowsy"] == [1, 2]
    comp["rowsy"].append(9)
    assert bi.snapshot_slots(comp)["p.rowsy"] == [1, 2, 9]


def test_snapshot_slots_view_follows_each_registry_build(fakes):
    first = spec_of({"component_key": "a"}, {"component_key": "b", "props": {"rows_key": "b_rows"}})
    comp = {"a": 1, "b": 2, "b_rows": [[1, {"x": [2]}]], "c": 3}
    view = bi.snapshot_slots(comp, first)
    assert view == {"p.s.a": 1, "p.s.b": [[1, {"x": [2]}]]}
    assert view["p.s.b"][0][1] is not comp["b_rows"][0][1]  # nested values are copies too
    bi.reset_binding_index_cache()
    assert bi.snapshot_slots(comp, spec_of({"component_key": "c", "id": "alias"})) == {"p.s.c": 3, "p.s.alias": 3}
    bi._registry["p.s.new"] = rec("p.s.new", "a")  # a registry grown by hand is read anew
    assert bi.snapshot_slots(comp)["p.s.new"] == 1


def test_snapshot_slots_view_reads_the_records_at_every_call(fakes):
    comp = {"a": 1, "b": 2, "b_rows": [3], "c": 4}
    assert bi.snapshot_slots(comp, spec_of({"component_key": "a"}, {"component_key": "b"})) == {"p.s.a": 1, "p.s.b": 2}
    registry = bi._registry
    registry["p.s.a"]["component_key"] = "c"  # a record changed in place
    registry["p.s.b"]["rows_key"] = "b_rows"
    assert bi.snapshot_slots(comp) == {"p.s.a": 4, "p.s.b": [3]}
    del registry["p.s.a"]  # one id swapped for another: the same size
    registry["p.s.z"] = rec("p.s.z", "a")
    assert bi.snapshot_slots(comp) == {"p.s.b": [3], "p.s.z": 1}
    registry["p.s.b"]["component_key"] = registry["p.s.b"]["rows_key"] = ""
    assert bi.snapshot_slots(comp) == {"p.s.z": 1}


def test_engine_key_set_checked_once_per_set(fakes):
    import zornkit.action_driver as ad

    class Engine:
        _components = {"k": 1}
        _layout = None

    engine = Engine()
    engine._action_driver_keys = frozenset({"k"})
    assert ad.layout_snapshot_components(engine) == {"k": 1}
    assert ad._checked_key_set is engine._action_driver_keys
    engine._action_driver_keys = frozenset({"k", 5})
    with pytest.raises(TypeError, match="must hold str keys"):
        ad.layout_snapshot_components(engine)


# Nodes naming no preset skip the call of the shipped resolver; the registry is the one a resolver
# called for every node gives (a wrapped one is always called).
PRESET_SPEC = spec_of(
    {"widget": "preset.card", "id": "c"}, {"widget": "tk.Entry", "component_key": "k", "id": "e"},
    {"widget": 5, "component_key": "n"}, {"component_key": "bare", "children": [{"widget": "preset.card"}]},
    {"widget": "preset.none", "component_key": "miss"}, {"widget": "preset.", "component_key": "dot"},
    presets={"card": {"widget": "tk.Frame", "component_key": "card_key", "id": "cid",
                      "children": [{"widget": "preset.leaf", "id": "l"}]},
             "leaf": {"widget": "ttk.Treeview", "component_key": "leaf_selection"}})


def test_shipped_resolver_called_only_for_preset_nodes(monkeypatch):
    import zornkit.bar_presets as bar

    direct = bi.build_binding_index(PRESET_SPEC)
    shipped, calls = bar.resolve_widget_preset, []
    monkeypatch.setattr(bar, "resolve_widget_preset", lambda item, presets: calls.append(item) or shipped(item, presets))
    called = bi.build_binding_index(PRESET_SPEC)
    assert [list(d.items()) for d in direct] == [list(d.items()) for d in called]
    assert "p.s.card_key" in direct[0] and "p.s.leaf_rows" in direct[0] and len(calls) == 9


class TypeTakingKey(str):
    """A component key that takes its node's type away when it is read as text."""

    def __str__(self):
        self.node.pop("widget", None)
        return str.__str__(self)


class Props(dict):
    pass


class Name(str):
    pass


def test_nodes_read_once_only_when_nothing_runs_between_reads():
    # Plain nodes are read in one pass; a node whose reads can run Python code (a key's str(), a
    # dict subclass, a key that is no exact str) is read entry by entry as the walk goes.
    node = {"widget": "tk.Entry", "component_key": TypeTakingKey("k"), "id": "w"}
    node["component_key"].node = node
    slots, _ = bi.build_binding_index(spec_of(node))
    assert slots["p.s.k"]["widget"] == "" and slots["p.s.w"]["widget"] == ""

    plain = [{"widget": "tk.Entry", "component_key": "a", "id": "x", "props": {"rows_key": "r"},
              "children": [{"widget": "tk.Label", "component_key": "b"}]}]
    dressed = [{"widget": "tk.Entry", Name("component_key"): "a", "id": "x", "props": Props(rows_key=Name("r")),
                "children": [{"widget": "tk.Label", "component_key": Name("b")}]}]
    expected = bi.build_binding_index(spec_of(*plain))
    assert [list(d.items()) for d in bi.build_binding_index(spec_of(*dressed))] == [list(d.items()) for d in expected]
