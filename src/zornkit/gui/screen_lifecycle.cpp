// zornkit.screen_lifecycle: pages that are built afresh every time they are
// entered. `page_wants_reload` reads a page's reload keys from the current
// screen spec; `reload_page_widgets` destroys the content of the page's inner
// frame and builds the page again with the engine's current component values.
//
// A rebuild registers its widgets and variables again, so before it the host's
// registries lose the entries of the widgets it destroys (found by widget path
// under the inner frame, by the variables those widgets use, and by what the
// previous rebuild of the page registered); entries of other pages stay.
#include "core/core.h"
#include "core/tk_glue.h"

#include <vector>

namespace nb = nanobind;
namespace tk = zk::tk;

namespace {

constexpr const char *kModule = "zornkit.screen_lifecycle";
constexpr zk::ModuleState state{kModule};

nb::object page_of(nb::handle page_id) { return state("page_by_id")(page_id); }

// ---- reload keys --------------------------------------------------------------------

bool page_wants_reload(nb::handle layout, nb::handle page_id) {
    zk::require_dict(layout, "layout");
    zk::require_str(page_id, "page_id");
    nb::object page = page_of(page_id);
    if (page.is_none() || !zk::truthy(page))
        return false;
    nb::object flag = zk::mapping_item(page, "reload_on_enter");
    if (flag.is_valid() && flag.ptr() == Py_True)
        return true;
    nb::object given = zk::mapping_item(page, "lifecycle");
    nb::object word = !given.is_valid() || !zk::truthy(given) ? nb::object(nb::str(""))
                                                          : zk::text_form(given).attr("strip")().attr("lower")();
    for (const char *accepted : {"reload", "reload_on_enter", "each_visit"})
        if (zk::is_text(word, accepted))
            return true;
    return false;
}

// ---- the page's registry entries ----------------------------------------------------------

// What belongs to the page being rebuilt: widgets under its inner frame, and the
// variables those widgets use or the page's previous rebuild registered.
struct PageWidgets {
    nb::str prefix;                       // inner frame path + "."
    nb::object var_names = nb::set();     // Tcl names of the page's variables
    std::vector<nb::object> recorded;     // variables registered by the last rebuild

