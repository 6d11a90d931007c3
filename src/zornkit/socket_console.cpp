// zornkit.socket_console: the "ws> " console that drives a running bench over
// one WebSocket connection: connection with heartbeat and reconnection, line
// syntax, request dispatch and reply printing, test plans and the main flow.
#include "core/core.h"

#include <cmath>
#include <string>
#include <vector>

namespace nb = nanobind;

namespace {

// Turns typed lines, or the steps of a JSON test plan, into (kind, body) requests and prints what
// the bench answers over one WebSocket. Both sources meet in dispatch, which builds a JSON payload
// and hands it to the connection object; that object reopens lost connections and pairs a request
// with its reply. The main thread and a heartbeat thread share the connection, so its lock must be
// held from a send to the matching recv, and a stream counter silences heartbeats while streamed
// frames are read. The main flow loads the layout first, then connects, starts the heartbeat, runs
// the plan, reads lines, and stops the heartbeat before closing. Calls between these parts go
// through module or instance attributes, which is what makes them replaceable.
constexpr const char *kModule = "zornkit.socket_console";
// Passed to the library as the socket timeout, so it bounds a later recv as well as the connect: a
// bench silent for 30 seconds makes recv raise, and the callers treat that like a lost connection.
constexpr int kConnTimeoutSeconds = 30;

const char *const kOldServerHint =
    "（提示）当前 WebSocket 服务端很可能是未重启的旧进程（响应里尚无 websocket_actions 列表）。"
    "请结束占用该端口的进程后在本仓库重新运行: python bench_launcher";

// Module attributes (constants and functions bound at load) are read at each
// use, so a test or a host can replace them on the module.
nb::object mod_attr(const char *name) { return zk::module_attr(kModule, name); }

// ---- value forms and output --------------------------------------------------

std::string debug_form(nb::handle value) { return zk::utf8(zk::checked(PyObject_Repr(value.ptr()))); }
std::string one_line_json(nb::handle value) { return zk::json_dumps(value); }
std::string indented_json(nb::handle value) {
    nb::object dumps = zk::module_attr("json", "dumps");
    return zk::utf8(dumps(value, nb::arg("indent") = 2, nb::arg("ensure_ascii") = false));
}

nb::object stdout_stream() { return zk::module_attr("sys", "stdout"); }

void print_line(std::string_view line) { zk::module_attr("builtins", "print")(zk::make_str(line)); }
void print_empty_line() { zk::module_attr("builtins", "print")(); }
void flush_stdout() { stdout_stream().attr("flush")(); }
// Writes without a newline and flushes at once, because a terminal normally holds back an
// unfinished line and the growing "typing" text would not be seen.
void write_flush(std::string_view text) {
    nb::object out = stdout_stream();
    out.attr("write")(zk::make_str(text));
    out.attr("flush")();
}

// ---- errors ----------------------------------------------------------------------

// Errors of the Exception family are handled by the retry loops; interrupts and
// exit requests (BaseException only) always pass through.
bool is_ordinary(const nb::python_error &e) { return e.matches(PyExc_Exception); }
// Subclasses match too, such as the ConnectionAbortedError raised for a close frame. The WebSocket
// library's own exceptions derive from plain Exception, so they do not match until a retry loop
// gives up and wraps the last one in a ConnectionError.
bool is_connection_error(const nb::python_error &e) { return e.matches(PyExc_ConnectionError); }

std::string error_text(const nb::python_error &e) { return zk::text(e.value()); }
std::string error_type_name(const nb::python_error &e) {
    return zk::utf8(zk::checked(PyType_GetName(Py_TYPE(e.value().ptr()))));
}

// Builds the exception by hand so that the last real error becomes its __cause__ and shows in the
// traceback. The cause may be a null handle: a negative attempt limit makes the retry loops give
// up before anything has failed.
[[noreturn]] void raise_with_cause(PyObject *type, std::string_view message, nb::handle cause) {
    nb::object exc = zk::checked(PyObject_CallFunctionObjArgs(type, zk::make_str(message).ptr(), nullptr));
    if (cause.ptr())
        PyException_SetCause(exc.ptr(), nb::borrow(cause).release().ptr());  // steals
    PyErr_SetRaisedException(exc.release().ptr());                             // steals
    zk::rethrow();
}

[[noreturn]] void exit_with(std::string_view message) { zk::raise(PyExc_SystemExit, message); }
[[noreturn]] void raise_assertion(std::string_view message) { zk::raise(PyExc_AssertionError, message); }

// ---- locks, sleeping ---------------------------------------------------------------

// One hold of a Python lock for the life of the guard; the release also runs
// while an error unwinds, without disturbing that error.
class Hold {
public:
    // If acquire raises, the constructor does not complete and the destructor does not run, so a
    // lock that was not obtained is not released.
    explicit Hold(nb::handle lock) : lock_(nb::borrow(lock)) { lock_.attr("acquire")(); }
    ~Hold() {
        // Python code must not be called with an error pending, so a pending error is set aside
        // and put back afterwards. A failing release is cleared because a destructor cannot let an
        // exception out during unwinding.
        PyObject *pending = PyErr_GetRaisedException();
        PyObject *r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
        if (r)
            Py_DECREF(r);
        else
            PyErr_Clear();
        PyErr_SetRaisedException(pending);
    }
    // A copy would release the same lock a second time.
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

private:
    nb::object lock_;
};

// time.sleep looked up at the call, so tests can make waiting instant.
void sleep_seconds(double seconds) { zk::module_attr("time", "sleep")(seconds); }

double setting_float(const char *name) { return nb::cast<double>(zk::float_of_text(mod_attr(name))); }
long long setting_int(const char *name) {
    return nb::cast<long long>(zk::int_of_text(mod_attr(name)));
}

// ---- frames ---------------------------------------------------------------------

// A received payload: bytes are decoded as UTF-8, then the text is parsed.
nb::object decode_frame(nb::handle raw) {
    nb::object text = nb::borrow(raw);
    // Text passes through unchanged. Bytes that are not valid UTF-8 raise UnicodeDecodeError, a
    // ValueError, which callers handle together with the parse errors.
    if (PyBytes_Check(raw.ptr()) || PyByteArray_Check(raw.ptr()))
        text = raw.attr("decode")("utf-8");
    return zk::json_loads(text);
}

// JSON null is let through because the readers of a reply treat it as one without members; a list,
// string or number raises TypeError here, before code that expects a dict sees it.
void require_map_or_null(nb::handle value) {
    if (!value.is_none() && !PyDict_Check(value.ptr()))
        zk::raise_type_error("WebSocket 消息必须是 JSON object，收到: " + debug_form(value));
}

nb::dict action_body(const char *action) {
    nb::dict body;
    body["action"] = zk::make_str(action);
    return body;
}

}  // namespace

// ---- connection -------------------------------------------------------------------

double reconnect_delay(long long attempt) {
    // The attempt number counts failures so far, starting at 1. With example settings of 2
    // immediate tries, an initial delay of 1 and a cap of 5, failures 1 and 2 give 0, then 3, 4
    // and 5 give 1, 2 and 4 seconds, and failure 6 would give 8 but is cut to 5.
    long long immediate = setting_int("WS_RECONNECT_IMMEDIATE_TRIES");
    if (attempt <= immediate)
        return 0.0;
    double initial = setting_float("WS_RECONNECT_INITIAL_DELAY_SECONDS");
    double cap = setting_float("WS_RECONNECT_MAX_DELAY_SECONDS");
    long long power = attempt - immediate - 1;
    if (power > 4000)
        power = 4000;  // the product is capped long before; keeps ldexp finite-sized
    double wait = initial == 0.0 ? 0.0 : std::ldexp(initial, (int) power);
    // If the doubling overflows to infinity, the comparison is false and the cap is returned.
    return wait < cap ? wait : cap;
}

// Methods ending in _unlocked expect the caller to hold the lock; the others take it themselves,
// for one exchange or one attempt at a time. The lock is recursive, so a thread that already holds
// it can still call a locking method.
struct WsConn {
    nb::object ws_url;
    // None means "not connected". The next use opens a connection through ensure_unlocked, so
    // closing does not make the object unusable.
    nb::object conn = nb::none();
    nb::object lock;
    // Number of begin_stream calls not yet ended. While it is above zero the heartbeat leaves the
    // socket alone, since its recv could take a streamed frame in place of the pong.
    long long stream_depth = 0;

