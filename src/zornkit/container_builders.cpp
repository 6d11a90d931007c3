// zornkit.container_builders: the container widgets of the GUI (scroll canvas,
// paned windows, drawing canvas, formula tree) and the load-time rewrite of the
// five layout compounds into nodes of those container types.
#include "core/core.h"
#include "core/node_build.h"

namespace nb = nanobind;
using zk::b;
using zk::i;
using zk::make_list;
using zk::make_map;
using zk::s;

namespace {

// The props entry when the key is present (a null included), else the fallback.
nb::object entry_or(nb::handle props, const char *key, nb::object fallback) {
    return zk::get_or(props, key, fallback);
}

// Text form of the props entry when present, else the fallback text.
nb::object text_or(nb::handle props, const char *key, const char *fallback) {
    // A null handle means the key is absent; a present None is a real object, so it is converted
    // to text instead of giving way to the fallback.
    nb::handle value = zk::get(props, key);
    return value.ptr() ? nb::object(zk::text_form(value)) : s(fallback);
}

// Integer form of the props entry when present, else the fallback. The conversion runs just for a
// present key, so an absent one cannot fail here.
nb::object int_or(nb::handle props, const char *key, long fallback) {
    nb::handle value = zk::get(props, key);
    return value.ptr() ? zk::int_of_text(value) : i(fallback);
}

// Two demonstration panes for a classic paned window without children.
nb::list classic_panes(nb::handle props) {
    auto pane = [&](const char *bg_key, const char *bg_default, const char *text_key, const char *text_default) {
        // One background value serves both the frame and the label inside it, so a given left_bg
        // colours the whole left pane.
        nb::object bg = entry_or(props, bg_key, s(bg_default));
        return make_map({{"widget", s("layout.frame")},
                         {"props", make_map({{"bg", bg}})},
                         {"children", make_list({make_map({{"widget", s("tk.Label")},
                                                           {"props", make_map({{"text", text_or(props, text_key, text_default)},
                                                                               {"bg", bg}})}})})}});
    };
    return make_list({pane("left_bg", "#f4e8dc", "left_text", "左"), pane("right_bg", "#dce8f4", "right_text", "右")});
}

// Two demonstration panes for a themed paned window without children.
nb::list themed_panes(nb::handle props) {
    auto pane = [&](const char *text_key, const char *text_default) {
        // The padding of 16 sits in the label's layout, not in its props, and no colour is set on
        // either widget.
        return make_map({{"widget", s("layout.frame")},
                         {"children", make_list({make_map({{"widget", s("ttk.Label")},
                                                           {"props", make_map({{"text", text_or(props, text_key, text_default)}})},
                                                           {"layout", make_map({{"padding", i(16)}})}})})}});
    };
    return make_list({pane("left_text", "左"), pane("right_text", "右")});
}

// The node shape shared by both paned compounds. It holds just these four keys, and layout may be
// None.
nb::dict paned_node(const char *widget, nb::object layout, nb::dict props, nb::list children) {
    return make_map({{"widget", s(widget)}, {"layout", layout}, {"props", props}, {"children", children}});
}

}  // namespace

// ---- public functions ---------------------------------------------------------

