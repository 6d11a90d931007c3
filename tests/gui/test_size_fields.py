"""Every spec field that becomes a Tk size meets the clamp, on a page that is shown.

One row a field (the table in src/core/README.md): the field is given a size far past the limit,
or written in one of the integer forms Tcl reads, and the window reads back from Tk that the
widget it sizes stays within the limit. Each row runs the window in a process of its own, since
X ends a process that asks it for a window or pixmap past what it draws.
"""

from __future__ import annotations

import json
import subprocess
import sys
import tkinter

import pytest

import zornkit.widget_assembly as widget_assembly
from gui_fakes import Host, frame, mount_one  # noqa: F401  (frame is a fixture)

LIMIT = widget_assembly._TK_MAX_EXTENT
AREA = widget_assembly._TK_MAX_AREA
MAX_FONT = 512  # the most points (or pixels) a font size is given

SHOWN = {"main_paned": {"layout": {"fill": "both", "expand": True}}}

# Builds the spec's window, shows its one page, and reads back what a reader (Python expressions
# over `app`) names: the widget the field sizes, its sizes in pixels (with `w` that widget), the
# font sizes it is drawn with, and the widget that must be drawn (itself, or its master where its
# pads leave it no room).
PROBE = r"""
import json, sys
import zornkit.spec_setup as spec_setup
from zornkit.gui import DiviReredODA

app = DiviReredODA(layout=spec_setup.init_layout(sys.argv[1]))
app.root.update()
app._show_page(app._page_tuples[0][0])
app.root.update()
tk = app.root.tk
page = app._page_inner[app._page_tuples[0][0]]  # below the page's own scroll canvas

def font_size(w, option="-font", font=None):
    font = font if font is not None else w.tk.call(str(w), "cget", option)
    return abs(int(tk.call("font", "actual", font, "-size")))

def sizes(w):
    return [w.winfo_reqwidth(), w.winfo_reqheight(), w.winfo_width(), w.winfo_height()]

def style_font(w):
    return font_size(w, font=tk.call("ttk::style", "lookup", w.winfo_class() if not w.cget("style") else w.cget("style"), "-font"))

def widget(cls, root=None):
    # The first widget of Tk class `cls` on the page (or below `root`).
    stack = [root or page]
    while stack:
        w = stack.pop(0)
        if w.winfo_class() == cls:
            return w
        stack.extend(w.winfo_children())
    raise LookupError(cls)

w = eval(sys.argv[2])
pixels, fonts, drawn = eval(sys.argv[3]), eval(sys.argv[4]), eval(sys.argv[5])
# Mapped with every window above it: the page (or the chrome block) is shown.
print(json.dumps({"mapped": bool(drawn.winfo_ismapped() and drawn.winfo_viewable()), "pixels": pixels, "fonts": fonts}))
"""


def page(*widgets):
    return [{"id": "main", "title": "主页", "sections": [{"title": "区", "widgets": list(widgets)}]}]


def label(**props):
    return {"widget": "tk.Label", "props": dict({"text": "8"}, **props)}


def tree(**props):
    return {"widget": "ttk.Treeview", "props": props}


def reader(widget="widget('Label')", pixels="", fonts="[]", drawn="w"):
    return widget, "sizes(w)" + pixels, fonts, drawn


WIDGET = reader()
FONT = reader(fonts="[font_size(w)]")
TREE = reader("widget('Treeview')", " + [int(w.column(c, 'width')) for c in ('#0', *w.cget('columns'))]")
NAV_LIST = reader("app._nav_lb", fonts="[font_size(w)]")
CAPTION = reader("app._nav_lb.master.winfo_children()[0]")
STYLED = reader("widget('TLabel')", fonts="[style_font(w)]")
PADDED = reader(drawn="w.master")


def grid(node):
    return dict(node, layout={"manager": "grid", "row": 0, "column": 0})


def nav(**pane):
    # A navigation pane whose list and caption are packed, beside a page of one label.
    pane = {"listbox": {"layout": {"fill": "both", "expand": True}}, "caption": {"layout": {"side": "top"}}, **pane}
    return {"chrome": {"main_paned": {"layout": {"fill": "both", "expand": True}, "nav_pane": pane}},
            "pages": page(label())}


