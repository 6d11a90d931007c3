// zornkit.socket_console: line syntax, request dispatch and reply printing.
#include "console.h"

namespace zk::socket_console {

// ---- line syntax ---------------------------------------------------------------------

nb::object to_ws_url(nb::handle base_arg) {
    nb::str base = zk::require_str(base_arg, "base");
    nb::str b = nb::borrow<nb::str>(base.attr("strip")().attr("rstrip")("/"));
    auto after = [&](Py_ssize_t n) { return zk::checked(PyUnicode_Substring(b.ptr(), n, zk::text_length(b))); };
    auto with_ws = [&](const char *scheme, nb::handle rest) {
        return zk::message({scheme, rest, "/ws"});
    };
    if (zk::starts_with(b, "ws://") || zk::starts_with(b, "wss://"))
        return zk::ends_with(b, "/ws") ? nb::object(b) : nb::object(zk::message({b, "/ws"}));
    if (zk::starts_with(b, "http://"))
        return with_ws("ws://", after(7));
    if (zk::starts_with(b, "https://"))
        return with_ws("wss://", after(8));
    return with_ws("ws://", b);
}

namespace {

bool is_known_element_id(nb::handle word) {
    try {
        nb::object ids = zk::sibling("spec_setup").attr("known_element_ids")();
        bool found = zk::contains(ids, word);
        return found == 1;
    } catch (const nb::python_error &e) {
        // Only ordinary errors count as "unknown word"; anything else, as wsnet::is_ordinary
        // decides, must go on up to end the run instead of turning the line into key presses.
        if (!wsnet::is_ordinary(e))
            throw;
        return false;  // an unusable registry means the word is no known id
    }
}

}  // namespace

// The tests run from most to least specific and the first match wins: command words, explicit set,
// commas, component pairs, a known id with a value, several words, one word. Moving one changes
// what existing lines mean. The text is never rejected: whatever fits no earlier form becomes a
// sequence or a press.
nb::object parse_line(nb::handle line_arg) {
    nb::str line = zk::require_str(line_arg, "line");
    nb::str s = zk::stripped(line);
    if (zk::text_length(s) == 0 || zk::starts_with(s, "#"))
        return nb::none();
    // The lower-case copy serves only for comparing with command words. Keys, ids and values are
    // taken from s, so their case reaches the bench as typed.
    nb::object low = s.attr("lower")();
    if (zk::is_any_text(low, {"quit", "exit", "q"}))
        return request("quit", nb::dict());
    if (zk::is_text(low, "reset"))
        return request("reset", nb::dict());
    if (zk::is_any_text(low, {"display", "d"}))
        return request("display", nb::dict());
    if (zk::is_text(low, "gui"))
        return request("gui", nb::dict());
    if (zk::is_any_text(low, {"stream", "display_stream"}))
        return request("display_stream", nb::dict());
    if (zk::is_text(low, "ping"))
        return request("ping", nb::dict());

    // This comes before the comma test so that a value may hold commas and spaces: "set a 1,2 x"
    // patches a with "1,2 x". "set a" has no value, fails the pattern and falls through to the
    // word rules. The id is not looked up here; set_by_id_payload checks it before sending.
    nb::object match = zk::module_attr("re", "match")("(?i)^set\\s+(\\S+)\\s+(.*)$", s);
    if (!match.is_none())
        return request("set_by_id", one_patch(match.attr("group")(1), match.attr("group")(2)));

    // Pieces are trimmed and empty ones dropped, so "1, ,2," gives the keys "1" and "2". Spaces
    // inside a piece stay, so "a b,c" is two keys, and a line of commas alone gives a sequence
    // with an empty key list.
    if (zk::contains(s, zk::make_str(","))) {
        nb::list keys;
        zk::for_each_item(s.attr("split")(","), [&](nb::handle piece) {
            nb::object trimmed = piece.attr("strip")();
            if (zk::truthy(trimmed))
                keys.append(trimmed);
        });
        nb::dict body;
        body["keys"] = keys;
        return request("sequence", body);
    }

    nb::list words = nb::borrow<nb::list>(s.attr("split")());
    size_t n = nb::len(words);
    if (zk::is_any_text(words[0].attr("lower")(), {"merge_components", "mc", "components"})) {
        // The count must be odd: the command word plus whole key and value pairs. "mc a 1 b 2" has
        // n = 5, and the loop takes i = 1 and 3 for {a: 1, b: 2}; a repeated key keeps its last
        // value. "mc a 1 b" has n = 4, is no merge, and ends up as a sequence of four words.
        if (n == 3 || (n >= 5 && n % 2 == 1)) {
            nb::dict body;
            for (size_t i = 1; i + 1 < n; i += 2)
                body[words[i]] = words[i + 1];
            return request("merge_components", body);
        }
    }
    // The length test comes first, so the registry is asked only for two-word lines. With an
    // unknown first word the same line becomes a sequence of two keys below.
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

// Lost is the one outcome for which the run functions return false and so stop the console.
// Reported means the user has been told and the next request may follow.
enum class Outcome { Reply, Lost, Reported };

// One request and its reply. A lost connection (the retry loop gave up) ends the
// caller's loop; a malformed reply is reported on one line and not resent; a
// lost request is reported and the next request opens a new connection. Each
// of these, and a null reply, fails the session.
Outcome exchange(nb::handle ws, nb::handle payload, nb::handle prefix, nb::object &reply) {
    try {
        reply = ws.attr("send_recv")(payload);
        // A null reply counts as a failed request but is still Outcome::Reply, so the caller
        // prints it. The reply argument is filled only when send_recv returns; callers must not
        // read it after Lost or Reported.
        if (reply.is_none())
            note_failed_request();
        note_outcome("reply");
        note_result("reply", reply);
        return Outcome::Reply;
    } catch (const nb::python_error &e) {
        // One error may fit several of these tests, so the order below decides: connection first,
        // then too large, then lost, then malformed. An error that fits none is rethrown before
        // anything is counted or noted.
        bool connection = is_connection_error(e);
        bool lost = e.matches(mod_attr("RequestLostError"));
        bool malformed = e.matches(PyExc_ValueError);
        bool too_large = wsnet::is_too_large(e);
        if (!connection && !lost && !malformed && !too_large)
            throw;
        note_failed_request();
        if (connection) {
            note_outcome("connection_lost", error_text(e));
            return Outcome::Lost;
        }
        if (too_large) {
            // The bench refused it unread: it says why, and the next request opens a new connection.
            nb::str why = zk::text_form(e.value().attr("strerror"));
            note_outcome("request_too_large", why);
            print_line({prefix, "[请求过大] ", why});
            return Outcome::Reported;
        }
        note_outcome(lost ? "request_lost" : "bad_reply", error_text(e));
        print_line({prefix, lost ? "[请求丢失] " : "[回复无效] ", error_text(e)});
        return Outcome::Reported;
    }
}

void renew_connection(nb::handle ws) {
    try {
        ws.attr("connect_until_alive")();
    } catch (const nb::python_error &e) {
        // A connection error is dropped here and the caller is not told, so code after this call
        // must not assume that the connection is up. Other errors still go up.
        if (!is_connection_error(e))
            throw;
    }
}

// Member of a reply that may be JSON null (treated as a reply without members).
nb::object reply_member(nb::handle reply, const char *key) {
    // A member that is absent comes back as an object without a pointer. Turning it into None
    // makes a missing member and a JSON null look the same to callers, and keeps the empty object
    // out of Python calls.
    nb::object v = zk::lookup(reply, key);
    return v.ptr() ? nb::borrow(v) : nb::none();
}

nb::object merge_kwargs(nb::handle body) {
    // A body without "patches" raises KeyError here, which set_by_id_payload counts among its
    // local check failures.
    nb::object patches = zk::checked(PyObject_GetItem(body.ptr(), zk::make_str("patches").ptr()));
    return mod_attr("merge_components_kwargs_for_patches")(patches);
}

// Names the components a request touched, so that only those are printed from the snapshot. A
// merge names them directly by its keys; an engine_invoke counts only when its method is
// merge_components, and then "method" itself is left out; set_by_id has ids, which merge_kwargs
// first translates. Other kinds give an empty list.
nb::list component_keys_to_show(nb::handle kind, nb::handle body) {
    nb::list keys;
    if (zk::is_text(kind, "merge_components")) {
        zk::for_each_item(nb::borrow<nb::dict>(body).keys(), [&](nb::handle k) { keys.append(k); });
    } else if (zk::is_text(kind, "engine_invoke")) {
        if (zk::is_text(zk::text_form(reply_member(body, "method")), "merge_components"))
            zk::for_each_item(nb::borrow<nb::dict>(body).keys(), [&](nb::handle k) {
                if (!zk::is_text(k, "method"))
                    keys.append(k);
            });
    } else if (zk::is_text(kind, "set_by_id")) {
        zk::for_each_item(merge_kwargs(body), [&](nb::handle k) { keys.append(k); });
    }
    return keys;
}

// A member of a reply that the console reads, when it counts as true, must have
// the type the protocol gives it: a reply that cannot be shown ends the run.
nb::object read_member(nb::handle kind, nb::handle owner, const char *key, const char *named, bool (*fits)(PyObject *),
                       const char *wanted) {
    nb::object v = reply_member(owner, key);
    // Only values that count as true are checked. A missing, null, zero or empty member passes
    // whatever its type, and render_reply puts an empty default in its place; a snapshot of 0 is
    // shown as empty, while a snapshot of "x" raises ReplyShapeError.
    if (zk::truthy(v) && !fits(v.ptr())) {
        nb::object error_type = mod_attr("ReplyShapeError");
        zk::raise(error_type.ptr(),
                  {kind, " 的回复无效: ", named, " 必须是", wanted, "，收到: ", zk::clipped(debug_form(v), 40)});
    }
    return v;
}

bool is_map_value(PyObject *v) { return PyDict_Check(v); }
bool is_str_value(PyObject *v) { return PyUnicode_Check(v); }

void render_reply(nb::handle kind, nb::handle body, nb::handle reply, nb::handle prefix) {
    bool step = zk::text_length(prefix) != 0;
    if (zk::is_empty(zk::lookup(reply, "ok"))) {
        nb::object error = zk::lookup(reply, "error");
        nb::object err = error.ptr() ? nb::borrow(error) : nb::object(zk::make_str(""));
        // The type is tested before the search because the error member can be any JSON value. The
        // hint needs both signs, an "unknown action" text and no websocket_actions member, and the
        // raw reply is still printed after it.
        if (PyUnicode_Check(err.ptr()) && zk::contains(err, zk::make_str("unknown action")) &&
            !zk::lookup(reply, "websocket_actions").ptr()) {
            print_line(kOldServerHint);
            flush_stdout();
        }
        print_line(debug_form(reply));
        return;
    }
    // Every member read is checked before anything of the reply is printed.
    nb::object snap = read_member(kind, reply, "snapshot", "snapshot", is_map_value, " JSON object");
    if (!zk::truthy(snap))
        snap = nb::dict();
    nb::object expr_v = read_member(kind, snap, "expression_line", "snapshot.expression_line", is_str_value, "字符串");
    bool with_components =
        zk::is_any_text(kind, {"merge_components", "set_by_id", "engine_invoke"}) && PyDict_Check(body.ptr());
    nb::object comps;
    if (with_components) {
        comps = read_member(kind, snap, "components", "snapshot.components", is_map_value, " JSON object");
        if (!zk::truthy(comps))
            comps = nb::dict();
    }
    nb::object expr = zk::truthy(expr_v) ? expr_v : nb::object(zk::make_str(""));
    nb::str expression = zk::stripped(expr);
    // snap is a dict by now, either checked or replaced by an empty one, so get is there to call,
    // and a member the bench left out is printed as None.
    nb::object display = snap.attr("get")("display"), revision = snap.attr("get")("revision");
    if (step) {
        print_line({prefix, kind});
        if (zk::text_length(expression) != 0)
            print_line({"     算式: ", expression});
        print_line({"     display=", debug_form(display), "  revision=", zk::text_form(revision)});
    } else {
        if (zk::text_length(expression) != 0)
            print_line({"  → 算式: ", expression});
        print_line({"  → display: ", zk::text_form(display), "   revision: ", zk::text_form(revision)});
    }
    if (!with_components)
        return;
    // Sorting gives the same line order however the keys were typed. Keys missing from the
    // snapshot's components are skipped, and the dict recorded for the results holds just the ones
    // printed.
    nb::object keys = zk::module_attr("builtins", "sorted")(component_keys_to_show(kind, body));
    const char *lead = step ? "     components[" : "  → components[";
    nb::dict shown;
    zk::for_each_in_list(keys, [&](nb::handle key) {
        bool has = zk::contains(comps, key);
        if (has) {
            print_line({lead, debug_form(key), "]=", debug_form(comps[key])});
            shown[key] = comps[key];
        }
    });
    note_result("components", shown);
}

}  // namespace

void recv_until_stream_done(nb::handle ws) {
    wsnet::PartialLine line;
    // On failure the error is counted and noted and the connection renewed before the object
    // without a pointer is returned. That differs from None, which is a JSON null that did arrive.
    // It is also why the Abandoned case below has nothing left to do.
    auto recv = [&]() -> nb::object {
        try {
            return ws.attr("recv_json")();
        } catch (const nb::python_error &e) {
            if (!wsnet::is_ordinary(e))
                throw;
            line.end();  // the renewal's notices and the next prompt go on lines of their own
            note_failed_request();
            note_outcome("stream_broken", error_text(e));
            renew_connection(ws);
            return nb::object();
        }
    };
    // The leading carriage return goes back to the start of the line, so each partial text is
    // written over the one before.
    auto typing = [&](nb::handle partial) { line.write(zk::message({"\r  typing: ", zk::text_form(partial)})); };
    nb::object msg;
    wsnet::StreamEnd end = wsnet::ending_on_failure(
        line, [&] { return wsnet::read_stream(wsnet::StreamRules::standard(), recv, typing, msg); });
    switch (end) {
    case wsnet::StreamEnd::Abandoned:
        return;
    case wsnet::StreamEnd::NotOk:
        note_outcome(msg.is_none() ? "bad_reply" : "reply");
        note_result("reply", msg);
        line.end();
        print_line(debug_form(msg));
        // A null message is no protocol message: the stream's end is unknown.
        if (msg.is_none()) {
            note_failed_request();
            renew_connection(ws);
        }
        return;
    case wsnet::StreamEnd::Done:
        note_outcome("stream_done");
        note_result("full", reply_member(msg, "full"));
        line.closed();  // the empty line end below closes the typing line
        print_empty_line();
        print_line({"  → full: ", zk::text_form(reply_member(msg, "full"))});
        return;
    case wsnet::StreamEnd::Unexpected:
        note_outcome("unexpected");
        note_result("reply", msg);
        line.end();
        print_line(debug_form(msg));
        // The bench may still be streaming: renew the connection so the rest of
        // this stream is never read as the reply to a later request.
        renew_connection(ws);
        return;
    }
}

namespace {

// One console request on its way through the dispatcher.
struct Call {
    // These two are borrowed: a Call lives only inside dispatch, whose arguments keep the objects
    // alive. It must not be stored beyond that call.
    nb::handle ws, body;
    nb::str kind, prefix;
    bool step;  // a test plan step: its lines carry the prefix
};

bool run_noop(const Call &) {
    note_outcome("noop");
    return true;
}

bool run_sleep(const Call &c) {
    // An integer is refused too, so whoever builds a sleep request must convert the seconds to
    // float first. parse_line makes no such request.
    if (!PyFloat_Check(c.body.ptr()))
        raise_assertion("sleep body must be a float");
    if (c.step) {
        nb::object fmt = zk::module_attr("builtins", "format")(c.body, ".3f");
        print_line({c.prefix, "sleep ", fmt, "s"});
    }
    zk::module_attr("time", "sleep")(c.body);
    note_outcome("slept");
    note_result("seconds", c.body);
    return true;
}

// ---- reads: the request is the kind itself; each prints its reply its own way

void print_ping(const Call &c, nb::handle reply) {
    if (c.step)
        print_line({c.prefix, "ping → ", one_line_json(reply)});
    else
        print_line(one_line_json(reply));
}

void print_display(const Call &c, nb::handle reply) {
    if (c.step)
        print_line({c.prefix, "display:"});
    print_line(indented_json(reply));
}

void print_gui(const Call &c, nb::handle reply) {
    if (c.step)
        print_line({c.prefix, "gui:"});
    if (zk::is_empty(zk::lookup(reply, "ok"))) {
        print_line(indented_json(reply));
        return;
    }
    // On success only ok and gui are printed and the reply's other members are left out; a failed
    // reply is printed whole above, so that its error shows.
    nb::dict shown;
    shown["ok"] = nb::bool_(true);
    shown["gui"] = reply_member(reply, "gui");
    print_line(indented_json(shown));
}

// The printer is a template argument so that each instance is a plain function of one Call, which
// the ROUTES table can hold as a pointer.
template <void (*print)(const Call &, nb::handle)>
bool run_read(const Call &c) {
    nb::object reply;
    Outcome got = exchange(c.ws, action_body(c.kind), c.prefix, reply);
    if (got == Outcome::Reply)
        print(c, reply);
    return got != Outcome::Lost;
}

bool run_stream(const Call &c) {
    if (c.step)
        print_line({c.prefix, "display_stream …"});
    bool result = true;
    try {
        // begin_stream and end_stream must stay paired on every path, which is why the rest runs
        // inside a try. Once sent, a stream that breaks is handled in recv_until_stream_done and
        // the result stays true; only a connection error while sending makes it false.
        c.ws.attr("begin_stream")();
        bool sent = false;
        try {
            c.ws.attr("send_only")(action_body("display_stream"));
            sent = true;
        } catch (const nb::python_error &e) {
            if (!wsnet::is_ordinary(e))
                throw;
            note_failed_request();
            note_outcome(is_connection_error(e) ? "connection_lost" : "not_sent", error_text(e));
            if (is_connection_error(e))
                result = false;
            else
                renew_connection(c.ws);
        }
        if (sent)
            recv_until_stream_done(c.ws);
    } catch (...) {
        // Only Python errors from end_stream are swallowed here. On the normal path below, an
        // error from the same call does go up.
        try {
            c.ws.attr("end_stream")();
        } catch (const nb::python_error &) {
            // the error already on its way out wins
        }
        throw;
    }
    c.ws.attr("end_stream")();
    return result;
}

// ---- requests that act on the engine: a payload from the body, one exchange,
// the reply rendered. A payload builder returns false when the request is not
// sent (it has told why).

bool set_by_id_payload(const Call &c, nb::dict &payload) {
    try {
        // The result is thrown away: the call is made for the errors it raises on a bad id or
        // value, so that a mistake is told locally and nothing is sent. render_reply computes the
        // same mapping again to choose what to show.
        merge_kwargs(c.body);
    } catch (const nb::python_error &e) {
        if (!(e.matches(PyExc_ValueError) || e.matches(PyExc_KeyError) || e.matches(PyExc_TypeError)))
            throw;
        note_outcome("not_sent", error_text(e));
        print_line({c.prefix, "[本地校验失败] set_by_id: ", error_text(e)});
        return false;
    }
    payload["action"] = "set_by_id";
    payload["patches"] = c.body["patches"];
    return true;
}

// The body's members after `action`, in their own order.
bool members_payload(const Call &c, nb::dict &payload) {
    payload["action"] = c.kind;
    zk::for_each_entry(c.body, [&](nb::handle k, nb::handle v) { payload[k] = v; });
    return true;
}

bool merge_components_payload(const Call &c, nb::dict &payload) {
    nb::object known = zk::import_module("zornkit.harness").attr("COMPONENT_KEYS");
    nb::list unknown;
    // This only warns. Unknown keys stay in the payload, and the request is sent whether or not
    // the list is empty.
    zk::for_each_item(nb::borrow<nb::dict>(c.body).keys(), [&](nb::handle k) {
        bool has = zk::contains(known, k);
        if (!has)
            unknown.append(k);
    });
    if (nb::len(unknown) > 0)
        print_line({c.prefix, "[提示] 以下键不在 engine 白名单，将被服务端忽略: ", debug_form(unknown)});
    return members_payload(c, payload);
}

bool reset_payload(const Call &, nb::dict &payload) {
    payload["action"] = "reset";
    return true;
}

bool press_payload(const Call &c, nb::dict &payload) {
    // A body without "key" raises KeyError, which run_engine_request does not catch as such, so
    // the request ends in that error before anything is sent.
    nb::object key = zk::checked(PyObject_GetItem(c.body.ptr(), zk::make_str("key").ptr()));
    payload["action"] = "press";
    payload["key"] = key;
    return true;
}

bool sequence_payload(const Call &c, nb::dict &payload) {
    nb::object keys = zk::checked(PyObject_GetItem(c.body.ptr(), zk::make_str("keys").ptr()));
    // The action is written out instead of taken from c.kind, because dispatch sends every kind
    // without a route here and the bench must still see "sequence".
    payload["action"] = "sequence";
    payload["keys"] = keys;
    return true;
}

template <bool (*build)(const Call &, nb::dict &)>
bool run_engine_request(const Call &c) {
    if (!PyDict_Check(c.body.ptr()))
        raise_assertion("body must be a dict");
    try {
        nb::dict payload;
        // A builder that declined has already told the user, and nothing was sent, so the console
        // goes on.
        if (!build(c, payload))
            return true;
        nb::object reply;
        Outcome got = exchange(c.ws, payload, c.prefix, reply);
        if (got == Outcome::Reply)
            render_reply(c.kind, c.body, reply, c.prefix);
        return got != Outcome::Lost;
    } catch (const nb::python_error &e) {
        // exchange already turns connection errors of send_recv into Lost. This covers one raised
        // around it, while the payload is built or the reply rendered, so that it too stops the
        // console with false.
        if (!is_connection_error(e))
            throw;
        note_failed_request();
        note_outcome("connection_lost", error_text(e));
        return false;
    }
}

struct Route {
    const char *kind;
    bool (*run)(const Call &);
};

// The kind is compared exactly; any other kind is a key sequence.
const Route ROUTES[] = {
    {"noop", run_noop},
    {"sleep", run_sleep},
    {"ping", run_read<print_ping>},
    {"display", run_read<print_display>},
    {"gui", run_read<print_gui>},
    {"display_stream", run_stream},
    {"set_by_id", run_engine_request<set_by_id_payload>},
    {"engine_invoke", run_engine_request<members_payload>},
    {"merge_components", run_engine_request<merge_components_payload>},
    {"reset", run_engine_request<reset_payload>},
    {"press", run_engine_request<press_payload>},
};

}  // namespace

// Whether the console goes on: false only when the connection was given up.
bool dispatch(nb::handle ws, nb::handle kind_arg, nb::handle body, nb::handle prefix_arg) {
    nb::str kind = zk::require_str(kind_arg, "kind");
    nb::str prefix = zk::require_str(prefix_arg, "prefix");
    Call call{ws, body, kind, prefix, zk::text_length(prefix) != 0};
    for (const Route &route : ROUTES)
        if (zk::is_text(kind, route.kind))
            return route.run(call);
    // "quit" has no route either: the prompt loop acts on it before dispatching. Sent here with
    // its empty body, it would fail for want of "keys".
    return run_engine_request<sequence_payload>(call);
}

void bind_dispatch(nb::module_ &m) {
    // The main flow finds these functions by name on the module, so renaming one here breaks it at
    // run time and not at build time. The none() marks let None through argument matching, leaving
    // the functions' own checks to answer for it.
    m.def("_parse_line", &parse_line, nb::arg("line").none(), "One console line as a (kind, body) request, or None.");
    m.def("to_ws_url", &to_ws_url, nb::arg("base").none(), "The bench's WebSocket URL (path /ws) for a server base.");

    // The empty default prefix means "not a plan step"; the interactive loop relies on it and
    // passes only three arguments.
    m.def("_dispatch", &dispatch, nb::arg("ws").none(), nb::arg("kind").none(), nb::arg("body").none(),
          nb::arg("prefix").none() = zk::make_str(""));
    m.def("_recv_until_stream_done", &recv_until_stream_done, nb::arg("ws").none());
}

}  // namespace zk::socket_console
