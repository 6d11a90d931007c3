// zornkit.container_builders: the container widgets of the GUI (scroll canvas,
// paned windows, drawing canvas, formula tree) and, under its public name, the
// load-time rewrite of the five layout compounds into nodes of those container
// types. The rewrite lives with the documents (specdoc): the loader reaches it
// here by name, and loading this module brings no Tk module along; the
// builders import Tk and widget_assembly when they run.
#include "core/core.h"
#include "core/tk_glue.h"
#include "specdoc/specdoc.h"

namespace nb = nanobind;
using zk::bool_value;
using zk::int_value;
using zk::make_map;
using zk::str_value;

namespace {

namespace tk = zk::tk;

nb::object assembly(const char *name) { return zk::sibling("widget_assembly").attr(name); }

// Text form of props[key] when present (None included), else the fallback.
nb::object prop_text(nb::handle props, const char *key, nb::handle fallback) {
    nb::object value = zk::lookup(props, key);
    return value.ptr() ? nb::object(zk::text_form(value)) : nb::borrow(fallback);
}

// Whole number of props[key] when present, else the fallback.
nb::object prop_whole(nb::handle props, const char *key, long fallback) {
    nb::object value = zk::lookup(props, key);
    return value.ptr() ? zk::to_int_finite(value) : int_value(fallback);
}

// str(item.id) when it counts as true, else the fallback.
nb::object node_id_or(nb::handle item, nb::handle fallback) {
    nb::str id = zk::text_unless_empty(zk::lookup(item, "id"));
    return PyUnicode_GetLength(id.ptr()) > 0 ? nb::object(id) : nb::borrow(fallback);
}

struct Args {
    nb::dict item, comp, pr;
    nb::object layout;  // a dict or None
};

Args check_args(nb::handle item, nb::handle comp, nb::handle pr, nb::handle layout) {
    Args a;
    a.item = zk::require_dict(item, "item");
    a.comp = zk::require_dict(comp, "comp");
    a.pr = zk::require_dict(pr, "pr");
    nb::object given = zk::require_dict_or_none(layout, "layout");
    a.layout = given.is_valid() ? given : nb::none();
    return a;
}

void mount_children(nb::handle gui, nb::handle parent, nb::handle node, nb::handle comp) {
    nb::object children = zk::lookup(node, "children");
    if (zk::is_empty(children))
        return;
    nb::object mount = assembly("mount_widget");
    zk::for_each_item(children, [&](nb::handle child) { mount(gui, parent, child, comp); });
}

// <Configure> of a scroll canvas or its inner frame: the scroll region follows
// the content and the inner frame the canvas width.
void scroll_sync(nb::handle canvas, nb::handle window, nb::handle /*_e*/) {
    tk::fit_window_item(canvas, window);
    canvas.attr(zk::key("configure"))(nb::arg("scrollregion") = canvas.attr(zk::key("bbox"))("all"));
    tk::skip_tcl_errors([&] { canvas.attr(zk::key("itemconfigure"))(window, nb::arg("width") = canvas.attr(zk::key("winfo_width"))()); });
}

// Whether the paned window has a sash `index` (n panes have n - 1 sashes).
bool has_sash(nb::handle pw, nb::handle index) {
    Py_ssize_t panes = -1;
    tk::skip_tcl_errors([&] {
        panes = PyObject_Length(pw.attr(zk::key("panes"))().ptr());
        if (panes < 0)
            zk::rethrow();
    });
    long at = nb::cast<long>(index);
    return at >= 0 && at < panes - 1;
}

// <ButtonRelease-1> of a paned window with a persisted sash: the sash position
// goes into the engine. A window without that sash writes nothing (reading it
// would answer 0 and wipe the saved position).
void release(nb::handle gui, nb::handle pw, nb::handle key, nb::handle index, nb::handle /*_e*/) {
    if (tk::suppressed(gui))
        return;
    if (!has_sash(pw, index))
        return;
    nb::object position = nb::int_(nb::cast<long>(assembly("_pw_sash_get")(pw, index)));
    tk::GuiLock hold(gui);
    nb::dict values;
    values[key] = position;
    tk::merge(gui, values);
}

nb::str orient_of(nb::handle pr) {
    nb::object given = prop_text(pr, "orient", str_value("horizontal")).attr(zk::key("lower"))();
    return zk::make_str(zk::is_text(given, "horizontal") ? "horizontal" : "vertical");
}

// The whole number of pane_layout[key], else the fallback.
nb::object pane_whole(nb::handle pane_layout, const char *key, nb::handle fallback) {
    nb::object value = zk::lookup(pane_layout, key);
    return zk::to_int_finite(value.ptr() ? value : fallback);
}

// A host member may be replaced by a canvas only when it holds nothing or a widget.
void refuse_host_member(nb::handle gui, nb::handle name) {
    nb::object held = tk::member(gui, name);
    if (!held.is_valid() || held.is_none())
        return;
    int widget = PyObject_IsInstance(held.ptr(), tk::tkinter().attr(zk::key("Widget")).ptr());
    if (widget < 0)
        zk::rethrow();
    if (!widget)
        zk::raise_value_error({"register_as ", zk::quoted_form(name), " names a host member that is not a widget"});
}

// Module attributes made at their first use: `tk` and `ttk` are imported only
// when something asks for them, so loading the module for the rewrite alone
// loads no Tk module.
nb::object module_getattr(nb::handle name) {
    if (zk::is_text(name, "tk"))
        return tk::tkinter();
    if (zk::is_text(name, "ttk"))
        return tk::ttk();
    zk::raise(PyExc_AttributeError, {"module 'zornkit.container_builders' has no attribute ", zk::literal(name)});
}

}  // namespace

