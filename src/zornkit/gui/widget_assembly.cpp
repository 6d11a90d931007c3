// zornkit.widget_assembly: the one entry that turns a widget node into a live
// Tk widget (preset, composite redirects, container and native builders, else
// a placeholder), the last step every builder ends a widget with (id, geometry,
// bindings), the registries kept on the host GUI object with the write traces
// that carry variable changes into the engine, paned-window sash access and
// button icons.
#include "core/core.h"
#include "core/tk_glue.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

namespace nb = nanobind;
namespace tk = zk::tk;
using zk::make_map;
using zk::str_value;

namespace {

constexpr const char *kModule = "zornkit.widget_assembly";
constexpr zk::ModuleState state{kModule};

// ---- node layout ------------------------------------------------------------------

nb::object lowered_text(nb::handle value) { return zk::text_form(value).attr(zk::key("lower"))(); }

// The word of `allowed` the value's text form is, lower-cased; null when none.
const char *matching(nb::handle value, std::initializer_list<const char *> allowed) {
    // An ASCII str (the usual layout word) is lower-cased in place.
    Py_ssize_t size = 0;
    const char *data = PyUnicode_CheckExact(value.ptr()) ? PyUnicode_AsUTF8AndSize(value.ptr(), &size) : nullptr;
    if (!data)
        PyErr_Clear();
    if (data && size < 16 && std::all_of(data, data + size, [](char c) { return (unsigned char) c < 0x80; })) {
        char lowered[16];
        for (Py_ssize_t i = 0; i < size; ++i)
            lowered[i] = (data[i] >= 'A' && data[i] <= 'Z') ? (char) (data[i] - 'A' + 'a') : data[i];
        std::string_view word(lowered, (size_t) size);
        for (const char *a : allowed)
            if (word == a)
                return a;
        return nullptr;
    }
    nb::object word = lowered_text(value);
    for (const char *a : allowed)
        if (zk::is_text(word, a))
            return a;
    return nullptr;
}

// The value in text form, lower-cased, when it is one of `allowed`; else
// `fallback` (all literals).
nb::object one_of(nb::handle value, std::initializer_list<const char *> allowed, const char *fallback) {
    const char *word = matching(value, allowed);
    return nb::borrow(zk::static_key(word ? word : fallback));
}

// A list of pads is handed to Tk as its elements; anything else unchanged.
nb::object pad_value(nb::handle value) {
    if (PyList_Check(value.ptr()))
        return zk::checked(PyList_AsTuple(value.ptr()));
    return nb::borrow(value);
}

// The layout as a dict, or an empty handle for None; other kinds are refused.
nb::handle layout_map(nb::handle layout) {
    if (!layout.ptr() || layout.is_none())
        return nb::handle();
    zk::require_dict(layout, "layout");
    return layout;
}

nb::object as_is(nb::handle value) { return nb::borrow(value); }

// Reads a layout's values by name (the layout is held by the caller). A plain
// layout, an exact dict of a few exact str keys, is walked once, so each name
// of the managers' tables costs a comparison of hashes instead of a dict
// look-up; that holds until a value is converted in a way that may run Python
// code (which could change the layout): from then on each name is looked up.
class LayoutReader {
public:
    explicit LayoutReader(nb::handle layout) : layout_(layout) {
        if (!PyDict_CheckExact(layout.ptr()))
            return;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(layout.ptr(), &pos, &key, &value)) {
            if (size_ == kMost || !PyUnicode_CheckExact(key))
                return;
            entries_[size_++] = {PyObject_Hash(key), key, value};  // a str's hash never fails
        }
        walked_ = true;
    }
    // layout[name] (a key of a literal), or an empty object when the layout
    // does not hold it.
    nb::object get(nb::handle name) const {
        if (!walked_)
            return zk::lookup(layout_, name);
        Py_hash_t hash = PyObject_Hash(name.ptr());
        for (size_t i = 0; i < size_; ++i) {
            const Entry &e = entries_[i];
            if (e.key == name.ptr() || (e.hash == hash && PyUnicode_Compare(e.key, name.ptr()) == 0))
                return nb::borrow(e.value);
        }
        return nb::object();
    }
    // Told of a value about to be converted by code that may run Python code
    // for other than a plain atom (int(), str(), bool()).
    void converting(nb::handle value) { walked_ &= zk::is_plain_atom(value.ptr()); }

private:
    struct Entry {
        Py_hash_t hash;
        PyObject *key, *value;  // borrowed: the layout is unchanged while walked_
    };
    static constexpr size_t kMost = 16;
    nb::handle layout_;
    std::array<Entry, kMost> entries_;
    size_t size_ = 0;
    bool walked_ = false;
};

// The options a layout gives its geometry manager, in the order the manager
// gets them: each with its Tk word ("-row") and its value. Read straight into
// the manager's Tk command, or made into a map of options where a map is asked
// for (the option tables, a widget's own pack or grid, place).
class LayoutOptions {
public:
    struct Option {
        nb::handle name, word;  // keys of literals
        nb::object value;
    };
    // The most options one manager's table holds (grid's and place's nine).
    static constexpr size_t kMost = 9;

