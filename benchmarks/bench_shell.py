"""The bench's window for a 20-page spec of 2,000 widget nodes (chrome blocks, navigation list,
page host with a scroll host per page, every page built eagerly), from the host's constructor
(`DiviReredODA(root, layout=..., engine=...)`: window settings, styles, icon, the whole shell)
to the window drawn (`update()`), against creating the same icon, frames, widgets, bindings and
geometry with tkinter directly and drawing them, alternating in one run. The start-up of the
whole process is bench_startup's.

Times are the CPU time of this process (the X server's work is not in them), which other
load on the machine changes far less than the time on the clock.

Needs a display: when DISPLAY is unset the script starts its own Xvfb.

    python benchmarks/bench_shell.py [--rounds N]
"""

from __future__ import annotations

import gc
import json
import os
import pathlib
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _support import display, rounds, verdict  # noqa: E402

TARGET, BAR = 1.2, 1.3
PAGES, ROWS, KEYS = 20, 10, "789456123"  # 20 pages * 10 rows * (1 frame + 9 leaves) = 2,000 nodes


def spec() -> dict:
    pages = []
    for p in range(PAGES):
        rows = []
        for r in range(ROWS):
            leaves = []
            for c, key in enumerate(KEYS):
                if c % 2:
                    leaves.append({"widget": "tk.Button", "key": key, "props": {"text": key, "width": 3},
                                   "layout": {"side": "left", "padx": 2}})
                else:
                    leaves.append({"widget": "tk.Label", "props": {"text": f"{p}.{r}.{c}", "width": 6},
                                   "layout": {"side": "left", "padx": 2}})
            rows.append({"widget": "tk.Frame", "layout": {"fill": "x", "pady": 1}, "children": leaves})
        pages.append({"id": f"p{p}", "title": f"页面 {p}", "sections": [{"id": "s", "title": "区", "widgets": rows}]})
    return {
        "title_bar": "基准",
        "chrome": {
            "header": {"title": "基准", "subtitle": "shell", "layout": {"fill": "x"}},
            "display_strip": {"layout": {"fill": "x"}},
            "toolbar": {"layout": {"side": "bottom", "fill": "x"},
                        "buttons": [{"key": k, "text": k} for k in "C=+-×"]},
            "main_paned": {"layout": {"fill": "both", "expand": True},
                           "nav_pane": {"listbox": {"layout": {"fill": "both", "expand": True}}}},
        },
        "pages": pages,
    }


def clear(root) -> None:
    for child in root.winfo_children():
        child.destroy()
    root.update()


def build_shell(root, layout):
    from zornkit.gui import DiviReredODA
    import zornkit.toolkit_driver as td

    engine = td.TkJsonEngine(layout)
    start = time.process_time()
    gui = DiviReredODA(root, layout=layout, engine=engine)
    root.update()
    elapsed = time.process_time() - start
    if gui._refresh_job is not None:
        root.after_cancel(gui._refresh_job)
    _last_host[:] = [gui]  # its named fonts live as long as the host
    return elapsed


_last_host: list = []


