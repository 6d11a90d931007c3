// zornkit.trace_hub: the log hub that fans log texts of the kinds "input",
// "output" and "operation" out to hooks and sinks, the sink that appends them
// to three files, the process-wide shared hub under the data root, a channel
// name per thread, and the engine wrapper that records every write.
//
// Every lock is a threading.Lock taken through Python, so a waiting thread
// never holds the GIL. Lock order: _init_lock, then a hub's lock, then a sink's.
#include "core/core.h"
#include "core/log_mask.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace nb = nanobind;

namespace {

constexpr const char *kModule = "zornkit.trace_hub";

constexpr zk::ModuleState state{kModule};

// The sink interface: a sink that writes nowhere. Subclasses (or any object
// with these operations) do the work.
struct LogSink {};

struct FileLogSinks : LogSink {
    nb::object root_logs;
    nb::object input_fp, output_fp, op_fp;
    nb::object lock;
};

struct LogHub {
    nb::object sinks;
    nb::object hooks;
    nb::object lock;
};

// A channel scope: sets the calling thread's channel and restores what it
// found on the way out. One scope object may be entered again while entered
// (nested, or by other threads), so every entry keeps its own saved state,
// tagged with the thread that made it.
struct ChannelEntry {
    unsigned long thread;
    nb::object holder;    // the thread-local holder entered on
    nb::object previous;  // the value found on entry
    bool had_value;
};

struct ChannelScope {
    nb::object channel;
    std::vector<ChannelEntry> entries;
};

struct LoggingEngineFacade {
    nb::object inner;
};

// A hub or facade may sit in a reference cycle (a hook bound to an object that
// holds the hub; an engine that holds its facade), so both take part in GC.
using HubMembers = zk::members<&LogHub::sinks, &LogHub::hooks, &LogHub::lock>;
using HubGc = zk::gc_slots<LogHub, HubMembers, zk::members<&LogHub::sinks, &LogHub::hooks>>;
using FacadeMembers = zk::members<&LoggingEngineFacade::inner>;
using FacadeGc = zk::gc_slots<LoggingEngineFacade, FacadeMembers, FacadeMembers>;

// Reads of members the facade does not define reach the wrapped engine.
PyObject *facade_getattro(PyObject *self, PyObject *name) {
    PyObject *found = PyObject_GenericGetAttr(self, name);
    if (found || !PyErr_ExceptionMatches(PyExc_AttributeError) || !nb::inst_ready(self))
        return found;
    LoggingEngineFacade *facade = nb::inst_ptr<LoggingEngineFacade>(self);
    if (!facade->inner.is_valid())
        return nullptr;
    PyErr_Clear();
    return PyObject_GetAttr(facade->inner.ptr(), name);
}

PyType_Slot facade_slots[] = {{Py_tp_traverse, (void *) FacadeGc::traverse},
                              {Py_tp_clear, (void *) FacadeGc::clear},
                              {Py_tp_getattro, (void *) facade_getattro},
                              {0, nullptr}};

const nb::object &inner_of(const LoggingEngineFacade &facade) {
    if (!facade.inner.is_valid())
        zk::raise(PyExc_AttributeError, "_inner");
    return facade.inner;
}


// ---- hub --------------------------------------------------------------------

// `items` is held by value: a concurrent reassignment of the hub's list must
// not free it under the membership test.
void hub_attach(const LogHub &hub, nb::object items, nb::handle item) {
    zk::LockHold hold(hub.lock);
    if (!zk::contains(items, item))
        items.attr("append")(item);
}

void hub_detach(const LogHub &hub, nb::object items, nb::handle item) {
    zk::LockHold hold(hub.lock);
    if (zk::contains(items, item))
        items.attr("remove")(item);
}

void hub_emit(const LogHub &hub, nb::handle kind, nb::handle line, nb::handle method) {
    nb::object sinks, hooks;
    {
        // Held only for the copies: hooks and sinks run unlocked, so they may
        // log, attach or detach on this hub themselves.
        zk::LockHold hold(hub.lock);
        sinks = zk::new_list(hub.sinks);
        hooks = zk::new_list(hub.hooks);
    }
    zk::for_each_in_list(hooks, [&](nb::handle hook) { zk::drop_errors([&] { hook(kind, line); }); });
    zk::for_each_in_list(sinks, [&](nb::handle sink) {
        zk::drop_errors([&] { nb::getattr(sink, method)(line); });
    });
}

bool is_empty_list(const nb::object &items) { return PyList_CheckExact(items.ptr()) && PyList_Size(items.ptr()) == 0; }

void hub_log(const LogHub &hub, nb::handle line, const char *kind, const char *method) {
    zk::require_str(line, "line");
    // Nobody listens: nothing to copy, lock or call.
    if (is_empty_list(hub.sinks) && is_empty_list(hub.hooks))
        return;
    hub_emit(hub, zk::make_str(kind), line, zk::make_str(method));
}

void hub_close(LogHub &hub) {
    zk::LockHold hold(hub.lock);
    zk::for_each_in_list(zk::new_list(hub.sinks), [&](nb::handle sink) {
        zk::drop_errors([&] {
            nb::object close = nb::getattr(sink, "close", nb::none());
            if (!close.is_none() && PyCallable_Check(close.ptr()))
                close();
        });
    });
    hub.sinks.attr("clear")();
    hub.hooks.attr("clear")();
}

// ---- file sink ----------------------------------------------------------------

nb::object open_log(nb::handle dir, const char *name) {
    nb::object path = zk::os_path("join")(dir, name);
    // Text the encoder cannot take (a lone surrogate) is escaped rather than
    // losing the whole record.
    return zk::module_attr("builtins", "open")(path, "a", nb::arg("encoding") = "utf-8",
                                               nb::arg("errors") = "backslashreplace");
}

void file_sink_init(FileLogSinks *self, nb::handle root_logs) {
    zk::module_attr("os", "makedirs")(root_logs, nb::arg("exist_ok") = true);
    nb::object lock = zk::new_lock();
    nb::object fps[3];
    const char *names[3] = {"input.log", "output.log", "operation.log"};
    try {
        for (int i = 0; i < 3; ++i)
            fps[i] = open_log(root_logs, names[i]);
    } catch (...) {
        for (auto &fp : fps)
            if (fp.is_valid())
                zk::drop_errors([&] { fp.attr("close")(); });
        throw;
    }
    new (self) FileLogSinks{{}, nb::borrow(root_logs), fps[0], fps[1], fps[2], lock};
}

nb::object ts() { return zk::module_attr("time", "strftime")("%Y-%m-%d %H:%M:%S"); }

// Writes the line made by `line()` on stderr unless `key` is in the set `told`
// of module state already; adds it.
template <class Line>
void tell_once(const char *told, nb::handle key, Line &&line) {
    nb::object keys = state(told);
    if (!PySet_Check(keys.ptr()) || PySet_Contains(keys.ptr(), key.ptr()) == 1)
        return;
    zk::checked_int(PySet_Add(keys.ptr(), key.ptr()));
    nb::object err = zk::module_attr("sys", "stderr");
    err.attr("write")(line());
    err.attr("flush")();
}

// Says on stderr, once per log file, that the system refused to write it (a
// full disk): a hub drops the failure, and the work goes on without the
// records. The files told are kept in `_told_write_failures`.
void tell_write_failure(nb::handle fp, const nb::python_error &e) {
    nb::str name = zk::text_form(nb::getattr(fp, "name", nb::none()));
    tell_once("_told_write_failures", name, [&] {
        return zk::message({"trace_hub: cannot write the log file ", name, ", its records are lost (told once per "
                            "file): ", zk::text_form(e.value()), "\n"});
    });
}

void file_sink_write(const FileLogSinks &sink, nb::handle fp, nb::handle line) {
    zk::require_str(line, "line");
    // Stamped before the lock: under contention records may stand slightly
    // out of time order, but never interleave.
    nb::object stamp = ts();
    nb::object text = zk::checked(PyUnicode_FromFormat("[%U] %U\n", stamp.ptr(), line.ptr()));
    zk::LockHold hold(sink.lock);
    try {
        fp.attr("write")(text);
        fp.attr("flush")();
    } catch (const nb::python_error &e) {
        if (e.matches(PyExc_OSError))
            zk::drop_errors([&] { tell_write_failure(fp, e); });  // stderr itself may be gone
        throw;
    }
}

void file_sink_close(const FileLogSinks &sink) {
    zk::LockHold hold(sink.lock);
    for (const nb::object *fp : {&sink.input_fp, &sink.output_fp, &sink.op_fp})
        zk::drop_errors([&] { fp->attr("close")(); });
}

// ---- records --------------------------------------------------------------------

nb::dict method_payload(const char *method) {
    nb::dict payload;
    payload["method"] = zk::make_str(method);
    return payload;
}

// The merge arguments as they go to input.log: values of the engine's auth
// keys are masked here; what the log rule masks goes with the record.
nb::dict masked_kwargs(nb::handle engine, nb::handle kwargs) {
    nb::object auth = nb::getattr(engine, "_auth_component_keys", nb::none());
    nb::dict out;
    zk::for_each_entry(kwargs, [&](nb::handle key, nb::handle value) {
        bool hide = !auth.is_none() && zk::contains(auth, key);
        out[key] = hide ? nb::object(zk::make_str(zk::kLogMask)) : nb::borrow(value);
    });
    return out;
}

}  // namespace

