// zornkit.ws_client.entry: the "calc> " client program. CalcWsApp assembles the
// configuration, the log hub, the link, the two back ends and the line routing
// engine, retries failed requests with a growing pause and runs the prompt
// loop; main reads the command line and runs one application.
//
// Loading the module binds what the application uses as module attributes
// (and registers the WebSocket back ends); every use reads them fresh from the
// module, so a test or a host can replace one by assignment.
#include "core/core.h"
#include "wsnet/wsclient.h"

#include <algorithm>
#include <memory>
#include <string>

namespace nb = nanobind;

namespace {

constexpr const char *kModule = "zornkit.ws_client.entry";
constexpr const char *kInstallHint = "请先安装: pip install websocket-client";

constexpr zk::ModuleState bound{kModule};

// Fields live in the instance dict (cfg, hub, _hub, link, input, output,
// mapper), in the order the constructor sets them.
struct CalcWsApp {};

using Self = nb::handle_t<CalcWsApp>;

// print(*texts, flush=True) on the standard output, as it stands at the call.
void say(std::initializer_list<nb::handle> texts) {
    nb::object print = zk::module_attr("builtins", "print");
    nb::list items;
    for (nb::handle text : texts)  // a C++ list of the caller's values
        items.append(text);
    nb::object args = zk::checked(PyList_AsTuple(items.ptr()));
    nb::dict kwargs;
    kwargs["flush"] = nb::bool_(true);
    zk::checked(PyObject_Call(print.ptr(), args.ptr(), kwargs.ptr()));
}

// A lost connection: the connection errors of the system, and the library's
// own errors for a closed connection and an expired time-out.
bool is_lost_connection(const nb::python_error &e) {
    if (e.matches(PyExc_ConnectionError) || e.matches(PyExc_TimeoutError))
        return true;
    nb::object ws = zk::optional_module("websocket");
    if (!ws.is_valid())
        return false;
    for (const char *name : {"WebSocketConnectionClosedException", "WebSocketTimeoutException"}) {
        nb::object cls = nb::getattr(ws, name, nb::none());
        if (!cls.is_none() && e.matches(cls))
            return true;
    }
    return false;
}

// Text form of dict[key] kept as a str, "" when missing.
nb::object text_of(nb::handle dict, const char *key) {
    nb::object value = zk::lookup(dict, key);
    return value.ptr() ? nb::object(zk::text_form(value)) : zk::make_str("");
}

// Writes prefix, text and suffix of each partial text on the same console line.
// Shared with the stream route that made it, which ends the line when the
// stream fails; the handler may outlive the route in whoever was handed it.
struct PartialPrinter {
    nb::object prefix, suffix;
    std::shared_ptr<zk::wsnet::PartialLine> line;
    void operator()(nb::handle text) const {
        nb::object out = zk::checked(PyNumber_Add(prefix.ptr(), text.ptr()));
        line->write(zk::checked(PyNumber_Add(out.ptr(), suffix.ptr())));
    }
};

// The reply to the request just sent: heartbeats the bench sends while it
// works are logged like every message but are no reply; the wait for the real
// one stays within one deadline for the whole reply.
nb::object recv_reply(Self self) {
    zk::wsnet::ReplyDeadline deadline;
    nb::object output = self.attr("output");
    for (;;) {
        nb::object reply = output.attr("recv_response")();
        if (!zk::wsnet::is_heartbeat(reply))
            return reply;
        double timeout = nb::cast<double>(zk::to_float(zk::module_attr("zornkit.ws_client.link", "_TIMEOUT_SECONDS")));
        double left = deadline.left(timeout);
        if (left <= 0)
            zk::raise(PyExc_TimeoutError, {"no reply within ", zk::text_form(nb::float_(timeout)), " s"});
        nb::setattr(self.attr("link"), "_next_wait", nb::float_(left));
    }
}

}  // namespace

// ---- public functions ---------------------------------------------------------

