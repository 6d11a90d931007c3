"""Generated hostile input against the GUI half, as long as asked for.

    python tests/gui_fuzz.py values N [--seed S] [--jobs J] [--batch B]
        N generated cases: a GUI call of document_calls.GUI_CALLS (StyleTokens
        too) on the varied GUI spec with one or more values replaced by values
        Tk cannot take (lone surrogates, nesting, str() that raises or empties
        its list) or by the mutation kinds of hostile.py; hostile snapshot
        components included. Cases run B at a time (--batch) in a child
        forked from this process (which never starts Tk), each on a fresh
        toplevel; when a child crashes, its unreported cases run again one per
        fresh child, so every finding is one case in a process of its own.
    python tests/gui_fuzz.py table [--jobs J] [--batch B]
        The table of hostile.TK_HOSTILE values, each put at once wherever the
        rows read a text, a list or a colour, through every GUI call row:
        the same process rules as `values`.
    python tests/gui_fuzz.py frames N [--seed S] [--batch B]
        N generated frames against one windowed bench (a subprocess); after
        each batch of B frames the bench must still answer a press.
    python tests/gui_fuzz.py layouts MINUTES [--seed S] [--jobs J] [--out DIR] [--python PY] [--replay PATH]
        Generated layouts (tests/layout_gen.py), each on a windowed bench of its
        own, J at a time, for MINUTES: its page shown, alive, answering a ping,
        within the size limits, idle within 5 s of the last change, Ctrl-C ending
        it with 130 within 1 s. Each failing case is written to DIR (spec and
        steps in NAME.json, the spec alone in NAME.spec.json); a case the bench
        lived through with X errors told by its net is no finding, but is
        written to DIR/told; --replay runs the cases of a file or folder so
        written instead of drawing new ones (each once, whatever MINUTES says);
        --python runs another build's bench.

Needs a display (DISPLAY). Prints one summary line (and each finding); exit
status 1 when anything was found: a crash, a SystemError, an X error that ended
a process, a case that never ended, a bench that stopped answering or a reply
that is no strict JSON. Python exceptions from the calls are fine ends.
Arguments it cannot use (a count or MINUTES below 1, a --replay path without
cases) are told in one line with status 2.
"""

from __future__ import annotations

import argparse
import copy
import functools
import itertools
import json
import os
import pathlib
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import warnings

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from hypothesis import HealthCheck, Phase, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

import hostile  # noqa: E402
from jsondocs import HOSTILE_KINDS, json_values, tk_texts, tk_values  # noqa: E402
from processes import interruptible  # noqa: E402
from hostile import deep  # noqa: E402

CASE_SECONDS = 60


def _settings(n, seed):
    return settings(max_examples=n, deadline=None, database=None, phases=[Phase.generate], derandomize=False,
                    suppress_health_check=list(HealthCheck))


def _generate(strategy, n, seed):
    """N examples of the strategy, drawn under the seed."""
    drawn = []

    @_settings(n, seed)
    @given(strategy)
    def collect(example):
        drawn.append(example)

    collect = __import__("hypothesis").seed(seed)(collect)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        collect()
    return drawn


# ---- values -------------------------------------------------------------------------------


def _gui_rows():
    import zornkit.style_tokens as stok
    from document_calls import GUI_CALLS

    return GUI_CALLS + [("style_tokens.StyleTokens.from_layout", lambda g, d: stok.StyleTokens.from_layout(d))]


def _base_spec():
    import zornkit.spec_setup as spec_setup
    from document_calls import gui_spec

    spec_setup.init_layout()
    doc = copy.deepcopy(spec_setup.get_screen_spec())
    doc.pop("_path", None)
    return gui_spec(doc)


def _replace(doc, path, value):
    """doc at `path` becomes `value`; nothing when an earlier replacement took the path away."""
    node = doc
    try:
        for step in path[:-1]:
            node = node[step]
        node[path[-1]] = value
    except Exception:  # noqa: BLE001 - a hostile key on the path refuses the look-up
        pass


