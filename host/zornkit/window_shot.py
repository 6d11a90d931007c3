"""Save a PNG of one X window: python -m zornkit.window_shot WINDOW_ID OUT.png (the display is $DISPLAY).

The window's place on the screen comes from xwininfo; the pixels from Pillow's X screen grab.
"""

from __future__ import annotations

import os
import re
import subprocess
import sys


def window_box(window_id: str) -> tuple[int, int, int, int]:
    info = subprocess.run(["xwininfo", "-id", window_id], capture_output=True, text=True, check=True).stdout

    def field(name: str) -> int:
        return int(re.search(rf"{name}:\s+(-?\d+)", info).group(1))

    x, y = field("Absolute upper-left X"), field("Absolute upper-left Y")
    return x, y, x + field("Width"), y + field("Height")


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print("usage: python -m zornkit.window_shot WINDOW_ID OUT.png", file=sys.stderr)
        return 2
    from PIL import ImageGrab

    window_id, out = argv
    try:
        box = window_box(window_id)
        image = ImageGrab.grab(bbox=box, xdisplay=os.environ.get("DISPLAY"))
    except (OSError, subprocess.CalledProcessError, AttributeError) as exc:
        print(f"window_shot: cannot capture window {window_id}: {exc}", file=sys.stderr)
        return 1
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    image.save(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
