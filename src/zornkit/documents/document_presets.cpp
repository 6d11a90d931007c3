// zornkit.document_presets: layout profiles merged under the screen spec, the
// built-in profiles beside the module, and widget preset resolution.
#include "core/core.h"
#include "core/rawcall.h"
#include "specdoc/specdoc.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace nb = nanobind;

namespace {

constexpr const char *kModule = "zornkit.document_presets";
constexpr zk::ModuleState state{kModule};


bool is_private_key(nb::handle key) { return zk::starts_with(key, "_"); }

// The deep merge: `override` laid over `base`. Built in one pass instead of
// copying `base` first and merging into the copy; the result is the same.
// With `take`, both sides belong to the caller alone: values are taken over as
// they stand instead of copied, and only the maps both sides hold are built
// anew; neither side may be used afterwards.
nb::object deep_merge(nb::handle base, nb::handle over, bool take = false) {
    auto own = [take](nb::handle value) { return take ? nb::borrow(value) : zk::deep_copy(value); };
    if (PyDict_Check(base.ptr()) && PyDict_Check(over.ptr())) {
        zk::RecursionGuard guard(" in a profile merge");
        nb::dict out;
        zk::for_each_entry(base, [&](nb::handle key, nb::handle value) {
            nb::object theirs = zk::lookup(over, key);
            nb::object merged;
            if (!theirs.ptr())
                merged = own(value);
            else if (is_private_key(key))
                merged = nb::borrow(theirs);  // private keys are taken over as they stand
            else
                merged = deep_merge(value, theirs, take);
            out[key] = merged;
        });
        zk::for_each_entry(over, [&](nb::handle key, nb::handle value) {
            if (zk::contains(base, key))
                return;
            out[key] = is_private_key(key) ? nb::borrow(value) : own(value);
        });
        return std::move(out);
    }
    if (over.is_none())
        return own(base);  // null keeps the base
    return own(over);      // lists and every other value replace whole
}

nb::object stripped_text_or_none(nb::handle value) {
    nb::object text = zk::text_form(value).attr("strip")();
    if (PyUnicode_GetLength(text.ptr()) == 0)
        return nb::none();
    return text;
}


// ---- preset resolution ------------------------------------------------------

// One call of resolve_widget_preset: the presets it resolves against and the
// chain of preset expansions on the current path. A preset met again with the
// same own keys would expand to the same tree below itself without end.
// Presets that carry another preset's name are resolved again on every pass
// of the walk, which grows with the depth of the tree; a budget of expansions
// per call ends such a tree with an error instead of running for hours.
constexpr long kResolutionBudget = 100000;

class Resolver {
public:
    explicit Resolver(nb::handle presets) : presets_(presets) {}

    // One caller's call: the budget counts the expansions of that call alone,
    // however long the resolver (and its memo) lives.
    nb::object resolve_call(nb::handle item) {
        resolutions_ = 0;
        chain_.clear();  // left over by a call that failed
        PyDict_Clear(on_chain_.ptr());
        frames_.clear();
        return resolve(item);
    }

    // The preset under `name` was replaced: what was resolved from it, directly
    // or through other memoised presets, is forgotten.
    void changed(nb::handle name) {
        std::vector<nb::object> pending{nb::borrow(name)};
        while (!pending.empty()) {
            nb::object n = std::move(pending.back());
            pending.pop_back();
            forget_entry(memo_, n);
            forget_entry(settled_presets_, n);
            nb::object readers = zk::lookup(readers_, n);
            if (!readers.ptr())
                continue;
            forget_entry(readers_, n);
            zk::for_each_in_list(readers, [&](nb::handle r) { pending.push_back(nb::borrow(r)); });
        }
    }

    // Python code ran that may have changed any preset.
    void forget_all() {
        PyDict_Clear(memo_.ptr());
        PyDict_Clear(readers_.ptr());
        PyDict_Clear(settled_presets_.ptr());
    }

