// The classic formula tree: categories that open onto their formula rows. A
// chosen formula is written as tree_formula_selection, the engine applies its
// detail, and the detail text is shown in the formula_text text widget.
#include "trees.h"

namespace leaf {

namespace {

// Shows the detail in the formula_text text widget without reporting it back:
// the edit runs suppressed and the modified flag is cleared, so the queued
// <<Modified>> finds nothing to report.
void push_formula_text(nb::handle gui, nb::handle detail) {
    zk::require_str(detail, "detail");
    // A host that has no text widget map yet, or holds None there, has nowhere to show the detail.
    nb::object texts = zk::tk::member(gui, "_text_widgets");
    if (!texts.is_valid() || texts.is_none())
        return;
    nb::object widget = texts.attr("get")("formula_text");
    if (widget.is_none())
        return;
    // Declared outside the lambda so that the flag covers all four widget calls, including when a
    // Tcl error cuts them short.
    HostMemberScope quiet(gui, "_suppress", nb::bool_(true), nb::bool_(false));
    zk::tk::skip_tcl_errors([&] {
        widget.attr("delete")("1.0", "end");
        widget.attr("insert")("1.0", zk::tk::value(detail));
        widget.attr("see")("1.0");
        widget.attr("edit_modified")(false);
    });
}

void on_formula_select(nb::handle gui, nb::handle tree, nb::handle /*_e*/) {
    if (zk::tk::suppressed(gui))
        return;
    nb::object selection = tree.attr("selection")();
    // Clearing the tree can also empty the selection; the stored tree_formula_selection then stays
    // as it was.
    if (!zk::truthy(selection))
        return;
    nb::object iid = selection[0];
    // Category rows are inserted without values, so Tk gives an empty result here. It becomes an
    // empty tuple with length 0, and a click on a category stores its selection but applies no
    // detail.
    nb::object values = tree.attr("item")(iid, "values");
    if (!zk::truthy(values))
        values = nb::tuple();
    nb::object detail = zk::make_str("");
    {
        // One hold of the lock covers the merge, the applied detail, the reading of formula_text
        // and the revision, so no other locked write falls between them. It ends before the text
        // widget is edited.
        zk::tk::GuiLock hold(gui);
        nb::dict chosen;
        chosen["tree_formula_selection"] = zk::text_form(iid);
        zk::tk::merge(gui, chosen);
        nb::object engine = nb::getattr(gui, "engine");
        Py_ssize_t count = PyObject_Length(values.ptr());
        if (count < 0)
            zk::rethrow();
        // A row with two values, or an engine without this method, stops at the stored selection
        // and leaves the shown text alone.
        if (count >= 3 && zk::optional_attr(engine, "apply_formula_detail").is_valid()) {
            engine.attr("apply_formula_detail")(values);
            // A stored null shows as its text form; only an absent key gives no detail.
            nb::object components = engine.attr("_components");
            nb::str key = zk::make_str("formula_text");
            int present = PySequence_Contains(components.ptr(), key.ptr());
            if (present < 0)
                zk::rethrow();
            if (present)
                detail = zk::text_form(zk::checked(PyObject_GetItem(components.ptr(), key.ptr())));
            nb::setattr(gui, "_last_rendered_revision", engine.attr("_revision"));
        }
    }
    if (PyUnicode_GetLength(detail.ptr()) > 0)
        push_formula_text(gui, detail);
}

}  // namespace

// Works in two passes: rows are first split into categories and groups by parent, then inserted,
// so a formula may come before its category. For example, {iid: "c1", text: "Area"} and {parent:
// "c1", text: "Circle", values: [...]} give a closed node Area holding Circle. A row whose parent
// matches no inserted category is left out, and so is anything placed under a formula.
void populate_formula_tree_classic(nb::handle tree, nb::handle rows) {
    // Cleared before the check for empty rows, so that passing none empties the tree.
    tree_clear(tree);
    if (zk::is_empty(rows))
        return;
    nb::list categories;
    nb::dict groups;
    zk::for_each_item(rows, [&](nb::handle row) {
        if (!PyDict_Check(row.ptr()))
            return;
        nb::str parent = zk::text_unless_empty(zk::lookup(row, "parent"));
        if (PyUnicode_GetLength(parent.ptr()) == 0) {
            categories.append(row);
            return;
        }
        // setdefault returns the list held in the map, so the append reaches the group whether it
        // is new or already there.
        nb::object group = groups.attr("setdefault")(parent, nb::list());
        group.attr("append")(row);
    });
    nb::str root = zk::make_str("");
    zk::for_each_item(categories, [&](nb::handle category) {
        nb::object label = text_or(category, "text", "");
        // A category without text is skipped together with its formulas.
        if (PyUnicode_GetLength(label.ptr()) == 0)
            return;
        nb::object node;
        // A Tcl error drops this category and its formulas only; the return leaves the lambda and
        // the next category follows.
        if (!zk::tk::skip_tcl_errors([&] {
                node = tree.attr("insert")(root, "end", nb::arg("text") = zk::tk::value(label), nb::arg("open") = false);
            }))
            return;
        // A category without an iid looks up "", which is never a group key because rows with an
        // empty parent became categories.
        nb::object group = zk::lookup(groups, text_or(category, "iid", ""));
        if (!group.ptr())
            return;
        zk::for_each_item(nb::borrow(group), [&](nb::handle formula) {
            nb::object given = zk::lookup(formula, "values");
            // Missing or null values drop the formula, while an empty list still gives a row.
            if (!given.ptr() || given.is_none())
                return;
            nb::list values;
            zk::for_each_item(given, [&](nb::handle v) { values.append(zk::text_form(v)); });
            nb::object formula_label = text_or(formula, "text", "");
            zk::tk::skip_tcl_errors([&] {
                tree_insert(tree, node, nb::handle(), formula_label, zk::checked(PyList_AsTuple(values.ptr())),
                            nb::handle(), nb::handle());
            });
        });
    });
}

void mount_formula_tree_classic(nb::handle gui, nb::handle parent, nb::handle item_arg, nb::handle comp_arg) {
    nb::dict item = zk::require_dict(item_arg, "item");
    nb::dict comp = zk::require_dict(comp_arg, "comp");
    nb::object given = zk::lookup(item, "props");
    nb::object props = zk::is_empty(given) ? nb::object(nb::dict()) : nb::borrow(given);
    nb::object layout = zk::get_or(item, "layout", nb::none());

    nb::object wrapper = zk::tk::tkinter().attr("Frame")(parent, nb::arg("bg") = zk::tk::value(option_text(props, "wrap_bg", "#16213e")));
    // The node's layout goes to the wrapper; the tree and its scroll bar are packed inside it.
    assembly_fn("apply_layout")(wrapper, layout);
    nb::object height = zk::tk::option_value(zk::key("height"), whole_or(props, "height", 22));
    nb::object tree = zk::tk::ttk().attr("Treeview")(wrapper, nb::arg("height") = height, nb::arg("style") = "Custom.Treeview");
    tree.attr("pack")(nb::arg("side") = "left", nb::arg("fill") = "both", nb::arg("expand") = true);
    // It fills its frame, which is held within the sides alone (a classic frame).
    zk::tk::guard(tree);
    nb::object bar = zk::tk::ttk().attr("Scrollbar")(wrapper, nb::arg("orient") = "vertical",
                                                     nb::arg("command") = tree.attr("yview"));
    // The other half of the link: the bar's command scrolls the tree, and this call moves the bar
    // when the tree's view changes.
    tree.attr("configure")(nb::arg("yscrollcommand") = bar.attr("set"));
    bar.attr("pack")(nb::arg("side") = "right", nb::arg("fill") = "y");
    // A height in rows: thousands of them ask for more than X draws.
    zk::tk::fit(tree);

    populate_formula_tree_classic(tree, zk::get_or(comp, "formula_tree_rows", nb::none()));

    // The same name serves as registry key, as component variable and as the engine key that
    // on_formula_select writes.
    nb::object key = zk::make_str("tree_formula_selection");
    nb::object handler = zk::tk::callback(
        nb::cpp_function(&on_formula_select, nb::name("_on_formula_select"), nb::arg("gui").none(),
                         nb::arg("tree").none(), nb::arg("_e").none() = nb::none()),
        {gui, tree});
    zk::tk::bind(tree, zk::make_str("<<TreeviewSelect>>"), handler);

    nb::object registry = host_map(gui, "_tree_registry");
    nb::dict entry = zk::make_map({{"tree", tree},
                                   {"col_ids", nb::list()},
                                   {"zebra", nb::none()},
                                   {"rows_key", zk::str_value("formula_tree_rows")},
                                   {"classic", nb::bool_(true)}});
    // The key is fixed, so a second formula tree on the same host replaces the first one's entry.
    if (PyObject_SetItem(registry.ptr(), key.ptr(), entry.ptr()) < 0)
        zk::rethrow();
    zk::tk::note_registration(gui, "_tree_registry", key, entry);
    nb::object var = new_var("StringVar", tree, zk::make_str(""));
    assembly_fn("register_component_var")(gui, key, var);
}

void add_formula_tree(nb::module_ &m) {
    // The nb::arg names are the keywords Python callers can use, so renaming one changes the
    // module's interface.
    m.def("mount_formula_tree_classic", &mount_formula_tree_classic, nb::arg("gui").none(), nb::arg("parent").none(),
          nb::arg("item").none(), nb::arg("comp").none(),
          "Builds the two-level formula tree of a layout.formula_tree node.");
    m.def("populate_formula_tree_classic", &populate_formula_tree_classic, nb::arg("tree").none(),
          nb::arg("rows").none(), "Empties the tree and shows the categories with their formula rows.");
}

}  // namespace leaf
