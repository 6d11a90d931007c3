// The glue's rule for sizes X can draw (see tk_glue.h): size options clamped
// as they are handed to Tk, widgets fitted once they are configured, canvas
// window items held at the limit.
#include "core/tk_glue.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zk::tk {

namespace {

// ---- size options ---------------------------------------------------------------------

// Whether the word is one of the literals `words`. The sets below are small and
// read for every option of every widget: each length is known when compiled,
// so a word of another length costs one comparison and no call.
template <std::size_t... N>
bool in(std::string_view word, const char (&...words)[N]) {
    return ((word.size() == N - 1 && std::memcmp(word.data(), words, N - 1) == 0) || ...);
}

// How `options()` clamps an option, by its name: the internal pads of a
// geometry manager (ipadx, ipady: added to the size the widget is given, past
// what it asks for, so kept small enough that both together stay within what
// X draws), a font, or a size or place in pixels (or in characters, which
// `fit` brings down where that is still too much). Every option handed to Tk
// is asked: its first letter picks the few names to compare, so most names
// (text, command, colours) need no comparison at all.
enum class Clamp { none, font, pad, extent };

Clamp clamp_of(std::string_view name) {
    if (name.empty())
        return Clamp::none;
    auto extent_if = [](bool extent) { return extent ? Clamp::extent : Clamp::none; };
    switch (name[0]) {
    case 'a': return extent_if(in(name, "activeborderwidth", "arrowsize"));
    case 'b': return extent_if(in(name, "bd", "borderwidth"));
    case 'e': return extent_if(name == "elementborderwidth");
    case 'f': return name == "font" ? Clamp::font : Clamp::none;
    case 'h': return extent_if(in(name, "height", "highlightthickness", "handlesize", "handlepad"));
    case 'i':
        if (in(name, "ipadx", "ipady"))
            return Clamp::pad;
        return extent_if(in(name, "insertwidth", "insertborderwidth"));
    case 'l': return extent_if(name == "length");
    case 'm': return extent_if(name == "minsize");
    case 'p': return extent_if(in(name, "padx", "pady", "padding"));
    case 'r': return extent_if(name == "rowheight");
    case 's':
        return extent_if(in(name, "sliderlength", "selectborderwidth", "spacing1", "spacing2", "spacing3",
                                  "sashwidth", "sashpad"));
    case 'w': return extent_if(in(name, "width", "wraplength"));
    case 'x':
    case 'y': return extent_if(name.size() == 1);
    default: return Clamp::none;
    }
}

// Pixels per unit of a screen distance, taken high (300 dpi, 4 px per point)
// so that a clamped distance stays within the limit on any screen.
double unit_pixels(char unit) {
    switch (unit) {
    case 'c': return 120.0;
    case 'm': return 12.0;
    case 'i': return 300.0;
    case 'p': return 4.0;
    default: return 1.0;
    }
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One screen distance ("120", "-4.5", "40c") clamped to +-limit pixels; false
// when the word is no distance or needs no change.
bool clamp_distance_word(std::string_view word, double limit, std::string &out) {
    std::string text(word);
    const char *start = text.c_str();
    char *end = nullptr;
    double number = std::strtod(start, &end);
    if (end == start || std::isnan(number))
        return false;
    std::string_view rest(end);
    char unit = 0;
    if (rest.size() == 1 && (rest[0] == 'c' || rest[0] == 'm' || rest[0] == 'i' || rest[0] == 'p'))
        unit = rest[0];
    else if (!rest.empty())
        return false;
    double most = limit / unit_pixels(unit);
    if (std::fabs(number) <= most)
        return false;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.0f", number < 0 ? -std::floor(most) : std::floor(most));
    out = buffer;
    if (unit)
        out += unit;
    return true;
}

// A text of distances separated by blanks ("4 8"), each clamped; an empty
// object when none changed.
nb::object clamp_distance_text(PyObject *text, double limit) {
    std::string_view all = utf8_view(text);
    if (all.empty() || all.size() > 256)
        return nb::object();
    std::string out;
    bool changed = false;
    size_t at = 0;
    while (at < all.size()) {
        size_t word_end = at;
        while (word_end < all.size() && !is_blank(all[word_end]))
            ++word_end;
        std::string_view word = all.substr(at, word_end - at);
        std::string clamped;
        if (!word.empty() && clamp_distance_word(word, limit, clamped)) {
            out += clamped;
            changed = true;
        } else {
            out += word;
        }
        at = word_end;
        while (at < all.size() && is_blank(all[at]))
            out += all[at++];
    }
    return changed ? nb::object(make_str(out.c_str())) : nb::object();
}

// A size value clamped to +-limit: a number, a distance text or a list or
// tuple of them; an empty object when nothing changed.
nb::object clamp_size(PyObject *v, double limit, int depth = 0) {
    if (PyBool_Check(v))
        return nb::object();
    if (PyLong_Check(v)) {
        int overflow = 0;
        long number = PyLong_AsLongAndOverflow(v, &overflow);
        if (number == -1 && PyErr_Occurred())
            rethrow();
        if (overflow > 0 || number > (long) limit)
            return nb::int_((long) limit);
        if (overflow < 0 || number < -(long) limit)
            return nb::int_(-(long) limit);
        return nb::object();
    }
    if (PyFloat_Check(v)) {
        double number = PyFloat_AsDouble(v);
        if (std::isnan(number) || std::fabs(number) <= limit)
            return nb::object();
        return nb::float_(number < 0 ? -limit : limit);
    }
    if (PyUnicode_Check(v))
        return clamp_distance_text(v, limit);
    if ((PyList_Check(v) || PyTuple_Check(v)) && depth < 2) {
        // The items are copied only once one of them changes (pads are pairs
        // of small numbers, read for every widget placed). Reading a number or
        // a text runs no code of the value's own, so the items before the
        // first change are still those already read.
        nb::object items;  // made at the first change
        for_each_in_list(nb::handle(v), [&](Py_ssize_t index, nb::handle item) {
            nb::object clamped = clamp_size(item.ptr(), limit, depth + 1);
            if (clamped.is_valid() && !items.is_valid()) {
                items = checked(PyList_New(0));
                for (Py_ssize_t at = 0; at < index; ++at)
                    checked_int(PyList_Append(items.ptr(), checked(PySequence_GetItem(v, at)).ptr()));
            }
            if (items.is_valid())
                checked_int(PyList_Append(items.ptr(), clamped.is_valid() ? clamped.ptr() : item.ptr()));
        });
        return items.is_valid() ? nb::object(checked(PyList_AsTuple(items.ptr()))) : nb::object();
    }
    return nb::object();
}

// The word ranges of a Tcl list of simple words ("{Noto Sans} 12 bold"):
// braced and quoted words taken whole, without nesting.
std::vector<std::pair<size_t, size_t>> words_of(std::string_view text) {
    std::vector<std::pair<size_t, size_t>> words;
    size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && is_blank(text[at]))
            ++at;
        if (at >= text.size())
            break;
        size_t start = at;
        char close = text[at] == '{' ? '}' : text[at] == '"' ? '"' : 0;
        if (close) {
            size_t found = text.find(close, at + 1);
            at = found == std::string_view::npos ? text.size() : found + 1;
        } else {
            while (at < text.size() && !is_blank(text[at]))
                ++at;
        }
        words.emplace_back(start, at);
    }
    return words;
}

