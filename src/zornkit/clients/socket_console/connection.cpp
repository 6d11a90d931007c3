// zornkit.socket_console: the connection with heartbeat and reconnection.
#include "console.h"

#include <memory>

namespace zk::socket_console {


// ---- connection -------------------------------------------------------------------

double reconnect_delay(long long attempt) {
    long long immediate = setting_int("WS_RECONNECT_IMMEDIATE_TRIES");
    if (attempt <= immediate)
        return 0.0;
    double initial = setting_float("WS_RECONNECT_INITIAL_DELAY_SECONDS");
    double cap = setting_float("WS_RECONNECT_MAX_DELAY_SECONDS");
    long long power = attempt - immediate - 1;
    if (power > 4000)
        power = 4000;  // the product is capped long before; keeps ldexp finite-sized
    double wait = initial == 0.0 ? 0.0 : std::ldexp(initial, (int) power);
    return wait < cap ? wait : cap;
}

// The receive time-out, a module attribute so tests can shorten it.
double reply_timeout() { return setting_float("_TIMEOUT_SECONDS"); }

namespace {

void tell_stderr(nb::handle text) {
    nb::object err = zk::module_attr("sys", "stderr");
    err.attr("write")(text);
    err.attr("flush")();
}

// Tells the user, on the error stream, that the console keeps trying to reach
// the bench: once per outage, `_RETRY_NOTICE_SECONDS` after it began (the
// main flow's first attempt, a request's first failure), with the last error
// by then, and once more when the bench is reached. One attempt may hang for
// the whole receive time-out (a port that accepts and never answers), so a
// timer thread tells it on time; with a delay of 0 or less the first failure
// is told at once. Standard output stays as it is, so transcripts do not change.
//
// The timer runs our code and is joined when the wait ends (Ctrl-C too), and
// it is no daemon: a thread still in native code when the interpreter shuts
// down is torn down under it when it next takes the GIL, its C++ frames
// unwound without the GIL (a crash at exit).
class OutageNotice {
public:
    OutageNotice(nb::handle url, bool enabled) : url_(url), enabled_(enabled) {}
    OutageNotice(const OutageNotice &) = delete;
    OutageNotice &operator=(const OutageNotice &) = delete;
    ~OutageNotice() {
        if (timer_.is_valid())
            quietly([this] {
                timer_.attr("cancel")();
                timer_.attr("join")();
            });
    }

    // The outage clock starts (once).
    void begin() {
        if (!enabled_ || state_)
            return;
        state_ = std::make_shared<State>(nb::borrow(url_));  // made only when an outage may begin
        double delay = setting_float("_RETRY_NOTICE_SECONDS");
        if (delay <= 0)
            return;
        std::shared_ptr<State> state = state_;
        nb::object fire = nb::cpp_function([state]() { zk::drop_errors([&] { state->tell_waiting(); }); });
        timer_ = zk::module_attr("threading", "Timer")(delay, fire);
        timer_.attr("daemon") = false;  // even when begun on a daemon thread
        timer_.attr("start")();
    }

    void failed(const nb::python_error &e) {
        if (!enabled_)
            return;
        begin();
        nb::object parts = wsnet::connect_failure_line(e.value(), url_).attr("strip")().attr("splitlines")();
        {
            zk::LockHold hold(state_->lock);
            state_->last = zk::make_str(" ").attr("join")(parts);
        }
        if (!timer_.is_valid())
            state_->tell_waiting();
    }

    // The bench answered: told when the wait was; "connected" the first time
    // the connection was made, "reconnected" after that.
    void recovered(bool first) {
        if (!state_)
            return;
        if (timer_.is_valid())
            timer_.attr("cancel")();
        bool told;
        {
            zk::LockHold hold(state_->lock);
            state_->over = true;
            told = state_->told;
        }
        if (told)
            tell_stderr(zk::message({"console_launcher: ", first ? "已连接 " : "已重新连接 ", state_->url, "\n"}));
    }

private:
    // Shared with the timer thread; its flags are read and set under `lock`.
    struct State {
        explicit State(nb::object u) : url(std::move(u)), lock(zk::new_lock()) {}
        nb::object url, lock, last = nb::none();
        bool told = false, over = false;

        void tell_waiting() {
            zk::LockHold hold(lock);
            if (told || over)
                return;
            told = true;
            tell_stderr(last.is_none()
                            ? zk::message({"console_launcher: 连接 ", url, " 尚无回应，仍在等待（Ctrl-C 结束）\n"})
                            : zk::message({"console_launcher: 连接 ", url, " 失败，仍在重试（Ctrl-C 结束）。最后错误: ",
                                           last, "\n"}));
        }
    };

