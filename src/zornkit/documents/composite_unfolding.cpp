// zornkit.composite_unfolding: rewrites the compound widget nodes of a screen
// spec into small trees of plain tk./ttk./layout. nodes when the spec is loaded.
//
// Every compound type has one expander in _COMPOSITE_UNFOLDERS. The walk copies
// each top-level tree once and then rebuilds it level by level, so the work
// stays linear in the number of nodes however deep the trees are nested.
#include "core/core.h"
#include "specdoc/specdoc.h"

namespace nb = nanobind;
using zk::bool_value;
using zk::int_value;
using zk::make_list;
using zk::make_map;
using zk::str_value;
using zk::specdoc::props_copy;

namespace {

constexpr const char *kModule = "zornkit.composite_unfolding";
// Reads this module's attributes by name at run time, which is how current_tables sees tables that
// were replaced after import.
constexpr zk::ModuleState state{kModule};

// ---- reading a node ------------------------------------------------------------

// The node's layout map itself (not a copy), or None.
nb::object layout_of(nb::handle node) {
    // A missing layout and an explicit None both come out as None. Any other value that is not a
    // dict stops the expansion here rather than ending up in a generated node.
    nb::object layout = zk::lookup(node, "layout");
    if (!layout.ptr() || layout.is_none())
        return nb::none();
    if (!PyDict_Check(layout.ptr()))
        zk::raise_type_error({"layout of a widget node must be a dict or None, not ", zk::type_text(layout)});
    return nb::borrow(layout);
}

// The layout map when it is non-empty, else the fallback.
nb::object layout_or(nb::handle node, nb::object fallback) {
    // An empty map counts as no layout here and gives way to the fallback, whereas layout_of
    // passes {} through unchanged.
    nb::object layout = layout_of(node);
    return zk::truthy(layout) ? layout : fallback;
}

// str(node["component_key"] or ""), or the fallback when that is "".
nb::str key_of(nb::handle node, const char *fallback = "") {
    // The first step deals with a missing or false key; the length test also catches a true value
    // whose text form is empty.
    nb::str text = zk::text_unless_empty(zk::lookup(node, "component_key"), fallback);
    return PyUnicode_GetLength(text.ptr()) > 0 ? text : zk::make_str(fallback);
}

// str(node["id"]) when the id is true, else the fallback.
nb::str id_of(nb::handle node, nb::str fallback) {
    // There is no second length test as in key_of: a true id keeps its text form whatever that is.
    return zk::text_unless_empty(zk::lookup(node, "id"), fallback);
}

// Hands the value on unconverted, so numbers, None or lists reach the built node as the spec gave
// them; text_prop and int_prop convert.
nb::object prop(nb::handle props, const char *key, nb::object fallback) {
    return zk::get_or(props, key, fallback);
}
nb::str text_prop(nb::handle props, const char *key, const char *fallback) {
    return zk::text_form(zk::get_or(props, key, str_value(fallback)));
}
// The fallback goes through the same conversion as a given value, so the caller gets one kind of
// object either way.
nb::object int_prop(nb::handle props, const char *key, long fallback) {
    return zk::to_int(zk::get_or(props, key, int_value(fallback)));
}
// list(value) when the value is true, else a new empty list.
nb::list list_or_empty(nb::handle value) { return zk::is_empty(value) ? nb::list() : zk::new_list(value); }

// ---- building nodes --------------------------------------------------------------

nb::dict frame(nb::handle children, nb::handle layout, nb::handle bg) {
    // _frame passes its Python arguments straight to this function, so the kinds are checked here
    // and not left to the binding.
    if (!PyList_Check(children.ptr()))
        zk::raise_arg_type("children", "a list", children);
    if (!layout.is_none() && !PyDict_Check(layout.ptr()))
        zk::raise_arg_type("layout", "a dict or None", layout);
    if (!bg.is_none() && !PyUnicode_Check(bg.ptr()))
        zk::raise_arg_type("bg", "a str or None", bg);
    // A bg of None or "" leaves the key out altogether, so the props of a frame without a colour
    // are an empty map.
    nb::dict props;
    if (!bg.is_none() && PyUnicode_GetLength(bg.ptr()) > 0)
        zk::put(props, "bg", bg);
    // The children list and the layout map are stored as the same objects, not copied. A None
    // layout still gets its key, with None as the value.
    return make_map({{"widget", str_value("layout.frame")},
                     {"layout", nb::borrow(layout)},
                     {"props", props},
                     {"children", nb::borrow(children)}});
}

nb::dict frame(nb::list children, nb::object layout) { return frame(children, layout, nb::none()); }

// A one-level copy of the node with another widget type (the key keeps its place).
nb::dict retyped(nb::handle node, const char *widget) {
    // The copy is shallow: props, layout and children are still the node's own objects until the
    // caller replaces them in the result.
    nb::dict out = zk::new_dict(node);
    zk::put(out, "widget", str_value(widget));
    return out;
}

// Every given prop, then the entries set over them in order.
nb::dict props_with(nb::dict props, std::initializer_list<zk::Entry> entries) {
    // The dict parameter is a reference to the caller's map, so the entries land in that very map.
    // radio_row relies on this and ignores the return value, while other callers use the returned
    // handle.
    for (const zk::Entry &entry : entries)
        zk::put(props, entry.first, entry.second);
    return props;
}

// Layout of a box that fills the row left of its scroll bar.
nb::dict fill_left() { return make_map({{"side", str_value("left")}, {"fill", str_value("both")}, {"expand", bool_value(true)}}); }

// The box followed by a vertical scroll bar on its right that scrolls it.
nb::list with_scrollbar(nb::dict box, const char *scrollbar_widget, nb::str target) {
    // The target has to be the same text as the box's id, since scroll_target is the only link
    // between the two nodes. The box comes first and takes the left side, the bar the right.
    nb::dict bar = make_map({{"widget", str_value(scrollbar_widget)},
                             {"layout", make_map({{"side", str_value("right")}, {"fill", str_value("y")}})},
                             {"props", make_map({{"orient", str_value("vertical")}, {"scroll_target", target}})}});
    return make_list({box, bar});
}

// ---- expanders -------------------------------------------------------------------

nb::object expand_intro_readonly(nb::handle arg) {
    // The state is set over whatever the props say, so the text stays read-only even if the spec
    // asks for another state. Component key, layout and remaining entries survive through the
    // copied node.
    nb::dict node = zk::require_dict(arg, "node");
    nb::dict pr = props_copy(node);
    nb::object text = prop(pr, "text", str_value(""));
    nb::dict out = retyped(node, "tk.Text");
    zk::put(out, "props", props_with(pr, {{"state", str_value("disabled")}, {"text", text}}));
    return out;
}

// Only the type changes; the props stay the same object as in the given node, which is why this
// expander needs a private copy as its input.
nb::object expand_ttk_combobox(nb::handle arg) {
    return retyped(zk::require_dict(arg, "node"), "ttk.Combobox");
}

// A given text wins over the default caption, but the style is written last and replaces any style
// in the props.
nb::object expand_ttk_style_button(nb::handle arg) {
    nb::dict node = zk::require_dict(arg, "node");
    nb::dict pr = props_copy(node);
    nb::object text = prop(pr, "text", str_value("Demo.TButton"));
    nb::dict out = retyped(node, "ttk.Button");
    zk::put(out, "props", props_with(pr, {{"text", text}, {"style", str_value("Demo.TButton")}}));
    return out;
}

// Of the given node only the layout is used; its props and component key do not reach the result.
nb::object expand_ttk_sizegrip_row(nb::handle arg) {
    nb::dict node = zk::require_dict(arg, "node");
    nb::list children = make_list({
        make_map({{"widget", str_value("ttk.Label")},
                  {"props", make_map({{"text", str_value("右下角 Sizegrip")}})},
                  {"layout", make_map({{"side", str_value("left")}})}}),
        make_map({{"widget", str_value("ttk.Sizegrip")}, {"layout", make_map({{"side", str_value("right")}})}}),
    });
    return frame(children, layout_of(node));
}

// The component key goes to the entry and not to the surrounding frame, because the entry is the
// widget that holds the value. One bg colours both the frame and the label; the entry has its own
// pair of colours.
nb::object expand_labeled_entry_row(nb::handle arg) {
    nb::dict node = zk::require_dict(arg, "node");
    nb::dict pr = props_copy(node);
    nb::str ck = key_of(node);
    nb::str bg = text_prop(pr, "bg", "#1a1a2e");
    nb::str label = text_prop(pr, "label", "");
    nb::object label_width = int_prop(pr, "label_width", 14);
    nb::str label_fg = text_prop(pr, "label_fg", "#a0a0a0");
    nb::object width = int_prop(pr, "width", 20);
    nb::object value = prop(pr, "default", str_value(""));
    nb::str entry_bg = text_prop(pr, "entry_bg", "#0f3460");
    nb::str entry_fg = text_prop(pr, "entry_fg", "#ffffff");
    // An empty layout map is replaced as well, so {} still gives a row that fills the width with a
    // pady of 6.
    nb::object row_layout = layout_or(node, make_map({{"fill", str_value("x")}, {"pady", int_value(6)}}));

    nb::list children = make_list({
        make_map({{"widget", str_value("tk.Label")},
                  {"layout", make_map({{"side", str_value("left")}, {"padx", make_list({int_value(20), int_value(4)})}})},
                  {"props", make_map({{"text", label},
                                      {"width", label_width},
                                      {"fg", label_fg},
                                      {"bg", bg},
                                      {"anchor", str_value("w")}})}}),
        make_map({{"widget", str_value("tk.Entry")},
                  {"component_key", ck},
                  {"layout", make_map({{"side", str_value("left")}, {"padx", int_value(10)}})},
                  {"props", make_map({{"width", width}, {"default", value}, {"bg", entry_bg}, {"fg", entry_fg}})}}),
    });
    return frame(children, row_layout, bg);
}

// Builds two nested frames: the outer one carries the node's own layout, the inner one holds a
// grid with the text at row 0, column 0, the vertical bar to its right and the horizontal bar
// below.
nb::object expand_text_scrollbars(nb::handle arg) {
    nb::dict node = zk::require_dict(arg, "node");
    nb::dict pr = props_copy(node);
    nb::str ck = key_of(node, "text");
    // The id falls back to the component key, which itself falls back to "text". A node with key
    // "notes" and no id gets "notes" for both; a node with neither gets "text" for both.
    nb::str tid = id_of(node, ck);
    // bg is read twice with different fallbacks: the grid frame needs a real colour, while the
    // text box below receives None when the spec gives none.
    nb::object grid_bg = prop(pr, "bg", str_value("#1a1a2e"));
    nb::object height = int_prop(pr, "height", 8);
    nb::object width = int_prop(pr, "width", 60);
    nb::object wrap = prop(pr, "wrap", str_value("word"));
    nb::object bg = prop(pr, "bg", nb::none());
    nb::object fg = prop(pr, "fg", nb::none());
    nb::object layout = layout_of(node);

    auto cell = [](long row, long column, const char *sticky) {
        return make_map({{"manager", str_value("grid")}, {"row", int_value(row)}, {"column", int_value(column)}, {"sticky", str_value(sticky)}});
    };
    // Both bars name the same tid that the text node carries as its id; the three must stay equal
    // for scrolling to find its box.
    auto scrollbar = [&](long row, long column, const char *sticky, const char *orient) {
        return make_map({{"widget", str_value("tk.Scrollbar")},
                         {"layout", cell(row, column, sticky)},
                         {"props", make_map({{"orient", str_value(orient)}, {"scroll_target", tid}})}});
    };
    nb::dict grid = make_map({
        {"widget", str_value("layout.frame")},
        {"layout", cell(0, 0, "nsew")},
        {"props", make_map({{"bg", grid_bg}})},
        {"children", make_list({
            make_map({{"widget", str_value("tk.Text")},
                      {"id", tid},
                      {"component_key", ck},
                      {"layout", cell(0, 0, "nsew")},
                      {"props", make_map({{"height", height}, {"width", width}, {"wrap", wrap}, {"bg", bg}, {"fg", fg}})}}),
            scrollbar(0, 1, "ns", "vertical"),
            scrollbar(1, 0, "ew", "horizontal"),
        })},
    });
    return frame(make_list({grid}), layout);
}

// The id defaults to the component key and the key to "listbox", so the scroll bar has a target
// even when the spec names neither.
nb::object expand_listbox_scroll(nb::handle arg) {
    nb::dict node = zk::require_dict(arg, "node");
    nb::dict pr = props_copy(node);
    nb::str ck = key_of(node, "listbox");
    nb::str lid = id_of(node, ck);
    nb::object height = int_prop(pr, "height", 8);
    nb::list items = list_or_empty(zk::lookup(pr, "items"));
    // Reduced to a real bool, so any true value such as 1 or "yes" becomes True. Tk's own default
    // is true, hence the explicit False when nothing is given.
    nb::object exportselection = bool_value(zk::truthy(prop(pr, "exportselection", bool_value(false))));
    nb::object layout = layout_of(node);

    nb::dict listbox = make_map({{"widget", str_value("tk.Listbox")},
                                 {"id", lid},
                                 {"component_key", ck},
                                 {"layout", fill_left()},
                                 {"props", make_map({{"height", height}, {"items", items}, {"exportselection", exportselection}})}});
    return frame(with_scrollbar(listbox, "tk.Scrollbar", lid), layout);
}

// The boxes use the fixed keys check_a and check_b; the component key of the node itself is not
// read.
nb::object expand_check_ab(nb::handle arg) {
    nb::dict node = zk::require_dict(arg, "node");
    nb::dict pr = props_copy(node);
    nb::object given = zk::lookup(pr, "labels");
    // An empty labels list counts as not given and yields A and B, so this expander cannot be
    // asked for zero boxes that way.
    nb::list labels = zk::is_empty(given) ? make_list({str_value("A"), str_value("B")}) : zk::new_list(given);
    nb::object layout = layout_of(node);

    static const char *const kKeys[] = {"check_a", "check_b"};
    nb::list children;
    // Bounded both by the two fixed keys and by the labels given: ["X"] makes check_a alone, and
    // ["X", "Y", "Z"] makes two boxes and drops Z.
    for (Py_ssize_t n = 0; n < 2 && n < PyList_Size(labels.ptr()); ++n) {
        nb::handle label(PyList_GetItem(labels.ptr(), n));
        // The n == 1 test makes the second box start ticked and the first one clear.
        children.append(make_map({{"widget", str_value("tk.Checkbutton")},
                                  {"component_key", str_value(kKeys[n])},
                                  {"layout", make_map({{"side", str_value("left")}, {"padx", int_value(8)}})},
                                  {"props", make_map({{"text", zk::text_form(label)}, {"default", bool_value(n == 1)}})}}));
    }
    return frame(children, layout);
}

// A row of radio buttons sharing the node's component key as their group. The
// classic row takes its spacing and colours from the props, the themed one
// has fixed spacing and no colours.
nb::object radio_row(nb::handle arg, const char *default_key, bool classic) {
    nb::dict node = zk::require_dict(arg, "node");
    nb::dict pr = props_copy(node);
    // The same key text goes into group_key of each button, which is what ties the buttons into
    // one choice.
    nb::str ck = key_of(node, default_key);
    nb::list options = list_or_empty(zk::lookup(pr, "options"));
    nb::list children;
    // Options that are not maps are skipped without an error, so the row can have fewer buttons
    // than the list has entries.
    zk::for_each_in_list(options, [&](nb::handle option) {
        if (!PyDict_Check(option.ptr()))
            return;
        // The row's props are read again for every button, as each one is made.
        nb::object padx = classic ? int_prop(pr, "padx", 12) : int_value(8);
        nb::str text = text_prop(option, "text", "");
        nb::str value = text_prop(option, "value", "");
        // The themed row stops at these three props; the classic row adds its colours to this same
        // map, with None for a bg or fg that was not given.
        nb::dict props = make_map({{"text", text}, {"value", value}, {"group_key", ck}});
        if (classic)
            props_with(props, {{"bg", prop(pr, "bg", nb::none())},
                               {"fg", prop(pr, "fg", nb::none())},
                               {"selectcolor", prop(pr, "selectcolor", str_value("#0f3460"))}});
        children.append(make_map({{"widget", str_value(classic ? "tk.Radiobutton" : "ttk.Radiobutton")},
                                  {"layout", make_map({{"side", str_value("left")}, {"padx", padx}})},
                                  {"props", props}}));
    });
    return frame(children, layout_of(node));
}

// The default key differs from that of the themed row, so one unnamed row of each kind on a screen
// does not end up in a common group.
nb::object expand_radio_row(nb::handle arg) { return radio_row(arg, "radio", true); }
nb::object expand_ttk_radio_row(nb::handle arg) { return radio_row(arg, "ttk_radio2", false); }

// Only the ranges and the scale's length come from the props; component keys, starting values and
// the spin box's width are fixed. The range ends are passed on unconverted, so fractional limits
// survive, while scale_length is made an integer.
nb::object expand_scale_spin_row(nb::handle arg) {
    nb::dict node = zk::require_dict(arg, "node");
    nb::dict pr = props_copy(node);
    nb::object scale_from = prop(pr, "scale_from", int_value(0));
    nb::object scale_to = prop(pr, "scale_to", int_value(100));
    nb::object scale_length = int_prop(pr, "scale_length", 220);
    nb::object spin_from = prop(pr, "spin_from", int_value(0));
    nb::object spin_to = prop(pr, "spin_to", int_value(20));
    nb::object layout = layout_of(node);

    nb::list children = make_list({
        make_map({{"widget", str_value("tk.Scale")},
                  {"component_key", str_value("scale")},
                  {"layout", make_map({{"side", str_value("left")}, {"padx", make_list({int_value(0), int_value(12)})}})},
                  {"props", make_map({{"from", scale_from}, {"to", scale_to}, {"length", scale_length}, {"default", int_value(42)}})}}),
        make_map({{"widget", str_value("tk.Spinbox")},
                  {"component_key", str_value("spin")},
                  {"layout", make_map({{"side", str_value("left")}})},
                  {"props", make_map({{"from", spin_from}, {"to", spin_to}, {"width", int_value(6)}, {"default", int_value(7)}})}}),
    });
    return frame(children, layout);
}

// The classic and the themed label frame around one entry differ only in
// their classes, defaults and the entry's layout.
nb::object label_frame_entry(nb::handle arg, const char *frame_widget, const char *caption, long default_width,
                             const char *entry_widget, nb::dict entry_layout) {
    // Only frame_text and width are taken from the props. The component key goes to the inner
    // entry, and the node's layout places the frame around it.
    nb::dict node = zk::require_dict(arg, "node");
    nb::dict pr = props_copy(node);
    nb::str ck = key_of(node);
    nb::object layout = layout_of(node);
    nb::str frame_text = text_prop(pr, "frame_text", caption);
    nb::object width = int_prop(pr, "width", default_width);
    return make_map({{"widget", str_value(frame_widget)},
                     {"layout", layout},
                     {"props", make_map({{"text", frame_text}})},
                     {"children", make_list({make_map({{"widget", str_value(entry_widget)},
                                                       {"component_key", ck},
                                                       {"layout", entry_layout},
                                                       {"props", make_map({{"width", width}})}})})}});
}

nb::object expand_label_frame_entry(nb::handle arg) {
    return label_frame_entry(arg, "tk.LabelFrame", "LabelFrame", 44, "tk.Entry", make_map({{"fill", str_value("x")}}));
}

// Besides the classes, the themed form has a default width of 40 instead of 44 and puts a pady of
// 4 around the entry.
nb::object expand_ttk_labelframe_entry(nb::handle arg) {
    return label_frame_entry(arg, "ttk.LabelFrame", "ttk.LabelFrame", 40, "ttk.Entry",
                             make_map({{"fill", str_value("x")}, {"pady", int_value(4)}}));
}

// The spec calls the choices "values" but the tk.OptionMenu node carries them as "options", so the
// list is moved to another name here. A missing or empty list becomes an empty one.
nb::object expand_optionmenu(nb::handle arg) {
    nb::dict node = zk::require_dict(arg, "node");
    nb::dict pr = props_copy(node);
    nb::str ck = key_of(node, "optionmenu");
    nb::object layout = layout_of(node);
    nb::list values = list_or_empty(zk::lookup(pr, "values"));
    return make_map({{"widget", str_value("tk.OptionMenu")},
                     {"component_key", ck},
                     {"layout", layout},
                     {"props", make_map({{"options", values}})}});
}

// The entries are renamed from "items" to "menu_items" on the way, and the text falls back to
// "Menubutton" so the button is never built without a caption prop.
nb::object expand_menubutton_menu(nb::handle arg) {
    nb::dict node = zk::require_dict(arg, "node");
    nb::dict pr = props_copy(node);
    nb::str ck = key_of(node, "menubutton_pick");
    nb::object layout = layout_of(node);
    nb::str text = text_prop(pr, "text", "Menubutton");
    nb::list items = list_or_empty(zk::lookup(pr, "items"));
    return make_map({{"widget", str_value("tk.Menubutton")},
                     {"component_key", ck},
                     {"layout", layout},
                     {"props", make_map({{"text", text}, {"menu_items", items}})}});
}

// The bar and the scale share the component key "progress" and both start at 35 on a range up to
// 100. Change the key, the range or the starting value in both nodes, or they no longer agree.
nb::object expand_progressbar_scale(nb::handle arg) {
    nb::dict node = zk::require_dict(arg, "node");
    nb::dict pr = props_copy(node);
    nb::object length = int_prop(pr, "length", 400);
    nb::object scale_length = int_prop(pr, "scale_length", 360);
    nb::object layout = layout_of(node);

    // Called once for each child so that each gets its own layout map; a shared map would let a
    // change to one widget's layout move the other.
    auto row = [] { return make_map({{"fill", str_value("x")}, {"pady", int_value(4)}}); };
    nb::list children = make_list({
        make_map({{"widget", str_value("ttk.Progressbar")},
                  {"component_key", str_value("progress")},
                  {"layout", row()},
                  {"props", make_map({{"length", length}, {"maximum", int_value(100)}, {"value", int_value(35)}})}}),
        make_map({{"widget", str_value("tk.Scale")},
                  {"component_key", str_value("progress")},
                  {"layout", row()},
                  {"props", make_map({{"from", int_value(0)}, {"to", int_value(100)}, {"length", scale_length}, {"default", int_value(35)}})}}),
    });
    return frame(children, layout);
}

nb::object expand_ttk_scrollbar_text(nb::handle arg) {
    nb::dict node = zk::require_dict(arg, "node");
    nb::dict pr = props_copy(node);
    // The text box is identified by its id alone, with "ttk_txt" as the fallback, and the same
    // text becomes the bar's scroll_target. No component key is set on it.
    nb::str tid = id_of(node, zk::make_str("ttk_txt"));
    nb::object height = int_prop(pr, "height", 4);
    nb::object width = int_prop(pr, "width", 50);
    nb::object layout = layout_of(node);

    nb::dict text = make_map({{"widget", str_value("tk.Text")},
                              {"id", tid},
                              {"layout", fill_left()},
                              {"props", make_map({{"height", height}, {"width", width}})}});
    return frame(with_scrollbar(text, "ttk.Scrollbar", tid), layout);
}

// Turns one node into a title bar, a thin accent strip and a body, all inside an outer frame. The
// node's own children move into the body, where the walk finds and expands them afterwards, so
// they may be compounds themselves.
nb::object expand_modern_frame(nb::handle arg) {
    nb::dict node = zk::require_dict(arg, "node");
    nb::dict pr = props_copy(node);
    nb::str bg_medium = text_prop(pr, "bg_medium", "#16213e");
    nb::str bg_light = text_prop(pr, "bg_light", "#0f3460");
    nb::str accent = text_prop(pr, "accent", "#e94560");
    nb::str title = text_prop(pr, "title", "");
    // A new list around the same child nodes: the nodes themselves are not copied here, which is
    // fine because the expander works on a private copy.
    nb::list children = list_or_empty(zk::lookup(node, "children"));
    nb::object header_height = int_prop(pr, "header_height", 40);
    // Without a usable layout the outer frame grows in both directions, as the body does inside
    // it.
    nb::object outer_layout = layout_or(node, make_map({{"fill", str_value("both")}, {"expand", bool_value(true)}}));

    nb::dict header = make_map({
        {"widget", str_value("layout.frame")},
        {"layout", make_map({{"fill", str_value("x")}})},
        {"props", make_map({{"bg", bg_light}, {"height", header_height}})},
        {"children", make_list({make_map({
            {"widget", str_value("tk.Label")},
            {"layout", make_map({{"side", str_value("left")}, {"padx", make_list({int_value(15), int_value(8)})}})},
            {"props", make_map({{"text", title},
                                {"font", make_list({str_value("微软雅黑"), int_value(11), str_value("bold")})},
                                {"bg", bg_light}})},
        })})},
    });
    nb::dict strip = make_map({{"widget", str_value("layout.frame")},
                               {"layout", make_map({{"fill", str_value("x")}})},
                               {"props", make_map({{"bg", accent}, {"height", int_value(3)}})}});
    nb::dict body = frame(children, make_map({{"fill", str_value("both")}, {"expand", bool_value(true)}}), bg_medium);
    // The order is the stacking order from top to bottom; header and strip only fill the width,
    // and the body takes the remaining space.
    return frame(make_list({header, strip, body}), outer_layout, bg_medium);
}

// The colour is read from frame_bg, not bg, and goes to both the frame and its label so that the
// label does not stand out as a patch.
nb::object expand_colored_inner_frame(nb::handle arg) {
    nb::dict node = zk::require_dict(arg, "node");
    nb::dict pr = props_copy(node);
    nb::str bg = text_prop(pr, "frame_bg", "#dde8f0");
    nb::str inner_text = text_prop(pr, "inner_text", "");
    nb::object layout = layout_of(node);
    nb::list children = make_list({make_map({{"widget", str_value("tk.Label")},
                                             {"props", make_map({{"text", inner_text}, {"bg", bg}})},
                                             {"layout", make_map({{"pady", int_value(6)}})}})});
    return frame(children, layout, bg);
}

// Only the padding and the layout come from the node; both captions are fixed. The button's
// command is plain data in the spec, adding 1 to the component "ttk_hits" on each press, so no
// function has to be attached here.
nb::object expand_ttk_frame_label_button(nb::handle arg) {
    nb::dict node = zk::require_dict(arg, "node");
    nb::dict pr = props_copy(node);
    nb::object layout = layout_of(node);
    nb::object padding = int_prop(pr, "padding", 8);
    nb::list children = make_list({
        make_map({{"widget", str_value("ttk.Label")},
                  {"props", make_map({{"text", str_value("ttk.Label")}})},
                  {"layout", make_map({{"anchor", str_value("w")}})}}),
        make_map({{"widget", str_value("ttk.Button")},
                  {"props", make_map({{"text", str_value("ttk.Button 计数")}})},
                  {"command", make_map({{"type", str_value("increment_component")}, {"key", str_value("ttk_hits")}, {"delta", int_value(1)}})},
                  {"layout", make_map({{"anchor", str_value("w")}, {"pady", int_value(4)}})}}),
    });
    return make_map({{"widget", str_value("ttk.Frame")},
                     {"layout", layout},
                     {"props", make_map({{"padding", padding}})},
                     {"children", children}});
}

nb::object expand_treeview_std(nb::handle arg) {
    nb::dict node = zk::require_dict(arg, "node");
    nb::dict pr = props_copy(node);
    nb::object columns = zk::lookup(pr, "columns");
    nb::object show = prop(pr, "show", str_value("headings"));
    // Tests for presence and not for truth, because a present but empty key must be told apart
    // from a missing one further down.
    bool has_key = zk::has_key(node, "component_key");

    // Given columns are passed on as the same object. A missing or empty value yields a single
    // column, col_b, 100 wide.
    nb::object cols = zk::is_empty(columns)
                          ? nb::object(make_list({make_map({{"id", str_value("col_b")}, {"text", str_value("列B")}, {"width", int_value(100)}})}))
                          : nb::borrow(columns);
    nb::dict out = retyped(node, "ttk.Treeview");
    zk::put(out, "props", props_with(pr, {{"columns", cols}, {"show", show}}));
    // A key that is present stays as given, even when it is null or "".
    if (!has_key)
        zk::put(out, "component_key", str_value("tree_selection"));
    return out;
}

// Builds new maps on each call, so notebooks that use the defaults share no nodes. Each tab has
// the title and widgets shape that walk_owned looks for under props["tabs"].
nb::list default_notebook_tabs() {
    auto tab = [](const char *title, const char *text) {
        return make_map({{"title", str_value(title)},
                         {"widgets", make_list({make_map({{"widget", str_value("ttk.Label")},
                                                          {"props", make_map({{"text", str_value(text)}})}})})}});
    };
    return make_list({tab("子页A", "嵌套 Tab A"), tab("子页B", "嵌套 Tab B")});
}

nb::object expand_ttk_notebook_nested(nb::handle arg) {
    nb::dict node = zk::require_dict(arg, "node");
    nb::dict pr = props_copy(node);
    // Only a missing or empty tabs value is replaced; given tabs are kept, and any compounds in
    // their widgets are expanded later by the walk.
    if (zk::is_empty(zk::lookup(pr, "tabs")))
        zk::put(pr, "tabs", default_notebook_tabs());
    nb::dict out = retyped(node, "ttk.Notebook");
    zk::put(out, "props", pr);
    return out;
}

nb::object expand_layout_alias(nb::handle arg) {
    nb::dict node = zk::require_dict(arg, "node");
    // Looked up by name at the call, so a host or a test may put another
    // rewrite in its place; loading it brings no Tk module along.
    nb::object result = zk::sibling("container_builders").attr("expand_compound_to_layout")(node);
    // The rewrite is looked up by name and can be replaced, so its result is checked here:
    // walk_owned would hand a value that is not a dict straight back into the tree.
    if (!PyDict_Check(result.ptr()))
        zk::raise_type_error({"expand_compound_to_layout must return a dict, not ", zk::type_text(result)});
    return result;
}

// ---- dispatch and walk -------------------------------------------------------------

// The expander table and the set of types left for mount time, read fresh at
// the start of every public call.
struct Tables {
    // Holding both objects for the whole call means that rebinding the module attributes halfway
    // does not switch tables. Entries changed inside the same dict are still seen at once.
    nb::object unfolders;
    nb::object runtime;
    zk::KeyCache key;  // the walk's own keys, made once per call
};

Tables current_tables() {
    return {state("_COMPOSITE_UNFOLDERS"), state("_RUNTIME_COMPOUNDS"), {}};
}

// The expander registered for the type, or an empty object.
nb::object expander_for(Tables &tables, nb::handle type) {
    // The plain dict, which is what the module installs, takes the short path. Any other mapping
    // put in its place goes through its own item lookup.
    if (PyDict_Check(tables.unfolders.ptr()))
        return nb::borrow(zk::lookup(tables.unfolders, type));
    PyObject *found = PyObject_GetItem(tables.unfolders.ptr(), type.ptr());
    if (found)
        return nb::steal(found);
    // Only a KeyError means that no expander is registered. Other exceptions come from the mapping
    // itself and are passed on instead of turning the compound into an unexpanded node.
    if (!PyErr_ExceptionMatches(PyExc_KeyError))
        zk::rethrow();
    // The KeyError has been dealt with by now; left set, it would surface at some later, unrelated
    // Python call.
    PyErr_Clear();
    return nb::object();
}

// One node through its expander. `owned` says whether the node is already a
// private copy; otherwise the expander gets a deep copy of its own.
nb::object dispatch(nb::handle node, Tables &tables, bool owned) {
    // A node without a widget entry gets the type "", so it goes through the same two lookups and,
    // unless someone registers "", comes back as it is.
    nb::object widget = zk::lookup(node, tables.key("widget"));
    nb::str type = widget.ptr() ? zk::text_form(widget) : zk::make_str("");
    // Checked before the expander table, so a type listed in both is left alone for mount time.
    if (zk::contains(tables.runtime, type))
        return nb::borrow(node);
    nb::object expander = expander_for(tables, type);
    if (!expander.is_valid())
        return nb::borrow(node);
    // The deep copy is made only once an expander has been found, so plain nodes cost nothing. It
    // is what lets expanders reuse parts of their input without touching the caller's node.
    return expander(owned ? nb::borrow(node) : zk::deep_copy(node));
}

// Declared ahead because walk_owned and walk_list call each other, one level of nesting at a time.
nb::object walk_owned(nb::handle node, Tables &tables);

using Step = nb::object (*)(nb::handle, Tables &);

// A new list of step(item) for every item, in order.
nb::list map_list(nb::handle items, Tables &tables, Step step) {
    nb::list out;
    // The size is read again on each turn and the item is held by its own reference, because a
    // step may run Python code that changes the list meanwhile.
    for (Py_ssize_t n = 0; n < PyList_Size(items.ptr()); ++n) {
        nb::object item = nb::borrow(PyList_GetItem(items.ptr(), n));
        out.append(step(item, tables));
    }
    return out;
}

// A new list with every map in it walked; other values stay the same objects.
nb::list walk_list(nb::handle items, Tables &tables) { return map_list(items, tables, &walk_owned); }

// Expands a node that is a private copy (made once for its whole tree), then
// puts its walked children and notebook tabs in place. Everything the walk
// touches is already private to it (the copy, or what an expander built from
// it), so nothing below is copied a second time.
nb::object walk_owned(nb::handle node, Tables &tables) {
    if (!PyDict_Check(node.ptr()))
        return nb::borrow(node);
    // Each level of children or tab widgets passes through here again, so this is the one place
    // where the depth of a tree has to be watched.
    zk::RecursionGuard guard(" while expanding composite widgets");
    // A node is dispatched once: if an expander returns a compound as its root, that root is not
    // expanded again. Compounds among the children it returns are, since the code below walks
    // them.
    nb::object n = dispatch(node, tables, true);
    // The table may hold replaced expanders, and one that returns something other than a map has
    // nothing further to walk.
    if (!PyDict_Check(n.ptr()))
        return n;

    // This is the same object as n, not a copy. A plain node is therefore rewritten in place,
    // which is why the function must only be given private nodes.
    nb::dict out = nb::borrow<nb::dict>(n);
    nb::object children = zk::lookup(out, tables.key("children"));
    // Children that are not a list, such as None or a tuple, are left exactly as they were.
    if (children.ptr() && PyList_Check(children.ptr()))
        out[tables.key("children")] = walk_list(children, tables);

    nb::object props = zk::lookup(out, tables.key("props"));
    if (props.ptr() && PyDict_Check(props.ptr())) {
        // Tabs are looked for in the props of any node and not just of notebooks, after the
        // expander has run, so default tabs filled in by it are walked too.
        nb::object tabs = zk::lookup(props, tables.key("tabs"));
        if (tabs.ptr() && PyList_Check(tabs.ptr())) {
            nb::list new_tabs;
            for (Py_ssize_t t = 0; t < PyList_Size(tabs.ptr()); ++t) {
                nb::object tab = nb::borrow(PyList_GetItem(tabs.ptr(), t));
                if (PyDict_Check(tab.ptr())) {
                    nb::dict new_tab = zk::new_dict(tab);
                    nb::object widgets = zk::lookup(new_tab, "widgets");
                    if (widgets.ptr() && PyList_Check(widgets.ptr()))
                        zk::put(new_tab, "widgets", walk_list(widgets, tables));
                    tab = new_tab;
                }
                // Tabs that are not maps keep their place in the list unchanged, so the positions
                // of the other tabs do not shift.
                new_tabs.append(tab);
            }
            // Written into the props map itself, which out already refers to, so out needs no
            // update of its own.
            zk::put(props, "tabs", new_tabs);
        }
    }
    return out;
}

// The single deep copy here covers the whole tree, and walk_owned relies on it: below this point
// no node is shared with the caller.
nb::object expand_deep(nb::handle node, Tables &tables) {
    if (!PyDict_Check(node.ptr()))
        return nb::borrow(node);
    return walk_owned(zk::deep_copy(node), tables);
}

// Each map in the list is copied on its own, so an object used by two entries becomes two separate
// trees.
nb::list walk_widgets(nb::handle nodes, Tables &tables) { return map_list(nodes, tables, &expand_deep); }

// Borrowed elements of a value when it is a list; nothing otherwise.
nb::list list_or_nothing(nb::handle value) {
    // The null test comes first because a lookup of a missing key yields an empty object, which
    // must not reach PyList_Check.
    if (value.ptr() && PyList_Check(value.ptr()))
        return nb::borrow<nb::list>(value);
    return nb::list();
}

}  // namespace

