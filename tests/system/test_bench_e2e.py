"""End to end: the installed bench launcher on a free loopback port, driven by the
installed console launcher and by a bare WebSocket client. Every program runs in
a temporary working directory, without the address and settings variables."""

import json
import os
import pathlib
import re
import subprocess
import sys
import tomllib

import pytest
import websocket

ROOT = pathlib.Path(__file__).resolve().parents[2]
BIN = pathlib.Path(sys.executable).parent
ENV = {k: v for k, v in os.environ.items() if k not in ("DORE_ROV_IZAZ", "ZORE_DUZEZO", "DISPLAY")}


def start_bench(cwd):
    proc = subprocess.Popen([BIN / "bench_launcher", "--headless", "--port", "0"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=ENV, cwd=cwd)
    line = proc.stdout.readline()
    match = re.match(r"bench listening on (ws://127\.0\.0\.1:\d+/ws)$", line.strip())
    if not match:
        proc.kill()
        pytest.fail("bench did not start: " + line + proc.stderr.read())
    return proc, match.group(1)


@pytest.fixture(scope="module")
def bench(tmp_path_factory):
    proc, url = start_bench(tmp_path_factory.mktemp("bench"))
    yield url
    proc.terminate()
    proc.wait(10)


@pytest.fixture(autouse=True)
def workdir(tmp_path, monkeypatch):
    """The console runs in the test's own directory (it inherits the working directory)."""
    monkeypatch.chdir(tmp_path)


def console(*args, stdin=""):
    return subprocess.run([BIN / "console_launcher", *args], input=stdin, capture_output=True, text=True,
                          timeout=60, env=ENV)


@pytest.mark.parametrize("name", sorted(tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["scripts"]))
def test_installed_entry_points_start(name):
    done = subprocess.run([BIN / name, "--help"], capture_output=True, text=True, timeout=60, env=ENV)
    assert done.returncode == 0 and done.stdout.startswith("usage: "), done.stderr


def test_demo_plan_against_the_bench(bench):
    ws = websocket.create_connection(bench, timeout=5)
    ws.send('{"action": "reset"}')
    ws.recv()
    ws.close()
    done = console("--demo-tests", "--test-only", "--quiet", bench)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    for expected in ["[1/16] ping → {\"ok\": true, \"type\": \"pong\"}", "[4/16] sequence", "     算式: 7 + 5 =",
                     "     display='12'  revision=", "  typing: 12\n  → full: 12", "     components['precision']=4",
                     "     components['angle_mode']='rad'", "     components['notes_text']='演示备注'",
                     "[12/16] sleep 0.050s", "[15/16] gui:", "--- 测试 JSON 跑完"]:
        assert expected in out


def test_interactive_session_over_a_pipe(bench):
    typed = "\n".join(["reset", "1 + 2 =", "9,×,3,=", "set precision 3", "angle_mode grad", "mc memory 2.5 zzz 1",
                       "set nope 1", "ping", "d", "stream", "gui", "C", ""])
    done = console("--quiet", bench, stdin=typed)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert "  → 算式: 1 + 2 =\n  → display: 3   revision:" in out
    assert "  → display: 27   revision:" in out
    assert "  → components['precision']=3" in out
    assert "  → components['angle_mode']='grad'" in out
    assert "[提示] 以下键不在 engine 白名单，将被服务端忽略: ['zzz']" in out
    assert re.search(r"  → components\['memory'\]=('2\.5'|2\.5)\n", out)  # typed as text; the engine may coerce
    assert "[本地校验失败] set_by_id: 未知元素 id: 'nope'" in out
    assert '{"ok": true, "type": "pong"}' in out
    assert "  → full: 27" in out
    assert out.rstrip().endswith("请在本机终端里直接运行 python console_launcher 以保持交互。")


def test_plan_of_every_kind_and_bad_actions(bench, tmp_path):
    plan = tmp_path / "plan.json"
    plan.write_text("""
    // every action type
    {
      "_file_note": "全部类型",
      "actions": [
        {"type": "noop"}, {"type": "delay_ms", "delay_ms": 1}, {"type": "ping"}, {"type": "display"},
        {"type": "gui"}, {"type": "stream"}, {"type": "reset"}, {"type": "press", "key": "5"},
        {"type": "sequence", "keys": ["×", "2", "="]},
        {"type": "setid", "id": "sound_on", "value": "no"},
        {"type": "components", "paned_sash": 40},
        {"type": "engine", "method": "reset_all"},
        {"type": "engine", "method": "snapshot"}
      ]
    }""", encoding="utf-8")
    done = console("--test-json", str(plan), "--test-only", "--quiet", bench)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert "【测试文件说明】 全部类型" in out and "[9/13] sequence\n     算式: 5 × 2 =\n     display='10'" in out
    assert "     components['sound_on']=False" in out and "     components['paned_sash']=40" in out
    assert "'error': 'engine_invoke 只允许 method: press | merge_components | reset_all'" in out
    assert out.rstrip().endswith("--- 测试 JSON 跑完")

    plan.write_text('{"actions": [{"type": "ping"}, {"type": "press", "key": " "}]}', encoding="utf-8")
    done = console("--test-json", str(plan), "--quiet", bench)
    assert done.returncode == 1 and done.stderr.strip() == "actions[1] 无效: press 动作需要非空字符串 key"
    assert "[1/2] ping →" in done.stdout

    # a missing plan file is reported once the bench has answered
    done = console("--test-json", "nope.json", bench)
    assert done.returncode == 1 and done.stderr.strip() == f"找不到测试 JSON: {tmp_path / 'nope.json'}"


# What the user did wrong, never the interpreter's words for it.
PYTHON_WORDS = ("Traceback", "Error", "NoneType", "set_int_max_str_digits", "could not be cast", "codec")
LONG = "1" * 5000


@pytest.mark.parametrize("files, args, said", [
    ({"plan.json": f'{{"actions": [{{"type": "sleep", "ms": {LONG}}}]}}'}, ["--test-json", "plan.json"],
     "console_launcher: test plan {tmp}/plan.json: 测试 JSON 含过长的整数: 5000 位（最多 4300 位）"),
    ({"plan.json": f'{{"actions": [{{"type": "sleep", "ms": "-{LONG}"}}]}}'}, ["--test-json", "plan.json"],
     f"actions[0] 无效: ms 必须是不超过 1000000000000 的有限毫秒数，收到: '-{LONG[:37]}…"),
    ({"plan.json": f'{{"actions": [{{"type": "delay_ms", "delay_ms": " {LONG} "}}]}}'}, ["--test-json", "plan.json"],
     f"actions[0] 无效: delay_ms 必须是不超过 1000000000000 的有限毫秒数，收到: ' {LONG[:37]}…"),
    ({"latin1.json": b'{"a": "caf\xe9"}'}, ["--screen-spec", "latin1.json"],
     "console_launcher: screen spec latin1.json: not UTF-8 text (byte 0xe9 at offset 10 is no UTF-8)"),
    ({"plan.json": b'{"actions": ["\xff"]}'}, ["--test-json", "plan.json"],
     "console_launcher: test plan {tmp}/plan.json: not UTF-8 text (byte 0xff at offset 14 is no UTF-8)"),
    ({"c.json": b'{"port": 1, "x": "\xff"}'}, ["--config", "c.json"],
     "console_launcher: c.json: not UTF-8 text (byte 0xff at offset 18 is no UTF-8)"),
])
def test_console_mistakes_end_in_one_line(bench, tmp_path, files, args, said):
    for name, text in files.items():
        (tmp_path / name).write_bytes(text if isinstance(text, bytes) else text.encode("utf-8"))
    plan = [] if "--test-json" in args else ["--demo-tests"]
    done = console("--quiet", "--test-only", *plan, *args, bench)
    assert (done.returncode, done.stderr) == (1, said.format(tmp=tmp_path) + "\n")
    assert not any(word in done.stderr for word in PYTHON_WORDS)


@pytest.mark.parametrize("base, said", [
    ("ws://127.0.0.1:abc", "the port 'abc' is no number: expected a port number 1–65535"),
    ("127.0.0.1:-1", "the port '-1' is no number: expected a port number 1–65535"),
    ("http://127.0.0.1:0", "the port 0 is out of range: expected a port number 1–65535"),
    ("wss://127.0.0.1:65536/ws", "the port 65536 is out of range: expected a port number 1–65535"),
    ("ws://[::1]:x/ws", "the port 'x' is no number: expected a port number 1–65535"),
    ("ws://", "the URL names no host"),
    ("http://", "the URL names no host"),
    ("ws://:5/ws", "the URL names no host"),
    ("ws://user@/ws", "the URL names no host"),
    ("   ", "the URL names no host"),  # a blank base; an empty one falls back to the settings
    ("[::1", "the brackets around an IPv6 address do not match, as in ws://[::1]:9527/ws"),
    ("ws://[::1/ws", "the brackets around an IPv6 address do not match, as in ws://[::1]:9527/ws"),
    ("ws://::1]:5/ws", "the brackets around an IPv6 address do not match, as in ws://[::1]:9527/ws"),
    ("ws://[::1]x/ws", "only ':' and a port may follow the brackets of an IPv6 address, not 'x'"),
    ("ws://::1:5/ws", "an IPv6 address must be written in brackets, as in ws://[::1]:9527/ws"),
    ("HTTP://127.0.0.1:9527", "expected a ws://, wss://, http:// or https:// URL, or host:port"),
])
def test_an_address_that_can_never_connect_is_told_in_one_line(base, said):
    done = console("--quiet", base)
    named = base.strip() or "ws:///ws"
    assert (done.returncode, done.stderr) == (1, f"无法连接 {named}: {said}\n")
    assert not any(word in done.stderr for word in PYTHON_WORDS)


def test_exit_statuses_without_a_bench(tmp_path):
    done = console("--test-only")
    assert done.returncode == 2 and "--test-only 需要同时指定 --test-json 或 --demo-tests" in done.stderr
    done = console("--dump-bindings-json", "-", "127.0.0.1:7000")
    assert done.returncode == 0
    descriptor = json.loads(done.stdout)
    assert descriptor["ws_url"] == "ws://127.0.0.1:7000/ws" and descriptor["http_base"] == "127.0.0.1:7000"
    assert "angle_mode" in json.dumps(descriptor["set_by_id_elements"])
    # Mistakes that can never connect fail at once instead of waiting for a bench.
    done = console("--test-json", "/nonexistent.json", "--test-only", "ws://127.0.0.1:1")
    assert done.returncode == 1 and done.stderr.strip() == "找不到测试 JSON: /nonexistent.json"
    for url in ["ws://127.0.0.1:99999", "http://[::1"]:
        done = console("--quiet", url)
        assert done.returncode == 1 and done.stderr.startswith("无法连接 "), done.stderr
    done = console("--config", "nope.json")
    assert done.returncode == 1 and done.stderr.strip() == "console_launcher: config nope.json: file not found"


def test_bench_protocol(bench):
    ws = websocket.create_connection(bench, timeout=5)

    def ask(body, binary=False):
        text = json.dumps(body, ensure_ascii=False)
        ws.send(text.encode() if binary else text, opcode=0x2 if binary else 0x1)
        return json.loads(ws.recv())

    assert ask({"action": "ping"}) == {"ok": True, "type": "pong"}
    assert ask({"action": "reset"})["snapshot"]["display"] == "0"
    assert ask({"action": "press", "key": "8"}, binary=True)["snapshot"]["display"] == "8"
    unknown = ask({"action": "fly"})
    assert unknown["ok"] is False and "unknown action" in unknown["error"]
    assert unknown["websocket_actions"] == ["ping", "display", "gui", "reset", "press", "sequence",
                                            "merge_components", "set_by_id", "display_stream", "engine_invoke"]
    assert ask({"action": "engine_invoke", "method": "press", "key": "1"})["snapshot"]["display"] == "81"
    assert ask({"action": "engine_invoke", "method": "_clear"})["ok"] is False
    assert ask({"action": "set_by_id", "patches": [{"id": "nope", "value": 1}]})["ok"] is False
    assert ask({"action": "merge_components", "memory": 1.5})["snapshot"]["components"]["memory"] == 1.5
    # A key outside the whitelist (even one named like a parameter) is dropped; the connection stays.
    assert "self" not in ask({"action": "merge_components", "self": 1})["snapshot"]["components"]
    assert ask(["not", "an", "object"])["ok"] is False
    assert ask({"action": "gui"})["gui"]
    ws.send("not json")
    assert json.loads(ws.recv())["ok"] is False

    ws.send('{"action": "display_stream"}')
    types = []
    while True:
        message = json.loads(ws.recv())
        types.append(message["type"])
        if message["type"] == "display_stream_done":
            assert message["full"] == "81"
            break
    assert types == ["heartbeat", "display_partial", "heartbeat", "display_partial", "heartbeat",
                     "display_stream_done"]
    assert ask({"action": "ping"})["type"] == "pong"  # nothing left over from the stream
    ws.close()

    with pytest.raises(websocket.WebSocketBadStatusException):
        websocket.create_connection(bench.replace("/ws", "/other"), timeout=5)


def test_scripts_run_is_the_readme_command(tmp_path):
    shot = tmp_path / "window.png"
    done = subprocess.run([ROOT / "scripts" / "run", "--log-dir", tmp_path], capture_output=True, text=True,
                          timeout=180, env={**ENV, "ZK_SCREENSHOT": str(shot)})
    assert done.returncode == 0, done.stderr
    out = done.stdout
    assert re.search(r"^bench: ws://127\.0\.0\.1:\d+/ws$", out, re.M)
    assert len(out.splitlines()) < 200 and "Traceback" not in out + done.stderr
    # one summary per plan step, in order, each naming its kind; the replies themselves are in the log
    kinds = re.findall(r"^\[(\d+)/16\] (\w+)", out, re.M)
    assert [int(i) for i, _ in kinds] == list(range(1, 17))
    assert {"ping", "reset", "press", "sequence", "display_stream", "set_by_id", "merge_components",
            "engine_invoke", "sleep", "display", "gui"} <= {kind for _, kind in kinds}
    assert "\n      full: 12\n" in out and "components['notes_text']='演示备注'" in out
    assert re.search(r"^\[15/16\] gui\n      reply of \d+ lines, in the log", out, re.M)
    log = pathlib.Path(out.splitlines()[-1].removeprefix("full output: "))
    assert log.parent == tmp_path
    text = log.read_text(encoding="utf-8")
    assert '[15/16] gui:\n{\n  "ok": true,\n  "gui": {' in text and "--- 测试 JSON 跑完" in text
    assert "bench listening on ws://" in text

    assert f"screenshot: {shot}" in out
    from PIL import Image

    with Image.open(shot) as image:
        assert image.format == "PNG"
        # the whole window (the bundled spec's minimum size), and a picture rather than one flat colour
        assert image.size[0] >= 880 and image.size[1] >= 600
        assert len(image.convert("RGB").getcolors(maxcolors=1 << 20) or ()) > 20


def test_any_python_text_in_plan_and_replies_reaches_the_output(tmp_path):
    """Lone surrogates, NUL and astral characters from a plan and the bench's replies
    go out through the interpreter's stream (here with backslashreplace)."""
    tiny = subprocess.Popen([sys.executable, ROOT / "tests" / "tiny_bench.py"], stdout=subprocess.PIPE, text=True,
                            env=ENV, cwd=tmp_path)
    try:
        port = int(tiny.stdout.readline().split()[1])
        texts = ["\ud800", "a\x00b", "\U0001F600"]
        plan = tmp_path / "plan.json"
        plan.write_text(json.dumps({"actions": [{"_说明": t, "type": "press", "key": t} for t in texts]}), "utf-8")
        done = subprocess.run([BIN / "console_launcher", "--quiet", "--test-json", plan, "--test-only",
                               f"http://127.0.0.1:{port}"], capture_output=True, timeout=60,
                              env={**ENV, "PYTHONIOENCODING": "utf-8:backslashreplace"})
    finally:
        tiny.terminate()
        tiny.wait(10)
    out = done.stdout.decode("utf-8")
    assert (done.returncode, done.stderr) == (0, b"")
    for i, t in enumerate(texts, 1):
        shown = t.encode("utf-8", "backslashreplace").decode("utf-8")
        assert f"[{i}/3] # {shown}\n[{i}/3] press\n     display={''.join(texts[:i])!r}  revision={i}\n" in out
    assert out.endswith("--- 测试 JSON 跑完\n")


def ipv6_loopback() -> bool:
    import socket

    try:
        with socket.socket(socket.AF_INET6) as sock:
            sock.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.skipif(not ipv6_loopback(), reason="no IPv6 loopback on this machine")
@pytest.mark.parametrize("host", ["::1", "[::1]"])
def test_both_clients_reach_a_bench_on_ipv6_loopback(tmp_path, host):
    proc = subprocess.Popen([BIN / "bench_launcher", "--headless", "--port", "0", "--host", host],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV, cwd=tmp_path)
    try:
        line = proc.stdout.readline().strip()
        match = re.fullmatch(r"bench listening on ws://\[::1\]:(\d+)/ws", line)
        assert match, line + proc.stderr.read()
        port = match.group(1)
        for base in (f"ws://[::1]:{port}/ws", f"[::1]:{port}", f"http://[::1]:{port}"):
            done = console("--quiet", base, stdin="ping\n")
            assert done.returncode == 0 and '{"ok": true, "type": "pong"}' in done.stdout, done.stderr
        done = console("--quiet", f"ws://::1:{port}/ws")  # written without brackets: told, not tried
        assert done.returncode == 1 and "an IPv6 address must be written in brackets" in done.stderr
        cof = tmp_path / "v6.cof"
        cof.write_text(json.dumps({"server": {"host": "::1", "port": int(port)}}), encoding="utf-8")
        done = subprocess.run([sys.executable, "-m", "zornkit.ws_client", "--no-file-logs", "--cof", str(cof)],
                              input="ping\n", capture_output=True, text=True, timeout=60, env=ENV, cwd=tmp_path)
        assert done.returncode == 0, done.stdout + done.stderr
        assert done.stdout.startswith(f"[zornkit.ws_client] WS ws://[::1]:{port}/ws  |  HTTP http://[::1]:{port}\n")
        assert 'calc> {"ok": true, "type": "pong"}' in done.stdout
    finally:
        proc.terminate()
        proc.wait(10)


def test_a_request_too_large_for_the_bench_is_told_with_its_limit(bench):
    # The bench closes the connection over a frame past its limit (1009); the
    # console says so, sends nothing twice and goes on with a new connection.
    done = console("--quiet", bench, stdin="mc notes_text " + "x" * (1 << 20) + "\nping\n")
    assert done.returncode == 1, done.stderr
    assert "[请求过大] 测试台只接受不超过 1048576 字节的请求，这个请求更大 (WebSocket 1009)\n" in done.stdout
    assert 'ws> {"ok": true, "type": "pong"}' in done.stdout


def test_calc_tells_a_request_too_large_and_does_not_send_it_again(bench, tmp_path):
    port = int(bench.rsplit(":", 1)[1].split("/")[0])
    cof = tmp_path / "calc.cof"
    cof.write_text(json.dumps({"server": {"host": "127.0.0.1", "port": port}}), encoding="utf-8")
    done = subprocess.run([sys.executable, "-m", "zornkit.ws_client", "--no-file-logs", "--cof", str(cof)],
                          input="1 " * (1 << 19) + "\nping\n", capture_output=True, text=True, timeout=60,
                          env=ENV, cwd=tmp_path)
    assert done.returncode == 1, done.stderr
    assert "请求丢失: 请求过大，未重发（测试台只接受不超过 1048576 字节的请求，这个请求更大 (WebSocket 1009)）" in done.stdout
    assert "Errno" not in done.stdout
    assert 'calc> {"ok": true, "type": "pong"}' in done.stdout
