// Props of a widget node turned into Tk options, and widget type names turned
// into tkinter classes. Both are pure: every builder starts from them.
#include "native.h"


#include <algorithm>
#include <array>
#include <bitset>
#include <iterator>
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

using WordSet = std::unordered_set<std::string_view>;

const WordSet &meta_keys() {
    static const WordSet keys(std::begin(META_PROP_KEYS), std::end(META_PROP_KEYS));
    return keys;
}

// Whether the name is a meta key. Asked for every prop of every node: a table
// of the meta keys' first bytes and lengths turns most option names away
// (text, width, bg) before the hash.
bool is_meta_key(std::string_view name) {
    constexpr size_t kShapes = 32;  // longer names always go to the hash
    static const std::array<std::bitset<kShapes>, 256> shapes = [] {
        std::array<std::bitset<kShapes>, 256> seen{};
        for (std::string_view key : META_PROP_KEYS)
            seen[(unsigned char) key[0]][std::min(key.size(), kShapes - 1)] = true;
        return seen;
    }();
    if (name.empty() || !shapes[(unsigned char) name[0]][std::min(name.size(), kShapes - 1)])
        return false;
    return meta_keys().count(name) > 0;
}

// The named option words of tkinter.constants that stand for their own name in
// lower case (TRUE, YES, SEL_FIRST and the like stand for something else),
// sorted for a binary search.
constexpr std::string_view TK_WORDS[] = {
    "active", "all", "anchor", "arc", "baseline", "bevel", "both", "bottom", "browse", "butt",
    "cascade", "center", "char", "checkbutton", "chord", "command", "current", "disabled",
    "dotbox", "e", "end", "ew", "extended", "first", "flat", "groove", "hidden", "horizontal",
    "insert", "inside", "last", "left", "miter", "moveto", "multiple", "n", "ne", "none",
    "normal", "ns", "nsew", "numeric", "nw", "outside", "pages", "pieslice", "projecting",
    "radiobutton", "raised", "ridge", "right", "round", "s", "scroll", "se", "sel", "separator",
    "single", "solid", "sunken", "sw", "top", "underline", "units", "vertical", "w", "word",
    "x", "y"};

constexpr bool words_sorted() {
    for (size_t i = 1; i < std::size(TK_WORDS); ++i)
        if (!(TK_WORDS[i - 1] < TK_WORDS[i]))
            return false;
    return true;
}
static_assert(words_sorted(), "TK_WORDS is searched by halves");

// The str of a word written in the source (a literal): made once.
nb::str word_str(const char *literal) { return nb::borrow<nb::str>(zk::static_key(literal)); }

// The bytes of a str that is pure ASCII; false otherwise.
bool ascii_of(nb::handle text, std::string_view &out) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) {
        PyErr_Clear();  // a lone surrogate: no ASCII word
        return false;
    }
    for (Py_ssize_t at = 0; at < size; ++at)
        if ((unsigned char) data[at] >= 0x80)
            return false;
    out = std::string_view(data, (size_t) size);
    return true;
}

// str.upper / str.lower of CPython (so "ſunken" upper-cases to SUNKEN), applied
// as str's own method whatever subclass the value is.
nb::str case_mapped(nb::handle text, zk::KeyName method) {
    nb::object fn = zk::checked(PyObject_GetAttr((PyObject *) &PyUnicode_Type, method.ptr()));
    return nb::steal<nb::str>(zk::checked(PyObject_CallFunctionObjArgs(fn.ptr(), text.ptr(), nullptr)).release());
}

}  // namespace

// ASCII text maps to ASCII text whichever case it is first put in, so it is
// lower-cased in place; other text goes through str's own method.
bool lowered_word(nb::handle text, zk::KeyName method, char (&buffer)[kLongestWord], std::string_view &out) {
    std::string_view word;
    nb::str mapped;
    if (!ascii_of(text, word)) {
        mapped = case_mapped(text, method);
        if (!ascii_of(mapped, word))
            return false;
    }
    if (word.size() > kLongestWord)
        return false;
    for (size_t at = 0; at < word.size(); ++at) {
        char c = word[at];
        buffer[at] = c >= 'A' && c <= 'Z' ? (char) (c - 'A' + 'a') : c;
    }
    out = std::string_view(buffer, word.size());
    return true;
}

