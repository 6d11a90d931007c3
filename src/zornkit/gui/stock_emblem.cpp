// zornkit.stock_emblem: the built-in window icon. The module carries the icon
// file as gzip + base64 text and writes it to a per-user cache file, because
// Tk's window-icon call takes a file path; the same glyph ships as a PNG
// beside the modules for hosts that set the icon from an image.
#include "core/core.h"
#include "core/replace_file.h"

namespace nb = nanobind;

namespace {

constexpr const char *kModule = "zornkit.stock_emblem";
constexpr zk::ModuleState state{kModule};

#include "stock_emblem_icon.inc"

nb::object os_call(const char *fn, nb::handle arg) { return zk::module_attr("os", fn)(arg); }

// An environment variable when it is set and not empty; an empty object otherwise.
nb::object env_value(const char *name) {
    nb::object value = zk::module_attr("os", "environ").attr("get")(name);
    return zk::is_empty(value) ? nb::object() : value;
}

// LOCALAPPDATA/zornkit when that is set; else the user's own cache directory
// (XDG_CACHE_HOME when absolute, else ~/.cache), never a shared directory
// where another user could plant the file or a link in its place.
nb::object cache_dir() {
    nb::object join = zk::os_path("join");
    if (nb::object base = env_value("LOCALAPPDATA"); base.is_valid())
        return join(base, "zornkit");
    nb::object base = env_value("XDG_CACHE_HOME");
    if (!base.is_valid() || !zk::truthy(zk::os_path("isabs")(base)))
        base = zk::os_path("expanduser")(zk::make_str("~/.cache"));
    return join(base, "zornkit");
}

// Whether `dest` is a regular file (links followed) holding exactly `data`.
bool holds_exactly(nb::handle dest, nb::handle data) {
    nb::object info;
    try {
        info = os_call("stat", dest);
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_FileNotFoundError))
            return false;
        throw;
    }
    if (!zk::truthy(zk::module_attr("stat", "S_ISREG")(info.attr("st_mode"))))
        return false;
    nb::object size = info.attr("st_size");
    if (!size.equal(nb::int_(PyBytes_Size(data.ptr()))))
        return false;
    return zk::module_attr("pathlib", "Path")(dest).attr("read_bytes")().equal(data);
}

// ---- public functions ---------------------------------------------------------

nb::bytes default_window_icon_bytes() {
    nb::object text = nb::str("").attr("join")(state("_DEFAULT_WINDOW_ICON_GZIP_B64"));
    nb::object packed = zk::module_attr("base64", "b64decode")(text);
    return nb::borrow<nb::bytes>(zk::module_attr("gzip", "decompress")(packed));
}

nb::object default_window_icon_path() {
    nb::object dir = cache_dir();
    zk::module_attr("os", "makedirs")(dir, nb::arg("mode") = 0700, nb::arg("exist_ok") = true);
    nb::object dest = zk::os_path("join")(dir, "default_window.ico");
    nb::object data = state("default_window_icon_bytes")();
    if (!holds_exactly(dest, data))
        zk::write_whole_file(dest, data);  // through a link, in place for a file of several names
    return zk::module_attr("pathlib", "Path")(dest);
}

nb::object default_window_icon_png_path() {
    nb::object here = zk::os_path("dirname")(state("__file__"));
    nb::object path = zk::module_attr("pathlib", "Path")(here, "icons", "zornkit.png");
    return zk::truthy(path.attr("is_file")()) ? path : nb::none();
}

}  // namespace

// Public names, in this order: the icon text, the icon bytes, the icon cache
// file, the PNG of the same glyph.
NB_MODULE(stock_emblem, m) {
    nb::list pieces;
    for (const char *piece : kIconPieces)
        pieces.append(piece);
    m.attr("_DEFAULT_WINDOW_ICON_GZIP_B64") = nb::tuple(pieces);

    // One memo entry each: a failed call keeps nothing, so the next one starts over.
    nb::object memo = zk::module_attr("functools", "lru_cache")(nb::arg("maxsize") = 1);
    m.attr("default_window_icon_bytes") = memo(nb::cpp_function(
        &default_window_icon_bytes, nb::name("default_window_icon_bytes"), nb::scope(m),
        "The built-in window icon file (ICO) as bytes."));
    m.attr("default_window_icon_path") = memo(nb::cpp_function(
        &default_window_icon_path, nb::name("default_window_icon_path"), nb::scope(m),
        "Path of the per-user cache file that holds the built-in window icon."));
    m.def("default_window_icon_png_path", &default_window_icon_png_path,
          "Path of the built-in icon as a 256-pixel PNG shipped with the package (for iconphoto), or None.");
}
