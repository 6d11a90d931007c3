// zornkit.action_driver: what the engine does to its own state under the screen
// spec: its key set, whitelisted merges with page changes, component snapshots,
// page navigation, the slots view of snapshots, business submissions and the
// engine-side action executor. Every function takes the engine first and keeps
// no state of its own.
#include "core/core.h"
#include "core/rawcall.h"
#include "specdoc/specdoc.h"

namespace nb = nanobind;

namespace {

// Names the module under which `_checked_key_set` is kept: the last key set whose entries were
// walked and found to be str. It is shared between engines and spares only the repeated walk, so
// losing it costs time, not correctness.
constexpr zk::ModuleState state{"zornkit.action_driver"};

// Texts for the engine's `_status`. The two that end in ": " are prefixes: the business name or
// the error text is appended to them.
const char *const kLoginNeeded = "请登录";
const char *const kNoHandler = "未注册业务: ";
const char *const kInvokeFailed = "调用失败: ";

// ---- engine members -----------------------------------------------------------

nb::object required_member(nb::handle engine, const char *name) {
    // Raises when the engine lacks the member, unlike optional_member below; used for what the
    // work cannot go on without, such as `_components` and `_revision`.
    return zk::checked(PyObject_GetAttrString(engine.ptr(), name));
}

void set_member(nb::handle engine, const char *name, nb::handle value) {
    if (PyObject_SetAttrString(engine.ptr(), name, value.ptr()) < 0)
        zk::rethrow();
}

// An optional member, None when the engine lacks it.
nb::object optional_member(nb::handle engine, const char *name) {
    nb::object value = zk::optional_attr(engine, name);
    return value.is_valid() ? value : nb::none();
}

// A member that is set to None still counts as present here, while optional_member gives None both
// for that and for a missing one.
bool has_member(nb::handle engine, const char *name) { return zk::optional_attr(engine, name).is_valid(); }


// Marks a change of engine state by adding 1 to `_revision`. Callers do this after their writes,
// so whoever sees the new number also finds the new state. One call can raise it more than once.
void raise_revision(nb::handle engine) {
    nb::object next = zk::checked(PyNumber_Add(required_member(engine, "_revision").ptr(), nb::int_(1).ptr()));
    set_member(engine, "_revision", next);
}

nb::object layout_of(nb::handle engine) { return optional_member(engine, "_layout"); }

nb::object view_rules_of(nb::handle engine) {
    return zk::sibling("view_rules").attr("get_view_rules")(layout_of(engine));
}

// spec.get(key, fallback)
nb::object value_or(nb::handle spec, const char *key, nb::handle fallback) {
    // Only a missing key gives the fallback; a key that is present with an empty value keeps that
    // value.
    nb::object found = zk::lookup(spec, key);
    return nb::borrow(found.ptr() ? found : fallback);
}

// str() of spec[key], `fallback` when the key is missing.
nb::str text_or(nb::handle spec, const char *key, const char *fallback) {
    nb::object found = zk::lookup(spec, key);
    return found.ptr() ? zk::text_form(found) : nb::str(fallback);
}

// str() of the first non-empty of two keys, "" when both are empty.
// str() of the component ui_page, "" when there is none.
nb::str current_page(nb::handle engine) {
    nb::object comps = required_member(engine, "_components");  // may be a fresh mapping: held while read
    nb::object page = zk::lookup(comps, "ui_page");
    return page.ptr() ? zk::text_form(page) : nb::str("");
}

// ---- page change steps ------------------------------------------------------------

nb::str guard_page(nb::handle engine, nb::handle page_id) {
    // The engine's guard may answer with another page than the one asked for, so callers must go
    // on with the returned text and not with their own argument.
    nb::object guard;
    if (!zk::callable_attr(engine, "_guard_page", guard))
        return zk::text_form(page_id);
    return zk::text_form(guard(page_id));
}

nb::object page_index(nb::handle engine, nb::handle page_id) {
    // `_nav_page_index` wins over `_page_index` because the second test runs only when the first
    // fails. An engine with neither gets index 0 for whatever page is asked.
    nb::object fn;
    if (zk::callable_attr(engine, "_nav_page_index", fn) || zk::callable_attr(engine, "_page_index", fn))
        return zk::to_int(fn(page_id));
    return nb::int_(0);
}

void clear_form(nb::handle engine) {
    // An engine with its own `_clear_form_fields` does the whole job. Otherwise the components
    // named in `_clear_keys` are set to "".
    nb::object fn;
    if (zk::callable_attr(engine, "_clear_form_fields", fn)) {
        fn();
        return;
    }
    nb::object keys = optional_member(engine, "_clear_keys");
    if (zk::is_empty(keys))
        return;
    nb::object comps = required_member(engine, "_components");
    zk::for_each_item(keys, [&](nb::handle key) {
        // Only held keys are blanked. Writing the others would create components that the engine
        // never had.
        if (zk::lookup(comps, key).ptr())
            comps[key] = nb::str("");
    });
}

void run_page_hook(nb::handle engine, nb::handle page_id) {
    // `_page_hooks` maps a page to an entry whose `on_enter` is the name of an engine method. With
    // {"list": {"on_enter": "load_list"}}, entering "list" calls engine.load_list() without
    // arguments. A missing table, entry, name or method means there is nothing to run.
    nb::object hooks = optional_member(engine, "_page_hooks");
    if (zk::is_empty(hooks))
        return;
    nb::object entry = zk::lookup(hooks, page_id);
    if (zk::is_empty(entry))
        return;
    nb::object on_enter = zk::lookup(entry, "on_enter");
    if (zk::is_empty(on_enter))
        return;
    nb::object hook = zk::optional_attr(engine, zk::text_form(on_enter));
    if (hook.is_valid())
        hook();
}

// ---- business and action helpers ----------------------------------------------------

// The keyword map of an invoke action: a dict, or any mapping turned into one.
nb::object keyword_map(nb::handle kwargs) {
    if (PyDict_Check(kwargs.ptr()))
        return nb::borrow(kwargs);
    // Follows Python's rule for `**`: whatever has `keys` is a mapping. Without this test dict()
    // would also take a list of pairs such as [["a", 1]].
    if (!zk::optional_attr(kwargs, "keys").is_valid())
        zk::raise_type_error({"argument after ** must be a mapping, not ", zk::type_text(kwargs)});
    return nb::handle((PyObject *) &PyDict_Type)(kwargs);
}

nb::object call_with_keywords(nb::handle fn, nb::handle kwargs) {
    // PyObject_Call needs a real tuple even when there are no positional arguments, and a dict for
    // the keywords.
    nb::object args = zk::checked(PyTuple_New(0));
    return zk::checked(PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()));
}

