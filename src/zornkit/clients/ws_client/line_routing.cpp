// zornkit.ws_client.line_routing: turns the typed lines of the "calc> " client
// into request bodies through a line routing document (quit words, routes with
// conditions and value resolvers), and prints the bench's replies by the output
// profiles of that document.
#include "core/core.h"

#include <array>
#include <iterator>

namespace nb = nanobind;

namespace {

// A relative path, joined to the caller's `root` in load_line_routing_document; if no file is
// there, the built-in document is used instead.
constexpr const char *kDefaultRoutingPath = "config/line_routing.cof";

// Reads module attributes by name at the moment of use, so a replaced `_RESOLVERS` or
// `DEFAULT_LINE_ROUTING` takes effect without a reload. own_builtin also compares its module name.
const zk::ModuleState kState{"zornkit.ws_client.line_routing"};

// ---- strings and settings ----------------------------------------------------------

nb::str as_str(nb::object value) { return nb::steal<nb::str>(value.release()); }

// These three go through the Python str methods, so white space and case follow Python's Unicode
// rules. The argument must be a str, as the result is taken over as one without a check.
nb::str strip(nb::handle s) { return as_str(zk::call_method(s, "strip")); }
nb::str lower(nb::handle s) { return as_str(zk::call_method(s, "lower")); }
nb::str upper(nb::handle s) { return as_str(zk::call_method(s, "upper")); }

// Counts characters, not bytes. PyUnicode_GetLength gives -1 with an exception set for anything
// but a str, and that exception is raised here.
Py_ssize_t length(nb::handle s) {
    Py_ssize_t n = PyUnicode_GetLength(s.ptr());
    if (n < 0)
        zk::rethrow();
    return n;
}


// Takes the characters from `start` up to but not including `end`, so adjoining pieces can share a
// boundary.
nb::str substring(nb::handle s, Py_ssize_t start, Py_ssize_t end) {
    return as_str(zk::checked(PyUnicode_Substring(s.ptr(), start, end)));
}

// Text form of map[key], or `fallback` when the key is missing.
nb::str text_setting(nb::handle map, const char *key, const char *fallback) {
    // Only a missing key gives an empty object. A key stored with None is present, so its text
    // form is used and not the fallback.
    nb::object value = zk::lookup(map, key);
    return value.ptr() ? zk::text_form(value) : zk::make_str(fallback);
}

// A flag is on unless its value counts as false; `fallback` when missing.
bool flag_setting(nb::handle map, const char *key, bool fallback) {
    nb::object value = zk::lookup(map, key);
    return value.ptr() ? zk::truthy(value) : fallback;
}

// Whether `text` has fewer characters than the int `limit`; compared as Python
// ints so no size can overflow.
bool shorter_than(nb::handle text, nb::handle limit) {
    nb::object size = zk::checked(PyLong_FromSsize_t(length(text)));
    return zk::less_than(size, limit);
}


// ---- JSON text --------------------------------------------------------------------

// ---- placeholders ---------------------------------------------------------------

Py_ssize_t index_of(nb::handle value) {
    // -1 is both a legal value and the error mark, so only a pending exception tells them apart.
    Py_ssize_t i = PyLong_AsSsize_t(value.ptr());
    if (i == -1 && PyErr_Occurred())
        zk::rethrow();
    return i;
}

// The "${name}" pattern; the re module keeps compiled patterns cached.
constexpr const char *kPlaceholder = "\\$\\{([^}]+)\\}";
// Group 1 needs at least one character before the closing brace, so "${}" is not a placeholder and
// stays as text. Response templates use this function because they have no LineView to hold the
// pattern.
nb::object placeholder_pattern() { return zk::module_attr("re", "compile")(zk::make_str(kPlaceholder)); }

// Fills every "${name}" of `tmpl`, found by the placeholder pattern from left
// to right; `fill` gets the name with white space stripped and returns the
// replacement, or an empty object to keep the placeholder as written.
// Replacements are inserted as they are and never scanned again.
template <class Fill> nb::str expand_placeholders(nb::handle tmpl, nb::handle pattern, Fill fill) {
    const Py_ssize_t n = length(tmpl);
    // A plain search first, so that text without "${" never reaches the regex. PyUnicode_Find
    // returns -1 for not found but -2 for an error, hence the two tests.
    Py_ssize_t open = PyUnicode_Find(tmpl.ptr(), zk::make_str("${").ptr(), 0, n, 1);
    if (open == -2)
        zk::rethrow();
    if (open < 0)
        return nb::borrow<nb::str>(tmpl);  // most templates hold no placeholder at all

    nb::object one = nb::int_(1);
    nb::list parts;
    // End of the part of the template already written out. For "a${line}b" with the line "1+2",
    // the match spans 1 to 8: "a" and "1+2" are added, `copied` becomes 8, and the rest "b"
    // follows, giving "a1+2b".
    Py_ssize_t copied = 0;
    zk::for_each_item(zk::call_method(pattern, "finditer", tmpl), [&](nb::handle found) {
        nb::object replacement = fill(strip(zk::call_method(found, "group", one)));
        // Leaves `copied` where it was, so the kept placeholder goes out as part of the next
        // literal slice.
        if (!replacement.is_valid())
            return;
        Py_ssize_t start = index_of(zk::call_method(found, "start")), end = index_of(zk::call_method(found, "end"));
        if (start > copied)
            parts.append(substring(tmpl, copied, start));
        parts.append(replacement);
        copied = end;
    });
    // A match ends at 4 or later, as "${x}" is the shortest, so 0 here means that nothing was
    // replaced.
    if (copied == 0)
        return nb::borrow<nb::str>(tmpl);
    if (copied < n)
        parts.append(substring(tmpl, copied, n));
    // A template that is one placeholder and nothing else gives its replacement back without a
    // join. The list lends its item, so a reference of our own is taken before the list goes away.
    if (PyList_Size(parts.ptr()) == 1)
        return as_str(nb::borrow(PyList_GetItem(parts.ptr(), 0)));
    return as_str(zk::checked(PyUnicode_Join(zk::make_str("").ptr(), parts.ptr())));
}

// The typed line with its stripped and lower-cased forms, the re module and
// the placeholder pattern: each made once per routed line, on first use. The
// resolver table is not among them: it is read at each resolution, so a
// table replaced while a line is routed counts for its next value spec.
class LineView {
public:
    // The caller must have checked that `line` is a str; the Python entry points do so with
    // require_str before they build a view.
    explicit LineView(nb::handle line) : line_(nb::borrow<nb::str>(line)) {}
    const nb::str &line() const { return line_; }
    const nb::object &re() {
        if (!re_.is_valid())
            re_ = zk::import_module("re");
        return re_;
    }
    // Goes through re(), so placeholders and regex conditions share one import of the module.
    const nb::object &placeholder() {
        if (!placeholder_.is_valid())
            placeholder_ = re().attr("compile")(zk::make_str(kPlaceholder));
        return placeholder_;
    }
    const nb::str &stripped() {
        if (!stripped_.is_valid())
            stripped_ = strip(line_);
        return stripped_;
    }
    // Made from the stripped form, so " Quit " becomes "quit", ready for the quit words and the
    // case-insensitive comparison.
    const nb::str &lowered() {
        if (!lowered_.is_valid())
            lowered_ = lower(stripped());
        return lowered_;
    }

private:
    // An invalid handle marks a form that has not been made yet. The getters return references to
    // these members, which last only as long as the view.
    nb::str line_, stripped_, lowered_;
    nb::object re_, placeholder_;
};

// A name it does not know keeps its placeholder, so "${foo}" stays in the text.
// expand_response_vars differs here: it turns an unknown name into empty text.
nb::str expand_line_vars(nb::handle tmpl, LineView &line) {
    return expand_placeholders(tmpl, line.placeholder(), [&](const nb::str &name) -> nb::object {
        if (zk::is_text(name, "line"))
            return line.line();
        if (zk::is_text(name, "line_stripped") || zk::is_text(name, "stripped"))
            return line.stripped();
        return nb::object();
    });
}

// Walks one map per dot: "a.b" on {"a": {"b": 3}} gives 3. An empty path still has one segment and
// looks up the key "". The caller can't tell a missing key from a stored None, since both come
// back as None.
nb::object get_path(nb::handle obj, nb::handle path) {
    nb::object segments = zk::checked(PyUnicode_Split(path.ptr(), zk::make_str(".").ptr(), -1));
    nb::object current = nb::borrow(obj);
    zk::for_each_in_list(segments, [&](nb::handle segment) {
        // null, lists and scalars end the walk, as does a missing key
        nb::object next = PyDict_Check(current.ptr()) ? zk::lookup(current, segment) : nb::object();
        // A failed step replaces the map reached so far with None before the walk stops; otherwise
        // the caller would get that partial result.
        current = next.ptr() ? next : nb::none();
        return next.ptr() != nullptr;
    });
    return current;
}

// Fills a template from a reply, which must be a dict. With {"result": {"value": 5}},
// "${result.value}" becomes "5", while "${result}" becomes the JSON text of the inner map.
nb::str expand_response_vars(nb::handle tmpl, nb::handle resp, nb::handle extra) {
    // The reply itself is never changed: extra entries go into a copy.
    nb::object context = nb::borrow(resp);
    if (extra.ptr() && !extra.is_none() && zk::truthy(extra)) {
        // A shallow copy is enough because only top-level keys are added. On a clash the entry
        // from `extra` wins over the reply's own.
        context = zk::checked(PyDict_Copy(resp.ptr()));
        if (PyDict_Update(context.ptr(), extra.ptr()) < 0)
            zk::rethrow();
    }
    return expand_placeholders(tmpl, placeholder_pattern(), [&](const nb::str &name) -> nb::object {
        // The whole name is tried as a key before it is split, so a key that itself holds a dot
        // wins over a path. A map or list found this way falls through to the path walk, which
        // ends in JSON text.
        nb::object direct = zk::lookup(context, name);
        if (direct.ptr() && !PyDict_Check(direct.ptr()) && !PyList_Check(direct.ptr()))
            return zk::text_form(direct);
        nb::object value = get_path(context, name);
        // Covers both a path that leads nowhere and a null at its end. A null found directly under
        // the whole name has already left through the text form above.
        if (value.is_none())
            return zk::make_str("");
        if (PyDict_Check(value.ptr()) || PyList_Check(value.ptr()))
            return zk::json_text(value);
        return zk::text_form(value);
    });
}

// ---- value resolvers --------------------------------------------------------------

const char *const kDefaultAllowed = "0123456789.+-*/\u00d7\u00f7%=";
// Has no "%", though the default allowed set does. By default "5%3" therefore passes the character
// check but gets no "=" added.
const char *const kDefaultOperators = "+-*/\u00d7\u00f7";

// The `source` setting filled as a line template from the typed line.
nb::str source_text(nb::handle spec, LineView &line) {
    // Without a `source` the text is the raw line, outer white space included; resolvers that need
    // it trimmed strip the result themselves.
    return expand_line_vars(text_setting(spec, "source", "${line}"), line);
}

// Whether `key` is exactly one of the characters of `chars`.
bool is_one_of(nb::handle key, nb::handle chars) {
    // The length test is needed because containment in a str looks for a substring: "+-" or an
    // empty key would otherwise pass. The type test comes first, as length raises on a non-str.
    return PyUnicode_Check(key.ptr()) && length(key) == 1 && zk::contains(chars, key);
}

// Turns ["1", "+", "2"] into ["1", "+", "2", "="], but leaves ["1", "2"] (no operator) and ["1",
// "+"] (no number at the end) alone. The same list comes back when nothing is added and a new one
// when "=" is, so the caller's list is never changed.
nb::object maybe_append_equals(nb::list keys, nb::dict rules) {
    Py_ssize_t n = PyList_Size(keys.ptr());
    if (n == 0)
        return keys;
    nb::object last = nb::borrow(PyList_GetItem(keys.ptr(), n - 1));
    if (zk::is_text(last, "="))
        return keys;
    nb::str operators = text_setting(rules, "ops_if_any", kDefaultOperators);
    // Looks at the last key only. A "." counts as part of a number, so "2+3." still qualifies.
    if (flag_setting(rules, "number_tail", true) && !is_one_of(last, zk::make_str("0123456789.")))
        return keys;
    bool has_operator = false;
    // Stops at the first operator, wherever it stands. A leading sign counts too, so ["-", "5"]
    // gets its "=".
    zk::for_each_if_list(keys, [&](nb::handle key) {
        has_operator = is_one_of(key, operators);
        return !has_operator;
    });
    if (!has_operator)
        return keys;
    nb::list out = nb::steal<nb::list>(zk::checked(PyList_GetSlice(keys.ptr(), 0, PyList_Size(keys.ptr()))).release());
    out.append(zk::make_str("="));
    return out;
}

// Hands out the document's own object with nothing expanded or resolved inside it. That makes it
// the way to send text that contains "${line}" as such.
nb::object literal_value(nb::handle spec, LineView &line) {
    nb::object value = zk::lookup(spec, "value");
    return value.ptr() ? nb::borrow(value) : nb::none();
}

nb::object line_stripped(nb::handle spec, LineView &line) { return strip(source_text(spec, line)); }

// Pieces are stripped before the empty ones are dropped, so "1, 2, ,3" gives ["1", "2", "3"]. The
// separator is literal text, not a pattern, and Python's split raises ValueError if it is empty.
nb::object split_csv(nb::handle spec, LineView &line) {
    nb::str text = source_text(spec, line);
    nb::list out;
    zk::for_each_item(zk::call_method(text, "split", text_setting(spec, "separator", ",")), [&](nb::handle piece) {
        nb::str item = strip(piece);
        if (length(item) > 0)
            out.append(item);
    });
    return out;
}

// With no separator, Python's split treats a run of white space as one gap, so no empty pieces
// arise and a blank line gives an empty list.
nb::object split_ws(nb::handle spec, LineView &line) {
    return zk::call_method(strip(source_text(spec, line)), "split");
}

// Turns a typed sum into single keys: "12 + 3" becomes "12+3", passes the length and character
// checks, splits into "1", "2", "+", "3" and ends with "=" under the default rules.
nb::object compact_calc_sequence(nb::handle spec, LineView &line) {
    nb::str allowed = text_setting(spec, "allowed", kDefaultAllowed);
    nb::object min_len_value = zk::lookup(spec, "min_len");
    nb::object min_len = min_len_value.ptr() ? zk::to_int(min_len_value) : nb::int_(2);

    // Only the plain space is removed inside the text. A tab between characters stays and then
    // fails the check against the default allowed set.
    nb::str text = zk::replace(strip(source_text(spec, line)), " ", zk::make_str(""));
    // Must come before the character check, because the default allowed set has the hyphen but not
    // the Unicode minus sign.
    if (flag_setting(spec, "unicode_minus_to_hyphen", true))
        text = zk::replace(text, "\u2212", zk::make_str("-"));

    // The length is measured after the spaces are gone, so "1 " counts as one character and fails
    // the default minimum of 2.
    bool fits = !shorter_than(text, min_len);
    nb::list keys;
    const Py_ssize_t n = length(text);
    for (Py_ssize_t i = 0; fits && i < n; ++i) {
        nb::str ch = substring(text, i, i + 1);
        fits = zk::contains(allowed, ch);
        keys.append(ch);
    }
    // Neither resolve_value nor engine_match catches this, so it ends the whole match and later
    // routes are not tried. The route's condition should let through only lines that this resolver
    // accepts.
    if (!fits)
        zk::raise_value_error("compact_calc: line not in allowed charset or too short");

    if (!flag_setting(spec, "append_equals_if_needed", true))
        return keys;
    // Missing and empty rules both mean the defaults, that is the default operators and a required
    // number at the end. A non-empty value of another type is an error.
    nb::object rules = zk::lookup(spec, "equals_rules");
    if (zk::is_empty(rules))
        return maybe_append_equals(keys, nb::dict());
    if (!PyDict_Check(rules.ptr()))
        zk::raise_arg_type("equals_rules", "a dict", rules);
    return maybe_append_equals(keys, nb::borrow<nb::dict>(rules));
}

using Resolver = nb::object (*)(nb::handle spec, LineView &line);

// The built-in resolvers: table name, module attribute, implementation.
struct Builtin {
    // The text a value spec gives in `from`, and the key in `_RESOLVERS`.
    const char *name;
    // Must equal the name given to m.def for this resolver: module setup reads the function by it,
    // and own_builtin compares it with the function's `__name__`.
    const char *attribute;
    // Called directly by resolve_spec, past the argument checks of builtin_entry, so it relies on
    // a dict spec and a str line.
    Resolver fn;
};

// A new resolver needs an entry here and an m.def under the same attribute name, placed before the
// loop that fills `_RESOLVERS`. Table names must be unique, as resolve_spec stops at the first
// equal one.
constexpr Builtin kBuiltins[] = {
    {"literal", "_resolver_literal", literal_value},
    {"line_stripped", "_resolver_line_stripped", line_stripped},
    {"split_csv", "_resolver_split_csv", split_csv},
    {"split_ws", "_resolver_split_ws", split_ws},
    {"compact_calc_sequence", "_resolver_compact_calc_sequence", compact_calc_sequence},
};

// Whether obj.<name> is the str `expected`; a missing attribute is no match.
bool attr_text_is(nb::handle obj, const char *name, const char *expected) {
    PyObject *value = PyObject_GetAttrString(obj.ptr(), name);
    if (!value) {
        // The failed read leaves a Python exception pending, which would upset later API calls if
        // it stayed set.
        PyErr_Clear();
        return false;
    }
    nb::object held = nb::steal(value);
    return PyUnicode_Check(value) && PyUnicode_CompareWithASCIIString(value, expected) == 0;
}

// Also ties the function to its table name. If "split_csv" is mapped to the function of
// "split_ws", the `__name__` differs and the entry is called like any foreign resolver.
bool own_builtin(nb::handle fn, std::size_t index) {
    // A stand-in can copy the names of the built-in (functools.wraps does),
    // and may be set as the module attribute too; only the bound C++
    // function object itself has the binding layer's function type.
    nb::handle type((PyObject *) Py_TYPE(fn.ptr()));
    if (!attr_text_is(type, "__module__", "nanobind") || !attr_text_is(type, "__name__", "nb_func") ||
        !attr_text_is(fn, "__module__", kState.module) ||
        !attr_text_is(fn, "__name__", kBuiltins[index].attribute))
        return false;
    return true;
}

// A built-in resolver, called from Python with its arguments checked.
template <Resolver fn> nb::object builtin_entry(nb::handle spec, nb::handle line) {
    // Each call from Python builds its own view, so nothing cached is shared between calls; only
    // the direct path in resolve_spec shares a view.
    zk::require_dict(spec, "spec");
    zk::require_str(line, "line");
    LineView view(line);
    return fn(spec, view);
}

// Resolves a value spec by the resolver its `from` names, looked up now. A
// table entry that is still this module's own built-in runs directly, sharing
// the line's stripped form; any other entry is called with (spec, line).
nb::object resolve_spec(nb::handle spec, nb::handle from, LineView &line) {
    nb::str name = zk::text_form(from);
    nb::object found = zk::lookup(kState("_RESOLVERS"), name);
    if (!found.ptr())
        zk::raise(PyExc_KeyError, {"unknown value resolver: ", zk::quoted_form(name)});
    nb::object fn = nb::borrow(found);  // the resolver may change the table
    for (std::size_t i = 0; i < std::size(kBuiltins); ++i) {
        if (!zk::is_text(name, kBuiltins[i].name))
            continue;
        if (own_builtin(fn, i))
            return kBuiltins[i].fn(spec, line);
        // The name matched but the entry has been replaced, so the search ends and the call below
        // goes through Python.
        break;
    }
    // A foreign resolver gets the line as typed, not the stripped form. Its result goes into the
    // body as it is.
    return fn(spec, line.line());
}

// Builds the request body from its template: strings are expanded, maps with a `from` key are
// replaced by the resolver's result, other maps and lists are rebuilt item by item, and the rest
// is passed through. The containers are new, so the routing document stays unchanged.
nb::object resolve_value(nb::handle value, LineView &line) {
    PyObject *v = value.ptr();
    if (PyDict_Check(v)) {
        // The mere presence of `from` makes a map a value spec. A body that needs a real `from`
        // key can get it through the literal resolver: {"from": "literal", "value": {"from": "x"}}
        // gives {"from": "x"}, since results are not resolved again.
        if (nb::object from = zk::lookup(value, "from"); from.ptr())
            return resolve_spec(value, from, line);
    } else if (PyUnicode_Check(v)) {
        return expand_line_vars(value, line);
    } else if (!PyList_Check(v)) {
        return nb::borrow(value);
    }

    // Nested bodies: guarded so a deep or self-referencing body is an error.
    zk::RecursionGuard guard(" while resolving a request body");
    if (PyDict_Check(v)) {
        nb::dict out;
        // Only values are resolved; placeholders in keys stay as written.
        zk::for_each_entry(value, [&](nb::handle key, nb::handle item) { zk::put(out, key, resolve_value(item, line)); });
        return out;
    }
    nb::list out;
    zk::for_each_if_list(value, [&](nb::handle item) {
        out.append(resolve_value(item, line));
        return true;
    });
    return out;
}

// ---- route conditions ---------------------------------------------------------------

bool regex_matches(nb::handle when, LineView &line) {
    const nb::object &re = line.re();
    nb::str pattern = text_setting(when, "pattern", "");
    // A substring test on the upper-cased text, so "ignorecase" and "re.IGNORECASE" both work.
    // Other flag names have no effect.
    bool ignore_case = zk::contains(upper(text_setting(when, "flags", "")), zk::make_str("IGNORECASE"));
    // Any style other than "search" means that the pattern must cover the whole target.
    bool search = zk::is_text(lower(text_setting(when, "style", "fullmatch")), "search");

    nb::object compiled;
    // Guards only the compile step; an error raised while matching reaches the caller.
    try {
        nb::object flags = ignore_case ? re.attr("IGNORECASE") : nb::int_(0);
        compiled = re.attr("compile")(pattern, flags);
    } catch (nb::python_error &e) {
        // A pattern that cannot be compiled simply matches nothing.
        if (e.matches(re.attr("error")) || e.matches(PyExc_OverflowError) || e.matches(PyExc_RecursionError))
            return false;
        throw;
    }
    nb::str target = flag_setting(when, "strip_line", true) ? line.stripped() : line.line();
    nb::object found = zk::call_method(compiled, search ? "search" : "fullmatch", target);
    if (found.is_none())
        return false;
    nb::object min_len = zk::lookup(when, "min_len");
    // Measured on the same text the pattern saw, stripped or raw. It is read only after a match,
    // so a `min_len` that is no number shows up only on lines the pattern accepts.
    return !(min_len.ptr() && shorter_than(target, zk::to_int(min_len)));
}

// Decides by the `type` text. An unknown or missing type never holds, so a misspelt one silently
// disables its route.
bool when_matches(nb::handle when, LineView &line) {
    nb::str type = text_setting(when, "type", "");
    // Holds for any line, so in a route list it belongs last: engine_match takes the first route
    // that holds.
    if (zk::is_text(type, "default"))
        return true;
    if (zk::is_text(type, "line_empty"))
        return length(line.stripped()) == 0;
    if (zk::is_text(type, "line_equals_ci")) {
        nb::object values = zk::lookup(when, "values");
        if (zk::is_empty(values) || !PyList_Check(values.ptr()))
            return false;
        bool found = false;
        zk::for_each_if_list(values, [&](nb::handle value) {
            // Both sides are lower-cased but only the line is stripped, so a listed value with
            // outer spaces can't match.
            found = zk::equal(lower(zk::text_form(value)), line.lowered());
            return !found;
        });
        return found;
    }
    // Uses the raw line and respects case, unlike the comparison above. A missing `substring` is
    // the empty text, which any line contains.
    if (zk::is_text(type, "line_contains"))
        return zk::contains(line.line(), text_setting(when, "substring", ""));
    if (zk::is_text(type, "regex"))
        return regex_matches(when, line);
    return false;
}

// ---- the routing document -------------------------------------------------------------

// The built-in routing document ships as data beside the package's modules
// and is read once, when the module loads.
constexpr const char *kDefaultRoutingFile = "default_line_routing.json";

// Finds the data file through the package's `__file__`. It runs during module setup, so an error
// raised here makes the import fail.
nb::object read_default_document() {
    nb::object dir = zk::os_path("dirname")(zk::module_attr("zornkit.ws_client", "__file__"));
    return zk::read_json_file(zk::os_path("join")(dir, kDefaultRoutingFile));
}


// ---- records ------------------------------------------------------------------------------

struct MappedLine {
    // engine_match sets `kind` to "skip", "quit", "rpc" or "stream". `output_profile` is the
    // profile's name, to be passed to the engine's `profile`, or empty text.
    nb::object kind, route_id, body, output_profile;
};

struct LineRoutingEngine {
    // `doc` is the caller's own dict, so later changes to its routes or profiles count from the
    // next match. `quit_tokens` is built once from it, so later changes to the document's quit
    // words do not.
    nb::object doc, quit_tokens;
};

// Both records hold arbitrary Python values, so they take part in cycle collection.
using MappedLineFields =
    zk::members<&MappedLine::kind, &MappedLine::route_id, &MappedLine::body, &MappedLine::output_profile>;
using MappedLineGc = zk::gc_slots<MappedLine, MappedLineFields, MappedLineFields>;
using EngineFields = zk::members<&LineRoutingEngine::doc, &LineRoutingEngine::quit_tokens>;
using EngineGc = zk::gc_slots<LineRoutingEngine, EngineFields, EngineFields>;


nb::object mapped_line(const char *kind, const char *route_id, nb::object body, nb::object profile) {
    return nb::cast(MappedLine{zk::make_str(kind), zk::make_str(route_id), std::move(body), std::move(profile)});
}

// Passes `flush` as a keyword, so a custom print function must accept it just as Python's print
// does.
void print_line(nb::handle print_fn, nb::handle text) { print_fn(text, nb::arg("flush") = true); }

}  // namespace

