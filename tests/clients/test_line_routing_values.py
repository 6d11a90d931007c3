"""Line and reply templates, value resolvers and route conditions of the calc client."""

import functools

import pytest

import zornkit.ws_client.line_routing as lr

MINUS = "\u2212"


# ---- line templates -----------------------------------------------------------------

@pytest.mark.parametrize(
    "template, line, expected",
    [
        ("${line}", "  7  ", "  7  "),
        ("${line_stripped}", "  7  ", "7"),
        ("${ stripped }", "  7  ", "7"),
        ("${\tline\n}", " 7 ", " 7 "),
        ("a ${line} b ${stripped} c", " 1 ", "a  1  b 1 c"),
        ("中${stripped}文", " 数 ", "中数文"),
        # unknown names and non-placeholders stay exactly as written
        ("${snapshot.display}", "x", "${snapshot.display}"),
        ("${ other }", "x", "${ other }"),
        ("key ${other}!", "x", "key ${other}!"),
        ("${}", "x", "${}"),
        ("${}${line}", "7", "${}7"),
        ("${line", "7", "${line"),
        ("$${line}", "7", "$7"),
        ("${a${b}", "x", "${a${b}"),
        ("${a${line}}", "x", "${a${line}}"),
        ("", "x", ""),
        # the inserted line is never expanded again
        ("[${line}]", "${line}", "[${line}]"),
        ("${stripped}", " ${stripped} ", "${stripped}"),
    ],
)
def test_expand_line_vars(template, line, expected):
    assert lr._expand_line_vars(template, line) == expected


# ---- dotted paths and reply templates ---------------------------------------------------

@pytest.mark.parametrize(
    "obj, path, expected",
    [
        ({"a": {"b": 1}}, "a.b", 1),
        ({"a": {"b": {"c": [1]}}}, "a.b", {"c": [1]}),
        ({"a": {"": {"b": 2}}}, "a..b", 2),
        ({"": 3}, "", 3),
        ({"a": {"b": None}}, "a.b", None),
        ({"a": {}}, "a.b", None),
        ({"a": [{"b": 1}]}, "a.0", None),
        ({"a": "text"}, "a.b", None),
        (None, "a", None),
        ([{"a": 1}], "a", None),
        (5, "a", None),
    ],
)
def test_get_path(obj, path, expected):
    assert lr._get_path(obj, path) == expected


REPLY = {
    "ok": True,
    "error": None,
    "snapshot": {"display": "42", "revision": 3, "expression_line": None, "items": ["1", "+", "2"]},
    "a.b": 5,
    "text": "中文",
    "nested": {"名": ["值"]},
    "f1": 3.0,
    "f2": 0.00001,
    "f3": 1e16,
    "i": 7,
}


@pytest.mark.parametrize(
    "template, expected",
    [
        ("display ${snapshot.display}", "display 42"),
        ("${snapshot.revision}", "3"),
        ("${ snapshot.display }|${snapshot.revision}", "42|3"),
        ('${snapshot.items}', '["1", "+", "2"]'),
        ("${nested}", '{"名": ["值"]}'),
        ("${ok}", "True"),
        ("${error}", "None"),
        ("${snapshot.expression_line}", ""),
        ("${snapshot.items.0}", ""),
        ("${missing}|${missing.deeper}", "|"),
        ("${a.b}", "5"),
        ("${text}", "中文"),
        ("${f1} ${f2} ${f3} ${i}", "3.0 1e-05 1e+16 7"),
        ("${a${b}", ""),
        ("${line}", ""),
        ("${}", "${}"),
        ("no placeholders", "no placeholders"),
    ],
)
def test_expand_response_vars(template, expected):
    assert lr._expand_response_vars(template, REPLY) == expected


