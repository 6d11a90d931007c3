#include "core/walk.h"

namespace zk {

nb::object lookup(nb::handle dict, nb::handle key) { return nb::borrow(lookup_borrowed(dict, key)); }

nb::handle lookup_borrowed(nb::handle dict, nb::handle key) {
    if (!is_dict(dict))
        return nb::handle();
    PyObject *found = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (!found && PyErr_Occurred())
        rethrow();
    return nb::handle(found);
}

nb::object lookup(nb::handle dict, KeyName key) { return lookup(dict, key.handle()); }

nb::handle lookup_borrowed(nb::handle dict, KeyName key) { return lookup_borrowed(dict, key.handle()); }

nb::object mapping_item(nb::handle mapping, nb::handle key) {
    if (PyDict_Check(mapping.ptr()))
        return nb::borrow(lookup_borrowed(mapping, key));
    if (!checked_int(PySequence_Contains(mapping.ptr(), key.ptr())))
        return nb::object();
    return checked(PyObject_GetItem(mapping.ptr(), key.ptr()));
}

nb::object mapping_item(nb::handle mapping, KeyName key) { return mapping_item(mapping, key.handle()); }

nb::object get_or(nb::handle dict, KeyName key, nb::handle fallback) {
    nb::object found = lookup(dict, key.handle());
    return found.is_valid() ? found : nb::borrow(fallback);
}

bool has_key(nb::handle dict, KeyName key) { return lookup_borrowed(dict, key.handle()).ptr() != nullptr; }

nb::str key_text(nb::handle dict, KeyName key, const char *fallback) {
    nb::object found = lookup(dict, key.handle());
    return found.is_valid() ? text_form(found) : make_str(fallback);
}

void put(nb::handle dict, KeyName key, nb::handle value) {
    checked_int(PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()));
}

void put(nb::handle dict, nb::handle key, nb::handle value) {
    checked_int(PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()));
}

void discard(nb::handle map, nb::handle key) {
    if (PyObject_DelItem(map.ptr(), key.ptr()) == 0)
        return;
    if (!PyErr_ExceptionMatches(PyExc_KeyError))
        rethrow();
    PyErr_Clear();
}

nb::dict make_map(std::initializer_list<Entry> entries) {
    nb::dict out;
    for (const Entry &entry : entries)
        put(out, entry.first.handle(), entry.second);
    return out;
}

nb::dict make_text_map(std::initializer_list<TextEntry> entries) {
    nb::dict out;
    for (const TextEntry &entry : entries)
        put(out, entry.first, make_str(entry.second));
    return out;
}

nb::list make_list(std::initializer_list<nb::object> values) {
    nb::list out;
    for (const nb::object &value : values)
        out.append(value);
    return out;
}

nb::dict new_dict(nb::handle value) {
    if (PyDict_CheckExact(value.ptr()))
        return nb::steal<nb::dict>(checked(PyDict_Copy(value.ptr())).release());
    return nb::steal<nb::dict>(
        checked(PyObject_CallFunctionObjArgs((PyObject *) &PyDict_Type, value.ptr(), nullptr)).release());
}

nb::list new_list(nb::handle value) { return nb::steal<nb::list>(checked(PySequence_List(value.ptr())).release()); }

nb::list elements(nb::handle value) {
    if (PyList_Check(value.ptr()))
        return nb::borrow<nb::list>(value);
    return new_list(value);
}

nb::object optional_attr(nb::handle obj, KeyName name) { return optional_attr(obj, name.handle()); }

nb::object optional_attr(nb::handle obj, nb::handle name) {
    PyObject *value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (value)
        return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        rethrow();
    PyErr_Clear();
    return nb::object();
}

