// Frames, labels, messages and buttons.
#include "native.h"


namespace leaf {

namespace {

using zk::tk::tkinter;
using zk::tk::ttk;

// The entry of a map when it counts as true, else the fallback.
nb::object entry_or(nb::handle map, zk::KeyName key, nb::handle fallback) {
    nb::object value = nb::borrow(zk::lookup(map, key.handle()));
    return value.is_valid() && zk::truthy(value) ? value : nb::borrow(fallback);
}

// The name of the Tk variable a label shows (props `textvariable`, stripped and
// lower-cased) when it is one of the short ASCII words the label knows; empty
// otherwise. An exact str is lower-cased as str.lower does; any other text
// through its own lower().
std::string_view shown_variable(nb::handle pr, char (&buffer)[kLongestWord], nb::object &held) {
    nb::object given = zk::lookup(pr, "textvariable");
    if (zk::is_empty(given))
        return {};
    nb::str name = zk::trimmed_text(zk::text_form(given));
    std::string_view word;
    if (PyUnicode_CheckExact(name.ptr()))
        return lowered_word(name, "lower", buffer, word) ? word : std::string_view();
    held = name.attr(zk::key("lower"))();
    return zk::utf8_view(held);
}

}  // namespace

// A label bound to a component key is written at every snapshot application,
// and a short text then asks Tk nothing about its size (tk::fit_text) while
// only its text can make it large. Its `configure` and `config` are a small
// callable that drops that mark at a change of any other option: it holds the
// label weakly and tkinter's own configure, which it calls with the label
// first. No Tcl trace slows the label's configure.
namespace {

struct NotedConfigure {
    PyObject_HEAD
    PyObject *label, *configure;
};

void noted_dealloc(PyObject *self) {
    auto *n = reinterpret_cast<NotedConfigure *>(self);
    Py_XDECREF(n->label);
    Py_XDECREF(n->configure);
    PyTypeObject *type = Py_TYPE(self);
    PyObject_Free(self);
    Py_DECREF(type);
}

// Whether a configure sets nothing but the text.
bool only_text(PyObject *args, PyObject *kwargs) {
    if (PyTuple_Size(args) != 0 || !kwargs || PyDict_Size(kwargs) != 1)
        return false;
    return PyDict_GetItem(kwargs, zk::key("text").ptr()) != nullptr;
}

PyObject *noted_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    auto *n = reinterpret_cast<NotedConfigure *>(self);
    try {
        nb::object label = zk::tk::unweak(n->label);
        if (!label.is_valid())
            Py_RETURN_NONE;
        if (!only_text(args, kwargs))  // the size may now follow more than the text
            zk::tk::unmark_sized_by_text(label);
        Py_ssize_t count = PyTuple_Size(args);
        nb::object call_args = zk::checked(PyTuple_New(count + 1));
        PyTuple_SetItem(call_args.ptr(), 0, label.release().ptr());
        for (Py_ssize_t i = 0; i < count; ++i)
            PyTuple_SetItem(call_args.ptr(), i + 1, Py_NewRef(PyTuple_GetItem(args, i)));
        return PyObject_Call(n->configure, call_args.ptr(), kwargs);
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
}

PyType_Slot noted_slots[] = {
    {Py_tp_call, (void *) noted_call},
    {Py_tp_dealloc, (void *) noted_dealloc},
    {Py_tp_doc, (void *) "configure of a label bound to a component key"},
    {0, nullptr},
};

PyType_Spec noted_spec = {"zornkit.leaf_widget_builders.NotedConfigure", sizeof(NotedConfigure), 0,
                          Py_TPFLAGS_DEFAULT, noted_slots};

void note_configures(nb::handle label) {
    nb::object type = zk::module_attr("zornkit.leaf_widget_builders", "_NotedConfigure");
    nb::object configure = zk::checked(PyType_GenericAlloc((PyTypeObject *) type.ptr(), 0));
    auto *n = reinterpret_cast<NotedConfigure *>(configure.ptr());
    n->label = zk::tk::weak(label).release().ptr();
    n->configure = nb::object(tkinter().attr(zk::key("Label")).attr(zk::key("configure"))).release().ptr();
    nb::setattr(label, "configure", configure);
    nb::setattr(label, "config", configure);
    // fit_node marks the label sized by its text (tk_fit).
    nb::setattr(label, "_zorn_noted", nb::bool_(true));
}

}  // namespace

nb::object noted_configure_type() { return zk::checked(PyType_FromSpec(&noted_spec)); }

bool build_frame(Native &n) {
    nb::object frame_bg = option_text(n.pr, "bg", n.bg);
    nb::object frame = n.type_name == "ttk.Frame"
                           ? ttk().attr(zk::key("Frame"))(n.parent)
                           : Options().set("bg", frame_bg).create(tkinter().attr(zk::key("Frame")), n.parent);
    nb::object height = zk::lookup(n.pr, "height");
    if (height.ptr()) {
        nb::object whole = zk::to_int_finite(nb::borrow(height));
        frame.attr(zk::key("configure"))(nb::arg("height") = zk::tk::option_value(zk::key("height"), whole));
        // The frame keeps its height instead of shrinking to its children.
        frame.attr(zk::key("pack_propagate"))(false);
    }
    finalize(n, frame);
    for_each_child(n, [&](nb::handle child) { mount_child(n, frame, child); });
    return true;
}

bool build_tk_label(Native &n) {
    Options opts;
    opts.set("bg", option_text(n.pr, "bg", n.bg)).set("fg", option_text(n.pr, "fg", n.fg)).set("font", font_of(n));
    char buffer[kLongestWord];
    nb::object held;
    std::string_view variable = shown_variable(n.pr, buffer, held);
    if (variable == "expression") {
        opts.set("textvariable", nb::getattr(n.gui, zk::key("expression_var")));
    } else if (variable == "display") {
        opts.set("textvariable", nb::getattr(n.gui, zk::key("display_var")));
    } else {
        // Taken once: later values reach the label through the label registry.
        nb::object source = nb::borrow(zk::lookup(n.pr, "text"));
        if (!source.is_valid() && n.has_ck())
            source = nb::borrow(zk::lookup(n.comp, n.ck));
        opts.set("text", source.is_valid() ? nb::handle(zk::text_form(source)) : zk::key(""));
    }
    opts.converted(n.cp, {"text", "bg", "fg", "font", "textvariable"});
    nb::object label = opts.create(tkinter().attr(zk::key("Label")), n.parent);

    nb::object role = zk::lookup(n.pr, "chrome_role");
    if (!zk::is_empty(role) && zk::is_text(zk::text_form(role), "step_cell"))
        nb::setattr(label, "_zorn_chrome_step", nb::bool_(true));
    if (n.has_ck()) {
        nb::object labels = host_map(n.gui, "_label_widgets");
        if (PyObject_SetItem(labels.ptr(), n.ck.ptr(), label.ptr()) < 0)
            zk::rethrow();
        zk::tk::note_registration(n.gui, "_label_widgets", n.ck, label);
        note_configures(label);
    }
    finalize_default(n, label, "left", 2);
    return true;
}

bool build_ttk_label(Native &n) {
    nb::object label = Options()
                           .set("text", text_or(n.pr, "text", ""))
                           .converted(n.cp, {"text"})
                           .create(ttk().attr(zk::key("Label")), n.parent);
    finalize_default(n, label, "left", 2);
    return true;
}

bool build_message(Native &n) {
    nb::object message = Options()
                             .set("text", text_or(n.pr, "text", ""))
                             .set("bg", n.bg)
                             .set("fg", n.fg)
                             .set("width", whole_or(n.pr, "width", 480))
                             .set("font", n.font)
                             .converted_over(n.cp, {"text", "width"}, {"bg", "fg", "font"})
                             .create(tkinter().attr(zk::key("Message")), n.parent);
    finalize(n, message);
    return true;
}

bool build_tk_button(Native &n) {
    nb::object design = nb::getattr(n.gui, zk::key("_design"));
    nb::str variant = zk::text_unless_empty(zk::lookup(n.pr, "variant"), zk::key("default"));
    nb::object style = zk::call_method(design, "button_style", variant, n.pr);
    nb::str node_key = zk::trimmed_text(zk::text_unless_empty(zk::lookup(n.item, "key"), zk::key("")));
    nb::object fallback = text_or(n.pr, "text", node_key);
    nb::object caption = zk::call_method(design, "button_text", n.pr, fallback);
    nb::object command = wiring("resolve_widget_command")(n.gui, n.item);
    for (nb::handle colour : {zk::key("bg"), zk::key("fg")}) {
        nb::object given = zk::lookup(n.pr, colour);
        if (!zk::is_empty(given) && PyObject_SetItem(style.ptr(), colour.ptr(), zk::text_form(given).ptr()) < 0)
            zk::rethrow();
    }
    nb::object style_fg = entry_or(style, "fg", nb::handle());
    nb::object fg = style_fg.is_valid() ? style_fg : n.fg;
    nb::object relief = zk::lookup(n.pr, "relief");
    Options opts;
    opts.set("text", caption)
        .set("command", command)
        .set("font", font_of(n))
        .set("bg", entry_or(style, "bg", n.bg))
        .set("fg", fg)
        .set("activebackground", entry_or(style, "activebackground", zk::key("#c4c4c4")))
        .set("activeforeground", entry_or(style, "activeforeground", fg))
        .set("relief", relief_of(relief))
        .set("bd", whole_or(n.pr, "bd", 0))
        .set("highlightthickness", whole_or(n.pr, "highlightthickness", 0))
        .set("padx", whole_or(n.pr, "padx", 0));
    opts.converted(n.cp, {"text", "font", "bg", "fg", "activebackground", "activeforeground", "relief", "bd",
                          "highlightthickness", "padx", "cursor", "command"});
    nb::object cursor = zk::lookup(n.pr, "cursor");
    if (!zk::is_empty(cursor))
        opts.set("cursor", zk::text_form(cursor));
    nb::object button = opts.create(tkinter().attr(zk::key("Button")), n.parent);
    n.assembly("_apply_button_icon")(n.gui, button, n.pr, caption);
    finalize(n, button);
    return true;
}

bool build_ttk_button(Native &n) {
    nb::object command = wiring("resolve_widget_command")(n.gui, n.item);
    nb::object button = Options()
                            .set("text", text_or(n.pr, "text", ""))
                            .set("command", command)
                            .converted(n.cp, {"text", "command"})
                            .create(ttk().attr(zk::key("Button")), n.parent);
    finalize(n, button);
    return true;
}

}  // namespace leaf
