/*
 * Fits a polynomial background surface per colour channel into the pass of a texture filter that
 * subtracts it or divides by it. Creation turns the parameter count and the type into a kernel
 * name and then stores the models and the mean. On each pass bindTextures() runs first, checks the
 * models and packs their coefficients, and configureArgumentsWithCommandEncoder() adds the mean
 * only if that succeeded. The setters here mark the filter dirty, so the next texture() call runs
 * the pass again.
 */
#include "compute/NLCSurfaceTextureFilter.h"

#include <vector>

namespace nl {

// The count stands for the degree d, as a full polynomial in x and y has (d + 1)(d + 2)/2 terms:
// 3, 6 or 10. For example, 6 parameters and type 0 give "subtract_quadratic_model".
std::optional<QString> NLCSurfaceTextureFilter::kernelName(std::uint64_t numberOfParameters,
                                                           std::int64_t type) {
    const char* model = nullptr;
    switch (numberOfParameters) {
    case 3:
        model = "linear";
        break;
    case 6:
        model = "quadratic";
        break;
    case 10:
        model = "cubic";
        break;
    default:
        return std::nullopt;
    }
    return QStringLiteral("%1_%2_model")
        .arg(type == 0 ? QStringLiteral("subtract") : QStringLiteral("divide"), QString::fromLatin1(model));
}

NLCSurfaceTextureFilter::NLCSurfaceTextureFilter(const QString& kernelName, std::uint64_t numberOfParameters,
                                                 std::shared_ptr<NLCContext> context)
    : NLCTextureFilter(kernelName, std::move(context), "NLCSurfaceTextureFilter"),
      m_numberOfParameters(numberOfParameters) {}

std::shared_ptr<NLCSurfaceTextureFilter>
NLCSurfaceTextureFilter::initWithContext(std::shared_ptr<NLCContext> context, std::int64_t type,
                                         SurfaceModelPtr rFit, SurfaceModelPtr gFit, SurfaceModelPtr bFit,
                                         device::float4 mean) {
    if (!rFit)
        return nullptr;
    // Read before rFit is moved into the filter below; the count also fixes the size of the
    // parameter buffer for the filter's lifetime.
    const std::uint64_t count = rFit->numberOfParameters();
    const auto name = kernelName(count, type);
    if (!name)
        return nullptr;
    auto filter = make<NLCSurfaceTextureFilter>(*name, count, std::move(context));
    if (!filter)
        return nullptr;
    filter->m_type = type;
    filter->m_rFit = std::move(rFit);
    filter->m_gFit = std::move(gFit);
    filter->m_bFit = std::move(bFit);
    filter->m_mean = mean;
    return filter;
}

std::shared_ptr<NLCSurfaceTextureFilter>
NLCSurfaceTextureFilter::initWithContext(std::shared_ptr<NLCContext> context, std::int64_t type,
                                         SurfaceModelPtr fit, float mean) {
    // The three channels share one model object, so refitting it changes all of them.
    return initWithContext(std::move(context), type, fit, fit, fit, device::float4{mean, mean, mean, mean});
}

void NLCSurfaceTextureFilter::setType(std::int64_t type) {
    setDirty(true);
    m_type = type;
}

void NLCSurfaceTextureFilter::setMean(device::float4 mean) {
    setDirty(true);
    m_mean = mean;
}

void NLCSurfaceTextureFilter::setRSurfaceFit(SurfaceModelPtr fit) {
    setDirty(true);
    m_rFit = std::move(fit);
}

void NLCSurfaceTextureFilter::setGSurfaceFit(SurfaceModelPtr fit) {
    setDirty(true);
    m_gFit = std::move(fit);
}

void NLCSurfaceTextureFilter::setBSurfaceFit(SurfaceModelPtr fit) {
    setDirty(true);
    m_bFit = std::move(fit);
}

Expected<void> NLCSurfaceTextureFilter::bindTextures(device::ComputeCommandEncoder& encoder,
                                                     const device::TexturePtr& input,
                                                     const device::TexturePtr& output) {
    // Green and blue models are first checked here, since creation only refuses a missing red one.
    const SurfaceModelPtr fits[3] = {m_rFit, m_gFit, m_bFit};
    std::vector<device::float4> parameters(m_numberOfParameters, device::float4{0, 0, 0, 0});
    for (int c = 0; c < 3; ++c) {
        if (!fits[c])
            return fail(
                Error::nightloom(Error::adjustmentError,
                                 QStringLiteral("The surface filter has no model for channel %1.").arg(c)));
        const std::vector<double> solution = fits[c]->solution();
        // Both sizes must match, because the loop below indexes parameters by the solution's
        // length.
        if (fits[c]->numberOfParameters() != m_numberOfParameters || solution.size() != m_numberOfParameters)
            return fail(Error::nightloom(
                Error::adjustmentError,
                QStringLiteral("The surface model of channel %1 has %2 parameters where %3 are needed.")
                    .arg(c)
                    .arg(solution.size())
                    .arg(m_numberOfParameters)));
        // Transposes the per-channel solutions: coefficient 2 of the green model lands in
        // parameters[2][1]. Lane 3 keeps its initial 0.
        for (std::size_t i = 0; i < solution.size(); ++i)
            parameters[i][c] = float(solution[i]);
    }
    encoder.setTexture(input, 0);
    encoder.setTexture(output, 1);
    // Six parameters take 6 × 16 = 96 bytes.
    encoder.setBytes(parameters.data(), parameters.size() * sizeof(device::float4), 1);
    return {};
}

void NLCSurfaceTextureFilter::configureArgumentsWithCommandEncoder(device::ComputeCommandEncoder& encoder) {
    encoder.setBytes(&m_mean, sizeof m_mean, 0);
}

} // namespace nl
