// Tk glue shared by every GUI module. The rules it keeps in one place:
//
// - Tk is reached only through tkinter's Python objects (the X error net
//   alone, below, uses Tk's C API): `tkinter()` and
//   `ttk()` are the modules, looked up at each use; widget classes, variables,
//   trace_add, bind and after are called on those objects (`call_kw` passes an
//   option map as keyword arguments).
// - Only `_tkinter.TclError` is ever caught, and only where a step is meant to
//   be skipped: `is_tcl_error(e)` tells it apart, `skip_tcl_errors(fn)` runs a
//   step and drops a TclError (returning false), letting every other error out.
// - Callbacks (widget commands, bindings, traces, after) are
//   `functools.partial(native_fn, *held)`: `callback(fn, {objects...})`. The
//   native function keeps no captured Python object of its own, so the cyclic
//   collector sees everything a callback holds and no cycle through it is left
//   uncollectable. Errors a callback raises go out as Python exceptions, which
//   tkinter hands to its report of callback errors (report_callback_exception).
// - A callback held by Tcl for the life of its own subject (a variable's write
//   trace) must not hold that subject strongly, or neither is ever freed: hold
//   it with `weak(obj)` and read it back with `unweak(held)`.
// - Engine writes from callbacks take `gui.lock` through Python: `GuiLock hold(gui);`
//   releases it on every path, errors included; `merge(gui, values)` calls
//   `gui.engine.merge_components(**values)`.
// - A host flag such as `_suppress` is set for a step through `HostMemberScope`,
//   which restores it on every path.
#pragma once

#include "core/core.h"

#include <initializer_list>
#include <string_view>