    // Checks the URL type and creates the lock but opens nothing, so building the object does no
    // network work.
    explicit WsConn(nb::handle url) {
        ws_url = zk::require_str(url, "ws_url");
        lock = zk::module_attr("threading", "RLock")();
    }

    bool streaming_unlocked() const { return stream_depth > 0; }

    // The slot is emptied before close is called, so even a close that raises leaves no dead
    // connection behind for ensure_unlocked to hand out. Ordinary errors from closing are dropped
    // because the connection is being discarded anyway.
    void close_unlocked() {
        if (conn.is_none())
            return;
        nb::object old = conn;
        conn = nb::none();
        try {
            old.attr("close")();
        } catch (const nb::python_error &e) {
            if (!is_ordinary(e))
                throw;
        }
    }

    nb::object open_unlocked() {
        // Imported at the call and not at load, so the module, its line parser and the bindings
        // dump work without the websocket package installed.
        nb::object create = zk::import_module("websocket").attr("create_connection");
        nb::dict options;
        options["timeout"] = kConnTimeoutSeconds;
        nb::object interval = mod_attr("WS_CLIENT_PING_INTERVAL_SECONDS");
        if (interval > nb::int_(0))
            options["ping_interval"] = interval;
        nb::object timeout = mod_attr("WS_CLIENT_PING_TIMEOUT_SECONDS");
        if (timeout > nb::int_(0))
            options["ping_timeout"] = timeout;
        return create(ws_url, **options);
    }

    // An open that raises leaves the slot at None, because the assignment happens after the call
    // returns; the next caller then tries again. A connection opened here is not checked with a
    // ping.
    nb::object ensure_unlocked() {
        if (conn.is_none())
            conn = open_unlocked();
        return conn;
    }

    // Shows that the bench itself answers, which an open socket alone does not. The next frame is
    // taken as the pong, so the lock must be held and no stream may be running. A wrong answer
    // raises an ordinary error, and both connect_until_alive and the heartbeat respond to that by
    // reconnecting.
    void ping_pong_unlocked() {
        nb::object c = ensure_unlocked();
        c.attr("send")(zk::make_str(one_line_json(action_body("ping"))));
        nb::object value = decode_frame(c.attr("recv")());
        if (!PyDict_Check(value.ptr()))
            zk::raise_type_error("heartbeat 回复不是 JSON object: " + debug_form(value));
        nb::handle ok = zk::get(value, "ok"), type = zk::get(value, "type");
        bool pong = !zk::is_empty(ok) && type.ptr() && nb::borrow(type).equal(zk::make_str("pong"));
        if (!pong)
            zk::raise(PyExc_ConnectionError, "heartbeat 期望 pong，收到: " + debug_form(value));
    }

    // Starts from a fresh connection on every attempt and returns once one has answered a ping.
    // With a limit of 3, attempts 1 to 3 are real and the fourth round raises, reporting 3 tries;
    // a limit of 0 means try for ever. Nothing is raised for a single failed attempt.
    void connect_until_alive() {
        long long attempt = 0;
        nb::object last;
        std::string last_line;
        for (;;) {
            ++attempt;
            long long limit = setting_int("WS_RECONNECT_MAX_ATTEMPTS");
            if (limit != 0 && attempt > limit)
                raise_with_cause(PyExc_ConnectionError,
                                 "无法连接 " + zk::utf8(ws_url) + "（已尝试 " + std::to_string(attempt - 1) +
                                     " 次）。最后错误: " + last_line,
                                 last);
            if (attempt > 1) {
                // The counter has already moved on, so the number of failures is one less: before
                // attempt 2 the delay is that of failure 1. The wait comes before the lock is
                // taken, so other threads can use the lock meanwhile.
                double wait = reconnect_delay(attempt - 1);
                if (wait > 0)
                    sleep_seconds(wait);
            }
            try {
                // Held over close, open and ping, so no other thread can send on the new
                // connection before its pong has been read. Leaving the try block releases it,
                // also on failure.
                Hold hold(lock);
                close_unlocked();
                conn = open_unlocked();
                ping_pong_unlocked();
                return;
            } catch (const nb::python_error &e) {
                if (!is_ordinary(e))
                    throw;
                // Keeps the exception object alive after the catch block ends, so it can be
                // attached as the cause if the loop gives up.
                last = nb::borrow(e.value());
                last_line = error_type_name(e) + ": " + error_text(e);
            }
        }
    }

    // Sends one request and returns its parsed reply. Failures up to and including the recv are
    // retried with the same text on a new connection; once a non-empty frame has arrived, nothing
    // is sent again. It raises ConnectionError after giving up and ValueError for an unusable
    // reply, and exchange relies on that difference.
    nb::object send_recv(nb::handle payload) {
        zk::require_dict(payload, "payload");
        // Serialised once before the loop, so a payload that cannot be turned into JSON fails at
        // once instead of being retried as a connection problem.
        nb::str text = zk::make_str(one_line_json(payload));
        long long attempt = 0;
        nb::object last;
        std::string last_line;
        for (;;) {
            ++attempt;
            long long limit = setting_int("WS_RECONNECT_MAX_ATTEMPTS");
            if (limit != 0 && attempt > limit)
                raise_with_cause(PyExc_ConnectionError,
                                 "发送失败（已重试 " + std::to_string(attempt - 1) + " 次）。最后错误: " + last_line,
                                 last);
            nb::object raw;
            try {
                // One hold spans send and recv. Released in between, the heartbeat could send its
                // ping and read this request's reply as its pong.
                Hold hold(lock);
                nb::object c = ensure_unlocked();
                c.attr("send")(text);
                raw = c.attr("recv")();
                // The library hands a close frame over as an empty payload: the
                // connection is gone, not the reply malformed.
                if (!zk::truthy(raw))
                    zk::raise(PyExc_ConnectionAbortedError, "WebSocket 连接已被对端关闭");
            } catch (const nb::python_error &e) {
                if (!is_ordinary(e))
                    throw;
                last = nb::borrow(e.value());
                last_line = error_type_name(e) + ": " + error_text(e);
                {
                    // The hold inside the try was already released by the unwinding, so the lock
                    // is taken again here. Dropping the connection makes the next round open a new
                    // one, and a late reply on the old socket cannot be mistaken for the answer to
                    // the resent request.
                    Hold hold(lock);
                    close_unlocked();
                }
                // Here the counter equals the failures so far, because it has not been raised for
                // the next round yet. The lock is free during the wait.
                double wait = reconnect_delay(attempt);
                if (wait > 0)
                    sleep_seconds(wait);
                continue;
            }
            // A reply did arrive: resending would repeat the request on the
            // bench (a key press twice), so a malformed one is reported instead.
            // The connection is renewed so no stray frame pairs with a later request.
            try {
                nb::object value = decode_frame(raw);
                require_map_or_null(value);
                return value;
            } catch (const nb::python_error &e) {
                if (!is_ordinary(e))
                    throw;
                std::string detail = error_type_name(e) + ": " + error_text(e);
                {
                    Hold hold(lock);
                    close_unlocked();
                }
                // The type matters: a ValueError makes exchange report the reply and carry on,
                // whereas a ConnectionError would end the run.
                raise_with_cause(PyExc_ValueError, "回复不是有效的 JSON object，请求未重发（" + detail + "）",
                                 e.value());
            }
        }
    }

    // Sends without reading an answer and without retrying; errors go to the caller. It serves
    // requests answered by several frames, which the caller then reads with recv_json.
    void send_only(nb::handle payload) {
        zk::require_dict(payload, "payload");
        nb::str text = zk::make_str(one_line_json(payload));
        Hold hold(lock);
        ensure_unlocked().attr("send")(text);
    }

    // Takes the lock for one frame at a time and parses after releasing it. Between two frames the
    // lock is therefore free, and begin_stream is what keeps the heartbeat from reading the next
    // one. Errors are passed on without closing the connection or repeating the request.
    nb::object recv_json() {
        nb::object raw;
        {
            Hold hold(lock);
            raw = ensure_unlocked().attr("recv")();
        }
        nb::object value = decode_frame(raw);
        require_map_or_null(value);
        return value;
    }

