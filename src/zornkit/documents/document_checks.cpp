// zornkit.document_checks: the last step of the load pipeline. A structure check
// of the expanded spec (pages, page ids, widget types at every depth) and an
// optional check against the JSON Schema beside the modules.
#include "core/core.h"
#include "specdoc/specdoc.h"

#include <cctype>
#include <cmath>
#include <algorithm>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nb = nanobind;

namespace {

constexpr const char *kModule = "zornkit.document_checks";
constexpr zk::ModuleState state{kModule};
constexpr const char *kKnownPrefixes[] = {"tk.", "ttk.", "layout.", "preset.", "intro."};
constexpr const char *kCompoundPrefix = "compound.";
constexpr size_t kMaxReported = 20;
// How deep the native schema check follows a spec before it leaves the spec
// to the reference validator: every widget nesting the loader lets through
// is decided here (the bundled schema takes four levels a widget and ten
// above the first). About 450 bytes of stack a level: 1 MB at the bound.
constexpr int kMaxNativeDepth = 4 * zk::specdoc::kMaxWidgetDepth + 100;
// The reference validator recurses in Python, about eight frames a widget
// level with the bundled schema, and would stop near 120 levels under the
// interpreter's usual limit: it runs with room for sixteen a level at the
// loader's deepest nesting.
constexpr int kValidatorFrames = 16 * zk::specdoc::kMaxWidgetDepth + 1000;

void append(nb::list errors, std::initializer_list<zk::MessagePiece> parts) { errors.append(zk::message(parts)); }

// Composite types that may stay in a loaded spec; none may.
bool is_runtime_compound(nb::handle) { return false; }

// Where a node stands below the list being walked: its index there, then
// the index in each `children` list below. Written out ("[0].children[2]")
// only for a node that has a problem.
struct Trail {
    std::vector<Py_ssize_t> at;

