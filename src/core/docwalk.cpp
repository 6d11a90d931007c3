#include "core/docwalk.h"

namespace zk {

bool str_starts_with(nb::handle text, nb::handle prefix) {
    Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0)
        rethrow();
    return r == 1;
}

bool str_ends_with(nb::handle text, const char *suffix) {
    nb::str s(suffix);
    Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), s.ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (r < 0)
        rethrow();
    return r == 1;
}

nb::str str_replace(nb::handle text, const char *old, nb::handle with) {
    return nb::steal<nb::str>(checked(PyUnicode_Replace(text.ptr(), nb::str(old).ptr(), with.ptr(), -1)).release());
}

nb::str str_concat(nb::handle a, nb::handle b) {
    return nb::steal<nb::str>(checked(PyUnicode_Concat(a.ptr(), b.ptr())).release());
}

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
