// zornkit.bar_presets: the facade through which the rest of the system reaches
// the profile and preset functions (the very same function objects), and the
// "cost_billing" repeat-rows variant (a bill-of-quantities table).
#include "core/core.h"
#include "specdoc/specdoc.h"

#include <string>

namespace nb = nanobind;

namespace {

// Palette imports the module by this path to read _COST back, so it must stay the import path of
// the module defined at the end.
constexpr const char *kModule = "zornkit.bar_presets";
// NB_MODULE publishes entry 0 ahead of the repeat-rows function and entries 1 to 5 after it, so
// the order here is the order of the public names. The loops there count to a fixed 6, which has
// to follow any change in length.
constexpr const char *kOffered[] = {"apply_layout_profile", "list_document_presets", "list_profiles",
                                    "load_builtin_profile", "profile_name_from_layout", "resolve_widget_preset"};

// The palette in force for one call; its colours are looked up as each node
// is built.
struct Palette {
    // Read from the module attribute when the Palette is made, so a map bound to _COST later takes
    // effect from the next call on.
    nb::object colours = zk::import_module(kModule).attr("_COST");
    zk::KeyCache key;
    nb::object operator()(const char *name) { return colours[key(name)]; }
};

// The comma fold appends the values strictly left to right, which a font list (family, size,
// style) depends on.
template <typename... Ts> nb::list list_of(Ts &&...values) {
    nb::list out;
    (out.append(values), ...);
    return out;
}

nb::dict billing_cell_layout() {
    nb::dict layout;
    layout["side"] = "left";
    layout["padx"] = 2;
    return layout;
}

// pady is stored as given, so it may be one number or a (top, bottom) pair: the header passes (4,
// 2), the item rows 2.
nb::dict frame(Palette &cost, nb::handle pady) {
    nb::dict node;
    node[cost.key("widget")] = cost.key("layout.frame");
    nb::dict layout;
    layout[cost.key("fill")] = cost.key("x");
    layout[cost.key("pady")] = pady;
    node[cost.key("layout")] = layout;
    nb::dict props;
    props[cost.key("bg")] = cost("bg_medium");
    node[cost.key("props")] = props;
    return node;
}

// The cell map is stored by reference, not copied. One call hands the same map to each label and
// entry it builds, so a change made through one node's layout shows in the others.
nb::dict label(Palette &cost, nb::handle cell, nb::handle text, int width, nb::handle font, const char *fg) {
    nb::dict node;
    node[cost.key("widget")] = cost.key("tk.Label");
    node[cost.key("layout")] = cell;
    nb::dict props;
    props[cost.key("text")] = text;
    props[cost.key("width")] = width;
    props[cost.key("font")] = font;
    props[cost.key("fg")] = cost(fg);
    props[cost.key("bg")] = cost("bg_medium");
    node[cost.key("props")] = props;
    return node;
}

nb::dict entry(Palette &cost, nb::handle cell, nb::handle key) {
    nb::dict node;
    node[cost.key("widget")] = cost.key("tk.Entry");
    node[cost.key("component_key")] = key;
    node[cost.key("layout")] = cell;
    nb::dict props;
    props[cost.key("width")] = 10;
    props[cost.key("bg")] = cost("bg_light");
    props[cost.key("fg")] = cost("text_primary");
    props[cost.key("relief")] = cost.key("flat");
    props[cost.key("insertbackground")] = cost("text_primary");
    props[cost.key("font")] = list_of(cost.key("Consolas"), 9);
    node[cost.key("props")] = props;
    return node;
}

// The node builders here look up only bg_medium, bg_light, text_primary and text_secondary, but
// those four names must remain in the map.
nb::dict cost_palette() {
    return zk::make_text_map({
        {"bg_dark", "#1a1a2e"},
        {"bg_medium", "#16213e"},
        {"bg_light", "#0f3460"},
        {"accent", "#e94560"},
        {"text_primary", "#ffffff"},
        {"text_secondary", "#a0a0a0"},
        {"text_muted", "#6c6c6c"},
        {"success", "#00d9a5"},
        {"table_head_bg", "#1565c0"},
        {"table_body_bg", "#1565c0"},
        {"step_bg", "#1E1E2E"},
    });
}

}  // namespace