// ---- public functions -------------------------------------------------------------

nb::object resolve_data_root() {
    nb::object raw = zk::module_attr("os", "environ").attr("get")("ZOVO_VE_DIDU", "");
    nb::object stripped = zk::text_form(raw).attr("strip")();
    nb::object path_type = zk::module_attr("pathlib", "Path");
    if (zk::truthy(stripped))
        return path_type(stripped).attr("expanduser")().attr("resolve")();
    return path_type.attr("cwd")().attr("resolve")();
}

nb::object logs_dir() {
    nb::object dir = resolve_data_root().attr("joinpath")("logs");
    dir.attr("mkdir")(nb::arg("parents") = true, nb::arg("exist_ok") = true);
    return dir;
}

nb::object get_log_channel() {
    nb::object value = nb::getattr(state("_channel_local"), "value", nb::none());
    if (!value.is_none() && zk::truthy(value))
        return value;
    return zk::make_str("engine");
}

ChannelScope bench_log_channel(nb::handle channel) {
    ChannelScope scope;
    scope.channel = zk::require_str(channel, "channel");
    return scope;
}

nb::object ensure_file_logging() {
    // Resolved and created outside the lock, on every call.
    nb::object dir = logs_dir();
    zk::LockHold hold(state("_init_lock"));
    if (state("_hub").is_none())
        state.set("_hub", nb::type<LogHub>()());
    if (state("_file_sinks").is_none()) {
        nb::object sinks = nb::type<FileLogSinks>()(dir);
        state("_hub").attr("attach_sink")(sinks);
        state.set("_file_sinks", sinks);
    }
    return dir;
}

