// Values and conversions: truth values, comparisons and numbers, each with the
// interpreter's own semantics; an error raised by the value's own Python code
// (__bool__, __eq__, __int__, ...) propagates as that Python exception.
#pragma once

#include "core/errors.h"
#include "core/text.h"

namespace zk {

bool truthy(nb::handle value);                  // bool(value)
bool is_empty(nb::handle value);                // missing (empty handle), None, or falsy
// a == b; an error raised by __eq__ propagates.
bool equal(nb::handle a, nb::handle b);
// a < b; an error raised by __lt__ propagates.
bool less_than(nb::handle a, nb::handle b);
// item in container; an error raised by __eq__ or __hash__ propagates.
bool contains(nb::handle container, nb::handle item);
inline bool is_true_literal(nb::handle value) { return value.ptr() == Py_True; }    // the JSON value true
inline bool is_false_literal(nb::handle value) { return value.ptr() == Py_False; }
// Kind tests that accept a missing value (an empty handle).
inline bool is_dict(nb::handle v) { return v.ptr() && PyDict_Check(v.ptr()); }
inline bool is_list(nb::handle v) { return v.ptr() && PyList_Check(v.ptr()); }
inline bool is_str(nb::handle v) { return v.ptr() && PyUnicode_Check(v.ptr()); }
// None, an exact str, int or float, or a bool: immutable, and their truth
// value, == and hash run no Python code.
inline bool is_plain_atom(PyObject *v) {
    return v == Py_None || PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyBool_Check(v) || PyFloat_CheckExact(v);
}

// str(value) when the value is present and counts as non-empty, else
// `fallback`; the value is held across its own bool().
nb::str text_unless_empty(nb::handle value, nb::handle fallback);
nb::str text_unless_empty(nb::handle value, const char *fallback = "");

// ---- numbers ----------------------------------------------------------------
// An int or a float, never a bool (booleans are not numbers here).
bool is_number(nb::handle value);
// int(value): Python's own rules (text of any length read exactly, a float
// truncated, infinity raising OverflowError).
nb::object to_int(nb::handle value);
// int(value), except that an infinite or not-a-number float raises ValueError
// (never OverflowError): int as is, bool as 0/1, a finite float truncated,
// text read by int().
nb::object to_int_finite(nb::handle value);
// Text read as an integer: exactly by int() when it is one, else through
// float() and truncated ("3.9" -> 3, "1e3" -> 1000); ValueError otherwise.
nb::object to_int_via_float(nb::handle text);
nb::object to_float(nb::handle value);          // float(value)
// True when the integer `i` is a valid index of a sequence of n items; `at`
// receives it then.
bool index_in_range(nb::handle i, Py_ssize_t n, Py_ssize_t &at);
nb::list sorted_list(nb::handle iterable);      // sorted(iterable)

}  // namespace zk