    std::string text() const {
        std::string out;
        for (size_t k = 0; k < at.size(); ++k) {
            if (k > 0)
                out += ".children";
            out += '[';
            out += std::to_string(at[k]);
            out += ']';
        }
        return out;
    }
};

// Whether a type names a compound prefix, a known one (tk., ttk., ...) or
// neither.
enum class TypeClass { kKnown, kCompound, kUnknown };

TypeClass type_class(nb::handle type) {
    if (zk::starts_with(type, kCompoundPrefix))
        return TypeClass::kCompound;
    for (const char *prefix : kKnownPrefixes)
        if (zk::starts_with(type, prefix))
            return TypeClass::kKnown;
    return TypeClass::kUnknown;
}

// A node's path is `base` (a str: it may hold document text) followed by
// its trail.
void check_widget_impl(nb::handle node, nb::handle base, const Trail &trail, nb::list errors) {
    nb::object widget = zk::lookup(node, "widget");
    nb::str type = widget.ptr() ? zk::trimmed_text(widget) : zk::make_str("");
    if (PyUnicode_GetLength(type.ptr()) == 0) {
        append(errors, {base, trail.text(), ": 缺少 widget"});
        return;
    }
    switch (type_class(type)) {
    case TypeClass::kCompound:
        if (!is_runtime_compound(type))
            append(errors, {base, trail.text(), ": compound 类型 ", zk::quoted_form(type),
                            " 应在加载期展开；若仍出现请检查 composite_unfolding"});
        return;
    case TypeClass::kKnown:
        return;
    case TypeClass::kUnknown:
        append(errors, {base, trail.text(), ": 未知 widget 类型 ", zk::quoted_form(type)});
        return;
    }
}

// `base` + `trail` name the list being walked; each node's index is pushed
// on the trail and popped afterwards, so the walk builds no string per node.
void walk_widgets_into(nb::list nodes, nb::handle base, Trail &trail, nb::list errors) {
    zk::RecursionGuard guard(" while checking widget nodes");
    Py_ssize_t index = 0;
    zk::for_each_in_list(nodes, [&](nb::handle node) {
        if (PyDict_Check(node.ptr())) {
            trail.at.push_back(index);
            check_widget_impl(node, base, trail, errors);
            nb::object children = zk::lookup(node, "children");
            if (children.ptr() && PyList_Check(children.ptr()))
                walk_widgets_into(nb::borrow<nb::list>(children), base, trail, errors);
            trail.at.pop_back();
        }
        ++index;
    });
}

void walk_widgets_impl(nb::list nodes, nb::handle base, nb::list errors) {
    Trail trail;
    walk_widgets_into(nodes, base, trail, errors);
}

// The widgets list of an object, or an empty handle.
nb::object widget_list(nb::handle holder) {
    nb::object widgets = zk::lookup(holder, "widgets");
    return widgets.ptr() && PyList_Check(widgets.ptr()) ? widgets : nb::object();
}

nb::object schema_file() {
    nb::object file = state("__file__");
    nb::object os_path = zk::import_module("os.path");
    nb::object dir = os_path.attr("dirname")(os_path.attr("realpath")(file));
    return os_path.attr("join")(dir, "schemas", "screen_spec.schema.json");
}

// The validator library is optional: when it cannot be imported, whether it is
// absent or one of its own dependencies is, the schema check is skipped. It is
// imported only when the native check cannot decide or rejects (it takes longer
// to import than a whole load); before that, only whether it can be found is asked.
bool validator_findable() {
    return !zk::module_attr("importlib.util", "find_spec")("jsonschema").is_none();
}

bool validator_available() {
    return zk::skip_errors(zk::errors_of(PyExc_ImportError), [] { zk::import_module("jsonschema"); });
}


// ---- schema validators ------------------------------------------------------------

// Keywords that every draft from 6 on reads alike and the native check
// implements; a schema that uses any other keyword is checked by the reference
// validator alone. Annotations validate nothing, but their values are checked
// like every other keyword's: the native check stands in for the reference
// validator only for a schema that is valid as a schema.
constexpr const char *kAnnotations[] = {"$schema", "$id", "$comment", "title", "description", "examples",
                                        "default", "deprecated", "readOnly", "writeOnly"};
constexpr const char *kCounts[] = {"minItems", "maxItems", "minProperties", "maxProperties", "minLength",
                                   "maxLength"};
constexpr const char *kTypes[] = {"object", "array", "string", "number", "integer", "boolean", "null"};

bool key_in(nb::handle key, std::initializer_list<const char *> names) {
    for (const char *name : names)
        if (zk::is_text(key, name))
            return true;
    return false;
}

template <size_t N> bool key_in(nb::handle key, const char *const (&names)[N]) {
    for (const char *name : names)
        if (zk::is_text(key, name))
            return true;
    return false;
}

bool plain_type(nb::handle value) {
    return PyUnicode_Check(value.ptr()) && key_in(value, kTypes);
}

bool shared_keywords(nb::handle schema, int depth = 0);

enum class UriKind { kPointer, kReference, kAbsolute };

// A URI made of characters that no URI syntax check refuses: a `#` or `#/...`
// pointer into this document, a reference with no fragment but an empty one
// at its end, or such a reference that begins with a scheme.
bool plain_uri(nb::handle value, UriKind kind) {
    std::string_view uri;
    if (!PyUnicode_Check(value.ptr()) || !zk::utf8_of(value, uri))
        return false;
    if (uri.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~:/?#@!$&'()*+,;=") !=
        std::string_view::npos)
        return false;
    size_t hash = uri.find('#');
    if (kind == UriKind::kPointer)
        return hash == 0 && (uri.size() == 1 || uri[1] == '/') && uri.find('#', 1) == std::string_view::npos;
    if (hash != std::string_view::npos && hash + 1 != uri.size())
        return false;
    if (kind == UriKind::kReference)
        return true;
    size_t colon = uri.find(':');
    return colon != std::string_view::npos && colon > 0 && std::isalpha((unsigned char) uri[0]) &&
           uri.substr(0, colon).find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") ==
               std::string_view::npos;
}

// A list of distinct strings, each passing `accept` (empty only when allowed).
template <class Accept> bool distinct_texts(nb::handle value, bool allow_empty, Accept accept) {
    if (!PyList_Check(value.ptr()) || (!allow_empty && PyList_Size(value.ptr()) == 0))
        return false;
    bool ok = true;
    zk::for_each_in_list(value, [&](nb::handle item) { return ok = PyUnicode_Check(item.ptr()) && accept(item); });
    if (!ok)
        return false;
    nb::object seen = zk::checked(PySet_New(value.ptr()));  // str hashing and equality run no Python code
    return PySet_Size(seen.ptr()) == PyList_Size(value.ptr());
}

// An annotation's value as every draft's meta-schema takes it.
bool sound_annotation(nb::handle key, nb::handle value, int depth) {
    if (key_in(key, {"$schema"}))
        return plain_uri(value, UriKind::kAbsolute);
    if (key_in(key, {"$id"}))
        return depth == 0 && plain_uri(value, UriKind::kReference);  // a nested base would change what "#/..." points at
    if (key_in(key, {"title", "description", "$comment"}))
        return PyUnicode_Check(value.ptr());
    if (key_in(key, {"examples"}))
        return PyList_Check(value.ptr());
    if (key_in(key, {"deprecated", "readOnly", "writeOnly"}))
        return PyBool_Check(value.ptr());
    return true;  // default: any value
}

bool all_shared(nb::handle map_or_list, bool is_map, int depth) {
    if (is_map) {
        if (!PyDict_Check(map_or_list.ptr()))
            return false;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(map_or_list.ptr(), &pos, &key, &value))
            if (!shared_keywords(value, depth + 1))
                return false;
        return true;
    }
    if (!PyList_Check(map_or_list.ptr()) || PyList_Size(map_or_list.ptr()) == 0)
        return false;
    bool all = true;
    zk::for_each_in_list(map_or_list, [&](nb::handle item) { return all = shared_keywords(item, depth + 1); });
    return all;
}

