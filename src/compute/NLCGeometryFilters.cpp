/*
 * Implements the resampling, canvas, binning, demosaicing and format-copy filters on top of the
 * common texture filter. A filter's kernel name is settled in its constructor, so what selects a
 * kernel (model, interpolation, lane form, colour-filter-array flag) has no setter, while the
 * remaining parameters can change and mark the filter dirty. The size overrides give the output
 * dimensions, and configureArgumentsWithCommandEncoder packs the current parameters for the
 * kernel. Sizes and arguments go through the same kind of truncation so that the two agree.
 */
#include "compute/NLCGeometryFilters.h"

#include "compute/GeometryKernels.h"
#include "compute/NLCPixelBufferTextureProvider.h"
#include "compute/TextureTransfer.h"
#include "image/SampleValues.h"
#include "platform/DeveloperLog.h"

#include <algorithm>
#include <cmath>

namespace nl {

namespace {

// A frame or factor as a signed 32-bit kernel argument: truncated toward zero, saturated.
std::int32_t truncatedInt32(double v) {
    // True only for NaN, which clamp would let through to a cast with undefined behaviour.
    if (!(v == v))
        return 0;
    // Clamping comes before the cast because converting an out-of-range double is undefined. Both
    // limits are exact as doubles. For example, -2.7 gives -2 and 1e12 gives 2147483647.
    return static_cast<std::int32_t>(std::clamp(std::trunc(v), -2147483648.0, 2147483647.0));
}

// A double as a texel count, truncated: 2.9 gives 2, while 0.5, -3 and NaN give 0, since NaN fails
// the comparison too. The cap of 9.0e15 keeps infinity and huge values inside the range of the
// cast.
std::uint64_t truncatedSize(double v) {
    return v >= 1 ? static_cast<std::uint64_t>(std::min(v, 9.0e15)) : 0;
}

// Spreads scalar coefficients over four lanes, so that the one-mapping form and the per-lane form
// share the same storage and argument layout.
std::vector<device::float4> everyLane(std::span<const float> values) {
    std::vector<device::float4> lanes;
    lanes.reserve(values.size());
    for (const float v : values)
        lanes.push_back(device::float4{v, v, v, v});
    return lanes;
}

// The filter's own error if it left one; otherwise a general one, for a pull that gave neither
// texture nor error.
Error passError(const std::optional<Error>& error) {
    return error.value_or(
        Error::nightloom(Error::adjustmentError, QStringLiteral("The filter gave no texture.")));
}

} // namespace

// --- NLCTransformTextureFilter

NLCTransformTextureFilter::NLCTransformTextureFilter(std::shared_ptr<NLCContext> context, std::int64_t type,
                                                     std::int64_t interpolationType, bool fourLanes,
                                                     std::uint64_t width, std::uint64_t height,
                                                     std::vector<device::float4> ax,
                                                     std::vector<device::float4> ay)
    : NLCTextureFilter(kernelName(type, interpolationType, fourLanes), std::move(context),
                       "NLCTransformTextureFilter"),
      m_type(type), m_interpolationType(interpolationType), m_fourLanes(fourLanes), m_width(width),
      m_height(height), m_ax(std::move(ax)), m_ay(std::move(ay)) {
    const float none = noDataSample();
    m_outside = device::float4{none, none, none, 0.0f};
}

std::shared_ptr<NLCTransformTextureFilter> NLCTransformTextureFilter::initWithContext(
    std::shared_ptr<NLCContext> context, std::int64_t type, std::int64_t interpolationType,
    std::uint64_t width, std::uint64_t height, std::span<const float> ax, std::span<const float> ay) {
    // An unknown model has a count of 0, so it skips the length check here and goes on with empty
    // coefficients; its kernel name then holds the bare number, and that lookup is what refuses
    // it.
    const std::uint64_t n = count(type);
    if (n > 0 && (ax.size() < n || ay.size() < n)) {
        devlog::error(
            devlog::Subsystem::ImageCompute, "NLCTransformTextureFilter",
            QStringLiteral("Transform filter refused because it has fewer than %1 coefficients").arg(n));
        return nullptr;
    }
    // Past the check n is never larger than either span, so surplus coefficients are dropped: 8
    // values for the linear model keep the first 3.
    return make<NLCTransformTextureFilter>(std::move(context), type, interpolationType, false, width, height,
                                           everyLane(ax.first(std::min<std::size_t>(n, ax.size()))),
                                           everyLane(ay.first(std::min<std::size_t>(n, ay.size()))));
}

std::shared_ptr<NLCTransformTextureFilter>
NLCTransformTextureFilter::initWithContext(std::shared_ptr<NLCContext> context, std::int64_t type,
                                           std::int64_t interpolationType, std::uint64_t width,
                                           std::uint64_t height, std::span<const device::float4> ax4,
                                           std::span<const device::float4> ay4) {
    const std::uint64_t n = count(type);
    if (n > 0 && (ax4.size() < n || ay4.size() < n)) {
        devlog::error(
            devlog::Subsystem::ImageCompute, "NLCTransformTextureFilter",
            QStringLiteral("Transform filter refused because it has fewer than %1 coefficients").arg(n));
        return nullptr;
    }
    // Copies the first n entries, so the filter owns its coefficients and the caller's spans need
    // to live only for this call.
    const auto first = [n](std::span<const device::float4> v) {
        return std::vector<device::float4>(v.begin(),
                                            v.begin() + std::ptrdiff_t(std::min<std::size_t>(n, v.size())));
    };
    return make<NLCTransformTextureFilter>(std::move(context), type, interpolationType, true, width, height,
                                           first(ax4), first(ay4));
}

// The number of terms of a polynomial in x and y up to the model's degree d, (d + 1)(d + 2) / 2;
// for cubic that is 4 · 5 / 2 = 10. The coefficient arrays must have this length for the kernel.
std::uint64_t NLCTransformTextureFilter::count(std::int64_t type) {
    switch (type) {
    case translation:
        return 1;
    case linear:
        return 3;
    case quadratic:
        return 6;
    case cubic:
        return 10;
    default:
        return 0;
    }
}

// Static because the constructor calls it for the base class before the members exist. Type 2 with
// interpolation 1 and one shared mapping gives "transform_quadratic_bilinear"; type 7 gives
// "transform_7_bilinear".
QString NLCTransformTextureFilter::kernelName(std::int64_t type, std::int64_t interpolationType,
                                              bool fourLanes) {
    // Indexed by the enum values in the class, so the order of both tables must follow them.
    static const char* const models[] = {"translation", "linear", "quadratic", "cubic"};
    static const char* const interpolations[] = {"nearest", "bilinear"};
    const QString model = type >= 0 && type < 4 ? QString::fromLatin1(models[type]) : QString::number(type);
    const QString interpolation = interpolationType >= 0 && interpolationType < 2
                                      ? QString::fromLatin1(interpolations[interpolationType])
                                      : QString::number(interpolationType);
    return QStringLiteral("%1_%2_%3")
        .arg(fourLanes ? QStringLiteral("transform4") : QStringLiteral("transform"), model, interpolation);
}

void NLCTransformTextureFilter::setWidth(std::uint64_t width) {
    setDirty(true);
    m_width = width;
}

void NLCTransformTextureFilter::setHeight(std::uint64_t height) {
    setDirty(true);
    m_height = height;
}

// The length is not checked here. The model is fixed at construction, so the new array needs
// count() entries, like the one it replaces; the same holds for setAy.
void NLCTransformTextureFilter::setAx(std::vector<device::float4> ax) {
    setDirty(true);
    m_ax = std::move(ax);
}

void NLCTransformTextureFilter::setAy(std::vector<device::float4> ay) {
    setDirty(true);
    m_ay = std::move(ay);
}

void NLCTransformTextureFilter::configureArgumentsWithCommandEncoder(
    device::ComputeCommandEncoder& encoder) {
    // The indices 0, 1 and 2 are the kernel's argument slots: outside value, x coefficients, y
    // coefficients. The lengths follow the arrays as they are now, not count().
    encoder.setBytes(&m_outside, sizeof m_outside, 0);
    // Arrays shorter than the model's count fail the pass in the kernel.
    encoder.setBytes(m_ax.data(), m_ax.size() * sizeof(device::float4), 1);
    encoder.setBytes(m_ay.data(), m_ay.size() * sizeof(device::float4), 2);
}

// --- NLCCanvasTextureFilter

NLCCanvasTextureFilter::NLCCanvasTextureFilter(std::shared_ptr<NLCContext> context, const Rect& frame)
    : NLCTextureFilter(QStringLiteral("canvas_init"), std::move(context), "NLCCanvasTextureFilter"),
      m_frame(frame) {}

std::shared_ptr<NLCCanvasTextureFilter>
NLCCanvasTextureFilter::initWithContext(std::shared_ptr<NLCContext> context, const Rect& frame) {
    return make<NLCCanvasTextureFilter>(std::move(context), frame);
}

void NLCCanvasTextureFilter::setFrame(const Rect& frame) {
    setDirty(true);
    m_frame = frame;
}

// Follows the frame and not the input, so the canvas can be smaller or larger than the image. A
// width of 99.9 gives 99 texels.
std::uint64_t NLCCanvasTextureFilter::width() {
    return truncatedSize(m_frame.size.width);
}

std::uint64_t NLCCanvasTextureFilter::height() {
    return truncatedSize(m_frame.size.height);
}

void NLCCanvasTextureFilter::configureArgumentsWithCommandEncoder(device::ComputeCommandEncoder& encoder) {
    const auto input = provider() ? provider()->texture() : nullptr;
    CanvasArguments arguments;
    // The offset is where input texel (0, 0) lands on the canvas, hence the negated origin: a
    // frame at (-10, 5) gives (10, -5), which moves the image 10 to the right and cuts off its
    // first 5 rows. Fractions are dropped toward zero, so an origin of 2.5 gives -2.
    arguments.offsetX = truncatedInt32(-m_frame.origin.x);
    arguments.offsetY = truncatedInt32(-m_frame.origin.y);
    // Without an input texture the size is passed as 0 × 0.
    arguments.inputWidth = input ? truncatedInt32(double(input->width())) : 0;
    arguments.inputHeight = input ? truncatedInt32(double(input->height())) : 0;
    encoder.setBytes(&arguments, sizeof arguments, 0);
}

// --- NLCBinningTextureFilter

NLCBinningTextureFilter::NLCBinningTextureFilter(std::shared_ptr<NLCContext> context, const Size& binning,
                                                 bool isCFA)
    : NLCTextureFilter(isCFA ? QStringLiteral("binning_cfa") : QStringLiteral("binning"), std::move(context),
                       "NLCBinningTextureFilter"),
      m_binning(binning), m_isCFA(isCFA) {}

std::shared_ptr<NLCBinningTextureFilter>
NLCBinningTextureFilter::initWithContext(std::shared_ptr<NLCContext> context, const Size& binning,
                                         bool isCFA) {
    return make<NLCBinningTextureFilter>(std::move(context), binning, isCFA);
}

// Runs a one-filter chain: the buffer becomes a texture, the filter bins it, and the result is
// read back into a new buffer. It uses the plain kernel, so a mosaic's colours would be averaged
// together. A 100 × 75 buffer gives 50 × 37.
Expected<std::shared_ptr<PixelBuffer>>
NLCBinningTextureFilter::binnedPixelBuffer(const PixelBuffer& pixelBuffer) {
    devlog::Signpost signpost(devlog::Subsystem::ImageCompute, "NLCBinningTextureFilter",
                              "binnedPixelBuffer");
    const auto context = NLCContext::sharedContext();
    auto provider = std::make_shared<NLCPixelBufferTextureProvider>(context, pixelBuffer);
    // Asked for here so that an empty buffer is reported as such and not as a failed pass.
    if (!provider->texture())
        return fail(
            Error::nightloom(Error::internalError, QStringLiteral("The pixel buffer has no samples.")));
    auto filter = initWithContext(context, Size{2, 2}, false);
    if (!filter)
        return fail(
            Error::nightloom(Error::adjustmentError, QStringLiteral("The binning kernel is missing.")));
    filter->setProvider(provider);
    // The pull comes before the error is read, since the error belongs to this pass. Both are
    // tested because a missing texture may come without an error.
    const device::TexturePtr texture = filter->texture();
    if (filter->error() || !texture) {
        devlog::error(devlog::Subsystem::ImageCompute, "NLCBinningTextureFilter",
                      QStringLiteral("Binning of a pixel buffer failed"));
        return fail(passError(filter->error()));
    }
    return texturetransfer::newPixelBuffer(*texture, 0);
}

void NLCBinningTextureFilter::setBinning(const Size& binning) {
    setDirty(true);
    m_binning = binning;
}

std::uint64_t NLCBinningTextureFilter::width() {
    // The factor is truncated exactly as in the kernel arguments, so output size and block size
    // match: 2.9 counts as 2, and an input 1001 wide gives 500. The test for at least 1 prevents a
    // division by zero and keeps a negative factor from turning into a huge unsigned one.
    const std::int32_t factor = truncatedInt32(m_binning.width);
    return factor >= 1 ? NLCTextureFilter::width() / std::uint64_t(factor) : 0;
}

std::uint64_t NLCBinningTextureFilter::height() {
    const std::int32_t factor = truncatedInt32(m_binning.height);
    return factor >= 1 ? NLCTextureFilter::height() / std::uint64_t(factor) : 0;
}

void NLCBinningTextureFilter::configureArgumentsWithCommandEncoder(device::ComputeCommandEncoder& encoder) {
    BinningArguments arguments;
    // Passed on even when below 1; the output size of 0 is what stops such a pass.
    arguments.x = truncatedInt32(m_binning.width);
    arguments.y = truncatedInt32(m_binning.height);
    encoder.setBytes(&arguments, sizeof arguments, 0);
}

// --- NLCDebayerTextureFilter

namespace {

// A pattern name with the offsets that shift the kernel's colour rule onto it.
struct PatternEntry {
    const char* name;
    std::int32_t phaseX;
    std::int32_t phaseY;
};

// The position in the table is the pattern index, so the order must match the enum in the class.
// "Auto" has the phases of RGGB; nothing is detected from the data. Check for GRBG (1, 0): at (0,
// 0) the sum 0 + 0 + 1 is odd, so green; at (1, 0) it is even and the row is even, so red; at (0,
// 1) it is even and the row odd, so blue; (1, 1) is green again.
constexpr PatternEntry kPatterns[] = {
    {"Auto", 0, 0}, {"RGGB", 0, 0}, {"GRBG", 1, 0}, {"BGGR", 0, 1}, {"GBRG", 1, 1},
};

} // namespace

NLCDebayerTextureFilter::NLCDebayerTextureFilter(std::shared_ptr<NLCContext> context, std::int64_t pattern)
    : NLCTextureFilter(QStringLiteral("debayer"), std::move(context), "NLCDebayerTextureFilter"),
      m_pattern(pattern) {}

std::shared_ptr<NLCDebayerTextureFilter>
NLCDebayerTextureFilter::initWithContext(std::shared_ptr<NLCContext> context, std::int64_t pattern) {
    return make<NLCDebayerTextureFilter>(std::move(context), pattern);
}

// The comparison is exact and case-sensitive: "GBRG" gives 4, but "gbrg" gives 0, which a caller
// cannot tell from "Auto".
std::int64_t NLCDebayerTextureFilter::patternFromString(const QString& name) {
    for (std::size_t i = 0; i < std::size(kPatterns); ++i)
        if (name == QLatin1String(kPatterns[i].name))
            return std::int64_t(i);
    return 0;
}

std::array<std::int32_t, 2> NLCDebayerTextureFilter::phases(std::int64_t pattern) {
    // Guards the table access below, because setPattern and the constructor store any index. The
    // table size is cast to signed so that a negative index compares as negative.
    if (pattern < 0 || pattern >= std::int64_t(std::size(kPatterns)))
        return {0, 0};
    return {kPatterns[pattern].phaseX, kPatterns[pattern].phaseY};
}

void NLCDebayerTextureFilter::setPattern(std::int64_t pattern) {
    setDirty(true);
    m_pattern = pattern;
}

void NLCDebayerTextureFilter::configureArgumentsWithCommandEncoder(device::ComputeCommandEncoder& encoder) {
    // Resolved on each call, so a pattern set later takes effect without another kernel.
    const auto [px, py] = phases(m_pattern);
    DebayerArguments arguments;
    arguments.phaseX = px;
    arguments.phaseY = py;
    encoder.setBytes(&arguments, sizeof arguments, 0);
}

// --- NLCCopyTextureFilter

NLCCopyTextureFilter::NLCCopyTextureFilter(std::shared_ptr<NLCContext> context,
                                           device::PixelFormat pixelFormat)
    : NLCTextureFilter(QStringLiteral("copy"), std::move(context), "NLCCopyTextureFilter"),
      m_pixelFormat(pixelFormat) {}

std::shared_ptr<NLCCopyTextureFilter>
NLCCopyTextureFilter::initWithContext(std::shared_ptr<NLCContext> context, device::PixelFormat pixelFormat) {
    return make<NLCCopyTextureFilter>(std::move(context), pixelFormat);
}

// The format is no kernel argument: this class adds none, and the pixelFormat() override is what
// reports the new value. The kernel stays "copy" for each format.
void NLCCopyTextureFilter::setPixelFormat(device::PixelFormat pixelFormat) {
    setDirty(true);
    m_pixelFormat = pixelFormat;
}

} // namespace nl
