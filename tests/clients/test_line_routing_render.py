"""Rendering of bench replies and stream endings by output profile."""

import pytest

import zornkit.ws_client.line_routing as lr

PROFILES = lr.DEFAULT_LINE_ROUTING["output_profiles"]


class Printer:
    """Records the texts it is given; checks that each call asks for a flush and nothing else."""

    def __init__(self, fail_after=None):
        self.lines = []
        self.fail_after = fail_after

    def __call__(self, *args, **kwargs):
        assert len(args) == 1 and isinstance(args[0], str)
        assert kwargs == {"flush": True}
        if self.fail_after is not None and len(self.lines) == self.fail_after:
            raise OSError("console gone")
        self.lines.append(args[0])


def render(profile, resp):
    out = Printer()
    assert lr.render_rpc_output(profile, resp, out) is None
    return out.lines


SNAP_OK = {"ok": True, "snapshot": {"display": "12", "revision": 4, "expression_line": "1+2=", "components": {}}}
DISPLAY_LINE = "  → display: 12   revision: 4"


@pytest.mark.parametrize(
    "resp, expected",
    [
        (SNAP_OK, ["  → 式子: 1+2=", DISPLAY_LINE]),
        ({"ok": True, "snapshot": {"display": "12", "revision": 4}}, [DISPLAY_LINE]),
        ({"ok": True, "snapshot": {"display": "12", "revision": 4, "expression_line": None}}, [DISPLAY_LINE]),
        ({"ok": True, "snapshot": {"display": "12", "revision": 4, "expression_line": ""}}, [DISPLAY_LINE]),
        ({"ok": True, "snapshot": {"display": "12", "revision": 4, "expression_line": " \t "}}, [DISPLAY_LINE]),
        ({"ok": True, "snapshot": {"display": "0", "revision": 0, "expression_line": 0}}, ["  → 式子: 0", "  → display: 0   revision: 0"]),
        ({"ok": 1}, ["  → display:    revision: "]),
        ({"ok": False, "error": "未知动作"}, ['{"ok": false, "error": "未知动作"}']),
        ({"error": "x"}, ['{"error": "x"}']),
        ({"ok": "", "snapshot": {"display": "1"}}, ['{"ok": "", "snapshot": {"display": "1"}}']),
    ],
)
def test_calc_snapshot_lines(resp, expected):
    assert render(PROFILES["calc_snapshot_lines"], resp) == expected


def test_json_profiles():
    reply = {"ok": True, "type": "pong", "nested": {"名字": [1, 2.5, None]}, "empty": {}}
    assert render(PROFILES["ws_ok_raw"], reply) == [
        '{"ok": true, "type": "pong", "nested": {"名字": [1, 2.5, null]}, "empty": {}}']
    assert render(PROFILES["json_pretty"], reply) == [
        '{\n  "ok": true,\n  "type": "pong",\n  "nested": {\n    "名字": [\n      1,\n      2.5,\n      null\n'
        '    ]\n  },\n  "empty": {}\n}']


@pytest.mark.parametrize(
    "indent, expected",
    [
        (0, '{\n"a": [\n1\n]\n}'),
        (-2, '{\n"a": [\n1\n]\n}'),
        (1.9, '{\n "a": [\n  1\n ]\n}'),
        ("3", '{\n   "a": [\n      1\n   ]\n}'),
        (True, '{\n "a": [\n  1\n ]\n}'),
    ],
)
def test_json_dump_indent_is_read_as_an_integer(indent, expected):
    assert render({"type": "json_dump", "indent": indent}, {"a": [1]}) == [expected]


def test_json_dump_bad_indent_prints_nothing():
    out = Printer()
    with pytest.raises(ValueError):
        lr.render_rpc_output({"type": "json_dump", "indent": "wide"}, {"ok": True}, out)
    assert out.lines == []


@pytest.mark.parametrize("profile_type", ["stream", "JSON_DUMP", "", 5, None])
def test_unknown_profile_type_prints_the_debug_form(profile_type):
    reply = {"ok": True, "text": "it's 中文", "n": None, "list": [True, 1.0]}
    assert render({"type": profile_type}, reply) == [
        "{'ok': True, 'text': \"it's 中文\", 'n': None, 'list': [True, 1.0]}"]


