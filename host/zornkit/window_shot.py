"""Save a PNG of one X window: python -m zornkit.window_shot WINDOW_ID OUT.png (the display is $DISPLAY).

The picture is of the window as a user sees it: the given window's top-level
ancestor (Tk's wrapper, holding the menu bar beside the inner window, or a window
manager's frame), placed on the screen by xwininfo; the pixels come from Pillow's
X screen grab. The file is written beside OUT.png and renamed over it, so a reader
never meets half a picture.
"""

from __future__ import annotations

import os
import re
import subprocess
import sys

# A window's ancestors are few (a wrapper, a window manager's frame or two).
_MAX_DEPTH = 32


def _info(window_id: str, *options: str) -> str:
    return subprocess.run(["xwininfo", *options, "-id", window_id], capture_output=True, text=True, check=True).stdout


def _field(info: str, name: str) -> str:
    return re.search(rf"{name}:\s+(\S+)", info).group(1)


def outer_window(window_id: str) -> str:
    """The ancestor of the window that is a child of the root window (the window itself when it is one)."""
    current = window_id
    for _ in range(_MAX_DEPTH):
        info = _info(current, "-children")
        parent = _field(info, "Parent window id")
        if int(parent, 16) in (0, int(_field(info, "Root window id"), 16)):
            break
        current = parent
    return current


def window_box(window_id: str) -> tuple[int, int, int, int]:
    info = _info(window_id)

    def field(name: str) -> int:
        return int(_field(info, name))

    x, y = field("Absolute upper-left X"), field("Absolute upper-left Y")
    return x, y, x + field("Width"), y + field("Height")


def save_whole(image, out: str) -> None:
    """Write the PNG beside `out` and rename it over `out`; nothing is left behind on failure."""
    out = os.path.abspath(out)
    os.makedirs(os.path.dirname(out), exist_ok=True)
    part = f"{out}.{os.getpid()}.part"
    try:
        image.save(part, format="PNG")
        os.replace(part, out)
    except BaseException:
        try:
            os.unlink(part)
        except OSError:
            pass
        raise


def png_name_problem(out: str) -> str | None:
    """Why `out` cannot take the picture, which is always PNG: a name that says another format
    (shot.jpg) would hold bytes its readers do not expect. None when it ends in .png."""
    if os.path.splitext(out)[1].lower() == ".png":
        return None
    return f"the picture is a PNG: its file name must end in .png, not {out!r}"


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print("usage: python -m zornkit.window_shot WINDOW_ID OUT.png", file=sys.stderr)
        return 2
    window_id, out = argv
    if problem := png_name_problem(out):
        print(f"window_shot: {problem}", file=sys.stderr)
        return 2
    from PIL import ImageGrab

    try:
        box = window_box(outer_window(window_id))
        image = ImageGrab.grab(bbox=box, xdisplay=os.environ.get("DISPLAY"))
    except (OSError, ValueError, subprocess.CalledProcessError, AttributeError) as exc:
        print(f"window_shot: cannot capture window {window_id}: {exc}", file=sys.stderr)
        return 1
    try:
        save_whole(image, out)
    except OSError as exc:
        print(f"window_shot: cannot write {out}: {exc}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
