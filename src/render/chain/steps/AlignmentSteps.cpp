#include "analysis/CentroidFinder.h"
#include "analysis/PeakFinder.h"
#include "analysis/PointFit.h"
#include "analysis/Points.h"
#include "compute/NLCGeometryFilters.h"
#include "compute/NLCPixelBufferTextureConsumer.h"
#include "compute/NLCPointTextureFilters.h"
#include "compute/NLCTextureFilter.h"
#include "image/Resampling.h"
#include "platform/Dispatch.h"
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
#include <malloc.h>
#include <optional>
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
    // Whether it can be inverted: finite, and areas neither vanish nor explode.
    bool isRegular() const {
        const double d = determinant();
        return std::isfinite(d) && std::fabs(d) > 1e-9 && std::fabs(d) < 1e9;
    }
};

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
    const std::array<double, 3> ax = resamplingMappingFromCentredMapping(mapping->x);
    const std::array<double, 3> ay = resamplingMappingFromCentredMapping(mapping->y);

    // The image's footprint in the pick's frame: its corners through the inverse mapping, united
    // with the frame itself, widened to whole pixels.
    const double det = ax[1] * ay[2] - ax[2] * ay[1];
    double minX = 0, minY = 0, maxX = w, maxY = h;
    for (const auto& [cx, cy] : {std::pair{0.0, 0.0}, {w, 0.0}, {0.0, h}, {w, h}}) {
        const double dx = cx - ax[0];
        const double dy = cy - ay[0];
        const double px = (ay[2] * dx - ax[2] * dy) / det;
        const double py = (-ay[1] * dx + ax[1] * dy) / det;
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
    const std::array<float, 3> fx{float(ax[0]), float(ax[1]), float(ax[2])};
    const std::array<float, 3> fy{float(ay[0]), float(ay[1]), float(ay[2])};
    auto filter = NLCTransformTextureFilter::initWithContext(
        call.context, NLCTransformTextureFilter::linear, interpolation, width, height,
        std::span<const float>(fx), std::span<const float>(fy));
    if (!filter)
        return fail(stepError(
            QStringLiteral("Align failed because interpolation %1 is not supported.").arg(interpolation)));
    filter->setProvider(call.provider);
    return NLCTextureProviderPtr(filter);
}

// ---------------------------------------------------------------------------------------------
// Normalize

bool allIntegers(device::int4 flags) {
    return flags[0] < 0 && flags[1] < 0 && flags[2] < 0;
}

// The pick's levels into the options under "Pick.": kept there under the pick's stamp, else from
// the engine's cache, where they are measured once for every version normalized to the same
// render of the pick. Background mode takes the minima, maxima, integer flags and histogram
// medians; Linear mode the levels in the data's units. Without a cache or a render key of the
// pick the statistics below measure them.
Expected<void> sharePickLevels(ChainStepCall& call, std::int64_t mode, const QString& pickStamp) {
    const QString& pickKey = call.sources.pick;
    if (!call.centroidCache || pickKey.isEmpty())
        return {};
    QVariantMap& options = call.options;
    QStringList needed;
    if (mode == 1)
        needed << kPickPrefix + QStringLiteral("dataMedians.") << kPickPrefix + QStringLiteral("dataMads.");
    else
        for (const char* field : {"mins.", "maxs.", "isints.", "medians."})
            needed << kPickPrefix + QLatin1String(field);
    if (options.value(stepstatistics::stampKey(kPickPrefix)).toString() == pickStamp &&
        std::all_of(needed.cbegin(), needed.cend(),
                    [&](const QString& key) { return options.contains(key); }))
        return {};
    const NLCTextureProviderPtr& pick = call.dependencies.pick;
    auto measure = [&]() -> Expected<std::optional<CentroidCache::Levels>> {
        QVariantMap levels;
        float4 min{}, max{}, median{}, mad{};
        device::int4 isint{};
        if (mode == 1) {
            stepstatistics::dataLevels(call.context, pick, &median, &mad, kPickPrefix, levels, pickStamp);
        } else {
            stepstatistics::statistics(call.context, pick, &min, &max, nullptr, &isint, nullptr, kPickPrefix,
                                       levels, pickStamp);
            stepstatistics::median(call.context, pick, min, max, allIntegers(isint), &median, nullptr,
                                   kPickPrefix, levels, pickStamp);
        }
        if (!std::all_of(needed.cbegin(), needed.cend(),
                         [&](const QString& key) { return levels.contains(key); }))
            return std::optional<CentroidCache::Levels>{};
        return std::optional<CentroidCache::Levels>(std::move(levels));
    };
    // Linear mode's entries are named for what they hold: levels in the data's units.
    const QString what =
        mode == 1 ? QStringLiteral("\nNormalize levels in data units") : QStringLiteral("\nNormalize.mode 0");
    auto levels = call.centroidCache->levels(pickKey + what, call.layer, measure);
    if (!levels)
        return fail(levels.error());
    if (*levels)
        for (auto it = (*levels)->cbegin(); it != (*levels)->cend(); ++it)
            options.insert(it.key(), it.value());
    return {};
}

