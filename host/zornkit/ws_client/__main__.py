"""Launcher of the "calc> " client: `calc` or `python -m zornkit.ws_client`.

Failures the client does not handle itself end the process with a one-line
message on the standard error stream and a non-zero status, not a traceback;
ZORNKIT_DEBUG=1 shows the full trace instead.
"""

import sys

from zornkit import launch, not_utf8_reason


def _reason(exc: Exception) -> str:
    """The one line for a failure: a configuration or routing error says itself which file and
    field are wrong; an error of any other kind is named with its type."""
    if isinstance(exc, UnicodeDecodeError):
        return not_utf8_reason(exc)
    if isinstance(exc, (ValueError, TypeError, OSError)) and str(exc):
        return str(exc)
    return f"{type(exc).__name__}: {exc}" if str(exc) else type(exc).__name__


def _failed(exc: Exception) -> int:
    print(f"calc: {_reason(exc)}", file=sys.stderr, flush=True)
    return 1


def main() -> int:
    if sys.argv and sys.argv[0].endswith("__main__.py"):
        sys.argv[0] = "python -m zornkit.ws_client"  # the name the usage line shows

    def load():
        from zornkit.ws_client.entry import run_cli

        launch.load_if_installed("websocket")
        return run_cli

    # Ctrl-C outside the prompt ends the client as at the prompt, with an empty line, but status 130.
    return launch.run("calc", load, lambda: print(flush=True), _failed, ending_signals=True)


if __name__ == "__main__":
    sys.exit(main())
