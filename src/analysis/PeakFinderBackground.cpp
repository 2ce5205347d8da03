#include "analysis/FitData.h"
#include "analysis/PeakFinderDetail.h"
#include "analysis/SurfaceFit.h"
#include "compute/NLCBackgroundTextureConsumer.h"
#include "compute/NLCContext.h"
#include "compute/NLCCorrectionTextureFilters.h"
#include "compute/NLCPixelBufferTextureProvider.h"
#include "compute/NLCPointTextureFilters.h"
#include "compute/NLCSurfaceTextureFilter.h"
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

Error passFailed(const std::optional<Error>& error) {
    Error failure =
        Error::nightloom(Error::internalError, QStringLiteral("The sky background could not be removed."));
    if (error)
        failure.setUnderlyingError(*error);
    return failure;
}

// The pixel noise of the plane after the model is subtracted: 1.4826 × the median absolute
// deviation of a strided subsample of its valid samples (every sample of a small plane).
double planeNoise(const PixelBuffer& plane, const SurfaceFit& model) {
    const std::uint64_t width = plane.width();
    const std::uint64_t height = plane.height();
    const std::uint64_t count = width * height;
    const std::uint64_t step = std::max<std::uint64_t>(1, count / kNoiseSamples);
    const float* data = plane.data();
    if (!data)
        return 0;
    const std::uint64_t stride = plane.rowStride();
    const auto f = model.model();
    const std::vector<double> par = model.solution();
    // Sample j is plane index j·step; the residuals are made in parallel chunks, each keeping its
    // valid ones in order, and joined in chunk order.
    const std::uint64_t samples = (count + step - 1) / step;
    constexpr std::uint64_t kChunk = 1 << 14;
    const std::uint64_t chunks = (samples + kChunk - 1) / kChunk;
    std::vector<float> residuals(samples);
    std::vector<std::uint64_t> kept(chunks);
    dispatch::concurrentPerform(chunks, [&](std::size_t c) {
        float* out = residuals.data() + c * kChunk;
        std::uint64_t n = 0;
        for (std::uint64_t j = c * kChunk; j < std::min(samples, (c + 1) * kChunk); ++j) {
            const std::uint64_t i = j * step;
            const std::uint64_t x = i % width;
            const std::uint64_t y = i / width;
            const float v = data[y * stride + x];
            if (isValidSample(v))
                out[n++] = static_cast<float>(
                    v - f(par.data(), static_cast<double>(x) + 0.5, static_cast<double>(y) + 0.5));
        }
        kept[c] = n;
    });
    std::uint64_t total = 0;
    for (std::uint64_t c = 0; c < chunks; ++c) {
        std::copy_n(residuals.data() + c * kChunk, kept[c], residuals.data() + total);
        total += kept[c];
    }
    residuals.resize(total);
    if (residuals.empty())
        return 0;
    std::vector<float> copy = residuals;
    const float centre = FloatMedian(copy.data(), copy.size());
    return 1.4826 * MedianAbsoluteDeviation(residuals.data(), residuals.size(), centre);
}

} // namespace

