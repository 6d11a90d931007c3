// zornkit.window_frame: the bench's main window built from the spec's `chrome`
// section: menu bar, header, step bar, display strip, toolbar, then the main
// paned window with the navigation pane and the page host, in which every page
// is built at start-up and left hidden until the host shows it.
#include "core/core.h"
#include "guidoc/shell_doc.h"
#include "core/tk_glue.h"

#include <utility>

namespace nb = nanobind;
using namespace nb::literals;
using zk::guidoc::doc_get;
using zk::guidoc::doc_map;
using zk::str_value;

namespace {

// The string form of a snapshot value when truthy, else "".
nb::object start_text(nb::handle snap, const char *key) {
    nb::object value = doc_get(snap, key);
    return zk::truthy(value) ? nb::object(zk::text_form(value)) : str_value("");
}

// The callback of an action spec (false-like: {"type": kind}), else the host method.
nb::object nav_callback(nb::handle gui, nb::handle spec, const char *key, const char *kind, const char *fallback) {
    nb::object action = doc_get(spec, key);
    if (!zk::truthy(action))
        action = zk::make_map({{"type", str_value(kind)}});
    nb::object callback = zk::sibling("command_wiring").attr(zk::key("resolve_action_callback"))(gui, action);
    return callback.is_none() ? nb::object(gui.attr(fallback)) : callback;
}

// A widget of `cls` made in `parent` with the options of a map made for this
// call, each handed to Tk through the glue (a size clamped there).
nb::object made(nb::handle cls, nb::handle parent, nb::dict opts) {
    return zk::tk::call_kw(cls, nb::make_tuple(parent), zk::tk::own_options(opts, true));
}

// Titles of (page id, title) pairs appended to a list box, in order.
void fill_titles(nb::handle listbox, nb::handle pairs) {
    zk::for_each_item(pairs, [&](nb::handle pair) {
        nb::object title = zk::checked(PySequence_GetItem(pair.ptr(), 1));
        listbox.attr(zk::key("insert"))("end", zk::tk::value(title));
    });
}

// Tk sets up each widget's default font and colours before the options it is
// given, and frees a default again at once when no live widget uses it: every
// widget made with its own font would then load the default font anew (a full
// font match, about 0.3 ms a widget). Unmapped widgets of the three kinds with
// their own default font keep the defaults loaded while the window lives.
void keep_tk_defaults(nb::handle tk, nb::handle root) {
    const char *name = "zorn_tk_defaults";
    if (zk::lookup(root.attr(zk::key("children")), name).ptr())
        return;
    nb::object holder = tk.attr(zk::key("Frame"))(root, "name"_a = name);
    for (const char *kind : {"Label", "Entry", "Text"})
        tk.attr(kind)(holder);
}

// map[name] becomes a copy of its block with `visible` set, so the block
// itself is never changed; false when there is no such block map.
bool set_visible(nb::handle map, nb::handle name, nb::handle visible) {
    nb::object block = nb::borrow(zk::lookup(map, name));
    if (!block.is_valid() || !PyDict_Check(block.ptr()))
        return false;
    nb::dict copy = zk::new_dict(block);
    zk::put(copy, "visible", visible);
    zk::checked_int(PyDict_SetItem(map.ptr(), name.ptr(), copy.ptr()));
    return true;
}

bool is_key(nb::handle map, nb::handle key) {
    int found = PyDict_Contains(map.ptr(), key.ptr());
    if (found < 0)
        zk::rethrow();
    return found == 1;
}

}  // namespace

// ---- public functions ---------------------------------------------------------

bool chrome_visible(nb::handle block, nb::handle fallback) {
    if (block.is_none())
        return zk::truthy(fallback);
    if (!PyDict_Check(block.ptr()))
        zk::raise_arg_type("block", "a dict or None", block);
    nb::object visible = doc_get(block, "visible");
    return visible.is_none() ? zk::truthy(fallback) : zk::truthy(visible);
}

namespace {

using zk::tk::add_pane;

// Every widget the main paned builders share.
struct Paned {
    nb::handle gui;
    nb::object tk, root, bg, widget_assembly;
    nb::object paned, page_host, nav_pane, content;