    // Call it before sending the stream request. Taking the lock also waits for a ping already
    // under way, so its pong has been read before the stream starts.
    void begin_stream() {
        Hold hold(lock);
        ++stream_depth;
    }

    void end_stream() {
        Hold hold(lock);
        // An extra call must not take the count below zero: from -1 the next begin_stream would
        // only reach 0, and heartbeats would run in the middle of that stream.
        if (stream_depth > 0)
            --stream_depth;
    }

    void close() {
        Hold hold(lock);
        close_unlocked();
    }
};

// The connection slot is writable and may hold an object that refers back to
// this one (a fake connection holding its owner), so instances take part in
// cycle collection; the URL is a str and the lock holds nothing of ours.
int ws_conn_traverse(PyObject *self, visitproc visit, void *arg) {
    // The collector can reach an object whose C++ constructor has not finished; its fields are not
    // valid to read until the instance is ready.
    if (nb::inst_ready(self)) {
        WsConn *c = nb::inst_ptr<WsConn>(self);
        Py_VISIT(c->ws_url.ptr());
        Py_VISIT(c->conn.ptr());
        Py_VISIT(c->lock.ptr());
    }
    // The type is created at run time and its instances own a reference to it, which the collector
    // has to be told about.
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int ws_conn_clear(PyObject *self) {
    if (nb::inst_ready(self)) {
        // The slot holds None again before the old connection's reference is dropped at the end of
        // this block. Dropping it can run Python code that looks at this object, and that code
        // then finds a valid value.
        nb::object old = std::move(nb::inst_ptr<WsConn>(self)->conn);
        nb::inst_ptr<WsConn>(self)->conn = nb::none();
    }
    return 0;
}

PyType_Slot ws_conn_slots[] = {
    {Py_tp_traverse, (void *) ws_conn_traverse}, {Py_tp_clear, (void *) ws_conn_clear}, {0, nullptr}};

// Runs on its own thread and pings once per interval until the stop event is set. The interval is
// read once, so a later change does not affect a running loop. It reaches the connection through
// Python attributes, so an object with the same names can stand in for it.
void heartbeat_loop(nb::handle ws, nb::handle stop) {
    double interval = setting_float("WS_APP_HEARTBEAT_INTERVAL_SECONDS");
    if (interval <= 0)
        return;
    for (;;) {
        // Waiting on the event rather than sleeping lets shutdown end the loop at once; a wait
        // that times out returns false and leads to a ping.
        if (zk::truthy(stop.attr("wait")(interval)))
            return;
        try {
            // The stream check and the ping share one hold. begin_stream needs the same lock, so
            // no stream can start between the check and the pong.
            Hold hold(ws.attr("_lock"));
            if (zk::truthy(ws.attr("_streaming_unlocked")()))
                continue;  // skipped, not postponed
            ws.attr("_ping_pong_unlocked")();
        } catch (const nb::python_error &e) {
            if (!is_ordinary(e))
                throw;
            try {
                // The hold above has ended by now, so connect_until_alive takes the lock per
                // attempt and the main thread is not shut out during its waits.
                ws.attr("connect_until_alive")();
            } catch (const nb::python_error &e2) {
                // Giving up is not final for the heartbeat: the ConnectionError is swallowed and
                // the next interval tries again. Other errors end the thread.
                if (!is_connection_error(e2))
                    throw;
            }
        }
    }
}

// ---- line syntax ---------------------------------------------------------------------

nb::object to_ws_url(nb::handle base_arg) {
    // Surrounding blanks and trailing slashes go first, so a plain base of h:1/ becomes h:1 before
    // the scheme is put in front and /ws behind, without a double slash.
    nb::str base = zk::require_str(base_arg, "base");
    std::string b = zk::utf8(base.attr("strip")().attr("rstrip")("/"));
    auto starts = [&](const char *p) { return b.rfind(p, 0) == 0; };
    auto ends = [&](const char *s) {
        size_t n = std::char_traits<char>::length(s);
        return b.size() >= n && b.compare(b.size() - n, n, s) == 0;
    };
    // A base that is already a WebSocket URL keeps its scheme and is not given a second /ws.
    if (starts("ws://") || starts("wss://"))
        return zk::make_str(ends("/ws") ? b : b + "/ws");
    if (starts("http://"))
        return zk::make_str("ws://" + b.substr(7) + "/ws");
    // The secure scheme maps to wss, so an encrypted base stays encrypted; 8 is the length of the
    // removed prefix, as 7 is for plain http above.
    if (starts("https://"))
        return zk::make_str("wss://" + b.substr(8) + "/ws");
    return zk::make_str("ws://" + b + "/ws");
}

namespace {

// The pair that parse_line and json_action_to_kind_body both return and dispatch takes apart, so
// typed lines and plan steps share one path from there on.
nb::tuple request(const char *kind, nb::handle body) { return nb::make_tuple(zk::make_str(kind), body); }

// Wraps a single id and value in the list form that set_by_id uses: id a and value 5 give
// {"patches": [{"id": "a", "value": 5}]}.
nb::dict one_patch(nb::handle id, nb::handle value) {
    nb::dict patch;
    patch["id"] = id;
    patch["value"] = value;
    nb::list patches;
    patches.append(patch);
    nb::dict body;
    body["patches"] = patches;
    return body;
}

bool is_known_element_id(nb::handle word) {
    try {
        // Asked anew for each line, so the answer follows the layout that is loaded at that
        // moment.
        nb::object ids = zk::sibling("spec_setup").attr("known_element_ids")();
        int found = PySequence_Contains(ids.ptr(), word.ptr());
        if (found < 0)
            zk::rethrow();
        return found == 1;
    } catch (const nb::python_error &e) {
        if (!is_ordinary(e))
            throw;
        return false;  // an unusable registry means the word is no known id
    }
}

}  // namespace

// The order of the tests is the grammar: whole-line commands, "set", commas, component pairs, "id
// value", several words, and finally a single key. A form moved earlier takes lines away from
// those after it. Blank lines and lines starting with # give None.
nb::object parse_line(nb::handle line_arg) {
    nb::str line = zk::require_str(line_arg, "line");
    nb::str s = nb::borrow<nb::str>(line.attr("strip")());
    std::string su = zk::utf8(s);
    if (su.empty() || su[0] == '#')
        return nb::none();
    // The lower-case copy serves the command comparison alone; keys, ids and values are taken from
    // the original text and keep their case.
    std::string low = zk::utf8(s.attr("lower")());
    // The whole line must match, so "reset 1" is no command and ends up as a sequence of two keys.
    if (low == "quit" || low == "exit" || low == "q")
        return request("quit", nb::dict());
    if (low == "reset")
        return request("reset", nb::dict());
    if (low == "display" || low == "d")
        return request("display", nb::dict());
    if (low == "gui")
        return request("gui", nb::dict());
    if (low == "stream" || low == "display_stream")
        return request("display_stream", nb::dict());
    if (low == "ping")
        return request("ping", nb::dict());

    // Tested before the comma rule because the value takes the rest of the line: "set name a, b"
    // gives id "name" and value "a, b", not a sequence. Without a value the pattern does not match
    // and the later rules apply.
    nb::object match = zk::module_attr("re", "match")("(?i)^set\\s+(\\S+)\\s+(.*)$", s);
    if (!match.is_none())
        return request("set_by_id", one_patch(match.attr("group")(1), match.attr("group")(2)));

    // Splitting at commas lets a key contain spaces: "1,,a b" gives the keys "1" and "a b", and
    // the empty piece is dropped.
    if (su.find(',') != std::string::npos) {
        nb::list keys;
        for (nb::handle piece : s.attr("split")(",")) {
            nb::object trimmed = piece.attr("strip")();
            if (zk::truthy(trimmed))
                keys.append(trimmed);
        }
        nb::dict body;
        body["keys"] = keys;
        return request("sequence", body);
    }

    // The stripped line is known to be non-empty here, so there is a first word to read.
    nb::list words = nb::borrow<nb::list>(s.attr("split")());
    size_t n = nb::len(words);
    std::string first = zk::utf8(words[0].attr("lower")());
    if (first == "merge_components" || first == "mc" || first == "components") {
        // The command plus complete name and value pairs makes an odd count of at least 3. "mc a 1
        // b 2" has 5 words and gives {"a": "1", "b": "2"}, with the values left as text and a
        // repeated name keeping its last value. An even count falls through to the rules below.
        if (n == 3 || (n >= 5 && n % 2 == 1)) {
            nb::dict body;
            for (size_t i = 1; i + 1 < n; i += 2)
                body[words[i]] = words[i + 1];
            return request("merge_components", body);
        }
    }
    // Two words are ambiguous: "a 5" writes a value if "a" is an id of the loaded layout, and
    // otherwise means two key presses.
    if (n == 2 && is_known_element_id(words[0]))
        return request("set_by_id", one_patch(words[0], words[1]));
    if (n >= 2) {
        nb::dict body;
        body["keys"] = words;
        return request("sequence", body);
    }
    nb::dict body;
    body["key"] = s;
    return request("press", body);
}

// ---- dispatch ---------------------------------------------------------------------------

namespace {

// Reply means the reply was filled in; Lost means the retries are used up and the caller should
// stop; Reported means a message was printed and the caller may go on with the next request.
enum class Outcome { Reply, Lost, Reported };

// One request and its reply. A lost connection (the retry loop gave up) ends the
// caller's loop; a malformed reply is reported on one line and not resent.
Outcome exchange(nb::handle ws, nb::handle payload, const std::string &prefix, nb::object &reply) {
    try {
        reply = ws.attr("send_recv")(payload);
        return Outcome::Reply;
    } catch (const nb::python_error &e) {
        if (is_connection_error(e))
            return Outcome::Lost;
        // This is how send_recv signals a frame that was not a JSON object. Errors of other kinds
        // pass through to the caller.
        if (e.matches(PyExc_ValueError)) {
            print_line(prefix + "[回复无效] " + error_text(e));
            return Outcome::Reported;
        }
        throw;
    }
}

// Replaces the current connection with one that has answered a ping. Giving up is not reported
// here, because the next request runs its own retry loop and reports the loss itself.
void renew_connection(nb::handle ws) {
    try {
        ws.attr("connect_until_alive")();
    } catch (const nb::python_error &e) {
        if (!is_connection_error(e))
            throw;
    }
}

// Member of a reply that may be JSON null (treated as a reply without members).
nb::object member(nb::handle reply, const char *key) {
    // A missing key and an explicit null both come back as None, so callers need a single test.
    nb::handle v = zk::get(reply, key);
    return v.ptr() ? nb::borrow(v) : nb::none();
}

// A body without "patches" raises KeyError here, one of the three types that dispatch reports as a
// failed local check.
nb::object merge_kwargs(nb::handle body) {
    nb::object patches = zk::checked(PyObject_GetItem(body.ptr(), zk::make_str("patches").ptr()));
    return mod_attr("merge_components_kwargs_for_patches")(patches);
}

// Picks the components whose new values are worth printing after a change. A direct merge names
// them in its own keys, an engine_invoke does so if its method is merge_components, and set_by_id
// ids are first translated to component names. Other kinds give an empty list.
nb::list component_keys_to_show(const std::string &kind, nb::handle body) {
    nb::list keys;
    if (kind == "merge_components") {
        for (nb::handle k : nb::borrow<nb::dict>(body).keys())
            keys.append(k);
    } else if (kind == "engine_invoke") {
        if (zk::text(member(body, "method")) == "merge_components")
            for (nb::handle k : nb::borrow<nb::dict>(body).keys())
                if (!(PyUnicode_Check(k.ptr()) && zk::utf8(k) == "method"))
                    keys.append(k);
    } else if (kind == "set_by_id") {
        for (nb::handle k : merge_kwargs(body))
            keys.append(k);
    }
    return keys;
}

// The prefix also selects the layout: a plan step has one like "[1/3] " and gets its kind printed
// with indented lines, while an interactive request has an empty one and gets arrow lines.
void render_reply(const std::string &kind, nb::handle body, nb::handle reply, const std::string &prefix) {
    bool step = !prefix.empty();
    // A refused request prints the whole reply and stops, since its snapshot may be absent.
    if (zk::is_empty(zk::get(reply, "ok"))) {
        nb::handle error = zk::get(reply, "error");
        nb::object err = error.ptr() ? nb::borrow(error) : nb::object(zk::make_str(""));
        if (PyUnicode_Check(err.ptr()) && zk::utf8(err).find("unknown action") != std::string::npos &&
            !zk::get(reply, "websocket_actions").ptr()) {
            print_line(kOldServerHint);
            flush_stdout();
        }
        print_line(debug_form(reply));
        return;
    }
    nb::object snap = member(reply, "snapshot");
    // A missing or null snapshot becomes an empty dict, so the lookups below yield None instead of
    // raising.
    if (!zk::truthy(snap))
        snap = nb::dict();
    nb::object expr_v = snap.attr("get")("expression_line");
    nb::object expr = zk::truthy(expr_v) ? expr_v : nb::object(zk::make_str(""));
    std::string expression = zk::utf8(expr.attr("strip")());
    nb::object display = snap.attr("get")("display"), revision = snap.attr("get")("revision");
    if (step) {
        print_line(prefix + kind);
        if (!expression.empty())
            print_line("     算式: " + expression);
        print_line("     display=" + debug_form(display) + "  revision=" + zk::text(revision));
    } else {
        if (!expression.empty())
            print_line("  → 算式: " + expression);
        print_line("  → display: " + zk::text(display) + "   revision: " + zk::text(revision));
    }
    if (!(kind == "merge_components" || kind == "set_by_id" || kind == "engine_invoke") || !PyDict_Check(body.ptr()))
        return;
    nb::object comps = snap.attr("get")("components");
    if (!zk::truthy(comps))
        comps = nb::dict();
    // Sorting gives a fixed print order, whatever order the request named the components in.
    nb::object keys = zk::module_attr("builtins", "sorted")(component_keys_to_show(kind, body));
    const char *lead = step ? "     components[" : "  → components[";
    for (nb::handle key : keys) {
        int has = PySequence_Contains(comps.ptr(), key.ptr());
        if (has < 0)
            zk::rethrow();
        // A name that the snapshot does not contain is left out without a message.
        if (has)
            print_line(lead + debug_form(key) + "]=" + debug_form(comps[key]));
    }
}

}  // namespace

// Reads frames until the stream ends or can no longer be followed. The caller must have called
// begin_stream before sending the request and calls end_stream afterwards. It returns nothing: a
// stream that breaks off is abandoned and not requested again, and the connection is renewed for
// the next request.
void recv_until_stream_done(nb::handle ws) {
    for (;;) {
        nb::object msg;
        try {
            msg = ws.attr("recv_json")();
        } catch (const nb::python_error &e) {
            if (!is_ordinary(e))
                throw;
            renew_connection(ws);
            return;
        }
        if (zk::is_empty(zk::get(msg, "ok"))) {
            // A refusal that is an object counts as the end of the stream, so the connection is
            // kept.
            print_line(debug_form(msg));
            // A null message is no protocol message: the stream's end is unknown.
            if (msg.is_none())
                renew_connection(ws);
            return;
        }
        nb::object type = member(msg, "type");
        // A type that is not text matches none of the names below.
        std::string t = PyUnicode_Check(type.ptr()) ? zk::utf8(type) : std::string();
        if (t == "heartbeat")
            continue;
        if (t == "display_partial") {
            nb::handle partial = zk::get(msg, "partial");
            // The carriage return moves back to the start of the line, so each partial text is
            // drawn over the previous one.
            write_flush("\r  typing: " + (partial.ptr() ? zk::text(partial) : std::string()));
            continue;
        }
        if (t == "display_stream_done") {
            // The partial texts left the cursor in the middle of a line; this ends that line
            // before the full text is printed.
            print_empty_line();
            print_line("  → full: " + zk::text(member(msg, "full")));
            return;
        }
        print_line(debug_form(msg));
        // The bench may still be streaming: renew the connection so the rest of
        // this stream is never read as the reply to a later request.
        renew_connection(ws);
        return;
    }
}

// Carries out one request and prints its result. False means the connection is lost and the caller
// should stop; true means carry on, and is also returned after a rejected or malformed request
// that has been reported. Kinds with their own output come first, and the rest share one send and
// render path at the end.
bool dispatch(nb::handle ws, nb::handle kind_arg, nb::handle body, nb::handle prefix_arg) {
    std::string kind = zk::utf8(zk::require_str(kind_arg, "kind"));
    std::string prefix = zk::utf8(zk::require_str(prefix_arg, "prefix"));
    bool step = !prefix.empty();
    nb::object reply;

    if (kind == "noop")
        return true;
    if (kind == "sleep") {
        // Plan steps deliver seconds as a float, the result of a true division; a whole number
        // here means that the body did not come from that conversion.
        if (!PyFloat_Check(body.ptr()))
            raise_assertion("sleep body must be a float");
        if (step) {
            // Three decimals show whole milliseconds: a body of 0.25 prints as 0.250s. The
            // unrounded value is the one slept.
            nb::object fmt = zk::module_attr("builtins", "format")(body, ".3f");
            print_line(prefix + "sleep " + zk::utf8(fmt) + "s");
        }
        zk::module_attr("time", "sleep")(body);
        return true;
    }
    // These kinds carry no arguments, so the body is ignored and just the action name is sent.
    if (kind == "ping" || kind == "display" || kind == "gui") {
        Outcome got = exchange(ws, action_body(kind.c_str()), prefix, reply);
        if (got == Outcome::Lost)
            return false;
        if (got == Outcome::Reported)
            return true;
        if (kind == "ping") {
            print_line((step ? prefix + "ping → " : std::string()) + one_line_json(reply));
        } else if (kind == "display") {
            if (step)
                print_line(prefix + "display:");
            print_line(indented_json(reply));
        } else {
            if (step)
                print_line(prefix + "gui:");
            // A successful reply is cut down to "ok" and "gui" for reading; a failed one is shown
            // whole so that its error is visible.
            if (!zk::is_empty(zk::get(reply, "ok"))) {
                nb::dict shown;
                shown["ok"] = nb::bool_(true);
                shown["gui"] = member(reply, "gui");
                print_line(indented_json(shown));
            } else {
                print_line(indented_json(reply));
            }
        }
        return true;
    }
    if (kind == "display_stream") {
        if (step)
            print_line(prefix + "display_stream …");
        bool result = true;
        try {
            // Comes before the send. Started later, a heartbeat could slip in between the request
            // and its first frame and read that frame as its pong.
            ws.attr("begin_stream")();
            bool sent = false;
            try {
                ws.attr("send_only")(action_body("display_stream"));
                sent = true;
            } catch (const nb::python_error &e) {
                if (!is_ordinary(e))
                    throw;
                // A ConnectionError ends the caller's loop. Other send errors, such as the
                // library's own exceptions, cost just this stream: the connection is renewed and
                // the run goes on without sending the request again.
                if (is_connection_error(e)) {
                    result = false;
                } else {
                    renew_connection(ws);
                    result = true;
                }
            }
            // Without a sent request there is no stream to wait for, and the read would block
            // until the socket timeout.
            if (sent)
                recv_until_stream_done(ws);
        } catch (...) {
            // The catch-all also covers interrupts. Leaving without end_stream would keep the
            // counter above zero and stop heartbeats for the rest of the session.
            try {
                ws.attr("end_stream")();
            } catch (const nb::python_error &) {
                // the error already on its way out wins
            }
            throw;
        }
        ws.attr("end_stream")();
        return result;
    }

    if (!PyDict_Check(body.ptr()))
        raise_assertion("body must be a dict");
    nb::dict payload;
    try {
        if (kind == "set_by_id") {
            try {
                // Called for its errors alone; the result is dropped. A bad patch is reported here
                // and true is returned, so the run continues and nothing is sent.
                merge_kwargs(body);
            } catch (const nb::python_error &e) {
                if (!(e.matches(PyExc_ValueError) || e.matches(PyExc_KeyError) || e.matches(PyExc_TypeError)))
                    throw;
                print_line(prefix + "[本地校验失败] set_by_id: " + error_text(e));
                return true;
            }
            payload["action"] = "set_by_id";
            payload["patches"] = body["patches"];
        } else if (kind == "engine_invoke" || kind == "merge_components") {
            if (kind == "merge_components") {
                nb::object known = zk::import_module("zornkit.harness").attr("COMPONENT_KEYS");
                nb::list unknown;
                for (nb::handle k : nb::borrow<nb::dict>(body).keys()) {
                    int has = PySequence_Contains(known.ptr(), k.ptr());
                    if (has < 0)
                        zk::rethrow();
                    if (!has)
                        unknown.append(k);
                }
                // A warning and no refusal: the unknown names stay in the payload and the request
                // is sent.
                if (nb::len(unknown) > 0)
                    print_line(prefix + "[提示] 以下键不在 engine 白名单，将被服务端忽略: " + debug_form(unknown));
            }
            payload["action"] = zk::make_str(kind);
            // The fields sit beside "action" at the top level and are not nested: a body of {"a":
            // "1"} is sent as {"action": "merge_components", "a": "1"}.
            for (auto [k, v] : nb::borrow<nb::dict>(body))
                payload[k] = v;
        } else if (kind == "reset") {
            payload["action"] = "reset";
        } else if (kind == "press") {
            nb::object key = zk::checked(PyObject_GetItem(body.ptr(), zk::make_str("key").ptr()));
            payload["action"] = "press";
            payload["key"] = key;
        } else {
            // Reached by any kind not named above, so the last branch expects "keys" in the body
            // and raises KeyError without it.
            nb::object keys = zk::checked(PyObject_GetItem(body.ptr(), zk::make_str("keys").ptr()));
            payload["action"] = "sequence";
            payload["keys"] = keys;
        }
        Outcome got = exchange(ws, payload, prefix, reply);
        if (got == Outcome::Lost)
            return false;
        if (got == Outcome::Reported)
            return true;
        render_reply(kind, body, reply, prefix);
        return true;
    } catch (const nb::python_error &e) {
        if (is_connection_error(e))
            return false;
        throw;
    }
}

// ---- test plan files -------------------------------------------------------------------

namespace {

// The characters that Python's str.strip() removes, so that leading and trailing blanks are judged
// here as they are in the Python-side calls.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::u32string to_u32(nb::handle s) {
    zk::require_str(s, "src");
    Py_UCS4 *buf = PyUnicode_AsUCS4Copy(s.ptr());
    if (!buf)
        zk::rethrow();
    // One element per code point, so the scanners can compare and index single characters. The
    // copy from Python must be freed with PyMem_Free, which happens as soon as the string has its
    // own data.
    std::u32string out(reinterpret_cast<char32_t *>(buf), (size_t) PyUnicode_GetLength(s.ptr()));
    PyMem_Free(buf);
    return out;
}

nb::str from_u32(const std::u32string &s) {
    // Explicit byte order: a leading U+FEFF is text here, not a byte-order mark.
    int order = 0;
    // Looks at the first byte of a 1 stored in two bytes: if it is 1 the machine is little-endian
    // and the decoder gets -1, otherwise 1. Zero would let the decoder consume a leading mark.
    const uint16_t probe = 1;
    order = *reinterpret_cast<const uint8_t *>(&probe) == 1 ? -1 : 1;
    // The length is given in bytes, four per code point. "surrogatepass" keeps lone surrogates,
    // which a Python string may hold and strict decoding would reject.
    return nb::steal<nb::str>(zk::checked(PyUnicode_DecodeUTF32(reinterpret_cast<const char *>(s.data()),
                                                                (Py_ssize_t) (s.size() * 4), "surrogatepass",
                                                                &order))
                                  .release());
}

// String tracking shared by both passes: a quote opens a string that the same
// character closes; a backslash inside escapes the next character.
struct QuoteState {
    // Zero means outside a string; otherwise it holds the character that will close it, so a
    // double quote inside single quotes does not.
    char32_t quote = 0;
    bool escape = false;
    // The escape is tested first, so an escaped quote does not close the string. After two
    // backslashes the flag is clear again, and a quote that follows does close it.
    void inside(char32_t c) {
        if (escape)
            escape = false;
        else if (c == U'\\')
            escape = true;
        else if (c == quote)
            quote = 0;
    }
    void outside(char32_t c) {
        if (c == U'"' || c == U'\'')
            quote = c;
    }
};

}  // namespace

