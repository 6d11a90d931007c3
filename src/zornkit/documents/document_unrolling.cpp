// zornkit.document_unrolling: in-place expansion of the loaded screen spec:
// "@file.json" references, repeat items, the repeat-rows variants (generic,
// template) and the dynamic expansion driver of the load pipeline.
#include "core/core.h"
#include "specdoc/specdoc.h"

#include <string>

namespace nb = nanobind;

namespace {

constexpr const char *kModule = "zornkit.document_unrolling";
constexpr const char *kDefaultItemsKey = "repeat_items";
constexpr const char *kFileKeys[] = {"chrome", "presets", "theme", "ttk_styles", "view_rules", "atmosphere"};

constexpr zk::ModuleState state{kModule};

nb::str index_text(nb::handle index, const char *arg = "index") {
    if (!index.ptr() || !(PyLong_Check(index.ptr()) || PyFloat_Check(index.ptr())))
        zk::raise_arg_type(arg, "a number", index.ptr() ? index : nb::none());
    return zk::text_form(index);
}

nb::object items_value(nb::handle layout, nb::handle items_key) {
    nb::object value = zk::lookup(layout, items_key);
    if (!value.ptr() || value.is_none()) {
        nb::object input = zk::lookup(layout, "input");
        if (zk::is_dict(input))
            value = zk::lookup(input, items_key);
    }
    if ((!value.ptr() || value.is_none()) && zk::is_text(items_key, kDefaultItemsKey))
        value = zk::lookup(layout, "billing_items");
    return nb::borrow(value);
}

nb::list repeat_items(nb::handle layout, nb::handle items_key) {
    nb::object value = items_value(layout, items_key);
    nb::list out;
    if (zk::is_empty(value) || !PyList_Check(value.ptr()))
        return out;
    zk::for_each_in_list(value, [&](nb::handle element) {
        if (PyDict_Check(element.ptr())) {
            out.append(zk::checked(PyDict_Copy(element.ptr())));
        } else {
            nb::dict wrapped;
            wrapped["value"] = element;
            out.append(wrapped);
        }
    });
    return out;
}

void load_file_ref(nb::handle layout, nb::handle key, nb::handle ref, nb::handle pass = nb::none()) {
    nb::object file = zk::specdoc::referenced_data_file(layout, ref, pass);
    if (!file.is_valid())
        return;  // a missing file keeps its reference
    nb::object content = zk::specdoc::read_json_noted(file, "file reference", pass);
    if (PyObject_SetItem(layout.ptr(), key.ptr(), content.ptr()) < 0)
        zk::rethrow();
}

void resolve_file_refs(nb::handle layout, nb::handle pass) {
    for (const char *refs_key : {"data_refs", "layout_refs"}) {
        nb::object refs = zk::lookup(layout, refs_key);
        if (!zk::is_dict(refs))
            continue;
        nb::object entries = zk::checked(PyDict_Items(refs.ptr()));
        zk::for_each_item(entries, [&](nb::handle entry) {
            nb::handle name(PyTuple_GetItem(entry.ptr(), 0)), value(PyTuple_GetItem(entry.ptr(), 1));
            if (PyUnicode_Check(name.ptr()) && zk::starts_with(value, "@"))
                load_file_ref(layout, name, value, pass);
        });
    }
    nb::object file_keys = state("_LAYOUT_FILE_KEYS");
    nb::list ordered = zk::elements(file_keys);
    if (ordered.ptr() == file_keys.ptr())
        ordered = nb::steal<nb::list>(zk::checked(PySequence_List(file_keys.ptr())).release());
    ordered.sort();  // a set has no order; keep the visits repeatable
    zk::for_each_in_list(ordered, [&](nb::handle key) {
        nb::object value = zk::lookup(layout, key);
        if (zk::starts_with(value, "@"))
            load_file_ref(layout, key, value, pass);
    });
    nb::object entries = zk::checked(PyDict_Items(layout.ptr()));
    zk::for_each_item(entries, [&](nb::handle entry) {
        nb::handle key(PyTuple_GetItem(entry.ptr(), 0)), value(PyTuple_GetItem(entry.ptr(), 1));
        if (!PyUnicode_Check(key.ptr()) || zk::starts_with(key, "_") || zk::is_text(key, "data_refs") ||
            zk::is_text(key, "layout_refs") || zk::is_text(key, "pages"))
            return;
        if (!zk::contains(file_keys, key) && zk::starts_with(value, "@"))
            load_file_ref(layout, key, value, pass);
    });
}

// ---- generic rows -------------------------------------------------------------

nb::dict theme_from_props(nb::handle props) {
    nb::object theme = zk::lookup(props, "theme");
    nb::dict out;
    if (zk::is_dict(theme)) {
        zk::for_each_entry(theme, [&](nb::handle key, nb::handle value) {
            out[zk::text_form(key)] = zk::text_form(value);
        });
        return out;
    }
    out["bg_medium"] = "#f0f0f0";
    out["bg_light"] = "#ffffff";
    out["text_primary"] = "#111111";
    out["text_secondary"] = "#666666";
    return out;
}

nb::str format_key(nb::handle pattern, nb::handle index_str) {
    return zk::replace(zk::replace(pattern, "{index}", index_str), "{i}", index_str);
}

bool wants_header(nb::handle props) {
    nb::object flag = zk::lookup(props, "include_header");
    return !flag.ptr() || !zk::is_empty(flag);
}

template <typename... Ts> nb::list list_of(Ts &&...values) {
    nb::list out;
    (out.append(values), ...);
    return out;
}

// One generic expansion: the row theme, the shared cell layout and the keys.
struct GenericRows {
    nb::dict theme;
    nb::object cell;
    zk::KeyCache key;

