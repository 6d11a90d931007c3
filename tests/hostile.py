"""Hostile values: objects whose own Python code (str(), repr(), bool(), ==,
hash()) empties the containers that hold them, or raises, while a native
function is still walking those containers; dict and list subclasses that do
the same from their Python-level methods. Shared by the mutation table and the
hypothesis robustness strategies."""

from __future__ import annotations

import copy
import marshal

KINDS = ("str", "bool", "eq", "hash", "raise_str", "raise_bool", "raise_eq")


def wreck(targets):
    for target in targets:
        if isinstance(target, list):
            del target[:]
        elif isinstance(target, dict):
            target.clear()


class Hostile:
    """Acts like the text `text`, except that its `kind` of call empties
    `targets` (and, for the raise_* kinds, raises ValueError). Comparison and
    hashing follow the text, so a hostile key is found by a look-up of its text."""

    def __init__(self, kind, targets=(), text="x"):
        self.kind, self.targets, self.text = kind, list(targets), text

    def _hit(self, kind):
        if self.kind == kind:
            targets, self.targets = self.targets, []
            wreck(targets)
        if self.kind == "raise_" + kind:
            raise ValueError(f"hostile {kind}")

    def __str__(self):
        self._hit("str")
        return self.text

    __repr__ = __str__

    def __bool__(self):
        self._hit("bool")
        return True

    def __eq__(self, other):
        self._hit("eq")
        return other == self.text

    def __hash__(self):
        if self.kind == "hash" and self.targets:
            self._hit("hash")
        return hash(self.text)


class WreckingDict(dict):
    """A dict whose Python-level reads empty the given containers first."""

    def __init__(self, *args, targets=(), **kwargs):
        super().__init__(*args, **kwargs)
        self.targets = list(targets)

    def _hit(self):
        targets, self.targets = self.targets, []
        wreck(targets)

    def __iter__(self):
        self._hit()
        return super().__iter__()

    def keys(self):
        self._hit()
        return super().keys()

    def items(self):
        self._hit()
        return super().items()

    def get(self, *args):
        self._hit()
        return super().get(*args)


class WreckingList(list):
    """A list whose Python-level iteration empties the given containers first."""

    def __init__(self, *args, targets=()):
        super().__init__(*args)
        self.targets = list(targets)

    def __iter__(self):
        targets, self.targets = self.targets, []
        wreck(targets)
        return super().__iter__()


def sites(doc, limit=None):
    """Paths to every value of a document (dict values, list items) and, as
    ("key", path), to every dict key; in document order."""
    found = []

    def walk(node, path):
        if isinstance(node, dict):
            for key, value in node.items():
                found.append(("key", path + (key,)))
                found.append(("value", path + (key,)))
                walk(value, path + (key,))
        elif isinstance(node, list):
            for i, value in enumerate(node):
                found.append(("value", path + (i,)))
                walk(value, path + (i,))

    walk(doc, ())
    return found if limit is None else found[:: max(1, len(found) // limit)]


def plain_copy(doc):
    """A deep copy of a document, shared parts kept shared as copy.deepcopy keeps them. The mutation
    tables copy the bundled spec tens of thousands of times: marshal's round trip takes a fifth of
    deepcopy's time on plain values, and a document holding anything else is left to deepcopy."""
    try:
        return marshal.loads(marshal.dumps(doc))
    except ValueError:  # an object marshal does not take, or nesting too deep for it
        return copy.deepcopy(doc)


def poisoned(doc, site, kind):
    """A deep copy of `doc` with the value (or key) at `site` replaced by a
    hostile value that empties every container on the path to it."""
    where, path = site
    doc = plain_copy(doc)
    chain = [doc]
    for step in path[:-1]:
        chain.append(chain[-1][step])
    parent, last = chain[-1], path[-1]
    targets = [c for c in reversed(chain) if isinstance(c, (dict, list))]
    if kind == "dict_subclass" or kind == "list_subclass":
        value = parent[last]
        if isinstance(value, dict):
            parent[last] = WreckingDict(value, targets=targets)
        elif isinstance(value, list):
            parent[last] = WreckingList(value, targets=targets)
        return doc
    if where == "key":
        value = parent.pop(last)
        hostile = Hostile(kind, text=str(last))
        parent[hostile] = value
        hostile.targets = targets  # armed only once it sits in the dict
    else:
        original = parent[last]
        text = original if isinstance(original, str) else "x"
        parent[last] = Hostile(kind, targets, text=text)
    return doc


# ---- values Tk's own conversion cannot take ----------------------------------------------------


def deep(levels, leaf="x"):
    """`leaf` inside `levels` nested lists."""
    value = leaf
    for _ in range(levels):
        value = [value]
    return value


class Seven(int):
    """An int subclass shown through its own str()."""

    def __str__(self):
        return "seven"


class Shown(str):
    """A str subclass whose str() gives other text than its own."""

    def __str__(self):
        return "\ud800"


def _emptied_font():
    font = ["Helvetica"]
    font += [Hostile("str", [font], text="12"), "bold"]
    return font


# (name, maker of a fresh value): values a spec, a snapshot or a Python caller can
# hand to a widget: lone surrogates alone and inside nested lists, str() that
# raises or empties the list holding the value, lists nested past any sane
# depth, numbers and subclasses Tk shows by their text.
TK_HOSTILE = [
    ("lone_surrogate", lambda: "\ud800"),
    ("low_surrogate_in_text", lambda: "a\udc80b"),
    ("nested_surrogate", lambda: [["\ud800"]]),
    ("surrogate_in_pair", lambda: [0, 0, 200, ["\udc80", "\ud800"]]),
    ("surrogate_key_in_dict", lambda: {"\ud800": 1}),
    ("str_raises_in_list", lambda: ["ok", Hostile("raise_str")]),
    ("str_raises", lambda: Hostile("raise_str")),
    ("str_empties_list", _emptied_font),
    ("deep_100000", lambda: deep(100_000)),
    ("deep_40", lambda: deep(40, 1)),
    ("subclasses", lambda: [Seven(7), Shown("t"), 2.5, True, None]),
    ("huge_int", lambda: 2**80),
    ("nan", lambda: float("nan")),
    ("nul", lambda: "a\x00b"),
    ("astral", lambda: "\U0001F600"),
    ("long_text", lambda: "x" * 5000),
]
