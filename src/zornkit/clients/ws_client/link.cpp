// zornkit.ws_client.link: the "calc> " client's one WebSocket connection to the
// bench. It opens lazily, writes one request body per text frame and reads one
// frame as a JSON object. It never retries, reconnects or pings by itself: the
// application decides when to reset it, and every error reaches the caller.
#include "core/core.h"
#include "wsnet/wsclient.h"

#include <cmath>
#include <string>
#include <vector>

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

bool above_zero(nb::handle value) {
    return zk::less_than(nb::int_(0), value);
}

// The library's lost-connection error, as it raises it for a dead socket.
[[noreturn]] void raise_connection_closed() {
    nb::object cls = zk::module_attr("websocket", "WebSocketConnectionClosedException");
    PyErr_SetObject(cls.ptr(), zk::make_str("Connection to remote host was lost.").ptr());
    zk::rethrow();
}

// Whether a reply text that json.loads turned into `value` is already the very
// text the line encoder writes for `value` (", " and ": ", no other white
// space, the encoder's own escapes and number forms, every key once), so the
// output log can take it as received instead of encoding the reply again.
// Anything else answers no and the caller encodes: the check only saves work.
class EncodedFormCheck {
public:
    // A text that has no UTF-8 form (a lone surrogate) is simply encoded.
    explicit EncodedFormCheck(nb::handle text) {
        data_ = PyUnicode_AsUTF8AndSize(text.ptr(), &n_);
        if (!data_)
            PyErr_Clear();
    }

    bool matches(nb::handle value) { return data_ && value_() && i_ == n_ && members_ == dict_entries(value); }

private:
    static constexpr int kMaxDepth = 64;  // deeper replies are simply encoded

    // Bytes of the UTF-8 form: every byte of a multi-byte character is >= 0x80,
    // so only plain ASCII ever matches the structure, and string contents pass.
    // Inlined by hand: the modules are built for size, and this runs per byte.
    [[gnu::always_inline]] unsigned char at(Py_ssize_t k) const { return k < n_ ? static_cast<unsigned char>(data_[k]) : 0; }
    [[gnu::always_inline]] static bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

    bool take(const char *text) {
        for (; *text; ++text, ++i_)
            if (at(i_) != static_cast<unsigned char>(*text))
                return false;
        return true;
    }

    bool value_() {
        switch (at(i_)) {
        case '{': return container('}', true);
        case '[': return container(']', false);
        case '"': return string_();
        case 't': return take("true");
        case 'f': return take("false");
        case 'n': return take("null");
        case 'N': return take("NaN");
        case 'I': return take("Infinity");
        case '-': return at(i_ + 1) == 'I' ? take("-Infinity") : number();
        default: return is_digit(at(i_)) && number();
        }
    }

    bool container(unsigned char close, bool object) {
        if (++depth_ > kMaxDepth)
            return false;
        ++i_;
        if (at(i_) == close) {
            ++i_;
            --depth_;
            return true;
        }
        for (;;) {
            if (object) {
                if (!string_() || !take(": "))
                    return false;
                ++members_;
            }
            if (!value_())
                return false;
            if (at(i_) == close) {
                ++i_;
                --depth_;
                return true;
            }
            if (!take(", "))
                return false;
        }
    }

