// zornkit.state_sync: brings the live widgets in line with the component values
// of an engine snapshot. One pass selects the page in the navigation list, shows
// the snapshot's page and writes every registered Tk variable, text widget, list
// box, sash, progress bar, tree view, combobox value list and label, then moves
// the step bar, all with gui._suppress set so that no write travels back into the
// engine.
//
// Unchanged values are skipped: each writer remembers, in gui._sync_applied, the
// value it last wrote into each widget together with the widgets it wrote. An
// item is written again when its value or its widgets differ. Any write from a
// widget into the engine (tk::merge) drops that memory, so a widget the user has
// changed is always brought back in line with the engine at the next pass.
#include "core/core.h"
#include "core/tk_glue.h"

#include <initializer_list>
#include <vector>

namespace nb = nanobind;
namespace tk = zk::tk;

namespace {

// Copies component values from a snapshot map into Tk widgets found through registries on the gui
// object. Control enters at apply_components_from_snap, which raises the suppress flag and hands
// over to apply_steps; that settles the view policy, shows the page and calls the writers in a
// fixed order. A typical writer walks its registry, looks up the value, asks the memo whether it
// is already shown, applies the page and tab filter if it takes a policy, and writes. Success
// updates the memo and failure clears the item's entry, so a later pass tries again. Memo and
// registries are kept on gui, not in C++.
constexpr const char *kModule = "zornkit.state_sync";

// ---- registries ---------------------------------------------------------------------

// A registry entry's field; a registry entry that is not a map is refused.
nb::object field(nb::handle entry, const char *key) {
    if (!PyDict_Check(entry.ptr()))
        zk::raise_arg_type("registry entry", "a dict", entry);
    return zk::mapping_item(entry, key);
}

// Merges two cases a registry entry can show: a missing field, which arrives as an invalid object,
// and a field stored as None.
bool present(const nb::object &v) { return v.is_valid() && !v.is_none(); }

// gui.<name> when present and not empty, else an empty object.
nb::object registry(nb::handle gui, const char *name) {
    nb::object r = tk::member(gui, name);
    // An empty registry is reported like a missing one, which lets a writer return early and makes
    // KeyFilter skip the test that needs it.
    if (!r.is_valid() || r.is_none() || !zk::truthy(r))
        return nb::object();
    return r;
}

// Runs one write; drops a Tcl error, and a value or type error where the writer's
// table says so. Returns false when an error was dropped.
template <class Fn>
bool write_item(Fn &&fn, bool value_errors, bool type_errors = false) {
    // A call covers one write, so a destroyed widget costs only its own update and the walk goes
    // on. Errors of other kinds are rethrown and stop the pass.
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
    // PyMapping_Items returns a list of the pairs, so the walk is over a snapshot even if fn
    // changes the mapping.
    nb::object items = zk::checked(PyMapping_Items(mapping.ptr()));
    Py_ssize_t n = PyList_Size(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        // The list and tuple getters return borrowed references; the pair and its two parts are
        // held while fn runs.
        nb::object pair = nb::borrow(PyList_GetItem(items.ptr(), i));
        fn(nb::borrow(PyTuple_GetItem(pair.ptr(), 0)), nb::borrow(PyTuple_GetItem(pair.ptr(), 1)));
    }
}

// ---- what each writer last wrote ---------------------------------------------------

// gui._sync_applied[writer]: item → (value, widgets...). Created on first use.
nb::object memo_of(nb::handle gui, const char *writer) {
    // Anything but a dict counts as no memory, so removing the attribute makes the next pass write
    // its items again.
    nb::object all = tk::member(gui, "_sync_applied");
    if (!all.is_valid() || !PyDict_Check(all.ptr())) {
        all = nb::dict();
        nb::setattr(gui, "_sync_applied", all);
    }
    nb::object mine = zk::mapping_item(all, writer);
    // One dict per writer keeps equal keys apart: a component key may have both a variable and a
    // text widget, and each needs its own record.
    if (!mine.is_valid() || !PyDict_Check(mine.ptr())) {
        mine = nb::dict();
        if (PyDict_SetItemString(all.ptr(), writer, mine.ptr()) < 0)
            zk::rethrow();
    }
    return mine;
}

bool same_value(nb::handle a, nb::handle b) {
    // The memo keeps a reference to the value, not a copy. A list therefore has to arrive as a new
    // object for a change in it to be noticed.
    if (a.ptr() == b.ptr())
        return true;
    if (Py_TYPE(a.ptr()) != Py_TYPE(b.ptr()))  // 1, 1.0 and True show differently
        return false;
    return zk::equal(a, b);
}

// Whether `item` was last written with `value` into exactly `holders`.
bool unchanged(nb::handle memo, nb::handle item, nb::handle value, const nb::handle *holders, size_t count) {
    // A null result means either a missing key or a failed lookup; the error check tells them
    // apart, so an unhashable key raises instead of passing for a new item.
    PyObject *found = PyDict_GetItemWithError(memo.ptr(), item.ptr());
    if (!found) {
        if (PyErr_Occurred())
            zk::rethrow();
        return false;
    }
    // Held because the value comparison below can run Python code, which might drop the entry from
    // the memo.
    nb::object entry = nb::borrow(found);
    // An entry has the value first and the holders after it. The value 5 written to two variables
    // gives (5, a, b), size 3; once a third variable is registered, count + 1 is 4 and the item is
    // written again.
    if (PyTuple_Size(entry.ptr()) != (Py_ssize_t) count + 1)
        return false;
    // Holders are compared by address. That works because the memo owns references to them, so a
    // new widget cannot take the address of a remembered one.
    for (size_t i = 0; i < count; ++i)
        if (PyTuple_GetItem(entry.ptr(), (Py_ssize_t) i + 1) != holders[i].ptr())
            return false;
    return same_value(PyTuple_GetItem(entry.ptr(), 0), value);
}

void remember(nb::handle memo, nb::handle item, nb::handle value, const nb::handle *holders, size_t count) {
    nb::object entry = zk::checked(PyTuple_New((Py_ssize_t) count + 1));
    // PyTuple_SetItem takes over the reference it is given, hence the borrow followed by release.
    // The entry thus owns its value and holders, which the address comparison in unchanged depends
    // on.
    PyTuple_SetItem(entry.ptr(), 0, nb::borrow(value).release().ptr());
    for (size_t i = 0; i < count; ++i)
        PyTuple_SetItem(entry.ptr(), (Py_ssize_t) i + 1, nb::borrow(holders[i]).release().ptr());
    if (PyDict_SetItem(memo.ptr(), item.ptr(), entry.ptr()) < 0)
        zk::rethrow();
}

// The overloads serve two call forms: a braced list where the holders are fixed, a vector where
// their number depends on the registry.
bool unchanged(nb::handle memo, nb::handle item, nb::handle value, std::initializer_list<nb::handle> holders) {
    return unchanged(memo, item, value, holders.begin(), holders.size());
}
bool unchanged(nb::handle memo, nb::handle item, nb::handle value, const std::vector<nb::handle> &holders) {
    return unchanged(memo, item, value, holders.data(), holders.size());
}
void remember(nb::handle memo, nb::handle item, nb::handle value, std::initializer_list<nb::handle> holders) {
    remember(memo, item, value, holders.begin(), holders.size());
}
void remember(nb::handle memo, nb::handle item, nb::handle value, const std::vector<nb::handle> &holders) {
    remember(memo, item, value, holders.data(), holders.size());
}

// Called after a failed write, when the widget may show neither the old nor the new value. Say 3
// was remembered and writing 4 fails halfway: if the engine then returns to 3, a leftover entry
// would make the pass skip the item.
void forget(nb::handle memo, nb::handle item) {
    if (PyDict_DelItem(memo.ptr(), item.ptr()) < 0) {
        // An item whose first write fails has no entry yet, so a KeyError is expected here.
        if (!PyErr_ExceptionMatches(PyExc_KeyError))
            zk::rethrow();
        PyErr_Clear();
    }
}

// ---- page and tab filter -------------------------------------------------------------

nb::object active_notebook_tab(nb::handle gui) {
    nb::object notebook = tk::member(gui, "notebook");
    if (!present(notebook))
        return nb::none();
    nb::object title = nb::none();
    // If Tk refuses the query, for instance because no tab is selected, title stays None, which
    // KeyFilter takes as no restriction by tab.
    tk::skip_tcl_errors([&] { title = zk::text_form(notebook.attr("tab")(notebook.attr("select")(), "text")); });
    return title;
}

bool global_key(nb::handle key) {
    // Looked up in the module at each call, so a set replaced from Python takes effect at once.
    int has = PySequence_Contains(zk::module_attr(kModule, "_GLOBAL_APPLY_KEYS").ptr(), key.ptr());
    if (has < 0)
        zk::rethrow();
    return has == 1;
}

// The page and tab filter of one writer pass: the flags and host members are
// read at the first key that needs them, the active tab at most once.
class KeyFilter {
public:
    // Stores plain handles without owning them: gui and policy must outlive the filter. In the
    // writers it is a local variable of one pass.
    KeyFilter(nb::handle gui, nb::handle policy) : gui_(gui), policy_(policy) {}

