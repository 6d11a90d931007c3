"""The bundled window as a newcomer meets it, driven and read back through Tk under Xvfb:
every page reachable from the list at every width, radio buttons that show their choice,
captions, headings, menus, fields, colours and fonts that agree."""

from __future__ import annotations

import json
import os
import tkinter as tk
import tkinter.font as tkfont
import tkinter.ttk as ttk

import pytest

import zornkit.gui as host_gui
from gui_fakes import descendants, settle
from zornkit.paths import default_screen_spec_path

with open(default_screen_spec_path(), encoding="utf-8") as _file:
    BUNDLED = json.load(_file)


def _breakpoint_widths():
    """(breakpoint id, width) at the lowest and the highest width of every breakpoint the
    window can take (from its minimum width up; an open top gets a width well above)."""
    least = BUNDLED["window"]["minsize"][0]
    cases = []
    for entry in BUNDLED["responsive"]:
        when = entry.get("when") or {}
        low = max(least, when.get("min_width", 0))
        high = when.get("max_width", low + 300)
        cases += [(entry["id"], low), (entry["id"], high)]
    return cases


@pytest.fixture
def bundled(tk_root, spec_setup, monkeypatch):
    """The host on the bundled spec, built by the real shell; a breakpoint change applies at once."""
    monkeypatch.setattr(host_gui, "_RESPONSIVE_MS", 0)
    layout = spec_setup.init_layout(str(default_screen_spec_path())) or spec_setup.get_screen_spec()
    app = host_gui.DiviReredODA(root=tk_root, layout=layout)
    tk_root.update()
    yield app
    if app._refresh_job is not None:
        tk_root.after_cancel(app._refresh_job)


def resize(app, width, height):
    root = app.root
    root.geometry(f"{width}x{height}")
    settle(root, lambda: (root.winfo_width(), root.winfo_height()) == (width, height)
           and app._responsive_job is None and app._breakpoint(width, height) == app._responsive_breakpoint)
    root.update()


def shown_page(app):
    return [pid for pid, wrap in app._page_wrap.items() if wrap.winfo_ismapped()]


def inside_window(app, widget, x, y):
    root = app.root
    at_x, at_y = widget.winfo_rootx() + x, widget.winfo_rooty() + y
    return (root.winfo_rootx() <= at_x < root.winfo_rootx() + root.winfo_width()
            and root.winfo_rooty() <= at_y < root.winfo_rooty() + root.winfo_height())


def click_list_entry(app, listbox, index):
    listbox.see(index)
    app.root.update()
    x, y, _, height = listbox.bbox(index)
    x, y = x + 2, y + height // 2
    assert inside_window(app, listbox, x, y), "the entry lies outside the window"
    listbox.event_generate("<Button-1>", x=x, y=y)
    listbox.event_generate("<ButtonRelease-1>", x=x, y=y)
    app.root.update()


@pytest.mark.parametrize("breakpoint, width", _breakpoint_widths())
def test_every_page_is_picked_from_the_list_at_every_breakpoint(bundled, breakpoint, width):
    app = bundled
    resize(app, width, BUNDLED["window"]["minsize"][1])
    assert app._responsive_breakpoint == breakpoint
    listbox = app._nav_lb
    assert listbox.winfo_viewable()
    titles = listbox.get(0, "end")
    pages = [(p["id"], p["title"]) for p in BUNDLED["pages"] if p.get("nav_visible") is not False]
    assert list(titles) == [title for _, title in pages]
    for index in [*range(1, len(pages)), 0]:
        click_list_entry(app, listbox, index)
        assert shown_page(app) == [pages[index][0]] and app._current_pid == pages[index][0]
        assert app._page_wrap[pages[index][0]].winfo_viewable()
        assert listbox.curselection() == (index,)
        with app.lock:
            assert app.engine.snapshot()["components"]["ui_page"] == pages[index][0]


# ---- colours ------------------------------------------------------------------------------------

def luminance(widget, colour):
    """Relative luminance of a Tk colour (WCAG 2)."""
    def channel(value):
        c = value / 65535
        return c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = widget.winfo_rgb(colour)
    return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b)


