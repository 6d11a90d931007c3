"""Generated routing documents, lines and replies through the line routing functions:
each call ends in a result or a Python exception, never a crash."""

import json

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import zornkit.ws_client.line_routing as lr

SETTINGS = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])

scalars = (st.none() | st.booleans() | st.integers(-10**6, 10**6)
           | st.floats(allow_nan=False, allow_infinity=False) | st.text(max_size=8))
json_values = st.recursive(
    scalars,
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.text(max_size=6), inner, max_size=4),
    max_leaves=16,
)

templates = st.lists(
    st.sampled_from(["${line}", "${ stripped }", "${line_stripped}", "${ok}", "${snapshot.display}", "${raw_json}",
                     "${full}", "${}", "${", "}", "$", "a", " ", "中", "${a${b}", "${snapshot}"]) | st.text(max_size=4),
    max_size=5,
).map("".join)

patterns = st.sampled_from(["^\\S+\\s+\\S", "^[0-9.+\\-*/%=×÷]+$", "[", "(", "a{4294967296}", "\\d+", "", ".*",
                            "(?i)x", "\\N{FOO}"]) | st.text(max_size=6)


def optional(**fields):
    return st.fixed_dictionaries({}, optional=fields)


def mostly(strategy, other):
    """`strategy` three times in four, so generated documents reach deep into the engine."""
    return st.integers(0, 3).flatmap(lambda pick: other if pick == 3 else strategy)


lines = mostly(st.sampled_from(["7", "ping", "1,2", "1 + 2", "12+3", "3\u22122", "quit", " Q ", "d", "stream",
                                "50%", "×÷", "reset", "a\u3000b", "", " ", "# c"]), st.text(max_size=12))

conditions = st.fixed_dictionaries(
    {"type": st.sampled_from(["default", "line_empty", "line_equals_ci", "line_contains", "regex", "Default"])},
    optional=dict(
        values=st.lists(scalars, max_size=3) | json_values,
        substring=st.text(max_size=3) | scalars,
        pattern=patterns,
        flags=st.sampled_from(["IGNORECASE", "i", ""]) | json_values,
        style=st.sampled_from(["search", "fullmatch", "SEARCH"]) | scalars,
        strip_line=scalars,
        min_len=st.integers(-3, 5) | scalars,
    ),
)
conditions = mostly(conditions, optional(type=scalars))

value_specs = optional(
    source=templates | scalars,
    separator=st.sampled_from([",", "", "::", " "]) | scalars,
    allowed=st.sampled_from(["0123456789.+-*/×÷%=", "", "ab"]) | scalars,
    min_len=st.integers(-3, 5) | scalars,
    unicode_minus_to_hyphen=scalars,
    append_equals_if_needed=scalars,
    equals_rules=optional(ops_if_any=st.text(max_size=4) | scalars, number_tail=scalars) | json_values,
    value=json_values,
).flatmap(lambda spec: st.sampled_from(
    ["literal", "line_stripped", "split_csv", "split_ws", "compact_calc_sequence", "unknown"]).map(
        lambda name: {**spec, "from": name}) | st.just(spec))

bodies = st.recursive(
    scalars | templates | value_specs,
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=5), inner, max_size=3),
    max_leaves=10,
)

routes = st.fixed_dictionaries({"when": conditions}, optional=dict(
    id=scalars,
    transport=st.sampled_from(["rpc", "stream", "Stream"]) | scalars,
    input=st.fixed_dictionaries({"body": bodies}) | json_values,
    output_profile=st.sampled_from(["p", "calc_snapshot_lines"]) | scalars,
))
routes = mostly(routes, optional(when=json_values, id=scalars) | json_values)

rules = st.lists(optional(print_template=templates | scalars,
                          if_nonempty_path=st.sampled_from(["snapshot.display", "ok", "", "a..b"]) | scalars)
                 | json_values, max_size=3)

profiles = optional(
    type=st.sampled_from(["json_dump", "template_lines", "stream"]) | scalars,
    indent=st.none() | st.integers(-2, 8) | st.sampled_from(["2", "wide", 1.5]),
    on_ok=rules | json_values,
    on_not_ok=rules | json_values,
    after_done=rules | json_values,
)

documents = st.fixed_dictionaries({"routes": st.lists(routes, min_size=1, max_size=5)}, optional=dict(
    version=json_values,
    quit_tokens=st.lists(scalars, max_size=4),
    output_profiles=st.dictionaries(st.sampled_from(["p", "calc_snapshot_lines", "x"]), profiles | json_values,
                                    max_size=3) | json_values,
))
documents = mostly(documents, json_values)

replies = optional(
    ok=scalars,
    error=scalars,
    snapshot=optional(display=scalars, revision=scalars, expression_line=scalars) | json_values,
    raw_json=scalars,
)


def attempt(fn, *args):
    try:
        return fn(*args)
    except Exception:
        return None


def collect(*args, **kwargs):
    assert len(args) == 1 and isinstance(args[0], str) and kwargs == {"flush": True}


def exercise_engine(doc, line_list, reply):
    engine = attempt(lr.LineRoutingEngine, doc)
    if engine is None:
        return
    for line in line_list:
        mapped = attempt(engine.match, line)
        assert mapped is None or isinstance(mapped, lr.MappedLine)
        name = mapped.output_profile if mapped is not None else "p"
        profile = engine.profile(name if isinstance(name, str) else "p")
        assert isinstance(profile, dict)
        attempt(lr.render_rpc_output, profile, reply, collect)
        attempt(lr.render_stream_done_lines, profile, line, collect)


@SETTINGS
@given(doc=documents, line_list=st.lists(lines, min_size=1, max_size=4), reply=replies)
def test_inline_documents(tmp_path_factory, doc, line_list, reply):
    root = str(tmp_path_factory.getbasetemp())
    loaded = attempt(lr.load_line_routing_document, doc, root)
    assert loaded is None or isinstance(loaded, dict)
    exercise_engine(doc, line_list, reply)


@SETTINGS
@given(doc=documents, line_list=st.lists(lines, min_size=1, max_size=3), reply=replies,
       garble=st.sampled_from([None, "truncate", "bom", "latin1"]))
def test_documents_from_files(tmp_path_factory, doc, line_list, reply, garble):
    root = tmp_path_factory.mktemp("routing", numbered=True)
    data = json.dumps(doc, ensure_ascii=False).encode("utf-8")
    if garble == "truncate":
        data = data[: len(data) // 2]
    elif garble == "bom":
        data = b"\xef\xbb\xbf" + data
    elif garble == "latin1":
        data = data + "é".encode("latin-1")
    (root / "r.cof").write_bytes(data)
    loaded = attempt(lr.load_line_routing_document, " r.cof ", str(root))
    assert loaded is None or isinstance(loaded, dict)
    if loaded is not None:
        exercise_engine(loaded, line_list, reply)


@SETTINGS
@given(body=bodies, line=lines)
def test_bodies_and_conditions(body, line):
    attempt(lr._resolve_value, body, line)
    if isinstance(body, dict):
        attempt(lr._when_matches, body, line)


@SETTINGS
@given(template=templates, line=lines, reply=replies, extra=st.none() | st.dictionaries(st.text(max_size=4), json_values))
def test_templates(template, line, reply, extra):
    assert isinstance(lr._expand_line_vars(template, line), str)
    assert isinstance(lr._expand_response_vars(template, reply, extra), str)
