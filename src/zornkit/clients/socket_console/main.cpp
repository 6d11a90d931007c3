// zornkit.socket_console: the "ws> " console that drives a running bench over
// one WebSocket connection: connection with heartbeat and reconnection, line
// syntax, request dispatch and reply printing, test plans and the main flow.
// This part holds the command line, the main flow and the module's bindings.
#include "console.h"

namespace zk::socket_console {


// ---- command line and main flow --------------------------------------------------------------

namespace {

nb::object build_parser() {
    nb::object parser = zk::module_attr("argparse", "ArgumentParser")(
        nb::arg("description") = "WebSocket REPL for the test harness");
    nb::object add = parser.attr("add_argument");
    add("--config", nb::arg("default") = nb::none(),
        nb::arg("help") = "Path to zore_duzezo.json 或含 server 的 screen_spec.json（host + port）");
    add("--screen-spec", nb::arg("default") = nb::none(), nb::arg("metavar") = "PATH",
        nb::arg("help") = "与 bench_launcher --screen-spec 相同：加载 config/screen_spec.json 用于本地解析/校验 set_by_id 的 id");
    add("--dump-bindings-json", nb::arg("default") = nb::none(), nb::arg("metavar") = "PATH",
        nb::arg("help") = "写出 bindings_descriptor() JSON 到 PATH，或 - 表示 stdout，然后退出（不连接）");
    add("--quiet", nb::arg("action") = "store_true",
        nb::arg("help") = "不打印布局/字段说明（仍加载 --screen-spec 用于本地校验）");
    add("--test-json", nb::arg("default") = nb::none(), nb::arg("metavar") = "PATH",
        nb::arg("help") = "连接后先执行该 JSON 里的 actions，再进入交互 ws>");
    add("--demo-tests", nb::arg("action") = "store_true",
        nb::arg("help") = "等同于 --test-json test_inputs.json（包内 zornkit/data/config/）");
    add("--test-only", nb::arg("action") = "store_true",
        nb::arg("help") = "与 --test-json / --demo-tests 合用：跑完 JSON 即退出，不进入 ws> 交互");
    add("--results-json", nb::arg("default") = nb::none(), nb::arg("metavar") = "PATH",
        nb::arg("help") = "把测试 JSON 每一步的结果按行写成 JSON（JSON Lines）到 PATH（- 表示 stdout），供程序读取");
    add("base", nb::arg("nargs") = "?", nb::arg("default") = nb::none(),
        nb::arg("help") = "http(s)://host:port — overrides DORE_ROV_IZAZ 与配置中的 host/port");
    return parser;
}

nb::object resolve_base(nb::handle given, nb::handle settings) {
    if (!given.is_none() && zk::truthy(given))
        return given.attr("strip")();
    nb::object env = zk::module_attr("os", "environ").attr("get")("DORE_ROV_IZAZ", "");
    nb::object trimmed = env.attr("strip")();
    if (zk::truthy(trimmed))
        return trimmed;
    return mod_attr("http_base")(settings);
}

nb::str config_where(nb::handle config) {
    return config.is_none() ? zk::make_str("server settings") : zk::message({"config ", zk::text_form(config)});
}

void dump_bindings(nb::handle args, nb::handle target_arg, nb::str &where) {
    where = config_where(args.attr("config"));
    nb::object settings = mod_attr("load_server_settings")(args.attr("config"));
    nb::object base = resolve_base(args.attr("base"), settings);
    nb::object url = mod_attr("to_ws_url")(base);
    nb::object descriptor = mod_attr("bindings_descriptor")(nb::arg("http_base") = base, nb::arg("ws_url") = url);
    nb::str text = zk::message({indented_json(descriptor), "\n"});
    nb::object target = target_arg.attr("strip")();
    where = zk::message({"dump target ", zk::text_form(target)});
    if (zk::is_text(target, "-")) {
        write_flush(text);
        return;
    }
    nb::object file = zk::module_attr("builtins", "open")(target, "w", nb::arg("encoding") = "utf-8");
    zk::using_file(file, [&](nb::handle f) { return f.attr("write")(text); });
}

void print_rules() {
    print_line("每行一条指令，回车发送。规则：");
    print_line("  · 整行无逗号 → 单键 press；一行多个词（空格）→ sequence；逗号分隔 → sequence");
    print_line("  · 命令: reset | d/display | gui | stream | ping | quit");
    print_line("  · 按布局 id 写值: 两词「id 值」且 id 在布局中 → 自动按 set_by_id；或显式: set <id> <值>（值可取剩余整行）");
    print_line("  · 或: python console_launcher --demo-tests   或   --test-json config/test_inputs.json");
}

// Ends at a quit word, the end of input or Ctrl-C at the prompt, and when a
// request could not be sent at all (false).
bool interactive_loop(nb::handle conn) {
    zk::wsnet::enable_line_editing("console_launcher");
    for (;;) {
        nb::object line;
        try {
            line = zk::wsnet::prompt_line("ws> ");
        } catch (const nb::python_error &e) {
            if (!e.matches(PyExc_KeyboardInterrupt))
                throw;
            print_empty_line();
            return true;
        }
        if (!line.is_valid()) {
            print_line("\n输入已结束（例如管道只给了一行），客户端将退出，WebSocket 会断开。"
                       "请在本机终端里直接运行 python console_launcher 以保持交互。");
            flush_stdout();
            return true;
        }
        nb::object req = mod_attr("_parse_line")(line);
        if (req.is_none())
            continue;
        nb::object kind = req[0], body = req[1];
        if (zk::is_text(zk::text_form(kind), "quit"))
            return true;
        if (!zk::truthy(mod_attr("_dispatch")(conn, kind, body)))
            return false;
    }
}

// The test plan asked for on the command line (None without one); an exit
// through the parser when --test-only comes without a plan.
nb::object plan_path_of(nb::handle parser, nb::handle args, bool test_only) {
    nb::object test_json = args.attr("test_json");
    bool demo = zk::truthy(args.attr("demo_tests"));
    if (test_only && !(zk::truthy(test_json) || demo))
        parser.attr("error")("--test-only 需要同时指定 --test-json 或 --demo-tests");
    if (!test_json.is_none())
        return nb::borrow(test_json);
    if (demo)
        return zk::text_form(mod_attr("_default_test_json_path")());
    return nb::none();
}

void print_banner(nb::handle args, nb::handle settings, nb::handle base, nb::handle url, nb::handle plan_path,
                  bool test_only) {
    print_line({"测试台 WebSocket 客户端 → ", zk::text_form(url)});
    print_line({"zore_duzezo: ", zk::text_form(settings.attr("host")), ":", zk::text_form(settings.attr("port"))});
    flush_stdout();
    if (!zk::truthy(args.attr("quiet"))) {
        nb::object help = mod_attr("format_bindings_help_text")(nb::arg("http_base") = base, nb::arg("ws_url") = url);
        print_line({zk::text_form(help)});
        print_line("————————————————————————————————————————————————");
    }
    if (!plan_path.is_none() && zk::truthy(plan_path)) {
        print_line({"将执行测试 JSON: ", zk::text_form(plan_path)});
        print_line(test_only ? "模式: --test-only（跑完即退出）" : "模式: 跑完 JSON 后进入交互 ws>");
    } else {
        print_rules();
    }
    print_empty_line();
}

// The plan is checked before connecting: a mistyped path or a broken plan
// fails at once, whether or not a bench is running.
void check_plan(nb::handle plan_path, nb::str &where) {
    nb::object absolute = zk::os_path("abspath")(plan_path);
    if (!zk::truthy(zk::os_path("isfile")(plan_path)))
        exit_with({"找不到测试 JSON: ", absolute});
    where = zk::message({"test plan ", absolute});
    mod_attr("load_test_plan")(plan_path);
}

void connect(nb::handle conn, nb::handle url) {
    try {
        zk::import_module("websocket");
    } catch (const nb::python_error &e) {
        if (!e.matches(PyExc_ImportError))
            throw;
        exit_with("请先安装依赖: python -m pip install websocket-client");
    }
    try {
        conn.attr("connect_until_alive")();
    } catch (const nb::python_error &e) {
        if (!is_connection_error(e))
            throw;
        exit_with({"无法连接 ", zk::text_form(url), ": ", error_text(e), "\n请先运行: zornkit-bench 或 python -m zornkit"});
    }
}

// The --results-json file, open from the plan check to the end of the run and
// closed on every way out; "-" is standard output, as for --dump-bindings-json.
bool is_stdout_target(nb::handle path) { return !path.is_none() && zk::is_text(path.attr("strip")(), "-"); }

nb::object open_results(nb::handle path, nb::str &where) {
    if (path.is_none())
        return nb::none();
    if (is_stdout_target(path))
        return stdout_stream();
    where = zk::message({"results file ", zk::text_form(path)});
    return zk::module_attr("builtins", "open")(path, "w", nb::arg("encoding") = "utf-8");
}

// A command line the console cannot use: one line on stderr, status 2 as for the parser's own errors.
[[noreturn]] void refuse_arguments(nb::handle line) {
    nb::object err = zk::module_attr("sys", "stderr");
    err.attr("write")(zk::message({"console_launcher: ", line, "\n"}));
    err.attr("flush")();
    zk::raise(PyExc_SystemExit, nb::int_(2));
}

// Whether both paths name one existing file, by any name (links included).
bool same_file(nb::handle a, nb::handle b) {
    try {
        return zk::truthy(zk::os_path("samefile")(a, b));
    } catch (const nb::python_error &e) {
        if (e.matches(PyExc_OSError) || e.matches(PyExc_ValueError))  // missing, or no name the system takes
            return false;
        throw;
    }
}

// Opening the results file empties it: one that is a file the console reads (the plan,
// the screen spec, the settings file) would destroy it, so it is refused before anything
// is written or connected.
void refuse_results_over_inputs(nb::handle results, nb::handle plan, nb::handle spec, nb::handle config) {
    if (results.is_none() || is_stdout_target(results))
        return;
    for (auto [what, input] : {std::pair<const char *, nb::handle>{"test plan", plan}, {"screen spec", spec},
                               {"settings file", config}})
        if (!input.is_none() && same_file(results, input))
            refuse_arguments(zk::message({"--results-json ", zk::text_form(results), " is the ", what, " ",
                                          zk::text_form(input), "; give the results another file"}));
}

class ResultsFile {
public:
    ResultsFile(nb::handle path, nb::str &where)
        : file_(open_results(path, where)), own_(!file_.is_none() && !is_stdout_target(path)),
          name_(path.is_none() ? nb::object(nb::none()) : nb::object(is_stdout_target(path) ? zk::make_str("-") : zk::text_form(path))) {}
    ~ResultsFile() {
        if (own_)
            quietly([this] { file_.attr("close")(); });
    }

private:
    nb::object file_;
    bool own_;
    nb::object name_;
    StateScope scope_{"_results_file", file_};
    StateScope name_scope_{"_results_name", name_};
};

// The heartbeat thread, when the heartbeat is on, from start() to stop().
class Heartbeat {
public:
    explicit Heartbeat(nb::handle conn) : conn_(nb::borrow(conn)), stop_(zk::module_attr("threading", "Event")()) {}

