// Garbage collection: the cyclic collector paused around large builds, and the
// traverse/clear slots of native types whose object members may form cycles.
#pragma once

#include <nanobind/nanobind.h>

#include <type_traits>
#include <utility>

namespace zk {
namespace nb = nanobind;

// Pauses the cyclic garbage collector while a large acyclic document is built
// (when it was running): every few hundred new containers would otherwise
// start a collection that walks the growing tree and the previous one.
// Restored on exit, whatever happens.
class GcPause {
public:
    GcPause() : was_enabled_(PyGC_Disable() == 1) {}
    ~GcPause() {
        if (was_enabled_)
            PyGC_Enable();
    }
    GcPause(const GcPause &) = delete;
    GcPause &operator=(const GcPause &) = delete;

private:
    bool was_enabled_;
};

// A list of pointers to nb::object (or nb::list, ...) members of T.
template <auto... Members>
struct members {};

// tp_traverse and tp_clear of a nanobind type T: traverse visits the members
// of `Visited`; clear resets those of `Cleared` to a fresh empty list when
// they hold a list, else to None, so a method called during teardown still
// finds a value of the kind it expects. Pass `slots` as the type's
// nb::type_slots(...).
template <typename T, typename Visited, typename Cleared>
struct gc_slots;

template <typename T, auto... Visited, auto... Cleared>
struct gc_slots<T, members<Visited...>, members<Cleared...>> {
    static int traverse(PyObject *self, visitproc visit, void *arg) {
        if (nb::inst_ready(self)) {
            T *t = nb::inst_ptr<T>(self);
            int r = 0;
            ((r = r ? r : visit_one((t->*Visited).ptr(), visit, arg)), ...);
            if (r)
                return r;
        }
        Py_VISIT(Py_TYPE(self));
        return 0;
    }

    static int clear(PyObject *self) {
        if (nb::inst_ready(self)) {
            T *t = nb::inst_ptr<T>(self);
            (reset(t->*Cleared), ...);
        }
        return 0;
    }

    static inline PyType_Slot slots[] = {
        {Py_tp_traverse, (void *) &traverse}, {Py_tp_clear, (void *) &clear}, {0, nullptr}};

private:
    static int visit_one(PyObject *p, visitproc visit, void *arg) { return p ? visit(p, arg) : 0; }

    template <typename O>
    static void reset(O &member) {
        O old = std::move(member);  // dropped after the member holds its new value
        if (old.is_valid() && PyList_Check(old.ptr()))
            member = nb::list();
        else
            member = nb::none();
    }
};

}  // namespace zk
