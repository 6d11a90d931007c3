"""End to end: the "calc> " program (python -m zornkit.ws_client) against a bench
on a free loopback port, with its data root (logs/, config/) in a temporary
directory. The stand-in bench drives the ordinary paths; the tiny bench of
tests/tiny_bench.py sends the faults a real bench never sends."""

from __future__ import annotations

import importlib.util
import json
import os
import queue
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from processes import free_port, interruptible

HERE = Path(__file__).resolve().parent.parent
TINY = str(HERE / "tiny_bench.py")
HAS_BENCH = importlib.util.find_spec("zornkit.bench") is not None

BANNER_END = "[zornkit.ws_client] 每行一条指令；quit 见映射表 quit_tokens。\n"


def clean_env() -> dict:
    return {k: v for k, v in os.environ.items() if k not in ("ZOVO_VE_DIDU", "ZORE_DUZEZO", "DISPLAY")}


class BenchProcess:
    """A bench in a subprocess; stop() and start() again on the same port.

    `ready` matches the line the bench prints once listening, its one group the
    port: the first start binds port 0, so no other process can take the port
    between its choice and the bind."""

    def __init__(self, argv: list[str], ready: str, cwd: Path):
        self.argv = argv
        self.cwd = cwd  # files the bench writes (the slot manifest) stay out of the source tree
        self.ready = re.compile(ready)
        self.port = 0
        self.proc: subprocess.Popen | None = None

    def start(self) -> "BenchProcess":
        self.proc = subprocess.Popen([*self.argv, "--port", str(self.port)], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=clean_env(), cwd=self.cwd)
        proc = self.proc
        line = proc.stdout.readline()
        match = self.ready.search(line)
        if not match:
            self.stop()
            pytest.fail("bench did not start: " + line + proc.stderr.read())
        self.port = int(match.group(1))
        return self

    def stop(self) -> None:
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.proc = None


@pytest.fixture
def tiny(tmp_path):
    server = BenchProcess([sys.executable, TINY], r"^listening (\d+)$", tmp_path).start()
    yield server
    server.stop()


@pytest.fixture
def bench(tmp_path):
    if not HAS_BENCH:
        pytest.skip("the stand-in bench is not installed")
    server = BenchProcess([sys.executable, "-m", "zornkit.bench", "--headless"],
                          r"^bench listening on ws://127\.0\.0\.1:(\d+)/ws$", tmp_path).start()
    yield server
    server.stop()


def make_root(tmp_path: Path, port: int, **client) -> Path:
    root = tmp_path / "data root"
    (root / "config").mkdir(parents=True)
    document = {"server": {"host": "127.0.0.1", "port": port}}
    if client:
        document["ws_client"] = client
    (root / "config" / "websocket.cof").write_text(json.dumps(document), encoding="utf-8")
    return root


def calc(root: Path, *args: str, stdin: str = "") -> subprocess.CompletedProcess:
    """Run the client to its end; output decoded as it is, carriage returns kept."""
    done = subprocess.run([sys.executable, "-m", "zornkit.ws_client", "--root", str(root), *args],
                          input=stdin.encode("utf-8"), capture_output=True, timeout=60, env=clean_env(),
                          cwd=root.parent)
    done.stdout, done.stderr = done.stdout.decode("utf-8"), done.stderr.decode("utf-8")
    return done


def log_texts(root: Path, name: str) -> list[str]:
    """Records of one log file, time stamps checked and removed."""
    lines = (root / "logs" / name).read_text(encoding="utf-8").splitlines()
    for line in lines:
        assert re.match(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] ", line), line
    return [line[22:] for line in lines]


class Session:
    """An interactive client whose output is read as it comes."""

    def __init__(self, root: Path, *args: str):
        self.proc = subprocess.Popen([sys.executable, "-m", "zornkit.ws_client", "--root", str(root), *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=clean_env(), cwd=root.parent, bufsize=1,
                                     preexec_fn=interruptible)
        self.chunks: queue.Queue = queue.Queue()
        self.out = ""
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self) -> None:
        while True:
            chunk = self.proc.stdout.read(1)
            if not chunk:
                break
            self.chunks.put(chunk)

    def expect(self, text: str, timeout: float = 20) -> str:
        deadline = time.monotonic() + timeout
        while text not in self.out:
            try:
                self.out += self.chunks.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                pytest.fail(f"no {text!r} in output: {self.out!r}")
        return self.out

    def type(self, line: str) -> None:
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def finish(self, timeout: float = 20) -> int:
        if self.proc.stdin and not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
        code = self.proc.wait(timeout)
        self._reader.join(timeout)  # it ends at the end of the output
        while not self.chunks.empty():
            self.out += self.chunks.get()
        return code


