// zornkit.binding_adapter: read and write the engine's component values by slot
// id (through the process-wide slot registry) instead of by component key, and
// patch an engine snapshot with a slots view rebuilt from its own components.
#include "core/core.h"

namespace nb = nanobind;

namespace {

nb::object resolve(nb::handle slot_id) { return zk::sibling("binding_index").attr("resolve_slot")(slot_id); }

// record.get(name) as text, "" when missing or empty.
nb::str field_text(nb::handle rec, const char *name) {
    nb::object value = zk::lookup(rec, name);
    return zk::text_unless_empty(value);
}

bool is_rows_slot(nb::handle rec, nb::handle rows_key) {
    nb::object kind = zk::lookup(rec, "kind");
    if (!kind.ptr() || PyUnicode_GetLength(rows_key.ptr()) == 0)
        return false;
    return zk::equal(kind, nb::str("rows"));
}

// The component key that holds a slot's value: the rows key of a "rows" slot
// that has one, else the component key (possibly "").
nb::str target_key(nb::handle rec) {
    nb::str rows_key = field_text(rec, "rows_key");
    return is_rows_slot(rec, rows_key) ? rows_key : field_text(rec, "component_key");
}

void merge_into_engine(nb::handle engine, nb::handle values) {
    nb::object fn = zk::checked(PyObject_GetAttrString(engine.ptr(), "merge_components"));
    nb::object args = zk::checked(PyTuple_New(0));
    zk::checked(PyObject_Call(fn.ptr(), args.ptr(), values.ptr()));
}

}  // namespace

// ---- public functions -------------------------------------------------------------

void write_slot(nb::handle engine, nb::handle slot_id, nb::handle value) {
    zk::require_str(slot_id, "slot_id");
    nb::str key = target_key(resolve(slot_id));
    if (PyUnicode_GetLength(key.ptr()) == 0)
        zk::raise_value_error({"槽位无 component_key: ", zk::quoted_form(slot_id)});
    nb::dict values;
    values[key] = value;
    merge_into_engine(engine, values);
}

void write_slots(nb::handle engine, nb::handle patches) {
    zk::require_dict(patches, "patches");
    // Every slot is resolved before the one merge, so an unknown id writes nothing.
    nb::dict values;
    zk::for_each_entry(patches, [&](nb::handle slot_id, nb::handle value) {
        nb::object hold = nb::borrow(value);
        nb::str key = target_key(resolve(slot_id));
        if (PyUnicode_GetLength(key.ptr()) > 0)
            values[key] = hold;
    });
    if (PyDict_Size(values.ptr()) > 0)
        merge_into_engine(engine, values);
}

nb::object read_slot(nb::handle engine, nb::handle slot_id) {
    zk::require_str(slot_id, "slot_id");
    nb::object rec = resolve(slot_id);
    nb::object comps = zk::optional_attr(engine, "_components");
    if (!comps.is_valid())
        return nb::none();
    nb::object found = zk::lookup(comps, target_key(rec));
    return found.ptr() ? nb::borrow(found) : nb::none();
}

void merge_slots(nb::handle engine, nb::handle patches) { write_slots(engine, patches); }

nb::object patch_snapshot(nb::handle engine, nb::handle layout) {
    zk::require_dict_or_none(layout, "layout");
    nb::object snap = engine.attr("snapshot")();
    if (!PyDict_Check(snap.ptr()))
        zk::raise_type_error({"snapshot() must return a dict, not ", zk::type_text(snap)});
    nb::object comps = zk::lookup(snap, "components");
    nb::object comp = zk::is_empty(comps) ? nb::object(nb::dict()) : nb::borrow(comps);
    snap[nb::str("slots")] = zk::sibling("binding_index").attr("snapshot_slots")(comp, layout);
    return snap;
}

// Public names, in this order: write one slot, write several, read one, merge
// several, patch a snapshot.
NB_MODULE(binding_adapter, m) {
    // The registry lookup is what every operation needs: fail the load without it.
    zk::import_module("zornkit.binding_index").attr("resolve_slot");

    m.def("write_slot", &write_slot, nb::arg("engine").none(), nb::arg("slot_id").none(), nb::arg("value").none(),
          "Write one value by slot id through the engine's merge_components.");
    m.def("write_slots", &write_slots, nb::arg("engine").none(), nb::arg("patches").none(),
          "Write several values by slot id in one merge_components call.");
    m.def("read_slot", &read_slot, nb::arg("engine").none(), nb::arg("slot_id").none(),
          "The engine's component value behind a slot id, or None.");
    m.def("merge_slots", &merge_slots, nb::arg("engine").none(), nb::arg("patches").none(),
          "The same as write_slots.");
    m.def("patch_snapshot", &patch_snapshot, nb::arg("engine").none(), nb::kw_only(),
          nb::arg("layout") = nb::none(), "The engine snapshot with its slots view rebuilt.");
}