    // layout[name] under `name` as it is (or a list of pads as its items),
    // when the layout holds the name; `word` is its Tk word ("-name").
    template <size_t N, size_t W>
    void copy(LayoutReader &in, const char (&name)[N], const char (&word)[W], nb::object (*keep)(nb::handle) = as_is) {
        nb::handle key = zk::key(name);
        if (nb::object v = in.get(key); v.is_valid())
            set(key, zk::key(word), keep(v));
    }
    // convert(layout[name]) under `name`, when the layout holds the name.
    template <size_t N, size_t W, class Convert>
    void convert(LayoutReader &in, const char (&name)[N], const char (&word)[W], Convert &&convert) {
        nb::handle key = zk::key(name);
        if (nb::object v = in.get(key); v.is_valid()) {
            in.converting(v);
            set(key, zk::key(word), convert(v));
        }
    }
    // Each value in the form Tk takes, converted as the glue converts an
    // option map (tk::options): the glue's value, clamped where it is a size.
    void convert_for_tk() {
        for (Option &option : *this)
            option.value = tk::option_value(option.name, option.value);
    }
    nb::dict map() const {
        nb::dict out;
        for (const Option &option : *this)
            zk::put(out, option.name, option.value);
        return out;
    }
    bool any_callable() const {
        return std::any_of(begin(), end(), [](const Option &o) { return PyCallable_Check(o.value.ptr()) != 0; });
    }
    size_t size() const { return size_; }
    Option *begin() { return options_.data(); }
    Option *end() { return options_.data() + size_; }
    const Option *begin() const { return options_.data(); }
    const Option *end() const { return options_.data() + size_; }

private:
    void set(nb::handle name, nb::handle word, nb::object value) {
        if (size_ == kMost)
            throw std::length_error("more layout options than a geometry manager takes");
        options_[size_++] = {name, word, std::move(value)};
    }

    std::array<Option, kMost> options_;
    size_t size_ = 0;
};

void copy_pads(LayoutReader &in, LayoutOptions &out) {
    out.copy(in, "padx", "-padx", pad_value);
    out.copy(in, "pady", "-pady", pad_value);
    out.copy(in, "ipadx", "-ipadx", pad_value);
    out.copy(in, "ipady", "-ipady", pad_value);
}

void fill_pack(LayoutReader &in, LayoutOptions &out) {
    out.copy(in, "anchor", "-anchor");
    out.convert(in, "side", "-side", [](nb::handle v) { return one_of(v, {"left", "right", "top", "bottom"}, "top"); });
    out.convert(in, "fill", "-fill", [](nb::handle v) { return one_of(v, {"none", "x", "y", "both"}, "none"); });
    out.convert(in, "expand", "-expand", [](nb::handle v) { return nb::bool_(zk::truthy(v)); });
    copy_pads(in, out);
}

void fill_grid(LayoutReader &in, LayoutOptions &out) {
    out.convert(in, "row", "-row", zk::to_int_finite);
    out.convert(in, "column", "-column", zk::to_int_finite);
    out.convert(in, "columnspan", "-columnspan", zk::to_int_finite);
    out.convert(in, "rowspan", "-rowspan", zk::to_int_finite);
    out.copy(in, "sticky", "-sticky");
    copy_pads(in, out);
}

void fill_place(LayoutReader &in, LayoutOptions &out) {
    out.copy(in, "x", "-x");
    out.copy(in, "y", "-y");
    out.copy(in, "width", "-width");
    out.copy(in, "height", "-height");
    out.copy(in, "relwidth", "-relwidth");
    out.copy(in, "relheight", "-relheight");
    out.copy(in, "relx", "-relx");
    out.copy(in, "rely", "-rely");
    out.copy(in, "anchor", "-anchor");
}

// A layout's options for one geometry manager, filled with the layout held
// (str() of its values may run any code); none without one.
LayoutOptions options_of(nb::handle given, void (*fill)(LayoutReader &, LayoutOptions &)) {
    LayoutOptions out;
    nb::handle layout = layout_map(given);
    if (layout.ptr()) {
        nb::object held = nb::borrow(layout);
        LayoutReader in(layout);
        fill(in, out);
    }
    return out;
}

nb::dict pack_options(nb::handle given) { return options_of(given, fill_pack).map(); }
nb::dict grid_options(nb::handle given) { return options_of(given, fill_grid).map(); }
nb::dict place_options(nb::handle given) { return options_of(given, fill_place).map(); }

// The Tk path of a widget's parent: the path up to its last dot ("." for a
// child of the root); an empty handle for a path of another shape.
nb::object parent_path(nb::handle path) {
    if (!PyUnicode_CheckExact(path.ptr()))
        return nb::object();
    Py_ssize_t length = PyUnicode_GetLength(path.ptr());
    Py_ssize_t dot = PyUnicode_FindChar(path.ptr(), '.', 0, length, -1);
    if (dot < 0)
        return nb::object();
    return zk::checked(PyUnicode_Substring(path.ptr(), 0, dot > 0 ? dot : 1));
}

// The one Tk command that tkinter's own pack_configure or grid_configure makes
// for the options (already converted for Tk; values of None left out, as
// tkinter does): "<manager> configure <path> -option value ...", made through
// the widget's interpreter (its `tk`), without the Python frames of the
// method. Every widget of a page is placed. Not made (manager_call is false)
// when the widget's method is not tkinter's own, or a value is one tkinter
// would register as a command: the method is called instead.
struct ManagerCall {
    bool grid;
    nb::object method, tkapp, path;

    // tkapp.call(*words), `after` (when given) placing a packed widget after that one.
    void run(const LayoutOptions &options, nb::handle after = nb::handle()) const {
        std::array<PyObject *, 4 + 2 * LayoutOptions::kMost + 2> words;
        size_t n = 0;
        words[n++] = tkapp.ptr();
        words[n++] = grid ? zk::key("grid").ptr() : zk::key("pack").ptr();
        words[n++] = zk::key("configure").ptr();
        words[n++] = path.ptr();
        for (const LayoutOptions::Option &option : options) {
            if (option.value.is_none())
                continue;
            words[n++] = option.word.ptr();
            words[n++] = option.value.ptr();
        }
        if (after.ptr()) {
            words[n++] = zk::key("-after").ptr();
            words[n++] = after.ptr();
        }
        zk::checked(PyObject_VectorcallMethod(zk::key("call").ptr(), words.data(), n, nullptr));
    }
};