@pytest.fixture
def sessions():
    started: list[Session] = []

    def start(root: Path, *args: str) -> Session:
        session = Session(root, *args)
        started.append(session)
        return session

    yield start
    for session in started:
        if session.proc.poll() is None:
            session.proc.kill()
            session.proc.wait(10)


# ---- the stand-in bench -------------------------------------------------------------


def test_typed_lines_through_the_default_routing(bench, tmp_path):
    root = make_root(tmp_path, bench.port)
    typed = ["reset", "ping", "", "# a note", "1 + 2 =", "reset", "9,×,3,=", "reset", "12+3=", "7", "d", "stream",
             "QUIT", "ping"]
    done = calc(root, stdin="\n".join(typed) + "\n")
    assert (done.returncode, done.stderr) == (0, "")
    out = done.stdout
    assert out.startswith(f"[zornkit.ws_client] WS ws://127.0.0.1:{bench.port}/ws  |  HTTP http://127.0.0.1:"
                          f"{bench.port}\n[zornkit.ws_client] 数据根目录: {root}（I/O 映射见 line_routing）\n"
                          + BANNER_END)
    assert 'calc> {"ok": true, "type": "pong"}\n' in out
    for expression, display in (("1 + 2 =", "3"), ("9 × 3 =", "27"), ("12 + 3 =", "15"), ("7", "7")):
        assert re.search(rf"calc>   → 式子: {re.escape(expression)}\n  → display: {display}   revision: \d+\n",
                         out), expression
    assert '{\n  "ok": true,\n' in out  # the display reply, indented by 2
    assert "\r  typing: 7\n  → full: 7\n" in out
    assert out.endswith("calc> ")  # QUIT ends at once, nothing after it is read

    inputs = log_texts(root, "input.log")
    assert inputs[:3] == ['{"action": "reset"}', '{"action": "ping"}',
                          '{"action": "sequence", "keys": ["1", "+", "2", "="]}']
    assert '{"action": "sequence", "keys": ["9", "×", "3", "="]}' in inputs
    assert '{"action": "sequence", "keys": ["1", "2", "+", "3", "="]}' in inputs
    assert inputs[-3:] == ['{"action": "press", "key": "7"}', '{"action": "display"}',
                           '{"action": "display_stream"}']
    outputs = log_texts(root, "output.log")
    assert outputs[1] == '{"ok": true, "type": "pong"}'
    assert '{"ok": true, "type": "heartbeat"}' in outputs
    assert outputs[-1] == '{"ok": true, "type": "display_stream_done", "full": "7"}'
    operations = log_texts(root, "operation.log")
    assert operations[0] == (f"CalcWsApp init root={root} ws=ws://127.0.0.1:{bench.port}/ws in='websocket' "
                             "out='websocket'")
    assert operations[-3:] == ["send action='display_stream'", "display_stream done", "CalcWsApp close"]


def test_requests_are_resent_after_the_bench_restarts(bench, tmp_path, sessions):
    root = make_root(tmp_path, bench.port)
    session = sessions(root)
    session.expect(BANNER_END + "calc> ")
    session.type("reset")
    session.expect("revision:")
    bench.stop()
    bench.start()
    session.type("d")  # a read is sent again on a new connection
    session.expect('"ok": true')
    bench.stop()
    bench.start()
    session.type("4")  # a key press may have reached the old bench: reported, not resent
    session.expect("请求丢失: 连接在回复前中断，请求未重发（")
    session.type("4")
    session.expect("  → display: 4   revision:")
    session.type("quit")
    assert session.finish() == 1  # the first 4 never got its answer
    operations = log_texts(root, "operation.log")
    errors = [line for line in operations if line.startswith("rpc error ")]
    assert len(errors) == 1 and errors[0].endswith("(attempt 1)")
    assert [line for line in operations if line.startswith("rpc lost ")][0].endswith("(attempt 1, not resent)")
    assert log_texts(root, "input.log").count('{"action": "display"}') == 2
    assert log_texts(root, "input.log").count('{"action": "press", "key": "4"}') == 2  # once per typing


