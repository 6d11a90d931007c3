"""The line routing document, its loader and the routing engine of the calc client."""

import copy
import gc
import json
import os

import pytest

import zornkit.ws_client.line_routing as lr
from zornkit.ws_client.line_routing import LineRoutingEngine, MappedLine


@pytest.fixture
def engine(tmp_path):
    return LineRoutingEngine.load(None, str(tmp_path))


# Expected routing results are written as (kind, route_id, body, output_profile)
# tuples: test tables then hold plain data only.
def fields(mapped):
    if mapped is None:
        return None
    assert isinstance(mapped, MappedLine)
    return (mapped.kind, mapped.route_id, mapped.body, mapped.output_profile)


def skip():
    return ("skip", "", {}, "")


def quit_():
    return ("quit", "quit", {}, "")


def rpc(route_id, body, profile="calc_snapshot_lines"):
    return ("rpc", route_id, body, profile)


def seq(route_id, keys):
    return rpc(route_id, {"action": "sequence", "keys": keys})


def press(key):
    return rpc("single_press", {"action": "press", "key": key})


# ---- the default document --------------------------------------------------------------

DEFAULT_CASES = [
    ("", skip()),
    ("   \t", skip()),
    ("# quit", skip()),
    ("   #1,2", skip()),
    ("QUIT", quit_()),
    ("  exit  ", quit_()),
    ("q", quit_()),
    ("Q", quit_()),
    ("quit now", seq("sequence_ws", ["quit", "now"])),
    ("ping", rpc("ping", {"action": "ping"}, "ws_ok_raw")),
    (" PING ", rpc("ping", {"action": "ping"}, "ws_ok_raw")),
    ("display", rpc("display", {"action": "display"}, "json_pretty")),
    ("d", rpc("display", {"action": "display"}, "json_pretty")),
    ("Stream", ("stream", "stream", {"action": "display_stream"}, "calc_display_stream")),
    ("display_stream", ("stream", "stream", {"action": "display_stream"}, "calc_display_stream")),
    ("reset", rpc("reset", {"action": "reset"})),
    ("1,2,3", seq("sequence_csv", ["1", "2", "3"])),
    ("1, 2", seq("sequence_csv", ["1", "2"])),
    ("ping,", seq("sequence_csv", ["ping"])),
    ("1 + 2", seq("sequence_ws", ["1", "+", "2"])),
    ("  press   5 ", seq("sequence_ws", ["press", "5"])),
    ("12+3", seq("compact_expr", ["1", "2", "+", "3", "="])),
    ("12", seq("compact_expr", ["1", "2"])),
    ("×÷", seq("compact_expr", ["×", "÷"])),
    ("50%", seq("compact_expr", ["5", "0", "%"])),
    ("7", press("7")),
    ("  + ", press("+")),
    ("abc", press("abc")),
    ("3\u22122", press("3\u22122")),
    ("C", press("C")),
]


@pytest.mark.parametrize("line, expected", DEFAULT_CASES, ids=[repr(c[0]) for c in DEFAULT_CASES])
def test_default_document_routes(engine, line, expected):
    assert fields(engine.match(line)) == expected


def test_default_document_shape():
    doc = lr.DEFAULT_LINE_ROUTING
    assert list(doc) == ["version", "quit_tokens", "routes", "output_profiles"]
    assert doc["version"] == 1 and type(doc["version"]) is int
    assert [r["id"] for r in doc["routes"]] == [
        "ping", "display", "stream", "reset", "sequence_csv", "sequence_ws", "compact_expr", "single_press"]
    for route in doc["routes"]:
        assert list(route) == ["id", "when", "transport", "input", "output_profile"]
        assert list(route["input"]) == ["body"]
    assert list(doc["output_profiles"]) == ["json_pretty", "ws_ok_raw", "calc_snapshot_lines", "calc_display_stream"]


def _exact(value):
    """The value with map key order and value types made visible to ==."""
    if isinstance(value, dict):
        return [(key, _exact(item)) for key, item in value.items()]
    if isinstance(value, list):
        return [_exact(item) for item in value]
    return (type(value), value)


