// zornkit.view_rules: the policy flags (built-in defaults overridden by the
// spec's view_rules and chrome.view_rules) and the key-pattern test that keeps
// chosen component keys from being written back to widgets.
#include "core/core.h"
#include "specdoc/specdoc.h"

namespace nb = nanobind;

namespace {

constexpr const char *kModule = "zornkit.view_rules";
constexpr zk::ModuleState state{kModule};

// Copy every entry of `source` into `into` when `source` is a dict.
void overlay(nb::handle into, nb::handle source) {
    if (!source.ptr() || !PyDict_Check(source.ptr()))
        return;
    if (PyDict_Update(into.ptr(), source.ptr()) < 0)
        zk::rethrow();
}

// True when `key` matches one pattern: blank patterns match nothing, a final
// "*" makes a prefix, anything else must be equal (inner asterisks included).
bool pattern_matches(nb::handle key, nb::handle pattern) {
    nb::object text = zk::text_form(pattern).attr("strip")();
    Py_ssize_t n = PyUnicode_GetLength(text.ptr());
    if (n == 0)
        return false;
    if (PyUnicode_ReadChar(text.ptr(), n - 1) == '*') {
        nb::object prefix = zk::checked(PyUnicode_Substring(text.ptr(), 0, n - 1));
        return zk::starts_with(key, prefix);
    }
    return zk::equal(key, text);
}

}  // namespace

// ---- public functions ---------------------------------------------------------

nb::dict get_view_rules(nb::handle layout_arg) {
    nb::object layout = zk::require_dict_or_none(layout_arg, "layout");
    if (!layout.is_valid())
        layout = zk::sibling("spec_setup").attr("get_screen_spec")();
    nb::dict result = nb::borrow<nb::dict>(zk::checked(PyDict_Copy(state("_DEFAULT").ptr())));
    overlay(result, zk::lookup(layout, "view_rules"));
    nb::object chrome = zk::lookup(layout, "chrome");
    if (chrome.ptr() && PyDict_Check(chrome.ptr()))
        overlay(result, zk::lookup(chrome, "view_rules"));
    return result;
}

bool key_matches_patterns(nb::handle key, nb::handle patterns) {
    zk::require_str(key, "key");
    nb::object it = zk::checked(PyObject_GetIter(patterns.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object pattern = nb::steal(raw);
        if (pattern_matches(key, pattern))
            return true;
    }
    if (PyErr_Occurred())
        zk::rethrow();
    return false;
}

bool should_preserve_on_apply(nb::handle key, nb::handle policy_arg) {
    zk::require_str(key, "key");
    nb::object policy = zk::require_dict_or_none(policy_arg, "policy");
    if (!policy.is_valid())
        policy = get_view_rules(nb::none());
    nb::object patterns = zk::lookup(policy, "preserve_components_on_apply");
    if (zk::is_empty(patterns))
        return false;  // counts as an empty tuple
    if (!PyList_Check(patterns.ptr()) && !PyTuple_Check(patterns.ptr()))
        return false;
    return key_matches_patterns(key, patterns);
}

// Public names, in this order: the defaults, the flags, the pattern test, the
// preserve test.
NB_MODULE(view_rules, m) {
    nb::dict defaults;
    defaults["flush_vars_before_press"] = true;
    defaults["preserve_components_on_apply"] = nb::list();
    defaults["skip_on_enter_same_page"] = true;
    defaults["skip_goto_on_business_success"] = true;
    defaults["apply_scope"] = "all";
    defaults["apply_notebook_tab_only"] = false;
    m.attr("_DEFAULT") = defaults;

    m.def("get_view_rules", &get_view_rules, nb::arg("layout") = nb::none(),
          "Policy flags: the defaults, then the spec's view_rules, then chrome.view_rules.");
    m.def("key_matches_patterns", &key_matches_patterns, nb::arg("key").none(), nb::arg("patterns").none(),
          "Whether the key matches one of the key patterns (a final '*' makes a prefix).");
    m.def("should_preserve_on_apply", &should_preserve_on_apply, nb::arg("key").none(), nb::arg("policy") = nb::none(),
          "Whether applying a snapshot leaves this component key untouched.");
}
