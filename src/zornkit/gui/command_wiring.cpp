// zornkit.command_wiring: the GUI-side interpreter of action specs. Action
// specs (inline maps or names of built-in and screen-spec actions) become
// callbacks for widget commands, event bindings and menu entries; it also
// opens the small top-level windows, hands invoke actions to the engine-side
// interpreter and builds the root menu bar.
//
// A callback is functools.partial(_run_action, kind, gui, params, action): the
// parameters read when it is made sit converted in `params`, the action map is
// kept for those read when it runs, and the toolkit's event is the one
// optional argument left.
#include "core/core.h"
#include "core/tk_glue.h"

namespace nb = nanobind;
namespace tk = zk::tk;
using zk::make_list;
using zk::make_map;
using zk::str_value;

namespace {

// Finds this module's own attributes by name. Code below uses it to fetch the Python-visible
// functions and the LEGACY_WIDGET_ACTIONS map that NB_MODULE defines, so the strings passed to it
// must match the names given there.
constexpr const char *kModule = "zornkit.command_wiring";
constexpr zk::ModuleState state{kModule};

// The kinds, in the order they are matched.
enum Kind : int {
    // The value travels as a plain int inside the callback and is cast back in run_action. A new
    // kind needs a row in kKinds and a case in run_action, plus a case in made_params if it reads
    // parameters in advance; without a case in run_action the callback does nothing and returns
    // None.
    kPress, kGoto, kReset, kMessage, kSetCursor, kEngineInvoke, kSetComponent, kIncrement, kOpenToplevel,
    kBusiness, kHook, kNavSelect, kNavWheel, kFileDialog, kColorChooser, kGuiInvoke, kCanvasDraw,
    kFlushText, kInvoke,
};

struct KindName {
    const char *name;
    Kind kind;
};

// Maps the text of an action's "type" to a kind. Two names may share one kind, as "message" and
// "messagebox" do. The text is trimmed before the search but its case is not folded.
constexpr KindName kKinds[] = {
    {"press", kPress}, {"goto", kGoto}, {"reset", kReset}, {"message", kMessage}, {"messagebox", kMessage},
    {"set_cursor", kSetCursor}, {"engine_invoke", kEngineInvoke}, {"set_component", kSetComponent},
    {"increment_component", kIncrement}, {"open_toplevel", kOpenToplevel}, {"business", kBusiness},
    {"hook", kHook}, {"nav_select", kNavSelect}, {"nav_wheel", kNavWheel}, {"filedialog", kFileDialog},
    {"colorchooser", kColorChooser}, {"gui_invoke", kGuiInvoke}, {"canvas_draw", kCanvasDraw},
    {"flush_text", kFlushText}, {"invoke", kInvoke},
};

// ---- parameter reading ---------------------------------------------------------------

// Keys are KeyName arguments: the literals of the callers are made into str
// once, not at every read.

// The text form of action[key], or the fallback text when the key is absent.
nb::object text_param(nb::handle action, zk::KeyName key, const char *fallback) {
    // The fallback covers an absent key only. A key that is present with empty text or None goes
    // through text_form and does not get the fallback.
    nb::object value = zk::lookup(action, key);
    return value.is_valid() ? nb::object(zk::text_form(value)) : str_value(fallback);
}

nb::object lower_param(nb::handle action, zk::KeyName key, const char *fallback) {
    return text_param(action, std::move(key), fallback).attr(zk::key("lower"))();
}

bool flag_param(nb::handle action, zk::KeyName key) {
    nb::object value = zk::lookup(action, key);
    return value.is_valid() && zk::truthy(value);
}

// Hands the value on unconverted, so set_component can store a number or a list as it stands in
// the spec.
nb::object raw_param(nb::handle action, zk::KeyName key, nb::handle fallback) {
    return zk::get_or(action, std::move(key), fallback);
}

// The integer form of action[key], the fallback when absent.
nb::object int_param(nb::handle action, zk::KeyName key, long fallback) {
    // A value that cannot be converted raises from here. For increment that happens while the
    // callback is being made, not when the user clicks.
    nb::object value = zk::lookup(action, key);
    return value.is_valid() ? zk::to_int_finite(value) : nb::object(zk::int_value(fallback));
}

// File types of a filedialog: pairs from the list elements that hold two items or more.
nb::object file_types(nb::handle action) {
    nb::object given = zk::get_or(action, "filetypes", nb::none());
    // The default pair stands in only for a missing or non-list value. A list without one usable
    // pair gives an empty list.
    if (!PyList_Check(given.ptr()))
        return make_list({nb::make_tuple("All files", "*.*")});
    nb::list out;
    zk::for_each_item(given, [&](nb::handle element) {
        // Items after the second are ignored: ["Text", "*.txt", "x"] becomes ("Text", "*.txt").
        // Elements that are not lists, or are too short, are skipped without an error.
        if (PyList_Check(element.ptr()) && PyList_Size(element.ptr()) >= 2) {
            // PyList_GetItem gives borrowed references, so both items get a reference of their own
            // before either text form is made.
            nb::object first = nb::borrow(PyList_GetItem(element.ptr(), 0));
            nb::object second = nb::borrow(PyList_GetItem(element.ptr(), 1));
            out.append(nb::make_tuple(zk::text_form(first), zk::text_form(second)));
        }
    });
    return out;
}

// ---- running ---------------------------------------------------------------------------

nb::object host_call(nb::handle gui, const char *name, nb::handle arg) { return nb::getattr(gui, name)(arg); }

// obj.<name>() when obj has a callable member of that name; otherwise nothing.
void call_named(nb::handle obj, nb::handle name, nb::handle kwargs) {
    // An action without "method" arrives here with empty text, the fallback in made_params, and so
    // does nothing.
    if (PyUnicode_GetLength(name.ptr()) == 0)
        return;
    nb::object member = tk::member(obj, name);
    if (!member.is_valid() || !PyCallable_Check(member.ptr()))
        return;
    // Checked only once a callable member is found, so wrong kwargs for an unknown method pass
    // silently. A null handle means no keywords; hook and gui_invoke pass that.
    if (kwargs.ptr() && !PyDict_Check(kwargs.ptr()))
        zk::raise_arg_type("kwargs", "a dict", kwargs);
    tk::call_kw(member, nb::handle(), kwargs);
}

void locked_write(nb::handle gui, nb::dict values) {
    // The lock is held until the function returns, so it covers the whole merge.
    tk::GuiLock hold(gui);
    tk::merge(gui, values);
}

void write_one(nb::handle gui, nb::handle key, nb::handle value) {
    nb::dict values;
    values[key] = value;
    locked_write(gui, values);
}

// Reads the count under `key` (0 when absent), adds one and writes it back,
// in one hold of the lock. Returns the new count.
nb::object bump_count(nb::handle gui, nb::handle key) {
    // Reading and writing under one hold keeps two bumps from starting at the same count. The
    // merge is called directly because the lock is already taken here.
    tk::GuiLock hold(gui);
    nb::object current = tk::snapshot_component(gui, key);
    nb::object n = current.is_valid() ? zk::to_int_finite(current) : nb::object(zk::int_value(0));
    n = n + zk::int_value(1);
    nb::dict values;
    values[key] = n;
    tk::merge(gui, values);
    return n;
}

void go_to(nb::handle gui, nb::handle page, nb::handle action) {
    bool clear = flag_param(action, "clear_form");
    nb::object engine = nb::getattr(gui, zk::key("engine"));
    nb::object own;
    // An engine with its own callable layout_goto handles the page change itself. Otherwise the
    // function in action_driver does it, with the engine as an extra first argument.
    if (zk::callable_attr(engine, "layout_goto", own)) {
        own(page, nb::arg("clear_form") = clear);
        return;
    }
    zk::sibling("action_driver").attr(zk::key("layout_goto"))(engine, page, nb::arg("clear_form") = clear);
}

void show_message(nb::handle gui, nb::handle params, nb::handle action) {
    // The positions follow the tuple built for kMessage in made_params and must change together
    // with it. The kind is already lower case there, which the comparisons below rely on.
    nb::object kind = params[0], title = params[1], text = params[2], root = params[3];
    bool warning = zk::is_text(kind, "warning"), error = zk::is_text(kind, "error");
    // Any kind other than "warning" or "error" is shown as an information box.
    const char *fn = warning ? "showwarning" : error ? "showerror" : "showinfo";
    const char *tag = warning ? "warn:btn" : error ? "error:btn" : "info:btn";
    // The box is modal, so the records below are written after the user closes it. Suppression is
    // tested after this call and therefore stops the records, not the box.
    zk::module_attr("tkinter.messagebox", fn)(tk::value(title), tk::value(text), nb::arg("parent") = root);
    if (tk::suppressed(gui))
        return;
    nb::object menu_tag = zk::get_or(action, "menu_tag", nb::object());
    nb::dict values;
    values["messagebox_last"] = str_value(tag);
    // Without a menu_tag both records get the same tag. The default bar's about entry sets one, so
    // it leaves "info:btn" in messagebox_last and "help:msg" in menu_last.
    values["menu_last"] = menu_tag.is_valid() ? nb::object(zk::text_form(menu_tag)) : str_value(tag);
    locked_write(gui, values);
}

void increment(nb::handle gui, nb::handle key, nb::handle delta) {
    if (PyUnicode_GetLength(key.ptr()) == 0 || tk::suppressed(gui))
        return;
    tk::GuiLock hold(gui);
    nb::object current = tk::snapshot_component(gui, key);
    // Missing, None, empty text and zero all count as 0, so a blank component can be incremented:
    // blank with delta 3 gives 3, and 5 with delta -2 gives 3.
    nb::object base = current.is_valid() && zk::truthy(current) ? zk::to_int_finite(current) : nb::object(zk::int_value(0));
    nb::dict values;
    values[key] = base + nb::borrow(delta);
    tk::merge(gui, values);
}

void file_dialog(nb::handle gui, nb::handle params) {
    if (tk::suppressed(gui))
        return;
    nb::object kind = params[0], key = params[1], title = params[2], types = params[3];
    nb::dict options;
    options["parent"] = nb::getattr(gui, zk::key("root"));
    if (PyUnicode_GetLength(title.ptr()) > 0)
        options["title"] = tk::value(title);
    bool directory = zk::is_text(kind, "dir") || zk::is_text(kind, "directory");
    const char *fn = "askopenfilename";
    // A kind that is neither "save" nor one of the two directory names opens the ordinary
    // open-file dialog.
    if (zk::is_text(kind, "save"))
        fn = "asksaveasfilename";
    else if (directory)
        fn = "askdirectory";
    // Tk's directory chooser has no filetypes option and would reject it.
    if (!directory)
        options["filetypes"] = tk::value(types);
    nb::object answer = tk::call_kw(zk::module_attr("tkinter.filedialog", fn), nb::handle(), options);
    // A cancelled dialog answers with an empty value, so the component keeps what it held before.
    if (zk::truthy(answer))
        write_one(gui, key, answer);
}

void color_chooser(nb::handle gui, nb::handle params) {
    if (tk::suppressed(gui))
        return;
    nb::object key = params[0], title = params[1];
    nb::object answer = zk::module_attr("tkinter.colorchooser", "askcolor")(
        nb::arg("parent") = nb::getattr(gui, zk::key("root")), nb::arg("title") = tk::value(title));
    // askcolor returns a pair of the RGB triple and the "#rrggbb" text, and the text is what gets
    // stored. On cancel both halves are None and nothing is written.
    nb::object colour = answer[1];
    if (zk::truthy(colour))
        write_one(gui, key, colour);
}

void canvas_draw(nb::handle gui, nb::handle params) {
    if (tk::suppressed(gui))
        return;
    nb::object canvas_id = params[0], count_key = params[1];
    // The id is tried first among the registered widgets, then as a member name of the host. The
    // canvas builder sets both, and its default name "cv" is also the fallback for canvas_id.
    nb::object target = zk::module_attr("zornkit.widget_assembly", "get_widget_by_id")(gui, canvas_id);
    if (!zk::truthy(target)) {
        target = tk::member(gui, canvas_id);
        if (!target.is_valid())
            target = nb::none();
    }
    // Counted before the target is checked, so the count goes up even when there is no canvas to
    // draw on.
    nb::object n = bump_count(gui, count_key);
    if (target.is_none() || PyObject_IsInstance(target.ptr(), tk::tkinter().attr(zk::key("Canvas")).ptr()) != 1)
        return;
    // The count moves each new line down. Count 1 runs from y 30 to 80; count 5 starts at 70 and
    // its end is held at 100 instead of 120; from count 9 on the start lies below the end.
    nb::object y = zk::int_value(20) + zk::int_value(10) * n;
    nb::object end = zk::module_attr("builtins", "min")(y + zk::int_value(50), 100);
    target.attr(zk::key("create_line"))(10, y, 200, end, nb::arg("fill") = "#c42");
}

// Press, reset, set_cursor, business and the two navigation kinds hand back what the called method
// returned; the others end in None. The indexes into params follow the tuples of made_params, so
// the two switches must be edited together.
nb::object run_action(int kind, nb::handle gui, nb::handle params, nb::handle action, nb::handle event) {
    switch ((Kind) kind) {
    case kPress:
        return nb::getattr(gui, zk::key("_press"))(params[0], nb::arg("typewriter") = params[1]);
    case kGoto:
        go_to(gui, params[0], action);
        break;
    case kReset:
        return nb::getattr(gui, zk::key("engine")).attr(zk::key("reset_all"))();
    case kMessage:
        show_message(gui, params, action);
        break;
    case kSetCursor:
        return nb::getattr(gui, zk::key("root")).attr(zk::key("configure"))(nb::arg("cursor") = tk::value(params[0]));
    case kEngineInvoke:
        call_named(nb::getattr(gui, zk::key("engine")), params[0], params[1]);
        break;
    case kSetComponent:
        if (PyUnicode_GetLength(nb::object(params[0]).ptr()) > 0 && !tk::suppressed(gui))
            write_one(gui, params[0], params[1]);
        break;
    case kIncrement:
        increment(gui, params[0], params[1]);
        break;
    case kOpenToplevel:
        // This kind reads its map when it runs, so it gets the action itself and params stays
        // empty. The invoke case below works the same way.
        state("_open_toplevel")(gui, action);
        break;
    case kBusiness:
        return zk::sibling("action_driver").attr(zk::key("layout_action_business"))(nb::getattr(gui, zk::key("engine")), action);
    case kHook:
        call_named(nb::getattr(gui, zk::key("engine")), params[0], nb::handle());
        break;
    case kNavSelect:
        // The navigation kinds pass the toolkit's event on. If the callback is called without one,
        // the host method receives None.
        return host_call(gui, "_on_nav", event);
    case kNavWheel:
        return host_call(gui, "_on_nav_wheel", event);
    case kFileDialog:
        file_dialog(gui, params);
        break;
    case kColorChooser:
        color_chooser(gui, params);
        break;
    case kGuiInvoke:
        call_named(gui, params[0], nb::handle());
        break;
    case kCanvasDraw:
        canvas_draw(gui, params);
        break;
    case kFlushText:
        host_call(gui, "_flush_text_key", params[0]);
        break;
    case kInvoke:
        state("_run_engine_invoke")(gui, action);
        break;
    }
    return nb::none();
}

// The parameters a kind reads when its callback is made.
nb::object made_params(Kind kind, nb::handle gui, nb::handle a) {
    // Each tuple's order is the contract with run_action and its helpers. Since the values are
    // read here, a later change to the action map does not reach them.
    switch (kind) {
    case kPress:
        return nb::make_tuple(text_param(a, "key", ""), nb::bool_(flag_param(a, "typewriter_on_result")));
    case kGoto:
        return nb::make_tuple(text_param(a, "page", ""));
    case kMessage:
        // The root window is fetched now as well, so the host must have its root before a message
        // action is resolved.
        return nb::make_tuple(lower_param(a, "kind", "info"), text_param(a, "title", "提示"),
                              text_param(a, "text", ""), nb::getattr(gui, zk::key("root")));
    case kSetCursor:
        return nb::make_tuple(text_param(a, "value", "hand2"));
    case kEngineInvoke: {
        nb::object kwargs = zk::get_or(a, "kwargs", nb::none());
        // Missing or empty kwargs become an empty dict. Another non-empty value is kept as it is,
        // and call_named raises for it at run time if it is not a dict.
        return nb::make_tuple(text_param(a, "method", ""), zk::truthy(kwargs) ? kwargs : nb::object(nb::dict()));
    }
    case kSetComponent:
        return nb::make_tuple(text_param(a, "key", ""), raw_param(a, "value", str_value("")));
    case kIncrement:
        return nb::make_tuple(text_param(a, "key", ""), int_param(a, "delta", 1));
    case kHook:
    case kGuiInvoke:
        return nb::make_tuple(text_param(a, "method", ""));
    case kFileDialog:
        return nb::make_tuple(lower_param(a, "kind", "open"), text_param(a, "key", "file_path"),
                              text_param(a, "title", ""), file_types(a));
    case kColorChooser:
        return nb::make_tuple(text_param(a, "key", "color"), text_param(a, "title", "选择颜色"));
    case kCanvasDraw:
        return nb::make_tuple(text_param(a, "canvas_id", "cv"), text_param(a, "count_key", "canvas_draws"));
    case kFlushText:
        return nb::make_tuple(text_param(a, "key", "text"));
    // Reset and the navigation kinds need no parameters; open_toplevel, business and invoke take
    // the whole action map at run time.
    default:
        return nb::tuple();
    }
}

// ---- named actions -------------------------------------------------------------------------

nb::dict legacy_actions() {
    return make_map({
        {"msg_info", make_map({{"type", str_value("messagebox")}, {"kind", str_value("info")}, {"title", str_value("提示")},
                               {"text", str_value("信息框（showinfo）演示。")}})},
        {"msg_warn", make_map({{"type", str_value("messagebox")}, {"kind", str_value("warning")}, {"title", str_value("警告")},
                               {"text", str_value("警告框（showwarning）演示。")}})},
        {"open_toplevel", make_map({{"type", str_value("open_toplevel")}, {"title", str_value("顶层窗口")}, {"label", str_value("子窗口")},
                                    {"width", zk::int_value(280)}, {"height", zk::int_value(120)}})},
    });
}

nb::dict merged_actions(nb::handle layout) {
    zk::require_dict(layout, "layout");
    nb::dict out;
    // The order decides who wins, since a name already taken is not replaced: a "save" under both
    // ui.actions and tk.actions resolves to the one under ui.
    for (nb::handle section : {zk::key("ui"), zk::key("tk")}) {
        nb::object part = zk::lookup(layout, section);
        if (!zk::is_dict(part))
            continue;
        nb::object actions = zk::get_or(part, "actions", nb::none());
        if (!PyDict_Check(actions.ptr()))
            continue;
        // Items copied first: nothing here runs Python code over the spec's map.
        nb::object items = zk::checked(PyDict_Items(actions.ptr()));
        zk::for_each_item(items, [&](nb::handle pair) {
            nb::object name = nb::borrow(PyTuple_GetItem(pair.ptr(), 0));
            if (!zk::contains(out, name))
                zk::put(out, name, PyTuple_GetItem(pair.ptr(), 1));
        });
    }
    return out;
}

nb::object resolve_action_spec(nb::handle gui, nb::handle spec) {
    // An inline map is returned as the same object, not a copy.
    if (PyDict_Check(spec.ptr()))
        return nb::borrow(spec);
    if (!PyUnicode_Check(spec.ptr()))
        return nb::none();
    nb::str name = zk::stripped(spec);
    if (PyUnicode_GetLength(name.ptr()) == 0)
        return nb::none();
    // Built-in names are looked up before the screen spec, so a spec action called "msg_info"
    // cannot replace the built-in one.
    nb::object legacy = state("LEGACY_WIDGET_ACTIONS");
    nb::object builtin = zk::lookup(legacy, name);
    // The caller gets a new dict, so changing its entries leaves the shared built-in table as it
    // was.
    if (builtin.ptr())
        return zk::new_dict(builtin);
    // Merged anew at each lookup, so names are resolved against the layout the host holds at that
    // moment.
    nb::dict named = merged_actions(nb::getattr(gui, zk::key("_layout")));
    nb::object found = zk::lookup(named, name);
    if (found.ptr() && PyDict_Check(found.ptr()))
        return nb::borrow(found);
    return nb::none();
}

nb::object resolve_action_callback(nb::handle gui, nb::handle spec) {
    nb::object action = resolve_action_spec(gui, spec);
    // None covers an unknown name, an empty map, and further down a missing or unmatched type.
    // Callers use it to try the next source or to add an entry without a command.
    if (action.is_none() || PyDict_Size(action.ptr()) == 0)
        return nb::none();
    nb::object type = zk::get_or(action, "type", nb::none());
    nb::str kind_text = zk::truthy(type) ? zk::trimmed_text(type) : zk::make_str("");
    if (PyUnicode_GetLength(kind_text.ptr()) == 0)
        return nb::none();
    for (const KindName &k : kKinds) {
        if (!zk::is_text(kind_text, k.name))
            continue;
        nb::object params = made_params(k.kind, gui, action);
        // The action is bound as the same object that was resolved, so values read at run time,
        // such as clear_form or menu_tag, reflect its state at the click.
        return tk::callback(state("_run_action"), {zk::int_value(k.kind), gui, params, action});
    }
    return nb::none();
}

nb::object press_command(nb::handle gui, nb::handle key, nb::handle flag) {
    // Unlike _run_action this takes no event, which suits a widget's command option: Tk calls that
    // without arguments.
    return nb::getattr(gui, zk::key("_press"))(key, nb::arg("typewriter") = flag);
}

// The node's text under `key` stripped, when the value counts as true; an
// empty object otherwise (also for text that strips to nothing).
nb::object node_name(nb::handle node, zk::KeyName key) {
    nb::object value = zk::lookup(node, key);
    if (!value.is_valid() || value.is_none() || !zk::truthy(value))
        return nb::object();
    nb::str name = zk::trimmed_text(value);
    return PyUnicode_GetLength(name.ptr()) > 0 ? nb::object(name) : nb::object();
}

nb::object resolve_widget_command(nb::handle gui, nb::handle item) {
    zk::require_dict(item, "item");
    nb::object command = zk::lookup(item, "command");
    // A command that resolves to nothing does not end the search. An item with command {"type":
    // "nope"} and key "7" ends up pressing "7" when it has no usable action name.
    if (command.is_valid() && !command.is_none()) {
        nb::object cb = resolve_action_callback(gui, command);
        if (!cb.is_none())
            return cb;
    }
    if (nb::object name = node_name(item, "action"); name.is_valid()) {
        nb::object cb = resolve_action_callback(gui, name);
        if (!cb.is_none())
            return cb;
    }
    nb::object key = node_name(item, "key");
    if (!key.is_valid())
        return nb::none();
    // Read once here and bound as a Python bool, so the flag is fixed when the widget is built.
    bool flag = flag_param(item, "typewriter_on_result");
    return tk::callback(state("_press_command"), {gui, key, flag ? Py_True : Py_False});
}

// ---- top-level windows and engine invocation ----------------------------------------------------

void on_toplevel_destroy(nb::handle gui_held, nb::handle attr, nb::handle win_held, nb::handle event) {
    // The binding holds host and window weakly, so it keeps neither alive. If either is already
    // gone there is nothing left to clear.
    nb::object gui = tk::unweak(gui_held);
    nb::object win = tk::unweak(win_held);
    if (!gui.is_valid() || !win.is_valid())
        return;
    nb::object widget = tk::member(event, "widget");
    // A binding on a toplevel also fires for the widgets inside it. Without this test the
    // destruction of the label alone would clear the host's attribute while the window still
    // stands.
    if (widget.is_valid() && widget.ptr() == win.ptr())
        nb::setattr(gui, attr, nb::none());
}

void open_toplevel(nb::handle gui, nb::handle spec) {
    zk::require_dict(spec, "spec");
    nb::object action = nb::borrow(spec);
    nb::object title = text_param(action, "title", "窗口");
    nb::object label = text_param(action, "label", "");
    // Sizes are converted before any window exists, so a bad width or height raises without
    // leaving a half-built window behind.
    nb::object width = int_param(action, "width", 280);
    nb::object height = int_param(action, "height", 120);
    // The attribute name identifies the window: there is one live window per name, and actions
    // with different window_attr values can have theirs open side by side.
    nb::str attr = nb::borrow<nb::str>(text_param(action, "window_attr", "_sub_win"));

    nb::object tkinter = tk::tkinter();
    nb::object existing = tk::member(gui, attr);
    if (existing.is_valid() && !existing.is_none()) {
        // The member may name anything on the host; only a window of ours is reused.
        if (PyObject_IsInstance(existing.ptr(), tkinter.attr(zk::key("Wm")).ptr()) != 1)
            zk::raise_value_error({"window_attr ", zk::literal(attr), " names a host member that is not a window (", zk::type_text(existing), ")"});
        // The attribute may still hold a destroyed window, which Tk reports as not existing; a new
        // one is then built. A live window is only raised: its title, label and size stay, and the
        // open count does not change.
        if (zk::truthy(existing.attr(zk::key("winfo_exists"))())) {
            existing.attr(zk::key("lift"))();
            return;
        }
    }
    nb::object bg = nb::getattr(gui, zk::key("_bg"));
    nb::object win = tkinter.attr(zk::key("Toplevel"))(nb::arg("master") = nb::getattr(gui, zk::key("root")));
    win.attr(zk::key("title"))(tk::value(title));
    win.attr(zk::key("configure"))(nb::arg("bg") = tk::value(bg));
    // No window larger than X can draw, whatever size the action asks for.
    tk::hold_window(win);
    // Tk takes the size as one text, so the defaults give "280x120".
    win.attr(zk::key("geometry"))(tk::value(zk::text_form(width) + str_value("x") + zk::text_form(height)));
    nb::object lbl = tkinter.attr(zk::key("Label"))(win, nb::arg("text") = tk::value(label), nb::arg("bg") = tk::value(bg),
                                           nb::arg("font") = nb::getattr(gui, zk::key("font_btn")));
    lbl.attr(zk::key("pack"))(nb::arg("padx") = 24, nb::arg("pady") = 20);
    tk::fit(lbl);
    // Closing by the window manager destroys the window, which raises the Destroy event bound
    // below, and that clears the attribute.
    win.attr(zk::key("protocol"))("WM_DELETE_WINDOW", win.attr(zk::key("destroy")));
    nb::setattr(gui, attr, win);
    tk::bind(win, str_value("<Destroy>"),
             tk::callback(state("_on_toplevel_destroy"), {tk::weak(gui), attr, tk::weak(win)}));
    // Reached only for a newly created window.
    if (!tk::suppressed(gui))
        bump_count(gui, str_value("toplevel_opens"));
}

void run_engine_invoke(nb::handle gui, nb::handle spec) {
    zk::require_dict(spec, "spec");
    zk::sibling("action_driver").attr(zk::key("layout_execute_action"))(nb::getattr(gui, zk::key("engine")), spec);
}

// ---- menu bar ---------------------------------------------------------------------------------

nb::list default_menubar_items() {
    // Builds one leaf entry in the same shape a screen spec uses, so the default bar goes through
    // populate_menu like any other.
    auto command = [](const char *label, nb::dict action) {
        return make_map({{"label", str_value(label)}, {"action", action}});
    };
    return make_list({
        make_map({{"label", str_value("菜单（根）")},
                  {"children", make_list({command("演示：写入菜单记录",
                                                  make_map({{"type", str_value("set_component")}, {"key", str_value("menu_last")},
                                                            {"value", str_value("file:demo")}}))})}}),
        make_map({{"label", str_value("帮助")},
                  {"children", make_list({command("关于（消息框）",
                                                  make_map({{"type", str_value("messagebox")}, {"kind", str_value("info")},
                                                            {"title", str_value("菜单")}, {"text", str_value("来自根窗口菜单栏。")},
                                                            {"menu_tag", str_value("help:msg")}}))})}}),
    });
}

void populate_menu(nb::handle gui, nb::handle parent, nb::handle items) {
    zk::require_list(items, "items");
    nb::object menu_cls = tk::tkinter().attr(zk::key("Menu"));
    zk::for_each_item(items, [&](nb::handle item) {
        // Elements that are not maps are skipped, so one bad entry does not stop the rest of the
        // menu.
        if (!PyDict_Check(item.ptr()))
            return;
        // A true separator flag wins over everything else in the entry; its label, children and
        // action are not read.
        if (flag_param(item, "separator")) {
            parent.attr(zk::key("add_separator"))();
            return;
        }
        nb::object label = text_param(item, "label", "");
        nb::object children = zk::get_or(item, "children", nb::none());
        // An empty children list does not make a submenu; such an entry is treated as a plain
        // command.
        if (PyList_Check(children.ptr()) && PyList_Size(children.ptr()) > 0) {
            // The submenu is created as a child of the menu it hangs from, as Tk requires for
            // cascades. The recursive call below then fills it to any depth.
            nb::object sub = menu_cls(parent, nb::arg("tearoff") = flag_param(item, "tearoff"));
            parent.attr(zk::key("add_cascade"))(nb::arg("label") = tk::value(label), nb::arg("menu") = sub);
            populate_menu(gui, sub, children);
            return;
        }
        nb::object cb = resolve_action_callback(gui, zk::get_or(item, "action", nb::none()));
        // An entry whose action resolves to nothing still appears with its label, but selecting it
        // does nothing.
        if (cb.is_none())
            parent.attr(zk::key("add_command"))(nb::arg("label") = tk::value(label));
        else
            parent.attr(zk::key("add_command"))(nb::arg("label") = tk::value(label), nb::arg("command") = cb);
    });
}

void build_menubar(nb::handle gui, nb::handle spec) {
    zk::require_dict(spec, "spec");
    nb::object root = nb::getattr(gui, zk::key("root"));
    nb::object bar = tk::tkinter().attr(zk::key("Menu"))(root);
    root.attr(zk::key("config"))(nb::arg("menu") = bar);
    nb::object items = zk::get_or(spec, "items", nb::none());
    // Missing, non-list and empty items all lead to the default bar. A list that holds only
    // unusable elements does not, and gives an empty bar.
    if (!PyList_Check(items.ptr()) || PyList_Size(items.ptr()) == 0)
        items = default_menubar_items();
    populate_menu(gui, bar, items);
}

}  // namespace