bool shared_keywords(nb::handle schema, int depth) {
    if (PyBool_Check(schema.ptr()))
        return true;
    if (!PyDict_Check(schema.ptr()) || depth > 64)
        return false;
    bool has_ref = false, has_other = false;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(schema.ptr(), &pos, &k, &v)) {
        nb::handle key(k), value(v);
        if (!PyUnicode_Check(k))
            return false;
        if (key_in(key, kAnnotations)) {
            if (!sound_annotation(key, value, depth))
                return false;
            continue;
        }
        if (key_in(key, {"$ref"})) {
            // Only pointers into this document; drafts before 2019 ignore a
            // reference's sibling keywords, so none may stand beside it.
            if (!plain_uri(value, UriKind::kPointer))
                return false;
            has_ref = true;
            continue;
        }
        has_other = true;
        bool ok;
        if (key_in(key, {"$defs", "definitions", "properties"}))
            ok = all_shared(value, true, depth);
        else if (key_in(key, {"items", "additionalProperties", "not"}))
            ok = shared_keywords(value, depth + 1);
        else if (key_in(key, {"allOf", "anyOf", "oneOf"}))
            ok = all_shared(value, false, depth);
        else if (key_in(key, {"type"}))
            ok = plain_type(value) || distinct_texts(value, false, plain_type);
        else if (key_in(key, {"required"}))
            ok = distinct_texts(value, true, [](nb::handle) { return true; });
        else if (key_in(key, kCounts)) {
            int overflow = 0;
            ok = PyLong_Check(v) && !PyBool_Check(v) && PyLong_AsLongLongAndOverflow(v, &overflow) >= 0 && overflow >= 0;
        } else {
            ok = false;
        }
        if (!ok)
            return false;
    }
    // "$defs" beside "$ref" holds definitions, not validation.
    if (has_ref && has_other) {
        pos = 0;
        while (PyDict_Next(schema.ptr(), &pos, &k, &v))
            if (!key_in(nb::handle(k), kAnnotations) && !key_in(nb::handle(k), {"$ref", "$defs", "definitions"}))
                return false;
    }
    return true;
}

// Decides conformance for schemas within the shared keywords, natively. It
// answers "valid" only when sure: a value of a type JSON does not have, or a
// reference it cannot follow, makes it give up, and the reference validator
// decides instead.
//
// Each schema map is read into a list of rules at its first use, so the
// thousands of nodes of a spec are checked against rules rather than by
// reading every schema key again for each node. Nothing here runs Python
// code: schemas come from JSON text, and an instance map is read only once
// its keys are known to be exact str.
class NativeCheck {
public:
    explicit NativeCheck(nb::handle root) : root_(root) {}

    // 1 valid, 0 invalid, -1 not sure.
    int check(nb::handle instance) {
        bool ok = valid(node_of(root_.ptr()), instance.ptr(), 0);
        return unsure_ ? -1 : ok ? 1 : 0;
    }

private:
    enum Word { kOther, kRef, kType, kProperties, kAdditional, kRequired, kItems, kMinItems, kMaxItems,
                kMinProps, kMaxProps, kMinLength, kMaxLength, kAllOf, kAnyOf, kOneOf, kNot };
    enum Type { kUnknownType, kObject, kArray, kString, kBoolean, kNull, kNumber, kInteger };

    struct Node;
    // One keyword of a schema map and what its checks need, read once.
    struct Rule {
        Word word;
        PyObject *value;
        Node *sub = nullptr;         // items, additionalProperties, not; $ref once followed
        bool followed = false;       // $ref: followed (sub empty when it leads nowhere)
        PyObject *declared = nullptr;  // additionalProperties: the map's own properties
        std::vector<Type> types;     // type: the names in order
        std::vector<std::pair<PyObject *, Node *>> properties;
        bool names_text = true;      // properties: every name an exact str
        // properties: the instance keys met (by address) and the property each names, -1 for none
        std::vector<std::pair<PyObject *, int>> key_fields;
    };
    // The entries of an instance map, read while its keys were tested
    // (key, value pairs); `count` is -1 when the map holds more than kScanned.
    static constexpr Py_ssize_t kScanned = 16;
    struct Entries {
        PyObject *pairs[2 * kScanned];
        Py_ssize_t count = 0;
    };
    // A schema value: true or false, a map (its rules read at its first
    // use), or anything else (which holds every instance).
    enum Kind { kTrue, kFalse, kMap, kAny };
    struct Node {
        PyObject *schema = nullptr;
        Kind kind = kAny;
        bool read = false;
        std::vector<Rule> rules;
    };