def _case_strategy(base, n_rows):
    # Values the rows read: the varied page, the chrome, the components, the styles.
    read = {("pages", 0), ("chrome",), ("components",), ("ttk_styles",), ("window",), ("typography",), ("theme",)}
    places = [path for where, path in hostile.sites(base)
              if where == "value" and (path[:1] in read or path[:2] in read)]
    base_text = json.dumps(base)
    mutated = [site for site in hostile.sites(base) if site[1][:1] in read or site[1][:2] in read]
    component_keys = list(base["components"]) + ["combo_values", "tree_rows", "notes_text", "ui_page", "ui_step"]

    @st.composite
    def case(draw):
        row = draw(st.integers(min_value=0, max_value=n_rows - 1))
        doc = json.loads(base_text)  # a fresh copy, faster than deepcopy
        if draw(st.integers(min_value=0, max_value=4)) == 0:  # a mutation kind as well
            doc = hostile.poisoned(doc, draw(st.sampled_from(mutated)), draw(st.sampled_from(HOSTILE_KINDS)))
        for _ in range(draw(st.integers(min_value=1, max_value=3))):
            if draw(st.booleans()):  # a snapshot component
                _replace(doc, ("components", draw(st.sampled_from(component_keys))), draw(tk_values))
            else:
                _replace(doc, draw(st.sampled_from(places)), draw(st.one_of(tk_values, json_values)))
        return row, doc

    return case()


def _table_doc(base, make):
    """The GUI spec with a fresh value of `make()` at every place the rows read a
    text, a list, a font, a colour or a padding, and under every component key."""
    doc = json.loads(json.dumps(base))
    page = doc["pages"][0]
    nodes = list(page["sections"][0]["widgets"])
    while nodes:
        node = nodes.pop()
        props = node.setdefault("props", {})
        for key in ("text", "values", "items", "options", "font", "bg", "columns", "scroll_region", "tab_title"):
            props[key] = make()
        if isinstance(node.get("layout"), dict):
            node["layout"]["padx"] = make()
        nodes += [child for child in node.get("children") or [] if isinstance(child, dict)]
    page["title"] = make()
    for key in list(doc["components"]) + ["combo_values", "tree_rows", "ui_page", "ui_step", "notes_text"]:
        doc["components"][key] = make()
    chrome = doc["chrome"]
    chrome["header"] = {"title": make(), "title_font": make(), "bg": make(), "subtitle": make(),
                        "layout": {"padx": make()}}
    chrome["menubar"]["items"][0]["label"] = make()
    chrome["toolbar"]["widgets"][0]["props"]["text"] = make()
    doc["window"]["title"] = make()
    doc["ttk_styles"] = {"theme_use": make(), "configure": {"Custom.Treeview": {"rowheight": make(), "font": make()}},
                         "map": {"Custom.Treeview": {"background": [[make(), make()]]}}}
    return doc


def _table_cases(base, n_rows):
    # Each document is made in the child that runs it: a few hundred of them at
    # once, with lists nested 100,000 deep in every place, would not fit in memory.
    return [(row, functools.partial(_table_doc, base, make)) for _, make in hostile.TK_HOSTILE
            for row in range(n_rows)]


def _one_case(root, call, base, doc) -> str:
    import tkinter as tk

    import zornkit.spec_setup as spec_setup
    from gui_fakes import RecordingEngine, TrackedLock
    from zornkit.gui import DiviReredODA

    if isinstance(doc, functools.partial):  # a table document, made here
        doc = doc()
    top = tk.Toplevel(root)
    clean = copy.deepcopy(base)
    spec_setup._layout = clean
    try:
        gui = DiviReredODA(top, layout=clean, engine=RecordingEngine(TrackedLock()), build=False)
        call(gui, doc)
        top.update()
    except SystemError as error:
        return f"SystemError: {error!r}"
    except UnicodeError as error:  # a text that reached Tk's own conversion unconverted: say where
        import traceback

        frames = [f for f in traceback.extract_tb(error.__traceback__) if "tkinter" not in f.filename]
        return f"raised {type(error).__name__} at {frames[-1].filename}:{frames[-1].lineno}"
    except Exception as error:  # any other Python exception is a fine end
        return f"raised {type(error).__name__}"
    finally:
        try:
            top.destroy()
        except Exception:  # noqa: BLE001 - a case may have destroyed it already
            pass
    return "ok"