nb::object get_shared_log_hub() {
    ensure_file_logging();
    return state("_hub");
}

void log_input_event(nb::handle channel, nb::handle payload) {
    zk::require_str(channel, "channel");
    nb::dict source = zk::require_dict(payload, "payload");
    nb::object hub = get_shared_log_hub();
    nb::dict record = nb::steal<nb::dict>(zk::checked(PyDict_Copy(source.ptr())).release());
    if (!zk::lookup(record, "channel").ptr())
        record["channel"] = channel;
    hub.attr("log_input")(zk::json_text(zk::masked_for_log(record)));
}

void log_output_snapshot(nb::handle channel, nb::handle method, nb::handle snap) {
    zk::require_str(channel, "channel");
    zk::require_str(method, "method");
    zk::require_dict(snap, "snap");
    nb::object hub = get_shared_log_hub();
    nb::dict record;
    record["channel"] = channel;
    record["method"] = method;
    for (const char *key : {"revision", "display"}) {
        nb::object value = zk::lookup(snap, key);
        record[key] = value.ptr() ? nb::borrow(value) : nb::none();
    }
    if (nb::object line = zk::lookup(snap, "expression_line"); line.ptr())
        record["expression_line"] = line;
    hub.attr("log_output")(zk::json_text(zk::masked_for_log(record)));
}

