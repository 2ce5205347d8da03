/*
 * Leaves the given chain exactly as it is, adding no step.
 */
#include "render/steps/ChainSteps.h"

#include "render/AdjustmentChain.h"

namespace nl::render {

void addAlignmentSteps(AdjustmentChain& /*chain*/) {
}

} // namespace nl::render
