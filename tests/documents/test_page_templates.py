"""Page templates: the templates directory, template chains, cycles, the per-pass cache and package templates."""

from __future__ import annotations

import copy
import itertools
import json
import os
import sys
import zipfile
from pathlib import Path

import pytest

import zornkit.screen_blueprints as sb

_counter = itertools.count()


@pytest.fixture
def spec_dir(tmp_path):
    """A spec file location with a templates/ directory beside it; `put` writes a template."""
    root = tmp_path / "spec"
    (root / "templates").mkdir(parents=True)

    class Dir:
        path = root
        spec_path = str(root / "screen_spec.json")
        templates = str((root / "templates").resolve())

        def put(self, name, document, where=None):
            target = Path(where or self.templates) / name
            target.parent.mkdir(parents=True, exist_ok=True)
            text = document if isinstance(document, str) else json.dumps(document, ensure_ascii=False)
            target.write_text(text, encoding="utf-8")
            return str(target)

        def layout(self, pages, **extra):
            return {"_path": self.spec_path, "pages": pages, **extra}

    return Dir()


@pytest.fixture
def make_package(tmp_path, monkeypatch):
    """Create an importable package holding the given templates; returns its (unique) name."""
    def make(templates, name=None, init=""):
        name = name or f"tplpkg_{os.getpid()}_{next(_counter)}"
        root = tmp_path / "site" / name
        (root / "templates").mkdir(parents=True)
        (root / "__init__.py").write_text(init, encoding="utf-8")
        for file_name, document in templates.items():
            (root / "templates" / file_name).write_text(json.dumps(document, ensure_ascii=False), encoding="utf-8")
        monkeypatch.syspath_prepend(str(tmp_path / "site"))
        monkeypatch.delitem(sys.modules, name, raising=False)
        return name
    yield make


def expand(page, templates_dir, cache=None):
    return sb.expand_page(page, templates_dir=templates_dir, cache=cache)


# ---- templates directory ------------------------------------------------------


def test_resolve_templates_dir(spec_dir, tmp_path):
    other = tmp_path / "elsewhere"
    other.mkdir()
    (spec_dir.path / "tpl").mkdir()
    assert sb.resolve_templates_dir({"_path": spec_dir.spec_path}) == spec_dir.templates
    assert sb.resolve_templates_dir({"_path": spec_dir.spec_path, "templates_dir": None}) == spec_dir.templates
    assert sb.resolve_templates_dir({"_path": spec_dir.spec_path, "templates_dir": "  "}) == spec_dir.templates
    assert sb.resolve_templates_dir({"_path": spec_dir.spec_path, "templates_dir": " tpl "}) == str(
        (spec_dir.path / "tpl").resolve())
    assert sb.resolve_templates_dir({"_path": spec_dir.spec_path, "templates_dir": str(other)}) == str(other.resolve())
    # a named directory that does not exist: no fallback to templates/
    assert sb.resolve_templates_dir({"_path": spec_dir.spec_path, "templates_dir": "missing"}) is None
    # without _path there is no directory, even for an absolute templates_dir
    assert sb.resolve_templates_dir({"templates_dir": str(other)}) is None
    assert sb.resolve_templates_dir({"_path": str(other / "spec.json")}) is None


def test_templates_dir_follows_links(spec_dir, tmp_path):
    link = tmp_path / "linked"
    link.symlink_to(spec_dir.path, target_is_directory=True)
    assert sb.resolve_templates_dir({"_path": str(link / "screen_spec.json")}) == spec_dir.templates


# ---- the page step ----------------------------------------------------------------


def test_expand_layout_pages_records_meta(spec_dir):
    spec_dir.put("base.page.json", {"title": "T", "nav_visible": False})
    layout = spec_dir.layout([{"id": "a", "template": "base"}, {"id": "b", "title": "B"}])
    pages_before = layout["pages"]
    assert sb.expand_layout_pages(layout) is layout
    assert layout["pages"] is not pages_before
    assert layout["pages"] == [{"title": "T", "nav_visible": False, "id": "a"}, {"id": "b", "title": "B"}]
    assert layout["pages"][1] is not pages_before[1]
    assert layout["_meta"] == {"page_templates_dir": spec_dir.templates}


