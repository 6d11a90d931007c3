// zornkit.bar_builders: the chrome blocks of the main window (header, step bar,
// display strip, toolbar). A block is one Tk frame whose content is the block
// spec's `widgets` list, or, without one, the nodes expanded from the older flat
// fields of its kind.
#include "core/core.h"
#include "guidoc/shell_doc.h"
#include "core/tk_glue.h"

namespace nb = nanobind;
using namespace nb::literals;
using zk::bool_value;
using zk::guidoc::doc_get;
using zk::int_value;
using zk::make_list;
using zk::make_map;
using zk::str_value;

namespace {

// The Chinese UI face the legacy chrome uses when the spec names no scale entry.
constexpr const char *kUiFace = "微软雅黑";

// Gives Tk's font description as a tuple of family and size. A style adds a third item, and
// without one the tuple has just two items, not a None in third place.
nb::object font_tuple(const char *family, long size, const char *style = nullptr) {
    if (style)
        return nb::make_tuple(str_value(family), int_value(size), str_value(style));
    return nb::make_tuple(str_value(family), int_value(size));
}

// The fallback goes through text_form as well, so the result is text whichever of the two is used,
// for example when a colour comes from a gui attribute.
nb::object text_of(nb::handle spec, const char *key, nb::handle fallback) {
    return zk::text_form(doc_get(spec, key, fallback));
}
nb::object text_of(nb::handle spec, const char *key, const char *fallback) { return text_of(spec, key, str_value(fallback)); }

// Goes by Python truthiness, so 1 or a non-empty string switches an option on just as True does.
bool flag(nb::handle spec, const char *key) { return zk::truthy(doc_get(spec, key)); }

// Only describes the placement: the result is the plain map stored under a node's "layout", and no
// Tk call happens here.
nb::dict pack(std::initializer_list<zk::Entry> entries) { return make_map(entries); }

}  // namespace

// ---- font lookup ----------------------------------------------------------------

nb::object font(nb::handle gui, nb::handle scale, nb::handle fallback) {
    // Looks up gui._layout's typography.scale[scale]. A scale that is not a string raises, whereas
    // layout data of the wrong shape leads quietly to the fallback.
    zk::require_str(scale, "scale");
    // Checked before the lookup, so a wrong default raises even when the scale entry exists and
    // the default would not be used.
    if (!PyTuple_Check(fallback.ptr()))
        zk::raise_arg_type("default", "a tuple", fallback);
    // A gui without _layout counts as one with an empty layout and so ends at the fallback.
    nb::object layout = zk::optional_attr(gui, "_layout");
    if (!layout.is_valid())
        layout = nb::dict();
    nb::object typography = zk::guidoc::doc_map(layout, "typography");
    nb::object scales = doc_get(typography, "scale");
    if (!PyDict_Check(scales.ptr()))
        return nb::borrow(fallback);
    nb::object found = zk::lookup(scales, scale);
    nb::object entry = nb::borrow(found);
    // A non-empty list or tuple is accepted and returned as a tuple: ["Arial", 12] becomes
    // ("Arial", 12). A plain string, a number or an empty list goes on to the fallback. The items
    // themselves are not checked here.
    if (entry.is_valid() && (PyList_Check(entry.ptr()) || PyTuple_Check(entry.ptr())) && PyObject_Length(entry.ptr()) > 0)
        return zk::checked(PySequence_Tuple(entry.ptr()));
    return nb::borrow(fallback);
}

namespace {

// The block key's font when truthy, else the scale lookup with its default.
nb::object block_font(nb::handle gui, nb::handle spec, const char *key, const char *scale, nb::object fallback) {
    // A font given in the block is returned as it stands, with no conversion to a tuple; an empty
    // one counts as not given and lets the typography scale decide.
    nb::object given = doc_get(spec, key);
    if (zk::truthy(given))
        return given;
    return font(gui, str_value(scale), fallback);
}

}  // namespace

// ---- legacy expansions ------------------------------------------------------------

