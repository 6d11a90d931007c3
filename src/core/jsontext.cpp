/*
 * Passes a value to Python's json.dumps and returns the one-line str.
 */
#include "core/jsontext.h"

#include "core/core.h"

namespace zk {

nb::str json_line(nb::handle value) {
    nb::object text = module_attr("json", "dumps")(value, nb::arg("ensure_ascii") = false);
    return nb::borrow<nb::str>(text);
}

}  // namespace zk
