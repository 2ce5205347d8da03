#pragma once

// The contents of a new library: the system folder tree, the built-in folder tags (none) and
// the built-in version tag tree, made in one block with undo registration off, so that the new
// library's first undo step is the user's own.

#include "platform/graph/Context.h"

namespace nl {

// Runs on the context's queue and waits.
void initializeNewLibrary(const graph::ContextPtr& context);

} // namespace nl
