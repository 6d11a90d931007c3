// Stable views of containers for loops that call back into Python. str(),
// comparisons and sibling modules may run any code, which can shrink a list
// or drop its items under a loop that only borrows them.
#pragma once

#include "core/core.h"

namespace zk {

// The items of a list as they stand now, each held by a strong reference.
nb::tuple items_of(nb::handle list);

}  // namespace zk
