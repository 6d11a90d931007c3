"""Generated layouts run on the real windowed bench, each in a process of its own.

A case is a screen spec (pages of nested frames, label frames, notebooks, paned
windows and scrolling canvases laid out by pack, grid and place, with spans,
sticky sides, relative sizes, pads, wide labels and tab paddings; rows, columns,
pages and scroll canvases whose sizes add up to exactly 65,536 px or a multiple,
where X's 16-bit sizes wrap to 0; wide tree columns; a chrome that shows the
main paned window, packed, placed or gridded, with a wide navigation list,
header and window) and the changes made to it once it is up: bound label texts
that grow through `merge_components` over /ws, a switch of page, and resizes of
the window from another X client, past the limits and back. `run_case` starts
the bench on the spec and checks that its page is shown (it and the frames that
hold the generated widgets mapped: X never sees a page that is not), that it
stays alive, answers a ping, keeps every mapped widget within the size limits, is
idle again within 5 s of the last change and ends on Ctrl-C with status 130
within 1 s. A spec drawn invalid on purpose is refused in one line with a
non-zero status instead.

Used by tests/system/test_generated_layouts.py (a fixed sample) and by
`tests/gui_fuzz.py layouts MINUTES` (as long as asked for).
"""

from __future__ import annotations

import contextlib
import json
import os
import pathlib
import signal
import subprocess
import sys
import time
import warnings

from hypothesis import HealthCheck, Phase, given, seed, settings
from hypothesis import strategies as st

from processes import WindowedBench, bench_argv, not_shown, outside_resize

# How long the bench may take to listen, and what counts as idle again.
START_SECONDS = 30.0
IDLE_WITHIN_SECONDS = 5.0
IDLE_WINDOW_SECONDS = 0.5
IDLE_CPU_SHARE = 0.5
CTRL_C_SECONDS = 1.0
# Past this the bench is taken as ignoring Ctrl-C and killed.
CTRL_C_GIVE_UP_SECONDS = 15.0
# What a bench says as it dies or breaks. The X error net's own lines ("zornkit: X refused
# ...") are not among them: the bench told the error and went on.
STDERR_ALARMS = ("Traceback", "X Error of failed request", "Fatal Python error", "SystemError",
                 "Segmentation fault")
NET_LINE = "zornkit: X "

# ---- drawing ---------------------------------------------------------------------------------

# Sizes from the everyday to past what X draws (32,767) and past its 16-bit field (65,535).
pixels = st.one_of(st.integers(0, 40), st.sampled_from([200, 1000, 15100, 29999, 30001, 32767, 33000, 65536]))
pads = st.one_of(st.integers(0, 12), st.sampled_from([100, 5000, 16000, 40000]))
rel_sizes = st.one_of(st.sampled_from([0.25, 0.5, 1.0]), st.floats(0.0, 2.0), st.sampled_from([100, 327.68, 1000]))
texts = st.one_of(
    st.text(alphabet="0aW長 ", max_size=12),
    st.builds(lambda ch, n: ch * n, st.sampled_from(["0", "長", "W"]), st.sampled_from([40, 200, 1000])),
)
label_widths = st.one_of(st.integers(0, 30), st.sampled_from([100, 1000, 5000]))
STICKIES = ["", "n", "ew", "ns", "nsew", "w", "se"]


def _pads(draw, layout: dict) -> None:
    for key in ("padx", "pady", "ipadx", "ipady"):
        if draw(st.integers(0, 5)) == 0:
            layout[key] = draw(pads)


def _layout(draw, manager: str, at: int) -> dict:
    """The layout of the `at`-th child of a container whose children are laid out by `manager`."""
    if manager == "place" or draw(st.integers(0, 7)) == 0:  # a placed child beside packed or gridded ones
        layout = {"manager": "place", "x": draw(st.integers(0, 50)), "y": draw(st.integers(0, 50))}
        for absolute, relative in (("width", "relwidth"), ("height", "relheight")):
            kind = draw(st.integers(0, 2))
            if kind == 1:
                layout[absolute] = draw(pixels)
            elif kind == 2:
                layout[relative] = draw(rel_sizes)
        if draw(st.booleans()):
            layout["anchor"] = draw(st.sampled_from(["nw", "center", "se"]))
        return layout
    if manager == "grid":
        layout = {"manager": "grid", "row": draw(st.integers(0, 3)), "column": at}
        if draw(st.integers(0, 3)) == 0:
            layout["columnspan"] = draw(st.sampled_from([2, 5, 40]))
        if draw(st.integers(0, 4)) == 0:
            layout["rowspan"] = draw(st.sampled_from([2, 40]))
        layout["sticky"] = draw(st.sampled_from(STICKIES))
    else:
        layout = {"side": draw(st.sampled_from(["top", "left", "bottom", "right"]))}
        if draw(st.booleans()):
            layout["fill"] = draw(st.sampled_from(["x", "y", "both", "none"]))
            layout["expand"] = draw(st.booleans())
    _pads(draw, layout)
    return layout


