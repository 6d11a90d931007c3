// Old names kept only while the modules that still use them move to the new
// API (socket_console, ws_client). TO BE REMOVED: new code must not use them.
#pragma once

#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"
#include "core/values.h"
#include "core/walk.h"

#include <string>
#include <string_view>

namespace zk {

// Borrowed dict look-up; use lookup() (owned) or lookup_borrowed().
inline nb::handle get(nb::handle dict, const char *key) { return lookup_borrowed(dict, key); }
inline nb::handle get(nb::handle dict, nb::handle key) { return lookup_borrowed(dict, key); }
// UTF-8 forms; use text_form(), type_text() and message parts instead.
inline std::string type_name(nb::handle value) { return utf8(type_text(value)); }
inline std::string text(nb::handle value) { return utf8(text_form(value)); }
inline std::string quoted(nb::handle value) { return utf8(quoted_form(value)); }
// UTF-8 messages; use the Part-list overloads.
[[noreturn]] inline void raise(PyObject *type, std::string_view utf8_message) { raise(type, make_str(utf8_message)); }
[[noreturn]] inline void raise_value_error(std::string_view m) { raise(PyExc_ValueError, m); }
[[noreturn]] inline void raise_type_error(std::string_view m) { raise(PyExc_TypeError, m); }
[[noreturn]] inline void raise_file_not_found(std::string_view m) { raise(PyExc_FileNotFoundError, m); }
// Old names of the number and JSON helpers.
inline nb::object int_of_text(nb::handle value) { return to_int(value); }
inline nb::object float_of_text(nb::handle value) { return to_float(value); }
inline std::string json_dumps(nb::handle value) { return utf8(json_text(value)); }
inline nb::str json_line(nb::handle value) { return json_text(value); }
inline nb::object read_text_file(nb::handle path, bool keep_newlines) {
    return keep_newlines ? read_text_file_as_written(path) : read_text_file(path);
}

}  // namespace zk
