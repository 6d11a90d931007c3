// Imports and module state: modules looked up at the call (so tests can
// replace them in sys.modules) and module-level state read fresh at each use.
#pragma once

#include "core/errors.h"
#include "core/keys.h"

#include <string>
#include <utility>

namespace zk {

// Import a module by its full dotted name at the moment of the call.
nb::object import_module(KeyName name);
nb::object import_module(nb::handle name);  // name: a str
// `zornkit.<name>` looked up at the call; a literal name's str is made once.
template <std::size_t N>
nb::object sibling(const char (&name)[N]) { return import_module(sibling_key(name)); }
template <std::size_t N>
nb::object sibling(char (&)[N]) = delete;
template <typename P, detail::if_c_string<P> = 0>
nb::object sibling(P name) { return import_module((std::string("zornkit.") + name).c_str()); }
// Like import_module()/sibling(), but an empty object when that very module is
// missing (ModuleNotFoundError naming it); every other error propagates.
nb::object optional_module(KeyName name);
nb::object optional_module(nb::handle name);  // name: a str
template <std::size_t N>
nb::object optional_sibling(const char (&name)[N]) { return optional_module(sibling_key(name)); }
template <std::size_t N>
nb::object optional_sibling(char (&)[N]) = delete;
template <typename P, detail::if_c_string<P> = 0>
nb::object optional_sibling(P name) { return optional_module((std::string("zornkit.") + name).c_str()); }
// module.<name> (a str), or an empty object when the module has no such
// member. A plain module's own dict is read first: no attribute of the module
// type shadows a public name, and no AttributeError is made for a miss there.
nb::object module_member(nb::handle module, nb::handle name);
// module.<name> read the same way, with getattr's own AttributeError when missing.
nb::object module_attr_of(nb::handle module, nb::handle name);
// Read/write a module-level attribute of the named module, fresh at each use.
nb::object module_attr(KeyName module, KeyName name);
void set_module_attr(const char *module, const char *name, nb::handle value);
// os.path.<fn>, looked up at the call.
nb::object os_path(const char *fn);
// The module attribute `name` made by `make()` at its first use, then kept in
// the module; for a value whose making imports a module that is slow to load.
// It is still listed by dir(module). Gives the module __getattr__ and __dir__.
void lazy_module_attr(nb::module_ &module, const char *name, nb::object (*make)());

// Module-level state of one module, read and written fresh at each use. Each
// module spells it once: `constexpr zk::ModuleState state{kModule};`, then
// `state("_name")`, `state.set("_name", v)`, `state.cached("_cache", build)`.
struct ModuleState {
    const char *module;  // a literal: its str is made once (static_key)
    nb::object operator()(KeyName name) const { return module_attr_of(import_module(static_key(module)), name.handle()); }
    void set(const char *name, nb::handle value) const {
        checked_int(PyObject_SetAttrString(import_module(static_key(module)).ptr(), name, value.ptr()));
    }
    // The module attribute `name`, built by `build()` and stored there while it
    // is None: a cache that tests and reloads drop by setting it to None.
    template <std::size_t N, class Build>
    nb::object cached(const char (&name)[N], Build &&build) const {
        nb::object held = (*this)(name);
        if (!held.is_none())
            return held;
        nb::object made = build();
        set(name, made);
        return made;
    }
};

}  // namespace zk
