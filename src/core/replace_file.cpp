#include "core/replace_file.h"


namespace zk {

void replace_file(nb::handle target_arg, nb::handle data) {
    nb::object target = module_attr("pathlib", "Path")(target_arg);
    nb::object os = import_module("os");
    nb::object made = module_attr("tempfile", "mkstemp")(
        nb::arg("dir") = target.attr("parent"), nb::arg("prefix") = concat(nb::str("."), target.attr("name")),
        nb::arg("suffix") = ".tmp");
    nb::object fd = made[0], tmp = made[1];
    try {
        nb::object file;
        try {
            file = module_attr("builtins", "open")(fd, "wb");
        } catch (const nb::python_error &) {
            os.attr("close")(fd);
            throw;
        }
        using_file(file, [&](nb::handle f) { return f.attr("write")(data); });
        nb::object mode = nb::int_(0644);
        nb::object stat = import_module("stat");
        skip_errors(errors_of(PyExc_FileNotFoundError), [&] {
            nb::object st_mode = os.attr("lstat")(target).attr("st_mode");
            if (truthy(stat.attr("S_ISREG")(st_mode)))
                mode = stat.attr("S_IMODE")(st_mode);
        });
        os.attr("chmod")(tmp, mode);
        os.attr("replace")(tmp, target);
    } catch (...) {
        try {
            os.attr("unlink")(tmp);
        } catch (const nb::python_error &) {
            // the failed step's error is the one to report
        }
        throw;
    }
}

}  // namespace zk
