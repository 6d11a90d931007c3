// The hold of a canvas window item (see tk_glue.h): the window of a
// scrolling page's inner frame follows its requested height up to the limit,
// is held there, and follows it again once it is back within (once only for
// a request it was let go at and did not keep).
#include "core/tk_sizes.h"

#include <chrono>

namespace zk::tk {

using sizes::Widget;
using sizes::widget_of;

namespace {

long now_ms() {
    using namespace std::chrono;
    return static_cast<long>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void on_held_check(nb::handle canvas, nb::handle item, nb::handle ms);

// The path of the item's window; empty when it has none.
nb::str window_of(const Widget &c, nb::handle item) {
    return text_form(c.run({c.path, zk::key("itemcget"), item, zk::key("-window")}));
}

// fn(c, path) for the item's window, run later (a timer, an idle call)
// while the canvas exists and its item has a window.
template <class Fn>
void with_item_window(nb::handle canvas, nb::handle item, Fn &&fn) {
    skip_tcl_errors([&] {
        Widget c;
        if (!widget_of(canvas, c) || !c.exists())
            return;
        nb::str path = window_of(c, item);
        if (PyUnicode_GetLength(path.ptr()) > 0)
            fn(c, path);
    });
}

// Whether the window of `path` is given more than the limit.
bool given_too_much(const Widget &c, nb::handle path) {
    return nb::cast<long>(c.run({zk::key("winfo"), zk::key("height"), path})) > kMaxExtent;
}

// The canvas gives an item's window its size as it draws the item, and the
// window's <Configure>, which calls the hold, comes from within that drawing:
// the canvas maps the window at the size it just gave it once the hold is
// done, and a redraw the hold asks for then is dropped (so is one asked for
// while the canvas is unmapped, and one mapped again under the window that
// covers it gets no Expose). So once the drawing is over, a window still past
// the limit is taken off its item and put back: it stays unmapped until the
// canvas next draws it, at the item's held height.
void on_item_drawn(nb::handle canvas, nb::handle item) {
    nb::setattr(canvas, "_zorn_put_back", nb::none());
    with_item_window(canvas, item, [&](const Widget &c, nb::handle path) {
        if (!given_too_much(c, path))
            return;
        c.run({c.path, zk::key("itemconfigure"), item, zk::key("-window"), zk::key("")});
        c.run({c.path, zk::key("itemconfigure"), item, zk::key("-window"), path});
    });
}

// A call of the canvas made later (after `ms`, or once idle for kWhenIdle)
// unless the one noted under `pending` is still due: `make()` gives its
// callback, and the callback clears the note as it runs.
constexpr long kWhenIdle = -1;

template <class Make>
void schedule_once(nb::handle canvas, const char *pending, long ms, Make &&make) {
    nb::object due = optional_attr(canvas, pending);
    if (due.is_valid() && !due.is_none())
        return;
    nb::object cb = make();
    nb::setattr(canvas, pending, ms == kWhenIdle ? canvas.attr(zk::key("after_idle"))(cb) : after(canvas, ms, cb));
}

void schedule_put_back(nb::handle canvas, nb::handle item) {
    schedule_once(canvas, "_zorn_put_back", kWhenIdle, [&] {
        return callback(nb::cpp_function(&on_item_drawn, nb::name("_item_drawn"), nb::arg("canvas").none(),
                                         nb::arg("item").none()),
                        {canvas, item});
    });
}

void schedule_held_check(nb::handle canvas, nb::handle item, long ms) {
    schedule_once(canvas, "_zorn_held_check", ms, [&] {
        return callback(nb::cpp_function(&on_held_check, nb::name("_held_check"), nb::arg("canvas").none(),
                                         nb::arg("item").none(), nb::arg("ms").none()),
                        {canvas, item, nb::int_(ms)});
    });
}

// A held item follows its window's requested height again once that is
// within the limit; until then it is looked at again later. The request is
// read once the layout queued so far is done: the timer can come due while
// the geometry managers have still to work a change out (a hold elsewhere on
// the page giving its request back for a moment, and taking it again), and a
// request read halfway would let go of the page for one drawing.
void on_held_check(nb::handle canvas, nb::handle item, nb::handle ms) {
    nb::setattr(canvas, "_zorn_held_check", nb::none());
    with_item_window(canvas, item, [](const Widget &c, nb::handle) { c.run({zk::key("update"), zk::key("idletasks")}); });
    with_item_window(canvas, item, [&](const Widget &c, nb::handle path) {
        long wanted = nb::cast<long>(c.run({zk::key("winfo"), zk::key("reqheight"), path}));
        nb::object stays = optional_attr(canvas, "_zorn_stays_at");
        bool same_ask = stays.is_valid() && !stays.is_none() && nb::cast<long>(stays) == wanted;
        if (wanted > kMaxExtent || same_ask) {
            schedule_held_check(canvas, item, nb::cast<long>(ms));
            return;
        }
        nb::setattr(canvas, "_zorn_stays_at", nb::none());
        nb::setattr(canvas, "_zorn_let_go", nb::make_tuple(now_ms(), wanted));
        c.run({c.path, zk::key("itemconfigure"), item, zk::key("-height"), nb::int_(0)});
    });
}

}  // namespace

void fit_window_item(nb::handle canvas, nb::handle item, long check_ms) {
    Widget c;
    if (!widget_of(canvas, c))
        return;
    nb::str path = window_of(c, item);
    if (PyUnicode_GetLength(path.ptr()) == 0 || !given_too_much(c, path))
        return;
    c.run({c.path, zk::key("itemconfigure"), item, zk::key("-height"), nb::int_(kMaxExtent)});
    // Held again straight after it was let go: it was let go at a request its
    // window does not keep once given it.
    nb::object let_go = optional_attr(canvas, "_zorn_let_go");
    if (let_go.is_valid() && !let_go.is_none()) {
        nb::setattr(canvas, "_zorn_let_go", nb::none());
        if (now_ms() - nb::cast<long>(let_go[0]) <= kReleaseSettleMs)
            nb::setattr(canvas, "_zorn_stays_at", let_go[1]);
    }
    schedule_put_back(canvas, item);
    schedule_held_check(canvas, item, check_ms);
}

void show_items_when_mapped(nb::handle canvas) {
    Widget c;
    if (!widget_of(canvas, c))
        return;
    // A canvas maps its window items as it redraws them, and redraws what X
    // exposes of it: X exposes nothing beyond the screen. Its Map asks for the
    // redraw an Expose of its whole window would.
    nb::str tag = make_str("ZornItemsShown");
    c.run({zk::key("bind"), tag, zk::key("<Map>"),
           make_str("event generate %W <Expose> -x 0 -y 0 -width [winfo width %W] -height [winfo height %W]")});
    nb::object tags = c.run({zk::key("bindtags"), c.path});
    if (nb::cast<long>(c.run({zk::key("lsearch"), zk::key("-exact"), tags, tag})) < 0)
        c.run({zk::key("bindtags"), c.path, c.run({zk::key("linsert"), tags, nb::int_(0), tag})});
}


}  // namespace zk::tk
