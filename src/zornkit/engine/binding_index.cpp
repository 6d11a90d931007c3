// zornkit.binding_index: the slot registry (dotted slot ids of the bound widgets
// of a screen spec, each mapped to the component key behind it), its
// by-component map, the slot manifest file and the snapshot slots view.
#include "core/core.h"
#include "specdoc/specdoc.h"
#include "core/replace_file.h"

namespace nb = nanobind;

namespace {

constexpr const char *kModule = "zornkit.binding_index";

constexpr zk::ModuleState state{kModule};

nb::str empty_text() { return nb::borrow<nb::str>(zk::key("")); }

// str(value) with surrounding white space removed, "" when missing or empty.
nb::str stripped_or_blank(nb::handle value) {
    if (!value.ptr())
        return empty_text();
    if (PyUnicode_CheckExact(value.ptr()))  // its own text form, empty or not
        return zk::stripped(value);
    return zk::stripped(zk::text_unless_empty(value));
}

bool blank(nb::handle str_value) { return PyUnicode_GetLength(str_value.ptr()) == 0; }

using zk::specdoc::WalkType;

// The page and section a widget list belongs to, and the head of their slot
// ids ("page." or "page.section."), made at the first slot of the list.
struct Place {
    nb::handle page_id, section_id;
    nb::object head{};

    nb::str slot_id(nb::handle key) {
        if (!head.is_valid()) {
            nb::handle dot = zk::key(".");
            nb::str made = zk::concat(page_id, dot);
            if (!blank(section_id))
                made = zk::concat(zk::concat(made, section_id), dot);
            head = std::move(made);
        }
        return zk::concat(head, key);
    }
};

constexpr zk::specdoc::FieldName kNodeFields[] = {"component_key", "id", "props", "widget", "children"};
constexpr zk::specdoc::FieldName kPropsFields[] = {"rows_key"};

// The walk of one build: its resolver, registry, by-component map and the
// document being indexed.
struct Walk {
    zk::specdoc::NodeResolver resolve;
    nb::handle slots, by_ck, layout;
    // The registry maps are the walk's own (keys it made, exact str): filling
    // them runs no Python code.
    bool own_maps;
    zk::specdoc::FieldReader<5> node_fields{kNodeFields};
    zk::specdoc::FieldReader<1> props_fields{kPropsFields};

    nb::dict record(nb::handle id, const Place &at, nb::handle ck, nb::handle rk, nb::handle widget,
                    nb::handle kind) const {
        nb::dict rec;
        zk::put(rec, "slot_id", id);
        zk::put(rec, "page_id", at.page_id);
        zk::put(rec, "section_id", at.section_id);
        zk::put(rec, "component_key", ck);
        zk::put(rec, "rows_key", rk);
        zk::put(rec, "widget", widget);
        zk::put(rec, "kind", kind);
        return rec;
    }

    void list_under(nb::handle key, nb::handle id) const {
        nb::object ids = zk::lookup(by_ck, key);
        if (ids.ptr()) {
            if (PyList_Append(ids.ptr(), id.ptr()) < 0)
                zk::rethrow();
            return;
        }
        nb::list fresh;
        fresh.append(id);
        if (PyDict_SetItem(by_ck.ptr(), key.ptr(), fresh.ptr()) < 0)
            zk::rethrow();
    }

    void put(nb::handle id, nb::handle rec) const {
        if (PyDict_SetItem(slots.ptr(), id.ptr(), rec.ptr()) < 0)
            zk::rethrow();
    }

    void widgets(nb::handle list, Place &at) {
        if (!PyList_Check(list.ptr()))
            zk::raise_arg_type("widgets", "a list", list);
        zk::for_each_item(list, [&](nb::handle item) {
            if (PyDict_Check(item.ptr()))
                visit(item, at);
        });
    }