// A font description with its size clamped to +-kMaxFontSize: a (family, size,
// ...) list or tuple, or a text in either Tk form ("Family 12 bold",
// "-family F -size 12"); an empty object when nothing changed.
nb::object clamp_font(PyObject *v) {
    const double limit = (double) kMaxFontSize;
    if ((PyList_Check(v) || PyTuple_Check(v)) && PySequence_Size(v) >= 2) {
        nb::object size = checked(PySequence_GetItem(v, 1));
        nb::object clamped = clamp_size(size.ptr(), limit, 2);
        if (!clamped.is_valid())
            return nb::object();
        nb::object items = checked(PySequence_List(v));
        checked_int(PyList_SetItem(items.ptr(), 1, clamped.release().ptr()));
        return checked(PyList_AsTuple(items.ptr()));
    }
    if (!PyUnicode_Check(v))
        return nb::object();
    std::string_view text = utf8_view(v);
    if (text.empty() || text.size() > 1024)
        return nb::object();
    // A size is a number (or "inf"): a font name without a digit or an "i"
    // ("ZornButton", "TkDefaultFont") has none to clamp.
    if (text.find_first_of("0123456789iI") == std::string_view::npos)
        return nb::object();
    auto words = words_of(text);
    size_t size_word = 1;
    if (!words.empty() && text[words[0].first] == '-') {
        size_word = words.size();
        for (size_t i = 0; i + 1 < words.size(); ++i)
            if (text.substr(words[i].first, words[i].second - words[i].first) == "-size")
                size_word = i + 1;
    }
    if (size_word >= words.size())
        return nb::object();
    auto [from, to] = words[size_word];
    std::string clamped;
    if (!clamp_distance_word(text.substr(from, to - from), limit, clamped))
        return nb::object();
    std::string out(text.substr(0, from));
    out += clamped;
    out += text.substr(to);
    return make_str(out.c_str());
}

// ---- widgets -------------------------------------------------------------------------------

// A widget's Tcl command path and its interpreter's call.
struct Widget {
    nb::object call, path;

