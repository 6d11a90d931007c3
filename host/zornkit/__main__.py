"""python -m zornkit: start the bench (see zornkit.bench)."""

import sys

from zornkit.bench import main

sys.exit(main())
