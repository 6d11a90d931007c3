"""Save a PNG of one X window: window_shot.py WINDOW_ID OUT.png (see zornkit.window_shot)."""

import sys

from zornkit.window_shot import main

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
