/*
 * Adds nothing: the chain comes back with the steps it had.
 */
#include "render/steps/ChainSteps.h"

#include "render/AdjustmentChain.h"

namespace nl::render {

void addBackgroundColorSteps(AdjustmentChain& /*chain*/) {
}

} // namespace nl::render
