// zornkit.key_whitelist: which component keys may enter the engine's values.
// The whitelist of a spec (built-in keys, system keys and every key the page
// widget trees bind), the merge rules of its slot_engine/engine section, the
// merge test, and the process-wide caches that the loader drops on reload.
#include "core/core.h"
#include "specdoc/specdoc.h"

namespace nb = nanobind;

namespace {

constexpr const char *kModule = "zornkit.key_whitelist";
constexpr const char *kRowsSuffix = "_rows";

constexpr zk::ModuleState state{kModule};

void add(nb::handle set, nb::handle key) {
    if (PySet_Add(set.ptr(), key.ptr()) < 0)
        zk::rethrow();
}

constexpr zk::specdoc::FieldName kNodeFields[] = {"component_key", "props", "widget", "children"};
constexpr zk::specdoc::FieldName kPropsFields[] = {"rows_key"};

// One walk: the preset resolver taken when the walk starts, the set being
// filled and the spec being walked.
struct Walk {
    zk::specdoc::NodeResolver resolve;
    nb::handle out, layout;
    // The set holds exact str only (the walk's own): adding to it runs no
    // Python code.
    bool own_set;
    zk::specdoc::FieldReader<4> node_fields{kNodeFields};
    zk::specdoc::FieldReader<1> props_fields{kPropsFields};

    void widgets(nb::handle list) {
        if (zk::is_empty(list))
            return;
        if (!PyList_Check(list.ptr()))
            zk::raise_arg_type("widgets", "a list", list);
        zk::for_each_item(list, [&](nb::handle item) {
            if (PyDict_Check(item.ptr()))
                visit(item);
        });
    }

    void visit(nb::handle item) {
        zk::RecursionGuard guard(" while walking widget nodes");

        // A node naming no preset is its own resolution: read once, it is
        // taken as it is.
        PyObject *field[4];
        if (own_set && PyDict_CheckExact(item.ptr()) && node_fields.read(item.ptr(), field) &&
            resolve.keeps(field[2])) {
            if (!visit_plain(field))
                visit_read(item);
            return;
        }
        nb::object node = resolve(item);
        if (own_set && PyDict_CheckExact(node.ptr()) && node_fields.read(node.ptr(), field) && visit_plain(field))
            return;
        visit_read(node);
    }

    // visit() of a resolved node, each entry read by look-up as the steps need it.
    void visit_read(nb::handle node) {
        using zk::specdoc::WalkType;
        nb::object ck = zk::lookup(node, "component_key");
        bool has_ck = !zk::is_empty(ck);
        nb::str ck_text = has_ck ? zk::text_form(ck) : zk::make_str("");
        if (has_ck)
            add(out, ck_text);

        // Props that are no map or empty read as an empty map (made only
        // where a step hands it on).
        nb::object props = zk::lookup(node, "props");
        if (!props.ptr() || !PyDict_Check(props.ptr()) || zk::is_empty(props))
            props = nb::object();
        if (props.is_valid()) {
            nb::object rows_key = zk::lookup(props, "rows_key");
            if (!zk::is_empty(rows_key))
                add(out, zk::text_form(rows_key));
        }

        // The type stays a Python string: any text the spec holds compares safely.
        nb::object widget = zk::lookup(node, "widget");
        WalkType type = widget.ptr() ? zk::specdoc::walk_type(zk::text_form(widget)) : WalkType::kOther;

        if (type == WalkType::kRepeatRows)
            repeat_rows(props.is_valid() ? props : nb::object(nb::dict()));
        if (type == WalkType::kNotebook && props.is_valid()) {
            nb::object tabs = zk::lookup(props, "tabs");
            if (!zk::is_empty(tabs))
                zk::for_each_item(tabs, [&](nb::handle tab) {
                    if (PyDict_Check(tab.ptr()))
                        widgets(zk::lookup(tab, "widgets"));
                });
        }
        if (type == WalkType::kTree && has_ck)
            add_tree_rows(ck_text);
        children_of(zk::lookup(node, "children"));
    }

