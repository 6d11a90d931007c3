// Shared by the parts of zornkit.socket_console: output, errors, locks,
// settings and frame helpers, and the functions one part calls in another.
#pragma once

#include "core/core.h"
#include "wsnet/wsclient.h"

#include <initializer_list>

#include <cmath>
#include <string>
#include <vector>

namespace zk::socket_console {


inline constexpr const char *kModule = "zornkit.socket_console";

inline const char *const kOldServerHint =
    "（提示）当前 WebSocket 服务端很可能是未重启的旧进程（响应里尚无 websocket_actions 列表）。"
    "请结束占用该端口的进程后在本仓库重新运行: python bench_launcher";

// Module attributes (constants and functions bound at load) are read at each
// use, so a test or a host can replace them on the module.
inline constexpr zk::ModuleState mod_attr{kModule};

// ---- value forms and output --------------------------------------------------

// Value forms stay Python text: a reply may hold any str, lone surrogates too.
inline nb::str debug_form(nb::handle value) { return zk::literal(value); }
inline nb::str one_line_json(nb::handle value) { return zk::json_text(value); }
inline nb::str indented_json(nb::handle value) { return zk::json_text_indented(value, nb::int_(2)); }

inline nb::object stdout_stream() { return zk::module_attr("sys", "stdout"); }

// Lines go out through print(), so sys.stdout's own error handler applies.
inline void print_line(nb::handle text) { zk::module_attr("builtins", "print")(text); }
inline void print_line(const char *line) { print_line(zk::make_str(line)); }
// A line built from parts that may hold any Python text.
inline void print_line(std::initializer_list<zk::MessagePiece> parts) { print_line(zk::message(parts)); }
inline void print_empty_line() { zk::module_attr("builtins", "print")(); }
inline void flush_stdout() { stdout_stream().attr("flush")(); }
inline void write_flush(nb::handle text) {
    nb::object out = stdout_stream();
    out.attr("write")(text);
    out.attr("flush")();
}
inline void write_flush(std::initializer_list<zk::MessagePiece> parts) { write_flush(zk::message(parts)); }

// ---- errors ----------------------------------------------------------------------

inline bool is_connection_error(const nb::python_error &e) { return e.matches(PyExc_ConnectionError); }

inline nb::str error_text(const nb::python_error &e) { return zk::text_form(e.value()); }
inline nb::str error_type_name(const nb::python_error &e) { return zk::type_text(e.value()); }
// "Type: message", the one-line form of an error in the retry reports.
inline nb::str error_line(const nb::python_error &e) { return wsnet::error_line(e.value()); }

[[noreturn]] inline void exit_with(const char *message) { zk::raise(PyExc_SystemExit, message); }
[[noreturn]] inline void exit_with(std::initializer_list<zk::MessagePiece> parts) { zk::raise(PyExc_SystemExit, parts); }
[[noreturn]] inline void raise_assertion(const char *message) { zk::raise(PyExc_AssertionError, message); }

// ---- locks, sleeping ---------------------------------------------------------------


// time.sleep looked up at the call, so tests can make waiting instant.
inline void sleep_seconds(double seconds) { zk::module_attr("time", "sleep")(seconds); }

inline double setting_float(const char *name) { return nb::cast<double>(zk::to_float(mod_attr(name))); }
inline long long setting_int(const char *name) {
    return nb::cast<long long>(zk::to_int(mod_attr(name)));
}

// ---- the session's outcome ---------------------------------------------------------

// A request of the session was lost or answered with something that is no JSON
// object: the session goes on, but the program ends with status 1. Counted in
// the module's `_failed_requests`, which the main flow sets to 0 at its start.
inline void note_failed_request() {
    nb::object count = mod_attr("_failed_requests");
    zk::set_module_attr(kModule, "_failed_requests", count + nb::int_(1));
}

// ---- structured results of a plan run ----------------------------------------------

// With --results-json, `_results_file` is the open file (`_results_name` in
// messages) that takes one JSON line per plan event (a step's record, the
// plan's end), for programs that run the console; while a plan step runs,
// `_step_result` is that step's record, in which the dispatcher notes what
// became of the request. Otherwise all are None and nothing is noted.
inline void note_result(const char *key, nb::handle value) {
    nb::object record = mod_attr("_step_result");
    if (PyDict_Check(record.ptr()))
        zk::put(record, key, value);
}
inline void note_outcome(const char *outcome) { note_result("outcome", zk::make_str(outcome)); }
inline void note_outcome(const char *outcome, nb::handle error) {
    note_outcome(outcome);
    note_result("error", error);
}

inline void write_result(nb::handle record) {
    nb::object file = mod_attr("_results_file");
    if (file.is_none())
        return;
    // ASCII JSON: any text a reply holds (a lone surrogate too) can be written.
    nb::str line = nb::borrow<nb::str>(zk::module_attr("json", "dumps")(record));
    try {
        file.attr("write")(zk::message({line, "\n"}));
        file.attr("flush")();
    } catch (const nb::python_error &e) {
        // A full disk or a closed pipe: the program reading the results
        // cannot trust them, so the run ends here, told in one line.
        if (!e.matches(PyExc_OSError))
            throw;
        nb::object reason = nb::getattr(e.value(), "strerror", nb::none());
        zk::raise(PyExc_SystemExit, {"console_launcher: results file ", zk::text_form(mod_attr("_results_name")), ": ",
                                     reason.is_none() ? error_text(e) : zk::text_form(reason)});
    }
}

// For destructors: runs `fn`, dropping its Python error, so that an error
// already on its way (if any) is the one that goes on.
template <class Fn>
void quietly(Fn &&fn) {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    try {
        fn();
    } catch (const nb::python_error &) {
    }
    PyErr_Restore(type, value, trace);
}

// A module attribute holding `value` for a scope, None again on every way out.
class StateScope {
public:
    StateScope(const char *name, nb::handle value) : name_(name) { zk::set_module_attr(kModule, name_, value); }
    StateScope(const StateScope &) = delete;
    StateScope &operator=(const StateScope &) = delete;
    ~StateScope() {
        quietly([this] { zk::set_module_attr(kModule, name_, nb::none()); });
    }

private:
    const char *name_;
};

// The record of one plan step, from its start until the step is written.
class StepResult {
public:
    StepResult(Py_ssize_t step, Py_ssize_t steps) : record_(new_record(step, steps)) {}

