/*
 * Checks server addresses, opens WebSocket connections through Python's websocket library, and
 * turns requests and replies into and out of frames. An address goes through ws_url_problem or
 * server_base_problem before open_connection. A request passes through encode_line and then
 * frame_text, and its reply comes back through recv_within, which raises Python errors that
 * is_too_large and is_undecodable_reply can tell apart afterwards. Python modules are looked up at
 * each call instead of being kept here; the one lasting mark is an attribute that
 * enable_line_editing puts on the readline module.
 */
#include "wsnet/wsclient.h"

#include "core/core.h"

#include <cerrno>
#include <chrono>

namespace zk::wsnet {

nb::str error_line(nb::handle exc) { return message({type_text(exc), ": ", text_form(exc)}); }

nb::str connect_failure_line(nb::handle exc, nb::handle url) {
    nb::object refused;
    try {
        // The lookup can fail itself, for example when the library cannot be imported. `refused`
        // then stays invalid and error_line reports the original failure, so the import error does
        // not replace it.
        refused = module_attr("websocket", "WebSocketBadStatusException");
    } catch (const nb::python_error &e) {
        if (!is_ordinary(e))
            throw;
    }
    int is_refused = refused.is_valid() ? PyObject_IsInstance(exc.ptr(), refused.ptr()) : 0;
    // A negative result means that the test raised a Python error, which has to leave as an
    // exception before any further Python call.
    if (is_refused < 0)
        rethrow();
    if (!is_refused)
        return error_line(exc);
    nb::object reason = nb::getattr(exc, "status_message", nb::none());
    nb::object path = module_attr("urllib.parse", "urlsplit")(url).attr("path");
    return message({"HTTP ", text_form(nb::getattr(exc, "status_code", nb::none())),
                    zk::truthy(reason) ? message({" ", text_form(reason)}) : make_str(""), " for ",
                    zk::truthy(path) ? nb::object(path) : nb::object(make_str("/"))});
}

nb::str url_host(nb::handle host) {
    nb::str text = text_form(host);
    if (contains(text, make_str(":")) && !starts_with(text, "["))
        return message({"[", text, "]"});
    return text;
}

nb::str base_url(nb::handle scheme, nb::handle host, nb::handle port) {
    return message({scheme, "://", url_host(host), ":", text_form(port)});
}

namespace {

constexpr const char *kPortWanted = "expected a port number 1–65535";

// The port as the URL writes it, after the host (and after the brackets of an
// IPv6 host); "" when there is none. Whatever else follows the brackets is
// returned with them cut off, for the caller to refuse.
nb::str port_text(nb::handle host_port) {
    // Brackets come first because the first colon of "[::1]:9527" lies inside the address. Cutting
    // at "]" leaves ":9527", hence "9527"; "[::1]x" leaves "x", which port_problem refuses.
    if (starts_with(host_port, "[")) {
        nb::object rest = host_port.attr("partition")("]")[2];
        if (starts_with(rest, ":"))
            return nb::borrow<nb::str>(rest[nb::slice((Py_ssize_t) 1, text_length(rest), (Py_ssize_t) 1)]);
        return nb::borrow<nb::str>(rest);
    }
    return nb::borrow<nb::str>(host_port.attr("partition")(":")[2]);
}

// Why the port of a URL is no port; "" when it is one or there is none.
nb::str port_problem(nb::handle host_port) {
    nb::str port = port_text(host_port);
    // A colon with nothing after it, as in "bench:", counts as no port.
    if (text_length(port) == 0)
        return make_str("");
    if (starts_with(host_port, "[") && !starts_with(host_port.attr("partition")("]")[2], ":"))
        return message({"only ':' and a port may follow the brackets of an IPv6 address, not ", quoted_form(port)});
    // Python's int() also reads digits of other scripts, so text outside ASCII is refused before
    // the conversion.
    if (!truthy(port.attr("isascii")()) || !is_decimal_digits(port))
        return message({"the port ", quoted_form(port), " is no number: ", kPortWanted});
    nb::object number = to_int(port);
    // The comparison is made on Python integers, so a very long number cannot wrap into the range.
    // 1 and 65535 pass; 0 and 65536 do not.
    if (!less_than(nb::int_(0), number) || less_than(nb::int_(65535), number))
        return message({"the port ", text_form(number), " is out of range: ", kPortWanted});
    return make_str("");
}

}  // namespace

nb::str ws_url_problem(nb::handle url) {
    // Tested first because urlsplit also takes bytes, whose parts would not compare with the texts
    // used below.
    if (!PyUnicode_Check(url.ptr()))
        return make_str("the URL is not text");
    nb::object parts;
    try {
        parts = module_attr("urllib.parse", "urlsplit")(url);
    } catch (nb::python_error &e) {
        // ValueError is how urlsplit refuses a URL; anything else, an interrupt included, goes on
        // to the caller.
        if (!e.matches(PyExc_ValueError))
            throw;
        nb::str said = text_form(e.value());
        if (is_text(said, "Invalid IPv6 URL"))  // a bracket without its partner
            return make_str("the brackets around an IPv6 address do not match, as in ws://[::1]:9527/ws");
        return said;  // the parser's own reason, naming what it refused
    }
    // An IPv6 address without brackets reads as a host and a port made of
    // the rest; a complaint about that port would hide the cause.
    nb::object host_port = parts.attr("netloc").attr("rpartition")("@")[2];
    // User information was cut off above because "user:pw@bench:9527" would otherwise show two
    // colons. What is left may hold one colon at most: "::1:9527" has three and is refused here.
    if (!starts_with(host_port, "[") && nb::cast<Py_ssize_t>(host_port.attr("count")(":")) > 1)
        return make_str("an IPv6 address must be written in brackets, as in ws://[::1]:9527/ws");
    nb::object scheme = parts.attr("scheme").attr("lower")();
    if (!is_text(scheme, "ws") && !is_text(scheme, "wss"))
        return make_str("not a ws:// or wss:// URL");
    nb::object host = parts.attr("hostname");
    if (host.is_none() || !truthy(host))
        return make_str("the URL names no host");
    // The port is judged from the text, since the `port` attribute of urlsplit's result raises an
    // error for a bad port instead of describing it.
    return port_problem(host_port);
}

nb::str server_base_problem(nb::handle base) {
    nb::str text = stripped(base);
    nb::object parts = text.attr("partition")("://");
    if (!truthy(parts[1]))  // host and port, perhaps a path
        return ws_url_problem(message({"ws://", text}));
    if (!is_any_text(parts[0], {"ws", "wss", "http", "https"}))
        return make_str("expected a ws://, wss://, http:// or https:// URL, or host:port");
    return ws_url_problem(message({"ws://", nb::object(parts[2])}));
}

nb::object name_lookup_failure(const nb::python_error &e) {
    // websocket-client reports a failed name lookup as its own address error,
    // carrying the resolver's error as argument and context.
    nb::object gaierror = module_attr("socket", "gaierror");
    nb::object failure = nb::borrow(e.value());
    // The error itself is tried first, then its first argument, then its context; the first
    // resolver error found is returned.
    if (PyObject_IsInstance(failure.ptr(), gaierror.ptr()) == 1)
        return failure;
    nb::object args = nb::getattr(failure, "args", nb::tuple());
    nb::object context = nb::getattr(failure, "__context__", nb::none());
    if (PyTuple_Check(args.ptr()) && PyTuple_Size(args.ptr()) > 0 &&
        PyObject_IsInstance(PyTuple_GetItem(args.ptr(), 0), gaierror.ptr()) == 1)
        return nb::borrow(PyTuple_GetItem(args.ptr(), 0));
    if (PyObject_IsInstance(context.ptr(), gaierror.ptr()) == 1)
        return context;
    return nb::object();
}

bool is_permanent_connect_failure(const nb::python_error &e) {
    nb::object failure = name_lookup_failure(e);
    if (!failure.is_valid())
        return false;
    nb::object code = nb::getattr(failure, "errno", nb::none());
    // EAI_AGAIN is the resolver's temporary failure. Any other code, a missing one included,
    // counts as permanent; a refused connection never gets here, having no resolver error behind
    // it.
    return !code.equal(module_attr("socket", "EAI_AGAIN"));
}

bool is_read_only_request(nb::handle body) {
    nb::object action = lookup(body, "action");
    // An action belongs in this list only if carrying it out twice does no harm, as the first
    // sending may have been processed before its reply was lost.
    for (const char *name : {"ping", "display", "gui", "display_stream"})
        if (is_text(action, name))
            return true;
    return false;
}

nb::object open_connection(nb::handle url, nb::handle timeout, nb::handle ping_interval, nb::handle ping_timeout) {
    nb::object create = module_attr("websocket", "create_connection");
    nb::dict options;
    options["timeout"] = timeout;
    if (less_than(nb::int_(0), ping_interval))
        options["ping_interval"] = ping_interval;
    if (less_than(nb::int_(0), ping_timeout))
        options["ping_timeout"] = ping_timeout;
    nb::object args = nb::make_tuple(url);
    return checked(PyObject_Call(create.ptr(), args.ptr(), options.ptr()));
}

nb::object line_encoder() {
    nb::object encoder = import_module("json.encoder");
    nb::object c_make = encoder.attr("c_make_encoder");
    // The json package sets this name to None when its C part could not be loaded.
    if (c_make.is_none())
        zk::raise(PyExc_ImportError, "json's C encoder is not available");
    nb::object fail = nb::cpp_function([](nb::handle value) -> nb::object {
        zk::raise_type_error({"Object of type ", zk::type_text(value), " is not JSON serializable"});
    });
    // In order: no tracking of enclosing containers, so a value that contains itself ends in a
    // recursion error; the handler for unknown types; strings with non-ASCII kept; no indent; the
    // two separators; keys unsorted; bad keys not skipped; NaN and infinities allowed.
    return c_make(nb::none(), fail, encoder.attr("c_encode_basestring"), nb::none(), ": ", ", ", false, false, true);
}

nb::str encode_line(nb::handle encoder, nb::handle value) {
    // The encoder returns its text in pieces, and 0 is the starting indent level. A single piece
    // is returned without joining.
    nb::object chunks = encoder(value, 0);
    if (PyTuple_Check(chunks.ptr()) && PyTuple_Size(chunks.ptr()) == 1)
        return nb::borrow<nb::str>(PyTuple_GetItem(chunks.ptr(), 0));
    return nb::steal<nb::str>(checked(PyUnicode_Join(make_str("").ptr(), chunks.ptr())).release());
}

nb::str frame_text(nb::str line) {
    Py_ssize_t size = 0;
    if (PyUnicode_AsUTF8AndSize(line.ptr(), &size))
        return line;  // encodes as it is (an ASCII line at no cost)
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError))
        rethrow();
    // The error must be cleared before the calls below, since Python code must not run with an
    // exception pending.
    PyErr_Clear();
    // Only surrogates fail UTF-8, and outside string literals JSON text is
    // ASCII: backslashreplace writes exactly the \uXXXX escapes.
    return nb::borrow<nb::str>(line.attr("encode")("utf-8", "backslashreplace").attr("decode")("utf-8"));
}

