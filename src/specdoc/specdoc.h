// Screen-spec documents: the helpers that know the spec's own keys (props,
// presets, _path, repeat rows, item code and name), shared by the expansion
// and binding modules. Built on src/core; core knows nothing of these keys.
#pragma once

#include "core/core.h"

namespace zk::specdoc {
namespace nb = nanobind;

// How deep `children` may nest below a widget list that the structure check
// walks (a section's `widgets`, a chrome block's `widgets`): the number of
// widgets around the deepest one. The first step of a load that fails on
// every install is the JSON reader, which stops near 743 such levels (two
// containers a level against the interpreter's fixed C recursion limit); the
// window mounts 1,400 and more. The schema checks are given what this depth
// needs (document_checks), and the loader refuses anything deeper in one line.
constexpr int kMaxWidgetDepth = 500;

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

// fn(item) for every map in owner[key] (the pages of a spec, the sections of a
// page); a missing or empty entry has none, and other items are passed over.
template <class Fn>
void for_each_map_in(nb::handle owner, const char *key, Fn &&fn) {
    nb::object items = zk::lookup(owner, key);
    if (zk::is_empty(items))
        return;
    zk::for_each_item(items, [&](nb::handle item) {
        if (PyDict_Check(item.ptr()))
            fn(item);
    });
}

// dict() of the spec's `presets`: a shallow copy, an empty dict when missing or empty.
nb::object presets_of(nb::handle layout);

// resolve_widget_preset(item, presets) for each node of one walk, with the
// resolver taken when the walk starts. While that resolver is still
// document_presets' own (that module loaded, the function the one it was
// built with) and `presets` is a dict, a node naming no preset is answered
// with the node itself, as that function answers it, without a call through
// Python; any other resolver is called for every node.
class NodeResolver {
public:
    NodeResolver(nb::object resolve, nb::handle presets);
    // `item`: a dict.
    nb::object operator()(nb::handle item) const;
    // Whether a node whose "widget" entry is `widget` (null when it has none)
    // resolves to itself without a call.
    bool keeps(PyObject *widget) const { return direct_ && !zk::starts_with(widget, "preset."); }

private:
    nb::object resolve_;
    nb::handle presets_;
    bool direct_ = false;
};

// ---- reading node maps ----------------------------------------------------------
// A key name of the spec (ASCII text fixed in the source) and its length.
struct FieldName {
    const char *text;
    Py_ssize_t length;
    template <std::size_t M>
    constexpr FieldName(const char (&literal)[M]) : text(literal), length(M - 1) {}
};

// The values under a few fixed keys of spec maps (widget nodes, their
// props), read in one pass over each map's entries instead of one look-up
// per key. Only a map whose keys are all exact str is read so: a look-up in
// it runs no Python code either, so the values are those the look-ups would
// give. The key objects met first are kept (held) for the reader's walk with
// the field they name, if any: the loader parses a document with one str per
// key name, so most keys are then told by their address.
template <std::size_t N>
class FieldReader {
public:
    explicit FieldReader(const FieldName (&names)[N]) : names_(names) {}

    // values[i]: the value under names[i] (borrowed), or null. False when the
    // map holds a key that is not an exact str; `values` is then incomplete.
    bool read(PyObject *map, PyObject *(&values)[N]) {
        for (std::size_t i = 0; i < N; ++i)
            values[i] = nullptr;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(map, &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key))
                return false;
            int field = field_of(key);
            if (field >= 0)
                values[field] = value;
        }
        return true;
    }

private:
    static constexpr std::size_t kKnown = N + 8;

    // The field a key names, -1 for none.
    int field_of(PyObject *key) {
        for (std::size_t k = 0; k < known_; ++k)
            if (known_keys_[k].ptr() == key)
                return known_fields_[k];
        Py_ssize_t length = PyUnicode_GetLength(key);
        int field = -1;
        for (std::size_t i = 0; i < N && field < 0; ++i)
            if (names_[i].length == length && PyUnicode_CompareWithASCIIString(key, names_[i].text) == 0)
                field = (int) i;
        if (known_ < kKnown) {
            known_keys_[known_] = nb::borrow(key);
            known_fields_[known_++] = field;
        }
        return field;
    }

    const FieldName (&names_)[N];
    nb::object known_keys_[kKnown];
    int known_fields_[kKnown] = {};
    std::size_t known_ = 0;
};

