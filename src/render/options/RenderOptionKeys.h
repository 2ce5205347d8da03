#pragma once

// The render options' vocabulary as the engine uses it: the step table and the keys, declared in
// the renderoptions library (renderoptions/RenderSteps.h, renderoptions/OptionKeys.h).

#include "renderoptions/OptionKeys.h"
#include "renderoptions/RenderSteps.h"