    // visit_read() of a node read in one pass (`field`: its entries under
    // kNodeFields; a map of str keys): when its component key and type are
    // plain (None, str, number, bool), its props, when a map, one of str keys
    // with a plain rows_key, and its type runs no step of its own (repeat
    // rows, nested notebook), no Python code can run between the reads
    // visit_read() would make, so reading it at once gives the same keys.
    // False, having done nothing, for any other node.
    bool visit_plain(PyObject *(&field)[4]) {
        using zk::specdoc::WalkType;
        auto plain = [](PyObject *v) { return !v || zk::is_plain_atom(v); };
        PyObject *ck = field[0], *props = field[1], *widget = field[2];
        if (!plain(ck) || !plain(widget))
            return false;
        PyObject *rows_key = nullptr;  // props that are no map hold none
        if (props && PyDict_CheckExact(props)) {
            PyObject *prop[1];
            if (!props_fields.read(props, prop) || !plain(prop[0]))
                return false;
            rows_key = prop[0];
        } else if (props && PyDict_Check(props)) {
            return false;
        }
        WalkType type = widget ? zk::specdoc::walk_type(zk::text_form(widget)) : WalkType::kOther;
        if (type == WalkType::kRepeatRows || type == WalkType::kNotebook)
            return false;

        nb::object children = nb::borrow(field[3]);
        bool has_ck = !zk::is_empty(ck);
        nb::str ck_text = has_ck ? zk::text_form(ck) : zk::make_str("");
        if (has_ck)
            add(out, ck_text);
        if (!zk::is_empty(rows_key))
            add(out, zk::text_form(rows_key));
        if (type == WalkType::kTree && has_ck)
            add_tree_rows(ck_text);
        children_of(children);
        return true;
    }

    void add_tree_rows(nb::handle ck_text) {
        add(out, zk::replace(ck_text, "_selection", zk::static_key(kRowsSuffix)));
        if (!zk::ends_with(ck_text, "_selection"))
            add(out, zk::concat(ck_text, zk::static_key(kRowsSuffix)));
    }

    void children_of(nb::handle children) {
        if (!zk::is_empty(children))
            zk::for_each_item(children, [&](nb::handle child) {
                if (PyDict_Check(child.ptr()))
                    visit(child);
            });
    }

    void repeat_rows(nb::handle props) {
        nb::object items_of = zk::sibling("document_unrolling").attr("repeat_items_from_layout");
        auto [n, patterns] = zk::specdoc::repeat_rows_keys(items_of, layout, props);
        if (patterns.ptr()) {
            for (Py_ssize_t i = 0; i < n; ++i)
                zk::for_each_item(patterns, [&](nb::handle p) { add(out, zk::specdoc::row_key(zk::text_form(p), i)); });
            return;
        }
        nb::object prefix_value = zk::lookup(props, "key_prefix");
        nb::str prefix = zk::text_unless_empty(prefix_value);
        for (Py_ssize_t i = 0; i < n; ++i) {
            add(out, zk::concat(prefix, zk::make_str("qty_" + std::to_string(i))));
            add(out, zk::concat(prefix, zk::make_str("price_" + std::to_string(i))));
        }
    }
};

// A walk with the current preset resolver.
Walk walk_of(nb::handle presets, nb::handle out, nb::handle layout, bool own_set) {
    nb::object resolve = zk::sibling("bar_presets").attr("resolve_widget_preset");
    return Walk{zk::specdoc::NodeResolver(std::move(resolve), presets), out, layout, own_set};
}

// Whether every member of a set is an exact str.
bool all_text(nb::handle set) {
    bool all = true;
    zk::for_each_item(set, [&](nb::handle key) { return all = PyUnicode_CheckExact(key.ptr()); });
    return all;
}

nb::object set_of(nb::handle iterable) { return zk::checked(PySet_New(iterable.ptr())); }


}  // namespace