// Works line by line: drops lines that start with // or #, and cuts a // outside quotes along with
// the blanks before it. A # after other text is kept. So "a": 1, // note becomes "a": 1, while a
// // inside a string stays.
nb::str strip_json_comments(nb::handle src) {
    std::u32string text = to_u32(src);
    // Lines break at LF, CR, CR LF and the control separators VT, FF and
    // U+001C..U+001E, which JSON strings cannot hold as they stand; NEL, LS and
    // PS are text, since they may sit inside JSON strings.
    auto is_break = [](char32_t c) {
        return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E);
    };
    std::vector<std::u32string> lines;
    std::u32string cur;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (is_break(c)) {
            lines.push_back(cur);
            cur.clear();
            // CR LF is one break; without skipping the LF an empty extra line would appear.
            if (c == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n')
                ++i;
        } else {
            cur.push_back(c);
        }
    }
    lines.push_back(cur);  // the text after the last break (empty after a final break)
    if (!text.empty() && is_break(text.back()))
        lines.pop_back();  // splitlines() gives no empty last line after a final break

    std::u32string out;
    bool first = true;
    for (const std::u32string &line : lines) {
        size_t lead = 0;
        while (lead < line.size() && is_space(line[lead]))
            ++lead;
        // A short rest of the line compares unequal, so no length check is needed for the slashes.
        // Dropped lines leave no blank line behind, so line numbers in later JSON errors count
        // kept lines.
        if (line.compare(lead, 2, U"//") == 0 || (lead < line.size() && line[lead] == U'#'))
            continue;
        std::u32string buf;
        // Created anew for each line, so an unclosed quote on one line does not affect the next.
        QuoteState q;
        for (size_t i = 0; i < line.size(); ++i) {
            char32_t c = line[i];
            if (!q.quote) {
                if (c == U'/' && i + 1 < line.size() && line[i + 1] == U'/')
                    break;
                buf.push_back(c);
                q.outside(c);
            } else {
                buf.push_back(c);
                q.inside(c);
            }
        }
        while (!buf.empty() && is_space(buf.back()))
            buf.pop_back();
        // The break is written before each kept line except the first, so the result has no
        // trailing newline, and the different break forms all become LF.
        if (!first)
            out.push_back(U'\n');
        out += buf;
        first = false;
    }
    return from_u32(out);
}