// ---- templates ------------------------------------------------------------------------------

nb::object _get_path(nb::handle obj, nb::handle path) {
    zk::require_str(path, "path");
    return get_path(obj, path);
}

nb::str _expand_line_vars(nb::handle tmpl, nb::handle line) {
    zk::require_str(tmpl, "template");
    zk::require_str(line, "line");
    LineView view(line);
    return expand_line_vars(tmpl, view);
}

nb::str _expand_response_vars(nb::handle tmpl, nb::handle resp, nb::handle extra) {
    zk::require_str(tmpl, "template");
    zk::require_dict(resp, "resp");
    nb::object extra_map = zk::require_dict_or_none(extra, "extra");
    return expand_response_vars(tmpl, resp, extra_map);
}

// ---- value resolvers ------------------------------------------------------------------------

nb::object _maybe_append_equals(nb::handle keys, nb::handle rules) {
    nb::list key_list = zk::require_list(keys, "keys");
    nb::dict rule_map = zk::require_dict(rules, "rules");
    return maybe_append_equals(key_list, rule_map);
}

// One view serves the whole value, so nested specs and strings share its stripped form and
// compiled pattern.
nb::object _resolve_value(nb::handle value, nb::handle line) {
    zk::require_str(line, "line");
    LineView view(line);
    return resolve_value(value, view);
}

