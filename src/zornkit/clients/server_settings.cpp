// zornkit.server_settings: where the bench server listens (found in settings
// files or the screen spec) and the WebSocket timing constants of the clients.
// Nothing is cached: every load reads the environment, the working directory
// and the files again.
#include "core/core.h"
#include "wsnet/wsclient.h"

#include <string>

namespace nb = nanobind;

namespace {

constexpr const char *kDefaultHost = "127.0.0.1";
constexpr long kDefaultPort = 9527;

struct ServerSettings {
    nb::object host;
    nb::object port;
};

// Host and port are writable and may be set to any object, one that refers back
// to the settings included, so instances take part in cycle collection.
using SettingsMembers = zk::members<&ServerSettings::host, &ServerSettings::port>;
using SettingsGc = zk::gc_slots<ServerSettings, SettingsMembers, SettingsMembers>;


bool is_file(nb::handle path) { return zk::truthy(zk::os_path("isfile")(path)); }

// A path argument: str, bytes or an os.PathLike. Anything else (an int would
// name an open file descriptor) is refused.
void require_path(nb::handle value, const char *arg) {
    PyObject *p = PyOS_FSPath(value.ptr());
    if (!p) {
        PyErr_Clear();
        zk::raise_arg_type(arg, "a str or path object", value);
    }
    Py_DECREF(p);
}

// Raise `type` with `prefix` followed by the path as the file system names
// it (a bytes path decoded as os.fsdecode does, not shown as its repr).
[[noreturn]] void raise_with_path(PyObject *type, const char *prefix, nb::handle path) {
    nb::object message = zk::checked(PyUnicode_Concat(zk::make_str(prefix).ptr(), zk::fspath(path).ptr()));
    PyErr_SetObject(type, message.ptr());
    zk::rethrow();
}

nb::object make_settings(nb::object host, nb::object port) {
    return nb::cast(ServerSettings{std::move(host), std::move(port)});
}

// A value of the file in a message: its JSON text, cut short.
nb::str shown(nb::handle value) {
    nb::str text = zk::text_form(value);
    zk::skip_errors(zk::errors_of(PyExc_Exception), [&] { text = zk::json_text(value); });
    return zk::clipped(text, 60);
}

// "<section>.<field>: expected <what>, got <value>", the field as the file names it.
[[noreturn]] void raise_field(PyObject *type, const char *section, const char *field, const char *what,
                              nb::handle value) {
    nb::str name = *section ? zk::message({section, ".", field}) : zk::make_str(field);
    zk::raise(type, {name, ": expected ", what, ", got ", shown(value)});
}

// Host as text (never rejected); port through int(), which cuts fractions and
// reads decimal text with blanks around it. A port it cannot read fails with
// the conversion's own kind of error, naming the field.
nb::object host_of(nb::handle section) {
    nb::object host = zk::lookup(section, "host");
    if (!host.ptr())
        return zk::make_str(kDefaultHost);
    return zk::text_form(host);
}

nb::object port_of(nb::handle section, const char *name) {
    nb::object port = zk::lookup(section, "port");
    if (!port.ptr())
        return nb::int_(kDefaultPort);
    try {
        return zk::to_int(port);
    } catch (nb::python_error &e) {
        for (PyObject *kind : {PyExc_TypeError, PyExc_ValueError, PyExc_OverflowError})  // an infinite number overflows
            if (e.matches(kind))
                raise_field(kind, name, "port", "a port number (an integer, or its decimal digits as text)", port);
        throw;
    }
}

// An address section: an object. Any other value (null, text such as a file
// reference, a number, a list) is passed over as if the key were absent.
nb::object object_section(nb::handle data, const char *key) {
    nb::object value = zk::lookup(data, key);
    return value.ptr() && PyDict_Check(value.ptr()) ? value : nb::object();
}

bool has_top_level_address(nb::handle data) { return zk::lookup(data, "host").ptr() || zk::lookup(data, "port").ptr(); }

}  // namespace

// ---- public functions ---------------------------------------------------------

nb::tuple unified_host_port(nb::handle data_arg) {
    nb::dict data = zk::require_dict(data_arg, "data");
    nb::object section = data;
    if (!has_top_level_address(data)) {
        section = object_section(data, "client");
        if (!section.ptr())
            return nb::make_tuple(zk::make_str(kDefaultHost), nb::int_(kDefaultPort));
    }
    nb::object host = host_of(section);
    return nb::make_tuple(host, port_of(section, section.is(data) ? "" : "client"));
}

nb::object settings_from_file_dict(nb::handle data_arg) {
    nb::dict data = zk::require_dict(data_arg, "data");
    for (const char *key : {"server", "api_server"}) {
        if (nb::object section = object_section(data, key); section.ptr()) {
            nb::object host = host_of(section);
            return make_settings(host, port_of(section, key));
        }
    }
    if (has_top_level_address(data) || object_section(data, "client").ptr()) {
        nb::tuple pair = unified_host_port(data);
        return make_settings(pair[0], pair[1]);
    }
    return nb::none();
}