class Draw:
    """What one case draws beyond the tree: its bound keys, for the later merges."""

    def __init__(self, draw):
        self.draw = draw
        self.bound: list[str] = []
        self.widgets = 0

    def label(self) -> dict:
        draw = self.draw
        props = {"text": draw(texts)}
        if draw(st.booleans()):
            props["width"] = draw(label_widths)
        node = {"widget": draw(st.sampled_from(["tk.Label", "tk.Label", "ttk.Label", "tk.Button"])), "props": props}
        if node["widget"] != "tk.Button" and draw(st.integers(0, 2)) == 0:
            key = f"g{len(self.bound)}"
            self.bound.append(key)
            node["component_key"] = key
        return node

    def children(self, depth: int) -> tuple[list[dict], str]:
        """Children of one container and the manager they share."""
        draw = self.draw
        manager = draw(st.sampled_from(["pack", "grid", "place"]))
        nodes = []
        for at in range(draw(st.integers(0 if depth else 1, 6))):
            node = self.node(depth + 1, packed=manager == "pack")
            node["layout"] = _layout(draw, manager, at)
            nodes.append(node)
        return nodes, manager

    def node(self, depth: int, packed: bool) -> dict:
        """A node for a container whose children are `packed` (else gridded or placed): a drawing
        canvas packs its button beside it and a themed paned window packs itself, and Tk
        takes no packed widget beside gridded ones."""
        draw = self.draw
        self.widgets += 1
        if depth >= 4 or self.widgets > 40:
            return self.label()
        kind = draw(st.sampled_from(["label", "label", "frame", "frame", "labelframe", "notebook", "paned",
                                     "scroll", "many", "sum", "tree"] + (["canvas", "ttk_paned"] if packed else [])))
        if kind == "label":
            return self.label()
        if kind == "sum":
            return self.summing()
        if kind == "tree":
            return self.tree()
        if kind == "many":  # a row or column of wide labels, as many as a grid cell line can take
            count = draw(st.integers(2, 40))
            grid = draw(st.booleans())
            width = draw(st.sampled_from([10, 100, 200]))
            return {"widget": "tk.Frame", "children": [
                {"widget": "tk.Label", "props": {"text": "0", "width": width},
                 "layout": {"manager": "grid", "row": 0, "column": i} if grid else {"side": "left"}}
                for i in range(count)]}
        if kind == "canvas":
            return {"widget": "layout.canvas_draw", "props": {"canvas_width": draw(pixels),
                                                               "canvas_height": draw(pixels)}}
        if kind == "notebook":
            tabs = []
            for t in range(draw(st.integers(1, 4))):
                tab = {"title": draw(st.sampled_from(["t", "長" * 40, "tab"])) + str(t),
                       "widgets": self.children(depth)[0]}
                if draw(st.integers(0, 3)) == 0:
                    tab["padding"] = draw(pads)
                tabs.append(tab)
            return {"widget": "ttk.Notebook", "props": {"tabs": tabs}}
        if kind in ("paned", "ttk_paned"):
            panes = [{"widget": "tk.Frame", "children": self.children(depth)[0]}
                     for _ in range(draw(st.integers(1, 3)))]
            return {"widget": f"layout.{kind}", "children": panes}
        children, _ = self.children(depth)
        if kind == "scroll":
            return {"widget": "layout.scroll_canvas", "children": children}
        node = {"widget": "tk.LabelFrame" if kind == "labelframe" else "tk.Frame", "children": children}
        props = {"text": "L"} if kind == "labelframe" else {}
        for key in ("width", "height"):
            if draw(st.integers(0, 3)) == 0:
                props[key] = draw(pixels)
        if props:
            node["props"] = props
        return node


    def summing(self) -> dict:
        """A frame of canvases in one row or column whose sizes add up to exactly 65,536 px or a
        multiple (X reads 65,536 as 0), gridded or packed, with a label stretched across them."""
        draw = self.draw
        parts = draw(st.sampled_from(SUMS))
        across = draw(st.booleans())  # a row, else a column
        grid = draw(st.booleans())
        children = []
        for at, size in enumerate(parts):
            props = {"width": size if across else 20, "height": 20 if across else size,
                     "highlightthickness": 0, "bd": 0}
            layout = ({"manager": "grid", "row": 1 if across else at, "column": at if across else 1} if grid
                      else {"side": "left" if across else "top"})
            children.append({"widget": "tk.Canvas", "props": props, "layout": layout})
        if grid and draw(st.booleans()):  # the span case: a label across every cell
            span = ({"row": 0, "column": 0, "columnspan": len(parts), "sticky": "ew"} if across
                    else {"row": 0, "column": 0, "rowspan": len(parts), "sticky": "ns"})
            children.insert(0, {"widget": "tk.Label", "props": {"text": "x"}, "layout": {"manager": "grid", **span}})
        return {"widget": draw(st.sampled_from(["tk.Frame", "ttk.Frame"])), "children": children}

    def tree(self) -> dict:
        """A tree view whose columns (or tree column) are wider than X draws, together or alone."""
        draw = self.draw
        props = {"height": draw(st.sampled_from([3, 12, 2000]))}
        if draw(st.booleans()):
            props["columns"] = [{"id": f"c{at}", "width": draw(st.sampled_from(TREE_WIDTHS))}
                                for at in range(draw(st.integers(1, 4)))]
        else:
            props["tree_width"] = draw(st.sampled_from(TREE_WIDTHS))
        return {"widget": "ttk.Treeview", "props": props}