    nb::object colour(const char *name) {
        nb::object value = zk::lookup(theme, key(name));
        if (!value.ptr())
            zk::raise_key_error(key(name));
        return nb::borrow(value);
    }

    nb::object width(nb::handle column) {
        nb::object value = zk::lookup(column, key("width"));
        return value.ptr() ? zk::to_int(value) : nb::int_(10);
    }

    nb::dict node(const char *widget) {
        nb::dict out;
        out[key("widget")] = key(widget);
        return out;
    }

    nb::dict frame(nb::handle pady) {
        nb::dict out = node("layout.frame");
        nb::dict layout;
        layout[key("fill")] = key("x");
        layout[key("pady")] = pady;
        out[key("layout")] = layout;
        nb::dict props;
        props[key("bg")] = colour("bg_medium");
        out[key("props")] = props;
        return out;
    }

    nb::dict header_label(nb::handle column) {
        nb::dict label = node("tk.Label");
        label[key("layout")] = cell;
        nb::dict props;
        nb::object title = zk::lookup(column, key("title")), field = zk::lookup(column, key("field"));
        props[key("text")] = title.ptr() ? zk::text_form(title) : field.ptr() ? zk::text_form(field) : zk::make_str("");
        props[key("width")] = width(column);
        nb::object font = zk::lookup(column, key("header_font"));
        if (zk::is_empty(font))
            props[key("font")] = list_of(key("微软雅黑"), 9, key("bold"));
        else
            props[key("font")] = font;
        props[key("fg")] = colour("text_secondary");
        props[key("bg")] = colour("bg_medium");
        label[key("props")] = props;
        return label;
    }

