// Tree views: mounting with columns, scroll bar, zebra tags and the selection
// hand-off to the host; the generic filler; and the refill from component
// rows, which rebuilds a tree only when the JSON fingerprint of its rows
// changed and keeps the expanded branches of trees without data columns.
#include "trees.h"

#include <cmath>
#include <string>
#include <vector>

namespace leaf {

namespace {

using zk::tk::tkinter;
using zk::tk::ttk;

nb::str text(const char *utf8) { return zk::make_str(utf8); }

bool is_blank(nb::handle s) { return PyUnicode_GetLength(s.ptr()) == 0; }

// comp[key], None when absent.
nb::object comp_or_none(nb::handle comp, nb::handle key) {
    nb::object found = zk::lookup(comp, key);
    return found.ptr() ? nb::borrow(found) : nb::none();
}

// The default rows key of a selection key.
nb::str default_rows_key(nb::handle sk) {
    static const char *const PAIRS[][2] = {
        {"tree_selection", "tree_rows"},
        {"tree_calc_selection", "tree_rows_calc"},
        {"tree_cost_selection", "tree_rows_cost"},
        {"tree_formula_selection", "formula_tree_rows"},
        {"tree_billing_selection", "tree_rows_billing"},
        {"tree_analysis_selection", "tree_rows_analysis"},
    };
    for (const auto &pair : PAIRS)
        if (zk::is_text(sk, pair[0]))
            return text(pair[1]);
    return text("tree_rows");
}

struct Column {
    nb::object id, heading, width;
};

std::vector<Column> read_columns(nb::handle pr) {
    std::vector<Column> columns;
    nb::object given = zk::lookup(pr, "columns");
    if (zk::is_empty(given))
        return columns;
    long at = 0;
    zk::for_each_item(given, [&](nb::handle entry) {
        Column c;
        if (PyUnicode_Check(entry.ptr())) {
            c.id = c.heading = nb::borrow(entry);
            c.width = nb::int_(120);
        } else if (PyDict_Check(entry.ptr())) {
            nb::object id = zk::lookup(entry, "id");
            c.id = id.ptr() && !id.is_none() ? nb::object(zk::text_form(id))
                                             : nb::object(zk::make_str("col" + std::to_string(at)));
            nb::object heading = zk::lookup(entry, "text");
            c.heading = heading.ptr() && !heading.is_none() ? nb::object(zk::text_form(heading)) : c.id;
            c.width = whole_or(entry, "width", 120);
        } else {
            zk::raise_type_error({"tree column ", (Py_ssize_t) at, " must be a text or an object, not ", zk::type_text(entry)});
        }
        columns.push_back(std::move(c));
        ++at;
    });
    return columns;
}

// The tree column's width, a size handed to Tk as every size is.
nb::object tree_width(nb::handle pr, long fallback) {
    return zk::tk::option_value(zk::key("width"), whole_or(pr, "tree_width", fallback));
}

bool is_formula_key(nb::handle sk) { return zk::is_text(sk, "tree_formula_selection"); }

// <<TreeviewSelect>> of a tree: the host is told which tree changed.
void tree_sel(nb::handle gui, nb::handle /*_e*/, nb::handle sk) { nb::getattr(gui, "_on_tree_select")(sk); }

nb::object tags_of(nb::handle row, Py_ssize_t position, bool striped) {
    nb::object tag = zk::lookup(row, "tag");
    if (tag.ptr() && zk::truthy(tag))
        return nb::make_tuple(zk::text_form(tag));
    if (striped)
        return nb::make_tuple(text(position % 2 == 0 ? "oddrow" : "evenrow"));
    return nb::object();
}

// ---- open state ------------------------------------------------------------------

void gather_open(nb::handle tree, nb::handle parent, nb::dict &state) {
    nb::object tk_app = tree.attr("tk");
    // A Tcl error ends this level's walk; what was gathered stays.
    zk::tk::skip_tcl_errors([&] {
        nb::object children = tree.attr("get_children")(parent);
        zk::for_each_item(children, [&](nb::handle child) {
            nb::object open = tree.attr("item")(child, "open");
            state[child] = nb::bool_(nb::cast<bool>(tk_app.attr("getboolean")(open)));
            gather_open(tree, child, state);
        });
    });
}

}  // namespace

// ---- shared with the formula tree ---------------------------------------------------

nb::object assembly_fn(const char *name) { return zk::sibling("widget_assembly").attr(name); }

void tree_insert(nb::handle tree, nb::handle parent, nb::handle iid, nb::handle label, nb::handle values,
                 nb::handle tags, nb::handle open) {
    nb::list args;
    args.append(tree.attr("_w"));
    args.append(text("insert"));
    args.append(parent);
    args.append(text("end"));
    if (iid.ptr() && !is_blank(iid)) {
        args.append(text("-id"));
        args.append(iid);
    }
    args.append(text("-text"));
    args.append(label);
    if (values.ptr()) {
        args.append(text("-values"));
        args.append(values);
    }
    if (tags.ptr()) {
        args.append(text("-tags"));
        args.append(tags);
    }
    if (open.ptr()) {
        args.append(text("-open"));
        args.append(open);
    }
    zk::tk::call_kw(tree.attr("tk").attr("call"), zk::tk::arguments(zk::checked(PyList_AsTuple(args.ptr()))), nb::handle());
}

void tree_clear(nb::handle tree) {
    nb::object children = tree.attr("get_children")();
    if (zk::truthy(children))
        zk::tk::call_kw(tree.attr("delete"), children, nb::handle());
}

void select_from_comp(nb::handle tree, nb::handle comp, nb::handle key) {
    nb::object stored = zk::lookup(comp, key);
    nb::str iid = stored.ptr() ? zk::text_form(stored) : zk::make_str("");
    if (is_blank(iid))
        return;
    zk::tk::skip_tcl_errors([&] {
        tree.attr("selection_set")(zk::tk::value(iid));
        tree.attr("focus")(zk::tk::value(iid));
    });
}

// ---- filling -------------------------------------------------------------------------

void fill_tree(nb::handle tree, nb::handle col_ids_arg, nb::handle static_rows, nb::handle dynamic_rows,
               nb::handle zebra) {
    nb::list col_ids = zk::require_list(col_ids_arg, "col_ids");
    tree_clear(tree);
    nb::handle rows = dynamic_rows.is_none() ? static_rows : dynamic_rows;
    if (zk::is_empty(rows))
        return;
    bool striped = zebra.ptr() && PyDict_Check(zebra.ptr()) && PyDict_Size(zebra.ptr()) > 0;
    bool with_columns = PyList_Size(col_ids.ptr()) > 0;
    nb::str root = zk::make_str("");
    Py_ssize_t position = 0;
    zk::for_each_item(rows, [&](nb::handle row) {
        Py_ssize_t at = position++;
        if (!PyDict_Check(row.ptr()))
            return;
        nb::object iid = text_or(row, "iid", "");
        nb::object label = text_or(row, "text", "");
        nb::object tags = tags_of(row, at, striped);
        if (with_columns) {
            nb::list values;
            nb::object given = zk::lookup(row, "values");
            if (given.ptr() && !given.is_none()) {
                zk::for_each_item(given, [&](nb::handle v) { values.append(zk::text_form(v)); });
            } else {
                zk::for_each_item(col_ids, [&](nb::handle id) {
                    nb::object cell = zk::lookup(row, id);
                    values.append(cell.ptr() ? zk::text_form(cell) : zk::make_str(""));
                });
            }
            // A row whose iid is already in the tree is skipped like any other bad row.
            zk::tk::skip_tcl_errors([&] {
                tree_insert(tree, root, iid, label, zk::checked(PyList_AsTuple(values.ptr())), tags, nb::handle());
            });
            return;
        }
        nb::object parent = text_or(row, "parent", "");
        if (is_blank(label))
            label = text_or(row, "col_b", "");
        bool top_with_id = is_blank(parent) && !is_blank(iid);
        nb::object open_value = zk::lookup(row, "open");
        bool open = top_with_id && open_value.ptr() && zk::truthy(open_value);
        zk::tk::skip_tcl_errors([&] {
            if (is_blank(iid))
                tree_insert(tree, parent, iid, label, nb::handle(), tags, nb::handle());
            else
                tree_insert(tree, parent, iid, label, nb::handle(), tags, nb::bool_(open));
        });
    });
}

// ---- mounting --------------------------------------------------------------------------

void mount_treeview(nb::handle gui, nb::handle parent, nb::handle item_arg, nb::handle comp_arg, nb::handle cls,
                    nb::handle pr_arg, nb::handle layout_arg, nb::handle ck_arg) {
    nb::dict item = zk::require_dict(item_arg, "item");
    nb::dict comp = zk::require_dict(comp_arg, "comp");
    nb::dict pr = zk::require_dict(pr_arg, "pr");
    nb::object layout = zk::require_dict_or_none(layout_arg, "layout");
    nb::str ck = zk::require_str(ck_arg, "ck");

    std::vector<Column> columns = read_columns(pr);
    nb::list col_ids;
    for (const Column &c : columns)
        col_ids.append(c.id);
    bool with_columns = !columns.empty();

    Options opts;
    if (with_columns)
        opts.set("columns", zk::checked(PyList_AsTuple(col_ids.ptr())));
    opts.set("show", option_text(pr, "show", with_columns ? "headings" : "tree"))
        .set("height", whole_or(pr, "height", 12))
        .set("selectmode", option_text(pr, "selectmode", "browse"));
    nb::str style = zk::text_unless_empty(zk::lookup(pr, "style"));
    if (!is_blank(style))
        opts.set("style", style);

    nb::object sk = is_blank(ck) ? nb::object(text("tree_selection")) : nb::object(ck);
    nb::object apply_layout = assembly_fn("apply_layout");
    nb::object layout_arg_value = layout.is_valid() ? layout : nb::none();

    nb::object tree;
    nb::object with_bar = zk::lookup(pr, "with_scrollbar");
    if (with_bar.ptr() && zk::truthy(with_bar)) {
        nb::object frame = tkinter().attr("Frame")(parent, nb::arg("bg") = zk::tk::value(option_text(pr, "wrap_bg", "#16213e")));
        apply_layout(frame, layout_arg_value);
        tree = opts.create(cls, frame);
        nb::object bar = ttk().attr("Scrollbar")(frame, nb::arg("orient") = "vertical",
                                                 nb::arg("command") = tree.attr("yview"));
        tree.attr("configure")(nb::arg("yscrollcommand") = bar.attr("set"));
        if (is_formula_key(sk)) {
            tree.attr("pack")(nb::arg("side") = "left", nb::arg("fill") = "both", nb::arg("expand") = true);
            bar.attr("pack")(nb::arg("side") = "right", nb::arg("fill") = "y");
        } else {
            frame.attr("rowconfigure")(0, nb::arg("weight") = 1);
            frame.attr("columnconfigure")(0, nb::arg("weight") = 1);
            tree.attr("grid")(nb::arg("row") = 0, nb::arg("column") = 0, nb::arg("sticky") = "nsew");
            bar.attr("grid")(nb::arg("row") = 0, nb::arg("column") = 1, nb::arg("sticky") = "ns");
        }
        // It fills its frame, which is held within the sides alone (a classic frame).
        zk::tk::guard(tree);
    } else {
        tree = opts.create(cls, parent);
        apply_layout(tree, layout_arg_value);
    }

    if (with_columns) {
        nb::object stretch_given = zk::lookup(pr, "stretch");
        bool stretch = !stretch_given.ptr() || zk::truthy(stretch_given);
        for (const Column &c : columns) {
            tree.attr("heading")(zk::tk::value(c.id), nb::arg("text") = zk::tk::value(c.heading), nb::arg("anchor") = "center");
            tree.attr("column")(zk::tk::value(c.id), nb::arg("width") = zk::tk::option_value(zk::key("width"), c.width),
                                nb::arg("stretch") = stretch);
        }
    } else {
        nb::object hide = zk::lookup(pr, "hide_tree_heading");
        if (hide.ptr() && zk::truthy(hide)) {
            tree.attr("column")("#0", nb::arg("width") = tree_width(pr, 280), nb::arg("stretch") = true,
                                nb::arg("anchor") = "w");
        } else {
            tree.attr("heading")("#0", nb::arg("text") = zk::tk::value(text_or(pr, "tree_heading", "项目")));
            tree.attr("column")("#0", nb::arg("width") = tree_width(pr, 200), nb::arg("stretch") = true);
        }
    }

    // Its columns together may ask for more than X draws.
    zk::tk::fit(tree);

    nb::object zebra_given = zk::lookup(pr, "zebra");
    nb::object zebra = zebra_given.ptr() && PyDict_Check(zebra_given.ptr()) ? nb::borrow(zebra_given) : nb::none();
    if (!zebra.is_none() && zk::truthy(zebra)) {
        tree.attr("tag_configure")("oddrow", nb::arg("background") = zk::tk::value(option_text(zebra, "odd", "#1565c0")));
        tree.attr("tag_configure")("evenrow", nb::arg("background") = zk::tk::value(option_text(zebra, "even", "#16213e")));
    }

    nb::str rows_key = zk::text_unless_empty(zk::lookup(pr, "rows_key"));
    if (is_blank(rows_key))
        rows_key = default_rows_key(sk);
    nb::object rows = comp_or_none(comp, rows_key);
    if (is_formula_key(sk) && !with_columns)
        populate_formula_tree_classic(tree, rows);
    else
        fill_tree(tree, col_ids, zk::get_or(pr, "rows", nb::none()), rows, zebra);

    nb::object stored = zk::lookup(comp, sk);
    nb::str selected = stored.ptr() ? zk::text_form(stored) : zk::make_str("");
    select_from_comp(tree, comp, sk);

    nb::object handler = zk::tk::call_kw(
        zk::module_attr("functools", "partial"), nb::make_tuple(nb::cpp_function(&tree_sel, nb::name("_tree_sel"), nb::arg("gui").none(),
                                        nb::arg("_e").none() = nb::none(), nb::arg("sk").none()),
                       gui),
        zk::make_map({{"sk", sk}}));
    zk::tk::bind(tree, zk::make_str("<<TreeviewSelect>>"), handler);

    nb::object bindings = zk::get_or(item, "bindings", nb::none());
    assembly_fn("apply_bindings")(gui, tree, zk::truthy(bindings) ? bindings : nb::object(nb::list()));

    nb::object registry = host_map(gui, "_tree_registry");
    nb::dict entry = zk::make_map({{"tree", tree}, {"col_ids", col_ids}, {"zebra", zebra}, {"rows_key", rows_key}});
    if (PyObject_SetItem(registry.ptr(), sk.ptr(), entry.ptr()) < 0)
        zk::rethrow();
    zk::tk::note_registration(gui, "_tree_registry", sk, entry);

    if (zk::is_text(sk, "tree_selection") || !zk::tk::member(gui, "tree").is_valid()) {
        nb::setattr(gui, "tree", tree);
        nb::setattr(gui, "_tree_zebra", zebra);
    }

    nb::object var = new_var("StringVar", tree, selected);
    assembly_fn("register_component_var")(gui, sk, var);
}

// ---- refill ------------------------------------------------------------------------------

namespace {

constexpr zk::ModuleState ROWS_STATE{"zornkit.leaf_widget_builders"};

// ---- rows seen at the last fingerprint ----------------------------------------------------
//
// Next to each cached fingerprint the refill keeps a private copy of the rows
// it was taken from. Rows strictly equal to that copy have the same
// fingerprint, so an unchanged tree costs a walk of its rows instead of a JSON
// encoding. Only plain JSON values are copied (exact types), which is what
// makes "strictly equal" imply "same JSON text".

// Deeper rows are not remembered; they are fingerprinted at every refill.
constexpr int kSeenDepth = 100;

// None, a bool, or an exact str, int or float: immutable, so a copy may share it.
// A copy of `value` made of fresh dicts and lists and the same immutable
// scalars; an empty object when any part is not a plain JSON value, a dict key
// is not an exact str, or a container holds itself. Runs no Python code, so the
// borrowed items stay valid (the caller pauses the collector).
nb::object freeze_plain(PyObject *value, std::vector<PyObject *> &path) {
    if (zk::is_plain_atom(value))
        return nb::borrow(value);
    bool is_list = PyList_CheckExact(value), is_dict = PyDict_CheckExact(value);
    if (!is_list && !is_dict)
        return nb::object();
    if (path.size() >= (size_t) kSeenDepth)
        return nb::object();
    for (PyObject *outer : path)
        if (outer == value)
            return nb::object();
    path.push_back(value);
    // A shallow copy first (the fast clone of the interpreter), then each
    // container inside replaced by its own copy.
    nb::object copy = zk::checked(is_list ? PyList_GetSlice(value, 0, PyList_Size(value)) : PyDict_Copy(value));
    // An item's copy, or the item itself when plain; empty when it has none.
    auto frozen = [&](PyObject *item) {
        return zk::is_plain_atom(item) ? nb::borrow(item) : freeze_plain(item, path);
    };
    bool whole = true;
    if (is_list) {
        Py_ssize_t n = PyList_Size(value);
        for (Py_ssize_t i = 0; i < n && whole; ++i) {
            PyObject *item = PyList_GetItem(value, i);
            nb::object made = frozen(item);
            whole = made.is_valid();
            if (whole && made.ptr() != item)
                PyList_SetItem(copy.ptr(), i, made.release().ptr());
        }
    } else {
        Py_ssize_t pos = 0;
        PyObject *key, *item;
        while (whole && PyDict_Next(value, &pos, &key, &item)) {
            nb::object made = PyUnicode_CheckExact(key) ? frozen(item) : nb::object();
            whole = made.is_valid();
            if (whole && made.ptr() != item)
                zk::checked_int(PyDict_SetItem(copy.ptr(), key, made.ptr()));
        }
    }
    path.pop_back();
    return whole ? copy : nb::object();
}

nb::object freeze_rows(nb::handle rows) {
    zk::GcPause pause;  // no finalizer may change the rows while they are walked borrowed
    std::vector<PyObject *> path;
    return freeze_plain(rows.ptr(), path);
}

// Whether `value` is strictly equal to the copy `seen`: the same exact types
// all the way down (1, 1.0 and True differ), the same dict keys, floats equal
// with the same sign (0.0 and -0.0 are written differently) and never NaN.
// Runs no Python code and allocates nothing.
bool same_as_seen(PyObject *value, PyObject *seen) {
    if (Py_TYPE(value) != Py_TYPE(seen))
        return false;
    if (value == Py_None || value == Py_True || value == Py_False)
        return value == seen;
    if (PyUnicode_CheckExact(value))
        return value == seen || PyUnicode_Compare(value, seen) == 0;
    if (PyLong_CheckExact(value))
        return value == seen || PyObject_RichCompareBool(value, seen, Py_EQ) == 1;
    if (PyFloat_CheckExact(value)) {
        double a = PyFloat_AsDouble(value), b = PyFloat_AsDouble(seen);
        return a == b && std::signbit(a) == std::signbit(b);
    }
    if (PyList_CheckExact(value)) {
        Py_ssize_t n = PyList_Size(value);
        if (PyList_Size(seen) != n)
            return false;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!same_as_seen(PyList_GetItem(value, i), PyList_GetItem(seen, i)))
                return false;
        return true;
    }
    if (PyDict_CheckExact(value)) {
        if (PyDict_Size(value) != PyDict_Size(seen))
            return false;
        // Walked side by side: rows keep their key order from pass to pass,
        // so the copy's key at the same place is nearly always the one.
        Py_ssize_t pos = 0, seen_pos = 0;
        PyObject *key, *item, *seen_key, *kept;
        while (PyDict_Next(value, &pos, &key, &item)) {
            if (!PyUnicode_CheckExact(key))
                return false;
            if (!PyDict_Next(seen, &seen_pos, &seen_key, &kept))
                return false;
            if (seen_key != key && PyUnicode_Compare(seen_key, key) != 0) {
                kept = PyDict_GetItemWithError(seen, key);
                if (!kept) {
                    PyErr_Clear();
                    return false;
                }
            }
            if (!same_as_seen(item, kept))
                return false;
        }
        return true;
    }
    return false;
}

// The host's map of selection key -> (fingerprint, copy of the rows), made on
// first use; an empty object when the host takes no new member.
nb::object seen_rows_map(nb::handle gui) {
    nb::object held = zk::tk::member(gui, "_tree_rows_seen");
    if (held.is_valid() && PyDict_CheckExact(held.ptr()))
        return held;
    nb::dict fresh;
    if (PyObject_SetAttrString(gui.ptr(), "_tree_rows_seen", fresh.ptr()) < 0) {
        // Such a host is only fingerprinted at every refill, as it always was.
        if (!PyErr_ExceptionMatches(PyExc_Exception))
            zk::rethrow();
        PyErr_Clear();
        return nb::object();
    }
    return fresh;
}

// Entries of keys that left the registry go, so the map holds one entry per
// registered tree at most.
void drop_unregistered(nb::handle seen, nb::handle registry) {
    if (!PyDict_Check(registry.ptr()) || PyDict_Size(seen.ptr()) <= PyDict_Size(registry.ptr()))
        return;
    nb::object keys = zk::checked(PyDict_Keys(seen.ptr()));
    zk::for_each_item(keys, [&](nb::handle key) {
        if (!zk::checked_int(PyDict_Contains(registry.ptr(), key.ptr())))
            zk::discard(seen, key);
    });
}

}  // namespace