    bool holds(nb::handle widget) const {
        if (!widget.ptr() || widget.is_none())
            return false;
        nb::object path = zk::checked(PyObject_Str(widget.ptr()));
        return PyUnicode_Check(path.ptr()) && zk::truthy(path.attr("startswith")(prefix));
    }
    bool owns_var(nb::handle var) const {
        for (const nb::object &r : recorded)
            if (r.ptr() == var.ptr())
                return true;
        nb::object name = zk::checked(PyObject_Str(var.ptr()));
        int has = PySet_Contains(var_names.ptr(), name.ptr());
        if (has < 0)
            zk::rethrow();
        return has == 1;
    }
};

// The Tcl variable a widget shows, by its options and the variable it keeps.
void note_vars(nb::handle widget, PageWidgets &page) {
    nb::object kept = tk::member(widget, "_zorn_var");
    if (kept.is_valid() && !kept.is_none())
        PySet_Add(page.var_names.ptr(), zk::checked(PyObject_Str(kept.ptr())).ptr());
    for (const char *option : {"textvariable", "variable"}) {
        tk::skip_tcl_errors([&] {
            nb::object name = zk::text_form(widget.attr("cget")(option));
            if (PyUnicode_GetLength(name.ptr()) > 0)
                PySet_Add(page.var_names.ptr(), name.ptr());
        });
    }
}

void collect(nb::handle widget, PageWidgets &page) {
    nb::object children = widget.attr("winfo_children")();
    Py_ssize_t n = PyList_Size(children.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object child = nb::borrow(PyList_GetItem(children.ptr(), i));
        note_vars(child, page);
        collect(child, page);
    }
}

nb::object host_member(nb::handle gui, const char *name) {
    nb::object m = tk::member(gui, name);
    return m.is_valid() && !m.is_none() ? m : nb::object();
}

std::vector<nb::object> keys_of(nb::handle map) {
    std::vector<nb::object> keys;
    nb::object list = zk::checked(PySequence_List(map.ptr()));
    for (Py_ssize_t i = 0; i < PyList_Size(list.ptr()); ++i)
        keys.push_back(nb::borrow(PyList_GetItem(list.ptr(), i)));
    return keys;
}

// Map registries whose value is a widget, or an entry holding it under `field`.
void prune_map(nb::handle gui, const char *name, const char *field, const PageWidgets &page,
               std::vector<nb::object> *dropped = nullptr) {
    nb::object map = host_member(gui, name);
    if (!map.is_valid() || !PyDict_Check(map.ptr()))
        return;
    for (const nb::object &key : keys_of(map)) {
        nb::object value = zk::mapping_item(map, key);
        if (!value.is_valid())
            continue;
        nb::object widget = value;
        if (field)
            widget = PyDict_Check(value.ptr()) ? zk::mapping_item(value, field) : nb::object();
        if (page.holds(widget)) {
            zk::discard(map, key);
            if (dropped)
                dropped->push_back(key);
        }
    }
}

// A list value keeps the items that `keep` accepts; an emptied one loses its key.
template <class Keep>
bool filter_list(nb::handle map, nb::handle key, nb::handle list, Keep &&keep) {
    nb::list kept;
    for (Py_ssize_t i = 0; i < PyList_Size(list.ptr()); ++i) {
        nb::object item = nb::borrow(PyList_GetItem(list.ptr(), i));
        if (keep(item))
            kept.append(item);
    }
    if (PyList_Size(kept.ptr()) == 0) {
        zk::discard(map, key);
        return true;
    }
    if (PyList_SetSlice(list.ptr(), 0, PyList_Size(list.ptr()), kept.ptr()) < 0)
        zk::rethrow();
    return false;
}

void prune_registries(nb::handle gui, nb::handle page_id, const PageWidgets &page) {
    nb::object vars = host_member(gui, "_component_vars");
    if (vars.is_valid() && PyDict_Check(vars.ptr())) {
        nb::object pages = host_member(gui, "_component_pages"), tabs = host_member(gui, "_component_tabs");
        for (const nb::object &key : keys_of(vars)) {
            nb::object list = zk::mapping_item(vars, key);
            if (!list.is_valid() || !PyList_Check(list.ptr()))
                continue;
            bool emptied = filter_list(vars, key, list, [&](nb::handle var) { return !page.owns_var(var); });
            if (!emptied)
                continue;
            // The key is bound nowhere any more: its page and tab go with it.
            if (pages.is_valid() && PyDict_Check(pages.ptr()))
                zk::discard(pages, key);
            if (tabs.is_valid() && PyDict_Check(tabs.ptr()))
                zk::discard(tabs, key);
        }
    }
    nb::object var_widgets = host_member(gui, "_component_var_widgets");
    if (var_widgets.is_valid() && PyDict_Check(var_widgets.ptr()))
        for (const nb::object &key : keys_of(var_widgets)) {
            nb::object list = zk::mapping_item(var_widgets, key);
            if (list.is_valid() && PyList_Check(list.ptr()))
                filter_list(var_widgets, key, list, [&](nb::handle w) { return !page.holds(w); });
        }

    prune_map(gui, "_widgets_by_id", nullptr, page);
    prune_map(gui, "_text_widgets", nullptr, page);
    prune_map(gui, "_label_widgets", nullptr, page);
    prune_map(gui, "_combo_widgets", nullptr, page);
    prune_map(gui, "_listbox_registry", "widget", page);
    prune_map(gui, "_progress_registry", "bar", page);
    std::vector<nb::object> trees;
    prune_map(gui, "_tree_registry", "tree", page, &trees);
    nb::object rows_cache = host_member(gui, "_tree_rows_cache");
    if (rows_cache.is_valid() && PyDict_Check(rows_cache.ptr()))
        for (const nb::object &key : trees)
            zk::discard(rows_cache, key);

    nb::object paneds = host_member(gui, "_paned_registry");
    if (paneds.is_valid() && PyList_Check(paneds.ptr())) {
        nb::list kept;
        for (Py_ssize_t i = 0; i < PyList_Size(paneds.ptr()); ++i) {
            nb::object entry = nb::borrow(PyList_GetItem(paneds.ptr(), i));
            if (!(PyDict_Check(entry.ptr()) && page.holds(zk::mapping_item(entry, "widget"))))
                kept.append(entry);
        }
        if (PyList_SetSlice(paneds.ptr(), 0, PyList_Size(paneds.ptr()), kept.ptr()) < 0)
            zk::rethrow();
    }
    for (const char *single : {"_combo_widget", "notebook"}) {
        nb::object widget = host_member(gui, single);
        if (widget.is_valid() && page.holds(widget))
            nb::setattr(gui, single, nb::none());
    }
    // What the snapshot application remembers refers to the old widgets.
    tk::forget_applied(gui);
    (void) page_id;
}

// Lengths of the variable lists before the rebuild, to tell what it adds.
nb::dict var_counts(nb::handle gui) {
    nb::dict counts;
    nb::object vars = host_member(gui, "_component_vars");
    if (!vars.is_valid() || !PyDict_Check(vars.ptr()))
        return counts;
    zk::for_each_entry(vars, [&](nb::handle k, nb::handle v) {
        if (PyList_Check(v.ptr()))
            counts[k] = nb::int_(PyList_Size(v.ptr()));
    });
    return counts;
}

// The variables the rebuild registered, kept per page for the next reload.
void record_rebuild(nb::handle gui, nb::handle page_id, nb::handle before) {
    nb::list added;
    nb::object vars = host_member(gui, "_component_vars");
    if (vars.is_valid() && PyDict_Check(vars.ptr())) {
        zk::for_each_entry(vars, [&](nb::handle k, nb::handle v) {
            if (!PyList_Check(v.ptr()))
                return;
            nb::object had = zk::mapping_item(before, k);
            Py_ssize_t from = had.is_valid() ? PyLong_AsSsize_t(had.ptr()) : 0;
            zk::for_each_in_list(v, [&](Py_ssize_t i, nb::handle var) {
                if (i >= from)
                    added.append(var);
            });
        });
    }
    nb::object records = host_member(gui, "_page_rebuild_vars");
    if (!records.is_valid() || !PyDict_Check(records.ptr())) {
        records = nb::dict();
        nb::setattr(gui, "_page_rebuild_vars", records);
    }
    if (PyDict_SetItem(records.ptr(), page_id.ptr(), added.ptr()) < 0)
        zk::rethrow();
}

// ---- the reload -----------------------------------------------------------------------------

void reload_page_widgets(nb::handle gui, nb::handle page_id) {
    zk::require_str(page_id, "page_id");
    nb::object inners = host_member(gui, "_page_inner");
    if (!inners.is_valid() || !zk::truthy(inners))
        return;
    nb::object inner = zk::mapping_item(inners, page_id);
    if (!inner.is_valid() || inner.is_none())
        return;
    nb::object page = page_of(page_id);
    if (page.is_none() || !zk::truthy(page))
        return;

    nb::object components = nb::dict();
    nb::object engine = host_member(gui, "engine");
    if (engine.is_valid() && tk::member(engine, "snapshot").is_valid()) {
        nb::object snap = engine.attr("snapshot")();
        zk::require_dict(snap, "snapshot");
        nb::object given = zk::mapping_item(snap, "components");
        if (given.is_valid() && !given.is_none() && zk::truthy(given))
            components = zk::require_dict(given, "components").attr("copy")();
    }

    PageWidgets owned;
    owned.prefix = nb::steal<nb::str>(PyUnicode_Concat(zk::checked(PyObject_Str(inner.ptr())).ptr(),
                                                       nb::str(".").ptr()));
    if (!owned.prefix.is_valid())
        zk::rethrow();
    nb::object records = host_member(gui, "_page_rebuild_vars");
    if (records.is_valid() && PyDict_Check(records.ptr())) {
        nb::object mine = zk::mapping_item(records, page_id);
        if (mine.is_valid() && PyList_Check(mine.ptr()))
            for (Py_ssize_t i = 0; i < PyList_Size(mine.ptr()); ++i)
                owned.recorded.push_back(nb::borrow(PyList_GetItem(mine.ptr(), i)));
    }
    collect(inner, owned);

    nb::object children = inner.attr("winfo_children")();
    nb::object list = zk::checked(PySequence_List(children.ptr()));
    for (Py_ssize_t i = 0; i < PyList_Size(list.ptr()); ++i) {
        nb::object child = nb::borrow(PyList_GetItem(list.ptr(), i));
        tk::skip_tcl_errors([&] { child.attr("destroy")(); });
    }
    tk::restart_child_names(inner);
    prune_registries(gui, page_id, owned);
    owned.recorded.clear();

    nb::dict before = var_counts(gui);
    gui.attr("_build_page_from_json")(inner, page, components);
    record_rebuild(gui, page_id, before);
    state("invalidate_element_registry")();
}

}  // namespace

// Public names, in this order: page_by_id and invalidate_element_registry (bound
// from spec_setup at load); page_wants_reload, reload_page_widgets.
NB_MODULE(screen_lifecycle, m) {
    zk::import_module("tkinter");
    nb::object spec_setup = zk::import_module("zornkit.spec_setup");
    m.attr("page_by_id") = spec_setup.attr("page_by_id");
    m.attr("invalidate_element_registry") = spec_setup.attr("invalidate_element_registry");

    m.def("page_wants_reload", &page_wants_reload, nb::arg("layout").none(), nb::arg("page_id").none(),
          "Whether the page asks to be rebuilt on every entry (reload_on_enter, or lifecycle reload / "
          "reload_on_enter / each_visit).");
    m.def("reload_page_widgets", &reload_page_widgets, nb::arg("gui").none(), nb::arg("page_id").none(),
          "Destroys the page's widgets and builds it again from the current spec with the engine's components.");
}
