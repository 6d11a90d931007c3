// Menu buttons (picks written as menubutton_pick), option menus, the remaining
// themed widgets and the generic class path; tree views and notebooks are
// handed to their own builders.
#include "trees.h"

namespace leaf {

namespace {

using zk::tk::tkinter;
using zk::tk::ttk;

// comp[key] when present, else an empty handle.
nb::object comp_value(const Native &n, nb::handle key) { return nb::borrow(zk::lookup(n.comp, key)); }

// The choices of props[first] when it counts as true, else of props[second]
// (or comp[second] for the combobox), as a new list.
nb::list choices_of(nb::handle first_map, const char *first, nb::handle second_map, const char *second) {
    nb::object given = nb::borrow(zk::lookup(first_map, first));
    if (!given.is_valid() || !zk::truthy(given))
        given = nb::borrow(zk::lookup(second_map, second));
    if (!given.is_valid() || !zk::truthy(given))
        return nb::list();
    return nb::borrow<nb::list>(zk::checked(PySequence_List(given.ptr())));
}

// Current value of a choice widget: comp[ck] as text, else its first choice as text, else "".
nb::str choice_value(const Native &n, nb::handle choices) {
    if (n.has_ck()) {
        nb::object stored = comp_value(n, n.ck);
        if (stored.is_valid())
            return zk::text_form(stored);
    }
    if (PyList_Size(choices.ptr()) > 0)
        return zk::text_form(PyList_GetItem(choices.ptr(), 0));
    return zk::make_str("");
}

nb::str arrow_caption(nb::handle value) { return zk::concat(zk::make_str("Menubutton → "), value); }

// A menu entry's pick: caption and pick variable show the value, and the value
// goes into the engine as menubutton_pick, whatever key the button is bound to.
void pick(nb::handle gui, nb::handle caption, nb::handle pick_var, nb::handle value) {
    if (zk::tk::suppressed(gui))
        return;
    caption.attr(zk::key("set"))(zk::tk::value(arrow_caption(value)));
    zk::tk::skip_tcl_errors([&] { pick_var.attr(zk::key("set"))(zk::tk::value(value)); });
    nb::dict values;
    values["menubutton_pick"] = value;
    locked_merge(gui, values);
}

// The pick factory of one menu entry: its value and label are fixed when the
// entry is read, so each entry picks its own value.
nb::object make_pick(nb::handle gui, nb::handle caption, nb::handle pick_var, nb::handle v, nb::handle label) {
    (void) label;
    return zk::tk::callback(nb::cpp_function(&pick, nb::name("_pick"), nb::arg("gui").none(),
                                                          nb::arg("caption").none(), nb::arg("pick_var").none(),
                                                          nb::arg("v").none()), {gui, caption, pick_var, v});
}

nb::object pick_factory(const Native &n, nb::handle caption, nb::handle pick_var, nb::handle v, nb::handle label) {
    nb::object factory = zk::tk::callback(nb::cpp_function(&make_pick, nb::name("_make_pick"), nb::arg("gui").none(),
                                                           nb::arg("caption").none(), nb::arg("pick_var").none(),
                                                           nb::arg("v").none(), nb::arg("label").none()),
                                          {n.gui, caption, pick_var});
    return zk::tk::call_kw(factory, nb::tuple(), zk::make_map({{"v", nb::borrow(v)}, {"label", nb::borrow(label)}}));
}

}  // namespace

bool build_menubutton(Native &n) {
    nb::object bound = n.has_ck() ? nb::object(n.ck) : nb::object(zk::make_str("menubutton_pick"));
    nb::object stored = comp_value(n, bound);
    nb::str current = stored.is_valid() ? zk::text_form(stored) : zk::make_str("");

    nb::object caption_text;
    if (zk::lookup(n.pr, "text").ptr())
        caption_text = zk::text_form(zk::lookup(n.pr, "text"));
    else if (PyUnicode_GetLength(current.ptr()) > 0)
        caption_text = arrow_caption(current);
    else
        caption_text = zk::make_str("Menu");
    nb::object caption = new_var("StringVar", n.parent, caption_text);

    nb::object button = Options()
                            .set("textvariable", caption)
                            .set("relief", zk::make_str("raised"))
                            .set("bg", n.bg)
                            .set("fg", n.fg)
                            .create(tkinter().attr(zk::key("Menubutton")), n.parent);
    // Only the picks refer to the caption; the button must keep it alive.
    keep_var(button, caption);
    nb::object menu = tkinter().attr(zk::key("Menu"))(button, nb::arg("tearoff") = 0);
    button.attr(zk::key("configure"))(nb::arg("menu") = menu);

    nb::object pick_var = new_var("StringVar", n.parent, current);
    nb::setattr(n.gui, "_menubutton_pick_var", pick_var);
    register_var(n, bound, pick_var);

    nb::object items = zk::lookup(n.pr, "menu_items");
    if (!zk::is_empty(items)) {
        nb::object resolve = wiring("resolve_action_callback");
        zk::for_each_item(items, [&](nb::handle entry) {
            if (!PyDict_Check(entry.ptr()))
                return;
            nb::object label = text_or(entry, "label", "");
            nb::object value = text_or(entry, "value", label);
            nb::object command;
            nb::object action = nb::borrow(zk::lookup(entry, "action"));
            if (action.is_valid() && zk::truthy(action))
                command = resolve(n.gui, action);
            if (!command.is_valid() || command.is_none())
                command = pick_factory(n, caption, pick_var, value, label);
            menu.attr(zk::key("add_command"))(nb::arg("label") = zk::tk::value(label), nb::arg("command") = command);
        });
    }
    finalize(n, button);
    return true;
}

bool build_optionmenu(Native &n) {
    nb::list choices = choices_of(n.pr, "options", n.pr, "values");
    nb::object var = new_var("StringVar", n.parent, choice_value(n, choices));
    nb::list args;
    args.append(n.parent);
    args.append(var);
    zk::for_each_item(choices, [&](nb::handle choice) { args.append(zk::tk::value(choice)); });
    nb::object menu = zk::tk::call_kw(tkinter().attr(zk::key("OptionMenu")), zk::checked(PyList_AsTuple(args.ptr())),
                                      nb::handle());
    keep_var(menu, var);
    bind_component(n, var);
    finalize(n, menu);
    return true;
}

bool build_separator(Native &n) {
    nb::object orient = zk::get_or(n.cp, "orient", zk::make_str("horizontal"));
    nb::object separator = ttk().attr(zk::key("Separator"))(n.parent, nb::arg("orient") = zk::tk::value(orient));
    finalize(n, separator);
    return true;
}

bool build_progressbar(Native &n) {
    nb::object current = n.has_ck() ? comp_value(n, n.ck) : nb::object();
    if (!current.is_valid())
        current = zk::get_or(n.pr, "value", nb::int_(0));
    nb::object initial = zk::to_int_finite(current);
    nb::object bar = Options()
                         .set("value", initial)
                         .set("maximum", whole_or(n.pr, "maximum", 100))
                         .converted(n.cp, {})
                         .create(ttk().attr(zk::key("Progressbar")), n.parent);
    if (n.has_ck()) {
        nb::setattr(n.gui, "prog", bar);
        // Registered for the snapshot application only: not the bar's variable.
        register_var(n, n.ck, new_var("IntVar", n.parent, initial));
    }
    finalize(n, bar);
    return true;
}

bool build_sizegrip(Native &n) {
    finalize(n, ttk().attr(zk::key("Sizegrip"))(n.parent));
    return true;
}

bool build_combobox(Native &n) {
    nb::list choices = choices_of(n.pr, "values", n.comp, "combo_values");
    nb::object var = new_var("StringVar", n.parent, choice_value(n, choices));
    if (n.has_ck())
        register_var(n, n.ck, var);
    nb::object combo = Options()
                           .set("textvariable", var)
                           .set("values", choices)
                           .set("state", option_text(n.pr, "state", "readonly"))
                           .set("width", whole_or(n.pr, "width", 24))
                           .converted(n.cp, {"values", "state", "width"})
                           .create(ttk().attr(zk::key("Combobox")), n.parent);
    keep_var(combo, var);
    if (n.has_ck()) {
        trace_var(n, n.ck, var);
        if (zk::is_text(n.ck, "combo"))
            nb::setattr(n.gui, "var_combo", var);
        nb::setattr(n.gui, "_combo_widget", combo);
        zk::tk::note_registration(n.gui, "_combo_widget", nb::handle(), combo);
    }
    // Only a non-empty map places the combobox by the node's own layout.
    bool own_layout = PyDict_Check(n.layout.ptr()) && PyDict_Size(n.layout.ptr()) > 0;
    finalize(n, combo, own_layout ? n.layout : nb::object(side_layout("left", 2)));
    return true;
}

bool build_labeledscale(Native &n) {
    nb::object low = zk::to_float(zk::get_or(n.pr, "from", nb::int_(0)));
    nb::object high = zk::to_float(zk::get_or(n.pr, "to", nb::int_(100)));
    nb::object scale = ttk().attr(zk::key("LabeledScale"))(n.parent, nb::arg("from_") = low, nb::arg("to") = high);
    finalize(n, scale);
    return true;
}

bool build_treeview(Native &n) {
    mount_treeview(n.gui, n.parent, n.item, n.comp, n.cls, n.pr, n.layout, n.ck);
    return true;
}

bool build_notebook(Native &n) {
    mount_notebook(n.gui, n.parent, n.item, n.comp, n.pr, n.layout);
    return true;
}

bool build_generic(Native &n) {
    if (n.resolved.is_none())
        return false;
    nb::object widget;
    // A class that rejects one of the options gives the placeholder instead.
    if (!zk::tk::skip_tcl_errors([&] { widget = Options().converted(n.cp, {}).create(n.cls, n.parent); }))
        return false;
    finalize(n, widget);
    return true;
}

void add_themed(nb::module_ &m) {
    add_notebook(m);
    add_trees(m);
    add_formula_tree(m);
}

}  // namespace leaf