void log_operation(nb::handle message) {
    zk::require_str(message, "message");
    get_shared_log_hub().attr("log_operation")(message);
}

void log_console(nb::handle message) {
    zk::require_str(message, "message");
    nb::object out = zk::module_attr("sys", "stdout");
    out.attr("write")(zk::checked(PyUnicode_FromFormat("%U\n", message.ptr())));
    out.attr("flush")();
    zk::drop_errors([&] { log_operation(message); });
}

nb::object snapshot_brief(nb::handle inner) {
    nb::object snap = inner.attr("snapshot")();
    return PyDict_Check(snap.ptr()) ? snap : nb::dict();
}

namespace {

// Says on stderr, once per cause, that a record of `log` was lost: the
// engine call goes ahead without it, and a log that misses a call should
// never be a surprise. The causes told are kept in `_told_record_losses`.
void tell_lost_record(const char *log, const nb::python_error &e) {
    nb::str cause = zk::message({zk::type_text(e.value()), ": ", zk::text_form(e.value())});
    tell_once("_told_record_losses", nb::make_tuple(zk::make_str(log), cause), [&] {
        return zk::message({"trace_hub: a record of ", log, " was not written (the engine was called all the "
                            "same; told once per cause): ", cause, "\n"});
    });
}

// The facade's records are best-effort: a record that cannot be made (no JSON
// form, no logs directory) is told and dropped, and the engine call still
// happens.
template <class Fn>
void record_or_tell(const char *log, Fn &&fn) {
    try {
        fn();
    } catch (const nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        zk::drop_errors([&] { tell_lost_record(log, e); });  // stderr itself may be gone
    }
}

void record_output(nb::handle channel, const char *method, nb::handle inner) {
    nb::object brief = snapshot_brief(inner);
    record_or_tell("output.log", [&] { log_output_snapshot(channel, zk::make_str(method), brief); });
}

}  // namespace

void facade_press(const LoggingEngineFacade &self, nb::handle key) {
    nb::str k = zk::require_str(key, "key");
    nb::object inner = inner_of(self);
    nb::object channel = get_log_channel();
    record_or_tell("input.log", [&] {
        nb::dict payload = method_payload("press");
        payload["key"] = k;
        log_input_event(channel, payload);
    });
    inner.attr("press")(k);
    record_output(channel, "press", inner);
}

void facade_merge_components(const LoggingEngineFacade &self, nb::kwargs kwargs) {
    nb::object inner = inner_of(self);
    nb::object channel = get_log_channel();
    record_or_tell("input.log", [&] {
        nb::dict payload = method_payload("merge_components");
        payload["kwargs"] = masked_kwargs(inner, kwargs);
        log_input_event(channel, payload);
    });
    nb::object args = zk::checked(PyTuple_New(0));
    nb::object copy = zk::checked(PyDict_Copy(kwargs.ptr()));
    zk::checked(PyObject_Call(inner.attr("merge_components").ptr(), args.ptr(), copy.ptr()));
    record_output(channel, "merge_components", inner);
}

void facade_reset_all(const LoggingEngineFacade &self) {
    nb::object inner = inner_of(self);
    nb::object channel = get_log_channel();
    record_or_tell("input.log", [&] { log_input_event(channel, method_payload("reset_all")); });
    inner.attr("reset_all")();
    record_output(channel, "reset_all", inner);
}

nb::object wrap_engine_for_logging(nb::handle engine) {
    if (nb::isinstance<LoggingEngineFacade>(engine))
        return nb::borrow(engine);
    return nb::type<LoggingEngineFacade>()(engine);
}