// ---- public functions ------------------------------------------------------------

nb::dict pr(nb::handle node) { return props_copy(zk::require_dict(node, "node")); }
// Returns the node's own map, so changes the caller makes to it show in the node, unlike the copy
// that _pr gives.
nb::object lay(nb::handle node) { return layout_of(zk::require_dict(node, "node")); }
nb::str ck(nb::handle node) { return key_of(zk::require_dict(node, "node")); }
nb::dict make_frame(nb::handle children, nb::handle layout, nb::handle bg) { return frame(children, layout, bg); }

// Rewrites just this one node and leaves compounds in its children as they are; expand_widget_deep
// goes further down. With no matching expander the caller gets the same object back, not a copy.
nb::object expand_compound_node(nb::handle node) {
    zk::require_dict(node, "node");
    Tables tables = current_tables();
    return dispatch(node, tables, false);
}

// Values that are not maps go back before the tables are read.
nb::object expand_widget_deep(nb::handle node) {
    if (!PyDict_Check(node.ptr()))
        return nb::borrow(node);
    Tables tables = current_tables();
    return expand_deep(node, tables);
}

// The argument itself must be a list, while its elements may be anything: maps are expanded from
// copies and the rest stay the same objects.
nb::list walk_widgets_public(nb::handle nodes) {
    zk::require_list(nodes, "nodes");
    Tables tables = current_tables();
    return walk_widgets(nodes, tables);
}