    // The navigation frame beside the page host, then the page host.
    void add_panes(nb::handle nav_frame) const {
        add_pane(paned, nav_frame, zk::guidoc::doc_int(nav_pane, "minsize", 170));
        add_pane(paned, page_host, zk::guidoc::doc_int(content, "minsize", 420));
    }
};

// The navigation pane made of the spec's own widgets; no list is made.
void build_custom_nav(const Paned &p, nb::handle widgets, nb::handle comp0) {
    nb::object nav_frame = p.tk.attr(zk::key("Frame"))(p.paned, "bg"_a = p.bg);
    zk::guidoc::mount_map_nodes(p.widget_assembly.attr(zk::key("mount_widget")), p.gui, nav_frame, widgets, comp0);
    p.add_panes(nav_frame);
}

// The built-in navigation pane: a caption over the list of page titles.
void build_nav_list(const Paned &p) {
    nb::handle gui = p.gui;
    nb::object nav_frame = p.tk.attr(zk::key("Frame"))(p.paned, "bg"_a = p.bg);
    nb::object caption = doc_map(p.nav_pane, "caption");
    nb::object caption_props = doc_map(caption, "props");
    nb::object label = made(p.tk.attr(zk::key("Label")), nav_frame,
                            zk::make_map({{"text", zk::text_form(doc_get(caption_props, "text", str_value("")))},
                                          {"bg", p.bg},
                                          {"fg", gui.attr(zk::key("_mem_fg"))},
                                          {"font", gui.attr(zk::key("font_sec"))}}));
    nb::object caption_pack = p.widget_assembly.attr(zk::key("pack_options"))(doc_get(caption, "layout"));
    label.attr(zk::key("pack"))(**nb::borrow<nb::dict>(zk::tk::options(caption_pack)));
    zk::tk::fit(label);

    nb::object lb_spec = doc_map(p.nav_pane, "listbox");
    nb::object props = doc_map(lb_spec, "props");
    nb::object font = doc_get(props, "font");
    nb::object listbox = made(
        p.tk.attr(zk::key("Listbox")), nav_frame,
        zk::make_map({{"width", zk::guidoc::doc_int(props, "width", 28)},
                      {"height", zk::guidoc::doc_int(props, "height", 24)},
                      {"exportselection", nb::bool_(zk::truthy(doc_get(props, "exportselection", Py_False)))},
                      {"font", zk::truthy(font) ? font : nb::object(gui.attr(zk::key("font_btn")))},
                      {"bg", zk::guidoc::doc_option_text(props, "bg", str_value("#fafafa"))},
                      {"fg", zk::guidoc::doc_option_text(props, "fg", str_value("#111111"))},
                      {"selectbackground", zk::guidoc::doc_option_text(props, "selectbackground", str_value("#e94560"))},
                      {"selectforeground", zk::guidoc::doc_option_text(props, "selectforeground", str_value("#ffffff"))}}));
    gui.attr(zk::key("_nav_lb")) = listbox;
    fill_titles(listbox, gui.attr(zk::key("_nav_page_tuples")));
    p.widget_assembly.attr(zk::key("apply_layout"))(listbox, doc_get(lb_spec, "layout"));
    zk::tk::fit(listbox);
    nb::object on_select = nav_callback(gui, lb_spec, "action", "nav_select", "_on_nav");
    zk::tk::bind(listbox, zk::tk::value(zk::text_form(doc_get(lb_spec, "bind_event", str_value("<<ListboxSelect>>")))),
                 on_select);
    p.add_panes(nav_frame);
}

// The pane hidden: an unplaced list of every page keeps the start-page
// selection and the snapshot sync working; the page host is the only pane.
void build_hidden_nav_list(const Paned &p, nb::handle page_tuples) {
    Py_ssize_t count = PyObject_Length(page_tuples.ptr());
    if (count < 0)
        zk::rethrow();
    nb::object listbox = made(p.tk.attr(zk::key("Listbox")), p.root,
                              zk::make_map({{"width", nb::int_(1)},
                                            {"height", nb::int_(count > 1 ? count : 1)},
                                            {"exportselection", nb::bool_(false)},
                                            {"font", p.gui.attr(zk::key("font_btn"))},
                                            {"bg", str_value("#fafafa")}}));
    p.gui.attr(zk::key("_nav_lb")) = listbox;
    fill_titles(listbox, page_tuples);
    listbox.attr(zk::key("place"))("x"_a = -2000, "y"_a = -2000);
    // A line a page: thousands of pages ask for more than X draws.
    zk::tk::fit(listbox);
    add_pane(p.paned, p.page_host, zk::guidoc::doc_int(p.content, "minsize", 320));
}

// Every page of the spec, each in a wrap frame of its own, built and hidden.
void build_pages(const Paned &p, nb::handle comp0) {
    nb::handle gui = p.gui;
    nb::dict page_wrap, page_inner;
    gui.attr(zk::key("_page_wrap")) = page_wrap;
    gui.attr(zk::key("_page_inner")) = page_inner;
    nb::object pages = doc_get(gui.attr(zk::key("_layout")), "pages");
    if (!zk::truthy(pages))
        return;
    nb::object build_page_scroll = zk::sibling("screen_scrolling").attr(zk::key("build_page_scroll"));
    nb::object scroll_spec = doc_get(p.content, "page_scroll");
    nb::object build_page = gui.attr(zk::key("_build_page_from_json"));
    nb::object id_key = str_value("id");
    zk::for_each_item(pages, [&](nb::handle page) {
        nb::object pid = zk::text_form(zk::checked(PyObject_GetItem(page.ptr(), id_key.ptr())));
        nb::object wrap = p.tk.attr(zk::key("Frame"))(p.page_host, "bg"_a = p.bg);
        nb::object inner = build_page_scroll(gui, wrap, scroll_spec);
        page_inner[pid] = inner;
        build_page(inner, page, comp0);
        page_wrap[pid] = wrap;
        wrap.attr(zk::key("pack_forget"))();
    });
}

// The wheel over the navigation list, unless the pane turns it off.
void bind_nav_wheel(nb::handle gui, nb::handle nav_pane) {
    if (zk::is_false_literal(doc_get(nav_pane, "wheel_bind")))
        return;
    nb::object wheel_event = doc_get(nav_pane, "wheel_event");
    nb::object sequence = zk::truthy(wheel_event) ? nb::object(zk::text_form(wheel_event)) : str_value("<MouseWheel>");
    nb::object on_wheel = nav_callback(gui, nav_pane, "wheel_action", "nav_wheel", "_on_nav_wheel");
    zk::tk::bind_wheel(gui.attr(zk::key("_nav_lb")), zk::tk::value(sequence), on_wheel);
}

// Start page: ui_page of the snapshot, else tk.navigation.start_page, else the
// first pair; the list selects its entry, if it has one, and the host shows it,
// unechoed.
void show_start_page(nb::handle gui, nb::handle comp0, nb::handle page_tuples) {
    nb::object page_wrap = gui.attr(zk::key("_page_wrap"));
    nb::object start = zk::stripped(start_text(comp0, "ui_page"));
    if (!is_key(page_wrap, start))
        start = str_value("");
    if (!zk::truthy(start)) {
        nb::object navigation = doc_map(doc_map(gui.attr(zk::key("_layout")), "tk"), "navigation");
        nb::object wanted = zk::stripped(start_text(navigation, "start_page"));
        if (is_key(page_wrap, wanted))
            start = wanted;
    }
    if (!zk::truthy(start) && zk::truthy(page_tuples)) {
        nb::object first = zk::checked(PySequence_GetItem(page_tuples.ptr(), 0));
        start = zk::text_form(zk::checked(PySequence_GetItem(first.ptr(), 0)));
    }
    nb::object listed = gui.attr(zk::key("_nav_page_tuples"));
    if (!zk::truthy(listed))
        listed = nb::borrow(page_tuples);
    long index = 0, at = 0;
    bool found = false;
    zk::for_each_item(listed, [&](nb::handle pair) {
        if (!found) {
            nb::object id = zk::text_form(zk::checked(PySequence_GetItem(pair.ptr(), 0)));
            int eq = PyObject_RichCompareBool(id.ptr(), start.ptr(), Py_EQ);
            if (eq < 0)
                zk::rethrow();
            if (eq) {
                index = at;
                found = true;
            }
        }
        ++at;
    });

    zk::tk::HostMemberScope quiet(gui, "_suppress", nb::bool_(true),
                                  zk::tk::HostMemberScope::Leaving{nb::bool_(false)});
    nb::object listbox = gui.attr(zk::key("_nav_lb"));
    listbox.attr(zk::key("selection_clear"))(0, "end");
    // A start page the list does not offer highlights no other page.
    if (found) {
        listbox.attr(zk::key("selection_set"))(index);
        listbox.attr(zk::key("activate"))(index);
    }
    gui.attr(zk::key("_show_page"))(start);
}

}  // namespace

