/*
 * Takes the chain and returns without touching it or its steps.
 */
#include "render/steps/ChainSteps.h"

#include "render/AdjustmentChain.h"

namespace nl::render {

void addCalibrationSteps(AdjustmentChain& /*chain*/) {
}

} // namespace nl::render
