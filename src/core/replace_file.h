// Whole-file writes, shared by the modules that write files other processes
// read (the slot manifest, the window icon cache).
#pragma once

#include "core/core.h"

namespace zk {

// Writes the bytes `data` as the whole content of the file named `target`,
// keeping every name of that file in step:
//
// - a plain file with no other name (or no file yet) is written beside and
//   renamed over, so a reader never sees a half-written file; a file being
//   replaced keeps its mode, a new one gets 0644; the temporary file is
//   removed when a step fails, and that step's error is raised; when the
//   folder refuses the temporary file (PermissionError: read-only) the plain
//   file there is written in place instead, as below;
// - a symbolic link is written through (a loop of links raises OSError,
//   ELOOP, as opening it does), and a file with other hard links is written
//   in place, so the link and every other name show the new content: the
//   new bytes go over the old ones and the file is cut to their length only
//   once all of them are in, so it is never left empty or short of them.
void write_whole_file(nb::handle target, nb::handle data);

// Removes the temporary files that write_whole_file of `target` left behind
// in a process killed mid-write: regular files in the target's folder named
// exactly as it names them (".<name>", eight characters of tempfile, ".tmp")
// and older than `min_age_seconds`, so that a write still in progress keeps
// its own. Failures are ignored: tidying up is no part of the write.
void remove_stale_temporaries(nb::handle target, double min_age_seconds);

}  // namespace zk