// ---- public functions ---------------------------------------------------------

void register_paned(nb::handle gui, nb::handle pw, nb::handle pr_arg, nb::handle comp_arg) {
    nb::dict pr = zk::require_dict(pr_arg, "pr");
    nb::dict comp = zk::require_dict(comp_arg, "comp");
    nb::str key = zk::text_unless_empty(zk::lookup(pr, "sash_key"));
    if (PyUnicode_GetLength(key.ptr()) == 0)
        key = zk::text_unless_empty(zk::lookup(pr, "component_key"));
    bool keyed = PyUnicode_GetLength(key.ptr()) > 0;
    nb::object index = prop_whole(pr, "sash_index", 0);

    nb::object initial = zk::get_or(pr, "initial_sash", nb::none());
    if (initial.is_none() && keyed) {
        nb::object stored = zk::lookup(comp, key);
        initial = stored.ptr() ? nb::borrow(stored) : nb::none();
    }
    if (!initial.is_none()) {
        nb::object position;
        try {
            position = zk::to_int_finite(initial);
        } catch (nb::python_error &e) {
            // A position that is no number leaves the sash where Tk put it.
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError))
                throw;
        }
        if (position.is_valid())
            assembly("_pw_sash_set")(pw, index, position);
    }
    if (!keyed)
        return;

    nb::object registry = tk::member(gui, "_paned_registry");
    if (!registry.is_valid() || registry.is_none()) {
        registry = nb::list();
        nb::setattr(gui, "_paned_registry", registry);
    }
    nb::object entry = make_map({{"widget", nb::borrow(pw)}, {"component_key", key}, {"sash_index", index}});
    registry.attr(zk::key("append"))(entry);
    tk::note_registration(gui, "_paned_registry", nb::handle(), entry);
    nb::object handler = tk::callback(nb::cpp_function(&release, nb::name("_release"), nb::arg("gui").none(),
                                                       nb::arg("pw").none(), nb::arg("key").none(),
                                                       nb::arg("index").none(), nb::arg("_e").none() = nb::none()),
                                      {gui, pw, key, index});
    tk::bind(pw, zk::make_str("<ButtonRelease-1>"), handler);
}

