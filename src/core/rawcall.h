// Plain CPython entry points for functions that take any number of keyword
// arguments: nanobind's dispatcher caps keyword arguments per call, while a
// METH_VARARGS | METH_KEYWORDS function takes the keyword dict as it is.
#pragma once

#include "core/core.h"

#include <exception>

namespace zk {

// Run `fn` (returning nb::object) and hand its result to CPython, turning C++
// throws back into the Python error they carry.
template <typename Fn>
PyObject *guarded(Fn &&fn) noexcept {
    try {
        return fn().release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

}  // namespace zk