    nb::dict cell_node(nb::handle column, nb::handle item, nb::handle index_str) {
        nb::object kind = zk::lookup(column, key("widget"));
        nb::object field_value = zk::lookup(column, key("field"));
        nb::str field = field_value.ptr() ? zk::text_form(field_value) : zk::make_str("");
        if (kind.ptr() && zk::text_form(kind).equal(key("entry"))) {
            nb::dict entry = node("tk.Entry");
            nb::object given = zk::lookup(column, key("component_key"));
            nb::str pattern = zk::text_unless_empty(given, nb::str(field + nb::str("_{index}")));
            entry[key("component_key")] = format_key(pattern, index_str);
            entry[key("layout")] = cell;
            nb::dict props;
            props[key("width")] = width(column);
            props[key("bg")] = colour("bg_light");
            props[key("fg")] = colour("text_primary");
            entry[key("props")] = props;
            return entry;
        }
        nb::dict label = node("tk.Label");
        label[key("layout")] = cell;
        nb::dict props;
        nb::object value = zk::lookup(item, field);
        props[key("text")] = value.ptr() ? zk::text_form(value) : zk::make_str("");
        props[key("width")] = width(column);
        props[key("fg")] = colour("text_primary");
        props[key("bg")] = colour("bg_medium");
        label[key("props")] = props;
        return label;
    }
};

nb::list generic_columns(nb::handle props, nb::handle items) {
    nb::list out;
    nb::object columns_value = zk::lookup(props, "columns");
    if (zk::is_empty(columns_value))
        return out;
    nb::list columns = zk::elements(columns_value);
    GenericRows rows{theme_from_props(props), nb::object(), {}};
    nb::object given_cell = zk::lookup(props, "cell_layout");
    if (zk::is_empty(given_cell)) {
        nb::dict fresh;
        fresh["side"] = "left";
        fresh["padx"] = 2;
        rows.cell = fresh;
    } else {
        rows.cell = nb::borrow(given_cell);
    }

    if (wants_header(props)) {
        nb::dict header = rows.frame(list_of(4, 2));
        nb::list labels;
        zk::for_each_in_list(columns, [&](nb::handle column) {
            if (PyDict_Check(column.ptr()))
                labels.append(rows.header_label(column));
        });
        header[rows.key("children")] = labels;
        out.append(header);
    }
    Py_ssize_t index = 0;
    zk::for_each_in_list(items, [&](nb::handle item) {
        if (!PyDict_Check(item.ptr()))
            zk::raise_arg_type("item", "a dict", item);
        nb::str index_str = zk::text_form(nb::int_(index++));
        nb::dict row = rows.frame(nb::int_(2));
        nb::list cells;
        zk::for_each_in_list(columns, [&](nb::handle column) {
            if (PyDict_Check(column.ptr()))
                cells.append(rows.cell_node(column, item, index_str));
        });
        row[rows.key("children")] = cells;
        out.append(row);
    });
    return out;
}

// ---- template rows --------------------------------------------------------------

struct Placeholders {
    nb::str index, code, name;

    nb::object fill(nb::handle text) const {
        if (PyUnicode_FindChar(text.ptr(), '{', 0, PY_SSIZE_T_MAX, 1) < 0)
            return nb::borrow(text);
        nb::str out = zk::replace(text, "{index}", index);
        out = zk::replace(out, "{i}", index);
        out = zk::replace(out, "{code}", code);
        return zk::replace(out, "{name}", name);
    }

    // A copy of the template with the placeholders filled, in one pass:
    // strings at any depth of maps and of `children` lists; other lists are
    // copied as they stand and keep their placeholders.
    nb::object copy(nb::handle node) const {
        zk::RecursionGuard guard(" while filling a row template");
        nb::dict out;
        zk::for_each_entry(node, [&](nb::handle key, nb::handle value) {
            if (zk::is_text(key, "children") && PyList_Check(value.ptr())) {
                nb::list children;
                zk::for_each_in_list(value, [&](nb::handle child) {
                    children.append(PyDict_Check(child.ptr()) ? copy(child) : zk::deep_copy(child));
                });
                out[key] = children;
            } else if (PyUnicode_Check(value.ptr())) {
                out[key] = fill(value);
            } else if (PyDict_Check(value.ptr())) {
                out[key] = copy(value);
            } else {
                out[key] = zk::deep_copy(value);
            }
        });
        return std::move(out);
    }
};

nb::object substitute_tree(nb::handle node, nb::handle index_str, nb::handle item) {
    Placeholders marks{nb::borrow<nb::str>(index_str), zk::specdoc::first_text(item, "code", "项目编码"),
                       zk::specdoc::first_text(item, "name", "项目名称")};
    return marks.copy(node);
}

nb::str preset_name(nb::handle props, const char *key) {
    return nb::borrow<nb::str>(zk::text_unless_empty(zk::lookup(props, key), "").attr("strip")());
}

nb::str preset_ref(nb::handle name) {
    if (zk::starts_with(name, "preset."))
        return nb::borrow<nb::str>(name);
    return nb::str(nb::str("preset.") + nb::borrow<nb::str>(name));
}

nb::dict reference_node(nb::handle ref) {
    nb::dict node;
    node["widget"] = ref;
    return node;
}

// ---- dynamic expansion ----------------------------------------------------------

// document_presets' resolver held for one expansion: what it resolved once
// is copied for later uses instead of resolved again.
class PresetSession {
public:
    PresetSession() = default;
    PresetSession(const PresetSession &) = delete;
    PresetSession &operator=(const PresetSession &) = delete;
    ~PresetSession() { close(); }