namespace {

// A look-up's answer (1 found, 0 not, -1 error) as "certainly absent"; an
// error is dropped and counts as not certain.
bool absent(int found) {
    if (found < 0)
        PyErr_Clear();
    return found == 0;
}

// Whether obj.<name> is certainly missing, told from dicts alone: the
// object's type is a plain class (its metaclass is type) whose attribute
// look-up is the generic one (no __getattr__ or __getattribute__ of its own),
// and neither the object's own dict nor the dict of any class along the
// type's __mro__ holds the name, so the generic look-up would raise
// AttributeError. Anything else, an error while looking included, answers
// false: the caller then takes the ordinary path.
bool certainly_missing(PyObject *obj, PyObject *name) {
    PyTypeObject *type = Py_TYPE(obj);
    if (!PyUnicode_CheckExact(name) || Py_TYPE((PyObject *) type) != &PyType_Type ||
        PyType_GetSlot(type, Py_tp_getattro) != (void *) PyObject_GenericGetAttr)
        return false;
    // Read as the generic look-up reads it (a dict subclass as a plain dict);
    // made when the object has none yet, as reading obj.__dict__ makes it.
    nb::object own = nb::steal(PyObject_GenericGetDict(obj, nullptr));
    if (!own.is_valid()) {  // no instance dict
        PyErr_Clear();
        return false;
    }
    if (!PyDict_Check(own.ptr()) || !absent(PyDict_Contains(own.ptr(), name)))
        return false;
    nb::object mro = nb::steal(PyObject_GetAttr((PyObject *) type, key("__mro__").ptr()));
    if (!mro.is_valid() || !PyTuple_CheckExact(mro.ptr())) {
        PyErr_Clear();
        return false;
    }
    for (Py_ssize_t i = 0, n = PyTuple_Size(mro.ptr()); i < n; ++i) {
        PyObject *cls = PyTuple_GetItem(mro.ptr(), i);
        if (Py_TYPE(cls) != &PyType_Type)
            return false;
        // The class's own dict: a heap type (a class statement's class) holds
        // it where PyObject_GenericGetDict reads a type's dict, so no proxy is
        // made for it; a static type (object, a type of C code) may keep it
        // elsewhere, so it is read through its __dict__ proxy.
        bool heap = PyType_GetFlags((PyTypeObject *) cls) & Py_TPFLAGS_HEAPTYPE;
        nb::object dict = nb::steal(heap ? PyObject_GenericGetDict(cls, nullptr)
                                         : PyObject_GetAttr(cls, key("__dict__").ptr()));
        if (!absent(dict.is_valid() ? PySequence_Contains(dict.ptr(), name) : -1))
            return false;
    }
    return true;
}

}  // namespace

nb::object optional_attr_often_absent(nb::handle obj, KeyName name) {
    if (certainly_missing(obj.ptr(), name.ptr()))
        return nb::object();
    return optional_attr(obj, name.handle());
}

std::pair<nb::object, nb::object> unpack_pair(nb::handle value) {
    PyObject *it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise_type_error({"cannot unpack non-iterable ", type_text(value), " object"});
        }
        rethrow();
    }
    nb::object iter = nb::steal(it);
    nb::object parts[3];
    int n = 0;
    while (n < 3) {
        PyObject *item = PyIter_Next(iter.ptr());
        if (!item)
            break;
        parts[n++] = nb::steal(item);
    }
    if (PyErr_Occurred())
        rethrow();
    if (n < 2)
        raise_value_error({"not enough values to unpack (expected 2, got ", (Py_ssize_t) n, ")"});
    if (n > 2)
        raise_value_error("too many values to unpack (expected 2)");
    return {parts[0], parts[1]};
}

bool callable_attr(nb::handle obj, KeyName name, nb::object &out) {
    nb::object value = optional_attr(obj, name.handle());
    if (!value.is_valid() || !PyCallable_Check(value.ptr()))
        return false;
    out = std::move(value);
    return true;
}

nb::handle KeyCache::operator()(const char *key) {
    for (auto &entry : entries_)
        if (entry.first == key)
            return entry.second;
    entries_.emplace_back(key, make_str(key));
    return entries_.back().second;
}

}  // namespace zk
