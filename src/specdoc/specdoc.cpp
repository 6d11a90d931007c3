/*
 * Reads spec nodes with missing and empty entries treated alike, resolves presets and file
 * references, and runs the loader's stages. The pass dict links the later functions: run_stage
 * hands it to a stage's in-pass form, and pass_path and read_json_noted use it as a cache of
 * file-system answers, working uncached when it is not a dict. register_pass_form has to run
 * before run_stage or NodeResolver can recognise a module's own function, since both compare with
 * the pair it stores.
 */
#include "specdoc/specdoc.h"

#include <string>
#include <utility>

namespace zk::specdoc {

nb::dict props_of(nb::handle node) {
    nb::object props = zk::lookup(node, "props");
    if (zk::is_empty(props))
        return nb::dict();
    if (!PyDict_Check(props.ptr()))
        zk::raise_no_attribute(props, "get");
    // This is the node's own dict, so a write to it changes the node, while a write to the empty
    // dict above never reaches it.
    return nb::borrow<nb::dict>(props);
}

nb::dict props_copy(nb::handle node) {
    nb::object props = zk::lookup(node, "props");
    if (zk::is_empty(props))
        return nb::dict();
    return zk::new_dict(props);
}

nb::dict map_of(nb::handle value, const char *what) {
    if (PyDict_Check(value.ptr()))
        return nb::steal<nb::dict>(zk::checked(PyDict_Copy(value.ptr())).release());
    nb::list pairs = zk::new_list(value);  // a private list: nothing else changes it
    Py_ssize_t n = PyList_Size(pairs.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Iterating a dict gives its keys, so {"name": x, "node": y} would merge as the pair
        // "name" to "node".
        if (PyDict_Check(PyList_GetItem(pairs.ptr(), i)))
            zk::raise_type_error({what, " must map names to widget nodes: element #", i,
                                  " is an object, not a [name, node] pair"});
    }
    nb::dict out;
    // The final 1 lets later pairs win: [["a", p], ["a", q]] gives {"a": q}.
    zk::checked_int(PyDict_MergeFromSeq2(out.ptr(), pairs.ptr(), 1));
    return out;
}

nb::str first_text(nb::handle dict, const char *first, const char *second) {
    if (!PyDict_Check(dict.ptr()))
        zk::raise_no_attribute(dict, "get");
    nb::object value = zk::lookup(dict, first);
    if (zk::is_empty(value))
        value = zk::lookup(dict, second);
    return zk::text_unless_empty(value);
}

nb::object presets_of(nb::handle layout) {
    nb::object given = zk::lookup(layout, "presets");
    if (zk::is_empty(given))
        return nb::dict();
    return zk::new_dict(given);
}

// `presets` is kept as a bare handle, so the caller has to keep the dict alive as long as the
// resolver is used.
NodeResolver::NodeResolver(nb::object resolve, nb::handle presets) : resolve_(std::move(resolve)), presets_(presets) {
    if (!PyDict_Check(presets.ptr()))
        return;
    // Only a loaded document_presets can own the resolver: looking for it
    // imports nothing.
    PyObject *owner = PyDict_GetItemWithError(PyImport_GetModuleDict(), zk::sibling_key("document_presets").ptr());
    // A null without an error set just means the module is not loaded.
    if (!owner && PyErr_Occurred())
        zk::rethrow();
    // sys.modules can hold None for a module whose import is blocked.
    direct_ = owner && owner != Py_None && is_built_form(owner, "resolve_widget_preset", resolve_);
}

nb::object NodeResolver::operator()(nb::handle item) const {
    if (keeps(zk::lookup_borrowed(item, "widget").ptr()))
        return nb::borrow(item);
    return resolve_(item, presets_);
}

WalkType walk_type(nb::handle type) {
    if (!type.ptr() || !PyUnicode_Check(type.ptr()))
        return WalkType::kOther;
    // The names differ in length: one comparison tells each.
    auto is = [&](const char *name) { return PyUnicode_CompareWithASCIIString(type.ptr(), name) == 0; };
    // A new type whose name has a length already listed needs its comparison added to that case.
    // "tk.Label" has 8 characters, so it is compared once and with no other name.
    switch (PyUnicode_GetLength(type.ptr())) {
    case 20:
        return is("compound.repeat_rows") ? WalkType::kRepeatRows : WalkType::kOther;
    case 28:
        return is("compound.ttk_notebook_nested") ? WalkType::kNotebook : WalkType::kOther;
    case 21:
        return is("compound.treeview_std") ? WalkType::kTree : WalkType::kOther;
    case 12:
        return is("ttk.Treeview") ? WalkType::kTree : WalkType::kOther;
    case 24:
        return is("compound.text_scrollbars") ? WalkType::kText : WalkType::kOther;
    case 19:
        return is("intro.readonly_text") ? WalkType::kText : WalkType::kOther;
    case 8:
        return is("tk.Label") ? WalkType::kLabel : WalkType::kOther;
    default:
        return WalkType::kOther;
    }
}

RepeatRowsKeys repeat_rows_keys(nb::handle items_of, nb::handle layout, nb::handle props) {
    nb::object items_key = zk::lookup(props, "items_key");
    nb::object key = zk::is_empty(items_key) ? nb::object(zk::make_str("repeat_items")) : nb::object(zk::text_form(items_key));
    nb::object items = items_of(layout, key);
    Py_ssize_t count = PyObject_Length(items.ptr());
    if (count < 0)
        zk::rethrow();
    // An empty component_key_patterns falls through to slot_patterns just like a missing one.
    nb::object patterns = zk::lookup(props, "component_key_patterns");
    if (zk::is_empty(patterns))
        patterns = zk::lookup(props, "slot_patterns");
    return {count, zk::is_empty(patterns) ? nb::object() : patterns};
}

nb::str row_key(nb::handle pattern, Py_ssize_t index) {
    nb::str number = nb::steal<nb::str>(zk::checked(PyUnicode_FromFormat("%zd", index)).release());
    // The pattern "r{index}_{i}" with index 3 becomes "r3_3". "{i}" does not occur inside
    // "{index}", so the order of the two replacements does not matter.
    return zk::replace(zk::replace(pattern, "{index}", number), "{i}", number);
}

namespace {

nb::object referenced_file(nb::handle layout, nb::handle ref, bool profile, nb::handle pass) {
    nb::object spec_path = zk::lookup(layout, "_path");
    if (zk::is_empty(spec_path))
        return nb::object();
    nb::str base = zk::trimmed_text(spec_path);
    if (zk::text_length(base) == 0)
        return nb::object();
    nb::object dirname = zk::os_path("dirname");
    // With /a/s.json a link to /b/s.json, the profile form resolves /a and stays there, while the
    // data form follows the link and takes /b.
    nb::object base_dir = profile ? pass_path(pass, "realpath", dirname(base)) : dirname(pass_path(pass, "realpath", base));
    // Leading separators do not make the path absolute: every reference stays
    // relative to the spec's directory.
    nb::object rest = zk::checked(PyUnicode_Substring(ref.ptr(), 1, PY_SSIZE_T_MAX));
    // Joining an absolute second part would discard base_dir. "@/data/x.json" loses its first
    // character, then its leading slash, and joins as "data/x.json".
    nb::object relative = rest.attr("lstrip")("/\\");
    nb::object target = pass_path(pass, "realpath", zk::os_path("join")(base_dir, relative));
    if (!zk::truthy(pass_path(pass, "isfile", target)))
        return nb::object();
    return target;
}

}  // namespace

nb::object referenced_data_file(nb::handle layout, nb::handle ref) { return referenced_file(layout, ref, false, nb::none()); }
nb::object referenced_profile_file(nb::handle layout, nb::handle ref) { return referenced_file(layout, ref, true, nb::none()); }
nb::object referenced_data_file(nb::handle layout, nb::handle ref, nb::handle pass) {
    return referenced_file(layout, ref, false, pass);
}
nb::object referenced_profile_file(nb::handle layout, nb::handle ref, nb::handle pass) {
    return referenced_file(layout, ref, true, pass);
}

nb::object read_json_noted(nb::handle path, const char *what) { return read_json_noted(path, what, nb::none()); }

nb::object read_json_noted(nb::handle path, const char *what, nb::handle pass) {
    try {
        if (!PyDict_Check(pass.ptr()))
            return zk::read_json_file(path);
        // The pass also holds pass_path's (function name, path) keys; "text" in first place keeps
        // file texts apart from them.
        nb::object key = nb::make_tuple("text", path);
        nb::object text = zk::lookup(pass, key);
        if (!text.ptr()) {
            text = zk::read_text_file(path);
            // Reached only after a successful read, so a failure is not remembered.
            zk::checked_int(PyDict_SetItem(pass.ptr(), key.ptr(), text.ptr()));
        }
        return zk::json_loads(text);
    } catch (nb::python_error &error) {
        // A broken file is named in the error's own line: the loader's caller
        // names only the spec file, not the template or reference within it.
        zk::raise_naming_file(error, zk::message({what, " ", zk::fspath(path)}), path);
    }
}

nb::dict new_pass() { return nb::dict(); }

nb::object pass_path(nb::handle pass, const char *fn, nb::handle path) {
    if (!PyDict_Check(pass.ptr()))
        return zk::os_path(fn)(path);
    nb::object key = nb::make_tuple(fn, path);
    nb::object known = zk::lookup(pass, key);
    // Tests presence, not truth: a remembered False from isfile is an answer too, and the file
    // system is not asked again.
    if (known.ptr())
        return known;
    nb::object value = zk::os_path(fn)(path);
    zk::checked_int(PyDict_SetItem(pass.ptr(), key.ptr(), value.ptr()));
    return value;
}

void register_pass_form(nb::handle module, const char *name, nb::object in_pass) {
    nb::object forms = nb::getattr(module, "_PASS_FORMS", nb::none());
    if (!PyDict_Check(forms.ptr())) {
        forms = nb::dict();
        nb::setattr(module, "_PASS_FORMS", forms);
    }
    // The public function is captured as it stands now, so it has to be defined in the module
    // before this call; later checks compare against this very object.
    forms[name] = nb::make_tuple(nb::getattr(module, name), in_pass);
}

namespace {

// The registered (public, in-pass) pair of a stage, or an empty object.
nb::object pass_form(nb::handle module, const char *name) {
    nb::object forms = nb::getattr(module, "_PASS_FORMS", nb::none());
    if (!PyDict_Check(forms.ptr()))
        return nb::object();
    nb::object pair = zk::lookup(forms, name);
    // An entry of another shape counts as not registered, which keeps the tuple reads in the
    // callers valid.
    if (!pair.ptr() || !PyTuple_Check(pair.ptr()) || PyTuple_Size(pair.ptr()) != 2)
        return nb::object();
    return pair;
}

}  // namespace

bool is_built_form(nb::handle module, const char *name, nb::handle fn) {
    nb::object pair = pass_form(module, name);
    return pair.is_valid() && PyTuple_GetItem(pair.ptr(), 0) == fn.ptr();
}

nb::object run_stage(nb::handle owner, const char *name, nb::handle doc, nb::handle pass) {
    // Fetched at each call, so a replacement put under the name is the one compared and run; it is
    // called with the document alone.
    nb::object fn = owner.attr(name);
    nb::object pair = pass_form(owner, name);
    if (pair.is_valid() && PyTuple_GetItem(pair.ptr(), 0) == fn.ptr())
        return nb::borrow(PyTuple_GetItem(pair.ptr(), 1))(doc, pass);
    return fn(doc);
}

}  // namespace zk::specdoc