nb::list expand_header_widgets(nb::handle gui, nb::handle hdr) {
    // Returns widget descriptions and creates nothing in Tk. The tree is an outer frame holding a
    // row and, if asked for, an accent line; the row holds the group of emoji, title and subtitle
    // on the left and the optional badge on the right.
    zk::require_dict(hdr, "hdr");
    // The gui colours are read as arguments before text_of looks at the block, so gui must have
    // _bg, _main_fg and _mem_fg even when hdr sets all three colours itself.
    nb::object bg = text_of(hdr, "bg", gui.attr(zk::key("_bg")));
    nb::object fg = text_of(hdr, "fg", gui.attr(zk::key("_main_fg")));
    nb::object fg_muted = text_of(hdr, "fg_muted", gui.attr(zk::key("_mem_fg")));
    nb::object title_font = block_font(gui, hdr, "title_font", "title", font_tuple(kUiFace, 18, "bold"));
    nb::object subtitle_font = block_font(gui, hdr, "subtitle_font", "body", font_tuple(kUiFace, 9));

    nb::list group;
    nb::object emoji = doc_get(hdr, "emoji");
    if (zk::truthy(emoji)) {
        // The size is read only when there is an emoji. The padx pair below is left and right, so
        // 0 and 10 leave a gap between emoji and title but none at the outer edge.
        nb::object size = zk::guidoc::doc_int(hdr, "emoji_size", 28);
        group.append(make_map({{"widget", str_value("tk.Label")},
                               {"layout", pack({{"side", str_value("left")}, {"padx", make_list({int_value(0), int_value(10)})}})},
                               {"props", make_map({{"text", zk::text_form(emoji)},
                                                   {"font", nb::make_tuple(str_value("Segoe UI Emoji"), size)},
                                                   {"bg", bg}})}}));
    }

    nb::object title = doc_get(hdr, "title");
    nb::object title_text;
    if (zk::truthy(title)) {
        title_text = zk::text_form(title);
    } else {
        // An empty title counts as missing and gives way to the layout's title_bar. On this path
        // gui._layout must exist, unlike in font(), which tolerates its absence.
        nb::object title_bar = doc_get(gui.attr(zk::key("_layout")), "title_bar");
        title_text = zk::truthy(title_bar) ? nb::object(zk::text_form(title_bar)) : str_value("");
    }
    // The title label is added in every case, with empty text when neither the block nor the
    // layout names a title.
    group.append(make_map({{"widget", str_value("tk.Label")},
                           {"layout", pack({{"side", str_value("left")}})},
                           {"props", make_map({{"text", title_text}, {"font", title_font}, {"fg", fg}, {"bg", bg}})}}));

    nb::object subtitle = doc_get(hdr, "subtitle");
    // The port line is built only while the subtitle is None. An empty string is not None, so it
    // keeps the port line out, and the truth test further down then drops the label altogether.
    // With subtitle_from_port set and port 9000, the text ends in 9000; with no port in the server
    // map it ends in 8767.
    if (subtitle.is_none() && flag(hdr, "subtitle_from_port")) {
        nb::object server = zk::guidoc::doc_map(gui.attr(zk::key("_layout")), "server");
        nb::object port = zk::to_int_finite(doc_get(server, "port", int_value(8767)));
        subtitle = zk::concat(str_value("HTTP API版 · 端口 "), zk::text_form(port));
    }
    if (zk::truthy(subtitle))
        group.append(make_map({{"widget", str_value("tk.Label")},
                               {"layout", pack({{"side", str_value("left")}, {"padx", int_value(10)}})},
                               {"props", make_map({{"text", zk::text_form(subtitle)},
                                                   {"font", subtitle_font},
                                                   {"fg", fg_muted},
                                                   {"bg", bg}})}}));

    nb::list row_children;
    row_children.append(make_map({{"widget", str_value("layout.frame")},
                                  {"layout", pack({{"side", str_value("left")}, {"padx", zk::guidoc::doc_int(hdr, "title_padx", 20)}})},
                                  {"props", make_map({{"bg", bg}})},
                                  {"children", group}}));
    // The badge is a sibling of the title group, not a member, which is what lets it pack against
    // the right edge of the whole row. Its own fields are read only when the flag is on.
    if (flag(hdr, "show_api_badge"))
        row_children.append(make_map(
            {{"widget", str_value("tk.Label")},
             {"layout", pack({{"side", str_value("right")}, {"padx", zk::guidoc::doc_int(hdr, "api_badge_padx", 15)}})},
             {"props", make_map({{"text", text_of(hdr, "api_badge_text", "● API")},
                                 {"font", block_font(gui, hdr, "api_badge_font", "section", font_tuple(kUiFace, 10))},
                                 {"fg", text_of(hdr, "api_badge_fg", "#00d9a5")},
                                 {"bg", bg}})}}));

    nb::list outer_children;
    outer_children.append(make_map({{"widget", str_value("layout.frame")},
                                    {"layout", pack({{"side", str_value("top")}, {"fill", str_value("x")}, {"expand", bool_value(true)}})},
                                    {"props", make_map({{"bg", bg}})},
                                    {"children", row_children}}));
    // The accent line is a frame without children, so its height option alone makes it visible. It
    // sits beside the row in the outer frame and therefore spans the full width below title and
    // badge.
    if (flag(hdr, "accent_bar"))
        outer_children.append(make_map({{"widget", str_value("layout.frame")},
                                        {"layout", pack({{"side", str_value("bottom")}, {"fill", str_value("x")}})},
                                        {"props", make_map({{"bg", text_of(hdr, "accent_color", "#e94560")},
                                                            {"height", zk::guidoc::doc_int(hdr, "accent_height", 3)}})}}));
    // The single outer frame is wrapped in a list so that the result has the same form as a spec's
    // own `widgets` list and can be mounted the same way.
    return make_list({make_map({{"widget", str_value("layout.frame")},
                                {"layout", pack({{"fill", str_value("both")}, {"expand", bool_value(true)}})},
                                {"props", make_map({{"bg", bg}})},
                                {"children", outer_children}})});
}