    nb::handle url_;  // the connection's, which outlives the notice
    bool enabled_;
    std::shared_ptr<State> state_;
    nb::object timer_;
};

// A time-out of the first frame may still be followed by heartbeats: every
// later read waits only for what is left of the reply's deadline.
struct ReplyWait {
    zk::wsnet::ReplyDeadline deadline;
    double timeout = reply_timeout();
    bool first = true;
    double next() {
        if (first) {
            first = false;
            return timeout;
        }
        return deadline.left(timeout);
    }
};

}  // namespace

struct WsConn {
    nb::object ws_url;
    nb::object conn = nb::none();
    nb::object lock;
    nb::object encoder;
    long long stream_depth = 0;
    bool connected_once = false;  // whether a connection was ever made (told "connected", later "reconnected")

    explicit WsConn(nb::handle url) {
        ws_url = zk::require_str(url, "ws_url");
        lock = zk::module_attr("threading", "RLock")();
        encoder = zk::wsnet::line_encoder();
    }

    nb::str request_text(nb::handle payload) { return zk::wsnet::frame_text(zk::wsnet::encode_line(encoder, payload)); }

    // One frame of the peer within the receive time-out as a whole.
    nb::object recv_frame(nb::handle c) {
        double timeout = reply_timeout();
        return zk::wsnet::recv_within(c, timeout, timeout);
    }

    // The reply to a request just sent: the first message that is no
    // heartbeat, within one deadline for the whole reply. `value` gets the
    // reply's JSON value; a frame that does not decode is the reply too, and
    // `value` stays empty (the caller decodes it again to report it).
    nb::object recv_reply_frame(nb::handle c, nb::object &value) {
        ReplyWait wait;
        for (;;) {
            nb::object raw = zk::wsnet::recv_within(c, wait.next(), wait.timeout);
            value = nb::object();
            if (!zk::truthy(raw))
                return raw;
            try {
                value = decode_frame(raw);
            } catch (const nb::python_error &e) {
                if (!wsnet::is_ordinary(e))
                    throw;
                return raw;
            }
            if (!zk::wsnet::is_heartbeat(value))
                return raw;
        }
    }

    bool streaming_unlocked() const { return stream_depth > 0; }

    void close_unlocked() {
        if (conn.is_none())
            return;
        nb::object old = conn;
        conn = nb::none();
        try {
            old.attr("close")();
        } catch (const nb::python_error &e) {
            if (!wsnet::is_ordinary(e))
                throw;
        }
    }

    nb::object open_unlocked() {
        return zk::wsnet::open_connection(ws_url, mod_attr("_TIMEOUT_SECONDS"),
                                          mod_attr("WS_CLIENT_PING_INTERVAL_SECONDS"),
                                          mod_attr("WS_CLIENT_PING_TIMEOUT_SECONDS"));
    }

    nb::object ensure_unlocked() {
        if (conn.is_none())
            conn = open_unlocked();
        return conn;
    }

    void ping_pong_unlocked() {
        nb::object c = ensure_unlocked();
        c.attr("send")(request_text(action_body("ping")));
        nb::object value;
        nb::object raw = recv_reply_frame(c, value);
        if (!value.is_valid())
            value = decode_frame(raw);
        if (!PyDict_Check(value.ptr()))
            zk::raise_type_error({"heartbeat 回复不是 JSON object: ", debug_form(value)});
        nb::object ok = zk::lookup(value, "ok"), type = zk::lookup(value, "type");
        bool pong = !zk::is_empty(ok) && type.ptr() && nb::borrow(type).equal(zk::make_str("pong"));
        if (!pong)
            zk::raise(PyExc_ConnectionError, {"heartbeat 期望 pong，收到: ", debug_form(value)});
    }

    [[noreturn]] void give_up(long long attempts, nb::handle last_line, nb::handle last) {
        zk::raise_from(PyExc_ConnectionError,
                         {"无法连接 ", ws_url, "（已尝试 ", (Py_ssize_t) attempts, " 次）。最后错误: ", last_line}, last);
    }

