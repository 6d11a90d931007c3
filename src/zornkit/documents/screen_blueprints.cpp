// zornkit.screen_blueprints: page templates. A page may name a template (a JSON
// file of page keys) in the spec's templates directory or in an importable
// package; chains are resolved once per pass, cycles refused, and each page is
// merged over its resolved template.
#include "core/core.h"
#include "specdoc/specdoc.h"

#include <string>
#include <vector>

namespace nb = nanobind;

namespace {

constexpr const char *kPkgScheme = "pkg://";

bool is_file(nb::handle path, nb::handle pass = nb::none()) { return zk::truthy(zk::specdoc::pass_path(pass, "isfile", path)); }
bool is_dir(nb::handle path, nb::handle pass = nb::none()) { return zk::truthy(zk::specdoc::pass_path(pass, "isdir", path)); }
nb::object realpath(nb::handle path, nb::handle pass = nb::none()) { return zk::specdoc::pass_path(pass, "realpath", path); }

// ---- merge rules ------------------------------------------------------------

// Which sides of a merge belong to the caller alone and are taken over as
// they stand rather than copied. A template body is shared by every page that
// names it and is always copied; a page within a load pass, a freshly read
// template file and an entry the merge has already copied are taken.
struct Taking {
    bool base = false, over = false;
};

nb::object take_or_copy(nb::handle value, bool take) { return take ? nb::borrow(value) : zk::deep_copy(value); }

// Deep merge of a page template and the page over it: dicts merge key by key
// (base keys keep their places, keys only the override has follow in its
// order); a None override keeps the base value; any other override value
// replaces the base. `skip` names a top-level key that is left as None for the
// caller to fill, so its value is not built twice.
nb::object merge_impl(nb::handle base, nb::handle over, Taking taking, const char *skip = nullptr) {
    if (PyDict_Check(base.ptr()) && PyDict_Check(over.ptr())) {
        zk::RecursionGuard guard(" while merging page templates");
        nb::object out = zk::checked(PyDict_New());
        auto set = [&](nb::handle key, nb::handle value) {
            if (PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) < 0)
                zk::rethrow();
        };
        // Base keys keep their places; keys only the override has follow in its order.
        zk::for_each_entry(base, [&](nb::handle key, nb::handle value) {
            if (skip && zk::is_text(key, skip)) {
                set(key, nb::none());
                return;
            }
            nb::object found = zk::lookup(over, key);
            set(key, found.ptr() ? merge_impl(value, found, taking) : take_or_copy(value, taking.base));
        });
        zk::for_each_entry(over, [&](nb::handle key, nb::handle value) {
            if (zk::contains(base, key))
                return;
            set(key, skip && zk::is_text(key, skip) ? nb::none() : take_or_copy(value, taking.over));
        });
        return out;
    }
    if (over.is_none())
        return take_or_copy(base, taking.base);
    return take_or_copy(over, taking.over);
}

nb::object deep_merge_impl(nb::handle base, nb::handle over) { return merge_impl(base, over, {}); }

nb::str widget_identity_of(nb::handle widget) {
    nb::object id = nb::borrow(zk::lookup(widget, "id"));
    if (!zk::is_empty(id))
        return zk::concat(zk::make_str("id:"), zk::text_form(id));
    nb::object key = nb::borrow(zk::lookup(widget, "key"));
    if (!zk::is_empty(key))
        return zk::concat(zk::make_str("key:"), zk::text_form(key));
    return zk::make_str("");
}

// Values are held while bool() and str() run: either may change the entry.
nb::str section_identity_of(nb::handle section) {
    nb::object id = nb::borrow(zk::lookup(section, "id"));
    if (!zk::is_empty(id))
        return zk::trimmed_text(id);
    return zk::make_str("");
}

// A list argument that may also be None; None reads as an empty list.
nb::list list_or_none(nb::handle value, const char *arg) {
    if (value.is_none())
        return nb::list();
    if (!PyList_Check(value.ptr()))
        zk::raise_arg_type(arg, "a list or None", value);
    return nb::borrow<nb::list>(value);
}

using IdentityFn = nb::str (*)(nb::handle);
using MatchFn = nb::object (*)(nb::handle stored, nb::handle over, bool take_over);

