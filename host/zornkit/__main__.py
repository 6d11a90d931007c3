"""python -m zornkit: start the bench (see zornkit.bench and zornkit.programs)."""

import sys

from zornkit.programs import bench_launcher as main

if __name__ == "__main__":
    sys.exit(main())