nb::object rows_fingerprint(nb::handle rows) {
    // One encoder for every call: json.dumps with these options builds a new
    // one each time, which costs more than encoding a few short rows.
    nb::object encode = ROWS_STATE.cached("_rows_encoder", []() -> nb::object {
        nb::object encoder = zk::tk::call_kw(
            zk::module_attr("json", "JSONEncoder"), nb::tuple(),
            zk::make_map({{"sort_keys", nb::bool_(true)},
                          {"ensure_ascii", nb::bool_(false)},
                          {"default", nb::borrow(reinterpret_cast<PyObject *>(&PyUnicode_Type))}}));
        return encoder.attr("encode");
    });
    try {
        return encode(rows);
    } catch (nb::python_error &e) {
        // Self-containing rows or keys that cannot be sorted: any text that is
        // equal for equal rows serves.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_RecursionError))
            throw;
    }
    return zk::checked(PyObject_Repr(rows.ptr()));
}

nb::dict tree_open_state(nb::handle tree, nb::handle parent_arg) {
    nb::str parent = zk::require_str(parent_arg, "parent");
    nb::dict state;
    gather_open(tree, parent, state);
    return state;
}

void restore_tree_open(nb::handle tree, nb::handle state_arg) {
    nb::dict state = zk::require_dict(state_arg, "state");
    nb::list entries = nb::borrow<nb::list>(zk::checked(PyDict_Items(state.ptr())));
    zk::for_each_item(entries, [&](nb::handle pair) {
        nb::object iid = nb::borrow(PyTuple_GetItem(pair.ptr(), 0));
        nb::object open = nb::borrow(PyTuple_GetItem(pair.ptr(), 1));
        zk::tk::skip_tcl_errors([&] {
            if (zk::truthy(tree.attr("exists")(iid)))
                tree.attr("item")(zk::tk::value(iid), nb::arg("open") = zk::truthy(open));
        });
    });
}

