// zornkit.ws_client.link: the "calc> " client's one WebSocket connection to the
// bench. It opens lazily, writes one request body per text frame and reads one
// frame as a JSON object. It never retries, reconnects or pings by itself: the
// application decides when to reset it, and every error reaches the caller.
#include "core/core.h"
#include "wsnet/wsclient.h"

namespace nb = nanobind;

namespace {

constexpr const char *kModule = "zornkit.ws_client.link";
constexpr zk::ModuleState state{kModule};

// The receive time-out, read at each use so tests can shorten it.
double timeout_seconds() { return nb::cast<double>(zk::to_float(state("_TIMEOUT_SECONDS"))); }

// Fields live in the instance dict (`ws_url`, `_conn`, `_encoder`, `_next_wait`),
// so they read and write like any Python attribute and take part in cyclic GC.
struct WsLink {};

using Self = nb::handle_t<WsLink>;

// The library's lost-connection error, as it raises it for a dead socket.
[[noreturn]] void raise_connection_closed() {
    nb::object cls = zk::module_attr("websocket", "WebSocketConnectionClosedException");
    PyErr_SetObject(cls.ptr(), zk::make_str("Connection to remote host was lost.").ptr());
    zk::rethrow();
}

}  // namespace

// ---- public functions ---------------------------------------------------------

nb::object link_open(Self self) {
    return zk::wsnet::open_connection(self.attr("ws_url"), state("_TIMEOUT_SECONDS"),
                                      state("WS_CLIENT_PING_INTERVAL_SECONDS"), state("WS_CLIENT_PING_TIMEOUT_SECONDS"));
}

nb::object link_ensure(Self self) {
    nb::object conn = self.attr("_conn");
    if (conn.is_none()) {
        conn = self.attr("_open")();
        nb::setattr(self, "_conn", conn);
    }
    return conn;
}

void link_close(Self self) {
    nb::object conn = self.attr("_conn");
    if (conn.is_none())
        return;
    // Dropped first: the connection is gone whatever its own close reports.
    nb::setattr(self, "_conn", nb::none());
    zk::drop_errors([&] { conn.attr("close")(); });
}

nb::object link_reset(Self self) {
    self.attr("close")();
    nb::object conn = self.attr("_open")();
    nb::setattr(self, "_conn", conn);
    return conn;
}

nb::str link_encode(Self self, nb::handle payload) {
    zk::require_dict(payload, "payload");
    return zk::wsnet::encode_line(self.attr("_encoder"), payload);
}

void link_send_text(Self self, nb::handle text) {
    zk::require_str(text, "text");
    nb::object conn = self.attr("ensure")();
    // Text the wire cannot carry as UTF-8 (a lone surrogate) goes as JSON escapes.
    conn.attr("send")(zk::wsnet::frame_text(nb::borrow<nb::str>(text)));
}

void link_send_only(Self self, nb::handle payload) { link_send_text(self, link_encode(self, payload)); }

namespace {

// One frame read and decoded.
nb::object receive(Self self) {
    double timeout = timeout_seconds();
    // What is left of a reply's deadline after a heartbeat, for this read only.
    nb::object limit = self.attr("_next_wait");
    double wait = timeout;
    if (!limit.is_none()) {
        nb::setattr(self, "_next_wait", nb::none());
        wait = nb::cast<double>(zk::to_float(limit));
    }
    nb::object conn = self.attr("ensure")();
    nb::object data = zk::wsnet::recv_within(conn, wait, timeout);
    if (PyBytes_Check(data.ptr()) || PyByteArray_Check(data.ptr()))
        data = data.attr("decode")("utf-8");
    // The library hands back an empty text for the server's close frame and
    // marks the connection closed: that is a lost connection, not a bad reply.
    if (PyUnicode_Check(data.ptr()) && PyUnicode_GetLength(data.ptr()) == 0) {
        nb::object connected = nb::getattr(conn, "connected", nb::none());
        if (zk::is_false_literal(connected))
            raise_connection_closed();
    }
    nb::object value = zk::json_loads(data);
    if (!value.is_none() && !PyDict_Check(value.ptr()))
        zk::raise_type_error({"WebSocket reply must be a JSON object, not ", zk::type_text(value)});
    return value;
}

}  // namespace

nb::object link_recv_json(Self self) { return receive(self); }

nb::object link_recv_reply(Self self) {
    nb::object value = receive(self);
    // Written again by the line encoder, so the log holds one form whatever
    // spacing the bench used.
    return nb::make_tuple(value, zk::wsnet::encode_line(self.attr("_encoder"), value));
}

// Public names, in this order: the link class with its operations, then the
// client ping constants taken from server_settings at load.
NB_MODULE(link, m) {
    // Instances may still sit in module state or reference cycles when the
    // interpreter exits; that is expected, not a leak worth reporting.
    nb::set_leak_warnings(false);
    nb::class_<WsLink>(m, "WsLink", nb::dynamic_attr(),
                       "The client's one WebSocket connection: lazy open, one JSON object per frame.")
        .def(
            "__init__",
            [](nb::pointer_and_handle<WsLink> self, nb::handle ws_url) {
                zk::require_str(ws_url, "ws_url");
                new (self.p) WsLink();
                nb::setattr(self.h, "ws_url", ws_url);
                nb::setattr(self.h, "_conn", nb::none());
                nb::setattr(self.h, "_encoder", zk::wsnet::line_encoder());
                nb::setattr(self.h, "_next_wait", nb::none());
            },
            nb::arg("ws_url").none())
        .def("ensure", &link_ensure, "The open connection, opened first when there is none.")
        .def("reset", &link_reset, "Close, then open a new connection and return it.")
        .def("close", &link_close, "Close the connection when one is held, ignoring errors of that close.")
        .def("send_only", &link_send_only, nb::arg("payload").none(),
             "Send a request body as one text frame of one-line JSON; read nothing.")
        .def("recv_json", &link_recv_json, "Read one frame and return its JSON object (or None).")
        .def("_recv_reply", &link_recv_reply,
             "Read one frame: its JSON object (or None) and that value's one-line JSON text.")
        .def("_encode", &link_encode, nb::arg("payload").none(), "The one-line JSON text of a request body.")
        .def("_send_text", &link_send_text, nb::arg("text").none(), "Send a request's text as one text frame.")
        .def("_open", &link_open, "Open and return a new connection without keeping it.");

    nb::object settings = zk::import_module("zornkit.server_settings");
    m.attr("WS_CLIENT_PING_INTERVAL_SECONDS") = settings.attr("WS_CLIENT_PING_INTERVAL_SECONDS");
    m.attr("WS_CLIENT_PING_TIMEOUT_SECONDS") = settings.attr("WS_CLIENT_PING_TIMEOUT_SECONDS");
    // The receive time-out, waited at most in all for one frame.
    m.attr("_TIMEOUT_SECONDS") = 30;
}