    nb::object resolve(nb::handle item) {
        nb::object widget = zk::lookup(item, key_("widget"));
        if (!zk::starts_with(widget, "preset."))
            return nb::borrow(item);
        nb::object name = zk::checked(PyUnicode_Substring(widget.ptr(), 7, PY_SSIZE_T_MAX));
        nb::object preset = zk::lookup(presets_, name);
        if (zk::is_empty(preset))
            return nb::borrow(item);
        note_read(name);

        nb::dict own;
        zk::for_each_entry(item, [&](nb::handle key, nb::handle value) {
            if (zk::is_text(key, "widget"))
                return;
            own[key] = value;
        });
        // A bare reference resolves to the same tree wherever it stands: later
        // uses copy the first one's result.
        bool bare = PyDict_Size(own.ptr()) == 0;
        if (bare) {
            if (PyObject *hit = PyDict_GetItemWithError(memo_.ptr(), name.ptr())) {
                auto &entry = memo_counts_[hit];
                count(name, entry);
                nb::object copy = zk::deep_copy(hit);
                return copy;
            }
            if (PyErr_Occurred())
                zk::rethrow();
            // A preset with nothing below it to resolve is its own copy: no
            // walk, and nothing to remember.
            if (preset_settled(name, preset)) {
                check_cycle(name, own);
                count(name, 1);
                return deep_merge(preset, own);
            }
        }
        check_cycle(name, own);
        long before = resolutions_;
        count(name, 1);

        zk::RecursionGuard guard(" while resolving widget presets");
        push(name, own);
        if (bare)
            frames_.push_back({nb::borrow(name), nb::list()});
        nb::object result = deep_merge(preset, own);
        if (zk::is_list(zk::lookup(result, key_("children"))))
            rebuild_children(result);
        rebuild_tabs(result);
        settle(result);
        pop();
        if (bare) {
            Frame frame = std::move(frames_.back());
            frames_.pop_back();
            if (walk_is_noop(result)) {
                memo_counts_[result.ptr()] = resolutions_ - before;
                memo_[name] = result;
                // Whoever read a preset this one's tree came from reads it
                // anew once that preset changes.
                zk::for_each_in_list(frame.reads, [&](nb::handle read) { add_reader(read, name); });
            } else if (!frames_.empty()) {
                zk::for_each_in_list(frame.reads, [&](nb::handle read) { frames_.back().reads.append(read); });
            }
        }
        return result;
    }

private:
    struct Frame {
        nb::object name;
        nb::list reads;  // presets read while resolving it, itself excluded
    };

    static void forget_entry(nb::handle dict, nb::handle name) {
        int found = zk::checked_int(PyDict_Contains(dict.ptr(), name.ptr()));
        if (found)
            zk::checked_int(PyDict_DelItem(dict.ptr(), name.ptr()));
    }

    void note_read(nb::handle name) {
        if (!frames_.empty() && !frames_.back().name.equal(name))
            frames_.back().reads.append(name);
    }

    void add_reader(nb::handle read, nb::handle reader) {
        nb::object readers = zk::lookup(readers_, read);
        if (!readers.ptr()) {
            readers = nb::list();
            readers_[read] = readers;
        }
        nb::borrow<nb::list>(readers).append(reader);
    }

    // Whether resolving a bare reference to the preset is its copy alone:
    // nothing the walk reaches names a preset to resolve, and every rebuilt
    // tab list would come out as it is. Known per preset until it changes.
    bool preset_settled(nb::handle name, nb::handle preset) {
        if (PyObject *known = PyDict_GetItemWithError(settled_presets_.ptr(), name.ptr()))
            return known == Py_True;
        if (PyErr_Occurred())
            zk::rethrow();
        bool settled = PyDict_Check(preset.ptr()) && tree_settled(preset, true);
        settled_presets_[name] = nb::bool_(settled);
        return settled;
    }

