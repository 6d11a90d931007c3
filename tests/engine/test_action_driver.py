import sys

import pytest

from slot_fakes import fakes  # noqa: F401

import zornkit.action_driver as ad

PAGES = {"pages": [{"id": "home", "sections": [{"id": "s", "widgets": [{"component_key": "name"}]}]},
                   {"id": "form", "sections": []}]}


class Engine:
    """A bare engine object: only the members each test gives it."""

    def __init__(self, layout=PAGES, **members):
        self._layout = layout
        self._components = {"ui_page": "home", "ui_page_index": 0, "name": "", "other": "o"}
        self._revision = 0
        self.log = []
        for key, value in members.items():
            setattr(self, key, value)


@pytest.fixture
def engine(fakes):
    return Engine()


# ---- key set, merge and page entry -------------------------------------------------

def test_key_set_is_memoised(engine):
    keys = ad.action_driver_keys(engine)
    assert "name" in keys and engine._action_driver_keys is keys
    engine._layout = {"pages": [{"sections": [{"widgets": [{"component_key": "later"}]}]}]}
    assert ad.action_driver_keys(engine) is keys
    engine._action_driver_keys = {"a"}
    with pytest.raises(TypeError, match="_action_driver_keys must be a frozenset or None, not set"):
        ad.action_driver_keys(engine)
    engine._action_driver_keys = frozenset({1})
    with pytest.raises(TypeError):
        ad.action_driver_keys(engine)


def test_empty_merge_changes_nothing(engine):
    ad.layout_merge_components(engine)
    assert engine._revision == 0 and engine._action_driver_keys is not None


def test_merge_stores_accepted_keys_only(engine):
    ad.layout_merge_components(engine, name="n", stranger=1, extra_rows=[1])
    assert engine._components["name"] == "n" and "stranger" not in engine._components
    assert engine._components["extra_rows"] == [1]
    assert engine._revision == 1
    ad.layout_merge_components(engine, stranger=1)
    assert engine._revision == 1


def test_merge_of_current_page_recomputes_index(engine):
    engine._page_index = lambda page: 5
    engine._page_hooks = {"home": {"on_enter": "hook"}}
    engine.hook = lambda: engine.log.append("hook")
    ad.layout_merge_components(engine, ui_page="home", ui_page_index=99)
    assert engine._components["ui_page_index"] == 5 and engine._revision == 1 and engine.log == []


def test_merge_with_page_guard(engine):
    engine._guard_page = lambda page: "form"
    given = {"ui_page": "anything"}
    ad.layout_merge_components(engine, **given)
    assert engine._components["ui_page"] == "form" and engine._revision == 2
    assert given == {"ui_page": "anything"}
    ad.layout_merge_components(engine, ui_page="elsewhere")
    assert engine._revision == 3  # stored, but already on the guarded page


def test_merge_of_page_index_alone(engine):
    ad.layout_merge_components(engine, ui_page_index=7)
    assert engine._components["ui_page_index"] == 7 and engine._revision == 1


@pytest.mark.parametrize("user, stored, status", [(None, False, "请登录"), ({"id": 1}, True, None)])
def test_auth_keys_need_a_login(engine, user, stored, status):
    engine._user = user
    engine._auth_component_keys = ("name",)
    ad.layout_merge_components(engine, name="secret", other="x")
    assert (engine._components["name"] == "secret") is stored
    assert engine._components["other"] == "x"
    assert getattr(engine, "_status", None) == status
    assert engine._revision == 1


def test_auth_key_alone_refused_sets_status(engine):
    engine._auth_component_keys = {"name"}
    ad.layout_merge_components(engine, name="secret")
    assert engine._components["name"] == "" and engine._status == "请登录" and engine._revision == 1


def test_page_change_clears_form_and_runs_hook(engine):
    engine._clear_keys = ["name", "absent"]
    engine._components["name"] = "typed"
    engine._page_hooks = {"form": {"on_enter": "entered"}}
    engine.entered = lambda: engine.log.append(("entered", engine._components["name"]))
    ad.layout_merge_components(engine, ui_page="form")
    assert engine._components["name"] == "" and "absent" not in engine._components
    assert engine.log == [("entered", "")] and engine._revision == 2


@pytest.mark.parametrize(
    "members, expected",
    [({}, 0),
     ({"_nav_page_index": lambda p: "3", "_page_index": lambda p: 9}, 3),
     ({"_nav_page_index": 4, "_page_index": lambda p: 9}, 9)],
)
def test_page_index(engine, members, expected):
    for key, value in members.items():
        setattr(engine, key, value)
    assert ad._page_index_for(engine, "form") == expected


