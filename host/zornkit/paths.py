"""Where the packaged default files live."""

from pathlib import Path

_PACKAGE_DIR = Path(__file__).resolve().parent


def package_dir() -> Path:
    return _PACKAGE_DIR


def default_screen_spec_path() -> str:
    """The bundled default screen spec."""
    return str(_PACKAGE_DIR / "config" / "screen_spec.json")


def default_test_inputs_path() -> str:
    """The packaged default test plan of the socket console."""
    return str(_PACKAGE_DIR / "data" / "config" / "test_inputs.json")