# Sizes that add up to 65,536 px (or twice that), and to a little less than it, as a page's
# frames and pads would fill the rest.
SUMS = [[30000, 30000, 5536], [32768, 32768], [20000, 20000, 20000, 5536], [65536], [30000] * 4 + [11072],
        [30000, 30000, 5500], [30000, 30000, 5524]]
TREE_WIDTHS = [120, 5000, 20000, 32768, 65536]
# Font sizes in each integer form Tcl reads (0o1750, 0x3e8 and 0b1111101000 are 1000).
FONT_SIZES = ["12", "1000", "0o1750", "0x3e8", "0b1111101000", "-1000", "+1000", " 1000"]
WIDE_TEXTS = ["Zorn", "長" * 200, "W" * 2000]


def _chrome(draw) -> dict:
    """A chrome that shows the main paned window: packed into the window (as the bundled spec
    does), placed over it, or gridded (the packed blocks then hidden: Tk takes no grid beside
    pack); with a wide, placed or packed navigation list, or custom navigation, and a header
    of wide texts and fonts."""
    how = draw(st.sampled_from(["pack", "pack", "place", "grid"]))
    layout = {"pack": {"fill": "both", "expand": True},
              "place": {"manager": "place", "x": 0, "y": 0, "relwidth": 1, "relheight": 1},
              "grid": {"manager": "grid", "row": 0, "column": 0, "sticky": "nsew"}}[how]
    paned = {"layout": layout}
    if draw(st.integers(0, 3)) == 0:
        paned["orient"] = "vertical"
    nav = draw(st.sampled_from(["list", "list", "hidden", "widgets", "default"]))
    if nav == "list":
        listbox = {"props": {key: draw(st.sampled_from([10, 28, 200, 6000, 40000]))
                             for key in ("width", "height") if draw(st.booleans())}}
        where = draw(st.sampled_from(["place", "pack", "none"]))
        if where == "place":
            listbox["layout"] = {"manager": "place", "x": 0, "y": 20, **(
                {"relwidth": 1, "relheight": 1} if draw(st.booleans()) else {})}
        elif where == "pack":
            listbox["layout"] = {"fill": "both", "expand": True}
        if draw(st.booleans()):
            listbox["props"]["font"] = "Helvetica " + draw(st.sampled_from(FONT_SIZES))
        paned["nav_pane"] = {"listbox": listbox, "caption": {"props": {"text": draw(st.sampled_from(WIDE_TEXTS))}}}
    elif nav == "hidden":
        paned["nav_pane"] = {"visible": False}
    elif nav == "widgets":
        paned["nav_pane"] = {"widgets": [{"widget": "tk.Label", "props": {"text": draw(st.sampled_from(WIDE_TEXTS))},
                                          "layout": {"fill": "x"}}]}
    chrome = {"main_paned": paned}
    if how == "grid":
        chrome.update({name: {"visible": False} for name in ("header", "display_strip", "toolbar")})
    elif draw(st.booleans()):
        chrome["header"] = {"title": draw(st.sampled_from(WIDE_TEXTS)),
                            "title_font": "Helvetica " + draw(st.sampled_from(FONT_SIZES))}
    return chrome


