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
