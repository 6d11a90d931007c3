/*
 * Turns Python values into forms Tk can take and wraps the tkinter calls, callbacks and host
 * members that GUI code works with. A value enters at `value()`, which returns common types at
 * once and sends the rest to `converted()`; that asks `plain()` whether the object can stay as it
 * is and rebuilds it otherwise. The option functions add a check of the name and a clamp of sizes,
 * while `tcl_call()` converts word by word. Lasting state lives on Python objects, such as the
 * parent's child counts and the host's page notes. A failed Python call leaves as a C++ exception,
 * except in the scope guard's destructor.
 */
#include "core/tk_glue.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>


namespace zk::tk {

nb::object tkinter() { return import_module("tkinter"); }
nb::object ttk() { return import_module("tkinter.ttk"); }

// The class is fetched from the C module `_tkinter`, so the test needs no import of tkinter
// itself. `matches` accepts subclasses of TclError too.
bool is_tcl_error(const nb::python_error &e) {
    nb::object tcl_error = module_attr("_tkinter", "TclError");
    return e.matches(tcl_error);
}

// ---- values handed to Tk ---------------------------------------------------------

namespace {

// Raising TclError rather than ValueError lets `skip_tcl_errors` drop a refused value just as it
// drops an error from Tk itself.
[[noreturn]] void refuse(const char *why) { raise(module_attr("_tkinter", "TclError").ptr(), why); }

// The TclError of a value whose str() failed, caused by that failure.
[[noreturn]] void refuse_caused(nb::python_error &cause) {
    raise_from(module_attr("_tkinter", "TclError"), make_str("a value whose str() fails cannot be handed to Tk"),
               cause.value());
}

// Whether the str has a UTF-8 form (no lone surrogate); the interpreter keeps
// that form with the str, so Tk's own conversion reads it again for free.
bool encodable(PyObject *text) {
    std::string_view ignored;
    return utf8_of(text, ignored);
}

void check_text(PyObject *text) {
    if (!encodable(text))
        refuse("text with a lone surrogate cannot be handed to Tk");
}

nb::object checked_text(nb::object text) {
    check_text(text.ptr());
    return text;
}

bool is_tcl_obj(PyObject *v) {
    nb::object tcl_obj = module_attr("_tkinter", "Tcl_Obj");
    return Py_TYPE(v) == (PyTypeObject *) tcl_obj.ptr();
}

// Whether Tk's own conversion can take the value as it is, read without
// running any Python code: exact str with a UTF-8 form, numbers, None, bytes,
// Tk's own objects, and exact lists and tuples of those within the depth.
bool plain(PyObject *v, int depth) {
    PyTypeObject *type = Py_TYPE(v);
    if (type == &PyUnicode_Type)
        return encodable(v);
    if (type == &PyLong_Type || type == &PyFloat_Type || type == &PyBool_Type || v == Py_None ||
        type == &PyBytes_Type)
        return true;
    if (type == &PyList_Type || type == &PyTuple_Type) {
        // The outermost list has depth 0, so 32 nested lists pass and a 33rd, at depth 32, is
        // refused even when it is empty. A number or str at depth 32 still passes, since the depth
        // is tested for containers alone.
        if (depth >= kMaxDepth)
            return false;
        bool list = type == &PyList_Type;
        Py_ssize_t size = list ? PyList_Size(v) : PyTuple_Size(v);
        for (Py_ssize_t i = 0; i < size; ++i)
            if (!plain(list ? PyList_GetItem(v, i) : PyTuple_GetItem(v, i), depth + 1))
                return false;
        return true;
    }
    return is_tcl_obj(v);
}

// The converted form of a value `plain()` refused: a new tuple for a list or
// tuple, an exact str or float for their subclasses, str() of anything else.
nb::object converted(nb::handle v, int depth) {
    PyObject *p = v.ptr();
    if (plain(p, depth))
        return nb::borrow(v);
    if (PyList_Check(p) || PyTuple_Check(p)) {
        // `plain()` also answers false for a list that is merely too deep, so the depth is tested
        // again here before going further. This also ends the recursion for a list that contains
        // itself.
        if (depth >= kMaxDepth)
            refuse("a list nested this deep cannot be handed to Tk");
        // Items are collected in a private list first, because str() of an item can run Python
        // code that changes the source while it is being walked.
        nb::list items;
        for_each_in_list(v, [&](nb::handle item) { items.append(converted(item, depth + 1)); });
        return checked(PyList_AsTuple(items.ptr()));
    }
    if (PyUnicode_Check(p))
        return checked_text(checked(PyUnicode_FromObject(p)));  // an exact copy: no str() of the subclass
    // For a float subclass PyFloat_AsDouble reads the stored number directly, so a `__float__`
    // override is not called.
    if (PyFloat_Check(p))
        return checked(PyFloat_FromDouble(PyFloat_AsDouble(p)));
    if (PyBytes_Check(p))
        return checked(PyBytes_FromObject(p));
    nb::object text;
    try {
        text = checked(PyObject_Str(p));
    } catch (nb::python_error &e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception. They pass on unchanged,
        // since as a TclError they could be dropped by `skip_tcl_errors`.
        if (!e.matches(PyExc_Exception))
            throw;
        refuse_caused(e);
    }
    // `__str__` may return an instance of a str subclass, which needs one more copy to become an
    // exact str.
    if (PyUnicode_CheckExact(text.ptr()))
        return checked_text(text);
    return checked_text(checked(PyUnicode_FromObject(text.ptr())));
}

// The name of a tkinter Font, which is what its str() gives, read without
// running its Python __str__; an empty object for anything else.
nb::object font_name(PyObject *v) {
    // Looks in sys.modules instead of importing: while `tkinter.font` has not been loaded, no
    // object can be one of its fonts. A null result without an error set means just that.
    PyObject *fonts = PyDict_GetItemWithError(PyImport_GetModuleDict(), zk::key("tkinter.font").ptr());
    if (!fonts) {
        if (PyErr_Occurred())
            rethrow();
        return nb::object();
    }
    nb::object cls = module_member(fonts, zk::key("Font"));
    // A Font subclass is not accepted, as its `__str__` may give something other than the name; it
    // takes the ordinary str() path instead.
    if (!cls.is_valid() || Py_TYPE(v) != (PyTypeObject *) cls.ptr())
        return nb::object();
    // A name that is missing or no exact str yields an empty object, which makes `value()` fall
    // back to `converted()`.
    nb::object name = optional_attr(v, "name");
    return name.is_valid() && PyUnicode_CheckExact(name.ptr()) ? name : nb::object();
}

}  // namespace

nb::object value(nb::handle v) {
    PyObject *p = v.ptr();
    PyTypeObject *type = Py_TYPE(p);
    if (type == &PyUnicode_Type) {  // the usual value: no other test
        check_text(p);
        return nb::borrow(v);
    }
    if (type == &PyLong_Type || type == &PyFloat_Type || type == &PyBool_Type || p == Py_None)
        return nb::borrow(v);
    bool sequence = PyList_Check(p) || PyTuple_Check(p);
    // A list, tuple or str whose subclass defines `__call__` is still treated as data, not as a
    // command. The test stands before `converted()`, which would turn a function into its str(); a
    // callable nested inside a list does get that treatment.
    if (!sequence && !PyUnicode_Check(p) && PyCallable_Check(p))
        return nb::borrow(v);
    // A list or tuple is no Font (pads and values lists are common).
    if (nb::object name = sequence ? nb::object() : font_name(p); name.is_valid())
        return checked_text(name);
    return converted(v, 0);
}

// `name` points into the UTF-8 form kept with the key, so the key must stay alive until the clamp
// has read it.
nb::object option_value(nb::handle key, nb::handle given) {
    std::string_view name;
    if (!PyUnicode_Check(key.ptr()) || !utf8_of(key, name))
        refuse("an option name with a lone surrogate cannot be handed to Tk");
    nb::object v = value(given);
    // The clamp works on the converted value, so a size that came from an object's str() is
    // checked in the form Tk will read.
    if (nb::object clamped = clamped_option(name, v); clamped.is_valid())
        return clamped;
    return v;
}

// The caller's map is never written to. For `{"text": "a", "width": w}` where only the width
// changes, "text" passes with no copy made, then the whole map is copied at "width" and the new
// value is stored in the copy.
nb::object options(nb::handle map) {
    nb::object out;
    for_each_entry(map, [&](nb::handle key, nb::handle given) {
        nb::object v = option_value(key, given);
        if (!out.is_valid() && !v.is(given))
            out = checked(PyDict_Copy(map.ptr()));
        // Once the copy exists, later entries are stored too, changed or not; storing an unchanged
        // value puts the same object back.
        if (out.is_valid())
            checked_int(PyDict_SetItem(out.ptr(), key.ptr(), v.ptr()));
    });
    return out.is_valid() ? out : nb::borrow(map);
}

// Without `drop_none` the given dict itself is modified, so it must not be shared. With it, the
// entries that are not None go into a new dict, and the second call converts them there, leaving
// the caller's dict as it was.
nb::object own_options(nb::handle map, bool drop_none) {
    if (drop_none) {
        nb::dict kept;
        for_each_entry(map, [&](nb::handle key, nb::handle given) {
            if (!given.is_none())
                checked_int(PyDict_SetItem(kept.ptr(), key.ptr(), given.ptr()));
        });
        return own_options(kept);
    }
    // Replacing the value of a key the dict holds keeps the walk in place.
    for_each_entry(map, [&](nb::handle key, nb::handle given) {
        // If a value is refused midway, the exception leaves the entries before it already
        // converted in the map.
        nb::object v = option_value(key, given);
        if (!v.is(given))
            checked_int(PyDict_SetItem(map.ptr(), key.ptr(), v.ptr()));
    });
    return nb::borrow(map);
}

// The list is filled even while nothing has changed, because a later argument may turn out to need
// conversion; in that case the earlier ones are already in place. It is discarded when every
// argument came back as the same object.
nb::object arguments(nb::handle args) {
    nb::list items;
    bool changed = false;
    for_each_in_list(args, [&](nb::handle given) {
        nb::object v = value(given);
        changed |= !v.is(given);
        items.append(v);
    });
    return changed ? checked(PyList_AsTuple(items.ptr())) : nb::borrow(args);
}

// A null `args` stands for no positional arguments, and a null or None `kwargs` for no keywords.
nb::object call_kw(nb::handle fn, nb::handle args, nb::handle kwargs) {
    // PyObject_Call reads its arguments as a tuple, whatever they are.
    nb::object positional = !args.ptr()                  ? nb::object(nb::tuple())
                            : PyTuple_Check(args.ptr()) ? nb::borrow(args)
                                                        : checked(PySequence_Tuple(args.ptr()));
    PyObject *kw = kwargs.ptr() && !kwargs.is_none() ? kwargs.ptr() : nullptr;
    return checked(PyObject_Call(fn.ptr(), positional.ptr(), kw));
}

nb::object call_method_kw(nb::handle obj, KeyName name, nb::handle kwargs) {
    return call_kw(nb::getattr(obj, name.handle()), nb::handle(), kwargs);
}

nb::object tcl_call(nb::handle fn, std::initializer_list<nb::handle> words) {
    // The slot before the words lets the callee borrow it (ARGUMENTS_OFFSET);
    // the converted words are held until the call returns.
    constexpr size_t kInline = 8;
    // Up to 8 words use the arrays on the stack and need no heap memory; a ninth moves both arrays
    // to vectors. The pointers are taken after the resize, since growing a vector would move its
    // data.
    size_t n = words.size();
    std::array<nb::object, kInline> held_inline;
    std::array<PyObject *, kInline + 1> args_inline{};
    std::vector<nb::object> held_more;
    std::vector<PyObject *> args_more;
    nb::object *held = held_inline.data();
    PyObject **args = args_inline.data();
    if (n > kInline) {
        held_more.resize(n);
        args_more.resize(n + 1);
        held = held_more.data();
        args = args_more.data();
    }
    size_t at = 0;
    for (nb::handle word : words) {
        held[at] = value(word);
        // Words are stored one place further on, leaving `args[0]` free. With 3 words, slots 1 to
        // 3 are filled and the call gets `args + 1` with a count of 3; the offset flag permits the
        // callee to overwrite slot 0 for a while, typically to put `self` there.
        args[at + 1] = held[at].ptr();
        ++at;
    }
    return checked(PyObject_Vectorcall(fn.ptr(), args + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

void add_pane(nb::handle paned, nb::handle pane, nb::handle minsize) {
    call_kw(paned.attr(zk::key("add")), nb::make_tuple(pane), options(make_map({{"minsize", nb::borrow(minsize)}})));
}

// The native function receives the held objects first, in this order, and then whatever Tk passes.
// A null handle becomes None so that the later ones keep their positions: `{a, null, b}` gives
// `partial(fn, a, None, b)`.
nb::object callback(nb::handle fn, std::initializer_list<nb::handle> held) {
    nb::object args = checked(PyTuple_New((Py_ssize_t) held.size() + 1));
    PyTuple_SetItem(args.ptr(), 0, nb::borrow(fn).release().ptr());  // steals
    Py_ssize_t at = 1;
    for (nb::handle h : held)  // a C++ list of the caller's values
        PyTuple_SetItem(args.ptr(), at++, nb::borrow(h.ptr() ? h : nb::none()).release().ptr());
    return call_kw(module_attr("functools", "partial"), args, nb::handle());
}

nb::object weak(nb::handle obj) {
    if (PyObject *ref = PyWeakref_NewRef(obj.ptr(), nullptr))
        return nb::steal(ref);
    if (!PyErr_ExceptionMatches(PyExc_TypeError))  // a type without weak references
        rethrow();
    PyErr_Clear();
    // The tuple keeps the object alive, so for such a type the holder is a strong one. Its being a
    // tuple is also the mark by which `unweak()` tells it from a weak reference.
    return nb::make_tuple(obj);
}

nb::object unweak(nb::handle held) {
    if (PyTuple_Check(held.ptr()))
        return nb::borrow(PyTuple_GetItem(held.ptr(), 0));
    nb::object target = checked(PyObject_CallNoArgs(held.ptr()));  // a dead reference answers None
    return target.is_none() ? nb::object() : target;
}

// tkinter accepts one operation name or a sequence of them. With `unset` the callback can run
// while the variable is going away, so it must look at the operation it is given.
nb::object trace_write(nb::handle var, nb::handle cb, bool unset) {
    if (unset)
        return call_method(var, "trace_add", nb::make_tuple(zk::key("write"), zk::key("unset")), cb);
    return call_method(var, "trace_add", zk::key("write"), cb);
}

void bind(nb::handle widget, nb::handle sequence, nb::handle cb) {
    call_method(widget, "bind", value(sequence), cb);
}

nb::object after(nb::handle widget, long ms, nb::handle cb) { return widget.attr(zk::key("after"))(ms, cb); }

void bind_wheel(nb::handle widget, nb::handle sequence, nb::handle cb) {
    bind(widget, sequence, cb);
    // Any other sequence is bound as it is, on every platform, without asking Tk for its windowing
    // system.
    if (!is_text(sequence, "<MouseWheel>"))
        return;
    nb::object system = widget.attr(zk::key("tk")).attr(zk::key("call"))("tk", "windowingsystem");
    if (!is_text(system, "x11"))
        return;
    bind(widget, key("<Button-4>"), cb);
    bind(widget, key("<Button-5>"), cb);
}

long wheel_button_step(nb::handle event) {
    // tkinter gives `num` as an int for button events and as "??" for others.
    nb::object num = optional_attr(event, "num");
    if (!num.is_valid() || !PyLong_CheckExact(num.ptr()))
        return 0;
    long button = PyLong_AsLong(num.ptr());
    // -1 is both a possible number and the error result of PyLong_AsLong, so the error indicator
    // decides which it is.
    if (button == -1 && PyErr_Occurred())
        rethrow();
    return button == 4 ? -1 : button == 5 ? 1 : 0;
}

// None makes the next naming start from an empty count. Doing so while children remain could hand
// out a path name still in use, so nothing happens unless `children` is an exact, empty dict.
void restart_child_names(nb::handle parent) {
    nb::object children = optional_attr(parent, "children");
    if (children.is_valid() && PyDict_CheckExact(children.ptr()) && PyDict_Size(children.ptr()) == 0)
        nb::setattr(parent, "_last_child_ids", nb::none());
}

nb::str next_child_name(nb::handle parent, const char *kind) {
    nb::object counts = optional_attr(parent, "_last_child_ids");
    // Covers a missing member as well as the None left by `restart_child_names()` or by tkinter
    // before the first child.
    if (!counts.is_valid() || !PyDict_Check(counts.ptr())) {
        counts = nb::dict();
        nb::setattr(parent, "_last_child_ids", counts);
    }
    nb::object children = optional_attr(parent, "children");
    nb::str key = make_str(kind);
    nb::object last = lookup(counts, key);
    long count = last.is_valid() ? nb::cast<long>(last) : 0;
    for (;;) {
        ++count;
        nb::str name = count == 1 ? concat(make_str("!"), key)
                                  : nb::str(("!" + std::string(kind) + std::to_string(count)).c_str());
        // The count is stored before the name is tested, so a taken name is not tried again by the
        // next call. With kind "entry", a last count of 1 and a child already named "!entry2",
        // this stores 2, skips that name, stores 3 and returns "!entry3".
        checked_int(PyDict_SetItem(counts.ptr(), key.ptr(), nb::int_(count).ptr()));
        if (!children.is_valid() || !PyDict_Check(children.ptr()) || !lookup_borrowed(children, name).ptr())
            return name;
    }
}

nb::object member(nb::handle gui, KeyName name) { return optional_attr(gui, name.handle()); }

nb::object member(nb::handle gui, nb::handle name) { return optional_attr(gui, name); }

// The old value is read before the new one is set. If setting fails, the exception leaves the
// constructor, the destructor does not run and nothing is put back.
HostMemberScope::HostMemberScope(nb::handle gui, KeyName name, nb::handle value, nb::handle absent)
    : gui_(nb::borrow(gui)), name_(nb::borrow(name.handle())) {
    before_ = member(gui, name_);
    if (!before_.is_valid())
        before_ = nb::borrow(absent);
    nb::setattr(gui, name_, value);
}

// The earlier value is not read here, as `after.value` is what the destructor will set.
HostMemberScope::HostMemberScope(nb::handle gui, KeyName name, nb::handle value, Leaving after)
    : gui_(nb::borrow(gui)), name_(nb::borrow(name.handle())), before_(nb::borrow(after.value)) {
    nb::setattr(gui, name_, value);
}

HostMemberScope::~HostMemberScope() {
    // No exception may leave a destructor: an error while restoring is
    // reported as unraisable, and an error already set stays set.
    PyObject *pending = PyErr_GetRaisedException();
    if (PyObject_SetAttr(gui_.ptr(), name_.ptr(), before_.ptr()) < 0)
        PyErr_WriteUnraisable(gui_.ptr());
    if (pending)
        PyErr_SetRaisedException(pending);
}

bool suppressed(nb::handle gui) {
    nb::object flag = member(gui, "_suppress");
    return flag.is_valid() && truthy(flag);
}

void merge(nb::handle gui, nb::handle values) {
    nb::object engine = nb::getattr(gui, zk::key("engine"));
    call_kw(engine.attr(zk::key("merge_components")), nb::handle(), values);
}

// Reads the host's page anew at each call; for several registrations in a row one
// `RegistrationNotes` avoids the repeated lookups.
void note_registration(nb::handle gui, KeyName name, nb::handle key, nb::handle value) {
    RegistrationNotes(gui).note(name, key, value);
}

// `gui_` is a borrowed handle, so the host must outlive this object. The page is read here alone:
// a change of `_mount_page_id` afterwards has no effect on these notes.
RegistrationNotes::RegistrationNotes(nb::handle gui) : gui_(gui), page_(member(gui, "_mount_page_id")) {
    noting_ = page_.is_valid() && !page_.is_none() && truthy(page_);
}

void RegistrationNotes::note(KeyName name, nb::handle key, nb::handle value) {
    if (!noting_)
        return;
    // The first note finds or creates the page's list, and later ones append to it directly.
    // Creating it this late means a build that registers nothing leaves no empty entry behind.
    if (!noted_.is_valid()) {
        nb::object records = member(gui_, "_page_registrations");
        if (!records.is_valid() || !PyDict_Check(records.ptr())) {
            records = nb::dict();
            checked_int(PyObject_SetAttr(gui_.ptr(), zk::key("_page_registrations").ptr(), records.ptr()));
        }
        nb::str pid = text_form(page_);
        nb::object noted = lookup(records, pid);
        if (!noted.is_valid() || !PyList_Check(noted.ptr())) {
            noted = nb::list();
            checked_int(PyDict_SetItem(records.ptr(), pid.ptr(), noted.ptr()));
        }
        noted_ = std::move(noted);
    }
    // A null key is recorded as None, so each entry has three fields: `(name, None, value)` for a
    // registration without a key.
    nb::object entry = nb::make_tuple(name.handle(), key.ptr() ? nb::borrow(key) : nb::none(), value);
    checked_int(PyList_Append(noted_.ptr(), entry.ptr()));
}

nb::object snapshot_component(nb::handle gui, nb::handle key) {
    nb::object snap = nb::getattr(gui, zk::key("engine")).attr(zk::key("snapshot"))();
    nb::object components = checked(PyObject_GetItem(snap.ptr(), make_str("components").ptr()));
    if (PyDict_Check(components.ptr())) {
        // A null result means either an absent key or a failure such as an unhashable key; the
        // error indicator separates the two.
        PyObject *found = PyDict_GetItemWithError(components.ptr(), key.ptr());
        if (!found && PyErr_Occurred())
            rethrow();
        return found ? nb::borrow(found) : nb::object();
    }
    // For components held in some other mapping, presence is asked first, so an absent key gives
    // an empty object instead of a KeyError.
    int has = PySequence_Contains(components.ptr(), key.ptr());
    if (has < 0)
        rethrow();
    return has ? checked(PyObject_GetItem(components.ptr(), key.ptr())) : nb::object();
}

}  // namespace zk::tk
