#pragma once

// AdjustmentChain: turns one layer of a version's image into the rendered layer. Given a texture
// provider of the layer, the same layer of the calibration masters and of the pick image, the
// version's canvas size and that layer's view of the render options, it appends one filter per
// switched-on step in a fixed order of 18 steps, keeps track of whether the image is one plane
// (R32Float) or colour (RGBA32Float), refuses a step that cannot run on the current form (code
// 102 with the step's message), records the size after the steps ("Preprocessor.optimalWidth.",
// "Preprocessor.optimalHeight.") and places the result on the canvas.
//
// The steps themselves plug in as functions (setStep); a switched-on step without a function
// fails with 102. Debayer is the one step whose failure does not stop the chain: the image stays
// one plane and the error is dropped. Align and Normalize run only with a pick provider.
//
// Computed results a step measures (statistics, fits, solutions, centroids) are a cache in the
// options. Each group is stored with a stamp (StepStatistics.h) made by ChainStepCall::stamp from
// the source of the measured texture (the version's master file, or a dependency's render key)
// and every setting of the steps before the measuring one, in chain order; a stamp that differs
// reads as absent.
//
// Filters are lazy: the steps only build the graph (measuring steps pull what they measure);
// the chain then pulls it stage by stage, letting each intermediate texture go once the next
// stage has been computed from it, to read the size it records. The chain holds only the last
// stage (each stage holds the one before), so adjacent point filters that nothing else reads run
// as one pass without the textures between them (NLCTextureFilter.h), also when a measuring step
// pulls them.
//
// The chain keeps no state between calls; preprocess() runs synchronously on the calling thread
// and may run on several threads at once (each call has its own filters and options). A request
// whose progress is cancelled (its render superseded by newer settings) stops before its next
// step and before its next stage is pulled, so that it gives its turn to the newer render at
// once rather than finishing a picture nobody will see.

#include "compute/NLCContext.h"
#include "compute/NLCTextureProvider.h"
#include "platform/Error.h"
#include "renderoptions/RenderSteps.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include <QString>
#include <QVariantMap>

namespace nl {
class Progress;
}

namespace nl::render {

class CentroidCache;

// The chain's steps are the first rows of the step table (renderoptions/RenderSteps.h), in
// chain order.
using ChainStep = renderoptions::Step;
using ChainStepInfo = renderoptions::StepInfo;
using renderoptions::kChainStepCount;

// The chain's rows in chain order.
std::span<const ChainStepInfo, kChainStepCount> chainSteps();
const ChainStepInfo& chainStepInfo(ChainStep step);
// "<title> failed because it is only applicable to grayscale images." (or "color images.").
QString formatMismatchMessage(ChainStep step);

// The same layer of the dependencies; each may be absent.
struct ChainDependencies {
    NLCTextureProviderPtr bias, dark, flat, darkflat, pick;
    // The pick's picture as it lies on its canvas: its layer's extent from the canvas's origin
    // (a cropped pick's crop, else its canvas). Align resamples onto it; 0 × 0 when unknown (the
    // version's canvas then).
    std::uint64_t pickWidth = 0;
    std::uint64_t pickHeight = 0;
};

// What the stamps of computed results are made from: digests, empty when unknown.
struct ChainSources {
    QString image;                            // the version's own source (its master file)
    QString bias, dark, flat, darkflat, pick; // the render keys of the dependencies
};
enum class StampSource { Image, Bias, Dark, Flat, Darkflat, Pick };

// What one step is given. A step returns the next provider (its input when it changes nothing)
// or an error; it reads its settings from `options` and writes its results there.
struct ChainStepCall {
    ChainStep step;
    std::shared_ptr<NLCContext> context;
    NLCTextureProviderPtr provider;
    const ChainDependencies& dependencies;
    std::uint64_t canvasWidth = 0;
    std::uint64_t canvasHeight = 0;
    QVariantMap& options;
    const ChainSources& sources;
    // The engine's cache of pick centroids (none outside an engine) and the layer being rendered.
    CentroidCache* centroidCache = nullptr;
    unsigned layer = 0;
    // For the steps after Align, when it ran: the image as it entered Align, before the
    // resampling (which smooths its noise by an amount that depends on the shift). Null otherwise.
    NLCTextureProviderPtr unaligned;
    // Whether the pick's picture was resampled with interpolation (picturesAreResampled).
    bool pickResampled = false;

    // The stamp of a group this step measures on a texture coming from `source`: a digest of
    // that source (for the image: its master file and the dependencies used before this step)
    // and of every setting of the steps before this one (and of this one with `withOwnSettings`,
    // for results such as fits that depend on them).
    QString stamp(StampSource source, bool withOwnSettings = false) const;
};
using ChainStepFunction = std::function<Expected<NLCTextureProviderPtr>(ChainStepCall& call)>;

struct ChainRequest {
    std::shared_ptr<NLCContext> context;
    NLCTextureProviderPtr textureProvider; // the layer; without it nothing is rendered
    ChainDependencies dependencies;
    std::uint64_t canvasWidth = 0;
    std::uint64_t canvasHeight = 0;
    QVariantMap options; // the layer's view of the render options
    ChainSources sources;
    std::shared_ptr<CentroidCache> centroidCache; // shared pick centroids; may be null
    unsigned layer = 0;                           // the layer's index in the image
    std::shared_ptr<Progress> progress;           // cancelled: the chain stops; may be null
    bool pickResampled = false;                   // ChainStepCall::pickResampled
};

struct ChainResult {
    // The last provider (the input itself when nothing changed it); null on failure or without
    // an input provider.
    NLCTextureProviderPtr provider;
    // The options with the results the steps wrote; on failure the options handed in.
    QVariantMap outputOptions;
    // Set on failure only (a cancelled request: the cancellation error).
    std::optional<Error> error;
    // Whether the layer was aligned onto the pick's picture and lies where the pick's does.
    bool onPickPicture = false;
};

// Whether options resample a picture with interpolation, its samples then blends of its own: a
// turn by other than right angles, a resize or a pixel aspect ratio, bilinear.
bool picturesAreResampled(const QVariantMap& options);

class AdjustmentChain {
public:
    AdjustmentChain() = default;
    // The program's chain with the steps that exist.
    static std::shared_ptr<const AdjustmentChain> standard();

    void setStep(ChainStep step, ChainStepFunction function);
    bool hasStep(ChainStep step) const;

    // Builds the chain and pulls it stage by stage: a stage not yet computed is given its
    // input's texture directly and the stage before is let go, so that besides the layer at most
    // the texture being read and the one being made are held. A run of point filters is pulled
    // at its end, in one pass, when that end is the last stage or a filter follows it. A stage whose pass
    // failed fails the chain (102) instead of handing on its no-data output. The result is then the last
    // stage, or the canvas filter over it, which the caller pulls. A request handed over (moved
    // in) lets its input go as soon as the first stage has been made from it.
    ChainResult preprocess(ChainRequest request) const;

private:
    std::array<ChainStepFunction, kChainStepCount> m_steps;
};

} // namespace nl::render