    bool tree_settled(nb::handle node, bool top) {
        zk::RecursionGuard guard(" while resolving widget presets");
        nb::object children = zk::lookup(node, key_("children"));
        bool has_list = zk::is_list(children);
        if (!has_list && !top)
            return true;  // the walk stops at it
        auto entry_settled = [&](nb::handle entry) {
            return PyDict_Check(entry.ptr()) && !resolvable(entry) && tree_settled(entry, false);
        };
        bool settled = true;
        if (has_list)
            zk::for_each_in_list(children, [&](nb::handle child) {
                return settled = !PyDict_Check(child.ptr()) || entry_settled(child);
            });
        if (!settled)
            return false;
        nb::object props = zk::lookup(node, key_("props"));
        if (zk::is_empty(props))
            return true;
        if (!PyDict_Check(props.ptr()))
            return false;  // the tab rebuild fails on it
        nb::object tabs = zk::lookup(props, key_("tabs"));
        if (!zk::is_list(tabs))
            return true;
        zk::for_each_in_list(tabs, [&](nb::handle tab) {
            if (!PyDict_Check(tab.ptr()))
                return settled = false;
            nb::object widgets = zk::lookup(tab, key_("widgets"));
            if (!widgets.ptr() || !PyList_Check(widgets.ptr()))
                return settled = false;  // the rebuild gives it a widgets list
            zk::for_each_in_list(widgets, [&](nb::handle w) { return settled = entry_settled(w); });
            return settled;
        });
        return settled;
    }

    void count(nb::handle name, long expansions) {
        resolutions_ += expansions;
        if (resolutions_ > kResolutionBudget)
            zk::raise_value_error({"widget preset ", zk::quoted_form(name), " expands without end: more than ", (Py_ssize_t) kResolutionBudget, " preset expansions in one resolution"});
    }

    // The chain, with a count per name so that the common case (a name not
    // on the chain) is one lookup instead of a scan of the whole chain.
    void push(nb::handle name, nb::handle own) {
        chain_.emplace_back(nb::borrow(name), nb::borrow(own));
        PyObject *n = PyDict_GetItemWithError(on_chain_.ptr(), name.ptr());
        if (!n && PyErr_Occurred())
            zk::rethrow();
        on_chain_[name] = nb::int_((n ? PyLong_AsLong(n) : 0) + 1);
    }

    void pop() {
        nb::object name = chain_.back().first;
        chain_.pop_back();
        long n = PyLong_AsLong(PyDict_GetItem(on_chain_.ptr(), name.ptr()));
        if (n <= 1)
            PyDict_DelItem(on_chain_.ptr(), name.ptr());
        else
            on_chain_[name] = nb::int_(n - 1);
    }

    void check_cycle(nb::handle name, nb::handle own) {
        if (!zk::contains(on_chain_, name))
            return;
        for (size_t i = 0; i < chain_.size(); ++i) {
            if (!chain_[i].first.equal(name))
                continue;
            if (!zk::equal(chain_[i].second, own))
                continue;
            nb::list steps;
            for (size_t j = i; j < chain_.size(); ++j)
                steps.append(zk::message({"preset.", chain_[j].first}));
            steps.append(zk::message({"preset.", name}));
            nb::object path = zk::make_str(" -> ").attr("join")(steps);
            zk::raise_value_error({"widget preset ", zk::quoted_form(name), " refers to itself: ", path});
        }
    }

    // A node that names a preset the walk would resolve.
    bool resolvable(nb::handle node) {
        nb::object widget = zk::lookup(node, key_("widget"));
        if (!zk::starts_with(widget, "preset."))
            return false;
        nb::object name = zk::checked(PyUnicode_Substring(widget.ptr(), 7, PY_SSIZE_T_MAX));
        return !zk::is_empty(zk::lookup(presets_, name));
    }

    // Whether walking the node again would change nothing: it has no children
    // list, or it was walked and nothing below it names a preset to resolve.
    // Settled nodes are skipped, so a tree is walked once however many
    // ancestors walk it again.
    bool walk_is_noop(nb::handle node) {
        return !zk::is_list(zk::lookup(node, key_("children"))) || settled_.count(node.ptr());
    }

