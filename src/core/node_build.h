// Building and reading widget-node documents: ordered maps made in one
// expression, dict()/list() conversions with CPython's own rules, and look-ups
// with a fallback. Shared by the modules that rewrite widget trees.
#pragma once

#include "core/core.h"

#include <initializer_list>
#include <utility>

namespace zk {

using Entry = std::pair<const char *, nb::object>;

// A new dict holding the entries in the order given.
nb::dict make_map(std::initializer_list<Entry> entries);
// A new list holding the values in the order given.
nb::list make_list(std::initializer_list<nb::object> values);

// Small value makers, so that literal node trees read as they are written.
inline nb::object s(const char *utf8_text) { return make_str(utf8_text); }
inline nb::object i(long value) { return nb::int_(value); }
inline nb::object b(bool value) { return nb::bool_(value); }
inline nb::object none() { return nb::none(); }

// dict(value): a dict copied one level, or a list of key-value pairs; anything
// else fails the way dict() fails.
nb::dict new_dict(nb::handle value);
// list(value): a list copied one level, a str as its characters, a dict as its
// keys; anything else fails the way list() fails.
nb::list new_list(nb::handle value);

// dict.get(key, fallback) for a dict with text keys; the fallback object when
// the key is missing.
nb::object get_or(nb::handle dict, const char *key, nb::handle fallback);
// True when the dict holds the key (whatever its value).
bool has_key(nb::handle dict, const char *key);
// d[key] = value on a dict, keeping the key's place when it is already there.
void put(nb::handle dict, const char *key, nb::handle value);

}  // namespace zk
