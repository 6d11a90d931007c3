"""The public functions that walk a document or call back into Python, as
tables of calls taking one document: the mutation table and the hypothesis
robustness run feed them hostile documents."""

from __future__ import annotations

import copy
import types

import zornkit.action_driver as ad
import zornkit.binding_index as bi
import zornkit.composite_unfolding as cu
import zornkit.container_builders as cb
import zornkit.document_checks as dc
import zornkit.document_presets as dp
import zornkit.document_unrolling as du
import zornkit.key_whitelist as kw
import zornkit.screen_blueprints as sb
import zornkit.screen_spec as ss
import zornkit.server_settings as st
import zornkit.spec_setup as spec_setup
import zornkit.terminal_rules as tr
import zornkit.trace_hub as th
import zornkit.view_rules as vr


def page_of(doc):
    return doc["pages"][0]


def engine_for(doc):
    return types.SimpleNamespace(_layout=doc, _components=dict(doc.get("input") or {"a": 1}),
                                 _action_driver_keys=None, _revision=0)


# (name, call taking the poisoned spec). The spec is the bundled default spec
# after loading, so every walk gets past its first checks.
SPEC_CALLS = [
    ("document_checks.validate_layout_structure", dc.validate_layout_structure),
    ("document_checks.validate_layout_schema", dc.validate_layout_schema),
    ("composite_unfolding.expand_compounds_in_layout", cu.expand_compounds_in_layout),
    ("screen_blueprints.expand_layout_pages", sb.expand_layout_pages),
    ("screen_blueprints.expand_page", lambda d: sb.expand_page(page_of(d), templates_dir=None)),
    ("document_presets.apply_layout_profile", dp.apply_layout_profile),
    ("document_unrolling.expand_layout_dynamic", du.expand_layout_dynamic),
    ("document_unrolling.resolve_layout_file_refs", du.resolve_layout_file_refs),
    ("document_unrolling.billing_items_from_layout", du.billing_items_from_layout),
    ("key_whitelist.collect_action_driver_keys", kw.collect_action_driver_keys),
    ("key_whitelist.engine_merge_rules", kw.engine_merge_rules),
    ("binding_index.build_binding_index", bi.build_binding_index),
    ("binding_index.snapshot_slots", lambda d: bi.snapshot_slots(dict(d.get("input") or {}), d)),
    ("binding_index.slots_for_page", lambda d: bi.slots_for_page("main", d)),
    ("view_rules.get_view_rules", vr.get_view_rules),
    ("terminal_rules.input_rules_from_dict", tr.input_rules_from_dict),
    ("server_settings._settings_from_file_dict", st._settings_from_file_dict),
    ("spec_setup.flatten_page_widgets", lambda d: spec_setup.flatten_page_widgets(page_of(d))),
    ("composite_unfolding._walk_widgets",
     lambda d: cu._walk_widgets(page_of(d)["sections"][0]["widgets"])),
    ("container_builders.expand_compound_to_layout",
     lambda d: cb.expand_compound_to_layout(page_of(d)["sections"][0]["widgets"][0])),
    ("screen_blueprints._merge_sections",
     lambda d: sb._merge_sections(page_of(d)["sections"], copy.copy(page_of(d)["sections"]), mode="merge")),
    ("screen_blueprints._deep_merge", lambda d: sb._deep_merge(d, dict(d))),
    ("document_presets._deep_merge", lambda d: dp._deep_merge(d, dict(d))),
    ("trace_hub._snapshot_brief", lambda d: th._snapshot_brief(types.SimpleNamespace(snapshot=lambda: d))),
    ("action_driver.layout_snapshot_components", lambda d: ad.layout_snapshot_components(engine_for(d))),
    ("action_driver.action_driver_keys", lambda d: ad.action_driver_keys(engine_for(d))),
]