namespace {

// The pass over the spec. `owned`: the preset trees and page widget nodes
// belong to the caller's load pass alone, so each is rebuilt in place instead
// of copied first.
nb::object expand_compounds(nb::handle layout, bool owned) {
    // This is the caller's own map and not a copy, so the writes below change the spec that was
    // passed in.
    nb::dict spec = zk::require_dict(layout, "layout");
    Tables tables = current_tables();
    // The two steps give trees of the same shape and differ only in whose nodes are rewritten:
    // walk_owned uses up the given ones, expand_deep works on a copy of each.
    Step step = owned ? &walk_owned : &expand_deep;

    nb::object presets = zk::lookup(spec, "presets");
    if (presets.ptr() && PyDict_Check(presets.ptr())) {
        nb::dict expanded;
        // PyDict_Items makes a separate list of the pairs, so an expander that touches the presets
        // map cannot disturb the loop. The order of the names is kept.
        nb::object items = zk::checked(PyDict_Items(presets.ptr()));
        zk::for_each_in_list(items, [&](nb::handle item) {
            nb::handle name = PyTuple_GetItem(item.ptr(), 0), value = PyTuple_GetItem(item.ptr(), 1);
            // The dict takes its own reference to the result, so the temporary may go at the end
            // of the statement. A failed insert leaves a Python error set, which has to be raised
            // here.
            if (PyDict_SetItem(expanded.ptr(), name.ptr(), step(value, tables).ptr()) < 0)
                zk::rethrow();
        });
        // Put in place only after each preset has been handled, so the spec keeps its old presets
        // map if an expander raises on the way.
        zk::put(spec, "presets", expanded);
    }

    // Pages, sections and widgets that are not of their kind are left as they are.
    zk::for_each_item(list_or_nothing(zk::lookup(spec, "pages")), [&](nb::handle page) {
        // Keeps the page alive while its sections are walked, since an expander may run Python
        // code that drops it from the list; section_ref does the same below.
        nb::object page_ref = nb::borrow(page);
        if (!PyDict_Check(page.ptr()))
            return;
        zk::for_each_item(list_or_nothing(zk::lookup(page, "sections")), [&](nb::handle section) {
            nb::object section_ref = nb::borrow(section);
            if (!PyDict_Check(section.ptr()))
                return;
            nb::object widgets = zk::lookup(section, "widgets");
            // Each section gets its new list as soon as it is finished. If a later node raises,
            // the sections before it are already expanded.
            if (widgets.ptr() && PyList_Check(widgets.ptr()))
                zk::put(section, "widgets", map_list(widgets, tables, step));
        });
    });
    return nb::borrow(spec);
}

}  // namespace

