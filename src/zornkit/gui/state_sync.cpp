// zornkit.state_sync: brings the live widgets in line with the component values
// of an engine snapshot. One pass selects the page in the navigation list, shows
// the snapshot's page and writes every registered Tk variable, text widget, list
// box, sash, progress bar, tree view, combobox value list and label, then moves
// the step bar, all with gui._suppress set so that no write travels back into the
// engine.
//
// A widget that already shows its value is not written again: variables,
// labels and text widgets are skipped while they hold what the last pass wrote
// into them (the variables' own write trace, the bound labels' configure and
// the text widgets' modified flag note any other write), list boxes are
// compared with what Tk shows. Sashes, progress bars and combobox lists are
// written every time. Variables and labels are only looked at for the keys
// that may need a write since the last complete pass (see "planned passes").
#include "core/core.h"
#include "core/tk_glue.h"

#include <algorithm>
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

// ---- what the writers last wrote ---------------------------------------------------

// gui._sync_applied: "vars" and "labels" map each component key written to
// (value, the variables or label written). Created on first use. An entry is
// dropped when its holder may show something else: the write trace that
// widget_assembly keeps on a component variable drops its key at every write
// or unset (a widget's, other code's, also under the suppression flag), a
// bound label drops its mark at every configure, and a widget's write into
// the engine drops the keys it wrote (tk::merge); a page reload drops the
// keys of the page. The pass clears what its own writes dropped.
nb::object applied_of(nb::handle gui) {
    nb::object all = tk::member(gui, "_sync_applied");
    if (!all.is_valid() || !PyDict_Check(all.ptr())) {
        all = nb::dict();
        nb::setattr(gui, "_sync_applied", all);
    }
    return all;
}

