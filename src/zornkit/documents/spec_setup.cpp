// zornkit.spec_setup: the one current screen spec of the process, its loader
// pipeline and the page accessors.
#include "core/core.h"
#include "specdoc/specdoc.h"

#include <algorithm>
#include <vector>

namespace nb = nanobind;

namespace {

// Holds the process-wide screen spec and answers questions about it. init_layout reads a JSON
// document, runs it through the expansion stages, checks it and installs it as module state;
// get_screen_spec does that with the default file when nothing is loaded yet. From the current
// spec the code derives page lists, widget copies and a cached registry that maps element ids to
// bindings. Writes by element id go through that registry to keyword arguments for
// merge_components, and the same registry feeds the value schemas, the bindings descriptor and the
// help text. Installing a spec must drop the registry, or ids would resolve against the previous
// document.
constexpr const char *kModule = "zornkit.spec_setup";

// Carries just the module name; the values live as attributes of the Python module, which
// NB_MODULE below creates. Reading state("_layout") therefore sees what Python code last assigned
// there, too.
constexpr zk::ModuleState state{kModule};


// The pages list of the current spec (loading the default file on first use).
nb::list current_pages();

// Basic frame of a freshly read document: an object with a non-empty list of
// pages, each an object with a non-blank id.
void check_frame(nb::handle doc) {
    // The checks run from the outside in, and each later one relies on the earlier: the size is
    // read once the value is known to be a list, and an id is looked up once the page is known to
    // be a map. Titles and sections are not required here, so later readers must cope with their
    // absence.
    if (!PyDict_Check(doc.ptr()))
        zk::raise_value_error("screen_spec.json 根必须是 object");
    nb::object pages = zk::lookup(doc, "pages");
    if (!pages.ptr() || !PyList_Check(pages.ptr()) || PyList_Size(pages.ptr()) == 0)
        zk::raise_value_error("screen_spec.json 需要非空 pages 数组");
    Py_ssize_t n = PyList_Size(pages.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle page(PyList_GetItem(pages.ptr(), i));
        bool ok = PyDict_Check(page.ptr());
        if (ok) {
            nb::object id = zk::lookup(page, "id");
            // Trimming comes first, so an id of blanks is refused like a missing one. The id need
            // not be a string: the number 0 has the text form "0", of length 1, and passes.
            ok = id.ptr() && PyUnicode_GetLength(zk::trimmed_text(id).ptr()) > 0;
        }
        // The index in the message is the zero-based list position, so the second page is reported
        // as pages[1].
        if (!ok)
            zk::raise_value_error({"pages[", (Py_ssize_t) i, "] 需要非空 id"});
    }
}

using zk::specdoc::kMaxWidgetDepth;

// The widgets around the deepest node below `node` (0: none), walked without
// recursion and without running Python code: a spec may nest deeper than the
// interpreter recurses.
int children_depth(PyObject *node) {
    // Depth-first walk with its own stack, where `node` itself counts as 0. A widget with a child
    // that has a child of its own gives 2. The stack holds borrowed pointers, which stay valid
    // because the tree is not modified during the walk.
    int deepest = 0;
    std::vector<std::pair<PyObject *, int>> pending{{node, 0}};
    while (!pending.empty()) {
        auto [at, depth] = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, depth);
        PyObject *children = zk::lookup_borrowed(at, "children").ptr();  // the walk changes nothing
        if (!children || !PyList_Check(children))
            continue;
        // Children that are not maps add no depth, which matches the top-level walk in
        // check_widget_depth.
        for (Py_ssize_t i = 0; i < PyList_Size(children); ++i)
            if (PyObject *child = PyList_GetItem(children, i); PyDict_Check(child))
                pending.emplace_back(child, depth + 1);
    }
    return deepest;
}

// Refuses a document whose widgets nest deeper than kMaxWidgetDepth, naming
// the outermost widget of the deepest branch ("pages[0].sections[1].widgets[2]")
// and the depth.
void check_widget_depth(nb::handle doc) {
    int deepest = 0;
    nb::object place;
    // Shared by pages and chrome. `named` turns a widget index into the place text and is called
    // on the spot, while the counters it captures still point at this widget.
    auto walk = [&](nb::handle widgets, auto &&named) {
        if (!widgets.ptr() || !PyList_Check(widgets.ptr()))
            return;
        for (Py_ssize_t i = 0; i < PyList_Size(widgets.ptr()); ++i) {
            PyObject *node = PyList_GetItem(widgets.ptr(), i);
            if (!PyDict_Check(node))
                continue;
            int depth = children_depth(node);
            // The strict comparison keeps the first of several equally deep branches, so the
            // reported place is the earliest one in walk order: pages first, then chrome.
            if (depth > deepest) {
                deepest = depth;
                place = named(i);
            }
        }
    };
    Py_ssize_t p = 0;
    zk::for_each_in_list(zk::lookup(doc, "pages"), [&](nb::handle page) {
        nb::object sections = PyDict_Check(page.ptr()) ? zk::lookup(page, "sections") : nb::object();
        Py_ssize_t s = 0;
        if (sections.ptr() && PyList_Check(sections.ptr()))
            zk::for_each_in_list(sections, [&](nb::handle section) {
                if (PyDict_Check(section.ptr()))
                    walk(zk::lookup(section, "widgets"), [&](Py_ssize_t w) {
                        return zk::message({"pages[", p, "].sections[", s, "].widgets[", w, "]"});
                    });
                // Counts entries that are not maps as well, as `p` does for pages below, so the
                // reported indexes match positions in the document rather than positions among the
                // valid entries.
                ++s;
            });
        ++p;
    });
    nb::object chrome = zk::lookup(doc, "chrome");
    if (chrome.ptr() && PyDict_Check(chrome.ptr())) {
        Py_ssize_t pos = 0;
        PyObject *key, *block;
        // PyDict_Next hands out borrowed references and needs the dict to keep its keys during the
        // loop; the body just reads. The widgets looked at are those directly in a chrome block,
        // with their children, not those of blocks nested inside it.
        while (PyDict_Next(chrome.ptr(), &pos, &key, &block))
            if (PyDict_Check(block))
                walk(zk::lookup(block, "widgets"), [&](Py_ssize_t w) {
                    return zk::message({"chrome.", nb::handle(key), ".widgets[", w, "]"});
                });
    }
    // The limit itself is allowed: a widget with exactly kMaxWidgetDepth levels below it passes,
    // and one more level raises.
    if (deepest > kMaxWidgetDepth)
        zk::raise_value_error({place, ": widget 嵌套 ", deepest, " 层，最多 ", kMaxWidgetDepth, " 层"});
}

// Raises KeyError for a missing id or title, naming the key. check_frame has vouched for the id
// alone, so a spec can load and still fail here for want of a title.
nb::tuple page_pair(nb::handle page) {
    nb::object id = zk::lookup(page, "id"), title = zk::lookup(page, "title");
    if (!id.ptr())
        zk::raise_key_error(zk::make_str("id"));
    if (!title.ptr())
        zk::raise_key_error(zk::make_str("title"));
    return nb::make_tuple(zk::text_form(id), zk::text_form(title));
}

