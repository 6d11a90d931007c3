#include "core/text_ops.h"

#include "core/core.h"

namespace zk {

nb::str trimmed_text(nb::handle value) {
    nb::str text = text_form(value);
    return nb::steal<nb::str>(checked(PyObject_CallMethod(text.ptr(), "strip", nullptr)).release());
}

bool starts_with(nb::handle str_value, std::string_view prefix) {
    nb::str p = make_str(prefix);
    Py_ssize_t r = PyUnicode_Tailmatch(str_value.ptr(), p.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0)
        rethrow();
    return r == 1;
}

nb::str concat(nb::handle a, nb::handle b) {
    return nb::steal<nb::str>(checked(PyUnicode_Concat(a.ptr(), b.ptr())).release());
}

bool is_dotted_name(nb::handle name) {
    if (!PyUnicode_Check(name.ptr()))
        return false;
    nb::object parts = checked(PyUnicode_Split(name.ptr(), make_str(".").ptr(), -1));
    for (nb::handle part : parts)
        if (PyUnicode_IsIdentifier(part.ptr()) != 1)
            return false;
    return true;
}

}  // namespace zk
