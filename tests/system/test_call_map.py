"""docs/architecture.md writes down who looks up whom by name; the sources are
read for every such lookup, and the page must list each of them, and nothing
that is no longer there."""

from __future__ import annotations

import textwrap

import pytest

from call_map import LITERAL, REPO, library_sources, module_names, module_sources, read_map, scan, strip_comments

DOC = REPO / "docs" / "architecture.md"
# Lookups whose module name comes from a document, not from us.
DYNAMIC = {
    ("screen_blueprints", "zk::utf8(pkg).c_str()"): "the package a spec names for its page templates",
}


@pytest.fixture(scope="module")
def modules():
    return module_names()


@pytest.fixture(scope="module")
def lookups(modules):
    return scan(module_sources(), modules, library_sources(), DYNAMIC)


@pytest.fixture(scope="module")
def doc_map(modules):
    return read_map(DOC, modules)


def test_the_map_lists_every_lookup_in_the_sources(lookups, doc_map):
    listed, _ = doc_map
    missing = [f"{caller} -> {callee} ({', '.join(where)})"
               for caller, seen in sorted(lookups.items())
               for callee, where in sorted(seen.found.items()) if callee not in listed.get(caller, set())]
    assert not missing, "docs/architecture.md has no row for:\n" + "\n".join(missing)


def test_the_map_lists_no_call_that_is_not_made_and_every_module(lookups, doc_map):
    listed, problems = doc_map
    stale = [f"{caller} -> {callee}" for caller, callees in sorted(listed.items())
             for callee in sorted(callees) if caller not in lookups or callee not in lookups[caller].found]
    unlisted = sorted(set(lookups) - set(listed))
    assert problems == [], "entries of the map that name no module: " + "; ".join(problems)
    assert stale == [], "the map lists calls the sources do not make: " + "; ".join(stale)
    assert unlisted == [], "modules without a row in the map: " + ", ".join(unlisted)


def test_every_lookup_names_its_module(lookups):
    unresolved = [entry for seen in lookups.values() for entry in seen.unresolved]
    assert unresolved == [], "lookups whose module the map cannot name:\n" + "\n".join(unresolved)


def test_the_libraries_look_up_no_module(modules):
    """A library may name a module only in a constant that a module passes on."""
    named = []
    for path in library_sources():
        if path.stem in ("modules", "keys"):  # the lookup helpers themselves
            continue
        text = strip_comments(path.read_text(encoding="utf-8"))
        for line in text.splitlines():
            for m in LITERAL.finditer(line):
                if m.group(1).startswith(("zornkit.", "zorn_app_plugin.")) and "constexpr" not in line:
                    named.append(f"{path.relative_to(REPO)}: {line.strip()}")
            if "sibling(\"" in line:
                named.append(f"{path.relative_to(REPO)}: {line.strip()}")
    assert named == []


# ---- the reader itself, on a module written for it ---------------------------------

DECOY_AND_FORMS = r'''
    #include "core/core.h"
    // zk::sibling("in_a_comment") and "zornkit.in_a_comment" are not lookups
    /* zk::import_module("zornkit.in_a_block_comment"); */
    constexpr const char *kModule = "zornkit.made";
    constexpr const char *kTcl = R"TCL(proc p {} { return "zornkit.in_raw_text" } // not a comment)TCL";
    const char quote = '"';
    namespace {
    template <std::size_t M>
    bool offer(const char (&module)[M], nb::handle node) {
        nb::object mod = zk::optional_sibling(module);
        return mod.is_valid();
    }
    nb::object by_name(const char *module, const char *name) {
        nb::object owner = zk::sibling(module);
        return owner.attr(name);
    }
    void all(nb::handle node) {
        zk::sibling("a");
        zk::optional_sibling("b");
        zk::key(zk::sibling_key("c"));
        zk::import_module("zornkit.d");
        zk::optional_module("zornkit.e");
        zk::module_attr("zornkit.f", "name");
        PyImport_ImportModule("zorn_app_plugin.g");
        PyCapsule_Import(zk::specdoc::kCapsule, 0);
        zk::run_stage(zk::sibling("h"), "stage", node, node);
        if (node) {
            offer("i", node);
        }
        by_name("j", "name");
        zk::import_module(kModule);
        nb::object state = zk::module_attr("zornkit.k.some_attr", "x");
        auto bind = [&](const char *module) { zk::import_module(module); };
        bind("zornkit.l");
        zk::set_module_attr("zornkit.made", "_x", node);
        PyErr_NewException("zornkit.made.Error", nullptr, nullptr);
        nb::object icon = zk::make_str("zornkit.png");
    }
    }
'''


@pytest.fixture
def made_module(tmp_path):
    source = tmp_path / "made.cpp"
    source.write_text(textwrap.dedent(DECOY_AND_FORMS), encoding="utf-8")
    header = tmp_path / "lib.h"
    header.write_text('constexpr const char *kCapsule = "zornkit.m._CAPSULE";\n', encoding="utf-8")
    names = {name: f"zornkit.{name}" for name in "abcdefhijklm"} | {"made": "zornkit.made",
                                                                     "zorn_app_plugin.g": "zorn_app_plugin.g"}
    return {"made": [source]}, names, [header]


def test_the_reader_finds_every_form_of_lookup_and_no_decoy(made_module):
    sources, names, libraries = made_module
    seen = scan(sources, names, libraries)["made"]
    assert sorted(seen.found) == sorted(set("abcdefhijklm") | {"zorn_app_plugin.g"})
    assert seen.unresolved == []


@pytest.mark.parametrize("line, unresolved", [
    ("zk::sibling(name_from_somewhere);", "sibling(name_from_somewhere)"),
    ('zk::import_module(zk::concat(zk::make_str("zornkit."), part));',
     'import_module(zk::concat(zk::make_str("zornkit."), part))'),
])
def test_a_lookup_of_a_name_made_at_run_time_is_reported(made_module, line, unresolved):
    sources, names, libraries = made_module
    source = sources["made"][0]
    source.write_text(source.read_text(encoding="utf-8").replace('zk::sibling("a");', line), encoding="utf-8")
    seen = scan(sources, names, libraries)["made"]
    assert [entry.split(": ", 1)[1] for entry in seen.unresolved] == [unresolved]
    assert "a" not in seen.found


def test_a_new_lookup_without_a_row_fails_the_map(made_module, tmp_path):
    sources, names, libraries = made_module
    doc = tmp_path / "map.md"
    rows = "".join(f"| made | {name} | |\n" for name in sorted(set(names) - {"made", "a"}))
    doc.write_text("| module | calls | why |\n|---|---|---|\n" + rows, encoding="utf-8")
    listed, problems = read_map(doc, names)
    seen = scan(sources, names, libraries)["made"]
    assert problems == [] and set(seen.found) - listed["made"] == {"a"}