    void visit(nb::handle item, Place &at) {
        zk::RecursionGuard guard(" while walking widget nodes");

        // A node naming no preset is its own resolution: read once, it is
        // taken as it is.
        PyObject *field[5];
        if (own_maps && PyDict_CheckExact(item.ptr()) && node_fields.read(item.ptr(), field) &&
            resolve.keeps(field[3])) {
            if (!visit_plain(item, field, at))
                visit_read(item, at);
            return;
        }
        nb::object node = resolve(item);
        if (own_maps && PyDict_CheckExact(node.ptr()) && node_fields.read(node.ptr(), field) &&
            visit_plain(node, field, at))
            return;
        visit_read(node, at);
    }

    // visit() of a resolved node, each entry read by look-up as the steps need it.
    void visit_read(nb::handle node, Place &at) {
        nb::str ck = stripped_or_blank(zk::lookup(node, "component_key"));
        nb::str wid = stripped_or_blank(zk::lookup(node, "id"));
        // An empty props value reads as an empty map (made only where a step
        // hands it on).
        nb::object props = zk::lookup(node, "props");
        if (zk::is_empty(props))
            props = nb::object();
        bool props_map = !props.is_valid() || PyDict_Check(props.ptr());
        nb::str rk = props.is_valid() && props_map ? zk::text_unless_empty(zk::lookup(props, "rows_key"))
                                                   : zk::make_str("");
        nb::object widget = zk::lookup(node, "widget");
        nb::str wtype = widget.ptr() ? zk::text_form(widget) : zk::make_str("");
        WalkType type = zk::specdoc::walk_type(wtype);

        if (props_map && type == WalkType::kRepeatRows)
            repeat_rows(props.is_valid() ? nb::object(props) : nb::object(nb::dict()), at);

        add_slots(ck, wid, rk, wtype, type, at);

        if (props.is_valid() && props_map && type == WalkType::kNotebook) {
            nb::object tabs = zk::lookup(props, "tabs");
            if (!zk::is_empty(tabs))
                zk::for_each_item(tabs, [&](nb::handle tab) {
                    if (!PyDict_Check(tab.ptr()))
                        return;
                    nb::object list = zk::lookup(tab, "widgets");
                    if (zk::is_empty(list))
                        return;
                    widgets(list, at);
                });
        }

        nb::object children = zk::lookup(node, "children");
        if (children.ptr() && PyList_Check(children.ptr()))
            widgets(children, at);
    }

    // visit_read() of a node read in one pass (`field`: its entries under
    // kNodeFields; a map of str keys): when the values read here are plain
    // (None, str, number, bool; props a map of str keys with a plain
    // rows_key) and its type runs no step of its own (repeat rows, nested
    // notebook), no Python code can run between the reads visit_read() would
    // make, so reading it at once gives the same slots. False, having done
    // nothing, for any other node.
    bool visit_plain(nb::handle node, PyObject *(&field)[5], Place &at) {
        auto plain = [](PyObject *v) { return !v || zk::is_plain_atom(v); };
        PyObject *ck_value = field[0], *id_value = field[1], *props = field[2], *widget = field[3];
        if (!plain(ck_value) || !plain(id_value) || !plain(widget))
            return false;
        PyObject *rows_value = nullptr;
        bool props_map = true;  // an empty value reads as an empty map
        if (props && PyDict_CheckExact(props)) {
            PyObject *prop[1];
            if (!props_fields.read(props, prop) || !plain(prop[0]))
                return false;
            rows_value = prop[0];
        } else if (props && zk::is_plain_atom(props)) {
            props_map = !zk::truthy(props);
        } else if (props) {
            return false;
        }
        nb::str wtype = widget ? zk::text_form(widget) : empty_text();
        WalkType type = zk::specdoc::walk_type(wtype);
        if (type == WalkType::kRepeatRows || type == WalkType::kNotebook)
            return false;

        nb::object children = nb::borrow(field[4]);
        nb::str ck = stripped_or_blank(ck_value);
        nb::str wid = stripped_or_blank(id_value);
        nb::str rk = props_map && rows_value ? zk::text_unless_empty(rows_value) : empty_text();
        add_slots(ck, wid, rk, wtype, type, at);
        if (children.ptr() && PyList_Check(children.ptr()))
            widgets(children, at);
        return true;
    }