def test_fallback_is_an_exact_copy_of_the_builtin_document(tmp_path):
    loaded = lr.load_line_routing_document(None, str(tmp_path))
    assert loaded is not lr.DEFAULT_LINE_ROUTING
    assert _exact(loaded) == _exact(lr.DEFAULT_LINE_ROUTING)


@pytest.mark.parametrize("line, shown", [
    ("ping", '{"ok": true, "type": "pong"}\n'),
    ("d", '{\n  "ok": true,\n  "type": "pong"\n}\n'),
])
def test_default_document_json_profiles(engine, capsys, line, shown):
    mapped = engine.match(line)
    lr.render_rpc_output(engine.profile(mapped.output_profile), {"ok": True, "type": "pong"}, print)
    assert capsys.readouterr().out == shown


# ---- the loader ---------------------------------------------------------------------------

def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")
    return path


@pytest.mark.parametrize("ref", [None, "", "   ", [], 0, False])
def test_loader_default_reference(tmp_path, ref):
    assert lr.load_line_routing_document(ref, str(tmp_path)) == lr.DEFAULT_LINE_ROUTING
    write(tmp_path / "config" / "line_routing.cof", '{"routes": [], "mine": 1}')
    assert lr.load_line_routing_document(ref, str(tmp_path)) == {"routes": [], "mine": 1}


def test_loader_paths(tmp_path):
    write(tmp_path / "my routes.json", '{"a": "中文"}')
    assert lr.load_line_routing_document("  my routes.json \t", tmp_path) == {"a": "中文"}
    other = write(tmp_path / "elsewhere" / "r.json", '{"b": 2}')
    assert lr.load_line_routing_document(str(other), "/nonexistent-root") == {"b": 2}
    (tmp_path / "sub").mkdir()
    assert lr.load_line_routing_document("sub/../my routes.json", str(tmp_path)) == {"a": "中文"}
    os.symlink(tmp_path / "my routes.json", tmp_path / "link.json")
    assert lr.load_line_routing_document("link.json", str(tmp_path)) == {"a": "中文"}


@pytest.mark.parametrize("ref", ["missing.json", "sub", "/definitely/not/here.json"])
def test_loader_falls_back_to_copies_of_the_builtin(tmp_path, capsys, ref):
    (tmp_path / "sub").mkdir()
    pristine = copy.deepcopy(lr.DEFAULT_LINE_ROUTING)
    first = lr.load_line_routing_document(ref, str(tmp_path))
    second = lr.load_line_routing_document(ref, str(tmp_path))
    assert first == second == pristine
    assert first is not second and first is not lr.DEFAULT_LINE_ROUTING
    first["routes"][0]["when"]["values"].append("pong")
    first["quit_tokens"].clear()
    assert second == pristine and lr.DEFAULT_LINE_ROUTING == pristine
    assert capsys.readouterr() == ("", "")


def test_loader_returns_an_inline_document_itself(tmp_path):
    doc = {}
    assert lr.load_line_routing_document(doc, str(tmp_path)) is doc
    engine = LineRoutingEngine.load(doc, str(tmp_path))
    assert engine._doc is doc


@pytest.mark.parametrize("text", ["[1, 2]", '"text"', "3", "null"])
def test_loader_non_object_file_is_an_empty_document(tmp_path, text):
    path = write(tmp_path / "r.json", text)
    assert lr.load_line_routing_document("r.json", str(tmp_path)) == {}
    assert lr._load_json_file(str(path)) == {}


@pytest.mark.parametrize(
    "content, error",
    [
        (b'{"a": 1,}', json.JSONDecodeError),
        (b"// no comments\n{}", json.JSONDecodeError),
        (b"\xef\xbb\xbf{}", json.JSONDecodeError),
        (b'{"a": "\xff"}', UnicodeDecodeError),
    ],
)
def test_loader_bad_file_raises(tmp_path, content, error):
    (tmp_path / "r.json").write_bytes(content)
    with pytest.raises(error):
        lr.load_line_routing_document("r.json", str(tmp_path))


@pytest.mark.parametrize("ref", [[1], 5, True])
def test_loader_truthy_reference_of_another_type_is_an_error(tmp_path, ref):
    with pytest.raises(TypeError, match=r"^ref must be a str, a dict or None, not "):
        lr.load_line_routing_document(ref, str(tmp_path))