    bool is_open() const { return state_ != nullptr; }

    void open(nb::handle presets) {
        api_ = static_cast<const zk::specdoc::PresetSessionApi *>(PyCapsule_Import(zk::specdoc::kPresetSessionCapsule, 0));
        if (!api_)
            zk::rethrow();
        state_ = api_->open(presets.ptr());
        if (!state_)
            zk::rethrow();
    }

    nb::object resolve(nb::handle item) { return zk::checked(api_->resolve(state_, item.ptr())); }

    void changed(nb::handle name) {
        if (state_ && api_->changed(state_, name.ptr()) < 0)
            zk::rethrow();
    }

    void forget_all() {
        if (state_)
            api_->forget_all(state_);
    }

    void close() {
        if (state_)
            api_->close(state_);
        state_ = nullptr;
    }

private:
    const zk::specdoc::PresetSessionApi *api_ = nullptr;
    void *state_ = nullptr;
};

// One expansion of widget lists. Nodes are "owned" when nothing outside the
// expansion holds them (the load pass's own document, or a tree the preset
// resolver has just built): those are expanded in place instead of copied.
struct Expansion {
    nb::handle layout, presets;
    bool fresh_rows = true;  // every repeat row so far came from a built-in variant
    zk::KeyCache key;        // the walk's own keys, made once per call
    nb::object resolver;     // the resolver last taken, and whether it is document_presets' own
    bool resolver_built = false;
    PresetSession session;   // opened at the first resolution by document_presets' own resolver
};

nb::list expand_rows(nb::handle node, Expansion &ex);

nb::object preset_resolver() { return zk::import_module("zornkit.bar_presets").attr("resolve_widget_preset"); }

// Whether the resolver is document_presets' own, whose results are new trees.
bool resolver_is_built(nb::handle resolve) {
    nb::object owner = zk::optional_module("zornkit.document_presets");
    return owner.is_valid() && zk::specdoc::is_built_form(owner, "resolve_widget_preset", resolve);
}

// Whether a map holds a key beginning with "_" at any depth of maps: the
// resolver takes such values over from the node as they stand.
bool holds_private_key(nb::handle node) {
    bool found = false;
    zk::for_each_entry(node, [&](nb::handle key, nb::handle value) {
        found = zk::starts_with(key, "_") || (PyDict_Check(value.ptr()) && holds_private_key(value));
        return !found;
    });
    return found;
}

nb::list expand_list(nb::handle children, Expansion &ex, bool nested, bool owned);

// Whether expanding the node's children would leave them as they are: no
// node below it (through `children`) names a preset there is, is a repeat-rows
// node, or has a type that is not a plain string.
bool children_settled(nb::handle node, Expansion &ex) {
    nb::object children = zk::lookup(node, ex.key("children"));
    if (!children.ptr() || !PyList_Check(children.ptr()))
        return true;
    zk::RecursionGuard guard(" while expanding widget lists");
    bool settled = true;
    zk::for_each_in_list(children, [&](nb::handle child) {
        if (!PyDict_Check(child.ptr()))
            return true;
        nb::object widget = zk::lookup(child, ex.key("widget"));
        if (widget.ptr()) {
            if (!PyUnicode_CheckExact(widget.ptr()) || zk::is_text(widget, "compound.repeat_rows"))
                return settled = false;
            if (zk::starts_with(widget, "preset.")) {
                nb::object name = zk::checked(PyUnicode_Substring(widget.ptr(), 7, PY_SSIZE_T_MAX));
                if (!zk::is_empty(zk::lookup(ex.presets, name)))
                    return settled = false;
            }
        }
        return settled = children_settled(child, ex);
    });
    return settled;
}

// `node` with its `children` list, when it has one, expanded: the node itself
// when it is owned, else a fresh copy built key by key (the result is the
// same, without copying every subtree twice).
nb::object expand_node(nb::handle node, Expansion &ex, bool owned) {
    if (!PyDict_Check(node.ptr()))
        return owned ? nb::borrow(node) : zk::deep_copy(node);
    zk::RecursionGuard guard(" while expanding widget lists");
    if (owned) {
        nb::object children = zk::lookup(node, ex.key("children"));
        if (children.ptr() && PyList_Check(children.ptr()))
            node[ex.key("children")] = expand_list(children, ex, true, true);
        return nb::borrow(node);
    }
    nb::dict out;
    zk::for_each_entry(node, [&](nb::handle key, nb::handle value) {
        if (zk::is_text(key, "children") && PyList_Check(value.ptr()))
            out[key] = expand_list(value, ex, true, false);
        else
            out[key] = zk::deep_copy(value);
    });
    return std::move(out);
}

// Whether a node's type is "compound.repeat_rows" by its text form.
bool is_repeat_rows(nb::handle widget) {
    if (PyUnicode_CheckExact(widget.ptr()))  // its own text form: compared without a call
        return zk::specdoc::walk_type(widget) == zk::specdoc::WalkType::kRepeatRows;
    return zk::text_form(widget).equal(zk::key("compound.repeat_rows"));
}

nb::list expand_list(nb::handle children, Expansion &ex, bool nested, bool owned) {
    nb::object resolve = preset_resolver();
    if (!resolve.is(ex.resolver)) {
        ex.resolver = resolve;
        ex.resolver_built = resolver_is_built(resolve);
    }
    bool built = ex.resolver_built;
    if (!built)
        ex.fresh_rows = false;
    nb::list out;
    nb::list source = nb::borrow<nb::list>(children);
    for (Py_ssize_t i = 0; i < PyList_Size(source.ptr()); ++i) {
        nb::object element = nb::borrow(PyList_GetItem(source.ptr(), i));
        if (!PyDict_Check(element.ptr())) {
            out.append(nested && !owned ? zk::deep_copy(element) : element);
            continue;
        }
        nb::object node, widget;
        if (built && ex.presets.ptr()) {
            if (!ex.session.is_open())
                ex.session.open(ex.presets);
            // The resolver answers a node naming no preset with the node
            // itself: such a node needs no call, and its type is read once.
            widget = zk::lookup(element, ex.key("widget"));
            if (zk::starts_with(widget, "preset.")) {
                node = ex.session.resolve(element);
                widget = zk::lookup(node, ex.key("widget"));
            } else {
                node = element;
            }
        } else {
            node = resolve(element, ex.presets);
            ex.session.forget_all();  // someone else's resolver may have changed the presets
            widget = zk::lookup(node, ex.key("widget"));
        }
        if (widget.ptr() && is_repeat_rows(widget)) {
            zk::for_each_item(expand_rows(node, ex), [&](nb::handle row) { out.append(row); });  // inserted as the variant made them
            continue;
        }
        // A tree the resolver built is new, unless it took over values of
        // the caller's node that someone else may still hold.
        bool node_owned = node.is(element) ? owned : built && (owned || !holds_private_key(element));
        if (node_owned && !node.is(element)) {
            // The resolver's trees may hold the copies it keeps for later uses:
            // one that this walk would leave as it is goes in as it is, any
            // other is copied as it is expanded.
            if (children_settled(node, ex)) {
                zk::checked_int(PyList_Append(out.ptr(), node.ptr()));
                continue;
            }
            node_owned = !ex.session.is_open();
        }
        zk::checked_int(PyList_Append(out.ptr(), expand_node(node, ex, node_owned).ptr()));
    }
    return out;
}

nb::list expand_rows(nb::handle node, Expansion &ex) {
    nb::handle layout = ex.layout;
    nb::dict props = zk::specdoc::props_of(node);
    nb::str items_key = zk::text_unless_empty(zk::lookup(props, "items_key"), kDefaultItemsKey);
    nb::list items = repeat_items(layout, items_key);
    nb::str variant = zk::text_unless_empty(zk::lookup(props, "variant"), "generic");

    nb::object handlers = state("_VARIANT_HANDLERS");
    nb::object handler = handlers.attr("get")(variant);
    nb::list result;
    if (!handler.is_none()) {
        // The template rows are new trees; any other variant's rows may be
        // held by the variant too.
        if (!zk::specdoc::is_built_form(zk::import_module(kModule), "expand_repeat_rows_from_presets", handler))
            ex.fresh_rows = false;
        nb::object made = handler(node, layout, items);
        ex.session.forget_all();  // the variant may have changed the presets
        if (!PyList_Check(made.ptr()))
            zk::raise_type_error({"repeat-rows variant ", zk::quoted_form(variant), " must return a list, not ",
                                  zk::type_text(made)});
        result = nb::borrow<nb::list>(made);
    } else if (!zk::is_empty(zk::lookup(props, "columns"))) {
        result = generic_columns(props, items);
    }
    nb::object children = zk::lookup(node, "children");
    if (!zk::is_empty(children))
        zk::for_each_item(zk::elements(children), [&](nb::handle child) {
            if (PyDict_Check(child.ptr()))
                result.append(zk::deep_copy(child));
        });
    return result;
}

void register_builtin_variants(nb::handle handlers, nb::handle from_presets) {
    handlers[nb::str("json_template")] = from_presets;
    // Without the facade (or its variant) "cost_billing" stays unregistered;
    // any other failure while loading the facade is a real error.
    nb::object facade;
    try {
        facade = zk::sibling("bar_presets");
    } catch (nb::python_error &error) {
        if (error.matches(PyExc_ImportError))
            return;
        throw;
    }
    nb::object cost_billing = nb::steal(PyObject_GetAttrString(facade.ptr(), "expand_repeat_rows_cost_billing"));
    if (!cost_billing.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            zk::rethrow();
        PyErr_Clear();
        return;
    }
    handlers[nb::str("cost_billing")] = cost_billing;
}

}  // namespace

