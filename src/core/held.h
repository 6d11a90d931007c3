// Values held across calls into Python. bool(), str(), comparisons and
// sibling modules may run any code, which can drop a value from its container
// while native code still only borrows it.
#pragma once

#include "core/core.h"

namespace zk {

// str(value) when the value is present and counts as non-empty, else
// `fallback`; the value is held across its own bool().
nb::str text_unless_empty(nb::handle value, nb::str fallback);
nb::str text_unless_empty(nb::handle value, const char *fallback = "");

}  // namespace zk
