// zornkit.spec_setup: the one current screen spec of the process, its loader
// pipeline and the page accessors.
#include "core/core.h"
#include "core/text_ops.h"

namespace nb = nanobind;

namespace {

// Loads a screen spec from JSON, runs it through the expansion stages of sibling modules and keeps
// the result as the current document of the process. The state lives in module attributes, not in
// C++ variables, so Python code that reads or replaces them works on the same state. init_layout
// checks and expands a document before installing it; get_screen_spec returns the installed one or
// triggers the first load. The page list accessors go through get_screen_spec, so they need no
// earlier call to the loader.
constexpr const char *kModule = "zornkit.spec_setup";

nb::object state(const char *name) { return zk::module_attr(kModule, name); }
void set_state(const char *name, nb::handle value) { zk::set_module_attr(kModule, name, value); }

nb::object os_path(const char *fn, nb::handle arg) { return zk::module_attr("os.path", fn)(arg); }

// The pages list of the current spec (loading the default file on first use).
nb::list current_pages();

// Basic frame of a freshly read document: an object with a non-empty list of
// pages, each an object with a non-blank id.
void check_frame(nb::handle doc) {
    // The order of the tests matters: the root must be a dict before the loader stores _path in
    // it, and pages must be a list before its size is read.
    if (!PyDict_Check(doc.ptr()))
        zk::raise_value_error("screen_spec.json 根必须是 object");
    nb::handle pages = zk::get(doc, "pages");
    if (!pages.ptr() || !PyList_Check(pages.ptr()) || PyList_Size(pages.ptr()) == 0)
        zk::raise_value_error("screen_spec.json 需要非空 pages 数组");
    Py_ssize_t n = PyList_Size(pages.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle page(PyList_GetItem(pages.ptr(), i));
        bool ok = PyDict_Check(page.ptr());
        if (ok) {
            nb::handle id = zk::get(page, "id");
            // Blankness is judged after trimming: with ids "home" and "  " the loop accepts index
            // 0 and raises for pages[1]. Two pages with equal ids pass; page_by_id then finds the
            // first.
            ok = id.ptr() && PyUnicode_GetLength(zk::trimmed_text(id).ptr()) > 0;
        }
        if (!ok)
            zk::raise_value_error("pages[" + std::to_string(i) + "] 需要非空 id");
    }
}

nb::tuple page_pair(nb::handle page) {
    nb::handle id = zk::get(page, "id"), title = zk::get(page, "title");
    if (!id.ptr())
        zk::raise_key_error(zk::make_str("id"));
    // check_frame does not look at title, so a page without one is first refused here, and that
    // one page fails the whole list of pairs.
    if (!title.ptr())
        zk::raise_key_error(zk::make_str("title"));
    return nb::make_tuple(zk::text_form(id), zk::text_form(title));
}

nb::list page_pairs(bool nav_only) {
    nb::list pages = current_pages(), out;
    for (nb::handle page : pages) {
        if (nav_only && zk::is_false_literal(zk::get(page, "nav_visible")))
            continue;
        out.append(page_pair(page));
    }
    return out;
}

}  // namespace

// ---- public functions ---------------------------------------------------------

nb::object get_screen_spec();

void maybe_export_slots_manifest(nb::handle layout) {
    // Stands outside the try block: a layout that is not a dict raises, while a failing export
    // does not.
    zk::require_dict(layout, "layout");
    nb::handle value = zk::get(layout, "export_slots_manifest");
    if (zk::is_empty(value))
        return;
    bool is_text = PyUnicode_Check(value.ptr());
    if (!zk::is_true_literal(value) && !is_text)
        return;  // numbers, lists and objects ask for nothing
    try {
        nb::handle spec_path = zk::get(layout, "_path");
        // The target is relative to the folder of the spec, not the working directory. With _path
        // "/app/ui/spec.json", true gives "/app/ui/slots_manifest.json" and "out/s.json" gives
        // "/app/ui/out/s.json".
        nb::object base = os_path("dirname", os_path("abspath", zk::text_form(spec_path.ptr() ? spec_path : nb::none())));
        nb::object join = zk::module_attr("os.path", "join");
        nb::object target = is_text ? join(base, value) : join(base, "slots_manifest.json");
        zk::sibling("binding_index").attr("export_slot_manifest")(target, layout);
    } catch (const nb::python_error &) {
        // A failed export never fails the load.
    }
}

