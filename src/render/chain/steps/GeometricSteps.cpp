// The steps that change the sampling or the geometry of a layer: binning, debayering, crop,
// pixel aspect ratio, resize, mirror, flip and rotate. Each reads its settings, checks them and
// appends one filter; none measures the image or writes results.
//
// Sizes and coefficients are computed in 32-bit reals where the transform filter takes them, so
// that a given setting always gives the same output size. The coefficients are in the transform
// kernel's own convention (output texel centres mapped into input coordinates where texel i
// covers [i, i + 1)), so mirror and flip map w − x and h − y, and rotation turns about the
// centre (w ÷ 2, h ÷ 2) without any half-pixel correction.
//
// Settings that cannot give a sensible image are refused with "<Step> failed because of invalid
// parameters.": factors and angles that are not finite numbers, binning factors of 0 or larger
// than the image, a negative or malformed crop size, an interpolation other than 0 or 1, a
// Bayer pattern other than 1 to 4, and any new size with a side of 0 or above 16384 pixels (the
// largest texture side).

#include "compute/NLCGeometryFilters.h"
#include "compute/NLCTextureFilter.h"
#include "image/SizeText.h"
#include "render/chain/AdjustmentChain.h"
#include "render/chain/steps/ChainSteps.h"
#include "render/options/RenderOptionKeys.h"
#include "renderoptions/RenderSteps.h"

#include <array>
#include <cmath>
#include <optional>

#include <QRegularExpression>

