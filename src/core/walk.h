// Dict and list walking with owned references. Python code may run while a
// document is walked (str(), bool(), ==, hashing, callbacks) and may change or
// empty the very container being walked; every helper here holds the items it
// hands out, so such code ends in a result or a Python exception.
#pragma once

#include "core/keys.h"
#include "core/values.h"

#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

namespace zk {

// ---- dict access --------------------------------------------------------------
// Keys given as C text are KeyName arguments: a string literal's str is made
// once (core/keys.h), any other C string's at each call.
//
// dict[key] as an owned object, an empty object when the key is missing or the
// value is not a dict; an error raised by the key's __eq__/__hash__ propagates.
nb::object lookup(nb::handle dict, KeyName key);
nb::object lookup(nb::handle dict, nb::handle key);
// mapping[key] as an owned object for any mapping (a dict read directly, any
// other through `key in mapping` then `mapping[key]`), an empty object when
// the key is missing; errors of the mapping's own code propagate.
nb::object mapping_item(nb::handle mapping, nb::handle key);
nb::object mapping_item(nb::handle mapping, KeyName key);
// The borrowing variant, for hot loops that run no Python code while the
// result is in use (plain str keys, no str()/bool()/== on the value).
nb::handle lookup_borrowed(nb::handle dict, KeyName key);
nb::handle lookup_borrowed(nb::handle dict, nb::handle key);
// dict.get(key, fallback); the fallback object when missing.
nb::object get_or(nb::handle dict, KeyName key, nb::handle fallback);
// True when the dict holds the key (whatever its value).
bool has_key(nb::handle dict, KeyName key);
// str(dict[key]), or `fallback` when missing.
nb::str key_text(nb::handle dict, KeyName key, const char *fallback = "");
// d[key] = value on a dict, keeping the key's place when it is already there.
void put(nb::handle dict, KeyName key, nb::handle value);
void put(nb::handle dict, nb::handle key, nb::handle value);
// del map[key]; a missing key is no error (dict.pop(key, None) of any mapping).
void discard(nb::handle map, nb::handle key);

// ---- walking --------------------------------------------------------------------
namespace detail {
template <typename Fn, typename... Args>
bool call_step(Fn &fn, Args &&...args) {
    if constexpr (std::is_same_v<std::invoke_result_t<Fn &, Args...>, bool>)
        return fn(std::forward<Args>(args)...);
    else {
        fn(std::forward<Args>(args)...);
        return true;
    }
}
}  // namespace detail

// Calls fn(item) for every item of any iterable, through the interpreter's
// own iterator; a value that cannot be iterated raises the interpreter's
// TypeError. fn may return false to stop.
template <typename Fn>
void for_each_item(nb::handle iterable, Fn &&fn) {
    nb::object it = checked(PyObject_GetIter(iterable.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        if (!detail::call_step(fn, nb::handle(item)))
            return;
    }
    if (PyErr_Occurred())
        rethrow();
}

// Calls fn(item) or fn(index, item) for each item of a list (or list
// subclass), by index, each item held while fn runs. The length is read again
// before every step, so code that shrinks or grows the list ends the walk at
// the new end, as Python's own list iterator does. Any other value is walked
// as for_each_item() walks it (a value that cannot be iterated raises
// TypeError). fn may return false to stop.
template <typename Fn>
void for_each_in_list(nb::handle list, Fn &&fn) {
    constexpr bool indexed = std::is_invocable_v<Fn &, Py_ssize_t, nb::handle>;
    if (!PyList_Check(list.ptr())) {
        Py_ssize_t i = 0;
        for_each_item(list, [&](nb::handle item) {
            if constexpr (indexed)
                return detail::call_step(fn, i++, item);
            else
                return detail::call_step(fn, item);
        });
        return;
    }
    nb::object held = nb::borrow(list);
    for (Py_ssize_t i = 0; i < PyList_Size(held.ptr()); ++i) {
        nb::object item = nb::borrow(PyList_GetItem(held.ptr(), i));
        bool go;
        if constexpr (indexed)
            go = detail::call_step(fn, i, nb::handle(item));
        else
            go = detail::call_step(fn, nb::handle(item));
        if (!go)
            return;
    }
}

// Like for_each_in_list() for a list; any other value (a missing one
// included) holds no items, so fn is never called.
template <typename Fn>
void for_each_if_list(nb::handle value, Fn &&fn) {
    if (value.ptr() && PyList_Check(value.ptr()))
        for_each_in_list(value, std::forward<Fn>(fn));
}

// Calls fn(key, value) for each entry of a dict (or dict subclass), both held
// while fn runs; entries added or removed meanwhile are seen or skipped as
// the dict's own order gives them, never read after being freed. fn may
// return false to stop.
template <typename Fn>
void for_each_entry(nb::handle dict, Fn &&fn) {
    nb::object held = nb::borrow(dict);
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(held.ptr(), &pos, &k, &v)) {
        nb::object key = nb::borrow(k), value = nb::borrow(v);
        if (!detail::call_step(fn, nb::handle(key), nb::handle(value)))
            return;
    }
}

// ---- building -------------------------------------------------------------------
using Entry = std::pair<KeyName, nb::object>;
// A new dict holding the entries in the order given.
nb::dict make_map(std::initializer_list<Entry> entries);
// A new dict of text to text (a table of names), in the order given.
using TextEntry = std::pair<const char *, const char *>;
nb::dict make_text_map(std::initializer_list<TextEntry> entries);
// A new list holding the values in the order given.
nb::list make_list(std::initializer_list<nb::object> values);
// Value makers, so that literal node trees read as they are written.
inline nb::object str_value(const char *utf8_text) { return make_str(utf8_text); }
inline nb::object int_value(long value) { return nb::int_(value); }
inline nb::object bool_value(bool value) { return nb::bool_(value); }
// dict(value): a dict copied one level, or a list of key-value pairs; anything
// else fails the way dict() fails.
nb::dict new_dict(nb::handle value);
// list(value): a new list of the items of any iterable; anything else fails
// the way list() fails.
nb::list new_list(nb::handle value);
// The items of an iterable value as a list: the same list object when the
// value is a list, else list(value).
nb::list elements(nb::handle value);

// ---- attributes -----------------------------------------------------------------
// obj.<name>(args...), the method called without making a bound method.
template <class... Args>
nb::object call_method(nb::handle obj, KeyName name, const Args &...args) {
    PyObject *stack[] = {obj.ptr(), nb::handle(args).ptr()...};
    return checked(PyObject_VectorcallMethod(name.ptr(), stack, sizeof...(Args) + 1, nullptr));
}
// obj.<name>, or an empty object when the attribute is missing (AttributeError).
nb::object optional_attr(nb::handle obj, KeyName name);
// The same for a name given as a str (looked up whole: no byte form that
// could cut it short at a NUL).
nb::object optional_attr(nb::handle obj, nb::handle name);
// optional_attr for a member that is often absent (a host member that only a
// later step sets): a miss is told from the object's own dict and its
// classes' dicts where that is certain, without raising and dropping an
// AttributeError; anything else takes optional_attr's path. Meant for objects
// with an instance dict (a Python class's instances), where a hit costs one
// dict look-up more.
nb::object optional_attr_often_absent(nb::handle obj, KeyName name);
// Python's `a, b = value`: the two items of any iterable of exactly two, or
// the TypeError or ValueError that unpacking raises, worded as Python words it.
std::pair<nb::object, nb::object> unpack_pair(nb::handle value);
// Whether obj.<name> exists and is callable; `out` receives it when it is.
bool callable_attr(nb::handle obj, KeyName name, nb::object &out);

// The str objects of the fixed keys one call builds its nodes with, made once
// per call instead of once per node (keys are looked up by literal address).
class KeyCache {
public:
    nb::handle operator()(const char *key);

private:
    std::vector<std::pair<const char *, nb::object>> entries_;
};

}  // namespace zk
