// Entries (bound to a string variable) and text widgets (reporting their whole
// content through the <<Modified>> event).
#include "native.h"


namespace leaf {

namespace {

// Writes the whole content of a text widget under its component key.
void text_trace(nb::handle gui, nb::handle text, nb::handle key) {
    if (zk::tk::suppressed(gui))
        return;
    nb::object content;
    // A destroyed widget has nothing to report.
    if (!zk::tk::skip_tcl_errors([&] { content = text.attr("get")("1.0", "end-1c"); }))
        return;
    nb::dict values;
    values[key] = content;
    locked_merge(gui, values);
}

// <<Modified>> handler of a bound text widget. Tk raises the event only when the
// modified flag changes, so the flag is cleared at each report: every later edit
// raises the event again. The event the clearing raises finds the flag clear.
void text_modified(nb::handle gui, nb::handle text, nb::handle key, nb::args) {
    if (!zk::truthy(text.attr("edit_modified")()))
        return;
    text.attr("edit_modified")(false);
    text_trace(gui, text, key);
}

}  // namespace

bool build_entry(Native &n) {
    nb::object initial = zk::text_form(initial_value(n, zk::key("")));
    nb::object var = new_var("StringVar", n.parent, initial);
    if (n.has_ck()) {
        register_var(n, n.ck, var);
        if (zk::is_text(n.ck, "entry"))
            nb::setattr(n.gui, "var_entry", var);
    }
    Options opts;
    opts.set("textvariable", var).set("width", whole_or(n.pr, "width", 40));
    nb::object entry;
    if (n.type_name == "tk.Entry") {
        nb::object relief = zk::lookup(n.pr, "relief");
        opts.set("font", font_of(n))
            .set("bg", option_text(n.pr, "bg", n.bg))
            .set("fg", option_text(n.pr, "fg", n.fg))
            .set("insertbackground", option_text(n.pr, "insertbackground", n.fg))
            .set("relief", relief_of(relief))
            .converted(n.cp, {"width", "height", "font", "bg", "fg", "relief", "cursor", "text", "insertbackground",
                              "default"});
        entry = opts.create(zk::tk::tkinter().attr(zk::key("Entry")), n.parent);
    } else {
        entry = opts.converted(n.cp, {"width"}).create(zk::tk::ttk().attr(zk::key("Entry")), n.parent);
    }
    keep_var(entry, var);
    if (n.has_ck()) {
        register_var(n, n.ck, var, entry);
        trace_var(n, n.ck, var);
    }
    finalize_default(n, entry, "left", 2);
    return true;
}

bool build_text(Native &n) {
    nb::object state = text_or(n.pr, "state", "normal").attr("lower")();
    nb::object wrap = nb::borrow(zk::lookup(n.cp, "wrap"));
    nb::object text = Options()
                          .set("height", whole_or(n.pr, "height", 8))
                          .set("width", whole_or(n.pr, "width", 40))
                          .set("font", font_of(n))
                          .set("wrap", wrap.is_valid() && !wrap.is_none() ? wrap : nb::object(zk::make_str("word")))
                          .set("bg", option_text(n.pr, "bg", n.bg))
                          .set("fg", option_text(n.pr, "fg", n.fg))
                          // props `text` is the initial content, no option of a text widget
                          .converted(n.cp, {"height", "width", "wrap", "bg", "fg", "font", "state", "text"})
                          .create(zk::tk::tkinter().attr("Text"), n.parent);

    nb::object initial = nb::borrow(zk::lookup(n.pr, "text"));
    if (!initial.is_valid() && n.has_ck())
        initial = nb::borrow(zk::lookup(n.comp, n.ck));
    nb::str content = initial.is_valid() ? zk::text_form(initial) : zk::make_str("");
    if (PyUnicode_GetLength(content.ptr()) > 0) {
        text.attr("insert")("1.0", zk::tk::value(content));
        // The initial text is no edit: with the flag clear, the first edit
        // raises <<Modified>>, and the insert's own queued event reports nothing.
        text.attr("edit_modified")(false);
    }
    if (zk::is_text(state, "disabled") || zk::is_text(state, "readonly"))
        text.attr("configure")(nb::arg("state") = "disabled");

    if (n.has_ck()) {
        nb::object texts = host_map(n.gui, "_text_widgets");
        if (PyObject_SetItem(texts.ptr(), n.ck.ptr(), text.ptr()) < 0)
            zk::rethrow();
        zk::tk::note_registration(n.gui, "_text_widgets", n.ck, text);
        nb::object handler = zk::tk::callback(nb::cpp_function(&text_modified, nb::name("_text_modified")),
                                              {n.gui, text, n.ck});
        zk::tk::bind(text, zk::make_str("<<Modified>>"), handler);
    }
    finalize(n, text);
    return true;
}

}  // namespace leaf
