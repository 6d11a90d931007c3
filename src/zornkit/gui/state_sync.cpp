// zornkit.state_sync: brings the live widgets in line with the component values
// of an engine snapshot. One pass selects the page in the navigation list, shows
// the snapshot's page and writes every registered Tk variable, text widget, list
// box, sash, progress bar, tree view, combobox value list and label, then moves
// the step bar, all with gui._suppress set so that no write travels back into the
// engine.
//
// Every eligible widget is written at every pass, whatever it shows: other code
// may have written it past this module. The module keeps nothing between
// passes. Each writer takes its registry key by key, checking, converting and
// writing one before it looks at the next, since a trace run by one write may
// show another page or select another tab. What keeps a pass cheap is how the
// writes reach Tk: each is one call on the interpreter object (see Tcl), and
// the variables' write traces return in Tcl while the flag is set
// (widget_assembly's SuppressFlag).
#include "core/core.h"
#include "core/tk_glue.h"

#include <vector>

namespace nb = nanobind;
namespace tk = zk::tk;

namespace {

constexpr char kModule[] = "zornkit.state_sync";
constexpr zk::ModuleState state{kModule};

// A registry entry's field; a registry entry that is not a map is refused.
nb::object field(nb::handle entry, zk::KeyName key) {
    if (!PyDict_Check(entry.ptr()))
        zk::raise_arg_type("registry entry", "a dict", entry);
    return zk::mapping_item(entry, std::move(key));
}

bool present(const nb::object &v) { return v.is_valid() && !v.is_none(); }

// gui.<name> when present and not empty, else an empty object.
nb::object registry(nb::handle gui, zk::KeyName name) {
    nb::object r = tk::member(gui, std::move(name));
    if (!r.is_valid() || r.is_none() || !zk::truthy(r))
        return nb::object();
    return r;
}

// Runs one write; drops a Tcl error, and a value or type error where the writer's
// table says so. Returns false when an error was dropped.
template <class Fn>
bool write_item(Fn &&fn, bool value_errors, bool type_errors = false) {
    try {
        fn();
        return true;
    } catch (nb::python_error &e) {
        if (tk::is_tcl_error(e) || (value_errors && e.matches(PyExc_ValueError)) ||
            (type_errors && e.matches(PyExc_TypeError)))
            return false;
        throw;
    }
}

// Walks a dict (or any mapping) holding each key and value; the callbacks may run
// any Python code (Tk traces), which may even change the registry.
template <class Fn>
void for_each_mapping_entry(nb::handle mapping, Fn &&fn) {
    if (PyDict_Check(mapping.ptr())) {
        zk::for_each_entry(mapping, [&](nb::handle k, nb::handle v) {
            fn(k, v);
        });
        return;
    }
    nb::object items = zk::checked(PyMapping_Items(mapping.ptr()));
    Py_ssize_t n = PyList_Size(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object pair = nb::borrow(PyList_GetItem(items.ptr(), i));
        fn(nb::borrow(PyTuple_GetItem(pair.ptr(), 0)), nb::borrow(PyTuple_GetItem(pair.ptr(), 1)));
    }
}

// isinstance() for a plain class, without looking up __class__ or __instancecheck__.
bool of_class(nb::handle value, nb::handle cls) {
    if (!PyType_Check(cls.ptr()))
        zk::raise_arg_type("class", "a type", cls);
    return PyType_IsSubtype(Py_TYPE(value.ptr()), (PyTypeObject *) cls.ptr()) != 0;
}

// ---- calls on the interpreter object ------------------------------------------------
//
// Each write is its own call, made in the Part's order, on the tkinter
// interpreter object (`call`, `globalsetvar`) rather than through tkinter's
// Python wrappers. A Tcl error of the call is the item's own and is handled
// by its writer. The text writer keeps where the user was: the insert mark,
// the selection and the first line shown come back after the content is
// replaced (Tk clamps them to the new content), so that typing in a bound
// text field goes on where it was.
constexpr const char *kProcs = R"TCL(
proc ::zornkit_sync_text {w text} {
    set mark [$w index insert]
    set selected [$w tag ranges sel]
    set top [$w index @0,0]
    set left [lindex [$w xview] 0]
    $w delete 1.0 end
    $w insert 1.0 $text
    $w edit modified 0
    $w mark set insert $mark
    if {[llength $selected]} {$w tag add sel {*}$selected}
    $w yview $top
    $w xview moveto $left
}
proc ::zornkit_sync_list {w index} {
    $w selection clear 0 end
    $w selection set $index
    $w see $index
}
proc ::zornkit_select_only {w index} {
    $w selection clear 0 end
    if {$index eq ""} return
    $w selection set $index
    $w activate $index
}
)TCL";

