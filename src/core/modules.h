// Imports and module state: modules looked up at the call (so tests can
// replace them in sys.modules) and module-level state read fresh at each use.
#pragma once

#include "core/errors.h"

namespace zk {

// Import a module by its full dotted name at the moment of the call.
nb::object import_module(const char *name);
// `zornkit.<name>` looked up at the call.
nb::object sibling(const char *name);
// Like import_module()/sibling(), but an empty object when that very module is
// missing (ModuleNotFoundError naming it); every other error propagates.
nb::object optional_module(const char *name);
nb::object optional_sibling(const char *name);
// Read/write a module-level attribute of the named module, fresh at each use.
nb::object module_attr(const char *module, const char *name);
void set_module_attr(const char *module, const char *name, nb::handle value);
// os.path.<fn>, looked up at the call.
nb::object os_path(const char *fn);

// Module-level state of one module, read and written fresh at each use.
struct ModuleState {
    const char *module;
    nb::object operator()(const char *name) const { return module_attr(module, name); }
    void set(const char *name, nb::handle value) const { set_module_attr(module, name, value); }
};

}  // namespace zk