// With `nav_only`, a page is left out when its nav_visible counts as the literal false; a page
// without that key stays in. The order is that of the spec.
nb::list page_pairs(bool nav_only) {
    nb::list pages = current_pages(), out;
    zk::for_each_in_list(pages, [&](nb::handle page) {
        if (nav_only && zk::is_false_literal(zk::lookup(page, "nav_visible")))
            return;
        out.append(page_pair(page));
    });
    return out;
}

}  // namespace

// ---- element bindings: private helpers ------------------------------------------

namespace {

// Gives a borrowed handle that lives as long as the list keeps the element, so callers wrap it in
// nb::borrow when Python code may run meanwhile. The index must be in range: PyList_GetItem
// otherwise returns null with an error set.
nb::handle item(nb::handle list, Py_ssize_t at) { return PyList_GetItem(list.ptr(), at); }



nb::str empty_str() { return zk::make_str(""); }

// Text form of a value, or "" when it counts as empty.
nb::str text_or_empty(nb::handle value) { return zk::is_empty(value) ? empty_str() : zk::text_form(value); }

// Text form of dict[key], or "" when the key is missing.
nb::str text_or_missing(nb::handle dict, const char *key) {
    // Differs from text_or_empty in what counts as absent: here a key that is present gives its
    // text form even if the value is an empty one, while there empty values become "".
    nb::object value = zk::lookup(dict, key);
    return value.ptr() ? zk::text_form(value) : empty_str();
}

// A member of a sibling module, looked up at each use; a missing member fails
// the way `from zornkit.<module> import <name>` does, with an ImportError.
nb::object import_name(const char *module, const char *name) {
    nb::object owner = zk::sibling(module);
    PyObject *member = PyObject_GetAttrString(owner.ptr(), name);
    // An AttributeError is turned into ImportError; an error of another kind stays set and is
    // passed on by zk::checked. The pending error is cleared before the new one is raised.
    if (!member && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        zk::raise(PyExc_ImportError, {"cannot import name '", name, "' from 'zornkit.", module, "'"});
    }
    return zk::checked(member);
}

// Calls the function afresh at each use, so a replaced `_default_components` in the harness module
// takes effect at once.
nb::object harness_defaults() { return import_name("harness", "_default_components")(); }
nb::object harness_keys() { return import_name("harness", "COMPONENT_KEYS"); }

nb::dict defaults_map(nb::handle value) {
    // The defaults come from another module, so their type is tested before the cast;
    // nb::borrow<nb::dict> by itself does not check what it wraps.
    if (!PyDict_Check(value.ptr()))
        zk::raise_arg_type("_default_components()", "a dict", value);
    return nb::borrow<nb::dict>(value);
}

// ---- registry -----------------------------------------------------------------

nb::dict props_or_empty(nb::handle props) {
    return zk::is_dict(props) ? nb::borrow<nb::dict>(props) : nb::dict();
}

// Registry entry for a widget that writes to an engine field. Expects a node from
// flatten_page_widgets with a component_key, as build_element_registry ensures. The props are
// taken over without another copy, so the entry shares them with that node and not with the spec.
nb::dict component_entry(nb::handle node) {
    nb::dict entry;
    entry["kind"] = "component";
    entry["component_key"] = zk::text_form(zk::lookup(node, "component_key"));
    entry["widget"] = text_or_empty(zk::lookup(node, "widget"));
    entry["props"] = props_or_empty(zk::lookup(node, "props"));  // the node is already a copy
    return entry;
}

// The chrome's navigation list box, or an empty handle when the path to it is
// missing. A list box that is there but is no object is an error, so that a
// broken spec is not mistaken for one without navigation.
nb::object nav_listbox(nb::handle layout) {
    nb::object node = nb::borrow(layout);
    // Steps down one map per key; a missing or non-map step ends the search with an empty handle.
    // Just the last step, the list box itself, is strict about its type.
    for (const char *key : {"chrome", "main_paned", "nav_pane"}) {
        node = zk::lookup(node, key);
        if (!node.ptr() || !PyDict_Check(node.ptr()))
            return nb::object();
    }
    nb::object listbox = zk::lookup(node, "listbox");
    if (listbox.ptr() && !PyDict_Check(listbox.ptr()))
        zk::raise_arg_type("chrome.main_paned.nav_pane.listbox", "a dict", listbox);
    return listbox;
}

// ---- conversions ----------------------------------------------------------------

// A written value that picks one of n choices: a number is an index (truncated;
// out of range raises "<range_error>i（共 n<unit>）"), a digit string in range is
// an index, and any other text must equal a choice (`matches(at, text)`), else
// "<unknown_error>" with the quoted text is raised. Gives the index and the
// choice text: `choice_text(at)` when chosen by index, the text itself otherwise.
template <class ChoiceText, class Matches>
std::pair<nb::object, nb::object> pick_choice(nb::handle raw, Py_ssize_t n, ChoiceText choice_text, Matches matches,
                                              const char *range_error, const char *unit,
                                              const char *unknown_error) {
    Py_ssize_t at = 0;
    // Numbers are settled here and do not reach the text comparison. With three choices, 1 picks
    // the second one, and 3 raises the range error even if a choice has the text "3".
    if (zk::is_number(raw)) {
        nb::object i = zk::to_int_finite(raw);
        if (!zk::index_in_range(i, n, at))
            zk::raise_value_error({range_error, zk::text_form(i), "（共 ", (Py_ssize_t) n, unit, "）"});
        return {i, choice_text(at)};
    }
    nb::str s = zk::stripped(zk::text_form(raw));
    // A digit string is tried as an index first, then as text. With three pages, "1" means the
    // second page even if another page has the id "1", whereas "7" is out of range and can still
    // match a page whose id is "7".
    if (zk::is_decimal_digits(s)) {
        nb::object i = zk::to_int(s);
        if (zk::index_in_range(i, n, at))
            return {i, choice_text(at)};
    }
    // The scan restarts `at` from 0 because the range test above may have written to it. The first
    // match wins, so among duplicate choices the lowest index is returned.
    for (at = 0; at < n; ++at)
        if (matches(at, s))
            return {nb::int_(at), s};
    zk::raise_value_error({unknown_error, zk::quoted_form(s)});
}

// Packs the pair from pick_choice into two engine fields, so that index and text are written
// together and cannot describe different choices.
nb::dict pair_kwargs(const char *index_key, const char *value_key, const std::pair<nb::object, nb::object> &pick) {
    nb::dict out;
    out[index_key] = pick.first;
    out[value_key] = pick.second;
    return out;
}

// Real booleans pass through unchanged; other values are judged by their stripped, lower-case
// text, so the number 1 and " Yes " both give true. Empty text gives false, but a number such as 2
// matches no word and raises.
nb::object parse_bool(nb::handle key, nb::handle raw) {
    if (PyBool_Check(raw.ptr()))
        return nb::borrow(raw);
    nb::object s = zk::stripped(zk::text_form(raw)).attr("lower")();
    auto is = [&](const char *word) { return zk::is_text(s, word); };
    if (is("1") || is("true") || is("yes") || is("on"))
        return nb::bool_(true);
    if (is("") || is("0") || is("false") || is("no") || is("off"))
        return nb::bool_(false);
    zk::raise_value_error({"字段 ", key, " 需要布尔值，无法解析: ", zk::quoted_form(raw)});
}

// A value the field's type cannot take: the error of the conversion's kind
// (value or type), saying which field wanted what.
[[noreturn]] void raise_unreadable(const nb::python_error &e, nb::handle key, const char *wanted, nb::handle raw) {
    // The kind of the error is kept for TypeError; a ValueError or an OverflowError from the
    // conversion comes out as ValueError. The original exception is passed along as the cause.
    PyObject *kind = e.matches(PyExc_TypeError) ? PyExc_TypeError : PyExc_ValueError;
    zk::raise_from(kind, {"字段 ", key, " ", wanted, "，无法解析: ", zk::quoted_form(raw)}, e.value());
}

// Runs a conversion and rewords its failures with the field name. Exceptions outside the three
// listed kinds, such as KeyboardInterrupt, are rethrown untouched, so an interrupt is not reported
// as a bad value.
template <class Fn>
nb::object reading(nb::handle key, const char *wanted, nb::handle raw, Fn &&fn) {
    try {
        return fn();
    } catch (nb::python_error &e) {
        // Bad text, an infinite or too large number, or no number at all.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_OverflowError))
            throw;
        raise_unreadable(e, key, wanted, raw);
    }
}

nb::object parse_int(nb::handle key, nb::handle raw) {
    // Must come before the integer test: Python's bool is a subclass of int, so PyLong_Check
    // accepts True and would let it through as 1.
    if (PyBool_Check(raw.ptr()))
        zk::raise_value_error({"字段 ", key, " 需要整数，得到布尔"});
    if (PyLong_Check(raw.ptr()))
        return nb::borrow(raw);
    return reading(key, "需要整数", raw, [&] {
        if (PyFloat_Check(raw.ptr()))
            return zk::to_int_finite(raw);
        // Integers are read exactly, so values beyond 2**53 keep every digit.
        return zk::to_int_via_float(zk::stripped(zk::text_form(raw)));
    });
}

nb::object parse_float(nb::handle key, nb::handle raw) {
    // Uses Python's float conversion, which also accepts numeric text such as "1.5". Unlike
    // parse_int it has no test for booleans, so True is read as 1.0.
    return reading(key, "需要数值", raw, [&] { return zk::checked(PyNumber_Float(raw.ptr())); });
}

// ---- value schemas and help text -----------------------------------------------

// A prop read as a list: its elements when it is a list, else no elements.
nb::list list_prop(nb::handle props, const char *name) {
    nb::object value = zk::lookup(props, name);
    if (!value.ptr() || !PyList_Check(value.ptr()))
        return nb::list();
    // The full slice is a new list, so a schema that holds it can be changed without changing the
    // list in the registry's props. The elements themselves are shared.
    return nb::borrow<nb::list>(zk::checked(PyList_GetSlice(value.ptr(), 0, PyList_Size(value.ptr()))));
}

nb::list str_list(std::initializer_list<const char *> texts) {
    nb::list out;
    for (const char *t : texts)
        out.append(nb::str(t));
    return out;
}

nb::list one_key(nb::handle key) {
    nb::list out;
    out.append(key);
    return out;
}

// Text forms of `field` of every map option that has it (radio values).
nb::list option_values(nb::handle options, const char *field) {
    // Options without the field are skipped, while option_labels adds an entry for each map
    // option. The two lists therefore line up by position as long as every option has a value.
    nb::list out;
    zk::for_each_in_list(options, [&](nb::handle option) {
        if (nb::object value = zk::lookup(option, field); value.ptr())
            out.append(zk::text_form(value));
    });
    return out;
}

nb::list option_labels(nb::handle options) {
    nb::list out;
    zk::for_each_in_list(options, [&](nb::handle option) {
        if (PyDict_Check(option.ptr()))
            out.append(text_or_missing(option, "text"));
    });
    return out;
}

nb::list menu_pick_values(nb::handle items) {
    nb::list out;
    zk::for_each_item(items, [&](nb::handle item) {
        if (!PyDict_Check(item.ptr()))
            return;
        // Falls back from value to label when the value key is missing. An item with neither gives
        // the text form of None instead of being dropped, so each map item has one entry.
        nb::object value = zk::lookup(item, "value");
        if (!value.ptr())
            value = zk::lookup(item, "label");
        out.append(zk::text_form(value.ptr() ? value : nb::none()));
    });
    return out;
}

nb::list tree_row_iids(nb::handle rows) {
    nb::list out;
    zk::for_each_item(rows, [&](nb::handle row) {
        // Rows without an iid, or with a null one, are left out: there is no id by which such a
        // row could be selected.
        if (nb::object iid = zk::lookup(row, "iid"); iid.ptr() && !iid.is_none())
            out.append(zk::text_form(iid));
    });
    return out;
}

// Numbers the pages by their position in current_pages, the same list and numbering that
// merge_kw_for_page_nav resolves an index against. Skipping a page here would make the advertised
// indexes wrong.
nb::list page_schema_entries() {
    nb::list out;
    Py_ssize_t index = 0;
    zk::for_each_item(current_pages(), [&](nb::handle page) {
        nb::dict entry;
        entry["index"] = nb::int_(index++);
        entry["id"] = text_or_missing(page, "id");
        entry["title"] = text_or_missing(page, "title");
        out.append(entry);
    });
    return out;
}

// Range props of a plain scale or spin box and of the scale-and-spinbox row;
// a later prop wins. Specs write the lower bound as `from` (the Tk option name)
// or `from_` (its Python keyword), so both are read.
constexpr std::pair<const char *, const char *> kRangeProps[] = {
    {"from", "min"},       {"from_", "min"},    {"to", "max"},       {"scale_from", "min"},
    {"scale_to", "max"},   {"spin_from", "min"}, {"spin_to", "max"},
};

// Sample actions for the descriptor and the help text. The bodies are descriptions for a reader
// and not values to send; just the allowed_keys list comes from live data.
nb::list test_action_examples(nb::handle component_keys) {
    auto action = [](const char *type, nb::dict body) {
        nb::dict out;
        out["type"] = type;
        out["body"] = body;
        return out;
    };
    nb::list out;
    // These four take no arguments, so each is shown with an empty body.
    for (const char *type : {"ping", "display", "gui", "reset"})
        out.append(action(type, nb::dict()));
    nb::dict sleep, press, sequence, invoke, merge, patch, patches, single, set_by_id;
    sleep["ms"] = "integer 毫秒";
    out.append(action("sleep", sleep));
    out.append(action("display_stream", nb::dict()));
    press["key"] = "字符串";
    out.append(action("press", press));
    sequence["keys"] = str_list({"字符串数组"});
    out.append(action("sequence", sequence));
    invoke["method"] = "press | merge_components | reset_all";
    invoke["说明"] = "其余键按 method 传入，如 press 需 key；merge_components 写 engine 字段";
    out.append(action("engine_invoke", invoke));
    merge["说明"] = "除 type 与 _ 前缀外任意键为 engine 字段";
    merge["allowed_keys"] = zk::sorted_list(component_keys);
    out.append(action("merge_components", merge));
    patch["id"] = "见 set_by_id_elements[].id";
    patch["value"] = "见 value 约束";
    patches["patches"] = one_key(patch);
    single["id"] = "元素 id";
    single["value"] = "任意";
    nb::list either;
    either.append(patches);
    either.append(single);
    set_by_id["任选其一"] = either;
    out.append(action("set_by_id", set_by_id));
    return out;
}

// Checks the type and hands the value back. None is allowed and stands for "not given";
// bindings_descriptor then omits the key, as it does for empty text.
nb::object text_arg(nb::handle value, const char *arg) {
    if (!value.is_none() && !PyUnicode_Check(value.ptr()))
        zk::raise_arg_type(arg, "a str or None", value);
    return nb::borrow(value);
}

bool non_empty_text(nb::handle value) { return PyUnicode_Check(value.ptr()) && PyUnicode_GetLength(value.ptr()) > 0; }

// A list value of `dict[key]`, or an empty list when it is missing or empty.
nb::object list_or_empty(nb::handle dict, const char *key) {
    nb::object value = zk::lookup(dict, key);
    return zk::is_empty(value) ? nb::object(nb::list()) : nb::borrow(value);
}

// Text forms of items[from:to] of a list, joined by `separator`.
nb::str join(nb::handle items, Py_ssize_t from, Py_ssize_t to, const char *separator) {
    // Needs 0 <= from and to <= the length, since each index is fetched directly and one past the
    // end raises instead of being clipped as in a Python slice. An empty range gives "".
    nb::list parts;
    for (Py_ssize_t i = from; i < to; ++i)
        parts.append(zk::text_form(zk::checked(PySequence_GetItem(items.ptr(), i))));
    return nb::borrow<nb::str>(zk::make_str(separator).attr("join")(parts));
}


// The detail that closes the help line of one element: allowed values, items,
// pages, range or description, whichever the schema has first.
nb::str element_detail(nb::handle v, nb::handle vtype) {
    nb::object one_of = zk::lookup(v, "one_of");
    // An empty list of allowed values falls through to the later cases instead of printing an
    // empty list.
    if (!zk::is_empty(one_of)) {
        nb::object shown = one_of;
        // Shortens long lists: 13 values are shown as the first 12 followed by "…", while 12 are
        // shown in full. The slice is a new list, so appending the mark leaves the schema's own
        // list alone.
        if (PyList_Check(one_of.ptr()) && PyList_Size(one_of.ptr()) > 12) {
            shown = zk::checked(PyList_GetSlice(one_of.ptr(), 0, 12));
            nb::borrow<nb::list>(shown).append(nb::str("…"));
        }
        return zk::message({" 规定值: ", zk::literal(shown)});
    }
    if (nb::object items = zk::lookup(v, "items"); items.ptr())
        return zk::message({" 项: ", zk::literal(items)});
    if (nb::object pages = zk::lookup(v, "pages"); pages.ptr()) {
        nb::list seq = zk::new_list(pages);
        Py_ssize_t n = nb::len(seq);
        nb::list parts;
        // At most eight pages are shown, as index=id pairs; with nine or more, ", …" follows the
        // eighth.
        for (Py_ssize_t i = 0; i < n && i < 8; ++i) {
            nb::object page = nb::borrow(item(seq, i));
            parts.append(zk::message({zk::key_text(page, "index", "None"), "=", zk::key_text(page, "id", "None")}));
        }
        nb::str joined = nb::borrow<nb::str>(zk::make_str(", ").attr("join")(parts));
        return zk::message({" 页: ", joined, n > 8 ? ", …" : ""});
    }
    if (zk::equal(vtype, nb::str("integer"))) {
        nb::object lo = zk::lookup(v, "min"), hi = zk::lookup(v, "max");
        // A null bound counts as missing. With neither bound there is no detail at all; with one,
        // the other is shown as the text form of None.
        bool has_lo = lo.ptr() && !lo.is_none(), has_hi = hi.ptr() && !hi.is_none();
        if (!has_lo && !has_hi)
            return zk::make_str("");
        return zk::message({" 范围: [", zk::text_form(lo.ptr() ? lo : nb::none()), ", ",
                            zk::text_form(hi.ptr() ? hi : nb::none()), "]"});
    }
    if (zk::equal(vtype, nb::str("boolean")))
        return zk::message({" ", zk::key_text(v, "description")});
    if (zk::equal(vtype, nb::str("string"))) {
        nb::object description = zk::lookup(v, "description");
        if (!zk::is_empty(description))
            return zk::message({" ", zk::text_form(description)});
    }
    return zk::make_str("");
}

nb::str element_help_line(nb::handle row) {
    nb::object value = zk::lookup(row, "value");
    nb::object v = zk::is_empty(value) ? nb::object(nb::dict()) : value;
    nb::str vtype = zk::key_text(v, "type");
    nb::object keys = zk::lookup(row, "engine_keys_written");
    // The keys recorded in the row take precedence; those of the value schema are the fallback.
    // For page navigation the row is the sole source, since that schema has no engine_keys.
    if (zk::is_empty(keys))
        keys = zk::lookup(v, "engine_keys");
    nb::object shown_keys = zk::is_empty(keys) ? nb::object(nb::list()) : keys;
    return zk::message({"  · ", zk::key_text(row, "id"), "  →  engine ", zk::literal(shown_keys), "  (", vtype, ")",
                        element_detail(v, vtype)});
}

}  // namespace