def _window(draw) -> dict:
    """The size the window opens with: everyday, or with the menu bar adding up to 65,536."""
    if draw(st.integers(0, 4)):
        return {"size": [880, 600]}
    return {"size": [880, draw(st.sampled_from([65536 - bar for bar in (0, 20, 22, 24, 26, 28, 30)] + [131072]))]}


# Resizes from outside: past the limits (and a wrap of X's 16-bit size), then back.
PAST = [[8000, 8000], [30000, 800], [32000, 800], [40000, 800], [880, 33000], [65535, 65535], [1, 480]]
BACK = [[880, 600], [1200, 900]]


# Ways a drawn spec is made invalid on purpose; the bench may refuse it in one line.
def _spoil(draw, spec: dict) -> None:
    widgets = spec["pages"][0]["sections"][0]["widgets"]
    how = draw(st.sampled_from(["sticky", "anchor", "mixed", "tabs"]))
    if how == "sticky":
        widgets.append({"widget": "tk.Label", "layout": {"manager": "grid", "row": 0, "column": 9, "sticky": "up"}})
    elif how == "anchor":  # (an unknown side is read as "top")
        widgets.append({"widget": "tk.Label", "layout": {"side": "top", "anchor": "middle"}})
    elif how == "mixed":  # pack and grid in one master
        widgets += [{"widget": "tk.Label", "layout": {"side": "top"}},
                    {"widget": "tk.Label", "layout": {"manager": "grid", "row": 0, "column": 0}}]
    else:
        widgets.append({"widget": "ttk.Notebook", "props": {"tabs": [{"title": "t", "padding": "wide"}]}})


@st.composite
def cases(draw) -> dict:
    """One case: {"spec", "steps", "valid"}; steps are ["merge", {key: value}] and ["resize", [w, h]].
    A spoiled spec (not "valid") is refused at start; a valid one is served."""
    d = Draw(draw)
    pages = []
    for p in range(draw(st.integers(1, 2))):
        widgets, _ = d.children(0)
        pages.append({"id": f"p{p}", "title": f"p{p}", "sections": [{"id": f"s{p}", "title": "S",
                                                                      "widgets": widgets}]})
    spec = {"pages": pages, "chrome": _chrome(draw), "window": _window(draw)}
    if draw(st.integers(0, 2)) == 0:
        tab = {"padding": [draw(pads), draw(st.integers(0, 20))]}
        spec["ttk_styles"] = {"configure": {"TNotebook.Tab": tab}}
    steps = []
    for _ in range(draw(st.integers(0, 3))):
        kind = draw(st.sampled_from(["merge", "merge", "page", "resize"]))
        if kind == "merge" and d.bound:
            keys = draw(st.lists(st.sampled_from(d.bound), min_size=1, max_size=len(d.bound), unique=True))
            steps.append(["merge", {key: draw(texts) for key in keys}])
        elif kind == "page" and len(pages) > 1:
            steps.append(["merge", {"ui_page": draw(st.sampled_from([p["id"] for p in pages]))}])
        elif kind == "resize":
            steps.append(["resize", draw(st.sampled_from(PAST))])
            if draw(st.integers(0, 3)):
                steps.append(["resize", draw(st.sampled_from(BACK))])
    valid = draw(st.integers(0, 9)) != 4  # a middle value: hypothesis draws the ends more often
    if not valid:
        _spoil(draw, spec)
    return {"spec": spec, "steps": steps, "valid": valid}


def draw_cases(count: int, seed_value: int) -> list[dict]:
    """`count` cases drawn under the seed, the same ones at every call."""
    drawn: list[dict] = []

    @seed(seed_value)
    @settings(max_examples=count, deadline=None, database=None, phases=[Phase.generate],
              suppress_health_check=list(HealthCheck))
    @given(cases())
    def collect(case):
        drawn.append(case)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        collect()
    return drawn