# (row, spec, reader): the field of the table, a spec that gives it a size past the limit, and
# what is read back of the widget it sizes.
ROWS = [
    # widget props: numbers and distances (a unit apart from its number, hex)
    ("prop-width-chars", {"pages": page(label(width=10**6))}, WIDGET),
    ("prop-distance-unit-apart", {"pages": page(grid({"widget": "tk.Canvas", "props": {"width": "40000 c"}}))},
     reader("widget('Canvas')")),
    ("prop-distance-hex", {"pages": page(grid({"widget": "tk.Canvas", "props": {"height": " 0x7fffffff "}}))},
     reader("widget('Canvas')")),
    # fonts: the size word in the integer forms Tcl reads
    ("font-octal", {"pages": page(label(font="Helvetica 0o1750"))}, FONT),
    ("font-legacy-octal", {"pages": page(label(font="Helvetica 07777"))}, FONT),
    ("font-binary", {"pages": page(label(font="Helvetica 0b1111111111"))}, FONT),
    ("font-hex-signed", {"pages": page(label(font="Helvetica -0X3E8 bold"))}, FONT),
    ("font-braced-spaces", {"pages": page(label(font="Helvetica { +0o1750 }"))}, FONT),
    ("font-option-form", {"pages": page(label(font="-family Helvetica -size \t0o1750\n"))}, FONT),
    ("font-list", {"pages": page(label(font=["Helvetica", "0b1111111111"]))}, FONT),
    # layout: place sizes and pads of pack and grid
    ("place-width-unit-apart", {"pages": page(dict(label(), layout={"manager": "place", "x": 0, "y": 0,
                                                                    "width": "4000 c"}))}, WIDGET),
    ("grid-ipady", {"pages": page(dict(label(), layout={"manager": "grid", "row": 0, "column": 0,
                                                        "ipady": "0x10000"}))}, WIDGET),
    ("pack-padx", {"pages": page(dict(label(), layout={"side": "top", "padx": ["0x10000", 10**6]}))},
     reader(pixels=" + [int(v) for v in w.tk.splitlist(str(w.pack_info()['padx']))]", drawn="w.master")),
    # tree columns, the tree column and the height in rows
    ("tree-columns", {"pages": page(grid(tree(columns=[{"id": "a", "width": 20_000}, {"id": "b", "width": 20_000}])))},
     TREE),
    ("tree-column-text", {"pages": page(grid(tree(columns=[{"id": "a", "width": " 40000 "}])))}, TREE),
    ("tree-width", {"pages": page(grid(tree(tree_width=10**6, show="tree")))}, TREE),
    ("tree-height", {"pages": page(grid(tree(height=10**6)))}, TREE),
    ("formula-tree-height", {"pages": page({"widget": "layout.formula_tree", "props": {"height": 10**6},
                                            "layout": {"side": "top"}})}, TREE),
    # the chrome's navigation list and its caption
    ("nav-list-width-placed", nav(listbox={"props": {"width": 6000}, "layout": {"manager": "place", "x": 0, "y": 0}}),
     NAV_LIST),
    ("nav-list-height", nav(listbox={"props": {"height": 10**6}, "layout": {"fill": "both"}}), NAV_LIST),
    ("nav-list-font", nav(listbox={"props": {"font": ["Helvetica", 100_000]}, "layout": {"fill": "both"}}), NAV_LIST),
    ("nav-caption-text", nav(caption={"props": {"text": "长" * 20_000}, "layout": {"side": "top"}}), CAPTION),
    ("nav-caption-ipadx", nav(caption={"props": {"text": "导航"}, "layout": {"ipadx": 10**6}}), CAPTION),
    ("nav-pane-minsize", nav(minsize=10**6), reader("app._nav_lb.master")),
    # chrome blocks
    ("header-height", {"chrome": dict(SHOWN, header={"height": 10**6, "layout": {"fill": "x"}, "widgets": [
        {"widget": "tk.Label", "props": {"text": "8"}}]}), "pages": page(label())},
     reader("app._chrome_blocks['header'][0]", " + [int(w.cget('height'))]")),
    ("header-emoji-size", {"chrome": dict(SHOWN, header={"emoji": "8", "emoji_size": 10**6, "layout": {"fill": "x"}}),
                           "pages": page(label())},
     reader("widget('Label', app._chrome_blocks['header'][0])", fonts="[font_size(w)]")),
    ("page-scroll-border", {"chrome": {"main_paned": {"layout": {"fill": "both", "expand": True}, "content_pane": {
        "page_scroll": {"highlightthickness": 10**6}}}}, "pages": page(label())},
     reader("page.master", "[:0] + [w.winfo_width(), w.winfo_height(), int(w.cget('highlightthickness'))]")),
    # containers: frames, notebook tabs, paned windows, the drawing canvas
    ("frame-height", {"pages": page(grid({"widget": "tk.Frame", "props": {"height": 10**6},
                                          "children": [label()]}))}, reader("widget('Label').master")),
    ("notebook-tab-padding", {"pages": page(grid({"widget": "ttk.Notebook", "props": {
        "tabs": [{"title": "页", "padding": 10**6}]}}))}, reader("widget('TNotebook')", drawn="w")),
    ("paned-wrap-height", {"pages": page({"widget": "layout.ttk_paned", "props": {"wrap_height": 10**6},
                                          "layout": {"side": "top"}, "children": [label()]})},
     reader("widget('TPanedwindow').master")),
    ("drawing-canvas", {"pages": page({"widget": "layout.canvas_draw", "layout": {"side": "top"}, "props": {
        "canvas_width": 10**6, "highlightthickness": 10**6, "draw_lines": [{"width": 10**6}]}})},
     reader("widget('Canvas')",
            " + [int(w.cget('highlightthickness'))] + [int(float(w.itemcget(i, 'width'))) for i in w.find_all()]")),
    # themed styles: configured and mapped options
    ("style-font", {"ttk_styles": {"configure": {"Big.TLabel": {"font": "Helvetica 0o1750"}}},
                    "pages": page({"widget": "ttk.Label", "props": {"text": "8", "style": "Big.TLabel"}})}, STYLED),
    ("style-padding", {"ttk_styles": {"configure": {"Pad.TLabel": {"padding": [10**6, "0x10000"]}}},
                       "pages": page(grid({"widget": "ttk.Label", "props": {"text": "8", "style": "Pad.TLabel"}}))},
     reader("widget('TLabel')")),
    ("style-width", {"ttk_styles": {"configure": {"Wide.TButton": {"width": 10**6}}},
                     "pages": page(grid({"widget": "ttk.Button", "props": {"text": "8", "style": "Wide.TButton"}}))},
     reader("widget('TButton')")),
    ("style-map-font", {"ttk_styles": {"map": {"Hot.TButton": {"font": [["!disabled", "Helvetica 0o1750"]]}}},
                        "pages": page(grid({"widget": "ttk.Button", "props": {"text": "8", "style": "Hot.TButton"}}))},
     reader("widget('TButton')",
            fonts="[font_size(w, font=tk.call('ttk::style', 'lookup', 'Hot.TButton', '-font', '!disabled'))]")),
    # the window
    ("window-size", {"chrome": SHOWN, "window": {"size": [10**6, 10**6]}, "pages": page(label())}, reader("app.root")),
]


