/*
 * Makes, tests and cuts Python strings through the interpreter's C API. A new str from that API
 * goes through checked and then as_str, which takes over the reference. Prefix, suffix and word
 * tests answer false for a null or non-str value, while replace, concat and clipped need a real
 * str from the caller. starts_with compares borrowed UTF-8 bytes where it can and falls back to
 * tail_match for text without that form.
 */
#include "core/text.h"

#include "core/errors.h"
#include "core/keys.h"
#include "core/values.h"

#include <cstring>

namespace zk {
namespace {

// A direction of -1 tests the start and 1 the end. The API clips the huge end bound to the text's
// length, and a negative result is an error to raise, not a mismatch.
bool tail_match(nb::handle value, nb::handle part, int direction) {
    if (!value.ptr() || !PyUnicode_Check(value.ptr()))
        return false;
    Py_ssize_t r = PyUnicode_Tailmatch(value.ptr(), part.ptr(), 0, PY_SSIZE_T_MAX, direction);
    if (r < 0)
        rethrow();
    return r == 1;
}

// Steals the reference without checking the type, so the caller must pass an object known to be a
// str.
nb::str as_str(nb::object value) { return nb::steal<nb::str>(value.release()); }

}  // namespace

nb::str make_str(std::string_view utf8_text) {
    return as_str(checked(PyUnicode_FromStringAndSize(utf8_text.data(), (Py_ssize_t) utf8_text.size())));
}

// An exact str comes back as the same object; a subclass goes through str(), since it may define
// its own __str__.
nb::str text_form(nb::handle value) {
    if (PyUnicode_CheckExact(value.ptr()))
        return nb::borrow<nb::str>(value);
    return as_str(checked(PyObject_Str(value.ptr())));
}

nb::str quoted_form(nb::handle value) {
    return PyUnicode_Check(value.ptr()) ? literal(value) : text_form(value);
}

nb::str literal(nb::handle value) { return as_str(checked(PyObject_Repr(value.ptr()))); }

namespace {

// Whether str.strip() would leave the exact str as it is: empty, or both ends
// printable ASCII (no whitespace there). Most keys and captions are.
bool nothing_to_strip(PyObject *text) {
    if (!PyUnicode_CheckExact(text))
        return false;
    Py_ssize_t length = PyUnicode_GetLength(text);
    if (length <= 0)
        return length == 0;
    // For a single character both reads give the same one. Ends outside ASCII go to the real
    // strip(), because some, such as U+00A0, are whitespace.
    Py_UCS4 first = PyUnicode_ReadChar(text, 0), last = PyUnicode_ReadChar(text, length - 1);
    return first > ' ' && first < 0x7f && last > ' ' && last < 0x7f;
}

}  // namespace

nb::str stripped(nb::handle text) {
    if (nothing_to_strip(text.ptr()))
        return nb::borrow<nb::str>(text);
    return as_str(checked(PyObject_CallMethodObjArgs(text.ptr(), key("strip").ptr(), nullptr)));
}

nb::str trimmed_text(nb::handle value) { return stripped(text_form(value)); }

std::string utf8(nb::handle str_value) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(str_value.ptr(), &size);
    if (!data)
        rethrow();
    return std::string(data, (size_t) size);
}

// The view points into the str's own buffer, so the caller must keep the str alive while using it.
// Errors other than UnicodeError, such as running out of memory, are raised.
bool utf8_of(nb::handle text, std::string_view &out) {
    Py_ssize_t size = 0;
    if (const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size)) {
        out = std::string_view(data, (size_t) size);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_UnicodeError))
        rethrow();
    PyErr_Clear();
    return false;
}

// An empty str gives an empty view too, so the result alone cannot tell it from a non-str.
std::string_view utf8_view(nb::handle value) {
    std::string_view out;
    if (!value.ptr() || !PyUnicode_Check(value.ptr()) || !utf8_of(value, out))
        return {};
    return out;
}

bool starts_with(nb::handle value, std::string_view prefix) {
    if (!value.ptr() || !PyUnicode_Check(value.ptr()))
        return false;
    // Fast path on the string's cached UTF-8 form; text that has none (lone
    // surrogates) takes the general comparison.
    Py_ssize_t size = 0;
    if (const char *data = PyUnicode_AsUTF8AndSize(value.ptr(), &size))
        return (size_t) size >= prefix.size() && std::memcmp(data, prefix.data(), prefix.size()) == 0;
    // The failed encoding left an exception set, which must be gone before more Python calls are
    // made.
    PyErr_Clear();
    return tail_match(value, make_str(prefix), -1);
}
bool starts_with(nb::handle value, nb::handle prefix) { return tail_match(value, prefix, -1); }
bool ends_with(nb::handle value, std::string_view suffix) { return tail_match(value, make_str(suffix), 1); }
bool ends_with(nb::handle value, nb::handle suffix) { return tail_match(value, suffix, 1); }

nb::str replace(nb::handle text, std::string_view old, nb::handle with) {
    return as_str(checked(PyUnicode_Replace(text.ptr(), make_str(old).ptr(), with.ptr(), -1)));
}

nb::str concat(nb::handle a, nb::handle b) { return as_str(checked(PyUnicode_Concat(a.ptr(), b.ptr()))); }

// Empty parts fail: "a..b" splits into "a", "" and "b", and "" is no identifier. Keywords such as
// "class" pass.
bool is_dotted_name(nb::handle name) {
    if (!PyUnicode_Check(name.ptr()))
        return false;
    nb::object parts = checked(PyUnicode_Split(name.ptr(), make_str(".").ptr(), -1));
    Py_ssize_t n = PyList_Size(parts.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)  // a private list: nothing else can change it
        if (PyUnicode_IsIdentifier(PyList_GetItem(parts.ptr(), i)) != 1)
            return false;
    return true;
}

bool is_text(nb::handle value, const char *word) {
    if (!value.ptr() || !PyUnicode_Check(value.ptr()))
        return false;
    // ASCII words compare without building a str, and only when the lengths
    // agree (an ASCII word has as many characters as bytes); others as Python strings.
    std::size_t size = 0;
    // Counts the bytes of the word up to its end; the first byte outside ASCII ends the count and
    // hands over to the general comparison.
    for (const char *c = word; *c; ++c, ++size)
        if ((unsigned char) *c >= 0x80)
            return PyUnicode_Compare(value.ptr(), make_str(word).ptr()) == 0;
    if (PyUnicode_GetLength(value.ptr()) != (Py_ssize_t) size)
        return false;
    return PyUnicode_CompareWithASCIIString(value.ptr(), word) == 0;
}

bool is_any_text(nb::handle value, std::initializer_list<const char *> words) {
    for (const char *word : words)
        if (is_text(value, word))
            return true;
    return false;
}

bool is_space(nb::handle text) { return truthy(checked(PyObject_CallMethodObjArgs(text.ptr(), key("isspace").ptr(), nullptr))); }

bool is_decimal_digits(nb::handle text) {
    return text_length(text) > 0 && truthy(checked(PyObject_CallMethodObjArgs(text.ptr(), key("isdecimal").ptr(), nullptr)));
}

// With size 5, "abcdefg" keeps its first 4 characters and becomes "abcd…", 5 in all. A cut needs a
// size of at least 1, as one place goes to the mark.
nb::str clipped(nb::handle text, Py_ssize_t size) {
    if (text_length(text) <= size)
        return nb::borrow<nb::str>(text);
    nb::str head = as_str(checked(PyUnicode_Substring(text.ptr(), 0, size - 1)));
    return concat(head, make_str("…"));
}

}  // namespace zk
