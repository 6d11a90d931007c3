#include "core/values.h"

#include <cmath>

namespace zk {

bool is_number(nb::handle value) {
    PyObject *v = value.ptr();
    return v && !PyBool_Check(v) && (PyLong_Check(v) || PyFloat_Check(v));
}

nb::object truncate_number(nb::handle number) {
    if (PyFloat_Check(number.ptr())) {
        double d = PyFloat_AsDouble(number.ptr());
        if (std::isnan(d))
            raise_value_error("cannot convert float NaN to integer");
        if (std::isinf(d))
            raise_value_error("cannot convert float infinity to integer");
    }
    return checked(PyNumber_Long(number.ptr()));
}

nb::object integer_form(nb::handle value) {
    if (PyFloat_Check(value.ptr()))
        return truncate_number(value);
    return checked(PyNumber_Long(value.ptr()));
}

nb::object integer_of_text(nb::handle text) {
    PyObject *exact = PyNumber_Long(text.ptr());
    if (exact)
        return nb::steal(exact);
    if (!PyErr_ExceptionMatches(PyExc_ValueError))
        rethrow();
    PyErr_Clear();
    return truncate_number(float_of_text(text));
}

bool index_in_range(nb::handle i, Py_ssize_t n, Py_ssize_t &at) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred())
        rethrow();
    if (overflow || v < 0 || v >= (long long) n)
        return false;
    at = (Py_ssize_t) v;
    return true;
}

bool is_decimal_digits(nb::handle text) {
    return PyUnicode_GetLength(text.ptr()) > 0 && truthy(text.attr("isdecimal")());
}

std::string literal(nb::handle value) { return utf8(checked(PyObject_Repr(value.ptr()))); }

nb::str stripped(nb::handle text) { return nb::borrow<nb::str>(text.attr("strip")()); }

nb::list sorted_list(nb::handle iterable) {
    nb::object out = checked(PySequence_List(iterable.ptr()));
    if (PyList_Sort(out.ptr()) < 0)
        rethrow();
    return nb::borrow<nb::list>(out);
}

}  // namespace zk
