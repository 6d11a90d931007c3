/*
 * Runs JSON and file work through Python's own json module and open(), with using_file closing the
 * file after each read. Reading goes from path to text to json_loads; the named variant sends
 * failures to raise_naming_file, which rebuilds the two recognised error types around the file's
 * label.
 */
#include "core/json.h"

#include "core/modules.h"
#include "core/text.h"

namespace zk {
namespace {

nb::object read_all(nb::handle file) {
    return using_file(file, [](nb::handle f) { return f.attr("read")(); });
}

}  // namespace

nb::str json_text(nb::handle value) {
    nb::object text = module_attr("json", "dumps")(value, nb::arg("ensure_ascii") = false);
    return nb::steal<nb::str>(text.release());
}

nb::str json_text_indented(nb::handle value, nb::handle indent) {
    nb::object text = module_attr("json", "dumps")(value, nb::arg("ensure_ascii") = false, nb::arg("indent") = indent);
    return nb::steal<nb::str>(text.release());
}

nb::object json_loads(nb::handle text) { return module_attr("json", "loads")(text); }

nb::object read_json_file(nb::handle path) { return json_loads(read_text_file(path)); }

nb::object read_json_file_named(nb::handle path) {
    try {
        return read_json_file(path);
    } catch (nb::python_error &e) {
        raise_naming_file(e, fspath(path), path);
    }
}

// Must be called from inside a catch block, because the fallback branch uses a bare throw to pass
// on the exception being handled.
void raise_naming_file(nb::python_error &e, nb::handle label, nb::handle path) {
    nb::handle exc = e.value();
    nb::object named;
    if (nb::object decode_error = module_attr("json", "JSONDecodeError"); e.matches(decode_error))
        named = decode_error(message({label, ": ", text_form(exc.attr("msg"))}), exc.attr("doc"), exc.attr("pos"));
    else if (e.matches(PyExc_UnicodeDecodeError)) {
        named = nb::borrow(PyExc_UnicodeDecodeError)(exc.attr("encoding"), exc.attr("object"), exc.attr("start"),
                                                     exc.attr("end"),
                                                     message({text_form(exc.attr("reason")), " (", label,
                                                              " is not UTF-8 text)"}));
        named.attr("filename") = fspath(path);  // for messages that say it in their own words
    } else {
        throw;
    }
    // The cause needs a reference of its own because exc is only borrowed from e.
    PyException_SetCause(named.ptr(), nb::borrow(exc).release().ptr());  // steals
    PyErr_SetRaisedException(named.release().ptr());                       // steals
    rethrow();
}

nb::str fspath(nb::handle path) {
    nb::object p = checked(PyOS_FSPath(path.ptr()));
    // PyOS_FSPath returns str or bytes, so only bytes reach fsdecode.
    if (!PyUnicode_Check(p.ptr()))
        p = module_attr("os", "fsdecode")(p);
    return nb::steal<nb::str>(p.release());
}

nb::object read_text_file(nb::handle path) {
    return read_all(module_attr("builtins", "open")(path, "r", nb::arg("encoding") = "utf-8"));
}

// An empty newline argument turns translation off: "\r\n" stays two characters here, while
// read_text_file yields "\n".
nb::object read_text_file_as_written(nb::handle path) {
    return read_all(
        module_attr("builtins", "open")(path, "r", nb::arg("encoding") = "utf-8", nb::arg("newline") = ""));
}

}  // namespace zk
