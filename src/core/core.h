// Shared helpers of every zornkit module: Python value forms, errors, call-time
// imports, module state, deep copies and JSON files. Every Python semantic comes
// from CPython itself; nothing here re-implements it by hand.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

namespace zk {
namespace nb = nanobind;

// ---- errors -------------------------------------------------------------
// Raise a Python exception of `type` with `message` (UTF-8) as a C++ throw that
// nanobind turns back into the Python error at the module boundary.
[[noreturn]] void raise(PyObject *type, std::string_view message);
[[noreturn]] void raise_value_error(std::string_view message);
[[noreturn]] void raise_type_error(std::string_view message);
[[noreturn]] void raise_key_error(nb::handle key);
[[noreturn]] void raise_file_not_found(std::string_view message);
// Re-throw the error currently set in the interpreter (after a failed C-API call).
[[noreturn]] void rethrow();
// Throw when `result` is null (a failed C-API call); steal it otherwise.
nb::object checked(PyObject *result);

// ---- argument checks (type errors name the argument) --------------------
// "<arg> must be <kind>, not <type name>"
[[noreturn]] void raise_arg_type(const char *arg, const char *kind, nb::handle got);
nb::dict require_dict(nb::handle value, const char *arg);
nb::list require_list(nb::handle value, const char *arg);
nb::str require_str(nb::handle value, const char *arg);
// A dict or None (None comes back as an empty handle).
nb::object require_dict_or_none(nb::handle value, const char *arg);
std::string type_name(nb::handle value);

// ---- value forms --------------------------------------------------------
nb::str text_form(nb::handle value);            // str(value)
std::string text(nb::handle value);             // str(value) as UTF-8
std::string quoted(nb::handle value);           // repr() of a str, str() of anything else
bool truthy(nb::handle value);                  // bool(value)
bool is_empty(nb::handle value);                // missing (null handle), None, or falsy
nb::object int_of_text(nb::handle value);       // int(value): Python's parsing, exact for big ints
nb::object float_of_text(nb::handle value);     // float(value)
std::string utf8(nb::handle str_value);         // UTF-8 bytes of a str
nb::str make_str(std::string_view utf8_text);
bool is_true_literal(nb::handle value);         // the JSON value true (the bool object itself)
bool is_false_literal(nb::handle value);

// ---- dict access ----------------------------------------------------------
// Borrowed lookup without raising; an empty handle when missing.
nb::handle get(nb::handle dict, const char *key);
nb::handle get(nb::handle dict, nb::handle key);
// Text form of dict[key], or `fallback` when missing.
std::string text_of_key(nb::handle dict, const char *key, std::string_view fallback = "");

// ---- imports and module state ---------------------------------------------
// Import a module by its full dotted name at the moment of the call.
nb::object import_module(const char *name);
// `zornkit.<name>` looked up at the call, so tests can replace it in sys.modules.
nb::object sibling(const char *name);
// Like sibling(), but an empty object when that very module is missing
// (ModuleNotFoundError naming it); every other error propagates.
nb::object optional_sibling(const char *name);
nb::object optional_module(const char *name);
// Read/write a module-level attribute of the named module, fresh at each use.
nb::object module_attr(const char *module, const char *name);
void set_module_attr(const char *module, const char *name, nb::handle value);

// Module-level state of one module, read and written fresh at each use.
struct ModuleState {
    const char *module;
    nb::object operator()(const char *name) const { return module_attr(module, name); }
    void set(const char *name, nb::handle value) const { set_module_attr(module, name, value); }
};

// Guards one level of a recursive walk: deep or cyclic documents end in the
// interpreter's RecursionError instead of exhausting the C stack.
class RecursionGuard {
public:
    explicit RecursionGuard(const char *where) {
        if (Py_EnterRecursiveCall(where))
            rethrow();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

// ---- copies ---------------------------------------------------------------
// Deep copy of a JSON-like document: dict, list and tuple are copied; str, int,
// float, bool and None are shared; a memo keeps shared sub-objects shared and
// ends cycles; anything else goes through copy.deepcopy.
nb::object deep_copy(nb::handle value);

// Pauses the cyclic garbage collector while a large acyclic document is built
// (when it was running): every few hundred new containers would otherwise
// start a collection that walks the growing tree and the previous one.
// Restored on exit, whatever happens.
class GcPause {
public:
    GcPause() : was_enabled_(PyGC_Disable() == 1) {}
    ~GcPause() {
        if (was_enabled_)
            PyGC_Enable();
    }
    GcPause(const GcPause &) = delete;
    GcPause &operator=(const GcPause &) = delete;

private:
    bool was_enabled_;
};

// ---- JSON -------------------------------------------------------------------
nb::object json_loads(nb::handle text);
// The whole UTF-8 text of a file; newlines translated unless `keep_newlines`.
nb::object read_text_file(nb::handle path, bool keep_newlines = false);
nb::object read_json_file(nb::handle path);     // UTF-8 text, one JSON document
std::string json_dumps(nb::handle value);       // json.dumps(value, ensure_ascii=False)
nb::str fspath(nb::handle path);                // os.fspath() as str

}  // namespace zk