void show_message_box(nb::handle engine, nb::handle spec) {
    // tkinter is imported only when a box is shown, so the module loads and the other actions run
    // where there is no GUI.
    nb::object box = zk::import_module("tkinter.messagebox");
    nb::object kind = text_or(spec, "kind", "info").attr("lower")();
    nb::str title = text_or(spec, "title", "提示");
    nb::str text = text_or(spec, "text", "");
    nb::object owner = optional_member(engine, "_gui_root");
    // The kind was lowercased above, so "Warning" selects showwarning; a kind that is neither
    // "warning" nor "error" falls back to showinfo.
    const char *fn = zk::is_text(kind, "warning") ? "showwarning" : zk::is_text(kind, "error") ? "showerror" : "showinfo";
    if (owner.is_none())
        box.attr(fn)(title, text);
    else
        box.attr(fn)(title, text, nb::arg("parent") = owner);
    // The box is modal, so this line is reached only after the user has closed it.
    raise_revision(engine);
}

}  // namespace

// ---- public functions: engine state ---------------------------------------------------

void layout_goto(nb::handle engine, nb::handle page_id, nb::handle clear_form_arg);

nb::object action_driver_keys(nb::handle engine) {
    nb::object memo = optional_member(engine, "_action_driver_keys");
    if (!memo.is_none()) {
        if (!PyFrozenSet_Check(memo.ptr()))
            zk::raise_arg_type("_action_driver_keys", "a frozenset or None", memo);
        // A frozenset cannot change: the one checked last needs no new check.
        nb::object checked = state("_checked_key_set");
        // The module state holds a reference to the set, so an equal pointer means the same object
        // and not a new one at a reused address. A subclass of frozenset may iterate in its own
        // way and is therefore walked on every call. Only one set is remembered: two engines with
        // different sets, used in turn, are walked each time.
        if (checked.ptr() == memo.ptr() && PyFrozenSet_CheckExact(memo.ptr()))
            return memo;
        zk::for_each_item(memo, [&](nb::handle key) {
            if (!PyUnicode_Check(key.ptr()))
                zk::raise_type_error({"_action_driver_keys must hold str keys, not ", zk::type_text(key)});
        });
        state.set("_checked_key_set", memo);
        return memo;
    }
    nb::object layout = layout_of(engine);
    if (zk::is_empty(layout))
        layout = nb::dict();
    // Collected once and stored on the engine. A later change of `_layout` does not alter the
    // stored set; keys are collected again only when `_action_driver_keys` is None or absent.
    nb::object keys = zk::sibling("key_whitelist").attr("collect_action_driver_keys")(layout);
    set_member(engine, "_action_driver_keys", keys);
    return keys;
}