def test_reply_template_whole_map_and_missing_snapshot():
    reply = {"snapshot": {"display": "42", "revision": 3}}
    assert lr._expand_response_vars("${snapshot}", reply) == '{"display": "42", "revision": 3}'
    assert lr._expand_response_vars("display ${snapshot.display}", {"ok": True}) == "display "


def test_reply_template_dotted_key_holding_a_map_walks_the_path():
    reply = {"a.b": {"x": 1}, "a": {"b": "walked"}}
    assert lr._expand_response_vars("${a.b}", reply) == "walked"


def test_reply_template_extra_entries_win_and_leave_reply_unchanged():
    reply = {"ok": True, "raw_json": "from reply"}
    assert lr._expand_response_vars("${raw_json}/${ok}", reply, {"raw_json": "extra"}) == "extra/True"
    assert lr._expand_response_vars("${raw_json}", reply, {}) == "from reply"
    assert lr._expand_response_vars("${raw_json}", reply, None) == "from reply"
    assert reply == {"ok": True, "raw_json": "from reply"}


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: lr._expand_line_vars(5, "x"), "template must be a str, not int"),
        (lambda: lr._expand_line_vars("x", None), "line must be a str, not NoneType"),
        (lambda: lr._expand_response_vars("x", []), "resp must be a dict, not list"),
        (lambda: lr._expand_response_vars("x", {}, [1]), "extra must be a dict or None, not list"),
        (lambda: lr._get_path({}, 1), "path must be a str, not int"),
    ],
)
def test_template_argument_types(call, message):
    with pytest.raises(TypeError, match=f"^{message}$"):
        call()


# ---- value resolvers -------------------------------------------------------------------------

def csv(**extra):
    return {"from": "split_csv", "source": "${line}", "separator": ",", **extra}


def compact(**extra):
    return {"from": "compact_calc_sequence", **extra}


@pytest.mark.parametrize(
    "body, line, expected",
    [
        ({"action": "press", "key": {"from": "line_stripped", "source": "${line}"}}, "  7 ", {"action": "press", "key": "7"}),
        ({"from": "line_stripped"}, " ab ", "ab"),
        ({"from": "line_stripped", "source": "<${stripped}>"}, " ab ", "<ab>"),
        ({"k": csv()}, "1, 2,,+ ,3", {"k": ["1", "2", "+", "3"]}),
        (csv(), "12", ["12"]),
        (csv(), "   ", []),
        (csv(separator="::"), "a::b", ["a", "b"]),
        (csv(source="${stripped}", separator=1), "213", ["2", "3"]),
        ({"from": "split_ws"}, "1   +\t2", ["1", "+", "2"]),
        ({"from": "split_ws"}, " \t ", []),
        ({"from": "split_ws", "source": "x ${line}"}, "a\u3000b", ["x", "a", "b"]),
        ({"from": "literal", "value": "${line}"}, "7", "${line}"),
        ({"from": "literal", "value": {"from": "split_ws"}}, "1 2", {"from": "split_ws"}),
        ({"from": "literal"}, "7", None),
        # plain strings are line templates; keys and non-strings are left alone
        ({"${line}": "${line_stripped}"}, " ab ", {"${line}": "ab"}),
        ({"n": 1, "f": 2.5, "b": False, "z": None}, "x", {"n": 1, "f": 2.5, "b": False, "z": None}),
        ([{"a": ["${line}", {"from": "split_ws"}]}, 3], "p q", [{"a": ["p q", ["p", "q"]]}, 3]),
        ({}, "x", {}),
    ],
)
def test_resolve_value(body, line, expected):
    assert lr._resolve_value(body, line) == expected


def test_resolve_value_returns_new_containers():
    body = {"a": ["${line}"], "b": {"c": 1}}
    out = lr._resolve_value(body, "x")
    assert out == {"a": ["x"], "b": {"c": 1}}
    assert out is not body and out["a"] is not body["a"] and out["b"] is not body["b"]
    assert body == {"a": ["${line}"], "b": {"c": 1}}


