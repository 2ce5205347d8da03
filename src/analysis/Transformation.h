#pragma once

// Transformation: the resampling of one float plane into another by a linear mapping made from
// a translation, a rotation about a centre, a scale, or given coefficients (a point fit's
// solution). For each output sample centre (x, y) the input is sampled at
// X = ax[0] + ax[1]·x + ax[2]·y, Y = ay[0] + ay[1]·x + ay[2]·y, by nearest sample
// (interpolation 0) or bilinearly (1); outside the input the output gets the no-data pattern.
// A translation by (tx, ty) moves the content by (+tx, +ty); a rotation samples the input at the
// output position rotated by the angle (radians) about the centre.
//
// A small value; one thread at a time. transformFrom() runs the linear transform filter once on
// the compute context it is given, the shared one when none (a pixel-buffer provider, the filter,
// a read-back into the output);
// the filter samples through the same row loop as the image document's resampling.

#include "analysis/PointFit.h"
#include "image/PixelBuffer.h"
#include "image/Resampling.h"
#include "platform/Error.h"

#include <cstdint>
#include <memory>

namespace nl {

class NLCContext;

class Transformation {
public:
    // The interpolation kind with zeroed coefficients.
    explicit Transformation(std::int64_t interpolation = 0) { resetTransformation(interpolation); }

    // ax = (−tx, 1, 0), ay = (−ty, 0, 1).
    static Transformation initWithTranslation(std::int64_t interpolation, float translateX, float translateY);
    // ax = (0, 1/sx, 0), ay = (0, 0, 1/sy).
    static Transformation initWithScale(std::int64_t interpolation, float scaleX, float scaleY);
    // ax = (cy·sin a + cx − cx·cos a, cos a, −sin a), ay = (cy − cx·sin a − cy·cos a, sin a, cos a).
    static Transformation initWithRotation(std::int64_t interpolation, float rotateCenterX,
                                           float rotateCenterY, float rotateAngle);
    // The rotation, then ax[0] − tx and ay[0] − ty.
    static Transformation initWithTranslationRotation(std::int64_t interpolation, float translateX,
                                                      float translateY, float rotateCenterX,
                                                      float rotateCenterY, float rotateAngle);
    // The previous, then ax[1] / sx and ay[2] / sy (only the diagonal terms are scaled).
    static Transformation initWithTranslationRotationScale(std::int64_t interpolation, float translateX,
                                                           float translateY, float rotateCenterX,
                                                           float rotateCenterY, float rotateAngle,
                                                           float scaleX, float scaleY);
    // The mapping of a point fit from output positions (the reference frame) to input positions,
    // fitted with sample centres on integers as peaks and centroids give them, rewritten for the
    // resampling's sample convention (resamplingMappingFromCentredMapping). Fails for a fit of a
    // type without a linear solution.
    [[nodiscard]] static Expected<Transformation> initWithFit(std::int64_t interpolation,
                                                              const PointFit& fit);
    // Given coefficients in the resampling's convention, used as they are.
    static Transformation initWithCoefficients(std::int64_t interpolation, const MappingCoefficients& ax,
                                               const MappingCoefficients& ay);

    // Stores the interpolation and zeroes the coefficients.
    void resetTransformation(std::int64_t interpolation);

    std::int64_t interpolation() const { return m_interpolation; }
    void setInterpolation(std::int64_t interpolation) { m_interpolation = interpolation; }
    const MappingCoefficients& ax() const { return m_ax; }
    const MappingCoefficients& ay() const { return m_ay; }
    void setAx(const MappingCoefficients& ax) { m_ax = ax; }
    void setAy(const MappingCoefficients& ay) { m_ay = ay; }

    // Fills the output (its width × height) with the resampled input, the output under its lock.
    // Fails for an unknown interpolation, an input without samples, a filter that ends with an
    // error or without a texture, or an output whose storage cannot be made; the output is then
    // left as it was.
    [[nodiscard]] Expected<void> transformFrom(const PixelBuffer& input, PixelBuffer& output,
                                               const std::shared_ptr<NLCContext>& context = nullptr) const;

private:
    std::int64_t m_interpolation = 0;
    MappingCoefficients m_ax{};
    MappingCoefficients m_ay{};
};

} // namespace nl
