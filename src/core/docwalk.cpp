#include "core/docwalk.h"

namespace zk {

nb::object presets_of(nb::handle layout) {
    nb::handle given = get(layout, "presets");
    if (is_empty(given))
        return nb::dict();
    return nb::handle((PyObject *) &PyDict_Type)(given);
}

nb::object optional_attr(nb::handle obj, const char *name) {
    PyObject *value = PyObject_GetAttrString(obj.ptr(), name);
    if (value)
        return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        rethrow();
    PyErr_Clear();
    return nb::object();
}

bool callable_attr(nb::handle obj, const char *name, nb::object &out) {
    nb::object value = optional_attr(obj, name);
    if (!value.is_valid() || !PyCallable_Check(value.ptr()))
        return false;
    out = std::move(value);
    return true;
}

}  // namespace zk