@pytest.mark.parametrize(
    "spec, line, expected",
    [
        (compact(), "12+3", ["1", "2", "+", "3", "="]),
        (compact(), " 12 + 3 ", ["1", "2", "+", "3", "="]),
        (compact(), "12+3=", ["1", "2", "+", "3", "="]),
        (compact(), "12", ["1", "2"]),
        (compact(), "5+", ["5", "+"]),
        (compact(), "2*3.", ["2", "*", "3", ".", "="]),
        (compact(), "50%", ["5", "0", "%"]),
        (compact(), "-5", ["-", "5", "="]),
        (compact(), "6×2", ["6", "×", "2", "="]),
        (compact(), f"3{MINUS}2", ["3", "-", "2", "="]),
        (compact(number_tail=False), "5+", ["5", "+"]),
        (compact(equals_rules={"number_tail": False}), "5+", ["5", "+", "="]),
        (compact(equals_rules={"number_tail": "false"}), "5+", ["5", "+"]),
        (compact(equals_rules={"ops_if_any": "%"}), "50%1", ["5", "0", "%", "1", "="]),
        (compact(append_equals_if_needed=False), "1+2", ["1", "+", "2"]),
        (compact(append_equals_if_needed=None), "1+2", ["1", "+", "2"]),
        (compact(min_len=0), "  ", []),
        (compact(min_len="1"), "7", ["7"]),
        (compact(min_len=1.9), "7", ["7"]),
        (compact(allowed="ab"), "a b", ["a", "b"]),
        (compact(equals_rules=None), "1+2", ["1", "+", "2", "="]),
    ],
)
def test_compact_calc_sequence(spec, line, expected):
    assert lr._resolve_value(spec, line) == expected


@pytest.mark.parametrize(
    "spec, line",
    [
        (compact(), "5"),
        (compact(), "12a"),
        (compact(), "1\t2"),
        (compact(), ""),
        (compact(unicode_minus_to_hyphen=False), f"3{MINUS}2"),
        (compact(min_len=3), "12"),
    ],
)
def test_compact_calc_sequence_refuses(spec, line):
    with pytest.raises(ValueError, match=r"^compact_calc: line not in allowed charset or too short$"):
        lr._resolve_value(spec, line)


@pytest.mark.parametrize(
    "spec, line, error",
    [
        (compact(min_len="two"), "12", ValueError),
        (compact(min_len=None), "12", TypeError),
        (compact(equals_rules=[1]), "1+2", TypeError),
        (csv(separator=""), "1,2", ValueError),
    ],
)
def test_resolver_setting_errors(spec, line, error):
    with pytest.raises(error):
        lr._resolve_value(spec, line)


@pytest.mark.parametrize(
    "keys, rules, expected",
    [
        ([], {}, []),
        (["1", "="], {}, ["1", "="]),
        (["1", "+", "2"], {}, ["1", "+", "2", "="]),
        (["1", "2"], {}, ["1", "2"]),
        (["1", "+"], {}, ["1", "+"]),
        (["1", "+"], {"number_tail": 0}, ["1", "+", "="]),
        (["1", "x", "2"], {"ops_if_any": "x"}, ["1", "x", "2", "="]),
        (["1", "+", "2"], {"ops_if_any": ""}, ["1", "+", "2"]),
    ],
)
def test_maybe_append_equals(keys, rules, expected):
    before = list(keys)
    assert lr._maybe_append_equals(keys, rules) == expected
    assert keys == before


def test_resolver_table_holds_the_builtins_in_order():
    assert list(lr._RESOLVERS) == ["literal", "line_stripped", "split_csv", "split_ws", "compact_calc_sequence"]
    assert lr._RESOLVERS["split_ws"] is lr._resolver_split_ws


@pytest.fixture
def resolvers():
    saved = dict(lr._RESOLVERS)
    yield lr._RESOLVERS
    lr._RESOLVERS.clear()
    lr._RESOLVERS.update(saved)


