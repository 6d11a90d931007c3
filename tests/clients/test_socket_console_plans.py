"""Test plan files (comment removal, loading) and the plan runner."""

import json

import pytest

from ws_console_support import sc  # noqa: F401  (fixture)


@pytest.mark.parametrize(
    "src, expected",
    [
        ("// a\n{\n  # b\n}", "{\n}"),
        ('{"u": "http://x/y"} // tail', '{"u": "http://x/y"}'),
        ('{"a": "q\\"//#/*"}  ', '{"a": "q\\"//#/*"}'),
        ("{'a//b': 1} // c", "{'a//b': 1}"),
        ('{"a": 1} # no comment', '{"a": 1} # no comment'),
        ("a\r\nb\rc\n", "a\nb\nc"),
        ("// x\x0c{\x0b# y\x1c1 // z\x1d}\x1e", "{\n1\n}"),  # control separators break lines too
        ('"open\n// gone\nb', '"open\nb'),  # a string ends at its line's end
        # other separators are text: they may sit inside JSON strings
        ('{"a": "x\u2028y\u0085z"} // c', '{"a": "x\u2028y\u0085z"}'),
        ("  keep-leading  \t", "  keep-leading"),
    ],
)
def test_strip_json_comments(sc, src, expected):
    assert sc._strip_json_comments(src) == expected


@pytest.mark.parametrize(
    "src, expected",
    [
        ("a/* x */b", "ab"),
        ("a/* x\n y */b\nc", "ab\nc"),
        ("a/*/b", "a"),  # the opening's * never closes it; no end drops the rest
        ("a/**/b", "ab"),
        ('"/* kept */" /* gone */', '"/* kept */" '),
        ("a /* never ends", "a "),
        ("\ufeff/**/x", "\ufeffx"),
    ],
)
def test_strip_block_comments(sc, src, expected):
    assert sc._strip_block_comments(src) == expected


@pytest.fixture
def plan_file(tmp_path):
    def write(text, name="plan.json"):
        path = tmp_path / name
        path.write_text(text, encoding="utf-8")
        return path

    return write


def test_load_test_plan(sc, plan_file):
    path = plan_file(
        "// demo\n{\n  /* note */ \"_file_note\": \"n\", \"x\": 1,\n"
        '  "actions": [{"type": "press", "key": "a//b"}], // tail\n  "s": "\u2028"\n}\n'
    )
    plan = sc.load_test_plan(str(path))
    assert plan == {"_file_note": "n", "x": 1, "actions": [{"type": "press", "key": "a//b"}], "s": "\u2028"}
    assert sc.load_test_plan(path) == plan


@pytest.mark.parametrize(
    "text, error, message",
    [
        ("// only\n\n", json.JSONDecodeError, None),
        ("[]", ValueError, "测试 JSON 根必须是 object"),
        ('{"actions": {}}', ValueError, "测试 JSON 必须有 actions 数组"),
        ("{}", ValueError, "测试 JSON 必须有 actions 数组"),
        ('{"actions": []} # x', json.JSONDecodeError, None),
        ('{"actions": [] /* a // b */}', json.JSONDecodeError, None),
        ('\ufeff{"actions": []}', json.JSONDecodeError, None),
        ('{"actions": [], "n": -%s}' % ("9" * 5000), ValueError, "测试 JSON 含过长的整数: 5000 位（最多 4300 位）"),
    ],
)
def test_load_test_plan_errors(sc, plan_file, text, error, message):
    with pytest.raises(error) as err:
        sc.load_test_plan(plan_file(text))
    if message:
        assert str(err.value) == message


def test_load_test_plan_missing_file(sc, tmp_path):
    with pytest.raises(FileNotFoundError) as err:
        sc.load_test_plan("no/such.json")
    assert str(err.value) == "找不到测试 JSON: no/such.json"
    with pytest.raises(FileNotFoundError):
        sc.load_test_plan(tmp_path)  # a directory is no plan file
    (tmp_path / "bad.json").write_bytes(b'{"actions": ["\xff"]}')
    with pytest.raises(UnicodeDecodeError):
        sc.load_test_plan(tmp_path / "bad.json")


def test_default_test_json_path_is_cached(sc, monkeypatch):
    calls = []

    def fake():
        calls.append(1)
        if len(calls) == 1:
            raise OSError("not yet")
        return "/pkg/data/config/test_inputs.json"

    monkeypatch.setattr(sc, "default_test_inputs_path", fake)
    monkeypatch.setattr(sc, "_default_test_json_cache", None)
    with pytest.raises(OSError):
        sc._default_test_json_path()
    assert sc._default_test_json_path() == "/pkg/data/config/test_inputs.json"
    assert sc._default_test_json_path() == "/pkg/data/config/test_inputs.json"
    assert len(calls) == 2