    void start() {
        if (setting_float("WS_APP_HEARTBEAT_INTERVAL_SECONDS") <= 0)
            return;
        thread_ = zk::module_attr("threading", "Thread")(
            nb::arg("target") = mod_attr("_heartbeat_loop"), nb::arg("args") = nb::make_tuple(conn_, stop_),
            nb::arg("name") = "ws-heartbeat", nb::arg("daemon") = true);
        thread_.attr("start")();
    }

    // The heartbeat may be waiting for a pong under the connection's lock (or
    // recovering): its socket is shut under it, so that neither the join nor
    // the close that follows waits for its time-out.
    void stop() {
        stop_.attr("set")();
        if (thread_.is_none())
            return;
        nb::object wake = nb::getattr(conn_, "_wake", nb::none());
        if (!wake.is_none())
            wake();
        thread_.attr("join")(2.0);
        if (!wake.is_none() && zk::truthy(thread_.attr("is_alive")()))
            wake();
    }

private:
    nb::object conn_, stop_, thread_ = nb::none();
};

// The plan, then the prompt; whether a request could not be sent at all.
bool run_session(nb::handle conn, nb::handle plan_path, bool test_only) {
    if (!plan_path.is_none()) {
        nb::object path = zk::module_attr("pathlib", "Path")(plan_path);
        bool done = zk::truthy(mod_attr("_run_test_json")(conn, path));
        // A plan cut short by a lost connection is a failed run.
        if (!done && test_only)
            exit_with("测试 JSON 未跑完：WebSocket 连接已放弃重连");
        if (!done || test_only)
            return !done;
    }
    return !interactive_loop(conn);
}

}  // namespace

// `where` names the file or step at work, for the one-line report of an error.
void run_console(nb::str &where) {
    nb::object parser = build_parser();
    nb::object args = parser.attr("parse_args")();
    zk::set_module_attr(kModule, "_failed_requests", nb::int_(0));
    // An empty name would be opened as a file and fail with the system's words about "".
    nb::object results_path = args.attr("results_json");
    if (!results_path.is_none() && !zk::truthy(results_path.attr("strip")()))
        refuse_arguments(zk::make_str("--results-json needs a file name (- for standard output)"));

    nb::object spec_path = args.attr("screen_spec");
    nb::object spec_file = spec_path.is_none() ? zk::module_attr("zornkit.paths", "default_screen_spec_path")()
                                               : spec_path;
    where = zk::message({"screen spec ", spec_file});
    mod_attr("init_layout")(spec_path);

    nb::object dump = args.attr("dump_bindings_json");
    if (!dump.is_none()) {
        dump_bindings(args, dump, where);
        return;
    }

    bool test_only = zk::truthy(args.attr("test_only"));
    nb::object plan_path = plan_path_of(parser, args, test_only);
    refuse_results_over_inputs(results_path, plan_path, spec_file, args.attr("config"));

    where = config_where(args.attr("config"));
    nb::object settings = mod_attr("load_server_settings")(args.attr("config"));
    nb::object base = resolve_base(args.attr("base"), settings);
    nb::object url = mod_attr("to_ws_url")(base);
    nb::object conn = mod_attr("_WsConn")(url);

    print_banner(args, settings, base, url, plan_path, test_only);
    if (!plan_path.is_none())
        check_plan(plan_path, where);
    ResultsFile results(args.attr("results_json"), where);
    // An address that can never be opened is told in one line, not tried: a
    // bad port, no host ("ws://", which the URL would read as host "ws").
    if (nb::str problem = zk::wsnet::server_base_problem(base); zk::text_length(problem) != 0)
        exit_with({"无法连接 ", zk::truthy(base) ? nb::object(base) : url, ": ", problem});
    where = zk::message({"connecting to ", url});
    connect(conn, url);
    where = zk::make_str("");  // from here on only an interrupt is reported on one line

    Heartbeat heartbeat(conn);
    heartbeat.start();
    bool lost;
    try {
        lost = run_session(conn, plan_path, test_only);
    } catch (...) {
        try {
            heartbeat.stop();
            conn.attr("close")();
        } catch (const nb::python_error &) {
            // the error that ended the run is the one reported
        }
        throw;
    }
    heartbeat.stop();
    conn.attr("close")();
    // A session in which a request never got its answer is no success.
    if (lost || zk::truthy(mod_attr("_failed_requests")))
        zk::raise(PyExc_SystemExit, nb::int_(1));
}

namespace {

bool debugging() { return zk::truthy(zk::module_attr("zornkit.launch", "debugging")()); }

// Ctrl-C, also when it landed while a module loaded at run time initialised
// (its ImportError carries the interrupt).
bool interrupted(const nb::python_error &e) {
    return e.matches(PyExc_KeyboardInterrupt) || zk::truthy(zk::module_attr("zornkit.launch", "interrupted")(e.value()));
}

// Whether `where` (what was at work, ending in its file) is about `path`.
bool names_file(nb::handle where, nb::handle path) {
    return zk::text_length(path) != 0 && zk::ends_with(where, path);
}

// The reason of an error in a few words: the system's own text for a failed
// file operation (with the file, when it is not the one at work), where a file
// is not UTF-8, else the error's message. A file-not-found error of our own
// about the file at work is "file not found"; one about another file (a page
// template the spec names) keeps its message, which says what was looked for.
nb::str reason_of(const nb::python_error &e, nb::handle where) {
    nb::handle exc = e.value();
    if (e.matches(PyExc_OSError)) {
        nb::object reason = nb::getattr(exc, "strerror", nb::none());
        if (!reason.is_none()) {
            nb::object file = nb::getattr(exc, "filename", nb::none());
            if (file.is_none())
                return zk::text_form(reason);
            nb::str name = zk::text_form(file);
            return names_file(where, name) ? zk::text_form(reason) : zk::message({name, ": ", reason});
        }
        if (e.matches(PyExc_FileNotFoundError)) {
            nb::str text = error_text(e);
            nb::object tail = text.attr("rpartition")(": ")[2];
            if (zk::text_length(text) == 0 || names_file(where, tail))
                return zk::make_str("file not found");
            return text;
        }
    }
    if (e.matches(PyExc_UnicodeDecodeError))  // where the file went wrong, not the codec's words
        return nb::borrow<nb::str>(zk::module_attr("zornkit", "not_utf8_reason")(exc));
    nb::str text = error_text(e);
    return zk::text_length(text) == 0 ? error_type_name(e) : text;
}

}  // namespace

// Everyday mistakes (a missing or broken file, an unusable dump target) end
// in one line naming the file and the reason, and Ctrl-C before or during a
// request in one line and status 130; ZORNKIT_DEBUG=1 shows the full trace.
void console_main() {
    nb::str where = zk::make_str("");
    try {
        run_console(where);
    } catch (const nb::python_error &e) {
        if (e.matches(PyExc_SystemExit) || debugging())
            throw;
        if (interrupted(e)) {
            nb::object err = zk::module_attr("sys", "stderr");
            err.attr("write")(zk::text_length(where) == 0 ? zk::make_str("console_launcher: 已中断\n")
                                                          : zk::message({"console_launcher: 已中断（", where, "）\n"}));
            err.attr("flush")();
            PyErr_SetObject(PyExc_SystemExit, nb::int_(130).ptr());
            zk::rethrow();
        }
        // The bench answered with a reply that cannot be shown: said as the reply's fault.
        if (e.matches(mod_attr("ReplyShapeError")))
            exit_with({"console_launcher: ", error_text(e)});
        if (zk::text_length(where) == 0 || !wsnet::is_ordinary(e))
            throw;
        nb::str reason = reason_of(e, where);
        // A reason that begins with the file it is about needs no second naming.
        nb::object head = reason.attr("partition")(": ");
        if (zk::truthy(head[1]) && zk::truthy(head[0]) && zk::ends_with(where, head[0]))
            exit_with({"console_launcher: ", reason});
        exit_with({"console_launcher: ", where, ": ", reason});
    }
}

}  // namespace zk::socket_console

