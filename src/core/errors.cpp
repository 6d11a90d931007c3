/*
 * Builds exception messages as Python str objects and throws them as nb::python_error. The raise
 * overloads end in the one taking a handle, which sets the interpreter's error first, because the
 * thrown object captures whatever error is pending. checked and rethrow turn a C-API failure that
 * has already set its error into the same throw. The argument checks sit on top and return typed,
 * owned references.
 */
#include "core/errors.h"

#include "core/text.h"

namespace zk {

MessagePiece::MessagePiece(const char *utf8_text) : text_(make_str(utf8_text)) {}
MessagePiece::MessagePiece(std::string_view utf8_text) : text_(make_str(utf8_text)) {}
// A str, subclasses included, is kept as it is; any other object is replaced by its text form, so
// None becomes "None".
MessagePiece::MessagePiece(nb::handle str_value) : text_(nb::borrow(str_value)) {
    if (!PyUnicode_Check(str_value.ptr()))
        text_ = text_form(str_value);
}
MessagePiece::MessagePiece(Py_ssize_t number) : text_(checked(PyUnicode_FromFormat("%zd", number))) {}

nb::str message(std::initializer_list<MessagePiece> parts) {
    // Starting from an empty str lets an empty list of parts give "" and the pieces join from left
    // to right.
    nb::object joined = checked(PyUnicode_FromStringAndSize("", 0));
    for (const MessagePiece &part : parts)
        joined = checked(PyUnicode_Concat(joined.ptr(), part.str().ptr()));
    return nb::steal<nb::str>(joined.release());
}

void raise(PyObject *type, nb::handle text) {
    PyErr_SetObject(type, text.ptr());
    throw nb::python_error();
}

void raise(PyObject *type, std::initializer_list<MessagePiece> parts) { raise(type, message(parts)); }
void raise(PyObject *type, const char *fixed_text) { raise(type, make_str(fixed_text)); }
void raise_value_error(const char *fixed_text) { raise(PyExc_ValueError, fixed_text); }
void raise_type_error(const char *fixed_text) { raise(PyExc_TypeError, fixed_text); }
void raise_value_error(std::initializer_list<MessagePiece> parts) { raise(PyExc_ValueError, parts); }
void raise_type_error(std::initializer_list<MessagePiece> parts) { raise(PyExc_TypeError, parts); }
void raise_file_not_found(std::initializer_list<MessagePiece> parts) { raise(PyExc_FileNotFoundError, parts); }

void raise_key_error(nb::handle key) {
    PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw nb::python_error();
}

void raise_no_attribute(nb::handle value, const char *name) {
    // The interpreter's own lookup on the value's type raises the error with
    // its own text, for a value whose type lacks the attribute.
    nb::object probe = nb::steal(PyObject_GetAttrString(value.ptr(), name));
    // A failed lookup leaves through the interpreter's own error. The raise below runs only if
    // this value does have the attribute, for example on the instance itself, and then spells out
    // the same wording.
    if (!probe.is_valid())
        rethrow();
    raise(PyExc_AttributeError, {"'", zk::type_text(value), "' object has no attribute '", name, "'"});
}

void rethrow() { throw nb::python_error(); }

void raise_from(nb::handle type, nb::handle message, nb::handle cause) {
    // The null ends the argument list. If the constructor fails, its own error is thrown instead
    // and the cause is not attached.
    nb::object exc = checked(PyObject_CallFunctionObjArgs(type.ptr(), message.ptr(), nullptr));
    if (cause.ptr())
        PyException_SetCause(exc.ptr(), nb::borrow(cause).release().ptr());  // steals
    PyErr_SetRaisedException(exc.release().ptr());                             // steals
    rethrow();
}

void raise_from(nb::handle type, std::initializer_list<MessagePiece> parts, nb::handle cause) {
    raise_from(type, message(parts), cause);
}

nb::object checked(PyObject *result) {
    // Null must come with an error already set, since rethrow captures the pending one.
    if (!result)
        rethrow();
    return nb::steal(result);
}

nb::str type_text(nb::handle value) {
    // release passes the one owned reference on to the nb::str, so it is not dropped twice.
    return nb::steal<nb::str>(checked(PyType_GetName(Py_TYPE(value.ptr()))).release());
}

void raise_arg_type(const char *arg, const char *kind, nb::handle got) {
    // For example, arg "props", kind "a dict" and a list value give "props must be a dict, not
    // list".
    raise_type_error({arg, " must be ", kind, ", not ", zk::type_text(got)});
}

nb::dict require_dict(nb::handle value, const char *arg) {
    // Dict subclasses pass. A null handle is reported as None, because the message needs a real
    // object to take the type name from.
    if (!value.ptr() || !PyDict_Check(value.ptr()))
        raise_arg_type(arg, "a dict", value.ptr() ? value : nb::none());
    return nb::borrow<nb::dict>(value);
}

nb::list require_list(nb::handle value, const char *arg) {
    if (!value.ptr() || !PyList_Check(value.ptr()))
        raise_arg_type(arg, "a list", value.ptr() ? value : nb::none());
    return nb::borrow<nb::list>(value);
}

nb::str require_str(nb::handle value, const char *arg) {
    if (!value.ptr() || !PyUnicode_Check(value.ptr()))
        raise_arg_type(arg, "a str", value.ptr() ? value : nb::none());
    return nb::borrow<nb::str>(value);
}

nb::object require_dict_or_none(nb::handle value, const char *arg) {
    // Null and None both come back as an invalid object, so an empty dict stays distinguishable
    // from no dict.
    if (!value.ptr() || value.is_none())
        return nb::object();
    if (!PyDict_Check(value.ptr()))
        raise_arg_type(arg, "a dict or None", value);
    return nb::borrow(value);
}

}  // namespace zk