nb::list config_candidate_paths() {
    nb::list out;
    // Looked up at every call: the default spec may move between loads.
    out.append(zk::import_module("zornkit.paths").attr("default_screen_spec_path")());
    nb::object env = zk::module_attr("os", "environ").attr("get")("ZORE_DUZEZO");
    if (!env.is_none() && zk::truthy(env))
        out.append(env);  // unchanged: not trimmed, relative to the working directory
    nb::object cwd = zk::module_attr("os", "getcwd")();
    nb::object join = zk::os_path("join");
    out.append(join(cwd, "zore_duzezo.json"));
    out.append(join(cwd, "config", "screen_spec.json"));
    return out;
}

nb::object load_server_settings(nb::handle config_path) {
    bool explicit_path = !config_path.is_none();
    nb::list files;
    if (explicit_path) {
        require_path(config_path, "config_path");
        if (!is_file(config_path))
            raise_with_path(PyExc_FileNotFoundError, "calc config not found: ", config_path);
        files.append(config_path);
    } else {
        files = config_candidate_paths();
    }
    nb::object found = nb::none();
    zk::for_each_in_list(files, [&](nb::handle path) {
        if (!is_file(path))
            return true;  // missing files and directories are passed over
        nb::object data = zk::read_json_file_named(path);
        if (!PyDict_Check(data.ptr()))
            data = nb::dict();
        try {
            found = settings_from_file_dict(data);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_OverflowError))
                throw;
            // The same kind of error, naming the file.
            zk::raise_from(nb::steal(PyObject_Type(e.value().ptr())),
                           {zk::fspath(path), ": ", zk::text_form(e.value())}, e.value());
        }
        return found.is_none();
    });
    if (!found.is_none())
        return found;
    if (explicit_path)
        raise_with_path(PyExc_ValueError, "无法在配置文件中解析 server、api_server 或 host/port: ", config_path);
    return make_settings(zk::make_str(kDefaultHost), nb::int_(kDefaultPort));
}

nb::str http_base(nb::handle settings) {
    return zk::wsnet::base_url(zk::make_str("http"), settings.attr("host"), settings.attr("port"));
}

nb::str base_url(nb::handle scheme, nb::handle host, nb::handle port) {
    return zk::wsnet::base_url(zk::require_str(scheme, "scheme"), host, port);
}

// Public names, in this order: the settings record, the timing constants, the
// loader and its steps, the HTTP base address.
NB_MODULE(server_settings, m) {
    // Instances may still sit in module state or reference cycles when the
    // interpreter exits; that is expected, not a leak worth reporting.
    nb::set_leak_warnings(false);
    nb::class_<ServerSettings> cls(m, "ServerSettings", nb::type_slots(SettingsGc::slots), "Host and port of the bench server.");
    cls.def(
           "__init__",
           [](ServerSettings *self, nb::object host, nb::object port) {
               new (self) ServerSettings{std::move(host), std::move(port)};
           },
           nb::arg("host").none() = kDefaultHost, nb::arg("port").none() = kDefaultPort)
        .def_rw("host", &ServerSettings::host)
        .def_rw("port", &ServerSettings::port)
        .def("__eq__",
             [](const ServerSettings &self, nb::handle other) -> nb::object {
                 if (!nb::isinstance<ServerSettings>(other))
                     return nb::borrow(Py_NotImplemented);
                 const ServerSettings &o = nb::cast<const ServerSettings &>(other);
                 return nb::bool_(self.host.equal(o.host) && self.port.equal(o.port));
             })
        .def("__repr__", [](const ServerSettings &self) {
            return zk::message(
                {"ServerSettings(host=", zk::literal(self.host), ", port=", zk::literal(self.port), ")"});
        });
    // Mutable and compared by value, so not hashable.
    cls.attr("__hash__") = nb::none();

    m.attr("WS_SERVER_IDLE_NOTIFY_SECONDS") = nb::float_(25.0);
    m.attr("WS_CLIENT_PING_INTERVAL_SECONDS") = nb::int_(20);
    m.attr("WS_CLIENT_PING_TIMEOUT_SECONDS") = nb::int_(10);
    m.attr("WS_APP_HEARTBEAT_INTERVAL_SECONDS") = nb::int_(12);
    m.attr("WS_RECONNECT_IMMEDIATE_TRIES") = nb::int_(8);
    m.attr("WS_RECONNECT_INITIAL_DELAY_SECONDS") = nb::float_(0.35);
    m.attr("WS_RECONNECT_MAX_DELAY_SECONDS") = nb::float_(8.0);
    m.attr("WS_RECONNECT_MAX_ATTEMPTS") = nb::int_(0);

    m.def("load_server_settings", &load_server_settings, nb::arg("config_path").none() = nb::none(),
          "Server address from the given file, or from the first candidate file that holds one.");
    m.def("_config_candidate_paths", &config_candidate_paths,
          "Files searched for the server address, in order.");
    m.def("_settings_from_file_dict", &settings_from_file_dict, nb::arg("data").none(),
          "The address section of a settings document as ServerSettings, or None.");
    m.def("_unified_host_port", &unified_host_port, nb::arg("data").none(),
          "(host, port) from the top-level keys, else from `client`, else the defaults.");
    m.def("http_base", &http_base, nb::arg("settings").none(), "\"http://host:port\" of a ServerSettings.");
    m.def("_base_url", &base_url, nb::arg("scheme").none(), nb::arg("host").none(), nb::arg("port").none(),
          "\"scheme://host:port\", an IPv6 host between brackets.");
}