nb::object part_of(nb::handle all, zk::KeyName name) {
    nb::object mine = zk::mapping_item(all, name.handle());
    if (!mine.is_valid() || !PyDict_CheckExact(mine.ptr())) {
        mine = nb::dict();
        zk::checked_int(PyDict_SetItem(all.ptr(), name.ptr(), mine.ptr()));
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

// One writer's memory, gui._sync_applied[part]: component key → (value,
// widgets or variables written).
class Memory {
public:
    Memory(nb::handle gui, zk::KeyName part) : memo_(part_of(applied_of(gui), std::move(part))) {}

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

    // shows() by identity alone, running no Python code: the value object and
    // the holders remembered are the very ones given.
    bool same(PyObject *key, PyObject *value, PyObject *holders, bool one) const {
        PyObject *found = PyDict_GetItemWithError(memo_.ptr(), key);
        if (!found) {
            if (PyErr_Occurred())
                zk::rethrow();
            return false;
        }
        if (!PyTuple_Check(found) || PyTuple_GetItem(found, 0) != value)
            return false;
        Py_ssize_t n = PyTuple_Size(found) - 1;
        if (one)
            return n == 1 && PyTuple_GetItem(found, 1) == holders;
        if (!PyList_Check(holders) || PyList_Size(holders) != n)
            return false;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (PyList_GetItem(holders, i) != PyTuple_GetItem(found, i + 1))
                return false;
        return true;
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

    // The value last written under `key` into the one holder `holder`, or an
    // invalid object.
    nb::object written(nb::handle key, nb::handle holder) const {
        PyObject *found = PyDict_GetItemWithError(memo_.ptr(), key.ptr());
        if (!found && PyErr_Occurred())
            zk::rethrow();
        if (!found || !PyTuple_Check(found) || PyTuple_Size(found) != 2 || PyTuple_GetItem(found, 1) != holder.ptr())
            return nb::object();
        return nb::borrow(PyTuple_GetItem(found, 0));
    }

private:
    nb::object memo_;
};

// Whether the holder notes its writes under `key`: a variable carrying the
// write trace of widget_assembly, a label made by the label builder. Only then
// does a write by other code drop what is remembered of it.
bool traced_under(nb::handle var, nb::handle key) {
    nb::object traced = tk::member(var, "_zorn_traced");
    return traced.is_valid() && PyUnicode_Check(traced.ptr()) && zk::equal(traced, key);
}

// Walks a registry of component keys (key → holders) in its order and calls
// fn(key, value, holders) for each key that `comp` holds, unless the memory
// shows that value in those holders. Most keys are unchanged in a pass: for
// them the test runs on the dicts directly, each item held, with no Python
// code running, and only the others are compared with ==. `after(key, value,
// holders)` follows each call of fn.
template <class Fn, class After>
void walk_changed(nb::handle reg, nb::handle comp, const Memory &memory, bool one, Fn &&fn, After &&after) {
    if (!PyDict_CheckExact(reg.ptr()) || !PyDict_CheckExact(comp.ptr())) {
        for_each_mapping_entry(reg, [&](nb::handle key, nb::handle holders) {
            nb::object value = zk::mapping_item(comp, key);
            if (value.is_valid() && !memory.shows(key, value, holders, one)) {
                fn(key, value, holders);
                after(key, value, holders);
            }
        });
        return;
    }
    nb::object held = nb::borrow(reg);
    Py_ssize_t pos = 0;
    PyObject *k, *h;
    while (PyDict_Next(held.ptr(), &pos, &k, &h)) {
        nb::object key = nb::borrow(k), holders = nb::borrow(h);
        PyObject *found = PyDict_GetItemWithError(comp.ptr(), k);
        if (!found) {
            if (PyErr_Occurred())
                zk::rethrow();
            continue;
        }
        nb::object value = nb::borrow(found);
        if (memory.same(k, found, h, one) || memory.shows(key, value, holders, one))
            continue;
        fn(key, value, holders);
        after(key, value, holders);
    }
}

// ---- planned passes ------------------------------------------------------------------
//
// A snapshot names thousands of keys of which a pass finds a few changed. So
// that a pass need not look at every registered key, apply_components_from_snap
// keeps, in gui._sync_applied:
//   "seen"   its own copy of the component values of its last complete pass,
//            brought up to date key by key (None while a pass runs, and after
//            one that did not complete);
//   "plans"  for the "vars" and "labels" writers, what the registry held when
//            the writer last walked all of it: [its keys and holders as one
//            flat list, key → position there, the keys left unwritten or
//            unremembered];
//   "dirty"  for the same writers, the keys whose memory was dropped since
//            (tk::forget_applied_key adds them).
// A writer's memory then shows every value of "seen" in its holders but for
// its pending and dirty keys, so the keys to look at are those whose value
// differs from "seen", the dirty and the pending ones, taken in registry
// order. A registry that differs from its plan in any key or holder is walked
// in full, as is every registry when "seen" is None; so are writers called on
// their own, which drop their plan. A holder list that gains or loses a
// variable (register_component_var, a page reload) has its key's memory
// dropped, which makes the key dirty.

// The keys of `comp` whose value is not the one of `seen`, which is then
// brought in line with `comp`. Values are compared by identity first, then
// with ==, which for values other than plain ones may run Python code and so
// runs after the walk. Snapshots usually name the same keys in the same order:
// the two maps are walked side by side while they do, and looked up by key
// from where they part.
nb::object changed_keys(nb::handle comp, nb::handle seen) {
    nb::object keys = zk::checked(PySet_New(nullptr));
    std::vector<std::pair<nb::object, nb::object>> update;  // key, value
    std::vector<std::pair<nb::object, std::pair<nb::object, nb::object>>> compare;
    Py_ssize_t matched = 0, known = PyDict_Size(seen.ptr());
    {
        nb::object held = nb::borrow(comp), last_held = nb::borrow(seen);
        Py_ssize_t pos = 0, last_pos = 0;
        PyObject *k, *v, *last_k, *last_v;
        bool side_by_side = true;
        while (PyDict_Next(held.ptr(), &pos, &k, &v)) {
            PyObject *last = nullptr;
            if (side_by_side && PyDict_Next(last_held.ptr(), &last_pos, &last_k, &last_v) && last_k == k)
                last = last_v;
            else
                side_by_side = false;
            if (!last) {
                last = PyDict_GetItemWithError(last_held.ptr(), k);
                if (!last && PyErr_Occurred())
                    zk::rethrow();
            }
            if (!last) {
                zk::checked_int(PySet_Add(keys.ptr(), k));
                update.push_back({nb::borrow(k), nb::borrow(v)});
                continue;
            }
            ++matched;
            if (last == v)
                continue;
            if (zk::is_plain_atom(last) && zk::is_plain_atom(v)) {
                if (!same_value(last, v))
                    zk::checked_int(PySet_Add(keys.ptr(), k));
                update.push_back({nb::borrow(k), nb::borrow(v)});  // the same object next time
            } else {
                compare.push_back({nb::borrow(k), {nb::borrow(last), nb::borrow(v)}});
            }
        }
    }
    for (auto &[key, values] : compare) {
        if (!same_value(values.first, values.second))
            zk::checked_int(PySet_Add(keys.ptr(), key.ptr()));
        update.push_back({key, values.second});
    }
    if (matched < known) {  // keys gone from the snapshot: start again from it
        PyDict_Clear(seen.ptr());
        zk::checked_int(PyDict_Update(seen.ptr(), comp.ptr()));
        return keys;
    }
    for (auto &[key, value] : update)
        zk::checked_int(PyDict_SetItem(seen.ptr(), key.ptr(), value.ptr()));
    return keys;
}

// gui._sync_applied[name][part] (each map made on first use).
nb::object plan_slot(nb::handle gui, zk::KeyName name) { return part_of(applied_of(gui), std::move(name)); }

// The writer `part` walks its whole registry at its next pass.
void forget_plan(nb::handle gui, nb::handle part) {
    zk::discard(plan_slot(gui, "plans"), part);
    zk::discard(plan_slot(gui, "dirty"), part);
}

// A plan's items: each key of the registry followed by its holders.
nb::object plan_items(nb::handle reg) {
    nb::object flat = nb::list();
    nb::object held = nb::borrow(reg);
    Py_ssize_t pos = 0;
    PyObject *k, *h;
    while (PyDict_Next(held.ptr(), &pos, &k, &h)) {
        zk::checked_int(PyList_Append(flat.ptr(), k));
        zk::checked_int(PyList_Append(flat.ptr(), h));
    }
    return flat;
}

// Each key of a plan's items → its place there.
nb::object index_of(nb::handle flat) {
    nb::object index = nb::dict();
    for (Py_ssize_t i = 0; i < PyList_Size(flat.ptr()); i += 2)
        zk::checked_int(PyDict_SetItem(index.ptr(), PyList_GetItem(flat.ptr(), i), nb::int_(i).ptr()));
    return index;
}

// Whether the registry holds just the keys and holders of the plan's items, in
// that order, compared by identity: no registered object is looked into.
bool plan_matches(nb::handle reg, nb::handle flat) {
    Py_ssize_t n = PyList_Size(flat.ptr());
    if (n != 2 * PyDict_Size(reg.ptr()))
        return false;
    Py_ssize_t pos = 0, at = 0;
    PyObject *k, *h;
    while (PyDict_Next(reg.ptr(), &pos, &k, &h)) {
        if (at >= n || PyList_GetItem(flat.ptr(), at) != k || PyList_GetItem(flat.ptr(), at + 1) != h)
            return false;
        at += 2;
    }
    return at == n;
}

// A key of a planned pass with its holders, taken before any write runs Python code.
struct Look {
    Py_ssize_t at;
    nb::object key, holders;
};

// The keys a planned pass looks at (those in `changes`, `dropped` and the
// plan's pending set that the plan knows), in registry order; false when the
// plan was changed by other code.
bool planned_keys(nb::handle plan, nb::handle changes, nb::handle dropped, std::vector<Look> &order) {
    nb::handle flat = PyList_GetItem(plan.ptr(), 0), index = PyList_GetItem(plan.ptr(), 1);
    nb::object look = zk::checked(PySet_New(changes.ptr()));
    for (PyObject *more : {dropped.ptr(), PyList_GetItem(plan.ptr(), 2)})
        if (more && PyAnySet_Check(more))
            zk::for_each_item(nb::handle(more), [&](nb::handle key) { zk::checked_int(PySet_Add(look.ptr(), key.ptr())); });
    bool intact = true;
    zk::for_each_item(look, [&](nb::handle key) {
        PyObject *at = PyDict_GetItemWithError(index.ptr(), key.ptr());
        if (!at) {
            if (PyErr_Occurred())
                zk::rethrow();
            return;
        }
        Py_ssize_t i = PyLong_CheckExact(at) ? PyLong_AsSsize_t(at) : -1;
        if (i < 0 || i % 2 || i + 1 >= PyList_Size(flat.ptr())) {
            PyErr_Clear();
            intact = false;
            return;
        }
        order.push_back({i, nb::borrow(PyList_GetItem(flat.ptr(), i)), nb::borrow(PyList_GetItem(flat.ptr(), i + 1))});
    });
    std::sort(order.begin(), order.end(), [](const Look &a, const Look &b) { return a.at < b.at; });
    return intact;
}

// The writer's pass over `reg`: planned when `changes` is given and the plan
// still fits, else a walk over all of it that makes the plan anew (or, for a
// writer called on its own, drops it). fn as for walk_changed.
template <class Fn>
void walk_planned(nb::handle gui, nb::handle part, nb::handle reg, nb::handle comp, const Memory &memory, bool one,
                  nb::handle changes, Fn &&fn) {
    nb::object plans = plan_slot(gui, "plans"), dirty = plan_slot(gui, "dirty");
    nb::object part_name = nb::borrow(part);
    nb::object plan = zk::mapping_item(plans, part_name);
    zk::discard(plans, part_name);  // until this walk completes
    nb::object pending = zk::checked(PySet_New(nullptr));
    // A key shown by its holders after its call is no longer pending.
    auto after = [&](nb::handle key, nb::handle value, nb::handle holders) {
        if (!memory.same(key.ptr(), value.ptr(), holders.ptr(), one))
            zk::checked_int(PySet_Add(pending.ptr(), key.ptr()));
    };
    bool plannable = changes.is_valid() && PyDict_CheckExact(reg.ptr()) && PyDict_CheckExact(comp.ptr());
    if (!plannable) {
        zk::discard(dirty, part_name);
        walk_changed(reg, comp, memory, one, fn, after);
        return;
    }
    bool fits = plan.is_valid() && PyList_CheckExact(plan.ptr()) && PyList_Size(plan.ptr()) == 3 &&
                PyList_CheckExact(PyList_GetItem(plan.ptr(), 0)) && PyDict_CheckExact(PyList_GetItem(plan.ptr(), 1)) &&
                plan_matches(reg, nb::borrow(PyList_GetItem(plan.ptr(), 0)));
    // Drops from now on are looked at by the next pass.
    nb::object dropped = zk::mapping_item(dirty, part_name);
    zk::checked_int(PyDict_SetItem(dirty.ptr(), part_name.ptr(), zk::checked(PySet_New(nullptr)).ptr()));
    std::vector<Look> order;
    fits = fits && planned_keys(plan, changes, dropped, order);
    nb::object flat, index;
    if (!fits) {
        flat = plan_items(reg);
        index = index_of(flat);
        walk_changed(reg, comp, memory, one, fn, after);
    } else {
        flat = nb::borrow(PyList_GetItem(plan.ptr(), 0));
        index = nb::borrow(PyList_GetItem(plan.ptr(), 1));
        for (Look &item : order) {
            nb::handle key = item.key, holders = item.holders;
            PyObject *found = PyDict_GetItemWithError(comp.ptr(), key.ptr());
            if (!found) {
                if (PyErr_Occurred())
                    zk::rethrow();
                continue;
            }
            nb::object value = nb::borrow(found);
            if (memory.same(key.ptr(), found, holders.ptr(), one) || memory.shows(key, value, holders, one))
                continue;
            fn(key, value, holders);
            after(key, value, holders);
        }
    }
    nb::object made = nb::list();
    for (PyObject *o : {flat.ptr(), index.ptr(), pending.ptr()})
        zk::checked_int(PyList_Append(made.ptr(), o));
    zk::checked_int(PyDict_SetItem(plans.ptr(), part_name.ptr(), made.ptr()));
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
    nb::object boolean = zk::module_attr("tkinter", "BooleanVar"), integer = zk::module_attr("tkinter", "IntVar"),
               text = zk::module_attr("tkinter", "StringVar"), real = zk::module_attr("tkinter", "DoubleVar");

    nb::object value_for(nb::handle var, nb::handle value) const {
        if (of_class(var, boolean))
            return nb::bool_(zk::truthy(value));
        return of_class(var, integer) ? zk::to_int(value) : nb::object(zk::text_form(value));
    }

    // var.set(value) in the variable's form. tkinter's own text, integer and
    // real variables are set as their set() does, without its Python frame.
    void set(nb::handle var, nb::handle value) const {
        nb::object given = tk::value(value_for(var, value));
        nb::handle cls = nb::handle((PyObject *) Py_TYPE(var.ptr()));
        if (cls.is(text) || cls.is(integer) || cls.is(real)) {
            nb::object app = tk::member(var, "_tk"), name = tk::member(var, "_name");
            if (app.is_valid() && name.is_valid()) {
                app.attr(zk::key("globalsetvar"))(name, given);
                return;
            }
        }
        var.attr(zk::key("set"))(given);
    }
};

void sync_component_vars(nb::handle gui, nb::handle comp, nb::handle policy, nb::handle changes,
                         KeyFilter *shared) {
    check_maps(comp, policy);
    nb::object reg = registry(gui, "_component_vars");
    if (!reg.is_valid()) {
        forget_plan(gui, zk::key("vars"));
        return;
    }
    Memory memory(gui, "vars");
    VarKinds kinds;
    bool patterns = has_preserve_patterns(policy);
    KeyFilter own(gui, policy);
    KeyFilter &filter = shared ? *shared : own;
    std::vector<nb::handle> holders;
    std::vector<nb::object> held;
    walk_planned(gui, zk::key("vars"), reg, comp, memory, false, changes,
                 [&](nb::handle key, nb::handle value, nb::handle vars) {
        held.clear();
        zk::for_each_in_list(vars, [&](nb::handle var) { held.push_back(nb::borrow(var)); });
        holders.assign(held.begin(), held.end());
        if (patterns && preserved(key, policy))
            return;
        if (!filter.passes(key))
            return;
        bool watched = true;
        for (auto it = held.rbegin(); it != held.rend(); ++it) {
            nb::handle var = *it;
            // A variable registered twice under the key is written once.
            bool again = false;
            for (auto seen = held.rbegin(); seen != it && !again; ++seen)
                again = seen->ptr() == var.ptr();
            if (again)
                continue;
            bool ok = write_item([&] { kinds.set(var, value); }, true, true);
            watched &= ok && traced_under(var, key);
        }
        // Remembered after the writes, whose traces dropped the key.
        if (watched)
            memory.remember(key, value, holders);
        else
            memory.failed(key);
    });
}

// ---- widgets read back from Tk -----------------------------------------------------

// Tcl procedures of the pass, defined in each interpreter at its first use.
// The first two take a list of widget paths (with what the pass would write)
// and answer a string of one flag character per widget, 0 also for a widget
// that is gone: whether a text widget is unmodified since its flag was last
// cleared, whether a list box shows just the selection given. The third
// selects and activates one item of a list box, or clears its selection when
// the index is empty.
constexpr const char *kPassProcs = R"TCL(
proc ::zornkit_texts_unmodified {paths} {
    set out {}
    foreach w $paths {
        if {[catch {expr {![$w edit modified]}} same]} {set same 0}
        append out $same
    }
    return $out
}
proc ::zornkit_lists_shown {pairs} {
    set out {}
    foreach {w index} $pairs {
        if {[catch {expr {[$w curselection] eq $index}} same]} {set same 0}
        append out $same
    }
    return $out
}
proc ::zornkit_select_only {w index} {
    $w selection clear 0 end
    if {$index eq ""} return
    $w selection set $index
    $w activate $index
}
)TCL";

// `interp` (a tkinter app) with the pass's procedures defined.
nb::handle with_pass_procs(nb::handle gui, nb::handle interp) {
    nb::object interps = part_of(applied_of(gui), "tk");  // where the procedures are defined
    int known = PySequence_Contains(interps.ptr(), interp.ptr());
    if (known < 0)
        zk::rethrow();
    if (!known) {
        interp.attr("eval")(kPassProcs);
        zk::checked_int(PyDict_SetItem(interps.ptr(), interp.ptr(), Py_None));
    }
    return interp;
}

// The Tcl path of a tkinter widget of the interpreter `interp`; invalid for anything else.
nb::object path_in(nb::handle widget, nb::handle interp, nb::handle widget_cls) {
    if (!of_class(widget, widget_cls) || tk::member(widget, "tk").ptr() != interp.ptr())
        return nb::object();
    nb::object path = tk::member(widget, "_w");
    return path.is_valid() && PyUnicode_Check(path.ptr()) ? path : nb::object();
}

// The answer of `proc` for `widgets` (tkinter widgets of one interpreter),
// followed each by its item of `expected` when given, in one call; empty when
// they cannot be asked together, and then each is read on its own.
std::vector<bool> shown_in_tk(nb::handle gui, const char *proc, const std::vector<nb::object> &widgets,
                              const std::vector<nb::object> *expected) {
    std::vector<bool> shown;
    if (widgets.empty())
        return shown;
    nb::object widget_cls = zk::module_attr("tkinter", "Misc");
    nb::object interp = tk::member(widgets[0], "tk");
    if (!interp.is_valid())
        return shown;
    nb::object args = zk::checked(PyTuple_New((Py_ssize_t) (widgets.size() * (expected ? 2 : 1))));
    Py_ssize_t at = 0;
    for (size_t i = 0; i < widgets.size(); ++i) {
        nb::object path = path_in(widgets[i], interp, widget_cls);
        if (!path.is_valid())
            return shown;
        PyTuple_SetItem(args.ptr(), at++, path.release().ptr());
        if (expected)
            PyTuple_SetItem(args.ptr(), at++, nb::borrow((*expected)[i]).release().ptr());
    }
    nb::object answer;
    bool asked = tk::skip_tcl_errors([&] {
        answer = zk::text_form(with_pass_procs(gui, interp).attr(zk::key("call"))(proc, tk::value(args)));
    });
    if (!asked || PyUnicode_GetLength(answer.ptr()) != (Py_ssize_t) widgets.size())
        return shown;
    for (Py_ssize_t i = 0; i < (Py_ssize_t) widgets.size(); ++i)
        shown.push_back(PyUnicode_ReadChar(answer.ptr(), i) == '1');
    return shown;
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

// A text widget that the pass wrote, or found showing its value, is skipped
// while it is still unmodified: any change of its content sets its modified
// flag, and the builder's <<Modified>> handler, which clears the flag, drops
// the memory. Text widgets of other make are read back every time.
void sync_text_widgets(nb::handle gui, nb::handle comp, nb::handle policy, KeyFilter *shared) {
    check_maps(comp, policy);
    nb::object reg = registry(gui, "_text_widgets");
    if (!reg.is_valid())
        return;
    KeyFilter own(gui, policy);
    KeyFilter &filter = shared ? *shared : own;
    Memory memory(gui, "texts");
    nb::object text_cls = zk::module_attr("tkinter", "Text");
    // A widget is asked for its flag when the memory holds what was last
    // written into it: while unmodified it shows that value's text.
    struct Item {
        nb::object key, value, widget, written;
        bool remembered;
    };
    std::vector<Item> items;
    std::vector<nb::object> asked;
    for_each_mapping_entry(reg, [&](nb::handle key, nb::handle widget) {
        nb::object value = zk::mapping_item(comp, key);
        if (!value.is_valid() || !filter.passes(key))
            return;
        bool known = memory.shows(key, value, widget, true);
        nb::object written = known ? nb::object() : memory.written(key, widget);
        items.push_back({nb::borrow(key), value, nb::borrow(widget), written, known});
        if (known || written.is_valid())
            asked.push_back(nb::borrow(widget));
    });
    std::vector<bool> unmodified = shown_in_tk(gui, "::zornkit_texts_unmodified", asked, nullptr);
    size_t at = 0;
    std::vector<nb::handle> holders(1);
    for (Item &item : items) {
        bool same = false;
        if (item.remembered || item.written.is_valid())
            same = !unmodified.empty() && unmodified[at++];
        if (item.remembered && same)
            continue;
        nb::str text = zk::text_form(item.value);
        nb::handle widget = item.widget;
        // What an unmodified widget shows is known; any other is read back.
        bool shows = same ? zk::equal(zk::text_form(item.written), text) : text_shows(text_cls, widget, text);
        bool ok = shows || write_item([&] {
            widget.attr("delete")("1.0", "end");
            widget.attr("insert")("1.0", tk::value(text));
            widget.attr("edit_modified")(false);
        }, false);
        holders[0] = widget;
        if (ok && of_class(widget, text_cls) && traced_under(widget, item.key))
            memory.remember(item.key, item.value, holders);
        else
            memory.failed(item.key);
    }
}

void sync_listboxes(nb::handle gui, nb::handle comp) {
    check_maps(comp, nb::handle());
    nb::object reg = registry(gui, "_listbox_registry");
    if (!reg.is_valid())
        return;
    std::vector<nb::object> widgets, indexes;
    // Writes the list boxes gathered so far that do not show their index yet.
    auto write_pending = [&] {
        std::vector<bool> shown = shown_in_tk(gui, "::zornkit_lists_shown", widgets, &indexes);
        for (size_t i = 0; i < widgets.size(); ++i) {
            nb::handle widget = widgets[i], index = indexes[i];
            write_item([&] {
                if (shown.empty()) {
                    nb::object selected = widget.attr("curselection")();
                    if (PyTuple_Check(selected.ptr()) && PyTuple_Size(selected.ptr()) == 1 &&
                        same_value(PyTuple_GetItem(selected.ptr(), 0), index))
                        return;
                } else if (shown[i]) {
                    return;
                }
                widget.attr("selection_clear")(0, "end");
                widget.attr("selection_set")(index);
                widget.attr("see")(index);
            }, true);
        }
        widgets.clear();
        indexes.clear();
    };
    for_each_mapping_entry(reg, [&](nb::handle, nb::handle entry) {
        nb::object widget = field(entry, "widget");
        if (!present(widget))
            return;
        nb::object given = field(entry, "index_key");
        nb::object key = given.is_valid() ? nb::object(zk::text_form(given)) : nb::object(nb::str("listbox_index"));
        nb::object value = zk::mapping_item(comp, key);
        nb::object index;
        try {
            index = value.is_valid() ? zk::to_int(value) : nb::object(nb::int_(0));
        } catch (nb::python_error &e) {
            if (e.matches(PyExc_ValueError))
                return;
            write_pending();  // what came before an error stays written
            throw;
        }
        widgets.push_back(widget);
        indexes.push_back(index);
    });
    write_pending();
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

void sync_labels(nb::handle gui, nb::handle comp, nb::handle policy, nb::handle changes, KeyFilter *shared) {
    check_maps(comp, policy);
    nb::object reg = registry(gui, "_label_widgets");
    if (!reg.is_valid()) {
        forget_plan(gui, zk::key("labels"));
        return;
    }
    Memory memory(gui, "labels");
    KeyFilter own(gui, policy);
    KeyFilter &filter = shared ? *shared : own;
    std::vector<nb::handle> holders(1);
    walk_planned(gui, zk::key("labels"), reg, comp, memory, true, changes,
                 [&](nb::handle key, nb::handle value, nb::handle widget) {
        if (!filter.passes(key))
            return;
        holders[0] = widget;
        nb::str text = zk::text_form(value);
        // A label made by the label builder notes its configures (so the memory
        // holds); any other is compared with what Tk shows.
        bool noted = traced_under(widget, key);
        if (!noted) {
            bool same = false;
            tk::skip_tcl_errors([&] { same = zk::equal(zk::text_form(widget.attr("cget")("text")), text); });
            if (same)
                return;
        }
        bool ok = write_item([&] {
            widget.attr(zk::key("config"))(nb::arg("text") = tk::value(text));
            tk::fit_text(widget, text);
        }, false);
        if (ok && noted)
            memory.remember(key, value, holders);
        else
            memory.failed(key);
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
            nb::object listbox_cls = zk::module_attr("tkinter", "Listbox");
            nb::object interp = tk::member(lb, "tk");
            nb::object path = interp.is_valid() && Py_TYPE(lb.ptr()) == (PyTypeObject *) listbox_cls.ptr()
                                  ? path_in(lb, interp, listbox_cls)
                                  : nb::object();
            if (path.is_valid()) {
                with_pass_procs(gui, interp).attr(zk::key("call"))(
                    "::zornkit_select_only", path, entry.is_valid() ? tk::value(entry) : nb::object(nb::str("")));
            } else {
                lb.attr("selection_clear")(0, "end");
                if (entry.is_valid()) {
                    lb.attr("selection_set")(entry);
                    lb.attr("activate")(entry);
                }
            }
        }

        // The keys to look at since the last complete pass; until this one
        // completes, the next walks all registries.
        nb::object applied = applied_of(gui);
        nb::object seen = zk::mapping_item(applied, "seen");
        zk::checked_int(PyDict_SetItem(applied.ptr(), zk::key("seen").ptr(), Py_None));
        nb::object changes;  // unknown (every registry walked) without a copy to compare with
        if (PyDict_CheckExact(comp.ptr())) {
            if (seen.is_valid() && PyDict_CheckExact(seen.ptr()))
                changes = changed_keys(comp, seen);
            else
                seen = zk::checked(PyDict_Copy(comp.ptr()));
        }
        KeyFilter filter(gui, policy);  // one page and tab reading for the pass

        sync_component_vars(gui, comp, policy, changes, &filter);
        sync_text_widgets(gui, comp, policy, &filter);
        sync_listboxes(gui, comp);
        sync_paneds(gui, comp);
        sync_progress_bars(gui, comp);
        zk::sibling("leaf_widget_builders").attr("refill_tree_from_comp")(gui, comp);
        nb::object combos = zk::mapping_item(comp, "combo_values");
        if (combos.is_valid() && zk::truthy(combos))
            sync_combo_values(gui, comp);
        sync_labels(gui, comp, policy, changes, &filter);
        if (PyDict_CheckExact(comp.ptr()))
            zk::checked_int(PyDict_SetItem(applied_of(gui).ptr(), zk::key("seen").ptr(), seen.ptr()));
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

// What the writers remember of the keys of the dict `keys` (of everything
// without one) is dropped: the next pass writes those widgets again.
void forget_applied(nb::handle gui, nb::handle keys) {
    if (keys.is_none())
        tk::forget_applied(gui);
    else
        tk::forget_applied(gui, zk::require_dict(keys, "keys"));
}

}  // namespace

// Public names, in this order: _GLOBAL_APPLY_KEYS, get_view_rules and
// should_preserve_on_apply (bound from view_rules at load);
// apply_components_from_snap, forget_applied; _should_apply_component_key, _active_notebook_tab;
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
    m.def("forget_applied", &forget_applied, nb::arg("gui").none(), nb::arg("keys").none() = nb::none(),
          "Drops what the last passes wrote under the keys of `keys` (all of it without): the next pass "
          "writes those widgets again.");
    m.def("_should_apply_component_key", &should_apply_component_key, nb::arg("gui").none(),
          nb::arg("component_key").none(), nb::arg("policy").none());
    m.def("_active_notebook_tab", &active_notebook_tab, nb::arg("gui").none());
    m.def("_sync_component_vars", [](nb::handle gui, nb::handle comp, nb::handle policy) {
              sync_component_vars(gui, comp, policy, nb::handle(), nullptr);
          }, nb::arg("gui").none(), nb::arg("comp").none(),
          nb::arg("policy").none());
    m.def("_sync_text_widgets", [](nb::handle gui, nb::handle comp, nb::handle policy) {
              sync_text_widgets(gui, comp, policy, nullptr);
          }, nb::arg("gui").none(), nb::arg("comp").none(),
          nb::arg("policy").none());
    m.def("_sync_listboxes", &sync_listboxes, nb::arg("gui").none(), nb::arg("comp").none());
    m.def("_sync_paneds", &sync_paneds, nb::arg("gui").none(), nb::arg("comp").none());
    m.def("_sync_progress_bars", &sync_progress_bars, nb::arg("gui").none(), nb::arg("comp").none());
    m.def("_sync_combo_values", &sync_combo_values, nb::arg("gui").none(), nb::arg("comp").none());
    m.def("_sync_labels", [](nb::handle gui, nb::handle comp, nb::handle policy) {
              sync_labels(gui, comp, policy, nb::handle(), nullptr);
          }, nb::arg("gui").none(), nb::arg("comp").none(), nb::arg("policy").none());
}