// Works on copies of the widget trees: the spec receives new lists and nodes, and node objects the
// caller still holds from before are not rewritten.
nb::object expand_compounds_in_layout(nb::handle layout) { return expand_compounds(layout, false); }

// Rewrites the nodes of the spec themselves, so nobody else may still need them in their old form.
// The second argument is accepted and ignored.
nb::object expand_compounds_in_layout_in_pass(nb::handle layout, nb::handle) { return expand_compounds(layout, true); }

// Public names, in this order: the expander type; the node helpers; the
// expanders in table order; the hand-off to the container builders; dispatch
// and walk; the two tables.
NB_MODULE(composite_unfolding, m) {
    // Made at its first use: `typing` takes longer to load than a spec.
    zk::lazy_module_attr(m, "ExpandFn", []() -> nb::object {
        // Evaluates to Callable[[dict], dict]: a one-element list for the parameter, then the
        // result type.
        nb::handle dict_type((PyObject *) &PyDict_Type);
        return zk::module_attr("typing", "Callable")[nb::make_tuple(make_list({nb::borrow(dict_type)}), dict_type)];
    });

    m.def("_pr", &pr, nb::arg("node").none(), "A one-level copy of the node's props (an empty dict when they are false).");
    m.def("_lay", &lay, nb::arg("node").none(), "The node's layout map itself, or None.");
    m.def("_ck", &ck, nb::arg("node").none(), "The node's component_key as text, \"\" when it is false.");
    m.def("_frame", &make_frame, nb::arg("children").none(), nb::kw_only(), nb::arg("layout") = nb::none(),
          nb::arg("bg") = nb::none(),
          "A new layout.frame node around the given children list.");

    struct Named {
        const char *type;
        const char *name;  // nullptr: an inline expander with no module name
        nb::object (*fn)(nb::handle);
    };
    // The order of the rows is the order of both the module's function names and the table's keys.
    // A row with a null name is still reachable by its type, just not as a module attribute.
    static const Named kExpanders[] = {
        {"intro.readonly_text", "expand_intro_readonly", &expand_intro_readonly},
        {"compound.labeled_entry_row", "expand_labeled_entry_row", &expand_labeled_entry_row},
        {"compound.text_scrollbars", "expand_text_scrollbars", &expand_text_scrollbars},
        {"compound.listbox_scroll", "expand_listbox_scroll", &expand_listbox_scroll},
        {"compound.check_ab", "expand_check_ab", &expand_check_ab},
        {"compound.radio_row", "expand_radio_row", &expand_radio_row},
        {"compound.scale_spin_row", "expand_scale_spin_row", &expand_scale_spin_row},
        {"compound.label_frame_entry", "expand_label_frame_entry", &expand_label_frame_entry},
        {"compound.optionmenu", "expand_optionmenu", &expand_optionmenu},
        {"compound.ttk_labelframe_entry", "expand_ttk_labelframe_entry", &expand_ttk_labelframe_entry},
        {"compound.ttk_radio_row", "expand_ttk_radio_row", &expand_ttk_radio_row},
        {"compound.treeview_std", "expand_treeview_std", &expand_treeview_std},
        {"compound.ttk_notebook_nested", "expand_ttk_notebook_nested", &expand_ttk_notebook_nested},
        {"compound.progressbar_scale", "expand_progressbar_scale", &expand_progressbar_scale},
        {"compound.ttk_scrollbar_text", "expand_ttk_scrollbar_text", &expand_ttk_scrollbar_text},
        {"compound.modern_frame", "expand_modern_frame", &expand_modern_frame},
        {"compound.ttk_frame_label_button", "expand_ttk_frame_label_button", &expand_ttk_frame_label_button},
        {"compound.menubutton_menu", "expand_menubutton_menu", &expand_menubutton_menu},
        {"compound.colored_inner_frame", "expand_colored_inner_frame", &expand_colored_inner_frame},
        {"compound.ttk_combobox", nullptr, &expand_ttk_combobox},
        {"compound.ttk_style_button", nullptr, &expand_ttk_style_button},
        {"compound.ttk_sizegrip_row", nullptr, &expand_ttk_sizegrip_row},
    };
    nb::dict table;
    for (const Named &entry : kExpanders) {
        if (entry.name) {
            m.def(entry.name, entry.fn, nb::arg("node").none());
            // Takes the function back from the module so that table and attribute are the same
            // object. The walk goes by the table alone: rebinding the module name later does not
            // change what it calls.
            table[entry.type] = m.attr(entry.name);
        } else {
            // These have no module attribute to take the function from, so it is made directly and
            // lives only in the table.
            table[entry.type] = nb::cpp_function(entry.fn, nb::name("<lambda>"), nb::arg("node").none());
        }
    }

    m.def("_expand_layout_alias", &expand_layout_alias, nb::arg("node").none(),
          "Hands one of the five container compounds to container_builders.expand_compound_to_layout.");
    // All five types share one function, which passes the whole node on; which container is built
    // is decided by the receiver from the node.
    for (const char *type : {"compound.scroll_frame", "compound.formula_tree_classic", "compound.canvas_scroll_draw",
                             "compound.paned_horizontal", "compound.ttk_paned_pair"})
        table[type] = m.attr("_expand_layout_alias");

    m.def("expand_compound_node", &expand_compound_node, nb::arg("node").none(),
          "The node rewritten by the expander of its type (given a deep copy), or the node itself.");
    m.def("_expand_widget_deep", &expand_widget_deep, nb::arg("node").none(),
          "A value with every compound node in and below it expanded; non-maps come back as they are.");
    m.def("_walk_widgets", &walk_widgets_public, nb::arg("nodes").none(),
          "A new list with every map element expanded deeply.");
    m.def("expand_compounds_in_layout", &expand_compounds_in_layout, nb::arg("layout").none(),
          "Expands the compound nodes of presets and page sections in place; returns the same spec.");

    // Empty by default, so no type is held back. Binding a set with some type names here makes
    // dispatch return nodes of those types unexpanded.
    m.attr("_RUNTIME_COMPOUNDS") = zk::checked(PyFrozenSet_New(nullptr));
    // Later changes to this dict take effect in the walk, since current_tables fetches this object
    // and not a copy.
    m.attr("_COMPOSITE_UNFOLDERS") = table;
    // The in-place form is registered under the public function's name and is not set as a module
    // attribute here, so ordinary callers of the module get the copying form.
    zk::specdoc::register_pass_form(m, "expand_compounds_in_layout", nb::cpp_function(&expand_compounds_in_layout_in_pass));
}