// Changes the table that resolve_spec reads at each resolution, so engines that already exist use
// the new resolver at once. `fn` is called with two positional arguments, the spec and the raw
// line.
void register_value_resolver(nb::handle name, nb::handle fn) {
    zk::require_str(name, "name");
    nb::object table = kState("_RESOLVERS");
    if (PyObject_SetItem(table.ptr(), name.ptr(), fn.ptr()) < 0)
        zk::rethrow();
}

// ---- route conditions -------------------------------------------------------------------------

bool _when_matches(nb::handle when, nb::handle line) {
    zk::require_dict(when, "when");
    zk::require_str(line, "line");
    LineView view(line);
    return when_matches(when, view);
}

// ---- the routing document ----------------------------------------------------------------------

nb::object _load_json_file(nb::handle path) {
    nb::object doc = zk::read_json_file_named(path);  // a broken file is told by its name
    // A file whose top level is a list or a scalar thus yields a document without routes, not the
    // built-in one.
    return PyDict_Check(doc.ptr()) ? doc : nb::object(nb::dict());
}

// Tries an inline dict first, then a path, then the built-in document. An empty or false `ref`
// stands for the default path.
nb::object load_line_routing_document(nb::handle ref, nb::handle root) {
    if (PyDict_Check(ref.ptr()))
        return nb::borrow(ref);  // an inline document is used as given
    nb::object path;
    if (PyUnicode_Check(ref.ptr()) && length(ref) > 0)
        path = strip(ref);
    else if (ref.is_none() || !zk::truthy(ref))
        path = zk::make_str(kDefaultRoutingPath);
    else
        zk::raise_arg_type("ref", "a str, a dict or None", ref);
    // Catches a `ref` of white space only, which passed the length test above but is empty once
    // stripped.
    if (length(path) == 0)
        path = zk::make_str(kDefaultRoutingPath);

    // `root` matters only for relative paths; an absolute one is used unchanged.
    if (!zk::truthy(zk::os_path("isabs")(path)))
        path = zk::os_path("realpath")(zk::os_path("join")(root, path));
    if (zk::truthy(zk::os_path("isfile")(path)))
        return _load_json_file(path);
    // Also reached when a path was named explicitly but is not a file, so a mistyped path gives
    // the built-in routes without an error. The deep copy keeps changes to one engine's document
    // out of the module's default.
    return zk::deep_copy(kState("DEFAULT_LINE_ROUTING"));
}

