// The load-time rewrite of the five container compounds into `layout.` nodes:
// plain maps in, plain maps out, so a spec holding them loads without Tk.
#include "specdoc/specdoc.h"

namespace zk::specdoc {
namespace {

using zk::int_value;
using zk::make_list;
using zk::make_map;
using zk::str_value;

// The props entry when the key is present (a null included), else the fallback.
nb::object entry_or(nb::handle props, const char *key, nb::object fallback) {
    return zk::get_or(props, key, fallback);
}

// Text form of the props entry when present, else the fallback text.
nb::object text_or(nb::handle props, const char *key, const char *fallback) {
    // A present null is converted to text like any other value; only a missing key leaves the
    // object empty and brings in the fallback.
    nb::object value = zk::lookup(props, key);
    return value.ptr() ? nb::object(zk::text_form(value)) : str_value(fallback);
}

nb::object int_or(nb::handle props, const char *key, long fallback) {
    nb::object value = zk::lookup(props, key);
    return value.ptr() ? zk::to_int(value) : int_value(fallback);
}

// Two demonstration panes for a classic paned window without children.
nb::list classic_panes(nb::handle props) {
    auto pane = [&](const char *bg_key, const char *bg_default, const char *text_key, const char *text_default) {
        // One colour serves the frame and its label, so the label does not stand out. With props
        // {"left_text": "A"}, the left pane is a #f4e8dc frame holding a #f4e8dc label that reads
        // A.
        nb::object bg = entry_or(props, bg_key, str_value(bg_default));
        return make_map({{"widget", str_value("layout.frame")},
                         {"props", make_map({{"bg", bg}})},
                         {"children", make_list({make_map({{"widget", str_value("tk.Label")},
                                                           {"props", make_map({{"text", text_or(props, text_key, text_default)},
                                                                               {"bg", bg}})}})})}});
    };
    return make_list({pane("left_bg", "#f4e8dc", "left_text", "左"), pane("right_bg", "#dce8f4", "right_text", "右")});
}

// Two demonstration panes for a themed paned window without children.
nb::list themed_panes(nb::handle props) {
    auto pane = [&](const char *text_key, const char *text_default) {
        // No colours are read for these panes; the 16 of padding sits in the label's layout map,
        // not in its props.
        return make_map({{"widget", str_value("layout.frame")},
                         {"children", make_list({make_map({{"widget", str_value("ttk.Label")},
                                                           {"props", make_map({{"text", text_or(props, text_key, text_default)}})},
                                                           {"layout", make_map({{"padding", int_value(16)}})}})})}});
    };
    return make_list({pane("left_text", "左"), pane("right_text", "右")});
}

nb::dict paned_node(const char *widget, nb::object layout, nb::dict props, nb::list children) {
    return make_map({{"widget", str_value(widget)}, {"layout", layout}, {"props", props}, {"children", children}});
}

}  // namespace

// Reads the node's common entries once, then compares its type with one name after another.
// Children are carried over unexpanded, so a compound nested among them needs a call of its own.
nb::object expand_compound_to_layout(nb::handle arg) {
    nb::dict node = zk::require_dict(arg, "node");
    nb::object widget = zk::lookup(node, "widget");
    nb::str type = widget.ptr() ? zk::text_form(widget) : zk::make_str("");
    // Compared as text, so that a type name no codec can encode is simply no match.
    auto is = [&](const char *name) { return zk::is_text(type, name); };
    nb::object given_props = zk::lookup(node, "props");
    // This copy may go straight into the result, so it must not be the node's own dict. It is one
    // level deep: nested values stay shared with the node.
    nb::dict props = zk::is_empty(given_props) ? nb::dict() : zk::new_dict(given_props);
    nb::object layout = zk::get_or(node, "layout", nb::none());
    nb::object given_children = zk::lookup(node, "children");
    // A new list whatever kind of value was given, as PyList_Size below accepts nothing but a
    // list.
    nb::list children = zk::is_empty(given_children) ? nb::list() : zk::new_list(given_children);

    if (is("compound.scroll_frame"))
        return make_map({{"widget", str_value("layout.scroll_canvas")},
                         {"layout", layout},
                         {"props", props},
                         {"children", children},
                         {"bindings", zk::get_or(node, "bindings", nb::none())},
                         {"id", zk::get_or(node, "id", nb::none())}});

    if (is("compound.formula_tree_classic")) {
        // The whole node is copied, so keys not named here survive and only the type changes;
        // props and children remain the same objects as in the source.
        nb::dict out = zk::new_dict(node);
        zk::put(out, "widget", str_value("layout.formula_tree"));
        return out;
    }

    if (is("compound.paned_horizontal")) {
        // A second copy, so that the entries written here stay out of `props`, which classic_panes
        // reads afterwards. Given {"orient": "vertical", "initial_sash": 200}, the result has
        // orient "horizontal", initial_sash 200, sash_index 0 and sash_key "paned_sash".
        nb::dict paned = zk::new_dict(props);
        zk::put(paned, "orient", str_value("horizontal"));
        zk::put(paned, "sash_key", entry_or(props, "sash_key", str_value("paned_sash")));
        zk::put(paned, "sash_index", int_or(props, "sash_index", 0));
        zk::put(paned, "initial_sash", entry_or(props, "initial_sash", int_value(140)));
        zk::put(paned, "register_as", str_value("paned"));
        // Missing and empty children both arrive here as an empty list, and either brings in the
        // demonstration panes; a single child is enough to keep them out.
        bool demo = PyList_Size(children.ptr()) == 0;
        return paned_node("layout.paned", layout, paned, demo ? classic_panes(props) : children);
    }

    if (is("compound.ttk_paned_pair")) {
        nb::dict paned = zk::new_dict(props);
        // Orientation is left as the props give it, while sash_index and register_as overwrite
        // entries of those names.
        zk::put(paned, "sash_key", entry_or(props, "sash_key", str_value("ttk_paned_left")));
        zk::put(paned, "sash_index", int_value(0));
        zk::put(paned, "initial_sash", entry_or(props, "initial_sash", int_value(100)));
        zk::put(paned, "register_as", str_value("ttk_pw"));
        bool demo = PyList_Size(children.ptr()) == 0;
        return paned_node("layout.ttk_paned", layout, paned, demo ? themed_panes(props) : children);
    }

    if (is("compound.canvas_scroll_draw")) {
        nb::object width = int_or(props, "canvas_width", 220);
        nb::object height = int_or(props, "canvas_height", 110);
        // The default region is 220 high against a default canvas height of 110, so half of it
        // starts out of view and there is something to scroll.
        nb::object region = entry_or(props, "scroll_region", make_list({int_value(0), int_value(0), int_value(220), int_value(220)}));
        nb::object lines = zk::lookup(props, "draw_lines");
        // An empty list counts as missing and gets the sample line, which runs from (10, 10) to
        // (200, 90) and so fits the default 220 by 110 canvas. A given list is shared with the
        // node, not copied.
        nb::object draw_lines = zk::is_empty(lines)
                                    ? nb::object(make_list({make_map({{"x1", int_value(10)},
                                                                      {"y1", int_value(10)},
                                                                      {"x2", int_value(200)},
                                                                      {"y2", int_value(90)},
                                                                      {"fill", str_value("#0078d4")},
                                                                      {"width", int_value(2)}})}))
                                    : nb::borrow(lines);
        nb::object button_text = entry_or(props, "draw_button_text", str_value("Canvas 再画线"));
        nb::object command = zk::lookup(node, "command");
        // The default action names the canvas "cv", the same name the props below give as
        // register_as, so the two have to change together.
        nb::object action = zk::is_empty(command)
                                ? nb::object(make_map({{"type", str_value("canvas_draw")},
                                                       {"canvas_id", str_value("cv")},
                                                       {"count_key", str_value("canvas_draws")}}))
                                : nb::borrow(command);
        return make_map({{"widget", str_value("layout.canvas_draw")},
                         {"layout", layout},
                         {"props", make_map({{"canvas_width", width},
                                             {"canvas_height", height},
                                             {"scroll_region", region},
                                             {"draw_lines", draw_lines},
                                             {"draw_button_text", button_text},
                                             {"register_as", str_value("cv")}})},
                         {"command", action},
                         {"bindings", zk::get_or(node, "bindings", nb::none())},
                         {"id", zk::get_or(node, "id", nb::none())}});
    }

    // The same dict object, not a copy: a caller that changes the result changes its own node.
    return nb::borrow(node);
}

}  // namespace zk::specdoc
