#pragma once

// The per-layer preprocessing driver: once a task's dependencies are gathered, checks that the
// calibration and pick images fit the image (the same number of layers; calibration layers also of
// the same sizes, while the pick's picture may be cropped or binned: Align maps onto it), runs the
// adjustment chain once per layer with the matching layers of the dependencies and that layer's
// view of the options (its "L<i>" results without the suffix), stores each run's computed
// results back under the layer's keys, and assembles the processed layers into a new image on
// the version's canvas whose render options carry the results.
//
// Before each layer: "Debayer.pattern" 0 takes the image's "debayerPattern" property; for a stack
// member "Pick.pickUUID" and "Pick.centroids." come from the stack task's options; the member's
// own "Pick.pickUUID" is what the returned options hold again (none when it had none).
//
// Synchronous on the calling thread (a thread of the engine's preprocess queue). Each layer's
// textures are let go before the next layer starts.

#include "platform/Error.h"
#include "render/chain/AdjustmentChain.h"

#include <cstdint>
#include <memory>
#include <optional>

#include <QVariantMap>

namespace nl {
class MOImage;
class Progress;
} // namespace nl

namespace nl::render {

struct LayerPreprocessRequest {
    std::shared_ptr<NLCContext> context; // the shared context when null
    std::shared_ptr<MOImage> image;
    std::shared_ptr<MOImage> bias, dark, flat, darkflat, pick; // each may be null
    // The stack task's options for a stack member; none otherwise.
    std::optional<QVariantMap> stackOptions;
    QVariantMap options; // the working options
    std::uint64_t canvasWidth = 0;
    std::uint64_t canvasHeight = 0;
    ChainSources sources;
    std::shared_ptr<Progress> progress;           // cancelled: the layers and the chain stop
    std::shared_ptr<CentroidCache> centroidCache; // the engine's pick centroids; may be null
    QString name;                                 // the version's name, for the cancellation message
    bool pickResampled = false;                   // ChainStepCall::pickResampled
};

// The processed image, or 101 for mismatching dependencies, the chain's error, or 3072 when the
// progress was cancelled.
[[nodiscard]] Expected<std::shared_ptr<MOImage>> preprocessLayers(const AdjustmentChain& chain,
                                                                  const LayerPreprocessRequest& request);

} // namespace nl::render