void app_init(nb::pointer_and_handle<CalcWsApp> self_ph, nb::handle cof_path, nb::handle attach_file_logs) {
    new (self_ph.p) CalcWsApp();
    nb::handle self = self_ph.h;
    nb::object cfg = bound("load_websocket_cof")(cof_path);
    nb::setattr(self, "cfg", cfg);
    nb::object hub;
    if (zk::truthy(attach_file_logs)) {
        bound("ensure_file_logging")();
        hub = bound("get_shared_log_hub")();
    } else {
        hub = zk::module_attr("zornkit.trace_hub", "LogHub")();
    }
    nb::setattr(self, "hub", hub);
    nb::setattr(self, "_hub", hub);
    nb::setattr(self, "link", bound("WsLink")(bound("ws_url")(cfg)));
    nb::setattr(self, "input", bound("create_input")(cfg.attr("input_backend"), self.attr("link"), self.attr("_hub")));
    nb::setattr(self, "output",
                bound("create_output")(cfg.attr("output_backend"), self.attr("link"), self.attr("_hub")));
    nb::setattr(self, "mapper",
                bound("LineRoutingEngine").attr("load")(cfg.attr("line_routing"), bound("resolve_root")()));
    hub.attr("log_operation")(zk::message({"CalcWsApp init root=", zk::text_form(bound("resolve_root")()),
                                          " ws=", nb::borrow<nb::str>(zk::masked_for_log(zk::text_form(bound("ws_url")(cfg)))), " in=",
                                          nb::repr(cfg.attr("input_backend")), " out=",
                                          nb::repr(cfg.attr("output_backend"))}));
}

void app_close(Self self) {
    nb::object hub = self.attr("hub");
    hub.attr("log_operation")("CalcWsApp close");
    self.attr("link").attr("close")();
    hub.attr("close")();
}

nb::object app_rpc(Self self, nb::handle payload) {
    zk::require_dict(payload, "payload");
    // The retry settings are read at the first failure: most requests need none.
    double pause = -1, cap = 0;
    long long limit = 0;
    nb::object hub = self.attr("hub");
    bool resendable = zk::wsnet::is_read_only_request(payload);
    for (long long attempt = 1;; ++attempt) {
        nb::object failure;
        bool malformed = false;  // a reply arrived but is no JSON object
        bool sent = false;
        try {
            self.attr("input").attr("send_request")(payload);
            sent = true;
        } catch (nb::python_error &e) {
            if (!zk::wsnet::is_ordinary(e))
                throw;
            failure = nb::borrow(e.value());
        }
        if (!failure.is_valid()) {
            try {
                nb::object reply = recv_reply(self);
                if (reply.is_none() || PyDict_Check(reply.ptr()))
                    return reply;
                zk::raise_type_error({"WebSocket reply must be a JSON object, not ", zk::type_text(reply)});
            } catch (nb::python_error &e) {
                if (!zk::wsnet::is_ordinary(e))
                    throw;
                failure = nb::borrow(e.value());
                malformed = e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError);
            }
        }
        Py_ssize_t number = (Py_ssize_t) attempt;
        nb::str what = zk::wsnet::error_line(failure);
        if (malformed && !resendable) {
            // The bench answered, so the exchange is complete: resending a
            // request that changes the bench would repeat it (a key press
            // twice). Report it instead; a read is asked again below.
            hub.attr("log_operation")(zk::message({"rpc bad reply ", what, " (attempt ", number, ")"}));
            zk::raise_from(bound("ReplyFormatError"), what, failure);
        }
        // A request the bench refused as too large would be refused again.
        bool too_large = zk::wsnet::is_too_large(failure);
        if ((sent && !resendable) || too_large) {
            // The request may have reached the bench and changed the engine:
            // sending it again could apply it twice. Report it, renew the link.
            hub.attr("log_operation")(
                zk::message({"rpc lost ", what, " (attempt ", number, ", not resent)"}));
            try {
                self.attr("link").attr("reset")();
            } catch (nb::python_error &e) {
                if (!zk::wsnet::is_ordinary(e))
                    throw;
                self.attr("link").attr("close")();  // the next request opens it again
            }
            if (too_large)
                zk::raise_from(bound("RequestLostError"),
                                 zk::message({"请求过大，未重发（", zk::text_form(failure.attr("strerror")), "）"}), failure);
            zk::raise_from(bound("RequestLostError"),
                             zk::message({"连接在回复前中断，请求未重发（", what, "）"}), failure);
        }
        hub.attr("log_operation")(zk::message({"rpc error ", what, " (attempt ", number, ")"}));
        // Outside the retry protection: a failed reopening ends rpc at once.
        self.attr("link").attr("reset")();
        if (pause < 0) {
            pause = nb::cast<double>(bound("WS_RECONNECT_INITIAL_DELAY_SECONDS"));
            cap = nb::cast<double>(bound("WS_RECONNECT_MAX_DELAY_SECONDS"));
            limit = nb::cast<long long>(bound("WS_RECONNECT_MAX_ATTEMPTS"));
        }
        if (limit != 0 && attempt >= limit)
            zk::raise_from(nb::handle(PyExc_ConnectionError),
                             zk::message({"WebSocket 多次失败（", number, " 次），最后错误: ", what}),
                             failure);
        bound("sleep")(pause);
        pause = std::min(pause * 2, cap);
    }
}