@pytest.mark.parametrize("name", ["nope", "hook\x00tail", "\ud800"])
def test_hook_naming_missing_operation_is_skipped(engine, name):
    engine.hook = lambda: engine.log.append("hook")
    engine._page_hooks = {"form": {"on_enter": name}}
    ad.layout_goto(engine, "form")
    assert engine._components["ui_page"] == "form" and engine._revision == 1 and engine.log == []


def test_goto(engine):
    ad.layout_goto(engine, "home")
    assert engine._revision == 0
    order = []
    engine._clear_form_fields = lambda: order.append(("clear", engine._components["ui_page"]))
    engine._page_hooks = {"form": {"on_enter": "hook"}}
    engine.hook = lambda: order.append(("hook", engine._components["ui_page"]))
    engine._nav_page_index = lambda p: 1
    ad.layout_goto(engine, "form", clear_form="yes")
    assert order == [("clear", "home"), ("hook", "form")]
    assert engine._components["ui_page_index"] == 1 and engine._revision == 1
    ad.layout_goto(engine, page_id="form", clear_form=True)  # same page, form cleared again
    assert order[-2:] == [("clear", "form"), ("hook", "form")] and engine._revision == 2


def test_goto_bypasses_whitelist_and_login(engine):
    engine._auth_component_keys = ("ui_page",)
    ad.layout_goto(engine, "form")
    assert engine._components["ui_page"] == "form"


def test_goto_arguments(engine):
    with pytest.raises(TypeError, match="page_id must be a str, not int"):
        ad.layout_goto(engine, 3)
    with pytest.raises(TypeError):
        ad.layout_goto(engine, "form", True)


def test_missing_engine_state_raises_attribute_error(fakes):
    class Bare:
        _layout = {}

    with pytest.raises(AttributeError):
        ad.layout_merge_components(Bare(), ui_page="x")
    with pytest.raises(AttributeError):
        ad.layout_snapshot_components(Bare())


def test_snapshot_components_are_deep_copies(engine):
    engine._components["stranger"] = [{"a": 1}]
    snap = ad.layout_snapshot_components(engine)
    assert snap == engine._components
    snap["stranger"][0]["a"] = 2
    assert engine._components["stranger"] == [{"a": 1}]
    in_key_set = [k for k in snap if k in engine._action_driver_keys or k in ("ui_page", "ui_page_index")]
    assert list(snap)[:len(in_key_set)] == in_key_set


def test_enrich_snapshot(engine, monkeypatch):
    engine._components["name"] = "n"
    snap = {"display": "0", "revision": 3, "slots": {"old": 1}}
    assert ad.enrich_snapshot(snap, engine) == {"display": "0", "revision": 3, "slots": {}}
    full = ad.enrich_snapshot({"components": {"name": "v"}}, engine)
    assert full["slots"] == {"home.s.name": "v"}
    monkeypatch.setitem(sys.modules, "zornkit.binding_index", None)
    assert ad.enrich_snapshot(snap, engine) == snap
    with pytest.raises(TypeError, match="snap must be a dict, not list"):
        ad.enrich_snapshot([], engine)


def test_enrich_snapshot_bad_components(engine):
    snap = {"components": ["not", "a", "map"], "display": "1"}
    assert ad.enrich_snapshot(snap, engine) == snap


# ---- business submission ------------------------------------------------------------

class Recorder:
    def __init__(self, result=(True, "ok")):
        self.calls, self.result = [], result

    def __call__(self, **kwargs):
        self.calls.append(kwargs)
        return self.result


def test_business_without_handler(engine):
    ad.layout_action_business(engine, {"type": "business"})
    assert engine._status == "未注册业务: " and engine._revision == 1
    ad.layout_action_business(engine, {"business": "nope"})
    assert engine._status == "未注册业务: nope" and engine._revision == 2


def test_business_form_defaults(engine):
    default, own = Recorder(), Recorder()
    engine.business_handlers = {"default": default, "own": own}
    engine._forms = {"f": {"handler": "default"}}
    ad.layout_action_business(engine, {"form": "f"})
    ad.layout_action_business(engine, {"form": "f", "handler": "own"})
    assert len(default.calls) == 1 and len(own.calls) == 1
    engine._forms = {"f": [["handler", "own"]]}
    with pytest.raises(TypeError, match="'list' object is not a mapping"):
        ad.layout_action_business(engine, {"form": "f"})
    assert len(own.calls) == 1 and engine._revision == 2


@pytest.mark.parametrize(
    "mapper, spec, expected",
    [
        (lambda f: dict(f), {"fields": {"qty": 2}}, {"qty": "2", "user_id": 42}),
        (lambda f: {"user_id": "mine"}, {}, {"user_id": "mine"}),
        (lambda f: dict(f), {"fields": {"a": 1}, "pass_user_id": False}, {"a": "1"}),
        (None, {"fields": {"a": 1}}, {"user_id": 42}),
    ],
)
def test_business_arguments(engine, mapper, spec, expected):
    handler = Recorder()
    engine.business_handlers = {"h": handler}
    engine._user = {"id": "42"}
    if mapper:
        engine._fields_from_map = mapper
    ad.layout_action_business(engine, {"handler": "h", **spec})
    assert handler.calls == [expected]


