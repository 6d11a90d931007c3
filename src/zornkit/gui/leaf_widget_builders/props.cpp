// Props of a widget node turned into Tk options, and widget type names turned
// into tkinter classes. Both are pure: every builder starts from them.
#include "native.h"


#include <string>
#include <string_view>
#include <unordered_set>

namespace leaf {

const char *const META_PROP_KEYS[META_PROP_COUNT] = {
    "variant",      "icon",          "icon_role",         "chrome_role",     "frame_text",
    "flush_button_text", "show_flush_button", "flush_on_return", "default", "group_key",
    "value",        "from",          "to",                "maximum",         "length",
    "textvariable", "insertbackground", "selectcolor",    "rows",            "tabs",
    "columns",      "values",        "items",             "options",         "labels",
    "with_scrollbar", "wrap_bg",     "rows_key",          "zebra",           "tree_heading",
    "tree_width",   "stretch",       "show",              "style",           "hide_tree_heading",
    "left_text",    "right_text",    "inner_text",        "menu_items",      "scroll_target",
    "radio_options", "tab_bg",
};

namespace {

using Words = std::unordered_set<std::string_view>;

const Words &meta_keys() {
    static const Words keys(std::begin(META_PROP_KEYS), std::end(META_PROP_KEYS));
    return keys;
}

// The named option words of tkinter.constants that stand for their own name in
// lower case (TRUE, YES, SEL_FIRST and the like stand for something else).
const Words &tk_words() {
    static const Words words = {
        "active", "all", "anchor", "arc", "baseline", "bevel", "both", "bottom", "browse", "butt",
        "cascade", "center", "char", "checkbutton", "chord", "command", "current", "disabled",
        "dotbox", "e", "end", "ew", "extended", "first", "flat", "groove", "hidden", "horizontal",
        "insert", "inside", "last", "left", "miter", "moveto", "multiple", "n", "ne", "none",
        "normal", "ns", "nsew", "numeric", "nw", "outside", "pages", "pieslice", "projecting",
        "radiobutton", "raised", "ridge", "right", "round", "s", "scroll", "se", "sel", "separator",
        "single", "solid", "sunken", "sw", "top", "underline", "units", "vertical", "w", "word",
        "x", "y"};
    return words;
}

// The UTF-8 form of a str key; false for anything that is no str or has no
// UTF-8 form (a lone surrogate), which then matches no known key.
bool key_utf8(nb::handle key, std::string_view &out) {
    if (!PyUnicode_Check(key.ptr()))
        return false;
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
    if (!data) {
        PyErr_Clear();
        return false;
    }
    out = std::string_view(data, (size_t) size);
    return true;
}

// str.upper / str.lower of CPython (so "ſunken" upper-cases to SUNKEN), applied
// as str's own method whatever subclass the value is.
nb::str case_mapped(nb::handle text, zk::KeyName method) {
    nb::object fn = zk::checked(PyObject_GetAttr((PyObject *) &PyUnicode_Type, method.ptr()));
    return nb::steal<nb::str>(zk::checked(PyObject_CallFunctionObjArgs(fn.ptr(), text.ptr(), nullptr)).release());
}

// The bytes of a str that is pure ASCII; false otherwise.
bool ascii_of(nb::handle text, std::string &out) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) {
        PyErr_Clear();  // a lone surrogate: no ASCII word
        return false;
    }
    for (Py_ssize_t at = 0; at < size; ++at)
        if ((unsigned char) data[at] >= 0x80)
            return false;
    out.assign(data, (size_t) size);
    return true;
}

// The text looked up, lower-cased, among `allowed`; the fallback word otherwise.
nb::str lower_word(nb::handle text, std::initializer_list<const char *> allowed, const char *fallback) {
    std::string word;
    if (ascii_of(case_mapped(text, "lower"), word))
        for (const char *candidate : allowed)
            if (word == candidate)
                return zk::make_str(word);
    return zk::make_str(fallback);
}

enum class Kind { Plain, Constant, Wrap, SelectMode, State };

struct Converted {
    Kind kind;
    const char *fallback;
};

Converted conversion_of(std::string_view key) {
    if (key == "relief")
        return {Kind::Constant, "flat"};
    if (key == "justify" || key == "anchor")
        return {Kind::Constant, "center"};
    if (key == "orient")
        return {Kind::Constant, "horizontal"};
    if (key == "compound")
        return {Kind::Constant, "none"};
    if (key == "wrap")
        return {Kind::Wrap, "word"};
    if (key == "selectmode")
        return {Kind::SelectMode, "browse"};
    if (key == "state")
        return {Kind::State, "normal"};
    return {Kind::Plain, nullptr};
}

bool is_widget_class(nb::handle member) {
    if (!PyType_Check(member.ptr()))
        return false;
    nb::object base = zk::tk::tkinter().attr(zk::key("Widget"));
    nb::object themed_base = zk::tk::ttk().attr(zk::key("Widget"));
    // The bases themselves need a Tk widget name and are no widget of their own.
    if (member.is(base) || member.is(themed_base))
        return false;
    return PyType_IsSubtype((PyTypeObject *) member.ptr(), (PyTypeObject *) base.ptr()) != 0;
}

// Whether the name, underscores left out, is alphanumeric (str.isalnum): read
// in place for ASCII names, through str's own methods for the others.
bool name_chars_ok(nb::handle rest) {
    std::string word;
    if (ascii_of(rest, word)) {
        bool any = false;
        for (char c : word) {
            bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            if (!alnum && c != '_')
                return false;
            any |= alnum;
        }
        return any;
    }
    nb::str bare = zk::replace(rest, "_", zk::make_str(""));
    return zk::truthy(bare.attr(zk::key("isalnum"))());
}

}  // namespace