void mount_scroll_canvas(nb::handle gui, nb::handle parent, nb::handle item, nb::handle comp, nb::handle pr,
                         nb::handle layout) {
    Args a = check_args(item, comp, pr, layout);
    nb::object tkinter = tk::tkinter();
    nb::object bg = prop_text(a.pr, "bg", nb::getattr(gui, zk::key("_bg")));

    nb::object outer = tkinter.attr(zk::key("Frame"))(parent, nb::arg("bg") = tk::value(bg));
    nb::object outer_layout = zk::truthy(a.layout) ? a.layout
                                                   : nb::object(make_map({{"fill", str_value("both")}, {"expand", bool_value(true)}}));
    assembly("finalize_widget")(gui, outer, a.item, outer_layout);

    nb::object canvas = tkinter.attr(zk::key("Canvas"))(outer, nb::arg("bg") = tk::value(bg), nb::arg("highlightthickness") = 0,
                                               nb::arg("borderwidth") = 0);
    canvas.attr(zk::key("pack"))(nb::arg("side") = "left", nb::arg("fill") = "both", nb::arg("expand") = true);
    // It fills its frame, which is held within the sides alone (a classic frame).
    tk::guard(canvas);
    nb::object bar = tk::ttk().attr(zk::key("Scrollbar"))(outer, nb::arg("orient") = "vertical",
                                                 nb::arg("command") = canvas.attr(zk::key("yview")));
    bar.attr(zk::key("pack"))(nb::arg("side") = "right", nb::arg("fill") = "y");
    canvas.attr(zk::key("configure"))(nb::arg("yscrollcommand") = bar.attr(zk::key("set")));

    nb::object inner = tkinter.attr(zk::key("Frame"))(canvas, nb::arg("bg") = tk::value(bg));
    // Never as wide as the content at first: a label of thousands of characters
    // would ask for a window wider than an X pixmap may be.
    nb::object window = canvas.attr(zk::key("create_window"))(0, 0, nb::arg("window") = inner, nb::arg("anchor") = "nw",
                                                              nb::arg("width") = canvas.attr(zk::key("winfo_reqwidth"))());
    tk::show_items_when_mapped(canvas);
    assembly("register_widget_by_id")(gui, node_id_or(a.item, str_value("scroll_inner")), inner);

    nb::object handler = tk::callback(nb::cpp_function(&scroll_sync, nb::name("_sync"), nb::arg("canvas").none(),
                                                       nb::arg("window").none(), nb::arg("_e").none() = nb::none()),
                                      {canvas, window});
    tk::bind(inner, zk::make_str("<Configure>"), handler);
    tk::bind(canvas, zk::make_str("<Configure>"), handler);
    mount_children(gui, inner, a.item, a.comp);
}

