"""Base calculator engine of the bench.

A small but real four-function calculator: digits, decimal point, + - × ÷,
equals, clear and backspace, with a flat map of component values and a revision
counter that grows with every change.
"""

from __future__ import annotations

import copy
import operator

from zornkit.harness import _default_components

_OPERATORS = {"+": "+", "-": "-", "−": "-", "*": "×", "×": "×", "x": "×", "/": "÷", "÷": "÷"}
_APPLY = {"+": operator.add, "-": operator.sub, "×": operator.mul, "÷": operator.truediv}
_PRECEDENCE = {"+": 1, "-": 1, "×": 2, "÷": 2}
_CLEAR = {"C", "AC", "CE", "clear"}
_BACKSPACE = {"⌫", "BS", "back", "backspace"}
_EQUALS = {"=", "enter", "Enter", "Return"}
ERROR_TEXT = "错误"


def _format_number(value: float) -> str:
    if value != value or value in (float("inf"), float("-inf")):
        return ERROR_TEXT
    if value == int(value) and abs(value) < 1e15:
        return str(int(value))
    return f"{value:.12g}"


def evaluate(tokens: list[str]) -> float:
    """Evaluate numbers and binary operators with the usual precedence."""
    values: list[float] = []
    ops: list[str] = []

    def reduce_once() -> None:
        op = ops.pop()
        right, left = values.pop(), values.pop()
        values.append(_APPLY[op](left, right))

    for token in tokens:
        if token in _PRECEDENCE:
            while ops and _PRECEDENCE[ops[-1]] >= _PRECEDENCE[token]:
                reduce_once()
            ops.append(token)
        else:
            values.append(float(token))
    while ops:
        reduce_once()
    return values[0] if values else 0.0


def _built(name: str) -> property:
    """An engine member that the texts left stale by keys are built into before it is
    read or replaced (see TkJsonEngine.press)."""

    def read(engine):
        engine._texts()
        return getattr(engine, name)

    def write(engine, value) -> None:
        engine._texts()
        setattr(engine, name, value)

    return property(read, write)