    bool settled_below(nb::handle node) {
        auto settled_entry = [&](nb::handle child) {
            return !PyDict_Check(child.ptr()) || (!resolvable(child) && walk_is_noop(child));
        };
        // Every walk below stops at the first entry that is not settled.
        bool settled = true;
        auto each_settled = [&](nb::handle list, auto &&test) {
            zk::for_each_in_list(list, [&](nb::handle entry) { return settled = test(entry); });
            return settled;
        };
        if (!each_settled(zk::lookup(node, key_("children")), settled_entry))
            return false;
        nb::object props = zk::lookup(node, key_("props"));
        if (zk::is_empty(props) || !PyDict_Check(props.ptr()))
            return true;
        nb::object tabs = zk::lookup(props, key_("tabs"));
        if (!zk::is_list(tabs))
            return true;
        return each_settled(tabs, [&](nb::handle tab) -> bool {
            if (!PyDict_Check(tab.ptr()))
                return false;
            nb::object widgets = zk::lookup(tab, key_("widgets"));
            if (!zk::is_list(widgets))
                return false;  // the tab rebuild gives it a widgets list
            bool all = true;
            zk::for_each_in_list(widgets, [&](nb::handle w) { return all = PyDict_Check(w.ptr()) && settled_entry(w); });
            return all;
        });
        return true;
    }

    void settle(nb::handle node) {
        if (zk::is_list(zk::lookup(node, key_("children"))) && settled_below(node)) {
            settled_.insert(node.ptr());
            keep_.push_back(nb::borrow(node));  // the address stays this node's
        }
    }

    // Children rebuild: every map child resolved, then walked whole before the
    // next one; other children stay in place.
    void rebuild_children(nb::handle node) {
        nb::list children = nb::borrow<nb::list>(zk::lookup(node, key_("children")));
        nb::list out;
        zk::for_each_in_list(children, [&](nb::handle child) {
            if (PyDict_Check(child.ptr())) {
                nb::object resolved = resolve(child);
                walk(resolved);
                out.append(resolved);
            } else {
                out.append(child);
            }
        });
        node[key_("children")] = out;
    }

    // Walk of a node below the resolved one: only nodes with a children list
    // are descended into and have their tabs rebuilt.
    void walk(nb::handle node) {
        if (walk_is_noop(node))
            return;
        zk::RecursionGuard guard(" while resolving widget presets");
        rebuild_children(node);
        rebuild_tabs(node);
        settle(node);
    }

    void rebuild_tabs(nb::handle node) {
        nb::dict props = zk::specdoc::props_of(node);
        nb::object tabs = zk::lookup(props, key_("tabs"));
        if (!zk::is_list(tabs))
            return;
        nb::list new_tabs;
        zk::for_each_in_list(tabs, [&](nb::handle tab) {
            if (!PyDict_Check(tab.ptr()))
                return;
            nb::dict copy = nb::steal<nb::dict>(zk::checked(PyDict_Copy(tab.ptr())).release());
            nb::object widgets = zk::lookup(tab, key_("widgets"));
            nb::list new_widgets;  // a tab without widgets gains them, as the last key
            if (!zk::is_empty(widgets)) {
                zk::for_each_item(zk::elements(widgets), [&](nb::handle entry) {
                    if (!PyDict_Check(entry.ptr()))
                        return;
                    nb::object resolved = resolve(entry);
                    walk(resolved);
                    new_widgets.append(resolved);
                });
            }
            copy["widgets"] = new_widgets;
            new_tabs.append(copy);
        });
        nb::dict new_props = nb::steal<nb::dict>(zk::checked(PyDict_Copy(props.ptr())).release());
        new_props["tabs"] = new_tabs;
        node[key_("props")] = new_props;
    }

    nb::handle presets_;
    zk::KeyCache key_;  // the walk's own keys, made once per call
    long resolutions_ = 0;
    std::vector<std::pair<nb::object, nb::object>> chain_;
    nb::dict on_chain_;
    nb::dict memo_;
    std::unordered_map<PyObject *, long> memo_counts_;
    std::vector<Frame> frames_;  // the bare references being resolved, innermost last
    nb::dict readers_;           // preset name -> memoised names read from it
    nb::dict settled_presets_;   // preset name -> whether it is settled
    std::unordered_set<PyObject *> settled_;
    std::vector<nb::object> keep_;
};

// Directory of the built-in profiles: `layout_presets` beside this module's
// own file, with links resolved.
nb::object presets_dir_at_load(nb::handle module) {
    nb::object file = zk::checked(PyObject_GetAttrString(module.ptr(), "__file__"));
    nb::object dir = zk::os_path("dirname")(zk::os_path("realpath")(file));
    return zk::os_path("join")(dir, "layout_presets");
}

}  // namespace

// ---- public functions -----------------------------------------------------------