bool manager_call(nb::handle widget, bool grid, const LayoutOptions &options, ManagerCall &out) {
    out.grid = grid;
    out.method = nb::getattr(widget, grid ? zk::key("grid") : zk::key("pack"));
    nb::object own = zk::optional_attr(out.method, zk::key("__func__"));
    nb::object tkinters = grid ? zk::module_attr("tkinter", "Grid").attr(zk::key("grid_configure"))
                               : zk::module_attr("tkinter", "Pack").attr(zk::key("pack_configure"));
    out.tkapp = zk::optional_attr(widget, zk::key("tk"));
    out.path = zk::optional_attr(widget, zk::key("_w"));
    return own.is(tkinters) && out.tkapp.is_valid() && out.path.is_valid() && !options.any_callable();
}

// widget.pack(**options), options already converted for Tk, made as one Tk
// command (see manager_call).
//
// Tk finds the end of a parent's packing list by walking the whole list, so a
// section of tens of thousands of widgets took minutes to pack. While a page is
// built (the host sets `_pack_tails` to a dict of parent path -> the widget
// packed last into it), each widget is packed right after that last one, which
// is the same place. Every widget of a page is placed once, and nothing else
// packs into the parents the builders pack into; a last widget that is gone or
// no longer packed leaves Tk to find the end itself.
void pack_widget(nb::handle widget, const LayoutOptions &options) {
    ManagerCall pack;
    bool direct = manager_call(widget, false, options, pack);
    nb::object tails = state("_pack_tails");
    bool tracked = PyDict_CheckExact(tails.ptr());
    if (!direct) {
        if (tracked)  // packed some other way: the ends recorded may be ends no more
            PyDict_Clear(tails.ptr());
        tk::call_kw(pack.method, nb::handle(), options.map());
        return;
    }
    nb::object parent = tracked ? parent_path(pack.path) : nb::object();
    if (!parent.is_valid()) {
        pack.run(options);
        return;
    }
    PyObject *found = PyDict_GetItemWithError(tails.ptr(), parent.ptr());
    if (!found && PyErr_Occurred())
        zk::rethrow();
    nb::object last = nb::borrow(found);  // held: Tk may run code that changes the map
    bool placed = last.is_valid() && tk::skip_tcl_errors([&] { pack.run(options, last); });
    if (!placed)
        pack.run(options);
    if (PyDict_SetItem(tails.ptr(), parent.ptr(), pack.path.ptr()) < 0)
        zk::rethrow();
}

// widget.grid(**options), options already converted for Tk, made as one Tk
// command (see manager_call).
void grid_widget(nb::handle widget, const LayoutOptions &options) {
    ManagerCall grid;
    if (manager_call(widget, true, options, grid))
        grid.run(options);
    else
        tk::call_kw(grid.method, nb::handle(), options.map());
}

// The layouts with which a manager may give a widget more than it asks for:
// grid with a sticky that stretches it over its cells (one cell too: another
// widget's pads or span may make the column wider than the limit), pack with
// a fill (its master may be as large as the limit either way, more than a
// widget drawn through a pixmap may have in all), place with a size relative
// to the master or one it names (both within the limit, yet together more
// than that). Read from the options as handed to Tk, in C++, so that every
// other layout costs no call of Tk.
bool may_outgrow(const LayoutOptions &options, std::string_view manager) {
    for (const LayoutOptions::Option &option : options) {
        if (option.value.is_none())
            continue;
        std::string_view word = zk::utf8_view(option.word);
        if (manager == "place" && (word == "-relwidth" || word == "-relheight" || word == "-width" || word == "-height"))
            return true;
        if (manager == "grid" && word == "-sticky") {
            nb::str text = zk::text_form(option.value);
            std::string_view sticky = zk::utf8_view(text);
            return tk::stretches(sticky, 'e', 'w') || tk::stretches(sticky, 'n', 's');
        }
        if (manager == "pack" && word == "-fill") {
            nb::str text = zk::text_form(option.value);
            return zk::utf8_view(text) != "none";
        }
    }
    return false;
}

// A classic frame draws no pixmap: pack, which keeps it within its master,
// can give it no more than X draws.
bool draws_no_pixmap(nb::handle widget) {
    nb::object name = zk::optional_attr(widget, "widgetName");
    return name.is_valid() && PyUnicode_Check(name.ptr()) && zk::utf8_view(name.ptr()) == "frame";
}

void apply_layout(nb::handle widget, nb::handle layout) {
    if (!layout.ptr() || layout.is_none() || !zk::truthy(layout))
        return;
    zk::require_dict(layout, "layout");
    nb::object held = nb::borrow(layout);
    LayoutReader in(layout);
    nb::object given = in.get(zk::key("manager"));
    if (given.is_valid())
        in.converting(given);
    const char *word = given.is_valid() ? matching(given, {"grid", "place"}) : nullptr;
    std::string_view manager = word ? word : "pack";
    LayoutOptions options;
    if (manager == "grid") {
        fill_grid(in, options);
        options.convert_for_tk();
        grid_widget(widget, options);
        if (may_outgrow(options, manager))
            tk::guard(widget);
    } else if (manager == "place") {
        fill_place(in, options);
        tk::call_method_kw(widget, "place", tk::options(options.map()));
        if (may_outgrow(options, manager))
            tk::guard(widget);
    } else {
        fill_pack(in, options);
        if (options.size() > 0) {
            options.convert_for_tk();
            pack_widget(widget, options);
            if (may_outgrow(options, manager) && !draws_no_pixmap(widget))
                tk::guard(widget);
        }
    }
}

// ---- registries ---------------------------------------------------------------------

// gui.<name> as a dict, created (and stored) when absent or None.
nb::object registry(nb::handle gui, const zk::KeyName &name) {
    nb::object current = tk::member(gui, name.handle());
    if (current.is_valid() && !current.is_none())
        return current;
    nb::object fresh = nb::dict();
    zk::checked_int(PyObject_SetAttr(gui.ptr(), name.ptr(), fresh.ptr()));
    return fresh;
}