def contrast(widget, first, second):
    light, dark = sorted([luminance(widget, first), luminance(widget, second)], reverse=True)
    return (light + 0.05) / (dark + 0.05)


def same_colour(widget, first, second):
    return widget.winfo_rgb(first) == widget.winfo_rgb(second)


def grab(widget):
    """The widget's pixels on the X display, as an RGB image."""
    from PIL import ImageGrab

    widget.update()
    x, y = widget.winfo_rootx(), widget.winfo_rooty()
    return ImageGrab.grab(bbox=(x, y, x + widget.winfo_width(), y + widget.winfo_height()),
                          xdisplay=os.environ["DISPLAY"]).convert("RGB")


def indicator(button):
    """The radio indicator's square at the button's left."""
    side = button.winfo_height()
    return grab(button).crop((0, 0, side, side))


def test_the_list_selection_reads_at_least_4_5_to_1(bundled):
    app = bundled
    history = next(w for w in descendants(app._page_inner["history"]) if isinstance(w, tk.Listbox))
    for listbox in (app._nav_lb, history):
        assert contrast(listbox, listbox.cget("selectforeground"), listbox.cget("selectbackground")) >= 4.5
    tree = next(w for w in descendants(app._page_inner["history"]) if isinstance(w, ttk.Treeview))
    style, name = ttk.Style(tree), str(tree.cget("style")) or "Treeview"
    selected = [style.lookup(name, option, ["selected"]) for option in ("foreground", "background")]
    assert contrast(tree, *selected) >= 4.5


def settings_radios(app):
    app._goto("settings")
    app.root.update()
    radios = sorted((w for w in descendants(app._page_inner["settings"]) if isinstance(w, tk.Radiobutton)),
                    key=lambda w: w.winfo_rootx())
    assert len(radios) >= 2
    return radios


def test_a_radio_group_shows_none_chosen_until_one_is_and_then_that_one(bundled):
    app = bundled
    radios = settings_radios(app)
    group = radios[0].cget("variable")
    key = next(k for k, var in app._radio_groups.items() if str(var) == str(group))
    with app.lock:
        assert app.engine.snapshot()["components"][key] == ""
    assert radios[0].getvar(group) == ""
    for radio in radios:  # "" is no value of the group and no tristate value either
        assert radio.cget("tristatevalue") not in ("", radio.cget("value"))
        # the inside of the indicator stands off the window and the dot off the inside
        assert contrast(radio, radio.cget("selectcolor"), radio.cget("fg")) >= 4.5
        assert not same_colour(radio, radio.cget("selectcolor"), radio.cget("bg"))
    unchosen = [indicator(radio).tobytes() for radio in radios]
    assert len(set(unchosen)) == 1  # all alike

    radios[0].invoke()
    app.root.update()
    with app.lock:
        assert app.engine.snapshot()["components"][key] == radios[0].cget("value")
    chosen = [indicator(radio).tobytes() for radio in radios]
    assert chosen[0] != unchosen[0] and chosen[1:] == unchosen[1:]
    dot = app.root.winfo_rgb(radios[0].cget("fg"))
    colours = {colour for _, colour in indicator(radios[0]).getcolors(1 << 16)}
    assert tuple(c >> 8 for c in dot) in colours  # the dot, in the ink colour


# ---- what a newcomer reads ------------------------------------------------------------------------

def test_every_settings_field_has_a_caption_in_its_row(bundled):
    app = bundled
    fields = {}
    for widget in descendants(app._page_inner["settings"]):
        if widget.winfo_manager() == "grid":
            info = widget.grid_info()
            fields.setdefault((str(widget.winfo_parent()), int(info["row"])), {})[int(info["column"])] = widget
    kinds = set()
    for row in fields.values():
        caption, field = row[0], row[1]
        assert isinstance(caption, tk.Label) and str(caption.cget("text")).strip()
        kinds.add(type(field))
    assert {ttk.Combobox, tk.Spinbox, tk.Checkbutton, tk.Frame, tk.Scale, tk.Entry} <= kinds


def test_table_headings_are_words_not_column_ids(bundled):
    tree = next(w for w in descendants(bundled._page_inner["history"]) if isinstance(w, ttk.Treeview))
    for column in tree.cget("columns"):
        text = str(tree.heading(column, "text"))
        assert text.strip() and text != column