@pytest.mark.parametrize(
    "layout, meta",
    [
        ({"pages": []}, {"page_templates_dir": ""}),
        ({"pages": [], "_meta": {"x": 1}}, {"x": 1, "page_templates_dir": ""}),
        ({"pages": [], "_meta": "keep"}, "keep"),
        ({"pages": [], "_meta": None}, None),
    ],
)
def test_meta_forms(layout, meta):
    sb.expand_layout_pages(layout)
    assert layout["_meta"] == meta


@pytest.mark.parametrize("pages", [None, {"id": "a"}, "pages"])
def test_pages_not_a_list_leave_the_spec_alone(pages):
    layout = {"pages": pages}
    assert sb.expand_layout_pages(layout) is layout
    assert layout == {"pages": pages}


def test_failed_page_leaves_spec_unchanged(spec_dir):
    spec_dir.put("ok.json", {"title": "ok"})
    layout = spec_dir.layout([{"id": "a", "template": "ok"}, "not a page"])
    before = copy.deepcopy(layout)
    with pytest.raises(ValueError, match=r"^pages\[1\] 必须是 object$"):
        sb.expand_layout_pages(layout)
    layout2 = spec_dir.layout([{"id": "a", "template": "ok"}, {"id": "b", "template": "missing"}])
    before2 = copy.deepcopy(layout2)
    with pytest.raises(FileNotFoundError):
        sb.expand_layout_pages(layout2)
    assert (layout, layout2) == (before, before2)


def test_page_without_template_is_an_unchanged_copy():
    page = {"id": 7, "sections_merge": "replace", "template": " ", "extends": None, "sections": [{"id": "s"}]}
    result = expand(page, None)
    assert result == page and result is not page and result["sections"] is not page["sections"]


def test_expand_page_rules(spec_dir):
    spec_dir.put("t.page.json", {"id": "from_t", "title": "T", "sections_merge": "replace", "chrome": {"header": True},
                                 "sections": [{"id": "s1", "widgets": [{"id": "w1"}]}, {"id": "s2"}]})
    spec_dir.put("u.json", {"title": "U"})
    # integer id becomes text; page keys win; objects merge; template's sections_merge is only a key
    page = {"id": 7, "template": "t", "chrome": {"toolbar": False},
            "sections": [{"id": "s1", "widgets": [{"id": "w2"}]}]}
    result = expand(page, spec_dir.templates)
    assert result["id"] == "7"
    assert result["chrome"] == {"header": True, "toolbar": False}
    assert result["sections_merge"] == "replace"
    assert result["sections"] == [{"id": "s1", "widgets": [{"id": "w1"}, {"id": "w2"}]}, {"id": "s2"}]
    assert "template" not in result
    # a page without id takes the template's as text, else ""
    assert expand({"template": "t"}, spec_dir.templates)["id"] == "from_t"
    assert expand({"template": "u"}, spec_dir.templates)["id"] == ""
    # template wins over extends
    assert expand({"id": 1, "template": "u", "extends": "t"}, spec_dir.templates)["title"] == "U"
    assert expand({"id": 1, "template": "", "extends": " u "}, spec_dir.templates)["title"] == "U"


@pytest.mark.parametrize(
    "page_sections, mode, expected",
    [
        ("absent", None, [{"id": "t"}]),
        ([{"id": "p"}], "replace", [{"id": "p"}]),
        ([], "replace", [{"id": "t"}]),
        ([], None, [{"id": "t"}]),
        (None, None, [{"id": "t"}]),
        ([{"id": "p"}], None, [{"id": "t"}, {"id": "p"}]),
    ],
)
def test_page_sections_against_template(spec_dir, page_sections, mode, expected):
    spec_dir.put("t.json", {"sections": [{"id": "t"}]})
    page = {"id": "x", "template": "t"}
    if page_sections != "absent":
        page["sections"] = page_sections
    if mode:
        page["sections_merge"] = mode
    assert expand(page, spec_dir.templates)["sections"] == expected


