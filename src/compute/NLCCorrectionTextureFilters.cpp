/*
 * Four texture filters that each tie one kernel to a handful of parameters. For each,
 * initWithContext() makes the filter and stores the values, the setters change them and mark the
 * filter dirty, and configureArgumentsWithCommandEncoder() packs the current values into bytes at
 * buffer 0. The kernel receives raw memory, so field order, sizes and padding must agree on both
 * sides; the static_asserts catch a change in total size but not a swap of fields.
 */
#include "compute/NLCCorrectionTextureFilters.h"

#include <cstring>

namespace nl {

// --- NLCCosmeticCorrectionTextureFilter

NLCCosmeticCorrectionTextureFilter::NLCCosmeticCorrectionTextureFilter(std::shared_ptr<NLCContext> context)
    : NLCTextureFilter(QStringLiteral("cosmetic_correction"), std::move(context),
                       "NLCCosmeticCorrectionTextureFilter") {}

std::shared_ptr<NLCCosmeticCorrectionTextureFilter>
NLCCosmeticCorrectionTextureFilter::initWithContext(std::shared_ptr<NLCContext> context, std::int64_t type,
                                                    float hotsigmafactor, float coldsigmafactor, bool isCFA) {
    auto filter = make<NLCCosmeticCorrectionTextureFilter>(std::move(context));
    // When make() gives null, nothing is stored and the null goes on to the caller.
    if (filter) {
        filter->m_type = type;
        filter->m_hotsigmafactor = hotsigmafactor;
        filter->m_coldsigmafactor = coldsigmafactor;
        filter->m_isCFA = isCFA;
    }
    return filter;
}

void NLCCosmeticCorrectionTextureFilter::setType(std::int64_t type) {
    // Set on every call, also when the value is unchanged, as in the other setters here.
    setDirty(true);
    m_type = type;
}

void NLCCosmeticCorrectionTextureFilter::setHotsigmafactor(float factor) {
    setDirty(true);
    m_hotsigmafactor = factor;
}

void NLCCosmeticCorrectionTextureFilter::setColdsigmafactor(float factor) {
    setDirty(true);
    m_coldsigmafactor = factor;
}

void NLCCosmeticCorrectionTextureFilter::setCFA(bool isCFA) {
    setDirty(true);
    m_isCFA = isCFA;
}

void NLCCosmeticCorrectionTextureFilter::configureArgumentsWithCommandEncoder(
    device::ComputeCommandEncoder& encoder) {
    // A colour mosaic repeats every two texels in x and y, so a step of 2 reaches a neighbour of
    // the same colour where a step of 1 would mix colours.
    const std::int32_t step = m_isCFA ? 2 : 1;
    struct {
        // Five 4-byte fields without gaps give the 20 bytes. The type is held in 64 bits and
        // narrowed here, so only values that fit in 32 bits arrive intact.
        std::int32_t stepX, stepY, type;
        float hot, cold;
    } block{step, step, std::int32_t(m_type), m_hotsigmafactor, m_coldsigmafactor};
    static_assert(sizeof block == 20);
    encoder.setBytes(&block, sizeof block, 0);
}

// --- NLCSolitaryPixelCorrectionTextureFilter

NLCSolitaryPixelCorrectionTextureFilter::NLCSolitaryPixelCorrectionTextureFilter(
    std::shared_ptr<NLCContext> context)
    : NLCTextureFilter(QStringLiteral("solitary_pixel_correction"), std::move(context),
                       "NLCSolitaryPixelCorrectionTextureFilter") {}

std::shared_ptr<NLCSolitaryPixelCorrectionTextureFilter>
NLCSolitaryPixelCorrectionTextureFilter::initWithContext(std::shared_ptr<NLCContext> context,
                                                         device::float4 fill) {
    auto filter = make<NLCSolitaryPixelCorrectionTextureFilter>(std::move(context));
    if (filter)
        filter->m_fill = fill;
    return filter;
}

void NLCSolitaryPixelCorrectionTextureFilter::setFill(device::float4 fill) {
    setDirty(true);
    m_fill = fill;
}

void NLCSolitaryPixelCorrectionTextureFilter::configureArgumentsWithCommandEncoder(
    device::ComputeCommandEncoder& encoder) {
    // The fill is the whole argument, so it goes over without a wrapping struct.
    encoder.setBytes(&m_fill, sizeof m_fill, 0);
}

// --- NLCInvalidPixelCorrectionTextureFilter

NLCInvalidPixelCorrectionTextureFilter::NLCInvalidPixelCorrectionTextureFilter(
    std::shared_ptr<NLCContext> context)
    : NLCTextureFilter(QStringLiteral("invalid_pixel_correction"), std::move(context),
                       "NLCInvalidPixelCorrectionTextureFilter") {}

std::shared_ptr<NLCInvalidPixelCorrectionTextureFilter>
NLCInvalidPixelCorrectionTextureFilter::initWithContext(std::shared_ptr<NLCContext> context,
                                                        device::float4 fill, bool isCFA) {
    auto filter = make<NLCInvalidPixelCorrectionTextureFilter>(std::move(context));
    if (filter) {
        filter->m_fill = fill;
        filter->m_isCFA = isCFA;
    }
    return filter;
}

void NLCInvalidPixelCorrectionTextureFilter::setFill(device::float4 fill) {
    setDirty(true);
    m_fill = fill;
}

void NLCInvalidPixelCorrectionTextureFilter::setCFA(bool isCFA) {
    setDirty(true);
    m_isCFA = isCFA;
}

void NLCInvalidPixelCorrectionTextureFilter::configureArgumentsWithCommandEncoder(
    device::ComputeCommandEncoder& encoder) {
    // Same spacing rule as in the cosmetic filter: 2 on a mosaic, 1 otherwise.
    const std::int32_t step = m_isCFA ? 2 : 1;
    struct {
        // The two steps take 8 bytes; the 8 bytes of padding place fill at offset 16, and its 16
        // bytes end the block at 32.
        std::int32_t stepX, stepY, padding[2];
        device::float4 fill;
    } block{step, step, {0, 0}, m_fill};
    static_assert(sizeof block == 32);
    encoder.setBytes(&block, sizeof block, 0);
}

// --- NLCPixelMaskTextureFilter

NLCPixelMaskTextureFilter::NLCPixelMaskTextureFilter(std::shared_ptr<NLCContext> context)
    : NLCTextureFilter(QStringLiteral("pixel_mask"), std::move(context), "NLCPixelMaskTextureFilter") {}

std::shared_ptr<NLCPixelMaskTextureFilter>
NLCPixelMaskTextureFilter::initWithContext(std::shared_ptr<NLCContext> context, device::float4 valid,
                                           device::float4 invalid, bool usevalid) {
    auto filter = make<NLCPixelMaskTextureFilter>(std::move(context));
    if (filter) {
        filter->m_valid = valid;
        filter->m_invalid = invalid;
        filter->m_usevalid = usevalid;
    }
    return filter;
}

std::shared_ptr<NLCPixelMaskTextureFilter>
NLCPixelMaskTextureFilter::initWithContext(std::shared_ptr<NLCContext> context, device::float4 valid,
                                           device::float4 invalid) {
    // Giving a separate valid value implies that it is to be used, so the flag is on.
    return initWithContext(std::move(context), valid, invalid, true);
}

std::shared_ptr<NLCPixelMaskTextureFilter>
NLCPixelMaskTextureFilter::initWithContext(std::shared_ptr<NLCContext> context, device::float4 invalid) {
    // With a single value the flag is off. The value also fills the valid slot, so after a later
    // setUsevalid(true) both values are the same until setValid() changes one.
    return initWithContext(std::move(context), invalid, invalid, false);
}

void NLCPixelMaskTextureFilter::setUsevalid(bool usevalid) {
    setDirty(true);
    m_usevalid = usevalid;
}

void NLCPixelMaskTextureFilter::setValid(device::float4 valid) {
    setDirty(true);
    m_valid = valid;
}

void NLCPixelMaskTextureFilter::setInvalid(device::float4 invalid) {
    setDirty(true);
    m_invalid = invalid;
}

void NLCPixelMaskTextureFilter::configureArgumentsWithCommandEncoder(
    device::ComputeCommandEncoder& encoder) {
    struct {
        device::float4 valid, invalid;
        // The flag sits at offset 32, after two 16-byte vectors, and 15 bytes of padding round the
        // block up to 48. The empty braces zero that padding, so no leftover stack bytes are
        // passed on.
        std::uint8_t usevalid, padding[15];
    } block{};
    block.valid = m_valid;
    block.invalid = m_invalid;
    block.usevalid = m_usevalid ? 1 : 0;
    static_assert(sizeof block == 48);
    encoder.setBytes(&block, sizeof block, 0);
}

} // namespace nl