nb::list expand_step_bar_widgets(nb::handle gui, nb::handle sb) {
    zk::require_dict(sb, "sb");
    nb::object bg = text_of(sb, "bg", "#1E1E2E");
    nb::object fg_idle = text_of(sb, "fg_idle", "#666666");
    nb::object cell_font = font(gui, str_value("body"), font_tuple(kUiFace, 9));
    nb::list cells;
    nb::object steps = doc_get(sb, "steps");
    if (zk::truthy(steps)) {
        // Read at the first usable step and then shared by the later cells, so cell_padx is not
        // looked at when no step is a map.
        nb::object cell_padx;
        zk::for_each_item(steps, [&](nb::handle step) {
            // Entries that are not maps are passed over without an error: ["a", {"text": "b"}]
            // gives one cell.
            if (!PyDict_Check(step.ptr()))
                return;
            if (!cell_padx.is_valid())
                cell_padx = zk::guidoc::doc_int(sb, "cell_padx", 2);
            // Each label starts in the idle colour; nothing here marks a current step. It expands
            // without filling, which centres it in its cell.
            nb::dict label = make_map({{"widget", str_value("tk.Label")},
                                       {"layout", pack({{"expand", bool_value(true)}})},
                                       {"props", make_map({{"text", text_of(step, "text", "")},
                                                           {"font", cell_font},
                                                           {"fg", fg_idle},
                                                           {"bg", bg},
                                                           {"justify", str_value("center")},
                                                           {"chrome_role", str_value("step_cell")}})}});
            // As each cell has expand set, Tk divides the spare width of the bar equally among
            // them. Cells with longer text can still end up wider, since only the spare part is
            // divided.
            cells.append(make_map({{"widget", str_value("layout.frame")},
                                   {"layout", pack({{"side", str_value("left")},
                                                    {"expand", bool_value(true)},
                                                    {"fill", str_value("both")},
                                                    {"padx", cell_padx}})},
                                   {"props", make_map({{"bg", bg}})},
                                   {"children", make_list({label})}}));
        });
    }
    return make_list({make_map({{"widget", str_value("layout.frame")},
                                {"layout", pack({{"fill", str_value("both")}, {"expand", bool_value(true)}})},
                                {"props", make_map({{"bg", bg}})},
                                {"children", cells}}),
                      make_map({{"widget", str_value("layout.frame")},
                                {"layout", pack({{"side", str_value("bottom")}, {"fill", str_value("x")}})},
                                {"props", make_map({{"bg", text_of(sb, "border", "#2D2D3D")}, {"height", int_value(2)}})}})});
}

