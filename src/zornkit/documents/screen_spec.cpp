// zornkit.screen_spec: read-only views of the current screen spec and the gui
// tree that the bench attaches to engine snapshots. Keeps no state: every call
// reads the current spec of spec_setup afresh.
#include "core/core.h"


namespace nb = nanobind;

namespace {

nb::object spec_setup() { return zk::sibling("spec_setup"); }
nb::object current_spec() { return spec_setup().attr("get_screen_spec")(); }


// A value that must be read as a map: a type error naming it otherwise.
nb::dict as_dict(nb::handle value, const char *what) { return zk::require_dict(value, what); }

// dict[key] when it counts as non-empty, else an empty handle.
nb::object non_empty(nb::handle dict, const char *key) {
    nb::object value = zk::lookup(dict, key);
    return zk::is_empty(value) ? nb::object() : value;
}

// A section of the spec read as a map: the stored map when non-empty, else a new
// empty map; a non-empty section of another kind is an error.
nb::dict section(nb::handle dict, const char *key) {
    nb::object value = non_empty(dict, key);
    return value.ptr() ? as_dict(value, key) : nb::dict();
}

nb::list list_or_empty(nb::handle dict, const char *key) {
    nb::object value = non_empty(dict, key);
    return value.ptr() ? nb::borrow<nb::list>(zk::checked(PySequence_List(value.ptr()))) : nb::list();
}

nb::str empty_str() { return zk::make_str(""); }

// Text form of a value, or "" when it counts as empty.
nb::str text_or_empty(nb::handle value) { return zk::is_empty(value) ? empty_str() : zk::text_form(value); }

// Text form of dict[key] with a default for a missing key.
nb::str text_with_default(nb::handle dict, const char *key, const char *fallback = "") {
    nb::object value = zk::lookup(dict, key);
    return value.ptr() ? zk::text_form(value) : zk::make_str(fallback);
}

// Integer form of comp[key], `fallback` when the key is missing. A null value
// reads as missing too: one unset component must not fail the whole tree.
nb::object integer_with_default(nb::handle comp, const char *key, long fallback) {
    nb::object value = zk::lookup(comp, key);
    if (!value.ptr() || value.is_none())
        return nb::int_(fallback);
    return zk::to_int_finite(value);
}

// Tests on text forms stay on Python strings, so texts the JSON reader hands out
// (lone surrogates included) are compared as they are.

bool contains_text(const nb::str &text, const char *part) { return zk::contains(text, nb::str(part)); }

bool is_blank(const nb::str &text) { return PyUnicode_GetLength(text.ptr()) == 0; }

nb::dict label(nb::handle snap, const char *key) {
    nb::dict out;
    out["widget"] = "Label";
    out["value"] = text_or_empty(zk::lookup(snap, key));
    return out;
}

nb::dict window_object(nb::handle layout) {
    nb::dict window = section(layout, "window");
    nb::dict out;
    nb::object id = zk::lookup(window, "id"), minsize = zk::lookup(window, "minsize");
    out["id"] = id.ptr() ? nb::borrow(id) : nb::object(nb::str("win_testbench"));
    out["title"] = text_with_default(window, "title");
    if (minsize.ptr()) {
        out["minsize"] = minsize;
    } else {
        nb::list size;
        size.append(640);
        size.append(640);
        out["minsize"] = size;
    }
    return out;
}

nb::object toolbar_object(nb::handle chrome) {
    nb::object toolbar = non_empty(chrome, "toolbar");
    if (toolbar.ptr())
        return nb::borrow(toolbar);
    nb::dict out;
    out["widget"] = "Frame";
    out["buttons"] = nb::list();
    return out;
}

}  // namespace

// ---- section accessors ------------------------------------------------------------

nb::dict get_theme() {
    nb::object layout = current_spec();  // held: the loader may hand out a fresh document
    nb::object theme = non_empty(layout, "theme");
    if (!theme.ptr())
        return nb::dict();
    // dict() of the section: a non-map fails as that conversion does.
    return nb::borrow<nb::dict>(nb::handle((PyObject *) &PyDict_Type)(theme));
}

nb::str get_title_bar() {
    nb::object layout = current_spec();
    return text_or_empty(zk::lookup(layout, "title_bar"));
}

nb::list get_toolbar_buttons() {
    nb::object layout = current_spec();
    return list_or_empty(section(section(layout, "chrome"), "toolbar"), "buttons");
}

nb::list get_native_widget_catalog() {
    nb::object layout = current_spec();
    return list_or_empty(layout, "native_widget_catalog");
}

nb::object iter_gui_pages() { return spec_setup().attr("gui_pages_tuples")(); }

// ---- gui tree -------------------------------------------------------------------------

nb::dict enrich_widget_row(nb::handle row_arg, nb::handle comp_arg) {
    nb::dict row = zk::require_dict(row_arg, "row");
    nb::dict comp = zk::require_dict(comp_arg, "comp");
    nb::dict out = nb::borrow<nb::dict>(zk::checked(PyDict_Copy(row.ptr())));
    nb::str ck = text_or_empty(zk::lookup(row, "component_key"));
    nb::str wid = text_or_empty(zk::lookup(row, "id"));
    nb::str wtype = text_or_empty(zk::lookup(row, "widget"));

    if (zk::is_text(ck, "listbox") || zk::is_text(wid, "listbox")) {
        out["selected_index"] = integer_with_default(comp, "listbox_index", 0);
        out["selected_value"] = text_with_default(comp, "listbox_value");
    } else if (zk::is_text(ck, "tree_selection") || contains_text(wid, "tree")) {
        out["selection"] = text_with_default(comp, "tree_selection");
    } else if (contains_text(wtype, "paned_horizontal") || zk::is_text(ck, "paned_sash")) {
        out["sash"] = integer_with_default(comp, "paned_sash", 140);
    } else if (contains_text(wtype, "ttk_paned_pair") || zk::is_text(ck, "ttk_paned_left")) {
        out["sash"] = integer_with_default(comp, "ttk_paned_left", 100);
    } else if (contains_text(wtype, "canvas_scroll_draw") || zk::is_text(ck, "canvas_draws")) {
        out["draws"] = integer_with_default(comp, "canvas_draws", 0);
    } else if (contains_text(wtype, "menubutton_menu") || zk::is_text(ck, "menubutton_pick")) {
        out["last"] = text_with_default(comp, "menubutton_pick");
    } else if (nb::object value = is_blank(ck) ? nb::object() : zk::lookup(comp, ck); value.ptr()) {
        out["value"] = value;
    } else if (nb::object by_id = is_blank(wid) ? nb::object() : zk::lookup(comp, wid); by_id.ptr()) {
        out["value"] = by_id;
    }
    return out;
}

