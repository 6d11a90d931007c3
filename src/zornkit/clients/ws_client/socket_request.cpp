// zornkit.ws_client.socket_request: the client's WebSocket input back end. It
// logs each request body (input log and one operation line) and hands it to
// the shared link, which sends it; reading the reply is the reply back end's
// work. Registered under "websocket" in the back-end registry when loaded.
#include "core/core.h"

namespace nb = nanobind;

namespace {

constexpr const char *kModule = "zornkit.ws_client.socket_request";
constexpr zk::ModuleState state{kModule};

// Fields live in the instance dict (`_link`, `_hub`); neither is owned.
struct SocketRequest {};

using Self = nb::handle_t<SocketRequest>;

}  // namespace

// ---- public functions ---------------------------------------------------------

void send_request(Self self, nb::handle payload) {
    zk::require_dict(payload, "payload");
    nb::object hub = self.attr("_hub");
    nb::object link = self.attr("_link");
    // Encoded once: the input record is exactly the text of the frame, unless
    // the body holds what a log may not show.
    nb::object text = link.attr("_encode")(payload);
    hub.attr("log_input")(
        zk::log_text(hub, payload, text, [&](nb::handle shown) { return link.attr("_encode")(shown); }));
    nb::object action = zk::lookup(payload, "action");
    nb::object shown = nb::repr(action.ptr() ? zk::masked_for_log(action) : nb::none());
    hub.attr("log_operation")(zk::concat(zk::make_str("send action="), shown));
    link.attr("_send_text")(text);
}

nb::object factory(nb::handle link, nb::handle hub) {
    return state("SocketRequest")(link, hub);
}

// Public names, in this order: the back-end class, its factory (registered
// under "websocket" when the module loads).
NB_MODULE(socket_request, m) {
    nb::set_leak_warnings(false);
    nb::class_<SocketRequest>(m, "SocketRequest", nb::dynamic_attr(),
                              "Input back end: logs each request body and sends it over the shared link.")
        .def(
            "__init__",
            [](nb::pointer_and_handle<SocketRequest> self, nb::handle link, nb::handle hub) {
                new (self.p) SocketRequest();
                nb::setattr(self.h, "_link", link);
                nb::setattr(self.h, "_hub", hub);
            },
            nb::arg("link").none(), nb::arg("hub").none())
        .def("send_request", &send_request, nb::arg("payload").none(),
             "Log the body (input record, operation line) and send it; read nothing.");

    m.def("_factory", &factory, nb::arg("link").none(), nb::arg("hub").none(),
          "A new SocketRequest over the link and hub.");

    // The hub type must be there for the back ends' signatures; the
    // registration makes "websocket" known to the client before it asks.
    zk::import_module("zornkit.ws_client.loggers");
    zk::import_module("zornkit.ws_client.registry").attr("register_input_backend")("websocket", m.attr("_factory"));
}