def test_bench_gone_mid_session_ends_with_the_connection_error_and_status_1(bench, tmp_path, sessions):
    root = make_root(tmp_path, bench.port)
    session = sessions(root)
    session.expect(BANNER_END + "calc> ")
    session.type("ping")
    session.expect('{"ok": true, "type": "pong"}')
    bench.stop()
    session.type("ping")
    assert session.finish() == 1
    assert session.out.endswith("calc> Connection refused\n") or session.out.endswith(
        "calc> [Errno 111] Connection refused\n"), session.out
    assert session.proc.stderr.read() == ""
    assert log_texts(root, "operation.log")[-1] == "CalcWsApp close"


def test_unreachable_bench_at_start_exits_1(tmp_path):
    root = make_root(tmp_path, free_port())
    done = calc(root, stdin="ping\n")
    assert (done.returncode, done.stderr) == (1, "")
    assert done.stdout.endswith(BANNER_END + "无法连接: [Errno 111] Connection refused\n")
    assert log_texts(root, "input.log") == []
    assert log_texts(root, "operation.log")[-1] == "CalcWsApp close"


def test_missing_routing_file_falls_back_to_the_built_in_routes(bench, tmp_path):
    root = make_root(tmp_path, bench.port, line_routing="config/nowhere.cof")
    done = calc(root, "--no-file-logs", stdin="ping\n")
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.endswith('calc> {"ok": true, "type": "pong"}\ncalc> \n')
    assert not (root / "logs").exists()


def test_routing_file_under_the_data_root_and_cof_option(bench, tmp_path):
    root = make_root(tmp_path, free_port())  # the default file points nowhere
    cof = tmp_path / "client.cof"
    cof.write_text(json.dumps({"port": bench.port, "ws_client": {"line_routing": "config/mine.cof"}}), "utf-8")
    routing = {"quit_tokens": ["bye"], "routes": [
        {"id": "hello", "when": {"type": "default"}, "input": {"body": {"action": "ping"}},
         "output_profile": "pong"}], "output_profiles": {"pong": {"type": "template_lines", "on_ok": [
             {"print_template": "bench says ${type}"}]}}}
    (root / "config" / "mine.cof").write_text(json.dumps(routing), encoding="utf-8")
    done = calc(root, "--cof", str(cof), stdin="anything\nbye\nping\n")
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.endswith("calc> bench says pong\ncalc> ")


@pytest.mark.parametrize("section", ['"@server.json"', "null", "[1, 2]", "5"])
def test_an_address_section_that_is_no_object_is_passed_over(bench, tmp_path, section):
    root = make_root(tmp_path, free_port())
    cof = root / "config" / "websocket.cof"
    cof.write_text('{"server": %s, "client": {"port": %d}}' % (section, bench.port), encoding="utf-8")
    done = calc(root, "--no-file-logs", stdin="ping\n")
    assert done.returncode == 0 and done.stdout.endswith('calc> {"ok": true, "type": "pong"}\ncalc> \n')
    warning = [] if section == "null" else [  # the section as the file writes it
        f"calc: {cof}: passed over server ({section}): not an object with host and port"]
    assert done.stderr.splitlines() == warning


@pytest.mark.parametrize("content, words", [
    (b"{not json", ["Expecting property name"]), (b'{"routes": [1,]}', ["Expecting value"]),
    (b"\xff{}", ["broken.cof: not UTF-8 text (byte 0xff at offset 0 is no UTF-8)"]),
])
def test_invalid_routing_file_is_named_in_one_line(tmp_path, content, words):
    root = make_root(tmp_path, free_port(), line_routing="config/broken.cof")
    (root / "config" / "broken.cof").write_bytes(content)
    done = calc(root, stdin="ping\n")
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.startswith("calc: ") and done.stderr.count("\n") == 1
    assert str(root / "config" / "broken.cof") in done.stderr
    assert all(word in done.stderr for word in words) and "codec" not in done.stderr, done.stderr


