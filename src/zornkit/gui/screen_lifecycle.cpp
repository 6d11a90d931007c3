// zornkit.screen_lifecycle: pages that are built afresh every time they are
// entered. `page_wants_reload` reads a page's reload keys from the current
// screen spec; `reload_page_widgets` destroys the content of the page's inner
// frame and builds the page again with the engine's current component values.
//
// A rebuild registers its widgets and variables again, so before it the host's
// registries lose what the page's last build registered (noted per page while
// it was built); entries of other pages stay, and nothing else is read.
#include "core/core.h"
#include "core/tk_glue.h"

#include <optional>
#include <utility>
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

nb::object host_member(nb::handle gui, zk::KeyName name) {
    nb::object m = tk::member(gui, name);
    return m.is_valid() && !m.is_none() ? m : nb::object();
}

// The host's registries as the records name them, each read once per prune:
// the page's records name a handful of members, hundreds of times over.
class Owners {
public:
    explicit Owners(nb::handle gui) : gui_(gui) {}

    nb::handle of(nb::handle name) {
        for (const auto &[known, owner] : read_)
            if (known.is(name))
                return owner;
        read_.emplace_back(nb::borrow(name), zk::optional_attr(gui_, name));
        return read_.back().second;
    }

    void set(nb::handle name, nb::handle value) {
        nb::setattr(gui_, name, value);
        for (auto &[known, owner] : read_)
            if (known.is(name))
                owner = nb::borrow(value);
    }

private:
    nb::handle gui_;
    std::vector<std::pair<nb::object, nb::object>> read_;
};

// Removes the first item of the list that is `value` itself; true when one was.
bool remove_item(nb::handle list, nb::handle value) {
    for (Py_ssize_t i = 0; i < PyList_Size(list.ptr()); ++i)
        if (PyList_GetItem(list.ptr(), i) == value.ptr())
            return PyList_SetSlice(list.ptr(), i, i + 1, nullptr) == 0 || (zk::rethrow(), false);
    return false;
}

// Whether `value` is the variable the host's radio group `key` holds.
bool radio_group_var(Owners &owners, nb::handle key, nb::handle value) {
    nb::handle groups = owners.of(zk::key("_radio_groups"));
    if (!groups.is_valid() || !PyDict_Check(groups.ptr()))
        return false;
    return zk::lookup_borrowed(groups, key).ptr() == value.ptr();
}

// Takes out of the host's registries what the page's last build registered
// (tk::note_registration), entry by entry: a map entry or a single widget
// member only while it still holds the object registered, one item of a list
// by identity. A key whose variables are all gone loses its page and tab too.
// Radio groups stay, with their variables: rebuilt buttons take them again.
void prune_page(nb::handle gui, nb::handle page_id) {
    nb::object records = host_member(gui, "_page_registrations");
    if (!records.is_valid() || !PyDict_Check(records.ptr()))
        return;
    nb::object noted = zk::mapping_item(records, page_id);
    zk::discard(records, page_id);
    if (!noted.is_valid() || !PyList_Check(noted.ptr()))
        return;
    Owners owners(gui);
    zk::for_each_in_list(noted, [&](nb::handle record) {
        if (!PyTuple_Check(record.ptr()) || PyTuple_Size(record.ptr()) != 3)
            return;
        nb::object name = nb::borrow(PyTuple_GetItem(record.ptr(), 0));
        nb::object key = nb::borrow(PyTuple_GetItem(record.ptr(), 1));
        nb::object value = nb::borrow(PyTuple_GetItem(record.ptr(), 2));
        nb::handle owner = owners.of(name);
        if (!owner.is_valid() || owner.is_none())
            return;
        if (key.is_none()) {
            if (PyList_Check(owner.ptr()))
                remove_item(owner, value);
            else if (owner.ptr() == value.ptr())
                owners.set(name, nb::none());
            return;
        }
        if (!PyDict_Check(owner.ptr()))
            return;
        nb::object held = zk::mapping_item(owner, key);
        if (!held.is_valid())
            return;
        bool vars = zk::is_text(name, "_component_vars");
        if (vars && radio_group_var(owners, key, value))
            return;  // a radio group's variable outlives the page
        if (vars || zk::is_text(name, "_component_var_widgets")) {
            if (!PyList_Check(held.ptr()) || !remove_item(held, value))
                return;
            if (PyList_Size(held.ptr()) > 0)
                return;
            zk::discard(owner, key);
            if (!vars)
                return;
            // The key is bound nowhere any more: its page and tab go with it.
            for (nb::handle member : {zk::key("_component_pages"), zk::key("_component_tabs")}) {
                nb::handle map = owners.of(member);
                if (map.is_valid() && PyDict_Check(map.ptr()))
                    zk::discard(map, key);
            }
            return;
        }
        if (held.ptr() != value.ptr())
            return;  // registered again elsewhere since
        zk::discard(owner, key);
        if (zk::is_text(name, "_tree_registry")) {
            nb::handle rows_cache = owners.of(zk::key("_tree_rows_cache"));
            if (rows_cache.is_valid() && PyDict_Check(rows_cache.ptr()))
                zk::discard(rows_cache, key);
        }
    });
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

    nb::object children = inner.attr("winfo_children")();
    nb::object list = zk::checked(PySequence_List(children.ptr()));
    for (Py_ssize_t i = 0; i < PyList_Size(list.ptr()); ++i) {
        nb::object child = nb::borrow(PyList_GetItem(list.ptr(), i));
        tk::skip_tcl_errors([&] { child.attr("destroy")(); });
    }
    tk::restart_child_names(inner);
    prune_page(gui, page_id);

    {
        // The rebuild's registrations are noted under the page, also for a host
        // that keeps no page id of its own while it builds.
        nb::object mounting = tk::member(gui, "_mount_page_id");
        std::optional<tk::HostMemberScope> naming;
        if (mounting.is_valid() && mounting.is_none())
            naming.emplace(gui, "_mount_page_id", page_id, nb::none());
        gui.attr("_build_page_from_json")(inner, page, components);
    }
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