// The bound `call` and `globalsetvar` of the interpreter last used, fetched
// again only when a write goes to another interpreter; each write is one
// tk::tcl_call of them.
class Tcl {
public:
    nb::object call(nb::handle interp, std::initializer_list<nb::handle> words) {
        use(interp);
        return tk::tcl_call(call_, words);
    }

    void setvar(nb::handle interp, nb::handle name, nb::handle value) {
        use(interp);
        tk::tcl_call(setvar_, {name, value});
    }

    // One of the procedures above, named by the first word, defined in the
    // interpreter first when it does not know them yet.
    void proc(nb::handle interp, std::initializer_list<nb::handle> words) {
        use(interp);
        try {
            tk::tcl_call(call_, words);
            return;
        } catch (nb::python_error &e) {
            if (!tk::is_tcl_error(e) ||
                zk::truthy(tk::tcl_call(call_, {zk::key("info"), zk::key("commands"), *words.begin()})))
                throw;
        }
        tk::tcl_call(interp.attr(zk::key("eval")), {zk::make_str(kProcs)});
        tk::tcl_call(call_, words);
    }

private:
    void use(nb::handle interp) {
        if (interp_.is(interp))
            return;
        call_ = interp.attr(zk::key("call"));
        setvar_ = interp.attr(zk::key("globalsetvar"));
        interp_ = nb::borrow(interp);
    }

    nb::object interp_, call_, setvar_;
};

// The Tcl path and interpreter of a tkinter widget of class `cls`; false for anything else.
bool tk_widget(nb::handle widget, nb::handle cls, nb::object &interp, nb::object &path) {
    if (!of_class(widget, cls))
        return false;
    interp = tk::member(widget, "tk");
    path = tk::member(widget, "_w");
    return interp.is_valid() && path.is_valid() && PyUnicode_Check(path.ptr());
}

// ---- page and tab filter -------------------------------------------------------------

nb::object active_notebook_tab(nb::handle gui) {
    nb::object notebook = tk::member(gui, "notebook");
    if (!present(notebook))
        return nb::none();
    nb::object title = nb::none();
    tk::skip_tcl_errors([&] { title = zk::text_form(notebook.attr("tab")(notebook.attr("select")(), "text")); });
    return title;
}

bool global_key(nb::handle keys, nb::handle key) {
    int has = PySequence_Contains(keys.ptr(), key.ptr());
    if (has < 0)
        zk::rethrow();
    return has == 1;
}

// The page and tab filter of one key. Everything it depends on is read afresh
// at each key: a write of the same pass may run code (a trace) that shows
// another page or selects another tab.
bool key_passes(nb::handle gui, nb::handle key, nb::handle policy) {
    zk::require_str(key, "component_key");
    if (global_key(state("_GLOBAL_APPLY_KEYS"), key))
        return true;
    nb::object scope = zk::mapping_item(policy, "apply_scope");
    if (scope.is_valid() && zk::equal(zk::text_form(scope), zk::key("current_page"))) {
        nb::object pages = registry(gui, "_component_pages");
        nb::object page = pages.is_valid() ? zk::mapping_item(pages, key) : nb::object();
        if (page.is_valid()) {
            nb::object cur = tk::member(gui, "_current_pid");
            nb::object current = cur.is_valid() && zk::truthy(cur) ? nb::object(zk::text_form(cur)) : nb::object(nb::str(""));
            if (!zk::equal(page, current))
                return false;
        }
    }
    nb::object tab_only = zk::mapping_item(policy, "apply_notebook_tab_only");
    if (tab_only.is_valid() && zk::truthy(tab_only)) {
        nb::object tabs = registry(gui, "_component_tabs");
        nb::object title = tabs.is_valid() ? zk::mapping_item(tabs, key) : nb::object();
        if (title.is_valid()) {
            nb::object active = active_notebook_tab(gui);
            if (!active.is_none() && !zk::equal(active, title))
                return false;
        }
    }
    return true;
}