@pytest.mark.parametrize("text, words", [
    ("{not json", ["Expecting property name"]),
    ('{"server": {"host": "127.0.0.1", "port": "abc"}}', ['server.port: expected a port number', 'got "abc"']),
    ('{"server": {"port": null}}', ["server.port: expected a port number", "got null"]),
    ('{"port": 1e400}', ["port: expected a port number", "got Infinity"]),
    ('{"server": null, "api_server": {"port": null}}', ["api_server.port: expected a port number", "got null"]),
    ('{"ws_client": {"output_backend": []}}', ["ws_client.output_backend: expected a string, got []"]),
    ("[]", ["must be a JSON object"]),
    (b'{"x": "caf\xe9"}', ["not UTF-8 text (byte 0xe9 at offset 10 is no UTF-8)"]),
])
def test_a_bad_client_config_is_named_in_one_line(tmp_path, text, words):
    root = make_root(tmp_path, free_port())
    cof = root / "config" / "websocket.cof"
    cof.write_bytes(text if isinstance(text, bytes) else text.encode("utf-8"))
    done = calc(root, stdin="ping\n")
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.startswith("calc: ") and done.stderr.count("\n") == 1 and str(cof) in done.stderr, done.stderr
    for word in words:
        assert word in done.stderr


@pytest.mark.parametrize("debug, traced", [("1", True), ("0", False), ("", False)])
def test_debug_switch_shows_the_trace(tmp_path, debug, traced):
    root = make_root(tmp_path, free_port())
    cof = root / "config" / "websocket.cof"
    cof.write_text("[]", encoding="utf-8")
    done = subprocess.run([sys.executable, "-m", "zornkit.ws_client", "--root", str(root)], input=b"",
                          capture_output=True, timeout=60, env={**clean_env(), "ZORNKIT_DEBUG": debug})
    err = done.stderr.decode("utf-8")
    assert done.returncode == 1 and str(cof) in err
    assert err.startswith("Traceback (most recent call last):\n") is traced
    assert (err.count("\n") == 1) is not traced


# ---- faults from the tiny bench -----------------------------------------------------------


def test_malformed_replies_are_reported_once_and_the_session_goes_on(tiny, tmp_path):
    root = make_root(tmp_path, tiny.port)
    done = calc(root, stdin="1\nbad\nlist\nbadutf8\n2\n")
    assert (done.returncode, done.stderr) == (1, "")
    out = done.stdout
    assert "calc> 无效回复: JSONDecodeError: Expecting value: line 1 column 1 (char 0)\n" in out
    assert "calc> 无效回复: TypeError: WebSocket reply must be a JSON object, not list\n" in out
    assert "calc> 无效回复: UnicodeError: text frame is not UTF-8\n" in out
    assert "calc>   → display: 12   revision: 2\n" in out
    keys = [json.loads(line)["key"] for line in log_texts(root, "input.log")]
    assert keys == ["1", "bad", "list", "badutf8", "2"]  # nothing resent
    operations = log_texts(root, "operation.log")
    assert "rpc bad reply JSONDecodeError: Expecting value: line 1 column 1 (char 0) (attempt 1)" in operations
    assert "rpc bad reply TypeError: WebSocket reply must be a JSON object, not list (attempt 1)" in operations
    assert not any(line.startswith("rpc error") for line in operations)


def test_stream_ending_on_an_unexpected_type_does_not_shift_later_replies(tiny, tmp_path):
    root = make_root(tmp_path, tiny.port)
    done = calc(root, stdin="5\nsurprise\nstream\n6\nd\n")
    assert (done.returncode, done.stderr) == (0, "")
    assert "calc> \n  → full: \ncalc>   → display: 56   revision: 2\n" in done.stdout
    assert '"display": "56"' in done.stdout
    assert "stream unexpected: {'ok': True, 'type': 'surprise'}" in log_texts(root, "operation.log")


def test_a_key_press_lost_with_the_connection_is_reported_not_resent(tiny, tmp_path):
    root = make_root(tmp_path, tiny.port)
    done = calc(root, stdin="drop\nd\n")
    assert (done.returncode, done.stderr) == (1, "")
    assert ("calc> 请求丢失: 连接在回复前中断，请求未重发（WebSocketConnectionClosedException: "
            "Connection to remote host was lost.）\n") in done.stdout
    assert '"display": "0"' in done.stdout  # the bench never pressed it
    operations = log_texts(root, "operation.log")
    assert ("rpc lost WebSocketConnectionClosedException: Connection to remote host was lost. "
            "(attempt 1, not resent)") in operations
    assert log_texts(root, "input.log") == ['{"action": "press", "key": "drop"}', '{"action": "display"}']