Expected<RemovedBackground> removeBackground(const PixelBuffer& plane, PixelBufferStatistics& stats,
                                             double fbkgd) {
    (void)stats;
    const auto context = NLCContext::sharedContext();
    const std::uint64_t width = plane.width();
    const std::uint64_t height = plane.height();
    auto provider = std::make_shared<NLCPixelBufferTextureProvider>(context, plane);
    if (!provider->texture())
        return std::unexpected(passFailed(std::nullopt));

    // Background matrix: one level per 64-pixel cell.
    const std::uint64_t nx = (width + kCell - 1) / kCell;
    const std::uint64_t ny = (height + kCell - 1) / kCell;
    if (nx * ny == 0)
        return RemovedBackground{};
    std::vector<float> cells(nx * ny, noDataSample());
    {
        const auto interval = signpost("background matrix");
        auto consumer = NLCBackgroundTextureConsumer::initWithContext(context, 0);
        if (!consumer)
            return std::unexpected(passFailed(std::nullopt));
        consumer->setProvider(provider);
        consumer->matrixUsingBlock([&](std::uint64_t x, std::uint64_t y, compute::float4 value) {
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

    // A quadratic surface through the cells; the constant background when it cannot be fitted.
    auto model = std::make_shared<SurfaceFit>(SurfaceFit::quadratic);
    {
        const auto interval = signpost("surface fit");
        SurfaceFitData data(valid.size(), false);
        std::uint64_t k = 0;
        for (std::uint64_t i = 0; i < ny; ++i) {
            for (std::uint64_t j = 0; j < nx; ++j) {
                const float v = cells[i * nx + j];
                if (!isValidSample(v))
                    continue;
                data.x()[k] = static_cast<double>(kCell * j + kCell / 2);
                data.y()[k] = static_cast<double>(kCell * i + kCell / 2);
                data.v()[k] = v;
                ++k;
            }
        }
        if (!model->fit(data)) {
            logError(QStringLiteral("Error while modelling background"));
            const double constant[3] = {bkg, 0, 0};
            model = std::make_shared<SurfaceFit>(SurfaceFit::initWithType(SurfaceFit::linear, constant));
        }
    }

    double noise = 0;
    {
        PixelBuffer::ReadLock lock(plane);
        noise = planeNoise(plane, *model);
    }
    if (!(noise > 0))
        noise = 0.5 * std::sqrt(std::max(0.0f, bkg));
    const auto threshold = static_cast<float>(fbkgd * noise);

    // Subtract the surface, make everything below the threshold and every solitary sample
    // invalid, and read the result back into a copy of the plane.
    const auto interval = signpost("discard pixels");
    // The filter's type chooses subtraction (0) or division; the kernel follows the model's own type.
    constexpr std::int64_t subtract = 0;
    auto surface = NLCSurfaceTextureFilter::initWithContext(context, subtract, model, 0.0f);
    auto thresholdFilter = NLCThresholdTextureFilter::initWithContext(
        context, compute::float4{threshold, threshold, threshold, threshold});
    const float fill = noDataSample();
    auto solitary = NLCSolitaryPixelCorrectionTextureFilter::initWithContext(
        context, compute::float4{fill, fill, fill, fill});
    if (!surface || !thresholdFilter || !solitary)
        return std::unexpected(passFailed(std::nullopt));
    surface->setProvider(provider);
    thresholdFilter->setProvider(surface);
    solitary->setProvider(thresholdFilter);
    // The passes run one after the other, and each gives the texture it read back to the storage
    // pool once it is done, where the next pass's output (and at the end the processed plane)
    // takes it up: two planes of new memory for the whole step instead of five.
    const auto release = [](const compute::TexturePtr& used) {
        if (used)
            used->setPurgeableState(compute::PurgeableState::Empty);
    };
    const compute::TexturePtr surfaced = surface->texture();
    release(provider->texture());
    const compute::TexturePtr thresholded = thresholdFilter->texture();
    release(surfaced);
    const compute::TexturePtr texture = solitary->texture();
    release(thresholded);
    for (const NLCTextureFilter* filter : {static_cast<NLCTextureFilter*>(surface.get()),
                                           static_cast<NLCTextureFilter*>(thresholdFilter.get()),
                                           static_cast<NLCTextureFilter*>(solitary.get())})
        if (filter->error())
            return std::unexpected(passFailed(filter->error()));
    if (!texture)
        return std::unexpected(passFailed(std::nullopt));
    // The result goes straight into new storage of the plane's frame (a copy of the plane's
    // samples would only be overwritten); a frame of fractional size keeps the plane's layout.
    std::shared_ptr<PixelBuffer> processed;
    if (plane.frame().size.width == static_cast<double>(width) &&
        plane.frame().size.height == static_cast<double>(height)) {
        auto storage = PixelBuffer::makeStorage(width, height);
        if (!storage)
            return std::unexpected(passFailed(storage.error()));
        processed = PixelBuffer::initWithStorage(std::move(*storage));
        processed->setFrame(plane.frame());
    } else {
        processed = plane.copy();
    }
    PixelBuffer::WriteLock lock(*processed);
    float* out = processed->mutableData();
    if (!out)
        return std::unexpected(passFailed(std::nullopt));
    auto read = texture->getBytes(out, processed->bytesPerRow(), compute::TextureRegion{0, 0, width, height});
    if (!read)
        return std::unexpected(passFailed(read.error()));
    return RemovedBackground{std::move(processed), noise};
}

} // namespace nl::peakfinder_detail