def menu_commands(menu, path=()):
    for index in range((menu.index("end") or 0) + 1 if menu.index("end") is not None else 0):
        kind = menu.type(index)
        label = str(menu.entrycget(index, "label")) if kind in ("cascade", "command") else ""
        if kind == "cascade":
            yield from menu_commands(menu.nametowidget(menu.entrycget(index, "menu")), (*path, label))
        elif kind == "command":
            yield menu, index, (*path, label)


def test_the_about_page_is_listed_and_every_menu_entry_shows_a_page(bundled):
    app = bundled
    about = next(p for p in BUNDLED["pages"] if p["id"] == "about")
    assert about["title"] in app._nav_lb.get(0, "end")
    bar = app.root.nametowidget(app.root.cget("menu"))
    commands = list(menu_commands(bar))
    assert commands
    reached = {}
    for menu, index, path in commands:
        app._goto("calc" if path[0] == "帮助" else "about")  # start elsewhere: the entry must move
        menu.invoke(index)
        app._refresh()
        app.root.update()
        reached[path] = shown_page(app)
    assert reached[("帮助", *[p[1] for p in reached if p[0] == "帮助"])] == ["about"]
    assert all(len(pages) == 1 for pages in reached.values())
    assert len({tuple(pages) for pages in reached.values()}) == len(reached)  # none does nothing


def fields_of(app, *classes):
    """The widgets of exactly these classes on every page (a themed entry is no classic one)."""
    return [w for page in app._page_inner.values() for w in descendants(page) if type(w) in classes]


def test_entries_look_like_the_spin_boxes_beside_them(bundled):
    app = bundled
    spin = fields_of(app, tk.Spinbox)[0]
    entries = fields_of(app, tk.Entry, tk.Text)
    assert len(entries) >= 3  # the memory entry, the cost quantities, the notes
    for entry in entries:
        if isinstance(entry, tk.Text) and str(entry.cget("state")) == "disabled":
            continue  # read-only prose
        assert same_colour(entry, entry.cget("bg"), spin.cget("bg"))
        assert not same_colour(entry, entry.cget("bg"), app._bg)
        assert (str(entry.cget("relief")), str(entry.cget("bd"))) == (str(spin.cget("relief")), str(spin.cget("bd")))


def test_check_boxes_radio_buttons_and_scales_sit_on_their_background(bundled):
    app = bundled
    widgets = fields_of(app, tk.Checkbutton, tk.Radiobutton, tk.Scale)
    assert {type(w) for w in widgets} == {tk.Checkbutton, tk.Radiobutton, tk.Scale}
    for widget in widgets:
        master = widget.nametowidget(widget.winfo_parent())
        assert same_colour(widget, widget.cget("bg"), master.cget("bg")), widget
        if int(str(widget.cget("highlightthickness"))):
            assert same_colour(widget, widget.cget("highlightbackground"), master.cget("bg")), widget


def font_size(widget, font):
    return tkfont.Font(root=widget, font=font).actual("size")


def test_the_page_widgets_share_one_font_size(bundled):
    app = bundled
    display = next(w for w in descendants(app._page_inner["calc"])
                   if isinstance(w, tk.LabelFrame) and w.cget("text") == "显示")
    skipped = {str(display), *(str(w) for w in descendants(display))}
    kinds = (tk.Label, tk.Button, tk.Entry, tk.Spinbox, tk.Checkbutton, tk.Radiobutton, tk.Scale, tk.Listbox,
             tk.Text, ttk.Combobox)
    sizes = {}
    for widget in fields_of(app, *kinds):
        if str(widget) not in skipped:
            sizes.setdefault(font_size(widget, widget.cget("font")), set()).add(type(widget).__name__)
    tree = fields_of(app, ttk.Treeview)[0]
    style = ttk.Style(tree)
    for element in (str(tree.cget("style")), f"{tree.cget('style')}.Heading"):
        sizes.setdefault(font_size(tree, style.lookup(element, "font")), set()).add(element)
    assert len(sizes) == 1, sizes
