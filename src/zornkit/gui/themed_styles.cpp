// zornkit.themed_styles: applies the screen spec's ttk_styles section (theme,
// style options, state maps) to Tk's themed widget styles on the default root.
// Each Tk error skips only the step it came from.
#include "core/core.h"
#include "core/tk_glue.h"

namespace nb = nanobind;

namespace {

// A missing or empty section counts as an empty map; any other non-map value
// fails on its .items(), as a map would be read.
nb::object entries_of(nb::handle section) {
    if (zk::is_empty(section))
        return nb::list();
    return section.attr("items")();
}

nb::object apply_ttk_styles_from_layout(nb::handle layout) {
    if (!PyDict_CheckExact(layout.ptr()))
        zk::raise_arg_type("layout", "a dict", layout);
    nb::object section = nb::borrow(zk::lookup(layout, "ttk_styles"));
    if (!section.is_valid() || !PyDict_Check(section.ptr()))
        return nb::none();
    nb::object style = zk::module_attr("tkinter.ttk", "Style")();

    nb::object theme = nb::borrow(zk::lookup(section, "theme_use"));
    if (!zk::is_empty(theme))
        zk::tk::skip_tcl_errors([&] { style.attr("theme_use")(zk::tk::value(zk::text_form(theme))); });

    nb::object configure = style.attr("configure");
    zk::for_each_item(entries_of(zk::lookup(section, "configure")), [&](nb::handle pair) {
        nb::object name = pair[0], options = pair[1];
        if (!PyDict_Check(options.ptr()))
            return;
        nb::dict kwargs;
        zk::for_each_item(options.attr("items")(), [&](nb::handle option) {
            kwargs[zk::text_form(option[0])] = option[1];
        });
        zk::tk::skip_tcl_errors([&] { configure(zk::tk::value(zk::text_form(name)), **zk::tk::options(kwargs)); });
    });

    nb::object map = style.attr("map");
    zk::for_each_item(entries_of(zk::lookup(section, "map")), [&](nb::handle pair) {
        nb::object name = pair[0], fields = pair[1];
        if (!PyDict_Check(fields.ptr()))
            return;
        nb::str style_name = zk::text_form(name);
        zk::for_each_item(fields.attr("items")(), [&](nb::handle field) {
            nb::object option = field[0], pairs = field[1];
            if (!PyList_Check(pairs.ptr()))
                return;
            // Each state's value is an option value of its own: a size among them is clamped.
            nb::str option_name = zk::text_form(option);
            nb::list mapped;
            zk::for_each_item(pairs, [&](nb::handle item) {
                if ((PyList_Check(item.ptr()) || PyTuple_Check(item.ptr())) && PySequence_Size(item.ptr()) >= 2)
                    mapped.append(nb::make_tuple(zk::text_form(item[0]),
                                                 zk::tk::option_value(option_name, zk::text_form(item[1]))));
            });
            if (PyList_Size(mapped.ptr()) == 0)
                return;
            nb::dict kwargs;
            kwargs[option_name] = mapped;
            zk::tk::skip_tcl_errors([&] { map(zk::tk::value(style_name), **zk::tk::options(kwargs)); });
        });
    });
    return style;
}

}  // namespace

// Public names: the one function.
NB_MODULE(themed_styles, m) {
    // Loading the module loads the host's Tk binding and its themed widgets.
    zk::import_module("tkinter");
    zk::import_module("tkinter.ttk");
    m.def("apply_ttk_styles_from_layout", &apply_ttk_styles_from_layout, nb::arg("layout").none(),
          "Apply the spec's ttk_styles (theme_use, configure, map) to the default root's ttk styles; "
          "the style object, or None without a ttk_styles map.");
}
