"""Text that Python accepts goes through every text path unchanged: lone
surrogates, NUL and astral characters in ids, keys, widget types, messages and
file names end in a result or the documented exception, which carries the
text as given (never a UnicodeError from a detour through UTF-8)."""

from __future__ import annotations

import pytest

import zornkit.binding_index as bi
import zornkit.composite_unfolding as cu
import zornkit.document_checks as dc
import zornkit.document_presets as dp
import zornkit.key_whitelist as kw
import zornkit.screen_blueprints as sb
import zornkit.server_settings as st
import zornkit.spec_setup as spec_setup

TEXTS = ["\ud800", "a\x00b", "\U0001F600", "\udfff\U0001F600\x00"]


def page_with_widget(t, **widget):
    return {"pages": [{"id": t, "sections": [{"id": t, "title": t, "widgets": [dict({"id": t}, **widget)]}]}]}


def message(error):
    return error.args[0]


# (name, call(text), expected exception or None, check(result or exception, text))
CASES = [
    ("flatten ids and titles", lambda t: spec_setup.flatten_page_widgets(page_with_widget(t)["pages"][0]), None,
     lambda r, t: r[0]["id"] == r[0]["section_id"] == r[0]["section_title"] == t),
    ("structure message with widget type", lambda t: dc.validate_layout_structure(page_with_widget(t, widget=t)),
     None, lambda r, t: any(repr(t) in e for e in r)),
    ("structure message with chrome key",
     lambda t: dc.validate_layout_structure({"pages": [{"id": "p"}], "chrome": {t: {"widgets": [{"widget": t}]}}}),
     None, lambda r, t: any(e.startswith(f"chrome.{t}.widgets[0]") for e in r)),
    ("combined check message", lambda t: dc.validate_layout_or_raise(page_with_widget(t, widget=t)), ValueError,
     lambda e, t: repr(t) in message(e)),
    ("missing page template", lambda t: sb.expand_page({"id": "p", "template": t}, templates_dir="/nonexistent"),
     FileNotFoundError, lambda e, t: repr(t) in message(e) and message(e).endswith(t + "）")),
    ("package template name", lambda t: sb._load_pkg_template("pkg://os/" + t), FileNotFoundError,
     lambda e, t: f"templates/{t}.json" in message(e)),
    ("boolean value text", lambda t: spec_setup._coerce_engine_value("sound_on", t), ValueError,
     lambda e, t: repr(t) in message(e)),
    ("unknown slot id", lambda t: bi.resolve_slot(t, {"pages": []}), KeyError, lambda e, t: repr(t) in message(e)),
    ("preset names", lambda t: dp.resolve_widget_preset({"widget": "preset." + t}, {t: {"widget": "tk.Label"}}),
     None, lambda r, t: r["widget"] == "tk.Label"),
    ("component key", lambda t: cu._ck({"component_key": t}), None, lambda r, t: r == t),
    ("whitelist keys", lambda t: kw.collect_action_driver_keys(page_with_widget(t, component_key=t)),
     None, lambda r, t: t in r),
    ("server address", lambda t: st.http_base(st._settings_from_file_dict({"host": t, "port": 1})),
     None, lambda r, t: r == f"http://{t}:1"),
    ("spec file name", lambda t: spec_setup.init_layout("/nonexistent/" + t + ".json"),
     (FileNotFoundError, ValueError), lambda e, t: True),
]


@pytest.mark.parametrize("text", TEXTS, ids=["lone_surrogate", "nul", "astral", "mixed"])
@pytest.mark.parametrize("name, call, error, check", CASES, ids=[c[0] for c in CASES])
def test_text_paths_keep_any_python_text(name, call, error, check, text):
    if error is None:
        assert check(call(text), text)
    else:
        with pytest.raises(error) as caught:
            call(text)
        assert not isinstance(caught.value, (UnicodeError, SystemError))
        assert check(caught.value, text)