def _start(batch, base):
    """Forks a child for a batch of (call, doc) cases; (pid, result pipe, stderr file).
    The child writes one line per case as it ends it."""
    read, write = os.pipe()
    err = tempfile.TemporaryFile()
    pid = os.fork()
    if pid == 0:  # the child: its own Tk root, its own X connection
        os.close(read)
        os.dup2(err.fileno(), 2)
        try:
            import tkinter as tk

            root = tk.Tk()
            for call, doc in batch:
                result = _one_case(root, call, base, doc)
                os.write(write, (result.replace("\n", " ") + "\n").encode("utf-8", "backslashreplace"))
        except BaseException as error:  # noqa: BLE001 - reported as a finding
            os.write(write, f"child failed: {type(error).__name__}: {error!r}\n".encode("utf-8", "backslashreplace"))
        os._exit(0)
    os.close(write)
    return pid, read, err


def _finish(pid, read, err, started, seconds):
    """The batch's results (one per ended case) and how the child ended, waiting at most `seconds`."""
    chunks = []
    status = None
    while True:
        while select.select([read], [], [], 0.01)[0]:
            chunk = os.read(read, 65536)
            if not chunk:
                break
            chunks.append(chunk)
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() - started > seconds:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            status = None
            break
    while select.select([read], [], [], 0)[0]:
        chunk = os.read(read, 65536)
        if not chunk:
            break
        chunks.append(chunk)
    os.close(read)
    err.seek(0)
    stderr = err.read().decode("utf-8", "replace")
    err.close()
    results = b"".join(chunks).decode("utf-8", "replace").splitlines()
    if status is None:
        end = "never ended"
    elif os.WIFSIGNALED(status):
        end = f"crashed with signal {os.WTERMSIG(status)}"
    elif "X Error" in stderr or "Fatal Python error" in stderr or "SystemError" in stderr:
        end = f"stderr: {stderr.strip().splitlines()[-1][:300]}"
    else:
        end = None
    return results, end


def run_values(n, seed, jobs, batch, table=False):
    """Runs the cases `batch` to a forked child, `jobs` children at a time. When a
    child ends badly, the cases it had not reported are run again one per child,
    so each finding names the one case that makes a fresh process fail."""
    rows = _gui_rows()
    base = _base_spec()
    made = _table_cases(base, len(rows)) if table else _generate(_case_strategy(base, len(rows)), n, seed)
    cases = list(enumerate(made))
    outcomes, findings = {}, []
    started = time.monotonic()
    pending = [cases[i:i + batch] for i in range(0, len(cases), batch)]
    running = []
    while pending or running:
        while pending and len(running) < jobs:
            group = pending.pop(0)
            calls = [(rows[row][1], doc) for _, (row, doc) in group]
            running.append((group, *_start(calls, base), time.monotonic()))
        group, pid, read, err, begun = running.pop(0)
        results, end = _finish(pid, read, err, begun, CASE_SECONDS * len(group))
        for (index, (row, _)), result in zip(group, results):
            kind = result if result.startswith(("ok", "raised")) else "finding"
            outcomes[kind] = outcomes.get(kind, 0) + 1
            if kind == "finding":
                findings.append(f"case {index} ({rows[row][0]}): {result}")
        rest = group[len(results):]
        if end is not None and len(group) == 1:
            outcomes["finding"] = outcomes.get("finding", 0) + 1
            findings.append(f"case {group[0][0]} ({rows[group[0][1][0]][0]}): {end}")
        elif end is not None or rest:
            pending[:0] = [[case] for case in rest]  # each alone in a fresh process
    return len(cases), time.monotonic() - started, outcomes, findings


# ---- frames -------------------------------------------------------------------------------

ACTIONS = ["ping", "display", "gui", "reset", "press", "sequence", "merge_components", "set_by_id",
           "engine_invoke", "display_stream", "nope"]
