"""Launcher of the "calc> " client: `calc` or `python -m zornkit.ws_client`.

Failures the client does not handle itself end the process with a one-line
message on the standard error stream and a non-zero status, not a traceback;
ZORNKIT_DEBUG=1 shows the full trace instead.
"""

import os
import sys

from zornkit import not_utf8_reason


def _debugging() -> bool:
    return os.environ.get("ZORNKIT_DEBUG", "").strip() not in ("", "0")


def _reason(exc: Exception) -> str:
    """The one line for a failure: a configuration or routing error says itself which file and
    field are wrong; an error of any other kind is named with its type."""
    if isinstance(exc, UnicodeDecodeError):
        return not_utf8_reason(exc)
    if isinstance(exc, (ValueError, TypeError, OSError)) and str(exc):
        return str(exc)
    return f"{type(exc).__name__}: {exc}" if str(exc) else type(exc).__name__


def main() -> None:
    if sys.argv and sys.argv[0].endswith("__main__.py"):
        sys.argv[0] = "python -m zornkit.ws_client"  # the name the usage line shows
    try:
        from zornkit.ws_client.entry import run_cli

        run_cli()
    except KeyboardInterrupt:
        if _debugging():
            raise
        print(flush=True)
        sys.exit(130)
    except Exception as exc:
        if _debugging():
            raise
        print(f"calc: {_reason(exc)}", file=sys.stderr, flush=True)
        sys.exit(1)


if __name__ == "__main__":
    main()