// Background mode moves the image's histogram median onto the pick's. Linear mode scales the
// spread too: x ↦ (x − image median) × pick MAD ÷ image MAD + pick median, every level in the
// data's own units (the histogram MAD is a fraction of each texture's range, which its brightest
// pixel sets) and the image's measured as it entered Align: the resampling smooths noise by an
// amount that depends on the shift, and a frame's levels are what it recorded. The image's group
// then carries a stamp of its own, so that levels measured on the aligned image are not taken.
Expected<NLCTextureProviderPtr> normalize(ChainStepCall& call) {
    QVariantMap& options = call.options;
    const std::int64_t mode = key::normalizeMode.read(options);
    if (mode != 0 && mode != 1)
        return fail(stepError(QStringLiteral("Normalize failed because mode %1 is not known.").arg(mode)));
    const NLCTextureProviderPtr& pick = call.dependencies.pick;
    const QString pickStamp = call.stamp(StampSource::Pick);

    if (auto shared = sharePickLevels(call, mode, pickStamp); !shared)
        return fail(shared.error());

    // Alpha (lane 3) passes unchanged: a = 0, b = 0, f = 1.
    float4 a{0, 0, 0, 0}, b{0, 0, 0, 0}, f{1, 1, 1, 1};
    if (mode == 1) {
        const NLCTextureProviderPtr& measured = call.unaligned ? call.unaligned : call.provider;
        const QString imageStamp =
            call.stamp(StampSource::Image) + QStringLiteral("/levels before alignment");
        float4 imageMedian{}, imageMad{}, pickMedian{}, pickMad{};
        stepstatistics::dataLevels(call.context, measured, &imageMedian, &imageMad, kNormalizePrefix, options,
                                   imageStamp);
        stepstatistics::dataLevels(call.context, pick, &pickMedian, &pickMad, kPickPrefix, options,
                                   pickStamp);
        // Noise that is independent from pixel to pixel spreads by the square root of the area a
        // pixel covers: a pick binned 2 × 2 (each of its pixels four of the image's) holds half the
        // spread of the same sky at the image's sampling when binning averages, twice when it
        // sums, while its level is the same or four times. The pick's spread is compared at the
        // image's sampling, so that a member aligned onto a binned pick keeps its stars' light.
        double sampling = 1.0;
        if (call.unaligned)
            if (const auto mapping = storedSolution(options); mapping && mapping->isRegular())
                sampling = std::sqrt(std::fabs(mapping->determinant()));
        for (int k = 0; k < 3; ++k) {
            a[k] = imageMedian[k];
            b[k] = pickMedian[k];
            f[k] = imageMad[k] == 0.0f ? 1.0f : float(double(pickMad[k]) * sampling / imageMad[k]);
        }
    } else {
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