// ---- public functions ---------------------------------------------------------

nb::object get_screen_spec();

// Acts on the spec's own request: the literal true writes slots_manifest.json beside the spec
// file, and a text names the target relative to that directory. os.path.join drops the base when
// the text is an absolute path. A missing or empty setting does nothing.
void maybe_export_slots_manifest(nb::handle layout) {
    zk::require_dict(layout, "layout");
    nb::object value = zk::lookup(layout, "export_slots_manifest");
    if (zk::is_empty(value))
        return;
    bool is_text = PyUnicode_Check(value.ptr());
    if (!zk::is_true_literal(value) && !is_text)
        return;  // numbers, lists and objects ask for nothing
    // A failed export never fails the load; an interrupt or an exit still ends it.
    zk::drop_errors([&] {
        nb::object spec_path = zk::lookup(layout, "_path");
        nb::object base = zk::os_path("dirname")(zk::os_path("abspath")(zk::text_form(spec_path.ptr() ? spec_path : nb::none())));
        nb::object join = zk::os_path("join");
        nb::object target = is_text ? join(base, value) : join(base, "slots_manifest.json");
        zk::sibling("binding_index").attr("export_slot_manifest")(target, layout);
    });
}

nb::object init_layout(nb::handle path_arg) {
    // Only text or a path object names a file: an integer would make the reader
    // open, read and then close somebody else's file descriptor.
    if (!path_arg.is_none() && !PyUnicode_Check(path_arg.ptr()) && !PyObject_HasAttrString(path_arg.ptr(), "__fspath__"))
        zk::raise_arg_type("path", "a str, os.PathLike or None", path_arg);
    // An empty path, such as "", selects the default file just as None does. The default path
    // function is looked up in the module's attributes, where NB_MODULE stored it at load.
    nb::object path = zk::is_empty(path_arg) ? state("default_screen_spec_path")() : nb::borrow(path_arg);
    if (!zk::truthy(zk::os_path("isfile")(path)))
        zk::raise_file_not_found({"找不到 GUI 布局文件: ", zk::text_form(path)});

    zk::GcPause quiet_gc;  // the pipeline builds several copies of an acyclic tree
    nb::object doc = zk::read_json_file(path);
    // Runs before the stages, so they start from a map with a non-empty list of pages that have
    // ids. It also guarantees the map into which "_path" is stored next.
    check_frame(doc);
    // Records the resolved location inside the document, where the manifest export and the
    // bindings descriptor read it. `_layout_path` below keeps the path as it was given, so the two
    // can differ, for instance for a symbolic link.
    doc[nb::str("_path")] = zk::os_path("realpath")(path);

    // Expansion pipeline; only the profile merge may hand back a new document.
    // The document was just parsed and belongs to the pipeline alone: each
    // stage may change it in place and take its values over where the public
    // function would copy them, and files are read once for the whole pass.
    nb::dict pass = zk::specdoc::new_pass();
    // The result must be assigned back, as this stage may return another document. The same `pass`
    // map goes to all four stages.
    doc = zk::specdoc::run_stage(zk::sibling("document_presets"), "apply_layout_profile", doc, pass);
    zk::specdoc::run_stage(zk::sibling("document_unrolling"), "resolve_layout_file_refs", doc, pass);
    zk::specdoc::run_stage(zk::sibling("screen_blueprints"), "expand_layout_pages", doc, pass);
    zk::specdoc::run_stage(zk::sibling("document_unrolling"), "expand_layout_dynamic", doc, pass);
    // Measured on the expanded document, so widgets brought in by the stages count too. A refusal
    // here happens before the state is touched and leaves the previous spec current.
    check_widget_depth(doc);
    if (nb::object checks = zk::optional_sibling("document_checks"); checks.is_valid())
        checks.attr("validate_layout_or_raise")(doc);

    // Find both cache owners before installing, so a failed lookup cannot leave
    // their caches describing the previous spec.
    nb::object reset_keys = zk::sibling("key_whitelist").attr("reset_action_driver_keys_cache");
    nb::object reset_slots = zk::sibling("binding_index").attr("reset_binding_index_cache");

    // From here the new spec replaces the old one. The registry is dropped along with it, so the
    // next get_element_registry call builds from the new document.
    state.set("_element_registry", nb::none());
    state.set("_layout", doc);
    state.set("_layout_path", path);  // recorded with the document it describes
    // The other modules' caches are reset after `_layout` is set; a cache refilled from here on
    // reads the new spec and not the old one.
    reset_keys();
    reset_slots();

    // Runs once the spec is installed, so the document is already current if this check raises.
    if (nb::object tokens = zk::optional_sibling("style_tokens"); tokens.is_valid())
        tokens.attr("validate_design_rules")(doc);
    maybe_export_slots_manifest(doc);
    return state("_layout");
}