def build_direct(root, layout):
    """The same widgets with the same options, parents, variables, bindings and geometry, created
    with tkinter by hand (the host's named fonts and the flat theme's colours), in the shell's order."""
    import tkinter as tk
    from tkinter import font as tkfont
    from tkinter import ttk

    font_btn, font_sec = tkfont.nametofont("ZornButton"), tkfont.nametofont("ZornSection")
    font_expr, font_display = tkfont.nametofont("ZornExpression"), tkfont.nametofont("ZornDisplay")
    key_style = dict(bg="#fcfcfc", fg="#111111", activebackground="#c4c4c4", activeforeground="#111111", bd=0,
                     highlightthickness=0, padx=0, relief="flat", font=font_btn)
    by_id, comp_vars = {}, {}

    def tracer(var):
        def on_write(*_):
            var.get()
        return on_write
    import zornkit.stock_emblem as stock_emblem

    icon_path = str(stock_emblem.default_window_icon_png_path())
    start = time.process_time()
    root.title("Zorn")
    icon = tk.PhotoImage(master=root, file=icon_path)
    root.iconphoto(True, icon)
    # The unmapped widgets the shell keeps Tk's default font and colours loaded with.
    keep = tk.Frame(root, name="zorn_tk_defaults")
    for kind in (tk.Label, tk.Entry, tk.Text):
        kind(keep)
    expression = tk.StringVar(value="")
    display = tk.StringVar(value="0")
    menubar = tk.Menu(root)
    root.config(menu=menubar)
    for label, entry in (("菜单（根）", "演示：写入菜单记录"), ("帮助", "关于（消息框）")):
        sub = tk.Menu(menubar, tearoff=False)
        menubar.add_cascade(label=label, menu=sub)
        sub.add_command(label=entry, command=lambda: None)
    header = tk.Frame(root, bg="#f0f0f0")
    header.pack(fill="x")
    outer = tk.Frame(header, bg="#f0f0f0")
    outer.pack(fill="both", expand=True)
    row = tk.Frame(outer, bg="#f0f0f0")
    row.pack(side="top", fill="x", expand=True)
    group = tk.Frame(row, bg="#f0f0f0")
    group.pack(side="left", padx=20)
    tk.Label(group, text="基准", font=("微软雅黑", 18, "bold"), fg="#111111", bg="#f0f0f0").pack(side="left")
    tk.Label(group, text="shell", font=("微软雅黑", 9), fg="#555555", bg="#f0f0f0").pack(side="left", padx=10)
    strip_block = tk.Frame(root, bg="#f0f0f0")
    strip_block.pack(fill="x")
    strip = tk.Frame(strip_block, bg="#ffffff")
    strip.pack(fill="both", expand=True)
    tk.Label(strip, textvariable=expression, bg="#ffffff", fg="#666666", font=font_expr).pack(
        anchor="e", padx=16, pady=(8, 0))
    tk.Label(strip, textvariable=display, bg="#ffffff", fg="#111111", font=font_display).pack(
        anchor="e", padx=16, pady=(0, 12))
    toolbar = tk.Frame(root, bg="#f0f0f0")
    toolbar.pack(side="bottom", fill="x")
    for key in "C=+-×":
        tk.Button(toolbar, text=key, command=lambda k=key: None, **key_style).pack(side="left", padx=2, pady=2)
    paned = tk.PanedWindow(root, orient="horizontal", sashrelief="raised", bg="#f0f0f0")
    paned.pack(fill="both", expand=True)
    host = tk.Frame(paned, bg="#f0f0f0")
    nav = tk.Frame(paned, bg="#f0f0f0")
    tk.Label(nav, text="", bg="#f0f0f0", fg="#555555", font=font_sec).pack()
    listbox = tk.Listbox(nav, width=28, height=24, exportselection=False, bg="#fafafa", fg="#111111", font=font_btn,
                         selectbackground="#e94560", selectforeground="#ffffff")
    for page in layout["pages"]:
        listbox.insert("end", page["title"])
    listbox.pack(fill="both", expand=True)
    listbox.bind("<<ListboxSelect>>", lambda e: None)
    paned.add(nav, minsize=170)
    paned.add(host, minsize=420)
    wraps = {}
    for page in layout["pages"]:
        wrap = tk.Frame(host, bg="#f0f0f0")
        canvas = tk.Canvas(wrap, highlightthickness=0, bg="#f0f0f0")
        bar = ttk.Scrollbar(wrap, orient="vertical", command=canvas.yview)
        canvas.configure(yscrollcommand=bar.set)
        inner = tk.Frame(canvas, bg="#f0f0f0")
        inner.bind("<Configure>", lambda e, c=canvas: c.configure(scrollregion=c.bbox("all")))
        item = canvas.create_window(0, 0, window=inner, anchor="nw", width=canvas.winfo_reqwidth())
        canvas.bind("<Configure>", lambda e, c=canvas, i=item: c.itemconfigure(i, width=e.width))
        canvas.bind("<MouseWheel>", lambda e, c=canvas: c.yview_scroll(int(-e.delta / 120), "units"))
        canvas.pack(side="left", fill="both", expand=True)
        bar.pack(side="right", fill="y")
        for section in page["sections"]:
            frame = tk.LabelFrame(inner, text=section["title"], bg="#f0f0f0", fg="#555555", font=font_sec)
            frame.pack(fill="x", padx=8, pady=4)
            for node in section["widgets"]:
                row = tk.Frame(frame, bg="#f0f0f0")
                row.pack(fill="x", pady=1)
                for leaf in node["children"]:
                    if leaf["widget"] == "tk.Button":
                        w = tk.Button(row, command=lambda k=leaf["key"]: None, **leaf["props"], **key_style)
                    elif leaf["widget"] == "tk.Entry":  # a variable held twice under its key, a write trace
                        var = tk.StringVar(row, value="")
                        w = tk.Entry(row, textvariable=var, width=leaf["props"]["width"], font=font_btn,
                                     bg="#f0f0f0", fg="#111111", insertbackground="#111111", relief="flat")
                        comp_vars.setdefault(leaf["component_key"], []).extend((var, var))
                        var.trace_add(("write", "unset"), tracer(var))
                        w._var = var
                    else:
                        w = tk.Label(row, bg="#f0f0f0", fg="#111111", font=font_btn, **leaf["props"])
                    w.pack(side="left", padx=2)
                    if "id" in leaf:
                        by_id[leaf["id"]] = w
        wraps[page["id"]] = wrap
    listbox.bind("<MouseWheel>", lambda e: None)
    wraps["p0"].pack(fill="both", expand=True)
    listbox.selection_clear(0, "end")
    listbox.selection_set(0)
    listbox.activate(0)
    root.update()
    elapsed = time.process_time() - start
    root._bench_icon = icon
    root._bench_widgets = by_id, comp_vars
    return elapsed