    bool passes(nb::handle key) {
        zk::require_str(key, "component_key");
        // Global keys pass before a flag is read, whatever the policy says.
        if (global_key(key))
            return true;
        if (!read_) {
            // What is read here stays fixed for the rest of the pass, even if a callback changes
            // gui. Without apply_scope the scope is "all" and the page test is off.
            read_ = true;
            nb::object scope = zk::mapping_item(policy_, "apply_scope");
            scope_current_ = zk::equal(scope.is_valid() ? nb::object(zk::text_form(scope)) : nb::object(nb::str("all")),
                                       nb::str("current_page"));
            nb::object cur = tk::member(gui_, "_current_pid");
            current_ = cur.is_valid() && zk::truthy(cur) ? nb::object(zk::text_form(cur)) : nb::object(nb::str(""));
            pages_ = registry(gui_, "_component_pages");
            nb::object tab_only = zk::mapping_item(policy_, "apply_notebook_tab_only");
            tab_only_ = tab_only.is_valid() && zk::truthy(tab_only);
            tabs_ = registry(gui_, "_component_tabs");
        }
        if (scope_current_ && pages_.is_valid()) {
            // With current page "home" and pages {"vol": "home", "eq": "audio"}, "vol" goes on to
            // the tab test and "eq" is refused. A key with no registered page falls back to the
            // current one and so is not refused.
            nb::object page = zk::mapping_item(pages_, key);
            if (!zk::equal(page.is_valid() ? page : current_, current_))
                return false;
        }
        if (tab_only_ && tabs_.is_valid()) {
            nb::object title = zk::mapping_item(tabs_, key);
            // A key with no registered tab passes. Tk is asked for the active tab only when a key
            // has one, and an answer of None lets the key through.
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
    bool read_ = false, scope_current_ = false, tab_only_ = false, active_read_ = false;
    nb::object current_, pages_, tabs_, active_;
};

bool should_apply_component_key(nb::handle gui, nb::handle key, nb::handle policy) {
    zk::require_str(key, "component_key");
    zk::require_dict(policy, "policy");
    // Builds a filter for this one key, so flags and active tab are read afresh on each call.
    return KeyFilter(gui, policy).passes(key);
}

// Whether the preserve patterns can match anything at all: without patterns the
// test is false for every key and need not be asked.
bool has_preserve_patterns(nb::handle policy) {
    nb::object patterns = zk::mapping_item(policy, "preserve_components_on_apply");
    return patterns.is_valid() && zk::truthy(patterns);
}

bool preserved(nb::handle key, nb::handle policy) {
    // Goes through the module attribute, so a function put there from Python is the one used.
    return zk::truthy(zk::module_attr(kModule, "should_preserve_on_apply")(key, policy));
}

// ---- writers ---------------------------------------------------------------------------

void check_maps(nb::handle comp, nb::handle policy) {
    zk::require_dict(comp, "comp");
    // Writers that take no policy pass a null handle, which skips this check.
    if (policy.ptr())
        zk::require_dict(policy, "policy");
}

void write_var(nb::handle var, nb::handle value, nb::handle bool_cls, nb::handle int_cls) {
    nb::object converted;
    // The class of the variable decides the conversion: the value 1 becomes True for a BooleanVar,
    // 1 for an IntVar and "1" for other variables.
    if (PyObject_IsInstance(var.ptr(), bool_cls.ptr()) == 1)
        converted = nb::bool_(zk::truthy(value));
    else if (PyObject_IsInstance(var.ptr(), int_cls.ptr()) == 1)
        converted = zk::to_int(value);
    else
        converted = zk::text_form(value);
    // PyObject_IsInstance returns -1 on failure, which matches neither test above; the pending
    // exception is raised here, before the variable is touched.
    if (PyErr_Occurred())
        zk::rethrow();
    var.attr("set")(converted);
}

void sync_component_vars(nb::handle gui, nb::handle comp, nb::handle policy) {
    check_maps(comp, policy);
    nb::object reg = registry(gui, "_component_vars");
    if (!reg.is_valid())
        return;
    nb::object memo = memo_of(gui, "vars");
    nb::object tkm = tk::tkinter();
    nb::object bool_cls = tkm.attr("BooleanVar"), int_cls = tkm.attr("IntVar");
    bool patterns = has_preserve_patterns(policy);
    KeyFilter filter(gui, policy);
    std::vector<nb::handle> holders;
    std::vector<nb::object> held;
    for_each_entry(reg, [&](nb::handle key, nb::handle vars) {
        nb::object value = zk::mapping_item(comp, key);
        // A key the snapshot does not carry leaves its variables as they are.
        if (!value.is_valid())
            return;
        held.clear();
        // Setting a variable can fire traces that change the registry, so held owns the variables
        // for the length of the write. holders is the unowned view of the same objects that the
        // memo functions take.
        zk::for_each_in_list(vars, [&](nb::handle var) { held.push_back(nb::borrow(var)); });
        holders.assign(held.begin(), held.end());
        // Asked before the preserve test because that one calls a Python function for the key.
        if (unchanged(memo, key, value, holders))
            return;
        if (patterns && preserved(key, policy))
            return;
        // A refused key is not remembered. If its value changes while another page is shown, the
        // memo still has the old one, so the first pass that lets the key through writes it.
        if (!filter.passes(key))
            return;
        bool all = true;
        // Runs backwards, so the variable registered first is set last. The &= does not
        // short-circuit: after one failure the remaining variables are still written.
        for (auto it = held.rbegin(); it != held.rend(); ++it)
            all &= write_item([&] { write_var(*it, value, bool_cls, int_cls); }, true, true);
        // Remembered only when each variable took the value; a partial success is forgotten, and
        // the whole group is written again next time.
        if (all)
            remember(memo, key, value, holders);
        else
            forget(memo, key);
    });
}

// Writes str(comp[key]) into each widget of a {component key: widget} registry
// whose key passes the page and tab filter, by `write(widget, text)`.
template <class Write>
void sync_keyed_texts(nb::handle gui, nb::handle comp, nb::handle policy, const char *reg_name,
                      const char *writer, Write &&write) {
    check_maps(comp, policy);
    nb::object reg = registry(gui, reg_name);
    if (!reg.is_valid())
        return;
    nb::object memo = memo_of(gui, writer);
    KeyFilter filter(gui, policy);
    for_each_entry(reg, [&](nb::handle key, nb::handle widget) {
        nb::object value = zk::mapping_item(comp, key);
        // Tested from left to right, so the filter, and with it a possible Tk query for the active
        // tab, is reached only when the value or its widget differs from the memo.
        if (!value.is_valid() || unchanged(memo, key, value, {widget}) || !filter.passes(key))
            return;
        // Converted outside write_item, so an error raised by the conversion is not dropped. The
        // memo stores the original value, not this text.
        nb::str text = zk::text_form(value);
        if (write_item([&] { write(widget, text); }, false))
            remember(memo, key, value, {widget});
        else
            forget(memo, key);
    });
}

void sync_text_widgets(nb::handle gui, nb::handle comp, nb::handle policy) {
    sync_keyed_texts(gui, comp, policy, "_text_widgets", "text", [](nb::handle widget, nb::handle text) {
        widget.attr("delete")("1.0", "end");
        widget.attr("insert")("1.0", text);
        // Inserting sets Tk's modified flag; clearing it keeps the new text from counting as an
        // edit.
        widget.attr("edit_modified")(false);
    });
}

void sync_listboxes(nb::handle gui, nb::handle comp) {
    check_maps(comp, nb::handle());
    nb::object reg = registry(gui, "_listbox_registry");
    if (!reg.is_valid())
        return;
    nb::object memo = memo_of(gui, "listbox");
    for_each_entry(reg, [&](nb::handle id, nb::handle entry) {
        nb::object widget = field(entry, "widget");
        if (!present(widget))
            return;
        nb::object given = field(entry, "index_key");
        // Entries without an index_key share the component key listbox_index and so follow the
        // same value.
        nb::object key = given.is_valid() ? nb::object(zk::text_form(given)) : nb::object(nb::str("listbox_index"));
        nb::object value = zk::mapping_item(comp, key);
        // A missing value is not skipped here, unlike in the other writers: it selects row 0.
        if (!value.is_valid())
            value = nb::int_(0);
        if (unchanged(memo, id, value, {widget, key}))
            return;
        bool ok = write_item([&] {
            // Converted before the list box is touched, and inside write_item: a value that raises
            // a ValueError is dropped and the old selection stays.
            nb::object index = zk::to_int(value);
            // selection_set adds to the selection, so the previous rows must be cleared first.
            widget.attr("selection_clear")(0, "end");
            widget.attr("selection_set")(index);
            widget.attr("see")(index);
        }, true);
        if (ok)
            remember(memo, id, value, {widget, key});
        else
            forget(memo, id);
    });
}

void sync_paneds(nb::handle gui, nb::handle comp) {
    check_maps(comp, nb::handle());
    nb::object sash_set = zk::sibling("widget_assembly").attr("_pw_sash_set");
    nb::object reg = registry(gui, "_paned_registry");
    if (!reg.is_valid())
        return;
    nb::object memo = memo_of(gui, "paned");
    Py_ssize_t at = 0;
    zk::for_each_in_list(reg, [&](nb::handle entry) {
        // Counted before the early returns below, so the number stays the index in the list even
        // when entries are skipped. The memo uses it as its key.
        nb::object position = nb::int_(at++);
        nb::object given = field(entry, "sash_index");
        // Converted outside write_item: a sash_index that is no number raises out of the writer,
        // while a bad position value is dropped.
        nb::object sash = given.is_valid() ? zk::to_int(given) : nb::object(nb::int_(0));
        nb::object widget = field(entry, "widget");
        if (!present(widget))
            return;
        nb::object ck = field(entry, "component_key");
        nb::str key = ck.is_valid() ? zk::text_form(ck) : nb::str("");
        // Without a component key there is no value to look up, so the pane is left alone.
        if (PyUnicode_GetLength(key.ptr()) == 0)
            return;
        nb::object value = zk::mapping_item(comp, key);
        // The entry itself is one of the holders, so when the list is reordered or an entry
        // replaced, the record for that position no longer matches.
        if (!value.is_valid() || unchanged(memo, position, value, {entry, widget, key, sash}))
            return;
        bool ok = write_item([&] { sash_set(widget, sash, zk::to_int(value)); }, true);
        if (ok)
            remember(memo, position, value, {entry, widget, key, sash});
        else
            forget(memo, position);
    });
}

void sync_progress_bars(nb::handle gui, nb::handle comp) {
    check_maps(comp, nb::handle());
    nb::object reg = registry(gui, "_progress_registry");
    if (!reg.is_valid())
        return;
    nb::object memo = memo_of(gui, "progress");
    for_each_entry(reg, [&](nb::handle key, nb::handle entry) {
        nb::object value = zk::mapping_item(comp, key);
        if (!value.is_valid())
            return;
        nb::object bar = field(entry, "bar"), var = field(entry, "var");
        // None stands in for a missing part, so the memo entry has two holders whichever of them
        // exist, and adding a bar or variable later triggers a write.
        nb::handle b = bar.is_valid() ? nb::handle(bar) : nb::none(), v = var.is_valid() ? nb::handle(var) : nb::none();
        if (unchanged(memo, key, value, {b, v}))
            return;
        bool ok = write_item([&] {
            // One conversion serves both targets, so the variable and the bar cannot receive
            // different numbers.
            nb::object number = zk::to_int(value);
            if (!v.is_none())
                v.attr("set")(number);
            if (!b.is_none())
                b.attr("configure")(nb::arg("value") = number);
        }, true);
        if (ok)
            remember(memo, key, value, {b, v});
        else
            forget(memo, key);
    });
}

void sync_combo_values(nb::handle gui, nb::handle comp) {
    check_maps(comp, nb::handle());
    nb::object values = zk::mapping_item(comp, "combo_values");
    // An empty value list writes nothing: the boxes keep the choices they had.
    if (!values.is_valid() || !zk::truthy(values))
        return;
    nb::object memo = memo_of(gui, "combo");
    auto write = [&](nb::handle combo) {
        // The box itself is the memo key, so no holders are needed. A box found both in
        // _combo_widget and in _combo_widgets is skipped the second time if its first write
        // succeeded.
        if (combo.is_none() || unchanged(memo, combo, values, {}))
            return;
        // Each box gets a new list. It is built outside write_item, so values that cannot be
        // turned into a list raise instead of being dropped.
        nb::object list = zk::checked(PySequence_List(values.ptr()));
        if (write_item([&] { combo.attr("configure")(nb::arg("values") = list); }, false))
            remember(memo, combo, values, {});
        else
            forget(memo, combo);
    };
    nb::object single = tk::member(gui, "_combo_widget");
    if (single.is_valid())
        write(single);
    nb::object more = registry(gui, "_combo_widgets");
    if (more.is_valid())
        for_each_entry(more, [&](nb::handle, nb::handle combo) { write(combo); });
}

void sync_labels(nb::handle gui, nb::handle comp, nb::handle policy) {
    sync_keyed_texts(gui, comp, policy, "_label_widgets", "label", [](nb::handle widget, nb::handle text) {
        widget.attr("config")(nb::arg("text") = text);
    });
}

// ---- the application ----------------------------------------------------------------------

void apply_steps(nb::handle gui, nb::handle comp) {
    nb::object policy;
    // Rules stored on gui win if they are not empty; otherwise they are worked out from
    // gui._layout. This happens outside the try block below, so even a Tk error would reach the
    // caller.
    nb::object given = tk::member(gui, "_view_rules");
    if (given.is_valid() && zk::truthy(given))
        policy = given;
    else
        policy = zk::module_attr(kModule, "get_view_rules")(nb::getattr(gui, "_layout"));

    try {
        nb::object pages = nb::getattr(gui, "_page_tuples");
        // Read even when the snapshot names a page, so gui._page_tuples must have at least one
        // entry.
        nb::object first = zk::checked(PySequence_GetItem(pages.ptr(), 0));
        nb::object page = zk::mapping_item(comp, "ui_page");
        // Without ui_page the first tuple supplies the page: for (("home", "Home"), ...) that is
        // "home".
        nb::str page_id = zk::text_form(page.is_valid() ? nb::handle(page)
                                                  : nb::handle(zk::checked(PySequence_GetItem(first.ptr(), 0))));
        nb::object index_value = zk::mapping_item(comp, "ui_page_index");
        // The row comes from ui_page_index alone, with 0 as default, and is not derived from
        // ui_page; the snapshot has to keep the two in step.
        nb::object index = index_value.is_valid() ? zk::to_int(index_value) : nb::object(nb::int_(0));

        nb::object nav_visible = tk::member(gui, "_nav_pane_visible");
        // A gui without _nav_pane_visible counts as showing the pane. When it is hidden,
        // gui._nav_lb is not read at all.
        if (!nav_visible.is_valid() || zk::truthy(nav_visible)) {
            nb::object lb = nb::getattr(gui, "_nav_lb");
            lb.attr("selection_clear")(0, "end");
            lb.attr("selection_set")(index);
            lb.attr("activate")(index);
        }
        // Shown only if it differs from the current page. This has to come before the writers,
        // because their filter reads _current_pid from gui at its first key.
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
        // A snapshot without ui_step puts the bar at step 0. As the last step of the pass, this is
        // not reached if an earlier one raises.
        gui.attr("_apply_step_bar")(step_value.is_valid() ? zk::to_int(step_value) : nb::object(nb::int_(0)));
    } catch (nb::python_error &e) {
        // A Tk error no writer took ends the pass quietly.
        if (!tk::is_tcl_error(e))
            throw;
    }
}

void apply_components_from_snap(nb::handle gui, nb::handle comp) {
    zk::require_dict(comp, "comp");
    // Keeps the map alive during the pass, whose Tk callbacks can run arbitrary Python code.
    nb::object held = nb::borrow(comp);
    // The flag is cleared at the end rather than restored to its earlier value, so passes must not
    // be nested: an inner one would lift the suppression of the outer.
    nb::setattr(gui, "_suppress", nb::bool_(true));
    try {
        apply_steps(gui, held);
    } catch (...) {
        // Cleared on the error path too; a flag left set would go on suppressing after the pass is
        // over.
        nb::setattr(gui, "_suppress", nb::bool_(false));
        throw;
    }
    nb::setattr(gui, "_suppress", nb::bool_(false));
}

}  // namespace

// Public names, in this order: _GLOBAL_APPLY_KEYS, get_view_rules and
// should_preserve_on_apply (bound from view_rules at load);
// apply_components_from_snap; _should_apply_component_key, _active_notebook_tab;
// the writers _sync_component_vars, _sync_text_widgets, _sync_listboxes,
// _sync_paneds, _sync_progress_bars, _sync_combo_values, _sync_labels.
NB_MODULE(state_sync, m) {
    // Keys that the page and tab filter lets through unconditionally. They describe navigation,
    // step and shared choices, not a component on one page.
    nb::object keys = zk::checked(PyFrozenSet_New(nb::make_tuple("ui_page", "ui_page_index", "ui_step",
                                                                 "combo_values").ptr()));
    m.attr("_GLOBAL_APPLY_KEYS") = keys;
    nb::object rules = zk::import_module("zornkit.view_rules");
    // The C++ code looks these functions up in this module by name at each use, so both must be
    // bound before the first pass.
    m.attr("get_view_rules") = rules.attr("get_view_rules");
    m.attr("should_preserve_on_apply") = rules.attr("should_preserve_on_apply");

    // none() lets None through nanobind's own argument check, so a comp of None is refused by
    // require_dict with its message for "comp".
    m.def("apply_components_from_snap", &apply_components_from_snap, nb::arg("gui").none(), nb::arg("comp").none(),
          "Writes a snapshot's component values into the registered widgets, with gui._suppress set.");
    m.def("_should_apply_component_key", &should_apply_component_key, nb::arg("gui").none(),
          nb::arg("component_key").none(), nb::arg("policy").none());
    m.def("_active_notebook_tab", &active_notebook_tab, nb::arg("gui").none());
    // The writers are callable one by one from Python. Called this way they do not set
    // gui._suppress; only apply_components_from_snap does.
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