    // The heartbeat passes its stop event: its recovery ends once the event is
    // set and tells nothing; the main flow waits without limit and tells the
    // user while it waits.
    void connect_until_alive(nb::handle stop) {
        bool background = !stop.is_none();
        long long attempt = 0;
        nb::object last;
        nb::str last_line = zk::make_str("");
        OutageNotice notice(ws_url, !background);
        // A URL that can never be opened is not worth waiting for.
        nb::str problem = zk::wsnet::ws_url_problem(ws_url);
        if (zk::text_length(problem) != 0)
            give_up(1, zk::message({"ValueError: ", problem}), nb::handle());
        notice.begin();  // the wait is told on time even while its first attempt hangs
        for (;;) {
            ++attempt;
            long long limit = setting_int("WS_RECONNECT_MAX_ATTEMPTS");
            if (limit != 0 && attempt > limit)
                give_up(attempt - 1, last_line, last);
            if (attempt > 1) {
                double wait = reconnect_delay(attempt - 1);
                if (background) {
                    if (zk::truthy(stop.attr("wait")(wait)))
                        return;
                } else if (wait > 0) {
                    sleep_seconds(wait);
                }
            }
            if (background && zk::truthy(stop.attr("is_set")()))
                return;
            try {
                zk::LockHold hold(lock);
                close_unlocked();
                conn = open_unlocked();
                ping_pong_unlocked();
            } catch (const nb::python_error &e) {
                if (!wsnet::is_ordinary(e))
                    throw;
                last = nb::borrow(e.value());
                last_line = wsnet::connect_failure_line(e.value(), ws_url);
                if (zk::wsnet::is_permanent_connect_failure(e))
                    give_up(attempt, last_line, last);
                notice.failed(e);
                continue;
            }
            notice.recovered(!connected_once);
            connected_once = true;
            return;
        }
    }

    // Shuts down the socket under an exchange of another thread (the heartbeat
    // waiting for its pong), so that its receive fails at once; does nothing
    // while no exchange runs.
    void wake() {
        nb::object held = lock.attr("acquire")(false);
        if (zk::truthy(held)) {
            lock.attr("release")();
            return;
        }
        nb::object c = conn;
        nb::object abort = c.is_none() ? nb::none() : nb::getattr(c, "abort", nb::none());
        if (!abort.is_none())
            zk::drop_errors([&] { abort(); });
    }

    nb::object send_recv(nb::handle payload) {
        zk::require_dict(payload, "payload");
        nb::str text = request_text(payload);
        bool resendable = zk::wsnet::is_read_only_request(payload);
        OutageNotice notice(ws_url, true);
        long long attempt = 0;
        nb::object last;
        nb::str last_line = zk::make_str("");
        auto back_off = [&](const nb::python_error &e) {
            last = nb::borrow(e.value());
            last_line = wsnet::connect_failure_line(e.value(), ws_url);
            double wait = reconnect_delay(attempt);
            if (wait > 0)
                sleep_seconds(wait);
        };
        // A reply did arrive, malformed (its connection already closed):
        // resending a request that changes the bench would repeat it (a key
        // press twice), so it is reported instead; a read is asked again.
        auto malformed = [&](const nb::python_error &e) {
            if (!resendable)
                zk::raise_from(PyExc_ValueError, {"回复不是有效的 JSON object，请求未重发（", error_line(e), "）"},
                                 e.value());
            back_off(e);
        };
        for (;;) {
            ++attempt;
            long long limit = setting_int("WS_RECONNECT_MAX_ATTEMPTS");
            if (limit != 0 && attempt > limit)
                zk::raise_from(PyExc_ConnectionError,
                                 {"发送失败（已重试 ", (Py_ssize_t) (attempt - 1), " 次）。最后错误: ", last_line}, last);
            nb::object raw, value;
            bool sent = false;
            try {
                zk::LockHold hold(lock);
                try {
                    nb::object c = ensure_unlocked();
                    c.attr("send")(text);
                    sent = true;
                    raw = recv_reply_frame(c, value);
                    // The library hands a close frame over as an empty payload: the
                    // connection is gone, not the reply malformed.
                    if (!zk::truthy(raw))
                        zk::raise(PyExc_ConnectionAbortedError, "WebSocket 连接已被对端关闭");
                } catch (const nb::python_error &e) {
                    // Closed in the same hold: the heartbeat must not ping the
                    // failed connection and wait out its time-out.
                    if (wsnet::is_ordinary(e))
                        close_unlocked();
                    throw;
                }
            } catch (const nb::python_error &e) {
                if (!wsnet::is_ordinary(e))
                    throw;
                // Sent again it would be refused again: the caller reports it.
                if (zk::wsnet::is_too_large(e))
                    throw;
                if (zk::wsnet::is_undecodable_reply(e.value())) {
                    notice.recovered(!connected_once);
                    connected_once = true;
                    malformed(e);
                    continue;
                }
                // A request that changes the engine may have reached it: sending
                // it again could apply it twice (a key press twice).
                if (sent && !resendable)
                    zk::raise_from(mod_attr("RequestLostError").ptr(),
                                     {"连接在回复前中断，请求未重发（", error_line(e), "）"}, e.value());
                notice.failed(e);
                back_off(e);
                continue;
            }
            notice.recovered(!connected_once);
            connected_once = true;
            // The connection is renewed after a malformed reply, so that no
            // stray frame pairs with a later request.
            try {
                if (!value.is_valid())
                    value = decode_frame(raw);
                require_map_or_null(value);
                return value;
            } catch (const nb::python_error &e) {
                if (!wsnet::is_ordinary(e))
                    throw;
                {
                    zk::LockHold hold(lock);
                    close_unlocked();
                }
                malformed(e);
            }
        }
    }

