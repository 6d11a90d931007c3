/*
 * Trims, compares, joins and splits Python strings through the C API, handing each new reference
 * to the returned str. The tests answer false for a value that is not a str. Prefix tests compare
 * UTF-8 bytes first and use tail_match when the text has no such form; suffix tests go straight to
 * tail_match.
 */
#include "core/text_ops.h"

#include "core/core.h"

#include <cstring>

namespace zk {
namespace {

bool tail_match(nb::handle value, nb::handle part, int direction) {
    if (!value.ptr() || !PyUnicode_Check(value.ptr()))
        return false;
    Py_ssize_t r = PyUnicode_Tailmatch(value.ptr(), part.ptr(), 0, PY_SSIZE_T_MAX, direction);
    if (r < 0)
        rethrow();
    return r == 1;
}

}  // namespace

// Python's own strip does the trimming, so Unicode whitespace at the ends goes too.
nb::str trimmed_text(nb::handle value) {
    nb::str text = text_form(value);
    return nb::steal<nb::str>(checked(PyObject_CallMethod(text.ptr(), "strip", nullptr)).release());
}

bool starts_with(nb::handle value, std::string_view prefix) {
    if (!value.ptr() || !PyUnicode_Check(value.ptr()))
        return false;
    // Fast path on the string's cached UTF-8 form; text that has none (lone
    // surrogates) takes the general comparison.
    Py_ssize_t size = 0;
    // The size test comes first so that memcmp never reads past the value; an empty prefix
    // matches.
    if (const char *data = PyUnicode_AsUTF8AndSize(value.ptr(), &size))
        return (size_t) size >= prefix.size() && std::memcmp(data, prefix.data(), prefix.size()) == 0;
    // Clears the encoding error before tail_match calls Python again.
    PyErr_Clear();
    return tail_match(value, make_str(prefix), -1);
}
bool starts_with(nb::handle value, nb::handle prefix) { return tail_match(value, prefix, -1); }
bool ends_with(nb::handle value, std::string_view suffix) { return tail_match(value, make_str(suffix), 1); }

nb::str replace(nb::handle text, std::string_view old, nb::handle with) {
    return nb::steal<nb::str>(checked(PyUnicode_Replace(text.ptr(), make_str(old).ptr(), with.ptr(), -1)).release());
}

nb::str concat(nb::handle a, nb::handle b) {
    return nb::steal<nb::str>(checked(PyUnicode_Concat(a.ptr(), b.ptr())).release());
}

bool is_word(nb::handle value, const char *word) {
    return value.ptr() && PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), word) == 0;
}

bool is_dotted_name(nb::handle name) {
    if (!PyUnicode_Check(name.ptr()))
        return false;
    nb::object parts = checked(PyUnicode_Split(name.ptr(), make_str(".").ptr(), -1));
    // A leading, trailing or doubled dot leaves an empty part, which is no identifier: ".a" gives
    // "" and "a", so the answer is false.
    for (nb::handle part : parts)
        if (PyUnicode_IsIdentifier(part.ptr()) != 1)
            return false;
    return true;
}

}  // namespace zk