namespace nb = nanobind;

// Public names, in this order: the connection class and its back-off and
// heartbeat; line syntax; dispatch; test plan files; the runner; main.
NB_MODULE(socket_console, m) {
    // Bound at load: the console cannot work without these.
    nb::object spec = zk::import_module("zornkit.spec_setup");
    for (const char *name : {"bindings_descriptor", "format_bindings_help_text", "init_layout",
                             "merge_components_kwargs_for_patches"})
        m.attr(name) = spec.attr(name);
    nb::object settings = zk::import_module("zornkit.server_settings");
    for (const char *name :
         {"WS_APP_HEARTBEAT_INTERVAL_SECONDS", "WS_CLIENT_PING_INTERVAL_SECONDS", "WS_CLIENT_PING_TIMEOUT_SECONDS",
          "WS_RECONNECT_IMMEDIATE_TRIES", "WS_RECONNECT_INITIAL_DELAY_SECONDS", "WS_RECONNECT_MAX_ATTEMPTS",
          "WS_RECONNECT_MAX_DELAY_SECONDS", "http_base", "load_server_settings"})
        m.attr(name) = settings.attr(name);
    m.attr("default_test_inputs_path") = zk::import_module("zornkit.paths").attr("default_test_inputs_path");
    m.attr("_default_test_json_cache") = nb::none();
    // The receive time-out of the connection, waited at most in all for one frame.
    m.attr("_TIMEOUT_SECONDS") = 30;
    // How long connection attempts fail before the console says it keeps trying.
    m.attr("_RETRY_NOTICE_SECONDS") = 2.0;
    // Requests of the running session that were lost or got a malformed reply.
    m.attr("_failed_requests") = 0;
    // The --results-json file of the running plan, and the record of its step at work.
    m.attr("_results_file") = nb::none();
    m.attr("_results_name") = nb::none();
    m.attr("_step_result") = nb::none();
    // A request that changes the engine, whose reply was lost: reported, not resent.
    m.attr("RequestLostError") = zk::checked(PyErr_NewExceptionWithDoc(
        "zornkit.socket_console.RequestLostError",
        "The connection failed after a request that changes the engine was sent; it was not sent again.",
        PyExc_Exception, nullptr));
    // A reply whose members the console reads have other types than the protocol's.
    m.attr("ReplyShapeError") = zk::checked(PyErr_NewExceptionWithDoc(
        "zornkit.socket_console.ReplyShapeError",
        "A member of the bench's reply that the console reads has another type than the protocol gives it.",
        PyExc_TypeError, nullptr));

    zk::socket_console::bind_connection(m);
    zk::socket_console::bind_dispatch(m);
    zk::socket_console::bind_plans(m);

    m.def("main", &zk::socket_console::console_main, "Run the console program with the process's command line.");
}