// Scans the text as a whole, so a comment may span lines and the quote state carries over line
// breaks. Comment marks inside strings are copied as text.
nb::str strip_block_comments(nb::handle src) {
    std::u32string text = to_u32(src), out;
    QuoteState q;
    size_t i = 0;
    while (i < text.size()) {
        char32_t c = text[i];
        if (!q.quote) {
            if (c == U'/' && i + 1 < text.size() && text[i + 1] == U'*') {
                size_t end = text.find(U"*/", i + 2);
                if (end == std::u32string::npos)
                    break;
                i = end + 2;
                continue;
            }
            out.push_back(c);
            q.outside(c);
        } else {
            out.push_back(c);
            q.inside(c);
        }
        ++i;
    }
    return from_u32(out);
}

// Returns a plan whose root is a dict with an "actions" list; run_test_json depends on that and
// takes the list without checking. The single steps are not looked at here.
nb::object load_test_plan(nb::handle path_arg) {
    nb::object path = zk::module_attr("pathlib", "Path")(path_arg);
    if (!zk::truthy(path.attr("is_file")()))
        zk::raise_file_not_found("找不到测试 JSON: " + zk::text(path_arg));
    nb::object content = zk::read_text_file(path, /*keep_newlines=*/true);
    nb::object plain = strip_block_comments(strip_json_comments(content));
    nb::object plan = zk::json_loads(plain);
    if (!PyDict_Check(plan.ptr()))
        zk::raise_value_error("测试 JSON 根必须是 object");
    nb::handle actions = zk::get(plan, "actions");
    if (!actions.ptr() || !PyList_Check(actions.ptr()))
        zk::raise_value_error("测试 JSON 必须有 actions 数组");
    return plan;
}