// Merge two lists of objects by identity. Every base entry keeps its own place,
// even when an identity repeats; an override entry merges into the last base
// entry of its identity (or the first override entry of a new identity).
// Entries without identity follow at the end, base ones first.
nb::list merge_by_identity(nb::list base, nb::list over, IdentityFn identity, MatchFn match, bool take_over) {
    std::vector<nb::object> slots;
    nb::dict where;  // identity -> index into slots
    nb::list tail;
    // Entries are held while identity() runs str(), which may change the lists.
    auto take = [&](nb::handle entry, bool from_override) {
        if (!PyDict_Check(entry.ptr()))
            return;
        nb::str id = identity(entry);
        bool take = from_override && take_over;
        if (PyUnicode_GetLength(id.ptr()) == 0) {
            tail.append(take_or_copy(entry, take));
            return;
        }
        nb::object at = zk::lookup(where, id);
        if (from_override && at.ptr()) {
            size_t index = nb::cast<size_t>(at);
            slots[index] = match(slots[index], entry, take_over);  // the stored entry is already the merge's own
            return;
        }
        where[id] = nb::int_(slots.size());
        slots.push_back(take_or_copy(entry, take));
    };
    zk::for_each_item(base, [&](nb::handle entry) { take(entry, false); });
    zk::for_each_item(over, [&](nb::handle entry) { take(entry, true); });
    nb::list out;
    for (nb::object &slot : slots)
        out.append(slot);
    zk::for_each_in_list(tail, [&](nb::handle entry) { out.append(entry); });
    return out;
}

nb::object merge_widget_entry(nb::handle stored, nb::handle over, bool take_over) {
    return merge_impl(stored, over, {true, take_over});
}

nb::list copied_list(nb::handle list, bool take) { return nb::borrow<nb::list>(take_or_copy(list, take)); }

nb::list merge_widget_lists_impl(nb::list base, nb::list over, bool take_over = false) {
    if (PyList_Size(over.ptr()) == 0)
        return copied_list(base, false);
    if (PyList_Size(base.ptr()) == 0)
        return copied_list(over, take_over);
    return merge_by_identity(base, over, widget_identity_of, merge_widget_entry, take_over);
}

nb::object merge_section_entry(nb::handle stored, nb::handle over, bool take_over) {
    nb::object over_widgets = zk::lookup(over, "widgets");
    // The widgets are merged by identity below; the plain merge leaves them out.
    nb::object merged = merge_impl(stored, over, {true, take_over}, over_widgets.ptr() ? "widgets" : nullptr);
    if (over_widgets.ptr()) {
        nb::object stored_widgets = zk::lookup(stored, "widgets");
        nb::list base = list_or_none(stored_widgets.ptr() ? stored_widgets : nb::none(), "base");
        nb::list widgets = merge_widget_lists_impl(base, list_or_none(over_widgets, "override"), take_over);
        merged[nb::str("widgets")] = widgets;
    }
    return merged;
}

nb::list merge_sections_impl(nb::list base, nb::list over, nb::str mode, bool take_over = false) {
    bool over_empty = PyList_Size(over.ptr()) == 0;
    if (mode.equal(nb::str("replace")))
        return over_empty ? copied_list(base, false) : copied_list(over, take_over);
    if (over_empty)
        return copied_list(base, false);
    if (PyList_Size(base.ptr()) == 0)
        return copied_list(over, take_over);
    return merge_by_identity(base, over, section_identity_of, merge_section_entry, take_over);
}

// ---- template files -------------------------------------------------------------

void require_path(nb::handle path, const char *arg) {
    if (!PyUnicode_Check(path.ptr()) && !PyBytes_Check(path.ptr()) && !PyObject_HasAttrString(path.ptr(), "__fspath__"))
        zk::raise_arg_type(arg, "a str or os.PathLike", path);
}

nb::object load_template_json_impl(nb::handle path, nb::handle pass = nb::none()) {
    nb::object doc = zk::specdoc::read_json_noted(path, "page template", pass);
    if (!PyDict_Check(doc.ptr()))
        zk::raise_value_error({"页面模板必须是 object: ", zk::text_form(path)});
    return doc;
}