void mount_paned(nb::handle gui, nb::handle parent, nb::handle item, nb::handle comp, nb::handle pr,
                 nb::handle layout, bool ttk_mode) {
    Args a = check_args(item, comp, pr, layout);
    nb::object tkinter = tk::tkinter();
    nb::str orient = orient_of(a.pr);
    long wrap_height = nb::cast<long>(prop_whole(a.pr, "wrap_height", 0));
    nb::object minsize = prop_whole(a.pr, "minsize", 50);
    nb::object bg = nb::getattr(gui, zk::key("_bg"));
    nb::object fill_parent = make_map({{"fill", str_value("both")}, {"expand", bool_value(true)}});

    nb::object pw;
    if (ttk_mode) {
        nb::object holder = nb::borrow(parent);
        if (wrap_height > 0) {
            nb::object height = tk::option_value(zk::key("height"), nb::int_(wrap_height));
            holder = tkinter.attr(zk::key("Frame"))(parent, nb::arg("height") = height);
            holder.attr(zk::key("pack_propagate"))(false);
            assembly("finalize_widget")(gui, holder, a.item);
        }
        pw = tk::ttk().attr(zk::key("Panedwindow"))(holder, nb::arg("orient") = orient);
        // Packed as every widget of a page is, after those mounted before it in the same parent.
        assembly("apply_layout")(pw, fill_parent);
    } else {
        pw = tkinter.attr(zk::key("PanedWindow"))(parent, nb::arg("orient") = orient, nb::arg("sashrelief") = "raised",
                                         nb::arg("bg") = tk::value(bg));
        if (wrap_height > 0)
            assembly("apply_layout")(pw, fill_parent);
        else
            assembly("finalize_widget")(gui, pw, a.item);
    }

    nb::object children = zk::lookup(a.item, "children");
    if (zk::is_empty(children)) {
        if (!ttk_mode) {
            auto demo = [&](const char *bg_key, const char *bg_default, const char *text_key, const char *text_default) {
                nb::object pane_bg = prop_text(a.pr, bg_key, str_value(bg_default));
                nb::object pane = tkinter.attr(zk::key("Frame"))(pw, nb::arg("bg") = tk::value(pane_bg));
                nb::object label = tkinter.attr(zk::key("Label"))(pane, nb::arg("text") = tk::value(prop_text(a.pr, text_key, str_value(text_default))),
                                                         nb::arg("bg") = tk::value(pane_bg));
                label.attr(zk::key("pack"))(nb::arg("expand") = true);
                tk::add_pane(pw, pane, minsize);
            };
            demo("left_bg", "#f4e8dc", "left_text", "左");
            demo("right_bg", "#dce8f4", "right_text", "右");
        }
    } else {
        nb::object mount = assembly("mount_widget");
        zk::for_each_item(children, [&](nb::handle entry) {
            if (!PyDict_Check(entry.ptr()))
                return;
            nb::object given = zk::lookup(entry, "layout");
            nb::object pane_layout = zk::is_empty(given) ? nb::object(nb::dict()) : nb::borrow(given);
            nb::object pane_min = pane_whole(pane_layout, "minsize", minsize);
            nb::object weight = pane_whole(pane_layout, "weight", int_value(1));
            nb::object pane;
            if (ttk_mode) {
                pane = tk::ttk().attr(zk::key("Frame"))(pw);
                pw.attr(zk::key("add"))(pane, nb::arg("weight") = weight);
            } else {
                nb::object props = zk::lookup(entry, "props");
                nb::object pane_bg = props.ptr() && PyDict_Check(props.ptr()) ? prop_text(props, "bg", bg) : bg;
                pane = tkinter.attr(zk::key("Frame"))(pw, nb::arg("bg") = tk::value(pane_bg));
                tk::add_pane(pw, pane, pane_min);
            }
            nb::object pane_children = zk::lookup(entry, "children");
            if (!zk::is_empty(pane_children))
                zk::for_each_item(pane_children, [&](nb::handle child) { mount(gui, pane, child, a.comp); });
        });
    }

    register_paned(gui, pw, a.pr, a.comp);
    nb::object name = prop_text(a.pr, "register_as", str_value(""));
    if (zk::is_text(name, "paned"))
        nb::setattr(gui, "paned", pw);
    else if (zk::is_text(name, "ttk_pw"))
        nb::setattr(gui, "ttk_pw", pw);
}

