// zornkit.toolkit_driver: the bench's engine class. TkJsonEngine is the engine
// plug-in's class with its merge, snapshot, key-set, component-snapshot, page
// change and business hooks routed to the functions of action_driver. Without
// the plug-in it is built on a plain base and offers only those operations.
#include "core/core.h"
#include "core/rawcall.h"

namespace nb = nanobind;

namespace {

constexpr const char *kModule = "zornkit.toolkit_driver";
// The action_driver functions bound into this module at load, looked up at the
// call like any module global.
constexpr zk::ModuleState bound{kModule};

nb::object check_result(nb::object result, const char *op, bool frozenset_wanted) {
    if (frozenset_wanted) {
        if (!PyFrozenSet_Check(result.ptr()))
            zk::raise_type_error({op, " must return a frozenset, not ", zk::type_text(result)});
    } else if (!result.is_none() && !PyDict_Check(result.ptr())) {
        zk::raise_type_error({op, " must return a dict or None, not ", zk::type_text(result)});
    }
    return result;
}

// ---- the six operations (self first) --------------------------------------------

nb::object layout_component_keys(nb::handle self) {
    return check_result(bound("action_driver_keys")(self), "_layout_component_keys", true);
}

nb::object snapshot_components(nb::handle self) {
    return check_result(bound("layout_snapshot_components")(self), "_snapshot_components", false);
}

// merge_components(self, **values): a plain method descriptor, so a merge may
// carry any number of keys and no positional argument.
PyObject *merge_components(PyObject *self, PyObject *args, PyObject *kwargs) {
    return zk::guarded([&]() -> nb::object {
        if (PyTuple_Size(args) != 0)
            zk::raise_type_error("merge_components() takes no positional arguments");
        nb::object call_args = nb::make_tuple(nb::handle(self));
        zk::checked(PyObject_Call(bound("layout_merge_components").ptr(), call_args.ptr(), kwargs));
        return nb::none();
    });
}

PyMethodDef merge_def = {"merge_components", (PyCFunction) (void (*)(void)) merge_components,
                         METH_VARARGS | METH_KEYWORDS,
                         "merge_components(self, /, **values)\n--\n\n"
                         "Merge component values through the screen spec's whitelist."};

void go_to(nb::handle self, nb::handle page_id, nb::handle clear_form) {
    zk::require_str(page_id, "page_id");
    bound("layout_goto")(self, page_id, nb::arg("clear_form") = zk::truthy(clear_form));
}

void action_business(nb::handle self, nb::handle spec) {
    zk::require_dict(spec, "spec");
    bound("layout_action_business")(self, spec);
}

nb::object snapshot(nb::handle self) {
    // super(TkJsonEngine, self).snapshot(): the next class in the instance's order.
    nb::object cls = bound("TkJsonEngine");
    nb::object parent = zk::module_attr("builtins", "super")(cls, self);
    nb::object base_snapshot = parent.attr("snapshot")();
    return check_result(bound("enrich_snapshot")(base_snapshot, self), "snapshot", false);
}

// The plug-in's engine class, or object when the plug-in cannot be imported.
nb::object plugin_base() {
    PyObject *module = PyImport_ImportModule("zorn_app_plugin.toolkit_driver");
    if (!module) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError))
            zk::rethrow();
        PyErr_Clear();
        return nb::borrow((PyObject *) &PyBaseObject_Type);
    }
    nb::object plugin = nb::steal(module);
    PyObject *cls = PyObject_GetAttrString(plugin.ptr(), "TkJsonEngine");
    if (!cls) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            zk::rethrow();
        PyErr_Clear();
        return nb::borrow((PyObject *) &PyBaseObject_Type);
    }
    return nb::steal(cls);
}

}  // namespace

// Public names, in this order: the six action_driver functions, the base class,
// the engine class.
NB_MODULE(toolkit_driver, m) {
    nb::object driver = zk::import_module("zornkit.action_driver");
    for (const char *name : {"enrich_snapshot", "layout_action_business", "action_driver_keys", "layout_goto",
                             "layout_merge_components", "layout_snapshot_components"})
        m.attr(name) = driver.attr(name);

    nb::object base = plugin_base();
    m.attr("_PluginTkJsonEngine") = base;

    // A nanobind class cannot derive from a Python class, so the engine class is
    // made by type() with the operations as method functions.
    nb::dict ns;
    ns["__module__"] = kModule;
    ns["__qualname__"] = "TkJsonEngine";
    ns["__doc__"] = "The plug-in's engine with merges, snapshots, page changes and business submissions "
                    "following the screen spec.";
    ns["_layout_component_keys"] =
        nb::cpp_function(&layout_component_keys, nb::is_method(), nb::name("_layout_component_keys"));
    ns["_snapshot_components"] =
        nb::cpp_function(&snapshot_components, nb::is_method(), nb::name("_snapshot_components"));
    ns["merge_components"] = nb::none();  // keeps its place; the descriptor needs the class

    ns["_goto"] = nb::cpp_function(&go_to, nb::is_method(), nb::name("_goto"), nb::arg("page_id").none(),
                                   nb::kw_only(), nb::arg("clear_form").none() = false);
    ns["_action_business"] =
        nb::cpp_function(&action_business, nb::is_method(), nb::name("_action_business"), nb::arg("spec").none());
    ns["snapshot"] = nb::cpp_function(&snapshot, nb::is_method(), nb::name("snapshot"));

    nb::object type = nb::borrow((PyObject *) &PyType_Type);
    nb::object cls = type("TkJsonEngine", nb::make_tuple(base), ns);
    cls.attr("merge_components") = zk::checked(PyDescr_NewMethod((PyTypeObject *) cls.ptr(), &merge_def));
    m.attr("TkJsonEngine") = cls;
}