    // The slots of a node bound to component key `ck` (none when blank): its
    // own, its alias under its id, and a tree's rows.
    void add_slots(nb::str ck, nb::str wid, nb::str rk, nb::str wtype, WalkType type, Place &at) {
        if (blank(ck))
            return;
        nb::str id = at.slot_id(ck);
        nb::handle kind = type == WalkType::kText    ? zk::key("text")
                          : type == WalkType::kLabel ? zk::key("label")
                          : blank(rk)                ? zk::key("var")
                                                     : zk::key("rows");
        nb::dict rec = record(id, at, ck, rk, wtype, kind);
        put(id, rec);
        list_under(ck, id);
        if (!blank(wid)) {
            nb::str alias_id = at.slot_id(wid);
            nb::dict alias = nb::borrow<nb::dict>(zk::checked(PyDict_Copy(rec.ptr())));
            zk::put(alias, "slot_id", alias_id);
            zk::put(alias, "alias_of", id);
            put(alias_id, alias);
        }
        if (type == WalkType::kTree) {
            nb::str rows = rk;
            if (blank(rows)) {
                rows = zk::replace(ck, "_selection", zk::key("_rows"));
                // A key without "_selection" would name the selection key itself
                // and leave the rows without a slot; use the rows suffix instead.
                if (rows.equal(ck))
                    rows = zk::concat(ck, zk::key("_rows"));
            }
            nb::str rows_id = at.slot_id(rows);
            put(rows_id, record(rows_id, at, ck, rows, wtype, zk::key("rows")));
            list_under(rows, rows_id);
        }
    }

    void repeat_rows(nb::handle props, Place &at) {
        nb::object items_of = zk::sibling("document_unrolling").attr("repeat_items_from_layout");
        auto [n, patterns] = zk::specdoc::repeat_rows_keys(items_of, layout, props);
        if (!patterns.ptr() || n == 0)
            return;
        nb::list list = nb::borrow<nb::list>(zk::checked(PySequence_List(patterns.ptr())));
        nb::str blank_text(""), entry("tk.Entry");
        for (Py_ssize_t i = 0; i < n; ++i) {
            zk::for_each_in_list(list, [&](nb::handle pattern) {
                zk::require_str(pattern, "pattern");
                nb::str key_i = zk::specdoc::row_key(pattern, i);
                nb::str id = at.slot_id(key_i);
                put(id, record(id, at, key_i, blank_text, entry, zk::key("var")));
                list_under(key_i, id);
            });
        }
    }
};

// A walk over a spec's widget lists with the current preset resolver.
Walk walk_of(nb::handle presets, nb::handle slots, nb::handle by_ck, nb::handle layout, bool own_maps) {
    nb::object resolve = zk::sibling("bar_presets").attr("resolve_widget_preset");
    return Walk{zk::specdoc::NodeResolver(std::move(resolve), presets), slots, by_ck, layout, own_maps};
}

// page/section id: str() of the value, "" when the key is absent.
nb::str id_of(nb::handle map) {
    nb::object id = zk::lookup(map, "id");
    return id.ptr() ? zk::text_form(id) : zk::make_str("");
}

}  // namespace

// ---- public functions: the registry ---------------------------------------------

nb::tuple build_binding_index(nb::handle layout) {
    zk::require_dict(layout, "layout");
    nb::object presets = zk::specdoc::presets_of(layout);
    nb::dict slots, by_ck;
    nb::object pages = zk::lookup(layout, "pages");
    if (!zk::is_empty(pages)) {
        Walk walk = walk_of(presets, slots, by_ck, layout, true);
        zk::specdoc::for_each_map_in(layout, "pages", [&](nb::handle page) {
            nb::str page_id = id_of(page);
            zk::specdoc::for_each_map_in(page, "sections", [&](nb::handle section) {
                nb::object list = zk::lookup(section, "widgets");
                if (zk::is_empty(list))
                    return;
                nb::str section_id = id_of(section);
                Place at{page_id, section_id};
                walk.widgets(list, at);
            });
        });
    }
    return nb::make_tuple(slots, by_ck);
}

void reset_binding_index_cache() {
    state.set("_registry", nb::none());
    state.set("_by_component", nb::none());
}