// The widget types the key and slot walks tell apart, by the text of a
// node's type (any other value is kOther).
enum class WalkType { kOther, kRepeatRows, kNotebook, kTree, kText, kLabel };
WalkType walk_type(nb::handle type);

// What a repeat-rows node contributes to the key walks: how many repeat items
// the spec holds for it (props.items_key, default "repeat_items", read by
// `items_of(layout, key)`, document_unrolling's repeat_items_from_layout) and
// its key patterns (component_key_patterns, else slot_patterns; an empty object
// when it has none).
struct RepeatRowsKeys {
    Py_ssize_t count;
    nb::object patterns;
};
RepeatRowsKeys repeat_rows_keys(nb::handle items_of, nb::handle layout, nb::handle props);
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

// One UTF-8 JSON document; a syntax or decoding error names the file and what
// it was read for in its one-line text (zk::raise_naming_file), any other read
// error propagates unchanged.
nb::object read_json_noted(nb::handle path, const char *what);

// ---- container compounds -----------------------------------------------------
// compound.scroll_frame, compound.formula_tree_classic, compound.paned_horizontal,
// compound.ttk_paned_pair and compound.canvas_scroll_draw rewritten into their
// `layout.` container node (a new map; the node given is not changed); any
// other node comes back as it is. Public as
// container_builders.expand_compound_to_layout.
nb::object expand_compound_to_layout(nb::handle node);

// ---- load passes ------------------------------------------------------------
// One run of the loader's pipeline over a freshly parsed document. The pass
// (a dict; None outside a pass) keeps what the stages learn of the file
// system: resolved paths, file tests and file texts, each asked once per
// pass. Texts are parsed anew at each use, so every use gets its own tree.
nb::dict new_pass();
// os.path.<fn>(path), remembered in the pass ("realpath", "isfile", "isdir").
nb::object pass_path(nb::handle pass, const char *fn, nb::handle path);
// read_json_noted with the file's text read once per pass.
nb::object read_json_noted(nb::handle path, const char *what, nb::handle pass);
// The reference lookups above, with their path work remembered in the pass.
nb::object referenced_data_file(nb::handle layout, nb::handle ref, nb::handle pass);
nb::object referenced_profile_file(nb::handle layout, nb::handle ref, nb::handle pass);

// A stage's in-pass form: a function (doc, pass) that may change the
// document in place and take its values over instead of copying them.
// Registered beside the public function it stands for, under the module's
// `_PASS_FORMS`.
void register_pass_form(nb::handle module, const char *name, nb::object in_pass);
// Whether `fn` is still the function the module was built with under `name`
// (a test or a host may have put another in its place).
bool is_built_form(nb::handle module, const char *name, nb::handle fn);
// Stage `name` of the module `owner` run on `doc` within the pass: its
// in-pass form when the public function is the module's own, else whatever
// stands under the name now, called as the public function.
nb::object run_stage(nb::handle owner, const char *name, nb::handle doc, nb::handle pass);

// ---- preset sessions ------------------------------------------------------------
// document_presets' resolver kept for a whole walk, so that what one call has
// resolved serves the next ones (the expansion driver). Offered as a capsule
// under the module's `_PRESET_SESSION`; plain C entry points, since each
// extension module carries its own copy of the C++ runtime pieces. Each
// returns NULL (or -1) with the Python error set on failure.
struct PresetSessionApi {
    void *(*open)(PyObject *presets);                // resolves against this dict
    PyObject *(*resolve)(void *, PyObject *item);    // resolve_widget_preset(item, presets)
    int (*changed)(void *, PyObject *name);          // presets[name] was replaced
    int (*forget_all)(void *);                       // Python code may have changed any preset
    void (*close)(void *);
};
constexpr const char *kPresetSessionCapsule = "zornkit.document_presets._PRESET_SESSION";

}  // namespace zk::specdoc