// ---- the routing engine -------------------------------------------------------------------------

LineRoutingEngine make_engine(nb::handle doc) {
    zk::require_dict(doc, "doc");
    LineRoutingEngine engine{nb::borrow(doc), zk::checked(PySet_New(nullptr))};
    nb::object tokens = zk::lookup(doc, "quit_tokens");
    if (!zk::is_empty(tokens)) {
        nb::object it = zk::checked(PyObject_GetIter(tokens.ptr()));
        // PyIter_Next returns null both at the end and on failure, which is why the error check
        // follows the loop. Each item is a new reference, handed over to `held`.
        while (PyObject *item = PyIter_Next(it.ptr())) {
            nb::object held = nb::steal(item);
            // Lower-cased here because engine_match looks up the lower-cased line. Tokens are not
            // stripped, so one with outer spaces can never match.
            if (PySet_Add(engine.quit_tokens.ptr(), lower(zk::text_form(held)).ptr()) < 0)
                zk::rethrow();
        }
        if (PyErr_Occurred())
            zk::rethrow();
    }
    return engine;
}

// Checks in a fixed order: blank lines and lines starting with "#" are skipped, then quit words
// are tried, then the routes from first to last. A quit word therefore never reaches a route.
nb::object engine_match(LineRoutingEngine &engine, nb::handle line_arg) {
    zk::require_str(line_arg, "line");
    LineView line(line_arg);
    const nb::str &stripped = line.stripped();
    if (length(stripped) == 0 || PyUnicode_ReadChar(stripped.ptr(), 0) == '#')
        return mapped_line("skip", "", nb::dict(), zk::make_str(""));
    bool quit = zk::contains(engine.quit_tokens, line.lowered());
    if (quit)
        return mapped_line("quit", "quit", nb::dict(), zk::make_str(""));

    // Stays None when no route holds. In the callback below, returning true moves on to the next
    // route and false stops, so the first match wins.
    nb::object result = nb::none();
    zk::for_each_if_list(zk::lookup(engine.doc, "routes"), [&](nb::handle route) {
        if (!PyDict_Check(route.ptr()))
            return true;
        nb::object when = nb::borrow(zk::lookup(route, "when"));
        // An absent or empty condition has no type and never holds.
        if (zk::is_empty(when) || !zk::is_dict(when) || !when_matches(when, line))
            return true;

        nb::object id = zk::lookup(route, "id"), transport = zk::lookup(route, "transport");
        nb::str route_id = id.ptr() ? zk::text_form(id) : zk::make_str("route");
        // Only the exact text "stream" selects streaming; a missing or different transport gives
        // "rpc".
        bool stream = transport.ptr() && zk::is_text(zk::text_form(transport), "stream");
        // Held: a resolver may replace the route's input while the body resolves.
        nb::object input = nb::borrow(zk::lookup(route, "input"));
        nb::object body_spec = zk::is_dict(input) ? nb::borrow(zk::lookup(input, "body")) : nb::object();
        // Only a dict is accepted as a body template. A list, a string or a missing body gives an
        // empty dict.
        nb::object body = zk::is_dict(body_spec) ? resolve_value(body_spec, line) : nb::object(nb::dict());
        nb::object profile = zk::lookup(route, "output_profile");
        nb::str profile_name = zk::is_empty(profile) ? zk::make_str("") : zk::text_form(profile);
        result = nb::cast(MappedLine{zk::make_str(stream ? "stream" : "rpc"), route_id, body, profile_name});
        return false;
    });
    return result;
}