void mount_canvas_draw(nb::handle gui, nb::handle parent, nb::handle item, nb::handle comp, nb::handle pr,
                       nb::handle layout) {
    Args a = check_args(item, comp, pr, layout);
    nb::object resolve = zk::sibling("command_wiring").attr(zk::key("resolve_widget_command"));
    nb::object name = prop_text(a.pr, "register_as", str_value("cv"));
    refuse_host_member(gui, name);
    nb::object tkinter = tk::tkinter();

    nb::object frame = tkinter.attr(zk::key("Frame"))(parent, nb::arg("bg") = tk::value(nb::getattr(gui, zk::key("_bg"))));
    assembly("finalize_widget")(gui, frame, a.item);
    nb::object bar = tkinter.attr(zk::key("Scrollbar"))(frame, nb::arg("orient") = "vertical");
    nb::object width = prop_whole(a.pr, "canvas_width", 220);
    nb::object height = prop_whole(a.pr, "canvas_height", 110);
    // Sizes as every option hands them to Tk: within what X draws.
    nb::object canvas = tkinter.attr(zk::key("Canvas"))(frame, nb::arg("width") = tk::option_value(zk::key("width"), width),
                                               nb::arg("height") = tk::option_value(zk::key("height"), height),
                                               nb::arg("bg") = tk::value(prop_text(a.pr, "bg", str_value("#ffffff"))),
                                               nb::arg("highlightthickness") =
                                                   tk::option_value(zk::key("highlightthickness"), prop_whole(a.pr, "highlightthickness", 1)),
                                               nb::arg("yscrollcommand") = bar.attr(zk::key("set")));
    bar.attr(zk::key("configure"))(nb::arg("command") = canvas.attr(zk::key("yview")));
    canvas.attr(zk::key("pack"))(nb::arg("side") = "left");
    // Its size and border together may still ask for more than X draws.
    tk::fit(canvas);
    bar.attr(zk::key("pack"))(nb::arg("side") = "right", nb::arg("fill") = "y");

    nb::object region = zk::lookup(a.pr, "scroll_region");
    nb::object bounds;
    if (region.ptr() && (PyList_Check(region.ptr()) || PyTuple_Check(region.ptr())) &&
        PySequence_Size(region.ptr()) >= 4)
        bounds = zk::checked(PySequence_Tuple(zk::checked(PySequence_GetSlice(region.ptr(), 0, 4)).ptr()));
    else
        bounds = nb::make_tuple(0, 0, width, height);
    canvas.attr(zk::key("configure"))(nb::arg("scrollregion") = tk::value(bounds));

    nb::object lines = zk::lookup(a.pr, "draw_lines");
    if (!zk::is_empty(lines))
        zk::for_each_item(lines, [&](nb::handle line) {
            if (!PyDict_Check(line.ptr()))
                return;
            canvas.attr(zk::key("create_line"))(prop_whole(line, "x1", 0), prop_whole(line, "y1", 0), prop_whole(line, "x2", 100),
                                       prop_whole(line, "y2", 100),
                                       nb::arg("fill") = tk::value(prop_text(line, "fill", str_value("#0078d4"))),
                                       nb::arg("width") = tk::option_value(zk::key("width"), prop_whole(line, "width", 2)));
        });

    nb::setattr(gui, name, canvas);
    nb::object canvas_id = node_id_or(a.item, name);
    assembly("register_widget_by_id")(gui, canvas_id, canvas);

    nb::object custom = zk::lookup(a.item, "draw_button");
    if (custom.ptr() && PyDict_Check(custom.ptr())) {
        nb::dict node = zk::new_dict(custom);
        if (!zk::has_key(node, "widget"))
            zk::put(node, "widget", str_value("tk.Button"));
        assembly("mount_widget")(gui, parent, node, a.comp);
        return;
    }
    nb::object wanted = zk::lookup(a.pr, "draw_button");
    if (wanted.ptr() && !zk::truthy(wanted))
        return;
    nb::object command = zk::lookup(a.item, "command");
    nb::object action = zk::is_empty(command) ? nb::object(make_map({{"type", str_value("canvas_draw")},
                                                                     {"canvas_id", canvas_id},
                                                                     {"count_key", str_value("canvas_draws")}}))
                                              : nb::borrow(command);
    nb::dict command_node = zk::new_dict(a.item);
    zk::put(command_node, "command", action);
    nb::object callback = resolve(gui, command_node);
    nb::dict options = make_map({{"text", prop_text(a.pr, "draw_button_text", str_value("Canvas 再画线"))},
                                 {"font", nb::getattr(gui, zk::key("font_btn"))}});
    if (!callback.is_none())
        zk::put(options, "command", callback);
    nb::object button = tk::call_kw(tkinter.attr(zk::key("Button")), nb::make_tuple(parent), tk::options(options));
    // Placed as every widget of a page is, beside the nodes packed into the same parent.
    assembly("apply_layout")(button, make_map({{"anchor", str_value("w")}}));
}