// ---- public functions -----------------------------------------------------------

nb::dict billing_cell_layout_fn() { return billing_cell_layout(); }

// The layout argument matters only when the work is handed to the preset expander; the billing
// table itself is built from node and items alone.
nb::list expand_repeat_rows_cost_billing(nb::handle node, nb::handle layout, nb::handle items) {
    zk::require_dict(node, "node");
    zk::require_dict(layout, "layout");
    zk::require_list(items, "items");
    nb::dict props = zk::specdoc::props_of(node);
    if (!zk::is_empty(zk::lookup(props, "row_preset")))
        return nb::borrow<nb::list>(
            zk::sibling("document_unrolling").attr("expand_repeat_rows_from_presets")(node, layout, items));

    Palette cost;
    nb::dict cell = billing_cell_layout();
    nb::list out;
    nb::object include = zk::lookup(props, "include_header");
    // A missing include_header means the header is wanted; only a value that is present and empty,
    // such as False, drops it.
    if (!include.ptr() || !zk::is_empty(include)) {
        nb::dict header = frame(cost, nb::make_tuple(4, 2));
        nb::list labels;
        const char *titles[] = {"项目编码", "项目名称", "工程量", "单价(元)"};
        // These match the cells of an item row: code label 12, name label 15 and two entries of
        // width 10. Change both places together or the columns stop lining up.
        const int widths[] = {12, 15, 10, 10};
        for (int i = 0; i < 4; ++i)
            labels.append(label(cost, cell, zk::make_str(titles[i]), widths[i], list_of("微软雅黑", 9, "bold"),
                                "text_secondary"));
        header[cost.key("children")] = labels;
        out.append(header);
    }

    nb::object given_prefix = zk::lookup(props, "key_prefix");
    nb::str prefix = zk::text_unless_empty(given_prefix, "billing_");
    // Numbers the rows from 0 by their place in items, so the keys depend on item order. With the
    // default prefix the second item gets billing_qty_1 and billing_price_1.
    Py_ssize_t index = 0;
    zk::for_each_in_list(items, [&](nb::handle item) {
        // The code and the name may each stand under an English or a Chinese key.
        nb::str code = zk::specdoc::first_text(item, "code", "项目编码");
        nb::str name = zk::specdoc::first_text(item, "name", "项目名称");
        std::string suffix = std::to_string(index++);
        nb::dict row = frame(cost, nb::int_(2));
        nb::list cells;
        cells.append(label(cost, cell, code, 12, list_of(cost.key("Consolas"), 9), "text_primary"));
        cells.append(label(cost, cell, name, 15, list_of(cost.key("微软雅黑"), 9), "text_primary"));
        cells.append(entry(cost, cell, nb::str(prefix + zk::make_str("qty_" + suffix))));
        cells.append(entry(cost, cell, nb::str(prefix + zk::make_str("price_" + suffix))));
        row[cost.key("children")] = cells;
        out.append(row);
    });
    return out;
}

// Public names, in this order: apply_layout_profile, expand_repeat_rows_cost_billing,
// list_document_presets, list_profiles, load_builtin_profile, profile_name_from_layout,
// resolve_widget_preset; then the private helper and the palette.
NB_MODULE(bar_presets, m) {
    nb::object presets = zk::import_module("zornkit.document_presets");
    // The attributes are fetched once, at import, so rebinding a name in document_presets
    // afterwards does not change what this module offers.
    nb::object offered[6];
    for (int i = 0; i < 6; ++i)
        offered[i] = presets.attr(kOffered[i]);

    m.attr("apply_layout_profile") = offered[0];
    m.def("expand_repeat_rows_cost_billing", &expand_repeat_rows_cost_billing, nb::arg("node").none(), nb::arg("layout").none(),
          nb::arg("items").none(),
          "The cost_billing repeat-rows variant: a bill-of-quantities header and one row per repeat item.");
    for (int i = 1; i < 6; ++i)
        m.attr(kOffered[i]) = offered[i];
    m.def("_billing_cell_layout", &billing_cell_layout_fn);
    m.attr("_COST") = cost_palette();
}
