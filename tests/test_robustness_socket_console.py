"""Generated inputs through the console's text and document functions end in a
result or a Python exception, never a crash."""

import json

from hypothesis import given, settings
from hypothesis import strategies as st

from zornkit import socket_console as sc

json_values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | st.text(max_size=8),
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.text(max_size=6), inner, max_size=4),
    max_leaves=12,
)
action_types = st.sampled_from(["press", "sequence", "sleep", "delay_ms", "set_by_id", "merge_components",
                                "engine_invoke", "comment", "ping", "Foo", " GUI "])
actions = st.dictionaries(
    st.sampled_from(["type", "key", "keys", "ms", "delay_ms", "id", "value", "patches", "method", "_说明", "x"]),
    json_values, max_size=5,
) | st.builds(lambda t, rest: {"type": t, **rest}, action_types,
              st.dictionaries(st.sampled_from(["key", "keys", "ms", "id", "value", "patches", "method"]),
                              json_values, max_size=3))
comment_text = st.text(alphabet=st.sampled_from(list("{}[]\"'\\/*#,: \n\r\u2028ab1")), max_size=60)


@settings(max_examples=150, deadline=None)
@given(act=actions)
def test_actions_convert_or_raise(act):
    try:
        kind, body = sc._json_action_to_kind_body(act)
    except (ValueError, TypeError, OverflowError):
        return
    assert isinstance(kind, str)
    assert isinstance(body, (dict, float))
    sc._action_human_note(act)


@settings(max_examples=150, deadline=None)
@given(src=comment_text)
def test_comment_strippers_never_crash(src):
    text = sc._strip_block_comments(sc._strip_json_comments(src))
    assert isinstance(text, str) and len(text) <= len(src)


@settings(max_examples=150, deadline=None)
@given(doc=json_values)
def test_plans_load_or_raise(tmp_path_factory, doc):
    path = tmp_path_factory.mktemp("plan") / "p.json"
    path.write_text(json.dumps(doc, ensure_ascii=False), encoding="utf-8")
    try:
        plan = sc.load_test_plan(path)
    except ValueError:
        return
    assert isinstance(plan["actions"], list)


@settings(max_examples=150, deadline=None)
@given(line=st.text(max_size=30))
def test_every_line_parses(line):
    got = sc._parse_line(line)
    assert got is None or (isinstance(got[0], str) and isinstance(got[1], dict))