def test_file_replaces_the_builtin_wholly(tmp_path):
    write(tmp_path / "config" / "line_routing.cof", json.dumps(
        {"routes": [{"id": "any", "when": {"type": "default"}, "output_profile": "ws_ok_raw"}]}))
    engine = LineRoutingEngine.load(None, str(tmp_path))
    assert engine.quit_tokens == set()
    assert engine.match("quit") == MappedLine("rpc", "any", {}, "ws_ok_raw")
    assert engine.profile("ws_ok_raw") == {}


# ---- the engine on documents of its own ---------------------------------------------------------

def route(**fields):
    return {"when": {"type": "default"}, **fields}


@pytest.mark.parametrize(
    "doc, line, expected",
    [
        ({}, "x", None),
        ({"routes": {"a": 1}}, "x", None),
        ({"routes": "default"}, "x", None),
        ({"routes": [{"id": "no-when"}]}, "x", None),
        ({"routes": [{"id": "empty", "when": {}}, route(id="next")]}, "x", ("rpc", "next", {}, "")),
        ({"routes": [{"id": "bad", "when": ["default"]}, route(id="ok")]}, "x", ("rpc", "ok", {}, "")),
        ({"routes": [1, "r", None, route(id=7)]}, "x", ("rpc", "7", {}, "")),
        ({"routes": [route(id="a"), route(id="b")]}, "x", ("rpc", "a", {}, "")),
        ({"routes": [{"when": {"type": "line_empty"}}]}, "  ", ("skip", "", {}, "")),
        ({"routes": [{"when": {"type": "line_empty"}}]}, "x", None),
        ({"routes": [route()]}, "x", ("rpc", "route", {}, "")),
        ({"routes": [route(transport="stream")]}, "x", ("stream", "route", {}, "")),
        ({"routes": [route(transport="Stream")]}, "x", ("rpc", "route", {}, "")),
        ({"routes": [route(transport=None)]}, "x", ("rpc", "route", {}, "")),
        ({"routes": [route(input={"body": "text"})]}, "x", ("rpc", "route", {}, "")),
        ({"routes": [route(input={"body": ["${line}"]})]}, "x", ("rpc", "route", {}, "")),
        ({"routes": [route(input=["body"])]}, "x", ("rpc", "route", {}, "")),
        ({"routes": [route(input={"body": {"k": "${line}"}})]}, " x ", ("rpc", "route", {"k": " x "}, "")),
        ({"routes": [route(input={"body": {"from": "split_ws"}})]}, "a b", ("rpc", "route", ["a", "b"], "")),
        ({"routes": [route(output_profile=0)]}, "x", ("rpc", "route", {}, "")),
        ({"routes": [route(output_profile=5)]}, "x", ("rpc", "route", {}, "5")),
        ({"routes": [route(when={"type": "line_contains", "substring": " "})]}, " x", ("rpc", "route", {}, "")),
        ({"quit_tokens": ["Bye", 5, None], "routes": [route()]}, "BYE", ("quit", "quit", {}, "")),
        ({"quit_tokens": [5], "routes": [route()]}, " 5 ", ("quit", "quit", {}, "")),
        ({"quit_tokens": [None]}, "none", ("quit", "quit", {}, "")),
        ({"quit_tokens": [" q "]}, "q", None),
        ({"quit_tokens": ["#"]}, "#", ("skip", "", {}, "")),
        ({"quit_tokens": "xy"}, "y", ("quit", "quit", {}, "")),
        ({"quit_tokens": 0}, "0", None),
    ],
)
def test_match_on_own_documents(doc, line, expected):
    assert fields(LineRoutingEngine(doc).match(line)) == expected


def test_quit_tokens_are_fixed_at_construction_and_routes_read_live():
    doc = {"quit_tokens": ["bye"], "routes": []}
    engine = LineRoutingEngine(doc)
    assert engine.quit_tokens == {"bye"}
    doc["quit_tokens"].append("ciao")
    doc["routes"].append(route(id="late"))
    assert engine.match("ciao") == MappedLine("rpc", "late", {}, "")
    assert engine.match("bye").kind == "quit"


