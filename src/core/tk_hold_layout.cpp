// The hold of what a layout gives (see tk_glue.h): a widget its geometry
// manager gives more than the limit, a size place would give relative to its
// master, and a toplevel resized from outside, each brought within the limit
// before X is asked for a window or a pixmap that large.
#include "core/tk_sizes.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zk::tk {

using sizes::in;
using sizes::most_that_fits;
using sizes::run_proc;
using sizes::Widget;
using sizes::widget_of;

namespace {

// ---- held widgets ------------------------------------------------------------------

// The bind tag of the widgets `on_hold` keeps within the limit.
constexpr const char *kHoldTag = "ZornWithinX";
// The proc that tags a widget, true when it was not tagged before.
constexpr const char *kGuardProc = "::zorn::guard";
// The bind tags of a master of placed widgets that place may give more than
// the limit, and of a toplevel held within it.
constexpr const char *kPlaceMasterTag = "ZornPlaceMaster";
constexpr const char *kWindowTag = "ZornWindowWithinX";

// The classes that hold other widgets and take -width and -height in
// pixels, by the names Tk gives them (winfo class).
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
    // What the request was before its first hold, given back on release.
    w.run({zk::key("::zorn::take_request"), w.path});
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

// Which rule a hold keeps: each side within kMaxExtent, or the area within kMaxArea.
enum class Rule { side, area };

// Told once per widget and rule, on stderr, as a window size of the spec is.
void tell_held(const Widget &w, std::string_view manager, long width, long height, bool kept, Rule rule = Rule::side) {
    std::string path(utf8_view(w.path.ptr()));
    bool area = rule == Rule::area;
    nb::str told = make_str("::zorn::told(" + path + (!kept ? ",out)" : area ? ",area)" : ")"));
    if (truthy(w.run({zk::key("info"), zk::key("exists"), told})))
        return;
    w.run({zk::key("set"), told, nb::int_(1)});
    std::string line = "zornkit: widget " + path + ": its " + std::string(manager) + " layout gives it " +
                       std::to_string(width) + "x" + std::to_string(height) + " px, more than X can draw; " +
                       (!kept ? "left out of the window\n"
                               : area ? "held within an area of " + std::to_string(kMaxArea) + " px\n"
                                      : "held within " + std::to_string(kMaxExtent) + " px\n");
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
    // What it may be given: within the limit either way and, unless it is a
    // classic frame, within kMaxArea in all (the longer side comes down).
    nb::str kind = text_form(w.run({zk::key("winfo"), zk::key("class"), w.path}));
    long most_x = std::min(width, kMaxExtent), most_y = std::min(height, kMaxExtent);
    if (!in(utf8_view(kind.ptr()), "Frame", "Toplevel") && (long long) most_x * most_y > kMaxArea) {
        if (most_x >= most_y)
            most_x = std::max(1L, (long) (kMaxArea / std::max(1L, most_y)));
        else
            most_y = std::max(1L, (long) (kMaxArea / std::max(1L, most_x)));
    }
    bool wide = width > most_x, tall = height > most_y;
    if (!wide && !tall)
        return;
    std::string path(utf8_view(w.path.ptr()));
    long count = nb::cast<long>(w.run({zk::key("::zorn::count_hold"), w.path}));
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
        w.run({zk::key("::zorn::drop_taken"), w.path});
        tell_held(w, how, width, height, false);
        return;
    }
    nb::dict before = nb::borrow<nb::dict>(checked(PyDict_Copy(at.options.ptr())));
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
    if (packed) {
        // Pack fills the parcel only along the axes its fill names.
        std::string fill = at.text("-fill"), was = fill;
        bool x = fill == "x" || fill == "both", y = fill == "y" || fill == "both";
        x = x && !wide;
        y = y && !tall;
        fill = x && y ? "both" : x ? "x" : y ? "y" : "none";
        if (fill != was) {
            at.set("-fill", make_str(fill));
            changed = true;
        }
    }
    bool sized_x = false, sized_y = false;  // place gives the size it names, whatever is asked for
    if (placed) {
        // A size relative to the master, or one named larger than it may
        // be, is held at the most it may be.
        auto held_at_most = [&](bool over, const char *relative, const char *size, long most) {
            std::string rel = at.text(relative), named = at.text(size);
            long pixels = 0;
            if (!named.empty())
                skip_tcl_errors([&] { pixels = nb::cast<long>(w.run({zk::key("winfo"), zk::key("pixels"), w.path, make_str(named)})); });
            bool relative_size = !rel.empty() && rel != "0" && rel != "0.0";
            if (over && (relative_size || pixels > most)) {
                at.set(relative, zk::key(""));
                at.set(size, nb::int_(most));
                changed = true;
            }
            return !at.text(size).empty();
        };
        sized_x = held_at_most(wide, "-relwidth", "-width", most_x);
        sized_y = held_at_most(tall, "-relheight", "-height", most_y);
    }
    long pad_x = placed ? 0 : 2 * pad_of(w, at, "-ipadx"), pad_y = placed ? 0 : 2 * pad_of(w, at, "-ipady");
    bool container = holds_widgets_class(utf8_view(kind.ptr()));
    bool request_held = container && hold_request(w, tkapp, utf8_view(kind.ptr()), std::max(1L, most_x - pad_x),
                                                  std::max(1L, most_y - pad_y), wide && !sized_x, tall && !sized_y);
    changed |= request_held;
    // Internal pads that take a leaf past the limit are cut to what is left.
    auto cut_pad = [&](bool over, long pad, const char *word, nb::handle axis, long most) {
        long wanted = w.extent(axis);
        if (over && pad > 0 && wanted + pad > most) {
            at.set(word, nb::int_(std::max(0L, (most - wanted) / 2)));
            changed = true;
        }
    };
    cut_pad(wide, pad_x, "-ipadx", zk::key("reqwidth"), most_x);
    cut_pad(tall, pad_y, "-ipady", zk::key("reqheight"), most_y);
    if (changed) {
        // The placing options it had before its first hold, given back once
        // its manager would give it no more than the limit again.
        nb::list taken;
        Py_ssize_t at_pos = 0;
        PyObject *key, *now;
        while (PyDict_Next(at.options.ptr(), &at_pos, &key, &now)) {
            PyObject *was = PyDict_GetItem(before.ptr(), key);
            if (was && !equal(text_form(was), text_form(now))) {
                taken.append(nb::handle(key));
                taken.append(nb::make_tuple(nb::handle(was), nb::handle(now)));
            }
        }
        w.run({zk::key("::zorn::take"), w.path, manager, taken});
        bool side = width > kMaxExtent || height > kMaxExtent;
        tell_held(w, how, width, height, true, side ? Rule::side : Rule::area);
    }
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

// The release of a hold, in Tcl. What a hold takes is noted in
// ::zorn::taken(w): the manager, the placing options it had and, for a
// container that stopped following its content, its request settings
// (propagation, -width and -height, a notebook's tab titles), each as it was
// before the first hold. A held widget is looked at every kHeldCheckMs: once
// its manager would give it, with all that back, no more than the limit (an
// upper bound worked out from its master, its cells and its request), all of
// it is given back. Its natural request is known only once its content is
// laid out again: the request settings are given back for one idle pass and
// taken again before the master lays it out when they would still be too much,
// so nothing is drawn at that size and the hold never sees its own change.
std::string release_script() {
    std::string limit = std::to_string(kMaxExtent), area = std::to_string(kMaxArea);
    std::string every = std::to_string(kHeldCheckMs), settle = std::to_string(kReleaseSettleMs);
    return "proc ::zorn::noted {w} {\n"
           "  if {[info exists ::zorn::taken($w)]} return\n"
           "  set ::zorn::taken($w) [dict create m {} opts {} req {}]\n"
           "  ::zorn::tag_first $w ZornTaken\n"
           "}\n"
           "bind ZornTaken <Destroy> {::zorn::drop_taken %W}\n"
           "proc ::zorn::drop_taken {w} {\n"
           "  if {[info exists ::zorn::checking($w)]} {after cancel $::zorn::checking($w)}\n"
           "  unset -nocomplain ::zorn::taken($w) ::zorn::checking($w) ::zorn::seen($w)\n"
           "}\n"
           // What the answer of a release check follows: the size of the master,
           // the grid of its cells, its own request and those of what it holds.
           // While none of these changes, the answer stays what it was.
           "proc ::zorn::cause {w} {\n"
           "  set m [winfo manager $w]\n"
           "  set out [list $m [winfo reqwidth $w] [winfo reqheight $w]]\n"
           "  if {$m in {pack grid place}} {\n"
           "    set master [dict get [$m info $w] -in]\n"
           "    lappend out [winfo width $master] [winfo height $master]\n"
           "    if {$m eq \"grid\"} {lappend out [grid bbox $master]}\n"
           "  }\n"
           "  switch -- [winfo class $w] {\n"
           "    TNotebook {set inside [$w tabs]}\n"
           "    Panedwindow - TPanedwindow {set inside [$w panes]}\n"
           "    default {set inside [concat [pack slaves $w] [grid slaves $w] [place slaves $w]]}\n"
           "  }\n"
           "  foreach s $inside {lappend out [winfo reqwidth $s] [winfo reqheight $s]}\n"
           "  return $out\n"
           "}\n"
           "proc ::zorn::take_request {w} {\n"
           "  ::zorn::noted $w\n"
           "  if {[dict size [dict get $::zorn::taken($w) req]]} return\n"
           "  dict set ::zorn::taken($w) req [::zorn::request_now $w {pack 1 grid 1 tabs 1 -width 1 -height 1}]\n"
           "}\n"
           // `opts` maps each option taken to {what it was, what the hold set}:
           // the earliest value it was is what the layout had, the latest value
           // set is what it has while held.
           "proc ::zorn::take {w m opts} {\n"
           "  ::zorn::noted $w\n"
           "  set t $::zorn::taken($w)\n"
           "  if {[dict get $t m] ne $m} {dict set t opts {}}\n"
           "  dict set t m $m\n"
           "  dict for {k v} $opts {\n"
           "    if {[dict exists $t opts $k]} {lset v 0 [lindex [dict get $t opts $k] 0]}\n"
           "    dict set t opts $k $v\n"
           "  }\n"
           "  set ::zorn::taken($w) $t\n"
           "  ::zorn::watch_release $w\n"
           "}\n"
           // The options to give back: those still as the hold set them (one
           // changed since by someone else keeps its new value).
           "proc ::zorn::given_back {w m opts} {\n"
           "  set info [$m info $w]\n"
           "  set out {}\n"
           "  dict for {k v} $opts {\n"
           "    lassign $v was set\n"
           "    if {[dict exists $info $k] && [dict get $info $k] eq $set} {dict set out $k $was}\n"
           "  }\n"
           "  return $out\n"
           "}\n"
           // The holds of a widget so far. One held again later than
           // kReleaseSettleMs after its release, by a cause of its own (a
           // window resized past the limits again), counts from the start. One
           // held again sooner was taken past the limit by its release itself:
           // it counts on, and stays held from then on.
           "proc ::zorn::count_hold {w} {\n"
           "  if {[info exists ::zorn::released($w)]} {\n"
           "    if {[clock milliseconds] - $::zorn::released($w) > " + settle + "} {\n"
           "      set ::zorn::holds($w) 0\n"
           "    } else {\n"
           "      set ::zorn::stays($w) 1\n"
           "    }\n"
           "    unset ::zorn::released($w)\n"
           "  }\n"
           "  incr ::zorn::holds($w)\n"
           "}\n"
           "proc ::zorn::watch_release {w} {\n"
           "  if {![info exists ::zorn::checking($w)] && ![info exists ::zorn::stays($w)]} {\n"
           "    set ::zorn::checking($w) [after " + every + " [list ::zorn::release $w]]\n"
           "  }\n"
           "}\n"
           "proc ::zorn::request_now {w keys} {\n"
           "  set out {}\n"
           "  foreach k [dict keys $keys] {\n"
           "    switch -- $k {\n"
           "      pack - grid {dict set out $k [$k propagate $w]}\n"
           "      tabs {\n"
           "        if {[winfo class $w] ne \"TNotebook\"} continue\n"
           "        set titles {}\n"
           "        foreach tab [$w tabs] {lappend titles $tab [$w tab $tab -text]}\n"
           "        dict set out tabs $titles\n"
           "      }\n"
           "      default {dict set out $k [$w cget $k]}\n"
           "    }\n"
           "  }\n"
           "  return $out\n"
           "}\n"
           "proc ::zorn::set_request {w req} {\n"
           "  set ::zorn::holding 1\n"
           "  try {\n"
           "    dict for {k v} $req {\n"
           "      switch -- $k {\n"
           "        pack - grid {$k propagate $w $v}\n"
           "        tabs {foreach {tab title} $v {if {$tab in [$w tabs]} {$w tab $tab -text $title}}}\n"
           "        default {$w configure $k $v}\n"
           "      }\n"
           "    }\n"
           "  } finally {set ::zorn::holding 0}\n"
           "}\n"
           "proc ::zorn::release {w} {\n"
           "  unset -nocomplain ::zorn::checking($w)\n"
           "  if {![info exists ::zorn::taken($w)] || ![winfo exists $w]} return\n"
           "  set t $::zorn::taken($w)\n"
           "  set m [winfo manager $w]\n"
           // Out of its manager for a moment (its window held): looked at
           // again later; managed anew by someone else: nothing to give back.
           "  if {$m ne [dict get $t m]} {\n"
           "    if {$m eq \"\"} {::zorn::watch_release $w} else {::zorn::drop_taken $w}\n"
           "    return\n"
           "  }\n"
           "  set cause [::zorn::cause $w]\n"
           "  if {[info exists ::zorn::seen($w)] && $::zorn::seen($w) eq $cause} {\n"
           "    ::zorn::watch_release $w\n"
           "    return\n"
           "  }\n"
           "  set ::zorn::seen($w) $cause\n"
           "  set req [dict get $t req]\n"
           "  set held {}\n"
           // Too large already by what its content asks for at the least:
           // nothing to learn from giving its request back.
           "  if {[dict size $req]} {\n"
           "    set opts [::zorn::given_back $w $m [dict get $t opts]]\n"
           "    if {![::zorn::fits $w {*}[::zorn::would_give $w $m $opts {*}[::zorn::least_request $w $req]]]} {\n"
           "      ::zorn::watch_release $w\n"
           "      return\n"
           "    }\n"
           "  }\n"
           "  if {[dict size $req]} {\n"
           "    set held [::zorn::request_now $w $req]\n"
           "    ::zorn::set_request $w $req\n"
           // Pack and grid work a master's request out when idle, before its
           // own master lays it out (the idle pass after).
           "    if {[dict get $req pack] && [llength [pack slaves $w]] ||\n"
           "        [dict get $req grid] && [llength [grid slaves $w]]} {\n"
           "      after idle [list ::zorn::release_verify $w $held]\n"
           "      return\n"
           "    }\n"
           "  }\n"
           "  ::zorn::release_verify $w $held\n"
           "}\n"
           "proc ::zorn::release_verify {w held} {\n"
           "  if {![info exists ::zorn::taken($w)] || ![winfo exists $w]} return\n"
           "  set t $::zorn::taken($w)\n"
           "  set m [dict get $t m]\n"
           "  if {[winfo manager $w] eq $m} {set opts [::zorn::given_back $w $m [dict get $t opts]]}\n"
           "  if {[winfo manager $w] eq $m && [::zorn::fits $w {*}[::zorn::would_give $w $m $opts]]} {\n"
           "    if {[dict size $opts]} {\n"
           "      set ::zorn::holding 1\n"
           "      try {$m configure $w {*}$opts} finally {set ::zorn::holding 0}\n"
           "    }\n"
           "    unset -nocomplain ::zorn::kept($w)\n"
           "    set ::zorn::released($w) [clock milliseconds]\n"
           "    ::zorn::drop_taken $w\n"
           "    return\n"
           "  }\n"
           "  if {[dict size $held]} {::zorn::set_request $w $held}\n"
           "  ::zorn::watch_release $w\n"
           "}\n"
           // The least a held container asks for with its request settings
           // `req` back: what each widget it holds asks for, and a notebook's
           // tab titles side by side.
           "proc ::zorn::least_request {w req} {\n"
           "  set lw 0\n"
           "  set lh 0\n"
           "  switch -- [winfo class $w] {\n"
           "    TNotebook {set inside [$w tabs]}\n"
           "    Panedwindow - TPanedwindow {set inside [$w panes]}\n"
           "    default {set inside [concat [pack slaves $w] [grid slaves $w] [place slaves $w]]}\n"
           "  }\n"
           "  foreach s $inside {\n"
           "    set lw [expr {max($lw, [winfo reqwidth $s])}]\n"
           "    set lh [expr {max($lh, [winfo reqheight $s])}]\n"
           "  }\n"
           "  if {[dict exists $req tabs]} {\n"
           "    set font [ttk::style lookup TNotebook.Tab -font]\n"
           "    if {$font eq \"\"} {set font TkDefaultFont}\n"
           "    set row 0\n"
           "    foreach {tab title} [dict get $req tabs] {incr row [font measure $font $title]}\n"
           "    set lw [expr {max($lw, $row)}]\n"
           "  }\n"
           "  return [list $lw $lh]\n"
           "}\n"
           "proc ::zorn::fits {w width height} {\n"
           "  expr {$width <= " + limit + " && $height <= " + limit + " &&\n"
           "        ([winfo class $w] in {Frame Toplevel} || wide($width) * $height <= " + area + ")}\n"
           "}\n"
           "proc ::zorn::pixels {w value} {\n"
           "  if {$value eq \"\" || [catch {winfo pixels $w $value} n]} {return 0}\n"
           "  return $n\n"
           "}\n"
           // The most the manager would give the widget with the options `opts`
           // back: pack no more than the master has, grid the cells it spans
           // (grown to its request), place what its sizes name.
           "proc ::zorn::would_give {w m opts {rw {}} {rh {}}} {\n"
           "  set info [dict merge [$m info $w] $opts]\n"
           "  set master [dict get $info -in]\n"
           "  set mw [winfo width $master]\n"
           "  set mh [winfo height $master]\n"
           "  if {$rw eq \"\"} {set rw [winfo reqwidth $w]}\n"
           "  if {$rh eq \"\"} {set rh [winfo reqheight $w]}\n"
           "  if {$m eq \"place\"} {\n"
           "    set out {}\n"
           "    foreach {rel size asked extent} [list -relwidth -width $rw $mw -relheight -height $rh $mh] {\n"
           "      set r [dict get $info $rel]\n"
           "      set a [dict get $info $size]\n"
           "      if {$r eq \"\" && $a eq \"\"} {lappend out $asked; continue}\n"
           "      if {$r eq \"\"} {set r 0}\n"
           "      if {[catch {expr {int($r * $extent + [::zorn::pixels $w $a])}} n]} {set n " + limit + "1}\n"
           "      lappend out $n\n"
           "    }\n"
           "    return $out\n"
           "  }\n"
           "  set gx [expr {$rw + 2 * [::zorn::pixels $w [dict get $info -ipadx]]}]\n"
           "  set gy [expr {$rh + 2 * [::zorn::pixels $w [dict get $info -ipady]]}]\n"
           "  if {$m eq \"pack\"} {\n"
           "    set fill [dict get $info -fill]\n"
           // A master that follows what it holds grows to the request given back.
           "    set gx [expr {$fill in {x both} ? max($mw, $gx) : $gx}]\n"
           "    set gy [expr {$fill in {y both} ? max($mh, $gy) : $gy}]\n"
           "    return [list $gx $gy]\n"
           "  }\n"
           "  set column [dict get $info -column]\n"
           "  set row [dict get $info -row]\n"
           "  lassign [grid bbox $master $column $row [expr {$column + [dict get $info -columnspan] - 1}]\\\n"
           "      [expr {$row + [dict get $info -rowspan] - 1}]] - - bw bh\n"
           "  set sticky [string tolower [dict get $info -sticky]]\n"
           "  if {[string match *e* $sticky] && [string match *w* $sticky]} {set gx [expr {max($gx, $bw)}]}\n"
           "  if {[string match *n* $sticky] && [string match *s* $sticky]} {set gy [expr {max($gy, $bh)}]}\n"
           "  return [list $gx $gy]\n"
           "}\n";
}

// The procs of the holds, and the tag's bindings, in Tcl: a Configure or Map
// of a tagged widget asks one compiled test, and calls `hold_command` only
// for a window past the limit.
std::string hold_script(std::string_view hold_command) {
    std::string limit = std::to_string(kMaxExtent);
    std::string tag = kHoldTag, place_tag = kPlaceMasterTag, top_tag = kWindowTag, hold(hold_command);
    std::string area = std::to_string(kMaxArea);
    // Pack never gives a window more than its master has, so a container
    // packed into a toplevel (bounded by its maximum size), into a tagged
    // container or into one itself so bounded needs no tag of its own.
    // With `area`, the area is bounded too: a toplevel or a classic frame is
    // held within the sides alone, so only a tagged widget drawn through a
    // pixmap (held within kMaxArea) bounds it.
    return "namespace eval ::zorn {}\n"
           "proc ::zorn::bounded {w area} {\n"
           "  while {1} {\n"
           "    switch -- [winfo manager $w] {\n"
           "      pack {set w [lindex [pack info $w] 1]}\n"
           "      notebook {set w [winfo parent $w]}\n"
           "      default {return 0}\n"
           "    }\n"
           "    if {[winfo toplevel $w] eq $w} {return [expr {!$area}]}\n"
           "    if {\"" + tag + "\" in [bindtags $w]} {return [expr {!$area || [winfo class $w] ni {Frame Toplevel}}]}\n"
           "  }\n"
           "}\n"
           // Puts `tag` first among the bindtags of `w`; whether it was not there.
           "proc ::zorn::tag_first {w tag} {\n"
           "  set tags [bindtags $w]\n"
           "  if {$tag in $tags} {return 0}\n"
           "  bindtags $w [linsert $tags 0 $tag]\n"
           "  return 1\n"
           "}\n"
           "proc ::zorn::guard {w} {\n"
           "  if {![::zorn::tag_first $w " + tag + "]} {return 0}\n"
           "  ::zorn::place_watch $w\n"
           "  return 1\n"
           "}\n"
           // The hold never reacts to the changes it makes itself.
           "set ::zorn::holding 0\n"
           "proc ::zorn::held {w} {\n"
           "  if {$::zorn::holding} return\n"
           "  set width [winfo width $w]\n"
           "  set height [winfo height $w]\n"
           "  if {$width > " + limit + " || $height > " + limit + " ||\n"
           "      (wide($width) * $height > " + area + " && [winfo class $w] ni {Frame Toplevel})} {\n"
           "    set ::zorn::holding 1\n"
           "    try {" + hold + " $w} finally {set ::zorn::holding 0}\n"
           "  }\n"
           "}\n"
           "bind " + tag + " <Configure> {::zorn::held %W}\n"
           "bind " + tag + " <Map> {::zorn::held %W}\n"
           // A page rebuilt reuses its path names: what a hold noted of a
           // widget goes with it.
           "bind " + tag + " <Destroy> {unset -nocomplain ::zorn::holds(%W) ::zorn::kept(%W) ::zorn::released(%W) ::zorn::stays(%W)}\n"
           // Place gives a size relative to its master as soon as it lays the
           // master out, and X takes no window of 65,536 px or more: the
           // master's Configure, which comes before that, holds such a size
           // at the limit first. A size counts here with the master's borders.
           // The master's window is made now, at the size it has, so that
           // each later resize tells its Configure even while it is not
           // drawn (a canvas window item out of view): Tk makes every window at the
           // latest as it is destroyed, at the size place gave it.
           "proc ::zorn::place_watch {w} {\n"
           "  if {[winfo manager $w] ne \"place\"} return\n"
           "  set m [dict get [place info $w] -in]\n"
           "  winfo id $m\n"
           "  ::zorn::tag_first $m " + place_tag + "\n"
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
           "      if {$n > " + limit + " && $r != 0} {\n"
           "        ::zorn::take $s place [list $rel [list [dict get $info $rel] {}] $size [list [dict get $info $size] " + limit + "]]\n"
           "        place configure $s $rel {} $size " + limit + "\n"
           "      }\n"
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
           // Its largest size is the limit (without a window manager Tk gives
           // it whatever its content asks for, up to that size).
           "proc ::zorn::hold_window {t} {\n"
           "  wm maxsize $t " + limit + " " + limit + "\n"
           "  ::zorn::tag_first $t " + top_tag + "\n"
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
           "bind " + top_tag + " <Configure> {::zorn::window_held %W}\n" + release_script();
}

// Defines the check, the holds and their bindings in the widget's
// interpreter, with `on_hold` registered on its root.
void define_procs(nb::handle widget, const Widget &w) {
    nb::object root = widget.attr("_root")();
    nb::object fn = nb::cpp_function(&on_hold, nb::name("_hold"), nb::arg("tkapp").none(), nb::arg("path").none(),
                                     nb::arg("told"));
    nb::str command = text_form(root.attr("_register")(callback(fn, {nb::getattr(widget, "tk")}), nb::none(), 0));
    w.run({zk::key("eval"), make_str((hold_script(utf8_view(command.ptr())) + sizes::fit_check_script()).c_str())});
}

}  // namespace

namespace sizes {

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
            define_procs(widget, w);
        answer = checked(PyObject_Call(w.call.ptr(), call.ptr(), nullptr));
    }
    return answer;
}

}  // namespace sizes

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

}  // namespace zk::tk