def test_template_without_sections_gives_page_its_own(spec_dir):
    spec_dir.put("t.json", {"title": "T"})
    assert expand({"id": "x", "template": "t", "sections": [{"id": "p"}]}, spec_dir.templates)["sections"] == [
        {"id": "p"}]


def test_template_sections_of_wrong_kind_fail(spec_dir):
    spec_dir.put("t.json", {"sections": "oops"})
    with pytest.raises(TypeError):
        expand({"id": "x", "template": "t", "sections": [{"id": "p"}]}, spec_dir.templates)


# ---- chains, cycles, cache ------------------------------------------------------------------


def test_chain_precedence(spec_dir):
    spec_dir.put("c.json", {"k1": "c", "k2": "c", "k3": "c", "k4": "c", "only_c": 1})
    spec_dir.put("b.json", {"template": "c", "k1": "b", "k2": "b", "k3": "b"})
    # a template holding both keys follows extends; sub-directories are reached with "/"
    spec_dir.put("sub/a.page.json", {"extends": "b", "template": "nope", "k1": "a", "k2": "a"})
    result = expand({"id": "p", "template": "sub/a", "k1": "page"}, spec_dir.templates)
    assert result == {"k1": "page", "k2": "a", "k3": "b", "k4": "c", "only_c": 1, "id": "p"}


def test_template_without_parent_keeps_its_empty_reference(spec_dir):
    spec_dir.put("t.json", {"extends": "", "title": "T"})
    assert expand({"id": "p", "template": "t"}, spec_dir.templates)["extends"] == ""


def test_page_json_is_tried_before_json(spec_dir):
    spec_dir.put("t.json", {"title": "plain"})
    spec_dir.put("t.page.json", {"title": "page"})
    assert expand({"id": "p", "template": "t"}, spec_dir.templates)["title"] == "page"


@pytest.mark.parametrize(
    "files, start, message",
    [
        ({"a": "b", "b": "a"}, "b", "页面模板循环引用: a -> b -> b"),
        ({"a": "a"}, "a", "页面模板循环引用: a -> a"),
        ({"x": "y", "y": "z", "z": "y"}, "x", "页面模板循环引用: x -> y -> z -> y"),
    ],
)
def test_cycles(spec_dir, files, start, message):
    for name, parent in files.items():
        spec_dir.put(f"{name}.json", {"extends": parent})
    with pytest.raises(ValueError) as info:
        expand({"id": "p", "template": start}, spec_dir.templates)
    assert str(info.value) == message
    stack, cache = set(), {}
    with pytest.raises(ValueError):
        sb._load_template_by_name(start, templates_dir=spec_dir.templates, cache=cache, stack=stack)
    assert stack == set() and cache == {}


def test_cache_reads_a_chain_once_per_pass(spec_dir):
    spec_dir.put("base.json", {"title": "B"})
    child = spec_dir.put("child.json", {"extends": "base", "nav_visible": False})
    cache = {}
    first = expand({"id": "1", "template": "child"}, spec_dir.templates, cache)
    assert set(cache) == {"child", "base"}
    resolved = cache["child"]
    assert resolved == {"title": "B", "nav_visible": False}
    # the pass keeps using the resolved chain, even when the file is gone
    os.remove(child)
    second = expand({"id": "2", "template": " child ", "title": "own"}, spec_dir.templates, cache)
    assert second == {"title": "own", "nav_visible": False, "id": "2"}
    # results are copies: changing them leaves the cached template alone
    first["title"] = "changed"
    assert cache["child"] is resolved and resolved == {"title": "B", "nav_visible": False}
    assert sb._load_template_by_name("child", templates_dir=None, cache=cache, stack=set()) is resolved
    # every pass of the page step starts with an empty cache
    with pytest.raises(FileNotFoundError):
        sb.expand_layout_pages(spec_dir.layout([{"id": "3", "template": "child"}]))


