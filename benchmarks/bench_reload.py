"""1,000 reloads of an each_visit page of about 150 nodes of mixed kinds through
screen_lifecycle.reload_page_widgets, against destroying the page's widgets and building
them again directly with the host's page builder (no registry work), alternating in one
run: prints the median ratio with its target and bar and checks that the host's registries
keep their size. Then the memory: 1,000 more reloads, of which the first 100 warm up, may
make the process's resident memory grow by at most 1 MB; the same number of direct
rebuilds, measured the same way, is printed beside it (Tk 8.6 keeps some memory for every
paned window and label it makes, and each direct rebuild makes a host of its own).

Times are the CPU time of this process (the X server's work is not in them), which other
load on the machine changes far less than the time on the clock.

Needs a display: when DISPLAY is unset the script starts its own Xvfb.

    python benchmarks/bench_reload.py [--reloads N]
"""

from __future__ import annotations

import argparse
import gc
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from _support import Engine, display, verdict  # noqa: E402

TARGET, BAR = 1.1, 1.2
RSS_BAR_KB = 1024
WARMUP = 100


def rss_kb() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def widgets():
    """About 150 nodes: rows of bound entries, check buttons, labels, radio groups, scales and
    comboboxes, with text widgets, list boxes, a tree and a paned window."""
    out = []
    for i in range(12):
        out.append({"widget": "tk.Frame", "id": f"row{i}", "children": [
            {"widget": "tk.Entry", "id": f"e{i}", "component_key": f"k{i}", "layout": {"side": "left"}},
            {"widget": "tk.Checkbutton", "component_key": f"c{i}", "layout": {"side": "left"}},
            {"widget": "tk.Label", "component_key": f"l{i}", "layout": {"side": "left"}},
            {"widget": "tk.Radiobutton", "props": {"group_key": f"r{i}", "value": "a", "text": "a"}},
            {"widget": "tk.Radiobutton", "props": {"group_key": f"r{i}", "value": "b", "text": "b"}},
            {"widget": "tk.Scale", "component_key": f"s{i}", "props": {"from": 0, "to": 10}},
            {"widget": "ttk.Combobox", "component_key": f"co{i}", "props": {"values": ["a", "b"]}},
            {"widget": "tk.Label", "props": {"text": f"row {i}"}, "layout": {"side": "left"}},
            {"widget": "tk.Button", "props": {"text": "go"}, "key": "1", "layout": {"side": "left"}},
            {"widget": "tk.Spinbox", "component_key": f"sp{i}", "props": {"from": 0, "to": 9}},
            {"widget": "tk.Label", "props": {"text": "·"}, "layout": {"side": "left"}}]})
    out += [{"widget": "tk.Text", "component_key": "notes"}, {"widget": "tk.Text", "component_key": "more"},
            {"widget": "tk.Listbox", "id": "lb", "props": {"items": ["a", "b", "c"]}},
            {"widget": "ttk.Treeview", "component_key": "tree_selection", "props": {"columns": ["a", "b"]}},
            {"widget": "tk.PanedWindow", "component_key": "sash",
             "children": [{"widget": "tk.Frame"}, {"widget": "tk.Frame"}]}]
    return out


def count(nodes) -> int:
    return sum(1 + count(n.get("children") or []) for n in nodes)


def sizes(app):
    names = ("_component_vars", "_widgets_by_id", "_text_widgets", "_label_widgets", "_listbox_registry",
             "_paned_registry", "_component_pages")
    return {n: len(getattr(app, n, None) or ()) for n in names} | {
        "vars": sum(len(v) for v in app._component_vars.values())}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reloads", type=int, default=1000)
    args = parser.parse_args()
    if args.reloads <= WARMUP:
        sys.exit(f"bench_reload: --reloads must be above {WARMUP}")
    with display("bench_reload"):
        import tkinter as tk

        import zornkit.screen_lifecycle as lifecycle
        import zornkit.spec_setup as spec_setup
        import zornkit.state_sync as state_sync
        from zornkit.gui import DiviReredODA

        doc = {"pages": [{"id": "p1", "title": "P1", "lifecycle": "each_visit",
                          "sections": [{"id": "s", "title": "S", "widgets": widgets()}]},
                         {"id": "p2", "title": "P2", "sections": []}]}
        spec_setup._layout = doc
        root = tk.Tk()
        app = DiviReredODA(root=root, layout=doc, engine=Engine({"ui_page": "p1", "k0": "x"}), build=True)
        inner = app._page_inner["p1"]
        start_sizes = sizes(app)
        reload_t, floor_t = [], []

        def reload():
            start = time.process_time()
            lifecycle.reload_page_widgets(app, "p1")
            return time.process_time() - start

        def direct():
            # The same page built once on a throwaway host, then destroyed and built again
            # by the host's own page builder: no registry is pruned. One frame name for every
            # floor, and child names counted afresh, as the reload does: Tk keeps each path
            # name it has seen, and fresh ones would grow the memory this bench measures.
            scratch = DiviReredODA(root=root, layout=doc, engine=Engine(app.engine._components), build=False)
            frame = tk.Frame(root, name="reload_floor")
            page = spec_setup.page_by_id("p1")
            scratch._build_page_from_json(frame, page, {})
            start = time.process_time()
            components = dict(scratch.engine.snapshot()["components"])
            for child in frame.winfo_children():
                child.destroy()
            frame._last_child_ids = None
            scratch._build_page_from_json(frame, page, components)
            elapsed = time.process_time() - start
            frame.destroy()
            return elapsed

        for n in range(args.reloads):  # timed, alternating with the floor
            reload_t.append(reload())
            state_sync.apply_components_from_snap(app, app.engine.snapshot()["components"])
            if n % 10 == 0:
                floor_t.append(direct())
            root.update()

        def growth_of(step) -> int:
            """Resident memory grown over the reloads after the warm-up, `step` each time."""
            for n in range(args.reloads):
                if n == WARMUP:
                    gc.collect()
                    root.update()
                    base = rss_kb()
                step()
                root.update()
            gc.collect()
            root.update()
            return rss_kb() - base

        growth = growth_of(lambda: (reload(), state_sync.apply_components_from_snap(
            app, app.engine.snapshot()["components"])))
        # The same page destroyed and built again directly as often.
        floor_growth = growth_of(direct)
        end_sizes = sizes(app)
        ok_sizes = end_sizes == start_sizes
        print(f"registries: {start_sizes} -> {end_sizes}: {'same size' if ok_sizes else 'GREW'}")
        ratio = statistics.median(reload_t) / statistics.median(floor_t)
        print(f"reload of a page of {count(widgets())} nodes: median {statistics.median(reload_t) * 1e3:.2f} ms; "
              f"destroyed and built again directly {statistics.median(floor_t) * 1e3:.2f} ms; "
              f"ratio {ratio:.2f} (target <= {TARGET}, bar <= {BAR}): {verdict(ratio, TARGET, BAR)}")
        print(f"RSS growth over {args.reloads - WARMUP} reloads after {WARMUP} more: {growth} KB "
              f"(bar <= {RSS_BAR_KB} KB): {'within bar' if growth <= RSS_BAR_KB else 'OVER BAR'}; "
              f"as many direct rebuilds: {floor_growth} KB")
        root.destroy()
    return 0 if ok_sizes and ratio <= BAR and growth <= RSS_BAR_KB else 1


if __name__ == "__main__":
    sys.exit(main())
