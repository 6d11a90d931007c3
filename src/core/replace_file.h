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

}  // namespace zk