namespace {

// One display label: its spec's layout when truthy, else the default; fixed
// props, then anchor, padx and pady copied from the spec's props.
nb::dict display_label(nb::handle ds, const char *key, const char *variable, nb::handle bg, nb::handle fg,
                       nb::handle font_value, nb::object default_layout) {
    // A label without an entry in ds is still built, from the defaults. Only three of the spec's
    // props are taken over, so colours or a font given there have no effect.
    nb::object spec = zk::guidoc::doc_map(ds, key);
    nb::object extra = zk::guidoc::doc_map(spec, "props");
    nb::object layout = doc_get(spec, "layout");
    // The node carries just the variable's name as a string, not a Tk variable object.
    nb::dict props = make_map({{"textvariable", str_value(variable)},
                               {"bg", nb::borrow(bg)},
                               {"fg", nb::borrow(fg)},
                               {"font", nb::borrow(font_value)}});
    for (const char *copied : {"anchor", "padx", "pady"}) {
        // The null default tells an absent key from a falsy value: padx 0 is copied, while a
        // missing padx leaves the prop out.
        nb::object value = doc_get(extra, copied, nb::handle());
        if (value.is_valid())
            zk::put(props, copied, value);
    }
    // A given layout replaces the default as a whole and is not merged with it: {"anchor": "w"}
    // also loses the default padx and pady.
    return make_map({{"widget", str_value("tk.Label")},
                     {"layout", zk::truthy(layout) ? layout : default_layout},
                     {"props", props}});
}

// The elevation map's entry when it has the key, else the fallback.
nb::object first_of(nb::handle elevation, const char *key, nb::object fallback) {
    nb::object value = doc_get(elevation, key, nb::handle());
    return value.is_valid() ? value : fallback;
}

}  // namespace

nb::list expand_display_strip_widgets(nb::handle gui, nb::handle ds) {
    zk::require_dict(ds, "ds");
    // These attributes are read up front, so gui needs all of them even where the elevation map
    // supplies the value in the end.
    nb::object display_bg = gui.attr(zk::key("_display_bg"));
    nb::object display_border = gui.attr(zk::key("_display_border"));
    nb::object expr_fg = gui.attr(zk::key("_expr_fg"));
    nb::object main_fg = gui.attr(zk::key("_main_fg"));
    nb::object font_expr = gui.attr(zk::key("font_expr"));
    nb::object font_display = gui.attr(zk::key("font_display"));
    nb::object level = zk::guidoc::doc_int(ds, "elevation", 0);
    // The map returned for this level takes precedence over the block. For the highlight settings
    // the order is elevation, then ds, then the default: with no highlightthickness in the
    // elevation map, a 3 in ds gives 3, and with neither it is 1. The background goes straight
    // from the elevation map to gui._display_bg.
    nb::object elevation = gui.attr(zk::key("_design")).attr(zk::key("frame_elevation"))(level);

    nb::object bg = zk::text_form(first_of(elevation, "bg", display_bg));
    nb::object thickness = zk::to_int_finite(
        first_of(elevation, "highlightthickness", doc_get(ds, "highlightthickness", int_value(1))));
    nb::object border = zk::text_form(
        first_of(elevation, "highlightbackground", doc_get(ds, "highlightbackground", display_border)));

    // The pady pairs are top and bottom: 8 and 0 here, 0 and 12 for the main label. The outer
    // margins are thus kept while the two lines get no padding between them.
    nb::dict expression = display_label(
        ds, "expression_label", "expression", bg, expr_fg, font_expr,
        pack({{"anchor", str_value("e")}, {"padx", int_value(16)}, {"pady", make_list({int_value(8), int_value(0)})}}));
    nb::dict main = display_label(ds, "main_label", "display", bg, main_fg, font_display,
                                  pack({{"anchor", str_value("e")}, {"padx", int_value(16)}, {"pady", make_list({int_value(0), int_value(12)})}}));
    return make_list({make_map({{"widget", str_value("layout.frame")},
                                {"layout", pack({{"fill", str_value("both")}, {"expand", bool_value(true)}})},
                                {"props", make_map({{"bg", bg},
                                                    {"highlightthickness", thickness},
                                                    {"highlightbackground", border}})},
                                {"children", make_list({expression, main})}})});
}

