/*
 * The chain passes through unchanged; calling this has no effect.
 */
#include "render/steps/ChainSteps.h"

#include "render/AdjustmentChain.h"

namespace nl::render {

void addGeometricSteps(AdjustmentChain& /*chain*/) {
}

} // namespace nl::render