// None in `_layout` means that nothing has been loaded yet. After the first load the same document
// is returned until init_layout installs another, so edits to the file are not picked up. Code
// that runs inside init_layout before the installation must not call this on a first load, since
// it would start a second one.
nb::object get_screen_spec() {
    nb::object layout = state("_layout");
    if (layout.is_none())
        return init_layout(nb::none());
    return layout;
}

nb::object layout_source_path() {
    // Called for its effect: it loads the default file if needed, so that `_layout_path` is set
    // before it is read.
    get_screen_spec();
    return state("_layout_path");
}

namespace {
nb::list current_pages() {
    nb::object layout = get_screen_spec();
    nb::object pages = zk::lookup(layout, "pages");
    // `_layout` is a plain module attribute that Python code can replace, so the list is tested
    // again here. The list returned is the one in the spec and not a copy; callers must not change
    // it.
    if (!pages.ptr() || !PyList_Check(pages.ptr()))
        return nb::list();
    return nb::borrow<nb::list>(pages);
}
}  // namespace

nb::list gui_all_pages_tuples() { return page_pairs(false); }
nb::list gui_nav_pages_tuples() { return page_pairs(true); }

nb::object page_by_id(nb::handle pid) {
    nb::str wanted = zk::require_str(pid, "pid");
    nb::object found = nb::none();
    zk::for_each_in_list(current_pages(), [&](nb::handle page) {
        nb::object id = zk::lookup(page, "id");
        if (id.ptr() && zk::equal(zk::text_form(id), wanted))
            found = nb::borrow(page);
        // The return value tells the loop whether to go on, so the search stops at the first page
        // with this id. The page handed back is the spec's own map.
        return found.is_none();
    });
    return found;
}