nb::object page_index_for(nb::handle engine, nb::handle page_id) {
    // The only check this entry adds to page_index, which the other callers reach with a page text
    // they have already made.
    zk::require_str(page_id, "page_id");
    return page_index(engine, page_id);
}

void layout_merge_components(nb::handle engine, nb::dict values) {
    // The flags are not used here. The call comes first so that a layout whose rules cannot be had
    // raises before anything is stored.
    view_rules_of(engine);
    // The page must be read before the loop below overwrites it; the comparison at the end decides
    // whether this merge was a page change.
    nb::str before = current_page(engine);
    nb::object keys = action_driver_keys(engine);

    nb::dict work = values;
    nb::object asked = zk::lookup(values, "ui_page");
    bool page_given = asked.ptr() != nullptr;
    if (page_given) {
        nb::str page = guard_page(engine, zk::text_form(asked));
        // The page and its index go into a copy, so the caller's dict stays as given. The index is
        // taken from the guarded page and replaces a `ui_page_index` sent along, which keeps the
        // two in step.
        work = nb::borrow<nb::dict>(zk::checked(PyDict_Copy(values.ptr())));
        work["ui_page"] = page;
        work["ui_page_index"] = page_index(engine, page);
    }

    nb::object allowed = zk::sibling("key_whitelist").attr("merge_key_allowed");
    nb::object layout = layout_of(engine);
    nb::object auth_keys = optional_member(engine, "_auth_component_keys");
    // Read once, before the first write, so one merge treats its keys alike even if a stored value
    // affects the login.
    bool logged_in = !optional_member(engine, "_user").is_none();
    bool stored = false, auth_refused = false;
    nb::object comps = required_member(engine, "_components");
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    nb::dict items = work;
    zk::for_each_entry(items, [&](nb::handle key, nb::handle value) {
        // The test receives the live components, so keys stored earlier in this same merge are
        // already visible to it.
        bool ok = zk::truthy(allowed(key, nb::arg("layout_keys") = keys, nb::arg("components") = comps,
                                     nb::arg("layout") = layout));
        if (!ok)
            return;
        // Keys that need a login are refused without one; the status says why.
        if (!logged_in && !zk::is_empty(auth_keys) && zk::contains(auth_keys, key)) {
            auth_refused = true;
            return;
        }
        comps[key] = value;
        stored = true;
    });
    // One step for the whole batch, however many keys were stored. A refusal counts too, since it
    // changes the status; a merge whose keys all fail the whitelist leaves `_revision` alone.
    if (stored || auth_refused) {
        if (auth_refused)
            set_member(engine, "_status", nb::str(kLoginNeeded));
        raise_revision(engine);
    }
    if (!page_given)
        return;

    // Fetched again, because the member may hand out a fresh mapping and the earlier one need not
    // show the current state. If `ui_page` did not pass the tests above, the old page is found
    // here and no page change follows.
    nb::object comps_now = required_member(engine, "_components");
    nb::object now = zk::lookup(comps_now, "ui_page");
    nb::str after = now.ptr() ? zk::text_form(now) : before;
    if (after.equal(before))
        return;
    // Clearing comes after the store, so a value merged in this call under one of the
    // `_clear_keys` ends as "". The hook comes after the clearing, so what it fills in survives.
    // With the step above, a page change takes `_revision` from 7 to 9, not counting what the hook
    // itself adds.
    clear_form(engine);
    run_page_hook(engine, after);
    raise_revision(engine);
}

