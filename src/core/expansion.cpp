/*
 * Reads spec values through borrowed handles, turning missing ones into empty results and raising
 * Python errors for values of the wrong kind. References are resolved in two stages:
 * referenced_file finds a path or returns an empty object, and read_json_noted loads a path and
 * annotates failures. KeyCache stands apart, keeping key strings alive for the object that owns
 * it.
 */
#include "core/expansion.h"

#include <string>

namespace zk {

void raise_no_get(nb::handle value) {
    raise(PyExc_AttributeError, "'" + zk::type_name(value) + "' object has no attribute 'get'");
}

nb::dict props_of(nb::handle node) {
    nb::handle props = get(node, "props");
    if (is_empty(props))
        return nb::dict();
    if (!PyDict_Check(props.ptr()))
        raise_no_get(props);
    return nb::borrow<nb::dict>(props);
}

nb::list elements(nb::handle value) {
    if (PyList_Check(value.ptr()))
        return nb::borrow<nb::list>(value);
    return nb::steal<nb::list>(checked(PySequence_List(value.ptr())).release());
}

nb::dict map_of(nb::handle value, const char *what) {
    if (PyDict_Check(value.ptr()))
        return nb::steal<nb::dict>(checked(PyDict_Copy(value.ptr())).release());
    nb::list pairs = elements(value);
    Py_ssize_t n = PyList_Size(pairs.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyDict_Check(PyList_GetItem(pairs.ptr(), i)))
            raise_type_error(std::string(what) + " must map names to widget nodes: element #" + std::to_string(i) +
                             " is an object, not a [name, node] pair");
    }
    nb::dict out;
    // The final 1 lets later pairs override earlier ones: [["a", x], ["a", y]] gives {"a": y}.
    if (PyDict_MergeFromSeq2(out.ptr(), pairs.ptr(), 1) < 0)
        rethrow();
    return out;
}

nb::str first_text(nb::handle dict, const char *first, const char *second) {
    if (!PyDict_Check(dict.ptr()))
        raise_no_get(dict);
    nb::handle value = get(dict, first);
    if (is_empty(value))
        value = get(dict, second);
    if (is_empty(value))
        return make_str("");
    return text_form(value);
}

nb::object referenced_file(nb::handle layout, nb::handle ref, bool directory_as_written) {
    nb::handle spec_path = get(layout, "_path");
    if (is_empty(spec_path))
        return nb::object();
    nb::object base = text_form(spec_path).attr("strip")();
    if (PyUnicode_GetLength(base.ptr()) == 0)
        return nb::object();
    nb::object os_path = import_module("os.path");
    // If /a/s.json links to /b/s.json, the as-written form gives /a and the other gives /b.
    nb::object base_dir = directory_as_written ? os_path.attr("realpath")(os_path.attr("dirname")(base))
                                               : os_path.attr("dirname")(os_path.attr("realpath")(base));
    // Leading separators do not make the path absolute: every reference stays
    // relative to the spec's directory.
    nb::object rest = checked(PyUnicode_Substring(ref.ptr(), 1, PY_SSIZE_T_MAX));
    nb::object relative = rest.attr("lstrip")("/\\");
    nb::object target = os_path.attr("realpath")(os_path.attr("join")(base_dir, relative));
    if (!truthy(os_path.attr("isfile")(target)))
        return nb::object();
    return target;
}

nb::object read_json_noted(nb::handle path, const char *what) {
    try {
        return read_json_file(path);
    } catch (nb::python_error &error) {
        nb::handle exc = error.value();
        if (PyObject_HasAttrString(exc.ptr(), "add_note")) {
            nb::str note = make_str(std::string("while reading ") + what + " " + text(path));
            PyObject *r = PyObject_CallMethod(exc.ptr(), "add_note", "O", note.ptr());
            if (r)
                Py_DECREF(r);
            else
                PyErr_Clear();
        }
        throw;
    }
}

nb::handle KeyCache::operator()(const char *key) {
    // Compares addresses, not characters, so equal text at another address gets its own entry. The
    // returned handle is borrowed: it stays valid while the cache lives, even when the vector
    // grows, because growth moves the owning objects and not the strings.
    for (auto &entry : entries_)
        if (entry.first == key)
            return entry.second;
    entries_.emplace_back(key, make_str(key));
    return entries_.back().second;
}

}  // namespace zk