nb::object package_templates_dir_impl(nb::str pkg) {
    // Only a dotted package name reaches the importer: no relative imports,
    // no paths.
    if (!zk::is_dotted_name(pkg))
        return nb::none();
    nb::object module = zk::optional_module(zk::utf8(pkg).c_str());
    if (!module.is_valid())
        return nb::none();

    std::vector<nb::object> roots;
    nb::object file = nb::getattr(module, "__file__", nb::none());
    if (!zk::is_empty(file))
        roots.push_back(realpath(zk::os_path("dirname")(zk::fspath(file))));
    nb::object search = nb::getattr(module, "__path__", nb::none());
    if (!zk::is_empty(search))
        zk::for_each_item(search, [&](nb::handle entry) { roots.push_back(realpath(entry)); });

    nb::set seen;
    nb::object join = zk::os_path("join");
    for (nb::object &root : roots) {
        if (seen.contains(root))
            continue;
        seen.add(root);
        nb::object candidate = join(root, "templates");
        if (is_dir(candidate))
            return candidate;
    }
    return nb::none();
}

bool resource_open_error(const nb::python_error &e) {
    return e.matches(PyExc_ImportError) || e.matches(PyExc_TypeError) || e.matches(PyExc_AttributeError) ||
           e.matches(PyExc_ValueError) || e.matches(PyExc_NotImplementedError);
}

// The template file `file_name` among the resources `templates/` of `package`,
// or an empty object when the package has no such resource.
nb::object load_template_resource(nb::str package, nb::str template_name, nb::str file_name) {
    nb::str cannot_open = zk::message({"找不到包 ", zk::quoted_form(package), "（模板 ", template_name, "）"});
    if (!zk::is_dotted_name(package))
        zk::raise(PyExc_FileNotFoundError, cannot_open);
    nb::object resources = zk::import_module("importlib.resources");
    nb::object root;
    try {
        root = resources.attr("files")(package);
    } catch (nb::python_error &e) {
        if (!resource_open_error(e))
            throw;
        zk::raise_from(PyExc_FileNotFoundError, cannot_open, e.value());
    }
    nb::object resource = root.attr("joinpath")("templates").attr("joinpath")(file_name);
    if (!zk::truthy(resource.attr("is_file")()))
        return nb::object();
    // A real file path for the time of the read (a temporary copy for zipped packages).
    nb::object context = resources.attr("as_file")(resource);
    nb::object path = context.attr("__enter__")();
    nb::object doc;
    try {
        doc = load_template_json_impl(path);
    } catch (nb::python_error &e) {
        context.attr("__exit__")(e.type(), e.value(), e.traceback());
        throw;
    }
    context.attr("__exit__")(nb::none(), nb::none(), nb::none());
    return doc;
}

nb::object load_pkg_template_impl(nb::str name) {
    Py_ssize_t length = PyUnicode_GetLength(name.ptr());
    nb::object raw = zk::checked(PyUnicode_Substring(name.ptr(), length < 6 ? length : 6, length));
    raw = raw.attr("strip")("/");
    if (!zk::truthy(raw.attr("__contains__")("/")))
        zk::raise_value_error({"pkg 模板需写成 pkg://包名/模板名，收到: ", zk::quoted_form(name)});
    nb::object parts = raw.attr("split")("/", 1);
    nb::str package = nb::borrow<nb::str>(parts[0]);
    nb::str template_name = zk::trimmed_text(parts[1]);
    if (PyUnicode_GetLength(package.ptr()) == 0 || PyUnicode_GetLength(template_name.ptr()) == 0)
        zk::raise_value_error({"无效的 pkg 模板: ", zk::quoted_form(name)});

    nb::object dir = package_templates_dir_impl(package);
    nb::object join = zk::os_path("join");
    for (const char *suffix : {".page.json", ".json"}) {
        nb::str file_name = zk::concat(template_name, zk::make_str(suffix));
        if (!dir.is_none()) {
            nb::object candidate = join(dir, file_name);
            if (is_file(candidate))
                return load_template_json_impl(candidate);
        }
        if (nb::object doc = load_template_resource(package, template_name, file_name); doc.is_valid())
            return doc;
    }
    zk::raise_file_not_found({"包 ", zk::quoted_form(package), " 内无模板 templates/", template_name,
                              ".page.json 或 templates/", template_name, ".json"});
}

// Text of the package named right after "pkg://", or an empty object.
nb::object package_of_reference(nb::str ref) {
    Py_ssize_t length = PyUnicode_GetLength(ref.ptr());
    nb::object rest = zk::checked(PyUnicode_Substring(ref.ptr(), 6, length));
    nb::object head = rest.attr("split")("/", 1)[0];
    if (PyUnicode_GetLength(head.ptr()) == 0)
        return nb::object();
    return head;
}