    static bool json_value(PyObject *v) {
        return v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) ||
               PyUnicode_CheckExact(v) || PyList_CheckExact(v) || PyDict_CheckExact(v);
    }

    bool give_up() {
        unsure_ = true;
        return false;
    }

    static Type type_named(PyObject *name) {
        if (!PyUnicode_Check(name))
            return kUnknownType;
        static constexpr std::pair<const char *, Type> kNames[] = {
            {"object", kObject}, {"array", kArray}, {"string", kString}, {"boolean", kBoolean},
            {"null", kNull},     {"number", kNumber}, {"integer", kInteger}};
        for (const auto &[text, type] : kNames)
            if (PyUnicode_CompareWithASCIIString(name, text) == 0)
                return type;
        return kUnknownType;
    }

    bool of_type(Type type, PyObject *v) {
        switch (type) {
        case kObject:
            return PyDict_CheckExact(v);
        case kArray:
            return PyList_CheckExact(v);
        case kString:
            return PyUnicode_CheckExact(v);
        case kBoolean:
            return PyBool_Check(v);
        case kNull:
            return v == Py_None;
        case kNumber:
            return !PyBool_Check(v) && (PyLong_CheckExact(v) || PyFloat_CheckExact(v));
        case kInteger:
            if (PyBool_Check(v))
                return false;
            if (PyLong_CheckExact(v))
                return true;
            return PyFloat_CheckExact(v) && std::floor(PyFloat_AsDouble(v)) == PyFloat_AsDouble(v) &&
                   std::isfinite(PyFloat_AsDouble(v));
        default:
            return give_up();
        }
    }

    nb::handle follow(nb::handle ref) {
        // "#" or "#/a/b" with "~1" and "~0" escapes; anything else is left to
        // the reference validator.
        std::string text = zk::utf8(ref);
        nb::handle at = root_;
        size_t pos = 1;
        while (pos < text.size()) {
            if (text[pos] != '/' || text.find('%', pos) != std::string::npos)
                return nb::handle();
            size_t next = text.find('/', pos + 1);
            std::string part = text.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
            std::string name;
            for (size_t i = 0; i < part.size(); ++i) {
                if (part[i] == '~' && i + 1 < part.size() && (part[i + 1] == '0' || part[i + 1] == '1')) {
                    name += part[i + 1] == '0' ? '~' : '/';
                    ++i;
                } else {
                    name += part[i];
                }
            }
            if (!PyDict_Check(at.ptr()))
                return nb::handle();
            at = zk::lookup(at, zk::make_str(name));
            if (!at.ptr())
                return nb::handle();
            pos = next == std::string::npos ? text.size() : next;
        }
        return at;
    }

    // Keyword of a schema key.
    static Word word(PyObject *key) {
        static constexpr std::pair<const char *, Word> kWords[] = {
            {"$ref", kRef},           {"type", kType},           {"properties", kProperties},
            {"additionalProperties", kAdditional}, {"required", kRequired}, {"items", kItems},
            {"minItems", kMinItems},  {"maxItems", kMaxItems},   {"minProperties", kMinProps},
            {"maxProperties", kMaxProps}, {"minLength", kMinLength}, {"maxLength", kMaxLength},
            {"allOf", kAllOf},        {"anyOf", kAnyOf},         {"oneOf", kOneOf},
            {"not", kNot}};
        Word w = kOther;
        for (const auto &[name, id] : kWords)
            if (PyUnicode_CompareWithASCIIString(key, name) == 0)
                w = id;
        return w;
    }

    // The node of a schema value, made empty at its first mention; nodes stay
    // where they are while others are added.
    Node *node_of(PyObject *schema) {
        auto [at, made] = nodes_.try_emplace(schema);
        if (made) {
            at->second.schema = schema;
            at->second.kind = PyBool_Check(schema) ? (schema == Py_True ? kTrue : kFalse)
                              : PyDict_Check(schema) ? kMap
                                                     : kAny;
        }
        return &at->second;
    }

    // The rules of a schema map, in the order of its keys; any other value has none.
    void read(Node &node) {
        node.read = true;
        PyObject *schema = node.schema;
        Py_ssize_t pos = 0;
        PyObject *k, *sv;
        while (PyDict_Next(schema, &pos, &k, &sv)) {
            Rule rule{word(k), sv};
            switch (rule.word) {
            case kType:
                if (PyList_Check(sv))
                    for (Py_ssize_t i = 0; i < PyList_Size(sv); ++i)
                        rule.types.push_back(type_named(PyList_GetItem(sv, i)));
                else
                    rule.types.push_back(type_named(sv));
                break;
            case kProperties:
                if (PyDict_Check(sv)) {
                    Py_ssize_t p2 = 0;
                    PyObject *name, *each;
                    while (PyDict_Next(sv, &p2, &name, &each)) {
                        rule.properties.emplace_back(name, node_of(each));
                        rule.names_text = rule.names_text && PyUnicode_CheckExact(name);
                    }
                }
                break;
            case kAdditional: {
                rule.sub = node_of(sv);
                nb::handle declared = zk::lookup_borrowed(node.schema, "properties");
                rule.declared = declared.ptr();
                break;
            }
            case kItems:
            case kNot:
                rule.sub = node_of(sv);
                break;
            default:
                break;
            }
            node.rules.push_back(std::move(rule));
        }
    }

    bool within(PyObject *bound, Py_ssize_t n, bool minimum) {
        long b = PyLong_AsLong(bound);
        if (b == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return give_up();
        }
        return minimum ? n >= b : n <= b;
    }

    // Whether a map's keys are all exact str, its entries noted meanwhile:
    // looking names up in it runs no Python code, so the walks below may
    // borrow what they read.
    static bool text_keys(PyObject *map, Entries &entries) {
        Py_ssize_t pos = 0, n = 0;
        PyObject *key, *value;
        while (PyDict_Next(map, &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key))
                return false;
            if (n < kScanned) {
                entries.pairs[2 * n] = key;
                entries.pairs[2 * n + 1] = value;
            }
            ++n;
        }
        entries.count = n <= kScanned ? n : -1;
        return true;
    }

    bool valid(Node *schema, PyObject *v, int depth) {
        if (unsure_)
            return false;
        if (!json_value(v) || depth > kMaxNativeDepth)
            return give_up();
        if (!PyDict_CheckExact(v))
            return applies(schema, v, depth, nullptr);
        Entries entries;
        if (!text_keys(v, entries))
            return give_up();
        return applies(schema, v, depth, &entries);
    }

    // valid() of an instance that has passed its own tests already ($ref,
    // allOf, anyOf, oneOf and not check the same instance again).
    bool valid_again(Node *schema, PyObject *v, int depth, const Entries *entries) {
        if (unsure_)
            return false;
        if (depth > kMaxNativeDepth)
            return give_up();
        return applies(schema, v, depth, entries);
    }

    // The property of a rule that an instance key names, -1 for none; the
    // answer for each key object is kept for the check (no Python code runs
    // during it, so no key is freed and its address reused meanwhile).
    static int property_of(Rule &rule, PyObject *key) {
        for (const auto &[known, field] : rule.key_fields)
            if (known == key)
                return field;
        int field = -1;
        for (size_t i = 0; i < rule.properties.size() && field < 0; ++i)
            if (PyUnicode_Compare(key, rule.properties[i].first) == 0)
                field = (int) i;
        if (rule.key_fields.size() < 64)
            rule.key_fields.emplace_back(key, field);
        return field;
    }

    bool applies(Node *node, PyObject *v, int depth, const Entries *entries) {
        if (node->kind != kMap)
            return node->kind != kFalse;
        if (!node->read)
            read(*node);
        for (Rule &rule : node->rules) {
            PyObject *sv = rule.value;
            bool ok = true;
            switch (rule.word) {
            case kOther:
                break;
            case kRef: {
                if (!rule.followed) {
                    nb::handle to = follow(nb::handle(sv));
                    rule.sub = to.ptr() ? node_of(to.ptr()) : nullptr;
                    rule.followed = true;
                }
                if (!rule.sub)
                    return give_up();
                ok = valid_again(rule.sub, v, depth + 1, entries);
                break;
            }
            case kType:
                // The names in order up to the first that fits; one that is
                // no type name gives up.
                ok = false;
                for (size_t i = 0; !ok && i < rule.types.size(); ++i)
                    ok = of_type(rule.types[i], v);
                break;
            case kProperties:
                if (PyDict_CheckExact(v) && entries && entries->count >= 0 && rule.names_text &&
                    rule.properties.size() <= (size_t) kScanned) {
                    // The values under the property names, found among the
                    // entries noted, checked in the order of the names.
                    PyObject *found[kScanned];
                    std::fill_n(found, rule.properties.size(), nullptr);
                    for (Py_ssize_t e = 0; e < entries->count; ++e) {
                        int field = property_of(rule, entries->pairs[2 * e]);
                        if (field >= 0)
                            found[field] = entries->pairs[2 * e + 1];
                    }
                    for (size_t i = 0; ok && i < rule.properties.size(); ++i)
                        if (found[i])
                            ok = valid(rule.properties[i].second, found[i], depth + 1);
                } else if (PyDict_CheckExact(v)) {
                    for (size_t i = 0; ok && i < rule.properties.size(); ++i) {
                        PyObject *value = PyDict_GetItemWithError(v, rule.properties[i].first);
                        if (!value && PyErr_Occurred())
                            zk::rethrow();
                        if (value)
                            ok = valid(rule.properties[i].second, value, depth + 1);
                    }
                }
                break;
            case kAdditional:
                if (PyDict_CheckExact(v)) {
                    Py_ssize_t p2 = 0;
                    PyObject *name, *value;
                    while (ok && PyDict_Next(v, &p2, &name, &value)) {
                        if (rule.declared && PyDict_Contains(rule.declared, name) == 1)
                            continue;
                        ok = valid(rule.sub, value, depth + 1);
                    }
                }
                break;
            case kRequired:
                if (PyDict_CheckExact(v))
                    for (Py_ssize_t i = 0; ok && i < PyList_Size(sv); ++i)
                        ok = PyDict_Contains(v, PyList_GetItem(sv, i)) == 1;
                break;
            case kItems:
                if (PyList_CheckExact(v))
                    for (Py_ssize_t i = 0; ok && i < PyList_Size(v); ++i)
                        ok = valid(rule.sub, PyList_GetItem(v, i), depth + 1);
                break;
            case kMinItems:
            case kMaxItems:
                if (PyList_CheckExact(v))
                    ok = within(sv, PyList_Size(v), rule.word == kMinItems);
                break;
            case kMinProps:
            case kMaxProps:
                if (PyDict_CheckExact(v))
                    ok = within(sv, PyDict_Size(v), rule.word == kMinProps);
                break;
            case kMinLength:
            case kMaxLength:
                if (PyUnicode_CheckExact(v))
                    ok = within(sv, PyUnicode_GetLength(v), rule.word == kMinLength);
                break;
            case kAllOf:
                for (Py_ssize_t i = 0; ok && i < PyList_Size(sv); ++i)
                    ok = valid_again(node_of(PyList_GetItem(sv, i)), v, depth + 1, entries);
                break;
            case kAnyOf:
                ok = false;
                for (Py_ssize_t i = 0; !ok && i < PyList_Size(sv); ++i)
                    ok = valid_again(node_of(PyList_GetItem(sv, i)), v, depth + 1, entries);
                break;
            case kOneOf: {
                int matched = 0;
                for (Py_ssize_t i = 0; i < PyList_Size(sv); ++i)
                    matched += valid_again(node_of(PyList_GetItem(sv, i)), v, depth + 1, entries) ? 1 : 0;
                ok = matched == 1;
                break;
            }
            case kNot:
                ok = !valid_again(rule.sub, v, depth + 1, entries);
                break;
            }
            if (unsure_ || !ok)
                return false;
        }
        return true;
    }

    std::unordered_map<PyObject *, Node> nodes_;
    nb::handle root_;
    bool unsure_ = false;
};