def test_business_without_user_or_mapper(engine):
    handler = Recorder()
    engine.business_handlers = {"h": handler}
    ad.layout_action_business(engine, {"handler": "h", "fields": {"a": 1}})
    assert handler.calls == [{}]


def test_business_success_and_titles(engine):
    seen = []
    engine.business_handlers = {"h": Recorder((1, 123))}
    engine._business_titles = {"h": 7}
    engine._expr = engine._disp = ""
    engine.before_business = lambda name, spec: seen.append((name, spec))
    ad.layout_action_business(engine, {"handler": "h", "success_page": "form"})
    assert engine._status == 123 and engine._expr == "7" and engine._disp == "123"
    assert seen == [("h", {"handler": "h", "success_page": "form"})]
    assert engine._components["ui_page"] == "home" and engine._revision == 1  # flag on by default
    engine._business_titles = None
    ad.layout_action_business(engine, {"handler": "h"})
    assert engine._expr == "h"


def test_business_success_goes_to_page_when_flag_off(engine):
    engine._layout = {**PAGES, "view_rules": {"skip_goto_on_business_success": False}}
    engine.business_handlers = {"h": Recorder()}
    engine._clear_keys = ["name"]
    engine._components["name"] = "x"
    ad.layout_action_business(engine, {"handler": "h", "goto": "form", "clear_form": 1})
    assert engine._components["ui_page"] == "form" and engine._components["name"] == ""
    assert engine._revision == 2


def test_business_failure(engine):
    engine._layout = {**PAGES, "view_rules": {"skip_goto_on_business_success": False}}
    engine.business_handlers = {"h": Recorder((False, "bad"))}
    engine._expr = engine._disp = "keep"
    ad.layout_action_business(engine, {"handler": "h", "success_page": "form"})
    assert engine._status == "bad" and engine._revision == 1
    assert engine._expr == engine._disp == "keep" and engine._components["ui_page"] == "home"


@pytest.mark.parametrize("handler, error", [(lambda: 1 / 0, ZeroDivisionError), (lambda: 5, TypeError),
                                            (lambda: (1,), ValueError), (lambda: (1, 2, 3), ValueError)])
def test_business_handler_errors(engine, handler, error):
    engine.business_handlers = {"h": handler}
    with pytest.raises(error):
        ad.layout_action_business(engine, {"handler": "h"})
    assert engine._revision == 0 and not hasattr(engine, "_status")


# ---- action executor ------------------------------------------------------------------

class Full(Engine):
    def __init__(self):
        super().__init__()
        self._expr = self._disp = ""
        self.business_handlers = {"h": Recorder((True, "done"))}

    def _press(self, key):
        self.log.append(("press", key))

    def reset_all(self):
        self.log.append("reset")

    def merge_components(self, **values):
        ad.layout_merge_components(self, **values)

    def work(self, **kwargs):
        self.log.append(("work", kwargs))

    def fail(self, **kwargs):
        raise RuntimeError("boom")


ACTIONS = [
    ("press", {"type": " press ", "key": 7}, {"log": [("press", "7")]}, 0),
    ("press without key", {"type": "press"}, {"log": []}, 0),
    ("kind is case sensitive", {"type": "Press", "key": "1"}, {"log": []}, 0),
    ("goto", {"type": "goto", "page": "form"}, {"ui_page": "form"}, 1),
    ("reset", {"type": "reset"}, {"log": ["reset"]}, 0),
    ("set_component", {"type": "set_component", "key": "name", "value": [1]}, {"name": [1]}, 1),
    ("set_component refused", {"type": "set_component", "key": "stranger", "value": 1}, {"stranger": None}, 0),
    ("set_component empty key", {"type": "set_component", "value": 1}, {}, 0),
    ("business", {"type": "business", "handler": "h"}, {"_status": "done"}, 1),
    ("invoke", {"type": "invoke", "method": "work", "kwargs": {"a": 1}}, {"log": [("work", {"a": 1})]}, 1),
    ("invoke failing", {"type": "invoke", "method": "fail"}, {"_status": "调用失败: boom"}, 1),
    ("invoke bad kwargs", {"type": "invoke", "method": "work", "kwargs": 5},
     {"_status": "调用失败: argument after ** must be a mapping, not int"}, 1),
    ("invoke missing", {"type": "invoke", "method": "nope"}, {"log": []}, 0),
    ("invoke name is looked up whole", {"type": "invoke", "method": "work\x00x"}, {"log": []}, 0),
    ("invoke not callable", {"type": "invoke", "method": "_expr"}, {}, 0),
    ("set_status", {"type": "set_status", "message": 5}, {"_status": "5"}, 1),
    ("set_expr", {"type": "set_expr", "value": 1.5}, {"_expr": "1.5"}, 1),
    ("set_disp", {"type": "set_disp", "value": "d"}, {"_disp": "d"}, 1),
    ("unknown", {"type": "explode"}, {"log": []}, 0),
    ("no type", {}, {"log": []}, 0),
    ("kind with a lone surrogate", {"type": "\ud800"}, {"log": []}, 0),
]


