#include "core/locks.h"

#include "core/modules.h"

namespace zk {

nb::object new_lock() { return module_attr("threading", "Lock")(); }

LockHold::LockHold(nb::handle lock) : lock_(nb::borrow(lock)) { lock_.attr("acquire")(); }

LockHold::~LockHold() {
    // Runs during unwinding too: a failed release must not throw from here.
    // An error pending in the interpreter is kept aside across the call.
    PyObject *pending = PyErr_GetRaisedException();
    PyObject *result = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
    if (result)
        Py_DECREF(result);
    else
        PyErr_WriteUnraisable(lock_.ptr());
    if (pending)
        PyErr_SetRaisedException(pending);
}

}  // namespace zk