struct CompiledSchema {
    nb::object reference;  // a jsonschema validator of the schema, empty until one is needed
    nb::object native;     // the schema itself when the native check covers it, else empty
};

// The schema, kept for the native check, when every keyword it uses is a
// shared one and its draft reads them alike; else empty.
nb::object native_schema(nb::handle schema) {
    if (!shared_keywords(schema))
        return nb::object();
    nb::object draft = zk::lookup(schema, "$schema");
    if (draft.ptr()) {
        // Draft 4 counts 1.0 as no integer; earlier drafts differ further.
        if (!PyUnicode_Check(draft.ptr()) || zk::utf8(draft).find("draft-0") != std::string::npos &&
                                                 zk::utf8(draft).find("draft-06") == std::string::npos &&
                                                 zk::utf8(draft).find("draft-07") == std::string::npos)
            return nb::object();
    }
    return nb::borrow(schema);
}

// What is built from the schema text, cached in `_schema_validators` as
// (text, reference validator or None, schema for the native check or None)
// and rebuilt whenever the text differs. The reference validator is built (and
// the schema checked) by `with_reference` at its first use.
CompiledSchema compiled_schema(nb::handle text, nb::handle schema) {
    nb::object cached = state("_schema_validators");
    if (PyTuple_Check(cached.ptr()) && PyTuple_Size(cached.ptr()) == 3) {
        nb::handle cached_text(PyTuple_GetItem(cached.ptr(), 0));
        int same = PyObject_RichCompareBool(cached_text.ptr(), text.ptr(), Py_EQ);
        if (same < 0)
            zk::rethrow();
        if (same) {
            nb::handle reference(PyTuple_GetItem(cached.ptr(), 1));
            nb::handle native(PyTuple_GetItem(cached.ptr(), 2));
            return {reference.is_none() ? nb::object() : nb::borrow(reference),
                    native.is_none() ? nb::object() : nb::borrow(native)};
        }
    }
    CompiledSchema built{nb::object(), native_schema(schema)};
    state.set("_schema_validators", nb::make_tuple(text, nb::none(), built.native.is_valid() ? built.native : nb::none()));
    return built;
}