bool should_apply_component_key(nb::handle gui, nb::handle key, nb::handle policy) {
    zk::require_str(key, "component_key");
    zk::require_dict(policy, "policy");
    return key_passes(gui, key, policy);
}

bool preserved(nb::handle key, nb::handle policy) {
    return zk::truthy(state("should_preserve_on_apply")(key, policy));
}

// ---- writers ---------------------------------------------------------------------------

void check_maps(nb::handle comp, nb::handle policy) {
    zk::require_dict(comp, "comp");
    if (policy.ptr())
        zk::require_dict(policy, "policy");
}

// The value a variable takes: the truth value for a BooleanVar, the integer
// form for an IntVar, the text form for any other.
struct VarKinds {
    nb::object boolean = zk::module_attr("tkinter", "BooleanVar"), integer = zk::module_attr("tkinter", "IntVar"),
               text = zk::module_attr("tkinter", "StringVar"), real = zk::module_attr("tkinter", "DoubleVar");

    nb::object value_for(nb::handle var, nb::handle value) const {
        if (of_class(var, boolean))
            return nb::bool_(zk::truthy(value));
        return of_class(var, integer) ? zk::to_int(value) : nb::object(zk::text_form(value));
    }

    // var.set(value) in the variable's form. tkinter's own four variables are
    // set as their set() sets them, by globalsetvar of the name on their
    // interpreter; any other through its set().
    void set(Tcl &tcl, nb::handle var, nb::handle value) const {
        nb::object given = value_for(var, value);
        nb::handle cls = nb::handle((PyObject *) Py_TYPE(var.ptr()));
        if (cls.is(text) || cls.is(integer) || cls.is(real) || cls.is(boolean)) {
            nb::object app = tk::member(var, "_tk"), name = tk::member(var, "_name");
            if (app.is_valid() && name.is_valid() && PyUnicode_Check(name.ptr())) {
                tcl.setvar(app, name, given);
                return;
            }
        }
        var.attr(zk::key("set"))(tk::value(given));
    }
};

void sync_component_vars(nb::handle gui, nb::handle comp, nb::handle policy) {
    check_maps(comp, policy);
    nb::object reg = registry(gui, "_component_vars");
    if (!reg.is_valid())
        return;
    VarKinds kinds;
    Tcl tcl;
    std::vector<nb::object> held;
    for_each_mapping_entry(reg, [&](nb::handle key, nb::handle vars) {
        nb::object value = zk::mapping_item(comp, key);
        if (!value.is_valid())
            return;
        if (preserved(key, policy))
            return;
        if (!key_passes(gui, key, policy))
            return;
        // Every variable of the list, repeats included (an entry's variable is
        // bound twice, and its traces run at each write), the last bound first.
        held.clear();
        zk::for_each_in_list(vars, [&](nb::handle var) { held.push_back(nb::borrow(var)); });
        for (auto it = held.rbegin(); it != held.rend(); ++it)
            write_item([&] { kinds.set(tcl, *it, value); }, true, true);
    });
}

// A writer of a registry of key → widget that shows the text form of the
// key's value (text widgets, labels): `write(widget, text)` writes one.
template <class Write>
void sync_shown_texts(nb::handle gui, nb::handle comp, nb::handle policy, zk::KeyName member, Write &&write) {
    check_maps(comp, policy);
    nb::object reg = registry(gui, std::move(member));
    if (!reg.is_valid())
        return;
    for_each_mapping_entry(reg, [&](nb::handle key, nb::handle widget) {
        nb::object value = zk::mapping_item(comp, key);
        if (!value.is_valid() || !key_passes(gui, key, policy))
            return;
        nb::str text = zk::text_form(value);
        write_item([&] { write(widget, text); }, false);
    });
}