namespace {

// One stream route: send, show the partial texts, then the closing lines.
void run_stream(Self self, nb::handle body, nb::handle profile) {
    self.attr("input").attr("send_request")(body);
    nb::object given = zk::lookup(profile, "on_partial");
    nb::object on_partial = (given.ptr() && zk::truthy(given)) ? nb::borrow(given) : nb::object(nb::dict());
    zk::require_dict(on_partial, "on_partial");
    auto line = std::make_shared<zk::wsnet::PartialLine>();
    PartialPrinter printer{text_of(on_partial, "prefix"), text_of(on_partial, "suffix"), line};
    nb::object handler = nb::cpp_function(printer, nb::arg("text").none());
    nb::object full = zk::wsnet::ending_on_failure(
        *line, [&] { return self.attr("output").attr("recv_stream_profile")(profile, handler); });
    line->closed();  // from here on newline_after_done decides
    if (full.is_none()) {
        // The stream ended early: whatever the bench still sends for it would
        // be read as the next reply, so the next request starts afresh.
        self.attr("link").attr("close")();
    }
    nb::object newline = zk::lookup(on_partial, "newline_after_done");
    if (!newline.ptr() || zk::truthy(newline))
        say({});
    nb::object text = (full.is_none() || !zk::truthy(full)) ? nb::object(zk::make_str("")) : full;
    bound("render_stream_done_lines")(profile, text, zk::module_attr("builtins", "print"));
}

}  // namespace