class TkJsonEngine:
    """Calculator engine with component state, revision, key presses and snapshots."""

    def __init__(self, layout: dict | None = None):
        self._layout = layout
        self._stale = False
        self._components: dict = _default_components()
        self._revision = 0
        self._tokens: list[str] = []  # completed numbers and operators
        self._typed: list[str] = []  # characters of the number being typed
        self._typed_point = False  # whether _typed holds the decimal point
        self._expr_text = ""
        self._disp_text = "0"
        self._just_evaluated = False
        self._status = ""
        self._user = None
        self._forms: dict = {}
        self.business_handlers: dict = {}
        self._business_titles: dict = {}
        self._auth_component_keys: tuple = ()
        self._page_hooks: dict = {}
        self._clear_keys: tuple = ()
        self._gui_root = None

    # -- key presses --------------------------------------------------------

    # Display and expression are texts of the whole input, so a key does not build
    # them (that made a long key sequence quadratic): it marks them stale, and the
    # first read of _components, _expr or _disp after it builds them once.

    def press(self, key: str) -> None:
        key = str(key)
        if key.isdigit() and len(key) == 1:
            self._digit(key)
        elif key == ".":
            self._point()
        elif key in _OPERATORS:
            self._operator(_OPERATORS[key])
        elif key in _EQUALS:
            self._equals()
        elif key in _CLEAR:
            self._clear()
        elif key in _BACKSPACE:
            self._backspace()
        else:
            return  # unknown keys change nothing
        self._stale = True
        self._revision += 1

    def _start_over(self) -> None:
        self._tokens, self._just_evaluated = [], False
        self._set_typed("")

    def _set_typed(self, text: str) -> None:
        self._typed, self._typed_point = list(text), "." in text

    def _typed_number(self) -> str:
        """The number being typed as a token."""
        return "".join(self._typed).rstrip(".") or "0"

    def _digit(self, digit: str) -> None:
        if self._just_evaluated:
            self._start_over()
        typed = self._typed
        if not typed or (len(typed) == 1 and typed[0] == "0"):
            self._set_typed(digit)
        else:
            typed.append(digit)

    def _point(self) -> None:
        if self._just_evaluated:
            self._start_over()
        if not self._typed_point:
            if not self._typed:
                self._typed.append("0")
            self._typed.append(".")
            self._typed_point = True

    def _operator(self, op: str) -> None:
        self._just_evaluated = False
        if self._typed:
            self._tokens.append(self._typed_number())
            self._set_typed("")
        elif not self._tokens:
            disp = self._disp
            self._tokens.append(disp if disp != ERROR_TEXT else "0")
        elif self._tokens[-1] in _PRECEDENCE:
            self._tokens.pop()  # a second operator replaces the first
        self._tokens.append(op)

    def _equals(self) -> None:
        tokens = list(self._tokens)  # kept as they are when the evaluation fails
        if self._typed:
            tokens.append(self._typed_number())
        elif tokens and tokens[-1] in _PRECEDENCE:
            tokens.pop()
        if not tokens:
            return
        try:
            result = _format_number(evaluate(tokens))
        except ZeroDivisionError:
            result = ERROR_TEXT
        self._expr_text = " ".join(tokens) + " ="
        self._tokens, self._just_evaluated = [], True
        self._set_typed("" if result == ERROR_TEXT else result)
        self._disp_text = result

    def _clear(self) -> None:
        self._start_over()
        self._expr_text, self._disp_text = "", "0"

    def _backspace(self) -> None:
        if self._just_evaluated:
            return
        if self._typed and self._typed.pop() == ".":
            self._typed_point = False

    def _build_texts(self) -> None:
        """Display and expression from the input, into the components."""
        self._stale = False
        if not self._just_evaluated:
            typed = "".join(self._typed)
            self._expr_text = " ".join(self._tokens + [typed] if typed else self._tokens)
            self._disp_text = typed or (self._tokens[-2] if len(self._tokens) >= 2 else "0")
        components = self._component_values
        components["display"] = self._disp_text
        components["expression"] = self._expr_text

    def _texts(self) -> None:
        if self._stale:
            self._build_texts()

    # A mapping of components set in place of the held one gets the texts at the next key.
    _components = _built("_component_values")
    _expr = _built("_expr_text")
    _disp = _built("_disp_text")

    def _press(self, key: str) -> None:
        """Key presses of press actions."""
        self.press(key)

    # -- components -----------------------------------------------------------

    def _snapshot_components(self) -> dict:
        """Copies of the component values for a snapshot (a hook subclasses replace)."""
        return copy.deepcopy(self._components)

    def merge_components(self, **values) -> None:
        """Store the given component values (the base engine takes any key)."""
        if not values:
            return
        self._components.update(values)
        self._revision += 1

    def reset_all(self) -> None:
        self._components = _default_components()
        self._clear()
        self._status = ""
        self._revision += 1

    def snapshot(self) -> dict:
        return {
            "components": self._snapshot_components(),
            "display": self._disp,
            "revision": self._revision,
            "expression_line": self._expr,
        }

    # -- pages and business forms ------------------------------------------------

    def goto(self, page_id: str, clear_form: bool = False) -> None:
        self._goto(page_id, clear_form=clear_form)

    def submit_business(self, spec: dict) -> None:
        self._action_business(spec)

    def _page_index(self, page_id: str) -> int:
        """Position of the page among the pages of the engine's screen spec, 0 when unknown."""
        pages = (self._layout or {}).get("pages") or []
        ids = [str(p.get("id")) for p in pages if isinstance(p, dict)]
        return ids.index(page_id) if page_id in ids else 0

    def _fields_from_map(self, fields: dict) -> dict:
        """Keyword arguments of a business handler from the form fields."""
        return dict(fields)

    def _goto(self, page_id: str, *, clear_form: bool = False) -> None:
        """Page change hook; the base only records the page."""
        if clear_form:
            for key in self._clear_keys:
                if key in self._components:
                    self._components[key] = ""
        self._components["ui_page"] = str(page_id)
        self._components["ui_page_index"] = self._page_index(str(page_id))
        self._revision += 1

    def _action_business(self, spec: dict) -> None:
        """Business submission hook; the base calls the named handler with the fields."""
        name = str(spec.get("handler") or spec.get("business") or "")
        handler = self.business_handlers.get(name)
        if handler is None:
            self._status = "未注册业务: " + name
        else:
            fields = spec.get("fields") if isinstance(spec.get("fields"), dict) else {}
            _ok, self._status = handler(**self._fields_from_map({str(k): str(v) for k, v in fields.items()}))
        self._revision += 1