nb::str tk_constant(nb::handle text, const char *fallback) {
    std::string word;
    if (PyUnicode_Check(text.ptr()) && ascii_of(case_mapped(text, "upper"), word)) {
        for (char &c : word)
            if (c >= 'A' && c <= 'Z')
                c = (char) (c - 'A' + 'a');
        if (tk_words().count(word))
            return zk::make_str(word);
    }
    return zk::make_str(fallback);
}

nb::dict widget_props(nb::handle pr) {
    nb::dict props = zk::require_dict(pr, "pr");
    // Walk a private copy, so no code run while converting can change the walk.
    nb::object walked = zk::checked(PyDict_Copy(props.ptr()));
    nb::dict out;
    zk::for_each_entry(walked, [&](nb::handle key, nb::handle value) {
        std::string_view name;
        bool named = key_utf8(key, name);
        if (named && meta_keys().count(name))
            return;
        Converted conv = named ? conversion_of(name) : Converted{Kind::Plain, nullptr};
        nb::object stored = nb::borrow(value);
        if (conv.kind != Kind::Plain && PyUnicode_Check(value.ptr())) {
            switch (conv.kind) {
            case Kind::Constant: stored = tk_constant(value, conv.fallback); break;
            case Kind::Wrap: stored = lower_word(value, {"none", "char", "word"}, conv.fallback); break;
            case Kind::SelectMode:
                stored = lower_word(value, {"browse", "single", "multiple", "extended"}, conv.fallback);
                break;
            case Kind::State: stored = lower_word(value, {"normal", "disabled", "readonly"}, conv.fallback); break;
            case Kind::Plain: break;
            }
        }
        zk::put(out, key, stored);
    });
    return out;
}

namespace {

// The module's `_class_memo` dict (made while it is None); an empty object
// when the module in sys.modules keeps none (a stand-in).
nb::object class_memo() {
    nb::object module = zk::import_module("zornkit.leaf_widget_builders");
    nb::object memo = zk::optional_attr(module, "_class_memo");
    if (memo.is_valid() && memo.is_none()) {
        memo = nb::dict();
        nb::setattr(module, "_class_memo", memo);
    }
    return memo.is_valid() && PyDict_Check(memo.ptr()) ? memo : nb::object();
}

// (class, name) of a widget type name, resolved afresh; `module` is set to
// the module the class was found in.
nb::object resolve_class_afresh(nb::handle wtype, nb::object &module);

}  // namespace

// Every node asks, and a page has few distinct types: a type name's answer is
// kept in `_class_memo` (type name -> (answer, module)) and given again while
// the module still holds that class under that name.
nb::object resolve_class(nb::handle wtype) {
    nb::object module;
    if (!PyUnicode_CheckExact(wtype.ptr()))
        return resolve_class_afresh(wtype, module);
    nb::object memo = class_memo();
    if (!memo.is_valid())
        return resolve_class_afresh(wtype, module);
    nb::handle kept = zk::lookup_borrowed(memo, wtype);
    if (kept.is_valid() && PyTuple_Check(kept.ptr()) && PyTuple_Size(kept.ptr()) == 2) {
        nb::object answer = nb::borrow(PyTuple_GetItem(kept.ptr(), 0));
        nb::object found_in = nb::borrow(PyTuple_GetItem(kept.ptr(), 1));
        nb::handle cls = PyTuple_GetItem(answer.ptr(), 0), name = PyTuple_GetItem(answer.ptr(), 1);
        bool current_module = found_in.is(zk::tk::tkinter()) || found_in.is(zk::tk::ttk());
        if (current_module && zk::optional_attr(found_in, name).is(cls))
            return answer;
    }
    nb::object answer = resolve_class_afresh(wtype, module);
    // Kept for the plain spellings only ("tk.Label", not " tk.Label "), so the
    // memo holds at most one entry per widget class.
    if (!answer.is_none()) {
        Py_ssize_t prefix = module.is(zk::tk::ttk()) ? 4 : 3;
        nb::handle name = PyTuple_GetItem(answer.ptr(), 1);
        if (PyUnicode_GetLength(wtype.ptr()) == prefix + PyUnicode_GetLength(name.ptr()))
            zk::checked_int(PyDict_SetItem(memo.ptr(), wtype.ptr(), nb::make_tuple(answer, module).ptr()));
    }
    return answer;
}

namespace {

nb::object resolve_class_afresh(nb::handle wtype, nb::object &module) {
    nb::str name = zk::trimmed_text(zk::is_empty(wtype) ? nb::handle(zk::make_str("")) : wtype);
    Py_ssize_t skip = 0;
    if (zk::starts_with(name, "tk.")) {
        module = zk::tk::tkinter();
        skip = 3;
    } else if (zk::starts_with(name, "ttk.")) {
        module = zk::tk::ttk();
        skip = 4;
    } else {
        return nb::none();
    }
    Py_ssize_t length = PyUnicode_GetLength(name.ptr());
    nb::str rest = nb::steal<nb::str>(zk::checked(PyUnicode_Substring(name.ptr(), skip, length)).release());
    // Only public widget classes: private members and the non-widget members of
    // the two modules (Tk, Tcl, functions, variables) are no widget type.
    if (PyUnicode_GetLength(rest.ptr()) == 0 || PyUnicode_ReadChar(rest.ptr(), 0) == '_')
        return nb::none();
    if (!name_chars_ok(rest))
        return nb::none();
    nb::object member = zk::tk::member(module, rest);
    if (!member.is_valid() || !is_widget_class(member))
        return nb::none();
    return nb::make_tuple(member, rest);
}

}  // namespace

}  // namespace leaf