void append_to(nb::handle map, nb::handle key, nb::handle value) {
    nb::object list;
    if (PyDict_CheckExact(map.ptr())) {  // the usual registry: no method lookups per variable
        PyObject *found = PyDict_GetItemWithError(map.ptr(), key.ptr());
        if (!found && PyErr_Occurred())
            zk::rethrow();
        list = found ? nb::borrow(found) : nb::none();
    } else {
        list = zk::checked(PyObject_CallMethod(map.ptr(), "get", "O", key.ptr()));
    }
    if (list.is_none()) {
        list = nb::list();
        if (PyObject_SetItem(map.ptr(), key.ptr(), list.ptr()) < 0)
            zk::rethrow();
    }
    if (PyList_CheckExact(list.ptr())) {
        if (PyList_Append(list.ptr(), value.ptr()) < 0)
            zk::rethrow();
        return;
    }
    list.attr(zk::key("append"))(value);
}

void register_widget_by_id(nb::handle gui, nb::handle widget_id, nb::handle widget) {
    zk::require_str(widget_id, "widget_id");
    if (PyUnicode_GetLength(widget_id.ptr()) == 0)
        return;
    nb::object map = registry(gui, "_widgets_by_id");
    if (PyObject_SetItem(map.ptr(), widget_id.ptr(), widget.ptr()) < 0)
        zk::rethrow();
    tk::note_registration(gui, "_widgets_by_id", widget_id, widget);
}

nb::object get_widget_by_id(nb::handle gui, nb::handle widget_id) {
    zk::require_str(widget_id, "widget_id");
    nb::object map = tk::member(gui, "_widgets_by_id");
    if (!map.is_valid() || zk::is_empty(map))
        return nb::none();
    return zk::checked(PyObject_CallMethod(map.ptr(), "get", "O", widget_id.ptr()));
}

nb::object text_or_none(nb::handle value, const char *arg) {
    if (value.is_none())
        return nb::object();
    return zk::require_str(value, arg);
}

void register_component_var(nb::handle gui, nb::handle key, nb::handle var, nb::handle widget,
                            nb::handle page_id, nb::handle notebook_tab) {
    zk::require_str(key, "component_key");
    nb::object page = text_or_none(page_id, "page_id");
    nb::object tab = text_or_none(notebook_tab, "notebook_tab");
    if (PyUnicode_GetLength(key.ptr()) == 0)
        return;
    append_to(registry(gui, "_component_vars"), key, var);
    tk::RegistrationNotes notes(gui);  // the page being built, read once
    notes.note("_component_vars", key, var);
    if (!widget.is_none()) {
        append_to(registry(gui, "_component_var_widgets"), key, widget);
        notes.note("_component_var_widgets", key, widget);
    }
    if (!page.is_valid())
        page = notes.page();
    if (!tab.is_valid())
        tab = tk::member(gui, "_mount_tab_title");
    if (page.is_valid() && zk::truthy(page)) {
        nb::object map = registry(gui, "_component_pages");
        if (PyObject_SetItem(map.ptr(), key.ptr(), zk::text_form(page).ptr()) < 0)
            zk::rethrow();
    }
    if (tab.is_valid() && zk::truthy(tab)) {
        nb::object map = registry(gui, "_component_tabs");
        if (PyObject_SetItem(map.ptr(), key.ptr(), zk::text_form(tab).ptr()) < 0)
            zk::rethrow();
    }
}

// ---- the suppression flag, mirrored into Tcl -------------------------------------------
//
// While gui._suppress is set, a component variable's write trace has nothing
// to do, and calling into Python to learn so costs more than the write itself.
// A host whose class holds a SuppressFlag as `_suppress` reads and writes the
// flag as a plain member, but the value is kept by the descriptor, not in the
// host's __dict__: a data descriptor wins over the instance dict, so no write
// into that dict can change what the flag reads. Every assignment or deletion
// writes into each Tcl interpreter that a trace reads it from whether the
// value is True itself. The trace returns in Tcl while that says 1 and asks
// Python otherwise: any other value, a true one too, takes the Python path, so
// the trace never skips a write the flag does not skip. A descriptor taken off
// its class and freed says 0 in every mirror, as its hosts then read another
// flag or none.

// Per host: [weak reference to the host, () or (value,), the tkinter apps
// the flag is mirrored into], under id(host).
struct SuppressFlag {
    PyObject_HEAD
    PyObject *hosts;
};

constexpr char kFlagName[] = "_suppress";
constexpr char kTraceProc[] = "::zornkit_component_write";
constexpr char kTraceProcBody[] =
    "proc ::zornkit_component_write {flag command args} {\n"
    "    if {[info exists $flag] && [set $flag]} return\n"
    "    $command {*}$args\n"
    "}\n";
enum HostSlot : Py_ssize_t { kHostRef, kHostValue, kHostMirrors };

// The Tcl variable that mirrors the flag of `gui`.
nb::str mirror_name(nb::handle gui) {
    return nb::str(("::zornkit_suppress_" + std::to_string((uintptr_t) gui.ptr())).c_str());
}

void write_mirror(nb::handle interp, nb::handle gui, bool on) {
    tk::skip_tcl_errors([&] { interp.attr(zk::key("globalsetvar"))(mirror_name(gui), on ? 1 : 0); });
}

void write_mirrors(nb::handle record, nb::handle gui, bool on) {
    nb::object mirrors = nb::borrow(PyList_GetItem(record.ptr(), kHostMirrors));
    zk::for_each_in_list(mirrors, [&](nb::handle interp) { write_mirror(interp, gui, on); });
}