// ---- public functions -----------------------------------------------------------

void register_repeat_rows_variant(nb::handle name, nb::handle fn) {
    zk::require_str(name, "name");
    nb::object handlers = state("_VARIANT_HANDLERS");
    if (PyObject_SetItem(handlers.ptr(), name.ptr(), fn.ptr()) < 0)
        zk::rethrow();
}

nb::list repeat_items_from_layout(nb::handle layout, nb::handle items_key) {
    zk::require_dict(layout, "layout");
    zk::require_str(items_key, "items_key");
    return repeat_items(layout, items_key);
}

nb::list billing_items_from_layout(nb::handle layout) {
    zk::require_dict(layout, "layout");
    nb::list billing = repeat_items(layout, nb::str("billing_items"));
    if (PyList_Size(billing.ptr()) > 0)
        return billing;
    return repeat_items(layout, nb::str(kDefaultItemsKey));
}

void load_file_ref_checked(nb::handle layout, nb::handle key, nb::handle ref) {
    zk::require_dict(layout, "layout");
    zk::require_str(key, "key");
    zk::require_str(ref, "ref");
    load_file_ref(layout, key, ref);
}

void resolve_layout_file_refs(nb::handle layout) {
    zk::require_dict(layout, "layout");
    resolve_file_refs(layout, nb::none());
}

