#include "core/core.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace zk {

// ---- errors -------------------------------------------------------------

void raise(PyObject *type, std::string_view message) {
    PyObject *text = PyUnicode_FromStringAndSize(message.data(), (Py_ssize_t) message.size());
    if (text) {
        PyErr_SetObject(type, text);
        Py_DECREF(text);
    }
    throw nb::python_error();
}

void raise_value_error(std::string_view message) { raise(PyExc_ValueError, message); }
void raise_type_error(std::string_view message) { raise(PyExc_TypeError, message); }
void raise_file_not_found(std::string_view message) { raise(PyExc_FileNotFoundError, message); }

void raise_key_error(nb::handle key) {
    // KeyError's argument is the key itself, as dict lookups raise it.
    PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw nb::python_error();
}

void rethrow() { throw nb::python_error(); }

nb::object checked(PyObject *result) {
    if (!result)
        rethrow();
    return nb::steal(result);
}

// ---- argument checks ------------------------------------------------------

std::string type_name(nb::handle value) {
    nb::object name = checked(PyType_GetName(Py_TYPE(value.ptr())));
    return zk::utf8(name);
}

void raise_arg_type(const char *arg, const char *kind, nb::handle got) {
    raise_type_error(std::string(arg) + " must be " + kind + ", not " + zk::type_name(got));
}

nb::dict require_dict(nb::handle value, const char *arg) {
    if (!value.ptr() || !PyDict_Check(value.ptr()))
        raise_arg_type(arg, "a dict", value.ptr() ? value : nb::none());
    return nb::borrow<nb::dict>(value);
}

nb::list require_list(nb::handle value, const char *arg) {
    if (!value.ptr() || !PyList_Check(value.ptr()))
        raise_arg_type(arg, "a list", value.ptr() ? value : nb::none());
    return nb::borrow<nb::list>(value);
}

nb::str require_str(nb::handle value, const char *arg) {
    if (!value.ptr() || !PyUnicode_Check(value.ptr()))
        raise_arg_type(arg, "a str", value.ptr() ? value : nb::none());
    return nb::borrow<nb::str>(value);
}

nb::object require_dict_or_none(nb::handle value, const char *arg) {
    if (!value.ptr() || value.is_none())
        return nb::object();
    if (!PyDict_Check(value.ptr()))
        raise_arg_type(arg, "a dict or None", value);
    return nb::borrow(value);
}

// ---- value forms ------------------------------------------------------------

nb::str text_form(nb::handle value) {
    if (PyUnicode_CheckExact(value.ptr()))
        return nb::borrow<nb::str>(value);
    return nb::steal<nb::str>(checked(PyObject_Str(value.ptr())).release());
}

std::string utf8(nb::handle str_value) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(str_value.ptr(), &size);
    if (!data)
        rethrow();
    return std::string(data, (size_t) size);
}

std::string text(nb::handle value) { return utf8(text_form(value)); }

std::string quoted(nb::handle value) {
    if (PyUnicode_Check(value.ptr()))
        return utf8(checked(PyObject_Repr(value.ptr())));
    return text(value);
}

nb::str make_str(std::string_view utf8_text) {
    return nb::steal<nb::str>(
        checked(PyUnicode_FromStringAndSize(utf8_text.data(), (Py_ssize_t) utf8_text.size())).release());
}

bool truthy(nb::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0)
        rethrow();
    return r == 1;
}

bool is_empty(nb::handle value) { return !value.ptr() || value.is_none() || !truthy(value); }

nb::object int_of_text(nb::handle value) { return checked(PyNumber_Long(value.ptr())); }
nb::object float_of_text(nb::handle value) { return checked(PyNumber_Float(value.ptr())); }

bool is_true_literal(nb::handle value) { return value.ptr() == Py_True; }
bool is_false_literal(nb::handle value) { return value.ptr() == Py_False; }

// ---- dict access --------------------------------------------------------------

nb::handle get(nb::handle dict, nb::handle key) {
    if (!dict.ptr() || !PyDict_Check(dict.ptr()))
        return nb::handle();
    PyObject *found = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (!found && PyErr_Occurred())
        rethrow();
    return nb::handle(found);
}

nb::handle get(nb::handle dict, const char *key) {
    if (!dict.ptr() || !PyDict_Check(dict.ptr()))
        return nb::handle();
    PyObject *found = PyDict_GetItemString(dict.ptr(), key);  // borrowed, never raises
    return nb::handle(found);
}

std::string text_of_key(nb::handle dict, const char *key, std::string_view fallback) {
    nb::handle found = get(dict, key);
    return found.ptr() ? text(found) : std::string(fallback);
}

// ---- imports and module state -------------------------------------------------

