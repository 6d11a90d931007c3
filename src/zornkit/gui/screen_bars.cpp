// zornkit.screen_bars: the chrome block registry of the host (block name ->
// frame and layout), the chrome flags and window title of each page, and the
// re-pack of the block stack when the host shows another page. Blocks are
// always unpacked and packed again as one stack: a block packed again goes to
// the end of its master's packing list.
#include "core/core.h"
#include "guidoc/shell_doc.h"
#include "core/tk_glue.h"

namespace nb = nanobind;
using namespace nb::literals;
using zk::bool_value;
using zk::guidoc::doc_get;
using zk::str_value;

namespace {

// Works out which chrome blocks a page shows and rebuilds the packed stack to match. A page switch
// enters at apply_page_chrome: resolve_page_chrome turns the layout and page id into a map of
// flags, repack_chrome_stack applies that map to the frames, and the window title is set last. The
// frames come from the `_chrome_blocks` dict on the host, which register_chrome_block fills, so
// blocks have to be registered before a re-pack can move them. The layout itself is only read
// here.
constexpr const char *kModule = "zornkit.screen_bars";
constexpr zk::ModuleState state{kModule};
// Read with the same index as kFlagDefaults, so both arrays must keep the same order and length.
// main_paned is not listed because it has no default to choose.
constexpr const char *kFlagKeys[] = {"header", "step_bar", "display_strip", "toolbar", "menubar"};

// Flag defaults: {public page, application page}.
struct FlagDefault {
    bool public_page, app_page;
};
// For example, row 0 leaves header off on a public page and on for an application page, while row
// 1 keeps step_bar off on both unless the page asks for it.
constexpr FlagDefault kFlagDefaults[] = {{false, true}, {false, false}, {false, true}, {false, true}, {false, false}};

nb::object pages_of(nb::handle layout) {
    nb::object pages = doc_get(layout, "pages");
    return zk::truthy(pages) ? pages : nb::object(nb::list());
}

// The (frame, layout) pair of a registry entry; anything else fails as unpacking would.
std::pair<nb::object, nb::object> entry_pair(nb::handle entry) {
    // Any iterable of two items is accepted, not only a tuple. The items are borrowed from this
    // temporary tuple, so the returned pair takes its own references.
    nb::object items = zk::checked(PySequence_Tuple(entry.ptr()));
    if (PyTuple_Size(items.ptr()) != 2)
        zk::raise_value_error("a chrome block entry must be a (frame, layout) pair");
    return {nb::borrow(PyTuple_GetItem(items.ptr(), 0)), nb::borrow(PyTuple_GetItem(items.ptr(), 1))};
}

}  // namespace

// ---- public functions ---------------------------------------------------------

nb::object find_page(nb::handle layout, nb::handle page_id) {
    zk::require_dict(layout, "layout");
    zk::require_str(page_id, "page_id");
    nb::object result = nb::none();
    bool done = false;
    zk::for_each_item(pages_of(layout), [&](nb::handle page) {
        if (done)
            return;
        // Ids are compared in text form, so a page whose id is the number 3 is found by "3".
        nb::object id = zk::text_form(doc_get(page, "id"));
        int eq = PyObject_RichCompareBool(id.ptr(), page_id.ptr(), Py_EQ);
        if (eq < 0)
            zk::rethrow();
        if (eq) {
            // The first matching id settles the search: a later duplicate is ignored, and a match
            // that is not a dict gives None.
            done = true;
            if (PyDict_Check(page.ptr()))
                result = nb::borrow(page);
        }
    });
    return result;
}

nb::list chrome_pack_order(nb::handle layout) {
    zk::require_dict(layout, "layout");
    nb::object chrome = doc_get(layout, "chrome");
    nb::object raw = PyDict_Check(chrome.ptr()) ? doc_get(chrome, "pack_order") : nb::none();
    nb::list order;
    // A missing, empty or non-list pack_order falls through to the module's default order,
    // returned as a new list the caller may change.
    if (PyList_Check(raw.ptr()) && PyList_Size(raw.ptr()) > 0) {
        zk::for_each_item(raw, [&](nb::handle name) { order.append(zk::text_form(name)); });
        return order;
    }
    return zk::new_list(state("_DEFAULT_CHROME_PACK_ORDER"));
}