def test_unknown_resolver_then_registered(resolvers):
    body = {"action": "sum", "value": {"from": "sum", "extra": 1}}
    with pytest.raises(KeyError) as err:
        lr._resolve_value(body, "1 2")
    assert err.value.args == ("unknown value resolver: 'sum'",)

    seen = []

    def total(spec, line):
        seen.append((spec, line))
        return sum(int(x) for x in line.split())

    assert lr.register_value_resolver("sum", total) is None
    assert lr._resolve_value(body, " 1 2 ") == {"action": "sum", "value": 3}
    assert seen == [({"from": "sum", "extra": 1}, " 1 2 ")]


def test_registered_resolver_replaces_a_builtin_and_result_is_not_resolved_again(resolvers):
    lr.register_value_resolver("split_ws", lambda spec, line: ["${line}", {"from": "nope"}])
    assert lr._resolve_value({"from": "split_ws"}, "a b") == ["${line}", {"from": "nope"}]


def test_stand_in_under_the_builtin_names_runs_instead_of_the_builtin(resolvers, monkeypatch):
    engine = lr.LineRoutingEngine({"routes": [
        {"when": {"type": "default"}, "input": {"body": {"k": {"from": "literal", "value": 1}}}}]})
    assert engine.match("x y").body == {"k": 1}
    # A spy that copies the built-in's names and replaces it everywhere it is reachable.
    spy = functools.wraps(lr._resolver_literal)(lambda spec, line: "spy")
    monkeypatch.setattr(lr, "_resolver_literal", spy)
    lr.register_value_resolver("literal", spy)
    assert lr._resolve_value({"from": "literal", "value": 1}, "x") == "spy"
    assert engine.match("x y").body == {"k": "spy"}
    lr.register_value_resolver("literal", lr._resolver_split_ws)
    assert lr._resolve_value({"from": "literal", "value": 1}, "x y") == ["x", "y"]
    assert engine.match("x y").body == {"k": ["x", "y"]}


def test_resolver_table_is_read_at_each_resolution(monkeypatch):
    def swap_table(spec, line):
        monkeypatch.setattr(lr, "_RESOLVERS", {**lr._RESOLVERS, "late": lambda spec, line: "late"})
        return "swapped"

    monkeypatch.setattr(lr, "_RESOLVERS", {**lr._RESOLVERS, "swap": swap_table})
    body = {"a": {"from": "swap"}, "b": {"from": "late"}}
    assert lr._resolve_value(body, "x") == {"a": "swapped", "b": "late"}
    engine = lr.LineRoutingEngine({"routes": [{"when": {"type": "default"}, "input": {"body": {"k": {"from": "swap"}}}}]})
    monkeypatch.setattr(lr, "_RESOLVERS", {"swap": lambda spec, line: "new table"})
    assert engine.match("x").body == {"k": "new table"}


def test_resolver_name_is_its_text_form(resolvers):
    with pytest.raises(KeyError) as err:
        lr._resolve_value({"from": 5}, "x")
    assert err.value.args == ("unknown value resolver: '5'",)
    lr.register_value_resolver("5", lambda spec, line: "five")
    assert lr._resolve_value({"from": 5}, "x") == "five"


def test_resolver_error_propagates_unchanged(resolvers):
    def broken(spec, line):
        raise LookupError("boom")

    lr.register_value_resolver("broken", broken)
    with pytest.raises(LookupError, match="^boom$"):
        lr._resolve_value({"a": [{"from": "broken"}]}, "x")


def test_self_referencing_body_is_an_error():
    body = {"a": []}
    body["a"].append(body)
    with pytest.raises(RecursionError):
        lr._resolve_value(body, "x")


# ---- route conditions --------------------------------------------------------------------

def regex(pattern, **extra):
    return {"type": "regex", "pattern": pattern, **extra}