bool mount_layout_widget(nb::handle gui, nb::handle parent, nb::handle item_arg, nb::handle comp_arg) {
    if (!zk::is_dict(item_arg))
        zk::require_dict(item_arg, "item");  // raises
    if (!zk::is_dict(comp_arg))
        zk::require_dict(comp_arg, "comp");
    // Every node is offered here first and nearly all decline: a widget type
    // held as plain text is read where it stands, with nothing made for it.
    nb::handle held = zk::lookup_borrowed(item_arg, "widget");
    if (!held.ptr() || (PyUnicode_CheckExact(held.ptr()) && !zk::starts_with(held, "layout.")))
        return false;
    nb::str type = zk::text_form(nb::borrow(held));
    if (!zk::starts_with(type, "layout."))
        return false;
    nb::dict item = nb::borrow<nb::dict>(item_arg), comp = nb::borrow<nb::dict>(comp_arg);
    nb::object given = zk::lookup(item, "props");
    nb::object pr = zk::is_empty(given) ? nb::object(nb::dict()) : nb::borrow(given);
    nb::object layout = zk::get_or(item, "layout", nb::none());
    if (zk::is_text(type, "layout.scroll_canvas"))
        mount_scroll_canvas(gui, parent, item, comp, pr, layout);
    else if (zk::is_text(type, "layout.paned"))
        mount_paned(gui, parent, item, comp, pr, layout, false);
    else if (zk::is_text(type, "layout.ttk_paned"))
        mount_paned(gui, parent, item, comp, pr, layout, true);
    else if (zk::is_text(type, "layout.canvas_draw"))
        mount_canvas_draw(gui, parent, item, comp, pr, layout);
    else if (zk::is_text(type, "layout.formula_tree"))
        zk::sibling("leaf_widget_builders").attr(zk::key("mount_formula_tree_classic"))(gui, parent, item, comp);
    else
        return false;
    return true;
}

// Public names, in this order: the Tk modules the builders use (`tk`, `ttk`,
// imported at their first use through the module's __getattr__), the builders,
// then the load-time rewrite of the layout compounds.
NB_MODULE(container_builders, m) {
    m.def("__getattr__", &module_getattr, nb::arg("name").none());
    m.def("mount_layout_widget", &mount_layout_widget, nb::arg("gui").none(), nb::arg("parent").none(),
          nb::arg("item").none(), nb::arg("comp").none(),
          "Builds a scroll canvas, paned window, drawing canvas or formula tree node; False for any other type.");
    m.def("_mount_scroll_canvas", &mount_scroll_canvas, nb::arg("gui").none(), nb::arg("parent").none(),
          nb::arg("item").none(), nb::arg("comp").none(), nb::arg("pr").none(), nb::arg("layout").none());
    m.def("_mount_paned", &mount_paned, nb::arg("gui").none(), nb::arg("parent").none(), nb::arg("item").none(),
          nb::arg("comp").none(), nb::arg("pr").none(), nb::arg("layout").none(), nb::kw_only(),
          nb::arg("ttk_mode"));
    m.def("_mount_canvas_draw", &mount_canvas_draw, nb::arg("gui").none(), nb::arg("parent").none(),
          nb::arg("item").none(), nb::arg("comp").none(), nb::arg("pr").none(), nb::arg("layout").none());
    m.def("_register_paned", &register_paned, nb::arg("gui").none(), nb::arg("pw").none(), nb::arg("pr").none(),
          nb::arg("comp").none(), "Sets the initial sash and, with a sash key, lists the window and binds the release.");

    m.def("expand_compound_to_layout", &zk::specdoc::expand_compound_to_layout, nb::arg("node").none(),
          "Rewrites a scroll frame, classic formula tree, paned pair or drawing canvas compound into its "
          "layout. container node; any other node comes back as it is.");
}