// ---- public functions ---------------------------------------------------------

void reset_action_driver_keys_cache() {
    state.set("_layout_keys_cache", nb::none());
    state.set("_merge_rules_cache", nb::none());
}

// The merge prefixes and extra keys named by the layout's engine section.
nb::object merge_rules_of(nb::handle layout) {
    nb::object section = zk::lookup(layout, "slot_engine");
    if (zk::is_empty(section))
        section = zk::lookup(layout, "engine");
    nb::list prefixes;
    nb::object extra = zk::checked(PyFrozenSet_New(nullptr));
    if (!zk::is_empty(section) && PyDict_Check(section.ptr())) {
        nb::object p = zk::lookup(section, "merge_prefixes");
        if (!zk::is_empty(p))
            zk::for_each_item(p, [&](nb::handle entry) { prefixes.append(zk::text_form(entry)); });
        nb::object k = zk::lookup(section, "merge_keys");
        if (!zk::is_empty(k)) {
            nb::list keys;
            zk::for_each_item(k, [&](nb::handle entry) { keys.append(zk::text_form(entry)); });
            extra = zk::checked(PyFrozenSet_New(keys.ptr()));
        }
    }
    nb::dict rules;
    rules["prefixes"] = nb::tuple(prefixes);
    rules["extra_keys"] = extra;
    return std::move(rules);
}

nb::object engine_merge_rules(nb::handle layout) {
    zk::require_dict(layout, "layout");
    return state.cached("_merge_rules_cache", [&] { return merge_rules_of(layout); });
}

void walk_widgets(nb::handle widgets, nb::handle presets, nb::handle out, nb::handle layout) {
    Walk walk = walk_of(presets, out, layout, false);
    walk.widgets(widgets);
}

void walk_widget(nb::handle item, nb::handle presets, nb::handle out, nb::handle layout) {
    Walk walk = walk_of(presets, out, layout, false);
    walk.visit(item);
}

nb::str format_index_pattern(nb::handle pattern, nb::handle index) {
    zk::require_str(pattern, "pattern");
    if (!PyLong_Check(index.ptr()))
        zk::raise_arg_type("index", "an int", index);
    Py_ssize_t i = PyLong_AsSsize_t(index.ptr());
    if (i == -1 && PyErr_Occurred())
        zk::rethrow();
    return zk::specdoc::row_key(pattern, i);
}

nb::object collect_action_driver_keys(nb::handle layout) {
    zk::require_dict(layout, "layout");
    nb::object out = set_of(state("COMPONENT_KEYS"));
    out.attr("update")(state("_STATIC_EXTRA_KEYS"));
    nb::object presets = zk::specdoc::presets_of(layout);

    nb::object pages = zk::lookup(layout, "pages");
    if (!zk::is_empty(pages)) {
        Walk walk = walk_of(presets, out, layout, all_text(out));
        zk::specdoc::for_each_map_in(layout, "pages", [&](nb::handle page) {
            zk::specdoc::for_each_map_in(page, "sections",
                                         [&](nb::handle section) { walk.widgets(zk::lookup(section, "widgets")); });
        });
    }
    return zk::checked(PyFrozenSet_New(out.ptr()));
}

bool merge_key_allowed(nb::handle key, nb::handle layout_keys, nb::handle components, nb::handle layout_arg) {
    zk::require_str(key, "key");
    if (!PyFrozenSet_Check(layout_keys.ptr()))
        zk::raise_arg_type("layout_keys", "a frozenset", layout_keys);
    zk::require_dict(components, "components");
    nb::object layout = zk::require_dict_or_none(layout_arg, "layout");

    if (zk::contains(layout_keys, key) || zk::contains(components, key) ||
        zk::contains(state("COMPONENT_KEYS"), key) || zk::ends_with(key, kRowsSuffix))
        return true;

    nb::object rules = engine_merge_rules(zk::is_empty(layout) ? nb::object(nb::dict()) : layout);
    nb::object prefixes = zk::lookup(rules, "prefixes");
    bool hit = false;
    if (prefixes.ptr())
        zk::for_each_item(prefixes, [&](nb::handle prefix) {
            if (!hit && PyUnicode_Check(prefix.ptr()) && zk::starts_with(key, prefix))
                hit = true;
        });
    if (hit)
        return true;
    nb::object extra = zk::lookup(rules, "extra_keys");
    if (!extra.ptr())
        return false;
    return zk::contains(extra, key);
}

