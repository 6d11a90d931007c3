#include "core/modules.h"

#include "core/text.h"
#include "core/walk.h"

#include <string>

namespace zk {

namespace {

// An extension module that Ctrl-C cut short while it initialised fails with an
// ImportError caused by the interrupt. The caller gets the interrupt itself, so
// that code which goes on without a module that cannot be imported never
// swallows a Ctrl-C.
void raise_interrupt_behind_import_error() {
    if (!PyErr_ExceptionMatches(PyExc_ImportError))
        return;
    nb::object error = nb::steal(PyErr_GetRaisedException());
    nb::object cause = error;
    for (int depth = 0; depth < 16 && cause.is_valid(); ++depth) {  // each import adds a link
        if (PyErr_GivenExceptionMatches(cause.ptr(), PyExc_KeyboardInterrupt)) {
            PyErr_SetRaisedException(cause.release().ptr());
            return;
        }
        cause = nb::steal(PyException_GetCause(cause.ptr()));
    }
    PyErr_SetRaisedException(error.release().ptr());
}

}  // namespace

nb::object import_module(KeyName name) { return import_module(name.handle()); }

nb::object import_module(nb::handle name) {
    // Fast path: a plain sys.modules lookup; the full import machinery runs
    // only for modules not loaded yet (or blocked with None, so the proper
    // ModuleNotFoundError is raised). PyImport_GetModule would also read the
    // module's __spec__ to ask whether it is still initialising, on every call,
    // and sibling lookups run several times a widget.
    PyObject *module = PyDict_GetItemWithError(PyImport_GetModuleDict(), name.ptr());
    if (module && module != Py_None)
        return nb::borrow(module);
    if (PyErr_Occurred())
        rethrow();
    PyObject *imported = PyImport_Import(name.ptr());
    if (!imported) {
        raise_interrupt_behind_import_error();
        rethrow();
    }
    return nb::steal(imported);
}

nb::object optional_module(KeyName name) { return optional_module(name.handle()); }

nb::object optional_module(nb::handle name) {
    try {
        return import_module(name);
    } catch (nb::python_error &e) {
        e.restore();
    }
    if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError))
        rethrow();
    // Skip only when the missing module is this very one (or its package),
    // never when the module exists but one of its own imports is missing.
    nb::object error = nb::steal(PyErr_GetRaisedException());
    nb::object missing = nb::steal(PyObject_GetAttrString(error.ptr(), "name"));
    if (!missing.is_valid())
        PyErr_Clear();
    if (missing.is_valid() && PyUnicode_Check(missing.ptr())) {
        nb::handle wanted = name;
        if (PyUnicode_Compare(wanted.ptr(), missing.ptr()) == 0 ||
            (PyUnicode_Tailmatch(wanted.ptr(), concat(missing, make_str(".")).ptr(), 0, PY_SSIZE_T_MAX, -1) == 1))
            return nb::object();
        if (PyErr_Occurred())
            rethrow();
    }
    PyErr_SetRaisedException(error.release().ptr());
    rethrow();
}

namespace {

// A plain module's own dict entry, borrowed; empty when the module is no plain
// module or its dict lacks the name.
PyObject *module_dict_entry(nb::handle module, nb::handle name) {
    if (!PyModule_CheckExact(module.ptr()))
        return nullptr;
    PyObject *found = PyDict_GetItemWithError(PyModule_GetDict(module.ptr()), name.ptr());
    if (!found && PyErr_Occurred())
        rethrow();
    return found;
}

}  // namespace

nb::object module_member(nb::handle module, nb::handle name) {
    if (PyObject *found = module_dict_entry(module, name))
        return nb::borrow(found);
    return optional_attr(module, name);
}

nb::object module_attr_of(nb::handle module, nb::handle name) {
    if (PyObject *found = module_dict_entry(module, name))
        return nb::borrow(found);
    return checked(PyObject_GetAttr(module.ptr(), name.ptr()));
}

nb::object module_attr(KeyName module, KeyName name) {
    return module_attr_of(import_module(std::move(module)), name.handle());
}

void set_module_attr(const char *module, const char *name, nb::handle value) {
    checked_int(PyObject_SetAttrString(import_module(module).ptr(), name, value.ptr()));
}

nb::object os_path(const char *fn) { return module_attr("os.path", fn); }

void lazy_module_attr(nb::module_ &module, const char *name, nb::object (*make)()) {
    // The module is reached through its name in sys.modules, as everywhere:
    // the functions hold only that name.
    nb::object module_name = module.attr("__name__");
    std::string wanted = name;
    module.def("__getattr__", [module_name, wanted, make](nb::handle attr) -> nb::object {
        if (!PyUnicode_Check(attr.ptr()) || PyUnicode_CompareWithASCIIString(attr.ptr(), wanted.c_str()) != 0)
            raise(PyExc_AttributeError, {"module '", module_name, "' has no attribute '", text_form(attr), "'"});
        nb::object value = make();
        checked_int(PyObject_SetAttr(import_module(module_name).ptr(), attr.ptr(), value.ptr()));
        return value;
    });
    module.def("__dir__", [module_name, wanted]() {
        nb::object names = checked(PySet_New(import_module(module_name).attr("__dict__").ptr()));
        checked_int(PySet_Add(names.ptr(), make_str(wanted).ptr()));
        return checked(PySequence_List(names.ptr()));
    });
}

}  // namespace zk
