/*
 * Reads repeat-row settings and presets out of a layout, and probes attributes of Python objects.
 * Settings that are absent or falsy fall through to a default, while a failed Python call leaves
 * as nb::python_error. The attribute readers share one helper that treats AttributeError alone as
 * absence.
 */
#include "core/docwalk.h"

#include <string>

namespace zk {

RepeatRowsKeys repeat_rows_keys(nb::handle layout, nb::handle props) {
    nb::handle items_key = get(props, "items_key");
    nb::object key = is_empty(items_key) ? nb::object(make_str("repeat_items")) : nb::object(text_form(items_key));
    nb::object items = sibling("document_unrolling").attr("repeat_items_from_layout")(layout, key);
    Py_ssize_t count = PyObject_Length(items.ptr());
    if (count < 0)
        rethrow();
    nb::handle patterns = get(props, "component_key_patterns");
    // An empty dict or list counts as missing too, so it also gives way to slot_patterns.
    if (is_empty(patterns))
        patterns = get(props, "slot_patterns");
    return {count, is_empty(patterns) ? nb::handle() : patterns};
}

nb::str row_key(nb::handle pattern, Py_ssize_t index) {
    nb::str number = make_str(std::to_string(index));
    // With index 2, "cell_{index}_{i}" becomes "cell_2_2".
    return replace(replace(pattern, "{index}", number), "{i}", number);
}

nb::object presets_of(nb::handle layout) {
    nb::handle given = get(layout, "presets");
    if (is_empty(given))
        return nb::dict();
    // Calling dict also accepts an iterable of key-value pairs; nested values stay shared with the
    // layout.
    return nb::handle((PyObject *) &PyDict_Type)(given);
}

namespace {

nb::object attr_or_empty(PyObject *value) {
    if (value)
        return nb::steal(value);
    // Null means a lookup has just failed, so its error is still set here and can be examined.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        rethrow();
    PyErr_Clear();
    return nb::object();
}

}  // namespace

nb::object optional_attr(nb::handle obj, const char *name) {
    return attr_or_empty(PyObject_GetAttrString(obj.ptr(), name));
}

nb::object optional_attr(nb::handle obj, nb::handle name) {
    return attr_or_empty(PyObject_GetAttr(obj.ptr(), name.ptr()));
}

bool callable_attr(nb::handle obj, const char *name, nb::object &out) {
    nb::object value = optional_attr(obj, name);
    if (!value.is_valid() || !PyCallable_Check(value.ptr()))
        return false;
    // Reached only on success; on false, out keeps its earlier value.
    out = std::move(value);
    return true;
}

}  // namespace zk