nb::list enrich_widgets_for_page(nb::handle pid_arg, nb::handle comp_arg) {
    nb::str pid = zk::require_str(pid_arg, "pid");
    zk::require_dict(comp_arg, "comp");
    nb::object layout = current_spec();
    nb::list out;
    zk::for_each_item(list_or_empty(layout, "pages"), [&](nb::handle page) {
        nb::object id = zk::lookup(as_dict(page, "page"), "id");
        if (!zk::text_form(id.ptr() ? id : nb::none()).equal(pid))
            return true;
        zk::for_each_in_list(spec_setup().attr("flatten_page_widgets")(page), [&](nb::handle node) {
            out.append(enrich_widget_row(node, comp_arg));
        });
        return false;
        return true;
    });
    return out;
}

nb::dict build_gui_tree(nb::handle snap_arg) {
    nb::dict snap = zk::require_dict(snap_arg, "engine_snap");
    nb::object layout = current_spec();
    nb::dict comp = section(snap, "components");
    nb::list pages = list_or_empty(layout, "pages");

    nb::str current;
    if (nb::object ui_page = non_empty(comp, "ui_page"); ui_page.ptr()) {
        current = zk::text_form(ui_page);
    } else if (nb::len(pages) > 0) {
        nb::dict first = as_dict(PyList_GetItem(pages.ptr(), 0), "page");
        nb::object id = zk::lookup(first, "id");
        if (!id.ptr())
            zk::raise_key_error(zk::make_str("id"));
        current = zk::text_form(id);
    } else {
        current = zk::make_str("intro");
    }

    nb::list page_entries;
    Py_ssize_t index = 0;
    zk::for_each_in_list(pages, [&](nb::handle page) {
        nb::dict entry;
        nb::str id = text_with_default(as_dict(page, "page"), "id");
        entry["index"] = nb::int_(index++);
        entry["id"] = id;
        entry["title"] = text_with_default(page, "title");
        entry["active"] = nb::bool_(id.equal(current));
        entry["widgets"] = enrich_widgets_for_page(id, comp);
        page_entries.append(entry);
    });

    nb::dict chrome = section(layout, "chrome");
    nb::dict summary;
    summary["widget"] = "Frame";
    summary["expression"] = label(snap, "expression_line");
    summary["main"] = label(snap, "display");

    nb::dict pagination;
    pagination["widget"] = "tk.Listbox + tk.Frame";
    pagination["current_page"] = current;
    pagination["current_index"] = integer_with_default(comp, "ui_page_index", 0);
    pagination["page_count"] = nb::int_(nb::len(pages));
    pagination["pages"] = page_entries;

    nb::dict tree;
    tree["layout_source"] = text_with_default(layout, "_path");
    nb::object theme = non_empty(layout, "theme");
    tree["theme"] = theme.ptr() ? nb::object(nb::borrow(theme)) : nb::object(nb::dict());
    tree["window"] = window_object(layout);
    tree["chrome"] = chrome;
    tree["native_widget_catalog"] = get_native_widget_catalog();
    tree["summary_strip"] = summary;
    tree["toolbar"] = toolbar_object(chrome);
    tree["pagination"] = pagination;
    return tree;
}

nb::dict attach_gui_to_snapshot(nb::handle snap_arg) {
    nb::dict snap = zk::require_dict(snap_arg, "snap");
    nb::dict out = nb::borrow<nb::dict>(zk::checked(PyDict_Copy(snap.ptr())));
    out["gui"] = build_gui_tree(snap);
    return out;
}

// Public names, in this order: the section accessors, the page list, the gui tree
// with its snapshot form, and the two row helpers.
NB_MODULE(screen_spec, m) {
    m.def("get_theme", &get_theme, "A one-level copy of the spec's theme section.");
    m.def("get_title_bar", &get_title_bar, "The spec's title bar text.");
    m.def("get_toolbar_buttons", &get_toolbar_buttons, "A one-level copy of chrome.toolbar.buttons.");
    m.def("get_native_widget_catalog", &get_native_widget_catalog, "A one-level copy of native_widget_catalog.");
    m.def("iter_gui_pages", &iter_gui_pages, "(id, title) of every page, in spec order.");
    m.def("build_gui_tree", &build_gui_tree, nb::arg("engine_snap").none(),
          "What the GUI shows, as data, for an engine snapshot and the current spec.");
    m.def("attach_gui_to_snapshot", &attach_gui_to_snapshot, nb::arg("snap").none(),
          "A one-level copy of the snapshot with its gui tree under 'gui'.");
    m.def("_enrich_widget_row", &enrich_widget_row, nb::arg("row").none(), nb::arg("comp").none());
    m.def("_enrich_widgets_for_page", &enrich_widgets_for_page, nb::arg("pid").none(), nb::arg("comp").none());
}
