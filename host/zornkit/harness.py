"""Bench harness: the engine's built-in component keys and their default values."""

# Built-in component keys of the calculator engine, with their defaults. The kind
# of each default (bool, int, float, str, list) decides how written values are
# coerced.
_DEFAULTS = {
    # navigation and system keys
    "ui_page": "",
    "ui_page_index": 0,
    "ui_step": 0,
    "combo_values": [],
    "console_text": "",
    # calculator state
    "display": "0",
    "expression": "",
    "memory": 0.0,
    "angle_mode": "deg",
    "precision": 10,
    "sound_on": True,
    "history_text": "",
    # generic input widgets
    "entry_text": "",
    "combo_value": "",
    "check_flag": False,
    "radio_choice": "",
    "scale_value": 0.0,
    "spin_value": 0,
    "progress_value": 0,
    "notes_text": "",
    # list box, trees, panes, canvas, menu button
    "listbox_index": -1,
    "listbox_value": "",
    "tree_selection": "",
    "tree_rows": [],
    "tree_rows_calc": [],
    "tree_rows_cost": [],
    "formula_tree_rows": [],
    "tree_rows_billing": [],
    "tree_rows_analysis": [],
    "paned_sash": 0,
    "ttk_paned_left": 0,
    "canvas_draws": 0,
    "menubutton_pick": "",
}

COMPONENT_KEYS = frozenset(_DEFAULTS)
_LIST_KEYS = tuple(key for key, value in _DEFAULTS.items() if isinstance(value, list))


def _default_components() -> dict:
    """A fresh map of every built-in key to its default value (lists are new lists)."""
    defaults = _DEFAULTS.copy()
    for key in _LIST_KEYS:
        defaults[key] = []
    return defaults
