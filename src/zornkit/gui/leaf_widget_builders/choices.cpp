// List boxes (selection written as listbox_index and listbox_value), check
// buttons (a boolean variable each) and radio buttons (one string variable per
// radio group).
#include "native.h"


namespace leaf {

namespace {

// The <<ListboxSelect>> callback of one list box: the first selected index and
// its item go into the engine in one locked write.
void lb_sel(nb::handle gui, nb::handle listbox, nb::args) {
    if (zk::tk::suppressed(gui))
        return;
    nb::object selected = listbox.attr("curselection")();
    if (!zk::truthy(selected))
        return;
    nb::object index = zk::to_int_finite(selected[0]);
    nb::object text = listbox.attr("get")(index);
    nb::dict values;
    values["listbox_index"] = index;
    values["listbox_value"] = text;
    locked_merge(gui, values);
}

// The list box's key in _listbox_registry: node id, else component key, else "listbox".
nb::object listbox_key(const Native &n) {
    nb::object id = nb::borrow(zk::lookup(n.item, "id"));
    if (id.is_valid() && zk::truthy(id))
        return zk::text_form(id);
    return n.has_ck() ? nb::object(n.ck) : nb::object(zk::make_str("listbox"));
}

// Tk draws every radio button of a group whose value equals the button's
// tristate value (by default "") as half-selected: a group that no button has
// chosen yet, or one reset to "", would look all selected. The tristate value
// is made one that no group takes (a control character, doubled should a
// button's own value be that character).
nb::str no_tristate(nb::handle value) {
    nb::str mark = zk::make_str("\x1f");
    int same = PyObject_RichCompareBool(value.ptr(), mark.ptr(), Py_EQ);
    if (same < 0)
        zk::rethrow();
    return same ? zk::make_str("\x1f\x1f") : mark;
}

}  // namespace

bool build_listbox(Native &n) {
    nb::object listbox = Options()
                             .set("width", whole_or(n.pr, "width", 30))
                             .set("height", whole_or(n.pr, "height", 8))
                             .set("font", font_of(n))
                             .set("selectmode", option_text(n.pr, "selectmode", "browse"))
                             .converted(n.cp, {"width", "height", "font", "selectmode"})
                             .create(zk::tk::tkinter().attr("Listbox"), n.parent);

    nb::list rows;
    rows.append(zk::make_str("end"));
    nb::object items = zk::lookup(n.pr, "items");
    if (!zk::is_empty(items))
        zk::for_each_item(items, [&](nb::handle item) { rows.append(zk::text_form(item)); });
    Py_ssize_t count = PyList_Size(rows.ptr()) - 1;
    if (count > 0)
        zk::tk::call_kw(listbox.attr("insert"), zk::tk::arguments(zk::checked(PyList_AsTuple(rows.ptr()))), nb::handle());

    nb::object index = nb::int_(0);
    if (n.has_ck()) {
        nb::object stored = zk::get_or(n.comp, "listbox_index", nb::int_(0));
        index = zk::to_int_finite(stored);
    }
    Py_ssize_t at = 0;
    if (count > 0 && zk::index_in_range(index, count, at))
        listbox.attr("selection_set")(at);

    nb::object select = zk::tk::callback(nb::cpp_function(&lb_sel, nb::name("_lb_sel")), {n.gui, listbox});
    zk::tk::bind(listbox, zk::make_str("<<ListboxSelect>>"), select);

    nb::object registry = host_map(n.gui, "_listbox_registry");
    nb::dict entry = zk::make_map({{"widget", listbox},
                                   {"index_key", zk::str_value("listbox_index")},
                                   {"value_key", zk::str_value("listbox_value")}});
    nb::object key = listbox_key(n);
    if (PyObject_SetItem(registry.ptr(), key.ptr(), entry.ptr()) < 0)
        zk::rethrow();
    zk::tk::note_registration(n.gui, "_listbox_registry", key, entry);
    finalize(n, listbox);
    return true;
}

bool build_checkbutton(Native &n) {
    bool checked = zk::truthy(initial_value(n, nb::bool_(false)));
    nb::object var = new_var("BooleanVar", n.parent, nb::bool_(checked));
    Options options;
    options.set("text", text_or(n.pr, "text", "")).set("variable", var).converted(n.cp, {"text"});
    // Named per parent like every other widget (see tk::next_child_name), so a
    // rebuilt page reuses its check buttons' path names.
    if (n.cls.is(zk::tk::tkinter().attr("Checkbutton")) && !zk::has_key(options.map(), "name"))
        options.set("name", zk::tk::next_child_name(n.parent, "checkbutton"));
    nb::object button = options.create(n.cls, n.parent);
    keep_var(button, var);
    bind_component(n, var);
    finalize(n, button);
    return true;
}

bool build_radiobutton(Native &n) {
    nb::object given = nb::borrow(zk::lookup(n.pr, "group_key"));
    nb::str group = zk::trimmed_text(given.is_valid() && zk::truthy(given) ? nb::handle(given) : nb::handle(n.ck));
    nb::object value = text_or(n.pr, "value", "");
    nb::object caption = text_or(n.pr, "text", "");
    if (PyUnicode_GetLength(group.ptr()) == 0)
        return false;

    nb::object groups = zk::tk::member(n.gui, "_radio_groups");
    if (!groups.is_valid() || groups.is_none())
        groups = nb::dict();
    int known = PySequence_Contains(groups.ptr(), group.ptr());
    if (known < 0)
        zk::rethrow();
    if (!known) {
        // The first button of the group makes, registers and traces its variable.
        nb::object initial = nb::borrow(zk::lookup(n.comp, group));
        if (!initial.is_valid())
            initial = nb::borrow(zk::lookup(n.comp, "radio"));
        nb::object var = new_var("StringVar", n.parent, initial.is_valid() ? nb::object(zk::text_form(initial)) : value);
        if (PyObject_SetItem(groups.ptr(), group.ptr(), var.ptr()) < 0)
            zk::rethrow();
        nb::setattr(n.gui, "_radio_groups", groups);
        // The group and its variable live as long as the host: the buttons of
        // a rebuilt page take the same variable again (a reload keeps both).
        register_var(n, group, var);
        trace_var(n, group, var);
    }
    nb::object var = zk::checked(PyObject_GetItem(groups.ptr(), group.ptr()));

    Options opts;
    opts.set("text", caption).set("variable", var).set("value", value);
    if (n.type_name == "tk.Radiobutton") {
        opts.set("bg", option_text(n.pr, "bg", n.bg))
            .set("fg", option_text(n.pr, "fg", n.fg))
            .set("selectcolor", option_text(n.pr, "selectcolor", n.bg))
            .set("font", font_of(n))
            .set("tristatevalue", no_tristate(value));
        nb::object cursor = zk::lookup(n.pr, "cursor");
        if (cursor.ptr()) {
            nb::str shape = zk::text_form(cursor);
            if (PyUnicode_GetLength(shape.ptr()) > 0)
                opts.set("cursor", shape);
        }
    }
    nb::object button = opts.create(n.cls, n.parent);
    finalize(n, button, zk::is_empty(n.layout) ? nb::object(side_layout("left", 4)) : n.layout);
    return true;
}

}  // namespace leaf