// The parent reference of a template or page: `first` when non-empty, else `second`.
nb::str reference_of(nb::handle doc, const char *first, const char *second) {
    nb::object value = zk::lookup(doc, first);
    if (zk::is_empty(value))
        value = zk::lookup(doc, second);
    if (zk::is_empty(value))
        return zk::make_str("");
    return zk::trimmed_text(value);
}

nb::object load_template_by_name_impl(nb::handle name, nb::handle templates_dir, nb::dict cache, nb::set stack,
                                      nb::handle hint_arg, nb::handle pass = nb::none()) {
    nb::str n = zk::trimmed_text(name);
    if (PyUnicode_GetLength(n.ptr()) == 0)
        zk::raise_value_error("template 名称不能为空");
    bool is_pkg = zk::starts_with(n, kPkgScheme);
    nb::object hint;
    if (!zk::is_empty(hint_arg))
        hint = zk::text_form(hint_arg);

    nb::str key = n;
    if (hint.is_valid() && !is_pkg)
        key = zk::concat(zk::concat(zk::concat(zk::make_str("pkg:"), hint), zk::make_str("/")), n);
    if (nb::object cached = zk::lookup(cache, key); cached.ptr())
        return nb::borrow(cached);

    if (stack.contains(n)) {
        nb::list chain = nb::borrow<nb::list>(zk::checked(PySequence_List(stack.ptr())));
        if (PyList_Sort(chain.ptr()) < 0)
            zk::rethrow();
        nb::object joined = zk::make_str(" -> ").attr("join")(chain);
        zk::raise_value_error({"页面模板循环引用: ", joined, " -> ", n});
    }

    zk::RecursionGuard guard(" while merging page templates");
    stack.add(n);
    // Leave no reference behind, whether the steps below succeed or fail.
    struct Unstack {
        nb::set &stack;
        nb::str &n;
        ~Unstack() {
            if (PySet_Discard(stack.ptr(), n.ptr()) < 0)
                PyErr_Clear();
        }
    } unstack{stack, n};

    nb::object child_hint = hint;
    nb::object doc;
    if (is_pkg) {
        if (nb::object pkg = package_of_reference(n); pkg.is_valid())
            child_hint = pkg;
        doc = load_pkg_template_impl(n);
    } else {
        if (!templates_dir.is_none()) {
            nb::object join = zk::os_path("join");
            for (const char *suffix : {".page.json", ".json"}) {
                nb::object candidate = join(templates_dir, zk::concat(n, zk::make_str(suffix)));
                if (is_file(candidate, pass)) {
                    doc = load_template_json_impl(candidate, pass);
                    break;
                }
            }
        }
        if (!doc.is_valid()) {
            if (hint.is_valid()) {
                nb::str ref = zk::concat(zk::concat(zk::concat(zk::make_str(kPkgScheme), hint), zk::make_str("/")), n);
                doc = load_pkg_template_impl(ref);
            } else {
                zk::raise_file_not_found({"找不到页面模板 ", zk::quoted_form(n), "（目录 ",
                                          zk::text_form(templates_dir), "；或写 pkg://包名/", n, "）"});
            }
        }
    }

    nb::str parent = reference_of(doc, "extends", "template");
    if (PyUnicode_GetLength(parent.ptr()) > 0) {
        nb::object resolved = load_template_by_name_impl(parent, templates_dir, cache, stack,
                                                         child_hint.is_valid() ? nb::handle(child_hint) : nb::none(), pass);
        doc = merge_impl(resolved, doc, {false, true});  // the file just read is this call's own
        if (PyDict_DelItemString(doc.ptr(), "extends") < 0)
            PyErr_Clear();
        if (PyDict_DelItemString(doc.ptr(), "template") < 0)
            PyErr_Clear();
    }
    cache[key] = doc;
    return doc;
}

nb::object template_keys() {
    nb::object keys = nb::make_tuple("template", "extends", "sections_merge");
    return zk::checked(PyFrozenSet_New(keys.ptr()));
}

nb::dict require_cache(nb::handle cache) {
    return zk::require_dict(cache, "cache");
}

nb::set require_stack(nb::handle stack) {
    if (!PySet_Check(stack.ptr()))
        zk::raise_arg_type("stack", "a set", stack);
    return nb::borrow<nb::set>(stack);
}

void require_dir(nb::handle templates_dir) {
    if (!templates_dir.is_none())
        require_path(templates_dir, "templates_dir");
}

}  // namespace

// ---- page templates ----------------------------------------------------------------