# Calls that read the current spec (spec_setup._layout).
CURRENT_SPEC_CALLS = [
    ("spec_setup.gui_all_pages_tuples", spec_setup.gui_all_pages_tuples),
    ("spec_setup.gui_nav_pages_tuples", spec_setup.gui_nav_pages_tuples),
    ("spec_setup.page_by_id", lambda: spec_setup.page_by_id("zz")),
    ("spec_setup.known_element_ids", spec_setup.known_element_ids),
    ("spec_setup.format_bindings_help_text", lambda: spec_setup.format_bindings_help_text(http_base="h")),
    ("screen_spec.get_theme", ss.get_theme),
    ("screen_spec.get_title_bar", ss.get_title_bar),
    ("screen_spec.get_toolbar_buttons", ss.get_toolbar_buttons),
    ("screen_spec.iter_gui_pages", lambda: list(ss.iter_gui_pages())),
    ("screen_spec.attach_gui_to_snapshot", lambda: ss.attach_gui_to_snapshot({"components": {"ui_page": "main"}})),
]


# ---- the Tk host ---------------------------------------------------------------------
# Rows take (gui, doc): `gui` is a fresh host on its own toplevel built from a clean
# spec (not yet mounted); `doc` the poisoned GUI spec below. A row that needs a
# mounted window mounts the clean spec first, then hands the poisoned document in.

import tkinter as tk  # noqa: E402

import zornkit.bar_builders as bb  # noqa: E402
import zornkit.command_wiring as cw  # noqa: E402
import zornkit.leaf_widget_builders as lwb  # noqa: E402
import zornkit.screen_bars as sbar  # noqa: E402
import zornkit.screen_lifecycle as sl  # noqa: E402
import zornkit.state_sync as ssync  # noqa: E402
import zornkit.style_tokens as stok  # noqa: E402
import zornkit.themed_styles as tst  # noqa: E402
import zornkit.widget_assembly as wa  # noqa: E402
import zornkit.window_frame as wf  # noqa: E402

GUI_PAGE = {"id": "extra", "title": "Extra", "lifecycle": "each_visit", "sections": [{"id": "x", "title": "X", "widgets": [
    {"widget": "tk.Button", "id": "b1", "key": "1", "props": {"text": "B"}, "command": {"type": "press", "key": "1"},
     "bindings": [{"event": "<<A>>", "action": {"type": "press", "key": "2"}}, {"event": "<<B>>", "action": "reset"}],
     "layout": {"side": "left", "padx": [1, 2], "fill": "x", "expand": True}},
    {"widget": "tk.Entry", "id": "e1", "component_key": "e1", "layout": {"anchor": "w"}},
    {"widget": "tk.Label", "component_key": "l1", "props": {"text": "L"}},
    {"widget": "tk.Checkbutton", "component_key": "c1", "props": {"text": "C"}},
    {"widget": "tk.Listbox", "component_key": "lb", "props": {"items": ["a", "b"], "height": 2}},
    {"widget": "tk.Text", "component_key": "notes", "props": {"height": 2}},
    {"widget": "tk.OptionMenu", "component_key": "om", "props": {"options": ["a", "b"]}},
    {"widget": "ttk.Progressbar", "component_key": "pb"},
    {"widget": "ttk.Combobox", "component_key": "combo", "props": {"values": ["a", "b"]}},
    {"widget": "ttk.Treeview", "component_key": "tree_selection",
     "props": {"columns": ["a", "b"], "zebra": {"odd": "#eeeeee", "even": "#ffffff"}}},
    {"widget": "ttk.Notebook", "children": [
        {"widget": "tk.Frame", "props": {"tab_title": "T1"}, "children": [{"widget": "tk.Label", "component_key": "l2"}]}]},
    {"widget": "layout.paned", "component_key": "sash", "children": [{"widget": "tk.Frame"}, {"widget": "tk.Frame"}]},
    {"widget": "layout.scroll_canvas", "children": [{"widget": "tk.Entry", "component_key": "e2"}]},
    {"widget": "layout.frame", "children": [
        {"widget": "tk.Label", "props": {"text": "G"}, "layout": {"manager": "grid", "row": 0, "column": 1,
                                                                  "sticky": "w", "padx": 2}},
        {"widget": "layout.frame", "children": [
            {"widget": "tk.Label", "props": {"text": "P"}, "layout": {"manager": "place", "x": 1, "y": 2}}]}]},
]}]}

