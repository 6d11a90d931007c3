// Screen-spec documents: the helpers that know the spec's own keys (props,
// presets, _path, repeat rows, item code and name), shared by the expansion
// and binding modules. Built on src/core; core knows nothing of these keys.
#pragma once

#include "core/core.h"

namespace specdoc {
namespace nb = nanobind;

// The `props` of a node itself when non-empty, else a new empty dict; a
// non-empty value that is not a dict fails like reading keys of it
// (AttributeError).
nb::dict props_of(nb::handle node);
// dict(node["props"] or {}): a one-level copy the caller may change freely.
nb::dict props_copy(nb::handle node);

// dict(value) of a non-empty value: a dict is copied one level deep, anything
// else is read as [name, value] pairs. A map element is refused (TypeError):
// dict() would silently read its first two keys as a pair.
nb::dict map_of(nb::handle value, const char *what);

// Text form of the first non-empty value among dict[first] and dict[second],
// else "" (`code` / "项目编码", `name` / "项目名称"); a non-dict fails like
// reading keys of it (AttributeError).
nb::str first_text(nb::handle dict, const char *first, const char *second);

// The layout given, or the current screen spec (spec_setup) when none was
// given (an empty object).
nb::object layout_or_current(nb::handle layout);

// dict() of the spec's `presets`: a shallow copy, an empty dict when missing or empty.
nb::object presets_of(nb::handle layout);

// What a repeat-rows node contributes to the key walks: how many repeat items
// the spec holds for it (props.items_key, default "repeat_items", read through
// document_unrolling) and its key patterns (component_key_patterns, else
// slot_patterns; an empty object when it has none).
struct RepeatRowsKeys {
    Py_ssize_t count;
    nb::object patterns;
};
RepeatRowsKeys repeat_rows_keys(nb::handle layout, nb::handle props);
// A key pattern with "{index}" and "{i}" replaced by the row index.
nb::str row_key(nb::handle pattern, Py_ssize_t index);

// The file a "@path" data reference names, relative to the directory of the
// spec file given by the spec's `_path` (its links resolved first): an
// absolute path with links resolved, or an empty object when the spec has no
// `_path` or no regular file is there.
nb::object referenced_data_file(nb::handle layout, nb::handle ref);
// The same for the profile reference, which takes the spec file's directory
// as written and resolves that, so a linked spec file finds its profile beside
// the link.
nb::object referenced_profile_file(nb::handle layout, nb::handle ref);

// One UTF-8 JSON document; a read or parse error propagates unchanged, with a
// note naming the file and what it was read for.
nb::object read_json_noted(nb::handle path, const char *what);

}  // namespace specdoc
