// zornkit.ws_client.socket_reply: the client's WebSocket output back end. It
// reads bench replies and display streams from the shared link, writes every
// message it receives to the output log, and consumes a stream as a stream
// output profile describes it. Registered under "websocket" when loaded.
#include "core/core.h"
#include "wsnet/wsclient.h"

namespace nb = nanobind;

namespace {

constexpr const char *kModule = "zornkit.ws_client.socket_reply";
constexpr zk::ModuleState state{kModule};

// Fields live in the instance dict (`_link`, `_hub`); neither is owned.
struct SocketReply {};

using Self = nb::handle_t<SocketReply>;

// `out` becomes the text of profile[key] when the profile has the key.
void set_text(nb::object &out, nb::handle profile, const char *key) {
    if (nb::object value = zk::lookup(profile, key); value.ptr())
        out = zk::text_form(value);
}

// The stream rules of an output profile, read once per stream: the bench's
// own names where the profile gives none, and nothing skipped unless listed.
zk::wsnet::StreamRules read_profile(nb::handle profile) {
    zk::wsnet::StreamRules rules = zk::wsnet::StreamRules::standard();
    rules.skip = zk::checked(PySet_New(nullptr));
    nb::object listed = zk::lookup(profile, "skip_message_types");
    if (listed.ptr() && zk::truthy(listed)) {
        nb::object it = zk::checked(PyObject_GetIter(listed.ptr()));
        while (PyObject *item = PyIter_Next(it.ptr())) {
            nb::object entry = nb::steal(item);
            if (PySet_Add(rules.skip.ptr(), zk::text_form(entry).ptr()) < 0)
                zk::rethrow();
        }
        if (PyErr_Occurred())
            zk::rethrow();
    }
    set_text(rules.partial_type, profile, "partial_message_type");
    set_text(rules.partial_field, profile, "partial_field");
    set_text(rules.done_type, profile, "done_message_type");
    set_text(rules.done_field, profile, "done_field");
    return rules;
}

// Text form of message[field], "" when the field is missing.
nb::object field_text(nb::handle message, nb::handle field) {
    nb::object value = zk::lookup(message, field);
    return value.ptr() ? nb::object(zk::text_form(value)) : nb::object(zk::make_str(""));
}

void log_operation(nb::handle hub, const char *head, nb::handle tail = nb::handle()) {
    nb::object line = zk::make_str(head);
    if (tail.ptr())
        line = zk::concat(line, tail);
    hub.attr("log_operation")(line);
}

}  // namespace

// ---- public functions ---------------------------------------------------------

nb::object recv_response(Self self) {
    nb::object link = self.attr("_link");
    // The message as one-line JSON (the same text json.dumps gives): the link
    // hands it over with the message, unless it is a stand-in without that.
    nb::object recv_reply = nb::getattr(link, "_recv_reply", nb::none());
    nb::object message, line;
    if (!recv_reply.is_none()) {
        nb::object got = recv_reply();
        message = got[0];
        line = got[1];
    } else {
        message = link.attr("recv_json")();
    }
    // The record is the message as received unless it holds what a log may
    // not show; the caller gets the message itself.
    auto encode = [&](nb::handle shown) {
        nb::object encoder = nb::getattr(link, "_encoder", nb::none());
        return encoder.is_none() ? nb::object(zk::json_text(shown)) : nb::object(zk::wsnet::encode_line(encoder, shown));
    };
    if (!line.is_valid())
        line = encode(message);
    nb::object hub = self.attr("_hub");
    hub.attr("log_output")(zk::log_text(hub, message, line, encode));
    return message;
}

nb::object recv_stream_profile(Self self, nb::handle profile, nb::handle on_partial) {
    zk::require_dict(profile, "profile");
    zk::wsnet::StreamRules rules = read_profile(profile);
    nb::object hub = self.attr("_hub");
    auto recv = [&] { return self.attr("recv_response")(); };
    // An error of the callback, or of making its text, is no reason to end the stream.
    auto partial = [&](nb::handle value) {
        if (!on_partial.is_none())
            zk::drop_errors([&] { on_partial(zk::text_form(value)); });
    };
    nb::object message;
    switch (zk::wsnet::read_stream(rules, recv, partial, message)) {
    case zk::wsnet::StreamEnd::Done:
        log_operation(hub, "display_stream done");
        return field_text(message, rules.done_field);
    case zk::wsnet::StreamEnd::NotOk:
        // A message that is no map (null) has no `ok` either: a stream error.
        log_operation(hub, "stream error: ", nb::repr(zk::masked_for_log(message)));
        return nb::none();
    default:
        log_operation(hub, "stream unexpected: ", nb::repr(zk::masked_for_log(message)));
        return nb::none();
    }
}

nb::object recv_stream_until_done(Self self, nb::handle on_partial) {
    // The bench's own stream: heartbeats skipped, the other keys at their defaults.
    nb::dict profile;
    nb::list skip;
    skip.append(zk::make_str("heartbeat"));
    profile["skip_message_types"] = skip;
    profile["partial_message_type"] = zk::make_str("display_partial");
    profile["partial_field"] = zk::make_str("partial");
    profile["done_message_type"] = zk::make_str("display_stream_done");
    profile["done_field"] = zk::make_str("full");
    return self.attr("recv_stream_profile")(profile, on_partial);
}

nb::object factory(nb::handle link, nb::handle hub) { return state("SocketReply")(link, hub); }

// Public names, in this order: the back-end class, its factory (registered
// under "websocket" when the module loads).
NB_MODULE(socket_reply, m) {
    nb::set_leak_warnings(false);
    nb::class_<SocketReply>(m, "SocketReply", nb::dynamic_attr(),
                            "Output back end: reads replies and display streams from the shared link.")
        .def(
            "__init__",
            [](nb::pointer_and_handle<SocketReply> self, nb::handle link, nb::handle hub) {
                new (self.p) SocketReply();
                nb::setattr(self.h, "_link", link);
                nb::setattr(self.h, "_hub", hub);
            },
            nb::arg("link").none(), nb::arg("hub").none())
        .def("recv_response", &recv_response, "Read one message, log it as output and return it.")
        .def("recv_stream_profile", &recv_stream_profile, nb::arg("profile").none(),
             nb::arg("on_partial").none() = nb::none(),
             "Consume one display stream by a stream output profile; the final text, or None.")
        .def("recv_stream_until_done", &recv_stream_until_done, nb::arg("on_partial").none() = nb::none(),
             "Consume one display stream by the bench's own stream profile.");

    m.def("_factory", &factory, nb::arg("link").none(), nb::arg("hub").none(),
          "A new SocketReply over the link and hub.");

    zk::import_module("zornkit.ws_client.loggers");
    zk::import_module("zornkit.ws_client.registry").attr("register_output_backend")("websocket", m.attr("_factory"));
}