nb::object init_layout(nb::handle path_arg) {
    // None counts as empty here; get_screen_spec relies on that to ask for the default file.
    nb::object path = zk::is_empty(path_arg) ? state("default_screen_spec_path")() : nb::borrow(path_arg);
    if (!zk::truthy(os_path("isfile", path)))
        zk::raise_file_not_found("找不到 GUI 布局文件: " + zk::text(path));

    nb::object doc = zk::read_json_file(path);
    check_frame(doc);
    // Stored before the stages run, and read again by the manifest hook, so a new document from
    // the profile merge has to carry it over. It holds the resolved path, while _layout_path keeps
    // the path as given.
    doc[nb::str("_path")] = os_path("realpath", path);

    // Expansion pipeline; only the profile merge may hand back a new document.
    doc = zk::sibling("document_presets").attr("apply_layout_profile")(doc);
    // The return values of these stages are dropped, so they must edit doc in place. The module
    // still holds the previous spec at this point; on first use, a stage that called
    // get_screen_spec would start another load.
    zk::sibling("document_unrolling").attr("resolve_layout_file_refs")(doc);
    zk::sibling("screen_blueprints").attr("expand_layout_pages")(doc);
    zk::sibling("document_unrolling").attr("expand_layout_dynamic")(doc);
    // Checks the expanded document before it is installed, so a refusal leaves the previous spec
    // current. Without the optional module the check is skipped.
    if (nb::object checks = zk::optional_sibling("document_checks"); checks.is_valid())
        checks.attr("validate_layout_or_raise")(doc);

    // Find both cache owners before installing, so a failed lookup cannot leave
    // their caches describing the previous spec.
    nb::object reset_keys = zk::sibling("key_whitelist").attr("reset_action_driver_keys_cache");
    nb::object reset_slots = zk::sibling("binding_index").attr("reset_binding_index_cache");

    set_state("_element_registry", nb::none());
    set_state("_layout", doc);
    set_state("_layout_path", path);  // recorded with the document it describes
    // Reset after _layout is replaced, so a cache refilled from the current spec reads the new
    // document.
    reset_keys();
    reset_slots();

    // The new spec is already current here, so an error from the design rules reaches the caller
    // without bringing the previous one back.
    if (nb::object tokens = zk::optional_sibling("style_tokens"); tokens.is_valid())
        tokens.attr("validate_design_rules")(doc);
    maybe_export_slots_manifest(doc);
    // Read back from the module, so the caller gets the current document even if a hook called
    // above replaced it.
    return state("_layout");
}

nb::object get_screen_spec() {
    nb::object layout = state("_layout");
    // None marks that nothing is loaded. A load that fails before installation leaves it so, and
    // the next call tries again.
    if (layout.is_none())
        return init_layout(nb::none());
    return layout;
}

nb::object layout_source_path() {
    // Called for its side effect: before the first load the path would still be None.
    get_screen_spec();
    return state("_layout_path");
}

namespace {
nb::list current_pages() {
    nb::object layout = get_screen_spec();
    nb::handle pages = zk::get(layout, "pages");
    // A missing or malformed pages value counts as no pages. Otherwise the live list is returned,
    // so appending to it would change the spec.
    if (!pages.ptr() || !PyList_Check(pages.ptr()))
        return nb::list();
    return nb::borrow<nb::list>(pages);
}
}  // namespace

nb::list gui_all_pages_tuples() { return page_pairs(false); }
nb::list gui_nav_pages_tuples() { return page_pairs(true); }

nb::object page_by_id(nb::handle pid) {
    nb::str wanted = zk::require_str(pid, "pid");
    for (nb::handle page : current_pages()) {
        nb::handle id = zk::get(page, "id");
        // Ids are compared as text, so pid "7" finds a page whose id is the number 7. The result
        // is the spec's own page, not a copy.
        if (id.ptr() && zk::text_form(id).equal(wanted))
            return nb::borrow(page);
    }
    return nb::none();
}

nb::list flatten_page_widgets(nb::handle page) {
    zk::require_dict(page, "page");
    nb::list out;
    nb::handle sections = zk::get(page, "sections");
    if (!sections.ptr() || !PyList_Check(sections.ptr()))
        return out;
    for (nb::handle section : nb::borrow<nb::list>(sections)) {
        if (!PyDict_Check(section.ptr()))
            continue;
        nb::handle widgets = zk::get(section, "widgets");
        if (!widgets.ptr() || !PyList_Check(widgets.ptr()))
            continue;
        nb::str section_id = zk::make_str(zk::text_of_key(section, "id"));
        nb::str section_title = zk::make_str(zk::text_of_key(section, "title"));
        for (nb::handle widget : nb::borrow<nb::list>(widgets)) {
            if (!PyDict_Check(widget.ptr()))
                continue;
            // The tags go into a deep copy, so the spec's widgets stay as they are. A section_id
            // or section_title already in the widget is overwritten.
            nb::object copy = zk::deep_copy(widget);
            copy[nb::str("section_id")] = section_id;
            copy[nb::str("section_title")] = section_title;
            out.append(copy);
        }
    }
    return out;
}

// Public names, in this order: the loader, the current spec, the page accessors,
// the manifest hook.
NB_MODULE(spec_setup, m) {
    // Bound at load: the module cannot work without the paths module.
    m.attr("default_screen_spec_path") = zk::import_module("zornkit.paths").attr("default_screen_spec_path");
    // These names must exist before the first accessor reads them.
    m.attr("_layout") = nb::none();
    m.attr("_layout_path") = nb::none();
    m.attr("_element_registry") = nb::none();

    m.def("init_layout", &init_layout, nb::arg("path") = nb::none(),
          "Load a screen spec file (the default file when no path is given) and make it current.");
    m.def("get_screen_spec", &get_screen_spec, "The current screen spec, loading the default file on first use.");
    m.def("layout_source_path", &layout_source_path, "The path the current spec was loaded from.");
    m.def("flatten_page_widgets", &flatten_page_widgets, nb::arg("page"),
          "Deep copies of a page's top-level section widgets, tagged with section_id and section_title.");
    m.def("gui_all_pages_tuples", &gui_all_pages_tuples, "(id, title) of every page, in spec order.");
    m.def("gui_pages_tuples", &gui_all_pages_tuples, "(id, title) of every page, in spec order.");
    m.def("gui_nav_pages_tuples", &gui_nav_pages_tuples, "(id, title) of the pages shown in the navigation list.");
    m.def("page_by_id", &page_by_id, nb::arg("pid"), "The first page whose id has this text form, or None.");
    m.def("_maybe_export_slots_manifest", &maybe_export_slots_manifest, nb::arg("layout"));
}