nb::object app_run_interactive(Self self) {
    nb::object cfg = self.attr("cfg");
    nb::object http = bound("http_base")(cfg);
    say({zk::message({"[zornkit.ws_client] WS ", zk::text_form(bound("ws_url")(cfg)), "  |  HTTP ", zk::text_form(http)})});
    say({zk::message({"[zornkit.ws_client] 数据根目录: ", zk::text_form(bound("resolve_root")()),
                 "（I/O 映射见 line_routing）"})});
    say({zk::make_str("[zornkit.ws_client] 每行一条指令；quit 见映射表 quit_tokens。")});

    // A URL that can never be opened fails here rather than in every request.
    nb::object url = self.attr("link").attr("ws_url");
    nb::str problem = zk::wsnet::ws_url_problem(url);
    if (zk::text_length(problem) != 0) {
        say({zk::message({"无法连接: ", zk::text_form(url), ": ", problem})});
        return nb::int_(1);
    }

    try {
        self.attr("link").attr("ensure")();
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_ImportError)) {
            say({zk::make_str(kInstallHint)});
            return nb::int_(1);
        }
        // A host name that does not resolve is a failure to connect too,
        // though the WebSocket library wraps it in an error of its own.
        if (e.matches(PyExc_OSError) || zk::wsnet::name_lookup_failure(e).is_valid()) {
            say({zk::message({"无法连接: ", zk::text_form(e.value())})});
            return nb::int_(1);
        }
        throw;
    }

    zk::wsnet::enable_line_editing("calc");
    nb::object print = zk::module_attr("builtins", "print");
    // A request lost or answered with no JSON object fails the session: it goes
    // on, but ends with status 1 however it ends.
    bool failed = false;
    auto status = [&] { return nb::int_(failed ? 1 : 0); };
    for (;;) {
        nb::object line;
        try {
            line = zk::wsnet::prompt_line("calc> ");
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_KeyboardInterrupt))
                throw;
        }
        if (!line.is_valid()) {  // the end of input, or Ctrl-C
            say({});
            return status();
        }
        nb::object mapper = self.attr("mapper");
        nb::object mapped = mapper.attr("match")(line);
        if (mapped.is_none())
            continue;
        nb::object kind = mapped.attr("kind");
        if (zk::is_text(kind, "skip"))
            continue;
        if (zk::is_text(kind, "quit"))
            return status();
        nb::object profile = mapper.attr("profile")(mapped.attr("output_profile"));
        try {
            if (zk::is_text(kind, "rpc")) {
                nb::object reply;
                try {
                    reply = self.attr("rpc")(mapped.attr("body"));
                } catch (nb::python_error &e) {
                    if (e.matches(bound("RequestLostError"))) {
                        failed = true;
                        say({zk::message({"请求丢失: ", zk::text_form(e.value())})});
                        continue;
                    }
                    if (!e.matches(bound("ReplyFormatError")))
                        throw;
                    failed = true;
                    say({zk::message({"无效回复: ", zk::text_form(e.value())})});
                    continue;
                }
                if (reply.is_none()) {
                    // Nothing to render: a null reply carries no answer.
                    failed = true;
                    self.attr("hub").attr("log_operation")("rpc bad reply null");
                    say({zk::make_str("无效回复: null")});
                    continue;
                }
                bound("render_rpc_output")(profile, reply, print);
            } else if (zk::is_text(kind, "stream")) {
                run_stream(self, mapped.attr("body"), profile);
            }
        } catch (nb::python_error &e) {
            if (!is_lost_connection(e))
                throw;
            // The bench went away mid-session: a failed run, not a normal end.
            say({zk::text_form(e.value())});
            return nb::int_(1);
        }
    }
}

nb::object main_fn(nb::handle argv_arg) {
    nb::object argv;
    if (argv_arg.is_none())
        argv = zk::checked(PySequence_GetSlice(bound("sys").attr("argv").ptr(), 1, PY_SSIZE_T_MAX));
    else
        argv = zk::require_list(argv_arg, "argv");

    nb::object parser = bound("argparse").attr("ArgumentParser")(
        nb::arg("description") = "zornkit.ws_client — WebSocket 测试台客户端（line_routing）");
    parser.attr("add_argument")("--cof", nb::arg("dest") = "cof_path", nb::arg("default") = nb::none(),
                                nb::arg("help") = "覆盖默认的 config/screen_spec.json（或 websocket.cof）路径");
    parser.attr("add_argument")("--no-file-logs", nb::arg("action") = "store_true",
                                nb::arg("help") = "不向 logs/ 写入文件（仍可用 LogHub.attach_sink 自行挂接）");
    parser.attr("add_argument")("--root", nb::arg("default") = nb::none(),
                                nb::arg("help") = "设置数据根目录（等价于环境变量 ZOVO_VE_DIDU），内含 logs/ 与 config/");
    nb::object args = parser.attr("parse_args")(argv);

    nb::object root = args.attr("root");
    if (!root.is_none() && zk::truthy(root))
        bound("os").attr("environ")[nb::str("ZOVO_VE_DIDU")] = root;  // as given: no expansion, no check
    nb::object cof_path = args.attr("cof_path");
    nb::object cof = (!cof_path.is_none() && zk::truthy(cof_path)) ? bound("Path")(cof_path) : nb::none();

    nb::object app = bound("CalcWsApp")(cof, nb::arg("attach_file_logs") = !zk::truthy(args.attr("no_file_logs")));
    nb::object status;
    try {
        status = app.attr("run_interactive")();
    } catch (nb::python_error &) {
        app.attr("close")();
        throw;
    }
    app.attr("close")();
    return status;
}