def realistic_shell(runs: int = 3) -> tuple[list[float], int]:
    """Seconds to build the shell of the loader benchmark's spec (composites, templates, repeat rows)."""
    import tkinter as tk

    import zornkit.spec_setup as spec_setup
    from bench_loader import write_files

    with tempfile.TemporaryDirectory() as tmp:
        layout = spec_setup.init_layout(str(write_files(pathlib.Path(tmp))))
    times = []
    for _ in range(runs):
        root = tk.Tk()
        root.geometry("1000x700")
        times.append(build_shell(root, layout))
        root.update()
        root.destroy()
    return times, len(layout["pages"])


def main() -> int:
    n_rounds = rounds("bench_shell", __doc__, 7)
    with display("bench_shell"):
        import tkinter as tk

        import zornkit.spec_setup as spec_setup

        layout_doc = spec()
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "screen_spec.json")
            with open(path, "w", encoding="utf-8") as fh:
                json.dump(layout_doc, fh, ensure_ascii=False)
            layout = spec_setup.init_layout(path)
        root = tk.Tk()
        root.geometry("1000x700")
        build_shell(root, layout)  # warm-up: imports and Tk's first fonts
        clear(root)
        build_direct(root, layout)
        clear(root)
        ratios, shell_times, direct_times = [], [], []
        gc.disable()
        for _ in range(n_rounds):
            shell = build_shell(root, layout)
            clear(root)
            direct = build_direct(root, layout)
            clear(root)
            gc.collect()
            shell_times.append(shell)
            direct_times.append(direct)
            ratios.append(shell / direct)
        gc.enable()
        root.destroy()
        ratio = statistics.median(ratios)
        print(f"bench_shell: host constructor to drawn window, {PAGES} pages / {PAGES * ROWS * (1 + len(KEYS))} "
              f"nodes {statistics.median(shell_times) * 1e3:.1f} ms, tkinter directly "
              f"{statistics.median(direct_times) * 1e3:.1f} ms; median ratio {ratio:.2f} "
              f"(target {TARGET}, bar {BAR}): {verdict(ratio, TARGET, BAR)}")
        realistic = realistic_shell()
        print(f"bench_shell: host constructor to drawn window for bench_loader's realistic spec ({realistic[1]} pages, every page built "
              f"and the start page shown): median {statistics.median(realistic[0]) * 1e3:.1f} ms, reported")
    return 1 if ratio > BAR else 0


if __name__ == "__main__":
    sys.exit(main())