def drawn_case(seed_value: int) -> dict:
    """The case of a seed: the second one drawn under it (the first is the simplest case, the
    same under every seed; the ones after it vary the one before)."""
    return draw_cases(2, seed_value)[1]


# ---- running ---------------------------------------------------------------------------------

# Resizes a window from a client of its own, as a window manager or a user's tool would: the
# window that holds it on the screen (the child of the root window that contains it; Tk's
# wrapper where no window manager reparents it).
class OwnDisplay:
    """An X server of a case's own (Xvfb), so that what one case draws never holds up another's;
    `name` is its display, `pid` its process."""

    def __enter__(self) -> OwnDisplay:
        read, write = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24",
                                      "-nolisten", "tcp"], pass_fds=(write,), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(write)
        number = b""
        try:
            while not number.endswith(b"\n"):
                chunk = os.read(read, 16)
                if not chunk:
                    raise RuntimeError("Xvfb did not start")
                number += chunk
        finally:
            os.close(read)
        self.name, self.pid = f":{int(number)}", self.proc.pid
        return self

    def __exit__(self, *exc) -> None:
        self.proc.terminate()
        self.proc.wait()


def _window_id(bench: WindowedBench) -> str | None:
    for line in bench.out:
        if line.startswith("bench window shown") and "(window " in line:
            return line.rsplit("(window ", 1)[1].rstrip(")\n")
    return None


def _idle(bench: WindowedBench, since: float) -> float | None:
    """None once a window of IDLE_WINDOW_SECONDS used less than IDLE_CPU_SHARE of a core within
    IDLE_WITHIN_SECONDS of `since`; else the share of the last window."""
    share = 0.0
    while True:
        before, at = bench.cpu_seconds(), time.monotonic()
        time.sleep(IDLE_WINDOW_SECONDS)
        share = (bench.cpu_seconds() - before) / (time.monotonic() - at)
        if share < IDLE_CPU_SHARE:
            return None
        if time.monotonic() - since > IDLE_WITHIN_SECONDS:
            return share


def _cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def _stuck_state(bench: WindowedBench, server: int | None) -> str:
    """What a bench that never listened is doing: its share of a core, and that of its X server
    (pid `server`) when known: one waiting on a busy server is not the one spinning."""
    shares = []
    for pid in (bench.proc.pid, server):
        try:
            shares.append((pid, _cpu_seconds(pid)) if pid else None)
        except OSError:
            shares.append(None)
    time.sleep(IDLE_WINDOW_SECONDS)
    told = []
    for who, share in zip(("bench", "X server"), shares):
        try:
            if share is not None:
                told.append(f"{who} at {(_cpu_seconds(share[0]) - share[1]) / IDLE_WINDOW_SECONDS:.0%} of a core")
        except OSError:
            pass
    return ", ".join(told)


def _ctrl_c(bench: WindowedBench) -> str | None:
    """Ctrl-C to a running bench: what was wrong with how it ended, or None."""
    started = time.monotonic()
    status, _ = bench.stop(CTRL_C_GIVE_UP_SECONDS)  # killed past that
    took = time.monotonic() - started
    if status == -signal.SIGKILL:
        return f"Ctrl-C ignored for {CTRL_C_GIVE_UP_SECONDS:.0f} s"
    if status != 130:
        return f"Ctrl-C ended it with status {status}"
    if took > CTRL_C_SECONDS:
        return f"Ctrl-C took {took:.2f} s"
    return None


def _request(bench: WindowedBench, body: dict) -> str | None:
    try:
        reply = bench.request(body, timeout=30)
    except Exception as error:  # noqa: BLE001 - a bench that stopped answering is the finding
        return f"no reply to {body.get('action')}: {type(error).__name__}: {error}"
    return None if reply.get("ok") is True else f"{body.get('action')} answered {str(reply)[:200]}"


def _shown_problem(bench: WindowedBench, when: str) -> str | None:
    """Whether the page is shown and what is mapped is within the size limits (tk_glue.h); the problem if not."""
    told = bench.shown()
    if (problem := not_shown(told)) is not None:
        return f"{when}: {problem}"
    if told["past"]:
        return f"{when}: mapped past the size limits: {', '.join(told['past'][:5])}"
    return None