def test_failed_resolution_is_not_cached(spec_dir):
    spec_dir.put("t.json", {"extends": "missing"})
    cache = {}
    with pytest.raises(FileNotFoundError):
        expand({"id": "p", "template": "t"}, spec_dir.templates, cache)
    assert cache == {}


# ---- file errors --------------------------------------------------------------------------------


def test_not_found_messages(spec_dir):
    with pytest.raises(FileNotFoundError) as info:
        expand({"id": "p", "template": "nope"}, spec_dir.templates)
    assert str(info.value) == f"找不到页面模板 'nope'（目录 {spec_dir.templates}；或写 pkg://包名/nope）"
    layout = {"pages": [{"id": "p", "template": "it's"}]}
    with pytest.raises(FileNotFoundError) as info:
        sb.expand_layout_pages(layout)
    assert str(info.value) == "找不到页面模板 \"it's\"（目录 None；或写 pkg://包名/it's）"
    assert "_meta" not in layout


@pytest.mark.parametrize(
    "content, error",
    [
        ("[1, 2]", ValueError),
        ('"text"', ValueError),
        ("{broken", json.JSONDecodeError),
        ('\ufeff{"a": 1}', json.JSONDecodeError),
        (b"\xff\xfe{}", UnicodeDecodeError),
    ],
)
def test_bad_template_files(spec_dir, content, error):
    path = Path(spec_dir.templates) / "t.json"
    path.write_bytes(content if isinstance(content, bytes) else content.encode("utf-8"))
    with pytest.raises(error) as info:
        expand({"id": "p", "template": "t"}, spec_dir.templates)
    if error is ValueError:
        assert str(info.value) == f"页面模板必须是 object: {path}"
    else:  # the template's own line and column, under its own name
        assert f"page template {path}" in str(info.value)


def test_template_name_checks():
    with pytest.raises(ValueError, match="^template 名称不能为空$"):
        sb._load_template_by_name("  ", templates_dir=None, cache={}, stack=set())
    with pytest.raises(TypeError, match="^page must be"):
        sb.expand_page([], templates_dir=None)
    with pytest.raises(TypeError, match="^stack must be"):
        sb._load_template_by_name("a", templates_dir=None, cache={}, stack=[])
    with pytest.raises(TypeError, match="^path must be"):
        sb._load_template_json(0)
    with pytest.raises(TypeError):
        sb.expand_page({"id": 1}, None)  # the directory is passed by name


# ---- package templates -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "reference, message",
    [
        ("pkg://p", "pkg 模板需写成 pkg://包名/模板名，收到: 'pkg://p'"),
        ("pkg://p/", "pkg 模板需写成 pkg://包名/模板名，收到: 'pkg://p/'"),
        ("pkg:///p//", "pkg 模板需写成 pkg://包名/模板名，收到: 'pkg:///p//'"),
        ("pkg://p/  /", "无效的 pkg 模板: 'pkg://p/  /'"),
    ],
)
def test_package_reference_forms(reference, message):
    with pytest.raises(ValueError) as info:
        expand({"id": "x", "template": reference}, None)
    assert str(info.value) == message


def test_package_templates_and_bare_parents(spec_dir, make_package):
    pkg = make_package({
        "login.page.json": {"extends": "frame", "title": "登录"},
        "login.json": {"title": "never read"},
        "frame.json": {"title": "pkg frame", "from_pkg_frame": True},
        "solo.json": {"extends": "shared"},
        "shared.json": {"where": "package"},
    })
    # a bare parent of a package template comes from the package when the spec has none of that name
    result = expand({"id": "p", "template": f"pkg://{pkg}/login"}, spec_dir.templates)
    assert result == {"title": "登录", "from_pkg_frame": True, "id": "p"}
    # ... and from the spec's templates directory when it has one
    spec_dir.put("shared.json", {"where": "spec"})
    cache = {}
    assert expand({"id": "q", "template": f"pkg://{pkg}/solo"}, spec_dir.templates, cache)["where"] == "spec"
    assert set(cache) == {f"pkg://{pkg}/solo", f"pkg:{pkg}/shared"}
    # the same bare name without a hint is cached under its own key
    expand({"id": "r", "template": "shared"}, spec_dir.templates, cache)
    assert "shared" in cache and cache["shared"] is not cache[f"pkg:{pkg}/shared"]


