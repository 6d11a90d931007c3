// zornkit.terminal_rules: the `input` section of a screen spec (the terminal and
// engine conventions that programs sharing one spec agree on), handed out as a
// new object one level deep; its entries are not interpreted here.
#include "core/core.h"
#include "specdoc/specdoc.h"

namespace nb = nanobind;

nb::dict input_rules_from_dict(nb::handle layout) {
    zk::require_dict(layout, "layout");
    nb::object section = zk::lookup(layout, "input");
    if (section.ptr() && PyDict_Check(section.ptr()))
        return nb::steal<nb::dict>(zk::checked(PyDict_Copy(section.ptr())).release());
    return nb::dict();
}

nb::dict load_input_rules_from_path(nb::handle path) {
    if (!PyUnicode_Check(path.ptr()) && !PyObject_HasAttrString(path.ptr(), "__fspath__"))
        zk::raise_arg_type("path", "a str or os.PathLike", path);
    nb::str file = zk::fspath(path);
    // Read as written: none of the loader's steps runs and the current spec stays.
    if (!zk::truthy(zk::os_path("isfile")(file)))
        return nb::dict();
    nb::object doc = zk::read_json_file(file);
    if (!PyDict_Check(doc.ptr()))
        return nb::dict();
    return input_rules_from_dict(doc);
}

nb::dict load_input_rules() { return input_rules_from_dict(zk::sibling("spec_setup").attr("get_screen_spec")()); }

// Public names, in this order: from a document, from a file, from the current spec.
NB_MODULE(terminal_rules, m) {
    m.def("input_rules_from_dict", &input_rules_from_dict, nb::arg("layout").none(),
          "A new object holding the entries of the spec's input section (empty when it is not an object).");
    m.def("load_input_rules_from_path", &load_input_rules_from_path, nb::arg("path").none(),
          "The input rules of the JSON document in a file, read as written; empty when there is no such file.");
    m.def("load_input_rules", &load_input_rules, "The input rules of the current screen spec.");
}
