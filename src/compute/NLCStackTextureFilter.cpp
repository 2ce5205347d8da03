/*
 * Runs one of four stacking kernels over frames laid out in a single texture. Creation settles the
 * kernel from the type and fills the fields. On a pass, bindTextures checks the frame count
 * against the weights and binds the textures and a fresh weight buffer, while
 * configureArgumentsWithCommandEncoder supplies the small constants. The two share the buffer
 * slots, constants at 0 and weights at 1, so neither index can change alone.
 */
#include "compute/NLCStackTextureFilter.h"

#include <limits>

namespace nl {

std::optional<QString> NLCStackTextureFilter::kernelName(std::int64_t type) {
    switch (type) {
    case 1:
        return QStringLiteral("stackwsum");
    case 2:
        return QStringLiteral("stackwmean");
    case 3:
        return QStringLiteral("stackwmedian");
    case 4:
        return QStringLiteral("stackwsigmaclip");
    default:
        return std::nullopt;
    }
}

NLCStackTextureFilter::NLCStackTextureFilter(const QString& kernelName, std::shared_ptr<NLCContext> context)
    : NLCTextureFilter(kernelName, std::move(context), "NLCStackTextureFilter") {}

std::shared_ptr<NLCStackTextureFilter>
NLCStackTextureFilter::initWithContext(std::shared_ptr<NLCContext> context, std::int64_t type,
                                       std::uint64_t n, const float* weights, std::uint64_t height,
                                       float sigmafactor) {
    const auto name = kernelName(type);
    if (!name)
        return nullptr;
    auto filter = make<NLCStackTextureFilter>(*name, std::move(context));
    if (!filter)
        return nullptr;
    filter->m_n = n;
    // A null pointer leaves the weights empty, and passes then fail in bindTextures until
    // setWeights supplies them.
    if (weights)
        filter->m_weights.assign(weights, weights + n);
    filter->m_height = height;
    filter->m_sigmafactor = sigmafactor;
    return filter;
}

void NLCStackTextureFilter::setSigmafactor(float sigmafactor) {
    setDirty(true);
    m_sigmafactor = sigmafactor;
}

void NLCStackTextureFilter::setType(std::int64_t type) {
    setDirty(true);
    m_type = type;
}

void NLCStackTextureFilter::setHeight(std::uint64_t height) {
    setDirty(true);
    m_height = height;
}

Expected<void> NLCStackTextureFilter::bindTextures(device::ComputeCommandEncoder& encoder,
                                                   const device::TexturePtr& input,
                                                   const device::TexturePtr& output) {
    // The count and the weights are set independently, so they are checked together here. Too few
    // weights would make the copy below read past the vector; surplus ones are ignored.
    if (m_n == 0 || m_n > std::uint64_t(std::numeric_limits<std::int32_t>::max()) || m_weights.size() < m_n)
        return fail(Error::nightloom(
            Error::adjustmentError,
            QStringLiteral("The stack filter needs a weight for each of its %1 frames.").arg(m_n)));
    auto weights =
        context()->device()->newBuffer(m_weights.data(), m_n * sizeof(float), device::StorageMode::Managed);
    if (!weights)
        return fail(Error::nightloom(Error::adjustmentError,
                                     QStringLiteral("The stack weights could not be stored.")));
    weights->setLabel(QStringLiteral("NLCStackTextureFilter.weights"));
    encoder.setTexture(input, 0);
    encoder.setTexture(output, 1);
    encoder.setBuffer(std::move(weights), 0, 1);
    return {};
}

void NLCStackTextureFilter::configureArgumentsWithCommandEncoder(device::ComputeCommandEncoder& encoder) {
    // The kernel reads n at byte 0 and sigmafactor at byte 4. The narrowing loses nothing for a
    // count that bindTextures accepts.
    const struct {
        std::int32_t n;
        float sigmafactor;
    } block{std::int32_t(m_n), m_sigmafactor};
    static_assert(sizeof block == 8);
    encoder.setBytes(&block, sizeof block, 0);
}

} // namespace nl