nb::object default_test_json_path() {
    // The path is looked up once and kept on the module, not in a C++ static, so setting the
    // attribute back to None forces a new lookup.
    nb::object cached = mod_attr("_default_test_json_cache");
    if (!cached.is_none())
        return cached;
    nb::object found = mod_attr("default_test_inputs_path")();
    zk::set_module_attr(kModule, "_default_test_json_cache", found);
    return found;
}

// ---- test plan runner ----------------------------------------------------------------------

namespace {

std::string lowered_trimmed_text(nb::handle value) {
    return zk::utf8(zk::text_form(value).attr("strip")().attr("lower")());
}

// Members of an action in its own order, without `type`, the private members
// ("_"-prefixed) and the names in `skip`.
void copy_fields(nb::handle act, nb::dict &out, const char *skip) {
    // Copies values as they are. The "type" key is left out because it selected the kind, and
    // names starting with an underscore hold notes that should not reach the bench.
    for (auto [k, v] : nb::borrow<nb::dict>(act)) {
        if (PyUnicode_Check(k.ptr())) {
            std::string key = zk::utf8(k);
            if (key == "type" || (skip && key == skip) || (!key.empty() && key[0] == '_'))
                continue;
        }
        out[k] = v;
    }
}

}  // namespace

nb::str action_human_note(nb::handle act) {
    zk::require_dict(act, "act");
    // The first non-empty entry wins, so an empty note falls through to the next name.
    for (const char *key : {"_说明", "_comment", "comment"}) {
        nb::handle v = zk::get(act, key);
        if (!zk::is_empty(v))
            return nb::borrow<nb::str>(zk::text_form(v).attr("strip")());
    }
    return zk::make_str("");
}

