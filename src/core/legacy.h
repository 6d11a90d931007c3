// Old names of helpers whose behaviour did not change, kept only while modules
// written against them move over. TO BE REMOVED: new code must not use them.
#pragma once

#include "core/json.h"
#include "core/values.h"

namespace zk {

inline nb::object int_of_text(nb::handle value) { return to_int(value); }      // now to_int()
inline nb::object float_of_text(nb::handle value) { return to_float(value); }  // now to_float()
inline nb::str json_line(nb::handle value) { return json_text(value); }         // now json_text()

}  // namespace zk