void resolve_layout_file_refs_in_pass(nb::handle layout, nb::handle pass) {
    zk::require_dict(layout, "layout");
    resolve_file_refs(layout, pass);
}

nb::list expand_repeat_rows_node(nb::handle node, nb::handle layout) {
    zk::require_dict(node, "node");
    zk::require_dict(layout, "layout");
    Expansion ex{layout, nb::handle()};
    return expand_rows(node, ex);
}

nb::list expand_generic_columns(nb::handle props, nb::handle items) {
    zk::require_dict(props, "props");
    zk::require_list(items, "items");
    return generic_columns(props, items);
}

nb::dict theme_from_props_checked(nb::handle props) {
    zk::require_dict(props, "props");
    return theme_from_props(props);
}

nb::str format_key_checked(nb::handle pattern, nb::handle index) {
    zk::require_str(pattern, "pattern");
    return format_key(pattern, index_text(index));
}

nb::object substitute_widget_tree(nb::handle node, nb::handle index, nb::handle item) {
    zk::require_dict(node, "node");
    nb::str index_str = index_text(index);
    zk::require_dict(item, "item");
    return substitute_tree(node, index_str, item);
}

nb::list expand_repeat_rows_from_presets(nb::handle node, nb::handle layout, nb::handle items) {
    zk::require_dict(node, "node");
    zk::require_dict(layout, "layout");
    zk::require_list(items, "items");
    nb::object resolve = preset_resolver();
    nb::dict props = zk::specdoc::props_of(node);
    nb::object spec_presets = zk::lookup(layout, "presets");
    nb::object presets = zk::is_dict(spec_presets) ? nb::borrow(spec_presets) : nb::object(nb::dict());
    nb::str header_name = preset_name(props, "header_preset");
    nb::str row_name = preset_name(props, "row_preset");

    nb::list out;
    if (PyUnicode_GetLength(row_name.ptr()) == 0)
        return out;
    if (wants_header(props) && PyUnicode_GetLength(header_name.ptr()) > 0)
        out.append(resolve(reference_node(preset_ref(header_name)), presets));
    nb::object row = resolve(reference_node(preset_ref(row_name)), presets);
    Py_ssize_t index = 0;
    zk::for_each_in_list(items, [&](nb::handle item) {
        if (!PyDict_Check(item.ptr()))
            zk::raise_arg_type("item", "a dict", item);
        out.append(substitute_tree(row, zk::text_form(nb::int_(index++)), item));
    });
    return out;
}