def test_match_errors_propagate_and_engine_stays_usable():
    doc = {"routes": [
        {"id": "calc", "when": {"type": "line_contains", "substring": "="},
         "input": {"body": {"keys": {"from": "compact_calc_sequence"}}}},
        {"id": "odd", "when": {"type": "regex", "pattern": "o+", "min_len": "many"}},
        {"id": "x", "when": {"type": "line_contains", "substring": "x"}, "input": {"body": {"k": {"from": "nope"}}}},
        route(id="fallback"),
    ]}
    engine = LineRoutingEngine(doc)
    with pytest.raises(ValueError, match="^compact_calc: line not in allowed charset or too short$"):
        engine.match("a=b")
    with pytest.raises(ValueError):
        engine.match("oo")
    with pytest.raises(KeyError):
        engine.match("x")
    assert engine.match("1=") == MappedLine("rpc", "calc", {"keys": ["1", "="]}, "")
    assert engine.match("y") == MappedLine("rpc", "fallback", {}, "")


def test_resolver_replacing_its_route_input_leaves_the_body_whole():
    doc = {"routes": [route(id="r", input={"body": {"a": {"from": "replace_input"}, "b": "${line}", "c": [1]}})]}

    def replace_input(spec, line):
        doc["routes"][0]["input"] = None
        reuse.extend({"z": str(i)} for i in range(50))  # new maps take the memory the old input held
        return 1

    reuse = []

    saved = dict(lr._RESOLVERS)
    lr.register_value_resolver("replace_input", replace_input)
    try:
        assert LineRoutingEngine(doc).match("x") == MappedLine("rpc", "r", {"a": 1, "b": "x", "c": [1]}, "")
    finally:
        lr._RESOLVERS.clear()
        lr._RESOLVERS.update(saved)


def test_match_gives_fresh_records_and_bodies(engine):
    first, second = engine.match(""), engine.match("")
    assert first == second and first is not second and first.body is not second.body
    ping1, ping2 = engine.match("ping"), engine.match("ping")
    assert ping1.body is not ping2.body
    ping1.body["action"] = "changed"
    assert engine.match("ping").body == {"action": "ping"}


def test_profile_lookup(engine):
    doc = engine._doc
    assert engine.profile("json_pretty") is doc["output_profiles"]["json_pretty"]
    unknown = engine.profile("nope")
    assert unknown == {} and unknown is not engine.profile("nope")
    assert LineRoutingEngine({}).profile("x") == {}
    assert LineRoutingEngine({"output_profiles": ["x"]}).profile("x") == {}
    assert LineRoutingEngine({"output_profiles": {"x": "text"}}).profile("x") == {}


def test_engine_argument_types(engine):
    with pytest.raises(TypeError, match="^doc must be a dict, not list$"):
        LineRoutingEngine([])
    with pytest.raises(TypeError, match="^line must be a str, not int$"):
        engine.match(5)
    with pytest.raises(TypeError, match="^name must be a str, not NoneType$"):
        engine.profile(None)
    with pytest.raises(TypeError):
        LineRoutingEngine({"quit_tokens": 5})


def test_mapped_line_record():
    rec = MappedLine(kind="rpc", route_id="r", body={"a": 1}, output_profile="p")
    assert rec == MappedLine("rpc", "r", {"a": 1}, "p")
    assert rec != MappedLine("rpc", "r", {"a": 2}, "p")
    assert rec != ("rpc", "r", {"a": 1}, "p")
    rec.kind, rec.body = "stream", {}
    assert (rec.kind, rec.route_id, rec.body, rec.output_profile) == ("stream", "r", {}, "p")
    assert repr(rec) == "MappedLine(kind='stream', route_id='r', body={}, output_profile='p')"
    rec.body = None
    assert rec.body is None and (rec == None) is False  # noqa: E711
    with pytest.raises(TypeError):
        MappedLine("rpc", "r", {})
    with pytest.raises(TypeError):
        hash(rec)


def test_records_take_part_in_cycle_collection():
    body = {}
    rec = MappedLine("rpc", "r", body, "p")
    doc = {"routes": []}
    engine = LineRoutingEngine(doc)
    assert gc.is_tracked(rec) and gc.is_tracked(engine)
    assert any(ref is body for ref in gc.get_referents(rec))
    assert any(ref is doc for ref in gc.get_referents(engine))
