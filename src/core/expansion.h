// Helpers shared by the screen spec expansion modules (profiles, presets, file
// references, repeat rows): reading optional maps the way the host reads them,
// file references relative to the spec file, and guarded recursion.
#pragma once

#include "core/core.h"
#include "core/text_ops.h"

#include <utility>
#include <vector>

namespace zk {

// Kind tests that accept a missing value (an empty handle).
inline bool is_dict(nb::handle v) { return v.ptr() && PyDict_Check(v.ptr()); }
inline bool is_list(nb::handle v) { return v.ptr() && PyList_Check(v.ptr()); }

// AttributeError "'<type>' object has no attribute 'get'": what the host raises
// when a non-map value is read like a map.
[[noreturn]] void raise_no_get(nb::handle value);

// The `props` of a node when non-empty, else a new empty dict; a non-empty
// value that is not a dict fails like reading keys of it (AttributeError).
nb::dict props_of(nb::handle node);

// dict(value) of a non-empty value: a dict is copied one level deep, anything
// else is read as [name, value] pairs. A map element is refused (TypeError):
// dict() would silently read its first two keys as a pair.
nb::dict map_of(nb::handle value, const char *what);

// Every element of an iterable value, as a list (the same list object when the
// value is one); a value that cannot be iterated fails with TypeError.
nb::list elements(nb::handle value);

// Text form of the first non-empty value among dict[first] and dict[second],
// else "" (`code` / "项目编码", `name` / "项目名称").
nb::str first_text(nb::handle dict, const char *first, const char *second);

// The file a "@path" reference names, relative to the directory of the spec
// file given by the spec's `_path`: an absolute path with links resolved, or an
// empty object when the spec has no `_path` or no regular file is there.
// Data file references resolve the spec file's links before taking its
// directory; the profile reference takes the directory as written and
// resolves that (`directory_as_written`), so a linked spec file finds its
// profile beside the link.
nb::object referenced_file(nb::handle layout, nb::handle ref, bool directory_as_written = false);

// One UTF-8 JSON document; a read or parse error propagates unchanged, with a
// note naming the file and what it was read for.
nb::object read_json_noted(nb::handle path, const char *what);

// The str objects of the fixed keys one call builds its nodes with, made once
// per call instead of once per node (keys are looked up by literal address).
class KeyCache {
public:
    nb::handle operator()(const char *key);

private:
    std::vector<std::pair<const char *, nb::object>> entries_;
};

}  // namespace zk
