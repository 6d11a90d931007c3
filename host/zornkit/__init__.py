"""zornkit: test bench kit for a calculator-style engine and its data-driven Tk front end.

The modules of this package are C++ extension modules; the few Python files beside
them (harness, paths, gui, ws_client helpers) are the host platform's pieces.
"""

__version__ = "0.1.0"


def optional_module(name: str):
    """The module `name`, or None when that very module (or a package above it) is not installed;
    any other import failure goes on to the caller."""
    import importlib

    try:
        return importlib.import_module(name)
    except ModuleNotFoundError as exc:
        if exc.name and (name == exc.name or name.startswith(exc.name + ".")):
            return None
        raise