@pytest.mark.parametrize("resp", [{"ok": True}, {"ok": False}, {}])
def test_empty_profile_prints_nothing(resp):
    assert render({}, resp) == []


def test_rule_lists_skip_entries_of_the_wrong_shape():
    profile = {
        "on_ok": ["text", 5, None, {"print_template": "ok ${ok}"}, {}, {"print_template": ""}],
        "on_not_ok": ["text", {"print_template": "err ${error}"}, {}, {"if_nonempty_path": "missing"}],
    }
    assert render(profile, {"ok": True}) == ["ok True"]
    assert render(profile, {"ok": None, "error": "e"}) == ["err e", "", ""]
    for rules in ("on_ok text", 5, {"print_template": "x"}):
        assert render({"on_ok": rules, "on_not_ok": rules}, {"ok": True}) == []


@pytest.mark.parametrize(
    "path, shown",
    [
        ("snapshot.v", False),
        ("snapshot.none", False),
        ("snapshot.blank", False),
        ("snapshot.zero", True),
        ("snapshot.false", True),
        ("snapshot.list", True),
        ("snapshot.empty_list", True),
        ("ok", True),
        ("", True),
        (0, True),
        (None, True),
    ],
)
def test_if_nonempty_path(path, shown):
    reply = {"ok": True, "snapshot": {"none": None, "blank": "\u3000 ", "zero": 0, "false": False,
                                      "list": [1], "empty_list": []}}
    profile = {"on_ok": [{"if_nonempty_path": path, "print_template": "shown"}]}
    assert render(profile, reply) == (["shown"] if shown else [])


def test_raw_json_is_offered_to_templates_and_reply_is_unchanged():
    reply = {"ok": True, "raw_json": "mine", "snapshot": {"display": "5"}}
    profile = {"on_ok": [{"print_template": "${raw_json} | ${snapshot.display}"}]}
    assert render(profile, reply) == ['{"ok": true, "raw_json": "mine", "snapshot": {"display": "5"}} | 5']
    assert reply == {"ok": True, "raw_json": "mine", "snapshot": {"display": "5"}}


def test_print_error_stops_the_remaining_rules():
    out = Printer(fail_after=1)
    profile = {"on_ok": [{"print_template": "one"}, {"print_template": "two"}, {"print_template": "three"}]}
    with pytest.raises(OSError, match="^console gone$"):
        lr.render_rpc_output(profile, {"ok": True}, out)
    assert out.lines == ["one"]


@pytest.mark.parametrize(
    "full, expected",
    [
        ("1+2=3", ["  → full: 1+2=3"]),
        ("", ["  → full: "]),
        ("${full}", ["  → full: ${full}"]),
    ],
)
def test_stream_done_lines_of_the_builtin_profile(full, expected):
    out = Printer()
    assert lr.render_stream_done_lines(PROFILES["calc_display_stream"], full, out) is None
    assert out.lines == expected


def test_stream_done_lines_rules():
    profile = {"after_done": [
        {"print_template": "[${ full }]", "if_nonempty_path": "missing"},
        "skipped",
        {},
        {"print_template": "${raw_json}|${ok}|${full.x}"},
    ]}
    out = Printer()
    lr.render_stream_done_lines(profile, "42", out)
    assert out.lines == ["[42]", "", "||"]
    for profile in ({}, {"after_done": None}, {"after_done": "x"}):
        out = Printer()
        lr.render_stream_done_lines(profile, "42", out)
        assert out.lines == []


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: lr.render_rpc_output([], {}, print), "profile must be a dict, not list"),
        (lambda: lr.render_rpc_output({}, "reply", print), "resp must be a dict, not str"),
        (lambda: lr.render_stream_done_lines({}, None, print), "full must be a str, not NoneType"),
        (lambda: lr.render_stream_done_lines(None, "", print), "profile must be a dict, not NoneType"),
    ],
)
def test_render_argument_types(call, message):
    with pytest.raises(TypeError, match=f"^{message}$"):
        call()


def test_render_to_the_console(capsys):
    lr.render_rpc_output(PROFILES["calc_snapshot_lines"], SNAP_OK, print)
    lr.render_stream_done_lines(PROFILES["calc_display_stream"], "7", print)
    assert capsys.readouterr().out == "  → 式子: 1+2=\n" + DISPLAY_LINE + "\n  → full: 7\n"