void refill_tree_from_comp(nb::handle gui, nb::handle comp_arg) {
    nb::dict comp = zk::require_dict(comp_arg, "comp");
    nb::object registry = zk::tk::member(gui, "_tree_registry");
    if (!registry.is_valid() || registry.is_none() || !zk::truthy(registry)) {
        // No registry: the single tree of the host is rebuilt from tree_rows at every call.
        nb::object tree = zk::tk::member(gui, "tree");
        if (!tree.is_valid())
            return;
        nb::object columns = tree.attr("tk").attr("splitlist")(tree.attr("cget")("columns"));
        nb::list col_ids = nb::borrow<nb::list>(zk::checked(PySequence_List(columns.ptr())));
        nb::object zebra = zk::tk::member(gui, "_tree_zebra");
        fill_tree(tree, col_ids, nb::none(), zk::get_or(comp, "tree_rows", nb::none()),
                  zebra.is_valid() ? zebra : nb::none());
        return;
    }
    nb::object cache = host_map(gui, "_tree_rows_cache");
    nb::object seen = seen_rows_map(gui);
    if (seen.is_valid())
        drop_unregistered(seen, registry);
    // Held as a list: the fill runs Tk and host code, which may touch the registry.
    nb::object entries = zk::checked(PySequence_List(registry.attr("items")().ptr()));
    zk::for_each_item(entries, [&](nb::handle pair) {
        nb::object sk = nb::borrow(PyTuple_GetItem(pair.ptr(), 0));
        nb::object entry = nb::borrow(PyTuple_GetItem(pair.ptr(), 1));
        nb::object tree = zk::checked(PyObject_GetItem(entry.ptr(), zk::key("tree").ptr()));
        nb::object rows_key = zk::checked(PyObject_GetItem(entry.ptr(), zk::key("rows_key").ptr()));
        nb::object col_ids = zk::checked(PyObject_GetItem(entry.ptr(), zk::key("col_ids").ptr()));
        nb::object rows = comp_or_none(comp, rows_key);

        nb::object known = zk::lookup(cache, sk);
        // The rows match the copy kept with the fingerprint the cache still
        // holds: that fingerprint is theirs, nothing to encode or rebuild.
        nb::object seen_entry = seen.is_valid() ? zk::lookup(seen, sk) : nb::object();
        if (known.ptr() && seen_entry.is_valid() && PyTuple_Check(seen_entry.ptr()) &&
            PyTuple_Size(seen_entry.ptr()) == 2 && PyTuple_GetItem(seen_entry.ptr(), 0) == known.ptr() &&
            same_as_seen(rows.ptr(), PyTuple_GetItem(seen_entry.ptr(), 1)))
            return;
        nb::object frozen = seen.is_valid() ? freeze_rows(rows) : nb::object();
        // The copy, when there is one, is what gets encoded: its text is the
        // rows' text, and nothing else can change it meanwhile.
        nb::object fingerprint = rows_fingerprint(frozen.is_valid() ? nb::handle(frozen) : nb::handle(rows));
        bool unchanged = known.ptr() && PyUnicode_Check(known.ptr()) &&
                         PyUnicode_Compare(known.ptr(), fingerprint.ptr()) == 0;
        if (seen.is_valid()) {
            if (frozen.is_valid())
                zk::checked_int(PyDict_SetItem(seen.ptr(), sk.ptr(),
                                               nb::make_tuple(unchanged ? known : fingerprint, frozen).ptr()));
            else
                zk::discard(seen, sk);
        }
        if (unchanged)
            return;
        if (PyObject_SetItem(cache.ptr(), sk.ptr(), fingerprint.ptr()) < 0)
            zk::rethrow();

        nb::object classic = entry.attr("get")("classic");
        bool no_columns = !zk::truthy(col_ids);
        // One rule with the mount: the classic filler serves the formula key
        // only on a tree without data columns.
        if (zk::truthy(classic) || (is_formula_key(sk) && no_columns)) {
            populate_formula_tree_classic(tree, rows);
        } else {
            nb::dict state = no_columns ? tree_open_state(tree, zk::make_str("")) : nb::dict();
            fill_tree(tree, col_ids, nb::none(), rows, entry.attr("get")("zebra"));
            if (zk::truthy(state))
                restore_tree_open(tree, state);
        }
        select_from_comp(tree, comp, sk);
    });
}

