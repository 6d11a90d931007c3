/*
 * Copies a list into a new tuple that owns its items.
 */
#include "core/snapshot.h"

namespace zk {

nb::tuple items_of(nb::handle list) { return nb::steal<nb::tuple>(checked(PyList_AsTuple(list.ptr())).release()); }

}  // namespace zk
