/*
 * Supplies the CPU side of kernels that change sample values in place: a kernel name, its
 * parameters and their packing. The parameters sit in members laid out as the kernel reads them;
 * setters write them and mark the filter dirty, and the next pass copies them inline into the
 * encoder. The arithmetic, normalize and threshold filters also hand out the same values as a
 * PointOperation, so a merged pass and a separate pass work from the same numbers. Median,
 * grayscale and color have no parameters, so their kernel name alone decides the result.
 */
#include "compute/NLCPointTextureFilters.h"

namespace nl {

// --- NLCArithmeticTextureFilter

NLCArithmeticTextureFilter::NLCArithmeticTextureFilter(std::shared_ptr<NLCContext> context, device::float4 a,
                                                       device::float4 b, device::float4 f)
    : NLCTextureFilter(QStringLiteral("arithmetic_linear"), std::move(context), "NLCArithmeticTextureFilter"),
      m_arguments{a, b, f} {}

std::shared_ptr<NLCArithmeticTextureFilter>
NLCArithmeticTextureFilter::initWithContext(std::shared_ptr<NLCContext> context, device::float4 a,
                                            device::float4 b, device::float4 f) {
    // With a = 100, f = 2 and b = 10 in a lane, a sample of 150 becomes (150 − 100)·2 + 10 = 110.
    return make<NLCArithmeticTextureFilter>(std::move(context), a, b, f);
}

// Stores the value and marks the filter dirty without running a pass. An equal value marks it
// dirty too, so callers that want to spare a pass compare first.
void NLCArithmeticTextureFilter::setA(device::float4 a) {
    setDirty(true);
    m_arguments[0] = a;
}

void NLCArithmeticTextureFilter::setB(device::float4 b) {
    setDirty(true);
    m_arguments[1] = b;
}

void NLCArithmeticTextureFilter::setF(device::float4 f) {
    setDirty(true);
    m_arguments[2] = f;
}

void NLCArithmeticTextureFilter::configureArgumentsWithCommandEncoder(
    device::ComputeCommandEncoder& encoder) {
    // The member is an array, so sizeof covers all three vectors. Their order a, b, f is the
    // layout the kernel reads and must change together with it.
    encoder.setBytes(m_arguments, sizeof m_arguments, 0);
}

// Returns a copy of the present parameters, in the same order as the inline block; a later setter
// does not reach an operation already handed out.
std::optional<PointOperation> NLCArithmeticTextureFilter::pointOperation() const {
    return PointOperation{PointOperationKind::Arithmetic, {}, {m_arguments[0], m_arguments[1], m_arguments[2]}};
}

// --- NLCNormalizeTextureFilter

NLCNormalizeTextureFilter::NLCNormalizeTextureFilter(std::shared_ptr<NLCContext> context,
                                                     device::float4 black, device::float4 white)
    : NLCTextureFilter(QStringLiteral("normalize"), std::move(context), "NLCNormalizeTextureFilter"),
      m_arguments{black, white} {}

std::shared_ptr<NLCNormalizeTextureFilter>
NLCNormalizeTextureFilter::initWithContext(std::shared_ptr<NLCContext> context, device::float4 black,
                                           device::float4 white) {
    // With black = 200 and white = 1200 in a lane, a sample of 700 becomes 500/1000 = 0.5.
    return make<NLCNormalizeTextureFilter>(std::move(context), black, white);
}

void NLCNormalizeTextureFilter::setBlack(device::float4 black) {
    setDirty(true);
    m_arguments[0] = black;
}

void NLCNormalizeTextureFilter::setWhite(device::float4 white) {
    setDirty(true);
    m_arguments[1] = white;
}

void NLCNormalizeTextureFilter::configureArgumentsWithCommandEncoder(
    device::ComputeCommandEncoder& encoder) {
    encoder.setBytes(m_arguments, sizeof m_arguments, 0);
}

std::optional<PointOperation> NLCNormalizeTextureFilter::pointOperation() const {
    // Normalize has two parameters, so the third slot stays zero.
    return PointOperation{PointOperationKind::Normalize, {}, {m_arguments[0], m_arguments[1], {}}};
}

// --- NLCThresholdTextureFilter

NLCThresholdTextureFilter::NLCThresholdTextureFilter(std::shared_ptr<NLCContext> context,
                                                     device::float4 threshold)
    : NLCTextureFilter(QStringLiteral("threshold"), std::move(context), "NLCThresholdTextureFilter"),
      m_threshold(threshold) {}

std::shared_ptr<NLCThresholdTextureFilter>
NLCThresholdTextureFilter::initWithContext(std::shared_ptr<NLCContext> context, device::float4 threshold) {
    return make<NLCThresholdTextureFilter>(std::move(context), threshold);
}

void NLCThresholdTextureFilter::setThreshold(device::float4 threshold) {
    setDirty(true);
    m_threshold = threshold;
}

void NLCThresholdTextureFilter::configureArgumentsWithCommandEncoder(
    device::ComputeCommandEncoder& encoder) {
    // A single vector is passed, hence the address of the member instead of an array.
    encoder.setBytes(&m_threshold, sizeof m_threshold, 0);
}

std::optional<PointOperation> NLCThresholdTextureFilter::pointOperation() const {
    return PointOperation{PointOperationKind::Threshold, {}, {m_threshold, {}, {}}};
}

// --- NLCMedianTextureFilter

NLCMedianTextureFilter::NLCMedianTextureFilter(std::shared_ptr<NLCContext> context, const QString& kernel)
    : NLCTextureFilter(kernel, std::move(context), "NLCMedianTextureFilter") {}

std::shared_ptr<NLCMedianTextureFilter>
NLCMedianTextureFilter::initWithContext(std::shared_ptr<NLCContext> context, int kernelDiameter) {
    // The diameter becomes part of the kernel name, so other sizes are turned away before a
    // pipeline is looked up.
    if (kernelDiameter != 3 && kernelDiameter != 5)
        return nullptr;
    // arg() replaces both %1 markers with the one number, so 3 gives "median3x3".
    return make<NLCMedianTextureFilter>(std::move(context),
                                        QStringLiteral("median%1x%1").arg(kernelDiameter));
}

// --- NLCGrayscaleTextureFilter, NLCColorTextureFilter

NLCGrayscaleTextureFilter::NLCGrayscaleTextureFilter(std::shared_ptr<NLCContext> context)
    : NLCTextureFilter(QStringLiteral("grayscale"), std::move(context), "NLCGrayscaleTextureFilter") {}

std::shared_ptr<NLCGrayscaleTextureFilter>
NLCGrayscaleTextureFilter::initWithContext(std::shared_ptr<NLCContext> context) {
    return make<NLCGrayscaleTextureFilter>(std::move(context));
}

NLCColorTextureFilter::NLCColorTextureFilter(std::shared_ptr<NLCContext> context)
    : NLCTextureFilter(QStringLiteral("color"), std::move(context), "NLCColorTextureFilter") {}

std::shared_ptr<NLCColorTextureFilter>
NLCColorTextureFilter::initWithContext(std::shared_ptr<NLCContext> context) {
    return make<NLCColorTextureFilter>(std::move(context));
}

} // namespace nl