// Drops the record of a host that is gone (the callback of its weak
// reference), so that the interpreters it was mirrored into are not kept.
void forget_host(nb::handle hosts, nb::handle id, nb::handle ref) {
    PyObject *record = PyDict_GetItemWithError(hosts.ptr(), id.ptr());
    if (!record && PyErr_Occurred())
        zk::rethrow();
    if (record && PyList_GetItem(record, kHostRef) == ref.ptr())
        zk::checked_int(PyDict_DelItem(hosts.ptr(), id.ptr()));
}

// The record of `gui` kept by the flag; with `create`, made when missing,
// else an empty object.
nb::object host_record(SuppressFlag *flag, PyObject *gui, bool create) {
    if (!flag->hosts) {
        if (!create)
            return nb::object();
        flag->hosts = zk::checked(PyDict_New()).release().ptr();
    }
    nb::object id = zk::checked(PyLong_FromVoidPtr(gui));
    PyObject *found = PyDict_GetItemWithError(flag->hosts, id.ptr());
    if (!found && PyErr_Occurred())
        zk::rethrow();
    if (found) {
        nb::object record = nb::borrow(found);
        nb::object host = zk::checked(PyObject_CallNoArgs(PyList_GetItem(found, kHostRef)));
        if (host.ptr() == gui)
            return record;
    }
    if (!create)
        return nb::object();
    nb::object forget = tk::callback(state("_forget_suppress_host"), {nb::handle(flag->hosts), id});
    nb::object record = zk::make_list({zk::checked(PyWeakref_NewRef(gui, forget.ptr())), nb::tuple(), nb::list()});
    zk::checked_int(PyDict_SetItem(flag->hosts, id.ptr(), record.ptr()));
    return record;
}

// The AttributeError of a host that has no flag.
void no_flag(PyObject *gui) {
    PyObject *type_name = PyType_GetName(Py_TYPE(gui));
    if (type_name) {
        PyErr_Format(PyExc_AttributeError, "'%U' object has no attribute '%s'", type_name, kFlagName);
        Py_DECREF(type_name);
    }
}

PyObject *flag_get(PyObject *self, PyObject *gui, PyObject *) {
    if (!gui)
        return Py_NewRef(self);
    try {
        nb::object record = host_record((SuppressFlag *) self, gui, false);
        PyObject *held = record.is_valid() ? PyList_GetItem(record.ptr(), kHostValue) : nullptr;
        if (held && PyTuple_Size(held) == 1)
            return Py_NewRef(PyTuple_GetItem(held, 0));
        no_flag(gui);
        return nullptr;
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
}

int flag_set(PyObject *self, PyObject *gui, PyObject *value) {
    try {
        nb::object record = host_record((SuppressFlag *) self, gui, true);
        if (!value && PyTuple_Size(PyList_GetItem(record.ptr(), kHostValue)) == 0) {
            no_flag(gui);
            return -1;
        }
        nb::object held = value ? nb::make_tuple(nb::handle(value)) : nb::tuple();
        zk::checked_int(PyList_SetItem(record.ptr(), kHostValue, held.release().ptr()));
        write_mirrors(record, nb::handle(gui), value == Py_True);
        return 0;
    } catch (nb::python_error &e) {
        e.restore();
        return -1;
    }
}

void flag_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    auto *flag = (SuppressFlag *) self;
    if (PyObject *hosts = flag->hosts) {
        PyObject *pending = PyErr_GetRaisedException();
        try {
            zk::for_each_entry(nb::handle(hosts), [&](nb::handle, nb::handle record) {
                nb::object host = zk::checked(PyObject_CallNoArgs(PyList_GetItem(record.ptr(), kHostRef)));
                if (!host.is_none())
                    write_mirrors(record, host, false);
            });
        } catch (nb::python_error &e) {
            e.restore();
            PyErr_WriteUnraisable(self);
        }
        PyErr_SetRaisedException(pending);
        flag->hosts = nullptr;
        Py_DECREF(hosts);
    }
    ((freefunc) PyType_GetSlot(type, Py_tp_free))(self);
    Py_DECREF(type);
}

PyType_Slot flag_slots[] = {
    {Py_tp_descr_get, (void *) flag_get},
    {Py_tp_descr_set, (void *) flag_set},
    {Py_tp_dealloc, (void *) flag_dealloc},
    {Py_tp_doc, (void *) "The host's suppression flag: read and written as a plain member, mirrored into Tcl "
                         "for the write traces."},
    {0, nullptr},
};

PyType_Spec flag_spec = {"zornkit.widget_assembly.SuppressFlag", sizeof(SuppressFlag), 0, Py_TPFLAGS_DEFAULT,
                         flag_slots};

// The Tcl variable that mirrors gui._suppress in `interp` (a tkinter app), set
// up (with the trace proc) the first time the host meets that interpreter and
// kept by every assignment after; an empty object when the host's flag is no
// SuppressFlag.
nb::object suppress_mirror(nb::handle gui, nb::handle interp) {
    nb::object flag = zk::optional_attr(nb::handle((PyObject *) Py_TYPE(gui.ptr())), kFlagName);
    if (!flag.is_valid() || !flag.type().is(state("SuppressFlag")))
        return nb::object();
    nb::object record = host_record((SuppressFlag *) flag.ptr(), gui.ptr(), true);
    nb::object mirrors = nb::borrow(PyList_GetItem(record.ptr(), kHostMirrors));
    bool known = false;
    zk::for_each_in_list(mirrors, [&](nb::handle held) { known |= held.is(interp); });
    if (known)  // every assignment since has been told to it
        return mirror_name(gui);
    zk::checked_int(PyList_Append(mirrors.ptr(), interp.ptr()));
    PyObject *held = PyList_GetItem(record.ptr(), kHostValue);
    bool on = PyTuple_Size(held) == 1 && PyTuple_GetItem(held, 0) == Py_True;
    interp.attr(zk::key("globalsetvar"))(mirror_name(gui), on ? 1 : 0);
    if (!zk::truthy(interp.attr(zk::key("call"))("info", "commands", kTraceProc)))
        interp.attr(zk::key("eval"))(kTraceProcBody);
    return mirror_name(gui);
}