def test_packaged_default_plan_loads_and_converts(sc):
    from zornkit import paths

    plan = sc.load_test_plan(paths.default_test_inputs_path())
    kinds = {tuple(sc._json_action_to_kind_body(a))[0] for a in plan["actions"]}
    assert {"ping", "press", "sequence", "display_stream", "set_by_id", "merge_components", "engine_invoke"} <= kinds


# ---- actions ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "act, expected",
    [
        ({"type": "comment"}, ("noop", {})),
        ({"type": " SKIP "}, ("noop", {})),
        ({"type": "Sleep", "ms": 1500}, ("sleep", 1.5)),
        ({"type": "sleep", "ms": -20}, ("sleep", 0.0)),
        ({"type": "sleep", "ms": " 250 "}, ("sleep", 0.25)),
        ({"type": "sleep", "ms": 999.9}, ("sleep", 0.999)),
        ({"type": "sleep", "ms": True}, ("sleep", 0.001)),
        ({"type": "sleep", "ms": 10**12}, ("sleep", 1e9)),
        ({"type": "delay_ms", "delay_ms": 20}, ("sleep", 0.02)),
        ({"type": "sleep"}, ("sleep", 0.0)),
        ({"type": "stream"}, ("display_stream", {})),
        ({"type": "GUI"}, ("gui", {})),
        ({"type": "setid", "id": " disp ", "value": 3}, ("set_by_id", {"patches": [{"id": "disp", "value": 3}]})),
        ({"type": "set_by_id", "id": "disp"}, ("set_by_id", {"patches": [{"id": "disp", "value": None}]})),
        ({"type": "set_by_id", "id": "x", "patches": [{"id": "p"}]}, ("set_by_id", {"patches": [{"id": "p"}]})),
        ({"type": "components", "_说明": "n", "comment": "c", "a": 1},
         ("merge_components", {"comment": "c", "a": 1})),
        ({"type": "engine", "x": 1, "method": " press ", "_c": 0, "key": "7"},
         ("engine_invoke", {"method": "press", "x": 1, "key": "7"})),
        ({"type": "engine_invoke", "method": "anything"}, ("engine_invoke", {"method": "anything"})),
        ({"type": "press", "key": "  7 "}, ("press", {"key": "7"})),
        ({"type": "sequence", "keys": ["1", "", " +"]}, ("sequence", {"keys": ["1", "", " +"]})),
    ],
)
def test_action_to_kind_body(sc, act, expected):
    kind, body = sc._json_action_to_kind_body(act)
    assert (kind, body) == expected
    if kind == "sleep":
        assert type(body) is float
    else:
        assert list(body) == list(expected[1])


@pytest.mark.parametrize(
    "act, message",
    [
        ({"type": "set_by_id", "id": "  "}, "set_by_id 需要 patches 数组，或同时提供 id 与 value"),
        ({"type": "set_by_id", "patches": []}, "set_by_id 需要 patches 数组，或同时提供 id 与 value"),
        ({"type": "merge_components", "_说明": "x"}, "merge_components 需要至少一个组件字段（如 paned_sash、menubutton_pick）"),
        ({"type": "engine_invoke", "method": "  "}, "engine_invoke 需要非空 method（press | merge_components | reset_all）"),
        ({"type": "engine_invoke"}, "engine_invoke 需要非空 method（press | merge_components | reset_all）"),
        ({"type": "press", "key": " "}, "press 动作需要非空字符串 key"),
        ({"type": "press", "key": 7}, "press 动作需要非空字符串 key"),
        ({"type": "sequence", "keys": []}, "sequence 动作需要非空 keys 数组"),
        ({"type": "sequence", "keys": ["1", 2]}, "sequence.keys 必须全是字符串"),
        ({"type": "Foo"}, "未知 type: 'Foo'"),
        ({}, "未知 type: None"),
        ({"type": ""}, "未知 type: ''"),
        ({"type": True}, "未知 type: True"),
        ({"type": 3}, "未知 type: 3"),
        ({"type": "\ud800"}, "未知 type: '\\ud800'"),
        ({"type": "sleep", "ms": "1.5"}, "invalid literal for int() with base 10: '1.5'"),
    ],
)
def test_action_errors(sc, act, message):
    with pytest.raises(ValueError) as err:
        sc._json_action_to_kind_body(act)
    assert str(err.value) == message




@pytest.mark.parametrize(
    "act, note",
    [
        ({"_说明": " a ", "_comment": "b"}, "a"),
        ({"_说明": "", "_comment": 0, "comment": 5}, "5"),
        ({"_说明": "   ", "comment": "c"}, ""),
        ({}, ""),
    ],
)
def test_action_human_note(sc, act, note):
    assert sc._action_human_note(act) == note


# ---- runner ----------------------------------------------------------------------


@pytest.fixture
def dispatched(sc, monkeypatch):
    """Replace the dispatcher; returns the list of its calls. A call whose body
    carries "stop" answers False."""
    calls = []

    def fake(ws, kind, body, prefix=""):
        calls.append((kind, body, prefix))
        return not (isinstance(body, dict) and body.get("stop"))

    monkeypatch.setattr(sc, "_dispatch", fake)
    return calls


