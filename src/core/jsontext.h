// JSON text of documents as the clients write it on the wire and in logs.
#pragma once

#include <nanobind/nanobind.h>

namespace zk {
namespace nb = nanobind;

// One-line JSON text: members in their own order, ", " and ": " as separators,
// non-ASCII characters as themselves (json.dumps with ensure_ascii=False).
// Kept as a str, so any text the interpreter holds reaches the caller unchanged.
nb::str json_line(nb::handle value);

}  // namespace zk
