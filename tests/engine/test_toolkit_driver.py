import subprocess
import sys
import textwrap

import pytest

from slot_fakes import fakes  # noqa: F401

import zornkit.action_driver as ad
import zornkit.toolkit_driver as td
from zorn_app_plugin.toolkit_driver import TkJsonEngine as PluginEngine

SPEC = {"pages": [{"id": "calc", "sections": [{"id": "main", "widgets": [
    {"widget": "tk.Entry", "component_key": "qty"},
    {"widget": "tk.Label", "component_key": "display"}]}]},
    {"id": "form", "sections": []}]}


@pytest.fixture
def engine(fakes):
    return td.TkJsonEngine(SPEC)


def test_module_names_and_class():
    for name in ("enrich_snapshot", "layout_action_business", "action_driver_keys", "layout_goto",
                 "layout_merge_components", "layout_snapshot_components"):
        assert getattr(td, name) is getattr(ad, name)
    assert td._PluginTkJsonEngine is PluginEngine
    assert td.TkJsonEngine.__mro__[1] is PluginEngine
    assert td.TkJsonEngine.__module__ == "zornkit.toolkit_driver"
    own = [k for k in vars(td.TkJsonEngine) if not k.startswith("__")]
    assert own == ["_layout_component_keys", "_snapshot_components", "merge_components", "_goto",
                   "_action_business", "snapshot"]


def test_engine_with_plugin(engine):
    engine.merge_components(qty="3", stranger=1)
    assert engine._components["qty"] == "3" and "stranger" not in engine._components
    engine.press("7")
    snap = engine.snapshot()
    assert snap["display"] == "7" and snap["revision"] == engine._revision
    assert snap["slots"] == {"calc.main.qty": "3", "calc.main.display": "7"}
    assert snap["components"] == engine._components and snap["components"] is not engine._components
    assert "qty" in engine._layout_component_keys()
    assert type(engine._layout_component_keys()) is frozenset


def test_snapshot_without_slots_view(engine, monkeypatch):
    monkeypatch.setitem(sys.modules, "zornkit.binding_index", None)
    snap = engine.snapshot()
    assert "slots" not in snap and snap["display"] == "0"


def test_plugin_hooks_route_to_action_driver(engine):
    engine._page_hooks = {"form": {"on_enter": "entered"}}
    engine.entered = lambda: setattr(engine, "hooked", True)
    engine.goto("form")
    assert engine._components["ui_page"] == "form" and engine._components["ui_page_index"] == 1
    assert engine.hooked
    engine.business_handlers = {"save": lambda **kw: (True, f"saved {kw}")}
    engine.submit_business({"handler": "save", "fields": {"n": 1}})
    assert engine._status == "saved {'n': '1'}" and engine._expr == "save"


class Spy:
    def __init__(self, result=None):
        self.calls, self.result = [], result

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


@pytest.mark.parametrize("given, passed", [({"clear_form": "yes"}, True), ({"clear_form": 0}, False), ({}, False)])
def test_goto_clear_form_flag(engine, monkeypatch, given, passed):
    spy = Spy()
    monkeypatch.setattr(td, "layout_goto", spy)
    assert engine._goto("form", **given) is None
    assert spy.calls == [((engine, "form"), {"clear_form": passed})]


def test_operation_arguments(engine, monkeypatch):
    spies = {name: Spy() for name in ("layout_goto", "layout_action_business", "layout_merge_components")}
    for name, spy in spies.items():
        monkeypatch.setattr(td, name, spy)
    with pytest.raises(TypeError):
        engine._goto("form", True)
    with pytest.raises(TypeError):
        engine._goto()
    with pytest.raises(TypeError, match="page_id must be a str, not int"):
        engine._goto(5)
    with pytest.raises(TypeError, match="spec must be a dict, not list"):
        engine._action_business([])
    with pytest.raises(TypeError):
        engine.merge_components({"qty": 1})
    assert all(not spy.calls for spy in spies.values())
    engine.merge_components()
    engine._action_business({"handler": "x"})
    assert spies["layout_merge_components"].calls == [((engine,), {})]
    assert spies["layout_action_business"].calls == [((engine, {"handler": "x"}), {})]


@pytest.mark.parametrize(
    "name, result, call",
    [("action_driver_keys", {"a"}, lambda e: e._layout_component_keys()),
     ("layout_snapshot_components", [1], lambda e: e._snapshot_components()),
     ("enrich_snapshot", "snap", lambda e: e.snapshot())],
)
def test_result_type_checks(engine, monkeypatch, name, result, call):
    monkeypatch.setattr(td, name, Spy(result))
    with pytest.raises(TypeError, match="must return"):
        call(engine)


def test_base_snapshot_must_be_a_map(engine, monkeypatch):
    monkeypatch.setattr(PluginEngine, "snapshot", lambda self: ["not", "a", "map"])
    with pytest.raises(TypeError, match="snap must be a dict, not list"):
        engine.snapshot()


PLAIN_BASE = """
import sys, types
{setup}
import zornkit.toolkit_driver as td
print(td._PluginTkJsonEngine is object, td.TkJsonEngine.__mro__[1] is object)
engine = td.TkJsonEngine()
try:
    engine.snapshot()
except AttributeError:
    print("AttributeError")
try:
    engine.merge_components(a=1)
except AttributeError:
    print("AttributeError")
"""


@pytest.mark.parametrize(
    "setup",
    ["sys.modules['zorn_app_plugin.toolkit_driver'] = None",
     "sys.modules['zorn_app_plugin.toolkit_driver'] = types.ModuleType('zorn_app_plugin.toolkit_driver')"],
    ids=["plug-in missing", "plug-in without the class"],
)
def test_engine_on_plain_base(tmp_path, setup):
    code = PLAIN_BASE.format(setup=setup)
    # merge_components reads the current spec: give it an empty one.
    code = code.replace("import zornkit.toolkit_driver", textwrap.dedent("""
        spec = types.ModuleType('zornkit.spec_setup'); spec.get_screen_spec = lambda: {}
        sys.modules['zornkit.spec_setup'] = spec
        import zornkit.toolkit_driver"""), 1)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp_path)
    assert out.stdout.split("\n")[:3] == ["True True", "AttributeError", "AttributeError"], out.stderr


def test_plugin_failing_otherwise_fails_the_load(tmp_path):
    plugin = tmp_path / "zorn_app_plugin"
    plugin.mkdir()
    (plugin / "__init__.py").write_text("")
    (plugin / "toolkit_driver.py").write_text("raise RuntimeError('broken plug-in')\n")
    code = ("import sys; sys.path.insert(0, sys.argv[1])\n"
            "try:\n import zornkit.toolkit_driver\nexcept ImportError as e:\n"
            " print(type(e.__cause__).__name__, e.__cause__)\n")
    out = subprocess.run([sys.executable, "-c", code, str(tmp_path)], capture_output=True, text=True, cwd=tmp_path)
    assert out.stdout.strip() == "RuntimeError broken plug-in", out.stderr


def test_merge_with_many_keys(engine):
    engine.merge_components(**{f"row_{i}_rows": [i] for i in range(2500)})
    assert engine._components["row_2499_rows"] == [2499]
    assert td.TkJsonEngine.merge_components.__name__ == "merge_components"
