#include "image/Resampling.h"

#include "image/SampleValues.h"
#include "platform/DeveloperLog.h"

#include <algorithm>
#include <cmath>

namespace nl {

namespace {

struct Input {
    const float* data = nullptr;
    std::uint64_t stride = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    float fwidth = 0;
    float fheight = 0;

    bool contains(float X, float Y) const { return X >= 0 && X < fwidth && Y >= 0 && Y < fheight; }
    float at(std::int64_t i, std::int64_t j) const {
        return data[static_cast<std::uint64_t>(j) * stride + static_cast<std::uint64_t>(i)];
    }
};

template <Interpolation kind>
void resampleRow(const Input& in, float* out, std::uint64_t n, float y, const MappingCoefficients& ax,
                 const MappingCoefficients& ay) {
    const float none = noDataSample();
    const float yc = y + 0.5f;
    for (std::uint64_t i = 0; i < n; ++i) {
        const float xc = static_cast<float>(i) + 0.5f;
        const float X = ax[0] + ax[1] * xc + ax[2] * yc;
        const float Y = ay[0] + ay[1] * xc + ay[2] * yc;
        if (!in.contains(X, Y)) { // NaN positions fail the test too
            out[i] = none;
            continue;
        }
        if constexpr (kind == Interpolation::Nearest) {
            out[i] = in.at(static_cast<std::int64_t>(X), static_cast<std::int64_t>(Y));
        } else {
            const float fx = X - 0.5f;
            const float fy = Y - 0.5f;
            const float x0 = std::floor(fx);
            const float y0 = std::floor(fy);
            const float tx = fx - x0;
            const float ty = fy - y0;
            const std::int64_t i0 = std::clamp<std::int64_t>(static_cast<std::int64_t>(x0), 0, in.width - 1);
            const std::int64_t i1 =
                std::clamp<std::int64_t>(static_cast<std::int64_t>(x0) + 1, 0, in.width - 1);
            const std::int64_t j0 = std::clamp<std::int64_t>(static_cast<std::int64_t>(y0), 0, in.height - 1);
            const std::int64_t j1 =
                std::clamp<std::int64_t>(static_cast<std::int64_t>(y0) + 1, 0, in.height - 1);
            const float top = in.at(i0, j0) + (in.at(i1, j0) - in.at(i0, j0)) * tx;
            const float bottom = in.at(i0, j1) + (in.at(i1, j1) - in.at(i0, j1)) * tx;
            out[i] = top + (bottom - top) * ty;
        }
    }
}

} // namespace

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
    Input in;
    const PlaneDescriptor layout = input.buffer();
    in.data = static_cast<const float*>(layout.data);
    in.stride = input.rowStride();
    in.width = static_cast<std::int64_t>(std::min(input.width(), layout.width));
    in.height = static_cast<std::int64_t>(std::min(input.height(), layout.height));
    in.fwidth = static_cast<float>(in.width);
    in.fheight = static_cast<float>(in.height);
    float* out = output.mutableData();
    if ((!in.data && in.width * in.height != 0) || (!out && output.count() != 0)) {
        devlog::error(QStringLiteral("Resampling failed because a plane has no storage"));
        return fail(Error::cocoa(Error::fileReadTooLarge,
                                 QStringLiteral("There is not enough memory for the image.")));
    }
    if (!out)
        return {};
    if (!in.data) {
        // An empty input: every output sample maps outside it.
        in.fwidth = in.fheight = 0;
    }
    const std::uint64_t rows = std::min(output.height(), output.buffer().height);
    const std::uint64_t columns = std::min(output.width(), output.buffer().width);
    const std::uint64_t stride = output.rowStride();
    const bool bilinear = interpolation == static_cast<std::int64_t>(Interpolation::Bilinear);
    pixelbuffer_detail::runBands(
        rows, pixelbuffer_detail::bandCount(rows * columns, rows),
        [&](std::uint64_t first, std::uint64_t end) {
            for (std::uint64_t y = first; y < end; ++y) {
                float* row = out + y * stride;
                if (bilinear)
                    resampleRow<Interpolation::Bilinear>(in, row, columns, static_cast<float>(y), ax, ay);
                else
                    resampleRow<Interpolation::Nearest>(in, row, columns, static_cast<float>(y), ax, ay);
            }
        });
    return {};
}

} // namespace nl