    void send_only(nb::handle payload) {
        zk::require_dict(payload, "payload");
        nb::str text = request_text(payload);
        zk::LockHold hold(lock);
        ensure_unlocked().attr("send")(text);
    }

    nb::object recv_json() {
        nb::object raw;
        {
            zk::LockHold hold(lock);
            raw = recv_frame(ensure_unlocked());
        }
        nb::object value = decode_frame(raw);
        require_map_or_null(value);
        return value;
    }

    void begin_stream() {
        zk::LockHold hold(lock);
        ++stream_depth;
    }

    void end_stream() {
        zk::LockHold hold(lock);
        if (stream_depth > 0)
            --stream_depth;
    }

    void close() {
        zk::LockHold hold(lock);
        close_unlocked();
    }
};

// The connection slot is writable and may hold an object that refers back to
// this one (a fake connection holding its owner), so instances take part in
// cycle collection; the URL is a str and the lock holds nothing of ours.
using WsConnGc = zk::gc_slots<WsConn, zk::members<&WsConn::ws_url, &WsConn::conn, &WsConn::lock, &WsConn::encoder>,
                              zk::members<&WsConn::conn>>;

void heartbeat_loop(nb::handle ws, nb::handle stop) {
    double interval = setting_float("WS_APP_HEARTBEAT_INTERVAL_SECONDS");
    if (interval <= 0)
        return;
    for (;;) {
        if (zk::truthy(stop.attr("wait")(interval)))
            return;
        try {
            zk::LockHold hold(ws.attr("_lock"));
            if (zk::truthy(ws.attr("_streaming_unlocked")()))
                continue;  // skipped, not postponed
            ws.attr("_ping_pong_unlocked")();
        } catch (const nb::python_error &e) {
            if (!wsnet::is_ordinary(e))
                throw;
            // A ping cut short by the shutdown is no reason to reconnect.
            if (zk::truthy(stop.attr("is_set")()))
                return;
            try {
                ws.attr("connect_until_alive")(nb::arg("stop") = stop);
            } catch (const nb::python_error &e2) {
                if (!is_connection_error(e2))
                    throw;
            }
        }
    }
}

void bind_connection(nb::module_ &m) {
    nb::class_<WsConn>(m, "_WsConn", nb::dynamic_attr(), nb::type_slots(WsConnGc::slots))
        .def(nb::init<nb::handle>(), nb::arg("ws_url").none())
        .def_ro("ws_url", &WsConn::ws_url)
        .def_rw("_conn", &WsConn::conn)
        .def_ro("_lock", &WsConn::lock)
        .def_rw("_stream_depth", &WsConn::stream_depth)
        .def("connect_until_alive", &WsConn::connect_until_alive, nb::arg("stop").none() = nb::none())
        .def("send_recv", [](WsConn &self, nb::handle payload) { return self.send_recv(payload); }, nb::arg("payload").none())
        .def("send_only", [](WsConn &self, nb::handle payload) { self.send_only(payload); }, nb::arg("payload").none())
        .def("recv_json", &WsConn::recv_json)
        .def("begin_stream", &WsConn::begin_stream)
        .def("end_stream", &WsConn::end_stream)
        .def("close", &WsConn::close)
        .def("_wake", &WsConn::wake)
        .def("_streaming_unlocked", &WsConn::streaming_unlocked)
        .def("_close_unlocked", &WsConn::close_unlocked)
        .def("_open_unlocked", &WsConn::open_unlocked)
        .def("_ensure_unlocked", &WsConn::ensure_unlocked)
        .def("_ping_pong_unlocked", &WsConn::ping_pong_unlocked);
    m.def("_reconnect_delay", &reconnect_delay, nb::arg("attempt"));
    m.def("_heartbeat_loop", &heartbeat_loop, nb::arg("ws").none(), nb::arg("stop").none());
}

}  // namespace zk::socket_console