nb::object merge_documents(nb::handle base, nb::handle override_) { return deep_merge(base, override_); }

nb::object profile_name_from_layout(nb::handle data) {
    zk::require_dict(data, "data");
    nb::object name = zk::lookup(data, "layout_profile");
    if (!zk::is_empty(name))
        return stripped_text_or_none(name);
    nb::object chrome = zk::lookup(data, "chrome");
    if (zk::is_dict(chrome)) {
        nb::object profile = zk::lookup(chrome, "profile");
        if (!zk::is_empty(profile))
            return stripped_text_or_none(profile);
    }
    return nb::none();
}

namespace {

nb::object builtin_profile(nb::handle name_arg, nb::handle pass) {
    nb::str name = zk::require_str(name_arg, "name");
    nb::object stripped = name.attr("strip")();
    if (PyUnicode_GetLength(stripped.ptr()) == 0)
        return nb::none();
    // A built-in profile is named, not addressed: a name holding a path
    // separator would reach files outside the profile directory.
    if (PyUnicode_FindChar(stripped.ptr(), '/', 0, PY_SSIZE_T_MAX, 1) >= 0 ||
        PyUnicode_FindChar(stripped.ptr(), '\\', 0, PY_SSIZE_T_MAX, 1) >= 0)
        return nb::none();
    nb::object dir = state("_PRESETS_DIR");
    nb::object file = zk::os_path("join")(dir, nb::str(stripped) + nb::str(".json"));
    if (!zk::truthy(zk::specdoc::pass_path(pass, "isfile", file)))
        return nb::none();
    nb::object doc = zk::specdoc::read_json_noted(file, "built-in layout profile", pass);
    return PyDict_Check(doc.ptr()) ? doc : nb::none();
}

nb::object profile_file(nb::handle data, nb::handle pass) {
    zk::require_dict(data, "data");
    nb::object ref = zk::lookup(data, "layout_profile_file");
    if (!zk::starts_with(ref, "@"))
        return nb::none();
    nb::object file = zk::specdoc::referenced_profile_file(data, ref, pass);
    if (!file.is_valid())
        return nb::none();
    nb::object doc = zk::specdoc::read_json_noted(file, "layout profile", pass);
    return PyDict_Check(doc.ptr()) ? doc : nb::none();
}

// The profile merge. Within a load pass the spec and the profile (parsed for
// this use) belong to the pass, so their values are taken over, not copied.
nb::object apply_profile(nb::handle data, nb::handle pass) {
    zk::require_dict(data, "data");
    nb::object profile = profile_file(data, pass);
    if (profile.is_none()) {
        nb::object name = profile_name_from_layout(data);
        if (!zk::is_empty(name))
            profile = builtin_profile(name, pass);
    }
    if (zk::is_empty(profile))
        return nb::borrow(data);

    bool taking = PyDict_Check(pass.ptr());
    auto merge = [taking](nb::handle base, nb::handle over) { return deep_merge(base, over, taking); };
    nb::object merged = merge(profile, data);
    nb::object own = zk::lookup(data, "presets"), theirs = zk::lookup(profile, "presets");
    nb::dict spec_presets = zk::is_empty(own) ? nb::dict() : zk::specdoc::map_of(own, "presets");
    nb::dict profile_presets = zk::is_empty(theirs) ? nb::dict() : zk::specdoc::map_of(theirs, "profile presets");
    // An empty non-map `presets` in the spec must not wipe the profile's presets.
    // Taking merges only build the maps both sides hold, so doing it again
    // over the same values shares nothing with the result it replaces.
    if (PyDict_Size(spec_presets.ptr()) || PyDict_Size(profile_presets.ptr()))
        merged[nb::str("presets")] = merge(profile_presets, spec_presets);
    return merged;
}

}  // namespace

nb::object load_builtin_profile(nb::handle name) { return builtin_profile(name, nb::none()); }

nb::object load_profile_file_ref(nb::handle data) { return profile_file(data, nb::none()); }

nb::object apply_layout_profile(nb::handle data) { return apply_profile(data, nb::none()); }

nb::object apply_layout_profile_in_pass(nb::handle data, nb::handle pass) { return apply_profile(data, pass); }