void build_main_paned(nb::handle gui, nb::handle ch, nb::handle comp0) {
    if (!PyDict_Check(ch.ptr()))
        zk::raise_arg_type("ch", "a dict", ch);
    zk::require_dict(comp0, "comp0");
    Paned p{gui, zk::tk::tkinter(), gui.attr(zk::key("root")), zk::tk::value(gui.attr(zk::key("_bg"))),
            zk::sibling("widget_assembly")};

    nb::object main_paned = doc_map(ch, "main_paned");
    nb::object orient = zk::text_form(doc_get(main_paned, "orient", str_value("horizontal"))).attr(zk::key("lower"))();
    bool horizontal = zk::is_text(orient, "horizontal");
    p.paned = p.tk.attr(zk::key("PanedWindow"))(p.root, "orient"_a = str_value(horizontal ? "horizontal" : "vertical"),
                                                "sashrelief"_a = "raised", "bg"_a = p.bg);
    gui.attr(zk::key("_main_paned")) = p.paned;
    nb::object paned_layout = doc_get(main_paned, "layout");
    zk::sibling("screen_bars").attr(zk::key("register_chrome_block"))(gui, "main_paned", p.paned, paned_layout);
    p.widget_assembly.attr(zk::key("apply_layout"))(p.paned, paned_layout);

    p.nav_pane = doc_map(main_paned, "nav_pane");
    bool nav_visible = chrome_visible(p.nav_pane, Py_True);
    gui.attr(zk::key("_nav_pane_visible")) = nav_visible;
    nb::object page_tuples = gui.attr(zk::key("_page_tuples"));
    gui.attr(zk::key("_nav_page_tuples")) = nav_visible
                                                ? zk::sibling("spec_setup").attr(zk::key("gui_nav_pages_tuples"))()
                                                : nb::object(zk::new_list(page_tuples));
    p.page_host = p.tk.attr(zk::key("Frame"))(p.paned, "bg"_a = p.bg);
    gui.attr(zk::key("_page_host")) = p.page_host;
    p.content = doc_map(main_paned, "content_pane");

    nb::object widgets = doc_get(p.nav_pane, "widgets");
    if (nav_visible && PyList_Check(widgets.ptr()) && PyList_Size(widgets.ptr()) > 0)
        build_custom_nav(p, widgets, comp0);
    else if (nav_visible)
        build_nav_list(p);
    else
        build_hidden_nav_list(p, page_tuples);

    build_pages(p, comp0);
    if (nav_visible)
        bind_nav_wheel(gui, p.nav_pane);
    show_start_page(gui, comp0, page_tuples);
}