KEYS = ["combo_values", "tree_rows", "notes_text", "ui_page", "ui_page_index", "ui_step", "combo", "entry_text",
        "check_flag", "radio_choice", "scale_value", "spin_value", "progress_value", "listbox_index", "paned_sash",
        "precision", "display", "tree_selection"]

# What a frame can carry: JSON values with Tk-hostile texts, lists nested up to
# past the bench's own limit.
frame_scalars = st.one_of(tk_texts, st.integers(min_value=-(2**70), max_value=2**70),
                          st.floats(allow_nan=False, allow_infinity=False), st.booleans(), st.none())
frame_values = st.one_of(
    json_values, st.recursive(frame_scalars, lambda children: st.lists(children, max_size=4), max_leaves=12),
    st.builds(deep, st.integers(min_value=30, max_value=150), frame_scalars),
)


def _encode(body, escaped):
    text = json.dumps(body, ensure_ascii=escaped)
    return text.encode("utf-8", "surrogatepass")  # a lone surrogate unescaped: raw bytes no UTF-8 decoder takes


frames = st.one_of(
    st.builds(lambda body, escaped: _encode(body, escaped),
              st.fixed_dictionaries({"action": st.sampled_from(ACTIONS)}, optional={
                  "key": st.one_of(st.sampled_from(["1", "+", "=", "C", "\ud800"]), frame_values),
                  "keys": st.lists(st.one_of(st.sampled_from(["1", "2", "+"]), frame_values), max_size=4),
                  "method": st.sampled_from(["press", "merge_components", "reset_all", "snapshot", "\ud800"]),
                  "patches": st.lists(st.fixed_dictionaries({"id": frame_values, "value": frame_values}), max_size=3),
              }).flatmap(lambda body: st.dictionaries(st.sampled_from(KEYS), frame_values, max_size=4).map(
                  lambda extra: {**extra, **body})),
              st.booleans()),
    st.binary(max_size=40),
    st.sampled_from([b"[" * 5000 + b"]" * 5000, b'{"action": "press", "key": "\xed\xa0\x80"}', b"\xff\xfe",
                     b'{"action": "merge_components", "x": NaN}', b'{"action": "merge_components", "\\udc80": 1}']),
)


class Bench:
    """A windowed bench on a free port, spoken to over one connection."""

    def __init__(self):
        bin_dir = pathlib.Path(sys.executable).parent
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([bin_dir / "bench_launcher", "--port", "0"], stdout=subprocess.PIPE,
                                     stderr=self.err, text=True, env={**os.environ, "ZORNKIT_DEBUG": ""},
                                     preexec_fn=interruptible)
        line = ""
        while "listening" not in line:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("the bench did not start")
        import websocket

        self.ws = websocket.create_connection(line.split()[-1], timeout=30)

    def send(self, raw):
        import websocket

        self.ws.send(raw, opcode=websocket.ABNF.OPCODE_TEXT)

    def replies(self):
        """The frames the bench sent since the last call, waited for until one is a final reply."""
        got = []
        while True:
            text = self.ws.recv()
            got.append(text)
            body = json.loads(text, parse_constant=lambda name: (_ for _ in ()).throw(ValueError(name)))
            if not (isinstance(body, dict) and body.get("type") in ("heartbeat", "display_partial")):
                return got

    def stderr(self):
        self.err.seek(0)
        return self.err.read().decode("utf-8", "replace")

    def close(self):
        try:
            self.ws.close()
        finally:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def run_frames(n, seed, batch):
    sent = _generate(frames, n, seed)
    findings = []
    started = time.monotonic()
    bench = Bench()
    answered = 0
    try:
        for start in range(0, len(sent), batch):
            for raw in sent[start:start + batch]:
                bench.send(raw)
                try:
                    for text in bench.replies():
                        text.encode("utf-8")
                except (ValueError, UnicodeEncodeError) as error:
                    findings.append(f"frame {raw[:80]!r}: reply no strict JSON: {error}")
                answered += 1
            bench.send(json.dumps({"action": "press", "key": "1"}).encode())
            reply = json.loads(bench.replies()[-1])
            if reply.get("ok") is not True or bench.proc.poll() is not None:
                findings.append(f"after frame {start + batch}: the bench no longer answers a press: {reply}")
                break
    except Exception as error:  # a dropped connection or a bench that stopped
        findings.append(f"after {answered} frames: {type(error).__name__}: {error}")
    finally:
        bench.close()
    err = bench.stderr()
    # Errors the window's own callbacks report (tkinter prints them and goes on)
    # are counted, not findings; any other trace is.
    callback_errors = err.count("Exception in Tkinter callback")
    for word in ("Traceback", "X Error", "SystemError", "Fatal Python error"):
        if err.count(word) > (callback_errors if word == "Traceback" else 0):
            at = err.index(word)
            findings.append(f"bench stderr shows {word}: {err[at:at + 1500]}")
    return answered, time.monotonic() - started, findings, callback_errors


