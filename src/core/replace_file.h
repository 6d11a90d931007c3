// Whole-file replacement by rename, shared by the modules that write files
// other processes read (the slot manifest, the window icon cache).
#pragma once

#include "core/core.h"

namespace zk {

// Writes the bytes `data` to a new file in the directory of `target` and
// renames it over `target`: a reader never sees a half-written file, and a
// link standing at `target` is replaced, never written through. A regular
// file being replaced keeps its mode; anything else gives 0644. The temporary
// file is removed when a step fails, and that step's error is raised.
void replace_file(nb::handle target, nb::handle data);

// The file that writing to `target` in place would write: `target` with its
// symbolic links followed to the end (a missing file at the end is no error).
// A loop of links raises OSError (ELOOP), as opening it would.
nb::object link_end(nb::handle target);

// Removes the temporary files that replace_file of `target` left behind in a
// process killed mid-write: regular files in the target's folder named exactly
// as replace_file names them (".<name>", eight characters of tempfile, ".tmp")
// and older than `min_age_seconds`, so that a write still in progress keeps its
// own. Failures are ignored: tidying up is no part of the write.
void remove_stale_temporaries(nb::handle target, double min_age_seconds);

}  // namespace zk