@pytest.mark.parametrize("spec, expected, revision", [row[1:] for row in ACTIONS], ids=[row[0] for row in ACTIONS])
def test_every_action_kind(fakes, spec, expected, revision):
    engine = Full()
    ad.layout_execute_action(engine, spec)
    for key, value in expected.items():
        if key.startswith("_") or key == "log":
            assert getattr(engine, key) == value
        else:
            assert engine._components.get(key) == value
    assert engine._revision == revision


def test_set_expr_without_member(engine):
    ad.layout_execute_action(engine, {"type": "set_expr", "value": "x"})
    assert not hasattr(engine, "_expr") and engine._revision == 0


@pytest.mark.parametrize(
    "spec, box, title, text",
    [({"type": "messagebox", "kind": "WARNING", "title": "T", "text": "x"}, "showwarning", "T", "x"),
     ({"type": "message"}, "showinfo", "提示", ""),
     ({"type": "message", "kind": "error", "text": 3}, "showerror", "提示", "3")],
)
def test_message_boxes(engine, monkeypatch, spec, box, title, text):
    import tkinter.messagebox as mb
    shown = []
    for name in ("showinfo", "showwarning", "showerror"):
        monkeypatch.setattr(mb, name, lambda t, m, _n=name, **kw: shown.append((_n, t, m, kw)))
    engine._gui_root = "root"
    ad.layout_execute_action(engine, spec)
    assert shown == [(box, title, text, {"parent": "root"})] and engine._revision == 1


def test_action_list(engine):
    ad.layout_execute_actions(engine, [5, {"type": "set_status", "message": "s"}, "x"])
    assert engine._status == "s"
    with pytest.raises(TypeError, match="actions must be a list, not tuple"):
        ad.layout_execute_actions(engine, ({},))
    with pytest.raises(TypeError, match="action_spec must be a dict, not str"):
        ad.layout_execute_action(engine, "press")
    with pytest.raises(TypeError, match="spec must be a dict, not NoneType"):
        ad.layout_action_business(engine, None)


class FreshComponents(Engine):
    """Components come as a new mapping at each read (a computed member)."""

    @property
    def _components(self):
        return {"ui_page": "".join(["ho", "me"]), "ui_page_index": 0, "name": ""}

    @_components.setter
    def _components(self, value):
        pass


def test_components_read_as_a_fresh_mapping(fakes):
    # The page is read from a mapping that lives only as long as the native code holds it.
    engine = FreshComponents()
    ad.layout_goto(engine, "form")
    ad.layout_merge_components(engine, ui_page="form")
    assert engine._revision == 2


def test_action_list_changed_by_an_invoked_method(engine):
    # The list is walked as Python walks it: emptied mid-run, the run ends there.
    actions = []
    engine.drain = actions.clear
    actions += [{"type": "invoke", "method": "drain"}, {"type": "set_status", "message": "after"}]
    ad.layout_execute_actions(engine, actions)
    assert actions == [] and not hasattr(engine, "_status")
    engine.grow = lambda: actions.append({"type": "set_status", "message": "grown"})
    actions += [{"type": "invoke", "method": "grow"}]
    ad.layout_execute_actions(engine, actions)
    assert engine._status == "grown"


def test_action_list_stops_at_error(fakes):
    engine = Full()
    with pytest.raises(ZeroDivisionError):
        engine.boom = lambda: 1 / 0
        engine._page_hooks = {"form": {"on_enter": "boom"}}
        ad.layout_execute_actions(engine, [{"type": "goto", "page": "form"}, {"type": "set_status", "message": "x"}])
    assert not hasattr(engine, "_status")


def test_merge_entry_arguments(engine):
    many = {f"k_{i}_rows": i for i in range(3000)}  # more keys than one call's keyword cap elsewhere
    ad.layout_merge_components(engine, **many)
    assert engine._components["k_2999_rows"] == 2999 and engine._revision == 1
    ad.layout_merge_components(engine=engine, name="by name")
    assert engine._components["name"] == "by name"
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'engine'"):
        ad.layout_merge_components(name="x")
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        ad.layout_merge_components(engine, {"name": "x"})
    with pytest.raises(TypeError, match="multiple values for argument 'engine'"):
        ad.layout_merge_components(engine, engine=1)
