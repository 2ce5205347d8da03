#include "analysis/PeakFinder.h"
#include "analysis/PeakFinderDetail.h"
#include "compute/NLCBackgroundTextureConsumer.h"
#include "compute/NLCContext.h"
#include "image/SampleValues.h"
#include "image/StatisticsFunctions.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"

#include <algorithm>
#include <cmath>

namespace nl::peakfinder_detail {

namespace {

constexpr std::uint64_t kCell = 64;
constexpr std::uint64_t kNoiseSamples = std::uint64_t{1} << 20;

devlog::Signpost signpost(const char* name) {
    return devlog::Signpost(devlog::Subsystem::ImageCompute, "PeakFinder", name);
}

void logError(const QString& line) {
    devlog::error(devlog::Subsystem::ImageCompute, "PeakFinder", line);
}

// A provider of a texture made elsewhere.
class SamplesProvider final : public NLCTextureProvider {
public:
    explicit SamplesProvider(device::TexturePtr texture) : m_texture(std::move(texture)) {}
    device::TexturePtr texture() override { return m_texture; }

private:
    device::TexturePtr m_texture;
};

Error passFailed(const std::optional<Error>& error) {
    Error failure =
        Error::nightloom(Error::internalError, QStringLiteral("The sky background could not be removed."));
    if (error)
        failure.setUnderlyingError(*error);
    return failure;
}

// A cell's noise is taken when at least this many of the subsample's residuals lie in it.
constexpr std::size_t kLeastCellSamples = 32;

// A cell's noise is its residuals' 1.4826 × median absolute deviation about their median, taken
// again of those within kClipSigma times it about theirs: a galaxy's body or a bright star's halo
// in the cell widens the deviation of all its residuals, but not of those that remain.
constexpr double kClipSigma = 3.0;

// The noise of `n` residuals of a cell (reordered); `deviations` is room to work in.
double cellNoise(float* values, std::size_t n, std::vector<float>& deviations) {
    deviations.resize(n);
    const auto noiseAbout = [&](std::size_t count, float centre) {
        for (std::size_t k = 0; k < count; ++k)
            deviations[k] = std::fabs(values[k] - centre);
        return 1.4826 * FloatMedian(deviations.data(), count);
    };
    const float centre = FloatMedian(values, n);
    const double noise = noiseAbout(n, centre);
    const double limit = kClipSigma * noise;
    const auto kept = static_cast<std::size_t>(
        std::partition(values, values + n, [&](float v) { return std::fabs(v - centre) <= limit; }) - values);
    if (kept == n || kept < kLeastCellSamples)
        return noise;
    return noiseAbout(kept, FloatMedian(values, kept));
}

struct PlaneNoise {
    double noise = 0;          // of the whole plane
    std::vector<double> cells; // of each 64-pixel cell (nx × ny), clipped; 0 where too few samples lie in it
};

// The pixel noise of the plane after the model is subtracted: 1.4826 × the median absolute
// deviation of a strided subsample of its valid samples (every sample of a small plane), of the
// whole plane and of each cell. With the sky's shape gone, what is left is the noise and the
// stars, which take a few per cent of the samples and move the median deviation little.
PlaneNoise planeNoise(const PixelBuffer& plane, const SkyModel& model) {
    const std::uint64_t width = plane.width();
    const std::uint64_t height = plane.height();
    const std::uint64_t count = width * height;
    const std::uint64_t step = std::max<std::uint64_t>(1, count / kNoiseSamples);
    const std::uint64_t nx = (width + kCell - 1) / kCell;
    const std::uint64_t ny = (height + kCell - 1) / kCell;
    const float* data = plane.data();
    PlaneNoise result;
    if (!data || width == 0)
        return result;
    const std::uint64_t stride = plane.rowStride();
    // Sample i of the plane stands at (i mod width, i / width): row y holds those from the first
    // multiple of step at or after y · width. Each band of cells gathers its residuals by cell on
    // a worker, with the model at those samples; then the bands' are laid one after another, so
    // that the residuals lie cell after cell (start[c] is where cell c's begin) in the same order
    // however many workers there are.
    std::vector<std::vector<float>> bands(ny);
    std::vector<std::uint32_t> start(nx * ny + 1, 0);
    dispatch::concurrentPerform(static_cast<std::size_t>(ny), [&](std::size_t i) {
        std::vector<std::vector<float>> cells(nx);
        std::vector<double> sky((width + step - 1) / step);
        for (std::uint64_t y = i * kCell; y < std::min(height, (i + 1) * kCell); ++y) {
            const std::uint64_t x0 = (step - (y * width) % step) % step;
            if (x0 >= width)
                continue;
            const std::uint64_t n = (width - x0 + step - 1) / step;
            model.samples(y, x0, step, width, sky.data());
            const float* row = data + y * stride;
            for (std::uint64_t k = 0; k < n; ++k) {
                const std::uint64_t at = x0 + k * step;
                const float v = row[at];
                if (isValidSample(v))
                    cells[at / kCell].push_back(static_cast<float>(v - sky[k]));
            }
        }
        std::size_t total = 0;
        for (std::uint64_t j = 0; j < nx; ++j) {
            start[i * nx + j + 1] = static_cast<std::uint32_t>(cells[j].size());
            total += cells[j].size();
        }
        bands[i].reserve(total);
        for (const auto& cell : cells)
            bands[i].insert(bands[i].end(), cell.begin(), cell.end());
    });
    for (std::size_t c = 1; c < start.size(); ++c)
        start[c] += start[c - 1];
    std::vector<float> residuals(start[nx * ny]);
    dispatch::concurrentPerform(static_cast<std::size_t>(ny), [&](std::size_t i) {
        std::copy(bands[i].begin(), bands[i].end(), residuals.begin() + start[i * nx]);
        std::vector<float>().swap(bands[i]);
    });
    if (residuals.empty())
        return result;

    // The median and the median absolute deviation as FloatMedian and MedianAbsoluteDeviation
    // give them, by counting (which leaves the residuals in their order).
    const float centre = selectMedian(residuals);
    result.noise = 1.4826 * MedianDeviationByCounting(residuals.data(), residuals.size(), centre);

    // Each cell's, a band of cells at a time on the workers (each cell's is its own: the same
    // values however many there are).
    result.cells.assign(nx * ny, 0);
    dispatch::concurrentPerform(static_cast<std::size_t>(ny), [&](std::size_t i) {
        std::vector<float> deviations;
        for (std::uint64_t c = i * nx; c < (i + 1) * nx; ++c) {
            const std::size_t n = start[c + 1] - start[c];
            if (n >= kLeastCellSamples)
                result.cells[c] = cellNoise(residuals.data() + start[c], n, deviations);
        }
    });
    return result;
}

} // namespace

float selectMedian(const std::vector<float>& values) {
    return MedianByCounting(values.data(), values.size());
}

Expected<RemovedBackground> removeBackground(const PixelBuffer& plane, PixelBufferStatistics& stats,
                                             double fbkgd, const std::shared_ptr<NLCContext>& given) {
    (void)stats;
    const std::uint64_t width = plane.width();
    const std::uint64_t height = plane.height();
    PixelBuffer::ReadLock lock(plane);
    if (!lock.ok() || !plane.data())
        return std::unexpected(passFailed(std::nullopt));

    // Background matrix: one level per 64-pixel cell, from a texture that shows the plane's own
    // samples (no copy; the plane outlives the texture).
    const std::uint64_t nx = (width + kCell - 1) / kCell;
    const std::uint64_t ny = (height + kCell - 1) / kCell;
    if (nx * ny == 0)
        return RemovedBackground{};
    std::vector<float> cells(nx * ny, noDataSample());
    {
        const auto interval = signpost("background matrix");
        const auto context = given ? given : NLCContext::sharedContext();
        const device::TextureDescriptor descriptor{device::PixelFormat::R32Float, width, height,
                                                   device::TextureUsageShaderRead,
                                                   device::StorageMode::Shared};
        auto* samples = reinterpret_cast<std::byte*>(const_cast<float*>(plane.data()));
        auto provider = std::make_shared<SamplesProvider>(
            context->device()->newTextureOverBytes(descriptor, samples, plane.bytesPerRow(), nullptr));
        auto consumer = NLCBackgroundTextureConsumer::initWithContext(context, 0);
        if (!provider->texture() || !consumer)
            return std::unexpected(passFailed(std::nullopt));
        consumer->setProvider(provider);
        consumer->matrixUsingBlock([&](std::uint64_t x, std::uint64_t y, device::float4 value) {
            const std::uint64_t j = x / kCell;
            const std::uint64_t i = y / kCell;
            if (i < ny && j < nx)
                cells[i * nx + j] = value[0];
        });
        if (consumer->error())
            return std::unexpected(passFailed(consumer->error()));
    }

    // The median background of the valid cells.
    std::vector<float> valid;
    for (const float v : cells)
        if (isValidSample(v))
            valid.push_back(v);
    if (valid.empty()) {
        logError(QStringLiteral("No valid pixels"));
        return RemovedBackground{};
    }
    float bkg = 0;
    {
        const auto interval = signpost("median background");
        std::vector<float> copy = valid;
        bkg = FloatMedian(copy.data(), copy.size());
    }

    // The local background of the cells.
    std::shared_ptr<SkyModel> model;
    {
        const auto interval = signpost("local background");
        auto local = SkyModel::fromCells(cells, nx, ny);
        if (!local)
            return RemovedBackground{};
        model = std::make_shared<SkyModel>(std::move(*local));
    }

    // The noise, and over a nebula (whose photons add their own) the weights that make what is
    // left as noisy everywhere as over the sky.
    const PlaneNoise measured = planeNoise(plane, *model);
    double noise = measured.noise;
    if (!(noise > 0))
        noise = 0.5 * std::sqrt(std::max(0.0f, bkg));
    else
        model->setCellNoise(measured.cells, noise);
    const auto threshold = static_cast<float>(fbkgd * noise);

    // Subtract the background, make everything below the threshold and every solitary sample
    // invalid, keep the isolated faint stars and take the lone spikes out of stars: one pass over
    // the plane into a new plane of the same frame.
    const auto interval = signpost("discard pixels");
    // The object mask is made in the same pass, in storage that one search takes up after another.
    device::StorageBlock mask = device::StoragePool::shared().take(width * height);
    const auto low = static_cast<float>(PeakFinder::liftedSigma * noise);
    const FaintStarLevels levels{threshold, low, static_cast<float>(PeakFinder::smoothedShare * threshold)};
    auto processed = thresholdedPlaneKeepingIsolatedStars(plane, *model, levels, nullptr,
                                                          reinterpret_cast<std::uint8_t*>(mask.data()));
    if (!processed)
        return std::unexpected(passFailed(std::nullopt));
    RemovedBackground removed{std::move(processed), noise, std::move(mask), threshold > 0 && low > 0,
                              std::move(model),     low};
    return removed;
}

} // namespace nl::peakfinder_detail