// ---- the write trace ------------------------------------------------------------------

// gui and var are held weakly (the trace lives in Tcl as long as the variable,
// and the host's registries hold the variable).
void on_write(nb::handle gui_held, nb::handle key, nb::handle var_held, nb::args) {
    nb::object gui = tk::unweak(gui_held);
    nb::object var = tk::unweak(var_held);
    if (!gui.is_valid() || !var.is_valid() || tk::suppressed(gui))
        return;
    nb::object value;
    if (!tk::skip_tcl_errors([&] { value = var.attr(zk::key("get"))(); }))
        return;
    nb::dict values;
    values[key] = value;
    tk::GuiLock hold(gui);
    tk::merge(gui, values);
}

void trace_component_var(nb::handle gui, nb::handle key, nb::handle var) {
    zk::require_str(key, "component_key");
    nb::object cb = tk::callback(state("_on_write"), {tk::weak(gui), key, tk::weak(var)});
    // A tkinter variable of a host with a mirrored flag gets the trace through
    // the Tcl check; the command is registered as trace_add registers it.
    nb::object interp = zk::optional_attr(var, "_tk"), name = zk::optional_attr(var, "_name");
    nb::object tk_variable = zk::module_attr("tkinter", "Variable");
    int tk_var = interp.is_valid() && name.is_valid() ? PyObject_IsInstance(var.ptr(), tk_variable.ptr()) : 0;
    if (tk_var < 0)
        zk::rethrow();
    if (tk_var) {
        nb::object mirror = suppress_mirror(gui, interp);
        if (mirror.is_valid()) {
            nb::object command = var.attr(zk::key("_register"))(cb);
            interp.attr(zk::key("call"))("trace", "add", "variable", name, "write",
                                         nb::make_tuple(kTraceProc, mirror, command));
            return;
        }
    }
    tk::trace_write(var, cb);
}

// ---- finalization and dispatch ----------------------------------------------------------

void apply_bindings(nb::handle gui, nb::handle widget, nb::handle bindings) {
    nb::list list = zk::require_list(bindings, "bindings");
    nb::object resolve;
    zk::for_each_item(list, [&](nb::handle entry) {
        if (!PyDict_Check(entry.ptr()))
            zk::raise_arg_type("binding", "a dict", entry);
        nb::object event = zk::lookup(entry, "event");
        nb::str sequence = event.ptr() ? zk::trimmed_text(nb::borrow(event)) : zk::make_str("");
        if (PyUnicode_GetLength(sequence.ptr()) == 0)
            return;
        if (!resolve.is_valid())
            resolve = zk::sibling("command_wiring").attr(zk::key("resolve_action_callback"));
        nb::object action = zk::lookup(entry, "action");
        nb::object cb = resolve(gui, action.ptr() ? nb::borrow(action) : nb::none());
        if (zk::truthy(cb))
            tk::bind(widget, sequence, cb);
    });
}

void finalize_widget(nb::handle gui, nb::handle widget, nb::handle node, nb::handle layout) {
    zk::require_dict(node, "node");
    if (!layout.is_none())
        zk::require_dict(layout, "layout");
    nb::object held = nb::borrow(node);
    nb::object id = zk::lookup(node, "id");
    if (id.ptr() && zk::truthy(nb::borrow(id))) {
        nb::str text = zk::trimmed_text(nb::borrow(id));
        if (PyUnicode_GetLength(text.ptr()) > 0)
            register_widget_by_id(gui, text, widget);
    }
    nb::object chosen = layout.is_none() ? nb::object(zk::get_or(node, "layout", nb::none())) : nb::borrow(layout);
    apply_layout(widget, chosen);
    nb::object bindings = zk::get_or(node, "bindings", nb::none());
    if (!bindings.is_none() && zk::truthy(bindings))
        apply_bindings(gui, widget, bindings);
    tk::fit_node(widget, node, chosen);
}

nb::dict compound_redirect() {
    return make_map({{"compound.ttk_combobox", str_value("ttk.Combobox")},
                     {"compound.colored_inner_frame", str_value("layout.frame")},
                     {"compound.ttk_style_button", str_value("ttk.Button")},
                     {"compound.ttk_sizegrip_row", str_value("ttk.Sizegrip")}});
}

// A builder of a sibling module, looked up at the call: a module or function
// that is not there yet declines every node. Names are literals, so their
// strs are made once (this runs for every node).
template <std::size_t M, std::size_t F>
bool offer(const char (&module)[M], const char (&function)[F], nb::handle gui, nb::handle parent, nb::handle node,
           nb::handle comp) {
    nb::object mod = zk::optional_sibling(module);
    if (!mod.is_valid())
        return false;
    // A module without the builder is read from its dict: a failed getattr on a
    // module builds and drops an AttributeError, once per node.
    nb::object builder;
    if (PyModule_CheckExact(mod.ptr())) {
        PyObject *dict = PyModule_GetDict(mod.ptr());
        PyObject *found = PyDict_GetItemWithError(dict, zk::key(function).ptr());
        if (found)
            builder = nb::borrow(found);
        else if (PyErr_Occurred())
            zk::rethrow();
        else if (PyDict_GetItemWithError(dict, zk::key("__getattr__").ptr()))
            builder = zk::optional_attr(mod, zk::key(function));
        else if (PyErr_Occurred())
            zk::rethrow();
    } else {
        builder = zk::optional_attr(mod, zk::key(function));
    }
    if (!builder.is_valid())
        return false;
    return zk::truthy(builder(gui, parent, node, comp));
}