// A profile that is found is the document's own map, so changing it changes the engine. The empty
// dict for an unknown name is new and not stored.
nb::object engine_profile(LineRoutingEngine &engine, nb::handle name) {
    zk::require_str(name, "name");
    nb::object profiles = zk::lookup(engine.doc, "output_profiles");
    nb::object found = zk::lookup(profiles, name);  // no lookup when it is absent or not a map
    if (zk::is_dict(found))
        return nb::borrow(found);
    return nb::dict();
}

// ---- reply rendering --------------------------------------------------------------------------

void render_rpc_output(nb::handle profile, nb::handle resp, nb::handle print_fn) {
    zk::require_dict(profile, "profile");
    zk::require_dict(resp, "resp");
    nb::str type = text_setting(profile, "type", "template_lines");
    if (zk::is_text(type, "json_dump")) {
        // A missing or null `indent` selects the plain JSON text; any other value must convert to
        // an int.
        nb::object indent = zk::lookup(profile, "indent");
        if (!indent.ptr() || indent.is_none())
            print_line(print_fn, zk::json_text(resp));
        else
            print_line(print_fn, zk::json_text_indented(resp, zk::to_int(indent)));
        return;
    }
    // An unknown profile type still shows the reply, as its Python repr.
    if (!zk::is_text(type, "template_lines")) {
        print_line(print_fn, zk::checked(PyObject_Repr(resp.ptr())));
        return;
    }

    nb::dict extra;
    // Makes "${raw_json}" available to each template. As an extra entry it hides a key of the same
    // name in the reply.
    extra[zk::make_str("raw_json")] = zk::json_text(resp);
    // A reply without `ok` counts as failed. This branch returns, so the `on_ok` rules never run
    // for it.
    if (zk::is_empty(zk::lookup(resp, "ok"))) {
        // Every failure rule prints one line, even an empty one.
        zk::for_each_if_list(zk::lookup(profile, "on_not_ok"), [&](nb::handle rule) {
            if (PyDict_Check(rule.ptr()))
                print_line(print_fn, expand_response_vars(text_setting(rule, "print_template", ""), resp, extra));
            return true;
        });
        return;
    }
    zk::for_each_if_list(zk::lookup(profile, "on_ok"), [&](nb::handle rule) {
        if (!PyDict_Check(rule.ptr()))
            return true;
        nb::object path = zk::lookup(rule, "if_nonempty_path");
        if (!zk::is_empty(path)) {
            // Skips the rule when the value is absent, null or only white space as text. A value
            // of 0 has the text "0" and so still prints. Rules are independent: each one that
            // passes prints its line.
            nb::object value = get_path(resp, zk::text_form(path));
            if (value.is_none() || length(strip(zk::text_form(value))) == 0)
                return true;
        }
        nb::str tmpl = text_setting(rule, "print_template", "");
        // An empty template prints nothing here, in contrast to the failure rules.
        if (length(tmpl) > 0)
            print_line(print_fn, expand_response_vars(tmpl, resp, extra));
        return true;
    });
}