nb::object get_binding_index(nb::handle layout_arg) {
    nb::object layout = zk::require_dict_or_none(layout_arg, "layout");
    return state.cached("_registry", [&] {
        nb::object doc = layout.is_valid() ? layout : zk::sibling("spec_setup").attr("get_screen_spec")();
        nb::tuple built = build_binding_index(doc);
        state.set("_by_component", built[1]);
        return nb::object(built[0]);
    });
}

nb::object slots_by_component_key() {
    get_binding_index(nb::none());
    nb::object by_ck = state("_by_component");
    if (zk::is_empty(by_ck))
        return nb::dict();
    return by_ck;
}

nb::object resolve_slot(nb::handle slot_id, nb::handle layout) {
    zk::require_str(slot_id, "slot_id");
    zk::require_dict_or_none(layout, "layout");
    nb::object registry = get_binding_index(layout);
    nb::object rec = zk::lookup(registry, slot_id);
    if (!rec.ptr())
        zk::raise(PyExc_KeyError, {"未知槽位: ", zk::quoted_form(slot_id)});
    return nb::borrow(rec);
}

nb::str component_key_for_slot(nb::handle slot_id) {
    nb::object rec = resolve_slot(slot_id, nb::none());
    nb::object ck = zk::lookup(rec, "component_key");
    if (!ck.ptr())
        zk::raise_key_error(nb::str("component_key"));
    return zk::text_form(ck);
}

void walk_widgets(nb::handle widgets, nb::handle page_id, nb::handle section_id, nb::handle presets,
                  nb::handle slots, nb::handle by_ck, nb::handle layout) {
    zk::require_str(page_id, "page_id");
    zk::require_str(section_id, "section_id");
    zk::require_dict(presets, "presets");
    zk::require_dict(slots, "slots");
    zk::require_dict(by_ck, "by_ck");
    Walk walk = walk_of(presets, slots, by_ck, layout, false);
    Place at{page_id, section_id};
    walk.widgets(widgets, at);
}

// ---- public functions: manifest, page slots, snapshot view ---------------------

nb::object export_slot_manifest(nb::handle path, nb::handle layout) {
    // Both arguments are checked before the registry is built or anything written.
    if (!PyUnicode_Check(path.ptr()) && !zk::optional_attr(path, "__fspath__").is_valid())
        zk::raise_arg_type("path", "a str or os.PathLike", path);
    zk::require_dict_or_none(layout, "layout");
    nb::object registry = get_binding_index(layout);

    nb::list ids = nb::borrow<nb::list>(zk::checked(PyDict_Keys(registry.ptr())));
    if (PyList_Sort(ids.ptr()) < 0)
        zk::rethrow();
    nb::list entries;
    zk::for_each_in_list(ids, [&](nb::handle id) {
        nb::object rec = zk::lookup(registry, id);
        auto field = [&](const char *name) -> nb::object {
            nb::object v = zk::lookup(rec, name);
            return v.ptr() ? nb::borrow(v) : nb::none();
        };
        nb::dict entry;
        entry["slot_id"] = id;
        entry["page_id"] = field("page_id");
        entry["section_id"] = field("section_id");
        entry["component_key"] = field("component_key");
        nb::object rk = field("rows_key");
        entry["rows_key"] = zk::is_empty(rk) ? nb::none() : rk;
        entry["kind"] = field("kind");
        entry["widget"] = field("widget");
        entries.append(entry);
    });
    nb::dict doc;
    doc["slots"] = entries;
    nb::object text = zk::module_attr("json", "dumps")(doc, nb::arg("ensure_ascii") = false, nb::arg("indent") = 2);

    // Written in whole: a reader never sees a half-written manifest, and a
    // path that is a link, or a file with other names, keeps every name
    // (in place then, as in a folder that refuses new files).
    nb::object target = zk::module_attr("pathlib", "Path")(path);
    nb::object parent = target.attr("parent");
    parent.attr("mkdir")(nb::arg("parents") = true, nb::arg("exist_ok") = true);
    // A write killed halfway leaves its temporary file; a minute is far longer
    // than any write takes, so a younger one may belong to a write under way.
    zk::remove_stale_temporaries(target, 60.0);
    zk::write_whole_file(target, text.attr("encode")("utf-8"));
    return target;
}