nb::dict resolve_page_chrome(nb::handle layout, nb::handle page_id) {
    zk::require_dict(layout, "layout");
    zk::require_str(page_id, "page_id");
    nb::object page = find_page(layout, page_id);
    // An unknown page and an empty page map are treated alike: no explicit flags and no page
    // title, only defaults.
    bool has_page = PyDict_Check(page.ptr()) && PyDict_Size(page.ptr()) > 0;
    nb::object explicit_flags = nb::dict();
    if (has_page) {
        nb::object chrome = doc_get(page, "chrome");
        if (PyDict_Check(chrome.ptr()))
            explicit_flags = chrome;
    }
    nb::object tk = doc_get(layout, "tk");
    nb::object nav = PyDict_Check(tk.ptr()) ? doc_get(tk, "navigation") : nb::none();
    nb::object public_raw = PyDict_Check(nav.ptr()) ? doc_get(nav, "public_pages") : nb::none();
    // Holds text forms, because page_id is a str and a numeric id in the layout would otherwise
    // never match it.
    nb::object public_pages = zk::checked(PySet_New(nullptr));
    if (zk::truthy(public_raw))
        zk::for_each_item(public_raw, [&](nb::handle id) {
            if (PySet_Add(public_pages.ptr(), zk::text_form(id).ptr()) < 0)
                zk::rethrow();
        });
    int is_public = PySet_Contains(public_pages.ptr(), page_id.ptr());
    if (is_public < 0)
        zk::rethrow();

    nb::dict flags;
    for (size_t n = 0; n < std::size(kFlagKeys); ++n) {
        nb::object value = doc_get(explicit_flags, kFlagKeys[n]);
        // Only None counts as unset; false or 0 is an explicit choice. A public page without a
        // header entry gets false from the table, and one with header set to true gets true.
        bool on = value.is_none() ? (is_public ? kFlagDefaults[n].public_page : kFlagDefaults[n].app_page)
                                  : zk::truthy(value);
        zk::put(flags, kFlagKeys[n], bool_value(on));
    }
    // Set regardless of the page's own chrome map, so a page cannot hide the main area through it.
    zk::put(flags, "main_paned", bool_value(true));

    // Looked up in order: the page's window_title, its chrome map's window_title, then its title.
    // The first two are passed over only when None, so an empty text there ends the search and
    // leaves apply_page_chrome to use the window-wide title.
    nb::object title = nb::none();
    if (has_page)
        title = doc_get(page, "window_title");
    if (title.is_none())
        title = doc_get(explicit_flags, "window_title");
    if (title.is_none() && has_page) {
        nb::object page_title = doc_get(page, "title");
        if (zk::truthy(page_title))
            title = page_title;
    }
    if (!title.is_none())
        zk::put(flags, "window_title", zk::text_form(title));
    return flags;
}

void register_chrome_block(nb::handle gui, nb::handle name, nb::handle frame, nb::handle layout) {
    zk::require_str(name, "name");
    zk::require_dict_or_none(layout, "layout");
    nb::object registry = zk::optional_attr(gui, "_chrome_blocks");
    if (!registry.is_valid() || registry.is_none()) {
        registry = nb::dict();
        gui.attr("_chrome_blocks") = registry;
    }
    // A filled layout is stored as the same object, so later changes to it show at the next
    // re-pack; None or an empty dict is replaced by a new dict. Registering a name again replaces
    // its entry.
    nb::object stored = zk::truthy(layout) ? nb::borrow(layout) : nb::object(nb::dict());
    registry[name] = nb::make_tuple(frame, stored);
}