nb::object expand_compound_to_layout(nb::handle arg) {
    // Rewrites this one node and does not descend: children are handed on as they are, so a
    // compound nested among them needs its own call.
    nb::dict node = zk::require_dict(arg, "node");
    nb::handle widget = zk::get(node, "widget");
    // A missing widget becomes empty text, which matches no compound below, so such a node falls
    // through to the end unchanged.
    nb::str type = widget.ptr() ? zk::text_form(widget) : zk::make_str("");
    // Compared as text, so that a type name no codec can encode is simply no match.
    auto is = [&](const char *name) { return PyUnicode_CompareWithASCIIString(type.ptr(), name) == 0; };
    nb::handle given_props = zk::get(node, "props");
    // Missing and empty props both become an empty dict, so the branches can look keys up without
    // testing for it.
    nb::dict props = zk::is_empty(given_props) ? nb::dict() : zk::new_dict(given_props);
    nb::object layout = zk::get_or(node, "layout", nb::none());
    nb::handle given_children = zk::get(node, "children");
    // A missing children entry and an empty list end up alike here; the paned branches rely on
    // that to decide on demonstration panes.
    nb::list children = zk::is_empty(given_children) ? nb::list() : zk::new_list(given_children);

    if (is("compound.scroll_frame"))
        return make_map({{"widget", s("layout.scroll_canvas")},
                         {"layout", layout},
                         {"props", props},
                         {"children", children},
                         {"bindings", zk::get_or(node, "bindings", nb::none())},
                         {"id", zk::get_or(node, "id", nb::none())}});

    if (is("compound.formula_tree_classic")) {
        // Works on a new dict with just the type replaced: every other key of the node carries
        // over, and the caller's node keeps its compound type.
        nb::dict out = zk::new_dict(node);
        zk::put(out, "widget", s("layout.formula_tree"));
        return out;
    }

    if (is("compound.paned_horizontal")) {
        // Starts from all given props, then puts the fixed entries over them: orient and
        // register_as replace any given value, while the sash entries keep theirs.
        nb::dict paned = zk::new_dict(props);
        zk::put(paned, "orient", s("horizontal"));
        zk::put(paned, "sash_key", entry_or(props, "sash_key", s("paned_sash")));
        zk::put(paned, "sash_index", int_or(props, "sash_index", 0));
        zk::put(paned, "initial_sash", entry_or(props, "initial_sash", i(140)));
        zk::put(paned, "register_as", s("paned"));
        // Demonstration panes appear only when there are no children at all; a single child
        // already suppresses both.
        bool demo = PyList_Size(children.ptr()) == 0;
        return paned_node("layout.paned", layout, paned, demo ? classic_panes(props) : children);
    }

    if (is("compound.ttk_paned_pair")) {
        nb::dict paned = zk::new_dict(props);
        zk::put(paned, "sash_key", entry_or(props, "sash_key", s("ttk_paned_left")));
        // Fixed at 0 here, over any given sash_index, whereas the classic pair reads it from
        // props.
        zk::put(paned, "sash_index", i(0));
        zk::put(paned, "initial_sash", entry_or(props, "initial_sash", i(100)));
        zk::put(paned, "register_as", s("ttk_pw"));
        bool demo = PyList_Size(children.ptr()) == 0;
        return paned_node("layout.ttk_paned", layout, paned, demo ? themed_panes(props) : children);
    }

    if (is("compound.canvas_scroll_draw")) {
        nb::object width = int_or(props, "canvas_width", 220);
        nb::object height = int_or(props, "canvas_height", 110);
        // The default region is 220 by 220 behind a 220 by 110 canvas, leaving 110 units to scroll
        // vertically. It does not follow the size props: a canvas_height of 300 alone still gets a
        // region 220 high.
        nb::object region = entry_or(props, "scroll_region", make_list({i(0), i(0), i(220), i(220)}));
        nb::handle lines = zk::get(props, "draw_lines");
        // An empty draw_lines counts as missing and brings in the sample line, which runs from
        // (10, 10) to (200, 90) and so fits the default canvas.
        nb::object draw_lines = zk::is_empty(lines)
                                    ? nb::object(make_list({make_map({{"x1", i(10)},
                                                                      {"y1", i(10)},
                                                                      {"x2", i(200)},
                                                                      {"y2", i(90)},
                                                                      {"fill", s("#0078d4")},
                                                                      {"width", i(2)}})}))
                                    : nb::borrow(lines);
        nb::object button_text = entry_or(props, "draw_button_text", s("Canvas 再画线"));
        nb::handle command = zk::get(node, "command");
        // The default action finds its canvas by the id "cv", the same name set as register_as
        // below; the two must change together.
        nb::object action = zk::is_empty(command)
                                ? nb::object(make_map({{"type", s("canvas_draw")},
                                                       {"canvas_id", s("cv")},
                                                       {"count_key", s("canvas_draws")}}))
                                : nb::borrow(command);
        // Props are built afresh: only these six entries reach the container, unlike the paned
        // branches, which pass all given props along.
        return make_map({{"widget", s("layout.canvas_draw")},
                         {"layout", layout},
                         {"props", make_map({{"canvas_width", width},
                                             {"canvas_height", height},
                                             {"scroll_region", region},
                                             {"draw_lines", draw_lines},
                                             {"draw_button_text", button_text},
                                             {"register_as", s("cv")}})},
                         {"command", action},
                         {"bindings", zk::get_or(node, "bindings", nb::none())},
                         {"id", zk::get_or(node, "id", nb::none())}});
    }

    // The caller's own dict comes back, not a copy, so changing the result changes the input node.
    return nb::borrow(node);
}

// Public names, in this order: the Tk modules the builders use, then the
// load-time rewrite of the layout compounds.
NB_MODULE(container_builders, m) {
    // Importing Tk needs no display; only making widgets does.
    m.attr("tk") = zk::import_module("tkinter");
    // Importing tkinter alone does not load its ttk submodule, so it needs an import of its own.
    m.attr("ttk") = zk::import_module("tkinter.ttk");

    // None is admitted by the binding so that require_dict is what deals with it.
    m.def("expand_compound_to_layout", &expand_compound_to_layout, nb::arg("node").none(),
          "Rewrites a scroll frame, classic formula tree, paned pair or drawing canvas compound into its "
          "layout. container node; any other node comes back as it is.");
}