namespace {

// The text looked up, lower-cased, among `allowed`; the fallback word otherwise
// (all literals).
nb::str lower_word(nb::handle text, std::initializer_list<const char *> allowed, const char *fallback) {
    char buffer[kLongestWord];
    std::string_view word;
    if (lowered_word(text, "lower", buffer, word))
        for (const char *candidate : allowed)
            if (word == candidate)
                return word_str(candidate);
    return word_str(fallback);
}

enum class Kind { Plain, Constant, Wrap, SelectMode, State };

struct Converted {
    Kind kind;
    const char *fallback;
};

// Asked for every prop of every node: the first letter picks the one or two
// names to compare.
Converted conversion_of(std::string_view key) {
    switch (key.empty() ? '\0' : key[0]) {
    case 'r':
        if (key == "relief")
            return {Kind::Constant, "flat"};
        break;
    case 'j':
    case 'a':
        if (key == "justify" || key == "anchor")
            return {Kind::Constant, "center"};
        break;
    case 'o':
        if (key == "orient")
            return {Kind::Constant, "horizontal"};
        break;
    case 'c':
        if (key == "compound")
            return {Kind::Constant, "none"};
        break;
    case 'w':
        if (key == "wrap")
            return {Kind::Wrap, "word"};
        break;
    case 's':
        if (key == "selectmode")
            return {Kind::SelectMode, "browse"};
        if (key == "state")
            return {Kind::State, "normal"};
        break;
    }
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
    std::string_view word;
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
    char buffer[kLongestWord];
    std::string_view word;
    if (PyUnicode_Check(text.ptr()) && lowered_word(text, "upper", buffer, word)) {
        const std::string_view *at = std::lower_bound(std::begin(TK_WORDS), std::end(TK_WORDS), word);
        if (at != std::end(TK_WORDS) && *at == word)
            return word_str(at->data());
    }
    return word_str(fallback);
}

nb::str relief_of(nb::handle relief) {
    return relief.ptr() ? tk_constant(zk::text_form(relief), "flat") : word_str("flat");
}

nb::dict widget_props(nb::handle pr) {
    nb::dict props = zk::require_dict(pr, "pr");
    // A plain dict whose keys are all exact str is read without running any
    // code (words are read as str's own methods read them): when no key is a
    // meta key or an enumerated option, the props come out as a copy, else
    // they are walked in place. Any other map may run code that changes it
    // while it is read, so a private copy is walked.
    bool plain = PyDict_CheckExact(props.ptr()), as_given = true;
    Py_ssize_t pos = 0;
    PyObject *raw_key, *raw_value;
    while (plain && PyDict_Next(props.ptr(), &pos, &raw_key, &raw_value)) {
        plain = PyUnicode_CheckExact(raw_key);
        std::string_view name = zk::utf8_view(raw_key);
        if (is_meta_key(name) || (conversion_of(name).kind != Kind::Plain && PyUnicode_Check(raw_value)))
            as_given = false;
    }
    if (plain && as_given)
        return nb::steal<nb::dict>(zk::checked(PyDict_Copy(props.ptr())).release());
    nb::object walked = plain ? nb::object(props) : zk::checked(PyDict_Copy(props.ptr()));
    nb::dict out;
    zk::for_each_entry(walked, [&](nb::handle key, nb::handle value) {
        std::string_view name = zk::utf8_view(key);
        if (is_meta_key(name))
            return;
        Converted conv = conversion_of(name);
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
    nb::object memo = zk::module_member(module, zk::key("_class_memo"));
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
        if (current_module && zk::module_member(found_in, name).is(cls))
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