void add_trees(nb::module_ &m) {
    m.attr("_rows_encoder") = nb::none();  // the fingerprint's JSON encoder, made at first use
    m.def("_mount_treeview", &mount_treeview, nb::arg("gui").none(), nb::arg("parent").none(), nb::arg("item").none(),
          nb::arg("comp").none(), nb::arg("cls").none(), nb::arg("pr").none(), nb::arg("layout").none(),
          nb::arg("ck").none(), "Builds a tree view with its columns, rows, selection hand-off and registry entry.");
    m.def("_fill_tree", &fill_tree, nb::arg("tree").none(), nb::arg("col_ids").none(), nb::arg("static_rows").none(),
          nb::arg("dynamic_rows").none(), nb::arg("zebra").none() = nb::none(),
          "Empties the tree and inserts the component rows, else the static rows.");
    m.def("refill_tree_from_comp", &refill_tree_from_comp, nb::arg("gui").none(), nb::arg("comp").none(),
          "Rebuilds each registered tree whose component rows changed, keeping open branches and the selection.");
    m.def("_rows_fingerprint", &rows_fingerprint, nb::arg("rows").none(),
          "JSON text of the rows with sorted keys: what a refill compares.");
    m.def("_tree_open_state", &tree_open_state, nb::arg("tree").none(), nb::arg("parent").none() = "",
          "{iid: expanded} of every item below parent, parents first.");
    m.def("_restore_tree_open", &restore_tree_open, nb::arg("tree").none(), nb::arg("state").none(),
          "Sets the open flag of every item of the state that the tree still has.");
}

}  // namespace leaf