namespace zk::tk {

// ---- modules and classes -------------------------------------------------------
nb::object tkinter();   // import tkinter (sys.modules lookup after the first time)
nb::object ttk();       // import tkinter.ttk

// ---- Tcl errors ----------------------------------------------------------------
bool is_tcl_error(const nb::python_error &e);

// Run `fn`; a `_tkinter.TclError` it raises is dropped (returns false), every
// other error passes on. Returns true when `fn` finished.
template <class Fn>
bool skip_tcl_errors(Fn &&fn) {
    return skip_errors(is_tcl_error, std::forward<Fn>(fn));
}

// ---- values handed to Tk ---------------------------------------------------------
// Every value our code hands to Tk (widget options, variable values, list
// items, coordinates, menu and tree texts, style options) passes `value()`
// first. tkinter's own conversion crashes the process on values JSON can carry
// (a lone surrogate or an object whose str() fails inside a nested list, a list
// emptied by an item's str() while it is read, nesting deep enough to exhaust
// the C stack); here such a value raises `_tkinter.TclError`, so it takes the
// Tk-error path of its option or widget.
//
// The form handed on follows CPython's and tkinter's own rules: str as it is
// (refused when it has no UTF-8 form), bool, int and float as numbers, None and
// bytes as they are, lists and tuples item by item (each item held while it
// converts, nesting refused past kMaxDepth), anything else as its str(). At the
// top only, a callable stays as it is (tkinter registers it as a command).
// A value that needs nothing converted comes back as the same object.
constexpr int kMaxDepth = 32;
nb::object value(nb::handle v);
// An option map (keyword arguments) with every value converted; the same map
// when nothing changed. A key that is no text Tk can take is refused too.
nb::object options(nb::handle map);
// The value handed to Tk for the option `key` (a str): converted, then
// clamped where it is a size; what options() does for each entry.
nb::object option_value(nb::handle key, nb::handle given);
// options() for a map made for this one call and handed to nothing else: the
// values are converted in that very map, which is given back. With
// `drop_none`, options of value None are left out (into a new map).
nb::object own_options(nb::handle map, bool drop_none = false);
// A tuple of positional arguments, each converted; the same tuple when nothing changed.
nb::object arguments(nb::handle args);

// ---- sizes X can draw ---------------------------------------------------------------
// Tk draws a widget through a pixmap of the widget's size, and X refuses a
// pixmap wider or taller than 32,767 px; Xlib then ends the process. X sizes
// are 16 bits besides: a window made or resized at 65,536 px is refused (the
// size wraps to 0). No value from a client, a snapshot, a spec or an outside
// resize may make a widget that large, so every size is kept within
// kMaxExtent (the limit, with a margin), and every widget that draws through
// a pixmap within kMaxArea, each rule in a file of its own:
//
// - tk_size_options.cpp: `options()` clamps the options that are sizes in
//   pixels (`width`, `height`, pads, borders, wrap lengths, place sizes, ...)
//   to +-kMaxExtent, as numbers, as screen distances ("40c", "40 c") or as
//   lists of them, the internal pads of pack and grid to kMaxPad, and font
//   sizes to +-kMaxFontSize; a word is read as Tcl reads an integer (" 0x10",
//   "0o1750", "010") and as Tk reads a distance, and is past the limit when
//   either reading is (src/core/README.md lists the spec fields it serves);
// - tk_fit_widget.cpp: `fit(widget)` brings a widget whose requested size is
//   still past the limit (a text of a thousand lines, a width in characters)
//   within it: the text it shows is clipped and ends in "…", then its sizes
//   (a tree's columns among them) are brought down. A widget showing a Tk variable (`textvariable`) is
//   fitted again at every write of it: it shows the clipped text while the
//   variable keeps the whole value. One Tcl call per widget tells whether
//   any of this is needed, and none at all for a widget built from a node
//   whose props and layout cannot bring it near the limit (`fit_node`), nor
//   for a short text written into a label that only its text could make
//   large (`fit_text`);
// - tk_hold_layout.cpp: a container (frame, label frame, notebook, canvas,
//   paned window) that grid or place may give all its content asks for, and
//   a widget a manager gives more than it asks for (`guard`), are held: once
//   a geometry change gives one more than the limit, before it is drawn, it is
//   taken out of its manager, what made it too large is taken back (its
//   stretch across grid cells, a size relative to its master, its content,
//   its internal pads; a notebook's tab titles are clipped where its tabs
//   alone are too wide) and it is put back where it was. The widgets gridded
//   beside a held one are guarded too. Each hold is told once per widget and
//   rule on stderr, naming the rule that held (each side within kMaxExtent,
//   or the area within kMaxArea); the hold never reacts to its own changes,
//   and a widget given too much again after kMaxHolds holds is left out of
//   the window, so every change ends in a bounded number of passes. A hold
//   lets go when its cause goes: what it took (manager options, size options,
//   propagation, tab titles) is noted as it was, a held widget is looked at
//   every kHeldCheckMs, and all of it is given back once the manager would
//   give the widget no more than the limits with it (a window resized back,
//   content shrunk again). A size place gives relative to
//   its master is held before place lays it out (X would refuse the window),
//   and `hold_window` keeps a toplevel, resized from outside too, within the
//   limit. Pack never gives a window more than its master has, so a container
//   packed into a toplevel or into a held container needs no check of its own;
//   for one drawn through a pixmap, that holds only of a master held within
//   the area too (a toplevel or a classic frame is held within the sides alone);
// - tk_hold_canvas.cpp: `fit_window_item(canvas, item)`, called as the item's
//   window is resized, keeps that window (a scrolling page's inner frame)
//   within the limit: it follows the window's requested height up to
//   kMaxExtent, and is clipped there. The canvas sizes and maps that window
//   as it draws the item, even while unmapped itself, and the hold runs
//   within that step: a window it left past the limit is unmapped once the
//   step is over, until the canvas draws it at the held height.
constexpr long kMaxExtent = 30000;
// The most pixels a widget that draws through a pixmap (all but a classic
// frame or toplevel) may have in all: X makes and fills a pixmap that large at
// every redraw, and one of 30,000 x 30,000 px (3.6 GB) holds the server for
// seconds, or fails for want of memory.
constexpr long long kMaxArea = 60'000'000;
constexpr long kMaxFontSize = 512;
// Pads a geometry manager adds inside a widget (ipadx, ipady) come on top of
// the widget's own size, so they are kept within the margin.
constexpr long kMaxPad = 1000;
constexpr const char *kClipMark = "…";
void fit(nb::handle widget);
// `fit` for a widget just built from `node` and laid out by `layout`, which asks
// Tk nothing when what the node gives the widget cannot bring it near the limit.
void fit_node(nb::handle widget, nb::handle node, nb::handle layout);
// `fit` for a widget that was just given `text` to show, which asks Tk
// nothing when the text is short and nothing else can bring the widget near
// the limit (a label `fit_node` found sized by its text alone). A change of
// any other option of such a label calls `unmark_sized_by_text` first.
void fit_text(nb::handle widget, nb::handle text);
// Whether `fit_text(widget, text)` has anything to ask Tk; a caller that writes
// many labels at once fits only those.
bool fit_text_needed(nb::handle widget, nb::handle text);
void unmark_sized_by_text(nb::handle widget);
// Guards a widget its geometry manager may give more than it asks for (grid
// across several cells with a sticky that stretches it there, place with a
// size relative to its master): once its window is past the limit, it is held
// within it, as a container is, and keeps its place in the layout.
void guard(nb::handle widget);
// Keeps a toplevel within the limit: its largest size is brought within it,
// and a resize from outside past it (a window manager may not keep to that
// size, and without one nothing does) is taken back before anything in the
// window is drawn at that size.
void hold_window(nb::handle toplevel);
// Whether a grid sticky ("nsew") stretches a widget along the axis of the two
// letters (e and w, or n and s).
bool stretches(std::string_view sticky, char start, char end);
// Past the limit the item is held at kMaxExtent; an item so held is looked at
// every `check_ms` and follows its window's requested height again once that
// is back within the limit. A widget held by its manager is looked at as often.
// A hold taken again within kReleaseSettleMs of its release was caused by the
// release itself (content that asks for more the less it is given): an item
// so held is let go only once its window asks for something else.
constexpr long kHeldCheckMs = 250;
constexpr long kReleaseSettleMs = 2000;
void fit_window_item(nb::handle canvas, nb::handle item, long check_ms = kHeldCheckMs);
// A canvas holding window items (a scrolling page's inner frame) maps them
// again whenever it is mapped again (its page shown again, its window put
// back after a hold), wherever it is on the screen or beyond it.
void show_items_when_mapped(nb::handle canvas);
// The value `options()` hands on for the option `name` when it is a size past
// the limit; an empty object when the value needs no change.
nb::object clamped_option(nb::handle name, nb::handle value);
// The same for a name given as its UTF-8 text.
nb::object clamped_option(std::string_view name, nb::handle value);

// ---- the X error net ----------------------------------------------------------------
// What the guard above misses must not end the process: X refuses a request
// with a protocol error, and Xlib's default handler exits on it. The net
// (tk_x_net.cpp, the one place that uses Tk's C API) is one handler on Tk's
// own X error chain of the interpreter behind `widget`, registered once per
// interpreter, before the first widget is made: it tells each kind of error
// in one line on stderr, a few lines a second at most, and the process goes
// on with what X refused left undrawn.
void install_x_error_net(nb::handle widget);

// ---- calls -----------------------------------------------------------------------
// fn(*args, **kwargs) with a tuple and a dict (kwargs may be an empty handle).
nb::object call_kw(nb::handle fn, nb::handle args, nb::handle kwargs);
// obj.<name>(**kwargs)
nb::object call_method_kw(nb::handle obj, KeyName name, nb::handle kwargs);
// paned.add(pane, minsize=...), the size through options() like every option.
void add_pane(nb::handle paned, nb::handle pane, nb::handle minsize);
// One Tcl command from words: `fn(*words)` for a bound method of a tkinter
// interpreter object (its `call`, `globalsetvar`, ...), each word through
// value() first, handed on in one vectorcall without a tuple. Returns what
// the method returns; a Tcl error comes out as `_tkinter.TclError`.
nb::object tcl_call(nb::handle fn, std::initializer_list<nb::handle> words);

// ---- callbacks -------------------------------------------------------------------
// functools.partial(fn, *held): what a widget command, binding or trace holds.
nb::object callback(nb::handle fn, std::initializer_list<nb::handle> held);
// A weak reference to `obj` when its type allows one, else a 1-tuple holding it.
nb::object weak(nb::handle obj);
// The object behind `weak()`; an empty object when it was freed.
nb::object unweak(nb::handle held);

// Tkinter conveniences: var.trace_add("write", cb), widget.bind(seq, cb),
// widget.after(ms, cb).
// With `unset`, the trace also runs when the variable is unset (op "unset").
nb::object trace_write(nb::handle var, nb::handle cb, bool unset = false);
void bind(nb::handle widget, nb::handle sequence, nb::handle cb);
nb::object after(nb::handle widget, long ms, nb::handle cb);

// The wheel: Tk sends <MouseWheel> with a delta on Windows and macOS, but on
// X11 it reports the wheel as buttons 4 (up) and 5 (down) and never sends
// <MouseWheel>. Binds `cb` to `sequence`; when that is the default
// "<MouseWheel>" and the widget's windowing system is X11, also to
// <Button-4> and <Button-5>, so the one handler serves both.
void bind_wheel(nb::handle widget, nb::handle sequence, nb::handle cb);
// One unit up (-1) for a button-4 event, one down (+1) for button 5, else 0.
long wheel_button_step(nb::handle event);

// Once every child of `parent` is destroyed, tkinter numbers its next children
// from 1 again (`!entry`, `!entry2`, ...): a page rebuilt into it reuses its old
// path names. Tk keeps every path name it has seen for the life of the process,
// so fresh names on each rebuild grow memory without bound. A parent that still
// has children keeps counting.
void restart_child_names(nb::handle parent);
// The name tkinter gives the next `kind` child of `parent` (`!kind`, `!kind2`, ...),
// counted per parent, skipping names a child already has. tkinter numbers
// classic check buttons across the whole process instead (their default
// variable is named after the widget); a check button made with a variable of
// its own takes this name, so a rebuild reuses it.
nb::str next_child_name(nb::handle parent, const char *kind);

// ---- host GUI object ------------------------------------------------------------------
// gui.<name>, or an empty object when the host has no such member.
nb::object member(nb::handle gui, KeyName name);
nb::object member(nb::handle gui, nb::handle name);
// bool(gui._suppress); a host without it counts as not suppressed.
bool suppressed(nb::handle gui);

// Sets gui.<name> to `value` for the life of the guard and, on every path,
// errors included, puts back what was there before (`absent` when the host had
// no such member), or leaves `Leaving::value` there whatever it was before.
class HostMemberScope {
public:
    struct Leaving {
        nb::handle value;
    };
    HostMemberScope(nb::handle gui, KeyName name, nb::handle value, nb::handle absent);
    HostMemberScope(nb::handle gui, KeyName name, nb::handle value, Leaving after);
    ~HostMemberScope();
    HostMemberScope(const HostMemberScope &) = delete;
    HostMemberScope &operator=(const HostMemberScope &) = delete;

private:
    nb::object gui_, name_, before_;
};

// Holds gui.lock for the life of the guard.
class GuiLock {
public:
    explicit GuiLock(nb::handle gui) : hold_(nb::getattr(gui, "lock")) {}

private:
    LockHold hold_;
};

// gui.engine.merge_components(**values); the caller holds the lock.
void merge(nb::handle gui, nb::handle values);
// While a page is built (gui._mount_page_id names it), a registration on the
// host is noted under the page in gui._page_registrations[page] as (member,
// key, value): the registry member, the key (None for a list member or a
// single widget member) and the object registered. A page reload removes
// exactly what the page's last build noted.
void note_registration(nb::handle gui, KeyName member, nb::handle key, nb::handle value);
// note_registration for the registrations of one call: the host's page is
// read once, when the notes are made, and its list of notes once, at the
// first note under a page.
class RegistrationNotes {
public:
    explicit RegistrationNotes(nb::handle gui);
    // gui._mount_page_id as read (an empty object when the host has none).
    const nb::object &page() const { return page_; }
    void note(KeyName member, nb::handle key, nb::handle value);

private:
    nb::handle gui_;
    nb::object page_, noted_;
    bool noting_;
};
// The engine's component value of `key` from gui.engine.snapshot()["components"];
// an empty object when absent. A snapshot without components raises KeyError.
nb::object snapshot_component(nb::handle gui, nb::handle key);

}  // namespace zk::tk