void run_cli() { bound("sys").attr("exit")(bound("main")()); }

// Public names, in this order: the host facilities; the bound names of the
// configuration, timing constants, line routing, link, log hub, data root and
// back-end registry; the reply-format error; CalcWsApp, main and run_cli.
NB_MODULE(entry, m) {
    nb::set_leak_warnings(false);
    m.attr("argparse") = zk::import_module("argparse");
    m.attr("os") = zk::import_module("os");
    m.attr("sys") = zk::import_module("sys");
    m.attr("sleep") = zk::module_attr("time", "sleep");
    m.attr("Path") = zk::module_attr("pathlib", "Path");

    // Loaded for their registrations under "websocket".
    zk::import_module("zornkit.ws_client.socket_request");
    zk::import_module("zornkit.ws_client.socket_reply");

    auto bind = [&m](const char *module, std::initializer_list<const char *> names) {
        nb::object source = zk::import_module(module);
        for (const char *name : names)
            m.attr(name) = source.attr(name);
    };
    bind("zornkit.ws_client.config", {"WebSocketCof", "http_base", "load_websocket_cof", "ws_url"});
    bind("zornkit.server_settings", {"WS_RECONNECT_INITIAL_DELAY_SECONDS", "WS_RECONNECT_MAX_ATTEMPTS",
                                     "WS_RECONNECT_MAX_DELAY_SECONDS"});
    bind("zornkit.ws_client.line_routing", {"LineRoutingEngine", "render_rpc_output", "render_stream_done_lines"});
    bind("zornkit.ws_client.link", {"WsLink"});
    bind("zornkit.trace_hub", {"ensure_file_logging", "get_shared_log_hub"});
    bind("zornkit.ws_client.paths", {"resolve_root"});
    bind("zornkit.ws_client.registry", {"create_input", "create_output"});

    // A reply that arrived but is no JSON object; rpc reports it and does not resend.
    m.attr("ReplyFormatError") = zk::checked(
        PyErr_NewExceptionWithDoc("zornkit.ws_client.entry.ReplyFormatError",
                                  "A bench reply that arrived but is not a JSON object.", PyExc_ValueError, nullptr));
    // A request that changes the engine, lost after it was sent; rpc reports it and does not resend.
    m.attr("RequestLostError") = zk::checked(PyErr_NewExceptionWithDoc(
        "zornkit.ws_client.entry.RequestLostError",
        "The link failed after a request that changes the engine was sent; it was not sent again.", PyExc_Exception,
        nullptr));

    nb::class_<CalcWsApp>(m, "CalcWsApp", nb::dynamic_attr(),
                          "The \"calc> \" client: configuration, hub, link, back ends, routing and the prompt loop.")
        .def("__init__", &app_init, nb::arg("cof_path").none() = nb::none(),
             nb::arg("attach_file_logs").none() = true)
        .def("close", &app_close, "Log the close, close the link and close the hub.")
        .def("rpc", &app_rpc, nb::arg("payload").none(),
             "Send one request and return its reply, reopening the link and resending after a failure.")
        .def("run_interactive", &app_run_interactive, "Run the \"calc> \" loop; 0 or 1.");

    m.def("main", &main_fn, nb::arg("argv").none() = nb::none(), "Run the client from its command line.");
    m.def("run_cli", &run_cli, "Run main() and end the process with its status.");
}