GUI_COMPONENTS = {"ui_page": "extra", "e1": "x", "e2": "y", "l1": "l", "l2": 3, "c1": True, "lb": 1, "notes": "n",
                  "om": "b", "pb": 5, "sash": 40, "combo": "a", "combo_values": ["a", "b", "c"],
                  "tree_rows": [{"iid": "r1", "text": "R", "a": 1, "b": "z"}], "tree_selection": "r1"}


def gui_spec(spec):
    """The bundled spec with one page of varied widgets, a menu bar, toolbar widgets and component values."""
    doc = copy.deepcopy(spec)
    doc["pages"] = [GUI_PAGE, {"id": "calm", "title": "Calm", "sections": []}]
    chrome = doc.setdefault("chrome", {})
    chrome["menubar"] = {"items": [{"label": "File", "children": [
        {"label": "Reset", "action": "reset"}, {"separator": True}, {"label": "Deep", "children": [{"label": "Leaf"}]}]}]}
    chrome.setdefault("toolbar", {})["widgets"] = [{"widget": "tk.Button", "props": {"text": "W"}, "key": "C"}]
    doc["components"] = GUI_COMPONENTS
    return doc


def nodes_of(doc):
    """The widget nodes of every section, gathered without touching their values."""
    found = []
    for page in list(doc.get("pages") or []) if isinstance(doc, dict) else []:
        for section in list(page.get("sections") or []) if isinstance(page, dict) else []:
            if isinstance(section, dict) and isinstance(section.get("widgets"), list):
                found += [n for n in list(section["widgets"]) if isinstance(n, dict)]
    return found


def components_of(doc):
    return doc.get("components") if isinstance(doc, dict) else {}


def on_each_node(call):
    """Runs `call(gui, frame, node, comp)` for every node, each into a frame of its own."""
    def run(gui, doc):
        comp = components_of(doc)
        for node in nodes_of(doc):
            frame = own_frame(gui)
            call(gui, frame, node, comp)
    return run


def own_frame(gui):
    frame = tk.Frame(gui.root)
    frame.pack()
    return frame


def mounted(gui):
    """The host's window mounted from its own (clean) spec."""
    comp = dict(GUI_COMPONENTS)
    wf.build_shell(gui, {"components": comp, "revision": 0, "display": "0"}, comp)
    return gui


def hand_over(gui, doc):
    """The host and the current spec now read the poisoned document."""
    gui._layout = doc
    spec_setup._layout = doc


def each_chrome_block(gui, doc):
    mounted(gui)
    chrome = doc.get("chrome")
    for name, block in list(chrome.items()) if isinstance(chrome, dict) else []:
        if isinstance(name, str) and name != "pack_order":
            bb.build_chrome_block(gui, name, block, components_of(doc), parent=own_frame(gui))


GUI_CALLS = [
    ("widget_assembly.mount_widget", on_each_node(lambda g, f, n, c: wa.mount_widget(g, f, n, c))),
    ("widget_assembly.finalize_widget",
     on_each_node(lambda g, f, n, c: wa.finalize_widget(g, tk.Frame(f), n, n.get("layout")))),
    ("widget_assembly.apply_layout", on_each_node(lambda g, f, n, c: wa.apply_layout(tk.Frame(f), n.get("layout")))),
    ("widget_assembly.apply_bindings", on_each_node(lambda g, f, n, c: wa.apply_bindings(g, f, n.get("bindings") or []))),
    ("command_wiring.resolve_action_callback",
     on_each_node(lambda g, f, n, c: [cw.resolve_action_callback(g, b.get("action") if isinstance(b, dict) else b)
                                      for b in list(n.get("bindings") or [])])),
    ("command_wiring.resolve_widget_command", on_each_node(lambda g, f, n, c: cw.resolve_widget_command(g, n))),
    ("command_wiring.build_menubar", lambda g, d: cw.build_menubar(g, d["chrome"]["menubar"])),
    ("leaf_widget_builders.mount_native_widget", on_each_node(lambda g, f, n, c: lwb.mount_native_widget(g, f, n, c))),
    ("container_builders.mount_layout_widget", on_each_node(lambda g, f, n, c: cb.mount_layout_widget(g, f, n, c))),
    ("window_frame.build_shell",
     lambda g, d: (hand_over(g, d), wf.build_shell(g, {"components": components_of(d)}, components_of(d)))),
    ("bar_builders.build_chrome_block", each_chrome_block),
    ("bar_builders.build_toolbar_buttons",
     lambda g, d: bb.build_toolbar_buttons(g, own_frame(g), d["chrome"]["toolbar"], components_of(d))),
    ("screen_bars.resolve_page_chrome", lambda g, d: sbar.resolve_page_chrome(d, "extra")),
    ("screen_bars.chrome_pack_order", lambda g, d: sbar.chrome_pack_order(d)),
    ("screen_bars.apply_page_chrome", lambda g, d: (mounted(g), hand_over(g, d), sbar.apply_page_chrome(g, "extra"))),
    ("screen_bars.repack_chrome_stack", lambda g, d: (mounted(g), hand_over(g, d), sbar.repack_chrome_stack(g))),
    ("state_sync.apply_components_from_snap",
     lambda g, d: (mounted(g), ssync.apply_components_from_snap(g, components_of(d)))),
    ("screen_lifecycle.reload_page_widgets",
     lambda g, d: (mounted(g), hand_over(g, d), sl.reload_page_widgets(g, "extra"))),
    ("themed_styles.apply_ttk_styles_from_layout", lambda g, d: tst.apply_ttk_styles_from_layout(d)),
]