SHORT_TIMEOUT = """
import sys
from zornkit.ws_client import link
link._TIMEOUT_SECONDS = 0.5
from zornkit.ws_client.__main__ import main
main()
"""


def test_heartbeats_are_no_reply_and_a_stalled_request_is_lost_at_its_deadline(tiny, tmp_path):
    root = make_root(tmp_path, tiny.port)
    done = subprocess.run([sys.executable, "-c", SHORT_TIMEOUT, "--root", str(root)], input=b"busy\nstall\n3\n",
                          capture_output=True, timeout=30, env=clean_env(), cwd=tmp_path)
    out = done.stdout.decode("utf-8")
    assert (done.returncode, done.stderr) == (1, b"")
    assert "calc>   → display: busy   revision: 1\n" in out  # the heartbeat before it was skipped
    assert "calc> 请求丢失: 连接在回复前中断，请求未重发（" in out
    assert "calc>   → display: busy3   revision: 2\n" in out  # stall was never pressed
    assert '{"ok": true, "type": "heartbeat"}' in log_texts(root, "output.log")  # logged like every message


def test_interrupt_at_the_prompt_ends_with_status_0(bench, tmp_path, sessions):
    root = make_root(tmp_path, bench.port)
    session = sessions(root, "--no-file-logs")
    session.expect(BANNER_END + "calc> ")
    session.proc.send_signal(signal.SIGINT)
    assert session.finish() == 0
    assert session.out.endswith("calc> \n") and session.proc.stderr.read() == ""


@pytest.mark.parametrize("host, port, said", [
    ("127.0.0.1", 99999, "ws://127.0.0.1:99999/ws: the port 99999 is out of range: expected a port number 1–65535"),
    ("127.0.0.1", 0, "ws://127.0.0.1:0/ws: the port 0 is out of range: expected a port number 1–65535"),
    ("", 1, "ws://:1/ws: the URL names no host"),
    ("[::1", 1, "ws://[::1:1/ws: the brackets around an IPv6 address do not match, as in ws://[::1]:9527/ws"),
])
def test_an_address_that_can_never_connect_fails_at_once_in_one_line(tmp_path, host, port, said):
    root = make_root(tmp_path, port)
    cof = root / "config" / "websocket.cof"
    cof.write_text(json.dumps({"server": {"host": host, "port": port}}), encoding="utf-8")
    done = calc(root, stdin="ping\n")
    assert (done.returncode, done.stderr) == (1, "")
    assert done.stdout.endswith(f"。\n无法连接: {said}\n")  # after the banner
    assert log_texts(root, "input.log") == []


def test_line_editing_with_history_at_a_terminal(tiny, tmp_path):
    import pty

    pytest.importorskip("readline")
    root = make_root(tmp_path, tiny.port)
    data_home = tmp_path / "xdg"
    env = {**clean_env(), "XDG_DATA_HOME": str(data_home), "TERM": "dumb"}
    fd, terminal = pty.openpty()
    proc = subprocess.Popen([sys.executable, "-m", "zornkit.ws_client", "--root", str(root)], stdin=terminal,
                            stdout=terminal, stderr=terminal, env=env, cwd=root.parent, start_new_session=True)
    os.close(terminal)
    seen = b""

    def read():
        try:
            return os.read(fd, 4096)
        except OSError:  # the client has ended and closed the terminal
            return b""

    deadline = time.monotonic() + 30
    for typed in (b"ping\r", b"quit\r"):
        while not seen.endswith(b"calc> ") and time.monotonic() < deadline:
            chunk = read()
            if not chunk:
                break
            seen += chunk
        os.write(fd, typed)
        seen += b"<typed>"
    while chunk := read():
        seen += chunk
    status = proc.wait(30)
    os.close(fd)
    assert status == 0, seen
    # The session is kept for the next one; piped sessions (the other tests) write none.
    assert (data_home / "zornkit" / "calc_history").read_text().split() == ["ping", "quit"]
