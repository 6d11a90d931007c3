// zornkit.leaf_widget_builders: every native tk and ttk widget made from a widget
// node. This file holds the entry (mount_native_widget), its dispatch table and
// the module's public names; each widget family lives in a source of its own.
#include "native.h"

namespace nb = nanobind;

namespace leaf {

namespace {

struct Route {
    std::string_view type;
    Builder build;
};

// Tried in this order; the type name is compared exactly (untrimmed, case-sensitive).
const Route ROUTES[] = {
    {"layout.frame", build_frame},
    {"tk.Frame", build_frame},
    {"ttk.Frame", build_frame},
    {"tk.Label", build_tk_label},
    {"ttk.Label", build_ttk_label},
    {"tk.Message", build_message},
    {"tk.Button", build_tk_button},
    {"ttk.Button", build_ttk_button},
    {"tk.Entry", build_entry},
    {"ttk.Entry", build_entry},
    {"tk.Text", build_text},
    {"tk.Listbox", build_listbox},
    {"tk.Checkbutton", build_checkbutton},
    {"ttk.Checkbutton", build_checkbutton},
    {"tk.Radiobutton", build_radiobutton},
    {"ttk.Radiobutton", build_radiobutton},
    {"tk.Scale", build_scale},
    {"ttk.Scale", build_scale},
    {"tk.Spinbox", build_spinbox},
    {"ttk.Spinbox", build_spinbox},
    {"tk.LabelFrame", build_labelframe},
    {"ttk.LabelFrame", build_labelframe},
    {"tk.Scrollbar", build_scrollbar},
    {"ttk.Scrollbar", build_scrollbar},
    {"tk.PanedWindow", build_classic_paned},
    {"ttk.Panedwindow", build_themed_paned},
    {"tk.Menubutton", build_menubutton},
    {"tk.OptionMenu", build_optionmenu},
    {"ttk.Separator", build_separator},
    {"ttk.Progressbar", build_progressbar},
    {"ttk.Sizegrip", build_sizegrip},
    {"ttk.Treeview", build_treeview},
    {"ttk.Notebook", build_notebook},
    {"ttk.Combobox", build_combobox},
    {"ttk.LabeledScale", build_labeledscale},
};

}  // namespace

bool mount_native_widget(nb::handle gui, nb::handle parent, nb::handle item_arg, nb::handle comp_arg) {
    Native n;
    n.item = zk::require_dict(item_arg, "item");
    n.comp = zk::require_dict(comp_arg, "comp");
    n.gui = nb::borrow(gui);
    n.parent = nb::borrow(parent);

    nb::object widget = zk::lookup(n.item, "widget");
    n.type = widget.ptr() ? zk::text_form(widget) : zk::make_str("");
    n.type_name = zk::utf8_view(n.type);
    n.resolved = resolve_class(n.type);
    if (n.resolved.is_none() && n.type_name != "layout.frame")
        return false;

    nb::object props = zk::lookup(n.item, "props");
    nb::object pr = zk::is_empty(props) ? nb::object(nb::dict()) : nb::borrow(props);
    n.layout = zk::get_or(n.item, "layout", nb::none());
    n.ck = zk::text_unless_empty(zk::lookup(n.item, "component_key"), zk::key(""));
    n.cp = widget_props(pr);
    n.pr = nb::borrow<nb::dict>(pr);
    n.bg = nb::getattr(gui, zk::key("_bg"));
    n.fg = nb::getattr(gui, zk::key("_main_fg"));
    n.font = nb::getattr(gui, zk::key("font_btn"));
    n.cls = n.resolved.is_none() ? nb::object(zk::tk::tkinter().attr(zk::key("Frame"))) : nb::object(n.resolved[0]);

    for (const Route &route : ROUTES)
        if (n.type_name == route.type)
            return route.build(n);
    return build_generic(n);
}

}  // namespace leaf

// Public names, in this order: the props filter and its meta keys, the class
// resolution, the native builder, the type of a bound label's configure, then what each
// widget family adds.
NB_MODULE(leaf_widget_builders, m) {
    nb::list meta;
    for (const char *key : leaf::META_PROP_KEYS)
        meta.append(zk::make_str(key));
    m.attr(zk::key("_META_PROP_KEYS")) = nb::frozenset(meta);
    m.attr("_class_memo") = nb::none();  // filled by the class resolution at its first use

    m.def("_widget_props", &leaf::widget_props, nb::arg("pr").none(),
          "The Tk options of a props map: meta keys left out, enumerated option words normalised.");
    m.def("_resolve_class", &leaf::resolve_class, nb::arg("wtype").none(),
          "(class, name) of a tk. or ttk. widget class name, else None.");
    m.def("mount_native_widget", &leaf::mount_native_widget, nb::arg("gui").none(), nb::arg("parent").none(),
          nb::arg("item").none(), nb::arg("comp").none(),
          "Builds a native widget for the node; False when its type is no native widget.");

    m.attr("_NotedConfigure") = leaf::noted_configure_type();

    leaf::add_themed(m);
}
