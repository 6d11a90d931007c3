import pytest

from slot_fakes import fakes  # noqa: F401

import zornkit.binding_adapter as ba
import zornkit.binding_index as bi
import zornkit.toolkit_driver as td

SPEC = {"pages": [{"id": "p", "sections": [
    {"id": "s", "widgets": [
        {"widget": "tk.Entry", "component_key": "qty", "id": "qty_box"},
        {"widget": "ttk.Treeview", "component_key": "orders_selection"},
        {"widget": "tk.Entry", "component_key": "lines", "props": {"rows_key": "lines_rows"}},
        {"widget": "tk.Label", "component_key": "cap", "props": {"rows_key": "cap_rows"}},
    ]},
    {"widgets": [{"widget": "tk.Entry", "component_key": "total"}]},
]}]}


class Recording:
    """An engine that records each merge_components call."""

    def __init__(self):
        self._components = {}
        self.merges = []

    def merge_components(self, **values):
        self.merges.append(values)
        self._components.update(values)


@pytest.fixture
def engine(fakes):
    fakes.spec = SPEC
    return Recording()


@pytest.mark.parametrize(
    "slot_id, key",
    [("p.s.qty", "qty"), ("p.s.qty_box", "qty"), ("p.total", "total"),
     ("p.s.orders_rows", "orders_rows"), ("p.s.orders_selection", "orders_selection"),
     ("p.s.lines", "lines_rows"), ("p.s.cap", "cap")],
)
def test_round_trip(engine, slot_id, key):
    ba.write_slot(engine, slot_id, [1, 2])
    assert engine.merges == [{key: [1, 2]}]
    assert ba.read_slot(engine, slot_id) is engine._components[key]


def test_rows_slot_without_rows_key_uses_component_key(engine):
    bi.get_binding_index()["p.s.odd"] = {"component_key": "odd", "rows_key": "", "kind": "rows"}
    ba.write_slot(engine, "p.s.odd", 1)
    assert engine.merges == [{"odd": 1}] and ba.read_slot(engine, "p.s.odd") == 1


def test_slot_without_target_key(engine):
    bi.get_binding_index()["p.blank"] = {"component_key": None, "kind": "var"}
    with pytest.raises(ValueError) as err:
        ba.write_slot(engine, "p.blank", 1)
    assert str(err.value) == "槽位无 component_key: 'p.blank'" and engine.merges == []
    ba.write_slots(engine, {"p.blank": 1, "p.total": 2})
    assert engine.merges == [{"total": 2}]
    engine._components[""] = "under empty key"
    assert ba.read_slot(engine, "p.blank") == "under empty key"


def test_write_slots_one_merge_and_later_wins(engine):
    ba.write_slots(engine, {"p.s.qty": 1, "p.total": 2, "p.s.qty_box": 3})
    assert engine.merges == [{"qty": 3, "total": 2}]
    ba.merge_slots(engine, {})
    assert len(engine.merges) == 1


@pytest.mark.parametrize("patches, error", [({"p.s.qty": 1, "nope": 2}, KeyError), ({"p.s.qty": 1, 5: 2}, TypeError)])
def test_write_slots_resolves_all_first(engine, patches, error):
    with pytest.raises(error):
        ba.write_slots(engine, patches)
    assert engine.merges == []


def test_unknown_slot_and_missing_components(engine):
    with pytest.raises(KeyError) as err:
        ba.read_slot(engine, "p.none")
    assert err.value.args == ("未知槽位: 'p.none'",)
    del engine._components
    assert ba.read_slot(engine, "p.s.qty") is None


@pytest.mark.parametrize(
    "call, message",
    [(lambda e: ba.write_slot(e, 1, 2), "slot_id must be a str, not int"),
     (lambda e: ba.read_slot(e, None), "slot_id must be a str, not NoneType"),
     (lambda e: ba.write_slots(e, [("p.s.qty", 1)]), "patches must be a dict, not list"),
     (lambda e: ba.merge_slots(e, None), "patches must be a dict, not NoneType"),
     (lambda e: ba.patch_snapshot(e, layout=[]), "layout must be a dict or None, not list")],
)
def test_argument_types(engine, call, message):
    with pytest.raises(TypeError, match=message):
        call(engine)
    assert bi._registry is None  # nothing was resolved


def test_patch_snapshot_on_engine(fakes):
    engine = td.TkJsonEngine(SPEC)
    engine.merge_components(qty="4", orders_rows=[{"iid": "a"}])
    own = engine.snapshot()
    patched = ba.patch_snapshot(engine, layout={"pages": []})  # the cached registry wins
    assert patched == own and patched["slots"]["p.s.orders_rows"] == [{"iid": "a"}]
    with pytest.raises(TypeError):
        ba.patch_snapshot(engine, {})


def test_patch_snapshot_replaces_slots_in_place(engine):
    class Snapper:
        def __init__(self, snap):
            self.snap = snap

        def snapshot(self):
            return self.snap

    snap = {"components": {"total": 9}, "slots": {"stale": 1}}
    assert ba.patch_snapshot(Snapper(snap)) is snap and snap["slots"] == {"p.total": 9}
    empty = {"display": "0"}
    assert ba.patch_snapshot(Snapper(empty))["slots"] == {}
    with pytest.raises(TypeError):
        ba.patch_snapshot(Snapper({"components": [1]}))
    with pytest.raises(TypeError):
        ba.patch_snapshot(Snapper(["x"]))