// The templates see a single name, "${full}", holding the streamed text; other names become empty.
// A rule without a template prints an empty line.
void render_stream_done_lines(nb::handle profile, nb::handle full, nb::handle print_fn) {
    zk::require_dict(profile, "profile");
    zk::require_str(full, "full");
    zk::for_each_if_list(zk::lookup(profile, "after_done"), [&](nb::handle rule) {
        if (!PyDict_Check(rule.ptr()))
            return true;
        nb::dict context;
        context[zk::make_str("full")] = full;
        print_line(print_fn, expand_response_vars(text_setting(rule, "print_template", ""), context, context));
        return true;
    });
}

// Public names, in this order: templates, value resolvers and their table,
// route conditions, the routing document and its loader, the records, reply
// rendering.
NB_MODULE(line_routing, m) {
    // nanobind refuses None for an annotated argument unless it is marked `.none()`. With the
    // mark, None reaches the function, whose own check then reports it.
    m.def("_get_path", &_get_path, nb::arg("obj").none(), nb::arg("path").none(),
          "The value a dotted path reaches through nested maps, or None.");
    m.def("_expand_line_vars", &_expand_line_vars, nb::arg("template").none(), nb::arg("line").none(),
          "Fill ${line}, ${line_stripped} and ${stripped} from a typed line.");
    m.def("_expand_response_vars", &_expand_response_vars, nb::arg("template").none(), nb::arg("resp").none(),
          nb::arg("extra").none() = nb::none(), "Fill ${name} and ${dotted.path} placeholders from a reply.");

    m.def("_resolver_literal", &builtin_entry<literal_value>, nb::arg("spec").none(), nb::arg("line").none());
    m.def("_resolver_line_stripped", &builtin_entry<line_stripped>, nb::arg("spec").none(), nb::arg("line").none());
    m.def("_resolver_split_csv", &builtin_entry<split_csv>, nb::arg("spec").none(), nb::arg("line").none());
    m.def("_resolver_split_ws", &builtin_entry<split_ws>, nb::arg("spec").none(), nb::arg("line").none());
    m.def("_resolver_compact_calc_sequence", &builtin_entry<compact_calc_sequence>, nb::arg("spec").none(),
          nb::arg("line").none());
    m.def("_maybe_append_equals", &_maybe_append_equals, nb::arg("keys").none(), nb::arg("rules").none(),
          "Append '=' to a compact key sequence that ends in a number and holds an operator.");
    nb::dict resolvers;
    // Reads the functions back from the module, so it has to run after the m.def calls above.
    for (const Builtin &builtin : kBuiltins)
        resolvers[builtin.name] = m.attr(builtin.attribute);
    m.attr("_RESOLVERS") = resolvers;
    m.def("register_value_resolver", &register_value_resolver, nb::arg("name").none(), nb::arg("fn").none(),
          "Add or replace the value resolver used for value specs with this `from` name.");
    m.def("_resolve_value", &_resolve_value, nb::arg("v").none(), nb::arg("line").none(),
          "A request body template resolved against a typed line.");

    m.def("_when_matches", &_when_matches, nb::arg("when").none(), nb::arg("line").none(),
          "Whether a route condition holds for a typed line.");

    m.attr("DEFAULT_LINE_ROUTING") = read_default_document();
    m.def("_load_json_file", &_load_json_file, nb::arg("path").none(),
          "The object parsed from a JSON file, or an empty dict for any other top-level value.");
    m.def("load_line_routing_document", &load_line_routing_document, nb::arg("ref").none(),
          nb::arg("root").none(), "The routing document: inline, from a file, or a copy of the built-in one.");

    nb::class_<MappedLine>(m, "MappedLine", nb::type_slots(MappedLineGc::slots))
        .def(
            "__init__",
            [](MappedLine *self, nb::object kind, nb::object route_id, nb::object body, nb::object profile) {
                // nanobind passes `__init__` raw storage, so the record must be constructed in
                // place; assigning to it would release fields that never existed.
                new (self) MappedLine{std::move(kind), std::move(route_id), std::move(body), std::move(profile)};
            },
            nb::arg("kind").none(), nb::arg("route_id").none(), nb::arg("body").none(),
            nb::arg("output_profile").none())
        .def_rw("kind", &MappedLine::kind, nb::for_setter(nb::arg("value").none()))
        .def_rw("route_id", &MappedLine::route_id, nb::for_setter(nb::arg("value").none()))
        .def_rw("body", &MappedLine::body, nb::for_setter(nb::arg("value").none()))
        .def_rw("output_profile", &MappedLine::output_profile, nb::for_setter(nb::arg("value").none()))
        .def("__eq__",
             [](const MappedLine &self, nb::handle other) -> nb::object {
                 // Lets Python try the other operand and then fall back to identity, instead of
                 // raising for a foreign type. The singleton is shared, so a reference is added
                 // before it is returned.
                 if (!nb::isinstance<MappedLine>(other))
                     return nb::borrow(nb::handle(Py_NotImplemented));
                 const MappedLine &rhs = nb::cast<const MappedLine &>(other);
                 return nb::bool_(zk::equal(self.kind, rhs.kind) && zk::equal(self.route_id, rhs.route_id) &&
                                  zk::equal(self.body, rhs.body) && zk::equal(self.output_profile, rhs.output_profile));
             },
             nb::arg("other").none())
        .def("__repr__", [](const MappedLine &self) {
            return nb::str("MappedLine(kind={!r}, route_id={!r}, body={!r}, output_profile={!r})")
                .format(self.kind, self.route_id, self.body, self.output_profile);
        });
    // `__eq__` is attached after the type has been created, so Python does not drop the inherited
    // hash by itself. With None here, using a record in a set or as a dict key raises TypeError.
    m.attr("MappedLine").attr("__hash__") = nb::none();  // a mutable record

    nb::class_<LineRoutingEngine>(m, "LineRoutingEngine", nb::type_slots(EngineGc::slots))
        .def(
            "__init__", [](LineRoutingEngine *self, nb::handle doc) { new (self) LineRoutingEngine(make_engine(doc)); },
            nb::arg("doc").none())
        .def_rw("_doc", &LineRoutingEngine::doc, nb::for_setter(nb::arg("value").none()))
        .def_rw("quit_tokens", &LineRoutingEngine::quit_tokens, nb::for_setter(nb::arg("value").none()))
        .def_static(
            "load",
            [](nb::handle ref, nb::handle root) {
                // A static method gets no class, so calling it on a subclass still returns a plain
                // LineRoutingEngine.
                return nb::cast(make_engine(load_line_routing_document(ref, root)));
            },
            nb::arg("ref").none(), nb::arg("root").none(), "An engine over the loaded routing document.")
        .def("match", &engine_match, nb::arg("line").none(),
             "Route one typed line: a MappedLine, or None when no route takes it.")
        .def("profile", &engine_profile, nb::arg("name").none(),
             "The output profile of this name, or a new empty dict.");

    // An empty profile, as the engine's `profile` returns for an unknown name, holds no rules, so
    // both renderers then print nothing.
    m.def("render_rpc_output", &render_rpc_output, nb::arg("profile").none(), nb::arg("resp").none(),
          nb::arg("print_fn").none(), "Print one reply by an output profile.");
    m.def("render_stream_done_lines", &render_stream_done_lines, nb::arg("profile").none(), nb::arg("full").none(),
          nb::arg("print_fn").none(), "Print the closing lines of a display stream.");
}