nb::object get_cached_action_driver_keys(nb::handle layout_arg) {
    nb::object layout = zk::require_dict_or_none(layout_arg, "layout");
    return state.cached("_layout_keys_cache", [&] {
        nb::object doc = layout.is_valid() ? layout : zk::sibling("spec_setup").attr("get_screen_spec")();
        return collect_action_driver_keys(doc);
    });
}

bool is_registered_layout_key(nb::handle key, nb::handle layout) {
    zk::require_str(key, "key");
    zk::require_dict_or_none(layout, "layout");
    nb::object keys = get_cached_action_driver_keys(layout);
    return zk::contains(keys, key);
}

// Public names, in this order: the built-in keys and constants, the caches, the
// cache reset, the merge rules, the whitelist, the merge test, the cached
// whitelist and its membership test, then the private walk helpers.
NB_MODULE(key_whitelist, m) {
    nb::object harness = zk::import_module("zornkit.harness");
    PyObject *keys = PyObject_GetAttrString(harness.ptr(), "COMPONENT_KEYS");
    if (!keys) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            zk::rethrow();
        PyErr_Clear();
        zk::raise(PyExc_ImportError, "cannot import name 'COMPONENT_KEYS' from 'zornkit.harness'");
    }
    m.attr("COMPONENT_KEYS") = nb::steal(keys);
    nb::list extra;
    for (const char *k : {"ui_page", "ui_page_index", "ui_step", "combo_values", "console_text"})
        extra.append(k);
    m.attr("_STATIC_EXTRA_KEYS") = zk::checked(PyFrozenSet_New(extra.ptr()));
    m.attr("_TREE_ROWS_SUFFIX") = kRowsSuffix;
    m.attr("_layout_keys_cache") = nb::none();
    m.attr("_merge_rules_cache") = nb::none();

    m.def("reset_action_driver_keys_cache", &reset_action_driver_keys_cache,
          "Drop the cached whitelist and merge rules.");
    m.def("engine_merge_rules", &engine_merge_rules, nb::arg("layout").none(),
          "The cached merge rules {prefixes, extra_keys}, computed from this spec when empty.");
    m.def("collect_action_driver_keys", &collect_action_driver_keys, nb::arg("layout").none(),
          "A new whitelist (frozenset) of this spec.");
    m.def("merge_key_allowed", &merge_key_allowed, nb::arg("key").none(), nb::kw_only(),
          nb::arg("layout_keys").none(), nb::arg("components").none(), nb::arg("layout") = nb::none(),
          "Whether a component key may be merged.");
    m.def("get_cached_action_driver_keys", &get_cached_action_driver_keys, nb::arg("layout") = nb::none(),
          "The cached whitelist, built from this spec (or the current one) when empty.");
    m.def("is_registered_layout_key", &is_registered_layout_key, nb::arg("key").none(),
          nb::arg("layout") = nb::none(), "Whether the key is in the cached whitelist.");
    m.def("_walk_widgets", &walk_widgets, nb::arg("widgets").none(), nb::arg("presets").none(),
          nb::arg("out").none(), nb::arg("layout").none());
    m.def("_walk_widget", &walk_widget, nb::arg("item").none(), nb::arg("presets").none(), nb::arg("out").none(),
          nb::arg("layout").none());
    m.def("_format_index_pattern", &format_index_pattern, nb::arg("pattern").none(), nb::arg("index").none());
}