// layout_merge_components(engine, /, **values) as a plain CPython function, so a
// merge may carry any number of keys; engine may also come by name.
static PyObject *merge_entry(PyObject *, PyObject *args, PyObject *kwargs) {
    // A C++ exception must not leave a function that CPython calls directly, so the whole body
    // runs inside the guard.
    return zk::guarded([&]() -> nb::object {
        // PyObject_Call can pass on the caller's own dict; the copy keeps the deletion of "engine"
        // below from reaching it.
        nb::dict values = kwargs ? nb::borrow<nb::dict>(zk::checked(PyDict_Copy(kwargs))) : nb::dict();
        Py_ssize_t given = PyTuple_Size(args);
        nb::object engine;
        if (given == 1) {
            // As with a Python function, an engine given by position and again by name is an
            // error. A component called "engine" therefore cannot be merged through this entry.
            if (zk::lookup(values, "engine").ptr())
                zk::raise_type_error("layout_merge_components() got multiple values for argument 'engine'");
            engine = nb::borrow(PyTuple_GetItem(args, 0));
        } else if (given == 0 && zk::lookup(values, "engine").ptr()) {
            // The new reference is taken before the entry is deleted, since the dict might hold
            // the last one. Once deleted, "engine" is not merged as a component value.
            engine = nb::borrow(zk::lookup(values, "engine"));
            if (PyDict_DelItemString(values.ptr(), "engine") < 0)
                zk::rethrow();
        } else if (given == 0) {
            zk::raise_type_error("layout_merge_components() missing 1 required positional argument: 'engine'");
        } else {
            zk::raise_type_error(
                {"layout_merge_components() takes 1 positional argument but ", (Py_ssize_t) given, " were given"});
        }
        layout_merge_components(engine, values);
        return nb::none();
    });
}

// The function takes three arguments, which METH_KEYWORDS tells CPython; the cast through void
// (*)(void) only fits it into the two-argument field. The definition is static because the
// function object keeps a pointer to it.
static PyMethodDef merge_def = {"layout_merge_components", (PyCFunction) (void (*)(void)) merge_entry,
                         METH_VARARGS | METH_KEYWORDS,
                         "layout_merge_components(engine, /, **values)\n--\n\n"
                         "Merge whitelisted component values and complete a page change."};

nb::dict layout_snapshot_components(nb::handle engine) {
    nb::object keys = action_driver_keys(engine);
    nb::object comps = required_member(engine, "_components");
    // Stricter than the merge, which works with other mappings: the walks below go over a dict.
    zk::require_dict(comps, "_components");
    zk::GcPause quiet_gc;  // a copy of every value, none of them cyclic
    nb::dict out;
    nb::str page_key("ui_page"), index_key("ui_page_index");
    // Keys of the key set (and the two page keys) first, then every other held
    // key: a key the engine holds always passes the merge test.
    bool all_listed = true;
    zk::for_each_entry(comps, [&](nb::handle key, nb::handle value) {
        // The walk holds the key, so the set test may borrow it.
        bool listed = zk::checked_int(PySet_Contains(keys.ptr(), key.ptr())) == 1 || zk::equal(key, page_key) ||
                      zk::equal(key, index_key);
        if (!listed) {
            all_listed = false;
            return;
        }
        zk::put(out, key, zk::deep_copy(value));
    });
    if (all_listed)
        return out;
    zk::for_each_entry(comps, [&](nb::handle key, nb::handle value) {
        // Skips what the first pass has copied, so no value is deep-copied twice.
        if (!zk::checked_int(PyDict_Contains(out.ptr(), key.ptr())))
            zk::put(out, key, zk::deep_copy(value));
    });
    return out;
}

void layout_goto(nb::handle engine, nb::handle page_id, nb::handle clear_form_arg) {
    zk::require_str(page_id, "page_id");
    bool clearing = zk::truthy(clear_form_arg);
    // The guard runs before the comparison, so a redirect counts as its target: on "login", a
    // request for "home" that is guarded back to "login" changes nothing.
    nb::str target = guard_page(engine, page_id);
    nb::str current = current_page(engine);
    view_rules_of(engine);
    // Going to the current page is a no-op unless clearing was asked for; then the form is
    // cleared, the hook runs again and `_revision` rises.
    if (target.equal(current) && !clearing)
        return;
    // Here the form is cleared only on request and before the page is written, while a page change
    // by merge always clears, and after the store.
    if (clearing)
        clear_form(engine);
    nb::object comps = required_member(engine, "_components");
    // Written straight into the components: the whitelist and the login test of the merge do not
    // apply to navigation.
    comps["ui_page"] = target;
    comps["ui_page_index"] = page_index(engine, target);
    run_page_hook(engine, target);
    raise_revision(engine);
}