// Turns one plan step into the same pair that parse_line gives, accepting a few aliases for the
// type. Invalid steps raise ValueError, which the runner turns into an exit message. A missing
// type matches no name and ends in the error at the bottom.
nb::tuple json_action_to_kind_body(nb::handle act) {
    zk::require_dict(act, "act");
    nb::handle raw_type = zk::get(act, "type");
    nb::object type_value = raw_type.ptr() ? nb::borrow(raw_type) : nb::none();
    std::string t = lowered_trimmed_text(type_value);

    if (t == "comment" || t == "noop" || t == "skip")
        return request("noop", nb::dict());
    if (t == "sleep" || t == "delay_ms") {
        // "ms" wins over "delay_ms", and with neither the step sleeps 0. The value stays a Python
        // integer, so a huge number cannot overflow, and negatives become 0. For example 1500
        // gives 1.5 seconds.
        nb::handle ms = zk::get(act, "ms");
        if (!ms.ptr())
            ms = zk::get(act, "delay_ms");
        nb::object millis = nb::int_(0);
        if (ms.ptr())
            millis = zk::int_of_text(ms);
        if (millis < nb::int_(0))
            millis = nb::int_(0);
        // Python's int / int: exact for any whole number that fits a float.
        return request("sleep", zk::checked(PyNumber_TrueDivide(millis.ptr(), nb::int_(1000).ptr())));
    }
    for (const char *plain : {"ping", "display", "gui", "reset"})
        if (t == plain)
            return request(plain, nb::dict());
    if (t == "display_stream" || t == "stream")
        return request("display_stream", nb::dict());
    if (t == "set_by_id" || t == "setid") {
        nb::handle patches = zk::get(act, "patches");
        nb::object list = patches.ptr() ? nb::borrow(patches) : nb::none();
        nb::handle id = zk::get(act, "id");
        // The short form with "id" and "value" applies if "patches" is absent or null. A missing
        // value is sent as null. A blank id falls through to the check below and is refused.
        if (list.is_none() && id.ptr() && PyUnicode_Check(id.ptr())) {
            nb::object trimmed = nb::borrow(id).attr("strip")();
            if (zk::truthy(trimmed)) {
                nb::handle value = zk::get(act, "value");
                return request("set_by_id", one_patch(trimmed, value.ptr() ? value : nb::none().ptr()));
            }
        }
        // The list test comes first because PyList_Size may be called on a list only.
        if (!PyList_Check(list.ptr()) || PyList_Size(list.ptr()) == 0)
            zk::raise_value_error("set_by_id 需要 patches 数组，或同时提供 id 与 value");
        nb::dict body;
        body["patches"] = list;
        return request("set_by_id", body);
    }
    if (t == "merge_components" || t == "components") {
        nb::dict body;
        copy_fields(act, body, nullptr);
        if (nb::len(body) == 0)
            zk::raise_value_error("merge_components 需要至少一个组件字段（如 paned_sash、menubutton_pick）");
        return request("merge_components", body);
    }
    if (t == "engine_invoke" || t == "engine") {
        nb::handle m = zk::get(act, "method");
        nb::object method = m.ptr() ? zk::text_form(m).attr("strip")() : nb::object(zk::make_str(""));
        if (!zk::truthy(method))
            zk::raise_value_error("engine_invoke 需要非空 method（press | merge_components | reset_all）");
        nb::dict body;
        // The trimmed method is stored first and then skipped while copying, so the untrimmed
        // original does not overwrite it.
        body["method"] = method;
        copy_fields(act, body, "method");
        return request("engine_invoke", body);
    }
    if (t == "press") {
        nb::handle key = zk::get(act, "key");
        nb::object trimmed;
        // The key must be text: "7" is accepted, while the number 7 leaves the handle invalid and
        // is refused below.
        if (key.ptr() && PyUnicode_Check(key.ptr()))
            trimmed = nb::borrow(key).attr("strip")();
        if (!trimmed.is_valid() || !zk::truthy(trimmed))
            zk::raise_value_error("press 动作需要非空字符串 key");
        nb::dict body;
        body["key"] = trimmed;
        return request("press", body);
    }
    if (t == "sequence") {
        nb::handle keys = zk::get(act, "keys");
        if (!keys.ptr() || !PyList_Check(keys.ptr()) || PyList_Size(keys.ptr()) == 0)
            zk::raise_value_error("sequence 动作需要非空 keys 数组");
        for (nb::handle k : nb::borrow<nb::list>(keys))
            if (!PyUnicode_Check(k.ptr()))
                zk::raise_value_error("sequence.keys 必须全是字符串");
        nb::dict body;
        body["keys"] = keys;
        return request("sequence", body);
    }
    zk::raise_value_error("未知 type: " + debug_form(type_value));
}

// Runs the steps in order and returns false as soon as one loses the connection. Steps are checked
// one at a time just before they run, so when an invalid one ends the program, those before it
// have already taken effect.
bool run_test_json(nb::handle ws, nb::handle path) {
    nb::object plan = load_test_plan(path);
    nb::handle note = zk::get(plan, "_文件说明");
    if (zk::is_empty(note))
        note = zk::get(plan, "_file_note");
    if (!zk::is_empty(note))
        print_line("【测试文件说明】 " + zk::text(note));
    nb::list actions = nb::borrow<nb::list>(zk::get(plan, "actions"));
    size_t n = nb::len(actions);
    print_line("--- 开始跑测试 JSON（共 " + std::to_string(n) + " 步）: " + zk::text(path));
    // n stays fixed for the step display, while the live length is checked again each round
    // because Python code called by a step could shorten the list.
    for (size_t i = 0; i < n && i < nb::len(actions); ++i) {
        nb::object act = actions[i];
        std::string index = std::to_string(i);
        if (!PyDict_Check(act.ptr()))
            exit_with("actions[" + index + "] 必须是 JSON object");
        // The display counts from 1 but error messages use the list index, so the first of three
        // steps is "[1/3]" here and actions[0] there.
        std::string prefix = "[" + std::to_string(i + 1) + "/" + std::to_string(n) + "] ";
        std::string human = zk::utf8(action_human_note(act));
        if (!human.empty())
            print_line(prefix + "# " + human);
        nb::object pair;
        try {
            pair = json_action_to_kind_body(act);
        } catch (const nb::python_error &e) {
            if (!e.matches(PyExc_ValueError))
                throw;
            exit_with("actions[" + index + "] 无效: " + error_text(e));
        }
        // The non-empty prefix is also what makes dispatch and render_reply choose the plan
        // layout.
        nb::object go = mod_attr("_dispatch")(ws, pair[0], pair[1], nb::arg("prefix") = zk::make_str(prefix));
        if (!zk::truthy(go))
            return false;
    }
    print_line("--- 测试 JSON 跑完");
    return true;
}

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
    add("base", nb::arg("nargs") = "?", nb::arg("default") = nb::none(),
        nb::arg("help") = "http(s)://host:port — overrides DORE_ROV_IZAZ 与配置中的 host/port");
    return parser;
}

// The command line wins over the environment variable, which wins over the settings; a variable
// that is unset or blank falls through.
nb::object resolve_base(nb::handle given, nb::handle settings) {
    if (!given.is_none() && zk::truthy(given))
        return given.attr("strip")();
    nb::object env = zk::module_attr("os", "environ").attr("get")("DORE_ROV_IZAZ", "");
    nb::object trimmed = env.attr("strip")();
    if (zk::truthy(trimmed))
        return trimmed;
    return mod_attr("http_base")(settings);
}

// Resolves the address as a real run would, but opens no connection. A target of "-" writes to
// standard output; anything else is a file name.
void dump_bindings(nb::handle args, nb::handle target_arg) {
    nb::object settings = mod_attr("load_server_settings")(args.attr("config"));
    nb::object base = resolve_base(args.attr("base"), settings);
    nb::object url = mod_attr("to_ws_url")(base);
    nb::object descriptor = mod_attr("bindings_descriptor")(nb::arg("http_base") = base, nb::arg("ws_url") = url);
    std::string text = indented_json(descriptor) + "\n";
    nb::object target = target_arg.attr("strip")();
    if (zk::utf8(target) == "-") {
        nb::object out = stdout_stream();
        out.attr("write")(zk::make_str(text));
        out.attr("flush")();
        return;
    }
    nb::object file = zk::module_attr("builtins", "open")(target, "w", nb::arg("encoding") = "utf-8");
    try {
        file.attr("write")(zk::make_str(text));
    } catch (...) {
        // Closes the file before the error goes on, so a failed write does not leave it open.
        file.attr("close")();
        throw;
    }
    file.attr("close")();
}

void print_rules() {
    print_line("每行一条指令，回车发送。规则：");
    print_line("  · 整行无逗号 → 单键 press；一行多个词（空格）→ sequence；逗号分隔 → sequence");
    print_line("  · 命令: reset | d/display | gui | stream | ping | quit");
    print_line("  · 按布局 id 写值: 两词「id 值」且 id 在布局中 → 自动按 set_by_id；或显式: set <id> <值>（值可取剩余整行）");
    print_line("  · 或: python console_launcher --demo-tests   或   --test-json config/test_inputs.json");
}

// Ends at end of input, at an interrupt while waiting for a line, at a quit command, or when
// dispatch reports a lost connection. It returns normally in these cases, so the caller's usual
// shutdown follows.
void interactive_loop(nb::handle conn) {
    nb::object input = zk::module_attr("builtins", "input");
    for (;;) {
        nb::object line;
        try {
            line = input("ws> ");
        } catch (const nb::python_error &e) {
            if (e.matches(PyExc_EOFError)) {
                print_line("\n输入已结束（例如管道只给了一行），客户端将退出，WebSocket 会断开。"
                           "请在本机终端里直接运行 python console_launcher 以保持交互。");
                flush_stdout();
                return;
            }
            if (e.matches(PyExc_KeyboardInterrupt)) {
                print_empty_line();
                return;
            }
            throw;
        }
        nb::object req = mod_attr("_parse_line")(line);
        if (req.is_none())
            continue;
        nb::object kind = req[0], body = req[1];
        // Quit has to be caught here: dispatch has no branch for it and would treat it as a
        // sequence without keys.
        if (zk::utf8(zk::text_form(kind)) == "quit")
            return;
        if (!zk::truthy(mod_attr("_dispatch")(conn, kind, body)))
            return;
    }
}

}  // namespace

