// What the two WebSocket clients do alike on their side of the bench protocol:
// building and checking a URL, telling which requests may be resent, reading
// one frame within a whole time budget, and line editing at their prompts.
#pragma once

#include <nanobind/nanobind.h>

#include "core/core.h"

namespace zk::wsnet {
namespace nb = nanobind;

// Errors of the Exception family: the clients report them, retry after them
// or skip them; interrupts and exit requests (BaseException only) always pass.
inline bool is_ordinary(const nb::python_error &e) { return e.matches(PyExc_Exception); }

// "<type name>: <message>", the one-line form of an error in the clients'
// reports and operation logs.
nb::str error_line(nb::handle exc);

// A failure to open `url` in one line: a refused handshake as its HTTP status
// line and the URL's path ("HTTP 404 Not Found for /wrong"), any other failure
// as error_line gives it.
nb::str connect_failure_line(nb::handle exc, nb::handle url);

// The host as a URL writes it: an IPv6 address (it holds a colon) between
// brackets unless it has them already; any other host as its text.
nb::str url_host(nb::handle host);

// "<scheme>://<host>:<port>", the host as url_host writes it: the base of the
// URLs the bench prints and the clients build from a host and a port.
nb::str base_url(nb::handle scheme, nb::handle host, nb::handle port);

// Why a WebSocket URL can never be opened (it does not parse, is no ws/wss
// URL, has no host, or its port is no number 1-65535), in one line; "" when
// it may be tried. A parser's reason that quotes the URL stays as it is.
nb::str ws_url_problem(nb::handle url);

// The same for a server base as a user writes it: a ws, wss, http or https
// URL (lower case), or host and port, checked before it becomes a URL, so
// that a base without a host ("ws://") is refused rather than read as one.
nb::str server_base_problem(nb::handle base);

// The resolver's error behind a failure to connect (the failure itself, or
// the error the WebSocket library wrapped); null for any other failure.
nb::object name_lookup_failure(const nb::python_error &e);

// Whether a failure to connect cannot go away by trying again: a host name
// that does not resolve (a temporary resolver failure may still pass).
bool is_permanent_connect_failure(const nb::python_error &e);

// Whether a request body only reads (ping, display, gui, display_stream), so
// it may be sent again after its reply was lost; any other request may have
// changed the engine already.
bool is_read_only_request(nb::handle body);

// A new connection by websocket.create_connection (looked up at the call, so
// a missing library fails only the opening): the receive time-out as given,
// and the library's keep-alive ping interval and pong time-out, each passed
// only when it is above 0. Nothing else: the library's own defaults stand.
nb::object open_connection(nb::handle url, nb::handle timeout, nb::handle ping_interval, nb::handle ping_timeout);

// One-line JSON text of a request (members in their own order, ", " and ": ",
// non-ASCII as itself) by json's C encoder, made once and used for every
// request of a connection; encode_line gives the text of one value.
nb::object line_encoder();
nb::str encode_line(nb::handle encoder, nb::handle value);

// A request line as a text frame can carry it: text frames are UTF-8, so a
// lone surrogate (valid Python text) goes out as its JSON escape, which the
// peer's json reads back as the same text. Other text is returned as it is.
nb::str frame_text(nb::str line);

// The next data frame of a connection: its payload bytes, text frames too (the
// caller decodes them strictly as UTF-8, so a bad one is a malformed reply
// rather than a lost connection), and "" for a close frame; waiting
// at most `seconds` in all: keep-alive pings from the peer do not extend the
// wait. Past it (or at once when `seconds` is not above 0), the library's
// time-out error; a close frame with code 1009, the too-large error above. `normal` is the connection's own receive time-out, set again
// after a shorter wait.
nb::object recv_within(nb::handle conn, double seconds, double normal);

// A request the peer closed the connection over because it was too large
// (close code 1009): an OSError with errno EMSGSIZE whose text says so and
// names the peer's limit when its close reason gives one. recv_within raises
// it; the clients report it instead of resending the request.
bool is_too_large(const nb::python_error &e);
bool is_too_large(nb::handle error);

// Whether a receive failed because the WebSocket library refused a text frame
// that is not UTF-8: a reply did arrive, but it is malformed. recv_within
// raises it as a UnicodeError ("text frame is not UTF-8") caused by the
// library's error.
bool is_undecodable_reply(nb::handle error);

// The time left of one whole reply, counted from the deadline's making:
// heartbeats and keep-alive pings that come before the reply do not extend the
// wait.
class ReplyDeadline {
public:
    ReplyDeadline();
    double left(double seconds) const;

private:
    double start_;
};

// Whether a received message is the bench's "still working" heartbeat, which
// outside a display stream is never the reply to a request.
bool is_heartbeat(nb::handle message);

// What a display stream is read by: the message types passed over, the type
// and field of a message carrying a partial text, and the type and field of
// the message that ends the stream. `standard()` are the bench's own names.
struct StreamRules {
    nb::object skip;  // a set of type texts
    nb::object partial_type, partial_field, done_type, done_field;
    static StreamRules standard();
};

// How a display stream ended: its done message; a message whose `ok` is not
// true (null included); a message of another type; or no message at all
// (`recv` gave up and returned an empty object).
enum class StreamEnd { Done, NotOk, Unexpected, Abandoned };

// Reads one display stream: `recv()` gives each message (an empty object when
// it has given up); the value of each partial text goes to `on_partial` as the
// message holds it ("" when the field is missing), for the caller to turn into
// text; skipped types are passed over. `last` gets the message that ended the
// stream. Only a str type can name one of the rules' types.
template <class Recv, class Partial>
StreamEnd read_stream(const StreamRules &rules, Recv &&recv, Partial &&on_partial, nb::object &last) {
    for (;;) {
        last = recv();
        if (!last.is_valid())
            return StreamEnd::Abandoned;
        nb::object ok = lookup(last, "ok");
        if (!ok.ptr() || !truthy(ok))
            return StreamEnd::NotOk;
        nb::object type = lookup(last, "type");
        if (!type.ptr() || !PyUnicode_Check(type.ptr()))
            return StreamEnd::Unexpected;
        if (contains(rules.skip, type))
            continue;
        if (equal(type, rules.partial_type)) {
            nb::object partial = lookup(last, rules.partial_field);
            on_partial(partial.ptr() ? nb::object(partial) : nb::object(make_str("")));
            continue;
        }
        return equal(type, rules.done_type) ? StreamEnd::Done : StreamEnd::Unexpected;
    }
}

// The console line that a display stream's partial texts are written on, each
// without a line end so that the next one replaces it. Whatever a client prints
// after the stream starts on a line of its own: `end()` writes the line end that
// a partial text left open.
class PartialLine {
public:
    // Writes `text` (a str) to the standard output and flushes it.
    void write(nb::handle text);
    // The line end, when a partial text left the line open.
    void end();
    // The stream ended as the client expects: what follows is its own to write.
    void closed() { open_ = false; }

private:
    bool open_ = false;
};

// Runs `read`, the reading of a display stream; when it fails (a lost
// connection, an interrupt), the partial line is ended first, so that whatever
// tells of the failure stands on a line of its own.
template <class Read>
auto ending_on_failure(PartialLine &line, Read &&read) -> decltype(read()) {
    try {
        return read();
    } catch (...) {
        try {
            line.end();
        } catch (const nb::python_error &) {
            // the failure already on its way out is the one to tell
        }
        throw;
    }
}

// Loads readline before the first prompt of an interactive session (standard
// input a terminal), with a size-limited history file per program under the
// user's data directory, read now and written at exit. Does nothing when
// readline cannot be imported or the input is not a terminal.
void enable_line_editing(const char *program);

// One line read with input() at `prompt`; an invalid object at the end of input,
// where a process started with its standard input closed (no sys.stdin) always is.
nb::object prompt_line(const char *prompt);

}  // namespace zk::wsnet
