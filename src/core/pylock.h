// Old header name, kept for modules not yet moved over (to be removed).
#pragma once
#include "core/core.h"
