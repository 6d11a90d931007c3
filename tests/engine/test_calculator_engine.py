"""The bench's calculator engine against a plain reference that rebuilds display and
expression at every key: whatever the order of keys, merges, resets and reads, both
show the same display, expression, components and revision."""

import copy

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from zorn_app_plugin import toolkit_driver as plugin
from zornkit.harness import _default_components


class Reference:
    """The engine's key rules written the direct way: every key rebuilds both texts."""

    def __init__(self):
        self.components = _default_components()
        self.revision = 0
        self.tokens, self.entry, self.expr, self.disp, self.done = [], "", "", "0", False

    def press(self, key):
        if key.isdigit() and len(key) == 1:
            if self.done:
                self.tokens, self.entry, self.done = [], "", False
            self.entry = key if self.entry in ("", "0") else self.entry + key
        elif key == ".":
            if self.done:
                self.tokens, self.entry, self.done = [], "", False
            if "." not in self.entry:
                self.entry = (self.entry or "0") + "."
        elif key in plugin._OPERATORS:
            self.done = False
            if self.entry:
                self.tokens.append(self.entry.rstrip(".") or "0")
                self.entry = ""
            elif not self.tokens:
                self.tokens.append(self.disp if self.disp != plugin.ERROR_TEXT else "0")
            elif self.tokens[-1] in plugin._PRECEDENCE:
                self.tokens.pop()
            self.tokens.append(plugin._OPERATORS[key])
        elif key in plugin._EQUALS:
            tokens = list(self.tokens)
            if self.entry:
                tokens.append(self.entry.rstrip(".") or "0")
            elif tokens and tokens[-1] in plugin._PRECEDENCE:
                tokens.pop()
            if tokens:
                try:
                    result = plugin._format_number(plugin.evaluate(tokens))
                except ZeroDivisionError:
                    result = plugin.ERROR_TEXT
                self.expr, self.tokens, self.done = " ".join(tokens) + " =", [], True
                self.entry = "" if result == plugin.ERROR_TEXT else result
                self.disp = result
        elif key in plugin._CLEAR:
            self.tokens, self.entry, self.done, self.expr, self.disp = [], "", False, "", "0"
        elif key in plugin._BACKSPACE:
            if not self.done:
                self.entry = self.entry[:-1]
        else:
            return
        if not self.done:
            self.expr = " ".join(self.tokens + ([self.entry] if self.entry else []))
            self.disp = self.entry or (self.tokens[-2] if len(self.tokens) >= 2 else "0")
        self.components["display"], self.components["expression"] = self.disp, self.expr
        self.revision += 1

    def merge_components(self, **values):
        if values:
            self.components.update(values)
            self.revision += 1

    def reset_all(self):
        self.components = _default_components()
        self.tokens, self.entry, self.done, self.expr, self.disp = [], "", False, "", "0"
        self.revision += 1

    def set_disp(self, text):
        self.disp = text

    def view(self):
        return {"components": copy.deepcopy(self.components), "display": self.disp,
                "revision": self.revision, "expression_line": self.expr}


class Engine(plugin.TkJsonEngine):
    def set_disp(self, text):  # as a business submission sets it
        self._disp = text

    def view(self):
        return self.snapshot()


KEYS = st.sampled_from(["0", "1", "2", "7", "9", ".", "+", "-", "−", "*", "x", "/", "÷", "=", "Enter",
                        "C", "CE", "⌫", "back", "%", "", "12"])
STEPS = st.lists(st.one_of(
    KEYS.map(lambda key: ("press", key)),
    st.just(("view",)),
    st.sampled_from([("merge_components", {"display": "m"}), ("merge_components", {"expression": "e", "x": 1}),
                     ("merge_components", {}), ("reset_all",), ("set_disp", "4.5"), ("set_disp", "done")]),
), max_size=60)


def run(engine, steps):
    seen = []
    for step in steps:
        try:
            if step[0] == "press":
                engine.press(step[1])
            elif step[0] == "merge_components":
                engine.merge_components(**step[1])
            elif step[0] == "view":
                seen.append(engine.view())
            else:
                getattr(engine, step[0])(*step[1:])
        except ValueError as exc:  # a display that is no number, taken into a sum
            seen.append(("failed", str(exc)))
    seen.append(engine.view())
    return seen


@settings(deadline=None)  # a loaded machine must not fail it on time alone
@given(STEPS)
def test_engine_matches_the_reference(steps):
    assert run(Engine(), steps) == run(Reference(), steps)


LONG = [["9"] * 3000 + ["."] + ["5", "⌫"] * 3 + ["5", "+"] + ["1", "+"] * 3000 + ["="],
        ["1", "÷", "0", "="] + ["+", "2"] * 3000 + ["⌫"] * 10 + ["="],
        ["4", "."] + ["0"] * 3000 + ["7", "×", "3", "=", ".", "."] + ["⌫"] * 3000 + ["8", "−"]]


@pytest.mark.parametrize("keys", LONG)
def test_long_inputs_match_the_reference(keys):
    steps = [("press", key) for key in keys]
    assert run(Engine(), steps) == run(Reference(), steps)


class Writes(dict):
    """Components that count the writes of the two texts."""

    def __init__(self, *args):
        super().__init__(*args)
        self.count = 0

    def __setitem__(self, key, value):
        self.count += key in ("display", "expression")
        super().__setitem__(key, value)


def test_keys_build_display_and_expression_once_when_read():
    engine = Engine()
    engine._components = counted = Writes(engine._components)
    for key in ["1", "+"] * 1000:
        engine.press(key)
    assert counted.count == 0
    assert engine.snapshot()["components"]["expression"] == " ".join(["1 +"] * 1000) and counted.count == 2
    engine.snapshot()
    assert counted.count == 2
