#include "core/modules.h"

#include "core/text.h"

#include <string>

namespace zk {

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
    return checked(PyImport_Import(name.ptr()));
}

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
    nb::object error = nb::steal(PyErr_GetRaisedException());
    nb::object missing = nb::steal(PyObject_GetAttrString(error.ptr(), "name"));
    if (!missing.is_valid())
        PyErr_Clear();
    if (missing.is_valid() && PyUnicode_Check(missing.ptr())) {
        nb::str wanted = make_str(name);
        if (PyUnicode_Compare(wanted.ptr(), missing.ptr()) == 0 ||
            (PyUnicode_Tailmatch(wanted.ptr(), concat(missing, make_str(".")).ptr(), 0, PY_SSIZE_T_MAX, -1) == 1))
            return nb::object();
        if (PyErr_Occurred())
            rethrow();
    }
    PyErr_SetRaisedException(error.release().ptr());
    rethrow();
}

nb::object optional_sibling(const char *name) { return optional_module((std::string("zornkit.") + name).c_str()); }

nb::object module_attr(KeyName module, KeyName name) {
    return checked(PyObject_GetAttr(import_module(std::move(module)).ptr(), name.ptr()));
}

void set_module_attr(const char *module, const char *name, nb::handle value) {
    checked_int(PyObject_SetAttrString(import_module(module).ptr(), name, value.ptr()));
}

nb::object os_path(const char *fn) { return module_attr("os.path", fn); }

}  // namespace zk