    bool string_() {
        if (at(i_) != '"')
            return false;
        const auto *bytes = reinterpret_cast<const unsigned char *>(data_);
        const Py_ssize_t n = n_;
        Py_ssize_t i = i_ + 1;
        for (;;) {
            // The plain run, in locals: the text's bytes could alias the members.
            while (i < n && bytes[i] >= 0x20 && bytes[i] != '"' && bytes[i] != '\\')
                ++i;
            if (i >= n || bytes[i] < 0x20)
                return false;
            if (bytes[i] == '"') {
                i_ = i + 1;
                return true;
            }
            unsigned char e = at(i + 1);
            if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
                i += 2;
                continue;
            }
            // \u00XX (lower-case hex) for the other control characters only.
            if (e != 'u' || at(i + 2) != '0' || at(i + 3) != '0' || (at(i + 4) != '0' && at(i + 4) != '1'))
                return false;
            unsigned char h = at(i + 5);
            int low = is_digit(h) ? int(h - '0') : (h >= 'a' && h <= 'f') ? int(h - 'a' + 10) : -1;
            int code = (at(i + 4) == '1' ? 16 : 0) + low;
            if (low < 0 || code == '\b' || code == '\t' || code == '\n' || code == '\f' || code == '\r')
                return false;
            i += 6;
        }
    }

    bool number() {
        Py_ssize_t start = i_;
        if (at(i_) == '-')
            ++i_;
        if (at(i_) == '0')
            ++i_;
        else if (is_digit(at(i_)))
            while (is_digit(at(i_)))
                ++i_;
        else
            return false;
        bool is_float = false;
        if (at(i_) == '.') {
            is_float = true;
            if (!is_digit(at(++i_)))
                return false;
            while (is_digit(at(i_)))
                ++i_;
        }
        if (at(i_) == 'e' || at(i_) == 'E') {
            is_float = true;
            if (at(++i_) == '+' || at(i_) == '-')
                ++i_;
            if (!is_digit(at(i_)))
                return false;
            while (is_digit(at(i_)))
                ++i_;
        }
        if (!is_float)  // an int is written back digit for digit, but -0 as 0
            return !(i_ - start == 2 && data_[start] == '-' && data_[start + 1] == '0');
        std::string token(data_ + start, data_ + i_);
        // A float is written as repr(float(token)).
        double d = PyOS_string_to_double(token.c_str(), nullptr, nullptr);
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        if (!std::isfinite(d))
            return false;
        char *repr = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
        if (!repr) {
            PyErr_Clear();
            return false;
        }
        bool same = token == repr;
        PyMem_Free(repr);
        return same;
    }

    // Entries of every map in a decoded reply: fewer than the text's members
    // when a key was given twice (the last one wins in the map).
    static Py_ssize_t dict_entries(nb::handle value) {
        // Only the decoder's fresh maps and lists (exact types) are walked, and
        // no Python code runs meanwhile, so borrowed items are safe here.
        auto is_container = [](PyObject *v) { return Py_IS_TYPE(v, &PyDict_Type) || Py_IS_TYPE(v, &PyList_Type); };
        Py_ssize_t count = 0;
        std::vector<PyObject *> open{value.ptr()};
        while (!open.empty()) {
            PyObject *v = open.back();
            open.pop_back();
            if (Py_IS_TYPE(v, &PyDict_Type)) {
                count += PyDict_Size(v);
                Py_ssize_t pos = 0;
                PyObject *key, *item;
                while (PyDict_Next(v, &pos, &key, &item))
                    if (is_container(item))
                        open.push_back(item);
            } else if (Py_IS_TYPE(v, &PyList_Type)) {
                for (Py_ssize_t k = 0, size = PyList_Size(v); k < size; ++k) {
                    PyObject *item = PyList_GetItem(v, k);
                    if (is_container(item))
                        open.push_back(item);
                }
            }
        }
        return count;
    }

    const char *data_;
    Py_ssize_t n_, i_ = 0, members_ = 0;
    int depth_ = 0;
};

}  // namespace

// ---- public functions ---------------------------------------------------------

nb::object link_open(Self self) {
    // Bound now, not at load: a missing library only fails the first opening.
    nb::object create = zk::module_attr("websocket", "create_connection");
    nb::dict options = zk::wsnet::ws_open_options(timeout_seconds());
    nb::object interval = state("WS_CLIENT_PING_INTERVAL_SECONDS");
    if (above_zero(interval))
        options["ping_interval"] = interval;
    nb::object timeout = state("WS_CLIENT_PING_TIMEOUT_SECONDS");
    if (above_zero(timeout))
        options["ping_timeout"] = timeout;
    nb::object args = nb::make_tuple(self.attr("ws_url"));
    return zk::checked(PyObject_Call(create.ptr(), args.ptr(), options.ptr()));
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

// One frame read and decoded; `text` gets the decoded text.
nb::object receive(Self self, nb::object &text) {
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
    text = data;
    return value;
}

}  // namespace

nb::object link_recv_json(Self self) {
    nb::object text;
    return receive(self, text);
}

nb::object link_recv_reply(Self self) {
    nb::object text;
    nb::object value = receive(self, text);
    // Most replies arrive in the encoder's own form: logged as received.
    bool as_received = PyUnicode_Check(text.ptr()) && EncodedFormCheck(text).matches(value);
    nb::object line = as_received ? text : nb::object(zk::wsnet::encode_line(self.attr("_encoder"), value));
    return nb::make_tuple(value, line);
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
