// Helpers for walking screen-spec documents and engine objects: iteration with
// the interpreter's own errors, the presets copy of a walk, and optional
// attribute reads. (Text operations live in text_ops.h.)
#pragma once

#include "core/core.h"
#include "core/text_ops.h"

namespace zk {

// Calls `fn` for every item of an iterable; a value that cannot be iterated
// raises the interpreter's TypeError.
template <typename Fn>
void for_each_item(nb::handle iterable, Fn &&fn) {
    nb::object it = checked(PyObject_GetIter(iterable.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        fn(nb::handle(item));
    }
    if (PyErr_Occurred())
        rethrow();
}

// dict() of the spec's `presets`: a shallow copy, an empty dict when missing or empty.
nb::object presets_of(nb::handle layout);

// What a repeat-rows node contributes to the key walks: how many repeat items
// the spec holds for it (props.items_key, default "repeat_items", read through
// document_unrolling) and its key patterns (component_key_patterns, else
// slot_patterns; an empty handle when it has none).
struct RepeatRowsKeys {
    Py_ssize_t count;
    nb::handle patterns;
};
RepeatRowsKeys repeat_rows_keys(nb::handle layout, nb::handle props);
// A key pattern with "{index}" and "{i}" replaced by the row index.
nb::str row_key(nb::handle pattern, Py_ssize_t index);

// obj.<name>, or an empty object when the attribute is missing (AttributeError).
nb::object optional_attr(nb::handle obj, const char *name);
// The same by a str name (any text, lone surrogates included).
nb::object optional_attr(nb::handle obj, nb::handle name);
// Whether obj.<name> exists and is callable; `out` receives it when it is.
bool callable_attr(nb::handle obj, const char *name, nb::object &out);

}  // namespace zk