void console_main() {
    nb::object parser = build_parser();
    nb::object args = parser.attr("parse_args")();

    // Runs before lines or plans are handled, because the "id value" rule and the local check of
    // set_by_id depend on the loaded layout.
    mod_attr("init_layout")(args.attr("screen_spec"));

    nb::object dump = args.attr("dump_bindings_json");
    if (!dump.is_none()) {
        dump_bindings(args, dump);
        return;
    }

    nb::object test_json = args.attr("test_json");
    bool demo = zk::truthy(args.attr("demo_tests"));
    bool test_only = zk::truthy(args.attr("test_only"));
    // argparse's error() prints the usage and exits, so execution does not continue past it.
    if (test_only && !(zk::truthy(test_json) || demo))
        parser.attr("error")("--test-only 需要同时指定 --test-json 或 --demo-tests");

    nb::object plan_path = nb::none();
    // An explicit path takes precedence over the demo plan when both are given.
    if (!test_json.is_none())
        plan_path = test_json;
    else if (demo)
        plan_path = zk::text_form(mod_attr("_default_test_json_path")());

    nb::object settings = mod_attr("load_server_settings")(args.attr("config"));
    nb::object base = resolve_base(args.attr("base"), settings);
    nb::object url = mod_attr("to_ws_url")(base);
    nb::object conn = mod_attr("_WsConn")(url);

    print_line("测试台 WebSocket 客户端 → " + zk::text(url));
    print_line("zore_duzezo: " + zk::text(settings.attr("host")) + ":" + zk::text(settings.attr("port")));
    flush_stdout();
    if (!zk::truthy(args.attr("quiet"))) {
        nb::object help = mod_attr("format_bindings_help_text")(nb::arg("http_base") = base, nb::arg("ws_url") = url);
        print_line(zk::text(help));
        print_line("————————————————————————————————————————————————");
    }
    bool has_plan = !plan_path.is_none() && zk::truthy(plan_path);
    if (has_plan) {
        print_line("将执行测试 JSON: " + zk::text(plan_path));
        print_line(test_only ? "模式: --test-only（跑完即退出）" : "模式: 跑完 JSON 后进入交互 ws>");
    } else {
        print_rules();
    }
    print_empty_line();

    try {
        // Checked before connecting because connect_until_alive retries ordinary exceptions: a
        // missing package would otherwise look like a bench that cannot be reached.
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
        exit_with("无法连接 " + zk::text(url) + ": " + error_text(e) + "\n请先运行: zornkit-bench 或 python -m zornkit");
    }

    nb::object stop = zk::module_attr("threading", "Event")();
    nb::object thread = nb::none();
    // Started after the first successful connect. As a daemon thread it cannot keep the process
    // alive if it is still busy reconnecting at exit.
    if (setting_float("WS_APP_HEARTBEAT_INTERVAL_SECONDS") > 0) {
        thread = zk::module_attr("threading", "Thread")(
            nb::arg("target") = mod_attr("_heartbeat_loop"), nb::arg("args") = nb::make_tuple(conn, stop),
            nb::arg("name") = "ws-heartbeat", nb::arg("daemon") = true);
        thread.attr("start")();
    }

    // The order matters: a heartbeat after the close would open a new connection through
    // _ensure_unlocked. The join waits at most 2 seconds, so a reconnection in progress cannot
    // hold up the exit for long.
    auto shutdown = [&]() {
        stop.attr("set")();
        if (!thread.is_none())
            thread.attr("join")(2.0);
        conn.attr("close")();
    };
    try {
        bool run_loop = true;
        if (!plan_path.is_none()) {
            // Raised inside the try block, so the exit still stops the heartbeat and closes the
            // connection.
            if (!zk::truthy(zk::module_attr("os.path", "isfile")(plan_path)))
                exit_with("找不到测试 JSON: " + zk::text(zk::module_attr("os.path", "abspath")(plan_path)));
            nb::object path = zk::module_attr("pathlib", "Path")(plan_path);
            bool done = zk::truthy(mod_attr("_run_test_json")(conn, path));
            // A plan cut short by a lost connection is a failed run.
            if (!done && test_only)
                exit_with("测试 JSON 未跑完：WebSocket 连接已放弃重连");
            // Interactive input follows only a plan that ran to its end without --test-only. After
            // a lost connection in the other mode, the program ends without an error message from
            // here.
            if (!done || test_only)
                run_loop = false;
        }
        if (run_loop)
            interactive_loop(conn);
    } catch (...) {
        try {
            shutdown();
        } catch (const nb::python_error &) {
            // the error that ended the run is the one reported
        }
        throw;
    }
    shutdown();
}

// Public names, in this order: the connection class and its back-off and
// heartbeat; line syntax; dispatch; test plan files; the runner; main.
NB_MODULE(socket_console, m) {
    // Bound at load: the console cannot work without these.
    nb::object spec = zk::import_module("zornkit.spec_setup");
    // Copied onto this module, where mod_attr looks them up. Replacing a name here takes effect at
    // the next use; replacing it later in the module it came from does not.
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

    // Dynamic attributes let a single instance override a method such as send_recv, which works
    // because dispatch and the heartbeat call methods by name. The underscore names are needed by
    // heartbeat_loop, not just by tests.
    nb::class_<WsConn>(m, "_WsConn", nb::dynamic_attr(), nb::type_slots(ws_conn_slots))
        .def(nb::init<nb::handle>(), nb::arg("ws_url").none())
        .def_ro("ws_url", &WsConn::ws_url)
        .def_rw("_conn", &WsConn::conn)
        .def_ro("_lock", &WsConn::lock)
        .def_rw("_stream_depth", &WsConn::stream_depth)
        .def("connect_until_alive", &WsConn::connect_until_alive)
        .def("send_recv", [](WsConn &self, nb::handle payload) { return self.send_recv(payload); }, nb::arg("payload").none())
        .def("send_only", [](WsConn &self, nb::handle payload) { self.send_only(payload); }, nb::arg("payload").none())
        .def("recv_json", &WsConn::recv_json)
        .def("begin_stream", &WsConn::begin_stream)
        .def("end_stream", &WsConn::end_stream)
        .def("close", &WsConn::close)
        .def("_streaming_unlocked", &WsConn::streaming_unlocked)
        .def("_close_unlocked", &WsConn::close_unlocked)
        .def("_open_unlocked", &WsConn::open_unlocked)
        .def("_ensure_unlocked", &WsConn::ensure_unlocked)
        .def("_ping_pong_unlocked", &WsConn::ping_pong_unlocked);
    m.def("_reconnect_delay", &reconnect_delay, nb::arg("attempt"));
    m.def("_heartbeat_loop", &heartbeat_loop, nb::arg("ws").none(), nb::arg("stop").none());

    m.def("_parse_line", &parse_line, nb::arg("line").none(), "One console line as a (kind, body) request, or None.");
    m.def("to_ws_url", &to_ws_url, nb::arg("base").none(), "The bench's WebSocket URL (path /ws) for a server base.");

    // The empty default prefix selects the interactive output style, which is what the prompt loop
    // relies on when it passes none.
    m.def("_dispatch", &dispatch, nb::arg("ws").none(), nb::arg("kind").none(), nb::arg("body").none(),
          nb::arg("prefix").none() = zk::make_str(""));
    m.def("_recv_until_stream_done", &recv_until_stream_done, nb::arg("ws").none());

    m.def("load_test_plan", &load_test_plan, nb::arg("path").none(), "Read a test plan file (comments allowed).");
    m.def("_strip_json_comments", &strip_json_comments, nb::arg("src").none());
    m.def("_strip_block_comments", &strip_block_comments, nb::arg("src").none());
    m.def("_default_test_json_path", &default_test_json_path);

    m.def("_run_test_json", &run_test_json, nb::arg("ws").none(), nb::arg("path").none());
    m.def("_json_action_to_kind_body", &json_action_to_kind_body, nb::arg("act").none());
    m.def("_action_human_note", &action_human_note, nb::arg("act").none());

    m.def("main", &console_main, "Run the console program with the process's command line.");
}