// Public names, in this order: the time stamp, the sink interface, the file
// sink, the hub; the module state; the data root and logs directory; the
// channel and its scope; the shared hub; the record functions; the engine
// facade and its wrapper.
NB_MODULE(trace_hub, m) {
    // Instances may still sit in module state or reference cycles when the
    // interpreter exits; that is expected, not a leak worth reporting.
    nb::set_leak_warnings(false);
    m.def("_ts", &ts, "The current local time as \"%Y-%m-%d %H:%M:%S\".");

    nb::class_<LogSink>(m, "LogSink", "Sink interface: write_input, write_output, write_operation and close.")
        .def(nb::init<>())
        .def("write_input", [](LogSink &, nb::handle) {}, nb::arg("line").none())
        .def("write_output", [](LogSink &, nb::handle) {}, nb::arg("line").none())
        .def("write_operation", [](LogSink &, nb::handle) {}, nb::arg("line").none())
        .def("close", [](LogSink &) {});

    nb::class_<FileLogSinks, LogSink>(m, "FileLogSinks",
                                      "Appends each log line, stamped, to input.log, output.log or operation.log.")
        .def("__init__", &file_sink_init, nb::arg("root_logs").none())
        .def_ro("root_logs", &FileLogSinks::root_logs)
        .def_ro("_input_fp", &FileLogSinks::input_fp)
        .def_ro("_output_fp", &FileLogSinks::output_fp)
        .def_ro("_op_fp", &FileLogSinks::op_fp)
        .def_ro("_lock", &FileLogSinks::lock)
        .def("write_input", [](FileLogSinks &s, nb::handle line) { file_sink_write(s, s.input_fp, line); },
             nb::arg("line").none())
        .def("write_output", [](FileLogSinks &s, nb::handle line) { file_sink_write(s, s.output_fp, line); },
             nb::arg("line").none())
        .def("write_operation", [](FileLogSinks &s, nb::handle line) { file_sink_write(s, s.op_fp, line); },
             nb::arg("line").none())
        .def("_write", &file_sink_write, nb::arg("fp").none(), nb::arg("line").none())
        .def("close", &file_sink_close);

    nb::class_<LogHub>(m, "LogHub", nb::type_slots(HubGc::slots),
                       "Fans log texts out to hooks (kind, line) and then to sinks.")
        .def(
            "__init__",
            [](LogHub *self, nb::handle sinks, nb::handle hooks) {
                nb::object s = sinks.is_none() ? nb::list() : nb::object(zk::require_list(sinks, "_sinks"));
                nb::object h = hooks.is_none() ? nb::list() : nb::object(zk::require_list(hooks, "_hooks"));
                nb::object lock = zk::new_lock();
                new (self) LogHub{s, h, lock};
            },
            nb::arg("_sinks").none() = nb::none(), nb::arg("_hooks").none() = nb::none())
        .def_rw("_sinks", &LogHub::sinks)
        .def_rw("_hooks", &LogHub::hooks)
        .def_ro("_lock", &LogHub::lock)
        .def("attach_sink", [](LogHub &h, nb::handle sink) { hub_attach(h, h.sinks, sink); }, nb::arg("sink").none())
        .def("detach_sink", [](LogHub &h, nb::handle sink) { hub_detach(h, h.sinks, sink); }, nb::arg("sink").none())
        .def("attach_hook", [](LogHub &h, nb::handle hook) { hub_attach(h, h.hooks, hook); }, nb::arg("hook").none())
        .def("detach_hook", [](LogHub &h, nb::handle hook) { hub_detach(h, h.hooks, hook); }, nb::arg("hook").none())
        .def(
            "_emit",
            [](LogHub &h, nb::handle kind, nb::handle line, nb::handle method) {
                zk::require_str(kind, "kind");
                zk::require_str(line, "line");
                zk::require_str(method, "method");
                hub_emit(h, kind, line, method);
            },
            nb::arg("kind").none(), nb::arg("line").none(), nb::arg("method").none())
        .def("log_input", [](LogHub &h, nb::handle line) { hub_log(h, line, "input", "write_input"); },
             nb::arg("line").none())
        .def("log_output", [](LogHub &h, nb::handle line) { hub_log(h, line, "output", "write_output"); },
             nb::arg("line").none())
        .def("log_operation", [](LogHub &h, nb::handle line) { hub_log(h, line, "operation", "write_operation"); },
             nb::arg("line").none())
        .def("close", &hub_close);

    m.attr("_channel_local") = zk::module_attr("threading", "local")();
    m.attr("_hub") = nb::none();
    m.attr("_file_sinks") = nb::none();
    m.attr("_init_lock") = zk::new_lock();
    // (log, cause) pairs of facade records already told lost on stderr.
    m.attr("_told_record_losses") = zk::checked(PySet_New(nullptr));
    // Log files whose failed writes were told on stderr.
    m.attr("_told_write_failures") = zk::checked(PySet_New(nullptr));

    m.def("resolve_data_root", &resolve_data_root, "ZOVO_VE_DIDU (or the working directory), absolute and resolved.");
    m.def("logs_dir", &logs_dir, "The logs directory under the data root, created when missing.");

    m.def("get_log_channel", &get_log_channel, "The calling thread's channel, \"engine\" when it has none.");
    nb::class_<ChannelScope>(m, "_ChannelScope")
        .def("__enter__",
             [](ChannelScope &s) {
                 nb::object holder = state("_channel_local");
                 bool had_value = nb::hasattr(holder, "value");
                 nb::object previous = had_value ? nb::getattr(holder, "value") : nb::none();
                 nb::setattr(holder, "value", s.channel);
                 s.entries.push_back({PyThread_get_thread_ident(), holder, previous, had_value});
             })
        .def("__exit__", [](ChannelScope &s, nb::args) {
            // The latest entry of this thread is the one being left.
            unsigned long me = PyThread_get_thread_ident();
            auto it = std::find_if(s.entries.rbegin(), s.entries.rend(),
                                   [me](const ChannelEntry &e) { return e.thread == me; });
            if (it == s.entries.rend())
                return false;
            ChannelEntry entry = std::move(*it);
            s.entries.erase(std::next(it).base());
            if (entry.had_value)
                nb::setattr(entry.holder, "value", entry.previous);
            else if (nb::hasattr(entry.holder, "value"))
                nb::delattr(entry.holder, "value");
            return false;  // errors from inside the scope pass on
        });
    m.def("bench_log_channel", &bench_log_channel, nb::arg("channel").none(),
          "A scope (with-statement) in which the calling thread's channel is `channel`.");

    m.def("ensure_file_logging", &ensure_file_logging,
          "Make the logs directory, and once per process the shared hub and its file sink; return the directory.");
    m.def("get_shared_log_hub", &get_shared_log_hub, "The process-wide LogHub (file logging set up on first use).");

    m.def("log_input_event", &log_input_event, nb::arg("channel").none(), nb::arg("payload").none(),
          "Record an engine call (the payload plus its channel) in input.log.");
    m.def("log_output_snapshot", &log_output_snapshot, nb::arg("channel").none(), nb::arg("method").none(), nb::arg("snap").none(),
          "Record the summary of a snapshot after an engine call in output.log.");
    m.def("log_operation", &log_operation, nb::arg("message").none(), "Record a message in operation.log.");
    m.def("log_console", &log_console, nb::arg("message").none(),
          "Print a message and record it in operation.log when possible.");
    m.def("_snapshot_brief", &snapshot_brief, nb::arg("inner").none(), "The engine's snapshot, or {} when it is no dict.");

    nb::class_<LoggingEngineFacade>(m, "LoggingEngineFacade", nb::type_slots(facade_slots),
                                    "An engine whose press, merge_components and reset_all are recorded.")
        .def(
            "__init__",
            [](LoggingEngineFacade *self, nb::handle inner) { new (self) LoggingEngineFacade{nb::borrow(inner)}; },
            nb::arg("inner").none())
        .def_rw("_inner", &LoggingEngineFacade::inner)
        .def("press", &facade_press, nb::arg("key").none())
        .def("merge_components", &facade_merge_components)
        .def("reset_all", &facade_reset_all);
    m.def("wrap_engine_for_logging", &wrap_engine_for_logging, nb::arg("engine").none(),
          "A logging facade around the engine (the engine itself when it is one already).");
}
