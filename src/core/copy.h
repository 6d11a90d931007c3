// Deep copies of JSON-like documents.
#pragma once

#include "core/errors.h"

namespace zk {

// dict, list and tuple are copied; str, int, float, bool and None are shared;
// a memo keeps shared sub-objects shared and ends cycles; anything else goes
// through copy.deepcopy.
nb::object deep_copy(nb::handle value);

}  // namespace zk
