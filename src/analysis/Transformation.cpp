/*
 * Builds linear mappings from output positions back to input positions and applies them to a plane
 * on the compute context. Because a mapping is the inverse of the movement asked for, the
 * factories subtract translations and divide by scales. The combined factories build on
 * initWithRotation(), so a change there carries into them. transformFrom() checks its arguments,
 * runs one filter over a texture of the input and copies the result into the output as its last
 * step, so the failures before that leave the output's samples untouched.
 */
#include "analysis/Transformation.h"

#include "compute/NLCContext.h"
#include "compute/NLCGeometryFilters.h"
#include "compute/NLCPixelBufferTextureProvider.h"
#include "image/ResamplingRow.h"
#include "platform/DeveloperLog.h"

#include <cmath>

namespace nl {

void Transformation::resetTransformation(std::int64_t interpolation) {
    m_interpolation = interpolation;
    // With zero coefficients every output position maps to input (0, 0), so a mapping has to be
    // set before the object is of use.
    m_ax = {};
    m_ay = {};
}

Transformation Transformation::initWithTranslation(std::int64_t interpolation, float translateX,
                                                   float translateY) {
    Transformation t(interpolation);
    // With translateX = 3 the output at x = 10 reads the input at X = 7, which moves the content
    // by +3.
    t.m_ax = {-translateX, 1.0f, 0.0f};
    t.m_ay = {-translateY, 0.0f, 1.0f};
    return t;
}

Transformation Transformation::initWithScale(std::int64_t interpolation, float scaleX, float scaleY) {
    Transformation t(interpolation);
    // With scaleX = 2 the output at x = 10 reads the input at X = 5, so the content is enlarged; a
    // scale must not be 0.
    t.m_ax = {0.0f, 1.0f / scaleX, 0.0f};
    t.m_ay = {0.0f, 0.0f, 1.0f / scaleY};
    return t;
}

Transformation Transformation::initWithRotation(std::int64_t interpolation, float rotateCenterX,
                                                float rotateCenterY, float rotateAngle) {
    Transformation t(interpolation);
    const double s = std::sin(static_cast<double>(rotateAngle));
    const double c = std::cos(static_cast<double>(rotateAngle));
    const double cx = rotateCenterX;
    const double cy = rotateCenterY;
    // The constant terms make the centre map to itself. With centre (10, 0) and a quarter turn, ax
    // is {10, 0, −1} and ay is {−10, 1, 0} up to rounding: output (10, 0) reads (10, 0) and output
    // (12, 0) reads (10, 2). The sums are made in double because cx − cx·cos a loses digits at
    // small angles.
    t.m_ax = {static_cast<float>(cy * s + cx - cx * c), static_cast<float>(c), static_cast<float>(-s)};
    t.m_ay = {static_cast<float>(cy - cx * s - cy * c), static_cast<float>(s), static_cast<float>(c)};
    return t;
}

Transformation Transformation::initWithTranslationRotation(std::int64_t interpolation, float translateX,
                                                           float translateY, float rotateCenterX,
                                                           float rotateCenterY, float rotateAngle) {
    Transformation t = initWithRotation(interpolation, rotateCenterX, rotateCenterY, rotateAngle);
    // Subtracted after the rotation, so the shift runs along the input's axes, not the turned
    // ones.
    t.m_ax[0] -= translateX;
    t.m_ay[0] -= translateY;
    return t;
}

Transformation Transformation::initWithTranslationRotationScale(std::int64_t interpolation, float translateX,
                                                                float translateY, float rotateCenterX,
                                                                float rotateCenterY, float rotateAngle,
                                                                float scaleX, float scaleY) {
    Transformation t = initWithTranslationRotation(interpolation, translateX, translateY, rotateCenterX,
                                                   rotateCenterY, rotateAngle);
    t.m_ax[1] /= scaleX;
    t.m_ay[2] /= scaleY;
    return t;
}

Expected<Transformation> Transformation::initWithFit(std::int64_t interpolation, const PointFit& fit) {
    const auto xs = fit.xsolution();
    const auto ys = fit.ysolution();
    if (!xs || !ys) {
        devlog::error(
            QStringLiteral("Transformation refused a point fit of type %1 without a linear solution")
                .arg(fit.type()));
        return fail(
            Error::nightloom(Error::adjustmentError,
                             QStringLiteral("The alignment model %1 is not supported.").arg(fit.type())));
    }
    // The convention is changed while the values are still double; they are narrowed to float only
    // when stored.
    const auto ax = resamplingMappingFromCentredMapping(*xs);
    const auto ay = resamplingMappingFromCentredMapping(*ys);
    Transformation t(interpolation);
    for (std::size_t i = 0; i < 3; ++i) {
        t.m_ax[i] = static_cast<float>(ax[i]);
        t.m_ay[i] = static_cast<float>(ay[i]);
    }
    return t;
}

Transformation Transformation::initWithCoefficients(std::int64_t interpolation, const MappingCoefficients& ax,
                                                    const MappingCoefficients& ay) {
    Transformation t(interpolation);
    t.m_ax = ax;
    t.m_ay = ay;
    return t;
}

Expected<void> Transformation::transformFrom(const PixelBuffer& input, PixelBuffer& output,
                                             const std::shared_ptr<NLCContext>& given) const {
    devlog::Signpost signpost(devlog::Subsystem::ImageCompute, "Transformation", "transformFrom");
    if (m_interpolation != static_cast<std::int64_t>(Interpolation::Nearest) &&
        m_interpolation != static_cast<std::int64_t>(Interpolation::Bilinear)) {
        devlog::error(QStringLiteral("Transformation refused because interpolation %1 is unknown")
                          .arg(m_interpolation));
        return fail(
            Error::nightloom(Error::adjustmentError,
                             QStringLiteral("The interpolation %1 is not supported.").arg(m_interpolation)));
    }
    const std::uint64_t width = output.width();
    const std::uint64_t height = output.height();
    // An empty output succeeds without touching the input or the context, but only after the
    // interpolation has been checked.
    if (width == 0 || height == 0)
        return {};
    const auto context = given ? given : NLCContext::sharedContext();
    auto provider = std::make_shared<NLCPixelBufferTextureProvider>(context, input);
    // Asked for here so that an input without samples gets its own message rather than a general
    // filter failure.
    if (!provider->texture()) {
        devlog::error(QStringLiteral("Transformation failed because the input has no samples"));
        return fail(Error::nightloom(Error::adjustmentError,
                                     QStringLiteral("The image to transform has no samples.")));
    }
    auto filter = NLCTransformTextureFilter::initWithContext(context, NLCTransformTextureFilter::linear,
                                                             m_interpolation, width, height, m_ax, m_ay);
    if (!filter)
        return fail(
            Error::nightloom(Error::adjustmentError, QStringLiteral("The transform kernel is missing.")));
    filter->setProvider(provider);
    // The texture is asked for before the error is read, so that an error raised while making it
    // is seen.
    const device::TexturePtr texture = filter->texture();
    if (const auto error = filter->error(); error || !texture) {
        devlog::error(QStringLiteral("Transformation failed in its compute pass"));
        return fail(error.value_or(Error::nightloom(
            Error::adjustmentError, QStringLiteral("The transform filter gave no texture."))));
    }
    // Taken only now, so this lock is not held while the filter runs.
    PixelBuffer::WriteLock lock(output);
    float* samples = output.mutableData();
    const PlaneDescriptor layout = output.buffer();
    // The size was read before the lock, so the plane is measured again before width × height
    // samples are written into it.
    if (!samples || layout.width < width || layout.height < height) {
        devlog::error(QStringLiteral("Transformation failed because the output has no storage"));
        return fail(Error::cocoa(Error::fileReadTooLarge,
                                 QStringLiteral("There is not enough memory for the image.")));
    }
    // The row stride is the output's own, so rows may be longer than width samples; a failed
    // read-back is returned to the caller.
    return texture->getBytes(samples, output.bytesPerRow(), {0, 0, width, height});
}

} // namespace nl
