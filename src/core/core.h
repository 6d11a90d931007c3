// src/core: the static library every zornkit module links. One concern per
// header; this index includes them all. See README.md for the API by concern.
#pragma once

#include "core/errors.h"    // exceptions, messages from str parts, argument checks, recursion guard
#include "core/text.h"      // str made, read, compared; text forms (str(), repr())
#include "core/values.h"    // truth values, ==, `in`, numbers
#include "core/keys.h"      // key strings of literals made once
#include "core/walk.h"      // dict look-ups (owned), list/dict/iterable walkers, dict and list building
#include "core/modules.h"   // call-time imports, sibling modules, module state
#include "core/copy.h"      // deep copy of JSON-like documents
#include "core/json.h"      // JSON text, JSON and text files
#include "core/locks.h"     // Python locks held from C++, best-effort calls
#include "core/gc.h"        // collector pause, traverse/clear slots
#include "core/log_mask.h"  // what a log record may show: secrets masked