nb::dict enrich_snapshot(nb::handle snap, nb::handle engine) {
    // Outside the try block, so a snapshot of the wrong type raises instead of being passed over
    // like a failed slots view.
    zk::require_dict(snap, "snap");
    try {
        nb::object snapshot_slots = zk::sibling("binding_index").attr("snapshot_slots");
        nb::object layout = layout_of(engine);
        nb::object comps = zk::lookup(snap, "components");
        nb::object view = snapshot_slots(zk::is_empty(comps) ? nb::object(nb::dict()) : nb::borrow(comps), layout);
        // A shallow copy: the caller's snapshot gains no "slots" entry, but nested values are
        // shared with it.
        nb::dict out = nb::borrow<nb::dict>(zk::checked(PyDict_Copy(snap.ptr())));
        out["slots"] = view;
        return out;
    } catch (nb::python_error &e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception and must travel on.
        if (!e.matches(PyExc_Exception))
            throw;
        // No slots view this time: the snapshot goes out as the engine made it.
        return nb::borrow<nb::dict>(zk::checked(PyDict_Copy(snap.ptr())));
    }
}

// ---- public functions: business and actions ------------------------------------------

void layout_action_business(nb::handle engine, nb::handle spec_arg) {
    nb::dict spec = zk::require_dict(spec_arg, "spec");
    nb::object forms = optional_member(engine, "_forms");
    nb::object form = zk::lookup(spec, "form");
    nb::str form_id = zk::text_unless_empty(form);
    // A spec may name a form whose entries in `_forms` serve as defaults; an unknown form or an
    // empty entry leaves the spec as it is.
    if (PyUnicode_GetLength(form_id.ptr()) > 0 && !zk::is_empty(forms)) {
        nb::object defaults = zk::lookup(forms, form_id);
        if (!zk::is_empty(defaults)) {
            // Defaults are a map of spec entries; a list of pairs is not taken as one.
            if (!PyDict_Check(defaults.ptr()))
                zk::raise_type_error({"'", zk::type_text(defaults), "' object is not a mapping"});
            // dict() makes a copy, so the update does not write into `_forms`. The spec's entries
            // win: defaults {"handler": "save", "goto": "list"} with a spec {"form": "f", "goto":
            // "home"} keep "save" and go to "home". Only the top level is merged, so a `fields`
            // map in the spec replaces the default one whole.
            nb::dict merged = nb::borrow<nb::dict>(nb::handle((PyObject *) &PyDict_Type)(defaults));
            if (PyDict_Update(merged.ptr(), spec.ptr()) < 0)
                zk::rethrow();
            spec = merged;
        }
    }

    nb::str name = zk::specdoc::first_text(spec, "handler", "business");
    nb::object handlers = optional_member(engine, "business_handlers");
    nb::object handler;
    if (PyUnicode_GetLength(name.ptr()) > 0 && PyDict_Check(handlers.ptr()))
        handler = zk::lookup(handlers, name);
    // An empty name, a `business_handlers` that is not a dict and an entry of None all count as
    // unregistered. The status reports it, and before_business is not called.
    if (!handler.ptr() || handler.is_none()) {
        set_member(engine, "_status", zk::concat(nb::str(kNoHandler), name));
        raise_revision(engine);
        return;
    }
    nb::object handler_fn = nb::borrow(handler);

    // Gets the same dict that is read below, so changes it makes to `fields`, `pass_user_id` or
    // the target page take effect. The handler is already chosen and stays the same.
    nb::object before;
    if (zk::callable_attr(engine, "before_business", before))
        before(name, spec);

    nb::object fields = zk::lookup(spec, "fields");
    nb::dict kwargs;
    nb::object mapper;
    // The mapper turns the field texts into the handler's keywords. It is called even when there
    // are no usable fields, then with an empty dict; without a mapper the fields are not passed
    // on.
    if (zk::callable_attr(engine, "_fields_from_map", mapper)) {
        nb::dict texts;
        if (!zk::is_empty(fields) && PyDict_Check(fields.ptr())) {
            zk::for_each_entry(fields, [&](nb::handle k, nb::handle v) {
                texts[zk::text_form(k)] = zk::text_form(v);
            });
        }
        nb::object mapped = mapper(texts);
        // A new dict, so adding `user_id` below does not write into an object the mapper may keep.
        kwargs = nb::borrow<nb::dict>(nb::handle((PyObject *) &PyDict_Type)(mapped));
    }

    nb::object user = optional_member(engine, "_user");
    nb::object pass_user = zk::lookup(spec, "pass_user_id");
    // The id is added when someone is logged in, `pass_user_id` is absent or true, and the mapper
    // has not supplied a `user_id` itself. With `_user` {"id": 7} the handler gets user_id=7.
    if (!user.is_none() && (!pass_user.ptr() || zk::truthy(pass_user)) && !zk::lookup(kwargs, "user_id").ptr())
        kwargs["user_id"] = zk::to_int(user[nb::str("id")]);

    // The handler must return a pair of success value and message. An exception from it leaves
    // this function before the status is touched, unlike the invoke action, which reports it.
    auto [ok_value, message] = zk::unpack_pair(call_with_keywords(handler_fn, kwargs));
    set_member(engine, "_status", message);
    bool ok = zk::truthy(ok_value);
    if (ok) {
        // On success `_expr` shows the title registered for the business, or its plain name when
        // there is none, and `_disp` the message as text. A failure changes only the status and
        // the revision.
        nb::object titles = optional_member(engine, "_business_titles");
        nb::object title = zk::lookup(titles, name);
        if (title.ptr())
            set_member(engine, "_expr", zk::text_form(title));
        else if (has_member(engine, "_expr"))
            set_member(engine, "_expr", name);
        if (has_member(engine, "_disp"))
            set_member(engine, "_disp", zk::text_form(message));
    }
    raise_revision(engine);

    nb::object flags = view_rules_of(engine);
    nb::object skip = zk::lookup(flags, "skip_goto_on_business_success");
    // Navigation must be switched on: a missing flag counts as skip, and only one that is present
    // and false lets the page change go ahead.
    if (!ok || !skip.ptr() || zk::truthy(skip))
        return;
    // `success_page` comes before `goto`, which is used only when the first is missing or empty.
    nb::object page = zk::lookup(spec, "success_page");
    if (zk::is_empty(page))
        page = zk::lookup(spec, "goto");
    if (zk::is_empty(page))
        return;
    nb::object clear = value_or(spec, "clear_form", nb::bool_(false));
    layout_goto(engine, zk::text_form(page), nb::bool_(zk::truthy(clear)));
}

