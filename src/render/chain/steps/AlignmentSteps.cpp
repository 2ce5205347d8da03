#include "analysis/CentroidFinder.h"
#include "analysis/PeakFinder.h"
#include "analysis/PointFit.h"
#include "analysis/Points.h"
#include "compute/NLCGeometryFilters.h"
#include "compute/NLCPixelBufferTextureConsumer.h"
#include "compute/NLCPointTextureFilters.h"
#include "compute/NLCTextureFilter.h"
#include "image/Resampling.h"
#include "image/SampleValues.h"
#include "platform/Dispatch.h"
#include "platform/device/RowCopy.h"
#include "render/chain/AdjustmentChain.h"
#include "render/chain/CentroidCache.h"
#include "render/chain/StepStatistics.h"
#include "render/chain/steps/ChainSteps.h"
#include "render/chain/steps/PointMatching.h"
#include "render/chain/steps/StepValues.h"
#include "render/options/RenderOptionKeys.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <malloc.h>
#include <optional>
#include <utility>
#include <vector>

#include <QVariantList>

// The steps that relate an image to others by its stars or its levels: chromatic align shifts red
// and blue onto green, align resamples the image into the frame of the pick image, normalize
// matches its levels to the pick's.
//
// Fits are measured in the coordinates of peaks and centroids (sample centres on integers) and map
// a reference position to the matching position of the other list. The transform kernels sample
// with centres at half-integers, so a fit's linear solution goes through the resampling form
// (resamplingMappingFromCentredMapping) before it becomes kernel coefficients; without it a half
// turn lands a whole pixel off.
//
// Solutions and the pick's centroids are computed results kept in the options under stamps, so a
// second render with the same inputs measures nothing. A stored value that cannot be what a fit
// wrote (too long, too short, not a finite number, a singular mapping, a malformed pair) reads as
// missing and is measured again.