// Sections and widgets of the wrong type are skipped silently. Nested children stay inside their
// parent's copy and get neither an entry nor the section tags of their own.
nb::list flatten_page_widgets(nb::handle page) {
    zk::require_dict(page, "page");
    nb::list out;
    nb::object sections = zk::lookup(page, "sections");
    if (!sections.ptr() || !PyList_Check(sections.ptr()))
        return out;
    zk::for_each_in_list(sections, [&](nb::handle section) {
        if (!PyDict_Check(section.ptr()))
            return;
        nb::object widgets = zk::lookup(section, "widgets");
        if (!widgets.ptr() || !PyList_Check(widgets.ptr()))
            return;
        nb::str section_id = zk::key_text(section, "id");
        nb::str section_title = zk::key_text(section, "title");
        zk::for_each_in_list(widgets, [&](nb::handle widget) {
            if (!PyDict_Check(widget.ptr()))
                return;
            // Without the copy, the two tags would be written into the spec itself, and registry
            // entries built from these nodes would share its props.
            nb::object copy = zk::deep_copy(widget);
            copy[nb::str("section_id")] = section_id;
            copy[nb::str("section_title")] = section_title;
            out.append(copy);
        });
    });
    return out;
}

// ---- element registry and set_by_id conversion -------------------------------------