void placeholder(nb::handle gui, nb::handle parent, nb::handle node, nb::handle type) {
    nb::object label_cls = tk::ttk().attr(zk::key("Label"));
    nb::object text = zk::concat(str_value("[未实现] "), type);
    nb::object label = label_cls(parent, nb::arg("text") = tk::value(text), nb::arg("foreground") = "red");
    finalize_widget(gui, label, node, make_map({{"anchor", str_value("w")}, {"pady", zk::int_value(4)}}));
}

void mount_widget(nb::handle gui, nb::handle parent, nb::handle given, nb::handle comp) {
    zk::require_dict(given, "node");
    zk::require_dict(comp, "comp");
    nb::object layout = nb::getattr(gui, zk::key("_layout"));
    nb::object presets_found = zk::lookup(layout, "presets");
    nb::object presets = presets_found.ptr() && PyDict_Check(presets_found.ptr()) ? nb::borrow(presets_found)
                                                                                   : nb::object(nb::dict());
    nb::object node = zk::sibling("bar_presets").attr(zk::key("resolve_widget_preset"))(given, presets);
    zk::require_dict(node, "node");
    nb::object widget = zk::lookup(node, "widget");
    nb::object type = widget.ptr() ? nb::object(zk::text_form(nb::borrow(widget))) : str_value("");

    // The redirects are compound types: other nodes skip the table.
    nb::object target;
    if (zk::starts_with(type, "compound."))
        target = zk::lookup(state("_COMPOUND_REDIRECT"), type);
    if (target.ptr()) {
        nb::dict copy = zk::new_dict(node);
        copy["widget"] = nb::borrow(target);
        if (zk::is_text(type, "compound.colored_inner_frame")) {
            nb::object props = zk::lookup(node, "props");
            nb::dict fresh = (!props.ptr() || zk::is_empty(nb::borrow(props))) ? nb::dict() : zk::new_dict(props);
            bool had_inner = zk::has_key(fresh, "inner_bg");
            nb::object inner = zk::get_or(fresh, "inner_bg", nb::none());
            if (had_inner && PyDict_DelItemString(fresh.ptr(), "inner_bg") < 0)
                zk::rethrow();
            if (!zk::has_key(fresh, "bg"))
                fresh["bg"] = had_inner ? inner : nb::getattr(gui, zk::key("_bg"));
            copy["props"] = fresh;
        }
        mount_widget(gui, parent, copy, comp);
        return;
    }
    if (offer("container_builders", "mount_layout_widget", gui, parent, node, comp))
        return;
    if (offer("leaf_widget_builders", "mount_native_widget", gui, parent, node, comp))
        return;
    placeholder(gui, parent, node, type);
}

// ---- sash access and button icons ---------------------------------------------------------

nb::object whole_number(nb::handle value, const char *arg) {
    if (!value.ptr() || !(PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())))
        zk::raise_arg_type(arg, "a number", value.ptr() ? value : nb::none());
    return zk::to_int_finite(value);
}

bool themed_paned(nb::handle w) {
    return PyObject_IsInstance(w.ptr(), tk::ttk().attr(zk::key("Panedwindow")).ptr()) == 1;
}

bool vertical(nb::handle w) { return zk::is_text(zk::text_form(w.attr(zk::key("cget"))("orient")), "vertical"); }

void pw_sash_set(nb::handle w, nb::handle index, nb::handle pos) {
    nb::object i = whole_number(index, "index");
    nb::object p = whole_number(pos, "pos");
    tk::skip_tcl_errors([&] {
        if (themed_paned(w)) {
            w.attr(zk::key("tk")).attr(zk::key("call"))(w.attr(zk::key("_w")), "sashpos", i, p);
            return;
        }
        nb::object coord = w.attr(zk::key("sash_coord"))(i);
        if (vertical(w))
            w.attr(zk::key("sash_place"))(i, coord[0], p);
        else
            w.attr(zk::key("sash_place"))(i, p, coord[1]);
    });
}

long pw_sash_get(nb::handle w, nb::handle index) {
    nb::object i = whole_number(index, "index");
    nb::object result;
    bool ok = tk::skip_tcl_errors([&] {
        if (themed_paned(w)) {
            result = w.attr(zk::key("tk")).attr(zk::key("call"))(w.attr(zk::key("_w")), "sashpos", i);
        } else {
            nb::object coord = w.attr(zk::key("sash_coord"))(i);
            result = coord[vertical(w) ? 1 : 0];
        }
    });
    if (!ok)
        return 0;
    PyObject *number = PyNumber_Float(result.ptr());
    if (!number) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError))
            zk::rethrow();
        PyErr_Clear();
        return 0;
    }
    nb::object f = nb::steal(number);
    return nb::cast<long>(zk::to_int_finite(f));
}

void apply_button_icon(nb::handle gui, nb::handle btn, nb::handle pr, nb::handle label) {
    zk::require_dict(pr, "pr");
    zk::require_str(label, "label");
    nb::object held = nb::borrow(pr);
    nb::object role_value = zk::get_or(pr, "icon_role", nb::none());
    if (zk::is_empty(role_value))
        role_value = zk::get_or(pr, "icon", nb::none());
    nb::str role = zk::is_empty(role_value) ? zk::make_str("") : zk::trimmed_text(role_value);
    if (PyUnicode_GetLength(role.ptr()) == 0)
        return;
    nb::object spec = nb::getattr(gui, zk::key("_design")).attr(zk::key("icon_spec"))(role);
    if (zk::is_empty(spec))
        return;
    nb::object kind = spec.attr(zk::key("get"))("type");
    if (!zk::is_text(kind, "image"))
        return;
    nb::str path = zk::text_form(spec.attr(zk::key("get"))("value"));
    nb::object cache = tk::member(gui, "_img_cache");
    if (!cache.is_valid() || cache.is_none())
        cache = nb::dict();
    if (!zk::contains(cache, path)) {
        nb::object image;
        if (!tk::skip_tcl_errors([&] { image = tk::tkinter().attr(zk::key("PhotoImage"))(nb::arg("master") = btn, nb::arg("file") = tk::value(path)); }))
            return;
        if (PyObject_SetItem(cache.ptr(), path.ptr(), image.ptr()) < 0)
            zk::rethrow();
    }
    nb::setattr(gui, "_img_cache", cache);
    nb::object image = zk::checked(PyObject_GetItem(cache.ptr(), path.ptr()));
    const char *compound = PyUnicode_GetLength(label.ptr()) > 0 ? "left" : "center";
    btn.attr(zk::key("configure"))(nb::arg("image") = image, nb::arg("compound") = compound);
}

}  // namespace