CONDITION_CASES = [
    ({"type": "default"}, ["", "x", " # "], []),
    ({}, [], ["", "x"]),
    ({"values": ["x"]}, [], ["x"]),
    ({"type": "Default"}, [], ["x"]),
    ({"type": None}, [], ["None"]),
    ({"type": "line_empty"}, ["", "  \t "], [" x"]),
    ({"type": "line_equals_ci", "values": ["reset"]}, ["reset", "  RESET ", "Reset"], ["reset now", ""]),
    ({"type": "line_equals_ci", "values": "reset"}, [], ["reset"]),
    ({"type": "line_equals_ci", "values": {"reset": 1}}, [], ["reset"]),
    ({"type": "line_equals_ci", "values": [5]}, ["5"], ["6"]),
    ({"type": "line_equals_ci", "values": [True]}, ["true", "TRUE"], ["1"]),
    ({"type": "line_equals_ci", "values": [" quit "]}, [], ["quit", " quit "]),
    ({"type": "line_equals_ci", "values": []}, [], ["", "x"]),
    ({"type": "line_equals_ci"}, [], [""]),
    ({"type": "line_equals_ci", "values": ["STRASSE"]}, ["strasse"], ["straße"]),
    ({"type": "line_contains", "substring": ","}, ["1,2", " , "], ["12"]),
    ({"type": "line_contains"}, ["", "x"], []),
    ({"type": "line_contains", "substring": "b"}, ["abc"], ["ABC"]),
    ({"type": "line_contains", "substring": "  "}, ["a  b", "  x"], ["x "]),
    (regex(r"^\S+\s+\S", style="search"), ["1 + 2", "  press 5"], ["12", "1 "]),
    (regex(r"\d+"), ["  12 ", "١٢"], ["12a", ""]),
    (regex(r"\d+", strip_line=False), ["12"], [" 12"]),
    (regex(r"\d+", strip_line=0), [], [" 12"]),
    (regex(r"\d+", style="SEARCH"), ["a12"], ["abc"]),
    (regex(r"\d+", style="match"), ["12"], ["12a"]),
    (regex("reset", flags="ignorecase"), ["RESET", "reset"], ["RESETX"]),
    (regex("reset", flags="re.IGNORECASE|x"), ["ReSeT"], []),
    (regex("reset", flags="I"), ["reset"], ["RESET"]),
    (regex("["), [], ["[", ""]),
    (regex("a{4294967296}"), [], ["a"]),
    (regex(""), [""], ["x"]),
    (regex("[0-9×÷+]+", min_len=2), ["12", "×÷", " 12 "], ["5"]),
    (regex("[0-9×÷+]+", min_len=0), ["5"], []),
    (regex("[0-9]+", min_len="2"), ["12"], ["1"]),
    (regex("[0-9]+", min_len=2.9), ["12"], ["1"]),
    (regex("\\s+", strip_line=False, min_len=2), [" \t"], [" "]),
]


@pytest.mark.parametrize(
    "when, holds, refused",
    CONDITION_CASES,
    ids=[str(i) for i in range(len(CONDITION_CASES))],
)
def test_when_matches(when, holds, refused):
    for line in holds:
        assert lr._when_matches(when, line) is True, line
    for line in refused:
        assert lr._when_matches(when, line) is False, line


@pytest.mark.parametrize("min_len, error", [("two", ValueError), (None, TypeError)])
def test_regex_min_len_is_read_only_after_a_match(min_len, error):
    when = regex("[0-9]+", min_len=min_len)
    assert lr._when_matches(when, "abc") is False
    with pytest.raises(error):
        lr._when_matches(when, "12")


def test_when_matches_argument_types():
    with pytest.raises(TypeError, match="^when must be a dict, not list$"):
        lr._when_matches([], "x")
    with pytest.raises(TypeError, match="^line must be a str, not bytes$"):
        lr._when_matches({}, b"x")