nb::dict build_element_registry() {
    // Held for the navigation lookup after the loops.
    nb::object layout = get_screen_spec();
    nb::dict registry;
    zk::for_each_item(current_pages(), [&](nb::handle page) {
        zk::for_each_item(flatten_page_widgets(page), [&](nb::handle node) {
            nb::object id = zk::lookup(node, "id");
            // A widget needs both an id to be addressed by and a component_key to be written to;
            // lacking either, it gets no entry.
            if (zk::is_empty(id) || zk::is_empty(zk::lookup(node, "component_key")))
                return;
            // If two widgets share an id, the later one in page order replaces the earlier.
            registry[zk::text_form(id)] = component_entry(node);
        });
    });
    // Stored last, so the navigation list box wins over a widget with its id.
    nb::object listbox = nav_listbox(layout);
    if (listbox.ptr() && !zk::is_empty(zk::lookup(listbox, "id"))) {
        nb::dict entry;
        entry["kind"] = "page_nav";
        nb::object props = zk::lookup(listbox, "props");
        // Deep-copied here because this node comes straight from the spec, while component nodes
        // were copied by flatten_page_widgets.
        entry["props"] = zk::is_dict(props) ? nb::borrow<nb::dict>(zk::deep_copy(props)) : nb::dict();
        registry[zk::text_form(zk::lookup(listbox, "id"))] = entry;
    }
    return registry;
}

// Builds on first use and returns the cached map itself, so a change made by a caller stays until
// the cache is dropped. After changing the current spec in place, call
// invalidate_element_registry; init_layout does its own reset.
nb::object get_element_registry() {
    nb::object registry = state("_element_registry");
    if (registry.is_none()) {
        registry = build_element_registry();
        state.set("_element_registry", registry);
    }
    return registry;
}

void invalidate_element_registry() { state.set("_element_registry", nb::none()); }

nb::tuple known_element_ids() {
    return nb::borrow<nb::tuple>(zk::checked(PyList_AsTuple(zk::sorted_list(get_element_registry()).ptr())));
}

// Accepts a page index or a page id and writes both fields. For pages "intro" and "tools", the
// inputs 1 and "tools" both give ui_page_index 1 and ui_page "tools".
nb::dict merge_kw_for_page_nav(nb::handle raw) {
    nb::list pages = current_pages();
    auto page_id = [&](Py_ssize_t at) { return text_or_missing(item(pages, at), "id"); };
    auto id_is = [&](Py_ssize_t at, const nb::str &s) {
        nb::object id = zk::lookup(item(pages, at), "id");
        return zk::text_form(id.ptr() ? id : nb::none()).equal(s);
    };
    return pair_kwargs("ui_page_index", "ui_page",
                       pick_choice(raw, nb::len(pages), page_id, id_is, "页索引越界: ", " 页", "未知页 id: "));
}

// Resolves against props.items and refuses an empty list, which would leave nothing to choose
// from. For items ["a", "b"], the input "b" gives listbox_index 1 and listbox_value "b".
nb::dict merge_kw_for_listbox(nb::handle raw, nb::handle props) {
    nb::object items = zk::lookup(props, "items");
    if (zk::is_empty(items) || !PyList_Check(items.ptr()))
        zk::raise_value_error("listbox 缺少 props.items，无法解析取值");
    nb::list list = nb::borrow<nb::list>(items);
    auto item_text = [&](Py_ssize_t at) { return zk::text_form(item(list, at)); };
    // Only a string item equals the written text; a number item never does.
    auto item_is = [&](Py_ssize_t at, const nb::str &s) {
        nb::handle choice = item(list, at);
        return PyUnicode_Check(choice.ptr()) && choice.equal(s);
    };
    return pair_kwargs("listbox_index", "listbox_value",
                       pick_choice(raw, nb::len(list), item_text, item_is, "listbox 索引越界: ", " 项",
                                   "listbox 项不在 items 中: "));
}

// The type of the field's default decides how the written value is read: for a default of 5, the
// text "7" becomes the integer 7. A field with no default, or a null one, takes the value as it
// is. A default of another type, text included, stores the value's text form.
nb::object coerce_engine_value(nb::handle engine_key, nb::handle raw) {
    nb::str key = zk::require_str(engine_key, "engine_key");
    nb::dict defaults = defaults_map(harness_defaults());
    nb::object fallback = zk::lookup(defaults, key);
    if (!fallback.ptr() || fallback.is_none())
        return nb::borrow(raw);
    // Tested before the integer case because a Python bool also passes PyLong_Check; in the other
    // order a true/false field would be parsed as an integer.
    if (PyBool_Check(fallback.ptr()))
        return parse_bool(key, raw);
    if (PyLong_Check(fallback.ptr()))
        return parse_int(key, raw);
    if (PyFloat_Check(fallback.ptr()))
        return parse_float(key, raw);
    if (PyUnicode_Check(raw.ptr()))
        return nb::borrow(raw);
    return zk::text_form(raw);
}

nb::dict merge_kw_for_component_key(nb::handle component_key, nb::handle raw, nb::handle props) {
    nb::str key = zk::require_str(component_key, "component_key");
    zk::require_dict(props, "props");
    nb::object component_keys = harness_keys();
    // Handled apart because this key writes two fields and needs the items from props. The
    // remaining keys write one field named after the key itself.
    if (key.equal(nb::str("listbox")))
        return merge_kw_for_listbox(raw, props);
    // Bound before the membership test, so a missing whitelist fails every key alike.
    nb::object is_registered = import_name("key_whitelist", "is_registered_layout_key");
    // A key is accepted if the harness lists it or the whitelist module registers it. The second
    // test runs just when the first fails.
    if (!zk::contains(component_keys, key) && !zk::truthy(is_registered(key)))
        zk::raise_value_error({"component_key 未映射到引擎字段: ", zk::quoted_form(key)});
    nb::dict out;
    out[key] = coerce_engine_value(key, raw);
    return out;
}

// Main path of a write by element id: strip the id, find its registry entry and let the entry's
// kind choose the conversion. It returns the arguments and writes nothing to the engine itself.
nb::dict merge_components_kwargs_for_element_id(nb::handle element_id, nb::handle raw_value) {
    zk::require_str(element_id, "element_id");
    nb::object registry = get_element_registry();
    nb::str eid = zk::stripped(element_id);
    nb::object entry = zk::lookup(registry, eid);
    if (!entry.ptr()) {
        nb::list known = zk::new_list(known_element_ids());
        Py_ssize_t n = nb::len(known);
        // Lists up to 24 known ids in sorted order to help with a typing mistake, and ends with
        // "…" when there are more.
        zk::raise_value_error({"未知元素 id: ", zk::quoted_form(eid), "。已知 id: ",
                               join(known, 0, std::min<Py_ssize_t>(n, 24), ", "), n > 24 ? "…" : ""});
    }
    nb::object kind = zk::lookup(entry, "kind");
    if (zk::is_text(kind, "page_nav"))
        return merge_kw_for_page_nav(raw_value);
    if (zk::is_text(kind, "component")) {
        nb::object ck = zk::lookup(entry, "component_key");
        return merge_kw_for_component_key(zk::text_form(ck.ptr() ? ck : nb::none()), raw_value,
                                          props_or_empty(zk::lookup(entry, "props")));
    }
    zk::raise_value_error({"内部错误: 未知 registry kind ", zk::quoted_form(kind.ptr() ? kind : nb::none())});
}