@pytest.mark.parametrize("spec, reader", [row[1:] for row in ROWS], ids=[row[0] for row in ROWS])
def test_every_size_field_meets_the_clamp_on_a_shown_page(write_spec, spec, reader):
    spec = dict(spec, chrome=spec.get("chrome", SHOWN))
    done = subprocess.run([sys.executable, "-c", PROBE, str(write_spec(spec)), *reader], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    shown = json.loads(done.stdout.strip().splitlines()[-1])
    assert shown["mapped"], shown
    assert max(shown["pixels"]) <= LIMIT, shown
    assert shown["pixels"][0] * shown["pixels"][1] <= AREA or reader[0] == "app.root", shown
    assert all(size <= MAX_FONT for size in shown["fonts"]), shown


# Integer forms Tcl 8.6 reads (asked of the interpreter below) and forms it refuses; the
# values read are 1000 (past the limit) and 16 (within it, kept as written).
FORMS = ["1000", "+1000", "-1000", " 1000 ", "\t1000\n", "\v1000\f", "01750", "0o1750", "0O1750", "0x3e8", "0X3E8",
         "0b1111101000", "0B1111101000", " -0x3E8 ", "+0o1750", "001750",
         "16", " +16 ", "020", "0o20", "0x10", "0b10000", "\t-0X10\r",
         "08", "0d1000", "1_000", "0x", "0o", "- 1000", "0x-3e8", "\u00a01000", "1e3", "1000.0"]


@pytest.mark.parametrize("form", FORMS, ids=[repr(f) for f in FORMS])
def test_a_font_size_is_read_the_way_tcl_reads_an_integer(tk_root, frame, form):
    # Tcl's own answer decides: a form it reads as 1000 is brought within the limit, one it reads
    # as 16 is drawn at 16, and one it reads as no integer is handed on unchanged, for Tk to refuse.
    interp = tkinter.Tcl()
    interp.setvar("v", form)
    integer = interp.eval("string is integer -strict $v") == "1"
    tcl_reads = int(interp.eval("expr {$v + 0}")) if integer else None
    node = {"widget": "tk.Label", "props": {"text": "8", "font": f"Helvetica {{{form}}}"}}
    try:
        shown = mount_one(Host(tk_root), frame, node)
    except tkinter.TclError:
        assert tcl_reads is None, form
        return
    tk_root.update()
    assert shown.winfo_ismapped()
    size = int(tk_root.tk.call("font", "actual", shown.cget("font"), "-size"))
    if tcl_reads in (1000, -1000):
        assert abs(size) <= MAX_FONT, (form, size)
    else:
        # Tk tells a size in pixels (negative) in points; within the limit it is what Tk reads.
        expected = int(tk_root.tk.call("font", "actual", f"Helvetica {tcl_reads}", "-size"))
        assert tcl_reads in (16, -16) and size == expected, (form, tcl_reads, size)
