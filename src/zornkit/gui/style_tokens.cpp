// zornkit.style_tokens: the design tokens of one screen spec (palette, role
// map, flat theme, typography, component styles, spacing, elevation, icons,
// atmosphere and responsive breakpoints) with the GUI's queries on them, and
// the design-rule check that the loader runs after every load.
#include "core/core.h"

#include <string>
#include <utility>

namespace nb = nanobind;

namespace {

// Turns one layout dict into a set of lookup tables and answers the GUI's style questions from
// them. The constructor, tokens_init, builds the tables in a fixed order and stores them as Python
// attributes on the instance; queries read those attributes back, so no state is kept in C++.
// Colour queries share one path, ColorTables, which asks the flat theme, then the palette, then
// the palette through a role. make_class assembles the Python class when the module loads, and the
// default tables must be module attributes before an instance is made. validate_design_rules
// builds its own instance to see the colours a layout ends up with.
constexpr const char *kModule = "zornkit.style_tokens";
constexpr zk::ModuleState state{kModule};
constexpr const char *kUnknownColor = "#888888";

// ---- small Python helpers -----------------------------------------------------

// Arguments declared as a str or a dict take exactly that type (no subclass).
void exact_dict(nb::handle value, const char *arg) {
    // A mismatch leaves by an exception, so callers use the value right after the call without
    // testing a result. None fails the test as well, so an argument bound with none() is still
    // refused here, under its own name.
    if (!PyDict_CheckExact(value.ptr()))
        zk::raise_arg_type(arg, "a dict", value);
}

void exact_str(nb::handle value, const char *arg) {
    if (!PyUnicode_CheckExact(value.ptr()))
        zk::raise_arg_type(arg, "a str", value);
}

// An integer argument: any int or float, truncated toward zero.
nb::object integer_arg(nb::handle value, const char *arg) {
    // Floats are taken first because PyNumber_Long below is meant for ints alone. For example 7.9
    // becomes 7 and -7.9 becomes -7.
    if (PyFloat_Check(value.ptr()))
        return zk::to_int_finite(value);
    // A bool passes this test too, since bool derives from int; PyNumber_Long then gives a plain
    // int, so True counts as 1.
    if (PyLong_Check(value.ptr()))
        return zk::checked(PyNumber_Long(value.ptr()));
    // Numeric text such as "12" ends here: it is refused and not parsed.
    zk::raise_arg_type(arg, "an int", value);
}

// self.<name>; a missing member raises AttributeError (unlike zk::tk::member).
nb::object required_member(nb::handle self, zk::KeyName name) {
    return zk::checked(PyObject_GetAttr(self.ptr(), name.ptr()));
}

void set_member(nb::handle self, zk::KeyName name, nb::handle value) {
    // This is an ordinary Python setattr, so it can fail, for instance on a subclass with a
    // read-only property of that name. The error is passed on instead of leaving a table silently
    // unset.
    if (PyObject_SetAttr(self.ptr(), name.ptr(), value.ptr()) < 0)
        zk::rethrow();
}

// A block of the chrome section copied for patching: an empty map when absent
// or empty, else dict(block).
nb::object block_copy(nb::handle value) { return zk::is_empty(value) ? nb::object(nb::dict()) : zk::new_dict(value); }

// The argument must be a str: the method's result is taken as an nb::str without a type check.
// Callers turn other values into text first.
nb::str lower(nb::handle text) { return nb::borrow<nb::str>(text.attr("lower")()); }

nb::object path_class() { return zk::module_attr("pathlib", "Path"); }


// ---- colours -------------------------------------------------------------------

bool ascii_hex(Py_UCS4 c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "#" and 3 to 8 hex digits after str.strip(); the stripped text, or an empty
// object when the value is no such colour.
nb::object hex_color(nb::handle value) {
    // A null handle counts as no colour, so callers can hand over the result of zk::lookup
    // directly even when the key is missing.
    if (!value.ptr() || !PyUnicode_Check(value.ptr()))
        return nb::object();
    nb::object text = nb::borrow(value);
    Py_ssize_t n = PyUnicode_GetLength(text.ptr());
    // Reading character 0 of an empty text would raise an IndexError, so empty text skips this
    // block and is refused by the length test below.
    if (n > 0) {
        // Only text that starts or ends with something other than visible
        // ASCII can need stripping; leave that to str.strip().
        Py_UCS4 first = PyUnicode_ReadChar(text.ptr(), 0), last = PyUnicode_ReadChar(text.ptr(), n - 1);
        if (first <= 0x20 || first >= 0x7f || last <= 0x20 || last >= 0x7f) {
            // The length is taken again after stripping, because the test below relies on it: "
            // #fff " has 7 characters before and 4 after.
            text = zk::stripped(text);
            n = PyUnicode_GetLength(text.ptr());
        }
    }
    // The limits count the "#" as well: 4 is "#" with 3 digits, 9 is "#" with 8. The length is
    // tested before the first character is read, so the read can't run past the end of an empty
    // text.
    if (n < 4 || n > 9 || PyUnicode_ReadChar(text.ptr(), 0) != '#')
        return nb::object();
    for (Py_ssize_t i = 1; i < n; ++i)
        if (!ascii_hex(PyUnicode_ReadChar(text.ptr(), i)))
            return nb::object();
    if (!PyUnicode_CheckExact(text.ptr()))
        text = zk::text_form(text);  // a str subclass comes back as plain text
    // The letter case stays as written, so "#ABC" and "#abc" are different texts to the tables.
    // validate_design_rules therefore lowers both sides before it compares.
    return text;
}

// The Python face of hex_color: the empty object that C++ callers test for becomes None.
nb::object hex_color_fn(nb::handle value) {
    nb::object color = hex_color(value);
    return color.is_valid() ? color : nb::none();
}

// ---- the tables (built once, by the constructor) ---------------------------------

nb::object default_constant(const char *name) { return zk::new_dict(state(name)); }

// Every valid colour of the map `source` into the palette under the text of its
// key; keys beginning with "_" are left out unless `private_keys`.
void merge_colors(nb::handle palette, nb::handle source, bool private_keys) {
    // An absent section, or one that is not a dict, leaves the palette as it was, so build_palette
    // needs no test of its own before the call.
    if (!zk::is_dict(source))
        return;
    // The walk runs over a list of pairs taken beforehand. Turning a key into text can run Python
    // code, and a change to the source made there does not disturb the walk.
    nb::object items = zk::checked(PyDict_Items(source.ptr()));
    zk::for_each_item(items, [&](nb::handle pair) {
        // The value is judged before the name, and a bad one is skipped without touching the
        // palette. With {"primary": "blue"} the default "#0078d4" stays, because "blue" is not in
        // hex form.
        nb::object color = hex_color(PyTuple_GetItem(pair.ptr(), 1));
        if (!color.is_valid())
            return;
        nb::str name = zk::text_form(PyTuple_GetItem(pair.ptr(), 0));
        if (private_keys || !zk::starts_with(name, "_"))
            zk::put(palette, name, color);
    });
}

nb::object build_palette(nb::handle layout) {
    // Work starts on a copy of the defaults, so a role that the layout leaves out still has a
    // colour and the module's own table is never written to.
    nb::object palette = default_constant("_DEFAULT_PALETTE");
    merge_colors(palette, zk::lookup(layout, "palette"), false);
    // theme.tokens comes second, so it wins over palette for the same role.
    nb::object theme = zk::lookup(layout, "theme");
    // Names beginning with "_" are kept from tokens but dropped from palette. If palette gives
    // primary "#00ff00" and tokens gives it "#ff0000", the result is "#ff0000".
    if (zk::is_dict(theme))
        merge_colors(palette, zk::lookup(theme, "tokens"), true);
    return palette;
}

nb::object build_role_map(nb::handle layout) {
    // The map leads from a widget colour key to the name of a palette role, not to a colour.
    // Layout entries are laid over the defaults, so a layout may redirect one key and keep the
    // others.
    nb::object roles = default_constant("_DEFAULT_ROLE_MAP");
    nb::object source = zk::lookup(layout, "roles");
    if (zk::is_dict(source)) {
        nb::object items = zk::checked(PyDict_Items(source.ptr()));
        zk::for_each_item(items, [&](nb::handle pair) {
            nb::handle value = PyTuple_GetItem(pair.ptr(), 1);
            // A value that is not text can't name a role, so it is passed over and a default under
            // the same key survives. The name is stored as given, without stripping, and must
            // match a palette key exactly.
            if (!PyUnicode_Check(value.ptr()))
                return;
            nb::str name = zk::text_form(PyTuple_GetItem(pair.ptr(), 0));
            if (!zk::starts_with(name, "_"))
                zk::put(roles, name, value);
        });
    }
    return roles;
}

nb::object build_flat_theme(nb::handle layout, nb::handle palette, nb::handle role_map) {
    nb::dict flat;
    nb::object unknown = zk::make_str(kUnknownColor);
    nb::object items = zk::checked(PyDict_Items(role_map.ptr()));
    // Each key of the role map gets an entry, with the unknown colour standing in when the palette
    // lacks its role. With the defaults, equals_bg leads to primary and so to "#0078d4".
    zk::for_each_item(items, [&](nb::handle pair) {
        nb::object color = zk::lookup(palette, PyTuple_GetItem(pair.ptr(), 1));
        zk::put(flat, PyTuple_GetItem(pair.ptr(), 0), color.is_valid() ? color : unknown);
    });
    nb::object theme = zk::lookup(layout, "theme");
    // A legacy key written directly under theme has the last word over the colour found through
    // the role map. Other keys of theme are not read here, and a value that is not a hex colour
    // leaves the entry as it was.
    if (zk::is_dict(theme)) {
        nb::object keys = state("_LEGACY_THEME_KEYS");
        zk::for_each_item(keys, [&](nb::handle key) {
            nb::object color = hex_color(zk::lookup(theme, key));
            if (color.is_valid())
                zk::put(flat, key, color);
        });
    }
    return flat;
}

nb::dict scale_entry(int size, const char *weight) {
    nb::dict entry;
    entry["size"] = size;
    entry["weight"] = weight;
    return entry;
}

// Builds new dicts at each call, so instances that fall back on this scale never share one and a
// change to one can't reach another.
nb::dict default_scale() {
    nb::dict scale;
    scale["title"] = scale_entry(12, "bold");
    scale["expression"] = scale_entry(10, "normal");
    scale["display"] = scale_entry(14, "bold");
    scale["section"] = scale_entry(9, "bold");
    scale["button"] = scale_entry(10, "normal");
    scale["body"] = scale_entry(10, "normal");
    return scale;
}

nb::object build_typography(nb::handle layout) {
    nb::dict typography;
    nb::object source = zk::lookup(layout, "typography");
    // Without a typography dict both parts take their defaults. The check further down for scale
    // is separate, so a layout may give only a family and still get the whole default scale.
    if (!zk::is_dict(source)) {
        typography["family"] = "TkDefaultFont";
        typography["scale"] = default_scale();
        return typography;
    }
    nb::object scale = zk::lookup(source, "scale");
    // A scale dict from the layout replaces the default one as a whole; the two are not merged. If
    // it holds only "title", a query for "body" finds no entry and font_tuple falls back on size
    // 10. The dict is stored by reference, so it remains the layout's own.
    if (!zk::is_dict(scale))
        scale = default_scale();
    nb::object family = zk::lookup(source, "family");
    typography["family"] = zk::is_empty(family) ? zk::make_str("TkDefaultFont") : zk::text_form(family);
    typography["scale"] = scale;
    return typography;
}

nb::object build_component_styles(nb::handle layout) {
    nb::object source = zk::lookup(layout, "component_styles");
    // The built-in styles apply only when the layout has no such dict. An empty dict counts as
    // given and leaves every component without a style; button_style then takes its colours from
    // the props and the colour tables.
    if (!zk::is_dict(source)) {
        nb::dict button, plain, equals, danger, styles;
        plain["relief"] = "flat";
        equals["bg_role"] = "primary";
        equals["fg_role"] = "on_primary";
        danger["bg_role"] = "danger";
        button["default"] = plain;
        button["equals"] = equals;
        button["danger"] = danger;
        styles["button"] = button;
        return styles;
    }
    nb::dict styles;
    nb::object items = zk::checked(PyDict_Items(source.ptr()));
    zk::for_each_item(items, [&](nb::handle pair) {
        nb::handle variants = PyTuple_GetItem(pair.ptr(), 1);
        // Entries that are not dicts are dropped at both levels, component and variant, so later
        // code can rely on the shape component, variant, spec.
        if (!zk::is_dict(variants))
            return;
        nb::dict table;
        nb::object entries = zk::checked(PyDict_Items(variants.ptr()));
        zk::for_each_item(entries, [&](nb::handle entry) {
            nb::handle spec = PyTuple_GetItem(entry.ptr(), 1);
            // Each spec is copied and its key turned into text. Later changes to the layout's own
            // spec dict do not reach the stored styles, and a variant keyed by a number is found
            // by its text.
            if (zk::is_dict(spec))
                zk::put(table, zk::text_form(PyTuple_GetItem(entry.ptr(), 0)), zk::new_dict(spec));
        });
        zk::put(styles, zk::text_form(PyTuple_GetItem(pair.ptr(), 0)), table);
    });
    return styles;
}

nb::object build_spacing(nb::handle layout) {
    nb::object source = zk::lookup(layout, "spacing");
    // A layout's dict is taken without filling in "unit"; spacing() supplies 4 itself when that
    // key is missing.
    if (zk::is_dict(source))
        return zk::new_dict(source);
    nb::dict spacing;
    spacing["unit"] = 4;
    return spacing;
}

nb::object build_elevation(nb::handle layout) {
    nb::object source = zk::lookup(layout, "elevation");
    return zk::is_dict(source) ? zk::new_dict(source) : nb::object(nb::dict());
}

nb::object build_icons(nb::handle layout) {
    nb::dict icons;
    nb::object assets = zk::lookup(layout, "assets");
    nb::object listed = zk::is_dict(assets) ? zk::lookup(assets, "icons") : nb::object();
    // The asset icons go in first and the role entries below are put over them, so a role wins
    // when both define the same icon name.
    if (zk::is_dict(listed) && PyDict_Update(icons.ptr(), listed.ptr()) < 0)
        zk::rethrow();
    nb::object roles = zk::lookup(layout, "roles");
    if (zk::is_dict(roles)) {
        nb::object items = zk::checked(PyDict_Items(roles.ptr()));
        nb::object nothing = zk::make_str("");
        zk::for_each_item(items, [&](nb::handle pair) {
            nb::str key = zk::text_form(PyTuple_GetItem(pair.ptr(), 0));
            // The roles section is shared with build_role_map; only keys marked as icons at either
            // end are taken from it here. Their values are not checked, since icon_spec_of sorts
            // out text, dicts and anything else at query time.
            if (!zk::starts_with(key, "icon_") && !zk::ends_with(key, "_icon"))
                return;
            // Both spellings end under one name: "icon_save" and "save_icon" each become "save".
            // When a layout has both, the later one in dict order stays.
            nb::str name = zk::replace(zk::replace(key, "_icon", nothing), "icon_", nothing);
            zk::put(icons, name, PyTuple_GetItem(pair.ptr(), 1));
        });
    }
    return icons;
}

nb::object build_atmosphere(nb::handle layout) {
    nb::object source = zk::lookup(layout, "atmosphere");
    // A value that is not empty goes to zk::new_dict without a type test, while spacing and
    // elevation quietly use their defaults for anything but a dict.
    return zk::is_empty(source) ? nb::object(nb::dict()) : zk::new_dict(source);
}

nb::object build_responsive(nb::handle layout) {
    nb::object source = zk::lookup(layout, "responsive");
    // Copies the list but not its entries. Entries are not checked here; match_breakpoint passes
    // over those that are not dicts.
    return zk::is_empty(source) ? nb::object(nb::list()) : zk::checked(PySequence_List(source.ptr()));
}

// The directory of the spec file (made absolute and resolved), else the
// working directory now.
nb::object layout_dir_of(nb::handle layout_path) {
    // The working directory is read once, when the instance is built, and then stored. A later
    // change of directory does not move the place where relative icon paths are looked up.
    if (layout_path.is_none())
        return path_class()(zk::module_attr("os", "getcwd")());
    // Links are resolved before the file name is cut off, so a spec file reached through a link
    // gives the directory of its target, and relative icons are sought beside the real file.
    nb::object resolved = zk::os_path("realpath")(layout_path);
    return path_class()(zk::os_path("dirname")(resolved));
}

// ---- the class ----------------------------------------------------------------------

void tokens_init(nb::handle self, nb::handle layout, nb::handle layout_path) {
    exact_dict(layout, "layout");
    // Anything with __fspath__ is accepted by its attribute, without importing os. The check comes
    // before the first member is set, so a bad path leaves the instance untouched.
    if (!layout_path.is_none() && !PyUnicode_Check(layout_path.ptr()) &&
        !PyObject_HasAttrString(layout_path.ptr(), "__fspath__"))
        zk::raise_arg_type("layout_path", "a str, os.PathLike or None", layout_path);
    // The layout is kept by reference. A later change to it is seen by window_icon_path and by the
    // private build methods, while the palette and flat theme stored below stay as they were
    // built.
    set_member(self, "_layout", layout);
    set_member(self, "_layout_dir", layout_dir_of(layout_path));
    // Palette and role map must come before the flat theme, which joins the two. The remaining
    // tables depend on the layout alone.
    nb::object palette = build_palette(layout);
    set_member(self, "_palette", palette);
    nb::object role_map = build_role_map(layout);
    set_member(self, "_role_map", role_map);
    set_member(self, "_theme_flat", build_flat_theme(layout, palette, role_map));
    set_member(self, "_typography", build_typography(layout));
    set_member(self, "_component_styles", build_component_styles(layout));
    set_member(self, "_spacing", build_spacing(layout));
    set_member(self, "_elevation", build_elevation(layout));
    set_member(self, "_atmosphere", build_atmosphere(layout));
    set_member(self, "_icons", build_icons(layout));
    set_member(self, "_responsive", build_responsive(layout));
    // Only given its starting value here: match_breakpoint returns a name and does not write it to
    // this member.
    set_member(self, "_active_breakpoint", nb::none());
}

nb::object from_layout(nb::handle cls, nb::handle layout) {
    exact_dict(layout, "layout");
    nb::object path = zk::lookup(layout, "_path");
    // With no usable _path the constructor receives None and takes the working directory as the
    // base for relative icon files.
    nb::object layout_path = zk::is_empty(path) ? nb::none() : path_class()(zk::text_form(path));
    // Calls the class it was invoked on, so a subclass gets instances of itself and its own
    // constructor runs.
    return nb::borrow(cls)(layout, layout_path);
}

nb::object theme_flat(nb::handle self) { return zk::new_dict(required_member(self, "_theme_flat")); }

// The private builders, as methods: each reads the members set before it.
nb::object m_build_palette(nb::handle self) { return build_palette(required_member(self, "_layout")); }
nb::object m_build_role_map(nb::handle self) { return build_role_map(required_member(self, "_layout")); }
// The result is returned and not stored, so calling this does not refresh _theme_flat. It joins
// the current _palette and _role_map, which may have been replaced since construction.
nb::object m_build_flat_theme(nb::handle self) {
    return build_flat_theme(required_member(self, "_layout"), required_member(self, "_palette"), required_member(self, "_role_map"));
}
nb::object m_build_typography(nb::handle self) { return build_typography(required_member(self, "_layout")); }
nb::object m_build_component_styles(nb::handle self) { return build_component_styles(required_member(self, "_layout")); }
nb::object m_build_spacing(nb::handle self) { return build_spacing(required_member(self, "_layout")); }
nb::object m_build_elevation(nb::handle self) { return build_elevation(required_member(self, "_layout")); }
nb::object m_build_icons(nb::handle self) { return build_icons(required_member(self, "_layout")); }

// ---- queries -------------------------------------------------------------------------

// The three colour tables of the host, read from it at a query's first colour
// look-up (all three, in this order) and used for the rest of that one call:
// a button's style looks up several colours, and each look-up reading the
// members again cost three attribute reads.
struct ColorTables {
    // Borrowed, not owned: an instance of this struct lives on the stack of one query, whose
    // caller holds the object.
    nb::handle self;
    nb::object flat, palette, roles;

    explicit ColorTables(nb::handle owner) : self(owner) {}
    void load() {
        // The first table also serves as the mark that loading is done. A failed read raises and
        // ends the query, so a half-loaded set is not used further.
        if (flat.is_valid())
            return;
        flat = required_member(self, "_theme_flat");
        palette = required_member(self, "_palette");
        roles = required_member(self, "_role_map");
    }
    // The colour of one key: flat theme, palette, then the palette colour of
    // the key's role; an empty object when none knows it.
    nb::object of_key(nb::handle key) {
        load();
        // build_flat_theme gives each mapped key an entry, so a key whose role has no palette
        // colour is already found here, as the unknown colour. The search then ends with it and
        // does not reach a caller's later keys or fallback.
        nb::object found = zk::lookup(flat, key);
        if (found.is_valid() || (found = zk::lookup(palette, key)).is_valid())
            return found;
        // The role is followed for one step only: its name is looked up in the palette and not in
        // the role map again, so two roles that name each other can't loop.
        nb::object role = zk::lookup(roles, key);
        return zk::is_empty(role) ? nb::object() : zk::lookup(palette, role);
    }
};

// The colour of the first key that a table knows; `fallback` when none does.
// Keys that count as empty are skipped.
nb::object color_of(nb::handle self, nb::handle keys, nb::handle fallback) {
    ColorTables tables(self);
    // Loading before the walk means an instance without one of the tables raises even when no key
    // is given.
    tables.load();
    nb::object found;
    // The callback's result steers the walk: true goes on to the next key, false stops it once a
    // colour is found.
    zk::for_each_item(keys, [&](nb::handle key) {
        if (zk::is_empty(key))
            return true;
        found = tables.of_key(key);
        return !found.is_valid();
    });
    return found.is_valid() ? found : nb::borrow(fallback);
}

// A colour key: a literal's str made once, any other str as it is.
template <std::size_t N>
nb::handle color_key(const char (&name)[N]) { return zk::key(name); }
nb::handle color_key(nb::handle name) { return name; }

// color_of() for keys that are str (empty text skipped), the unknown colour
// as the fallback.
template <typename... Keys>
nb::object color_named(ColorTables &tables, const Keys &...keys) {
    tables.load();
    // The handles own nothing. That holds because zk::key keeps the literals, and a caller's
    // temporary, such as zk::text_form(role), lives until the whole call has returned.
    for (nb::handle key : {color_key(keys)...}) {
        if (PyUnicode_GetLength(key.ptr()) == 0)
            continue;
        if (nb::object found = tables.of_key(key); found.is_valid())
            return found;
    }
    // This function therefore gives a colour in every case, so callers can store the result
    // without testing it.
    return nb::borrow(zk::static_key(kUnknownColor));
}

nb::object color(nb::handle self, nb::args keys, nb::handle fallback) {
    exact_str(fallback, "default");
    return color_of(self, keys, fallback);
}

// The colours a style spec (or a button's props) gives, set into `out` in the
// order the spec's keys are read: its roles first, then its own colours.
void spec_colors_into(ColorTables &tables, nb::handle spec, nb::handle out) {
    // A role that no table knows still sets "bg", to the unknown colour, since color_named does
    // not come back empty. An absent role sets nothing and leaves what an earlier step put there.
    if (nb::object role = zk::lookup(spec, "bg_role"); role.is_valid())
        zk::put(out, "bg", color_named(tables, zk::text_form(role)));
    if (nb::object role = zk::lookup(spec, "fg_role"); role.is_valid())
        zk::put(out, "fg", color_named(tables, zk::text_form(role)));
    // Only a valid hex colour overrides the role's. With bg_role "primary" and bg "#123" the
    // result is "#123"; with bg "red" the colour of primary stays.
    if (nb::object bg = hex_color(zk::lookup(spec, "bg")); bg.is_valid())
        zk::put(out, "bg", bg);
    if (nb::object fg = hex_color(zk::lookup(spec, "fg")); fg.is_valid())
        zk::put(out, "fg", fg);
}

nb::dict style_spec_to_colors_method(nb::handle self, nb::handle spec) {
    exact_dict(spec, "spec");
    ColorTables tables(self);
    nb::dict colors;
    spec_colors_into(tables, spec, colors);
    return colors;
}

// An icon value as an icon spec: an image file (by suffix) under the spec's
// directory, else the text itself; an empty object for blank text.
nb::object resolve_icon_value(nb::handle self, nb::handle value) {
    nb::str text = zk::stripped(value);
    if (PyUnicode_GetLength(text.ptr()) == 0)
        return nb::object();
    nb::object path = text;
    // An absolute path is used as it stands. A relative one is joined to the spec's directory and
    // not to the working directory, so the result does not depend on where the program was
    // started.
    if (!zk::truthy(zk::os_path("isabs")(text))) {
        nb::object joined = zk::os_path("join")(required_member(self, "_layout_dir"), text);
        path = zk::os_path("realpath")(joined);
    }
    nb::dict spec;
    // Being an existing file is not enough; the suffix must match too. A missing "save.png"
    // therefore ends as a text icon showing "save.png".
    if (zk::truthy(zk::os_path("isfile")(path))) {
        nb::str full = zk::text_form(path);
        nb::object name = zk::os_path("basename")(full);
        // The last argument, -1, searches from the right, so "save.dark.png" gives ".png". The
        // call returns -1 when there is no dot and -2 on an error, which is why the two are told
        // apart below.
        Py_ssize_t dot = PyUnicode_FindChar(name.ptr(), '.', 0, PyUnicode_GetLength(name.ptr()), -1);
        if (dot == -2)
            zk::rethrow();
        if (dot >= 0) {
            // The end index lies past any text and is cut to its length. Lowering makes "SAVE.PNG"
            // match as well.
            nb::object suffix = lower(zk::checked(PyUnicode_Substring(name.ptr(), dot, PY_SSIZE_T_MAX)));
            for (const char *image : {".png", ".gif", ".ppm", ".pgm"})
                if (zk::is_text(suffix, image)) {
                    spec["type"] = "image";
                    spec["value"] = full;
                    return spec;
                }
        }
    }
    // Every case that is no image file ends here with the stripped text itself, not with the path
    // that was tried.
    spec["type"] = "text";
    spec["value"] = zk::text_form(text);
    return spec;
}

nb::object resolve_icon_value_method(nb::handle self, nb::handle value) {
    exact_str(value, "value");
    nb::object spec = resolve_icon_value(self, value);
    return spec.is_valid() ? spec : nb::none();
}

nb::object icon_spec_of(nb::handle self, nb::handle role) {
    nb::object entry = zk::lookup(required_member(self, "_icons"), role);
    if (!entry.is_valid())
        return nb::object();
    // A plain text entry is the short form: the kind is then always worked out from the value. A
    // dict entry can state it.
    if (PyUnicode_Check(entry.ptr()))
        return resolve_icon_value(self, entry);
    if (!zk::is_dict(entry))
        return nb::object();
    nb::object kind;
    // "type" is asked before "kind", and an empty value counts as not given, so {"type": "",
    // "kind": "image"} yields "image".
    for (nb::handle key : {zk::key("type"), zk::key("kind")})
        if (nb::object v = zk::lookup(entry, key); !zk::is_empty(v)) {
            kind = v;
            break;
        }
    nb::str kind_text = kind.is_valid() ? lower(zk::text_form(kind)) : zk::make_str("auto");
    nb::object value;
    // The first of these keys with a value that is not empty wins, in this order. "emoji" is asked
    // only after all three have failed.
    for (nb::handle key : {zk::key("path"), zk::key("file"), zk::key("text")})
        if (nb::object v = zk::lookup(entry, key); !zk::is_empty(v)) {
            value = v;
            break;
        }
    if (!value.is_valid())
        value = zk::lookup(entry, "emoji");
    if (!value.is_valid() || value.is_none())
        return nb::object();
    nb::object spec = resolve_icon_value(self, zk::text_form(value));
    // A stated kind replaces the type that resolve_icon_value worked out, while the value stays as
    // resolved. The write goes into a dict made for this call, so the stored icon table does not
    // change.
    if (spec.is_valid() && !zk::is_text(kind_text, "auto"))
        zk::put(spec, "type", kind_text);
    return spec;
}

nb::object icon_spec(nb::handle self, nb::handle role) {
    exact_str(role, "role");
    nb::object spec = icon_spec_of(self, role);
    return spec.is_valid() ? spec : nb::none();
}

nb::object button_text(nb::handle self, nb::handle pr, nb::handle fallback) {
    exact_dict(pr, "pr");
    exact_str(fallback, "fallback");
    nb::object text = zk::lookup(pr, "text");
    // The fallback is used only when "text" is absent. An empty text in the props is kept as an
    // empty caption, which is how a button shows its glyph alone.
    nb::object caption = text.is_valid() ? nb::object(zk::text_form(text)) : nb::borrow(fallback);
    nb::object role;
    for (nb::handle key : {zk::key("icon_role"), zk::key("icon")})
        if (nb::object v = zk::lookup(pr, key); !zk::is_empty(v)) {
            role = v;
            break;
        }
    if (!role.is_valid())
        return caption;
    nb::str role_text = zk::trimmed_text(role);
    if (PyUnicode_GetLength(role_text.ptr()) == 0)
        return caption;
    nb::object spec = icon_spec_of(self, role_text);
    // An image icon leaves the caption unchanged, since a picture can't be put into text; so does
    // a role without an icon.
    if (!spec.is_valid() || !zk::is_text(zk::lookup(spec, "type"), "text"))
        return caption;
    nb::str glyph = zk::text_form(zk::lookup(spec, "value"));
    if (PyUnicode_GetLength(caption.ptr()) == 0)
        return glyph;
    // The glyph "★" with caption "Save" gives "★ Save". Stripping removes the joining space again
    // when the caption holds nothing but blanks.
    return zk::stripped(zk::concat(zk::concat(glyph, zk::make_str(" ")), caption));
}

nb::dict button_style(nb::handle self, nb::handle variant_arg, nb::handle pr) {
    exact_str(variant_arg, "variant");
    exact_dict(pr, "pr");
    // The variant in the props wins over the argument, and "default" stands in when both are
    // empty. The check after trimming catches a variant made of blanks.
    nb::object chosen = zk::lookup(pr, "variant");
    if (zk::is_empty(chosen))
        chosen = nb::borrow(zk::is_empty(variant_arg) ? zk::key("default") : variant_arg);
    nb::object variant = zk::trimmed_text(chosen);
    if (PyUnicode_GetLength(variant.ptr()) == 0)
        variant = nb::borrow(zk::key("default"));

    // Each step's colours go straight into the result: the same keys end in
    // the same order as merging one map per step would leave them.
    ColorTables tables(self);
    nb::dict result;
    auto merge = [&](nb::handle style) {
        // A variant that the styles do not define comes in as an empty object and adds nothing, so
        // the default style laid down before it stays in force.
        if (zk::is_dict(style))
            spec_colors_into(tables, style, result);
    };
    nb::object buttons = zk::lookup(required_member(self, "_component_styles"), "button");
    if (!zk::is_empty(buttons)) {
        if (PyDict_CheckExact(buttons.ptr())) {
            // A plain dict's get() is its look-up: no bound method, no calls.
            // The default variant's style would only be laid over itself.
            nb::object base = zk::lookup(buttons, zk::key("default"));
            merge(base);
            if (!zk::is_text(variant, "default"))
                merge(zk::lookup(buttons, variant));
        } else {
            nb::object get = buttons.attr(zk::key("get"));
            merge(get(zk::key("default")));
            merge(get(variant));
        }
    }
    // The props come last, so a colour given for this one button overrides both styles.
    spec_colors_into(tables, pr, result);
    bool equals = zk::is_text(variant, "equals");
    // Background and text colour are filled in as a pair, and only when no step gave a background.
    // With the default tables, a button with variant "default" and no props gets "#fcfcfc" and
    // "#111111".
    if (!zk::has_key(result, "bg")) {
        if (equals) {
            zk::put(result, "bg", color_named(tables, "equals_bg", "primary"));
            zk::put(result, "fg", color_named(tables, "equals_fg", "on_primary"));
        } else {
            zk::put(result, "bg", color_named(tables, "keypad_btn_bg", "keypad"));
            zk::put(result, "fg", color_named(tables, "keypad_btn_fg", "on_keypad"));
        }
    }
    // The pressed background is fixed by the variant alone and does not follow the palette or the
    // props.
    zk::put(result, "activebackground", equals ? zk::key("#106ebe") : zk::key("#c4c4c4"));
    // The text colour can still be missing: the built-in danger style gives only a background,
    // "#ffdddd". The result then has no "fg", and the active text colour comes from on_surface,
    // "#111111" by default.
    nb::object fg = zk::lookup(result, "fg");
    zk::put(result, "activeforeground", fg.is_valid() ? fg : color_named(tables, "on_surface"));
    return result;
}

nb::tuple font_tuple(nb::handle self, nb::handle scale) {
    exact_str(scale, "scale");
    nb::object typography = required_member(self, "_typography");
    nb::object family = zk::lookup(typography, "family");
    if (zk::is_empty(family))
        family = zk::make_str("TkDefaultFont");
    nb::object table = zk::lookup(typography, "scale");
    nb::object entry;
    if (!zk::is_empty(table))
        entry = nb::borrow(table.attr("get")(scale));
    // An unknown scale name is no error: an empty entry stands in, and the defaults below give
    // size 10 in normal weight.
    if (zk::is_empty(entry))
        entry = nb::dict();
    nb::object get = entry.attr("get");  // a non-map entry fails here
    nb::object size = zk::to_int_finite(get("size", 10));
    nb::str weight = zk::text_form(get("weight", "normal"));
    // The weight is compared as text, so the number 700 and the text "700" both mean bold.
    // {"size": 12, "weight": 700} gives a tuple of three with 12 and "bold"; any other weight is
    // left out and gives a tuple of two.
    if (zk::is_text(weight, "bold") || zk::is_text(weight, "700"))
        return nb::make_tuple(family, size, "bold");
    return nb::make_tuple(family, size);
}

nb::object spacing(nb::handle self, nb::handle name, nb::handle default_arg) {
    exact_str(name, "name");
    nb::object fallback = integer_arg(default_arg, "default");
    nb::object table = required_member(self, "_spacing");
    nb::object unit_value = zk::lookup(table, "unit");
    nb::object unit = zk::to_int_finite(unit_value.is_valid() ? unit_value : nb::int_(4));
    if (!zk::is_text(name, "unit")) {
        nb::object value = zk::lookup(table, name);
        // Only numbers count as a spacing, so the text "8" is passed over and the fallback
        // applies. A stored 0 is a real value and is returned as 0.
        if (value.is_valid() && (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())))
            return zk::to_int_finite(value);
    }
    // A default of 0, which is also the binding's own default, means that none was given. For a
    // missing name with unit 4, a default of 6 gives 6 and a default of 0 gives 4.
    return zk::truthy(fallback) ? fallback : unit;
}

nb::dict frame_elevation(nb::handle self, nb::handle level_arg) {
    ColorTables tables(self);
    nb::object level = integer_arg(level_arg, "level");
    nb::object table = required_member(self, "_elevation");
    // The level is looked up as text first, since the keys of a spec read from JSON are text, and
    // then as a number for a layout built in Python.
    nb::object entry = zk::lookup(table, zk::text_form(level));
    if (zk::is_empty(entry))
        entry = zk::lookup(table, level);
    nb::dict result;
    if (zk::is_empty(entry) || !zk::is_dict(entry))
        return result;
    if (nb::object v = zk::lookup(entry, "highlightthickness"); v.is_valid())
        result["highlightthickness"] = zk::to_int_finite(v);
    // Here a role shuts out the entry's own colour, the reverse of spec_colors_into: "bg" is read
    // only when "bg_role" is absent.
    if (nb::object role = zk::lookup(entry, "bg_role"); role.is_valid())
        result["bg"] = color_named(tables, zk::text_form(role));
    else if (nb::object bg = hex_color(zk::lookup(entry, "bg")); bg.is_valid())
        result["bg"] = bg;
    // An unknown border role falls back on the general "border" colour, "#dddddd" in the default
    // palette, before the unknown colour is used.
    if (nb::object role = zk::lookup(entry, "border_role"); role.is_valid())
        result["highlightbackground"] = color_named(tables, zk::text_form(role), "border");
    else if (nb::object border = hex_color(zk::lookup(entry, "border")); border.is_valid())
        result["highlightbackground"] = border;
    return result;
}

nb::object window_icon_path(nb::handle self, nb::handle use_library_default) {
    bool use_default = zk::truthy(use_library_default);
    nb::object layout = required_member(self, "_layout");
    nb::object candidate;
    nb::object assets = zk::lookup(layout, "assets");
    if (zk::is_dict(assets)) {
        // The sources are asked in order of precedence: window_icon, then app_icon, then the
        // window section's icon.
        candidate = zk::lookup(assets, "window_icon");
        if (zk::is_empty(candidate))
            candidate = zk::lookup(assets, "app_icon");
    }
    if (!candidate.is_valid() || candidate.is_none()) {
        nb::object window = zk::lookup(layout, "window");
        if (zk::is_dict(window))
            if (nb::object icon = zk::lookup(window, "icon"); !zk::is_empty(icon))
                candidate = icon;
    }
    if (candidate.is_valid() && PyUnicode_Check(candidate.ptr())) {
        nb::str text = zk::stripped(candidate);
        if (PyUnicode_GetLength(text.ptr()) > 0) {
            nb::object path = path_class()(text);
            if (!zk::truthy(path.attr("is_absolute")()))
                path = path_class()(zk::os_path("realpath")(zk::os_path("join")(
                                                            required_member(self, "_layout_dir"), text)));
            // A named file that does not exist is no error; the query moves on to the built-in
            // icon or None.
            if (zk::truthy(zk::os_path("isfile")(path)))
                return path;
        }
    }
    // The first such call may create a directory and write the icon file in the user's cache, so
    // this query can touch the disk and can fail with an OS error.
    if (use_default)
        return zk::sibling("stock_emblem").attr("default_window_icon_path")();
    return nb::none();
}

nb::object atmosphere_chrome_patch(nb::handle self, nb::handle chrome) {
    exact_dict(chrome, "chrome");
    nb::object atmosphere = required_member(self, "_atmosphere");
    // Always a new map: a caller that changes the result never changes the
    // spec's own section.
    nb::object result = zk::new_dict(chrome);
    if (zk::is_empty(atmosphere))
        return result;
    nb::object density = lower(zk::text_unless_empty(zk::lookup(atmosphere, "density")));
    nb::object level = lower(zk::text_unless_empty(zk::lookup(atmosphere, "chrome")));

    // Absent and None both count as not set. A block that states visible, even as true, keeps its
    // value, so the atmosphere supplies defaults and does not override the chrome section.
    auto hide_unless_set = [](nb::handle block) {
        nb::object visible = zk::lookup(block, "visible");
        if (!visible.ptr() || visible.is_none())
            zk::put(block, "visible", Py_False);
    };
    // app_tool includes all that minimal does and also hides the display strip and toolbar. An
    // empty chrome map under minimal ends with menubar and nav_pane set to invisible.
    bool app_tool = zk::is_text(level, "app_tool");
    if (app_tool || zk::is_text(level, "minimal")) {
        // The result is a shallow copy, so its blocks are still the caller's. Each block is copied
        // before it is changed and then put back.
        nb::object menubar = block_copy(zk::lookup(result, "menubar"));
        hide_unless_set(menubar);
        zk::put(result, "menubar", menubar);

        nb::object paned_source = zk::lookup(result, "main_paned");
        nb::object nav_source;
        if (!zk::is_empty(paned_source))
            nav_source = paned_source.attr("get")("nav_pane");
        nb::object nav = block_copy(nav_source);
        hide_unless_set(nav);
        // The nested block needs a copy at both levels: nav_pane is patched first, then set into
        // the copied main_paned, which goes into the result.
        nb::object paned = block_copy(paned_source);
        zk::put(paned, "nav_pane", nav);
        zk::put(result, "main_paned", paned);

        if (app_tool)
            for (const char *name : {"display_strip", "toolbar"}) {
                nb::object block = block_copy(zk::lookup(result, name));
                hide_unless_set(block);
                zk::put(result, name, block);
            }
    }
    // Density is judged apart from the chrome level, so both patches can apply to one map. This
    // part then builds on the blocks that the first part has already replaced.
    if (zk::is_text(density, "compact"))
        for (const char *name : {"header", "display_strip", "toolbar"}) {
            nb::object block = block_copy(zk::lookup(result, name));
            nb::object layout = block_copy(zk::lookup(block, "layout"));
            // Any pady already present stays, including 0; only a layout without the key gets 4.
            if (!zk::has_key(layout, "pady"))
                zk::put(layout, "pady", nb::int_(4));
            zk::put(block, "layout", layout);
            zk::put(result, name, block);
        }
    return result;
}

nb::object match_breakpoint(nb::handle self, nb::handle width_arg, nb::handle height_arg) {
    nb::object width = integer_arg(width_arg, "width");
    nb::object height = integer_arg(height_arg, "height");
    nb::object entries = zk::checked(PySequence_List(required_member(self, "_responsive").ptr()));
    nb::object found;
    zk::for_each_item(entries, [&](nb::handle entry) {
        // The first entry that fits decides. The rest are passed over, so the order of the list is
        // the order of precedence.
        if (found.is_valid() || !zk::is_dict(entry))
            return;
        nb::object bounds = zk::lookup(entry, "when");
        // An entry without bounds fits every size. It works as a catch-all and hides the entries
        // after it.
        if (zk::is_empty(bounds))
            bounds = nb::dict();
        if (!zk::is_dict(bounds))
            return;
        struct Bound {
            const char *key;
            // Borrowed from the width or height object above, which outlives the loop.
            nb::handle size;
            int fails_when;  // Py_GT: size above the bound fails; Py_LT: below
        };
        bool fails = false;
        // The limits are inclusive: with max_width 600 a width of 600 fits and 601 does not. All
        // bounds must hold together, and an absent one sets no limit.
        for (const Bound &b : {Bound{"max_width", width, Py_GT}, Bound{"min_width", width, Py_LT},
                               Bound{"max_height", height, Py_GT}, Bound{"min_height", height, Py_LT}}) {
            nb::object value = zk::lookup(bounds, b.key);
            if (!value.is_valid())
                continue;
            nb::object limit = zk::to_int_finite(value);
            int r = PyObject_RichCompareBool(b.size.ptr(), limit.ptr(), b.fails_when);
            if (r < 0)
                zk::rethrow();
            // The loop goes on after a failed bound, so each limit present is converted and a
            // malformed one is noticed whatever the size.
            fails = fails || r == 1;
        }
        if (fails)
            return;
        nb::object name = zk::lookup(entry, "id");
        if (zk::is_empty(name))
            name = zk::lookup(entry, "name");
        found = zk::is_empty(name) ? nb::object(zk::make_str("bp")) : nb::object(zk::text_form(name));
    });
    return found.is_valid() ? found : nb::none();
}

nb::object responsive_apply(nb::handle, nb::handle patch) {
    exact_dict(patch, "patch");
    return zk::new_dict(patch);
}

// ---- module functions ---------------------------------------------------------------

nb::list validate_design_rules(nb::handle layout, nb::handle strict_arg) {
    exact_dict(layout, "layout");
    bool strict = zk::truthy(strict_arg);
    nb::list messages;
    nb::object rules = zk::lookup(layout, "design_rules");
    if (!zk::is_dict(rules))
        return messages;
    // Building the tokens first means the check sees the colours after defaults, palette and
    // overrides are joined. A forbidden colour is thus reported even when it comes from the
    // built-in defaults and the layout never mentions it.
    nb::object tokens = state("StyleTokens").attr("from_layout")(layout);
    nb::object flat = tokens.attr("theme_flat");

    nb::object forbidden = zk::lookup(rules, "forbidden_colors");
    if (!zk::is_empty(forbidden)) {
        nb::object flat_items = zk::checked(PyDict_Items(flat.ptr()));
        zk::for_each_item(forbidden, [&](nb::handle item) {
            nb::object color = hex_color(item);
            if (!color.is_valid())
                return;
            nb::object wanted = lower(color);
            // There is one message for each use and not one for each colour. With the default
            // tables, forbidding "#111111" gives two, for main_display_fg and keypad_btn_fg.
            zk::for_each_item(flat_items, [&](nb::handle pair) {
                nb::handle used = PyTuple_GetItem(pair.ptr(), 1);
                int same = PyObject_RichCompareBool(lower(zk::text_form(used)).ptr(), wanted.ptr(), Py_EQ);
                if (same < 0)
                    zk::rethrow();
                if (same)
                    messages.append(nb::str("design_rules: 禁止使用颜色 {}（用于 {}）")
                                        .format(color, nb::handle(PyTuple_GetItem(pair.ptr(), 0))));
            });
        });
    }

    nb::object allowed = zk::lookup(rules, "allowed_fonts");
    // Only a list with entries limits the fonts; an empty list or any other type switches this
    // check off.
    if (allowed.is_valid() && PyList_Check(allowed.ptr()) && PyList_Size(allowed.ptr()) > 0) {
        nb::object typography = zk::lookup(layout, "typography");
        if (zk::is_empty(typography))
            typography = nb::dict();
        nb::object family = typography.attr("get")("family");
        nb::object name = zk::text_unless_empty(family, "TkDefaultFont");
        int listed = PySequence_Contains(allowed.ptr(), name.ptr());
        if (listed < 0)
            zk::rethrow();
        // TkDefaultFont passes even when the list leaves it out. It is the name used when the
        // layout gives no family, so such a layout is not reported.
        if (!listed && !zk::is_text(name, "TkDefaultFont"))
            messages.append(nb::str("design_rules: 字体 {!r} 不在 allowed_fonts 中").format(name));
    }

    // In strict mode the messages go into the exception alone: it is raised before anything is
    // written to stderr.
    if (strict && PyList_Size(messages.ptr()) > 0)
        zk::raise(PyExc_ValueError, nb::str("\n").attr("join")(messages));
    nb::object stderr_stream = zk::module_attr("sys", "stderr");
    // Python sets sys.stderr to None in a process without a console, such as one run by pythonw.
    // Writing is then skipped, and the caller still gets the list.
    if (!stderr_stream.is_none()) {
        nb::object write = stderr_stream.attr("write");
        zk::for_each_in_list(messages, [&](nb::handle message) {
            write(zk::concat(zk::make_str("[zornkit design_rules] "), zk::concat(message, zk::make_str("\n"))));
        });
    }
    return messages;
}

nb::object get_style_tokens() {
    // The spec is fetched and all tables are built anew at each call, so a caller with many
    // queries should hold on to the result.
    nb::object layout = zk::sibling("spec_setup").attr("get_screen_spec")();
    return state("StyleTokens").attr("from_layout")(layout);
}

nb::object make_class() {
    nb::dict ns;
    ns["__module__"] = kModule;
    ns["__qualname__"] = "StyleTokens";
    ns["__doc__"] = "Design tokens of one screen spec: colours, fonts, button styles and captions, icons, "
                    "spacing, elevation and chrome patches.";
    ns["__init__"] = nb::cpp_function(&tokens_init, nb::is_method(), nb::name("__init__"), nb::arg("layout").none(),
                                      nb::arg("layout_path").none() = nb::none());
    nb::object from_layout_fn = nb::cpp_function(&from_layout, nb::is_method(), nb::name("from_layout"),
                                                 nb::arg("layout").none(),
                                                 "Tokens of a spec, with the spec file's directory from its _path.");
    // from_layout is bound as a method so that its first argument is filled in; classmethod makes
    // that argument the class instead of an instance.
    ns["from_layout"] = zk::module_attr("builtins", "classmethod")(from_layout_fn);
    ns["theme_flat"] = zk::module_attr("builtins", "property")(
        nb::cpp_function(&theme_flat, nb::is_method(), nb::name("theme_flat")), nb::none(), nb::none(),
        "The flat colour table under the legacy theme key names (a new map on each read).");

    ns["_build_palette"] = nb::cpp_function(&m_build_palette, nb::is_method(), nb::name("_build_palette"));
    ns["_build_role_map"] = nb::cpp_function(&m_build_role_map, nb::is_method(), nb::name("_build_role_map"));
    ns["_build_flat_theme"] =
        nb::cpp_function(&m_build_flat_theme, nb::is_method(), nb::name("_build_flat_theme"));
    ns["_build_typography"] =
        nb::cpp_function(&m_build_typography, nb::is_method(), nb::name("_build_typography"));
    ns["_build_component_styles"] =
        nb::cpp_function(&m_build_component_styles, nb::is_method(), nb::name("_build_component_styles"));
    ns["_build_spacing"] = nb::cpp_function(&m_build_spacing, nb::is_method(), nb::name("_build_spacing"));
    ns["_build_elevation"] = nb::cpp_function(&m_build_elevation, nb::is_method(), nb::name("_build_elevation"));
    ns["_build_icons"] = nb::cpp_function(&m_build_icons, nb::is_method(), nb::name("_build_icons"));

    // The keys are collected from the positional arguments, so a default can be passed by keyword
    // only.
    ns["color"] = nb::cpp_function(&color, nb::is_method(), nb::name("color"), nb::arg("keys"),
                                   nb::arg("default").none() = "#888888",
                                   "Colour of the first key found in the flat theme, the palette or the role map.");
    ns["window_icon_path"] = nb::cpp_function(
        &window_icon_path, nb::is_method(), nb::name("window_icon_path"), nb::kw_only(),
        nb::arg("use_library_default").none() = true, "The spec's window icon file, else the built-in icon.");
    ns["icon_spec"] =
        nb::cpp_function(&icon_spec, nb::is_method(), nb::name("icon_spec"), nb::arg("role").none(),
                         "The icon spec ({type, value}) of an icon role, or None.");
    ns["button_text"] = nb::cpp_function(&button_text, nb::is_method(), nb::name("button_text"),
                                         nb::arg("pr").none(), nb::arg("fallback").none(),
                                         "A button's caption, with the glyph of a text icon before it.");
    ns["button_style"] = nb::cpp_function(&button_style, nb::is_method(), nb::name("button_style"),
                                          nb::arg("variant").none(), nb::arg("pr").none(),
                                          "A button's colours: default style, variant style, then the props.");
    ns["font_tuple"] = nb::cpp_function(&font_tuple, nb::is_method(), nb::name("font_tuple"),
                                        nb::arg("scale").none(), "The Tk font of a typography scale.");
    ns["spacing"] = nb::cpp_function(&spacing, nb::is_method(), nb::name("spacing"), nb::arg("name").none(),
                                     nb::arg("default").none() = 0, "A spacing value, else default, else the unit.");
    ns["frame_elevation"] =
        nb::cpp_function(&frame_elevation, nb::is_method(), nb::name("frame_elevation"), nb::arg("level").none(),
                         "Frame options of an elevation level.");
    ns["_style_spec_to_colors"] = nb::cpp_function(&style_spec_to_colors_method, nb::is_method(),
                                                   nb::name("_style_spec_to_colors"), nb::arg("spec").none());
    ns["_resolve_icon_value"] = nb::cpp_function(&resolve_icon_value_method, nb::is_method(),
                                                 nb::name("_resolve_icon_value"), nb::arg("value").none());
    ns["atmosphere_chrome_patch"] =
        nb::cpp_function(&atmosphere_chrome_patch, nb::is_method(), nb::name("atmosphere_chrome_patch"),
                         nb::arg("chrome").none(), "The chrome section with the atmosphere's defaults applied.");
    ns["match_breakpoint"] =
        nb::cpp_function(&match_breakpoint, nb::is_method(), nb::name("match_breakpoint"), nb::arg("width").none(),
                         nb::arg("height").none(), "Name of the first responsive entry whose bounds hold the size.");
    ns["responsive_apply"] = nb::cpp_function(&responsive_apply, nb::is_method(), nb::name("responsive_apply"),
                                              nb::arg("patch").none(), "A shallow copy of a responsive patch.");

    nb::object type = nb::borrow((PyObject *) &PyType_Type);
    // Calling type() makes an ordinary Python class with no __slots__. Its instances have a
    // __dict__, which the constructor needs to store its tables, and it can be subclassed.
    return type("StyleTokens", nb::make_tuple(), ns);
}

}  // namespace