// Text widgets of tkinter's Text class are rewritten by ::zornkit_sync_text;
// any other gets the three calls.
void sync_text_widgets(nb::handle gui, nb::handle comp, nb::handle policy) {
    nb::object text_cls = zk::module_attr("tkinter", "Text");
    Tcl tcl;
    sync_shown_texts(gui, comp, policy, "_text_widgets", [&](nb::handle widget, nb::handle text) {
        nb::object interp, path;
        if (tk_widget(widget, text_cls, interp, path)) {
            tcl.proc(interp, {zk::key("::zornkit_sync_text"), path, text});
            return;
        }
        nb::object given = tk::value(text);
        widget.attr("delete")("1.0", "end");
        widget.attr("insert")("1.0", given);
        widget.attr("edit_modified")(false);
    });
}

void sync_listboxes(nb::handle gui, nb::handle comp) {
    check_maps(comp, nb::handle());
    nb::object reg = registry(gui, "_listbox_registry");
    if (!reg.is_valid())
        return;
    nb::object listbox_cls = zk::module_attr("tkinter", "Listbox");
    Tcl tcl;
    for_each_mapping_entry(reg, [&](nb::handle, nb::handle entry) {
        nb::object widget = field(entry, "widget");
        if (!present(widget))
            return;
        nb::object given = field(entry, "index_key");
        nb::object key = given.is_valid() ? nb::object(zk::text_form(given)) : nb::object(nb::str("listbox_index"));
        nb::object value = zk::mapping_item(comp, key);
        write_item([&] {
            nb::object index = value.is_valid() ? zk::to_int(value) : nb::object(nb::int_(0));
            nb::object interp, path;
            if (tk_widget(widget, listbox_cls, interp, path)) {
                tcl.proc(interp, {zk::key("::zornkit_sync_list"), path, index});
                return;
            }
            widget.attr("selection_clear")(0, "end");
            widget.attr("selection_set")(index);
            widget.attr("see")(index);
        }, true);
    });
}

void sync_paneds(nb::handle gui, nb::handle comp) {
    check_maps(comp, nb::handle());
    nb::object sash_set = zk::sibling("widget_assembly").attr("_pw_sash_set");
    nb::object reg = registry(gui, "_paned_registry");
    if (!reg.is_valid())
        return;
    zk::for_each_in_list(reg, [&](nb::handle entry) {
        nb::object given = field(entry, "sash_index");
        nb::object sash = given.is_valid() ? zk::to_int(given) : nb::object(nb::int_(0));
        nb::object widget = field(entry, "widget");
        if (!present(widget))
            return;
        nb::object ck = field(entry, "component_key");
        nb::str key = ck.is_valid() ? zk::text_form(ck) : nb::str("");
        if (PyUnicode_GetLength(key.ptr()) == 0)
            return;
        nb::object value = zk::mapping_item(comp, key);
        if (value.is_valid())
            write_item([&] { sash_set(widget, sash, zk::to_int(value)); }, true);
    });
}

void sync_progress_bars(nb::handle gui, nb::handle comp) {
    check_maps(comp, nb::handle());
    nb::object reg = registry(gui, "_progress_registry");
    if (!reg.is_valid())
        return;
    for_each_mapping_entry(reg, [&](nb::handle key, nb::handle entry) {
        nb::object value = zk::mapping_item(comp, key);
        if (!value.is_valid())
            return;
        nb::object bar = field(entry, "bar"), var = field(entry, "var");
        write_item([&] {
            nb::object number = zk::to_int(value);
            if (present(var))
                var.attr("set")(number);
            if (present(bar))
                bar.attr("configure")(nb::arg("value") = number);
        }, true);
    });
}

void sync_combo_values(nb::handle gui, nb::handle comp) {
    check_maps(comp, nb::handle());
    nb::object values = zk::mapping_item(comp, "combo_values");
    if (!values.is_valid() || !zk::truthy(values))
        return;
    auto write = [&](nb::handle combo) {
        nb::object list = zk::checked(PySequence_List(values.ptr()));
        write_item([&] { combo.attr("configure")(nb::arg("values") = tk::value(list)); }, false);
    };
    nb::object single = tk::member(gui, "_combo_widget");
    if (present(single))
        write(single);
    nb::object more = registry(gui, "_combo_widgets");
    if (more.is_valid())
        for_each_mapping_entry(more, [&](nb::handle, nb::handle combo) { write(combo); });
}