namespace {

// Opcodes of RFC 6455.
constexpr long kText = 1, kBinary = 2, kClose = 8;

}  // namespace

namespace {

double now_seconds() {
    // A steady clock keeps changes of the system time from stretching or cutting a wait.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

constexpr long kMessageTooBig = 1009;

// The close frame's reason says how large a request may be: its last number
// ("... exceeds limit of 1048576 bytes").
[[noreturn]] void raise_too_large(nb::handle reason) {
    nb::object numbers = module_attr("re", "findall")("[0-9]+", reason);
    nb::str text = make_str("测试台因请求过大关闭了连接 (WebSocket 1009)");
    if (nb::len(numbers) > 0)
        text = message({"测试台只接受不超过 ", nb::str(numbers[nb::len(numbers) - 1]),
                        " 字节的请求，这个请求更大 (WebSocket 1009)"});
    // Called with a number and a text, OSError fills its `errno`, the attribute that is_too_large
    // reads.
    nb::object error = checked(PyObject_CallFunction(PyExc_OSError, "iO", EMSGSIZE, text.ptr()));
    // This call takes over the reference, hence the release().
    PyErr_SetRaisedException(error.release().ptr());
    rethrow();
}

// A close frame: the connection's end (""), unless the peer closed it over a
// request too large.
nb::object closed(nb::handle payload) {
    nb::bytes data = nb::borrow<nb::bytes>(payload);
    // A close payload starts with a two-byte code, high byte first: 0x03 0xF1 is 3 * 256 + 241 =
    // 1009. A shorter payload carries no code and is a plain end. The reason after it is decoded
    // with replacement, so that bad bytes cannot hide the size error.
    if (nb::len(data) >= 2) {
        const auto *bytes = reinterpret_cast<const unsigned char *>(data.c_str());
        if (((long) bytes[0] << 8 | bytes[1]) == kMessageTooBig)
            raise_too_large(checked(PyUnicode_DecodeUTF8(data.c_str() + 2, (Py_ssize_t) nb::len(data) - 2, "replace")));
    }
    return make_str("");
}

[[noreturn]] void raise_reply_timeout(double seconds) {
    nb::object timeout = module_attr("websocket", "WebSocketTimeoutException");
    PyErr_SetObject(timeout.ptr(), message({"no reply within ", text_form(nb::float_(seconds)), " s"}).ptr());
    rethrow();
}

}  // namespace

ReplyDeadline::ReplyDeadline() : start_(now_seconds()) {}

// May be negative: 30 seconds asked and 31 gone gives -1, on which recv_within times out at once.
double ReplyDeadline::left(double seconds) const { return seconds - (now_seconds() - start_); }

bool is_too_large(const nb::python_error &e) { return is_too_large(e.value()); }

bool is_too_large(nb::handle error) {
    if (!error.is_valid() || !PyObject_TypeCheck(error.ptr(), (PyTypeObject *) PyExc_OSError))
        return false;
    nb::object code = nb::getattr(error, "errno", nb::none());
    return !code.is_none() && code.equal(nb::int_(EMSGSIZE));
}

namespace {

// The WebSocket library's refusal of a text frame that is not UTF-8 (its
// message holds the whole payload).
bool is_payload_refusal(nb::handle error) {
    // Only a library already loaded can have raised it.
    nb::object library = lookup(module_attr("sys", "modules"), "websocket");
    // A None entry in sys.modules marks a module whose import is blocked.
    if (!library.is_valid() || library.is_none())
        return false;
    nb::object refused = nb::getattr(library, "WebSocketPayloadException", nb::none());
    return !refused.is_none() && PyObject_IsInstance(error.ptr(), refused.ptr()) == 1;
}

}  // namespace

bool is_undecodable_reply(nb::handle error) {
    // The cause must be tested too: a UnicodeError from decoding a payload elsewhere does not
    // carry the library's refusal.
    return error.is_valid() && PyErr_GivenExceptionMatches(error.ptr(), PyExc_UnicodeError) &&
           is_payload_refusal(nb::getattr(error, "__cause__", nb::none()));
}

StreamRules StreamRules::standard() {
    StreamRules rules;
    // read_stream passes over these types after its `ok` test, so a heartbeat whose `ok` is not
    // true still ends the stream.
    rules.skip = checked(PySet_New(nullptr));
    checked_int(PySet_Add(rules.skip.ptr(), make_str("heartbeat").ptr()));
    rules.partial_type = make_str("display_partial");
    rules.partial_field = make_str("partial");
    rules.done_type = make_str("display_stream_done");
    rules.done_field = make_str("full");
    return rules;
}

void PartialLine::write(nb::handle text) {
    nb::object out = module_attr("sys", "stdout");
    out.attr("write")(text);
    // Without a line end, a line-buffered output would hold the text back.
    out.attr("flush")();
    // Empty text changes nothing on the console, so an open line stays open.
    if (text_length(text) != 0)
        open_ = !ends_with(text, "\n");
}

void PartialLine::end() {
    if (!open_)
        return;
    // Cleared before writing, so that if the write fails, a later end() does not try again.
    open_ = false;
    write(make_str("\n"));
}

bool is_heartbeat(nb::handle message) {
    if (!PyDict_Check(message.ptr()))
        return false;
    nb::object type = lookup(message, "type");
    return type.ptr() && is_text(type, "heartbeat");
}

nb::object recv_within(nb::handle conn, double seconds, double normal) {
    // A spent budget must not reach settimeout, where 0 would mean not waiting at all. The message
    // names `normal`, as `seconds` may be only the rest of a longer wait.
    if (seconds <= 0)
        raise_reply_timeout(normal);
    // Connections without frame access (stand-ins) read whole messages.
    nb::object read_frame = nb::getattr(conn, "recv_data_frame", nb::none());
    if (read_frame.is_none())
        return conn.attr("recv")();
    double start = now_seconds();
    bool shortened = false;
    auto restore = [&] {
        if (shortened)
            conn.attr("settimeout")(normal);
    };
    try {
        // Only a tighter limit is set; otherwise the connection's own time-out governs the wait
        // for the first frame.
        if (seconds < normal) {
            conn.attr("settimeout")(seconds);
            shortened = true;
        }
        for (;;) {
            // `true` makes the library hand over pings and pongs as well. Otherwise it would go on
            // reading by itself and the budget could not be checked between frames.
            nb::object got = read_frame(true);
            long opcode = nb::cast<long>(got[0]);
            nb::object frame = got[1];
            if (opcode == kText || opcode == kBinary || opcode == kClose) {
                // Done before closed(), which may raise; the handler below then sets the same
                // value once more.
                restore();
                return opcode == kClose ? closed(frame.attr("data")) : nb::object(frame.attr("data"));
            }
            // A ping or pong: the wait goes on, with what is left of the budget.
            double left = seconds - (now_seconds() - start);
            // With 30 seconds and pings after 12 and 29, the next waits are 18 and 1. An error
            // raised here passes through the handler below, which restores the time-out.
            if (left <= 0)
                raise_reply_timeout(normal);
            conn.attr("settimeout")(left);
            shortened = true;
        }
    } catch (nb::python_error &e) {
        try {
            restore();
        } catch (nb::python_error &) {
            // the connection is failing anyway; its first error is the one reported
        }
        // The library's error stays attached as the cause, which is_undecodable_reply looks for.
        if (is_payload_refusal(e.value()))
            raise_from(PyExc_UnicodeError, {"text frame is not UTF-8"}, e.value());
        throw;
    }
}

void enable_line_editing(const char *program) {
    nb::object stdin_stream = module_attr("sys", "stdin");
    if (stdin_stream.is_none() || !truthy(nb::getattr(stdin_stream, "isatty", nb::none())()))
        return;
    nb::object readline = optional_module("readline");
    // The attribute set below marks the work as done. A second call would otherwise read the
    // history twice and register a second save; it keeps the first program's file.
    if (!readline.is_valid() || nb::hasattr(readline, "_zornkit_history"))
        return;
    nb::object os_path = import_module("os.path");
    nb::object base = module_attr("os", "environ").attr("get")("XDG_DATA_HOME", "");
    // A relative XDG_DATA_HOME is ignored like an empty one, so the history does not depend on the
    // working directory.
    if (!truthy(base) || !truthy(os_path.attr("isabs")(base)))
        base = os_path.attr("expanduser")("~/.local/share");
    nb::object dir = os_path.attr("join")(base, "zornkit");
    nb::object path = os_path.attr("join")(dir, make_str(std::string(program) + "_history"));
    nb::setattr(readline, "_zornkit_history", path);
    readline.attr("set_history_length")(1000);
    // On a first run there is no file yet, which is an OSError and skipped.
    skip_errors(errors_of(PyExc_OSError), [&] { readline.attr("read_history_file")(path); });
    // Captured by value, because the function runs at interpreter exit, long after these locals
    // are gone. The directory is created only then.
    nb::object save = nb::cpp_function([readline, dir, path]() {
        skip_errors(errors_of(PyExc_OSError), [&] {
            module_attr("os", "makedirs")(dir, nb::arg("exist_ok") = true);
            readline.attr("write_history_file")(path);
        });
    });
    module_attr("atexit", "register")(save);
}

nb::object prompt_line(const char *prompt) {
    if (module_attr("sys", "stdin").is_none())
        return {};
    try {
        return module_attr("builtins", "input")(prompt);
    } catch (const nb::python_error &e) {
        // Only the end of input becomes an invalid object; an empty line is returned as valid
        // empty text, and an interrupt passes through.
        if (!e.matches(PyExc_EOFError))
            throw;
        return {};
    }
}

}  // namespace zk::wsnet
