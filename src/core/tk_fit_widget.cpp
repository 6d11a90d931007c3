// A widget fitted once it is configured (see tk_glue.h): what it shows
// clipped and its sizes brought down until it asks for no more than the
// limit; a widget showing a variable fitted again at each write of it; and
// the node check that spares the widgets that cannot come near the limit.
#include "core/tk_sizes.h"

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zk::tk {

using sizes::in;
using sizes::kind_of;
using sizes::most_that_fits;
using sizes::Widget;
using sizes::widget_of;

namespace {

// The classes whose size follows the text they show.
bool shows_text(std::string_view kind) {
    return in(kind, "label", "button", "checkbutton", "radiobutton", "menubutton", "tk_optionMenu", "message",
                    "ttk::label", "ttk::button", "ttk::checkbutton", "ttk::radiobutton", "ttk::menubutton");
}

// Shows the longest start of `text` followed by the clip mark with which the
// widget stays within the limit; `show` hands one candidate to the widget.
// When even the mark alone is too big, the text is not what makes the widget
// too big: it is shown whole again and the answer is false.
template <class Show>
bool clip_text(const Widget &w, nb::handle text, Show &&show) {
    nb::str mark = make_str(kClipMark);
    Py_ssize_t length = PyUnicode_GetLength(text.ptr());
    if (length < 0)
        rethrow();
    // A text clipped before is clipped again from what it showed.
    if (length > 0 && PyUnicode_ReadChar(text.ptr(), length - 1) == 0x2026)
        --length;
    auto candidate = [&](Py_ssize_t keep) {
        nb::object start = checked(PyUnicode_Substring(text.ptr(), 0, keep));
        return concat(nb::borrow<nb::str>(start), mark);
    };
    auto fits = [&](long keep) {
        show(candidate(keep));
        return w.within();
    };
    if (length == 0 || !fits(0)) {
        show(text);
        return false;
    }
    // The whole text is known not to fit.
    show(candidate(most_that_fits(0, (long) length - 1, fits)));
    return true;
}

// Brings the width or height option down to the most with which that axis
// fits (characters, lines or pixels); an option that is not what makes the
// axis too big is left as it was.
void shrink_axis(const Widget &w, nb::handle option, nb::handle axis, nb::handle other) {
    long mine = w.extent(axis), theirs = w.extent(other);
    // Within the limit this axis is brought down only for the area, and only
    // where it is the longer one.
    if (w.within() || (mine <= kMaxExtent && mine < theirs))
        return;
    nb::object given = w.get(option);
    if (!given.is_valid() || !PyLong_Check(given.ptr()))
        return;
    long current = nb::cast<long>(given);
    auto fits = [&](long value) {
        w.set(option, nb::int_(value));
        return w.extent(axis) <= kMaxExtent && (w.extent(other) > kMaxExtent || w.within());
    };
    long low = 1, high = current > 1 ? current - 1 : kMaxExtent;
    if (!fits(low)) {
        w.set(option, given);
        return;
    }
    w.set(option, nb::int_(most_that_fits(low, high, fits)));
}

// A tree's columns (the tree column "#0" and those it shows) narrowed to the
// most width each may keep with which the tree fits; a tree within the limit
// or one without columns is left as it was.
void shrink_columns(const Widget &w) {
    if (w.within())
        return;
    nb::object given = w.get(zk::key("-columns"));
    if (!given.is_valid())
        return;
    nb::list ids = new_list(w.run({zk::key("linsert"), given, nb::int_(0), zk::key("#0")}));
    std::vector<long> widths;
    long widest = 1;
    for_each_in_list(ids, [&](nb::handle id) {
        long width = nb::cast<long>(nb::int_(w.run({w.path, zk::key("column"), id, zk::key("-width")})));
        widths.push_back(width);
        widest = std::max(widest, width);
    });
    auto narrow = [&](long most) {
        for_each_in_list(ids, [&](Py_ssize_t at, nb::handle id) {
            w.run({w.path, zk::key("column"), id, zk::key("-width"), nb::int_(std::min(widths[(size_t) at], most))});
        });
    };
    auto fits = [&](long most) {
        narrow(most);
        return w.within();
    };
    if (!fits(1)) {
        narrow(widest);
        return;
    }
    narrow(most_that_fits(1, widest, fits));
}

// A widget past the limit brought within it, each step taken only while it is
// still too big and followed by a clip of its text (`clip`, false when the
// text is not the cause): the text alone, then its width and height, its pads
// and borders (none), its width and height again, its font (Tk's default),
// its image (none).
template <class Clip>
void fit_steps(const Widget &w, Clip &&clip) {
    if (w.within() || clip())
        return;
    auto sizes = [&] {
        shrink_columns(w);
        shrink_axis(w, zk::key("-width"), zk::key("reqwidth"), zk::key("reqheight"));
        shrink_axis(w, zk::key("-height"), zk::key("reqheight"), zk::key("reqwidth"));
    };
    auto pads = [&] {
        for (const char *option : {"-padx", "-pady", "-borderwidth", "-highlightthickness", "-padding",
                                   "-spacing1", "-spacing2", "-spacing3"})
            skip_tcl_errors([&] { w.set(make_str(option), nb::int_(0)); });
    };
    auto font = [&] { skip_tcl_errors([&] { w.set(zk::key("-font"), zk::key("TkDefaultFont")); }); };
    auto image = [&] { skip_tcl_errors([&] { w.set(zk::key("-image"), zk::key("")); }); };
    for (auto step : std::initializer_list<std::function<void()>>{sizes, pads, sizes, font, sizes, image}) {
        step();
        if (w.within() || clip())
            return;
    }
}

// Fits a widget showing the variable `name`. Runs inside a trace of that
// variable, where writing it reaches no other trace: the widget is shown each
// candidate through its own -textvariable, and the variable gets its whole
// value back at the end, so its other widgets and the engine never see the
// clipped text.
void fit_shown_variable(const Widget &w, nb::handle name) {
    if (w.within())
        return;
    nb::object whole = w.run({zk::key("set"), name});
    nb::str text = text_form(whole);
    auto show = [&](nb::handle candidate) {
        w.run({zk::key("set"), name, candidate});
        w.set(zk::key("-textvariable"), name);
    };
    fit_steps(w, [&] { return clip_text(w, text, show); });
    w.run({zk::key("set"), name, whole});
}

// The variable's write trace of one widget: `held` is the widget (weakly),
// `holder` [command name, variable name, interpreter]. A widget gone, or showing another
// variable now, takes its trace away.
void on_shown_write(nb::handle held, nb::handle holder, nb::args) {
    nb::object widget = unweak(held);
    nb::object command = nb::borrow(PyList_GetItem(holder.ptr(), 0));
    nb::object name = nb::borrow(PyList_GetItem(holder.ptr(), 1));
    nb::object tkapp = nb::borrow(PyList_GetItem(holder.ptr(), 2));
    skip_tcl_errors([&] {
        Widget w;
        bool live = widget.is_valid() && widget_of(widget, w) && w.exists();
        if (live) {
            nb::object shown = w.get(zk::key("-textvariable"));
            if (shown.is_valid() && equal(text_form(shown), name)) {
                fit_shown_variable(w, name);
                return;
            }
        }
        tkapp.attr("call")("trace", "remove", "variable", name, "write", command);
        tkapp.attr("deletecommand")(command);
    });
}

// Watches the variable a widget shows: every write of it fits the widget
// again. The widget's own trace must run before ours, so it is made again
// after ours (Tcl runs the newest trace first).
nb::object watch_variable(nb::handle widget, const Widget &w, nb::handle name) {
    nb::object watched = optional_attr(widget, "_zorn_fit_watch");
    if (watched.is_valid() && PyList_Check(watched.ptr()) && equal(PyList_GetItem(watched.ptr(), 1), name))
        return watched;
    nb::object tkapp = nb::getattr(widget, "tk");
    nb::list holder;
    nb::object fn = nb::cpp_function(&on_shown_write, nb::name("_fit_shown"), nb::arg("held").none(),
                                     nb::arg("holder").none(), nb::arg("args"));
    nb::object cb = callback(fn, {weak(widget), holder});
    // Registered on the root, which outlives the widget; the trace deletes the
    // command once the widget is gone.
    nb::object root = widget.attr("_root")();
    nb::object command = root.attr("_register")(cb, nb::none(), 0);
    holder.append(command);
    holder.append(name);
    holder.append(tkapp);
    w.run({zk::key("trace"), zk::key("add"), zk::key("variable"), name, zk::key("write"), command});
    w.set(zk::key("-textvariable"), name);
    nb::setattr(widget, "_zorn_fit_watch", holder);
    return holder;
}

// The classes that hold other widgets and take -width and -height in pixels.
bool holds_widgets(std::string_view kind) {
    return in(kind, "frame", "ttk::frame", "labelframe", "ttk::labelframe", "canvas", "panedwindow",
                    "ttk::panedwindow", "ttk::notebook");
}

// ---- the common case ---------------------------------------------------------------

// Almost every widget is far within the limit, so one Tcl call per widget
// tells so (and tags a container for the hold, see tk_hold_layout.cpp) and
// the steps above run only for the few that are not. Its answer: 0 nothing to
// do, 1 past the limit, 2 shows a variable; 4 added when a container is packed
// into its parent and that parent bounds what is packed into it, so that the
// containers packed beside it need no call of their own, 8 when that parent
// bounds the area too, and 16 when the container bounds the area of what is
// packed into it (see kBounded).
constexpr const char *kCheckProc = "::zorn::fit_check";

long quick_check(nb::handle widget, const Widget &w, const char *mode) {
    nb::object answer = sizes::run_proc(widget, w, kCheckProc, {make_str(mode)});
    return nb::cast<long>(nb::int_(answer));  // "2" comes back as text
}

// ---- what a node tells -----------------------------------------------------------

// Bounds under which a node's widget stays far within the limit whatever Tk
// makes of it: the host's fonts are at most 24 pt, at most 100 px an em at
// 300 dpi, and no glyph is wider than 6 em, so a line of 40 characters is at
// most 24,000 px; 100 characters or lines of width or height at most 15,000.
constexpr Py_ssize_t kShortText = 40;
constexpr double kFewUnits = 100, kFewPixels = 2000, kSmallPad = 100, kSmallRange = 1e6;

// A number in [low, high] (a bool is none); an integer past a C long is none.
bool number_within(PyObject *v, double low, double high) {
    if (!is_number(v))
        return false;
    double number = PyFloat_Check(v) ? PyFloat_AsDouble(v) : PyLong_AsDouble(v);
    if (number == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return number >= low && number <= high;
}

// A number, a text or nothing, shown in one short line: no control character
// (a tab takes eight), no line break.
bool short_text(PyObject *v) {
    if (v == Py_None || PyBool_Check(v))
        return true;
    if (is_number(v))
        return number_within(v, -kSmallRange, kSmallRange);
    if (!PyUnicode_Check(v))
        return false;
    Py_ssize_t length = PyUnicode_GetLength(v);
    if (length < 0 || length > kShortText) {
        PyErr_Clear();
        return false;
    }
    // Control characters in UTF-8: C0 and DEL, C1 (0xC2 0x80-0x9F), and the
    // line and paragraph separators (0xE2 0x80 0xA8-0xA9).
    std::string_view bytes = utf8_view(v);
    for (size_t at = 0; at < bytes.size(); ++at) {
        unsigned char c = (unsigned char) bytes[at];
        unsigned char next = at + 1 < bytes.size() ? (unsigned char) bytes[at + 1] : 0;
        if (c < 0x20 || c == 0x7f || (c == 0xc2 && next >= 0x80 && next < 0xa0) ||
            (c == 0xe2 && next == 0x80 && at + 2 < bytes.size() && ((unsigned char) bytes[at + 2] & 0xfe) == 0xa8))
            return false;
    }
    return !bytes.empty() || length == 0;  // a lone surrogate has no UTF-8: measured
}

// Each entry of a dict of text keys passes `ok(key, value)`; any other value fails.
template <class Ok>
bool all_entries(PyObject *map, Ok &&ok) {
    if (!map || map == Py_None)
        return true;
    if (!PyDict_Check(map))
        return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(map, &pos, &key, &value))
        if (!PyUnicode_Check(key) || !ok(utf8_view(key), value))
            return false;
    return true;
}

// A pad: a small number or a pair of them.
bool small_pad(PyObject *v) {
    if ((PyList_Check(v) || PyTuple_Check(v)) && PySequence_Size(v) <= 2) {
        for (Py_ssize_t at = 0; at < PySequence_Size(v); ++at) {
            nb::object item = checked(PySequence_GetItem(v, at));
            if (!number_within(item.ptr(), 0, kSmallPad))
                return false;
        }
        return true;
    }
    return number_within(v, 0, kSmallPad);
}

// The props of a node of `kind` that cannot make its widget large: sizes
// given as small numbers, short texts, and nothing else that shows (no font,
// image, icon, variable or wrap length). Any prop not named here is measured.
bool small_props(std::string_view kind, PyObject *props) {
    bool in_pixels = in(kind, "frame", "labelframe", "scale");
    bool sized_by_content = in(kind, "entry", "spinbox");  // -width 0 follows the text
    return all_entries(props, [&](std::string_view key, PyObject *v) {
        if (key == "width" || key == "height")
            return number_within(v, sized_by_content && key == "width" ? 1 : 0, in_pixels ? kFewPixels : kFewUnits);
        if (key == "length")
            return number_within(v, 0, kFewPixels);
        if (in(key, "padx", "pady", "bd", "borderwidth", "highlightthickness", "insertwidth", "selectborderwidth",
                    "sliderlength"))
            return number_within(v, 0, kSmallPad);
        if (key == "items") {
            if (kind != "listbox" || !PyList_Check(v) || PyList_Size(v) > (Py_ssize_t) kFewUnits / 2)
                return false;
            for (Py_ssize_t at = 0; at < PyList_Size(v); ++at)
                if (!short_text(PyList_GetItem(v, at)))
                    return false;
            return true;
        }
        if (in(key, "text", "bg", "fg", "background", "foreground", "activebackground", "activeforeground",
                    "selectcolor", "insertbackground", "disabledforeground", "highlightbackground", "highlightcolor",
                    "relief", "anchor", "justify", "state", "cursor", "orient", "value", "group_key", "variant",
                    "selectmode", "wrap", "exportselection", "takefocus", "onvalue", "offvalue", "default", "from",
                    "to", "showvalue"))
            return short_text(v);
        return false;
    });
}

// A layout of pack or grid whose internal pads are small; place, or packing
// into another master, is measured.
bool small_layout(PyObject *layout) {
    return all_entries(layout, [](std::string_view key, PyObject *v) {
        if (key == "manager")
            return PyUnicode_Check(v) && in(utf8_view(v), "pack", "grid");
        if (in(key, "padx", "pady", "ipadx", "ipady"))
            return small_pad(v);
        return in(key, "side", "fill", "expand", "anchor", "sticky", "row", "column", "rowspan", "columnspan");
    });
}

// Packed by the layout: pack is its manager, and it gives pack an option (a
// widget without one is left for a paned window, notebook or canvas to hold).
bool packed(PyObject *layout) {
    if (!layout || !PyDict_Check(layout))
        return false;
    bool pack = true, optioned = false;
    all_entries(layout, [&](std::string_view key, PyObject *v) {
        if (key == "manager")
            pack = PyUnicode_Check(v) && utf8_view(v) == "pack";
        optioned |= in(key, "side", "fill", "expand", "anchor", "padx", "pady", "ipadx", "ipady");
        return true;
    });
    return pack && optioned;
}

// The attribute of a container whose windows packed into it stay within the
// limit: it is tagged, or packed into one that does, or into a toplevel, or
// the check of a container packed into it found it so. Its value tells how
// far: kSides (each side within kMaxExtent: a classic frame or a toplevel is
// held no further) or kSidesAndArea (the area within kMaxArea too), which a
// container drawn through a pixmap needs of its master.
constexpr char kBounded[] = "_zorn_bounded";
constexpr long kSides = 1, kSidesAndArea = 2;
// The attribute of a label whose size nothing but the text it shows can bring
// near the limit (its node passed the check): a short text written into it
// needs no measuring. Any other change of its options drops it.
constexpr char kSizedByText[] = "_zorn_sized_by_text";

// Read from the instance's own attributes, so that a widget without the mark
// costs no AttributeError.
PyObject *own_attr(PyObject *object, nb::handle name) {
    nb::object attrs = optional_attr(object, "__dict__");
    return attrs.is_valid() && PyDict_Check(attrs.ptr()) ? PyDict_GetItem(attrs.ptr(), name.ptr()) : nullptr;
}

void mark_bounded(nb::handle widget, long how) { nb::setattr(widget, kBounded, nb::int_(how)); }

// How far the widget's master bounds what is packed into it: 0 not known to,
// else kSides or kSidesAndArea.
long bounds_what_it_packs(nb::handle widget) {
    PyObject *master = own_attr(widget.ptr(), zk::key("master"));
    if (!master || master == Py_None)
        return 0;
    PyObject *mark = own_attr(master, zk::key(kBounded));
    if (mark && PyLong_CheckExact(mark))
        return PyLong_AsLong(mark);
    PyObject *above = own_attr(master, zk::key("master"));
    nb::object held;
    return above == Py_None || kind_of(master, held) == "toplevel" ? kSides : 0;
}

// An entry of a node that cannot make its widget large: a short key, and the
// entries every node may have.
bool node_entry_ok(std::string_view name, PyObject *v) {
    if (name == "key")
        return short_text(v);
    return in(name, "widget", "id", "props", "layout", "bindings", "component_key", "children");
}

// One walk of a node's entries, which runs no code: whether each passes
// `node_entry_ok`, and its component key and props (borrowed). Its keys are
// read only while all are exact str (`exact`): a look-up among any other key
// may run that key's own code, so it is left to the dict.
struct NodeEntries {
    bool exact = true, ok = true;
    PyObject *key = nullptr, *props = nullptr;
};

NodeEntries node_entries(PyObject *node) {
    NodeEntries out;
    Py_ssize_t pos = 0;
    PyObject *name, *value;
    while (PyDict_Next(node, &pos, &name, &value)) {
        if (!PyUnicode_CheckExact(name)) {
            out.exact = false;
            break;
        }
        std::string_view word = utf8_view(name);
        out.ok = out.ok && node_entry_ok(word, value);
        if (word == "component_key")
            out.key = value;
        else if (word == "props")
            out.props = value;
    }
    return out;
}

// What the node check tells of a widget: it may be large (measure it), it
// cannot be (`within`), or nothing but the component value a label shows can
// make it so (`but_value`: measured now only when that value is what it shows).
enum class NodeFit { measure, within, but_value };

// The node check: one of the plain Tk classes, props and layout within the
// bounds above, a component value only where the widget's size does not
// follow it (a label's marks it `but_value`), and a container only when
// packed into one that bounds it (see fit_check).
NodeFit check_node(nb::handle widget, std::string_view kind, nb::handle node, nb::handle layout) {
    bool plain = in(kind, "label", "button", "checkbutton", "radiobutton", "entry", "spinbox", "scale", "text",
                          "listbox", "frame", "labelframe");
    if (!plain || !PyDict_Check(node.ptr()))
        return NodeFit::measure;
    // The walk's findings stand for the look-ups below where neither they nor
    // the key's truth value can run code.
    NodeEntries read = node_entries(node.ptr());
    bool walked = read.exact && (!read.key || zk::is_plain_atom(read.key));
    PyObject *key = walked ? read.key : PyDict_GetItem(node.ptr(), zk::key("component_key").ptr());
    bool shows_value =
        key && zk::truthy(key) && !in(kind, "entry", "spinbox", "scale", "checkbutton", "radiobutton", "text");
    if (shows_value && kind != "label")
        return NodeFit::measure;
    bool node_ok = walked ? read.ok : all_entries(node.ptr(), node_entry_ok);
    PyObject *props = walked ? read.props : PyDict_GetItem(node.ptr(), zk::key("props").ptr());
    if (!node_ok || !small_props(kind, props) || !small_layout(layout.ptr()))
        return NodeFit::measure;
    if (shows_value)
        return NodeFit::but_value;
    if (!holds_widgets(kind))
        return NodeFit::within;
    // A classic frame needs its sides bounded; any other container, drawn
    // through a pixmap, its area too.
    long bound = packed(layout.ptr()) ? bounds_what_it_packs(widget) : 0;
    bool pixmap = kind != "frame";
    if (bound < (pixmap ? kSidesAndArea : kSides))
        return NodeFit::measure;
    mark_bounded(widget, bound);
    return NodeFit::within;
}

void fit_kind(nb::handle widget, const Widget &w, std::string_view kind) {
    bool text_shown = shows_text(kind);
    bool container = holds_widgets(kind);
    long answer = quick_check(widget, w, text_shown ? "text" : container ? "hold" : "");
    if (container)  // tagged now, or bounded by its master
        mark_bounded(widget, answer & 16 ? kSidesAndArea : kSides);
    if (answer & 4) {
        if (PyObject *master = own_attr(widget.ptr(), zk::key("master")))
            mark_bounded(nb::borrow(master), answer & 8 ? kSidesAndArea : kSides);
    }
    answer &= 3;
    if (answer == 0)
        return;
    if (answer == 2) {
        nb::str name = text_form(w.get(zk::key("-textvariable")));
        nb::object holder = watch_variable(widget, w, name);
        if (w.within())
            return;
        // The clip runs inside a (read) trace of the variable, so that its
        // writes reach no other widget and no write trace.
        nb::object command = nb::borrow(PyList_GetItem(holder.ptr(), 0));
        auto read_trace = [&](const char *op) {
            w.run({zk::key("trace"), make_str(op), zk::key("variable"), name, zk::key("read"), command});
        };
        read_trace("add");
        try {
            w.run({zk::key("set"), name});
        } catch (...) {
            skip_tcl_errors([&] { read_trace("remove"); });
            throw;
        }
        read_trace("remove");
        return;
    }
    nb::object text = text_shown ? w.get(zk::key("-text")) : nb::object();
    if (!text.is_valid()) {
        fit_steps(w, [] { return false; });
        return;
    }
    nb::str shown = text_form(text);
    fit_steps(w, [&] { return clip_text(w, shown, [&](nb::handle candidate) { w.set(zk::key("-text"), candidate); }); });
}

}  // namespace

std::string sizes::fit_check_script() {
    std::string limit = std::to_string(kMaxExtent), area = std::to_string(kMaxArea);
    return "proc ::zorn::fit_check {w mode} {\n"
           "  if {$mode eq \"text\" && ![catch {$w cget -textvariable} v] && $v ne \"\"} {return 2}\n"
           "  set marks 0\n"
           "  if {$mode eq \"hold\"} {\n"
           // A classic frame is held within the sides alone; any other
           // container is held within the area too, unless its master bounds both.
           "    set pixmap [expr {[winfo class $w] ni {Frame Toplevel}}]\n"
           "    set area [::zorn::bounded $w 1]\n"
           "    if {!$area && ($pixmap || ![::zorn::bounded $w 0])} {\n"
           "      ::zorn::guard $w\n"
           "    } elseif {[winfo manager $w] eq \"pack\" && [lindex [pack info $w] 1] eq [winfo parent $w]} {\n"
           "      set marks [expr {$area ? 12 : 4}]\n"
           "    }\n"
           "    if {$pixmap || $area} {incr marks 16}\n"
           "  }\n"
           "  expr {![::zorn::within $w " + limit + "] + $marks}\n"
           "}\n"
           "proc ::zorn::within {w most} {\n"
           "  set width [winfo reqwidth $w]\n"
           "  set height [winfo reqheight $w]\n"
           "  expr {$width <= $most && $height <= $most && ([winfo class $w] in {Frame Toplevel} ||\n"
           "        wide($width) * $height <= " + area + ")}\n"
           "}\n";
}

void fit(nb::handle widget) {
    Widget w;
    if (!widget_of(widget, w))
        return;
    nb::object held;
    fit_kind(widget, w, kind_of(widget, held));
}

void fit_node(nb::handle widget, nb::handle node, nb::handle layout) {
    nb::object held;
    std::string_view kind = kind_of(widget, held);
    NodeFit found = check_node(widget, kind, node, layout);
    if (found == NodeFit::but_value) {
        // A label bound to a component key has a configure that notes each
        // change of an option other than its text (the label builder marks
        // such a label `_zorn_noted`).
        if (own_attr(widget.ptr(), zk::key("_zorn_noted")))
            nb::setattr(widget, kSizedByText, nb::bool_(true));
        // It shows its props' text, which the check has read, else the value.
        PyObject *props = PyDict_GetItem(node.ptr(), zk::key("props").ptr());
        if (props && PyDict_Check(props) && PyDict_GetItem(props, zk::key("text").ptr()))
            return;
    }
    Widget w;
    if (found != NodeFit::within && widget_of(widget, w))
        fit_kind(widget, w, kind);
}

bool fit_text_needed(nb::handle widget, nb::handle text) {
    return own_attr(widget.ptr(), zk::key(kSizedByText)) != Py_True || !short_text(text.ptr());
}

void fit_text(nb::handle widget, nb::handle text) {
    if (fit_text_needed(widget, text))
        fit(widget);
}

void unmark_sized_by_text(nb::handle widget) {
    if (own_attr(widget.ptr(), zk::key(kSizedByText)))
        nb::setattr(widget, kSizedByText, nb::none());
}

}  // namespace zk::tk
