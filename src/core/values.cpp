/*
 * Runs truth tests, comparisons, number conversions and sorting through Python's C API, turning a
 * pending Python error into a C++ throw. Operations that may run an object's own code take a
 * reference first where the caller's handle may be only borrowed; plain atoms skip that in
 * is_empty and equal. The text conversions rest on is_empty, and to_int_via_float falls back on
 * to_int_finite.
 */
#include "core/values.h"

#include <cmath>

namespace zk {

bool truthy(nb::handle value) { return checked_int(PyObject_IsTrue(value.ptr())) == 1; }

bool is_empty(nb::handle value) {
    if (!value.ptr() || value.is_none())
        return true;
    if (is_plain_atom(value.ptr()))
        return !truthy(value);
    nb::object held = nb::borrow(value);  // bool() may drop it from its container
    return !truthy(held);
}

// The same object on both sides counts as equal without running __eq__, so a NaN object equals
// itself here. Both sides must be plain atoms for the short path, since either one's __eq__ may be
// called.
bool equal(nb::handle a, nb::handle b) {
    if (is_plain_atom(a.ptr()) && is_plain_atom(b.ptr()))
        return checked_int(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ)) == 1;
    nb::object ha = nb::borrow(a), hb = nb::borrow(b);  // __eq__ may drop either from its container
    return checked_int(PyObject_RichCompareBool(ha.ptr(), hb.ptr(), Py_EQ)) == 1;
}

bool less_than(nb::handle a, nb::handle b) {
    nb::object ha = nb::borrow(a), hb = nb::borrow(b);
    return checked_int(PyObject_RichCompareBool(ha.ptr(), hb.ptr(), Py_LT)) == 1;
}

bool contains(nb::handle container, nb::handle item) {
    nb::object hc = nb::borrow(container), hi = nb::borrow(item);
    return checked_int(PySequence_Contains(hc.ptr(), hi.ptr())) == 1;
}

nb::str text_unless_empty(nb::handle value, nb::handle fallback) {
    nb::object held = nb::borrow(value);
    return is_empty(held) ? nb::borrow<nb::str>(fallback) : text_form(held);
}

nb::str text_unless_empty(nb::handle value, const char *fallback) {
    nb::object held = nb::borrow(value);
    return is_empty(held) ? make_str(fallback) : text_form(held);
}

bool is_number(nb::handle value) {
    PyObject *v = value.ptr();
    // bool is a subclass of int, so it has to be ruled out before PyLong_Check.
    return v && !PyBool_Check(v) && (PyLong_Check(v) || PyFloat_Check(v));
}

nb::object to_int(nb::handle value) { return checked(PyNumber_Long(value.ptr())); }

nb::object to_float(nb::handle value) { return checked(PyNumber_Float(value.ptr())); }

nb::object to_int_finite(nb::handle value) {
    if (PyFloat_Check(value.ptr())) {
        double d = PyFloat_AsDouble(value.ptr());
        // -1.0 is also an ordinary value; only a pending error makes it a failure.
        if (d == -1.0 && PyErr_Occurred())
            rethrow();
        // int() raises OverflowError for infinity; here it is a ValueError
        // with the interpreter's own wording for the float conversion.
        if (std::isinf(d) || std::isnan(d)) {
            PyObject *r = PyNumber_Long(value.ptr());
            Py_XDECREF(r);
            if (std::isinf(d) && PyErr_ExceptionMatches(PyExc_OverflowError)) {
                // Taking the exception clears the error state, which str() needs before it runs;
                // NaN already raises ValueError and goes to the rethrow below.
                PyObject *exc = PyErr_GetRaisedException();
                nb::object text = nb::steal(PyObject_Str(exc));
                Py_DECREF(exc);
                if (!text.is_valid())
                    rethrow();
                raise(PyExc_ValueError, text);
            }
            rethrow();
        }
    }
    return to_int(value);
}

// Trying int() first keeps long integers exact: "9007199254740993" would lose its last digit
// through a float.
nb::object to_int_via_float(nb::handle text) {
    PyObject *exact = PyNumber_Long(text.ptr());
    if (exact)
        return nb::steal(exact);
    if (!PyErr_ExceptionMatches(PyExc_ValueError))
        rethrow();
    PyErr_Clear();
    return to_int_finite(to_float(text));
}

bool index_in_range(nb::handle i, Py_ssize_t n, Py_ssize_t &at) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred())
        rethrow();
    // An int too large for long long sets overflow without raising. Negatives do not count from
    // the end: with n = 3, 2 passes while 3 and -1 fail, leaving `at` untouched.
    if (overflow || v < 0 || v >= (long long) n)
        return false;
    at = (Py_ssize_t) v;
    return true;
}

nb::list sorted_list(nb::handle iterable) {
    nb::object out = checked(PySequence_List(iterable.ptr()));
    checked_int(PyList_Sort(out.ptr()));
    return nb::steal<nb::list>(out.release());
}

}  // namespace zk
