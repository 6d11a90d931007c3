// zornkit.leaf_widget_builders, shared by its sources: the working values of one
// widget node, the helpers every branch uses, and the builders of each widget
// family (one source file per family).
#pragma once

#include "core/core.h"
#include "core/tk_glue.h"

#include <initializer_list>
#include <string_view>

namespace leaf {
namespace nb = nanobind;

// ---- props and classes (props.cpp) -----------------------------------------------
constexpr int META_PROP_COUNT = 42;
extern const char *const META_PROP_KEYS[META_PROP_COUNT];

// The converted props of a props map (a fresh dict, meta keys left out).
nb::dict widget_props(nb::handle pr);
// (class, name) for a tk./ttk. widget class name, else None.
nb::object resolve_class(nb::handle wtype);
// The Tk constant word that the upper-cased text names, else `fallback` (a
// literal: the words' strs are made once).
nb::str tk_constant(nb::handle text, const char *fallback);
// The relief of props `relief` (an empty handle when absent): tk_constant of
// its text form, "flat" when absent.
nb::str relief_of(nb::handle relief);
// No word of Tk's that a prop names is longer.
constexpr size_t kLongestWord = 16;
// str.upper(text) or str.lower(text) (`method`), as str's own method gives
// it, lower-cased into `buffer`; false when that is not ASCII text of at most
// kLongestWord bytes (then it names no such word).
bool lowered_word(nb::handle text, zk::KeyName method, char (&buffer)[kLongestWord], std::string_view &out);

// ---- one node being built --------------------------------------------------------
// The working values, read once before any branch, in this order.
struct Native {
    nb::object gui, parent;
    nb::dict item, comp;
    nb::str type;
    std::string_view type_name;  // UTF-8 of `type` (empty when it has none), valid while `type` is held
    nb::object resolved;  // (class, name) or None
    nb::object cls;       // the resolved class, tk.Frame when there is none
    nb::dict pr;          // props (a new empty dict when the node has none)
    nb::object layout;    // node layout, None when absent
    nb::str ck;           // component key, "" when none
    nb::dict cp;          // converted props
    nb::object bg, fg, font;