nb::object import_module(const char *name) {
    // Fast path: a plain sys.modules lookup; the full import machinery runs
    // only for modules not loaded yet (or blocked with None, so the proper
    // ModuleNotFoundError is raised).
    // A plain sys.modules lookup: PyImport_GetModule also reads the module's
    // __spec__ and asks it whether it is still initialising, on every call (and
    // sibling lookups run several times a widget).
    nb::object key = make_str(name);
    PyObject *module = PyDict_GetItemWithError(PyImport_GetModuleDict(), key.ptr());
    if (module && module != Py_None)
        return nb::borrow(module);
    if (PyErr_Occurred())
        rethrow();
    return checked(PyImport_ImportModule(name));
}

nb::object sibling(const char *name) { return import_module((std::string("zornkit.") + name).c_str()); }

nb::object optional_module(const char *name) {
    try {
        return import_module(name);
    } catch (nb::python_error &e) {
        e.restore();
    }
    if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError))
        rethrow();
    // Skip only when the missing module is this very one (or its package),
    // never when the module exists but one of its own imports is missing.
    PyObject *exc = PyErr_GetRaisedException();
    nb::object guard = nb::steal(exc);
    nb::object missing = nb::steal(PyObject_GetAttrString(exc, "name"));
    if (!missing.is_valid())
        PyErr_Clear();
    if (missing.is_valid() && PyUnicode_Check(missing.ptr())) {
        std::string wanted(name), got = utf8(missing);
        if (wanted == got || (wanted.size() > got.size() && wanted.compare(0, got.size(), got) == 0 &&
                              wanted[got.size()] == '.'))
            return nb::object();
    }
    PyErr_SetRaisedException(guard.release().ptr());
    rethrow();
}

nb::object optional_sibling(const char *name) {
    return optional_module((std::string("zornkit.") + name).c_str());
}

nb::object module_attr(const char *module, const char *name) {
    return checked(PyObject_GetAttrString(import_module(module).ptr(), name));
}

void set_module_attr(const char *module, const char *name, nb::handle value) {
    if (PyObject_SetAttrString(import_module(module).ptr(), name, value.ptr()) < 0)
        rethrow();
}

// ---- copies -------------------------------------------------------------------

namespace {

bool is_shared_atom(PyObject *v) {
    return v == Py_None || PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) ||
           PyBool_Check(v);
}

// Originals -> their copies, for one deep copy. Open addressing on the object
// address: a copy visits one entry per container, so this stays allocation-free
// apart from growing. Copies are borrowed: each is owned by the tree being
// built (or by the caller) for as long as the memo lives.
class CopyMemo {
public:
    PyObject *find(PyObject *original) const {
        if (slots_.empty())
            return nullptr;
        for (size_t i = index(original);; i = (i + 1) & (slots_.size() - 1)) {
            const Slot &slot = slots_[i];
            if (slot.original == original)
                return slot.copy;
            if (!slot.original)
                return nullptr;
        }
    }

    void add(PyObject *original, PyObject *copy) {
        if ((used_ + 1) * 2 > slots_.size())
            grow();
        place(original, copy);
        ++used_;
    }

private:
    struct Slot {
        PyObject *original = nullptr;
        PyObject *copy = nullptr;
    };

    size_t index(PyObject *p) const {
        uint64_t h = (uint64_t) (uintptr_t) p * 0x9E3779B97F4A7C15ull;
        return (size_t) (h >> 32) & (slots_.size() - 1);
    }

    void place(PyObject *original, PyObject *copy) {
        size_t i = index(original);
        while (slots_[i].original && slots_[i].original != original)
            i = (i + 1) & (slots_.size() - 1);
        slots_[i] = {original, copy};
    }

    void grow() {
        std::vector<Slot> old(slots_.empty() ? 16 : slots_.size() * 2);
        old.swap(slots_);
        for (const Slot &slot : old)
            if (slot.original)
                place(slot.original, slot.copy);
    }

    std::vector<Slot> slots_;
    size_t used_ = 0;
};