// Public names, in this order: LEGACY_WIDGET_ACTIONS; merged_actions,
// resolve_action_spec, resolve_action_callback, resolve_widget_command;
// _open_toplevel, _run_engine_invoke; build_menubar, _default_menubar_items,
// _populate_menu; then the callback bodies _run_action, _press_command and
// _on_toplevel_destroy.
NB_MODULE(command_wiring, m) {
    // Built once when the module loads; resolve_action_spec reads it back through this attribute.
    m.attr(zk::key("LEGACY_WIDGET_ACTIONS")) = legacy_actions();

    // The none() marks let None through the binding layer, so the function's own check reports it
    // rather than a failed overload match.
    m.def("merged_actions", &merged_actions, nb::arg("layout").none(),
          "Named actions of the screen spec: ui.actions, then the names of tk.actions not taken yet.");
    m.def("resolve_action_spec", &resolve_action_spec, nb::arg("gui").none(), nb::arg("spec").none(),
          "The action map an action spec stands for, or None.");
    m.def("resolve_action_callback", &resolve_action_callback, nb::arg("gui").none(), nb::arg("spec").none(),
          "The callback of an action spec (one optional event argument), or None.");
    m.def("resolve_widget_command", &resolve_widget_command, nb::arg("gui").none(), nb::arg("item").none(),
          "A widget's command from its command, action name or engine key, in that order; or None.");

    m.def("_open_toplevel", &open_toplevel, nb::arg("gui").none(), nb::arg("spec").none());
    m.def("_run_engine_invoke", &run_engine_invoke, nb::arg("gui").none(), nb::arg("spec").none());

    m.def("build_menubar", &build_menubar, nb::arg("gui").none(), nb::arg("spec").none(),
          "Gives the root window a menu bar from the block's items, else the default bar.");
    m.def("_default_menubar_items", &default_menubar_items);
    m.def("_populate_menu", &populate_menu, nb::arg("gui").none(), nb::arg("parent").none(), nb::arg("items").none());

    // The event defaults to None so that one callback serves both commands, which Tk calls without
    // arguments, and bindings, which pass an event.
    m.def("_run_action", &run_action, nb::arg("kind"), nb::arg("gui").none(), nb::arg("params").none(),
          nb::arg("action").none(), nb::arg("event").none() = nb::none());
    m.def("_press_command", &press_command, nb::arg("gui").none(), nb::arg("key").none(), nb::arg("typewriter").none());
    // The first three arguments are bound when the window is opened and Tk supplies the event
    // last, so this order must match the list in open_toplevel.
    m.def("_on_toplevel_destroy", &on_toplevel_destroy, nb::arg("gui").none(), nb::arg("window_attr").none(),
          nb::arg("window").none(), nb::arg("event").none());
}