// Public names, in this order: _COMPOUND_REDIRECT, _pack_tails, _TK_MAX_EXTENT, SuppressFlag; mount_widget, finalize_widget,
// apply_layout, pack_options, grid_options, place_options, apply_bindings;
// register_widget_by_id, get_widget_by_id, register_component_var,
// trace_component_var, _forget_suppress_host, _on_write; _pw_sash_set, _pw_sash_get, _apply_button_icon;
// _tk_value, _wheel_button_step, _tk_fit, _tk_hold_window (the glue's conversion, wheel
// step, size rule and window hold, for the host); install_x_error_net.
NB_MODULE(widget_assembly, m) {
    m.attr(zk::key("_COMPOUND_REDIRECT")) = compound_redirect();
    m.attr(zk::key("_pack_tails")) = nb::none();
    // The most pixels a widget or window may have either way (what X draws, with a margin).
    m.attr(zk::key("_TK_MAX_EXTENT")) = tk::kMaxExtent;
    // The most pixels in all of a widget drawn through a pixmap.
    m.attr(zk::key("_TK_MAX_AREA")) = tk::kMaxArea;
    m.attr(zk::key("SuppressFlag")) = zk::checked(PyType_FromSpec(&flag_spec));

    m.def("mount_widget", &mount_widget, nb::arg("gui").none(), nb::arg("parent").none(), nb::arg("node").none(),
          nb::arg("comp").none(),
          "Mounts one widget node: preset, composite redirect, container builders, native builders, else a "
          "red placeholder label.");
    m.def("finalize_widget", &finalize_widget, nb::arg("gui").none(), nb::arg("widget").none(),
          nb::arg("node").none(), nb::arg("layout").none() = nb::none(),
          "Registers the node's id, places the widget and binds the node's events.");
    m.def("apply_layout", &apply_layout, nb::arg("widget").none(), nb::arg("layout").none() = nb::none(),
          "Places the widget with the pack, grid or place manager of a node layout.");
    m.def("pack_options", &pack_options, nb::arg("layout").none() = nb::none());
    m.def("grid_options", &grid_options, nb::arg("layout").none() = nb::none());
    m.def("place_options", &place_options, nb::arg("layout").none() = nb::none());
    m.def("apply_bindings", &apply_bindings, nb::arg("gui").none(), nb::arg("widget").none(),
          nb::arg("bindings").none(), "Binds each node binding's action to its event sequence.");

    m.def("register_widget_by_id", &register_widget_by_id, nb::arg("gui").none(), nb::arg("widget_id").none(),
          nb::arg("widget").none());
    m.def("get_widget_by_id", &get_widget_by_id, nb::arg("gui").none(), nb::arg("widget_id").none());
    m.def("register_component_var", &register_component_var, nb::arg("gui").none(),
          nb::arg("component_key").none(), nb::arg("var").none(), nb::arg("widget").none() = nb::none(),
          nb::arg("page_id").none() = nb::none(), nb::arg("notebook_tab").none() = nb::none(),
          "Binds a Tk variable (and its widget, page and notebook tab) to a component key.");
    m.def("trace_component_var", &trace_component_var, nb::arg("gui").none(), nb::arg("component_key").none(),
          nb::arg("var").none(), "Carries every write of the variable into the engine under the key.");
    m.def("_forget_suppress_host", &forget_host, nb::arg("hosts").none(), nb::arg("id").none(),
          nb::arg("ref").none());
    m.def("_on_write", &on_write, nb::arg("gui").none(), nb::arg("component_key").none(), nb::arg("var").none(),
          nb::arg("args"));

    m.def("_pw_sash_set", &pw_sash_set, nb::arg("w").none(), nb::arg("index").none(), nb::arg("pos").none());
    m.def("_pw_sash_get", &pw_sash_get, nb::arg("w").none(), nb::arg("index").none());
    m.def("_apply_button_icon", &apply_button_icon, nb::arg("gui").none(), nb::arg("btn").none(),
          nb::arg("pr").none(), nb::arg("label").none());
    m.def("_tk_value", &tk::value, nb::arg("value").none(),
          "The form of a value handed to Tk; a value Tk cannot take raises TclError.");
    m.def("_wheel_button_step", &tk::wheel_button_step, nb::arg("event").none(),
          "-1 for the X11 wheel's button 4, +1 for button 5, else 0.");
    m.def("_tk_hold_window", &tk::hold_window, nb::arg("toplevel").none(),
          "Keeps the toplevel within the size X can draw, resized from outside too.");
    m.def("_tk_fit", &tk::fit, nb::arg("widget").none(),
          "Keeps the widget within the size X can draw: its text clipped with a trailing mark, its sizes "
          "brought down.");
    m.def("install_x_error_net", &tk::install_x_error_net, nb::arg("root").none(),
          "Registers the X error net on the Tk interpreter of `root` (once per interpreter; call it before "
          "the first widget): every X error is told in one line on stderr and the process goes on.");
}