// A label whose `config` is tkinter's own configure (or the label builder's
// noting one, which hands a text on to it) is configured by a call on its
// interpreter; any other through its config. A text that may make it too
// large to draw is fitted after.
void sync_labels(nb::handle gui, nb::handle comp, nb::handle policy) {
    nb::object misc_cls = zk::module_attr("tkinter", "Misc");
    nb::object own_configure = misc_cls.attr("configure");
    nb::object noted = zk::module_attr("zornkit.leaf_widget_builders", "_NotedConfigure");
    auto plain_config = [&](nb::handle widget) {
        nb::object config = zk::optional_attr(widget, "config");
        if (!config.is_valid())
            return false;
        if (config.type().is(noted))
            return true;
        nb::object function = zk::optional_attr(config, "__func__");
        return function.is_valid() && function.is(own_configure);
    };
    Tcl tcl;
    sync_shown_texts(gui, comp, policy, "_label_widgets", [&](nb::handle widget, nb::handle text) {
        nb::object interp, path;
        if (tk_widget(widget, misc_cls, interp, path) && plain_config(widget))
            tcl.call(interp, {path, zk::key("configure"), zk::key("-text"), text});
        else
            widget.attr(zk::key("config"))(nb::arg("text") = tk::value(text));
        tk::fit_text(widget, text);
    });
}

// ---- the application ----------------------------------------------------------------------

// The navigation list's entry of the page shown, so that the list never
// highlights another page: `index` when the list's pair there names that page,
// else the first pair that does; invalid when the list does not offer the page.
// Without a page shown, `index` stands.
nb::object entry_of_shown_page(nb::handle gui, nb::handle index) {
    nb::object shown = tk::member(gui, "_current_pid");
    if (!shown.is_valid() || shown.is_none())
        return nb::borrow(index);
    nb::str wanted = zk::text_form(shown);
    nb::object pairs = tk::member(gui, "_nav_page_tuples");
    if (!pairs.is_valid() || !zk::truthy(pairs))
        pairs = nb::getattr(gui, "_page_tuples");
    auto names_shown = [&](nb::handle pair) {
        nb::object id = zk::checked(PySequence_GetItem(pair.ptr(), 0));
        return zk::equal(zk::text_form(id), wanted);
    };
    Py_ssize_t count = PyObject_Length(pairs.ptr());
    if (count < 0)
        zk::rethrow();
    Py_ssize_t at = PyLong_AsSsize_t(index.ptr());
    if (at == -1 && PyErr_Occurred())
        PyErr_Clear();  // too large for any list
    else if (at >= 0 && at < count && names_shown(zk::checked(PySequence_GetItem(pairs.ptr(), at))))
        return nb::borrow(index);
    nb::object found;
    Py_ssize_t position = 0;
    zk::for_each_item(pairs, [&](nb::handle pair) {
        if (!found.is_valid() && names_shown(pair))
            found = nb::int_(position);
        ++position;
    });
    return found;
}

