#include "analysis/Transformation.h"

#include "platform/DeveloperLog.h"

#include <cmath>

namespace nl {

void Transformation::resetTransformation(std::int64_t interpolation) {
    m_interpolation = interpolation;
    m_ax = {};
    m_ay = {};
}

Transformation Transformation::initWithTranslation(std::int64_t interpolation, float translateX,
                                                   float translateY) {
    Transformation t(interpolation);
    t.m_ax = {-translateX, 1.0f, 0.0f};
    t.m_ay = {-translateY, 0.0f, 1.0f};
    return t;
}

Transformation Transformation::initWithScale(std::int64_t interpolation, float scaleX, float scaleY) {
    Transformation t(interpolation);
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
    t.m_ax = {static_cast<float>(cy * s + cx - cx * c), static_cast<float>(c), static_cast<float>(-s)};
    t.m_ay = {static_cast<float>(cy - cx * s - cy * c), static_cast<float>(s), static_cast<float>(c)};
    return t;
}

Transformation Transformation::initWithTranslationRotation(std::int64_t interpolation, float translateX,
                                                           float translateY, float rotateCenterX,
                                                           float rotateCenterY, float rotateAngle) {
    Transformation t = initWithRotation(interpolation, rotateCenterX, rotateCenterY, rotateAngle);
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

Expected<void> Transformation::transformFrom(const PixelBuffer& input, PixelBuffer& output) const {
    return resampleLinear(input, output, m_ax, m_ay, m_interpolation);
}

} // namespace nl
