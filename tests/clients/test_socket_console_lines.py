"""Console line syntax and the server base → WebSocket URL rule."""

import sys
import types

import pytest

from ws_console_support import sc  # noqa: F401  (fixture)


@pytest.fixture
def element_ids(monkeypatch):
    """spec_setup answering known_element_ids() with the given ids (or an error)."""

    def use(ids):
        fake = types.ModuleType("zornkit.spec_setup")

        def known_element_ids():
            if isinstance(ids, Exception):
                raise ids
            return sorted(ids)

        fake.known_element_ids = known_element_ids
        monkeypatch.setitem(sys.modules, "zornkit.spec_setup", fake)

    return use


def sid(eid, value):
    return ("set_by_id", {"patches": [{"id": eid, "value": value}]})


def seq(*keys):
    return ("sequence", {"keys": list(keys)})


@pytest.mark.parametrize(
    "line, expected",
    [
        ("", None), ("   ", None), ("  # note", None), ("#", None),
        ("Q", ("quit", {})), ("EXIT", ("quit", {})), ("Quit", ("quit", {})),
        ("D", ("display", {})), ("Display", ("display", {})), ("STREAM", ("display_stream", {})),
        ("display_stream", ("display_stream", {})), ("Ping", ("ping", {})), ("RESET", ("reset", {})),
        ("GUI", ("gui", {})),
        ("set disp 12", sid("disp", "12")),
        ("SET disp hello  world", sid("disp", "hello  world")),
        ("set disp 1,2", sid("disp", "1,2")),
        ("set disp", seq("set", "disp")),
        ("1,2,,3", seq("1", "2", "3")), (",", seq()), (", ,", seq()), ("1 + 2, =", seq("1 + 2", "=")),
        ("mc display 12", ("merge_components", {"display": "12"})),
        ("MERGE_COMPONENTS a 1 b 2", ("merge_components", {"a": "1", "b": "2"})),
        ("components a 1 a 2", ("merge_components", {"a": "2"})),
        ("mc a 1 b", seq("mc", "a", "1", "b")),
        ("mc a 1 b 2 c", seq("mc", "a", "1", "b", "2", "c")),
        ("mc", ("press", {"key": "mc"})), ("mc a", seq("mc", "a")),
        ("quit now", seq("quit", "now")),
        ("7", ("press", {"key": "7"})), ("  AC  ", ("press", {"key": "AC"})),
        ("1 + 2 =", seq("1", "+", "2", "=")),
        ("disp\u300012", seq("disp", "12")),  # ideographic space splits words
        # Any text the interpreter holds goes through as it is, lone surrogates included.
        ("\ud800", ("press", {"key": "\ud800"})), ("1,\udc80", seq("1", "\udc80")),
        ("mc \ud800 1", ("merge_components", {"\ud800": "1"})), ("set disp \udfff", sid("disp", "\udfff")),
    ],
)
def test_parse_line(sc, element_ids, line, expected):
    element_ids([])
    got = sc._parse_line(line)
    assert (None if got is None else tuple(got)) == expected


@pytest.mark.parametrize(
    "ids, line, expected",
    [
        (["disp"], "disp 12", sid("disp", "12")),
        (["Disp"], "disp 12", seq("disp", "12")),  # ids compare case-sensitively
        (["quit"], "quit now", sid("quit", "now")),
        (["mc"], "mc a", sid("mc", "a")),
        (RuntimeError("registry broken"), "disp 12", seq("disp", "12")),
        (ValueError("bad spec"), "disp 12", seq("disp", "12")),
    ],
)
def test_implicit_write_form(sc, element_ids, ids, line, expected):
    element_ids(ids)
    assert tuple(sc._parse_line(line)) == expected


def test_parse_line_type_check(sc):
    with pytest.raises(TypeError, match="line"):
        sc._parse_line(3)


@pytest.mark.parametrize(
    "base, url",
    [
        ("127.0.0.1:9527", "ws://127.0.0.1:9527/ws"),
        ("http://127.0.0.1:9527/", "ws://127.0.0.1:9527/ws"),
        ("https://127.0.0.1:9527", "wss://127.0.0.1:9527/ws"),
        ("ws://127.0.0.1:9527", "ws://127.0.0.1:9527/ws"),
        ("wss://127.0.0.1:9527/ws//", "wss://127.0.0.1:9527/ws"),
        ("http://127.0.0.1:9527/ws", "ws://127.0.0.1:9527/ws/ws"),
        ("ws://127.0.0.1:9527/api", "ws://127.0.0.1:9527/api/ws"),
        ("HTTP://127.0.0.1:9527", "ws://HTTP://127.0.0.1:9527/ws"),
        ("", "ws:///ws"),
        ("   ", "ws:///ws"),
        ("  http://主机:1/  ", "ws://主机:1/ws"),
        ("https://h\udc80:1", "wss://h\udc80:1/ws"),
    ],
)
def test_to_ws_url(sc, base, url):
    assert sc.to_ws_url(base) == url


def test_to_ws_url_type_check(sc):
    with pytest.raises(TypeError, match="base"):
        sc.to_ws_url(None)
