/*
 * Picks a calibration kernel from the master frames at hand and feeds it the frames and scaling
 * values. initWithContext() derives the kernel name, builds the filter and then stores masters and
 * parameters; bindTextures() and configureArgumentsWithCommandEncoder() later hand them to the
 * encoder. The texture slots and the byte layout set there have to match what the kernel reads.
 */
#include "compute/NLCCalibrateTextureFilter.h"

namespace nl {

std::optional<QString> NLCCalibrateTextureFilter::kernelNameForMasters(bool bias, bool dark, bool flat,
                                                                       bool darkflat) {
    if (!flat)
        darkflat = false;
    if (!bias && !dark && !flat)
        return std::nullopt;
    // Suffixes are added in a fixed order, so bias and flat give calibrateWithBiasFlat. Four bias
    // and dark choices times three flat choices (none, flat, flat with dark flat), less the empty
    // case, make eleven names.
    QString name = QStringLiteral("calibrateWith");
    if (bias)
        name += QStringLiteral("Bias");
    if (dark)
        name += QStringLiteral("Dark");
    if (flat)
        name += QStringLiteral("Flat");
    if (darkflat)
        name += QStringLiteral("Darkflat");
    return name;
}

NLCCalibrateTextureFilter::NLCCalibrateTextureFilter(const QString& kernelName,
                                                     std::shared_ptr<NLCContext> context)
    : NLCTextureFilter(kernelName, std::move(context), "NLCCalibrateTextureFilter") {}

std::shared_ptr<NLCCalibrateTextureFilter> NLCCalibrateTextureFilter::initWithContext(
    std::shared_ptr<NLCContext> context, device::TexturePtr biasTexture, device::TexturePtr darkTexture,
    device::TexturePtr flatTexture, device::TexturePtr darkflatTexture, float pedestal, float darkscaling,
    float darkflatscaling, device::float4 mean) {
    // The texture goes as well as its flag, or bindTextures() would bind a dark flat that the
    // chosen kernel name does not include.
    if (!flatTexture)
        darkflatTexture.reset();
    const auto name =
        kernelNameForMasters(bool(biasTexture), bool(darkTexture), bool(flatTexture), bool(darkflatTexture));
    if (!name)
        return nullptr;
    auto filter = make<NLCCalibrateTextureFilter>(*name, std::move(context));
    if (!filter)
        return nullptr;
    filter->m_bias = std::move(biasTexture);
    filter->m_dark = std::move(darkTexture);
    filter->m_flat = std::move(flatTexture);
    filter->m_darkflat = std::move(darkflatTexture);
    filter->m_pedestal = pedestal;
    filter->m_darkscaling = darkscaling;
    filter->m_darkflatscaling = darkflatscaling;
    filter->m_mean = mean;
    return filter;
}

void NLCCalibrateTextureFilter::setPedestal(float pedestal) {
    // The mark is set even when the new value equals the old one.
    setDirty(true);
    m_pedestal = pedestal;
}

void NLCCalibrateTextureFilter::setDarkscaling(float darkscaling) {
    setDirty(true);
    m_darkscaling = darkscaling;
}

void NLCCalibrateTextureFilter::setDarkflatscaling(float darkflatscaling) {
    setDirty(true);
    m_darkflatscaling = darkflatscaling;
}

void NLCCalibrateTextureFilter::setMean(device::float4 mean) {
    setDirty(true);
    m_mean = mean;
}

Expected<void> NLCCalibrateTextureFilter::bindTextures(device::ComputeCommandEncoder& encoder,
                                                       const device::TexturePtr& input,
                                                       const device::TexturePtr& output) {
    encoder.setTexture(input, 0);
    encoder.setTexture(output, 1);
    const device::TexturePtr* masters[4] = {&m_bias, &m_dark, &m_flat, &m_darkflat};
    for (std::size_t i = 0; i < 4; ++i) {
        // Slots are fixed by master, not packed: with no dark frame the flat still goes to 2 + 2 =
        // 4 and slot 3 is left alone.
        if (*masters[i])
            encoder.setTexture(*masters[i], 2 + i);
    }
    return {};
}

void NLCCalibrateTextureFilter::configureArgumentsWithCommandEncoder(
    device::ComputeCommandEncoder& encoder) {
    struct {
        // Three floats take 12 bytes; the padding brings mean to offset 16 and the block to 32
        // bytes.
        float pedestal, darkscaling, darkflatscaling, padding;
        device::float4 mean;
    } block{m_pedestal, m_darkscaling, m_darkflatscaling, 0, m_mean};
    static_assert(sizeof block == 32);
    encoder.setBytes(&block, sizeof block, 0);
}

} // namespace nl