// The result depends on tb alone. Missing or empty buttons give an empty list, and entries that
// are not maps are left out.
nb::list expand_toolbar_widgets(nb::handle /*gui*/, nb::handle tb) {
    zk::require_dict(tb, "tb");
    nb::list nodes;
    nb::object buttons = doc_get(tb, "buttons");
    if (!zk::truthy(buttons))
        return nodes;
    zk::for_each_item(buttons, [&](nb::handle entry) {
        if (!PyDict_Check(entry.ptr()))
            return;
        nb::object layout = doc_get(entry, "layout");
        nb::object given_props = doc_get(entry, "props");
        // The text is written into a new dict, which keeps the spec's own props unchanged when the
        // same spec is expanded again.
        nb::dict props = zk::truthy(given_props) ? zk::new_dict(given_props) : nb::dict();
        // A text on the entry itself wins over one inside props; without it, the text in props
        // stays. An empty string is still a value and blanks the button.
        nb::object text = doc_get(entry, "text", nb::handle());
        if (text.is_valid())
            zk::put(props, "text", zk::text_form(text));
        nb::dict node = make_map(
            {{"widget", str_value("tk.Button")},
             {"key", text_of(entry, "key", "")},
             {"layout", zk::truthy(layout) ? layout
                                           : nb::object(pack({{"side", str_value("left")}, {"padx", int_value(2)}, {"pady", int_value(2)}}))},
             {"props", props}});
        if (flag(entry, "typewriter_on_result"))
            zk::put(node, "typewriter_on_result", bool_value(true));
        // Both may be present and both are then copied, in the form the spec gives them. An empty
        // value, such as {}, leaves the key out of the node.
        for (const char *key : {"action", "command"}) {
            nb::object value = doc_get(entry, key);
            if (zk::truthy(value))
                zk::put(node, key, value);
        }
        nodes.append(node);
    });
    return nodes;
}

// ---- block builders ---------------------------------------------------------------

void collect_step_labels(nb::handle gui, nb::handle root) {
    // The test is against tkinter.Label, so its subclasses count, while a ttk.Label does not,
    // being a separate class.
    nb::object label_class = zk::tk::tkinter().attr(zk::key("Label"));
    nb::list found;
    // A lambda cannot refer to itself by name, so the walk receives itself as its first argument
    // and passes itself on to each child.
    auto walk = [&](auto &self, nb::handle widget) -> void {
        // The guard is held for the whole of each nested call, so it counts the depth of the
        // widget tree, not the number of widgets.
        zk::RecursionGuard guard(" while collecting step labels");
        int is_label = PyObject_IsInstance(widget.ptr(), label_class.ptr());
        // A negative result means that the test raised a Python error, which has to be passed on
        // before the value is used as a truth value.
        if (is_label < 0)
            zk::rethrow();
        if (is_label) {
            // Ordinary labels lack this attribute, so a missing mark means "not a step cell" and
            // is no error.
            nb::object mark = zk::optional_attr(widget, "_zorn_chrome_step");
            if (mark.is_valid() && zk::truthy(mark))
                found.append(widget);
        }
        nb::object children = widget.attr(zk::key("winfo_children"))();
        zk::for_each_item(children, [&](nb::handle child) { self(self, child); });
    };
    walk(walk, root);
    // Assigned only after the whole walk, so a failing walk leaves the former list in place. A
    // walk that finds nothing stores an empty list, which drops the labels of an earlier bar.
    gui.attr(zk::key("_step_labels")) = found;
}

namespace {

// A block id outside these four gives an empty list and no error, so such a block needs its own
// `widgets` list to show any content.
nb::object expansion_of(nb::handle gui, nb::handle block_id, nb::handle spec) {
    auto named = [&](const char *name) { return zk::is_text(block_id, name); };
    if (named("header"))
        return expand_header_widgets(gui, spec);
    if (named("step_bar"))
        return expand_step_bar_widgets(gui, spec);
    if (named("display_strip"))
        return expand_display_strip_widgets(gui, spec);
    if (named("toolbar"))
        return expand_toolbar_widgets(gui, spec);
    return nb::list();
}

}  // namespace