    nb::object run(std::initializer_list<nb::handle> words) const {
        nb::object args = checked(PyTuple_New((Py_ssize_t) words.size()));
        Py_ssize_t at = 0;
        for (nb::handle word : words)
            PyTuple_SetItem(args.ptr(), at++, nb::borrow(word).release().ptr());
        return checked(PyObject_Call(call.ptr(), args.ptr(), nullptr));
    }
    // `winfo <axis>`: reqwidth/reqheight (asked for) or width/height (given), in pixels.
    long extent(nb::handle axis) const { return nb::cast<long>(run({zk::key("winfo"), axis, path})); }
    bool within(long most = kMaxExtent) const {
        return extent(zk::key("reqwidth")) <= most && extent(zk::key("reqheight")) <= most;
    }
    void set(nb::handle option, nb::handle value) const { run({path, zk::key("configure"), option, value}); }
    bool exists() const { return nb::cast<long>(run({zk::key("winfo"), zk::key("exists"), path})) == 1; }
    // The option's value, or an empty object when the widget has no such option.
    nb::object get(nb::handle option) const {
        nb::object out;
        skip_tcl_errors([&] { out = run({path, zk::key("cget"), option}); });
        return out;
    }
};

bool widget_of(nb::handle widget, Widget &out) {
    nb::object tkapp = optional_attr(widget, "tk");
    nb::object path = optional_attr(widget, "_w");
    if (!tkapp.is_valid() || !path.is_valid() || !PyUnicode_Check(path.ptr()))
        return false;
    out.call = optional_attr(tkapp, "call");
    out.path = path;
    return out.call.is_valid();
}

// The Tk class a tkinter widget was made as ("label", "ttk::frame"); empty
// when it tells none. Valid while `held` is.
std::string_view kind_of(nb::handle widget, nb::object &held) {
    held = optional_attr(widget, "widgetName");
    return held.is_valid() && PyUnicode_Check(held.ptr()) ? utf8_view(held.ptr()) : std::string_view();
}

// The classes whose size follows the text they show.
bool shows_text(std::string_view kind) {
    return in(kind, "label", "button", "checkbutton", "radiobutton", "menubutton", "tk_optionMenu", "message",
                    "ttk::label", "ttk::button", "ttk::checkbutton", "ttk::radiobutton", "ttk::menubutton");
}

