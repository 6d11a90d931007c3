// JSON text and files: the interpreter's json module and file objects, so text
// stays a Python str from the file to the caller.
#pragma once

#include "core/errors.h"

namespace zk {

// json.dumps(value, ensure_ascii=False): members in their own order, ", " and
// ": " as separators, non-ASCII characters as themselves.
nb::str json_text(nb::handle value);
// json.dumps(value, ensure_ascii=False, indent=indent): the multi-line form.
nb::str json_text_indented(nb::handle value, nb::handle indent);
nb::object json_loads(nb::handle text);
nb::object read_json_file(nb::handle path);     // UTF-8 text, one JSON document
// read_json_file, whose syntax and decoding errors (of the same types) name the
// file in their one-line text, for messages that must say which file is wrong.
nb::object read_json_file_named(nb::handle path);
// The error `e` (being handled) raised again when it is a JSON syntax or UTF-8
// decoding error of the file at `path`: of the same type, its one-line text
// headed by `label` (the file, and what it was read for), `e` as its cause.
// Any other error is raised again as it is.
[[noreturn]] void raise_naming_file(nb::python_error &e, nb::handle label, nb::handle path);

// os.fspath() as str (bytes paths decoded as os.fsdecode does).
nb::str fspath(nb::handle path);
// fn(file) on an open file object, which is closed afterwards on every path,
// errors included; fn's result.
template <class Fn>
nb::object using_file(nb::handle file, Fn &&fn) {
    nb::object result;
    try {
        result = fn(file);
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return result;
}
// The whole UTF-8 text of a file, newlines translated.
nb::object read_text_file(nb::handle path);
// The whole UTF-8 text of a file, newlines kept as written.
nb::object read_text_file_as_written(nb::handle path);

}  // namespace zk
