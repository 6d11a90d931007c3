"""1,000 reloads of an each_visit page through screen_lifecycle.reload_page_widgets:
the host's registries keep their size and the process's resident memory grows by at
most 1 MB after a warm-up of 100 reloads. Prints the median reload time against
mounting the same page once (the floor) and the memory growth against its bar.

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
from _support import Engine, display  # noqa: E402

RSS_BAR_KB = 1024
WARMUP = 100


def rss_kb() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def widgets():
    out = []
    for i in range(10):
        out += [{"widget": "tk.Entry", "id": f"e{i}", "component_key": f"k{i}"},
                {"widget": "tk.Checkbutton", "component_key": f"c{i}"},
                {"widget": "tk.Label", "component_key": f"l{i}"}]
    out += [{"widget": "tk.Text", "component_key": "notes"}, {"widget": "tk.Listbox", "id": "lb"},
            {"widget": "tk.PanedWindow", "component_key": "sash",
             "children": [{"widget": "tk.Frame"}, {"widget": "tk.Frame"}]}]
    return out


def sizes(app):
    names = ("_component_vars", "_widgets_by_id", "_text_widgets", "_label_widgets", "_listbox_registry",
             "_paned_registry", "_component_pages")
    return {n: len(getattr(app, n, None) or ()) for n in names} | {
        "vars": sum(len(v) for v in app._component_vars.values())}


def main() -> None:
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
        base = 0
        for n in range(args.reloads):
            if n == WARMUP:
                gc.collect()
                root.update()
                base = rss_kb()
            start = time.perf_counter()
            lifecycle.reload_page_widgets(app, "p1")
            reload_t.append(time.perf_counter() - start)
            state_sync.apply_components_from_snap(app, app.engine.snapshot()["components"])
            if n % 10 == 0:  # floor: the same page mounted once by a throwaway host
                scratch = DiviReredODA(root=root, layout=doc, engine=Engine({"ui_page": "p1", "k0": "x"}), build=False)
                # One name for every floor frame: Tk keeps each path name it has seen,
                # and fresh ones would grow the memory this bench measures.
                frame = tk.Frame(root, name="reload_floor")
                start = time.perf_counter()
                scratch._build_page_from_json(frame, doc["pages"][0], {})
                floor_t.append(time.perf_counter() - start)
                frame.destroy()
                del scratch
            root.update()
        gc.collect()
        root.update()
        growth = rss_kb() - base
        end_sizes = sizes(app)
        ok_sizes = end_sizes == start_sizes
        print(f"registries: {start_sizes} -> {end_sizes}: {'same size' if ok_sizes else 'GREW'}")
        ratio = statistics.median(reload_t) / statistics.median(floor_t)
        print(f"reload median {statistics.median(reload_t) * 1e3:.2f} ms, page mount {statistics.median(floor_t) * 1e3:.2f} ms, "
              f"ratio {ratio:.2f}")
        print(f"RSS growth after {WARMUP} warm-up reloads: {growth} KB (bar <= {RSS_BAR_KB} KB): "
              f"{'within bar' if growth <= RSS_BAR_KB else 'OVER BAR'}")
        root.destroy()


if __name__ == "__main__":
    main()
