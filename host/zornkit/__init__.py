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


def not_utf8_reason(exc: UnicodeDecodeError) -> str:
    """Why a file could not be read, for a one-line message: not UTF-8 text, and where
    its first bad byte is. The file is named when the reader attached its name
    (`filename`); otherwise the caller names it."""
    where = f"not UTF-8 text (byte 0x{exc.object[exc.start]:02x} at offset {exc.start} is no UTF-8)"
    path = getattr(exc, "filename", None)
    return f"{path}: {where}" if path else where


def clipped(text: str, size: int) -> str:
    """`text` cut to `size` characters, the cut told by a trailing "…"."""
    return text if len(text) <= size else text[: size - 1] + "…"


def shown_value(value, size: int) -> str:
    """A value in a one-line message as JSON writes it, cut to `size` characters."""
    import json

    try:
        text = json.dumps(value, ensure_ascii=False)
    except (TypeError, ValueError, RecursionError):
        text = repr(value)
    return clipped(text, size)
