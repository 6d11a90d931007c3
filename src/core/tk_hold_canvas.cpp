// The hold of a canvas window item (see tk_glue.h): the window of a
// scrolling page's inner frame follows its requested height up to the limit,
// is held there, and follows it again once it is back within.
#include "core/tk_sizes.h"

namespace zk::tk {

using sizes::Widget;
using sizes::widget_of;

namespace {

void on_held_check(nb::handle canvas, nb::handle item, nb::handle ms);

void schedule_held_check(nb::handle canvas, nb::handle item, long ms) {
    nb::object pending = optional_attr(canvas, "_zorn_held_check");
    if (pending.is_valid() && !pending.is_none())
        return;
    nb::object fn = nb::cpp_function(&on_held_check, nb::name("_held_check"), nb::arg("canvas").none(),
                                     nb::arg("item").none(), nb::arg("ms").none());
    nb::setattr(canvas, "_zorn_held_check", after(canvas, ms, callback(fn, {canvas, item, nb::int_(ms)})));
}

// A held item follows its window's requested height again once that is
// within the limit; until then it is looked at again later.
void on_held_check(nb::handle canvas, nb::handle item, nb::handle ms) {
    nb::setattr(canvas, "_zorn_held_check", nb::none());
    skip_tcl_errors([&] {
        Widget c;
        if (!widget_of(canvas, c) || !c.exists())
            return;
        nb::object window = c.run({c.path, zk::key("itemcget"), item, zk::key("-window")});
        nb::str path = text_form(window);
        if (PyUnicode_GetLength(path.ptr()) == 0)
            return;
        long wanted = nb::cast<long>(c.run({zk::key("winfo"), zk::key("reqheight"), path}));
        if (wanted <= kMaxExtent)
            c.run({c.path, zk::key("itemconfigure"), item, zk::key("-height"), nb::int_(0)});
        else
            schedule_held_check(canvas, item, nb::cast<long>(ms));
    });
}

}  // namespace

void fit_window_item(nb::handle canvas, nb::handle item, long check_ms) {
    Widget c;
    if (!widget_of(canvas, c))
        return;
    nb::str path = text_form(c.run({c.path, zk::key("itemcget"), item, zk::key("-window")}));
    if (PyUnicode_GetLength(path.ptr()) == 0)
        return;
    if (nb::cast<long>(c.run({zk::key("winfo"), zk::key("height"), path})) <= kMaxExtent)
        return;
    c.run({c.path, zk::key("itemconfigure"), item, zk::key("-height"), nb::int_(kMaxExtent)});
    schedule_held_check(canvas, item, check_ms);
}


}  // namespace zk::tk
