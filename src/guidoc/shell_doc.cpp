/*
 * Answers `get` calls on chrome documents for C++ callers: the three-argument doc_get does the
 * look-up, and the other readers convert its answer or swap a false-like one for an empty dict.
 * mount_map_nodes stands apart and passes the dict entries of a list to a callable.
 */
#include "guidoc/shell_doc.h"


namespace zk::guidoc {

nb::object doc_get(nb::handle obj, const char *key, nb::handle fallback) {
    if (PyDict_Check(obj.ptr())) {
        // A stored None counts as found and is returned as None; the fallback is for a missing
        // key.
        PyObject *found = PyDict_GetItemString(obj.ptr(), key);
        return nb::borrow(found ? nb::handle(found) : fallback);
    }
    if (fallback.ptr())
        return obj.attr("get")(key, fallback);
    // No fallback: an empty object when the key is missing.
    nb::object marker = checked(PyObject_CallNoArgs((PyObject *) &PyBaseObject_Type));
    // Identity with this fresh object tells a missing key from a stored None.
    nb::object value = obj.attr("get")(key, marker);
    return value.is(marker) ? nb::object() : value;
}

nb::object doc_get(nb::handle obj, const char *key) { return doc_get(obj, key, nb::none()); }

nb::object doc_map(nb::handle obj, const char *key) {
    nb::object value = doc_get(obj, key);
    if (!truthy(value))
        return nb::dict();
    return value;
}

nb::object doc_option_text(nb::handle obj, const char *key, nb::handle fallback) {
    nb::object value = doc_get(obj, key, fallback);
    return value.is_none() ? value : nb::object(text_form(value));
}

nb::object doc_int(nb::handle obj, const char *key, long fallback) {
    return to_int_finite(doc_get(obj, key, nb::int_(fallback)));
}

void mount_map_nodes(nb::handle mount, nb::handle gui, nb::handle parent, nb::handle nodes, nb::handle comp) {
    for_each_item(nodes, [&](nb::handle node) {
        if (PyDict_Check(node.ptr()))
            mount(gui, parent, node, comp);
    });
}


}  // namespace zk::guidoc