void build_shell(nb::handle gui, nb::handle snap0, nb::handle comp0) {
    zk::require_dict(snap0, "snap0");
    zk::require_dict(comp0, "comp0");
    nb::object tk = zk::tk::tkinter();
    nb::object bar_builders = zk::sibling("bar_builders");

    nb::object raw_chrome = doc_get(gui.attr(zk::key("_layout")), "chrome");
    if (!zk::truthy(raw_chrome))
        raw_chrome = nb::dict();
    nb::object patched = gui.attr(zk::key("_design")).attr(zk::key("atmosphere_chrome_patch"))(raw_chrome);
    // Always a private copy: the host's responsive overrides are for this build
    // only and never land in the current spec.
    patched = zk::new_dict(patched);
    nb::object responsive = zk::optional_attr(gui, "_responsive_chrome_state");
    if (!responsive.is_valid())
        responsive = nb::dict();
    zk::for_each_item(responsive.attr(zk::key("items"))(), [&](nb::handle pair) {
        nb::object name = zk::checked(PySequence_GetItem(pair.ptr(), 0));
        nb::object value = zk::checked(PySequence_GetItem(pair.ptr(), 1));
        // The navigation pane is the one block held inside another.
        if (zk::is_text(name, "nav_pane")) {
            nb::object paned = nb::borrow(zk::lookup(patched, "main_paned"));
            if (!paned.is_valid() || !PyDict_Check(paned.ptr()))
                return;
            nb::dict own = zk::new_dict(paned);
            if (set_visible(own, zk::key("nav_pane"), value))
                patched["main_paned"] = own;
            return;
        }
        set_visible(patched, name, value);
    });

    // Only once the chrome source is known to be sound: a refused one builds nothing.
    keep_tk_defaults(tk, gui.attr(zk::key("root")));
    gui.attr(zk::key("expression_var")) =
        tk.attr(zk::key("StringVar"))("value"_a = zk::tk::value(start_text(snap0, "expression_line")));
    gui.attr(zk::key("display_var")) = tk.attr(zk::key("StringVar"))("value"_a = zk::tk::value(start_text(snap0, "display")));

    auto block_of = [&](const char *name) { return doc_get(patched, name); };
    auto spec_of = [&](nb::handle block) { return zk::truthy(block) ? nb::borrow(block) : nb::object(nb::dict()); };

    if (chrome_visible(block_of("menubar"), Py_True))
        gui.attr(zk::key("_build_menubar"))();
    // Header, step bar (hidden unless asked for, with fresh step labels) and display strip.
    for (auto [name, shown_by_default] : {std::pair{"header", true}, {"step_bar", false}, {"display_strip", true}}) {
        nb::object block = block_of(name);
        if (!chrome_visible(block, shown_by_default ? Py_True : Py_False))
            continue;
        nb::object spec = spec_of(block);
        if (!shown_by_default)
            gui.attr(zk::key("_step_labels")) = nb::list();
        bar_builders.attr(zk::key("build_chrome_block"))(gui, name, spec, comp0);
    }
    nb::object toolbar = block_of("toolbar");
    if (chrome_visible(toolbar, Py_True)) {
        nb::object tb_spec = spec_of(toolbar);
        nb::object frame = tk.attr(zk::key("Frame"))(gui.attr(zk::key("root")), "bg"_a = zk::tk::value(gui.attr(zk::key("_bg"))));
        gui.attr(zk::key("_toolbar_frame")) = frame;
        nb::object layout = doc_get(tb_spec, "layout");
        zk::sibling("screen_bars").attr(zk::key("register_chrome_block"))(gui, "toolbar", frame, layout);
        zk::sibling("widget_assembly").attr(zk::key("apply_layout"))(frame, layout);
        nb::object widgets = doc_get(tb_spec, "widgets");
        if (PyList_Check(widgets.ptr()))
            zk::guidoc::mount_map_nodes(zk::sibling("widget_assembly").attr("mount_widget"), gui, frame, widgets, comp0);
        else
            bar_builders.attr(zk::key("build_toolbar_buttons"))(gui, frame, tb_spec, comp0);
    }
    build_main_paned(gui, patched, comp0);
}

// Public names, in this order: the shell build, the visibility rule, the main
// paned window, and the page-switch step of screen_bars under its own name.
NB_MODULE(window_frame, m) {
    m.def("build_shell", &build_shell, "gui"_a.none(), "snap0"_a.none(), "comp0"_a.none(),
          "Builds the main window from the spec's chrome section and shows the start page.");
    m.def("chrome_visible", &chrome_visible, "block"_a.none(), nb::kw_only(), "default"_a.none() = true,
          "Whether a chrome block is shown: its `visible`, or the default when that is absent or null.");
    m.def("_build_main_paned", &build_main_paned, "gui"_a.none(), "ch"_a.none(), "comp0"_a.none(),
          "Builds the paned window, the navigation pane, every page (hidden) and shows the start page.");
    m.attr(zk::key("apply_page_chrome")) = zk::sibling("screen_bars").attr(zk::key("apply_page_chrome"));
}
