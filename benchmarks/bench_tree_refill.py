"""Refilling a mounted 2,000-row tree view from component rows through
leaf_widget_builders.refill_tree_from_comp, against deleting and inserting the
same rows with tkinter directly, alternating in one run. Two cases: one row
changed since the last refill (the tree is rebuilt) and nothing changed (the
tree is left alone). A third case gives the refill an equal copy of the rows,
as a decoded snapshot brings them, against Python comparing that copy with a
copy of the last rows: the least a refill that notices rows changed in place
has to do.

Needs a display: when DISPLAY is unset the script starts its own Xvfb.

    python benchmarks/bench_tree_refill.py [--rounds N]
"""

from __future__ import annotations

import copy
import gc
import json
import statistics
import sys
import time

from _support import Host, display, rounds, verdict

TARGET, BAR = 1.0, 1.5
ROWS = 2000
COLUMNS = ["code", "name", "qty", "price"]


def table_rows(changed_row: int | None = None) -> list[dict]:
    rows = []
    for i in range(ROWS):
        rows.append({"iid": f"r{i}", "text": f"Row {i}", "code": f"C{i:05d}", "name": f"项目 {i % 97}",
                     "qty": i % 13, "price": round(i * 1.25, 2)})
    if changed_row is not None:
        rows[changed_row]["qty"] = -1
    return rows


TREE_NODE = {"widget": "ttk.Treeview", "component_key": "tree_selection", "layout": {"fill": "both", "expand": 1},
             "props": {"columns": COLUMNS, "zebra": {"odd": "#eeeeee", "even": "#ffffff"}, "height": 20}}


def refill_direct(tree, rows):
    """What a program without the refill does: empty the tree and insert every row again."""
    tree.delete(*tree.get_children())
    for i, row in enumerate(rows):
        tree.insert("", "end", iid=row["iid"], text=row["text"],
                    values=[str(row.get(c, "")) for c in COLUMNS], tags=("oddrow" if i % 2 == 0 else "evenrow",))


def timed(fn, *args) -> float:
    gc.collect()
    start = time.perf_counter()
    fn(*args)
    return time.perf_counter() - start


def main() -> int:
    n_rounds = rounds("bench_tree_refill", __doc__, 15)

    with display("bench_tree_refill"):
        import tkinter as tk
        import tkinter.ttk as ttk

        import zornkit.leaf_widget_builders as lwb

        root = tk.Tk()
        gui = Host(root)
        lwb.mount_native_widget(gui, root, TREE_NODE, {"tree_rows": table_rows()})
        tree = gui._tree_registry["tree_selection"]["tree"]
        direct_tree = ttk.Treeview(root, columns=COLUMNS, show="headings", height=20)
        direct_tree.pack(fill="both", expand=True)
        root.update()

        # Two row lists that differ in one row: each refill between them is a rebuild.
        versions = [{"tree_rows": table_rows(7), "tree_selection": "r5"},
                    {"tree_rows": table_rows(1500), "tree_selection": "r5"}]
        refill_direct(direct_tree, versions[0]["tree_rows"])
        lwb.refill_tree_from_comp(gui, versions[0])

        def refill(root_, comp):
            lwb.refill_tree_from_comp(gui, comp)
            root_.update_idletasks()

        def direct(root_, rows):
            refill_direct(direct_tree, rows)
            root_.update_idletasks()

        def compare(last, rows):
            if rows != last:
                raise AssertionError("the copy differs")

        changed, changed_floor, same, same_floor, equal, equal_floor = [], [], [], [], [], []
        for round_no in range(n_rounds):
            comp = versions[(round_no + 1) % 2]
            pair = [(changed, refill, comp), (changed_floor, direct, comp["tree_rows"])]
            for bucket, fn, arg in (pair if round_no % 2 == 0 else pair[::-1]):
                bucket.append(timed(fn, root, arg))
            # The same rows again: the refill's fingerprint matches.
            pair = [(same, refill, comp), (same_floor, direct, comp["tree_rows"])]
            for bucket, fn, arg in (pair if round_no % 2 == 0 else pair[::-1]):
                bucket.append(timed(fn, root, arg))
            # An equal copy of the same rows, decoded afresh: nothing to rebuild either.
            fresh, last = json.loads(json.dumps(comp)), copy.deepcopy(comp["tree_rows"])
            pair = [(equal, lwb.refill_tree_from_comp, gui, fresh), (equal_floor, compare, last, fresh["tree_rows"])]
            for bucket, fn, first, arg in (pair if round_no % 2 == 0 else pair[::-1]):
                bucket.append(timed(fn, first, arg))
        assert tree.get_children() == direct_tree.get_children()
        assert [tree.item(i, "values") for i in ("r7", "r1500")] == \
               [direct_tree.item(i, "values") for i in ("r7", "r1500")]
        root.destroy()

    print(f"refill a tree view of {ROWS} rows x {len(COLUMNS)} columns (zebra tags, one selected row)")
    worst = 0.0
    for name, ours, floor, what in (("one row changed", changed, changed_floor, "delete+insert with tkinter"),
                                    ("nothing changed", same, same_floor, "delete+insert with tkinter"),
                                    ("equal copy", equal, equal_floor, "Python rows != last rows")):
        ratio = statistics.median(sorted(o / f for o, f in zip(ours, floor)))
        worst = max(worst, ratio)
        print(f"  {name:16s} refill_tree_from_comp median {statistics.median(ours) * 1e3:8.2f} ms, "
              f"{what} median {statistics.median(floor) * 1e3:8.2f} ms, ratio {ratio:.3f}x")
    print(f"refill/direct ratio median, worse case {worst:.3f}x  (target <= {TARGET}x, bar <= {BAR}x): "
          f"{verdict(worst, TARGET, BAR)}")
    return 1 if worst > BAR else 0


if __name__ == "__main__":
    sys.exit(main())