// The validator the schema names (its $schema), the schema checked first so a
// broken schema fails the load; kept beside the text.
void with_reference(CompiledSchema &compiled, nb::handle text, nb::handle schema) {
    if (compiled.reference.is_valid())
        return;
    nb::object validator_class = zk::import_module("jsonschema.validators").attr("validator_for")(schema);
    validator_class.attr("check_schema")(schema);
    compiled.reference = validator_class(schema);
    state.set("_schema_validators", nb::make_tuple(text, compiled.reference,
                                                   compiled.native.is_valid() ? compiled.native : nb::none()));
}

// The interpreter's recursion limit raised by `frames` for a scope. It is
// put back only while it still holds the raised value: a limit set by
// someone else meanwhile stands.
class RecursionRoom {
public:
    explicit RecursionRoom(int frames) : previous_(Py_GetRecursionLimit()), raised_(previous_ + frames) {
        Py_SetRecursionLimit(raised_);
    }
    ~RecursionRoom() {
        if (Py_GetRecursionLimit() == raised_)
            Py_SetRecursionLimit(previous_);
    }
    RecursionRoom(const RecursionRoom &) = delete;
    RecursionRoom &operator=(const RecursionRoom &) = delete;

private:
    int previous_, raised_;
};

// The first violation the reference validator reports for the spec, or an empty
// object when the spec conforms or the schema check is skipped.
nb::object first_violation(nb::handle layout) {
    if (!validator_findable())
        return nb::object();
    nb::object path = schema_file();
    if (!zk::truthy(zk::os_path("isfile")(path)))
        return nb::object();
    // Read at every call, so an edited schema counts at the next load; what is
    // built from it is kept only while the text stays the same.
    nb::object text = zk::read_text_file(path);
    nb::object schema = zk::json_loads(text);
    // The native pass decides only for a schema that it has vouched for
    // (`shared_keywords`); any other schema is checked by the reference
    // validator as it is built, so a broken schema fails before any pass decides.
    CompiledSchema compiled = compiled_schema(text, schema);
    if (compiled.native.is_valid() && NativeCheck(compiled.native).check(layout) == 1)
        return nb::object();
    if (!validator_available())
        return nb::object();
    with_reference(compiled, text, schema);
    // The reference validator decides and words the one message; stop at its
    // first violation instead of collecting and ranking every one of them.
    RecursionRoom room(kValidatorFrames);
    nb::object violations = nb::iter(compiled.reference.attr("iter_errors")(layout));
    PyObject *first = PyIter_Next(violations.ptr());
    if (!first && PyErr_Occurred())
        zk::rethrow();
    return first ? nb::steal(first) : nb::object();
}

