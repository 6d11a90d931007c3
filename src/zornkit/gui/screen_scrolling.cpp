// zornkit.screen_scrolling: the container a page's content is mounted into. By
// default a canvas with a window item holding the inner frame, so a tall page
// scrolls vertically (scroll bar and wheel) while its width follows the
// canvas; with scrolling off, a plain frame.
#include "core/core.h"
#include "guidoc/shell_doc.h"
#include "core/tk_glue.h"

namespace nb = nanobind;
using namespace nb::literals;
using zk::guidoc::doc_get;
using zk::str_value;

namespace {

// Wheel steps of 120 per unit; the quotient is cut toward zero, so a delta
// below 120 in magnitude scrolls nothing. The X11 wheel buttons move one unit.
long wheel_units(nb::handle event) {
    if (long step = zk::tk::wheel_button_step(event))
        return step;
    nb::object delta = event.attr("delta");
    nb::object quotient = zk::checked(PyNumber_TrueDivide(delta.ptr(), nb::int_(120).ptr()));
    nb::object negated = zk::checked(PyNumber_Negative(quotient.ptr()));
    return nb::cast<long>(zk::to_int_finite(negated));
}

// Inner frame resized: it stays within what X can draw, and the scroll region
// is the bounding box of every item.
void on_inner_configure(nb::handle canvas, nb::handle item, nb::handle /*event*/) {
    nb::object check_ms = zk::module_attr("zornkit.screen_scrolling", "_HELD_CHECK_MS");
    zk::tk::fit_window_item(canvas, item, nb::cast<long>(check_ms));
    canvas.attr("configure")("scrollregion"_a = canvas.attr("bbox")("all"));
}

// Canvas resized: the inner frame spans the canvas's whole width.
void on_canvas_configure(nb::handle canvas, nb::handle item, nb::handle event) {
    canvas.attr("itemconfigure")(item, "width"_a = event.attr("width"));
}

void on_wheel_event(nb::handle canvas, nb::handle event) {
    canvas.attr("yview_scroll")(wheel_units(event), "units");
}

// A handler as the widget's bindings hold it: the native function with the
// objects it works on, visible to the collector.
template <class Fn, class... Extra>
nb::object handler(Fn fn, std::initializer_list<nb::handle> held, const Extra &...extra) {
    return zk::tk::callback(nb::cpp_function(fn, extra...), held);
}

nb::object text_unless_false_like(nb::handle spec, const char *key, const char *fallback) {
    nb::object value = doc_get(spec, key);
    return zk::truthy(value) ? nb::object(zk::text_form(value)) : str_value(fallback);
}

}  // namespace

nb::object build_page_scroll(nb::handle gui, nb::handle parent, nb::handle spec_arg) {
    nb::object spec = zk::require_dict_or_none(spec_arg, "spec");
    if (!spec.is_valid())
        spec = nb::dict();
    nb::object tk = zk::tk::tkinter();

    if (zk::is_false_literal(doc_get(spec, "enabled"))) {
        nb::object bg = zk::tk::value(zk::guidoc::doc_option_text(spec, "bg", gui.attr("_bg")));
        nb::object frame = tk.attr("Frame")(parent, "bg"_a = bg);
        nb::object layout = doc_get(spec, "inner_layout");
        if (!zk::truthy(layout))
            layout = zk::make_map({{"fill", str_value("both")}, {"expand", zk::bool_value(true)}});
        zk::sibling("widget_assembly").attr("apply_layout")(frame, layout);
        return frame;
    }

    nb::object bg = zk::tk::value(zk::guidoc::doc_option_text(spec, "bg", gui.attr("_bg")));
    nb::object thickness = zk::tk::option_value(
        zk::key("highlightthickness"), zk::to_int_finite(doc_get(spec, "highlightthickness", zk::int_value(0))));
    nb::object canvas = tk.attr("Canvas")(parent, "highlightthickness"_a = thickness, "bg"_a = bg);

    nb::object bar;
    if (!zk::is_false_literal(doc_get(spec, "show_scrollbar"))) {
        nb::object orient = zk::text_form(doc_get(spec, "scrollbar_orient", str_value("vertical"))).attr("lower")();
        bool vertical = zk::is_text(orient, "vertical");
        bar = zk::tk::ttk()
                  .attr("Scrollbar")(parent, "orient"_a = str_value(vertical ? "vertical" : "horizontal"),
                                     "command"_a = canvas.attr("yview"));
        canvas.attr("configure")("yscrollcommand"_a = bar.attr("set"));
    }

    nb::object inner = tk.attr("Frame")(canvas, "bg"_a = bg);

    // The item starts as wide as the canvas asks to be, never as wide as its
    // content: a frame taller or wider than X allows (a label of thousands of
    // characters) would fail to get its window pixmap and end the program.
    // The canvas's first <Configure> sets the real width; the inner frame's
    // <Configure> keeps its height within the limit.
    nb::object item = canvas.attr("create_window")(0, 0, "window"_a = inner, "anchor"_a = "nw",
                                                   "width"_a = canvas.attr("winfo_reqwidth")());
    zk::tk::show_items_when_mapped(canvas);
    zk::tk::bind(inner, zk::key("<Configure>"),
                 handler(&on_inner_configure, {canvas, item}, nb::name("_ic"), "canvas"_a, "item"_a,
                         "event"_a.none() = nb::none()));
    zk::tk::bind(canvas, zk::key("<Configure>"), handler(&on_canvas_configure, {canvas, item}, nb::name("_cc")));

    if (!zk::is_false_literal(doc_get(spec, "wheel_scroll"))) {
        nb::object sequence = text_unless_false_like(spec, "wheel_event", "<MouseWheel>");
        zk::tk::bind_wheel(canvas, zk::tk::value(sequence), handler(&on_wheel_event, {canvas}, nb::name("_wh")));
    }

    canvas.attr("pack")("side"_a = "left", "fill"_a = "both", "expand"_a = true);
    if (bar.is_valid())
        bar.attr("pack")("side"_a = "right", "fill"_a = "y");
    return inner;
}

// Public names: the page scroll host; _HELD_CHECK_MS.
NB_MODULE(screen_scrolling, m) {
    // How often a page held at the height X can draw looks whether its content
    // fits again (ms).
    m.attr("_HELD_CHECK_MS") = zk::tk::kHeldCheckMs;
    m.def("build_page_scroll", &build_page_scroll, "gui"_a.none(), "parent"_a.none(), "spec"_a.none(),
          "Builds a page's scroll host in `parent` and returns the inner frame for its content.");
}
