// Helpers shared by the widget families: option maps, prop readers, Tk
// variables and the calls into widget_assembly and the engine.
#include "native.h"


#include <string>

namespace leaf {

namespace {

// Walks the converted props (a private dict of the node) in order.
template <class Fn>
void each_entry(nb::handle cp, Fn &&fn) {
    zk::for_each_entry(cp, [&](nb::handle key, nb::handle value) { fn(key, value); });
}

// An empty list matches nothing, which is how converted() lets no option be replaced.
bool is_any_word(std::string_view word, Words words) {
    for (std::string_view candidate : words)
        if (word == candidate)
            return true;
    return false;
}

}  // namespace

// The module is fetched on the first call and kept in this Native; the function itself is asked
// for by name at each call.
nb::object Native::assembly(zk::KeyName name) const {
    if (!assembly_.is_valid())
        assembly_ = zk::sibling("widget_assembly");
    return zk::module_attr_of(assembly_, name.handle());
}

nb::object wiring(zk::KeyName name) { return zk::module_attr_of(zk::sibling("command_wiring"), name.handle()); }

// The None flag is only ever raised: it stays set even if a later merge replaces the None, and
// create() hands it on with the options.
Options &Options::set(zk::KeyName key, nb::handle value) {
    has_none_ |= value.is_none();
    zk::put(opts_, key, value);
    return *this;
}

Options &Options::converted(nb::handle cp, Words dropped) { return converted_over(cp, dropped, {}); }

// Merges the props over the options already set. A dropped key is skipped before the duplicate
// check, a replaceable one overwrites, and another key already present raises, as a Python call
// would. With width set to 8 and a width prop of 20, dropping width keeps 8, making it replaceable
// gives 20, and neither is a TypeError.
Options &Options::converted_over(nb::handle cp, Words dropped, Words replaceable) {
    each_entry(cp, [&](nb::handle key, nb::handle value) {
        std::string_view word = zk::utf8_view(key);
        if (is_any_word(word, dropped))
            return;
        int present = PyDict_Contains(opts_.ptr(), key.ptr());
        if (present < 0)
            zk::rethrow();
        if (present && !is_any_word(word, replaceable))
            zk::raise_type_error({"got multiple values for keyword argument '", zk::text_form(key), "'"});
        has_none_ |= value.is_none();
        if (PyDict_SetItem(opts_.ptr(), key.ptr(), value.ptr()) < 0)
            zk::rethrow();
    });
    return *this;
}

nb::object Options::create(nb::handle cls, nb::handle parent) {
    return zk::tk::call_kw(cls, nb::make_tuple(parent), zk::tk::own_options(opts_, has_none_));
}

// The fallback serves a missing key only: a None that is present is turned into text like other
// values, where option_text keeps it as None.
nb::object text_or(nb::handle pr, zk::KeyName key, nb::handle fallback) {
    nb::object value = zk::lookup(pr, key.handle());
    return value.ptr() ? nb::object(zk::text_form(value)) : nb::borrow(fallback);
}

nb::object text_or(nb::handle pr, zk::KeyName key, const char *fallback) {
    nb::object value = zk::lookup(pr, key.handle());
    return value.ptr() ? nb::object(zk::text_form(value)) : nb::object(zk::make_str(fallback));
}

nb::object option_text(nb::handle pr, zk::KeyName key, nb::handle fallback) {
    nb::object value = zk::lookup(pr, key.handle());
    if (!value.ptr())
        return nb::borrow(fallback);
    return value.is_none() ? value : nb::object(zk::text_form(value));
}

nb::object option_text(nb::handle pr, zk::KeyName key, const char *fallback) {
    return option_text(pr, key, zk::make_str(fallback));
}

nb::object whole_or(nb::handle pr, zk::KeyName key, long fallback) {
    nb::object value = zk::lookup(pr, key.handle());
    return value.ptr() ? zk::to_int_finite(nb::borrow(value)) : nb::object(nb::int_(fallback));
}

// Falls back on falsy values too, so an empty font prop gives way to the node's font; the readers
// above test only whether the key is there.
nb::object truthy_or(nb::handle pr, zk::KeyName key, nb::handle fallback) {
    nb::object value = nb::borrow(zk::lookup(pr, key.handle()));
    return value.is_valid() && zk::truthy(value) ? value : nb::borrow(fallback);
}

nb::object font_of(const Native &n) { return truthy_or(n.pr, "font", n.font); }

// The stored component value wins over the default prop, and that over the fallback. Presence
// decides, not truth: with 0 stored, a default of 50 and a fallback of 10, the result is 0.
nb::object initial_value(const Native &n, nb::handle fallback) {
    if (n.has_ck()) {
        nb::object stored = zk::lookup(n.comp, n.ck);
        if (stored.ptr())
            return nb::borrow(stored);
    }
    nb::object given = zk::lookup(n.pr, "default");
    return given.ptr() ? nb::borrow(given) : nb::borrow(fallback);
}

// The parent is passed as the variable's master, which ties it to that widget's interpreter
// instead of tkinter's default root.
nb::object new_var(zk::KeyName kind, nb::handle parent, nb::handle value) {
    nb::object cls = zk::checked(PyObject_GetAttr(zk::tk::tkinter().ptr(), kind.ptr()));
    return cls(parent, zk::tk::value(value));
}

// A tkinter variable unsets its Tcl variable when it is collected, so the widget holds a reference
// to keep the link alive after the builder returns.
void keep_var(nb::handle widget, nb::handle var) { nb::setattr(widget, zk::key("_zorn_var"), var); }

void finalize(const Native &n, nb::handle widget) { n.assembly("finalize_widget")(n.gui, widget, n.item); }

void finalize(const Native &n, nb::handle widget, nb::handle layout) {
    n.assembly("finalize_widget")(n.gui, widget, n.item, layout);
}

// The given side and padding apply only when the node brings no layout of its own; the two are not
// merged.
void finalize_default(const Native &n, nb::handle widget, const char *side, long padx) {
    if (zk::is_empty(n.layout))
        finalize(n, widget, side_layout(side, padx));
    else
        finalize(n, widget);
}

// A null widget selects the call without one. build_entry uses both forms: first before the entry
// exists, then again with it.
void register_var(const Native &n, nb::handle key, nb::handle var, nb::handle widget) {
    if (widget.ptr())
        n.assembly("register_component_var")(n.gui, key, var, widget);
    else
        n.assembly("register_component_var")(n.gui, key, var);
}

void trace_var(const Native &n, nb::handle key, nb::handle var) {
    n.assembly("trace_component_var")(n.gui, key, var);
}

// A node without a component key keeps a working variable on its widget, but nothing is registered
// or traced for it.
void bind_component(const Native &n, nb::handle var) {
    if (!n.has_ck())
        return;
    register_var(n, n.ck, var);
    trace_var(n, n.ck, var);
}

// The child gets the same component values as this node, so its own key is looked up in the same
// map.
void mount_child(const Native &n, nb::handle parent, nb::handle child) {
    n.assembly("mount_widget")(n.gui, parent, child, n.comp);
}

// A missing or None member is replaced by a new dict stored on the gui, and that same dict is
// returned, so what the caller puts in it is seen by later calls.
nb::object host_map(nb::handle gui, zk::KeyName name) {
    nb::object held = zk::tk::member(gui, name.handle());
    if (held.is_valid() && !held.is_none())
        return held;
    nb::dict fresh;
    nb::setattr(gui, name.handle(), fresh);
    return fresh;
}

void locked_merge(nb::handle gui, nb::handle values) {
    // Held until the function returns, so the whole merge runs under the lock.
    zk::tk::GuiLock hold(gui);
    zk::tk::merge(gui, values);
}

nb::dict side_layout(const char *side, long padx) {
    return zk::make_map({{"side", zk::str_value(side)}, {"padx", zk::int_value(padx)}});
}

}  // namespace leaf
