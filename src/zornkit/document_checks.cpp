// zornkit.document_checks: the last step of the load pipeline. A structure check
// of the expanded spec (pages, page ids, widget types at every depth) and an
// optional check against the JSON Schema beside the modules.
#include "core/core.h"

#include <initializer_list>
#include <string>

namespace nb = nanobind;

namespace {

constexpr const char *kModule = "zornkit.document_checks";
constexpr const char *kKnownPrefixes[] = {"tk.", "ttk.", "layout.", "preset.", "intro."};
constexpr const char *kCompoundPrefix = "compound.";
constexpr size_t kMaxReported = 20;

void append(nb::list errors, std::initializer_list<zk::Part> parts) { errors.append(zk::message(parts)); }

// Composite types that may stay in a loaded spec; none may.
bool is_runtime_compound(nb::handle) { return false; }

// A node's path is `base` (a str: it may hold document text) followed by
// `suffix`, the indices walked below it.
void check_widget_impl(nb::handle node, nb::handle base, const std::string &suffix, nb::list errors) {
    nb::object widget = zk::lookup(node, "widget");
    nb::str type = widget.ptr() ? zk::trimmed_text(widget) : zk::make_str("");
    if (PyUnicode_GetLength(type.ptr()) == 0) {
        append(errors, {base, suffix, ": 缺少 widget"});
        return;
    }
    if (zk::starts_with(type, kCompoundPrefix)) {
        if (!is_runtime_compound(type))
            append(errors, {base, suffix, ": compound 类型 ", zk::quoted_form(type),
                            " 应在加载期展开；若仍出现请检查 composite_unfolding"});
        return;
    }
    for (const char *prefix : kKnownPrefixes)
        if (zk::starts_with(type, prefix))
            return;
    append(errors, {base, suffix, ": 未知 widget 类型 ", zk::quoted_form(type)});
}

// `base` + `path` name the list being walked; each node's own path is
// appended in place and cut back afterwards, so the walk builds no string per node.
void walk_widgets_into(nb::list nodes, nb::handle base, std::string &path, nb::list errors) {
    zk::RecursionGuard guard(" while checking widget nodes");
    Py_ssize_t index = 0;
    zk::for_each_in_list(nodes, [&](nb::handle node) {
        if (PyDict_Check(node.ptr())) {
            size_t mark = path.size();
            path += '[';
            path += std::to_string(index);
            path += ']';
            check_widget_impl(node, base, path, errors);
            nb::object children = zk::lookup(node, "children");
            if (children.ptr() && PyList_Check(children.ptr())) {
                path += ".children";
                walk_widgets_into(nb::borrow<nb::list>(children), base, path, errors);
            }
            path.resize(mark);
        }
        ++index;
    });
}

void walk_widgets_impl(nb::list nodes, nb::handle base, nb::list errors) {
    std::string path;
    walk_widgets_into(nodes, base, path, errors);
}

// The widgets list of an object, or an empty handle.
nb::object widget_list(nb::handle holder) {
    nb::object widgets = zk::lookup(holder, "widgets");
    return widgets.ptr() && PyList_Check(widgets.ptr()) ? widgets : nb::object();
}

nb::object schema_file() {
    nb::object file = zk::module_attr(kModule, "__file__");
    nb::object os_path = zk::import_module("os.path");
    nb::object dir = os_path.attr("dirname")(os_path.attr("realpath")(file));
    return os_path.attr("join")(dir, "schemas", "screen_spec.schema.json");
}

// The validator library is optional: when it cannot be imported, whether it is
// absent or one of its own dependencies is, the schema check is skipped.
bool validator_available() {
    try {
        zk::import_module("jsonschema");
        return true;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError))
            throw;
        return false;
    }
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
    if (!validator_available())
        return errors;
    nb::object path = schema_file();
    if (!zk::truthy(zk::module_attr("os.path", "isfile")(path)))
        return errors;
    nb::object schema = zk::read_json_file(path);
    // The validator the schema names (its $schema), checked first so a broken
    // schema fails the load; then stop at the first violation instead of
    // collecting and ranking every one of them.
    nb::object validator_class = zk::import_module("jsonschema.validators").attr("validator_for")(schema);
    validator_class.attr("check_schema")(schema);
    nb::object violations = nb::iter(validator_class(schema).attr("iter_errors")(layout));
    PyObject *first = PyIter_Next(violations.ptr());
    if (!first && PyErr_Occurred())
        zk::rethrow();
    if (first)
        errors.append(zk::text_form(nb::steal(first).attr("message")));
    return errors;
}

void validate_layout_or_raise(nb::handle layout) {
    nb::list problems = validate_layout_structure(layout);
    zk::for_each_item(validate_layout_schema(layout), [&](nb::handle problem) { problems.append(problem); });
    size_t count = (size_t) PyList_Size(problems.ptr());
    if (count == 0)
        return;
    nb::list lines;
    lines.append(nb::str("screen_spec.json 校验失败:"));
    for (size_t k = 0; k < count && k < kMaxReported; ++k)
        lines.append(zk::text_form(problems[k]));
    zk::raise(PyExc_ValueError, zk::make_str("\n  - ").attr("join")(lines));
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
    check_widget_impl(node, p, std::string(), e);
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
}