// The largest value in [low, high] that `fits`, given that `low` fits and
// that every value below a fitting one fits too.
template <class Fits>
long most_that_fits(long low, long high, Fits &&fits) {
    while (low < high) {
        long mid = low + (high - low + 1) / 2;
        if (fits(mid))
            low = mid;
        else
            high = mid - 1;
    }
    return low;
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
void shrink_axis(const Widget &w, nb::handle option, nb::handle axis) {
    if (w.extent(axis) <= kMaxExtent)
        return;
    nb::object given = w.get(option);
    if (!given.is_valid() || !PyLong_Check(given.ptr()))
        return;
    long current = nb::cast<long>(given);
    auto fits = [&](long value) {
        w.set(option, nb::int_(value));
        return w.extent(axis) <= kMaxExtent;
    };
    long low = 1, high = current > 1 ? current - 1 : kMaxExtent;
    if (!fits(low)) {
        w.set(option, given);
        return;
    }
    w.set(option, nb::int_(most_that_fits(low, high, fits)));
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
        shrink_axis(w, zk::key("-width"), zk::key("reqwidth"));
        shrink_axis(w, zk::key("-height"), zk::key("reqheight"));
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

// ---- held widgets ------------------------------------------------------------------

// The bind tag of the widgets `on_hold` keeps within the limit.
constexpr const char *kHoldTag = "ZornWithinX";
// The proc that tags a widget, true when it was not tagged before.
constexpr const char *kGuardProc = "::zorn::guard";
// The bind tags of a master of placed widgets that place may give more than
// the limit, and of a toplevel held within it.
constexpr const char *kPlaceMasterTag = "ZornPlaceMaster";
constexpr const char *kWindowTag = "ZornWindowWithinX";

// The classes that hold other widgets and take -width and -height in pixels.
bool holds_widgets(std::string_view kind) {
    return in(kind, "frame", "ttk::frame", "labelframe", "ttk::labelframe", "canvas", "panedwindow",
                    "ttk::panedwindow", "ttk::notebook");
}

// The same classes by the names Tk gives them (winfo class).
bool holds_widgets_class(std::string_view name) {
    return in(name, "Frame", "TFrame", "Labelframe", "TLabelframe", "Canvas", "Panedwindow", "TPanedwindow",
                    "TNotebook");
}

// A widget's options for its geometry manager, as "<manager> info" tells them.
struct Placing {
    nb::dict options;

    std::string text(const char *word) const {
        PyObject *found = PyDict_GetItemString(options.ptr(), word);
        return found ? std::string(utf8_view(text_form(found).ptr())) : std::string();
    }
    void set(const char *word, nb::handle value) { checked_int(PyDict_SetItemString(options.ptr(), word, value.ptr())); }
};

Placing placing_of(const Widget &w, nb::handle tkapp, nb::handle manager) {
    Placing out;
    nb::object words = tkapp.attr("splitlist")(w.run({manager, zk::key("info"), w.path}));
    Py_ssize_t n = PySequence_Size(words.ptr());
    for (Py_ssize_t at = 0; at + 1 < n; at += 2)
        checked_int(PyDict_SetItem(out.options.ptr(), checked(PySequence_GetItem(words.ptr(), at)).ptr(),
                                   checked(PySequence_GetItem(words.ptr(), at + 1)).ptr()));
    return out;
}

// An internal pad of the placing in pixels (0 when it has none).
long pad_of(const Widget &w, const Placing &at, const char *word) {
    std::string pad = at.text(word);
    long out = 0;
    if (!pad.empty())
        skip_tcl_errors([&] { out = nb::cast<long>(w.run({zk::key("winfo"), zk::key("pixels"), w.path, make_str(pad)})); });
    return std::max(0L, out);
}

bool has_letter(std::string_view sticky, char c) {
    return sticky.find(c) != std::string_view::npos || sticky.find((char) (c - 'a' + 'A')) != std::string_view::npos;
}

}  // namespace

bool stretches(std::string_view sticky, char start, char end) { return has_letter(sticky, start) && has_letter(sticky, end); }

namespace {

// A sticky without the end letter of an axis (e or s): the widget keeps to
// the start of its cell at the size it asks for.
std::string unstretched(std::string_view sticky, char end) {
    std::string out;
    for (char c : sticky)
        if (c != end && c != (char) (end - 'a' + 'A'))
            out += c;
    return out;
}

// A notebook's tab titles cut to the longest start, followed by the clip mark,
// with which it asks for at most `most` either way (its tabs count in that,
// and its -width and -height do not bound them); false when even the marks
// alone are too many.
bool clip_tabs(const Widget &w, nb::handle tkapp, long most) {
    nb::object tabs = tkapp.attr("splitlist")(w.run({w.path, zk::key("tabs")}));
    std::vector<std::pair<nb::object, nb::object>> titles;  // tab, its whole title
    long longest = 0;
    for_each_in_list(checked(PySequence_List(tabs.ptr())), [&](Py_ssize_t, nb::handle tab) {
        nb::str title = text_form(w.run({w.path, zk::key("tab"), tab, zk::key("-text")}));
        Py_ssize_t length = PyUnicode_GetLength(title.ptr());
        if (length > 0 && PyUnicode_ReadChar(title.ptr(), length - 1) == 0x2026)
            --length;  // clipped before: clipped again from what it showed
        longest = std::max(longest, (long) length);
        titles.emplace_back(nb::borrow(tab), checked(PyUnicode_Substring(title.ptr(), 0, length)));
    });
    nb::str mark = make_str(kClipMark);
    auto fits = [&](long keep) {
        for (auto &[tab, title] : titles) {
            nb::object shown = title;
            if (PyUnicode_GetLength(title.ptr()) > keep)
                shown = concat(nb::borrow<nb::str>(checked(PyUnicode_Substring(title.ptr(), 0, keep))), mark);
            w.run({w.path, zk::key("tab"), tab, zk::key("-text"), shown});
        }
        // A notebook works its size out again as it is configured.
        w.set(zk::key("-width"), w.get(zk::key("-width")));
        return w.within(most);
    };
    if (titles.empty() || !fits(0))
        return false;
    fits(most_that_fits(0, longest, fits));
    return true;
}

// A container that asks for more than `most` on an axis it is given too much
// on (`x`, `y`) stops following its content and asks for at most `most`.
bool hold_request(const Widget &w, nb::handle tkapp, std::string_view kind, long most_x, long most_y, bool x, bool y) {
    long wanted_x = w.extent(zk::key("reqwidth")), wanted_y = w.extent(zk::key("reqheight"));
    if (!(x && wanted_x > most_x) && !(y && wanted_y > most_y))
        return false;
    if (kind == "TNotebook") {
        w.set(zk::key("-width"), nb::int_(1));
        w.set(zk::key("-height"), nb::int_(1));
        if (!w.within(std::min(most_x, most_y)))
            clip_tabs(w, tkapp, std::min(most_x, most_y));
    }
    for (const char *inside : {"pack", "grid"})
        w.run({make_str(inside), zk::key("propagate"), w.path, nb::int_(0)});
    w.run({zk::key("set"), make_str("::zorn::kept(" + std::string(utf8_view(w.path.ptr())) + ")"), nb::int_(1)});
    long width = std::min(wanted_x, most_x), height = std::min(wanted_y, most_y);
    // Some kinds add their tabs or label to -width and -height: taken off again.
    for (int pass = 0; pass < 2; ++pass) {
        w.set(zk::key("-width"), nb::int_(width));
        w.set(zk::key("-height"), nb::int_(height));
        width = std::max(1L, width - std::max(0L, w.extent(zk::key("reqwidth")) - most_x));
        height = std::max(1L, height - std::max(0L, w.extent(zk::key("reqheight")) - most_y));
    }
    return true;
}

// Told once per widget, on stderr, as a window size of the spec is.
void tell_held(const Widget &w, std::string_view manager, long width, long height, bool kept) {
    std::string path(utf8_view(w.path.ptr()));
    nb::str told = make_str("::zorn::told(" + path + (kept ? ")" : ",out)"));
    if (truthy(w.run({zk::key("info"), zk::key("exists"), told})))
        return;
    w.run({zk::key("set"), told, nb::int_(1)});
    std::string line = "zornkit: widget " + path + ": its " + std::string(manager) + " layout gives it " +
                       std::to_string(width) + "x" + std::to_string(height) + " px, more than X can draw; " +
                       (kept ? "held within " + std::to_string(kMaxExtent) + " px\n" : "left out of the window\n");
    nb::object stream = zk::module_attr("sys", "stderr");
    if (!stream.is_none())
        stream.attr("write")(make_str(line));
}

void hold(const Widget &w, nb::handle tkapp);

// The widgets gridded beside a held one may be stretched across the same cells
// (sticky): each is guarded from then on, and held now when it already is.
void guard_neighbours(const Widget &w, nb::handle tkapp, const Placing &at) {
    PyObject *master = PyDict_GetItemString(at.options.ptr(), "-in");
    if (!master)
        return;
    nb::object slaves = tkapp.attr("splitlist")(w.run({zk::key("grid"), zk::key("slaves"), nb::handle(master)}));
    for_each_in_list(checked(PySequence_List(slaves.ptr())), [&](Py_ssize_t, nb::handle slave) {
        Widget beside{w.call, text_form(slave)};
        std::string sticky = placing_of(beside, tkapp, zk::key("grid")).text("-sticky");
        if (!stretches(sticky, 'e', 'w') && !stretches(sticky, 'n', 's'))
            return;
        if (!truthy(beside.run({make_str(kGuardProc), slave})))
            return;  // guarded already: its own events hold it
        hold(beside, tkapp);
    });
}

// A widget its geometry manager gives more than the limit is held within it
// before it is drawn. It is taken out of its manager first: that unmaps it
// (a redraw at the size given is dropped) and ends the arrangement under way.
// Then only what made it that large is taken back, each a step that is never
// taken again: a grid's stretch across its cells, place's size relative to
// the master (held at the limit), the content of a container (it stops
// following it), internal pads of a leaf. Then it is put back with the
// options it had (pack: at the place it had), so it keeps its place.
// A widget is held at most kMaxHolds times in its life: one given too much
// again after that, with nothing left to take back, stays out of the window.
// So every change of a layout ends in a bounded number of passes.
constexpr long kMaxHolds = 8;

void hold(const Widget &w, nb::handle tkapp) {
    nb::str manager = text_form(w.run({zk::key("winfo"), zk::key("manager"), w.path}));
    std::string_view how = utf8_view(manager.ptr());
    bool grid = how == "grid", packed = how == "pack", placed = how == "place";
    if (!grid && !packed && !placed)  // a canvas item's window is kept by its canvas (see fit_window_item)
        return;
    long width = w.extent(zk::key("width")), height = w.extent(zk::key("height"));
    bool wide = width > kMaxExtent, tall = height > kMaxExtent;
    if (!wide && !tall)
        return;
    std::string path(utf8_view(w.path.ptr()));
    long count = nb::cast<long>(w.run({zk::key("incr"), make_str("::zorn::holds(" + path + ")")}));
    Placing at = placing_of(w, tkapp, manager);
    nb::list words;
    words.append(manager);
    words.append(zk::key("configure"));
    words.append(w.path);
    if (packed) {
        nb::object master = nb::borrow(PyDict_GetItemString(at.options.ptr(), "-in"));
        nb::object slaves = tkapp.attr("splitlist")(w.run({zk::key("pack"), zk::key("slaves"), master}));
        Py_ssize_t index = PySequence_Index(slaves.ptr(), w.path.ptr());
        if (index < 0)
            PyErr_Clear();
        else if (index + 1 < PySequence_Size(slaves.ptr())) {
            words.append(zk::key("-before"));
            words.append(checked(PySequence_GetItem(slaves.ptr(), index + 1)));
        }
    }
    w.run({manager, zk::key("forget"), w.path});
    if (count > kMaxHolds) {
        tell_held(w, how, width, height, false);
        return;
    }
    bool changed = false;
    if (grid) {
        std::string sticky = at.text("-sticky"), was = sticky;
        if (wide && stretches(sticky, 'e', 'w'))
            sticky = unstretched(sticky, 'e');
        if (tall && stretches(sticky, 'n', 's'))
            sticky = unstretched(sticky, 's');
        if (sticky != was) {
            at.set("-sticky", make_str(sticky));
            changed = true;
        }
    }
    bool sized_x = false, sized_y = false;  // place gives the size it names, whatever is asked for
    if (placed) {
        auto held_at_limit = [&](bool over, const char *relative, const char *size) {
            std::string rel = at.text(relative);
            if (over && !rel.empty() && rel != "0" && rel != "0.0") {
                at.set(relative, zk::key(""));
                at.set(size, nb::int_(kMaxExtent));
                changed = true;
            }
            return !at.text(size).empty();
        };
        sized_x = held_at_limit(wide, "-relwidth", "-width");
        sized_y = held_at_limit(tall, "-relheight", "-height");
    }
    long pad_x = placed ? 0 : 2 * pad_of(w, at, "-ipadx"), pad_y = placed ? 0 : 2 * pad_of(w, at, "-ipady");
    nb::str kind = text_form(w.run({zk::key("winfo"), zk::key("class"), w.path}));
    bool container = holds_widgets_class(utf8_view(kind.ptr()));
    bool request_held = container && hold_request(w, tkapp, utf8_view(kind.ptr()), kMaxExtent - pad_x,
                                                  kMaxExtent - pad_y, wide && !sized_x, tall && !sized_y);
    changed |= request_held;
    // Internal pads that take a leaf past the limit are cut to what is left.
    auto cut_pad = [&](bool over, long pad, const char *word, nb::handle axis) {
        long wanted = w.extent(axis);
        if (over && pad > 0 && wanted + pad > kMaxExtent) {
            at.set(word, nb::int_(std::max(0L, (kMaxExtent - wanted) / 2)));
            changed = true;
        }
    };
    cut_pad(wide, pad_x, "-ipadx", zk::key("reqwidth"));
    cut_pad(tall, pad_y, "-ipady", zk::key("reqheight"));
    if (changed)
        tell_held(w, how, width, height, true);
    Py_ssize_t pos = 0;
    PyObject *word, *value;
    while (PyDict_Next(at.options.ptr(), &pos, &word, &value)) {
        words.append(nb::handle(word));
        words.append(nb::handle(value));
    }
    checked(PyObject_Call(w.call.ptr(), checked(PyList_AsTuple(words.ptr())).ptr(), nullptr));
    // Taking a grid slave out forgets what it was told as a master too.
    if (container && nb::cast<long>(w.run({zk::key("info"), zk::key("exists"), make_str("::zorn::kept(" + path + ")")})))
        for (const char *inside : {"pack", "grid"})
            w.run({make_str(inside), zk::key("propagate"), w.path, nb::int_(0)});
    if (grid)
        guard_neighbours(w, tkapp, at);
}

// The hold of a widget, or with (manager, width, height) the line that tells
// a hold made in Tcl (place_check).
void on_hold(nb::handle tkapp, nb::handle path, nb::args told) {
    Widget w{tkapp.attr("call"), nb::borrow(path)};
    skip_tcl_errors([&] {
        if (told.size() == 3)
            tell_held(w, utf8_view(text_form(told[0]).ptr()), nb::cast<long>(to_int(told[1])),
                      nb::cast<long>(to_int(told[2])), true);
        else
            hold(w, tkapp);
    });
}

// ---- the common case ---------------------------------------------------------------

// Almost every widget is far within the limit, so one Tcl call per widget
// tells so (and tags a container, see on_hold) and the steps above run only
// for the few that are not. Its answer: 0 nothing to do, 1 past the limit,
// 2 shows a variable; 4 added when a container is packed into its parent and
// that parent bounds what is packed into it, so that the containers packed
// beside it need no call of their own. The Configure and Map bindings of the
// tag call a proc too, so that Tcl compiles their test once instead of at
// every event.
constexpr const char *kCheckProc = "::zorn::fit_check";

std::string check_script(std::string_view hold_command) {
    std::string limit = std::to_string(kMaxExtent);
    std::string tag = kHoldTag, place_tag = kPlaceMasterTag, top_tag = kWindowTag, hold(hold_command);
    // Pack never gives a window more than its master has, so a container
    // packed into a toplevel (bounded by its maximum size), into a tagged
    // container or into one itself so bounded needs no tag of its own.
    return "namespace eval ::zorn {}\n"
           "proc ::zorn::bounded {w} {\n"
           "  while {1} {\n"
           "    switch -- [winfo manager $w] {\n"
           "      pack {set w [lindex [pack info $w] 1]}\n"
           "      notebook {set w [winfo parent $w]}\n"
           "      default {return 0}\n"
           "    }\n"
           "    if {[winfo toplevel $w] eq $w || \"" + tag + "\" in [bindtags $w]} {return 1}\n"
           "  }\n"
           "}\n"
           "proc ::zorn::guard {w} {\n"
           "  set tags [bindtags $w]\n"
           "  if {\"" + tag + "\" in $tags} {return 0}\n"
           "  bindtags $w [linsert $tags 0 " + tag + "]\n"
           "  ::zorn::place_watch $w\n"
           "  return 1\n"
           "}\n"
           "proc ::zorn::fit_check {w mode} {\n"
           "  if {$mode eq \"text\" && ![catch {$w cget -textvariable} v] && $v ne \"\"} {return 2}\n"
           "  set parent 0\n"
           "  if {$mode eq \"hold\"} {\n"
           "    if {![::zorn::bounded $w]} {\n"
           "      ::zorn::guard $w\n"
           "    } elseif {[winfo manager $w] eq \"pack\" && [lindex [pack info $w] 1] eq [winfo parent $w]} {\n"
           "      set parent 4\n"
           "    }\n"
           "  }\n"
           "  expr {([winfo reqwidth $w] > " + limit + " || [winfo reqheight $w] > " + limit + ") + $parent}\n"
           "}\n"
           // The hold never reacts to the changes it makes itself.
           "set ::zorn::holding 0\n"
           "proc ::zorn::held {w} {\n"
           "  if {$::zorn::holding} return\n"
           "  if {[winfo width $w] > " + limit + " || [winfo height $w] > " + limit + "} {\n"
           "    set ::zorn::holding 1\n"
           "    try {" + hold + " $w} finally {set ::zorn::holding 0}\n"
           "  }\n"
           "}\n"
           "bind " + tag + " <Configure> {::zorn::held %W}\n"
           "bind " + tag + " <Map> {::zorn::held %W}\n"
           // Place gives a size relative to its master as soon as it lays the
           // master out, and X takes no window of 65,536 px or more: the
           // master's Configure, which comes before that, holds such a size
           // at the limit first. A size counts here with the master's borders.
           "proc ::zorn::place_watch {w} {\n"
           "  if {[winfo manager $w] ne \"place\"} return\n"
           "  set m [dict get [place info $w] -in]\n"
           "  set tags [bindtags $m]\n"
           "  if {\"" + place_tag + "\" ni $tags} {bindtags $m [linsert $tags 0 " + place_tag + "]}\n"
           "  ::zorn::place_check $m\n"
           "}\n"
           "proc ::zorn::place_check {m} {\n"
           "  set extent(-width) [winfo width $m]\n"
           "  set extent(-height) [winfo height $m]\n"
           "  foreach s [place slaves $m] {\n"
           "    set info [place info $s]\n"
           "    set given {}\n"
           "    foreach {rel size} {-relwidth -width -relheight -height} {\n"
           "      set r [dict get $info $rel]\n"
           "      set a [dict get $info $size]\n"
           "      if {$a eq \"\" || [catch {winfo pixels $s $a} a]} {set a 0}\n"
           "      if {$r eq \"\"} {set r 0}\n"
           "      if {[catch {expr {int($r * $extent($size) + $a)}} n]} {set n 0}\n"
           "      if {$n > " + limit + " && $r != 0} {place configure $s $rel {} $size " + limit + "}\n"
           "      lappend given $n\n"
           "    }\n"
           "    lassign $given width height\n"
           "    if {$width > " + limit + " || $height > " + limit + "} {" + hold + " $s place $width $height}\n"
           "  }\n"
           "}\n"
           "bind " + place_tag + " <Configure> {::zorn::place_check %W}\n"
           // A toplevel resized from outside past the limit (no window manager
           // keeps to its maximum size) is brought back within it; what it
           // holds is taken out meanwhile, so that nothing is drawn at the
           // size given, and put back once the window has its size.
           "proc ::zorn::hold_window {t} {\n"
           "  lassign [wm maxsize $t] width height\n"
           "  wm maxsize $t [expr {min($width, " + limit + ")}] [expr {min($height, " + limit + ")}]\n"
           "  set tags [bindtags $t]\n"
           "  if {\"" + top_tag + "\" ni $tags} {bindtags $t [linsert $tags 0 " + top_tag + "]}\n"
           "}\n"
           "proc ::zorn::window_held {t} {\n"
           "  set width [winfo width $t]\n"
           "  set height [winfo height $t]\n"
           "  if {$width <= " + limit + " && $height <= " + limit + "} return\n"
           "  set back {}\n"
           "  foreach m {pack grid place} {\n"
           "    foreach s [$m slaves $t] {lappend back [list $m $s [$m info $s]]}\n"
           "  }\n"
           "  foreach b $back {[lindex $b 0] forget [lindex $b 1]}\n"
           "  ::zorn::hold_window $t\n"
           "  wm geometry $t [expr {min($width, " + limit + ")}]x[expr {min($height, " + limit + ")}]\n"
           "  after idle [list ::zorn::put_back $back]\n"
           "}\n"
           "proc ::zorn::put_back {back} {\n"
           "  foreach b $back {\n"
           "    lassign $b m s options\n"
           "    if {![winfo exists $s] || [winfo manager $s] ne \"\"} continue\n"
           "    $m configure $s {*}$options\n"
           "    if {[info exists ::zorn::kept($s)]} {pack propagate $s 0; grid propagate $s 0}\n"
           "  }\n"
           "}\n"
           "bind " + top_tag + " <Configure> {::zorn::window_held %W}\n";
}

// Defines the check and the tag's bindings in the widget's interpreter, with
// `on_hold` registered on its root.
void define_check(nb::handle widget, const Widget &w) {
    nb::object root = widget.attr("_root")();
    nb::object fn = nb::cpp_function(&on_hold, nb::name("_hold"), nb::arg("tkapp").none(), nb::arg("path").none(),
                                     nb::arg("told"));
    nb::str command = text_form(root.attr("_register")(callback(fn, {nb::getattr(widget, "tk")}), nb::none(), 0));
    w.run({zk::key("eval"), make_str(check_script(utf8_view(command.ptr())).c_str())});
}

// One of the procs above for the widget, defined first in an interpreter that
// has none yet; any other error (a widget gone) is raised by the call again.
nb::object run_proc(nb::handle widget, const Widget &w, const char *proc, std::initializer_list<nb::handle> args) {
    nb::list words;
    words.append(make_str(proc));
    words.append(w.path);
    for (nb::handle arg : args)
        words.append(arg);
    nb::object call = checked(PyList_AsTuple(words.ptr()));
    nb::object answer;
    if (!skip_tcl_errors([&] { answer = checked(PyObject_Call(w.call.ptr(), call.ptr(), nullptr)); })) {
        if (!truthy(w.run({zk::key("info"), zk::key("commands"), make_str(proc)})))
            define_check(widget, w);
        answer = checked(PyObject_Call(w.call.ptr(), call.ptr(), nullptr));
    }
    return answer;
}

long quick_check(nb::handle widget, const Widget &w, const char *mode) {
    nb::object answer = run_proc(widget, w, kCheckProc, {make_str(mode)});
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
// the check of a container packed into it found it so.
constexpr char kBounded[] = "_zorn_bounded";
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

bool bounds_what_it_packs(nb::handle widget) {
    PyObject *master = own_attr(widget.ptr(), zk::key("master"));
    if (!master || master == Py_None)
        return false;
    PyObject *mark = own_attr(master, zk::key(kBounded));
    if (mark == Py_True)
        return true;
    PyObject *above = own_attr(master, zk::key("master"));
    nb::object held;
    return above == Py_None || kind_of(master, held) == "toplevel";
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
    if (!packed(layout.ptr()) || !bounds_what_it_packs(widget))
        return NodeFit::measure;
    nb::setattr(widget, kBounded, nb::bool_(true));
    return NodeFit::within;
}

}  // namespace

nb::object clamped_option(nb::handle name, nb::handle given) { return clamped_option(utf8_view(name.ptr()), given); }

nb::object clamped_option(std::string_view name, nb::handle given) {
    switch (clamp_of(name)) {
    case Clamp::font: return clamp_font(given.ptr());
    case Clamp::pad: return clamp_size(given.ptr(), (double) kMaxPad);
    case Clamp::extent: return clamp_size(given.ptr(), (double) kMaxExtent);
    case Clamp::none: break;
    }
    return nb::object();
}

namespace {

void fit_kind(nb::handle widget, const Widget &w, std::string_view kind) {
    bool text_shown = shows_text(kind);
    bool container = holds_widgets(kind);
    long answer = quick_check(widget, w, text_shown ? "text" : container ? "hold" : "");
    if (container)  // tagged now, or bounded by its master
        nb::setattr(widget, kBounded, nb::bool_(true));
    if (answer & 4) {
        if (PyObject *master = own_attr(widget.ptr(), zk::key("master")))
            nb::setattr(nb::borrow(master), kBounded, nb::bool_(true));
        answer &= 3;
    }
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

void guard(nb::handle widget) {
    Widget w;
    if (widget_of(widget, w))
        run_proc(widget, w, kGuardProc, {});
}

void hold_window(nb::handle toplevel) {
    Widget w;
    if (widget_of(toplevel, w))
        run_proc(toplevel, w, "::zorn::hold_window", {});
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
