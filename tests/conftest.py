"""Shared fixtures: a clean loader state and controllable fakes of the load-pipeline stages."""

from __future__ import annotations

import json
import os
import sys
import types

import pytest
from hypothesis import settings

# Nothing of hypothesis goes to .hypothesis/ under the working directory (the
# source tree): its Unicode tables, slow to compute and written atomically, are
# kept in the virtual environment for every worker and run; generated examples
# are not stored, a failure prints the blob that replays it.
os.environ.setdefault("HYPOTHESIS_STORAGE_DIRECTORY", os.path.join(sys.prefix, "hypothesis"))
settings.register_profile("zornkit", database=None, print_blob=True)
settings.load_profile("zornkit")


@pytest.fixture(scope="session", autouse=True)
def user_folders(tmp_path_factory):
    """Per-user folders (the icon cache, line-editing history) of this worker's
    own, for the tests and the programs they start: nothing is written to the
    real user's folders, which every worker and every run would share."""
    base = tmp_path_factory.mktemp("user")
    with pytest.MonkeyPatch.context() as patch:
        patch.delenv("LOCALAPPDATA", raising=False)
        for name in ("XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"):
            patch.setenv(name, str(base / name.lower()))
        yield base


STAGES = {
    "document_presets": ("apply_layout_profile",),
    "document_unrolling": ("resolve_layout_file_refs", "expand_layout_dynamic"),
    "screen_blueprints": ("expand_layout_pages",),
    "document_checks": ("validate_layout_or_raise",),
    "key_whitelist": ("reset_action_driver_keys_cache",),
    "binding_index": ("reset_binding_index_cache", "export_slot_manifest"),
    "style_tokens": ("validate_design_rules",),
}


class StageFakes:
    """Pass-through fakes of every stage; `calls` records (function, args) in order."""

    def __init__(self, monkeypatch):
        self.calls: list[tuple[str, tuple]] = []
        self._monkeypatch = monkeypatch
        self.modules: dict[str, types.ModuleType] = {}
        for module, functions in STAGES.items():
            fake = types.ModuleType(f"zornkit.{module}")
            for name in functions:
                setattr(fake, name, self._recorder(name))
            self.modules[module] = fake
            monkeypatch.setitem(sys.modules, fake.__name__, fake)

    def _recorder(self, name):
        def record(*args, **kwargs):
            self.calls.append((name, args))
            return args[0] if name == "apply_layout_profile" else None
        return record

    def names(self) -> list[str]:
        return [name for name, _ in self.calls]

    def replace(self, module: str, name: str, function) -> None:
        """Give one stage function a behaviour of its own (still recorded)."""
        def wrapped(*args, **kwargs):
            self.calls.append((name, args))
            return function(*args, **kwargs)
        setattr(self.modules[module], name, wrapped)

    def remove(self, module: str) -> None:
        """Make a stage module unavailable, as if it were not installed."""
        self._monkeypatch.setitem(sys.modules, f"zornkit.{module}", None)


@pytest.fixture
def spec_setup(monkeypatch):
    """zornkit.spec_setup with its module state reset for the test and restored afterwards."""
    import zornkit.spec_setup as module

    for name in ("_layout", "_layout_path", "_element_registry"):
        monkeypatch.setattr(module, name, None)
    return module


@pytest.fixture
def stages(monkeypatch):
    return StageFakes(monkeypatch)


@pytest.fixture
def write_spec(tmp_path):
    """Write a document as a spec file and return its path."""
    def write(document, name: str = "screen_spec.json"):
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        text = document if isinstance(document, str) else json.dumps(document, ensure_ascii=False)
        path.write_text(text, encoding="utf-8")
        return path
    return write


def minimal_spec(**extra):
    spec = {"pages": [{"id": "main", "title": "主页", "sections": []}]}
    spec.update(extra)
    return spec


# ---- Tk: one root per session, standard dialogs answered at the Tcl level ----

class TkDialogs:
    """Stands in for the Tcl commands behind tkinter's message boxes and choosers.

    `calls` records (command, {option: value}) in order; `answers` maps a command
    to what it returns (a message box answers "ok", the choosers cancel).
    """

    COMMANDS = ("tk_messageBox", "tk_getOpenFile", "tk_getSaveFile", "tk_chooseDirectory", "tk_chooseColor")

    def __init__(self, root):
        self.calls: list[tuple[str, dict]] = []
        self.answers: dict[str, str] = {}
        for name in self.COMMANDS:
            root.tk.createcommand(name, self._recorder(name))

    def _recorder(self, name):
        def command(*args):
            options = {str(args[i]).lstrip("-"): args[i + 1] for i in range(0, len(args) - 1, 2)}
            self.calls.append((name, options))
            return self.answers.get(name, "ok" if name == "tk_messageBox" else "")
        return command

    def reset(self):
        self.calls.clear()
        self.answers.clear()


@pytest.fixture(scope="session")
def tk_session():
    tkinter = pytest.importorskip("tkinter")
    root = tkinter.Tk()
    # As the host does: no X error the GUI tests meet ends the test process.
    import zornkit.widget_assembly

    zornkit.widget_assembly.install_x_error_net(root)
    dialogs = TkDialogs(root)
    yield root, dialogs
    root.destroy()


@pytest.fixture
def tk_root(tk_session):
    """The session's Tk root; widgets a test leaves behind are destroyed after it."""
    root, dialogs = tk_session
    dialogs.reset()
    yield root
    for child in root.winfo_children():
        child.destroy()
    root.configure(menu="", cursor="")
    root.update()


@pytest.fixture
def tk_dialogs(tk_session, tk_root):
    return tk_session[1]
