/*
 * Fills an output plane by sampling an input plane through a linear mapping, and converts mappings
 * fitted in centred coordinates to the form this needs. resampleLinear validates the request,
 * locks both buffers, describes the input as a resampling::Plane, and lets parallel row bands call
 * resampleRow. The conversion is a separate step that callers must apply first; resampleLinear
 * uses its coefficients as given.
 */
#include "image/Resampling.h"

#include "image/SampleValues.h"
#include "platform/DeveloperLog.h"

#include <algorithm>

namespace nl {

// Follows from putting x − ½ and y − ½ into the centred mapping and adding ½ to the result. For
// the half turn X = 99 − x, c = 99 becomes 100; output sample 0 has its centre at 0.5 and maps to
// 99.5, inside input sample 99.
std::array<double, 3> resamplingMappingFromCentredMapping(const std::array<double, 3>& mapping) {
    return {mapping[0] + 0.5 * (1.0 - mapping[1] - mapping[2]), mapping[1], mapping[2]};
}

Expected<void> resampleLinear(const PixelBuffer& input, PixelBuffer& output, const MappingCoefficients& ax,
                              const MappingCoefficients& ay, std::int64_t interpolation) {
    if (interpolation != static_cast<std::int64_t>(Interpolation::Nearest) &&
        interpolation != static_cast<std::int64_t>(Interpolation::Bilinear)) {
        devlog::error(
            QStringLiteral("Resampling refused because interpolation %1 is unknown").arg(interpolation));
        return fail(
            Error::nightloom(Error::adjustmentError,
                             QStringLiteral("The interpolation %1 is not supported.").arg(interpolation)));
    }
    PixelBuffer::ReadLock inputLock(input);
    PixelBuffer::WriteLock outputLock(output);
    resampling::Plane<float> in;
    const PlaneDescriptor layout = input.buffer();
    in.data = static_cast<const float*>(layout.data);
    in.rowStride = static_cast<std::ptrdiff_t>(input.rowStride());
    in.width = static_cast<std::int64_t>(std::min(input.width(), layout.width));
    in.height = static_cast<std::int64_t>(std::min(input.height(), layout.height));
    float* out = output.mutableData();
    // Missing storage is an error only for a plane that should hold samples; an empty output
    // returns success just below.
    if ((!in.data && in.width * in.height != 0) || (!out && output.count() != 0)) {
        devlog::error(QStringLiteral("Resampling failed because a plane has no storage"));
        return fail(Error::cocoa(Error::fileReadTooLarge,
                                 QStringLiteral("There is not enough memory for the image.")));
    }
    if (!out)
        return {};
    if (!in.data) {
        // An empty input: every output sample maps outside it.
        in.width = in.height = 0;
    }
    const std::uint64_t rows = std::min(output.height(), output.buffer().height);
    const std::uint64_t columns = std::min(output.width(), output.buffer().width);
    const std::uint64_t stride = output.rowStride();
    const bool bilinear = interpolation == static_cast<std::int64_t>(Interpolation::Bilinear);
    // The linear model reads the first three coefficients; the remaining seven stay 0.
    resampling::Polynomial px{}, py{};
    std::copy(ax.begin(), ax.end(), px.begin());
    std::copy(ay.begin(), ay.end(), py.begin());
    const float none = noDataSample();
    using resampling::Model;
    // Bands write separate rows, and y is the row's index in the whole output, so the split does
    // not affect the mapping.
    pixelbuffer_detail::runBands(rows, pixelbuffer_detail::bandCount(rows * columns, rows),
                                 [&](std::uint64_t first, std::uint64_t end) {
                                     for (std::uint64_t y = first; y < end; ++y) {
                                         float* row = out + y * stride;
                                         if (bilinear)
                                             resampling::resampleRow<Interpolation::Bilinear, Model::Linear>(
                                                 in, row, 1, 0, columns, y, px, py, none);
                                         else
                                             resampling::resampleRow<Interpolation::Nearest, Model::Linear>(
                                                 in, row, 1, 0, columns, y, px, py, none);
                                     }
                                 });
    return {};
}

} // namespace nl
