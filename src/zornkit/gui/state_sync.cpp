// zornkit.state_sync: brings the live widgets in line with the component values
// of an engine snapshot. One pass selects the page in the navigation list, shows
// the snapshot's page and writes every registered Tk variable, text widget, list
// box, sash, progress bar, tree view, combobox value list and label, then moves
// the step bar, all with gui._suppress set so that no write travels back into the
// engine.
//
// A widget that already shows its value is not written again: variables and
// labels are skipped while they hold what the last pass wrote into them (Tcl
// traces note any other write), text widgets are compared with what Tk shows.
// List boxes, sashes, progress bars and combobox lists are written every time.
#include "core/core.h"
#include "core/tk_glue.h"

#include <vector>

namespace nb = nanobind;
namespace tk = zk::tk;

namespace {

constexpr char kModule[] = "zornkit.state_sync";
constexpr zk::ModuleState state{kModule};

// A registry entry's field; a registry entry that is not a map is refused.
nb::object field(nb::handle entry, const char *key) {
    if (!PyDict_Check(entry.ptr()))
        zk::raise_arg_type("registry entry", "a dict", entry);
    return zk::mapping_item(entry, key);
}

bool present(const nb::object &v) { return v.is_valid() && !v.is_none(); }

// gui.<name> when present and not empty, else an empty object.
nb::object registry(nb::handle gui, const char *name) {
    nb::object r = tk::member(gui, name);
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
void for_each_entry(nb::handle mapping, Fn &&fn) {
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

// ---- what the variable writer last wrote ------------------------------------------

// gui._sync_applied: "vars" and "labels" map each component key written to
// (value, the variables or label written), "names" each watched Tcl name to
// the entries written into it, "tk" lists the interpreters that hold the Tcl
// procedures below. Created on first use; a widget's write into the engine
// drops the entries of its keys (tk::merge), a page reload all of it.
nb::object applied_of(nb::handle gui) {
    nb::object all = tk::member(gui, "_sync_applied");
    if (!all.is_valid() || !PyDict_Check(all.ptr())) {
        all = nb::dict();
        nb::setattr(gui, "_sync_applied", all);
    }
    return all;
}

nb::object part_of(nb::handle all, const char *name, PyTypeObject *kind) {
    nb::object mine = zk::mapping_item(all, name);
    if (!mine.is_valid() || Py_TYPE(mine.ptr()) != kind) {
        mine = zk::checked(PyObject_CallNoArgs((PyObject *) kind));
        if (PyDict_SetItemString(all.ptr(), name, mine.ptr()) < 0)
            zk::rethrow();
    }
    return mine;
}

// isinstance() for a plain class, without looking up __class__ or __instancecheck__.
bool of_class(nb::handle value, nb::handle cls) {
    if (!PyType_Check(cls.ptr()))
        zk::raise_arg_type("class", "a type", cls);
    return PyType_IsSubtype(Py_TYPE(value.ptr()), (PyTypeObject *) cls.ptr()) != 0;
}

bool same_value(nb::handle a, nb::handle b) {
    if (a.ptr() == b.ptr())
        return true;
    if (Py_TYPE(a.ptr()) != Py_TYPE(b.ptr()))  // 1 and True show differently
        return false;
    return zk::equal(a, b);
}

// What a pass writes into a variable or a label is watched from Tcl: a trace
// on the variable (write, unset) or on the label's widget command (any call
// but cget; its deletion or renaming) marks its name. The next pass takes the
// marks and forgets what it remembers of those items, so whatever else wrote
// them (a widget, other code, also under the suppression flag) is written
// over again. A pass clears the mark of its own write. Mark 2 says the trace
// itself is gone (the variable was unset, the command deleted or renamed):
// the next write of that name sets it again.
constexpr const char *kTclProcs = R"TCL(
proc ::zornkit_sync_mark {name n1 n2 op} {
    catch {
        if {$op eq "unset"} {
            set ::zornkit_sync_dirty($name) 2
        } elseif {![info exists ::zornkit_sync_dirty($name)]} {
            set ::zornkit_sync_dirty($name) 1
        }
    }
}
proc ::zornkit_sync_touch {name cmd args} {
    if {[lindex $cmd 1] ne "cget"} {
        catch {if {![info exists ::zornkit_sync_dirty($name)]} {set ::zornkit_sync_dirty($name) 1}}
    }
}
proc ::zornkit_sync_gone {name args} {
    catch {set ::zornkit_sync_dirty($name) 2}
}
proc ::zornkit_sync_wrote {kind name} {
    unset -nocomplain ::zornkit_sync_dirty($name)
    if {$kind eq "variable"} {
        set target ::$name
        set ops {write unset}
        set cb ::zornkit_sync_mark
    } else {
        set target $name
        set ops enter
        set cb ::zornkit_sync_touch
    }
    foreach t [trace info $kind $target] {
        if {[lindex $t 1 0] eq $cb} {return}
    }
    trace add $kind $target $ops [list $cb $name]
    if {$kind ne "variable"} {
        trace add command $target {rename delete} [list ::zornkit_sync_gone $name]
    }
}
proc ::zornkit_sync_again {kind name} {
    if {[info exists ::zornkit_sync_dirty($name)] && $::zornkit_sync_dirty($name) ne "1"} {
        ::zornkit_sync_wrote $kind $name
    } else {
        unset -nocomplain ::zornkit_sync_dirty($name)
    }
}
proc ::zornkit_sync_take {} {
    if {![array exists ::zornkit_sync_dirty]} {return {}}
    set marks [array get ::zornkit_sync_dirty]
    unset ::zornkit_sync_dirty
    return $marks
}
)TCL";

// The procedures are defined once per interpreter while the memory lasts.
void ensure_procs(nb::handle all, nb::handle interp) {
    nb::object interps = part_of(all, "tk", &PyList_Type);
    for (Py_ssize_t i = 0; i < PyList_Size(interps.ptr()); ++i)
        if (PyList_GetItem(interps.ptr(), i) == interp.ptr())
            return;
    interp.attr("eval")(kTclProcs);
    if (PyList_Append(interps.ptr(), interp.ptr()) < 0)
        zk::rethrow();
}

// One writer's memory, gui._sync_applied[part]: component key → (value,
// widgets or variables written), less whatever was marked since. "names" maps
// each watched Tcl name to the (part, key) entries that wrote it.
class Memory {
public:
    Memory(nb::handle gui, const char *part)
        : all_(applied_of(gui)), part_(nb::str(part)), memo_(part_of(all_, part, &PyDict_Type)),
          names_(part_of(all_, "names", &PyDict_Type)) {
        nb::object interps = zk::mapping_item(all_, "tk");
        if (!interps.is_valid() || !PyList_Check(interps.ptr()) || PyDict_Size(names_.ptr()) == 0)
            return;
        nb::object each = zk::checked(PySequence_List(interps.ptr()));
        for (Py_ssize_t i = 0; i < PyList_Size(each.ptr()); ++i) {
            nb::object interp = nb::borrow(PyList_GetItem(each.ptr(), i));
            bool ok = tk::skip_tcl_errors([&] {
                nb::object marks = interp.attr("splitlist")(interp.attr("call")("::zornkit_sync_take"));
                nb::object name;
                zk::for_each_in_list(marks, [&](Py_ssize_t i, nb::handle item) {
                    if (i % 2 == 0)
                        name = nb::borrow(item);
                    else
                        drop_name(name, !zk::equal(zk::text_form(item), zk::key("1")));
                });
            });
            if (!ok) {  // marks unreadable: trust nothing remembered
                nb::object all = zk::checked(PyDict_Values(all_.ptr()));
                zk::for_each_in_list(all, [&](nb::handle memo) {
                    if (PyDict_Check(memo.ptr()))
                        PyDict_Clear(memo.ptr());
                });
            }
        }
    }

    // Whether `key` was last written with `value` into exactly `holders`: the
    // variables of a registry list, or one label. Runs once per registered key,
    // so the holders are compared where they are, with no Python code running
    // until the value's ==.
    bool shows(nb::handle key, nb::handle value, nb::handle holders, bool one) const {
        PyObject *found = PyDict_GetItemWithError(memo_.ptr(), key.ptr());
        if (!found) {
            if (PyErr_Occurred())
                zk::rethrow();
            return false;
        }
        if (!PyTuple_Check(found))
            return false;
        Py_ssize_t n = PyTuple_Size(found) - 1;
        if (one) {
            if (n != 1 || PyTuple_GetItem(found, 1) != holders.ptr())
                return false;
        } else if (PyList_Check(holders.ptr())) {
            if (PyList_Size(holders.ptr()) != n)
                return false;
            for (Py_ssize_t i = 0; i < n; ++i)
                if (PyList_GetItem(holders.ptr(), i) != PyTuple_GetItem(found, i + 1))
                    return false;
        } else {
            return false;  // only lists are remembered
        }
        PyObject *last = PyTuple_GetItem(found, 0);
        if (last == value.ptr())
            return true;
        nb::object entry = nb::borrow(found);  // == may run Python code
        return same_value(PyTuple_GetItem(entry.ptr(), 0), value);
    }

    // After a write of `key` into a holder known to Tcl as `name` (`kind` is
    // "variable" or "execution", a widget command): clear the mark of this
    // write, watch the name, and forget other keys written into the same holder.
    // False when the holder cannot be watched.
    bool watch(const char *kind, nb::handle name, nb::handle key, nb::handle interp) {
        if (!interp.is_valid())
            return false;
        nb::object mine = nb::make_tuple(part_, key);
        nb::object entries = zk::mapping_item(names_, name);
        bool known = false;
        if (entries.is_valid() && PyList_Check(entries.ptr())) {
            for (Py_ssize_t i = 0; i < PyList_Size(entries.ptr()); ++i) {
                nb::object other = nb::borrow(PyList_GetItem(entries.ptr(), i));
                if (same_value(other, mine))
                    known = true;
                else
                    forget_entry(other);
            }
        } else {
            entries = nb::list();
            if (PyDict_SetItem(names_.ptr(), name.ptr(), entries.ptr()) < 0)
                zk::rethrow();
        }
        return tk::skip_tcl_errors([&] {
            if (known) {  // the trace is there unless marked gone
                interp.attr(zk::key("call"))(zk::key("::zornkit_sync_again"), kind, name);
                return;
            }
            ensure_procs(all_, interp);
            interp.attr(zk::key("call"))(zk::key("::zornkit_sync_wrote"), kind, name);
            if (PyList_Append(entries.ptr(), mine.ptr()) < 0)
                zk::rethrow();
        });
    }

    void remember(nb::handle key, nb::handle value, const std::vector<nb::handle> &holders) {
        nb::object entry = zk::checked(PyTuple_New((Py_ssize_t) holders.size() + 1));
        PyTuple_SetItem(entry.ptr(), 0, nb::borrow(value).release().ptr());
        for (size_t i = 0; i < holders.size(); ++i)
            PyTuple_SetItem(entry.ptr(), (Py_ssize_t) i + 1, nb::borrow(holders[i]).release().ptr());
        if (PyDict_SetItem(memo_.ptr(), key.ptr(), entry.ptr()) < 0)
            zk::rethrow();
    }

    void failed(nb::handle key) { zk::discard(memo_, key); }

private:
    // Forgets what was written under a (part, key) entry of "names".
    void forget_entry(nb::handle entry) {
        if (!PyTuple_Check(entry.ptr()) || PyTuple_Size(entry.ptr()) != 2)
            return;
        nb::object memo = zk::mapping_item(all_, PyTuple_GetItem(entry.ptr(), 0));
        if (memo.is_valid() && PyDict_Check(memo.ptr()))
            zk::discard(memo, PyTuple_GetItem(entry.ptr(), 1));
    }

    // A marked name: what was written into it is forgotten; with `gone`, so is
    // the name, whose trace is to be set again.
    void drop_name(nb::handle name, bool gone) {
        nb::object entries = zk::mapping_item(names_, name);
        if (!entries.is_valid())
            return;
        if (gone)
            zk::discard(names_, name);
        zk::for_each_in_list(entries, [&](nb::handle entry) { forget_entry(entry); });
    }

    nb::object all_, part_, memo_, names_;
};

// attribute `attr` of `obj` when it is an exact str, else an empty object.
nb::object text_attr(nb::handle obj, nb::handle attr) {
    PyObject *value = PyObject_GetAttr(obj.ptr(), attr.ptr());
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            zk::rethrow();
        PyErr_Clear();
        return nb::object();
    }
    nb::object held = nb::steal(value);
    return PyUnicode_CheckExact(value) ? held : nb::object();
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

// The page and tab filter of one writer pass: the flags and host members are
// read at the first key that needs them, the active tab at most once.
class KeyFilter {
public:
    KeyFilter(nb::handle gui, nb::handle policy) : gui_(gui), policy_(policy) {}

    bool passes(nb::handle key) {
        zk::require_str(key, "component_key");
        if (!global_.is_valid())
            global_ = state("_GLOBAL_APPLY_KEYS");
        if (global_key(global_, key))
            return true;
        if (!read_) {
            read_ = true;
            nb::object scope = zk::mapping_item(policy_, "apply_scope");
            scope_current_ = zk::equal(scope.is_valid() ? nb::object(zk::text_form(scope)) : nb::object(nb::str("all")),
                                       zk::key("current_page"));
            nb::object cur = tk::member(gui_, "_current_pid");
            current_ = cur.is_valid() && zk::truthy(cur) ? nb::object(zk::text_form(cur)) : nb::object(nb::str(""));
            pages_ = registry(gui_, "_component_pages");
            nb::object tab_only = zk::mapping_item(policy_, "apply_notebook_tab_only");
            tab_only_ = tab_only.is_valid() && zk::truthy(tab_only);
            tabs_ = registry(gui_, "_component_tabs");
            open_ = !(scope_current_ && pages_.is_valid()) && !(tab_only_ && tabs_.is_valid());
        }
        if (open_)  // neither filter applies in this pass
            return true;
        if (scope_current_ && pages_.is_valid()) {
            nb::object page = zk::mapping_item(pages_, key);
            if (!zk::equal(page.is_valid() ? page : current_, current_))
                return false;
        }
        if (tab_only_ && tabs_.is_valid()) {
            nb::object title = zk::mapping_item(tabs_, key);
            if (title.is_valid()) {
                if (!active_read_) {
                    active_read_ = true;
                    active_ = active_notebook_tab(gui_);
                }
                if (!active_.is_none() && !zk::equal(active_, title))
                    return false;
            }
        }
        return true;
    }

private:
    nb::handle gui_, policy_;
    bool read_ = false, scope_current_ = false, tab_only_ = false, active_read_ = false, open_ = false;
    nb::object global_, current_, pages_, tabs_, active_;
};

bool should_apply_component_key(nb::handle gui, nb::handle key, nb::handle policy) {
    zk::require_str(key, "component_key");
    zk::require_dict(policy, "policy");
    return KeyFilter(gui, policy).passes(key);
}

// Whether the preserve patterns can match anything at all: without patterns the
// test is false for every key and need not be asked.
bool has_preserve_patterns(nb::handle policy) {
    nb::object patterns = zk::mapping_item(policy, "preserve_components_on_apply");
    return patterns.is_valid() && zk::truthy(patterns);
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
    nb::object boolean = tk::tkinter().attr("BooleanVar"), integer = tk::tkinter().attr("IntVar");

    nb::object value_for(nb::handle var, nb::handle value) const {
        if (of_class(var, boolean))
            return nb::bool_(zk::truthy(value));
        return of_class(var, integer) ? zk::to_int(value) : nb::object(zk::text_form(value));
    }
};

void sync_component_vars(nb::handle gui, nb::handle comp, nb::handle policy) {
    check_maps(comp, policy);
    nb::object reg = registry(gui, "_component_vars");
    if (!reg.is_valid())
        return;
    Memory memory(gui, "vars");
    nb::object variable_cls = tk::tkinter().attr("Variable");
    nb::str name_attr("_name");
    VarKinds kinds;
    bool patterns = has_preserve_patterns(policy);
    KeyFilter filter(gui, policy);
    std::vector<nb::handle> holders;
    std::vector<nb::object> held;
    for_each_entry(reg, [&](nb::handle key, nb::handle vars) {
        nb::object value = zk::mapping_item(comp, key);
        if (!value.is_valid())
            return;
        if (memory.shows(key, value, vars, false))
            return;
        held.clear();
        zk::for_each_in_list(vars, [&](nb::handle var) { held.push_back(nb::borrow(var)); });
        holders.assign(held.begin(), held.end());
        if (patterns && preserved(key, policy))
            return;
        if (!filter.passes(key))
            return;
        bool all = true;
        for (auto it = held.rbegin(); it != held.rend(); ++it) {
            nb::handle var = *it;
            bool ok = write_item([&] { var.attr("set")(tk::value(kinds.value_for(var, value))); }, true, true);
            nb::object name = of_class(var, variable_cls) ? text_attr(var, name_attr) : nb::object();
            all &= ok && name.is_valid() && memory.watch("variable", name, key, tk::member(var, "_tk"));
        }
        if (all)
            memory.remember(key, value, holders);
        else
            memory.failed(key);
    });
}

// Whether a multi-line text widget shows `text` unmodified, read back from Tk.
bool text_shows(nb::handle text_cls, nb::handle widget, nb::handle text) {
    if (!of_class(widget, text_cls))
        return false;
    bool same = false;
    tk::skip_tcl_errors([&] {
        same = zk::equal(zk::text_form(widget.attr("get")("1.0", "end-1c")), text) &&
               !zk::truthy(widget.attr("edit_modified")());
    });
    return same;
}

void sync_text_widgets(nb::handle gui, nb::handle comp, nb::handle policy) {
    check_maps(comp, policy);
    nb::object reg = registry(gui, "_text_widgets");
    if (!reg.is_valid())
        return;
    KeyFilter filter(gui, policy);
    nb::object text_cls = tk::tkinter().attr("Text");
    for_each_entry(reg, [&](nb::handle key, nb::handle widget) {
        nb::object value = zk::mapping_item(comp, key);
        if (!value.is_valid())
            return;
        nb::str text = zk::text_form(value);
        if (text_shows(text_cls, widget, text) || !filter.passes(key))
            return;
        write_item([&] {
            widget.attr("delete")("1.0", "end");
            widget.attr("insert")("1.0", tk::value(text));
            widget.attr("edit_modified")(false);
        }, false);
    });
}

void sync_listboxes(nb::handle gui, nb::handle comp) {
    check_maps(comp, nb::handle());
    nb::object reg = registry(gui, "_listbox_registry");
    if (!reg.is_valid())
        return;
    for_each_entry(reg, [&](nb::handle, nb::handle entry) {
        nb::object widget = field(entry, "widget");
        if (!present(widget))
            return;
        nb::object given = field(entry, "index_key");
        nb::object key = given.is_valid() ? nb::object(zk::text_form(given)) : nb::object(nb::str("listbox_index"));
        nb::object value = zk::mapping_item(comp, key);
        write_item([&] {
            nb::object index = value.is_valid() ? zk::to_int(value) : nb::object(nb::int_(0));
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
    for_each_entry(reg, [&](nb::handle key, nb::handle entry) {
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
        for_each_entry(more, [&](nb::handle, nb::handle combo) { write(combo); });
}

void sync_labels(nb::handle gui, nb::handle comp, nb::handle policy) {
    check_maps(comp, policy);
    nb::object reg = registry(gui, "_label_widgets");
    if (!reg.is_valid())
        return;
    Memory memory(gui, "labels");
    nb::object widget_cls = tk::tkinter().attr("Widget");
    nb::str path_attr("_w");
    KeyFilter filter(gui, policy);
    std::vector<nb::handle> holders(1);
    for_each_entry(reg, [&](nb::handle key, nb::handle widget) {
        nb::object value = zk::mapping_item(comp, key);
        if (!value.is_valid() || memory.shows(key, value, widget, true) || !filter.passes(key))
            return;
        holders[0] = widget;
        nb::str text = zk::text_form(value);
        bool ok = write_item([&] { widget.attr("config")(nb::arg("text") = tk::value(text)); }, false);
        nb::object path = of_class(widget, widget_cls) ? text_attr(widget, path_attr) : nb::object();
        if (ok && path.is_valid() && memory.watch("execution", path, key, tk::member(widget, "tk")))
            memory.remember(key, value, holders);
        else
            memory.failed(key);
    });
}

// ---- the application ----------------------------------------------------------------------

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

        nb::object nav_visible = tk::member(gui, "_nav_pane_visible");
        if (!nav_visible.is_valid() || zk::truthy(nav_visible)) {
            nb::object lb = nb::getattr(gui, "_nav_lb");
            lb.attr("selection_clear")(0, "end");
            lb.attr("selection_set")(index);
            lb.attr("activate")(index);
        }
        nb::object current = tk::member(gui, "_current_pid");
        if (!current.is_valid() || !zk::equal(page_id, current))
            gui.attr("_show_page")(page_id);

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