void layout_execute_action(nb::handle engine, nb::handle spec_arg) {
    nb::dict spec = zk::require_dict(spec_arg, "action_spec");
    nb::object type = zk::lookup(spec, "type");
    // Blanks around the type are dropped, so " goto " works. A type that matches no branch below
    // does nothing and raises nothing.
    nb::object kind = type.ptr() ? zk::text_form(type).attr("strip")() : nb::str("");
    auto is = [&](const char *word) { return zk::is_text(kind, word); };

    // This branch, reset and set_component leave `_revision` alone here; any step is up to the
    // engine method they call.
    if (is("press")) {
        nb::str key = text_or(spec, "key", "");
        nb::object press = zk::optional_attr(engine, "_press");
        if (PyUnicode_GetLength(key.ptr()) > 0 && press.is_valid())
            press(key);
    } else if (is("goto")) {
        layout_goto(engine, text_or(spec, "page", ""),
                    nb::bool_(zk::truthy(value_or(spec, "clear_form", nb::bool_(false)))));
    } else if (is("reset")) {
        nb::object reset;
        if (zk::callable_attr(engine, "reset_all", reset))
            reset();
    } else if (is("set_component")) {
        nb::str key = text_or(spec, "key", "");
        if (PyUnicode_GetLength(key.ptr()) > 0) {
            nb::dict one;
            one[key] = value_or(spec, "value", nb::str(""));
            // Goes through the engine's own merge_components rather than this module's merge, so
            // an engine that wraps or replaces it keeps control of the write.
            call_with_keywords(required_member(engine, "merge_components"), one);
        }
    } else if (is("business")) {
        layout_action_business(engine, spec);
    } else if (is("invoke")) {
        nb::str name = text_or(spec, "method", "");
        if (PyUnicode_GetLength(name.ptr()) == 0)
            return;
        nb::object target = zk::optional_attr(engine, name);
        // A name that leads to nothing callable ends the action quietly, with neither status nor
        // revision changed.
        if (!target.is_valid() || !PyCallable_Check(target.ptr()))
            return;
        nb::object kwargs = value_or(spec, "kwargs", nb::dict());
        try {
            // keyword_map runs inside the try block too, so `kwargs` of the wrong type ends up in
            // the status like a failure of the method itself.
            call_with_keywords(target, keyword_map(kwargs));
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception))
                throw;
            // The action reports the failure in the status instead of raising.
            nb::str why = zk::text_form(e.value());
            set_member(engine, "_status", zk::concat(nb::str(kInvokeFailed), why));
        }
        // Reached after success and after a reported failure alike, since either may have changed
        // what is shown.
        raise_revision(engine);
    } else if (is("set_status")) {
        set_member(engine, "_status", text_or(spec, "message", ""));
        raise_revision(engine);
    } else if (is("set_expr") || is("set_disp")) {
        const char *name = is("set_expr") ? "_expr" : "_disp";
        // An engine without the member does not get one created, and its revision stays.
        if (has_member(engine, name)) {
            set_member(engine, name, text_or(spec, "value", ""));
            raise_revision(engine);
        }
    } else if (is("message") || is("messagebox")) {
        show_message_box(engine, spec);
    }
}