void repack_chrome_stack(nb::handle gui, nb::handle profile_arg) {
    nb::object profile = zk::require_dict_or_none(profile_arg, "profile");
    nb::object registry = zk::optional_attr(gui, "_chrome_blocks");
    if (!registry.is_valid() || !zk::truthy(registry))
        return;
    // No profile means every registered block is shown. An empty dict is different: it names no
    // block, so only main_paned is packed.
    if (!profile.is_valid()) {
        profile = nb::dict();
        zk::for_each_item(registry, [&](nb::handle name) { profile[name] = true; });
    }
    nb::list order = chrome_pack_order(gui.attr("_layout"));
    nb::object apply_layout = zk::sibling("widget_assembly").attr("apply_layout");

    // All blocks are unpacked before the first is packed. If step_bar alone were packed into a
    // standing header and main_paned stack, it would land after main_paned. Registered blocks
    // missing from the order are left as they are.
    zk::for_each_item(order, [&](nb::handle name) {
        nb::object entry = nb::borrow(zk::lookup(registry, name));
        if (!entry.is_valid())
            return;
        nb::object frame = entry_pair(entry).first;
        // Guarded per frame, so a Tcl error from one block does not stop the others from being
        // unpacked.
        zk::tk::skip_tcl_errors([&] {
            if (zk::truthy(frame.attr("winfo_manager")()))
                frame.attr("pack_forget")();
        });
    });
    zk::for_each_item(order, [&](nb::handle name) {
        nb::object entry = nb::borrow(zk::lookup(registry, name));
        if (!entry.is_valid())
            return;
        auto pair = entry_pair(entry);
        nb::object shown = nb::borrow(zk::lookup(profile, name));
        // A block the profile does not mention stays hidden, except main_paned; an explicit false
        // hides even that.
        bool show = shown.is_valid() ? zk::truthy(shown) : zk::is_text(name, "main_paned");
        if (show)
            apply_layout(pair.first, pair.second);
    });
}

void apply_page_chrome(nb::handle gui, nb::handle page_id) {
    zk::require_str(page_id, "page_id");
    nb::object layout = gui.attr("_layout");
    nb::dict profile = resolve_page_chrome(layout, page_id);
    repack_chrome_stack(gui, profile);
    nb::object title = doc_get(profile, "window_title");
    // Without a usable page title, the layout's window title is tried, then title_bar, then a
    // fixed text, so the previous page's title does not linger.
    if (!zk::truthy(title)) {
        nb::object window = doc_get(layout, "window");
        if (!zk::truthy(window))
            window = nb::dict();
        nb::object win_title = doc_get(window, "title");
        nb::object title_bar;
        if (zk::truthy(win_title))
            title = zk::text_form(win_title);
        else if (zk::truthy(title_bar = doc_get(layout, "title_bar")))
            title = zk::text_form(title_bar);
        else
            title = str_value("应用");
    }
    nb::object text = zk::text_form(title);
    nb::object root = gui.attr("root");
    zk::tk::skip_tcl_errors([&] { root.attr("title")(zk::tk::value(text)); });
}

// Public names, in this order: the default pack order, registration, pack
// order, page flags, re-pack, page switch, page lookup.
NB_MODULE(screen_bars, m) {
    // chrome_pack_order falls back to this tuple. It has no menubar, so that flag affects packing
    // only when a layout's pack_order names it.
    m.attr("_DEFAULT_CHROME_PACK_ORDER") =
        nb::make_tuple(str_value("header"), str_value("step_bar"), str_value("display_strip"), str_value("main_paned"), str_value("toolbar"));
    m.def("register_chrome_block", &register_chrome_block, "gui"_a.none(), "name"_a.none(), "frame"_a.none(), "layout"_a.none(),
          "Records a chrome block frame with the layout it is packed by.");
    m.def("chrome_pack_order", &chrome_pack_order, "layout"_a.none(), "The block names in pack order.");
    m.def("resolve_page_chrome", &resolve_page_chrome, "layout"_a.none(), "page_id"_a.none(),
          "The chrome flags and window title of one page.");
    m.def("repack_chrome_stack", &repack_chrome_stack, "gui"_a.none(), "profile"_a.none() = nb::none(),
          "Unpacks the blocks of the pack order and packs the shown ones again in that order.");
    m.def("apply_page_chrome", &apply_page_chrome, "gui"_a.none(), "page_id"_a.none(),
          "Page switch: flags, re-pack of the chrome stack, window title.");
    m.def("_find_page", &find_page, "layout"_a.none(), "page_id"_a.none(), "The page map of a page id, or None.");
}