def test_package_template_errors(make_package):
    pkg = make_package({})
    with pytest.raises(FileNotFoundError) as info:
        expand({"id": "p", "template": f"pkg://{pkg}/none"}, None)
    assert str(info.value) == f"包 '{pkg}' 内无模板 templates/none.page.json 或 templates/none.json"
    with pytest.raises(FileNotFoundError) as info:
        expand({"id": "p", "template": "pkg://no_such_pkg_zk/x"}, None)
    assert str(info.value) == "找不到包 'no_such_pkg_zk'（模板 x）"
    assert isinstance(info.value.__cause__, ModuleNotFoundError)


def test_package_import_errors_pass_through(make_package):
    pkg = make_package({"t.json": {}}, init="raise RuntimeError('broken init')")
    with pytest.raises(RuntimeError, match="broken init"):
        expand({"id": "p", "template": f"pkg://{pkg}/t"}, None)


@pytest.mark.parametrize("package", [".{pkg}", "{pkg} ", "{pkg};os", "..", "{pkg}..x"])
def test_only_dotted_package_names_are_imported(make_package, package):
    pkg = make_package({"t.json": {"ok": 1}}, init="import sys; sys.modules[__name__].imported = True")
    name = package.format(pkg=pkg)
    with pytest.raises((FileNotFoundError, ValueError)):
        expand({"id": "p", "template": f"pkg://{name}/t"}, None)
    assert sb._package_templates_dir(name) is None
    assert pkg not in sys.modules


def test_package_templates_dir(make_package):
    pkg = make_package({"t.json": {}})
    assert sb._package_templates_dir(pkg) == str(Path(sys.modules[pkg].__file__).resolve().parent / "templates")
    assert sb._package_templates_dir("no_such_pkg_zk.sub") is None
    # a module shipped compiled, without a package of its own, finds templates/ beside its file
    installed = Path(sb.__file__).resolve().parent / "templates"
    assert sb._package_templates_dir("zornkit.screen_blueprints") == str(installed)


def test_zipped_package_templates(tmp_path, monkeypatch):
    name = f"zipped_tpl_{next(_counter)}"
    archive = tmp_path / "bundle.zip"
    with zipfile.ZipFile(archive, "w") as zf:
        zf.writestr(f"{name}/__init__.py", "")
        zf.writestr(f"{name}/templates/z.json", json.dumps({"title": "zipped"}))
    monkeypatch.syspath_prepend(str(archive))
    monkeypatch.delitem(sys.modules, name, raising=False)
    assert sb._package_templates_dir(name) is None
    assert sb._load_pkg_template(f"pkg://{name}/z") == {"title": "zipped"}


def test_bundled_templates():
    tdir = Path(sb.__file__).resolve().parent / "templates"
    names = sorted(p.name.split(".")[0] for p in tdir.glob("*.page.json"))
    assert {"base_page", "info_page", "list_page", "form_page"} <= set(names)
    for name in names:
        page = expand({"id": "x", "template": f"pkg://zornkit/{name}"}, None)
        assert page["id"] == "x" and page["reload_on_enter"] in (True, False) and "extends" not in page
    info = expand({"id": "about", "template": "pkg://zornkit/info_page",
                   "sections": [{"id": "info", "widgets": [{"widget": "tk.Label"}]}]}, None)
    assert info["nav_visible"] is False and info["sections"] == [
        {"id": "info", "title": "说明", "widgets": [{"widget": "tk.Label"}]}]