class Copier {
public:
    // One recursion level per dict and per list that is not a dict's value:
    // a widget tree (node, children list, node, ...) then costs one level per
    // node, as deep as its nesting of nodes, while every native frame pair is
    // still counted.
    nb::object copy(nb::handle value, bool in_dict = false) {
        PyObject *v = value.ptr();
        if (is_shared_atom(v))
            return nb::borrow(value);
        if (PyObject *seen = memo_.find(v))
            return nb::borrow(seen);
        bool counted = !(in_dict && PyList_CheckExact(v));
        if (counted && Py_EnterRecursiveCall(" while copying a document"))
            rethrow();
        struct Leave {
            bool on;
            ~Leave() {
                if (on)
                    Py_LeaveRecursiveCall();
            }
        } leave{counted};
        if (PyDict_CheckExact(v))
            return copy_dict(value);
        if (PyList_CheckExact(v))
            return copy_list(value);
        if (PyTuple_CheckExact(v))
            return copy_tuple(value);
        return fallback(value);
    }

private:
    // Containers are first copied one level (a fast C-level copy that already
    // shares every atom), then each value that is itself a container is
    // replaced by its copy. Walking the private copy keeps the walk safe from
    // Python code (a deepcopy fallback) that changes the source meanwhile.
    nb::object copy_dict(nb::handle value) {
        nb::object out = checked(PyDict_Copy(value.ptr()));
        memo_.add(value.ptr(), out.ptr());
        Py_ssize_t pos = 0;
        PyObject *key, *item;
        while (PyDict_Next(out.ptr(), &pos, &key, &item)) {
            if (is_shared_atom(item))
                continue;
            nb::object k = nb::borrow(key), v = nb::borrow(item);  // hold across the recursive copy
            nb::object copied = copy(v, true);
            // Replacing the value of an existing key keeps the iteration valid.
            if (PyDict_SetItem(out.ptr(), k.ptr(), copied.ptr()) < 0)
                rethrow();
        }
        return out;
    }

    nb::object copy_list(nb::handle value) {
        nb::object out = checked(PyList_GetSlice(value.ptr(), 0, PY_SSIZE_T_MAX));
        memo_.add(value.ptr(), out.ptr());
        for (Py_ssize_t i = 0; i < PyList_Size(out.ptr()); ++i) {
            PyObject *item = PyList_GetItem(out.ptr(), i);
            if (is_shared_atom(item))
                continue;
            nb::object copied = copy(nb::borrow(item));
            if (PyList_SetItem(out.ptr(), i, copied.release().ptr()) < 0)  // steals
                rethrow();
        }
        return out;
    }

    nb::object copy_tuple(nb::handle value) {
        Py_ssize_t n = PyTuple_Size(value.ptr());
        nb::object out = checked(PyTuple_New(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::object copied = copy(nb::handle(PyTuple_GetItem(value.ptr(), i)));
            PyTuple_SetItem(out.ptr(), i, copied.release().ptr());  // steals
        }
        memo_.add(value.ptr(), out.ptr());
        return out;
    }

    nb::object fallback(nb::handle value) {
        if (!pymemo_.is_valid())
            pymemo_ = checked(PyDict_New());
        nb::object deepcopy = module_attr("copy", "deepcopy");
        nb::object out = deepcopy(value, pymemo_);
        memo_.add(value.ptr(), out.ptr());
        return out;
    }

    CopyMemo memo_;
    nb::object pymemo_;
};

}  // namespace

// A list or dict holding only atoms: one level is the whole copy, and no
// memo is needed (component values are mostly such).
bool flat_container(PyObject *v) {
    if (PyList_CheckExact(v)) {
        for (Py_ssize_t i = 0, n = PyList_Size(v); i < n; ++i)
            if (!is_shared_atom(PyList_GetItem(v, i)))
                return false;
        return true;
    }
    if (PyDict_CheckExact(v)) {
        Py_ssize_t pos = 0;
        PyObject *key, *item;
        while (PyDict_Next(v, &pos, &key, &item))
            if (!is_shared_atom(item))
                return false;
        return true;
    }
    return false;
}

nb::object deep_copy(nb::handle value) {
    PyObject *v = value.ptr();
    if (is_shared_atom(v))
        return nb::borrow(value);
    if (flat_container(v))
        return checked(PyList_CheckExact(v) ? PyList_GetSlice(v, 0, PY_SSIZE_T_MAX) : PyDict_Copy(v));
    return Copier().copy(value);
}

// ---- JSON -----------------------------------------------------------------------

nb::object json_loads(nb::handle text) { return module_attr("json", "loads")(text); }

nb::str fspath(nb::handle path) {
    nb::object p = checked(PyOS_FSPath(path.ptr()));
    if (!PyUnicode_Check(p.ptr()))  // bytes paths: decode the way os.fsdecode does
        p = module_attr("os", "fsdecode")(p);
    return nb::steal<nb::str>(p.release());
}

nb::object read_text_file(nb::handle path, bool keep_newlines) {
    nb::object open = module_attr("builtins", "open");
    nb::object file = keep_newlines ? open(path, "r", nb::arg("encoding") = "utf-8", nb::arg("newline") = "")
                                    : open(path, "r", nb::arg("encoding") = "utf-8");
    nb::object content;
    try {
        content = file.attr("read")();
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return content;
}

nb::object read_json_file(nb::handle path) { return json_loads(read_text_file(path)); }

std::string json_dumps(nb::handle value) {
    nb::object dumps = module_attr("json", "dumps");
    return utf8(dumps(value, nb::arg("ensure_ascii") = false));
}

}  // namespace zk
