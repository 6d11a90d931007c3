#include "core/copy.h"
#include "core/values.h"

#include "core/modules.h"

#include <cstdint>
#include <vector>

namespace zk {

namespace {

// Originals -> their copies, for one deep copy. Open addressing on the object
// address: a copy visits one entry per container. The first slots live inside
// the memo, so copying a small document allocates nothing here. Copies are
// borrowed: each is owned by the tree being built (or by the caller) for as
// long as the memo lives.
class CopyMemo {
public:
    CopyMemo() = default;
    CopyMemo(const CopyMemo &) = delete;  // slots_ may point into the memo itself
    CopyMemo &operator=(const CopyMemo &) = delete;

    PyObject *find(PyObject *original) const {
        if (used_ == 0)
            return nullptr;
        for (size_t i = index(original);; i = (i + 1) & (size_ - 1)) {
            const Slot &slot = slots_[i];
            if (slot.original == original)
                return slot.copy;
            if (!slot.original)
                return nullptr;
        }
    }

    void add(PyObject *original, PyObject *copy) {
        if ((used_ + 1) * 2 > size_)
            grow();
        place(original, copy);
        ++used_;
    }

private:
    struct Slot {
        PyObject *original = nullptr;
        PyObject *copy = nullptr;
    };
    static constexpr size_t kInline = 16;

    size_t index(PyObject *p) const {
        uint64_t h = (uint64_t) (uintptr_t) p * 0x9E3779B97F4A7C15ull;
        return (size_t) (h >> 32) & (size_ - 1);
    }

    void place(PyObject *original, PyObject *copy) {
        size_t i = index(original);
        while (slots_[i].original && slots_[i].original != original)
            i = (i + 1) & (size_ - 1);
        slots_[i] = {original, copy};
    }

    void grow() {
        std::vector<Slot> bigger(size_ * 2);
        Slot *old = slots_;
        size_t old_size = size_;
        size_ = bigger.size();
        slots_ = bigger.data();
        for (size_t i = 0; i < old_size; ++i)
            if (old[i].original)
                place(old[i].original, old[i].copy);
        heap_.swap(bigger);  // the old heap slots (if any) go with `bigger`
    }

    Slot inline_[kInline];
    std::vector<Slot> heap_;
    Slot *slots_ = inline_;
    size_t size_ = kInline;
    size_t used_ = 0;
};

class Copier {
public:
    // One recursion level per dict and per list that is not a dict's value:
    // a widget tree (node, children list, node, ...) then costs one level per
    // node, as deep as its nesting of nodes, while every native frame pair is
    // still counted.
    nb::object copy(nb::handle value) { return copy_counted(value, true); }

private:
    nb::object copy_in_dict(nb::handle value) { return copy_counted(value, !PyList_CheckExact(value.ptr())); }

    nb::object copy_counted(nb::handle value, bool counted) {
        PyObject *v = value.ptr();
        if (is_plain_atom(v))
            return nb::borrow(value);
        if (PyObject *seen = memo_.find(v))
            return nb::borrow(seen);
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
            if (is_plain_atom(item))
                continue;
            nb::object k = nb::borrow(key), v = nb::borrow(item);  // hold across the recursive copy
            nb::object copied = copy_in_dict(v);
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
            if (is_plain_atom(item))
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

namespace {

// A list or dict holding only atoms: one level is the whole copy, and no
// memo is needed (component values are mostly such).
bool is_flat(PyObject *v) {
    if (PyList_CheckExact(v)) {
        Py_ssize_t n = PyList_Size(v);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!is_plain_atom(PyList_GetItem(v, i)))
                return false;
        return true;
    }
    if (PyDict_CheckExact(v)) {
        Py_ssize_t pos = 0;
        PyObject *key, *item;
        while (PyDict_Next(v, &pos, &key, &item))  // runs no Python code
            if (!is_plain_atom(item))
                return false;
        return true;
    }
    return false;
}

}  // namespace

nb::object deep_copy(nb::handle value) {
    PyObject *v = value.ptr();
    if (is_plain_atom(v))
        return nb::borrow(value);
    if (is_flat(v))
        return checked(PyList_CheckExact(v) ? PyList_GetSlice(v, 0, PY_SSIZE_T_MAX) : PyDict_Copy(v));
    return Copier().copy(value);
}

}  // namespace zk
