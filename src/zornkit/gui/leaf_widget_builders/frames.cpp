// Label frames, scroll bars wired to an earlier widget, and the classic and
// themed paned windows (one pane per child).
#include "native.h"


namespace leaf {

namespace {

// Orientation of a paned window from the raw props: horizontal only for
// "horizontal" in any letter case.
nb::str paned_orient(const Native &n) {
    nb::object given = text_or(n.pr, "orient", "horizontal").attr(zk::key("lower"))();
    bool horizontal = zk::is_text(given, "horizontal");
    return zk::make_str(horizontal ? "horizontal" : "vertical");
}

// The whole number of child.layout[key], `fallback` when the child has no such entry.
nb::object pane_option(nb::handle child, const char *key, long fallback) {
    nb::object layout = nb::borrow(zk::lookup(child, "layout"));
    if (!layout.is_valid() || !zk::truthy(layout))
        return nb::int_(fallback);
    return zk::to_int_finite(layout.attr(zk::key("get"))(key, nb::int_(fallback)));
}

// Mounts each child into a pane frame of its own and adds the frame as a pane.
template <class MakeFrame, class AddPane>
void mount_panes(const Native &n, MakeFrame &&make_frame, AddPane &&add_pane) {
    for_each_child(n, [&](nb::handle child) {
        nb::object frame = make_frame();
        mount_child(n, frame, child);
        add_pane(frame, child);
    });
}

}  // namespace

bool build_labelframe(Native &n) {
    nb::object frame = Options()
                           .set("text", text_or(n.pr, "text", ""))
                           .converted(n.cp, {"text"})
                           .create(n.cls, n.parent);
    // Placed before its children exist, like every frame.
    finalize(n, frame);
    for_each_child(n, [&](nb::handle child) { mount_child(n, frame, child); });
    return true;
}

bool build_scrollbar(Native &n) {
    nb::str target_id = zk::trimmed_text(zk::text_unless_empty(zk::lookup(n.pr, "scroll_target")));
    nb::object target;
    if (PyUnicode_GetLength(target_id.ptr()) > 0)
        target = n.assembly("get_widget_by_id")(n.gui, target_id);
    nb::object orient = zk::get_or(n.cp, "orient", zk::make_str("vertical"));
    nb::object bar = Options().set("orient", orient).converted(n.cp, {"orient"}).create(n.cls, n.parent);
    nb::object yview;
    // Wired vertically whatever the bar's orientation; a target without a
    // vertical view (or none at all) leaves the bar unconnected.
    if (target.is_valid() && !target.is_none() && zk::callable_attr(target, "yview", yview)) {
        bar.attr(zk::key("configure"))(nb::arg("command") = yview);
        zk::tk::skip_tcl_errors([&] { target.attr(zk::key("configure"))(nb::arg("yscrollcommand") = bar.attr(zk::key("set"))); });
    }
    finalize(n, bar);
    return true;
}

bool build_classic_paned(Native &n) {
    nb::object tkinter = zk::tk::tkinter();
    nb::object paned = Options()
                           .set("orient", paned_orient(n))
                           .set("sashrelief", zk::make_str("raised"))
                           .set("bg", n.bg)
                           .create(tkinter.attr(zk::key("PanedWindow")), n.parent);
    finalize(n, paned);
    mount_panes(
        n, [&] { return Options().set("bg", n.bg).create(tkinter.attr(zk::key("Frame")), paned); },
        [&](nb::handle frame, nb::handle child) {
            zk::tk::add_pane(paned, frame, pane_option(child, "minsize", 80));
        });
    if (n.has_ck())
        nb::setattr(n.gui, "paned", paned);
    return true;
}

bool build_themed_paned(Native &n) {
    nb::object ttk = zk::tk::ttk();
    nb::object paned = Options().set("orient", paned_orient(n)).create(ttk.attr(zk::key("Panedwindow")), n.parent);
    finalize(n, paned);
    mount_panes(
        n, [&] { return ttk.attr(zk::key("Frame"))(paned); },
        [&](nb::handle frame, nb::handle child) {
            paned.attr(zk::key("add"))(frame, nb::arg("weight") = zk::tk::value(pane_option(child, "weight", 1)));
        });
    return true;
}

}  // namespace leaf