    void note(const char *key, nb::handle value) { note_result(key, value); }
    void write() { write_result(record_); }
    // An action the runner cannot run: recorded, then the program ends with the message.
    [[noreturn]] void invalid(std::initializer_list<zk::MessagePiece> parts) {
        nb::str message = zk::message(parts);
        note_outcome("invalid", message);
        write();
        zk::raise(PyExc_SystemExit, message);
    }

private:
    // None when no results are asked for.
    static nb::object new_record(Py_ssize_t step, Py_ssize_t steps) {
        if (mod_attr("_results_file").is_none())
            return nb::none();
        return zk::make_map({{"step", nb::int_(step)}, {"steps", nb::int_(steps)}});
    }

    nb::object record_;
    StateScope scope_{"_step_result", record_};
};

// ---- frames ---------------------------------------------------------------------

// A received payload: bytes are decoded as UTF-8, then the text is parsed.
inline nb::object decode_frame(nb::handle raw) {
    nb::object text = nb::borrow(raw);
    if (PyBytes_Check(raw.ptr()) || PyByteArray_Check(raw.ptr()))
        text = raw.attr("decode")("utf-8");
    return zk::json_loads(text);
}

inline void require_map_or_null(nb::handle value) {
    if (!value.is_none() && !PyDict_Check(value.ptr()))
        zk::raise_type_error({"WebSocket 消息必须是 JSON object，收到: ", debug_form(value)});
}

inline nb::dict action_body(const char *action) {
    nb::dict body;
    body["action"] = zk::make_str(action);
    return body;
}
inline nb::dict action_body(nb::handle action) {
    nb::dict body;
    body["action"] = action;
    return body;
}


inline nb::tuple request(const char *kind, nb::handle body) { return nb::make_tuple(zk::make_str(kind), body); }

inline nb::dict one_patch(nb::handle id, nb::handle value) {
    nb::dict patch;
    patch["id"] = id;
    patch["value"] = value;
    nb::list patches;
    patches.append(patch);
    nb::dict body;
    body["patches"] = patches;
    return body;
}

// ---- the functions one part calls in another ----------------------------------

// connection.cpp
double reconnect_delay(long long attempt);
void bind_connection(nb::module_ &m);

// dispatch.cpp
nb::object to_ws_url(nb::handle base_arg);
nb::object parse_line(nb::handle line_arg);
void recv_until_stream_done(nb::handle ws);
bool dispatch(nb::handle ws, nb::handle kind_arg, nb::handle body, nb::handle prefix_arg);

// plans.cpp
nb::str strip_json_comments(nb::handle src);
nb::str strip_block_comments(nb::handle src);
nb::object load_test_plan(nb::handle path_arg);
nb::object default_test_json_path();
nb::str action_human_note(nb::handle act);
nb::tuple json_action_to_kind_body(nb::handle act);
bool run_test_json(nb::handle ws, nb::handle path);

// dispatch.cpp and plans.cpp: their module bindings
void bind_dispatch(nb::module_ &m);
void bind_plans(nb::module_ &m);

}  // namespace zk::socket_console