# ---- layouts ------------------------------------------------------------------------------

class Unusable(Exception):
    """An argument the run cannot use, told in one line with status 2."""


def _is_step(step) -> bool:
    if not (isinstance(step, list) and len(step) == 2):
        return False
    kind, value = step
    if kind == "merge":
        return isinstance(value, dict)
    return kind == "resize" and isinstance(value, list) and len(value) == 2 and all(
        type(side) is int and side > 0 for side in value)


def _saved_cases(path: pathlib.Path) -> list[tuple[str, dict]]:
    """The cases a layouts run wrote (NAME.json, beside NAME.spec.json), of a file or a folder."""
    if not path.exists():
        raise Unusable(f"--replay {path}: no such file or folder")
    files = sorted(path.glob("*.json")) if path.is_dir() else [path]
    cases = []
    for file in files:
        if file.name.endswith(".spec.json"):
            continue
        try:
            case = json.loads(file.read_text(encoding="utf-8"))
        except (OSError, UnicodeDecodeError, ValueError) as error:
            raise Unusable(f"--replay {file}: {getattr(error, 'strerror', None) or error}") from None
        if not (isinstance(case, dict) and isinstance(case.get("spec"), dict) and isinstance(case.get("steps"), list)
                and all(_is_step(step) for step in case["steps"]) and isinstance(case.get("valid", True), bool)):
            raise Unusable(f"--replay {file}: not a case of a layouts run (spec, steps, valid)")
        cases.append((file.stem, {"valid": True, **case}))
    if not cases:
        raise Unusable(f"--replay {path}: no case (NAME.json) in it")
    return cases


def _drawn_cases(seed: int):
    """(name, case) for ever: the cases of seed, seed + 1, ...; seedN is the case that N in
    the CI sample of tests/system/test_generated_layouts.py runs."""
    import layout_gen

    for at in itertools.count(seed):
        yield f"seed{at}", layout_gen.drawn_case(at)


def run_layouts(minutes, seed, jobs, out, python, replay):
    """Runs cases, `jobs` at a time, until `minutes` have passed (or every case of `replay`,
    a list of (name, case), ran); prints progress and each finding as it comes."""
    import concurrent.futures

    import layout_gen

    out = pathlib.Path(out)
    source = iter(replay) if replay is not None else _drawn_cases(seed)
    started = time.monotonic()
    deadline = started + minutes * 60
    outcomes, findings = {}, []
    told = started
    work = pathlib.Path(tempfile.mkdtemp(prefix="layouts-"))

    def one(name, case):
        told: list[str] = []
        with layout_gen.OwnDisplay() as display:
            outcome, finding = layout_gen.run_case(case, work / name, python, display.name, display.pid, told)
        if outcome == "ok" and told:  # lived through X errors: what the guard let through
            outcome, finding = "X errors told", " | ".join(told[:3])
        return name, case, outcome, finding

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        running = set()
        while True:
            while len(running) < jobs and (replay is not None or time.monotonic() < deadline):
                taken = next(source, None)
                if taken is None:
                    break
                running.add(pool.submit(one, *taken))
            if not running:
                break
            done, running = concurrent.futures.wait(running, return_when=concurrent.futures.FIRST_COMPLETED)
            for future in done:
                name, case, outcome, finding = future.result()
                outcomes[outcome] = outcomes.get(outcome, 0) + 1
                if outcome == "X errors told":
                    path = layout_gen.save_case(case, finding, out / "told", name)
                    print(f"  told: {path}: {finding}", flush=True)
                elif finding is not None:
                    path = layout_gen.save_case(case, finding, out, name)
                    findings.append(f"{path}: {finding}")
                    print(f"  finding: {findings[-1]}", flush=True)
            if time.monotonic() - told > 30:
                told = time.monotonic()
                shown = ", ".join(f"{k}: {v}" for k, v in sorted(outcomes.items()))
                print(f"layouts: {sum(outcomes.values())} cases in {told - started:.0f} s ({shown})", flush=True)
    return sum(outcomes.values()), time.monotonic() - started, outcomes, findings


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise Unusable(message)