// Where in the spec a violation is ("pages[1].sections"); empty for the spec
// itself ("$"), which the message names alone.
nb::str violation_place(nb::handle violation) {
    return nb::str(zk::text_form(violation.attr("json_path")).attr("removeprefix")("$").attr("removeprefix")("."));
}

}  // namespace

nb::list validate_layout_structure(nb::handle layout) {
    zk::require_dict(layout, "layout");
    nb::list errors;
    nb::object pages = zk::lookup(layout, "pages");
    if (!pages.ptr() || !PyList_Check(pages.ptr()) || PyList_Size(pages.ptr()) == 0) {
        append(errors, {"根节点需要非空 pages[]"});
        return errors;
    }
    Py_ssize_t i = 0;
    zk::for_each_in_list(pages, [&](nb::handle page) {
        std::string at = "pages[" + std::to_string(i) + "]";
        ++i;
        if (!PyDict_Check(page.ptr())) {
            append(errors, {at, " 必须是 object"});
            return;
        }
        nb::object id = zk::lookup(page, "id");
        if (PyUnicode_GetLength(zk::trimmed_text(id.ptr() ? id : zk::make_str("")).ptr()) == 0)
            append(errors, {at, " 缺少 id"});
        nb::object sections = zk::lookup(page, "sections");
        // Only a list of sections is walked; any other value holds no widgets to check.
        if (zk::is_empty(sections) || !PyList_Check(sections.ptr()))
            return;
        Py_ssize_t j = 0;
        zk::for_each_in_list(sections, [&](nb::handle section) {
            if (PyDict_Check(section.ptr()))
                if (nb::object widgets = widget_list(section); widgets.ptr())
                    walk_widgets_impl(nb::borrow<nb::list>(widgets),
                                      zk::make_str(at + ".sections[" + std::to_string(j) + "].widgets"), errors);
            ++j;
        });
    });
    nb::object chrome = zk::lookup(layout, "chrome");
    if (chrome.ptr() && PyDict_Check(chrome.ptr())) {
        nb::list items = nb::borrow<nb::list>(zk::checked(PyDict_Items(chrome.ptr())));
        zk::for_each_in_list(items, [&](nb::handle item) {
            nb::handle key(PyTuple_GetItem(item.ptr(), 0)), block(PyTuple_GetItem(item.ptr(), 1));
            if (!PyDict_Check(block.ptr()))
                return;
            if (nb::object widgets = widget_list(block); widgets.ptr())
                walk_widgets_impl(nb::borrow<nb::list>(widgets), zk::message({"chrome.", key, ".widgets"}), errors);
        });
    }
    return errors;
}