// Public names, in this order: the three constants, the colour normaliser,
// the class, the design-rule check, the tokens of the current spec.
NB_MODULE(style_tokens, m) {
    m.attr("_LEGACY_THEME_KEYS") =
        nb::make_tuple("window_bg", "display_bg", "display_border", "expression_fg", "main_display_fg",
                       "memory_btn_fg", "keypad_btn_bg", "keypad_btn_fg", "equals_bg", "equals_fg");
    nb::dict palette = zk::make_text_map({
        {"surface", "#f0f0f0"},
        {"on_surface", "#111111"},
        {"muted", "#555555"},
        {"primary", "#0078d4"},
        {"on_primary", "#ffffff"},
        {"keypad", "#fcfcfc"},
        {"on_keypad", "#111111"},
        {"display", "#ffffff"},
        {"border", "#dddddd"},
        {"expression", "#666666"},
        {"danger", "#ffdddd"},
    });
    // The constructor finds this table and the role map by name on the module, so both names must
    // be set before the first instance is built.
    m.attr("_DEFAULT_PALETTE") = palette;
    nb::dict roles = zk::make_text_map({
        {"window_bg", "surface"},
        {"display_bg", "display"},
        {"display_border", "border"},
        {"expression_fg", "expression"},
        {"main_display_fg", "on_surface"},
        {"memory_btn_fg", "muted"},
        {"keypad_btn_bg", "keypad"},
        {"keypad_btn_fg", "on_keypad"},
        {"equals_bg", "primary"},
        {"equals_fg", "on_primary"},
    });
    // Each target here is a key of the default palette, and the keys are the same ten as in
    // _LEGACY_THEME_KEYS. A layout with no colours of its own therefore gets a real colour for
    // every legacy key; renaming a palette role means changing it here too.
    m.attr("_DEFAULT_ROLE_MAP") = roles;

    m.def("_hex_color", &hex_color_fn, nb::arg("value").none(),
          "The colour text ('#' and 3 to 8 hex digits) stripped of blanks, or None.");
    m.attr("StyleTokens") = make_class();
    m.def("validate_design_rules", &validate_design_rules, nb::arg("layout").none(), nb::kw_only(),
          nb::arg("strict").none() = false,
          "Check the spec's design_rules; warnings go to stderr, or become one ValueError in strict mode.");
    m.def("get_style_tokens", &get_style_tokens, "New design tokens of the current screen spec.");
}
