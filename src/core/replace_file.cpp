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

namespace {

// The open file object of the descriptor `fd`; the descriptor is closed when
// that fails.
nb::object binary_file(nb::handle fd) {
    try {
        return module_attr("builtins", "open")(fd, "wb");
    } catch (const nb::python_error &) {
        module_attr("os", "close")(fd);
        throw;
    }
}

// A new temporary file beside `target`: mkstemp's (descriptor, name).
nb::object temporary_beside(nb::handle target) {
    return module_attr("tempfile", "mkstemp")(nb::arg("dir") = target.attr("parent"),
                                              nb::arg("prefix") = temporary_prefix(target),
                                              nb::arg("suffix") = kTemporarySuffix);
}

// Written into the temporary file `made` and renamed over `target`.
void replace_by_rename(nb::handle target, nb::handle made, nb::handle data) {
    nb::object os = import_module("os");
    nb::object fd = made[0], tmp = made[1];
    try {
        using_file(binary_file(fd), [&](nb::handle f) { return f.attr("write")(data); });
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

// Written into the file that `target` names, links followed: the new bytes
// first, then the file cut to their length.
void write_in_place(nb::handle target, nb::handle data) {
    nb::object os = import_module("os");
    int flags = nb::cast<int>(os.attr("O_WRONLY")) | nb::cast<int>(os.attr("O_CREAT")) |
                nb::cast<int>(os.attr("O_CLOEXEC"));
    nb::object fd = os.attr("open")(target, flags, 0644);
    using_file(binary_file(fd), [&](nb::handle f) {
        f.attr("write")(data);
        return f.attr("truncate")();
    });
}

}  // namespace

void write_whole_file(nb::handle target_arg, nb::handle data) {
    nb::object target = module_attr("pathlib", "Path")(target_arg);
    nb::object info;
    skip_errors(errors_of(PyExc_FileNotFoundError), [&] { info = module_attr("os", "lstat")(target); });
    bool shared = info.is_valid() && (truthy(module_attr("stat", "S_ISLNK")(info.attr("st_mode"))) ||
                                      nb::cast<long>(info.attr("st_nlink")) > 1);
    if (shared) {
        write_in_place(target, data);
        return;
    }
    nb::object made;
    try {
        made = temporary_beside(target);
    } catch (nb::python_error &e) {
        // A folder that refuses new files (read-only) may still hold a file that takes
        // writes: the bytes go into it, as a plain write would have put them.
        if (!e.matches(PyExc_PermissionError) || !info.is_valid() ||
            !truthy(module_attr("stat", "S_ISREG")(info.attr("st_mode"))))
            throw;
        write_in_place(target, data);
        return;
    }
    replace_by_rename(target, made, data);
}

}  // namespace zk