nb::list validate_layout_schema(nb::handle layout) {
    zk::require_dict(layout, "layout");
    nb::list errors;
    if (nb::object violation = first_violation(layout); violation.is_valid())
        errors.append(zk::text_form(violation.attr("message")));
    return errors;
}

// The message lists the problems as the checks word them. When the schema
// problem is among those listed, the error also carries its place in the spec
// as `spec_place` (not `schema_path`, which the validator's own errors use for
// a place in the schema), for programs that tell it to a reader.
void validate_layout_or_raise(nb::handle layout) {
    nb::list problems = validate_layout_structure(layout);
    nb::object violation = first_violation(layout);
    if (violation.is_valid())
        problems.append(zk::text_form(violation.attr("message")));
    size_t count = (size_t) PyList_Size(problems.ptr());
    if (count == 0)
        return;
    nb::list lines;
    lines.append(nb::str("screen_spec.json 校验失败:"));
    for (size_t k = 0; k < count && k < kMaxReported; ++k)
        lines.append(zk::text_form(problems[k]));
    nb::object error = nb::handle(PyExc_ValueError)(zk::make_str("\n  - ").attr("join")(lines));
    if (violation.is_valid() && count <= kMaxReported)
        nb::setattr(error, "spec_place", violation_place(violation));
    PyErr_SetObject(PyExc_ValueError, error.ptr());
    zk::rethrow();
}

void walk_widgets(nb::handle nodes, nb::handle base, nb::handle errors) {
    nb::list n = zk::require_list(nodes, "nodes");
    nb::str b = zk::require_str(base, "base");
    nb::list e = zk::require_list(errors, "errors");
    walk_widgets_impl(n, b, e);
}

void check_widget(nb::handle node, nb::handle path, nb::handle errors) {
    zk::require_dict(node, "node");
    nb::str p = zk::require_str(path, "path");
    nb::list e = zk::require_list(errors, "errors");
    check_widget_impl(node, p, Trail{}, e);
}

// Public names, in this order: the combined check, the structure check, the
// schema check, the two walkers, the constants.
NB_MODULE(document_checks, m) {
    m.def("validate_layout_or_raise", &validate_layout_or_raise, nb::arg("layout").none(),
          "Run the structure and schema checks; raise ValueError listing at most 20 problems.");
    m.def("validate_layout_structure", &validate_layout_structure, nb::arg("layout").none(),
          "Problems of the page list, page ids and widget types, in the order met.");
    m.def("validate_layout_schema", &validate_layout_schema, nb::arg("layout").none(),
          "At most one problem from the JSON Schema beside the modules (skipped without jsonschema or the file).");
    m.def("_walk_widgets", &walk_widgets, nb::arg("nodes").none(), nb::arg("base").none(), nb::arg("errors").none());
    m.def("_check_widget", &check_widget, nb::arg("node").none(), nb::arg("path").none(), nb::arg("errors").none());

    nb::list prefixes;
    for (const char *prefix : kKnownPrefixes)
        prefixes.append(prefix);
    m.attr("_KNOWN_WIDGET_PREFIXES") = nb::tuple(prefixes);
    m.attr("_RUNTIME_COMPOUNDS") = zk::checked(PyFrozenSet_New(nullptr));
    m.attr("_schema_validators") = nb::none();
}
