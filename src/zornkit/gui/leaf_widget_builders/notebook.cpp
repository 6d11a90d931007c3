// Notebooks: one tab per entry of props.tabs, its widget nodes mounted into a
// content frame while gui._mount_tab_title names the tab, so that every
// component variable bound inside records the tab.
#include "trees.h"

namespace leaf {

namespace {

nb::list default_tabs() {
    return zk::make_list({zk::make_map({{"title", zk::str_value("子页A")}, {"widgets", nb::list()}}),
                          zk::make_map({{"title", zk::str_value("子页B")}, {"widgets", nb::list()}})});
}

}  // namespace

void mount_notebook(nb::handle gui, nb::handle parent, nb::handle item_arg, nb::handle comp_arg, nb::handle pr_arg,
                    nb::handle layout_arg) {
    zk::require_dict(item_arg, "item");
    nb::dict comp = zk::require_dict(comp_arg, "comp");
    nb::dict pr = zk::require_dict(pr_arg, "pr");
    nb::object layout = zk::require_dict_or_none(layout_arg, "layout");

    nb::object notebook = zk::tk::ttk().attr("Notebook")(parent);
    assembly_fn("apply_layout")(notebook, layout.is_valid() ? layout : nb::none());

    nb::object tabs = nb::borrow(zk::lookup(pr, "tabs"));
    if (!tabs.is_valid() || !zk::truthy(tabs))
        tabs = default_tabs();
    nb::object tab_bg = option_text(pr, "tab_bg", "#1a1a2e");
    nb::object mount = assembly_fn("mount_widget");
    nb::object resolve = zk::sibling("bar_presets").attr("resolve_widget_preset");

    zk::for_each_item(tabs, [&](nb::handle entry) {
        if (!PyDict_Check(entry.ptr()))
            return;
        nb::object title = text_or(entry, "title", "页");
        nb::object frame = zk::tk::ttk().attr("Frame")(notebook, nb::arg("padding") = zk::tk::option_value(zk::key("padding"), whole_or(entry, "padding", 8)));
        nb::object content = zk::tk::tkinter().attr("Frame")(frame, nb::arg("bg") = zk::tk::value(tab_bg));
        content.attr("pack")(nb::arg("fill") = "both", nb::arg("expand") = true);
        nb::object spec = nb::getattr(gui, "_layout");
        nb::handle found = PyDict_Check(spec.ptr()) ? zk::lookup(spec, "presets") : nb::handle();
        nb::object presets = found.ptr() && PyDict_Check(found.ptr()) ? nb::borrow(found) : nb::object(nb::dict());
        {
            // An inner notebook's tab gives the title of this tab back when it ends.
            HostMemberScope naming(gui, "_mount_tab_title", title, nb::none());
            nb::object widgets = zk::lookup(entry, "widgets");
            if (!zk::is_empty(widgets))
                zk::for_each_item(widgets, [&](nb::handle node) {
                    nb::object resolved = PyDict_Check(node.ptr()) ? resolve(node, presets) : nb::borrow(node);
                    mount(gui, content, resolved, comp);
                });
        }
        notebook.attr("add")(frame, nb::arg("text") = zk::tk::value(title));
    });

    // Its tabs count in what it asks for, and only pack gives it less: laid out
    // otherwise, it is held within what X draws once all are added.
    zk::tk::fit(notebook);
    nb::setattr(gui, "notebook", notebook);
    zk::tk::note_registration(gui, "notebook", nb::handle(), notebook);
    zk::tk::bind(notebook, zk::make_str("<<NotebookTabChanged>>"), nb::getattr(gui, "_on_notebook_tab_changed"));
}

void add_notebook(nb::module_ &m) {
    m.def("_mount_notebook", &mount_notebook, nb::arg("gui").none(), nb::arg("parent").none(), nb::arg("item").none(),
          nb::arg("comp").none(), nb::arg("pr").none(), nb::arg("layout").none(),
          "Builds a themed notebook with one tab per props.tabs entry (the tabs 子页A and 子页B by default).");
}

}  // namespace leaf
