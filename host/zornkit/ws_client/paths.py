"""The client data root, which holds logs/ and config/."""

from pathlib import Path

from zornkit.trace_hub import resolve_data_root


def resolve_root() -> Path:
    """ZOVO_VE_DIDU when set (home mark expanded, absolute), else the working directory."""
    return resolve_data_root()
