// Reading chrome documents the way the window shell's Python callers would:
// `value.get(key, fallback)` on whatever the document holds (a map answers
// directly, anything else raises the interpreter's own AttributeError), the
// "false-like counts as empty map" rule, and the mounting of node lists.
#pragma once

#include "core/core.h"

namespace zk::guidoc {

// obj.get(key, fallback): a dict is read directly, any other value through its
// own `get` attribute (so a list fails with AttributeError, as in Python).
// An empty `fallback` handle gives an empty object when the key is missing.
nb::object doc_get(nb::handle obj, const char *key, nb::handle fallback);
nb::object doc_get(nb::handle obj, const char *key);  // fallback None
// obj.get(key) or {}: a missing or false-like value gives a new empty dict.
nb::object doc_map(nb::handle obj, const char *key);

// str(obj.get(key, fallback)) as the value of a Tk option; None when the value
// is null, so the option is left out and Tk's own default applies.
nb::object doc_option_text(nb::handle obj, const char *key, nb::handle fallback);

// int(obj.get(key, fallback)).
nb::object doc_int(nb::handle obj, const char *key, long fallback);

// mount(gui, parent, node, comp) for every map of `nodes`, in order (the
// caller passes widget_assembly's mount_widget); other entries are passed over
// without a message.
void mount_map_nodes(nb::handle mount, nb::handle gui, nb::handle parent, nb::handle nodes, nb::handle comp);


}  // namespace zk::guidoc