namespace nl::render {

namespace {

// The largest side of a texture the steps make.
constexpr double kLargestSide = 16384;

QString title(ChainStep step) {
    return QString::fromLatin1(chainStepInfo(step).title);
}

Error stepError(ChainStep step, const QString& reason) {
    return Error::nightloom(Error::adjustmentError,
                            QStringLiteral("%1 failed because %2").arg(title(step), reason));
}

std::unexpected<Error> invalidParameters(ChainStep step) {
    return fail(stepError(step, QStringLiteral("of invalid parameters.")));
}

std::unexpected<Error> noFilter(ChainStep step) {
    return fail(stepError(step, QStringLiteral("its filter could not be made.")));
}

struct InputSize {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// The size of the current provider's texture. A filter knows its own size, mostly without
// running its pass (a transform or canvas filter from its parameters), so building the chain
// does not compute the steps before this one.
std::optional<InputSize> inputSize(const NLCTextureProviderPtr& provider) {
    InputSize size;
    if (auto* filter = dynamic_cast<NLCTextureFilter*>(provider.get())) {
        size = {filter->width(), filter->height()};
    } else if (const auto texture = provider ? provider->texture() : nullptr) {
        size = {texture->width(), texture->height()};
    }
    if (size.width == 0 || size.height == 0)
        return std::nullopt;
    return size;
}

namespace key = renderoptions::key;

// A real setting; absent reads as 0.
double realSetting(const QVariantMap& options, const QString& name) {
    return options.value(name).toDouble();
}
double realSetting(const QVariantMap& options, const renderoptions::Option<double>& option) {
    return option.read(options);
}

// A side a step is about to make, before truncation: truncated it must lie in [1, 16384].
bool validSide(double side) {
    return side >= 1 && side < kLargestSide + 1; // false for NaN too
}

// "PixelAspectRatio.interpolation" and the like: 0 nearest neighbour, 1 bilinear.
std::optional<std::int64_t> interpolationSetting(const QVariantMap& options, const QString& key) {
    const double value = std::trunc(realSetting(options, key));
    if (value == 0)
        return NLCTransformTextureFilter::nearest;
    if (value == 1)
        return NLCTransformTextureFilter::bilinear;
    return std::nullopt;
}

// A linear transform filter over the current provider.
Expected<NLCTextureProviderPtr> transform(ChainStep step, const ChainStepCall& call,
                                          std::int64_t interpolation, std::uint64_t width,
                                          std::uint64_t height, const std::array<float, 3>& ax,
                                          const std::array<float, 3>& ay) {
    auto filter = NLCTransformTextureFilter::initWithContext(call.context, NLCTransformTextureFilter::linear,
                                                             interpolation, width, height, ax, ay);
    if (!filter)
        return noFilter(step);
    filter->setProvider(call.provider);
    return NLCTextureProviderPtr(std::move(filter));
}

// --- the steps

Expected<NLCTextureProviderPtr> binning(ChainStepCall& call) {
    constexpr ChainStep step = ChainStep::Binning;
    const double x = std::trunc(realSetting(call.options, key::binningX));
    const double y = std::trunc(realSetting(call.options, key::binningY));
    const bool isCFA = key::binningIsCFA.read(call.options);
    if (!std::isfinite(x) || !std::isfinite(y) || x < 1 || y < 1)
        return invalidParameters(step);
    if (x == 1 && y == 1)
        return call.provider;
    const auto size = inputSize(call.provider);
    if (!size)
        return fail(stepError(step, QStringLiteral("the image has no pixels.")));
    if (x > double(size->width) || y > double(size->height))
        return invalidParameters(step);
    if (!validSide(std::floor(double(size->width) / x)) || !validSide(std::floor(double(size->height) / y)))
        return invalidParameters(step);
    auto filter = NLCBinningTextureFilter::initWithContext(call.context, Size{x, y}, isCFA);
    if (!filter)
        return noFilter(step);
    filter->setProvider(call.provider);
    return NLCTextureProviderPtr(std::move(filter));
}

Expected<NLCTextureProviderPtr> debayer(ChainStepCall& call) {
    constexpr ChainStep step = ChainStep::Debayer;
    const double pattern = std::trunc(realSetting(call.options, key::debayerPattern.name));
    // 0 ("Auto") is resolved by the render task from the image; what is left has no pattern.
    if (!(pattern >= double(NLCDebayerTextureFilter::RGGB) &&
          pattern <= double(NLCDebayerTextureFilter::GBRG)))
        return invalidParameters(step);
    auto filter = NLCDebayerTextureFilter::initWithContext(call.context, std::int64_t(pattern));
    if (!filter)
        return noFilter(step);
    filter->setProvider(call.provider);
    return NLCTextureProviderPtr(std::move(filter));
}

Expected<NLCTextureProviderPtr> crop(ChainStepCall& call) {
    constexpr ChainStep step = ChainStep::Crop;
    if (!key::cropSize.isIn(call.options))
        return call.provider;
    const auto requested = sizeFromString(key::cropSize.read(call.options));
    if (!requested)
        return invalidParameters(step);
    if (requested->width == 0 || requested->height == 0)
        return call.provider;
    if (requested->width < 0 || requested->height < 0)
        return invalidParameters(step);
    const auto size = inputSize(call.provider);
    if (!size)
        return fail(stepError(step, QStringLiteral("the image has no pixels.")));
    const double w = double(size->width), h = double(size->height);
    const double cw = std::min(w, requested->width), ch = std::min(h, requested->height);
    if (cw == w && ch == h)
        return call.provider;
    if (!validSide(cw) || !validSide(ch))
        return invalidParameters(step);
    // Always centred: the settings hold no position.
    const Rect frame = Rect::make(std::floor((w - cw) * 0.5), std::floor((h - ch) * 0.5), cw, ch);
    auto filter = NLCCanvasTextureFilter::initWithContext(call.context, frame);
    if (!filter)
        return noFilter(step);
    filter->setProvider(call.provider);
    return NLCTextureProviderPtr(std::move(filter));
}

Expected<NLCTextureProviderPtr> pixelAspectRatio(ChainStepCall& call) {
    constexpr ChainStep step = ChainStep::PixelAspectRatio;
    const double v = realSetting(call.options, key::pixelAspectRatioValue);
    const auto interpolation = interpolationSetting(call.options, key::pixelAspectRatioInterpolation.name);
    if (!std::isfinite(v) || v <= 0 || !interpolation)
        return invalidParameters(step);
    if (v == 1)
        return call.provider;
    const auto size = inputSize(call.provider);
    if (!size)
        return fail(stepError(step, QStringLiteral("the image has no pixels.")));
    const double height = std::floor(double(size->height) * v);
    if (!validSide(height))
        return invalidParameters(step);
    return transform(step, call, *interpolation, size->width, std::uint64_t(height), {0.0f, 1.0f, 0.0f},
                     {0.0f, 0.0f, float(1.0 / v)});
}

Expected<NLCTextureProviderPtr> resize(ChainStepCall& call) {
    constexpr ChainStep step = ChainStep::Resize;
    const float v = float(realSetting(call.options, key::resizeValue));
    const auto interpolation = interpolationSetting(call.options, key::resizeInterpolation.name);
    if (!std::isfinite(v) || v <= 0 || !interpolation)
        return invalidParameters(step);
    if (v == 1)
        return call.provider;
    const auto size = inputSize(call.provider);
    if (!size)
        return fail(stepError(step, QStringLiteral("the image has no pixels.")));
    const float width = float(size->width) * v;
    const float height = float(size->height) * v;
    if (!validSide(width) || !validSide(height))
        return invalidParameters(step);
    const float scale = 1.0f / v;
    return transform(step, call, *interpolation, std::uint64_t(width), std::uint64_t(height),
                     {0.0f, scale, 0.0f}, {0.0f, 0.0f, scale});
}

Expected<NLCTextureProviderPtr> mirror(ChainStepCall& call) {
    const auto size = inputSize(call.provider);
    if (!size)
        return fail(stepError(ChainStep::Mirror, QStringLiteral("the image has no pixels.")));
    return transform(ChainStep::Mirror, call, NLCTransformTextureFilter::nearest, size->width, size->height,
                     {float(size->width), -1.0f, 0.0f}, {0.0f, 0.0f, 1.0f});
}

Expected<NLCTextureProviderPtr> flip(ChainStepCall& call) {
    const auto size = inputSize(call.provider);
    if (!size)
        return fail(stepError(ChainStep::Flip, QStringLiteral("the image has no pixels.")));
    return transform(ChainStep::Flip, call, NLCTransformTextureFilter::nearest, size->width, size->height,
                     {0.0f, 1.0f, 0.0f}, {float(size->height), 0.0f, -1.0f});
}

Expected<NLCTextureProviderPtr> rotate(ChainStepCall& call) {
    constexpr ChainStep step = ChainStep::Rotate;
    const float angle = float(realSetting(call.options, key::rotateAngle));
    const auto interpolation = interpolationSetting(call.options, key::rotateInterpolation.name);
    if (!std::isfinite(angle) || !interpolation)
        return invalidParameters(step);
    const float theta = renderoptions::rotationRadians(angle);
    if (theta == 0.0f)
        return call.provider;
    const auto size = inputSize(call.provider);
    if (!size)
        return fail(stepError(step, QStringLiteral("the image has no pixels.")));
    float s = std::sin(theta), c = std::cos(theta);
    // A whole number of quarter turns moves whole samples: its sine and cosine are taken exactly
    // (the 32-bit cosine of a right angle, −4.4e−8, would blend every sample with a millionth of
    // its neighbour, and whole-number data would no longer be whole numbers).
    if (std::fmod(angle, 90.0f) == 0.0f) {
        const long quarter = ((std::lround(angle / 90.0f) % 4) + 4) % 4;
        constexpr float sines[4] = {0, 1, 0, -1};
        s = sines[quarter];
        c = sines[(quarter + 1) % 4];
    }
    const float w = float(size->width), h = float(size->height);
    // The bounding box of the turned image, so that all of it shows.
    const float W = std::fabs(c * w) + std::fabs(s * h);
    const float H = std::fabs(c * h) + std::fabs(s * w);
    if (!validSide(W) || !validSide(H))
        return invalidParameters(step);
    // The output's centre maps to the input's centre.
    const float halfW = W / 2.0f, halfH = H / 2.0f;
    const std::array<float, 3> ax{w / 2.0f - halfW * c + halfH * s, c, -s};
    const std::array<float, 3> ay{h / 2.0f - halfW * s - halfH * c, s, c};
    return transform(step, call, *interpolation, std::uint64_t(W), std::uint64_t(H), ax, ay);
}

} // namespace

void addGeometricSteps(AdjustmentChain& chain) {
    chain.setStep(ChainStep::Binning, binning);
    chain.setStep(ChainStep::Debayer, debayer);
    chain.setStep(ChainStep::Crop, crop);
    chain.setStep(ChainStep::PixelAspectRatio, pixelAspectRatio);
    chain.setStep(ChainStep::Resize, resize);
    chain.setStep(ChainStep::Mirror, mirror);
    chain.setStep(ChainStep::Flip, flip);
    chain.setStep(ChainStep::Rotate, rotate);
}

} // namespace nl::render