def _check_running(bench: WindowedBench, steps: list, display: str | None) -> str | None:
    if (problem := _request(bench, {"action": "ping"})) is not None:
        return problem
    if (problem := _shown_problem(bench, "at start")) is not None:
        return problem
    last = time.monotonic()
    for kind, value in steps:
        if kind == "merge":
            problem = _request(bench, {"action": "merge_components", **value})
        else:
            window = _window_id(bench)
            problem = None if window is None else _resize_problem(window, *value, display)
        if problem is not None:
            return problem
        last = time.monotonic()
    if (share := _idle(bench, last)) is not None:
        return f"busy: {share:.0%} of a core {IDLE_WITHIN_SECONDS:.0f} s after the last change"
    if bench.proc.poll() is not None:
        return f"ended on its own with status {bench.proc.returncode}"
    if (problem := _request(bench, {"action": "ping"})) is not None:
        return problem
    # A window left past the limits, or squeezed to a pixel, shows what it can of its page.
    resized = [value for kind, value in steps if kind == "resize"]
    if steps and (not resized or resized[-1] in BACK):
        return _shown_problem(bench, "after the last change")
    return None


def _resize_problem(window: str, width: int, height: int, display: str | None) -> str | None:
    try:
        outside_resize(window, width, height, display)
    except (subprocess.SubprocessError, OSError) as error:
        return f"could not resize the window: {error}"
    return None


def _spoken(err: str) -> str | None:
    alarm = next((word for word in STDERR_ALARMS if word in err), None)
    if alarm is None:
        return None
    at = err.index(alarm)
    return f"stderr shows {alarm}: " + " | ".join(err[at:at + 600].splitlines())


def run_case(case: dict, folder: pathlib.Path, python: str = sys.executable, display: str | None = None,
             x_server: int | None = None, told: list[str] | None = None) -> tuple[str, str | None]:
    """Runs one case on a bench of `python` (on `display`, else $DISPLAY, whose server's pid is
    `x_server` when known); (outcome, finding). The outcome is "ok", "refused" (an invalid spec
    told in one line) or "finding" (a served spoiled spec among them). The lines of the X error
    net, which tell an error the bench lived through, are added to `told`."""
    folder.mkdir(parents=True, exist_ok=True)
    spec_path = folder / "screen_spec.json"
    spec_path.write_text(json.dumps(case["spec"], ensure_ascii=False), encoding="utf-8")
    argv = bench_argv(spec_path, python)
    with WindowedBench(spec_path, timeout=START_SECONDS, argv=argv, display=display) as bench:
        if bench.url is None:
            if "" in bench.out and "" in bench.err:  # its output closed: it is ending
                with contextlib.suppress(subprocess.TimeoutExpired):
                    bench.proc.wait(30)
            if bench.proc.poll() is None:  # neither listening nor ended
                state = _stuck_state(bench, x_server)
                problem = _ctrl_c(bench)
                return "finding", f"never listened within {START_SECONDS:.0f} s ({state}); {problem or 'Ctrl-C ok'}"
            status, err = bench.stop()
            # Its one line, after what the bench says of the sizes it took in (the window's).
            *notes, last = err.splitlines() or [""]
            one_line = last.startswith("bench_launcher: ") and all(note.startswith("zornkit: ") for note in notes)
            if status > 0 and one_line and not case["valid"]:
                return "refused", None
            return "finding", f"ended before listening with status {status}: {_spoken(err) or err[-600:]}"
        problem = _check_running(bench, case["steps"], display)
        if not case["valid"]:
            problem = "; ".join(filter(None, ("a spec spoiled on purpose was served", problem)))
        ending = _ctrl_c(bench) if bench.proc.poll() is None else None
        _, err = bench.stop()
    if told is not None:
        told += [line for line in err.splitlines() if line.startswith(NET_LINE)]
    found = [text for text in (problem, ending, _spoken(err)) if text]
    return ("finding", "; ".join(found)) if found else ("ok", None)


def save_case(case: dict, finding: str, folder: pathlib.Path, name: str) -> pathlib.Path:
    """Writes the case (spec, steps, what was found) and its spec alone, to be replayed."""
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / f"{name}.json"
    path.write_text(json.dumps({**case, "finding": finding}, ensure_ascii=False, indent=1), encoding="utf-8")
    (folder / f"{name}.spec.json").write_text(json.dumps(case["spec"], ensure_ascii=False), encoding="utf-8")
    return path