def _check(args) -> None:
    """Refuses what the run cannot use; reads the cases to replay."""
    if args.kind in ("values", "frames") and args.count < 1:
        raise Unusable(f"{args.kind}: the number of cases must be at least 1, not {args.count}")
    if args.kind == "layouts" and args.replay is None and args.count < 1:
        raise Unusable(f"layouts: the number of minutes must be at least 1, not {args.count}")
    for name in ("jobs", "batch"):
        if getattr(args, name) < 1:
            raise Unusable(f"--{name} must be at least 1, not {getattr(args, name)}")
    if args.kind != "layouts":
        if args.replay is not None:
            raise Unusable("--replay: only layouts runs replay cases")
        return
    if shutil.which(args.python) is None:
        raise Unusable(f"--python {args.python}: no such program")
    if pathlib.Path(args.out).exists() and not pathlib.Path(args.out).is_dir():
        raise Unusable(f"--out {args.out}: not a folder")
    if args.replay is not None:
        args.replay = _saved_cases(pathlib.Path(args.replay))


def main(argv=None) -> int:
    try:
        return _run(argv)
    except Unusable as error:
        print(f"fuzz_gui: {error}", file=sys.stderr)
        return 2


def _run(argv) -> int:
    parser = _Parser(prog="fuzz_gui", description=__doc__.split("\n\n")[0])
    parser.add_argument("kind", choices=["values", "table", "frames", "layouts"])
    parser.add_argument("count", type=int, nargs="?", default=0)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--batch", type=int, default=50, help="frames between presses; cases per process")
    parser.add_argument("--out", default="layout-findings", help="layouts: folder for failing cases")
    parser.add_argument("--python", default=sys.executable, help="layouts: the interpreter whose bench runs")
    parser.add_argument("--replay", default=None, help="layouts: a case file or folder to run again")
    args = parser.parse_args(argv)
    _check(args)
    if not os.environ.get("DISPLAY"):
        raise Unusable("no display (set DISPLAY, e.g. run under xvfb-run)")
    if args.kind == "layouts":
        count, elapsed, outcomes, findings = run_layouts(args.count, args.seed, args.jobs, args.out, args.python,
                                                         args.replay)
        shown = ", ".join(f"{k}: {v}" for k, v in sorted(outcomes.items()))
        print(f"layouts: {count} cases in {elapsed:.0f} s ({shown}); findings: {len(findings)}")
        return 1 if findings else 0
    if args.kind in ("values", "table"):
        count, elapsed, outcomes, findings = run_values(args.count, args.seed, args.jobs, args.batch,
                                                        table=args.kind == "table")
        shown = ", ".join(f"{k}: {v}" for k, v in sorted(outcomes.items()))
        print(f"values: {count} cases in {elapsed:.0f} s ({shown}); findings: {len(findings)}")
    else:
        count, elapsed, findings, callback_errors = run_frames(args.count, args.seed, args.batch)
        print(f"frames: {count} frames in {elapsed:.0f} s (window callback errors: {callback_errors}); "
              f"findings: {len(findings)}")
    for finding in findings:
        print("  " + finding)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