void layout_execute_actions(nb::handle engine, nb::handle actions) {
    nb::list list = zk::require_list(actions, "actions");
    // Iterated as Python does, each action held: the engine's own methods run
    // between the actions and may change the list.
    zk::for_each_item(list, [&](nb::handle action) {
        // Entries that are not dicts are passed over. An exception from an action ends the run,
        // and the actions before it stay done.
        if (PyDict_Check(action.ptr()))
            layout_execute_action(engine, action);
    });
}

// Public names, in this order: the key set, the page index, the merge, the
// component snapshot, navigation, the slots view, business submission and the
// action executor for one action and for a list.
NB_MODULE(action_driver, m) {
    // Must exist before the first key check reads it. None is never the same object as a key set,
    // so that check does the full walk.
    m.attr("_checked_key_set") = nb::none();
    // The flags and the merge test are needed for every merge: fail the load
    // now when they cannot be had.
    zk::import_module("zornkit.view_rules").attr("get_view_rules");
    // The attribute reads have no other use: each raises if the name is missing.
    nb::object whitelist = zk::import_module("zornkit.key_whitelist");
    whitelist.attr("collect_action_driver_keys");
    whitelist.attr("merge_key_allowed");

    // none() lets None through nanobind's argument check, so the functions' own checks decide what
    // happens with it.
    m.def("action_driver_keys", &action_driver_keys, nb::arg("engine").none(),
          "The component keys the engine's spec allows, memoised on the engine.");
    m.def("_page_index_for", &page_index_for, nb::arg("engine").none(), nb::arg("page_id").none());
    // Made by hand from merge_def, with the module as its self object and the module's name for
    // `__module__`.
    m.attr("layout_merge_components") = zk::checked(PyCFunction_NewEx(&merge_def, m.ptr(), m.attr("__name__").ptr()));
    m.def("layout_snapshot_components", &layout_snapshot_components, nb::arg("engine").none(),
          "Deep copies of every component value.");
    m.def("layout_goto", &layout_goto, nb::arg("engine").none(), nb::arg("page_id").none(), nb::kw_only(),
          nb::arg("clear_form").none() = false, "Navigate to a page.");
    m.def("enrich_snapshot", &enrich_snapshot, nb::arg("snap").none(), nb::arg("engine").none(),
          "A copy of the snapshot with its slots view.");
    m.def("layout_action_business", &layout_action_business, nb::arg("engine").none(), nb::arg("spec").none(),
          "Submit a business form to the engine's handler.");
    m.def("layout_execute_action", &layout_execute_action, nb::arg("engine").none(),
          nb::arg("action_spec").none(), "Carry out one action spec on the engine.");
    m.def("layout_execute_actions", &layout_execute_actions, nb::arg("engine").none(), nb::arg("actions").none(),
          "Carry out every map of a list of action specs.");
}
