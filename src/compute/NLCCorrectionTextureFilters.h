#pragma once

// Filters that repair or mark single samples (kernels and their rules in CalibrationKernels.h):
//
// NLCCosmeticCorrectionTextureFilter ("cosmetic_correction"): hot and cold samples against their
//   8 same-colour neighbours; type 0 ("Mean") writes the neighbours' mean, 1 ("Identify") the
//   no-data pattern. Block: step x, step y (2 when isCFA, else 1), type, hot and cold factors.
// NLCSolitaryPixelCorrectionTextureFilter ("solitary_pixel_correction"): a valid sample without a
//   valid neighbour becomes `fill`. Block: fill.
// NLCInvalidPixelCorrectionTextureFilter ("invalid_pixel_correction"): an invalid sample becomes
//   the mean of its valid same-colour neighbours, else `fill`. Block: steps, padding, fill.
// NLCPixelMaskTextureFilter ("pixel_mask"): `invalid` where the sample is invalid; elsewhere
//   `valid` with usevalid, else the input. Block: valid, invalid, usevalid byte, padding.
//
// Setters named in each class mark the filter dirty; setIsCFA only stores. Made and used on one
// thread.

#include "compute/NLCTextureFilter.h"

namespace nl {

class NLCCosmeticCorrectionTextureFilter : public NLCTextureFilter {
public:
    explicit NLCCosmeticCorrectionTextureFilter(std::shared_ptr<NLCContext> context);
    // Null when the kernel cannot be built.
    static std::shared_ptr<NLCCosmeticCorrectionTextureFilter>
    initWithContext(std::shared_ptr<NLCContext> context, std::int64_t type, float hotsigmafactor,
                    float coldsigmafactor, bool isCFA);

    bool isCFA() const { return m_isCFA; }
    float hotsigmafactor() const { return m_hotsigmafactor; }
    float coldsigmafactor() const { return m_coldsigmafactor; }
    std::int64_t type() const { return m_type; }
    void setType(std::int64_t type);
    void setHotsigmafactor(float factor);
    void setColdsigmafactor(float factor);
    void setCFA(bool isCFA); // marks dirty
    void setIsCFA(bool isCFA) { m_isCFA = isCFA; }

    void configureArgumentsWithCommandEncoder(device::ComputeCommandEncoder& encoder) override;

private:
    bool m_isCFA = false;
    float m_hotsigmafactor = 0;
    float m_coldsigmafactor = 0;
    std::int64_t m_type = 0;
};

class NLCSolitaryPixelCorrectionTextureFilter : public NLCTextureFilter {
public:
    explicit NLCSolitaryPixelCorrectionTextureFilter(std::shared_ptr<NLCContext> context);
    static std::shared_ptr<NLCSolitaryPixelCorrectionTextureFilter>
    initWithContext(std::shared_ptr<NLCContext> context, device::float4 fill);

    device::float4 fill() const { return m_fill; }
    void setFill(device::float4 fill);

    void configureArgumentsWithCommandEncoder(device::ComputeCommandEncoder& encoder) override;

private:
    device::float4 m_fill = {0, 0, 0, 0};
};

class NLCInvalidPixelCorrectionTextureFilter : public NLCTextureFilter {
public:
    explicit NLCInvalidPixelCorrectionTextureFilter(std::shared_ptr<NLCContext> context);
    static std::shared_ptr<NLCInvalidPixelCorrectionTextureFilter>
    initWithContext(std::shared_ptr<NLCContext> context, device::float4 fill, bool isCFA);

    bool isCFA() const { return m_isCFA; }
    device::float4 fill() const { return m_fill; }
    void setFill(device::float4 fill);
    void setCFA(bool isCFA); // marks dirty
    void setIsCFA(bool isCFA) { m_isCFA = isCFA; }

    void configureArgumentsWithCommandEncoder(device::ComputeCommandEncoder& encoder) override;

private:
    bool m_isCFA = false;
    device::float4 m_fill = {0, 0, 0, 0};
};

class NLCPixelMaskTextureFilter : public NLCTextureFilter {
public:
    explicit NLCPixelMaskTextureFilter(std::shared_ptr<NLCContext> context);
    static std::shared_ptr<NLCPixelMaskTextureFilter> initWithContext(std::shared_ptr<NLCContext> context,
                                                                      device::float4 valid,
                                                                      device::float4 invalid, bool usevalid);
    // usevalid YES.
    static std::shared_ptr<NLCPixelMaskTextureFilter>
    initWithContext(std::shared_ptr<NLCContext> context, device::float4 valid, device::float4 invalid);
    // usevalid NO; valid = invalid.
    static std::shared_ptr<NLCPixelMaskTextureFilter> initWithContext(std::shared_ptr<NLCContext> context,
                                                                      device::float4 invalid);

    bool usevalid() const { return m_usevalid; }
    device::float4 valid() const { return m_valid; }
    device::float4 invalid() const { return m_invalid; }
    void setUsevalid(bool usevalid);
    void setValid(device::float4 valid);
    void setInvalid(device::float4 invalid);

    void configureArgumentsWithCommandEncoder(device::ComputeCommandEncoder& encoder) override;

private:
    bool m_usevalid = true;
    device::float4 m_valid = {0, 0, 0, 0};
    device::float4 m_invalid = {0, 0, 0, 0};
};

} // namespace nl