namespace {

nb::object templates_dir_of(nb::handle layout, nb::handle pass) {
    zk::require_dict(layout, "layout");
    nb::object spec_path = zk::lookup(layout, "_path");
    if (zk::is_empty(spec_path))
        return nb::none();
    nb::object base = zk::os_path("dirname")(realpath(zk::text_form(spec_path), pass));
    nb::object configured = zk::lookup(layout, "templates_dir");
    if (configured.ptr() && !configured.is_none()) {
        nb::str wanted = zk::trimmed_text(configured);
        if (PyUnicode_GetLength(wanted.ptr()) > 0) {
            nb::object dir = zk::truthy(zk::os_path("isabs")(wanted)) ? nb::object(wanted) : zk::os_path("join")(base, wanted);
            return is_dir(dir, pass) ? realpath(dir, pass) : nb::none();
        }
    }
    nb::object dir = zk::os_path("join")(base, "templates");
    return is_dir(dir, pass) ? realpath(dir, pass) : nb::none();
}

// One page over its template. Within a load pass the page belongs to the pass:
// it is returned itself when it names no template, and its values are taken
// into the merged page rather than copied; the template body is copied once.
nb::object page_over_template(nb::dict page, nb::handle templates_dir, nb::handle cache_arg, nb::handle pass) {
    bool owned = PyDict_Check(pass.ptr());
    nb::str ref = reference_of(page, "template", "extends");
    if (PyUnicode_GetLength(ref.ptr()) == 0)
        return owned ? nb::object(page) : zk::deep_copy(page);

    nb::dict cache = cache_arg.is_none() ? nb::dict() : nb::borrow<nb::dict>(cache_arg);
    nb::object hint;
    if (zk::starts_with(ref, kPkgScheme))
        hint = package_of_reference(ref);
    nb::set stack;
    nb::object base = load_template_by_name_impl(ref, templates_dir, cache, stack,
                                                 hint.is_valid() ? nb::handle(hint) : nb::none(), pass);

    // The page's own keys: the page itself within a pass, else a one-level
    // copy whose values the merge copies.
    nb::object own = owned ? nb::object(page) : zk::checked(PyDict_Copy(page.ptr()));
    nb::object mode_value = zk::lookup(own, "sections_merge");
    nb::str mode = zk::is_empty(mode_value) ? zk::make_str("by_id") : zk::text_form(mode_value);
    nb::object own_id = zk::lookup(page, "id");
    for (const char *key : {"template", "extends", "sections_merge"})
        if (PyDict_DelItemString(own.ptr(), key) < 0)
            PyErr_Clear();

    nb::object sections = zk::lookup(own, "sections");
    nb::object merged = merge_impl(base, own, {false, owned}, sections.ptr() ? "sections" : nullptr);
    if (sections.ptr()) {
        nb::object base_sections = zk::lookup(base, "sections");
        nb::list base_list = list_or_none(base_sections.ptr() ? base_sections : nb::none(), "base");
        merged[nb::str("sections")] = merge_sections_impl(base_list, list_or_none(sections, "override"), mode, owned);
    }
    nb::object merged_id = zk::lookup(merged, "id");
    merged[nb::str("id")] = own_id.ptr()      ? zk::text_form(own_id)
                            : merged_id.ptr() ? zk::text_form(merged_id)
                                              : zk::make_str("");
    return merged;
}

nb::object expand_pages(nb::handle layout_arg, nb::handle pass) {
    nb::dict layout = zk::require_dict(layout_arg, "layout");
    nb::object pages = zk::lookup(layout, "pages");
    if (!pages.ptr() || !PyList_Check(pages.ptr()))
        return nb::borrow(layout);

    nb::object templates_dir = templates_dir_of(layout, pass);
    nb::dict cache;
    nb::list expanded;
    Py_ssize_t index = 0;
    zk::for_each_in_list(pages, [&](nb::handle page) {
        if (!PyDict_Check(page.ptr()))
            zk::raise_value_error({"pages[", (Py_ssize_t) index, "] 必须是 object"});
        expanded.append(page_over_template(nb::borrow<nb::dict>(page), templates_dir, cache, pass));
        ++index;
    });

    // Written only now, so a failed page leaves the spec as it was.
    layout[nb::str("pages")] = expanded;
    nb::object meta = zk::lookup(layout, "_meta");
    if (!meta.ptr()) {
        layout[nb::str("_meta")] = nb::dict();
        meta = zk::lookup(layout, "_meta");
    }
    if (PyDict_Check(meta.ptr()))
        nb::borrow<nb::dict>(meta)[nb::str("page_templates_dir")] =
            templates_dir.is_none() ? zk::make_str("") : zk::text_form(templates_dir);
    return nb::borrow(layout);
}

}  // namespace