    bool has_ck() const { return PyUnicode_GetLength(ck.ptr()) > 0; }
    // zornkit.widget_assembly.<name>: the module is looked up once per node.
    nb::object assembly(zk::KeyName name) const;

private:
    mutable nb::object assembly_;
};

// ---- helpers (support.cpp) -------------------------------------------------------------
// Functions of the sibling modules, looked up at the call.
nb::object wiring(zk::KeyName name);  // zornkit.command_wiring.<name>

// Widget options: explicit ones first, then the converted props a branch passes.
// Words are compared with the UTF-8 form of a str key; any other key matches none.
using Words = std::initializer_list<std::string_view>;
class Options {
public:
    Options &set(zk::KeyName key, nb::handle value);
    // Adds every converted prop except `dropped`; one that repeats an explicit
    // option fails like a repeated keyword argument.
    Options &converted(nb::handle cp, Words dropped);
    // Adds converted props over the explicit ones: `replaceable` explicit
    // options give way to the converted value.
    Options &converted_over(nb::handle cp, Words dropped, Words replaceable);
    // cls(parent, **options), options whose value is None left out. The
    // options are converted for Tk in their own map, so create is the last use.
    nb::object create(nb::handle cls, nb::handle parent);
    const nb::dict &map() const { return opts_; }

private:
    nb::dict opts_;
    bool has_none_ = false;  // options of value None are left out of the call
};

// Text form of props[key] when the key is present, else `fallback`.
nb::object text_or(nb::handle pr, zk::KeyName key, nb::handle fallback);
nb::object text_or(nb::handle pr, zk::KeyName key, const char *fallback);
// The value of a Tk option read from props[key] in text form: its text form,
// `fallback` when the key is absent, and None when it is null, so the option
// is left out and Tk's own default applies (a null colour is no colour name).
nb::object option_text(nb::handle pr, zk::KeyName key, nb::handle fallback);
nb::object option_text(nb::handle pr, zk::KeyName key, const char *fallback);
// Whole number of props[key] when present, else `fallback`.
nb::object whole_or(nb::handle pr, zk::KeyName key, long fallback);
// props[key] when it counts as true, else `fallback`.
nb::object truthy_or(nb::handle pr, zk::KeyName key, nb::handle fallback);
// Props `font` when present and not empty, else the widget font.
nb::object font_of(const Native &n);
// Initial value of a bound widget: comp[ck] when the node has a key that comp
// holds, else props `default`, else `fallback`.
nb::object initial_value(const Native &n, nb::handle fallback);

// A tkinter variable ("StringVar", "BooleanVar", "DoubleVar", "IntVar") of the
// parent's interpreter holding `value`.
nb::object new_var(zk::KeyName kind, nb::handle parent, nb::handle value);
// The widget holds its variable: tkinter deletes the Tcl variable with its
// last Python reference, which for a widget without component key would be
// at the end of the build (its initial value lost, a themed check button
// shown half-checked).
void keep_var(nb::handle widget, nb::handle var);

// finalize_widget(gui, widget, node), or with `layout` when it is given.
void finalize(const Native &n, nb::handle widget);
void finalize(const Native &n, nb::handle widget, nb::handle layout);
// finalize with side_layout(side, padx) only when the node's own layout is empty.
void finalize_default(const Native &n, nb::handle widget, const char *side, long padx);
// register_component_var(gui, key, var[, widget]) then, when asked, trace_component_var.
void register_var(const Native &n, nb::handle key, nb::handle var, nb::handle widget = nb::handle());
void trace_var(const Native &n, nb::handle key, nb::handle var);
// register_var and trace_var under the node's component key, when it has one.
void bind_component(const Native &n, nb::handle var);
// mount_widget(gui, parent, child, comp) for each entry of the node's children.
template <class Each>
void for_each_child(const Native &n, Each &&each);
void mount_child(const Native &n, nb::handle parent, nb::handle child);
// A host member map (gui.<name>), created empty on the host when absent or None.
nb::object host_map(nb::handle gui, zk::KeyName name);
// Locked write of the engine: gui.engine.merge_components(**values) under gui.lock.
void locked_merge(nb::handle gui, nb::handle values);

// {"side": side, "padx": padx}, a fresh map each time.
nb::dict side_layout(const char *side, long padx);

// ---- builders, one family per source file --------------------------------------
using Builder = bool (*)(Native &);

// basic.cpp: frames, labels, messages and buttons; the type of a bound label's configure
nb::object noted_configure_type();
bool build_frame(Native &n);
bool build_tk_label(Native &n);
bool build_ttk_label(Native &n);
bool build_message(Native &n);
bool build_tk_button(Native &n);
bool build_ttk_button(Native &n);
// text_fields.cpp: entries and text widgets
bool build_entry(Native &n);
bool build_text(Native &n);
// choices.cpp: list boxes, check buttons and radio buttons
bool build_listbox(Native &n);
bool build_checkbutton(Native &n);
bool build_radiobutton(Native &n);
// ranges.cpp: scales and spin boxes
bool build_scale(Native &n);
bool build_spinbox(Native &n);
// frames.cpp: label frames, scroll bars and paned windows
bool build_labelframe(Native &n);
bool build_scrollbar(Native &n);
bool build_classic_paned(Native &n);
bool build_themed_paned(Native &n);
// themed.cpp: menu buttons, option menus, the remaining themed widgets, tree
// views, notebooks and the generic class path
bool build_menubutton(Native &n);
bool build_optionmenu(Native &n);
bool build_separator(Native &n);
bool build_progressbar(Native &n);
bool build_sizegrip(Native &n);
bool build_treeview(Native &n);
bool build_notebook(Native &n);
bool build_combobox(Native &n);
bool build_labeledscale(Native &n);
bool build_generic(Native &n);
void add_themed(nb::module_ &m);

// ---- inline templates ----------------------------------------------------------------
template <class Each>
void for_each_child(const Native &n, Each &&each) {
    nb::object children = zk::lookup(n.item, "children");
    if (zk::is_empty(children))
        return;
    zk::for_each_item(children, each);
}

}  // namespace leaf