nb::list expand_children_list(nb::handle children, nb::handle layout, nb::handle presets) {
    zk::require_list(children, "children");
    zk::require_dict(layout, "layout");
    zk::require_dict(presets, "presets");
    Expansion ex{layout, presets};
    return expand_list(children, ex, false, false);
}

nb::object expand_preset_tree(nb::handle node, nb::handle layout, nb::handle presets) {
    zk::require_dict(node, "node");
    zk::require_dict(layout, "layout");
    zk::require_dict(presets, "presets");
    Expansion ex{layout, presets};
    return expand_node(node, ex, false);
}

namespace {

// The driver. Within a load pass the page widget lists belong to the pass and
// are expanded in place; on its own every node it leaves is a new copy.
nb::object expand_dynamic(nb::handle layout, nb::handle pass) {
    zk::require_dict(layout, "layout");
    zk::GcPause quiet_gc;  // the expanded trees are acyclic and may be large
    bool in_pass = PyDict_Check(pass.ptr());
    resolve_file_refs(layout, pass);

    nb::object given = zk::lookup(layout, "presets");
    nb::dict presets = zk::is_empty(given) ? nb::dict() : zk::specdoc::map_of(given, "presets");
    Expansion ex{layout, presets};
    // Earlier presets are expanded before later ones refer to them; the spec
    // keeps its unexpanded presets until the walk is over.
    nb::object entries = zk::checked(PyDict_Items(presets.ptr()));
    zk::for_each_item(entries, [&](nb::handle entry) {
        nb::handle name(PyTuple_GetItem(entry.ptr(), 0)), value(PyTuple_GetItem(entry.ptr(), 1));
        if (PyDict_Check(value.ptr())) {
            presets[name] = expand_node(value, ex, false);
            ex.session.changed(name);
        }
    });
    layout[nb::str("presets")] = presets;

    // Walked as Python walks them, each entry held: variant handlers see the
    // whole spec and may change its page and section lists meanwhile.
    nb::object pages = nb::borrow(zk::lookup(layout, "pages"));
    if (!zk::is_empty(pages)) {
        zk::for_each_item(zk::elements(pages), [&](nb::handle page) {
            if (!PyDict_Check(page.ptr()))
                return;
            nb::object sections = nb::borrow(zk::lookup(page, "sections"));
            if (zk::is_empty(sections))
                return;
            zk::for_each_item(zk::elements(sections), [&](nb::handle section) {
                if (!PyDict_Check(section.ptr()))
                    return;
                nb::object widgets = zk::lookup(section, "widgets");
                if (zk::is_list(widgets)) {
                    nb::list expanded = expand_list(widgets, ex, false, in_pass);
                    section[nb::str("widgets")] = expanded;
                }
            });
        });
    }

    ex.session.close();

    // Every widget node is now this step's own, unless a variant of its own
    // kind made some: the composite walk may then rebuild them in place.
    if (ex.fresh_rows)
        zk::specdoc::run_stage(zk::sibling("composite_unfolding"), "expand_compounds_in_layout", layout, zk::specdoc::new_pass());
    else
        zk::sibling("composite_unfolding").attr("expand_compounds_in_layout")(layout);
    return nb::borrow(layout);
}

}  // namespace