nb::list list_document_presets() {
    nb::object dir = state("_PRESETS_DIR");
    nb::list names;
    if (!zk::truthy(zk::os_path("isdir")(dir)))
        return names;
    nb::object join = zk::os_path("join"), isfile = zk::os_path("isfile"), splitext = zk::os_path("splitext");
    nb::object matches = zk::module_attr("fnmatch", "fnmatch");
    nb::object entries = zk::module_attr("os", "listdir")(dir);
    zk::for_each_item(entries, [&](nb::handle entry) {
        // The name pattern matches hidden names too; the listed name drops
        // the final extension the way the host splits it.
        if (!zk::truthy(matches(entry, "*.json")) || !zk::truthy(isfile(join(dir, entry))))
            return;
        names.append(splitext(entry)[0]);
    });
    names.sort();
    return names;
}

nb::object list_profiles() { return state("list_document_presets")(); }

nb::object resolve_widget_preset(nb::handle item, nb::handle presets) {
    if (!zk::is_dict(item))
        zk::require_dict(item, "item");  // raises
    if (!zk::is_dict(presets))
        zk::require_dict(presets, "presets");
    // Most nodes name no preset (every widget mounted asks): they come back
    // as they are, after one look-up that holds and makes nothing.
    if (!zk::starts_with(zk::lookup_borrowed(item, "widget"), "preset."))
        return nb::borrow(item);
    return Resolver(presets).resolve(item);
}

namespace {

void *session_open(PyObject *presets) {
    try {
        return new Resolver(nb::borrow(presets));
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

PyObject *session_resolve(void *session, PyObject *item) {
    return zk::guarded([&] { return static_cast<Resolver *>(session)->resolve_call(nb::handle(item)); });
}

int session_changed(void *session, PyObject *name) {
    PyObject *done = zk::guarded([&] {
        static_cast<Resolver *>(session)->changed(nb::handle(name));
        return nb::none();
    });
    Py_XDECREF(done);
    return done ? 0 : -1;
}

int session_forget_all(void *session) {
    static_cast<Resolver *>(session)->forget_all();
    return 0;
}

void session_close(void *session) { delete static_cast<Resolver *>(session); }

const zk::specdoc::PresetSessionApi kSessionApi{&session_open, &session_resolve, &session_changed, &session_forget_all,
                                            &session_close};

}  // namespace

// Public names, in this order: the profile merge, the profile lookups, the
// listings, the preset resolver; then the private helpers and the directory.
NB_MODULE(document_presets, m) {
    m.attr("_PRESETS_DIR") = presets_dir_at_load(m);

    m.def("apply_layout_profile", &apply_layout_profile, nb::arg("data").none(),
          "The screen spec with its layout profile merged under it (the spec wins), or the spec itself when no "
          "profile applies.");
    m.def("profile_name_from_layout", &profile_name_from_layout, nb::arg("data").none(),
          "Name of the built-in profile the spec asks for (layout_profile, else chrome.profile), or None.");
    m.def("load_builtin_profile", &load_builtin_profile, nb::arg("name").none(),
          "The built-in layout profile of that name, or None.");
    m.def("list_document_presets", &list_document_presets, "Sorted names of the built-in layout profiles.");
    m.def("list_profiles", &list_profiles, "Sorted names of the built-in layout profiles (older name).");
    m.def("resolve_widget_preset", &resolve_widget_preset, nb::arg("item").none(), nb::arg("presets").none(),
          "A node naming preset.<name> completed from its preset, with the presets below it resolved; any other "
          "node itself.");
    m.def("_load_profile_file_ref", &load_profile_file_ref, nb::arg("data").none());
    m.def("_deep_merge", &merge_documents, nb::arg("base").none(), nb::arg("override").none());
    zk::specdoc::register_pass_form(m, "apply_layout_profile", nb::cpp_function(&apply_layout_profile_in_pass));
    zk::specdoc::register_pass_form(m, "resolve_widget_preset", m.attr("resolve_widget_preset"));
    m.attr("_PRESET_SESSION") = zk::checked(
        PyCapsule_New(const_cast<zk::specdoc::PresetSessionApi *>(&kSessionApi), zk::specdoc::kPresetSessionCapsule, nullptr));
}