// Converts patches in order and merges them key by key, so a later patch replaces fields an
// earlier one set. The first bad patch raises and no partial result is returned, so a caller that
// applies the returned map gets all patches or none.
nb::dict merge_components_kwargs_for_patches(nb::handle patches_arg) {
    nb::list patches = zk::require_list(patches_arg, "patches");
    nb::dict merged;
    for (Py_ssize_t i = 0; i < (Py_ssize_t) nb::len(patches); ++i) {
        // Takes a reference of its own, because converting a value may run Python code that
        // changes the list. For the same reason the loop condition reads the length afresh each
        // time.
        nb::object patch = nb::borrow(item(patches, i));
        std::string where = "patches[" + std::to_string(i) + "] ";
        if (!PyDict_Check(patch.ptr()))
            zk::raise_value_error({where, "必须是 object"});
        nb::object id = zk::lookup(patch, "id");
        if (!id.ptr() || !PyUnicode_Check(id.ptr()) || PyUnicode_GetLength(zk::stripped(id).ptr()) == 0)
            zk::raise_value_error({where, "需要非空字符串 id"});
        nb::object value = zk::lookup(patch, "value");
        // A patch without a value is passed on as None, and the conversion for that element
        // decides whether None is acceptable.
        nb::dict kwargs = merge_components_kwargs_for_element_id(zk::stripped(id), value.ptr() ? value : nb::none());
        if (PyDict_Update(merged.ptr(), kwargs.ptr()) < 0)
            zk::rethrow();
    }
    return merged;
}

// ---- value schemas, bindings descriptor and help text -------------------------------

nb::object engine_key_template() { return harness_defaults(); }

// Describes what a write to this element accepts. Special keys and widget kinds are tested first;
// what remains is described by the type of the field's engine default. The branch order matters,
// since the first match wins.
nb::dict value_schema_for_registry_entry(nb::handle eid, nb::handle meta) {
    zk::require_str(eid, "eid");
    zk::require_dict(meta, "meta");
    nb::dict schema;
    nb::object kind = zk::lookup(meta, "kind");
    if (zk::is_text(kind, "page_nav")) {
        schema["type"] = "page_index_or_page_id";
        schema["description"] = "非负整数页下标，或字符串页 id（与 pages[].id 一致）";
        schema["pages"] = page_schema_entries();
        return schema;
    }
    nb::object props_value = zk::lookup(meta, "props");
    nb::dict props = zk::is_dict(props_value) ? nb::borrow<nb::dict>(zk::checked(PyDict_Copy(props_value.ptr())))
                                                      : nb::dict();
    nb::str ck = text_or_missing(meta, "component_key"), w = text_or_missing(meta, "widget");
    nb::dict tmpl = defaults_map(engine_key_template());
    // Tests stay on Python strings: spec texts may hold lone surrogates.
    auto is = [&](const char *word) { return ck.equal(nb::str(word)); };
    auto has = [&](const char *part) { return zk::contains(w, nb::str(part)); };

    if (is("listbox")) {
        schema["type"] = "listbox_index_or_item_label";
        schema["description"] = "整数下标 0..n-1，或 items 中某一行的字符串";
        schema["items"] = list_prop(props, "items");
        schema["engine_keys"] = str_list({"listbox_index", "listbox_value"});
    } else if (is("radio") || (has("radio_row") && !has("ttk_radio_row"))) {
        nb::list options = list_prop(props, "options");
        schema["type"] = "radio_one_of";
        schema["one_of"] = option_values(options, "value");
        schema["labels"] = option_labels(options);
        schema["engine_keys"] = str_list({"radio"});
    } else if (is("ttk_radio2") || has("ttk_radio_row")) {
        schema["type"] = "radio_one_of";
        schema["one_of"] = option_values(list_prop(props, "options"), "value");
        schema["engine_keys"] = str_list({"ttk_radio2"});
    } else if (is("combo") || is("optionmenu")) {
        schema["type"] = is("combo") ? "combobox_one_of" : "optionmenu_one_of";
        schema["one_of"] = list_prop(props, "values");
        schema["engine_keys"] = one_key(ck);
    } else if (is("menubutton_pick")) {
        schema["type"] = "menu_pick_one_of";
        schema["one_of"] = menu_pick_values(list_prop(props, "items"));
        schema["engine_keys"] = one_key(ck);
    } else if (is("tree_selection")) {
        schema["type"] = "tree_row_iid";
        schema["one_of"] = tree_row_iids(list_prop(props, "rows"));
        schema["engine_keys"] = one_key(ck);
    } else if (nb::object fallback = zk::lookup(tmpl, ck); fallback.ptr() && PyBool_Check(fallback.ptr())) {
        schema["type"] = "boolean";
        schema["description"] = "true/false、1/0、yes/no";
        schema["engine_keys"] = one_key(ck);
    } else if (fallback.ptr() && PyLong_Check(fallback.ptr())) {
        schema["type"] = "integer";
        schema["engine_keys"] = one_key(ck);
        // Goes through the table in order, so with from 0, to 10 and spin_to 20 the schema gets
        // min 0 and max 20.
        for (const auto &[prop, field] : kRangeProps)
            if (nb::object bound = zk::lookup(props, prop); bound.ptr())
                schema[field] = bound;
    } else {
        schema["type"] = "string";
        schema["engine_keys"] = one_key(ck);
        schema["description"] = "写入 engine 对应字符串字段";
    }
    return schema;
}

// Joins the identity of a registry entry with its value schema. A page_nav entry stores neither
// widget nor component_key, so those columns become "" and rows of both kinds have the same basic
// columns.
nb::dict element_row(nb::handle eid, nb::handle entry) {
    nb::dict row;
    nb::object kind = zk::lookup(entry, "kind");
    nb::object widget = zk::lookup(entry, "widget"), ck = zk::lookup(entry, "component_key");
    row["id"] = eid;
    row["kind"] = kind.ptr() ? kind : nb::none();
    row["widget"] = widget.ptr() ? widget : empty_str();
    row["component_key"] = ck.ptr() ? ck : empty_str();
    row["value"] = value_schema_for_registry_entry(eid, entry);
    if (zk::is_text(kind, "component")) {
        nb::str key = text_or_missing(entry, "component_key");
        // Must agree with the fields the merge_kw_for_ functions write: two for a list box, two
        // for page navigation below, and one named after the key otherwise.
        if (key.equal(nb::str("listbox")))
            row["engine_keys_written"] = str_list({"listbox_index", "listbox_value"});
        else if (PyUnicode_GetLength(key.ptr()) > 0)
            row["engine_keys_written"] = one_key(key);
    } else if (zk::is_text(kind, "page_nav")) {
        row["engine_keys_written"] = str_list({"ui_page", "ui_page_index"});
    }
    return row;
}