def test_run_plan(sc, capsys, plan_file, dispatched):
    path = plan_file(json.dumps({
        "_文件说明": "", "_file_note": "说明 ",
        "actions": [
            {"type": "comment", "_说明": "只是注释"},
            {"type": "comment"},
            {"type": "press", "key": "7", "_comment": "按 7"},
        ],
    }, ensure_ascii=False))
    assert sc._run_test_json(object(), path) is True
    assert capsys.readouterr().out == (
        "【测试文件说明】 说明 \n"
        f"--- 开始跑测试 JSON（共 3 步）: {path}\n"
        "[1/3] # 只是注释\n"
        "[3/3] # 按 7\n"
        "--- 测试 JSON 跑完\n"
    )
    assert dispatched == [("noop", {}, "[1/3] "), ("noop", {}, "[2/3] "), ("press", {"key": "7"}, "[3/3] ")]


def test_run_empty_plan(sc, capsys, plan_file, dispatched):
    path = plan_file('{"actions": []}')
    assert sc._run_test_json(None, str(path)) is True
    assert capsys.readouterr().out == f"--- 开始跑测试 JSON（共 0 步）: {path}\n--- 测试 JSON 跑完\n"


def test_run_stops_when_the_dispatcher_gives_up(sc, capsys, plan_file, dispatched):
    path = plan_file(json.dumps({"actions": [
        {"type": "merge_components", "stop": 1}, {"type": "press", "key": "7"},
    ]}))
    assert sc._run_test_json(None, path) is False
    assert "跑完" not in capsys.readouterr().out
    assert len(dispatched) == 1


@pytest.mark.parametrize(
    "actions, message, ran",
    [
        ([{"type": "ping"}, {"type": "ping"}, "x"], "actions[2] 必须是 JSON object", 2),
        ([{"type": "ping"}, {"type": "Foo", "_说明": "坏"}], "actions[1] 无效: 未知 type: 'Foo'", 1),
        ([{"type": "press"}], "actions[0] 无效: press 动作需要非空字符串 key", 0),
    ],
)
def test_run_ends_the_program_on_an_invalid_action(sc, capsys, plan_file, dispatched, actions, message, ran):
    path = plan_file(json.dumps({"actions": actions}))
    with pytest.raises(SystemExit) as exit_:
        sc._run_test_json(None, path)
    assert exit_.value.code == message
    assert len(dispatched) == ran
    if ran == 1:
        assert capsys.readouterr().out.endswith("[2/2] # 坏\n")


# Every numeric field of every action kind that has one.
SLEEP_FIELDS = pytest.mark.parametrize("kind, field", [("sleep", "ms"), ("sleep", "delay_ms"), ("delay_ms", "ms"),
                                                       ("Delay_MS", "delay_ms")])


# Numbers the wait cannot take.
@SLEEP_FIELDS
@pytest.mark.parametrize("text, shown", [
    ("Infinity", "inf"), ("-Infinity", "-inf"), ("NaN", "nan"), ("1e400", "inf"), ("1e308", "1e+308"),
    ("1000000000001", "1000000000001"),
    ('"99999999999999999999"', "'99999999999999999999'"),
    ('"%s"' % ("1" * 5000), "'" + "1" * 38 + "…"), ('"-%s"' % ("1" * 5000), "'-" + "1" * 37 + "…"),
])
def test_unusable_numbers_end_the_program_as_invalid_actions(sc, plan_file, dispatched, kind, field, text, shown):
    # ms wins over delay_ms when both are there
    other = ', "delay_ms": 5' if field == "ms" else ""
    path = plan_file(f'{{"actions": [{{"type": "ping"}}, {{"type": "{kind}", "{field}": {text}{other}}}]}}')
    with pytest.raises(SystemExit) as exit_:
        sc._run_test_json(None, path)
    assert exit_.value.code == f"actions[1] 无效: {field} 必须是不超过 1000000000000 的有限毫秒数，收到: {shown}"
    assert [kind for kind, _body, _prefix in dispatched] == ["ping"]


# Values of no number type fail the conversion with a type error, which is no invalid action:
# it passes through the runner (the console then ends as on any unexpected error).
@SLEEP_FIELDS
@pytest.mark.parametrize("text", ["null", "[1]", "{}"])
def test_values_of_no_number_type_pass_the_runner_as_type_errors(sc, plan_file, dispatched, kind, field, text):
    other = ', "delay_ms": 5' if field == "ms" else ""  # ms wins, even when null
    path = plan_file(f'{{"actions": [{{"type": "ping"}}, {{"type": "{kind}", "{field}": {text}{other}}}]}}')
    with pytest.raises(TypeError):
        sc._run_test_json(None, path)
    assert [kind for kind, _body, _prefix in dispatched] == ["ping"]


def test_run_passes_load_errors(sc, dispatched):
    with pytest.raises(FileNotFoundError):
        sc._run_test_json(None, "missing.json")
