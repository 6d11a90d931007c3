/*
 * Builds and reads dicts and lists through the C API; both key look-ups treat a null handle from
 * get as a missing key.
 */
#include "core/node_build.h"

namespace zk {

nb::dict make_map(std::initializer_list<Entry> entries) {
    nb::dict out;
    // A key given twice keeps its first place but takes the last value: a=1, b=2, a=3 gives a=3,
    // b=2.
    for (const Entry &entry : entries)
        put(out, entry.first, entry.second);
    return out;
}

nb::list make_list(std::initializer_list<nb::object> values) {
    nb::list out;
    for (const nb::object &value : values)
        out.append(value);
    return out;
}

nb::dict new_dict(nb::handle value) {
    // A dict subclass fails this exact check and is converted by calling dict itself.
    if (PyDict_CheckExact(value.ptr()))
        return nb::steal<nb::dict>(checked(PyDict_Copy(value.ptr())).release());
    return nb::steal<nb::dict>(checked(PyObject_CallFunctionObjArgs((PyObject *) &PyDict_Type, value.ptr(), nullptr)).release());
}

nb::list new_list(nb::handle value) {
    return nb::steal<nb::list>(checked(PySequence_List(value.ptr())).release());
}

nb::object get_or(nb::handle dict, const char *key, nb::handle fallback) {
    nb::handle found = get(dict, key);
    // Only a null pointer selects the fallback, so a stored None is returned as None.
    return nb::borrow(found.ptr() ? found : fallback);
}

bool has_key(nb::handle dict, const char *key) { return get(dict, key).ptr() != nullptr; }

void put(nb::handle dict, const char *key, nb::handle value) {
    if (PyDict_SetItemString(dict.ptr(), key, value.ptr()) < 0)
        rethrow();
}

}  // namespace zk