# The design-system readers need no window: they join the spec table.
SPEC_CALLS += [
    ("style_tokens.StyleTokens.from_layout", stok.StyleTokens.from_layout),
    ("style_tokens.validate_design_rules", stok.validate_design_rules),
]


# ---- the two clients ---------------------------------------------------------------------

import zornkit.socket_console as sc  # noqa: E402
import zornkit.ws_client.line_routing as lr  # noqa: E402

ROUTED_LINES = ["ping", "d", "1,2", "1 + 2", "12+3", "quit", "reset", "stream", "", "中"]
REPLY = {"ok": True, "snapshot": {"display": "3", "expression_line": "1+2", "revision": 1}, "full": "3"}


def each_profile(render, reply):
    def run(doc):
        profiles = doc.get("output_profiles")
        for profile in list(profiles.values()) if isinstance(profiles, dict) else []:
            render(profile, reply, lambda *args, **kwargs: None)
    return run


# (name, call taking a poisoned routing document): the built-in one is the base.
ROUTING_CALLS = [
    ("line_routing.LineRoutingEngine.match", lambda d: [lr.LineRoutingEngine(d).match(x) for x in ROUTED_LINES]),
    ("line_routing.load_line_routing_document", lambda d: lr.load_line_routing_document(d, ".")),
    ("line_routing.render_rpc_output", each_profile(lr.render_rpc_output, REPLY)),
    ("line_routing.render_stream_done_lines", each_profile(lr.render_stream_done_lines, "3")),
]

CONSOLE_PLAN = {
    "actions": [
        {"type": "press", "key": "1"}, {"type": "sequence", "keys": ["1", "+", "2", "="]},
        {"type": "sleep", "ms": 1}, {"type": "delay_ms", "delay_ms": 1}, {"type": "set_by_id", "id": "e1", "value": "x"},
        {"type": "merge_components", "patches": [{"id": "precision", "value": 2}, {"id": "notes_text", "value": "二"}]}, {"type": "engine_invoke", "method": "ping"},
        {"type": "comment", "_说明": "note"}, {"type": "ping"}, {"type": " GUI "},
    ],
    "lines": ["1+2", "ping", "QUIT", "set precision 3", "1, 2", "mc precision=1", "precision 5", "7 8 9", "d", "中 文"],
}

# (name, call taking a poisoned console plan).
CONSOLE_CALLS = [
    ("socket_console._json_action_to_kind_body", lambda d: [sc._json_action_to_kind_body(a) for a in list(d["actions"])]),
    ("socket_console._action_human_note", lambda d: [sc._action_human_note(a) for a in list(d["actions"])]),
    ("socket_console.merge_components_kwargs_for_patches",
     lambda d: [sc.merge_components_kwargs_for_patches(a.get("patches")) for a in list(d["actions"])
                if isinstance(a, dict) and "patches" in a]),
    ("socket_console._parse_line", lambda d: [sc._parse_line(x) for x in list(d["lines"])]),
]
