#include "core/replace_file.h"


namespace zk {

namespace {

// Temporary names: prefix, tempfile's eight random characters, suffix.
nb::str temporary_prefix(nb::handle target) { return nb::borrow<nb::str>(concat(nb::str("."), target.attr("name"))); }
constexpr const char *kTemporarySuffix = ".tmp";

}  // namespace

void remove_stale_temporaries(nb::handle target_arg, double min_age_seconds) {
    nb::object target = module_attr("pathlib", "Path")(target_arg);
    nb::object re = import_module("re");
    nb::object pattern = re.attr("compile")(
        message({re.attr("escape")(temporary_prefix(target)), "[a-z0-9_]{8}", re.attr("escape")(kTemporarySuffix)}));
    double now = nb::cast<double>(module_attr("time", "time")());
    drop_errors([&] {
        nb::object entries = module_attr("os", "scandir")(target.attr("parent"));
        nb::object close = entries.attr("close");
        drop_errors([&] {
            for_each_item(entries, [&](nb::handle entry) {
                if (pattern.attr("fullmatch")(entry.attr("name")).is_none() ||
                    !truthy(entry.attr("is_file")(nb::arg("follow_symlinks") = false)))
                    return;
                double mtime = nb::cast<double>(entry.attr("stat")(nb::arg("follow_symlinks") = false).attr("st_mtime"));
                if (now - mtime >= min_age_seconds)
                    drop_errors([&] { module_attr("os", "unlink")(entry.attr("path")); });
            });
        });
        close();
    });
}

nb::object link_end(nb::handle target_arg) {
    nb::object target = module_attr("pathlib", "Path")(target_arg);
    if (!truthy(target.attr("is_symlink")()))
        return target;
    nb::object end = module_attr("pathlib", "Path")(module_attr("os.path", "realpath")(target));
    // realpath stops at a loop and gives back a link.
    if (truthy(end.attr("is_symlink")())) {
        nb::object eloop = module_attr("errno", "ELOOP");
        nb::object error = nb::handle(PyExc_OSError)(eloop, module_attr("os", "strerror")(eloop), target);
        PyErr_SetObject(PyExc_OSError, error.ptr());
        rethrow();
    }
    return end;
}

void replace_file(nb::handle target_arg, nb::handle data) {
    nb::object target = module_attr("pathlib", "Path")(target_arg);
    nb::object os = import_module("os");
    nb::object made = module_attr("tempfile", "mkstemp")(nb::arg("dir") = target.attr("parent"),
                                                         nb::arg("prefix") = temporary_prefix(target),
                                                         nb::arg("suffix") = kTemporarySuffix);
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
        // The failed step's error is the one to report, unless the clean-up is interrupted.
        drop_errors([&] { os.attr("unlink")(tmp); });
        throw;
    }
}

}  // namespace zk