nb::object resolve_templates_dir(nb::handle layout) { return templates_dir_of(layout, nb::none()); }

nb::object expand_page(nb::handle page_arg, nb::handle templates_dir, nb::handle cache_arg) {
    nb::dict page = zk::require_dict(page_arg, "page");
    require_dir(templates_dir);
    if (!cache_arg.is_none())
        require_cache(cache_arg);
    return page_over_template(page, templates_dir, cache_arg, nb::none());
}

nb::object expand_layout_pages(nb::handle layout) { return expand_pages(layout, nb::none()); }

nb::object expand_layout_pages_in_pass(nb::handle layout, nb::handle pass) { return expand_pages(layout, pass); }

nb::object load_template_by_name(nb::handle name, nb::handle templates_dir, nb::handle cache, nb::handle stack,
                                 nb::handle pkg_hint) {
    require_dir(templates_dir);
    nb::dict c = require_cache(cache);
    nb::set s = require_stack(stack);
    return load_template_by_name_impl(name, templates_dir, c, s, pkg_hint);
}

nb::object load_pkg_template(nb::handle name) { return load_pkg_template_impl(zk::require_str(name, "name")); }

nb::object package_templates_dir(nb::handle pkg) { return package_templates_dir_impl(zk::require_str(pkg, "pkg")); }

nb::object load_template_json(nb::handle path) {
    require_path(path, "path");
    return load_template_json_impl(path);
}

// ---- merge rules ----------------------------------------------------------------------

nb::object deep_merge(nb::handle base, nb::handle override_) { return deep_merge_impl(base, override_); }

nb::str widget_identity(nb::handle widget) { return widget_identity_of(zk::require_dict(widget, "widget")); }

nb::list merge_widget_lists(nb::handle base, nb::handle override_) {
    nb::list b = list_or_none(base, "base"), o = list_or_none(override_, "override");
    return merge_widget_lists_impl(b, o);
}

nb::list merge_sections(nb::handle base, nb::handle override_, nb::handle mode) {
    nb::list b = list_or_none(base, "base"), o = list_or_none(override_, "override");
    nb::str m = zk::require_str(mode, "mode");
    return merge_sections_impl(b, o, m);
}

// Public names, in this order: the page step and its helpers, the template
// loaders, the merge rules, the constant set of page keys that name a template.
NB_MODULE(screen_blueprints, m) {
    m.def("expand_layout_pages", &expand_layout_pages, nb::arg("layout").none(),
          "Expand every page of the spec over its template, in place; records _meta.page_templates_dir.");
    m.def("expand_page", &expand_page, nb::arg("page").none(), nb::kw_only(), nb::arg("templates_dir").none(),
          nb::arg("cache").none() = nb::none(), "A new page: the page merged over its resolved template.");
    m.def("resolve_templates_dir", &resolve_templates_dir, nb::arg("layout").none(),
          "The spec's templates directory as an absolute path, or None.");
    m.def("_load_template_by_name", &load_template_by_name, nb::arg("name").none(), nb::kw_only(),
          nb::arg("templates_dir").none(), nb::arg("cache").none(), nb::arg("stack").none(), nb::arg("pkg_hint").none() = nb::none());
    m.def("_load_pkg_template", &load_pkg_template, nb::arg("name").none());
    m.def("_package_templates_dir", &package_templates_dir, nb::arg("pkg").none());
    m.def("_load_template_json", &load_template_json, nb::arg("path").none());
    m.def("_deep_merge", &deep_merge, nb::arg("base").none(), nb::arg("override").none());
    m.def("_widget_identity", &widget_identity, nb::arg("widget").none());
    m.def("_merge_widget_lists", &merge_widget_lists, nb::arg("base").none(), nb::arg("override").none());
    m.def("_merge_sections", &merge_sections, nb::arg("base").none(), nb::arg("override").none(), nb::kw_only(),
          nb::arg("mode").none());
    m.attr("_TEMPLATE_KEYS") = template_keys();
    zk::specdoc::register_pass_form(m, "expand_layout_pages", nb::cpp_function(&expand_layout_pages_in_pass));
}