nb::object expand_layout_dynamic(nb::handle layout) { return expand_dynamic(layout, nb::none()); }

nb::object expand_layout_dynamic_in_pass(nb::handle layout, nb::handle pass) { return expand_dynamic(layout, pass); }

void register_builtin_variants_now() {
    register_builtin_variants(state("_VARIANT_HANDLERS"), state("expand_repeat_rows_from_presets"));
}

// Public names, in this order: the driver, file references, repeat items, the
// variant registry, the repeat-rows builders; then the private helpers and the
// module constants. The built-in variants are registered last.
NB_MODULE(document_unrolling, m) {
    m.attr("_VARIANT_HANDLERS") = nb::dict();
    // Made at its first use: `typing` takes longer to load than a spec.
    zk::lazy_module_attr(m, "RepeatExpandFn", []() -> nb::object {
        return zk::module_attr("typing", "Callable")[nb::make_tuple(
            list_of(nb::handle((PyObject *) &PyDict_Type), nb::handle((PyObject *) &PyDict_Type),
                    nb::handle((PyObject *) &PyList_Type)),
            nb::handle((PyObject *) &PyList_Type))];
    });

    m.def("expand_layout_dynamic", &expand_layout_dynamic, nb::arg("layout").none(),
          "Expand the screen spec in place (file references, presets, repeat rows, composites); returns it.");
    m.def("resolve_layout_file_refs", &resolve_layout_file_refs, nb::arg("layout").none(),
          "Replace the spec's top-level \"@file.json\" references by the files' JSON content, in place.");
    m.def("repeat_items_from_layout", &repeat_items_from_layout, nb::arg("layout").none(),
          nb::arg("items_key").none() = kDefaultItemsKey, "The repeat items listed under that name, as new objects.");
    m.def("billing_items_from_layout", &billing_items_from_layout, nb::arg("layout").none(),
          "The repeat items under billing_items when there are any, else under repeat_items.");
    m.def("register_repeat_rows_variant", &register_repeat_rows_variant, nb::arg("name").none(), nb::arg("fn").none(),
          "Register a repeat-rows variant handler under a name, replacing any earlier one.");
    m.def("expand_repeat_rows_node", &expand_repeat_rows_node, nb::arg("node").none(), nb::arg("layout").none(),
          "The widget nodes that replace one compound.repeat_rows node.");
    m.def("expand_repeat_rows_from_presets", &expand_repeat_rows_from_presets, nb::arg("node").none(), nb::arg("layout").none(),
          nb::arg("items").none(), "The json_template variant: a header preset and one filled row preset per item.");
    m.def("_load_file_ref", &load_file_ref_checked, nb::arg("layout").none(), nb::arg("key").none(), nb::arg("ref").none());
    m.def("_expand_generic_columns", &expand_generic_columns, nb::arg("props").none(), nb::arg("items").none());
    m.def("_theme_from_props", &theme_from_props_checked, nb::arg("props").none());
    m.def("_format_key", &format_key_checked, nb::arg("pattern").none(), nb::arg("index").none());
    m.def("_substitute_widget_tree", &substitute_widget_tree, nb::arg("node").none(), nb::arg("index").none(), nb::arg("item").none());
    m.def("_expand_children_list", &expand_children_list, nb::arg("children").none(), nb::arg("layout").none(),
          nb::arg("presets").none());
    m.def("_expand_preset_tree", &expand_preset_tree, nb::arg("node").none(), nb::arg("layout").none(), nb::arg("presets").none());
    m.def("_register_builtin_variants", &register_builtin_variants_now);

    nb::list file_keys;
    for (const char *key : kFileKeys)
        file_keys.append(key);
    m.attr("_LAYOUT_FILE_KEYS") = nb::frozenset(file_keys);

    zk::specdoc::register_pass_form(m, "expand_repeat_rows_from_presets", m.attr("expand_repeat_rows_from_presets"));
    register_builtin_variants(m.attr("_VARIANT_HANDLERS"), m.attr("expand_repeat_rows_from_presets"));
    zk::specdoc::register_pass_form(m, "expand_layout_dynamic", nb::cpp_function(&expand_layout_dynamic_in_pass));
    zk::specdoc::register_pass_form(m, "resolve_layout_file_refs", nb::cpp_function(&resolve_layout_file_refs_in_pass));
}