// Checks both address arguments first, so a wrong type fails before a spec is loaded. The registry
// keys are sorted, which keeps the element order independent of the page order.
nb::dict bindings_descriptor(nb::handle http_base_arg, nb::handle ws_url_arg) {
    nb::object http_base = text_arg(http_base_arg, "http_base"), ws_url = text_arg(ws_url_arg, "ws_url");
    nb::object component_keys = harness_keys();
    nb::object layout = get_screen_spec();
    nb::object registry = get_element_registry();

    nb::list elements;
    zk::for_each_item(zk::sorted_list(registry), [&](nb::handle eid) {
        elements.append(element_row(eid, zk::lookup(registry, eid)));
    });
    nb::list actions = test_action_examples(component_keys);

    nb::dict out;
    out["layout_source"] = text_or_missing(layout, "_path");
    out["set_by_id_elements"] = elements;
    out["merge_components_allowed_keys"] = zk::sorted_list(component_keys);
    out["test_json_action_types"] = actions;
    out["websocket_actions"] = str_list({"ping", "display", "gui", "reset", "press", "sequence", "merge_components",
                                         "set_by_id", "display_stream", "engine_invoke"});
    // These keys appear just when there is text to show; readers must treat them as optional.
    if (non_empty_text(http_base))
        out["http_base"] = http_base;
    if (non_empty_text(ws_url))
        out["ws_url"] = ws_url;
    return out;
}

// Renders the map from bindings_descriptor line by line, so the text and the machine-readable form
// show the same elements, keys and actions.
nb::str format_bindings_help_text(nb::handle http_base, nb::handle ws_url) {
    nb::dict d = bindings_descriptor(http_base, ws_url);
    nb::list lines;
    auto add = [&](nb::handle line) { lines.append(line); };
    add(zk::make_str("=== 已加载布局（与 Tk 界面 / set_by_id 同源）==="));
    add(zk::message({"文件: ", zk::key_text(d, "layout_source")}));
    if (non_empty_text(ws_url))
        add(zk::message({"本次 WebSocket: ", ws_url}));
    if (non_empty_text(http_base))
        add(zk::message({"HTTP 基址: ", http_base}));
    add(zk::make_str(""));
    add(zk::make_str("--- set_by_id：元素 id 与取值约束 ---"));
    zk::for_each_item(list_or_empty(d, "set_by_id_elements"), [&](nb::handle row) { add(element_help_line(row)); });
    add(zk::make_str(""));
    add(zk::make_str("--- merge_components：允许字段名（与 engine 一致）---"));
    nb::list keys = zk::new_list(list_or_empty(d, "merge_components_allowed_keys"));
    Py_ssize_t n = nb::len(keys);
    // Prints six names to a line; the minimum clips the last one. Fourteen keys give lines of 6, 6
    // and 2.
    for (Py_ssize_t from = 0; from < n; from += 6)
        add(zk::message({"  ", join(keys, from, std::min<Py_ssize_t>(n, from + 6), ", ")}));
    add(zk::make_str(""));
    add(zk::make_str("--- 测试 JSON actions.type 一览 ---"));
    zk::for_each_item(list_or_empty(d, "test_json_action_types"), [&](nb::handle action) {
        nb::object body = zk::lookup(action, "body");
        add(zk::message({"  · ", zk::key_text(action, "type"), ": ", zk::literal(body.ptr() ? body : nb::none())}));
    });
    add(zk::make_str(""));
    add(zk::make_str("--- WebSocket action 字符串 ---"));
    nb::list ws_actions = zk::new_list(list_or_empty(d, "websocket_actions"));
    add(zk::message({"  ", join(ws_actions, 0, nb::len(ws_actions), ", ")}));
    add(zk::make_str(""));
    add(zk::make_str("完整机器可读 JSON: 加参数 --dump-bindings-json -（或文件路径）"));

    return nb::borrow<nb::str>(zk::make_str("\n").attr("join")(lines));
}

// Public names, in this order: the loader, the current spec, the page accessors,
// the manifest hook; the element registry and its conversions with their private
// steps; the bindings descriptor and help text with the schema steps.
NB_MODULE(spec_setup, m) {
    // Bound at load: the module cannot work without the paths module.
    m.attr("default_screen_spec_path") = zk::import_module("zornkit.paths").attr("default_screen_spec_path");
    // The three state attributes must exist before the first call, because the functions above
    // compare them with None to tell whether a load or a build is due.
    m.attr("_layout") = nb::none();
    m.attr("_layout_path") = nb::none();
    m.attr("_element_registry") = nb::none();

    m.def("init_layout", &init_layout, nb::arg("path") = nb::none(),
          "Load a screen spec file (the default file when no path is given) and make it current.");
    m.def("get_screen_spec", &get_screen_spec, "The current screen spec, loading the default file on first use.");
    m.def("layout_source_path", &layout_source_path, "The path the current spec was loaded from.");
    m.def("flatten_page_widgets", &flatten_page_widgets, nb::arg("page"),
          "Deep copies of a page's top-level section widgets, tagged with section_id and section_title.");
    m.def("gui_all_pages_tuples", &gui_all_pages_tuples, "(id, title) of every page, in spec order.");
    // A second name for the same function; iter_gui_pages in screen_spec calls it by this one.
    m.def("gui_pages_tuples", &gui_all_pages_tuples, "(id, title) of every page, in spec order.");
    m.def("gui_nav_pages_tuples", &gui_nav_pages_tuples, "(id, title) of the pages shown in the navigation list.");
    m.def("page_by_id", &page_by_id, nb::arg("pid"), "The first page whose id has this text form, or None.");
    m.def("_maybe_export_slots_manifest", &maybe_export_slots_manifest, nb::arg("layout"));

    m.def("get_element_registry", &get_element_registry,
          "Element id -> binding of the current spec, built on first use and cached until dropped.");
    m.def("invalidate_element_registry", &invalidate_element_registry, "Drop the cached element registry.");
    m.def("known_element_ids", &known_element_ids, "The element ids of the registry, sorted.");
    m.def("merge_components_kwargs_for_element_id", &merge_components_kwargs_for_element_id,
          nb::arg("element_id"), nb::arg("raw_value").none(),
          "The merge_components keyword arguments that write one value to one element.");
    m.def("merge_components_kwargs_for_patches", &merge_components_kwargs_for_patches, nb::arg("patches").none(),
          "The merge_components keyword arguments of a list of {id, value} patches; later patches win.");
    m.def("_build_element_registry", &build_element_registry);
    m.def("_merge_kw_for_page_nav", &merge_kw_for_page_nav, nb::arg("raw").none());
    m.def("_merge_kw_for_component_key", &merge_kw_for_component_key, nb::arg("component_key").none(),
          nb::arg("raw").none(), nb::arg("props").none());
    m.def("_coerce_engine_value", &coerce_engine_value, nb::arg("engine_key").none(), nb::arg("raw").none());

    // Both arguments are keyword-only, so two addresses of the same type cannot be swapped by
    // position.
    m.def("bindings_descriptor", &bindings_descriptor, nb::kw_only(), nb::arg("http_base").none() = nb::none(),
          nb::arg("ws_url").none() = nb::none(),
          "What can be written by element id and merge_components, as one machine-readable document.");
    m.def("format_bindings_help_text", &format_bindings_help_text, nb::kw_only(),
          nb::arg("http_base").none() = nb::none(), nb::arg("ws_url").none() = nb::none(),
          "The bindings descriptor as the console's help text.");
    m.def("_engine_key_template", &engine_key_template);
    m.def("_value_schema_for_registry_entry", &value_schema_for_registry_entry, nb::arg("eid").none(),
          nb::arg("meta").none());
}
