// Errors: Python exceptions raised from C++, and argument checks whose type
// errors name the argument. Messages are Python strings end to end.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace zk {
namespace nb = nanobind;

// One piece of a message: UTF-8 text from the source or a Python str (any text
// the interpreter holds, lone surrogates included).
class MessagePiece {
public:
    MessagePiece(const char *utf8_text);
    MessagePiece(std::string_view utf8_text);
    MessagePiece(const std::string &utf8_text) : MessagePiece(std::string_view(utf8_text)) {}
    MessagePiece(nb::handle str_value);
    MessagePiece(Py_ssize_t number);
    MessagePiece(int number) : MessagePiece((Py_ssize_t) number) {}
    nb::handle str() const { return text_; }

private:
    nb::object text_;
};
// The parts joined into one str.
nb::str message(std::initializer_list<MessagePiece> parts);

// Raise a Python exception of `type` as a C++ throw that nanobind turns back
// into the Python error at the module boundary.
[[noreturn]] void raise(PyObject *type, nb::handle message);
[[noreturn]] void raise(PyObject *type, std::initializer_list<MessagePiece> parts);
// A message fixed in the source (UTF-8); messages with any other text are
// built from parts.
[[noreturn]] void raise(PyObject *type, const char *fixed_text);
[[noreturn]] void raise_value_error(const char *fixed_text);
[[noreturn]] void raise_type_error(const char *fixed_text);
[[noreturn]] void raise_value_error(std::initializer_list<MessagePiece> parts);
[[noreturn]] void raise_type_error(std::initializer_list<MessagePiece> parts);
[[noreturn]] void raise_file_not_found(std::initializer_list<MessagePiece> parts);
[[noreturn]] void raise_key_error(nb::handle key);   // KeyError(key), as dict lookups raise it
// AttributeError "'<type>' object has no attribute '<name>'", as the
// interpreter raises it: the attribute is read from a value of that type.
[[noreturn]] void raise_no_attribute(nb::handle value, const char *name);
// Raise `type(message)` with `cause` as its __cause__ (none when `cause` is empty).
[[noreturn]] void raise_from(nb::handle type, nb::handle message, nb::handle cause);
[[noreturn]] void raise_from(nb::handle type, std::initializer_list<MessagePiece> parts, nb::handle cause);
// Re-throw the error currently set in the interpreter (after a failed C-API call).
[[noreturn]] void rethrow();
// Throw when `result` is null (a failed C-API call); steal it otherwise.
nb::object checked(PyObject *result);
// Throw when a C-API call returned -1 with an error set; the result otherwise.
inline int checked_int(int result) {
    if (result < 0)
        rethrow();
    return result;
}

// Run `fn`; an error that `skipped(e)` picks is dropped (returns false), every
// other error passes on. Returns true when `fn` finished.
template <class Skipped, class Fn>
bool skip_errors(Skipped &&skipped, Fn &&fn) {
    try {
        fn();
        return true;
    } catch (nb::python_error &e) {
        if (!skipped(static_cast<const nb::python_error &>(e)))
            throw;
        return false;
    }
}
// The error picked by its class (or a tuple of classes), as `except type:` does.
inline auto errors_of(PyObject *type) {
    return [type](const nb::python_error &e) { return e.matches(type); };
}

// ---- argument checks (type errors name the argument) --------------------
nb::str type_text(nb::handle value);   // the name of the value's type
// "<arg> must be <kind>, not <type name>"
[[noreturn]] void raise_arg_type(const char *arg, const char *kind, nb::handle got);
nb::dict require_dict(nb::handle value, const char *arg);
nb::list require_list(nb::handle value, const char *arg);
nb::str require_str(nb::handle value, const char *arg);
// A dict or None (None comes back as an empty object).
nb::object require_dict_or_none(nb::handle value, const char *arg);

// Guards one level of a recursive walk: deep or cyclic documents end in the
// interpreter's RecursionError instead of exhausting the C stack.
class RecursionGuard {
public:
    explicit RecursionGuard(const char *where) {
        if (Py_EnterRecursiveCall(where))
            rethrow();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

}  // namespace zk