void apply_steps(nb::handle gui, nb::handle comp) {
    nb::object policy;
    nb::object given = tk::member(gui, "_view_rules");
    if (given.is_valid() && zk::truthy(given))
        policy = given;
    else
        policy = state("get_view_rules")(nb::getattr(gui, "_layout"));

    try {
        nb::object pages = nb::getattr(gui, "_page_tuples");
        nb::object first = zk::checked(PySequence_GetItem(pages.ptr(), 0));
        nb::object page = zk::mapping_item(comp, "ui_page");
        nb::str page_id = zk::text_form(page.is_valid() ? nb::handle(page)
                                                  : nb::handle(zk::checked(PySequence_GetItem(first.ptr(), 0))));
        nb::object index_value = zk::mapping_item(comp, "ui_page_index");
        nb::object index = index_value.is_valid() ? zk::to_int(index_value) : nb::object(nb::int_(0));

        // The page first: a name that is no page leaves the page shown, and the
        // list then keeps selecting it.
        nb::object current = tk::member(gui, "_current_pid");
        if (!current.is_valid() || !zk::equal(page_id, current))
            gui.attr("_show_page")(page_id);

        nb::object nav_visible = tk::member(gui, "_nav_pane_visible");
        if (!nav_visible.is_valid() || zk::truthy(nav_visible)) {
            nb::object lb = nb::getattr(gui, "_nav_lb");
            nb::object entry = entry_of_shown_page(gui, index);
            // One call in place of three, for a list box of tkinter's own class.
            nb::object interp, path;
            if (tk_widget(lb, zk::module_attr("tkinter", "Listbox"), interp, path)) {
                nb::object index_word = entry.is_valid() ? entry : nb::object(nb::str(""));
                Tcl().proc(interp, {zk::key("::zornkit_select_only"), path, index_word});
            } else {
                lb.attr("selection_clear")(0, "end");
                if (entry.is_valid()) {
                    lb.attr("selection_set")(entry);
                    lb.attr("activate")(entry);
                }
            }
        }

        sync_component_vars(gui, comp, policy);
        sync_text_widgets(gui, comp, policy);
        sync_listboxes(gui, comp);
        sync_paneds(gui, comp);
        sync_progress_bars(gui, comp);
        zk::sibling("leaf_widget_builders").attr("refill_tree_from_comp")(gui, comp);
        nb::object combos = zk::mapping_item(comp, "combo_values");
        if (combos.is_valid() && zk::truthy(combos))
            sync_combo_values(gui, comp);
        sync_labels(gui, comp, policy);
        nb::object step_value = zk::mapping_item(comp, "ui_step");
        gui.attr("_apply_step_bar")(step_value.is_valid() ? zk::to_int(step_value) : nb::object(nb::int_(0)));
    } catch (nb::python_error &e) {
        // A Tk error no writer took ends the pass quietly.
        if (!tk::is_tcl_error(e))
            throw;
    }
}

void apply_components_from_snap(nb::handle gui, nb::handle comp) {
    zk::require_dict(comp, "comp");
    nb::object held = nb::borrow(comp);
    tk::HostMemberScope quiet(gui, "_suppress", nb::bool_(true), tk::HostMemberScope::Leaving{nb::bool_(false)});
    apply_steps(gui, held);
}

}  // namespace

// Public names, in this order: _GLOBAL_APPLY_KEYS, get_view_rules and
// should_preserve_on_apply (bound from view_rules at load);
// apply_components_from_snap; _should_apply_component_key, _active_notebook_tab;
// the writers _sync_component_vars, _sync_text_widgets, _sync_listboxes,
// _sync_paneds, _sync_progress_bars, _sync_combo_values, _sync_labels.
NB_MODULE(state_sync, m) {
    nb::object keys = zk::checked(PyFrozenSet_New(nb::make_tuple("ui_page", "ui_page_index", "ui_step",
                                                                 "combo_values").ptr()));
    m.attr("_GLOBAL_APPLY_KEYS") = keys;
    nb::object rules = zk::import_module("zornkit.view_rules");
    m.attr("get_view_rules") = rules.attr("get_view_rules");
    m.attr("should_preserve_on_apply") = rules.attr("should_preserve_on_apply");

    m.def("apply_components_from_snap", &apply_components_from_snap, nb::arg("gui").none(), nb::arg("comp").none(),
          "Writes a snapshot's component values into the registered widgets, with gui._suppress set.");
    m.def("_should_apply_component_key", &should_apply_component_key, nb::arg("gui").none(),
          nb::arg("component_key").none(), nb::arg("policy").none());
    m.def("_active_notebook_tab", &active_notebook_tab, nb::arg("gui").none());
    m.def("_sync_component_vars", &sync_component_vars, nb::arg("gui").none(), nb::arg("comp").none(),
          nb::arg("policy").none());
    m.def("_sync_text_widgets", &sync_text_widgets, nb::arg("gui").none(), nb::arg("comp").none(),
          nb::arg("policy").none());
    m.def("_sync_listboxes", &sync_listboxes, nb::arg("gui").none(), nb::arg("comp").none());
    m.def("_sync_paneds", &sync_paneds, nb::arg("gui").none(), nb::arg("comp").none());
    m.def("_sync_progress_bars", &sync_progress_bars, nb::arg("gui").none(), nb::arg("comp").none());
    m.def("_sync_combo_values", &sync_combo_values, nb::arg("gui").none(), nb::arg("comp").none());
    m.def("_sync_labels", &sync_labels, nb::arg("gui").none(), nb::arg("comp").none(), nb::arg("policy").none());
}
