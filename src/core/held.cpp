/*
 * Takes its own reference before testing emptiness, so the value is still alive when text_form
 * reads it.
 */
#include "core/held.h"

namespace zk {

nb::str text_unless_empty(nb::handle value, nb::str fallback) {
    nb::object held = nb::borrow(value);
    return is_empty(held) ? fallback : text_form(held);
}

nb::str text_unless_empty(nb::handle value, const char *fallback) {
    return text_unless_empty(value, make_str(fallback));
}

}  // namespace zk