nb::list slots_for_page(nb::handle page_id, nb::handle layout) {
    zk::require_str(page_id, "page_id");
    zk::require_dict_or_none(layout, "layout");
    nb::object registry = get_binding_index(layout);
    nb::list out;
    zk::for_each_entry(registry, [&](nb::handle key, nb::handle rec) {
        nb::object pid = zk::lookup(rec, "page_id");
        if (zk::text_form(pid.ptr() ? pid : nb::none()).equal(page_id))
            out.append(key);
    });
    return out;
}

namespace {

// The key of a record field as the view reads it: its text form, or an empty
// object when the field is missing or empty.
nb::object view_key(nb::handle rec, nb::handle name) {
    nb::object value = zk::lookup(rec, name);
    if (value.ptr() && PyUnicode_CheckExact(value.ptr()))  // the usual record: text as it is
        return PyUnicode_GetLength(value.ptr()) ? value : nb::object();
    return zk::is_empty(value) ? nb::object() : nb::object(zk::text_form(value));
}

}  // namespace

// The records are read at every call: the registry is handed out as it is,
// and a record changed in place must show in the next view.
nb::dict snapshot_slots(nb::handle comp, nb::handle layout) {
    zk::require_dict(comp, "comp");
    zk::require_dict_or_none(layout, "layout");
    nb::object registry = get_binding_index(layout);
    zk::GcPause quiet_gc;  // thousands of small copies, none of them cyclic
    nb::dict view;
    nb::handle rows_name = zk::key("rows_key"), key_name = zk::key("component_key");
    zk::for_each_entry(registry, [&](nb::handle id, nb::handle rec) {
        if (PyUnicode_Check(id.ptr()) && zk::starts_with(id, "__"))
            return;
        nb::object key = view_key(rec, key_name), rows = view_key(rec, rows_name), found;
        if (rows.is_valid())
            found = zk::lookup(comp, rows);
        if (!found.is_valid() && key.is_valid())
            found = zk::lookup(comp, key);
        if (found.is_valid())
            zk::put(view, id, zk::deep_copy(found));
    });
    return view;
}

// Public names, in this order: the caches, the registry build and reset, the
// cached registry and its lookups, the walk, then the manifest, page slots and
// snapshot view.
NB_MODULE(binding_index, m) {
    m.attr("_registry") = nb::none();
    m.attr("_by_component") = nb::none();

    m.def("build_binding_index", &build_binding_index, nb::arg("layout").none(),
          "A new (slot registry, by-component map) pair of this spec.");
    m.def("reset_binding_index_cache", &reset_binding_index_cache, "Drop the cached slot registry.");
    m.def("get_binding_index", &get_binding_index, nb::arg("layout") = nb::none(),
          "The cached slot registry, built from this spec (or the current one) when empty.");
    m.def("slots_by_component_key", &slots_by_component_key, "Component key -> slot ids of the cached registry.");
    m.def("resolve_slot", &resolve_slot, nb::arg("slot_id").none(), nb::arg("layout") = nb::none(),
          "The slot record of a slot id.");
    m.def("component_key_for_slot", &component_key_for_slot, nb::arg("slot_id").none(),
          "The component key behind a slot id.");
    m.def("_walk_widgets", &walk_widgets, nb::arg("widgets").none(), nb::kw_only(), nb::arg("page_id").none(),
          nb::arg("section_id").none(), nb::arg("presets").none(), nb::arg("slots").none(),
          nb::arg("by_ck").none(), nb::arg("layout").none());
    m.def("export_slot_manifest", &export_slot_manifest, nb::arg("path").none(), nb::arg("layout") = nb::none(),
          "Write the slot manifest JSON file and return its path.");
    m.def("slots_for_page", &slots_for_page, nb::arg("page_id").none(), nb::arg("layout") = nb::none(),
          "Slot ids of one page, in registry order.");
    m.def("snapshot_slots", &snapshot_slots, nb::arg("comp").none(), nb::arg("layout") = nb::none(),
          "Slot id -> copy of the component value behind it.");
}
