#pragma once

// NLCSurfaceTextureFilter: removes a smooth background given as polynomial surface models (one per
// colour channel, SurfaceModel.h) by subtraction (type 0) or division (any other type), adding or
// multiplying back the level `mean`. The kernel is chosen at creation from the red model's number
// of parameters (3, 6, 10) and the type (SurfaceKernels.h); other counts give no filter.
//
// Bindings: input 0, output 1; mean inline at buffer 0; the models' parameters at buffer 1, one
// float4 per parameter (red, green, blue, 0), read from the models' current solutions on every
// pass, so refitting a model and marking the filter dirty applies the new surface. A pass fails
// when a model is missing or the green or blue model's count differs from the kernel's.
//
// Every setter of the type, models and mean marks dirty, but setType() never changes the kernel;
// setRFit, setGFit, setBFit only store. Made and used on one thread; the models are read on that
// thread.

#include "compute/NLCTextureFilter.h"
#include "compute/SurfaceModel.h"

#include <optional>

namespace nl {

class NLCSurfaceTextureFilter : public NLCTextureFilter {
public:
    using SurfaceModelPtr = std::shared_ptr<const SurfaceModel>;

    // The kernel of a parameter count and type; nothing for a count other than 3, 6 or 10.
    static std::optional<QString> kernelName(std::uint64_t numberOfParameters, std::int64_t type);

    static std::shared_ptr<NLCSurfaceTextureFilter>
    initWithContext(std::shared_ptr<NLCContext> context, std::int64_t type, SurfaceModelPtr rFit,
                    SurfaceModelPtr gFit, SurfaceModelPtr bFit, device::float4 mean);
    // One model for all three channels; the mean in all four lanes.
    static std::shared_ptr<NLCSurfaceTextureFilter>
    initWithContext(std::shared_ptr<NLCContext> context, std::int64_t type, SurfaceModelPtr fit, float mean);

    NLCSurfaceTextureFilter(const QString& kernelName, std::uint64_t numberOfParameters,
                            std::shared_ptr<NLCContext> context);

    std::int64_t type() const { return m_type; }
    void setType(std::int64_t type);
    device::float4 mean() const { return m_mean; }
    void setMean(device::float4 mean);
    const SurfaceModelPtr& rFit() const { return m_rFit; }
    const SurfaceModelPtr& gFit() const { return m_gFit; }
    const SurfaceModelPtr& bFit() const { return m_bFit; }
    void setRFit(SurfaceModelPtr fit) { m_rFit = std::move(fit); }
    void setGFit(SurfaceModelPtr fit) { m_gFit = std::move(fit); }
    void setBFit(SurfaceModelPtr fit) { m_bFit = std::move(fit); }
    void setRSurfaceFit(SurfaceModelPtr fit);
    void setGSurfaceFit(SurfaceModelPtr fit);
    void setBSurfaceFit(SurfaceModelPtr fit);

    void configureArgumentsWithCommandEncoder(device::ComputeCommandEncoder& encoder) override;

protected:
    Expected<void> bindTextures(device::ComputeCommandEncoder& encoder, const device::TexturePtr& input,
                                const device::TexturePtr& output) override;

private:
    std::int64_t m_type = 0;
    SurfaceModelPtr m_rFit;
    SurfaceModelPtr m_gFit;
    SurfaceModelPtr m_bFit;
    device::float4 m_mean = {0, 0, 0, 0};
    std::uint64_t m_numberOfParameters = 0;
};

} // namespace nl