nb::object build_chrome_block(nb::handle gui, nb::handle block_id, nb::handle spec, nb::handle comp, nb::handle parent_arg) {
    zk::require_str(block_id, "block_id");
    zk::require_dict(spec, "spec");
    zk::require_dict(comp, "comp");
    nb::object parent = parent_arg.is_none() ? nb::object(gui.attr(zk::key("root"))) : nb::borrow(parent_arg);

    // The content comes first, so a failing expansion leaves no frame behind.
    nb::object content = doc_get(spec, "widgets");
    // Any list counts here, even an empty one, which gives an empty block. Older fields such as
    // title or steps are expanded only when `widgets` is missing or not a list.
    if (!PyList_Check(content.ptr()))
        content = expansion_of(gui, block_id, spec);

    nb::object bg = text_of(spec, "bg", gui.attr(zk::key("_bg")));
    nb::object frame = zk::tk::tkinter().attr(zk::key("Frame"))(parent, "bg"_a = zk::tk::value(bg));
    auto named = [&](const char *name) { return zk::is_text(block_id, name); };
    if (named("step_bar") || named("header")) {
        nb::object height = doc_get(spec, "height");
        // Other blocks ignore height, and a height of 0 is falsy and counts as not given, leaving
        // the frame to fit its content.
        if (zk::truthy(height)) {
            frame.attr(zk::key("configure"))("height"_a = zk::tk::option_value(zk::key("height"), zk::to_int_finite(height)));
            // By default a Tk frame resizes itself to its packed children, which would override
            // the height just set. Switching propagation off makes the fixed height hold once the
            // content is mounted.
            frame.attr(zk::key("pack_propagate"))(false);
        }
    }
    nb::object layout = doc_get(spec, "layout");
    // Registration comes before placement and mounting, so the block is already registered when
    // its child widgets are created. Both calls get the layout just as the spec holds it.
    zk::sibling("screen_bars").attr(zk::key("register_chrome_block"))(gui, block_id, frame, layout);
    zk::sibling("widget_assembly").attr(zk::key("apply_layout"))(frame, layout);
    zk::guidoc::mount_map_nodes(zk::sibling("widget_assembly").attr("mount_widget"), gui, frame, content, comp);
    // Has to follow mounting, since the walk reads the live widget tree and would find no labels
    // in a frame still empty. Other blocks skip it and so leave gui._step_labels alone.
    if (named("step_bar"))
        collect_step_labels(gui, frame);
    // Stored last, so an error while mounting does not replace the frame recorded earlier.
    if (named("toolbar"))
        gui.attr(zk::key("_toolbar_frame")) = frame;
    return frame;
}

// Fills a frame the caller already has: nothing in the parent is removed first, and
// gui._toolbar_frame is not changed.
void build_toolbar_buttons(nb::handle gui, nb::handle parent, nb::handle tb, nb::handle comp_arg) {
    zk::require_dict(tb, "tb");
    nb::object comp = zk::require_dict_or_none(comp_arg, "comp");
    // With no comp given, mounting works on a dict created here, which is not handed back to the
    // caller.
    if (!comp.is_valid())
        comp = nb::dict();
    nb::object widgets = doc_get(tb, "widgets");
    nb::object mount = zk::sibling("widget_assembly").attr("mount_widget");
    // An empty `widgets` list falls back to the legacy buttons here, whereas build_chrome_block
    // takes an empty list as the final content.
    if (PyList_Check(widgets.ptr()) && PyList_Size(widgets.ptr()) > 0)
        zk::guidoc::mount_map_nodes(mount, gui, parent, widgets, comp);
    else
        zk::guidoc::mount_map_nodes(mount, gui, parent, expand_toolbar_widgets(gui, tb), comp);
}

// Public names, in this order: the block builder, the toolbar buttons, the
// step-label walk, the four legacy expansions and the font lookup.
NB_MODULE(bar_builders, m) {
    // Each .none() lets None past nanobind's argument handling, which would otherwise reject the
    // call before the function runs. The function's own checks then decide, so a None spec gets
    // the message of require_dict. `parent` can be passed by name only.
    m.def("build_chrome_block", &build_chrome_block, "gui"_a.none(), "block_id"_a.none(), "spec"_a.none(), "comp"_a.none(),
          nb::kw_only(), "parent"_a.none() = nb::none(),
          "Builds one chrome block frame: content, frame, fixed height, registration, placement, mounting.");
    m.def("build_toolbar_buttons", &build_toolbar_buttons, "gui"_a.none(), "parent"_a.none(), "tb"_a.none(),
          "comp"_a.none() = nb::none(), "Mounts the toolbar's widgets, or its legacy buttons, into an existing frame.");
    m.def("_collect_step_labels", &collect_step_labels, "gui"_a.none(), "root"_a.none(),
          "Collects the marked step-cell labels under `root`, in pre-order, into gui._step_labels.");
    m.def("_expand_header_widgets", &expand_header_widgets, "gui"_a.none(), "hdr"_a.none());
    m.def("_expand_step_bar_widgets", &expand_step_bar_widgets, "gui"_a.none(), "sb"_a.none());
    m.def("_expand_display_strip_widgets", &expand_display_strip_widgets, "gui"_a.none(), "ds"_a.none());
    m.def("_expand_toolbar_widgets", &expand_toolbar_widgets, "gui"_a.none(), "tb"_a.none());
    // Python callers see the third parameter as `default`, a reserved word in C++; the type error
    // raised in font() uses that name too.
    m.def("_font", &font, "gui"_a.none(), "scale"_a.none(), "default"_a.none(),
          "The font of a typography scale entry given as a non-empty list, else the default.");
}