namespace nl::render {

namespace {

using device::float4;

namespace key = renderoptions::key;
using renderoptions::Step;

QString prefixOf(Step step) {
    return QString::fromLatin1(renderoptions::stepInfo(step).prefix);
}

const QString& kChromaticX = key::chromaticAlignSolutionX.name;
const QString& kChromaticY = key::chromaticAlignSolutionY.name;
const QString kChromaticPrefix = prefixOf(Step::ChromaticAlign);
const QString& kAlignX = key::alignSolutionX.name;
const QString& kAlignY = key::alignSolutionY.name;
const QString kAlignPrefix = prefixOf(Step::Align);
const QString kNormalizePrefix = prefixOf(Step::Normalize);
const QString kPickPrefix = prefixOf(Step::Pick);
// The render key of the pick whose stars "Pick.centroids." lists.
const QString& kPickCentroidsStamp = key::pickCentroidsStamp.name;

// Room for the parameters of any model; a solution is (c, a, b) per axis.
constexpr qsizetype kMaxSolution = 12;
constexpr qsizetype kLinearSolution = 3;
// Radius of the centroid masks.
constexpr double kCentroidRadius = 6.0;

Error stepError(const QString& description) {
    return Error::nightloom(Error::adjustmentError, description);
}

Error stepError(const char* description) {
    return stepError(QString::fromLatin1(description));
}

// "Pick.centroids.": [x, y] pairs of finite numbers; none when absent or when any pair is not.
std::optional<Points> readCentroids(const QVariant& value) {
    if (value.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    std::vector<Point> points;
    for (const QVariant& pair : value.toList()) {
        const auto xy = stepvalues::finiteNumbers(pair, 2, 2);
        if (!xy)
            return std::nullopt;
        points.push_back({(*xy)[0], (*xy)[1]});
    }
    return Points(std::move(points));
}

QVariantList centroidList(const Points& points) {
    QVariantList list;
    for (std::uint64_t i = 0; i < points.count(); ++i)
        list << QVariant(QVariantList{points.points()[i].x, points.points()[i].y});
    return list;
}

// The texture of the provider, or the error of the pass that made it.
Expected<device::TexturePtr> pulled(const NLCTextureProviderPtr& provider, const char* failure) {
    device::TexturePtr texture = provider ? provider->texture() : nullptr;
    if (const auto* filter = dynamic_cast<const NLCTextureFilter*>(provider.get()); filter && filter->error())
        return fail(stepError(filter->error()->localizedDescription()));
    if (!texture)
        return fail(stepError(failure));
    return texture;
}

// Star searches run one at a time in the process. Each is parallel inside (row bands on every
// core), and each holds, beside the frame it searches, a copy of the plane, its processed plane,
// the labels of its structures and a mask: about three more frames. Chains that align side by
// side (a stack's members) would otherwise add that for each of them at once.
dispatch::Semaphore& starSearches() {
    static dispatch::Semaphore* semaphore = new dispatch::Semaphore(1); // outlives every chain
    return *semaphore;
}

std::atomic<int> g_starSearchesRunning{0};
std::atomic<int> g_starSearchesPeak{0};

// Star centroids of channel `index` of the provider's texture (0 for a one-plane texture),
// brightest first. A finder that fails counts as finding none, except a cancellation.
Expected<std::optional<Points>> centroids(const std::shared_ptr<NLCContext>& context,
                                          const NLCTextureProviderPtr& provider, std::uint64_t index) {
    // The provider's texture is pulled before the turn is taken: a search never waits for
    // another chain's stages.
    if (provider)
        (void)provider->texture();
    starSearches().wait();
    struct Turn {
        Turn() {
            const int running = g_starSearchesRunning.fetch_add(1) + 1;
            for (int peak = g_starSearchesPeak.load();
                 running > peak && !g_starSearchesPeak.compare_exchange_weak(peak, running);) {
            }
        }
        ~Turn() {
            ::malloc_trim(0);
            g_starSearchesRunning.fetch_sub(1);
            starSearches().signal();
        }
    } turn;
    NLCPixelBufferTextureConsumer consumer(context, index);
    consumer.setProvider(provider);
    auto plane = consumer.pixelBuffer();
    if (!plane)
        return std::optional<Points>{};
    PeakFinder finder(std::move(plane));
    auto found = CentroidFinder::findCentroidsWithPeakFinder(finder, kCentroidRadius);
    if (!found) {
        if (found.error().isCancelled())
            return fail(found.error());
        return std::optional<Points>{};
    }
    return std::move(*found);
}

std::uint64_t countOf(const std::optional<Points>& points) {
    return points ? points->count() : 0;
}

std::uint64_t starChannel(const device::TexturePtr& texture) {
    return texture && texture->pixelFormat() == device::PixelFormat::RGBA32Float ? 1 : 0;
}

using pointmatching::solve;

// ---------------------------------------------------------------------------------------------
// Chromatic align

Expected<NLCTextureProviderPtr> chromaticAlign(ChainStepCall& call) {
    QVariantMap& options = call.options;
    stepstatistics::dropIfStale(options, kChromaticPrefix, {kChromaticX, kChromaticY},
                                call.stamp(StampSource::Image, true));
    auto x = stepvalues::finiteNumbers(options.value(kChromaticX), 4, 4);
    auto y = stepvalues::finiteNumbers(options.value(kChromaticY), 4, 4);
    if (!x || !y) {
        const char* insufficient = "Chromatic Align failed to find sufficient suitable stars.";
        auto texture = pulled(call.provider, insufficient);
        if (!texture)
            return fail(texture.error());
        auto green = centroids(call.context, call.provider, 1);
        if (!green)
            return fail(green.error());
        std::optional<Points> red, blue;
        if (countOf(*green) >= 3) {
            auto r = centroids(call.context, call.provider, 0);
            if (!r)
                return fail(r.error());
            auto b = centroids(call.context, call.provider, 2);
            if (!b)
                return fail(b.error());
            red = std::move(*r);
            blue = std::move(*b);
        }
        if (countOf(*green) < 3 || countOf(red) < 3 || countOf(blue) < 3)
            return fail(stepError(insufficient));
        const auto redFit = solve(**green, *red, PointFit::translate);
        const auto blueFit = redFit ? solve(**green, *blue, PointFit::translate) : std::nullopt;
        const auto rx = redFit ? redFit->xsolution() : std::nullopt;
        const auto ry = redFit ? redFit->ysolution() : std::nullopt;
        const auto bx = blueFit ? blueFit->xsolution() : std::nullopt;
        const auto by = blueFit ? blueFit->ysolution() : std::nullopt;
        if (!rx || !ry || !bx || !by || !std::isfinite((*rx)[0]) || !std::isfinite((*ry)[0]) ||
            !std::isfinite((*bx)[0]) || !std::isfinite((*by)[0]))
            return fail(stepError("Chromatic Align failed to find solution."));
        x = std::vector<double>{(*rx)[0], 0, (*bx)[0], 0};
        y = std::vector<double>{(*ry)[0], 0, (*by)[0], 0};
        options.insert(kChromaticX, stepvalues::numberList(*x));
        options.insert(kChromaticY, stepvalues::numberList(*y));
        stepstatistics::markCurrent(options, kChromaticPrefix, call.stamp(StampSource::Image, true));
    }

    auto texture = pulled(call.provider, "Chromatic Align failed because the image has no pixels.");
    if (!texture)
        return fail(texture.error());
    // Output lane k samples input lane k at its own position plus the lane's translation.
    const std::array<float4, 1> ax4{float4{float((*x)[0]), float((*x)[1]), float((*x)[2]), float((*x)[3])}};
    const std::array<float4, 1> ay4{float4{float((*y)[0]), float((*y)[1]), float((*y)[2]), float((*y)[3])}};
    auto filter = NLCTransformTextureFilter::initWithContext(
        call.context, NLCTransformTextureFilter::translation, NLCTransformTextureFilter::bilinear,
        (*texture)->width(), (*texture)->height(), std::span<const float4>(ax4),
        std::span<const float4>(ay4));
    if (!filter)
        return fail(stepError("Chromatic Align failed because its filter could not be made."));
    filter->setProvider(call.provider);
    return NLCTextureProviderPtr(filter);
}

// ---------------------------------------------------------------------------------------------
// Align

// A linear mapping per axis: X = c + a·x + b·y.
struct LinearMapping {
    std::array<double, 3> x{};
    std::array<double, 3> y{};

    double determinant() const { return x[1] * y[2] - x[2] * y[1]; }
    std::pair<double, double> operator()(double u, double v) const {
        return {x[0] + x[1] * u + x[2] * v, y[0] + y[1] * u + y[2] * v};
    }
    // The position that maps to (X, Y); regular mappings only.
    std::pair<double, double> inverse(double X, double Y) const {
        const double det = determinant(), dx = X - x[0], dy = Y - y[0];
        return {(y[2] * dx - x[2] * dy) / det, (-y[1] * dx + x[1] * dy) / det};
    }
    // The mapping back; regular mappings only.
    LinearMapping inverted() const {
        const double det = determinant();
        const std::array<double, 3> ix{0, y[2] / det, -x[2] / det};
        const std::array<double, 3> iy{0, -y[1] / det, x[1] / det};
        return {{-(ix[1] * x[0] + ix[2] * y[0]), ix[1], ix[2]},
                {-(iy[1] * x[0] + iy[2] * y[0]), iy[1], iy[2]}};
    }
    // Whether it can be inverted: finite, and areas neither vanish nor explode.
    bool isRegular() const {
        const double d = determinant();
        return std::isfinite(d) && std::fabs(d) > 1e-9 && std::fabs(d) < 1e9;
    }
};

// The same mapping for samples covering [i, i + 1): edge coordinates to edge coordinates.
LinearMapping edgeMapping(const LinearMapping& centred) {
    return {resamplingMappingFromCentredMapping(centred.x), resamplingMappingFromCentredMapping(centred.y)};
}

// A stored solution, or none when it is missing or cannot be one a fit wrote.
std::optional<LinearMapping> storedSolution(const QVariantMap& options) {
    const auto x = stepvalues::finiteNumbers(options.value(kAlignX), kLinearSolution, kMaxSolution);
    const auto y = stepvalues::finiteNumbers(options.value(kAlignY), kLinearSolution, kMaxSolution);
    if (!x || !y)
        return std::nullopt;
    LinearMapping mapping;
    for (std::size_t i = 0; i < 3; ++i) {
        mapping.x[i] = (*x)[i];
        mapping.y[i] = (*y)[i];
    }
    if (!mapping.isRegular())
        return std::nullopt;
    return mapping;
}

// The stamp of the fit: the image as it reaches this step with every setting up to Align's own,
// and the pick it was matched to.
QString solutionStamp(const ChainStepCall& call) {
    return call.stamp(StampSource::Image, true) + QLatin1Char('/') + call.stamp(StampSource::Pick);
}

// The pick's stars: stored under the pick's render key, else from the engine's cache, else
// measured on the pick's layer. Stored again when measured or taken from the cache.
Expected<std::optional<Points>> pickPoints(ChainStepCall& call) {
    QVariantMap& options = call.options;
    const QString& pickKey = call.sources.pick;
    const QString& centroidsKey = key::pickCentroids.name;
    if (!pickKey.isEmpty() && options.value(kPickCentroidsStamp).toString() != pickKey) {
        options.remove(centroidsKey);
        options.remove(kPickCentroidsStamp);
    }
    if (auto stored = readCentroids(options.value(centroidsKey)))
        return std::optional<Points>(std::move(*stored));

    const NLCTextureProviderPtr& pick = call.dependencies.pick;
    auto measure = [&]() -> Expected<std::optional<CentroidCache::Centroids>> {
        auto texture = pulled(pick, "Align failed to find sufficient suitable stars.");
        if (!texture)
            return std::optional<CentroidCache::Centroids>{}; // no pick pixels: no stars
        auto found = centroids(call.context, pick, starChannel(*texture));
        if (!found)
            return fail(found.error());
        if (!*found)
            return std::optional<CentroidCache::Centroids>{};
        return std::optional<CentroidCache::Centroids>((*found)->allObjects());
    };
    auto found = call.centroidCache ? call.centroidCache->centroids(pickKey, call.layer, measure) : measure();
    if (!found)
        return fail(found.error());
    if (!*found)
        return std::optional<Points>{};
    Points points(std::move(**found));
    options.insert(centroidsKey, centroidList(points));
    if (!pickKey.isEmpty())
        options.insert(kPickCentroidsStamp, pickKey);
    return std::optional<Points>(std::move(points));
}

// Of the fit from a picture turned after it was binned (a binned pick's) to the image: how many of
// the image's samples along each of its axes one block holds, none where that is one or the
// picture keeps the image's axes; and the fit onto the image binned so.
std::optional<std::int64_t> turnedBlocks(const LinearMapping& mapping);
LinearMapping ontoBlocks(const LinearMapping& mapping, std::int64_t k);

Expected<NLCTextureProviderPtr> align(ChainStepCall& call) {
    QVariantMap& options = call.options;
    const std::int64_t interpolation = key::alignInterpolation.read(options);
    const std::int64_t fitType = key::alignFitType.read(options);
    const char* insufficient = "Align failed to find sufficient suitable stars.";

    const QString stamp = solutionStamp(call);
    stepstatistics::dropIfStale(options, kAlignPrefix, {kAlignX, kAlignY}, stamp);
    std::optional<LinearMapping> mapping = storedSolution(options);
    if (!mapping) {
        auto reference = pickPoints(call);
        if (!reference)
            return fail(reference.error());
        std::optional<Points> points;
        if (countOf(*reference) >= 3) {
            auto texture = pulled(call.provider, insufficient);
            if (!texture)
                return fail(texture.error());
            auto found = centroids(call.context, call.provider, starChannel(*texture));
            if (!found)
                return fail(found.error());
            points = std::move(*found);
        }
        if (countOf(points) < 3 || countOf(*reference) < 3)
            return fail(stepError(insufficient));
        const auto fit = solve(**reference, *points, fitType);
        const auto xs = fit ? fit->xsolution() : std::nullopt;
        const auto ys = fit ? fit->ysolution() : std::nullopt;
        if (!xs || !ys)
            return fail(stepError("Align failed to find solution."));
        LinearMapping fitted{*xs, *ys};
        if (!fitted.isRegular())
            return fail(stepError("Align failed to find solution."));
        mapping = fitted;
        options.insert(kAlignX, stepvalues::numberList({xs->begin(), xs->end()}));
        options.insert(kAlignY, stepvalues::numberList({ys->begin(), ys->end()}));
        stepstatistics::markCurrent(options, kAlignPrefix, stamp);
    }

    auto texture = pulled(call.provider, "Align failed because the image has no pixels.");
    if (!texture)
        return fail(texture.error());
    const double w = double((*texture)->width());
    const double h = double((*texture)->height());

    // The same mapping for samples covering [i, i + 1): output (pick) edge coordinates to input
    // (image) edge coordinates.
    const LinearMapping edges = edgeMapping(*mapping);
    const std::array<double, 3>& ax = edges.x;
    const std::array<double, 3>& ay = edges.y;

    // The image's footprint in the pick's frame: its corners through the inverse mapping, united
    // with the frame itself, widened to whole pixels.
    double minX = 0, minY = 0, maxX = w, maxY = h;
    for (const auto& [cx, cy] : {std::pair{0.0, 0.0}, {w, 0.0}, {0.0, h}, {w, h}}) {
        const auto [px, py] = edges.inverse(cx, cy);
        minX = std::min(minX, px);
        maxX = std::max(maxX, px);
        minY = std::min(minY, py);
        maxY = std::max(maxY, py);
    }
    // A corner that a fit puts less than a hundredth of a pixel past a whole pixel (the fit's own
    // noise, an exact half turn say) does not add a row or column.
    constexpr double slack = 0.01;
    const double optimalWidth = std::ceil(maxX - slack) - std::floor(minX + slack);
    const double optimalHeight = std::ceil(maxY - slack) - std::floor(minY + slack);
    options.insert(key::optimalWidth.name, optimalWidth);
    options.insert(key::optimalHeight.name, optimalHeight);

    // The transform reads the image where it lies, at the origin of the fit's coordinates, whatever
    // its size against the canvas: positions off the image give no data, and at every edge of
    // the image (a cropped or binned one's right and bottom edges too) bilinear sampling repeats
    // the edge samples. An image first placed on a canvas of no data would lose its last row and
    // column to blends with that border wherever the fit moves it by a fraction of a pixel.
    // The output is the pick's picture, whose pixels the fit's coordinates are: a cropped pick's
    // crop (what lies beyond it on the canvas would be the member shifted by the crop's corner),
    // else the canvas.
    const bool onPickPicture = call.dependencies.pickWidth > 0 && call.dependencies.pickHeight > 0;
    const std::uint64_t width = onPickPicture ? call.dependencies.pickWidth : call.canvasWidth;
    const std::uint64_t height = onPickPicture ? call.dependencies.pickHeight : call.canvasHeight;
    // A pick binned and then turned by other than right angles holds in each sample a blend of
    // means of blocks of the sky at every phase: the image is binned alike before it is resampled
    // onto it, so that its samples are the same blends of the same means, its noise averaged as
    // the pick's was, rather than a point of every block.
    NLCTextureProviderPtr source = call.provider;
    std::array<double, 3> bx = ax, by = ay;
    if (const auto blocks = turnedBlocks(*mapping)) {
        auto binning = NLCBinningTextureFilter::initWithContext(
            call.context, Size{double(*blocks), double(*blocks)}, false);
        if (!binning)
            return fail(stepError("Align failed because its filter could not be made."));
        binning->setProvider(call.provider);
        source = binning;
        const LinearMapping onBlocks = edgeMapping(ontoBlocks(*mapping, *blocks));
        bx = onBlocks.x;
        by = onBlocks.y;
    }
    const std::array<float, 3> fx{float(bx[0]), float(bx[1]), float(bx[2])};
    const std::array<float, 3> fy{float(by[0]), float(by[1]), float(by[2])};
    auto filter = NLCTransformTextureFilter::initWithContext(
        call.context, NLCTransformTextureFilter::linear, interpolation, width, height,
        std::span<const float>(fx), std::span<const float>(fy));
    if (!filter)
        return fail(stepError(
            QStringLiteral("Align failed because interpolation %1 is not supported.").arg(interpolation)));
    filter->setProvider(source);
    return NLCTextureProviderPtr(filter);
}

// ---------------------------------------------------------------------------------------------
// Normalize

bool allIntegers(device::int4 flags) {
    return flags[0] < 0 && flags[1] < 0 && flags[2] < 0;
}

// The pick's levels for Background mode into the options under "Pick.": kept there under the
// pick's stamp, else from the engine's cache, where they are measured once for every version
// normalized to the same render of the pick. Without a cache or a render key of the pick the
// statistics below measure them.
Expected<void> sharePickLevels(ChainStepCall& call, const QString& pickStamp) {
    const QString& pickKey = call.sources.pick;
    if (!call.centroidCache || pickKey.isEmpty())
        return {};
    QVariantMap& options = call.options;
    QStringList needed;
    for (const char* field : {"mins.", "maxs.", "isints.", "medians."})
        needed << kPickPrefix + QLatin1String(field);
    if (options.value(stepstatistics::stampKey(kPickPrefix)).toString() == pickStamp &&
        std::all_of(needed.cbegin(), needed.cend(),
                    [&](const QString& key) { return options.contains(key); }))
        return {};
    const NLCTextureProviderPtr& pick = call.dependencies.pick;
    auto measure = [&]() -> Expected<std::optional<CentroidCache::Levels>> {
        QVariantMap levels;
        float4 min{}, max{}, median{};
        device::int4 isint{};
        stepstatistics::statistics(call.context, pick, &min, &max, nullptr, &isint, nullptr, kPickPrefix,
                                   levels, pickStamp);
        stepstatistics::median(call.context, pick, min, max, allIntegers(isint), &median, nullptr,
                               kPickPrefix, levels, pickStamp);
        if (!std::all_of(needed.cbegin(), needed.cend(),
                         [&](const QString& key) { return levels.contains(key); }))
            return std::optional<CentroidCache::Levels>{};
        return std::optional<CentroidCache::Levels>(std::move(levels));
    };
    auto levels =
        call.centroidCache->levels(pickKey + QStringLiteral("\nNormalize.mode 0"), call.layer, measure);
    if (!levels)
        return fail(levels.error());
    if (*levels)
        for (auto it = (*levels)->cbegin(); it != (*levels)->cend(); ++it)
            options.insert(it.key(), it.value());
    return {};
}

// Linear levels of the image and of the pick over one part of the sky at one sampling, per lane
// (a one-plane texture's lanes 1 and 2 repeat lane 0); NaN where either has no valid sample.
struct SharedLevels {
    float4 imageMedian, imageMad, pickMedian, pickMad;
};

using stepstatistics::RowSpan;

// A rectangle of samples [x0, x1) × [y0, y1).
struct SampleRect {
    std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool isEmpty() const { return x1 <= x0 || y1 <= y0; }
};

// The bounding box (min x, min y, max x, max y) of a rectangle's corners through a mapping.
template <typename Map>
std::array<double, 4> boundsOf(const SampleRect& rect, Map&& map) {
    std::array<double, 4> box{1e300, 1e300, -1e300, -1e300};
    for (const auto& [x, y] :
         {std::pair{rect.x0, rect.y0}, {rect.x1, rect.y0}, {rect.x0, rect.y1}, {rect.x1, rect.y1}}) {
        const auto [X, Y] = map(double(x), double(y));
        box = {std::min(box[0], X), std::min(box[1], Y), std::max(box[2], X), std::max(box[3], Y)};
    }
    return box;
}

texturetransfer::LaneRows within(texturetransfer::LaneRows lane, const SampleRect& rect) {
    lane.first += std::uint64_t(rect.y0) * lane.rowStride + std::uint64_t(rect.x0) * lane.step;
    lane.width = std::uint64_t(rect.x1 - rect.x0);
    lane.height = std::uint64_t(rect.y1 - rect.y0);
    return lane;
}

// The largest rectangle inside a picture's valid samples, for a picture whose data fill a
// rectangle (its rows' spans between the first row and the last that hold any).
SampleRect dataRect(const texturetransfer::LaneRows& lane) {
    const std::vector<RowSpan> spans = stepstatistics::validSpans(lane);
    SampleRect rect{0, 0, std::int64_t(lane.width), 0};
    std::int64_t first = -1, last = -1;
    for (std::size_t y = 0; y < spans.size(); ++y)
        if (spans[y].end > spans[y].begin) {
            if (first < 0)
                first = std::int64_t(y);
            last = std::int64_t(y);
        }
    if (first < 0)
        return {};
    for (std::int64_t y = first; y <= last; ++y) {
        rect.x0 = std::max(rect.x0, std::int64_t(spans[std::size_t(y)].begin));
        rect.x1 = std::min(rect.x1, std::int64_t(spans[std::size_t(y)].end));
    }
    rect.y0 = first;
    rect.y1 = last + 1;
    return rect;
}

// The mean of each kx × ky block of the rectangle's valid samples, as binning makes them (a block
// without any gives no data), row by row: the image at a binned pick's sampling.
std::vector<float> binnedSamples(const texturetransfer::LaneRows& lane, std::int64_t kx, std::int64_t ky) {
    const std::uint64_t w = lane.width / std::uint64_t(kx), h = lane.height / std::uint64_t(ky);
    std::vector<float> samples(w * h);
    device::forEachRowBand(
        h, w * sizeof(float) * std::uint64_t(kx * ky), 0, [&](std::uint64_t first, std::uint64_t end) {
            for (std::uint64_t y = first; y < end; ++y)
                for (std::uint64_t x = 0; x < w; ++x) {
                    double sum = 0;
                    int count = 0;
                    for (std::int64_t j = 0; j < ky; ++j) {
                        const float* row =
                            lane.first + (y * std::uint64_t(ky) + std::uint64_t(j)) * lane.rowStride;
                        for (std::int64_t i = 0; i < kx; ++i) {
                            const float v = row[(x * std::uint64_t(kx) + std::uint64_t(i)) * lane.step];
                            if (isValidSample(v)) {
                                sum += v;
                                ++count;
                            }
                        }
                    }
                    samples[y * w + x] = count > 0 ? float(sum / count) : noDataSample();
                }
        });
    return samples;
}

int laneCount(const device::TexturePtr& texture) {
    return texture->pixelFormat() == device::PixelFormat::RGBA32Float ? 3 : 1;
}

// Runs levels(imageLane, pickLane) for lanes 0 to 2 of both textures into the result.
template <typename Measure>
SharedLevels measureLanes(const device::TexturePtr& image, const device::TexturePtr& pick, Measure&& levels) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    SharedLevels result{{nan, nan, nan, 0}, {nan, nan, nan, 0}, {nan, nan, nan, 0}, {nan, nan, nan, 0}};
    const int lanes = std::max(laneCount(image), laneCount(pick));
    for (int k = 0; k < lanes; ++k) {
        const auto imageLane =
            texturetransfer::laneRows(*image, std::uint64_t(std::min(k, laneCount(image) - 1)));
        const auto pickLane =
            texturetransfer::laneRows(*pick, std::uint64_t(std::min(k, laneCount(pick) - 1)));
        if (!imageLane || !pickLane)
            return result;
        const auto [imageLevels, pickLevels] = levels(*imageLane, *pickLane);
        result.imageMedian[k] = float(imageLevels.median);
        result.imageMad[k] = float(imageLevels.mad);
        result.pickMedian[k] = float(pickLevels.median);
        result.pickMad[k] = float(pickLevels.mad);
    }
    for (int k = lanes; k < 3; ++k) {
        result.imageMedian[k] = result.imageMedian[0];
        result.imageMad[k] = result.imageMad[0];
        result.pickMedian[k] = result.pickMedian[0];
        result.pickMad[k] = result.pickMad[0];
    }
    return result;
}

// How many of the image's samples one sample of the pick's picture spans along each of the
// image's axes, when the fit (pick's picture to image) keeps the axes (or swaps them) at a whole
// scale: more than one where the pick was binned, whose picture then holds means of blocks of
// samples like the image's. Otherwise (a turn by other than right angles, a scale that is not
// whole) none.
std::optional<std::array<std::int64_t, 2>> wholeSampling(const LinearMapping& mapping) {
    const double a = std::fabs(mapping.x[1]), b = std::fabs(mapping.x[2]);
    const double c = std::fabs(mapping.y[1]), d = std::fabs(mapping.y[2]);
    // Within about a degree of the axes: a dither's own small turn.
    constexpr double skew = 0.02;
    if (!(b + c <= skew * (a + d) || a + d <= skew * (b + c)))
        return std::nullopt;
    std::array<std::int64_t, 2> k{};
    const double spans[2] = {a + b, c + d};
    for (int axis = 0; axis < 2; ++axis) {
        k[axis] = std::llround(spans[axis]);
        if (k[axis] < 1 || std::fabs(spans[axis] - double(k[axis])) > 0.02 * double(k[axis]))
            return std::nullopt;
    }
    return k;
}

// Of each row of `lane`, the samples whose centres `map` (centred coordinates, to another
// picture's) takes onto a sample that `holds` there: one span a row, the region being convex.
template <typename Map, typename Holds>
std::vector<RowSpan> spansOnto(const texturetransfer::LaneRows& lane, Map&& map, Holds&& holds) {
    std::vector<RowSpan> spans(lane.height);
    device::forEachRowBand(lane.height, lane.width * sizeof(float), 0,
                           [&](std::uint64_t first, std::uint64_t end) {
                               for (std::uint64_t y = first; y < end; ++y) {
                                   const auto inside = [&](std::uint64_t x) {
                                       const auto [px, py] = map(double(x), double(y));
                                       return holds(std::llround(px), std::llround(py));
                                   };
                                   std::uint64_t a = 0, b = lane.width;
                                   while (a < b && !inside(a))
                                       ++a;
                                   while (b > a && !inside(b - 1))
                                       --b;
                                   spans[y] = {a, b};
                               }
                           });
    return spans;
}

// For a fit that turns by any angle (or mirrors) and scales both axes alike: the whole number of
// the image's samples that one sample of the pick's picture spans along each of its axes, more
// than one where the pick was binned and then turned. None otherwise.
std::optional<std::int64_t> wholeTurnedSampling(const LinearMapping& mapping) {
    const double sx = std::hypot(mapping.x[1], mapping.y[1]), sy = std::hypot(mapping.x[2], mapping.y[2]);
    const auto k = std::llround(0.5 * (sx + sy));
    const double cosine = (mapping.x[1] * mapping.x[2] + mapping.y[1] * mapping.y[2]) / (sx * sy);
    if (k < 1 || !(std::fabs(cosine) <= 0.02) || std::fabs(sx - double(k)) > 0.02 * double(k) ||
        std::fabs(sy - double(k)) > 0.02 * double(k))
        return std::nullopt;
    return k;
}

using stepstatistics::Levels;

// A few million samples tell the levels of a part of the sky to a few hundredths of a per cent
// (and a light's smooth structure is as well sampled by its rows far apart): a larger part is
// measured on every n-th row, which reads that much less.
constexpr std::uint64_t kLevelSamples = 1 << 22;

std::uint64_t sampleCount(std::span<const RowSpan> spans, std::uint64_t width) {
    std::uint64_t count = 0;
    for (const RowSpan& span : spans)
        count += std::min(span.end, width) > span.begin ? std::min(span.end, width) - span.begin : 0;
    return count;
}

// The levels of `lane` over `spans`, of every `step`-th row from the middle of the first step.
Levels levelsOfRows(const texturetransfer::LaneRows& lane, std::span<const RowSpan> spans,
                    std::uint64_t step) {
    const std::uint64_t rows = std::min<std::uint64_t>(lane.height, spans.size());
    if (step <= 1 || rows <= step)
        return stepstatistics::levelsOf(lane, spans);
    const std::uint64_t first = step / 2;
    texturetransfer::LaneRows thinned = lane;
    thinned.first += first * lane.rowStride;
    thinned.rowStride *= step;
    thinned.height = (rows - first + step - 1) / step;
    std::vector<RowSpan> picked(thinned.height);
    for (std::uint64_t i = 0; i < thinned.height; ++i)
        picked[i] = spans[first + i * step];
    return stepstatistics::levelsOf(thinned, picked);
}

// The levels of the image over its spans and of the pick's picture over its own, both of rows
// equally far apart: as many as the smaller part needs.
std::pair<Levels, Levels> levelsOfBoth(const texturetransfer::LaneRows& image,
                                       std::span<const RowSpan> inImage,
                                       const texturetransfer::LaneRows& picture,
                                       std::span<const RowSpan> inPicture) {
    const std::uint64_t count =
        std::min(sampleCount(inImage, image.width), sampleCount(inPicture, picture.width));
    const std::uint64_t step = std::max<std::uint64_t>(1, count / kLevelSamples);
    return {levelsOfRows(image, inImage, step), levelsOfRows(picture, inPicture, step)};
}

const Levels kNoLevels{std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};

// The levels of `fine` binned k[0] × k[1] as binning makes its blocks, and of `coarse`, over one
// rectangle of sky: the rectangle where `coarse` shows data, through `map` (coarse's centred
// coordinates to fine's) in `fine`, trimmed to `fineBounds` and to whole blocks, and back.
// {fine's, coarse's}.
std::pair<Levels, Levels> binnedLevels(const texturetransfer::LaneRows& fine, const SampleRect& fineBounds,
                                       const texturetransfer::LaneRows& coarse, const SampleRect& shown,
                                       const LinearMapping& map, std::array<std::int64_t, 2> k) {
    if (shown.isEmpty())
        return {kNoLevels, kNoLevels};
    // Edge coordinates: the rectangle in `fine`, trimmed, and back.
    const LinearMapping edges = edgeMapping(map);
    const auto [minX, minY, maxX, maxY] = boundsOf(shown, edges);
    // Whole samples inside, the fit's own noise of a hundredth of a sample aside.
    constexpr double slack = 0.01;
    SampleRect inFine{std::max(fineBounds.x0, std::int64_t(std::ceil(minX - slack))),
                      std::max(fineBounds.y0, std::int64_t(std::ceil(minY - slack))),
                      std::min(fineBounds.x1, std::int64_t(std::floor(maxX + slack))),
                      std::min(fineBounds.y1, std::int64_t(std::floor(maxY + slack)))};
    inFine.x1 = inFine.x0 + std::max<std::int64_t>(0, (inFine.x1 - inFine.x0) / k[0] * k[0]);
    inFine.y1 = inFine.y0 + std::max<std::int64_t>(0, (inFine.y1 - inFine.y0) / k[1] * k[1]);
    if (inFine.isEmpty())
        return {kNoLevels, kNoLevels};
    const auto [cMinX, cMinY, cMaxX, cMaxY] =
        boundsOf(inFine, [&](double X, double Y) { return edges.inverse(X, Y); });
    const SampleRect inCoarse{std::max(shown.x0, std::int64_t(std::lround(cMinX))),
                              std::max(shown.y0, std::int64_t(std::lround(cMinY))),
                              std::min(shown.x1, std::int64_t(std::lround(cMaxX))),
                              std::min(shown.y1, std::int64_t(std::lround(cMaxY)))};
    if (inCoarse.isEmpty())
        return {kNoLevels, kNoLevels};
    const Levels coarseLevels = stepstatistics::levelsOf(within(coarse, inCoarse));
    std::vector<float> binned = binnedSamples(within(fine, inFine), k[0], k[1]);
    return {stepstatistics::levelsOf(binned), coarseLevels};
}

// The levels of the image on its own samples and of the pick's picture over the part of the sky
// that both show, where the picture is the pick's own samples moved.
std::pair<Levels, Levels> levelsOverSharedSky(const texturetransfer::LaneRows& image,
                                              const LinearMapping& mapping,
                                              const texturetransfer::LaneRows& picture) {
    const std::vector<RowSpan> shown = stepstatistics::validSpans(picture);
    const auto pictureHolds = [&](std::int64_t x, std::int64_t y) {
        return y >= 0 && y < std::int64_t(shown.size()) && x >= std::int64_t(shown[std::size_t(y)].begin) &&
               x < std::int64_t(shown[std::size_t(y)].end);
    };
    const auto imageHolds = [&](std::int64_t x, std::int64_t y) {
        return x >= 0 && y >= 0 && x < std::int64_t(image.width) && y < std::int64_t(image.height);
    };
    const std::vector<RowSpan> inImage = spansOnto(
        image, [&](double X, double Y) { return mapping.inverse(X, Y); }, pictureHolds);
    std::vector<RowSpan> inPicture = spansOnto(picture, mapping, imageHolds);
    for (std::size_t y = 0; y < inPicture.size(); ++y) {
        inPicture[y].begin = std::max(inPicture[y].begin, shown[y].begin);
        inPicture[y].end = std::min(inPicture[y].end, shown[y].end);
    }
    return levelsOfBoth(image, inImage, picture, inPicture);
}

// The levels of an image on the pick's picture and of the picture where both have data.
std::pair<Levels, Levels> levelsWhereBothHold(const texturetransfer::LaneRows& image,
                                              const texturetransfer::LaneRows& picture) {
    std::vector<RowSpan> spans = stepstatistics::validSpans(picture);
    const std::vector<RowSpan> imageSpans = stepstatistics::validSpans(image);
    spans.resize(std::min(spans.size(), imageSpans.size()));
    for (std::size_t y = 0; y < spans.size(); ++y) {
        spans[y].begin = std::max(spans[y].begin, imageSpans[y].begin);
        spans[y].end = std::min({spans[y].end, imageSpans[y].end, image.width, picture.width});
    }
    return levelsOfBoth(image, spans, picture, spans);
}

// The image's samples binned k × k, as a lane of their own over `samples`.
texturetransfer::LaneRows binnedLane(const texturetransfer::LaneRows& image, std::int64_t k,
                                     std::vector<float>& samples) {
    samples = binnedSamples(image, k, k);
    texturetransfer::LaneRows lane;
    lane.first = samples.data();
    lane.width = image.width / std::uint64_t(k);
    lane.height = image.height / std::uint64_t(k);
    lane.rowStride = lane.width;
    return lane;
}

// Centred coordinates: block i of the image's k × k blocks holds its samples k·i to k·i + k − 1.
LinearMapping ontoBlocks(const LinearMapping& mapping, std::int64_t k) {
    const double s = 1.0 / double(k), o = 0.5 * double(k - 1);
    return {{(mapping.x[0] - o) * s, mapping.x[1] * s, mapping.x[2] * s},
            {(mapping.y[0] - o) * s, mapping.y[1] * s, mapping.y[2] * s}};
}

std::optional<std::int64_t> turnedBlocks(const LinearMapping& mapping) {
    if (wholeSampling(mapping))
        return std::nullopt;
    const auto k = wholeTurnedSampling(mapping);
    return k && *k > 1 ? k : std::nullopt;
}

// The levels of the image and of the pick over the same sky at the same sampling. `unaligned` is
// the image as it entered Align, `mapping` the fit from the pick's picture (centres on integers)
// to it; `aligned` the image on the pick's picture; `pickResampled` whether the pick's picture
// was resampled with interpolation (turned by other than right angles, resized) after its
// own pixels were made.
//
// Where the pick's picture is the pick's own pixels moved (no geometry, a crop, right-angle turns,
// mirrors, nearest-neighbour turns) or binned, the image is measured on its own samples before
// the resampling (which smooths its noise by an amount that depends on the shift), binned as the
// pick's were, over the part of the sky that both the pick's picture and the image show, and the
// pick over the same part; an image binned on its own against a finer pick is measured against
// the pick binned as it was. Where the pick's picture was itself resampled with interpolation, at
// every phase across the frame as the aligned image is, the two are compared where both have data
// on the pick's picture (a pick binned before it was turned so: Align bins the image alike before
// it resamples it). The levels of a large part are measured on rows far apart (levelsOfBoth).
Expected<SharedLevels> sharedLevels(const device::TexturePtr& unaligned, const LinearMapping& mapping,
                                    const NLCTextureProviderPtr& alignedProvider,
                                    const device::TexturePtr& pick, bool pickResampled) {
    const auto allOf = [](const texturetransfer::LaneRows& lane) {
        return SampleRect{0, 0, std::int64_t(lane.width), std::int64_t(lane.height)};
    };
    const auto k = wholeSampling(mapping);
    if (k && ((*k)[0] > 1 || (*k)[1] > 1)) {
        return measureLanes(
            unaligned, pick,
            [&](const texturetransfer::LaneRows& image, const texturetransfer::LaneRows& picture) {
                return binnedLevels(image, allOf(image), picture, dataRect(picture), mapping, *k);
            });
    }
    const LinearMapping back = mapping.inverted();
    const auto kPick = wholeSampling(back);
    if (!pickResampled && kPick && ((*kPick)[0] > 1 || (*kPick)[1] > 1)) {
        return measureLanes(
            unaligned, pick,
            [&](const texturetransfer::LaneRows& image, const texturetransfer::LaneRows& picture) {
                const auto [pickLevels, imageLevels] =
                    binnedLevels(picture, dataRect(picture), image, allOf(image), back, *kPick);
                return std::pair{imageLevels, pickLevels};
            });
    }
    const auto kTurned = turnedBlocks(mapping);
    if (kTurned && !pickResampled) {
        return measureLanes(
            unaligned, pick,
            [&](const texturetransfer::LaneRows& image, const texturetransfer::LaneRows& picture) {
                std::vector<float> blocks;
                return levelsOverSharedSky(binnedLane(image, *kTurned, blocks), ontoBlocks(mapping, *kTurned),
                                           picture);
            });
    }
    if (!pickResampled) {
        return measureLanes(
            unaligned, pick,
            [&](const texturetransfer::LaneRows& image, const texturetransfer::LaneRows& picture) {
                return levelsOverSharedSky(image, mapping, picture);
            });
    }
    auto aligned = pulled(alignedProvider, "Normalize failed because the image has no pixels.");
    if (!aligned)
        return fail(aligned.error());
    return measureLanes(*aligned, pick, levelsWhereBothHold);
}

// Background mode moves the image's histogram median onto the pick's. Linear mode scales the
// spread too: x ↦ (x − image median) × pick MAD ÷ image MAD + pick median, every level in the
// data's own units (the histogram MAD is a fraction of each texture's range, which its brightest
// pixel sets), the two measured over the same sky at the same sampling (sharedLevels): a sky's
// spread is noise and structure (a nebula, a gradient) in proportions that change with the part
// of the sky measured and with the sampling, so levels of different parts or samplings compare
// different things. The image's and the pick's levels are kept under a stamp of the image, its
// fit and the pick together.
Expected<NLCTextureProviderPtr> normalize(ChainStepCall& call) {
    QVariantMap& options = call.options;
    const std::int64_t mode = key::normalizeMode.read(options);
    if (mode != 0 && mode != 1)
        return fail(stepError(QStringLiteral("Normalize failed because mode %1 is not known.").arg(mode)));
    const NLCTextureProviderPtr& pick = call.dependencies.pick;
    const QString pickStamp = call.stamp(StampSource::Pick);

    // Alpha (lane 3) passes unchanged: a = 0, b = 0, f = 1.
    float4 a{0, 0, 0, 0}, b{0, 0, 0, 0}, f{1, 1, 1, 1};
    if (mode == 1) {
        const QString stamp = call.stamp(StampSource::Image) + QLatin1Char('/') + pickStamp +
                              QStringLiteral("/levels of one sky");
        auto image = stepstatistics::storedDataLevels(options, kNormalizePrefix, stamp);
        auto picks = stepstatistics::storedDataLevels(options, kPickPrefix, stamp);
        if (!image || !picks) {
            const char* noPixels =
                "Normalize failed because the image or the pick image has no valid samples.";
            auto pickTexture = pulled(pick, noPixels);
            if (!pickTexture)
                return fail(pickTexture.error());
            // Without Align the image lies on the pick's picture as it is.
            LinearMapping mapping{{0, 1, 0}, {0, 0, 1}};
            if (call.unaligned)
                if (const auto stored = storedSolution(options))
                    mapping = *stored;
            auto texture = pulled(call.unaligned ? call.unaligned : call.provider, noPixels);
            if (!texture)
                return fail(texture.error());
            const auto levels =
                sharedLevels(*texture, mapping, call.provider, *pickTexture, call.pickResampled);
            if (!levels)
                return fail(levels.error());
            image = {levels->imageMedian, levels->imageMad};
            picks = {levels->pickMedian, levels->pickMad};
            stepstatistics::storeDataLevels(options, kNormalizePrefix, image->first, image->second, stamp);
            stepstatistics::storeDataLevels(options, kPickPrefix, picks->first, picks->second, stamp);
        }
        for (int k = 0; k < 3; ++k) {
            a[k] = image->first[k];
            b[k] = picks->first[k];
            f[k] = image->second[k] == 0.0f ? 1.0f : picks->second[k] / image->second[k];
        }
    } else {
        if (auto shared = sharePickLevels(call, pickStamp); !shared)
            return fail(shared.error());
        const QString imageStamp = call.stamp(StampSource::Image);
        float4 imageMin{}, imageMax{}, pickMin{}, pickMax{};
        device::int4 imageInt{}, pickInt{};
        stepstatistics::statistics(call.context, call.provider, &imageMin, &imageMax, nullptr, &imageInt,
                                   nullptr, kNormalizePrefix, options, imageStamp);
        stepstatistics::statistics(call.context, pick, &pickMin, &pickMax, nullptr, &pickInt, nullptr,
                                   kPickPrefix, options, pickStamp);
        float4 imageMedian{}, pickMedian{};
        stepstatistics::median(call.context, call.provider, imageMin, imageMax, allIntegers(imageInt),
                               &imageMedian, nullptr, kNormalizePrefix, options, imageStamp);
        stepstatistics::median(call.context, pick, pickMin, pickMax, allIntegers(pickInt), &pickMedian,
                               nullptr, kPickPrefix, options, pickStamp);
        for (int k = 0; k < 3; ++k)
            b[k] = pickMedian[k] - imageMedian[k];
    }
    for (int k = 0; k < 3; ++k)
        if (!std::isfinite(a[k]) || !std::isfinite(b[k]) || !std::isfinite(f[k]))
            return fail(
                stepError("Normalize failed because the image or the pick image has no valid samples."));

    auto filter = NLCArithmeticTextureFilter::initWithContext(call.context, a, b, f);
    if (!filter)
        return fail(stepError("Normalize failed because its filter could not be made."));
    filter->setProvider(call.provider);
    return NLCTextureProviderPtr(filter);
}

} // namespace

int peakStarSearches(bool reset) {
    return reset ? g_starSearchesPeak.exchange(g_starSearchesRunning.load()) : g_starSearchesPeak.load();
}

void addAlignmentSteps(AdjustmentChain& chain) {
    chain.setStep(ChainStep::ChromaticAlign, chromaticAlign);
    chain.setStep(ChainStep::Align, align);
    chain.setStep(ChainStep::Normalize, normalize);
}

} // namespace nl::render
