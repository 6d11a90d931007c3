"""Values whose str(), bool() or == empty the document that holds them, while a
function is still walking it: the result is a value or a Python exception,
never a crash (the native loops must not keep borrowed items past such calls)."""

from __future__ import annotations

import pytest


class Wrecker:
    """Empties the given containers the first time one of its methods runs."""

    def __init__(self, *targets, text="x"):
        self.targets = list(targets)
        self.text = text

    def wreck(self):
        targets, self.targets = self.targets, []
        for target in targets:
            if isinstance(target, list):
                del target[:]
            else:
                target.clear()

    def __str__(self):
        self.wreck()
        return self.text

    __repr__ = __str__

    def __bool__(self):
        self.wreck()
        return True

    def __eq__(self, other):
        self.wreck()
        return False

    __hash__ = object.__hash__


def outcome(call, *args):
    try:
        return call(*args)
    except Exception as error:  # any Python exception is a fine end
        return error


def wrecked_lists(key):
    """Two widget lists whose first entry's `key` empties both lists and the entry itself."""
    first, base, over = {}, [], []
    base += [first, {"id": "b"}, {"id": "c"}]
    over += [{"id": "b", "x": 1}, {"id": "d"}]
    first[key] = Wrecker(base, over, first)
    return base, over


@pytest.mark.parametrize("merge, key", [("widgets", "id"), ("widgets", "key"), ("sections", "id")])
def test_identity_merges_survive_identity_emptying_the_lists(merge, key):
    import zornkit.screen_blueprints as sb

    def call(base, over):
        if merge == "widgets":
            return sb._merge_widget_lists(base, over)
        return sb._merge_sections(base, over, mode="merge")

    base, over = wrecked_lists(key)
    assert not isinstance(outcome(call, base, over), TypeError)
    base, over = wrecked_lists(key)
    assert not isinstance(outcome(call, over, base), TypeError)


def test_key_text_read_from_a_value_that_drops_itself():
    # bool() of the value empties the node that held it; str() still runs on it.
    import zornkit.composite_unfolding as cu

    node = {}
    node["component_key"] = Wrecker(node, text="k1")
    assert cu._ck(node) == "k1" and node == {}
